/*
 * Builds a card of widgets once and afterwards only rewrites the parts that change. The
 * constructor lays out the header, one row per variant and the extra downloads, keeping pointers
 * to the changing parts; refresh() fills those from the current state of the library, the studio
 * model and the session, whose signals run it again. Clicks travel the other way, as calls on the
 * library, and the buttons themselves change no widget state. A variant's delete goes through a
 * confirmation box first, and its outcome ends in showDeleteFailure(), as do those of the two
 * extra rows.
 */
#include "screens/models/QwenImageModelCard.h"

#include "core/QwenModes.h"
#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/DeleteConfirmation.h"
#include "design/widgets/DownloadActions.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/ModelCardHeader.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "platform/Async.h"
#include "screens/models/QwenExtraRows.h"
#include "workers/qwen/QwenImageLibrary.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// The font comes in by value, so the weight is set on a copy and the typography font passed by the
// caller keeps its own.
QFont weighted(QFont font, QFont::Weight weight)
{
    font.setWeight(weight);
    return font;
}

// Gives the object name of a variant's row, which makeRow() also uses as the stem for the parts
// inside it: a raw value of "x" would give "qwenCard.x" for the row and "qwenCard.x.warning" for
// its warning. Changing the raw values therefore renames the widgets too.
QString variantKey(QwenImageVariant variant)
{
    return QStringLiteral("qwenCard.") + QString::fromLatin1(rawValue(variant));
}

// The hub's page of a repository, on the hub the catalogue files come from.
QUrl hubPage(const QString &repository)
{
    // The two parts are joined as they are, so the base address has to bring the slash that
    // separates it from the repository.
    return QUrl(QwenImageFile::hubBaseAddress().toString() + repository);
}

} // namespace

// m_library is taken from the studio model, which works because the class declares m_qwen before
// m_library and members are initialised in the order of their declaration. Swapping the two
// declarations would read m_qwen before it is bound.
QwenImageModelCard::QwenImageModelCard(QwenStudioModel &qwen, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_session(session), m_qwen(qwen), m_library(m_qwen.library())
{
    setObjectName(QStringLiteral("qwenCard"));
    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(16);
    const auto divider = [&] { stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::divider, content)); };
    // The header and the variant rows are made without a parent; adding them to the layout of
    // `content` gives them one.
    stack->addWidget(makeHeader());
    divider();
    for (QwenImageVariant variant : allQwenImageVariants)
        stack->addWidget(makeRow(variant));
    divider();
    m_turbo = new QwenTurboAdapterRow(m_library, content);
    stack->addWidget(m_turbo);
    divider();
    // This row gets no title or files here, as they depend on the selected variant: refresh() sets
    // them, and the one at the end of this constructor does so for the first time.
    m_qwenTurbo = new QwenExtraRow(
        m_library, QStringLiteral("qwenCard.qwenTurbo"),
        QCoreApplication::translate("vm::QwenImageModelCard",
                                    "Qwen's 8-step distill at CFG 1. Includes this variant's text "
                                    "encoder and VAE if missing. Research / non-commercial license."),
        hubPage(QStringLiteral("Qwen/Qwen-Image-2.1-Turbo")), content);
    stack->addWidget(m_qwenTurbo);
    divider();
    m_tinyVAE = new QwenExtraRow(
        m_library, QStringLiteral("qwenCard.tinyVAE"),
        QCoreApplication::translate("vm::QwenImageModelCard",
                                    "TAEQI2.1 by drumlise (MIT). Decodes in seconds instead of minutes, "
                                    "with slightly softer detail."),
        hubPage(QStringLiteral("drumlise/taeqi2_1")), content);
    // The tiny autoencoder is the same for every variant, so its item is set once here and
    // refresh() leaves it alone. The empty list means that it needs no companion files.
    m_tinyVAE->setItem(tr("Fast decode · tiny VAE"), m_library.catalogue().tinyVAEFile(), {});
    // Both extra rows ask for their own confirmation and run their own delete; only the outcome
    // comes here, so a failure is reported in the same way as that of a variant.
    for (QwenExtraRow *row : {m_qwenTurbo, m_tinyVAE})
        connect(row, &QwenExtraRow::deleted, this, &QwenImageModelCard::showDeleteFailure);
    stack->addWidget(m_tinyVAE);
    divider();
    auto *credits = new QHBoxLayout;
    credits->addWidget(new LinkLabel(tr("Model card and license"),
                                     hubPage(QStringLiteral("Qwen/Qwen-Image-2.1")), Typography::caption(),
                                     ColorRole::inkSecondary, content));
    credits->addStretch(1);
    auto *weights = new TextView(
        QCoreApplication::translate("vm::QwenImageModelCard",
                                    "Weights: ollowin/Qwen-Image-2.1-GGUF · Qwen/Qwen3-VL-8B-Instruct-GGUF · "
                                    "Comfy-Org/Qwen-Image-2.1"),
        Typography::caption(), ColorRole::inkSecondary, content);
    weights->setWordWrap(true);
    weights->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    credits->addWidget(weights, 1);
    stack->addLayout(credits);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SurfaceCard(content));

    // One full refresh answers every signal. It reads all its state anew, so it doesn't matter
    // which signal came or in what order, and a new source of state only needs another connect
    // line. With `this` as the context, Qt drops the connections when the card is destroyed.
    const auto update = [this] { refresh(); };
    connect(&m_library, &QwenImageLibrary::changed, this, update);
    connect(&m_qwen, &WorkerStudioModel::stateChanged, this, update);
    connect(&m_qwen, &QwenStudioModel::selectedVariantChanged, this, update);
    // The rows and the engine update wait for the other workspaces' renders.
    connect(&m_session, &SessionModel::rendersChanged, this, update);
    // This has to stay last: refresh() goes through the header's widgets, all the rows and the
    // three extra rows without null checks, so each of them must exist by now. It also gives the
    // empty labels made above their first text.
    refresh();
}

// Makes the title block and, at its right edge, the engine column. The column holds a widget for
// each engine state, all created here at once; refresh() shows those that fit the current state
// and hides the others, so nothing is built or destroyed when the state changes.
QWidget *QwenImageModelCard::makeHeader()
{
    auto *header =
        new ModelCardHeader({QStringLiteral("wand.and.stars"), tr("Qwen Image 2.1"),
                             tr("7B single-stream DiT · text-to-image, editing, up to 10 references, RGBA"),
                             tr("Qwen Research License"),
                             tr("Research license — non-commercial use only. Read the license before use.")});
    m_verified =
        new TextView(QString(), weighted(Typography::caption(), QFont::Bold), ColorRole::green, header);
    m_verified->setObjectName(QStringLiteral("qwenCard.verified"));
    header->addBesideTitle(m_verified);
    auto *facts = new QHBoxLayout;
    facts->setSpacing(12);
    facts->addWidget(new CardLabel(QStringLiteral("cpu"), tr("stable-diffusion.cpp · CPU"),
                                   Typography::caption(), ColorRole::inkSecondary, header));
    facts->addWidget(new CardLabel(QStringLiteral("text.alignleft"), tr("Qwen3-VL-8B text encoder"),
                                   Typography::caption(), ColorRole::inkSecondary, header));
    facts->addStretch(1);
    header->addBelowSummary(facts);

    auto *engine = new QVBoxLayout;
    engine->setSpacing(8);
    // The caption and the bar share one container, so a single setVisible() in refresh() switches
    // both.
    m_installing = new QWidget(header);
    auto *installing = new QVBoxLayout(m_installing);
    installing->setContentsMargins(0, 0, 0, 0);
    installing->setSpacing(6);
    installing->addWidget(new Readout(tr("INSTALLING ENGINE"), 10.5, ColorRole::amber, m_installing), 0,
                          Qt::AlignRight);
    m_engineProgress = new InstrumentProgress(std::nullopt, ColorRole::ink, m_installing);
    m_engineProgress->setObjectName(QStringLiteral("qwenCard.engine.progress"));
    m_engineProgress->setFixedWidth(132);
    installing->addWidget(m_engineProgress, 0, Qt::AlignRight);
    engine->addWidget(m_installing, 0, Qt::AlignRight);
    m_engineReady = new CardLabel(QStringLiteral("checkmark.seal.fill"), QString(), Typography::caption(),
                                  ColorRole::green, header);
    m_engineReady->setObjectName(QStringLiteral("qwenCard.engine.ready"));
    engine->addWidget(m_engineReady, 0, Qt::AlignRight);
    // Made without a title, because the title names the commit to update to, which refresh() looks
    // up.
    m_update = new CardButton(QString(), CardButton::Style::bordered,
                              QStringLiteral("arrow.triangle.2.circlepath"), header);
    m_update->setObjectName(QStringLiteral("qwenCard.engine.update"));
    m_update->setToolTip(QCoreApplication::translate(
        "vm::QwenImageModelCard",
        "Vellumark found a newer stable-diffusion.cpp worker. The current one stays "
        "in place if the update fails."));
    engine->addWidget(m_update, 0, Qt::AlignRight);
    m_engineFailure = new CardLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(),
                                    Typography::caption(), ColorRole::red, header);
    m_engineFailure->setObjectName(QStringLiteral("qwenCard.engine.failure"));
    // Whole, however long: the failure says where the worker was looked for and what to do.
    m_engineFailure->setWordWrap(true);
    // Wrapping needs a bound to wrap at; without the maximum a long message could widen the engine
    // column at the cost of the summary beside it.
    m_engineFailure->setMaximumWidth(260);
    engine->addWidget(m_engineFailure, 0, Qt::AlignRight);
    m_reinstall = new CardButton(tr("Reinstall Qwen Engine"), CardButton::Style::bordered, QString(), header);
    m_reinstall->setObjectName(QStringLiteral("qwenCard.engine.reinstall"));
    engine->addWidget(m_reinstall, 0, Qt::AlignRight);
    m_install = new CardButton(tr("Install Qwen Engine"), CardButton::Style::prominent,
                               QStringLiteral("wrench.and.screwdriver"), header);
    m_install->setObjectName(QStringLiteral("qwenCard.engine.install"));
    engine->addWidget(m_install, 0, Qt::AlignRight);
    engine->addStretch(1);
    // Installing, reinstalling and updating are the same call on the library; the three buttons
    // differ only in wording and in when they show. Their conditions in refresh() exclude each
    // other (ready, failed, missing), so at most one of them is visible at a time.
    for (CardButton *button : {m_update, m_reinstall, m_install})
        connect(button, &QAbstractButton::clicked, this, [this] { m_library.installEngine(); });
    header->addTrailing(engine);
    return header;
}

// Builds the row of one variant and stores the widgets that change in m_rows. The name, size and
// memory minimum are fixed per variant, so they are written here and not kept. The caller places
// the returned widget in a layout, which then owns it.
QWidget *QwenImageModelCard::makeRow(QwenImageVariant variant)
{
    // The enum's value is the index, so the variants must run from 0 to 3 to match the array of
    // four. Operator [] checks nothing: a fifth variant needs a larger array first.
    Row &r = m_rows[std::size_t(variant)];
    const QString key = variantKey(variant);
    auto *widget = new QWidget;
    widget->setObjectName(key);
    auto *line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(12);
    auto *info = new QVBoxLayout;
    info->setSpacing(3);
    auto *title = new QHBoxLayout;
    title->setSpacing(7);
    title->addWidget(new TextView(vm::title(variant), weighted(Typography::subheadline(), QFont::Medium),
                                  ColorRole::ink, widget));
    r.recommended = new TextView(tr("RECOMMENDED"), weighted(Typography::caption(), QFont::Bold),
                                 ColorRole::green, widget);
    r.recommended->setObjectName(key + QStringLiteral(".recommended"));
    title->addWidget(r.recommended);
    title->addStretch(1);
    info->addLayout(title);
    auto *facts = new QHBoxLayout;
    facts->setSpacing(10);
    facts->addWidget(new CardLabel(QStringLiteral("arrow.down.circle"),
                                   gigabytes(m_library.catalogue().totalBytes(variant)),
                                   Typography::caption(), ColorRole::inkSecondary, widget));
    facts->addWidget(new CardLabel(QStringLiteral("memorychip"),
                                   tr("%1 GB minimum").arg(variantMinimumMemoryGB(variant)),
                                   Typography::caption(), ColorRole::inkSecondary, widget));
    facts->addStretch(1);
    info->addLayout(facts);
    r.warning =
        new CardLabel(QStringLiteral("nosign"), QString(), Typography::caption(), ColorRole::red, widget);
    r.warning->setObjectName(key + QStringLiteral(".warning"));
    info->addWidget(r.warning, 0, Qt::AlignLeft);
    line->addLayout(info, 1);

    // The handlers capture the variant by value, since the parameter is gone by the time a button
    // is clicked. Download and retry make the same call. Cancelling names no variant, because the
    // library is asked to stop its download, whichever row the click came from.
    r.actions = new DownloadActions(key, true, widget);
    connect(r.actions->downloadButton(), &QAbstractButton::clicked, this,
            [this, variant] { m_library.download(variant); });
    connect(r.actions->cancelButton(), &QAbstractButton::clicked, this,
            [this] { m_library.cancelDownload(); });
    connect(r.actions->retryButton(), &QAbstractButton::clicked, this,
            [this, variant] { m_library.download(variant); });
    connect(r.actions->deleteButton(), &QAbstractButton::clicked, this,
            [this, variant] { askToDelete(variant); });
    line->addWidget(r.actions, 0, Qt::AlignTop);
    return widget;
}

// Tells the adapter row and the two extra rows whether a render is under way in the studio or
// video workspace or the Qwen worker is busy. The variant rows don't use it: they get the worker's
// state alone, through inputs().
bool QwenImageModelCard::isRendering() const
{
    return m_session.isRendering(WorkspaceSection::studio) ||
           m_session.isRendering(WorkspaceSection::video) || m_qwen.state().isBusy();
}

// Gathers what qwenVariantRow() needs to decide on a row's texts and buttons, so that the decision
// itself needs neither widgets nor models. The values are read at the moment of the call and
// nothing is cached, so each refresh decides on current figures.
QwenVariantInputs QwenImageModelCard::inputs(QwenImageVariant variant) const
{
    QwenVariantInputs in;
    in.variant = variant;
    in.state = m_library.state(variant);
    in.memoryGB = memoryGB(m_session.hardwareProfile());
    in.requiredFreeBytes = m_library.requiredFreeBytes(variant);
    in.availableSpaceGB = m_library.availableSpaceGB();
    // Only the ready state counts: an engine that is missing, failed or still installing gives
    // false here.
    in.engineReady = m_library.engineStatus().is(QwenEngineStatus::Kind::ready);
    in.isDownloading = m_library.isDownloading();
    in.qwenBusy = m_qwen.state().isBusy();
    return in;
}

// Brings every changing widget in line with the current state, in three steps: the engine column,
// the variant rows, then the extra rows. It only reads from the models and can run any number of
// times. Texts are set on hidden widgets as well, which does no harm and keeps them right for when
// they show.
void QwenImageModelCard::refresh()
{
    using EngineKind = QwenEngineStatus::Kind;
    const QwenEngineStatus &engine = m_library.engineStatus();
    const std::optional<QwenImageVariant> verified = m_library.verifiedVariant();
    m_verified->setVisible(verified.has_value());
    if (verified)
        m_verified->setText(tr("VERIFIED ") + QString::fromLatin1(rawValue(*verified)).toUpper());
    m_installing->setVisible(engine.is(EngineKind::installing));
    // A fraction of 0 is passed on as no figure rather than as an empty bar: 0.4 gives a bar at 40
    // percent, while 0 gives the state the bar was created with.
    m_engineProgress->setValue(engine.fraction > 0 ? std::optional<double>(engine.fraction) : std::nullopt);
    m_engineReady->setVisible(engine.is(EngineKind::ready));
    m_engineReady->setText(tr("Engine ready · ") + engine.commit.left(7));
    const std::optional<QString> &bundled = m_library.bundledEngineCommit();
    // A worker to update to must be known as well, since its commit goes into the title. That
    // makes the empty fallback below harmless: it is used only while the button is hidden.
    m_update->setVisible(engine.is(EngineKind::ready) && m_library.engineUpdateAvailable() &&
                         bundled.has_value());
    // The first seven characters are enough to recognise a commit; a shorter text comes back from
    // left() whole.
    m_update->setTitle(tr("Update Engine · ") + bundled.value_or(QString()).left(7));
    // The update is held back while the Qwen worker is busy or the fast workspace renders. The
    // button stays visible but disabled, and the signals connected in the constructor enable it
    // again.
    m_update->setEnabled(!m_qwen.state().isBusy() && !m_session.isRendering(WorkspaceSection::fast));
    m_engineFailure->setVisible(engine.is(EngineKind::failed));
    m_engineFailure->setText(engine.message);
    m_reinstall->setVisible(engine.is(EngineKind::failed));
    // Nothing to reinstall when no worker was ever installed (none was found to copy).
    m_reinstall->setTitle(m_library.hasInstalledEngine() ? tr("Reinstall Qwen Engine")
                                                         : tr("Install Qwen Engine"));
    m_install->setVisible(engine.is(EngineKind::missing));

    for (QwenImageVariant variant : allQwenImageVariants) {
        Row &r = m_rows[std::size_t(variant)];
        // The same inputs serve the decision and the widgets below, so the progress and the
        // failure text belong to the state on which the row was decided.
        const QwenVariantInputs in = inputs(variant);
        const QwenVariantRow row = qwenVariantRow(in);
        r.recommended->setVisible(row.recommended);
        r.warning->setVisible(!row.warning.isEmpty());
        r.warning->setText(row.warning);
        // The symbol tells the reason for the warning apart. With enough memory the drive symbol
        // is used, otherwise the plain prohibition sign; meeting the minimum exactly counts as
        // enough, so a 16 GB computer and a 16 GB minimum give the drive.
        r.warning->setSymbol(in.memoryGB >= variantMinimumMemoryGB(variant)
                                 ? QStringLiteral("externaldrive.badge.exclamationmark")
                                 : QStringLiteral("nosign"));
        // The control chosen for the row selects which block of the actions is shown. The calls
        // after it fill all the blocks regardless, so none keeps text from an earlier state.
        r.actions->showBlock(DownloadActions::blockFor(row.control));
        r.actions->setDownload(row.buttonTitle, row.downloadAllowed);
        r.actions->setProgress(in.state.currentFile, in.state.fraction, row.progressText);
        // Retrying depends on the same permission as downloading, as it starts the same download.
        r.actions->setFailure(in.state.message, row.downloadAllowed);
        r.actions->setDeleteEnabled(row.deleteEnabled);
    }

    const bool rendering = isRendering();
    m_turbo->refresh(rendering);
    const QwenImageVariant selected = m_qwen.selectedVariant();
    const QwenWeightCatalogue &catalogue = m_library.catalogue();
    // The item is set anew on each refresh because the weights and the text encoder follow the
    // selected variant. It goes before the row's own refresh, so that the row shows the files of
    // the new variant and not of the one before.
    m_qwenTurbo->setItem(tr("Qwen Turbo · official · ") + QString::fromLatin1(rawValue(selected)).toUpper(),
                         catalogue.qwenTurboFile(selected),
                         {catalogue.textEncoderFile(selected), catalogue.vaeFile()});
    m_qwenTurbo->refresh(rendering);
    m_tinyVAE->refresh(rendering);
}

// Takes the outcome of any delete on the card that reports one, successful or not, and acts only
// on failures.
void QwenImageModelCard::showDeleteFailure(const Status<QwenFailure> &result)
{
    if (result.hasValue())
        return;
    // A refused or partial removal leaves the disk as it is: rescan so the rows say so, and
    // say why, or the row only jumps back.
    m_library.refresh();
    m_session.showError(message(result.error()));
}

// Asks before the weights of a variant are removed. The box answers later through the callbacks,
// so this returns at once and nothing has been deleted by then.
void QwenImageModelCard::askToDelete(QwenImageVariant variant)
{
    m_confirmingDelete = variant;
    // Asking again replaces a box that is still around. The QPointer turns null when its box is
    // destroyed, so a box that is already gone is not touched here.
    if (m_confirmation)
        m_confirmation->deleteLater();
    // The answer carries the variant it confirms.
    m_confirmation = openDeleteConfirmation(
        this, QStringLiteral("qwenCard.confirmDelete"),
        {tr("Delete %1?").arg(vm::title(variant)),
         tr("The downloaded weights for this variant will be removed. Files shared with another installed "
            "variant are kept. This cannot be undone."),
         tr("Delete")},
        [this, variant] {
            // Nothing is passed back to the row directly: the status goes to the handler that the
            // extra rows use too.
            continueOn(m_library.deleteVariant(variant), this,
                       [this](const Status<QwenFailure> &result) { showDeleteFailure(result); });
        },
        [this] { m_confirmingDelete.reset(); });
}

} // namespace vm
