#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace vm {

// A history as a list model a view can show directly: one row per record, newest first. The
// record itself is under RecordRole, its id under IdRole and its prompt under Qt::DisplayRole.
// Changes go through the three edits below, which tell attached views exactly what moved and
// then call recordsChanged(); a whole replacement with equal records changes nothing. GUI thread only.
template <typename Record> class RecordListModel : public QAbstractListModel {
public:
    enum Role { RecordRole = Qt::UserRole + 1, IdRole };

    using QAbstractListModel::QAbstractListModel;

    const std::vector<Record> &records() const { return m_records; }
    int count() const { return int(m_records.size()); }
    const Record *recordWithID(const QString &id) const
    {
        const auto found = std::ranges::find(m_records, id, &Record::id);
        return found == m_records.end() ? nullptr : &*found;
    }

    void setRecords(const std::vector<Record> &records)
    {
        if (records == m_records)
            return;
        beginResetModel();
        m_records = records;
        endResetModel();
        recordsChanged();
    }
    void prepend(const Record &record)
    {
        beginInsertRows({}, 0, 0);
        m_records.insert(m_records.begin(), record);
        endInsertRows();
        recordsChanged();
    }
    // Removes every record with the id; nothing when none has it.
    void removeID(const QString &id)
    {
        bool removed = false;
        for (int row = count() - 1; row >= 0; --row) {
            if (m_records[std::size_t(row)].id != id)
                continue;
            beginRemoveRows({}, row, row);
            m_records.erase(m_records.begin() + row);
            endRemoveRows();
            removed = true;
        }
        if (removed)
            recordsChanged();
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_records.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return {};
        const Record &record = m_records[std::size_t(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return record.prompt;
        case RecordRole:
            return QVariant::fromValue(record);
        case IdRole:
            return record.id;
        default:
            return {};
        }
    }
    QHash<int, QByteArray> roleNames() const override
    {
        return {{Qt::DisplayRole, "prompt"}, {RecordRole, "record"}, {IdRole, "id"}};
    }

protected:
    // Emits the subclass's change signal.
    virtual void recordsChanged() = 0;

private:
    std::vector<Record> m_records;
};

} // namespace vm
