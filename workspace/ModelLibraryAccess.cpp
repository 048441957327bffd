/*
 * Passes the video workspace's questions on to one shared library and folds four of that library's
 * signals into the single changed(). Nothing is cached here, so an answer is as fresh as the
 * library's own.
 */
#include "workspace/ModelLibraryAccess.h"

namespace vm {

// Delegates so that a library made here gets the same signal connections as one handed in.
ModelLibraryAccess::ModelLibraryAccess(VideoModelLibrary::Options options)
    : ModelLibraryAccess(std::make_shared<VideoModelLibrary>(std::move(options)))
{
}

// The library must not be null: connect() needs a sender, and the methods below dereference it
// unchecked.
ModelLibraryAccess::ModelLibraryAccess(std::shared_ptr<VideoModelLibrary> library)
    : m_library(std::move(library))
{
    // Everything an answer is made of.
    for (auto signal :
         {&VideoModelLibrary::rootURLChanged, &VideoModelLibrary::downloadedIDsChanged,
          &VideoModelLibrary::installedRuntimesChanged, &VideoModelLibrary::enginesInstalledChanged})
        connect(m_library.get(), signal, this, &VideoLibraryAccess::changed);
}

ModelLibraryAccess::~ModelLibraryAccess() = default;

void ModelLibraryAccess::refresh()
{
    m_library->refresh();
}

VideoModelAvailability ModelLibraryAccess::availability(const VideoModel &model) const
{
    return m_library->availability(model);
}

std::set<VideoRuntime> ModelLibraryAccess::installedRuntimes() const
{
    return m_library->installedRuntimes();
}

std::optional<QUrl> ModelLibraryAccess::modelURL(const VideoModel &model) const
{
    return m_library->modelURL(model);
}

// Only the model's runtime counts, so models with the same runtime share one directory.
QUrl ModelLibraryAccess::runtimeDirectory(const VideoModel &model) const
{
    return m_library->runtimeDirectory(model.runtime);
}

void ModelLibraryAccess::recordVerification(const VideoModel &model)
{
    m_library->recordVerification(model);
}

} // namespace vm
