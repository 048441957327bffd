/*
 * Builds one preset's card and switches its parts on and off as selection and work state change.
 * The constructor creates every widget the card can show, and setState() then only changes
 * visibility, emphasis and the status content, so nothing is rebuilt later. Which action appears
 * is decided by presetControl(), not here. Clicks go out through the callbacks in m_actions and do
 * not alter the row; it changes when its owner calls setState() again. The size on disk travels
 * separately through setBytesOnDisk().
 */
#include "screens/models/ModelLibraryRow.h"

#include "core/ModelRuntimePlan.h"
#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextView.h"
#include "design/widgets/WorkStatusView.h"
#include "screens/models/ModelsLogic.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vm {

namespace {

// The "SELECTED" capsule: the accent at a tenth of its strength behind the badge text.
class Capsule : public TextView {
public:
    using TextView::TextView;
    // Adds 7 pixels left and right and 3 above and below the text. The padding is even only
    // because the constructor centres the badge text.
    QSize sizeHint() const override { return TextView::sizeHint() + QSize(14, 6); }
    // The minimum equals the preferred size, so a narrow title line does not squeeze the padding
    // away.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // The enclosing block ends this painter before the base class paints the text. Qt
            // allows only one active painter on a widget at a time.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QColor fill = Palette::color(ColorRole::accent);
            fill.setAlphaF(0.1);
            QPainterPath path;
            // A radius of half the height makes the ends semicircles: a capsule 20 pixels high
            // gets a radius of 10.
            path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
            painter.fillPath(path, fill);
        }
        TextView::paintEvent(event);
    }
};

} // namespace

// The texts that depend on the preset and the hardware profile are computed here once; the profile
// is not kept. The order of the layout calls is the order on screen.
ModelLibraryRow::ModelLibraryRow(ModelPreset preset, const MacHardwareProfile &profile, Actions actions,
                                 QWidget *parent)
    : QWidget(parent), m_preset(preset), m_actions(std::move(actions))
{
    // Prefix for the object names of the parts below, such as key + ".prepare", so that the same
    // part in two rows can be told apart by preset.
    const QString key = QStringLiteral("models.preset.") + rawValue(preset);
    setObjectName(key);
    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(16);

    auto *main = new QHBoxLayout;
    main->setSpacing(15);
    main->addWidget(new SymbolTile(symbolName(preset), content), 0, Qt::AlignTop);
    auto *info = new QVBoxLayout;
    info->setSpacing(5);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    QFont titleFont = Typography::title3();
    titleFont.setWeight(QFont::DemiBold);
    titleLine->addWidget(new TextView(displayName(preset), titleFont, ColorRole::ink, content));
    QFont badgeFont = Typography::caption();
    badgeFont.setWeight(QFont::Bold);
    m_selectedBadge = new Capsule(QCoreApplication::translate("vm::ModelLibraryRow", "SELECTED"), badgeFont,
                                  ColorRole::accent, content);
    m_selectedBadge->setAlignment(Qt::AlignCenter);
    m_selectedBadge->setObjectName(key + QStringLiteral(".selected"));
    titleLine->addWidget(m_selectedBadge);
    titleLine->addStretch(1);
    info->addLayout(titleLine);
    auto *summaryView = new TextView(summary(preset), Typography::body(), ColorRole::inkSecondary, content);
    summaryView->setWordWrap(true);
    info->addWidget(summaryView);
    auto *facts = new QHBoxLayout;
    facts->setSpacing(12);
    facts->addWidget(new CardLabel(QStringLiteral("arrow.down.circle"),
                                   fileStyleBytes(presetDownloadBytes(preset)), Typography::caption(),
                                   ColorRole::inkSecondary, content));
    facts->addWidget(new CardLabel(QStringLiteral("doc.text"), presetLicence(preset), Typography::caption(),
                                   ColorRole::inkSecondary, content));
    facts->addWidget(new CardLabel(QStringLiteral("lock.open"),
                                   QCoreApplication::translate("vm::ModelLibraryRow", "Public"),
                                   Typography::caption(), ColorRole::inkSecondary, content));
    // Starts empty and hidden, since the size is not known until setBytesOnDisk() supplies it.
    m_onDisk = new CardLabel(QStringLiteral("internaldrive"), QString(), Typography::caption(),
                             ColorRole::inkSecondary, content);
    m_onDisk->setObjectName(key + QStringLiteral(".onDisk"));
    m_onDisk->hide();
    facts->addWidget(m_onDisk);
    facts->addStretch(1);
    info->addLayout(facts);
    auto *optimisation = new QHBoxLayout;
    optimisation->setSpacing(12);
    // The canvas side and the memory plan depend on this computer as well as the preset, unlike
    // the download size and licence above.
    auto *canvas =
        new CardLabel(QStringLiteral("aspectratio"), canvasDefaultText(presetCanvasSide(preset, profile)),
                      Typography::caption(), ColorRole::inkMuted, content);
    canvas->setObjectName(key + QStringLiteral(".canvas"));
    optimisation->addWidget(canvas);
    auto *plan =
        new CardLabel(QStringLiteral("memorychip"), planText(ModelRuntimePlan::forPreset(preset, profile)),
                      Typography::caption(), ColorRole::inkMuted, content);
    plan->setObjectName(key + QStringLiteral(".plan"));
    optimisation->addWidget(plan);
    optimisation->addStretch(1);
    info->addLayout(optimisation);
    main->addLayout(info, 1);

    auto *actionColumn = new QVBoxLayout;
    actionColumn->setSpacing(8);
    m_prepare = new CardButton(QCoreApplication::translate("vm::ModelLibraryRow", "Prepare"),
                               CardButton::Style::prominent, QStringLiteral("arrow.down.circle"), content);
    m_prepare->setObjectName(key + QStringLiteral(".prepare"));
    m_selectOnly = new CardButton(QCoreApplication::translate("vm::ModelLibraryRow", "Select only"),
                                  CardButton::Style::borderless, QString(), content);
    m_selectOnly->setObjectName(key + QStringLiteral(".selectOnly"));
    m_cancel = new CardButton(QCoreApplication::translate("vm::ModelLibraryRow", "Cancel"),
                              CardButton::Style::bordered, QString(), content);
    m_cancel->setObjectName(key + QStringLiteral(".cancel"));
    QFont readyFont = Typography::subheadline();
    readyFont.setWeight(QFont::Medium);
    m_ready = new CardLabel(QStringLiteral("checkmark.circle.fill"),
                            QCoreApplication::translate("vm::ModelLibraryRow", "Ready"), readyFont,
                            ColorRole::green, content);
    m_ready->setObjectName(key + QStringLiteral(".ready"));
    // All four share one column, and setState() shows the ones that apply. The list type is
    // spelled out because the pointers have different classes and would not deduce to a common
    // one.
    for (QWidget *w : std::initializer_list<QWidget *>{m_prepare, m_selectOnly, m_cancel, m_ready})
        actionColumn->addWidget(w, 0, Qt::AlignRight);
    // Takes up the remaining height so that the visible controls stay at the top of the column.
    actionColumn->addStretch(1);
    main->addLayout(actionColumn);
    stack->addLayout(main);

    // Hint and status sit in one container so that hiding it removes the whole line from the card
    // when the row is not selected.
    m_progressLine = new QWidget(content);
    auto *progress = new QVBoxLayout(m_progressLine);
    progress->setContentsMargins(0, 0, 0, 0);
    m_hint = new TextView(
        QCoreApplication::translate("vm::ModelLibraryRow", "Prepare once, then generate offline."),
        Typography::subheadline(), ColorRole::inkSecondary, m_progressLine);
    m_hint->setObjectName(key + QStringLiteral(".hint"));
    m_status = new WorkStatusView(WorkState::idle(), m_progressLine);
    m_status->setObjectName(key + QStringLiteral(".status"));
    progress->addWidget(m_hint);
    progress->addWidget(m_status);
    stack->addWidget(m_progressLine);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::divider, content));
    auto *link =
        new LinkLabel(QCoreApplication::translate("vm::ModelLibraryRow", "View model card and license"),
                      modelCardURL(preset), Typography::caption(), ColorRole::inkSecondary, content);
    stack->addWidget(link);

    // The content goes into the card only now, with its layouts complete. The card is kept as a
    // member because setState() changes its emphasis.
    m_card = new SurfaceCard(content, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);

    // The callbacks are called without a check, and an empty std::function throws when called, so
    // the owner has to supply all three. Passing this as the context ends the connections with the
    // row.
    connect(m_prepare, &QAbstractButton::clicked, this, [this] { m_actions.onPrepare(); });
    connect(m_selectOnly, &QAbstractButton::clicked, this, [this] { m_actions.onSelect(); });
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { m_actions.onCancel(); });
    // Has to come last, because it touches the widgets created above. It leaves the row unselected
    // and idle, with Prepare and Select only showing.
    setState(false, WorkState::idle());
}

// No value hides the label and leaves its old text in place. A value of zero still counts as a
// value and reads "Zero KB on disk"; 2132605510 reads "2.13 GB on disk".
void ModelLibraryRow::setBytesOnDisk(std::optional<std::int64_t> bytes)
{
    m_onDisk->setVisible(bytes.has_value());
    if (bytes)
        m_onDisk->setText(tr("%1 on disk").arg(fileStyleBytes(*bytes)));
}

// Safe to repeat with the same arguments, as each part is set from them and not from what was
// shown before.
void ModelLibraryRow::setState(bool isSelected, const WorkState &workState)
{
    m_card->setEmphasized(isSelected);
    m_selectedBadge->setVisible(isSelected);
    // Yields exactly one control, so Cancel, Ready and the Prepare pair never appear together.
    const PresetControl control = presetControl(m_preset, isSelected, workState);
    m_cancel->setVisible(control == PresetControl::cancel);
    m_ready->setVisible(control == PresetControl::ready);
    m_prepare->setVisible(control == PresetControl::prepare);
    m_selectOnly->setVisible(control == PresetControl::prepare);
    // On a selected row that still needs preparing, the button stays visible but disabled, because
    // there is nothing left to select.
    m_selectOnly->setEnabled(!isSelected);
    m_progressLine->setVisible(isSelected);
    // With the row selected, exactly one of the two lines shows: the hint while idle, the status
    // view for any other state, failures included.
    m_hint->setVisible(isSelected && workState.is<WorkState::Idle>());
    m_status->setVisible(isSelected && !workState.is<WorkState::Idle>());
    // An unselected row does not pass the state on, since the work then concerns another preset.
    // The status view keeps its old content while hidden and is brought up to date by the call
    // that selects the row.
    if (isSelected)
        m_status->setState(workState);
}

} // namespace vm
