/*
 * Adapts a video model library to the interface the video workspace works with, holding no state
 * beyond the shared pointer.
 */
#pragma once

#include "video/VideoModelLibrary.h"
#include "workspace/VideoLibraryAccess.h"

#include <memory>

namespace vm {

// The application's video model library as the video workspace asks it; shares the library.
class ModelLibraryAccess final : public VideoLibraryAccess {
public:
    explicit ModelLibraryAccess(std::shared_ptr<VideoModelLibrary> library);
    explicit ModelLibraryAccess(VideoModelLibrary::Options options);
    ~ModelLibraryAccess() override;

    // Gives out the very object the answers come from. The reference does not keep the library
    // alive; only a shared pointer, such as the one held here, does.
    VideoModelLibrary &library() { return *m_library; }

    void refresh() override;
    VideoModelAvailability availability(const VideoModel &model) const override;
    std::set<VideoRuntime> installedRuntimes() const override;
    std::optional<QUrl> modelURL(const VideoModel &model) const override;
    QUrl runtimeDirectory(const VideoModel &model) const override;
    void recordVerification(const VideoModel &model) override;

private:
    std::shared_ptr<VideoModelLibrary> m_library;
};

} // namespace vm
