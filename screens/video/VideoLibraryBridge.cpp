/*
 * Gives the video screens one way to ask about models and to start downloads, with or without a
 * model library. When `library` is set it answers; when it is null, queries fall back to the
 * workspace's own library access and commands do nothing. observe() ties a screen's refresh to the
 * same sources.
 */
#include "screens/video/VideoLibraryBridge.h"

#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceModel.h"

namespace vm::videolibrary {

std::set<QString> downloadedIDs(const VideoScreenModels &models)
{
    if (const VideoModelLibrary *library = models.library)
        return library->downloadedIDs();
    // Without a library the set is put together by asking for each catalogue entry's availability;
    // only installed ones count.
    std::set<QString> ids;
    const VideoLibraryAccess &access = models.video.library();
    for (const VideoModel &video : videoModelCatalogue())
        if (access.availability(video) == VideoModelAvailability::installed())
            ids.insert(video.id);
    return ids;
}

VideoModelAvailability availability(const VideoScreenModels &models, const VideoModel &video)
{
    if (const VideoModelLibrary *library = models.library)
        return library->availability(video);
    return models.video.library().availability(video);
}

VideoVerificationState verificationState(const VideoScreenModels &models, const VideoModel &video)
{
    if (const VideoModelLibrary *library = models.library)
        return library->verificationState(video);
    // The fallback knows runtimes, not single models: one installed runtime makes each model that
    // uses it read as verified.
    return models.video.library().installedRuntimes().contains(video.runtime)
               ? VideoVerificationState::engineVerified()
               : VideoVerificationState::untested();
}

void download(const VideoScreenModels &models, const VideoModel &video)
{
    if (VideoModelLibrary *library = models.library)
        library->download(video);
}

void installEngine(const VideoScreenModels &models, const VideoModel &video)
{
    if (VideoModelLibrary *library = models.library)
        library->installEngine(video);
}

// The lambdas copy `refresh`, so the caller's function may be a temporary. The connections end
// when `context` is destroyed.
void observe(VideoWorkspaceModel &video, QObject *context, const std::function<void()> &refresh)
{
    QObject::connect(&video, &VideoWorkspaceModel::changed, context, [refresh] { refresh(); });
    QObject::connect(&video.library(), &VideoLibraryAccess::changed, context, [refresh] { refresh(); });
}

// One action may make several sources signal, so `refresh` must tolerate repeated calls.
void observe(const VideoScreenModels &models, QObject *context, const std::function<void()> &refresh)
{
    observe(models.video, context, refresh);
    if (VideoModelLibrary *library = models.library)
        QObject::connect(library, &VideoModelLibrary::changed, context, [refresh] { refresh(); });
}

} // namespace vm::videolibrary
