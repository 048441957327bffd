/*
 * Builds a card with one row per Fast DiT model and keeps it in step with the libraries. Buttons
 * only call the library or open the delete confirmation; they never change a row themselves.
 * Change signals from the library, the engine status and the studio state all lead to refresh(),
 * which gathers inputs() for each model, passes them through fastCardRow and writes the result
 * into the widgets stored in m_rows. Deletion takes two steps, askToDelete and confirmDelete,
 * linked by m_confirmingDelete.
 */
#include "screens/studio/FastImageModelCard.h"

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
#include "workspace/FastImageStudioModel.h"
#include "workspace/SessionModel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace vm {

namespace {

constexpr std::int64_t gib = std::int64_t(1) << 30;

// The model's raw value becomes part of its widgets' object names, so changing that value renames
// the widgets as well.
QString rowKey(FastImageModel model)
{
    return QString::fromLatin1(rawValue(model));
}

TextView *text(const QString &value, const QFont &font, ColorRole role, QWidget *parent)
{
    return new TextView(value, font, role, parent);
}

QFont weighted(QFont font, QFont::Weight weight)
{
    font.setWeight(weight);
    return font;
}

} // namespace

FastImageModelCard::FastImageModelCard(FastImageStudioModel &fast, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_session(session), m_fast(fast)
{
    setObjectName(QStringLiteral("fastCard"));
    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(16);
    stack->addWidget(makeHeader());
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::divider));
    for (FastImageModel model : allFastImageModels)
        stack->addWidget(makeRow(model));
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::divider));
    auto *credits = text(QCoreApplication::translate(
                             "vm::FastImageModelCard",
                             "Weights: ollowin GGUF conversions · unsloth/Qwen3-4B-GGUF · Comfy-Org VAEs. "
                             "Pinned revisions, checked by exact size."),
                         Typography::caption(), ColorRole::inkSecondary, content);
    credits->setWordWrap(true);
    credits->setObjectName(QStringLiteral("fastCard.credits"));
    stack->addWidget(credits);

    auto *card = new SurfaceCard(content, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);

    FastImageLibrary &library = m_fast.library();
    // One handler serves all three sources: the library moves the install state and space, the
    // engine status gates downloads, and the studio state sets whether a render blocks deletion.
    // Passing this as context ends the connections when the card is destroyed.
    const auto update = [this] { refresh(); };
    connect(&library, &FastImageLibrary::changed, this, update);
    connect(&m_fast.engineLibrary(), &QwenImageLibrary::engineStatusChanged, this, update);
    connect(&m_fast, &WorkerStudioModel::stateChanged, this, update);
    // Must follow makeHeader and makeRow, since refresh() dereferences the engine line and the row
    // widgets they create.
    refresh();
}

QWidget *FastImageModelCard::makeHeader()
{
    auto *header = new ModelCardHeader(
        {QStringLiteral("bolt.fill"), tr("Fast DiT · Z-Image Turbo & FLUX.2 klein"),
         tr("Distilled 4–8 step models · one shared Qwen3-4B text encoder · fits 16 GB"), tr("Apache-2.0"),
         tr("Commercial use permitted under Apache-2.0. Keep the license notice.")});
    m_engineLine = new CardLabel(QStringLiteral("wrench.and.screwdriver"),
                                 tr("Install the sd.cpp engine from the Qwen Image 2.1 card first."),
                                 Typography::caption(), ColorRole::amber, header);
    m_engineLine->setObjectName(QStringLiteral("fastCard.engineLine"));
    header->addToColumn(m_engineLine);
    return header;
}

QWidget *FastImageModelCard::makeRow(FastImageModel model)
{
    // The enum value is the index, so the models must be numbered 0 and 1 to fit the two-element
    // array. refreshRow finds the row in the same way.
    Row &r = m_rows[std::size_t(model)];
    const QString key = QStringLiteral("fastCard.") + rowKey(model);
    auto *widget = new QWidget;
    widget->setObjectName(key);
    auto *line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(12);

    auto *info = new QVBoxLayout;
    info->setSpacing(3);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    r.name =
        text(displayName(model), weighted(Typography::subheadline(), QFont::Medium), ColorRole::ink, widget);
    r.link = new LinkLabel(tr("Model card"), modelPageURL(model), Typography::caption(),
                           ColorRole::inkSecondary, widget);
    titleLine->addWidget(r.name);
    titleLine->addWidget(r.link);
    titleLine->addStretch(1);
    info->addLayout(titleLine);
    r.summary = text(summary(model), Typography::caption(), ColorRole::inkSecondary, widget);
    info->addWidget(r.summary);
    r.size = new CardLabel(QStringLiteral("arrow.down.circle"),
                           fastCardSize(m_fast.library().catalogue().totalBytes(model)),
                           Typography::caption(), ColorRole::inkSecondary, widget);
    r.size->setObjectName(key + QStringLiteral(".size"));
    info->addWidget(r.size, 0, Qt::AlignLeft);
    // Symbol and empty text are placeholders: refreshRow sets the real ones and hides the label
    // while there is no warning.
    r.warning =
        new CardLabel(QStringLiteral("nosign"), QString(), Typography::caption(), ColorRole::red, widget);
    r.warning->setObjectName(key + QStringLiteral(".warning"));
    info->addWidget(r.warning, 0, Qt::AlignLeft);
    line->addLayout(info);
    line->addStretch(1);

    r.actions = new DownloadActions(key, false, widget);
    connect(r.actions->downloadButton(), &QAbstractButton::clicked, this,
            [this, model] { m_fast.library().download(model); });
    // Cancelling names no model, unlike the other actions, because it applies to whatever download
    // the library is running.
    connect(r.actions->cancelButton(), &QAbstractButton::clicked, this,
            [this] { m_fast.library().cancelDownload(); });
    // Retry makes the same call as Download and Resume; the row's state changes only the label and
    // which block of controls is shown.
    connect(r.actions->retryButton(), &QAbstractButton::clicked, this,
            [this, model] { m_fast.library().download(model); });
    connect(r.actions->deleteButton(), &QAbstractButton::clicked, this,
            [this, model] { askToDelete(model); });
    line->addWidget(r.actions, 0, Qt::AlignTop);
    return widget;
}

FastCardInputs FastImageModelCard::inputs(FastImageModel model) const
{
    // Reads everything afresh instead of caching it, so confirmDelete can call this again and
    // judge the situation at that moment rather than at the last refresh.
    const FastImageLibrary &library = m_fast.library();
    FastCardInputs in;
    in.state = library.state(model);
    in.requiredFreeBytes = library.requiredFreeBytes(model);
    in.availableSpaceGB = library.availableSpaceGB();
    in.isDownloading = library.isDownloading();
    // The fit is judged for a fixed 1024 by 1024 canvas, with memory passed in units of 2^30
    // bytes: 17,179,869,184 bytes becomes 16.
    in.fit = memoryFit(model, 1024, 1024, m_session.hardwareProfile().physicalMemoryBytes / gib,
                       library.catalogue());
    in.engineReady = m_fast.engineLibrary().engineStatus().is(QwenEngineStatus::Kind::ready);
    in.renderBusy = m_fast.state().isBusy();
    return in;
}

void FastImageModelCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Only a show made by the application itself triggers the rescan.
    if (!event->spontaneous())
        m_fast.library().refresh();
}

void FastImageModelCard::refresh()
{
    // The same status feeds engineReady in each row, so while this line is visible the rows'
    // downloads are blocked too.
    m_engineLine->setVisible(!m_fast.engineLibrary().engineStatus().is(QwenEngineStatus::Kind::ready));
    for (FastImageModel model : allFastImageModels)
        refreshRow(model);
}

void FastImageModelCard::refreshRow(FastImageModel model)
{
    Row &r = m_rows[std::size_t(model)];
    const FastCardInputs in = inputs(model);
    const FastCardRow row = fastCardRow(in);

    r.warning->setVisible(row.warning != FastCardWarning::none);
    r.warning->setText(row.warningText);
    // Without a warning the symbol is empty and the previous one stays, which does not show
    // because the label is hidden.
    if (!row.warningSymbol.isEmpty())
        r.warning->setSymbol(row.warningSymbol);

    // Picks which group of controls is visible. The calls below also fill in groups that may be
    // hidden, so each is up to date when its turn comes.
    r.actions->showBlock(DownloadActions::blockFor(row.control));
    r.actions->setDownload(row.control == FastCardControl::resume ? tr("Resume") : tr("Download"),
                           !row.downloadBlocked);
    if (row.control == FastCardControl::progress)
        r.actions->setProgress(in.state.currentFile, in.state.fraction);
    // Retry is enabled under the same condition as Download, so a failed row with too little space
    // or no engine cannot be retried.
    r.actions->setFailure(in.state.message, !row.downloadBlocked);
    r.actions->setDeleteEnabled(!row.deleteBlocked);
}

void FastImageModelCard::askToDelete(FastImageModel model)
{
    // Remembers which model the question is about, as the confirm callback carries no model.
    // Dismissing the box clears it again.
    m_confirmingDelete = model;
    // Asking again replaces a box that is still open. m_confirmation is a QPointer, so it is null
    // once the earlier box has been destroyed and this test stays valid.
    if (m_confirmation)
        m_confirmation->deleteLater();
    m_confirmation = openDeleteConfirmation(
        this, QStringLiteral("fastCard.confirmDelete"),
        {fastDeleteTitle(model), QString::fromUtf8(fastDeleteMessage), tr("Delete")},
        [this] { confirmDelete(); }, [this] { m_confirmingDelete.reset(); });
}

void FastImageModelCard::confirmDelete()
{
    // Takes a copy and clears the member before any return, so no path leaves a stale pending
    // model behind.
    const std::optional<FastImageModel> model = m_confirmingDelete;
    m_confirmingDelete.reset();
    if (!model)
        return;
    // A download or a render may have started while the confirmation was open.
    if (fastCardRow(inputs(*model)).deleteBlocked)
        return;
    // Only a failure is handled here, as an error on the session. On success the row changes
    // through the library's change signal, not through this callback.
    continueOn(m_fast.library().deleteModel(*model), this, [this](const Status<QwenFailure> &result) {
        if (!result.hasValue()) {
            m_session.showError(message(result.error()));
        }
    });
}

} // namespace vm
