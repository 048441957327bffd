/*
 * Drives one video render at a time from editable fields to a saved history entry. Every field
 * write passes through one helper that signals the change and then recomputes the readiness,
 * memory fit and busy values, so the screen follows without polling. A render is copied into a
 * request, run by the engine on its own thread, saved by the history store in the background, and
 * then reported back to this object. A shared task object ties those steps together: each late
 * report is checked against it, so a cancelled or replaced render cannot overwrite the state of a
 * newer one. Exports, Desktop copies and record deletions use the same background tracking, which
 * the destructor waits on.
 */
#include "workspace/VideoWorkspaceModel.h"

#include "core/PromptAgeGuard.h"
#include "core/VideoHistoryStore.h"
#include "platform/Async.h"
#include "platform/FileDialogs.h"
#include "video/VideoCatalogue.h"
#include "video/VideoGenerationEngine.h"
#include "video/VideoGenerationLimits.h"
#include "workspace/HistoryListModels.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceRules.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace vm {

namespace {

std::optional<QUrl> chosenFile(const std::optional<QString> &path)
{
    // An engaged but empty path is treated like no path, since a URL built from it would still
    // count as an attached file.
    if (!path || path->isEmpty())
        return std::nullopt;
    return QUrl::fromLocalFile(*path);
}

using VideoSaveResult =
    decltype(std::declval<VideoHistoryStore &>().save(VideoGenerationRequest(), VideoGenerationResult()));
using VideoRemoveResult = decltype(std::declval<VideoHistoryStore &>().deleteRecord(VideoGenerationRecord()));

} // namespace

// Needs a non-empty catalogue and a non-null library, because the readiness is already worked out
// here. The fields are written directly rather than through the setters, so no signals fire during
// construction.
VideoWorkspaceModel::VideoWorkspaceModel(Services services, VideoHistoryModel &history, QObject *parent)
    : QObject(parent), m_services(std::move(services)), m_history(history)
{
    // The fields start on the first catalogue entry's balanced settings, its defaults.
    const VideoModel &first = videoModelCatalogue().front();
    m_selectedVideoModel = first;
    m_videoWidth = first.defaults.width;
    m_videoHeight = first.defaults.height;
    m_videoFrames = first.defaults.frames;
    m_videoFPS = first.defaults.fps;
    m_videoSteps = first.defaults.steps;
    m_videoGuidance = first.defaults.guidance;
    // These four are computed only once the fields hold their starting values. They form the
    // baseline for updateDerived(), which would otherwise announce differences from the bare
    // member defaults at the first edit.
    m_announcedReadiness = videoReadiness();
    m_announcedFit = videoMemoryFit();
    m_announcedCanGenerate = canGenerateVideo();
    m_announcedBusy = isBusy();
    connect(m_services.library.get(), &VideoLibraryAccess::changed, this, [this] { updateDerived(); });
}

VideoWorkspaceModel::~VideoWorkspaceModel()
{
    // Quitting must not leave a render or its child process running: stop it, let the engine
    // remove partial output, and wait for the background work to return.
    if (m_task)
        m_task->stop.request_stop();
    // Called even without a current task: cancelVideo() drops the task at once, while the thread
    // of that render may still be winding down.
    m_services.engine->cancel();
    // Tracked work holds shared pointers and copies, never this object, so the wait is there to
    // let the work end before the model goes, not to keep captured members alive. The stop
    // requests must come first, or this would sit out a whole render.
    m_background.waitForAll();
}

// ---- Fields ----

void VideoWorkspaceModel::setVideoPrompt(const QString &value)
{
    // The helper emits the field's own signal, then changed(), then recomputes the derived values,
    // all before returning. Handlers therefore run inside the setter. Writing an equal value ends
    // the chain at once, which also stops two-way bindings from looping.
    assign(m_videoPrompt, value, &VideoWorkspaceModel::videoPromptChanged);
}
// Stores the model only. The profile, the numbers, the mode and the experimental acceptance keep
// their values; selectVideoModel() is the call that brings them in line.
void VideoWorkspaceModel::setSelectedVideoModel(const VideoModel &value)
{
    assign(m_selectedVideoModel, value, &VideoWorkspaceModel::selectedVideoModelChanged);
}
// Does not check that the selected model supports the mode, unlike selectVideoMode().
// openVideoRecord() relies on this to restore a record's mode as it was.
void VideoWorkspaceModel::setVideoMode(VideoCapability value)
{
    assign(m_videoMode, value, &VideoWorkspaceModel::videoModeChanged);
}
void VideoWorkspaceModel::setVideoWidth(int value)
{
    assign(m_videoWidth, value, &VideoWorkspaceModel::videoWidthChanged);
}
void VideoWorkspaceModel::setVideoHeight(int value)
{
    assign(m_videoHeight, value, &VideoWorkspaceModel::videoHeightChanged);
}
void VideoWorkspaceModel::setVideoFrames(int value)
{
    assign(m_videoFrames, value, &VideoWorkspaceModel::videoFramesChanged);
}
void VideoWorkspaceModel::setVideoFPS(int value)
{
    assign(m_videoFPS, value, &VideoWorkspaceModel::videoFPSChanged);
}
void VideoWorkspaceModel::setVideoSteps(int value)
{
    assign(m_videoSteps, value, &VideoWorkspaceModel::videoStepsChanged);
}
void VideoWorkspaceModel::setVideoGuidance(double value)
{
    assign(m_videoGuidance, value, &VideoWorkspaceModel::videoGuidanceChanged);
}
void VideoWorkspaceModel::setVideoSeedText(const QString &value)
{
    assign(m_videoSeedText, value, &VideoWorkspaceModel::videoSeedTextChanged);
}
void VideoWorkspaceModel::setVideoEnhancePrompt(bool value)
{
    assign(m_videoEnhancePrompt, value, &VideoWorkspaceModel::videoEnhancePromptChanged);
}
void VideoWorkspaceModel::setSelectedVideoProfileID(const QString &value)
{
    assign(m_selectedVideoProfileID, value, &VideoWorkspaceModel::selectedVideoProfileIDChanged);
}
void VideoWorkspaceModel::setVideoExperimentalAccepted(bool value)
{
    assign(m_videoExperimentalAccepted, value, &VideoWorkspaceModel::videoExperimentalAcceptedChanged);
}
void VideoWorkspaceModel::setVideoGenerationStartedAt(const std::optional<Timestamp> &value)
{
    assign(m_videoGenerationStartedAt, value, &VideoWorkspaceModel::videoGenerationStartedAtChanged);
}
void VideoWorkspaceModel::setVideoReferenceImageURL(const std::optional<QUrl> &value)
{
    assign(m_videoReferenceImageURL, value, &VideoWorkspaceModel::videoReferenceImageURLChanged);
}
void VideoWorkspaceModel::setVideoSourceVideoURL(const std::optional<QUrl> &value)
{
    assign(m_videoSourceVideoURL, value, &VideoWorkspaceModel::videoSourceVideoURLChanged);
}
void VideoWorkspaceModel::setVideoOutputURL(const std::optional<QUrl> &value)
{
    assign(m_videoOutputURL, value, &VideoWorkspaceModel::videoOutputURLChanged);
}
// The busy value is read from this state, so a change here can also flip the readiness and whether
// a render may start, and both are announced before the call returns.
void VideoWorkspaceModel::setVideoState(const VideoWorkState &value)
{
    assign(m_videoState, value, &VideoWorkspaceModel::videoStateChanged);
}

// Compares each derived value with the one last announced. For example, when typing a first prompt
// is the last thing needed, the readiness goes from prompt required to ready and the can-generate
// flag from false to true: two signals fire, then one changed(), while the fit and busy signals
// stay silent.
void VideoWorkspaceModel::updateDerived()
{
    bool any = false;
    const auto announce = [&](auto &announced, const auto &now, void (VideoWorkspaceModel::*notify)()) {
        if (announced == now)
            return;
        // Stored before the signal goes out, so that a handler that sets another field and
        // re-enters this method does not announce the same value again.
        announced = now;
        emit(this->*notify)();
        any = true;
    };
    announce(m_announcedReadiness, videoReadiness(), &VideoWorkspaceModel::videoReadinessChanged);
    announce(m_announcedFit, videoMemoryFit(), &VideoWorkspaceModel::videoMemoryFitChanged);
    announce(m_announcedCanGenerate, canGenerateVideo(), &VideoWorkspaceModel::canGenerateVideoChanged);
    announce(m_announcedBusy, isBusy(), &VideoWorkspaceModel::isBusyChanged);
    if (any)
        emit changed();
}

// ---- Settings ----

void VideoWorkspaceModel::selectVideoModel(const VideoModel &model)
{
    // Choosing the model already selected is a no-op, so numbers edited by hand and a given
    // acceptance survive it.
    if (model == m_selectedVideoModel)
        return;
    setSelectedVideoModel(model);
    setVideoExperimentalAccepted(false);
    setSelectedVideoProfileID(QStringLiteral("balanced"));
    const std::vector<VideoGenerationProfile> offered = profiles(model);
    // The balanced profile is preferred, then the first one offered. If the model offers none, the
    // numbers of the previous model stay.
    const auto balanced = std::ranges::find(offered, QStringLiteral("balanced"), &VideoGenerationProfile::id);
    if (balanced != offered.end())
        applyVideoProfile(*balanced);
    else if (!offered.empty())
        applyVideoProfile(offered.front());
    // Keeps the current mode when the new model supports it. Otherwise text-to-video is preferred,
    // and failing that the first capability in the set. The check for an empty set guards the
    // dereference of begin().
    if (!model.supports(m_videoMode) && !model.capabilities.empty())
        setVideoMode(model.supports(VideoCapability::textToVideo) ? VideoCapability::textToVideo
                                                                  : *model.capabilities.begin());
}

// A mode the model lacks is ignored without a message. Choosing the current mode again still
// withdraws the acceptance.
void VideoWorkspaceModel::selectVideoMode(VideoCapability mode)
{
    if (!m_selectedVideoModel.supports(mode))
        return;
    setVideoMode(mode);
    setVideoExperimentalAccepted(false);
}

// An unknown ID changes nothing, since the lookup comes before the first write. The match points
// into the local list, which must live until the profile has been applied.
void VideoWorkspaceModel::selectVideoProfile(const QString &profileID)
{
    const std::vector<VideoGenerationProfile> offered = profiles(m_selectedVideoModel);
    const auto found = std::ranges::find(offered, profileID, &VideoGenerationProfile::id);
    if (found == offered.end())
        return;
    setSelectedVideoProfileID(profileID);
    setVideoExperimentalAccepted(false);
    applyVideoProfile(*found);
}

// Writes the six numbers one by one, each with its own signals, so observers can briefly see a mix
// of old and new settings. The profile ID and the acceptance are left to the caller.
void VideoWorkspaceModel::applyVideoProfile(const VideoGenerationProfile &profile)
{
    setVideoWidth(profile.settings.width);
    setVideoHeight(profile.settings.height);
    setVideoFrames(profile.settings.frames);
    setVideoFPS(profile.settings.fps);
    setVideoSteps(profile.settings.steps);
    setVideoGuidance(profile.settings.guidance);
}

void VideoWorkspaceModel::chooseVideoReferenceImage()
{
    if (!m_services.fileDialogs)
        return;
    const auto chosen =
        m_services.fileDialogs->openFile({FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp});
    // A dismissed panel returns no value and leaves the attached image alone; only an engaged
    // result replaces it.
    if (chosen)
        setVideoReferenceImageURL(chosenFile(chosen));
}

void VideoWorkspaceModel::refuseReferenceImage(const QUrl &url, const QString &reason)
{
    // Decoding finishes later than attaching, so the verdict may concern an image that has since
    // been swapped or removed. An empty optional differs from any URL and returns here too.
    if (m_videoReferenceImageURL != url)
        return;
    setVideoReferenceImageURL(std::nullopt);
    emit errorOccurred(reason);
}

void VideoWorkspaceModel::chooseSourceVideo()
{
    if (!m_services.fileDialogs)
        return;
    const auto chosen = m_services.fileDialogs->openFile({FileKind::mpeg4, FileKind::quickTime});
    if (chosen)
        setVideoSourceVideoURL(chosenFile(chosen));
}

// Walks the catalogue in its own order, so the first installed entry wins. With nothing installed
// the selection stays. A switch goes through selectVideoModel() and so also resets the profile and
// its numbers.
void VideoWorkspaceModel::selectAnInstalledModel()
{
    const VideoLibraryAccess &library = *m_services.library;
    if (library.availability(m_selectedVideoModel) == VideoModelAvailability::installed())
        return;
    for (const VideoModel &model : videoModelCatalogue()) {
        if (library.availability(model) == VideoModelAvailability::installed()) {
            selectVideoModel(model);
            return;
        }
    }
}

VideoCompatibility VideoWorkspaceModel::videoMemoryFit() const
{
    // The namespace is spelled out because the member of the same name hides the free function;
    // unqualified, the name would find only this method. Frame rate and steps play no part in the
    // fit.
    return vm::videoMemoryFit({m_selectedVideoModel, m_selectedVideoProfileID, m_videoMode, m_videoWidth,
                               m_videoHeight, m_videoFrames, m_services.hardwareProfile.physicalMemoryBytes});
}

// The checks run in a fixed order and the first obstacle is the only one reported: with an empty
// prompt and a missing model, the user is asked for the prompt first. Reordering them changes
// which message is shown, not whether a render may start.
VideoReadiness VideoWorkspaceModel::videoReadiness() const
{
    if (isBusy())
        return VideoReadiness::busy();
    if (m_services.imageGenerationIsBusy && m_services.imageGenerationIsBusy())
        return VideoReadiness::imageGenerationBusy();
    // Trimmed as in generateVideo(), so a prompt of spaces alone counts as empty.
    if (m_videoPrompt.trimmed().isEmpty())
        return VideoReadiness::promptRequired();
    if (PromptAgeGuard::matchedPattern(m_videoPrompt))
        return VideoReadiness::underagePrompt();
    const VideoCompatibility fit = videoMemoryFit();
    if (fit == VideoCompatibility::unsupported)
        return VideoReadiness::unsupported(
            tr("This profile needs at least %1 GB memory").arg(m_selectedVideoModel.minimumMemoryGB));
    // Acceptance lifts only the experimental verdict; an unsupported fit has already returned
    // above.
    if (fit == VideoCompatibility::experimental && !m_videoExperimentalAccepted)
        return VideoReadiness::experimentalAcknowledgementRequired();
    const VideoModelAvailability availability = m_services.library->availability(m_selectedVideoModel);
    if (!(availability == VideoModelAvailability::installed()))
        return VideoReadiness::modelUnavailable(availability);
    if (!m_services.library->installedRuntimes().contains(m_selectedVideoModel.runtime))
        return VideoReadiness::engineRequired(displayName(m_selectedVideoModel.runtime));
    if (m_videoMode == VideoCapability::imageToVideo && !m_videoReferenceImageURL)
        return VideoReadiness::imageRequired();
    if (m_videoMode == VideoCapability::videoToVideo && !m_videoSourceVideoURL)
        return VideoReadiness::videoRequired();
    return VideoReadiness::ready();
}

// ---- The render ----

bool VideoWorkspaceModel::isCurrent(const std::shared_ptr<Task> &task) const
{
    // False for a null task, for one replaced by a newer render, and for one that has already
    // ended, so a render can end only once.
    return task && m_task == task && !task->finished;
}

void VideoWorkspaceModel::generateVideo()
{
    if (!canGenerateVideo())
        return;
    // The library may have no usable folder even though the readiness passed. Returning before the
    // task exists leaves the state and any shown output untouched.
    const auto modelURL = m_services.library->modelURL(m_selectedVideoModel);
    if (!modelURL) {
        emit errorOccurred(VideoGenerationError::of(VideoGenerationError::Kind::weightsMissing).message());
        return;
    }
    // A full copy of the fields, so edits made while the render runs affect neither it nor the
    // record saved from it.
    VideoGenerationRequest request;
    request.model = m_selectedVideoModel;
    request.mode = m_videoMode;
    request.prompt = m_videoPrompt.trimmed();
    request.width = m_videoWidth;
    request.height = m_videoHeight;
    request.frames = m_videoFrames;
    request.fps = m_videoFPS;
    request.steps = m_videoSteps;
    request.guidance = m_videoGuidance;
    request.seed = videoSeed(m_videoSeedText);
    request.enhancePrompt = m_videoEnhancePrompt;
    // Only the source that fits the mode is passed on; an image still attached from earlier is
    // ignored in text-to-video.
    if (m_videoMode == VideoCapability::imageToVideo)
        request.sourceURL = m_videoReferenceImageURL;
    else if (m_videoMode == VideoCapability::videoToVideo)
        request.sourceURL = m_videoSourceVideoURL;
    request.modelURL = *modelURL;
    request.runtimeDirectory = m_services.library->runtimeDirectory(m_selectedVideoModel);

    auto task = std::make_shared<Task>();
    m_task = task;
    // Set before any work starts, so that a second call in the same turn finds a render
    // running and starts nothing.
    setVideoGenerationStartedAt(m_services.clock());
    setVideoState(VideoWorkState::generating(tr("Preparing"), 0.01));

    // The handler captures the relay and the task but not this object, since the engine may call
    // it from another thread. The model is touched only inside the posted function, where a report
    // from a cancelled or ended render is dropped.
    VideoProgressHandler progress = [relay = m_relay.relay(), task](const QString &stage, double fraction) {
        relay->post([task, stage, fraction](VideoWorkspaceModel &model) {
            if (model.isCurrent(task) && model.m_videoState.isBusy())
                model.setVideoState(VideoWorkState::generating(stage, fraction));
        });
    };
    auto work =
        runOnOwnThread([engine = m_services.engine, request, progress, stop = task->stop.get_token()] {
            return engine->generate(request, progress, stop);
        });
    m_background.track(work);
    continueOn(work, this,
               [this, task, request](const Expected<VideoGenerationResult, VideoEngineFailure> &rendered) {
                   if (!rendered) {
                       finishVideo(task, message(rendered.error()), isCancellation(rendered.error()));
                       return;
                   }
                   // The stop can arrive after the engine has finished but before this
                   // continuation runs, so a successful result is checked as well.
                   if (task->stop.stop_requested()) {
                       // A stopped render's video is not recorded, so it must not stay behind to be
                       // imported as an untracked video at the next start.
                       QFile::remove(rendered.value().url.toLocalFile());
                       // After cancelVideo() the task is already marked finished, so this call
                       // changes nothing and a newer render keeps its state.
                       finishVideo(task, {}, true);
                       return;
                   }
                   saveVideo(task, request, rendered.value());
               });
}

void VideoWorkspaceModel::saveVideo(const std::shared_ptr<Task> &task, const VideoGenerationRequest &request,
                                    const VideoGenerationResult &result)
{
    auto work = runInBackground(
        [store = m_services.historyStore, request, result] { return store->save(request, result); });
    m_background.track(work);
    continueOn(work, this, [this, task, request, result](const VideoSaveResult &saved) {
        if (!saved) {
            finishVideo(task, message(saved.error()), false);
            return;
        }
        // The video and its record exist whatever happened meanwhile, so the history lists
        // it; only a render that is still the current one shows it.
        const bool current = isCurrent(task);
        task->finished = true;
        // Shows the seed actually used, so that generating again with unchanged settings asks for
        // that seed. It replaces whatever was typed in the seed field during the render.
        if (current)
            setVideoSeedText(QString::number(result.resolvedSeed));
        m_history.prepend(saved.value());
        // Uses the model from the request, since another one may have been selected while the
        // render ran.
        m_services.library->recordVerification(request.model);
        if (current) {
            // The output is set before the state turns ready, so a handler reacting to ready
            // already finds the new video.
            setVideoOutputURL(result.url);
            setVideoState(VideoWorkState::ready());
            setVideoGenerationStartedAt(std::nullopt);
        }
    });
}

// Ends a render that produced no saved video. A cancellation returns to idle without an alert and
// ignores the text; a failure keeps the text in the state and also reports it.
void VideoWorkspaceModel::finishVideo(const std::shared_ptr<Task> &task, const QString &text, bool cancelled)
{
    // A render that was stopped or replaced leaves the workspace to whoever owns it now.
    if (!isCurrent(task))
        return;
    task->finished = true;
    setVideoGenerationStartedAt(std::nullopt);
    if (cancelled) {
        setVideoState(VideoWorkState::idle());
        return;
    }
    setVideoState(VideoWorkState::failed(text));
    emit errorOccurred(text);
}

// Takes effect at once instead of waiting for the engine: the task is marked finished and
// released, so the late result of the stopped render fails isCurrent(). It is harmless with
// nothing running, where it just puts a ready or failed state back to idle. The last output stays
// available.
void VideoWorkspaceModel::cancelVideo()
{
    m_services.engine->cancel();
    if (m_task) {
        m_task->stop.request_stop();
        m_task->finished = true;
        m_task.reset();
    }
    setVideoState(VideoWorkState::idle());
    setVideoGenerationStartedAt(std::nullopt);
}

// ---- Output ----

void VideoWorkspaceModel::copyInBackground(std::function<Status<QString>()> copy,
                                           std::function<void()> onSuccess)
{
    auto work = runInBackground(std::move(copy));
    m_background.track(work);
    continueOn(work, this, [this, onSuccess = std::move(onSuccess)](const Status<QString> &copied) {
        if (!copied)
            emit errorOccurred(copied.error());
        else if (onSuccess)
            onSuccess();
    });
}

void VideoWorkspaceModel::exportVideo()
{
    if (!m_videoOutputURL || !m_services.fileDialogs)
        return;
    // Read before the panel opens, so the copy is of the video shown when the export was asked
    // for, even if the output changes meanwhile.
    const QString source = m_videoOutputURL->toLocalFile();
    const auto destination =
        m_services.fileDialogs->saveFile({FileKind::mpeg4}, QFileInfo(source).fileName());
    if (!destination || destination->isEmpty())
        return;
    copyInBackground([source, target = *destination] { return copyFileReplacing(source, target); }, {});
}

void VideoWorkspaceModel::saveVideoToDesktop()
{
    if (!m_videoOutputURL)
        return;
    const QString source = m_videoOutputURL->toLocalFile();
    // The name is picked here rather than in the background so that the same path can be both
    // copied to and revealed.
    const QString target = freeCopyPath(m_services.paths.desktop, QFileInfo(source).fileName(),
                                        [](const QString &path) { return QFileInfo::exists(path); });
    copyInBackground([source, target] { return copyFileToNewPath(source, target); },
                     [this, target] {
                         // Reached only after a successful copy, so a failed one does not try to
                         // reveal a missing file.
                         if (m_services.revealFile)
                             m_services.revealFile(target);
                     });
}

// ---- History ----

bool VideoWorkspaceModel::openVideoRecord(const VideoGenerationRecord &record)
{
    // The file may have been replaced since the history was read.
    if (!hasVideoFile(record)) {
        emit errorOccurred(tr("The video of this record is gone or is not a regular file."));
        return false;
    }
    setVideoOutputURL(QUrl::fromLocalFile(record.videoPath));
    // The model comes before the other settings because selecting it applies its own profile. If
    // that profile has 81 frames and the record 49, the field goes to 81 and then ends at 49; in
    // the reverse order it would end at 81. A model no longer in the catalogue leaves the
    // selection as it is.
    if (const VideoModel *model = catalogueVideoModel(record.modelID))
        selectVideoModel(*model);
    setVideoPrompt(record.prompt);
    setVideoSeedText(QString::number(record.seed));
    // Neither the starting image nor the source video is restored, so an image-to-video record
    // asks for an image again unless one is attached.
    setVideoMode(record.mode);
    setVideoWidth(record.width);
    setVideoHeight(record.height);
    setVideoFrames(record.frames);
    setVideoFPS(record.fps);
    setVideoSteps(record.steps);
    setVideoGuidance(record.guidance);
    return true;
}

void VideoWorkspaceModel::deleteVideoRecord(const VideoGenerationRecord &record)
{
    auto work =
        runInBackground([store = m_services.historyStore, record] { return store->deleteRecord(record); });
    m_background.track(work);
    continueOn(work, this, [this, id = record.id](const VideoRemoveResult &removed) {
        if (!removed) {
            emit errorOccurred(message(removed.error()));
            return;
        }
        // The entry leaves the list only once the store has deleted the record; after a failure it
        // stays visible and can be deleted again.
        m_history.removeID(id);
    });
}

} // namespace vm
