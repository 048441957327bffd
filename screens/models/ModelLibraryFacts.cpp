/*
 * Turns a hardware profile into three fact cards and adds a separate note about downloads. The
 * card texts are worked out once in the constructor; after that only the arrangement changes. Each
 * resize event leads to arrange(), which compares the width with what the cards ask for and turns
 * the one QBoxLayout between row and column. isRow() reads that layout's direction, so there is no
 * second flag to keep in step.
 */
#include "screens/models/ModelLibraryFacts.h"

#include "core/ModelRuntimePlan.h"
#include "design/Typography.h"
#include "design/widgets/IconView.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextView.h"
#include "screens/models/ModelsLogic.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QResizeEvent>

namespace vm {

ModelFact::ModelFact(const QString &symbol, const QString &title, const QString &detail, QWidget *parent)
    : QWidget(parent)
{
    // Created without a parent because it is handed to the SurfaceCard once its layout is filled.
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(13, 13, 13, 13);
    row->setSpacing(10);
    auto *icon = new IconView(symbol, 16, ColorRole::accent, content);
    icon->setFixedWidth(26);
    row->addWidget(icon);
    auto *column = new QVBoxLayout;
    column->setSpacing(1);
    QFont titleFont = Typography::subheadline();
    titleFont.setWeight(QFont::Medium);
    m_title = new TextView(title, titleFont, ColorRole::ink, content);
    m_title->setElideMode(Qt::ElideRight);
    m_detail = new TextView(detail, Typography::caption(), ColorRole::inkSecondary, content);
    m_detail->setElideMode(Qt::ElideRight);
    column->addWidget(m_title);
    column->addWidget(m_detail);
    // The stretch of 1 gives the text column the spare width, while the icon keeps its fixed 26
    // pixels.
    row->addLayout(column, 1);
    row->addSpacing(6);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Adding the card to the layout makes this widget its parent, so it needs none here.
    outer->addWidget(new SurfaceCard(content));
}

ModelLibraryFacts::ModelLibraryFacts(const MacHardwareProfile &profile, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("models.facts"));
    m_hardware = new ModelFact(QStringLiteral("desktopcomputer"), profile.chipName,
                               memoryFigure(profile.physicalMemoryBytes), this);
    m_hardware->setObjectName(QStringLiteral("models.facts.hardware"));
    // The limit depends on both the physical memory and the recommended working set, so this
    // figure can differ from the one on the hardware card.
    m_budget = new ModelFact(QStringLiteral("memorychip"),
                             QCoreApplication::translate("vm::ModelLibraryFacts", "Memory budget"),
                             memoryFigure(ModelRuntimePlan::memoryLimitBytesFor(
                                 profile.physicalMemoryBytes, profile.recommendedWorkingSetBytes)),
                             this);
    m_budget->setObjectName(QStringLiteral("models.facts.budget"));
    m_offline =
        new ModelFact(QStringLiteral("network.slash"),
                      QCoreApplication::translate("vm::ModelLibraryFacts", "Offline after setup"),
                      QCoreApplication::translate("vm::ModelLibraryFacts", "No inference server"), this);
    // Starts as a row; the first resize event corrects this if the cards do not fit.
    m_layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(12);
    for (ModelFact *fact : {m_hardware, m_budget, m_offline})
        m_layout->addWidget(fact);
}

bool ModelLibraryFacts::isRow() const
{
    return m_layout->direction() == QBoxLayout::LeftToRight;
}

void ModelLibraryFacts::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void ModelLibraryFacts::arrange()
{
    // Two gaps separate three cards. From a row with cards asking for 200 pixels each, 2 * 12 +
    // 600 = 624: at 624 the row stays, at 623 it becomes a column.
    int needed = 2 * m_layout->spacing();
    for (ModelFact *fact : {m_hardware, m_budget, m_offline})
        needed += fact->sizeHint().width();
    const bool row = width() >= needed;
    const auto direction = row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // This runs on each resize, so an unchanged direction returns before the layout is touched.
    if (m_layout->direction() == direction)
        return;
    m_layout->setDirection(direction);
    m_layout->setSpacing(row ? 12 : 10);
}

ModelDownloadFootnote::ModelDownloadFootnote(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("models.footnote"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 0);
    row->setSpacing(10);
    row->addWidget(new IconView(QStringLiteral("info.circle.fill"), 12, ColorRole::inkSecondary, this), 0,
                   Qt::AlignTop);
    // The translation context is that of the facts class, so translations of this note have to be
    // filed under that name.
    auto *text = new TextView(
        QCoreApplication::translate(
            "vm::ModelLibraryFacts",
            "Downloads come directly from Hugging Face, resume from partial files, and are validated by "
            "the model loader before use. Keep additional free space available while a model is loading."),
        Typography::caption(), ColorRole::inkSecondary, this);
    text->setWordWrap(true);
    row->addWidget(text, 1);
}

} // namespace vm
