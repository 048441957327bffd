/*
 * Lays out a row of text cells, then a stretching gap, then a fixed cell that setFields() never
 * touches. makeCell() wraps each readout with its insets and, if asked for, a rule. setFields()
 * reuses existing cells and adds or removes them only at the end, so m_cells and m_fields must
 * stay the same length and in the same order, with cell i at index i of the row.
 */
#include "design/widgets/StatusBar.h"

#include "design/widgets/Hairline.h"
#include "design/widgets/TextViews.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>

namespace vm {

namespace {
constexpr int fieldInset = 14;
constexpr int shortFieldLimit = 280;

} // namespace

// A readout inset 14 px at the sides, then (or first) a rule when the bar has rules.
QWidget *StatusBar::makeCell(Readout *readout, bool ruleFirst) const
{
    // Reads m_rules, so the constructor has to set that before it builds the offline cell. The
    // returned cell has no parent until the caller puts it in a layout.
    const bool ruled = m_rules == Rules::betweenFields;
    auto *cell = new QWidget;
    auto *row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (ruled && ruleFirst)
        row->addWidget(new Hairline(Qt::Vertical, ColorRole::rule));
    row->addSpacing(fieldInset);
    row->addWidget(readout, 1, Qt::AlignVCenter);
    row->addSpacing(fieldInset);
    if (ruled && !ruleFirst)
        row->addWidget(new Hairline(Qt::Vertical, ColorRole::rule));
    return cell;
}

StatusBar::StatusBar(QWidget *parent, Rules rules)
    : QWidget(parent), m_rules(rules), m_row(new QHBoxLayout(this)),
      m_offline(new Readout(QCoreApplication::translate("vm::StatusBar", "OFFLINE"), 9.5, ColorRole::green))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    m_row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_offline->setObjectName(QStringLiteral("offline"));
    // The rule comes first here because the flexible gap, not another ruled cell, stands to the
    // left.
    QWidget *offline = makeCell(m_offline, true);
    offline->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_row->addWidget(offline);
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatusBar::setFields(const QStringList &texts)
{
    // Deleting a cell also deletes the readout inside it and takes it out of the row, so both
    // pointers are dropped at once to leave none dangling.
    while (m_fields.size() > std::size_t(texts.size())) {
        delete m_cells.back();
        m_cells.pop_back();
        m_fields.pop_back();
    }
    while (m_fields.size() < std::size_t(texts.size())) {
        auto *readout = new Readout(QString(), 9.5, ColorRole::inkFaint);
        readout->setObjectName(QStringLiteral("statusBar.field%1").arg(m_fields.size()));
        readout->setElideMode(Qt::ElideMiddle);
        QWidget *cell = makeCell(readout, false);
        // Fields give up width from their middle before the bar overflows.
        cell->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The cell count is the index just before the gap: with two cells present, the third goes
        // in at index 2 and the gap and offline cell move right.
        m_row->insertWidget(int(m_cells.size()), cell);
        m_cells.push_back(cell);
        m_fields.push_back(readout);
    }
    // Minimum widths are worked out again for each new text: a later field 120 px wide keeps 120,
    // one 400 px wide may shrink to 280.
    for (qsizetype i = 0; i < texts.size(); ++i) {
        Readout *field = m_fields[std::size_t(i)];
        field->setText(texts[i]);
        // The first field (a folder, usually the longest) gives up its middle first; the
        // others keep their natural width up to a limit.
        if (i > 0)
            field->setMinimumWidth(std::min(field->sizeHint().width(), shortFieldLimit));
    }
}

QStringList StatusBar::fields() const
{
    QStringList texts;
    for (const Readout *field : m_fields)
        texts << field->text();
    return texts;
}

QSize StatusBar::sizeHint() const
{
    return {QWidget::sizeHint().width(), barHeight};
}

void StatusBar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::chrome));
}

} // namespace vm
