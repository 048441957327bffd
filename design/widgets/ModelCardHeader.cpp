/*
 * Builds the head of a model card as a row: a symbol tile, then a column with the title line, the
 * summary, the licence line and the notice. The constructor adds these fixed parts and keeps the
 * three layouts and the index just below the summary, which the add methods use to slot in a
 * card's own parts. Repeated calls to one add method keep their parts in call order.
 */
#include "design/widgets/ModelCardHeader.h"

#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vm {

namespace {

QFont demiBold(QFont font)
{
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

ModelCardHeader::ModelCardHeader(const Texts &texts, QWidget *parent) : QWidget(parent)
{
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(15);
    m_row->addWidget(new SymbolTile(texts.symbol, this), 0, Qt::AlignTop);
    m_column = new QVBoxLayout;
    m_column->setSpacing(5);
    m_titleLine = new QHBoxLayout;
    m_titleLine->setSpacing(8);
    m_titleLine->addWidget(new TextView(texts.title, demiBold(Typography::title3()), ColorRole::ink, this));
    m_titleLine->addStretch(1);
    m_column->addLayout(m_titleLine);
    auto *summary = new TextView(texts.summary, Typography::body(), ColorRole::inkSecondary, this);
    summary->setWordWrap(true);
    m_column->addWidget(summary);
    // The title line is item 0 and the summary item 1, so this is 2, the place of the licence
    // line.
    m_belowSummary = m_column->count();
    m_column->addWidget(new TextView(tr("Engine: MIT · Weights: %1").arg(texts.weightsLicence),
                                     Typography::caption(), ColorRole::inkSecondary, this));
    m_column->addWidget(new TextView(texts.notice, Typography::caption(), ColorRole::inkMuted, this));
    m_row->addLayout(m_column, 1);
}

void ModelCardHeader::addBesideTitle(QWidget *widget)
{
    // The last item is the stretch, so the widget goes in before it and stays next to the title;
    // appended, it would sit at the right end.
    m_titleLine->insertWidget(m_titleLine->count() - 1, widget);
}

void ModelCardHeader::addBelowSummary(QLayout *layout)
{
    // The index moves on with each insertion: the first layout lands at 2, the next at 3, and the
    // licence line slides down after them.
    m_column->insertLayout(m_belowSummary++, layout);
}

void ModelCardHeader::addToColumn(QWidget *widget)
{
    m_column->addWidget(widget);
}

void ModelCardHeader::addTrailing(QLayout *layout)
{
    m_row->addLayout(layout);
}

} // namespace vm
