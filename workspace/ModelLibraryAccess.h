#pragma once

#include "video/VideoModelLibrary.h"
#include "workspace/VideoLibraryAccess.h"

#include <memory>

namespace vm {

// The application's video model library as the root model asks it. Owns the library, and
// the settings it was given when they were made here.
class ModelLibraryAccess final : public VideoLibraryAccess {
public:
    ModelLibraryAccess(VideoModelLibrary::Options options, std::unique_ptr<Settings> ownedSettings = nullptr);
    ~ModelLibraryAccess() override;

    VideoModelLibrary &library() { return *m_library; }

    void refresh() override;
    VideoModelAvailability availability(const VideoModel &model) const override;
    std::set<VideoRuntime> installedRuntimes() const override;
    std::optional<QUrl> modelURL(const VideoModel &model) const override;
    QUrl runtimeDirectory(const VideoModel &model) const override;
    void recordVerification(const VideoModel &model) override;

private:
    std::unique_ptr<Settings> m_ownedSettings; // declared first: the library uses it to the end
    std::unique_ptr<VideoModelLibrary> m_library;
};

} // namespace vm
