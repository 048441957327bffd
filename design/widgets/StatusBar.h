#pragma once

#include <QStringList>
#include <QWidget>

#include <vector>

class QHBoxLayout;

namespace vm {

class Readout;

// The line of facts at the foot of a viewport, 24 px high on the chrome colour: each field a
// 9.5 px readout in inkFaint, one line cut in the middle when it does not fit (the first
// field before the others), inset 14 px and followed by a 1 px rule; a flexible gap of at least 8 px; then a
// rule and "OFFLINE" in green at the right end, always shown. A bar without rules (the Fast DiT
// screen's) keeps the insets and leaves the rules out.
class StatusBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int barHeight = 24;
    enum class Rules { betweenFields, none };

    explicit StatusBar(QWidget *parent = nullptr, Rules rules = Rules::betweenFields);

    // Sets the fields' texts, making or dropping fields as their number changes.
    void setFields(const QStringList &texts);
    QStringList fields() const;
    Readout *field(int index) const { return m_fields.at(std::size_t(index)); }
    Readout *offlineView() const { return m_offline; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, barHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *makeCell(Readout *readout, bool ruleFirst) const;

    Rules m_rules;
    QHBoxLayout *m_row;
    std::vector<Readout *> m_fields;
    std::vector<QWidget *> m_cells;
    Readout *m_offline;
};

} // namespace vm
