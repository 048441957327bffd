#pragma once

#include "video/VideoModelLibrary.h"
#include "workspace/VideoLibraryAccess.h"

#include <memory>

namespace vm {

// The application's video model library as the root model asks it; owns the library.
class ModelLibraryAccess final : public VideoLibraryAccess {
public:
    explicit ModelLibraryAccess(VideoModelLibrary::Options options);
    ~ModelLibraryAccess() override;

    VideoModelLibrary &library() { return *m_library; }

    void refresh() override;
    VideoModelAvailability availability(const VideoModel &model) const override;
    std::set<VideoRuntime> installedRuntimes() const override;
    std::optional<QUrl> modelURL(const VideoModel &model) const override;
    QUrl runtimeDirectory(const VideoModel &model) const override;
    void recordVerification(const VideoModel &model) override;
    VideoModelLibrary *observableLibrary() override { return m_library.get(); }

private:
    std::unique_ptr<VideoModelLibrary> m_library;
};

} // namespace vm
