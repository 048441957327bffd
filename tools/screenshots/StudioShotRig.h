#pragma once
// A session for the studio screens' pictures: on a temporary folder, with a video library
// that has nothing installed and an engine that never runs, so nothing is downloaded, started
// or read from the real home folder. Its states are set directly.

#include "core/HistoryStore.h"
#include "platform/Paths.h"
#include "shell/Session.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/VideoLibraryAccess.h"

#include <QImage>
#include <QTemporaryDir>

#include <memory>

namespace vm::screenshots {

class EmptyVideoLibrary final : public VideoLibraryAccess {
public:
    void refresh() override {}
    VideoModelAvailability availability(const VideoModel &) const override
    {
        return VideoModelAvailability::notInstalled();
    }
    std::set<VideoRuntime> installedRuntimes() const override { return {}; }
    std::optional<QUrl> modelURL(const VideoModel &) const override { return std::nullopt; }
    QUrl runtimeDirectory(const VideoModel &) const override { return {}; }
    void recordVerification(const VideoModel &) override {}
};

// The folder every picture's model lives in, for the life of the tool.
inline QString shotRoot()
{
    static QTemporaryDir root;
    return root.path();
}

// A session whose owner is `owner` (deleted with it).
inline Session *makeShotModel(QObject *owner, std::int64_t memoryGiB = 16,
                              std::shared_ptr<FileDialogs> dialogs = nullptr)
{
    struct Holder : QObject {
        using QObject::QObject;
        std::unique_ptr<Session> session;
    };
    static int count = 0;
    const Paths paths = Paths::underRoot(shotRoot() + QStringLiteral("/model%1").arg(++count));
    auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
    Session::Dependencies dependencies;
    dependencies.paths = paths;
    dependencies.videoLibrary = std::make_shared<EmptyVideoLibrary>();
    dependencies.fileDialogs = std::move(dialogs);
    auto *holder = new Holder(owner);
    holder->session = std::make_unique<Session>(
        store, MacHardwareProfile{QStringLiteral("AMD Ryzen 9 7950X 16-Core Processor"), memoryGiB << 30, 0},
        std::move(dependencies));
    return holder->session.get();
}

// A picture to show as a result: a dusk sky over hills with a sun, optionally with a
// transparent background.
QImage sampleArtwork(QSize size, bool transparent = false);
QByteArray pngBytes(const QImage &image);

} // namespace vm::screenshots
