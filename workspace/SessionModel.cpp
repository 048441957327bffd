/*
 * Keeps the state the screens share and turns their requests into signals, list edits and
 * background store work. Field setters go through assign(), which drops equal values, while
 * history edits go to the two list models, whose signals come back out as changed(). Deleting an
 * image record and loading the histories run on the stores off the GUI thread, and their
 * continuations update the lists or raise the alert. Render state is not stored: registered
 * callbacks are asked each time.
 */
#include "workspace/SessionModel.h"

#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "platform/Async.h"
#include "workspace/HistoryListModels.h"

#include <utility>

namespace vm {

namespace {

using ImageRemoveResult = decltype(std::declval<HistoryStore &>().remove(GenerationRecord()));

} // namespace

// The history directory is read from m_services, not from the parameter, which has been moved from
// by then; this relies on m_services being declared first.
SessionModel::SessionModel(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services)),
      m_historyDirectory(HistoryStore::defaultDirectory(m_services.paths)),
      m_imageHistory(std::make_unique<ImageHistoryModel>()),
      m_videoHistory(std::make_unique<VideoHistoryModel>())
{
    connect(m_imageHistory.get(), &ImageHistoryModel::changed, this,
            [this] { emit changed(Field::history); });
    connect(m_videoHistory.get(), &VideoHistoryModel::changed, this,
            [this] { emit changed(Field::videoHistory); });
}

SessionModel::~SessionModel()
{
    m_background.waitForAll();
}

void SessionModel::setSelection(WorkspaceSection value)
{
    assign(m_selection, value, Field::selection, &SessionModel::selectionChanged);
}

void SessionModel::openVideoModels()
{
    // A Models screen already shown keeps its category; only the next one takes the request.
    m_videoModelsRequested = m_selection != WorkspaceSection::models;
    // The request is stored before this call because selectionChanged fires inside it, and a
    // screen built in response may take the request at once.
    setSelection(WorkspaceSection::models);
}

bool SessionModel::takeVideoModelsRequest()
{
    // Reading clears the request, so a second call returns false.
    return std::exchange(m_videoModelsRequested, false);
}

void SessionModel::setErrorMessage(const QString &value)
{
    assign(m_errorMessage, value, Field::errorMessage, &SessionModel::errorMessageChanged);
}

void SessionModel::setIsPresentingError(bool value)
{
    assign(m_isPresentingError, value, Field::isPresentingError, &SessionModel::isPresentingErrorChanged);
}

void SessionModel::showError(const QString &message)
{
    // The text goes first, so whoever reacts to the alert opening reads the new message. With the
    // alert already open, only a different text is announced.
    setErrorMessage(message);
    setIsPresentingError(true);
}

const std::vector<GenerationRecord> &SessionModel::history() const
{
    return m_imageHistory->records();
}

void SessionModel::setHistory(const std::vector<GenerationRecord> &value)
{
    m_imageHistory->setRecords(value);
}

const std::vector<VideoGenerationRecord> &SessionModel::videoHistory() const
{
    return m_videoHistory->records();
}

void SessionModel::setVideoHistory(const std::vector<VideoGenerationRecord> &value)
{
    m_videoHistory->setRecords(value);
}

void SessionModel::insertSavedRecord(const GenerationRecord &record)
{
    m_imageHistory->prepend(record);
}

void SessionModel::deleteRecord(const GenerationRecord &record)
{
    // The work owns copies of the store pointer and the record, so it depends neither on this
    // object nor on the caller's reference.
    auto work = runInBackground([store = m_services.historyStore, record] { return store->remove(record); });
    m_background.track(work);
    continueOn(work, this, [this, id = record.id](const ImageRemoveResult &removed) {
        if (!removed) {
            showError(message(removed.error()));
            return;
        }
        // The row is found by id because the list may have shifted while the files were being
        // removed.
        m_imageHistory->removeID(id);
    });
}

void SessionModel::setHistoryRoutes(HistoryRoutes routes)
{
    m_routes = std::move(routes);
}

void SessionModel::openRecord(const GenerationRecord &record)
{
    if (m_routes.openImage)
        m_routes.openImage(record);
}

void SessionModel::openVideoRecord(const VideoGenerationRecord &record)
{
    // The section changes only after the route accepts the record; a refused video leaves the user
    // where they were.
    if (m_routes.openVideo && m_routes.openVideo(record))
        setSelection(WorkspaceSection::video);
}

void SessionModel::deleteVideoRecord(const VideoGenerationRecord &record)
{
    if (m_routes.deleteVideo)
        m_routes.deleteVideo(record);
}

QFuture<void> SessionModel::loadHistory()
{
    struct Loaded {
        // An absent value means the step was not reached or failed; an empty vector is a history
        // that was read and has no records.
        std::optional<std::vector<GenerationRecord>> images;
        std::optional<std::vector<VideoGenerationRecord>> videos;
        std::optional<QString> error;
    };
    auto work = runInBackground([images = m_services.historyStore, videos = m_services.videoHistoryStore] {
        Loaded loaded;
        // Importing comes before reading the video history, so imported videos can appear in this
        // same load.
        if (auto imported = videos->importLegacyVideos(); !imported) {
            loaded.error = message(imported.error());
            return loaded;
        }
        auto imageRecords = images->loadRecords();
        if (!imageRecords) {
            loaded.error = message(imageRecords.error());
            return loaded;
        }
        loaded.images = std::move(imageRecords.value());
        auto videoRecords = videos->loadRecords();
        if (!videoRecords) {
            loaded.error = message(videoRecords.error());
            return loaded;
        }
        loaded.videos = std::move(videoRecords.value());
        return loaded;
    });
    m_background.track(work);
    return continueOn(work, this, [this](const Loaded &loaded) {
        // Whatever was read before a failure is still shown: if only the video read fails, the
        // images appear, the alert opens and historyLoaded() is not emitted.
        if (loaded.images)
            setHistory(*loaded.images);
        if (loaded.videos)
            setVideoHistory(*loaded.videos);
        if (loaded.error) {
            showError(*loaded.error);
            return;
        }
        emit historyLoaded();
    });
}

void SessionModel::addRender(WorkspaceSection section, std::function<bool()> isRendering)
{
    // The callback must not be empty, since the lookups below call it unchecked.
    m_renders.emplace_back(section, std::move(isRendering));
}

void SessionModel::renderStateChanged()
{
    emit rendersChanged();
}

bool SessionModel::isRendering(WorkspaceSection section) const
{
    for (const auto &[registered, isRendering] : m_renders) {
        if (registered == section)
            return isRendering();
    }
    return false;
}

std::optional<WorkspaceSection> SessionModel::renderingElsewhere(WorkspaceSection asking) const
{
    for (const auto &[section, isRendering] : m_renders) {
        // With studio, qwen and video registered in that order and only video rendering, qwen
        // asking gets video, while video asking gets nothing.
        if (section != asking && isRendering())
            return section;
    }
    return std::nullopt;
}

bool SessionModel::isImageGenerationBusy() const
{
    // A video render does not count here, and a section that was never registered counts as idle.
    return isRendering(WorkspaceSection::studio) || isRendering(WorkspaceSection::qwen) ||
           isRendering(WorkspaceSection::fast);
}

void SessionModel::handleScenePhase(ScenePhase phase)
{
    emit scenePhaseChanged(phase);
}

} // namespace vm
