#include "screens/video/VideoLibraryBridge.h"

#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceModel.h"

namespace vm::videolibrary {

std::set<QString> downloadedIDs(const StudioModel &model)
{
    if (const VideoModelLibrary *library = model.videoModelLibrary())
        return library->downloadedIDs();
    std::set<QString> ids;
    if (const VideoLibraryAccess *access = model.videoLibrary())
        for (const VideoModel &video : videoModelCatalogue())
            if (access->availability(video) == VideoModelAvailability::installed())
                ids.insert(video.id);
    return ids;
}

VideoModelAvailability availability(const StudioModel &model, const VideoModel &video)
{
    if (const VideoModelLibrary *library = model.videoModelLibrary())
        return library->availability(video);
    if (const VideoLibraryAccess *access = model.videoLibrary())
        return access->availability(video);
    return VideoModelAvailability::volumeOffline();
}

VideoVerificationState verificationState(const StudioModel &model, const VideoModel &video)
{
    if (const VideoModelLibrary *library = model.videoModelLibrary())
        return library->verificationState(video);
    const VideoLibraryAccess *access = model.videoLibrary();
    return access && access->installedRuntimes().contains(video.runtime)
               ? VideoVerificationState::engineVerified()
               : VideoVerificationState::untested();
}

void download(StudioModel &model, const VideoModel &video)
{
    if (VideoModelLibrary *library = model.videoModelLibrary())
        library->download(video);
}

void installEngine(StudioModel &model, const VideoModel &video)
{
    if (VideoModelLibrary *library = model.videoModelLibrary())
        library->installEngine(video);
}

void observe(StudioModel &model, QObject *context, const std::function<void()> &refresh)
{
    QObject::connect(&model, &StudioModel::changed, context, [refresh] { refresh(); });
    QObject::connect(&model.video(), &VideoWorkspaceModel::changed, context, [refresh] { refresh(); });
    if (VideoLibraryAccess *access = model.videoLibrary())
        QObject::connect(access, &VideoLibraryAccess::changed, context, [refresh] { refresh(); });
    if (VideoModelLibrary *library = model.videoModelLibrary())
        QObject::connect(library, &VideoModelLibrary::changed, context, [refresh] { refresh(); });
}

} // namespace vm::videolibrary
