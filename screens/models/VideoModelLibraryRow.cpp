/*
 * Shows one video model as a card and offers the single next step that makes sense for it, such as
 * installing its engine, downloading it or using it. inputs() collects the state from the session
 * and the library, videoRowAction() turns it into an action, refresh() draws that action and act()
 * carries it out. Deleting takes a path of its own: a confirmation, then deleteWeights(), which
 * blocks the row's buttons until the library answers.
 */
#include "screens/models/VideoModelLibraryRow.h"

#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/DeleteConfirmation.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "platform/Async.h"
#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"
#include "workspace/SessionModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

// Writes the facts that come from the model itself straight into labels, and keeps as members only
// the widgets whose content changes. Only the row's own buttons are connected here; a change in
// the library, the session or the selection shows up when refresh() runs.
VideoModelLibraryRow::VideoModelLibraryRow(const ModelsScreenModels &models, const VideoModel &model,
                                           QWidget *parent)
    : QWidget(parent), m_session(models.session), m_video(models.video), m_library(models.videoLibrary),
      m_model(model)
{
    // The model's id makes the object names of this row and its parts distinct from those of the
    // other models: an id of "x" gives "models.video.x" and "models.video.x.delete".
    const QString key = QStringLiteral("models.video.") + model.id;
    setObjectName(key);
    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(14);

    auto *main = new QHBoxLayout;
    main->setSpacing(15);
    main->addWidget(new SymbolTile(QStringLiteral("film.stack.fill"), content), 0, Qt::AlignTop);
    auto *info = new QVBoxLayout;
    info->setSpacing(5);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    QFont titleFont = Typography::title3();
    titleFont.setWeight(QFont::DemiBold);
    titleLine->addWidget(new TextView(model.name, titleFont, ColorRole::ink, content));
    QFont badgeFont = Typography::caption();
    badgeFont.setWeight(QFont::Bold);
    m_selected = new TextView(tr("SELECTED"), badgeFont, ColorRole::accent, content);
    m_selected->setObjectName(key + QStringLiteral(".selected"));
    titleLine->addWidget(m_selected);
    titleLine->addStretch(1);
    info->addLayout(titleLine);
    info->addWidget(new TextView(model.family + QStringLiteral(" · ") + displayName(model.runtime) +
                                     QStringLiteral(" · ") + model.precision,
                                 Typography::body(), ColorRole::inkSecondary, content));
    auto *facts = new QHBoxLayout;
    facts->setSpacing(12);
    facts->addWidget(new CardLabel(QStringLiteral("arrow.down.circle"),
                                   QString::asprintf("%.1f GB", model.downloadGB), Typography::caption(),
                                   ColorRole::inkSecondary, content));
    facts->addWidget(new CardLabel(QStringLiteral("memorychip"),
                                   tr("%1 GB minimum").arg(model.minimumMemoryGB), Typography::caption(),
                                   ColorRole::inkSecondary, content));
    facts->addWidget(new CardLabel(QStringLiteral("film"), capabilityList(model.capabilities),
                                   Typography::caption(), ColorRole::inkSecondary, content));
    facts->addStretch(1);
    info->addLayout(facts);
    auto *licence =
        new TextView(engineLicenceLine(model), Typography::caption(), ColorRole::inkSecondary, content);
    licence->setWordWrap(true);
    info->addWidget(licence);
    auto *commercial = new TextView(model.commercialUse, Typography::caption(), ColorRole::inkMuted, content);
    commercial->setWordWrap(true);
    info->addWidget(commercial);
    m_spaceWarning = new CardLabel(QStringLiteral("externaldrive.badge.exclamationmark"), QString(),
                                   Typography::caption(), ColorRole::red, content);
    m_spaceWarning->setObjectName(key + QStringLiteral(".space"));
    info->addWidget(m_spaceWarning, 0, Qt::AlignLeft);
    main->addLayout(info, 1);

    auto *trailing = new QVBoxLayout;
    trailing->setSpacing(8);
    // Makes an empty label in the trailing column; refresh() supplies its text, symbol and colour.
    // The name includes its leading dot, as it is appended to the row's key unchanged. The
    // column's order is the order of the calls, which is why the download bar is created between
    // the second and the third badge.
    const auto badge = [&](const char *name) {
        auto *label =
            new CardLabel(QString(), QString(), Typography::caption(), ColorRole::inkSecondary, content);
        label->setObjectName(key + QLatin1String(name));
        trailing->addWidget(label, 0, Qt::AlignRight);
        return label;
    };
    m_compatibility = badge(".compatibility");
    m_availability = badge(".availability");
    m_download = new InstrumentProgress(std::nullopt, ColorRole::ink, content);
    m_download->setObjectName(key + QStringLiteral(".progress"));
    m_download->setFixedWidth(132);
    trailing->addWidget(m_download, 0, Qt::AlignRight);
    m_verification = badge(".verification");

    // The caption and the bar are grouped so that they can take the place of the action button
    // while an engine is being installed.
    m_installing = new QWidget(content);
    auto *installing = new QVBoxLayout(m_installing);
    installing->setContentsMargins(0, 0, 0, 0);
    installing->setSpacing(6);
    auto *installingText = new Readout(tr("INSTALLING"), 10.5, ColorRole::amber, m_installing);
    installingText->setObjectName(key + QStringLiteral(".installing"));
    installing->addWidget(installingText, 0, Qt::AlignRight);
    m_installProgress = new InstrumentProgress(std::nullopt, ColorRole::ink, m_installing);
    m_installProgress->setObjectName(
        key + QCoreApplication::translate("vm::VideoModelLibraryRow", ".installProgress"));
    m_installProgress->setFixedWidth(132);
    installing->addWidget(m_installProgress, 0, Qt::AlignRight);
    trailing->addWidget(m_installing, 0, Qt::AlignRight);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_action = new CardButton(QString(), CardButton::Style::prominent, QString(), content);
    m_action->setObjectName(key + QStringLiteral(".action"));
    connect(m_action, &QAbstractButton::clicked, this, [this] { act(); });
    buttons->addWidget(m_action);
    m_delete = new CardButton(tr("Delete"), CardButton::Style::destructive, QString(), content);
    m_delete->setObjectName(key + QStringLiteral(".delete"));
    connect(m_delete, &QAbstractButton::clicked, this, [this] { askToDelete(); });
    buttons->addWidget(m_delete);
    trailing->addLayout(buttons);
    // A layout added to a box layout can't be given an alignment in the same call, unlike a
    // widget, so it is set afterwards. Without it the buttons wouldn't keep to the right edge like
    // the badges above them.
    trailing->setAlignment(buttons, Qt::AlignRight);
    trailing->addStretch(1);
    main->addLayout(trailing);
    stack->addLayout(main);

    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::divider, content));
    auto *footer = new QHBoxLayout;
    footer->addWidget(new LinkLabel(tr("Model card and license"), modelCardURL(model), Typography::caption(),
                                    ColorRole::inkSecondary, content));
    footer->addStretch(1);
    footer->addWidget(new TextView(tr("Default %1 × %2 · %3 frames")
                                       .arg(model.defaults.width)
                                       .arg(model.defaults.height)
                                       .arg(model.defaults.frames),
                                   Typography::caption(), ColorRole::inkSecondary, content));
    stack->addLayout(footer);

    m_card = new SurfaceCard(content, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    // Comes last because refresh() uses the card and all the labels made above, none of which it
    // checks for null.
    refresh();
}

// Reads everything that decides the row's action in one place. Both refresh() and act() use it, so
// what the button says and what it does follow from the same rules.
VideoRowInputs VideoModelLibraryRow::inputs() const
{
    VideoRowInputs in;
    in.model = m_model;
    in.compatibility = compatibility(m_model, memoryGB(m_session.hardwareProfile()));
    in.availability = m_library.availability(m_model);
    in.installingRuntime = m_library.installingRuntime();
    // The model's own runtime is not enough: the engine counts as ready only if the library also
    // reports its hf tool as installed. With either one lacking this is false.
    in.engineReady = m_library.installedRuntimes().contains(m_model.runtime) && m_library.hfInstalled();
    in.operationWorking = m_library.operation().isWorking();
    // What is already on disk is taken into account along with the full size, so a partly
    // downloaded model is not judged as if nothing were there.
    in.neededGB = videoNeededGB(m_model.downloadGB, m_library.downloadedGB(m_model));
    in.availableSpaceGB = m_library.availableSpaceGB();
    return in;
}

// Redraws the row from the current state. The choice of action, its title and the warning all come
// from videoRowAction(); this only maps them onto widgets, so a new rule belongs there and not
// here.
void VideoModelLibraryRow::refresh()
{
    const VideoRowInputs in = inputs();
    const VideoRowActionState action = videoRowAction(in);
    const bool selected = m_video.selectedVideoModel() == m_model;
    m_card->setEmphasized(selected);
    m_selected->setVisible(selected);
    m_spaceWarning->setVisible(!action.spaceWarning.isEmpty());
    m_spaceWarning->setText(action.spaceWarning);

    // The three badges differ only in where their content comes from; setting all three properties
    // each time leaves nothing over from an earlier state.
    const auto show = [](CardLabel *label, const Badge &badge) {
        label->setText(badge.text);
        label->setSymbol(badge.symbol);
        label->setRole(badge.role);
    };
    show(m_compatibility, compatibilityBadge(in.compatibility));
    show(m_availability, availabilityBadge(in.availability));
    show(m_verification, verificationBadge(m_library.verificationState(m_model)));
    const bool downloading = in.availability.kind == VideoModelAvailability::Kind::downloading;
    m_download->setVisible(downloading);
    // The value is set even while the bar is hidden, so the bar doesn't start from an old figure
    // when it appears.
    m_download->setValue(in.availability.progress);

    // The installing block and the action button have opposite conditions, so exactly one of them
    // is shown.
    m_installing->setVisible(action.action == VideoRowAction::installing);
    // The caption can show without the bar: the bar appears only while the library's operation is
    // working, as the progress is that of the operation and not of this model.
    m_installProgress->setVisible(in.operationWorking);
    m_installProgress->setValue(m_library.operation().progress);
    m_action->setVisible(action.action != VideoRowAction::installing);
    m_action->setTitle(action.title);
    // A delete under way blocks the button whatever the action allows, since downloading or using
    // the weights would clash with their removal.
    m_action->setEnabled(action.enabled && !m_deleting);
    switch (action.action) {
    case VideoRowAction::installEngine:
        m_action->setSymbol(QStringLiteral("wrench.and.screwdriver"));
        break;
    case VideoRowAction::download:
        m_action->setSymbol(QStringLiteral("arrow.down.circle"));
        break;
    // The other actions have no symbol. It has to be cleared explicitly, because the button is
    // reused and would otherwise keep the download arrow after the download is done.
    default:
        m_action->setSymbol(QString());
        break;
    }
    m_delete->setVisible(action.deleteOffered);
    m_delete->setEnabled(!m_deleting);
}

// Carries out the row's action. It is worked out again from fresh inputs rather than remembered
// from the last refresh(), so a click acts on the state at that moment, even if the title was
// drawn earlier.
void VideoModelLibraryRow::act()
{
    switch (videoRowAction(inputs()).action) {
    // The button is hidden in this state, so there is nothing to do; the case is listed to keep
    // the switch complete without a default.
    case VideoRowAction::installing:
        break;
    case VideoRowAction::installEngine:
        m_library.installEngine(m_model);
        break;
    case VideoRowAction::useModel:
        // The model is selected before the workspace changes, so the video workspace opens with it
        // already in place. If that workspace is already the current one, the selection is left
        // untouched.
        m_video.selectVideoModel(m_model);
        if (m_session.selection() != WorkspaceSection::video)
            m_session.setSelection(WorkspaceSection::video);
        break;
    case VideoRowAction::reviewTerms:
        // This only opens the model's page. The row records no answer, so the next step is decided
        // by the library's state as before.
        QDesktopServices::openUrl(modelCardURL(m_model));
        break;
    case VideoRowAction::download:
        m_library.download(m_model);
        break;
    }
}

// Only opens the question; the weights are touched when the box calls deleteWeights() after a yes.
void VideoModelLibraryRow::askToDelete()
{
    // A box left from an earlier click is discarded, so there is one question at a time. The
    // pointer may already be null if that box has gone.
    if (m_confirmation)
        m_confirmation->deleteLater();
    m_confirmation = openDeleteConfirmation(
        this, QStringLiteral("models.video.confirmDelete"),
        {tr("Delete %1?").arg(m_model.name),
         tr("The downloaded weights will be removed from the selected model library. This cannot be undone."),
         tr("Delete Model")},
        [this] { deleteWeights(); });
}

// Runs the confirmed delete. The row is locked by m_deleting from here until the library's answer
// arrives, which happens after this method has returned.
void VideoModelLibraryRow::deleteWeights()
{
    // A second confirmation during a running delete is ignored, so the library isn't asked twice
    // to remove the same files.
    if (m_deleting)
        return;
    // The flag is set before the refresh, which reads it to disable both buttons at once rather
    // than at the next change of state.
    m_deleting = true;
    refresh();
    // The library removes the weights off the GUI thread and rescans before answering.
    continueOn(m_library.deleteModel(m_model), this, [this](const Status<LibraryError> &result) {
        // Cleared on success and failure alike, and ahead of the refresh below; otherwise the
        // buttons would stay disabled after a failed delete and it couldn't be tried again.
        m_deleting = false;
        if (!result.hasValue()) {
            m_session.showError(description(result.error()));
        }
        // Needed after a failure too: it enables the buttons again and shows what the library now
        // reports for the model.
        refresh();
    });
}

} // namespace vm
