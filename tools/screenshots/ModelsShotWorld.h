/*
 * Sets up a whole session whose outside parts are replaced by predictable ones: downloads that
 * stall, a fixed amount of free space, a fixed engine probe and shell scripts in place of real
 * programs. A world is built first; its install methods then put a worker or model files on disk
 * and make the library look again, so a screen made on it finds them. The host widget owns the
 * world together with the view, and on teardown removes the view, cancels what is running and
 * waits a short while before the world goes. Nearly all of it depends on processing events, since
 * the waits return only when a condition holds or time runs out.
 */
#pragma once

// A session in a temporary folder for the pictures of the Models and Fast DiT screens: the
// real catalogues, a worker that is a small script (it reports steps and writes a picture), a
// downloader that reports part of a file and then waits until it is cancelled, and a fixed free
// space, so that each state worth seeing can be set up without a network.

#include "core/HistoryStore.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "shell/Session.h"
#include "tools/screenshots/Shot.h"
#include "video/VideoModelLibrary.h"
#include "workers/qwen/QwenInstallReceipt.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/ModelLibraryAccess.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vm::screenshots {

// The cast comes before the shift so that products are worked out in 64 bits: 412 times this is
// 442381631488, far beyond a 32-bit integer.
constexpr std::int64_t shotGiB = std::int64_t(1) << 30;

// Reports a third of each file and then holds until cancelled.
class HoldingFetcher final : public QwenWeightFetcher {
public:
    // Blocks the calling thread until cancel() is called, so it must not run on the thread that is
    // expected to cancel it. It always ends as cancelled and never reports a file as complete.
    Expected<std::optional<QString>, QwenFailure> download(const QwenImageFile &file, const QString &,
                                                           ProgressHandler onProgress) override
    {
        // Called before the mutex is taken, so a progress handler may itself call cancel() without
        // a deadlock.
        onProgress(file.expectedBytes / 3);
        std::unique_lock lock(m_mutex);
        // The predicate covers both a spurious wake and a cancel that came before the wait began.
        // As the flag is never cleared, a fetcher serves one stalled download; the options below
        // make a new one on each request.
        m_wake.wait(lock, [this] { return m_cancelled; });
        return unexpected(QwenFailure(QwenTaskCancelled{}));
    }
    void cancel() override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
};

// Gives the same figure for any path, so the free space in a picture does not depend on the
// machine that takes it.
class FixedFreeSpace final : public FreeSpaceProvider {
public:
    explicit FixedFreeSpace(std::int64_t bytes) : m_bytes(bytes) {}
    Expected<std::optional<std::int64_t>, FreeSpaceError> availableBytes(const QString &) const override
    {
        return std::optional<std::int64_t>(m_bytes);
    }

private:
    std::int64_t m_bytes;
};

// Asks the condition once more at the end, so one that came true during the last round of events
// still counts. It is asked again after it has held, so it should have no side effects.
inline bool pumpUntil(const std::function<bool()> &condition, int milliseconds = 8000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

class ShotWorld {
public:
    // The default is 412 and a third GiB, so the figure on screen is not a round one. The same
    // value goes to the video, Qwen and fast libraries, which keeps their screens in agreement.
    explicit ShotWorld(std::int64_t freeBytes = 412 * shotGiB + shotGiB / 3)
    {
        paths = Paths::underRoot(m_root.path());
        settings = std::make_shared<Settings>(paths.settingsFile());
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.settings = settings;
        VideoModelLibrary::Options video;
        video.paths = paths;
        // A plain pointer, so the settings must outlive the video library; this world keeps its
        // own share of them for that.
        video.settings = settings.get();
        video.secrets = std::make_shared<MemorySecretStore>();
        // A uv that takes its time, so an engine install can be seen running.
        const QString uv = m_root.filePath(QStringLiteral("slow-uv"));
        QFile script(uv);
        script.open(QIODevice::WriteOnly);
        // The sleep is longer than the waits in this header, so an install that is under way stays
        // so while a picture is taken.
        script.write("#!/bin/sh\necho \"Resolved 42 packages\"\nsleep 30\n");
        script.close();
        // A newly written file is not executable, and the script could not be started without
        // these bits.
        script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeUser);
        video.uvLocations = {uv};
        video.availableBytes = [freeBytes](const QString &) { return std::optional<qint64>(freeBytes); };
        dependencies.videoModelLibrary = std::make_shared<VideoModelLibrary>(video);
        auto space = std::make_shared<FixedFreeSpace>(freeBytes);
        QwenStudioModel::Options qwenOptions;
        FastImageStudioModel::Options fastOptions;
        // Nothing creates a file at this path, so the library finds no bundled engine and the
        // engine counts as installed only after installWorker has run.
        qwenOptions.library.bundledEngine = m_root.filePath(QStringLiteral("no-bundled-worker"));
        qwenOptions.library.freeSpace = space;
        // Answers with a fixed help text whatever the path, so the worker script is not run to
        // learn its features and does not need to print them.
        qwenOptions.library.probe = [](const QString &) {
            return EngineProbe{QStringLiteral("usage: sd-cli [options]\n  --sigmas\n  --lora-apply-mode\n"
                                              "features: qwen21-split-mlp-lora-v1\nsd-cli commit 9f3c2e1a\n"),
                               {}};
        };
        qwenOptions.library.makeFetcher = [] { return std::make_shared<HoldingFetcher>(); };
        fastOptions.library.freeSpace = space;
        fastOptions.library.makeFetcher = [] { return std::make_shared<HoldingFetcher>(); };
        const MacHardwareProfile machine{QStringLiteral("AMD Ryzen 9 7950X 16-Core Processor"), 64 * shotGiB,
                                         0};
        auto history = std::make_shared<HistoryStore>(paths.imageHistoryFolder());
        const WorkerStudioModel::Services services{history, machine, paths,  settings,
                                                   nullptr, nullptr, nullptr};
        auto qwen = std::make_shared<QwenStudioModel>(services, qwenOptions);
        // The fast model is built on the Qwen model's library, so the Qwen model must exist first,
        // and its pointer may be moved into the dependencies only after this line.
        dependencies.fastModel =
            std::make_shared<FastImageStudioModel>(qwen->library(), services, fastOptions);
        dependencies.qwenModel = std::move(qwen);
        root = std::make_unique<Session>(history, machine, std::move(dependencies));
    }

    FastImageStudioModel &fast() { return *root->fastModel(); }
    QwenStudioModel &qwen() { return *root->qwenModel(); }

    // A worker script that reports eight steps and writes a picture to its -o path.
    void installWorker(int holdSeconds = 0)
    {
        // Drawn once, in advance; the script only copies this file to the requested output, so a
        // render takes no real work.
        const QString picture = m_root.filePath(QStringLiteral("render.png"));
        QImage image(896, 1152, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 0, image.height());
        sky.setColorAt(0, QColor(24, 38, 74));
        sky.setColorAt(0.55, QColor(214, 120, 84));
        sky.setColorAt(1, QColor(38, 30, 42));
        painter.fillRect(image.rect(), sky);
        painter.setBrush(QColor(250, 214, 150));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(448, 640), 120, 120);
        painter.fillRect(QRect(0, 760, 896, 392), QColor(30, 26, 36));
        painter.end();
        image.save(picture);
        const QString worker = paths.applicationSupport + QStringLiteral("/Engines/sdcpp/bin/sd-cli");
        QDir().mkpath(QFileInfo(worker).path());
        QFile file(worker);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The loop goes through all arguments and remembers the one after -o as the output path.
        // The lines it prints afterwards stand for the stages before sampling.
        QByteArray script =
            "#!/bin/sh\nout=\"\"\nwhile [ $# -gt 0 ]; do if [ \"$1\" = \"-o\" ]; then out=\"$2\"; fi; "
            "shift; done\necho \"Loading model\"\necho \"get_learned_condition done\"\n";
        // With a hold, the last step printed before the pause is 3 of 8, so a render stays there
        // for that many seconds. With 0 the script runs through without stopping.
        if (holdSeconds > 0)
            script += "echo \"|===>      | 3/8 - 1.10s/it\"\nsleep " + QByteArray::number(holdSeconds) + "\n";
        for (int step = 1; step <= 8; ++step)
            script += "echo \"|=====>    | " + QByteArray::number(step) + "/8 - 1.10s/it\"\n";
        // The copy comes last, so the output file appears only after all steps are reported. Both
        // paths are quoted because folders may contain spaces.
        script += "echo \"sampling completed, taking 9.4s\"\ncp \"" + picture.toUtf8() + "\" \"$out\"\n";
        file.write(script);
        file.close();
        file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser);
        qwen().library().refreshEngine();
        // The engine check finishes through the event loop, so events are processed until it
        // reports ready. The result is not looked at: after eight seconds the caller goes on with
        // whatever status there is.
        pumpUntil([this] { return qwen().library().engineStatus().is(QwenEngineStatus::Kind::ready); });
    }

    // The model's files as sparse files of their catalogue sizes, with the receipt.
    void installFast(FastImageModel model)
    {
        FastImageLibrary &library = fast().library();
        QwenInstallReceipt receipt;
        receipt.variant = QString::fromLatin1(rawValue(model));
        for (const QwenImageFile &file : library.catalogue().files(model)) {
            const QString path = library.localPath(file);
            QDir().mkpath(QFileInfo(path).path());
            QFile sparse(path);
            sparse.open(QIODevice::WriteOnly | QIODevice::Truncate);
            // Sets the length without writing any data, so a file of many gigabytes can have its
            // full size while taking almost no room where the file system supports sparse files.
            sparse.resize(file.expectedBytes);
            receipt.files[file.filename] = file.expectedBytes;
        }
        receipt.installedAt = std::chrono::system_clock::now();
        // A failure is only reported; the set-up continues and the picture then shows the model
        // without a valid receipt.
        if (!writeQwenInstallReceipt(library.receiptPath(model), receipt, ReceiptLayout::compact))
            std::fprintf(stderr, "screenshots: cannot write a receipt for the pictures\n");
        // Must follow the files and the receipt, as it makes the library look at what is now on
        // disk.
        library.refresh();
    }

    // Works like installFast, but also records a commit for each repository. Files from the same
    // repository share one key, so the last one's revision is kept.
    void installQwen(QwenImageVariant variant)
    {
        QwenImageLibrary &library = qwen().library();
        QwenInstallReceipt receipt;
        receipt.variant = QString::fromLatin1(rawValue(variant));
        for (const QwenImageFile &file : library.catalogue().files(variant)) {
            const QString path = library.localPath(file);
            QDir().mkpath(QFileInfo(path).path());
            QFile sparse(path);
            sparse.open(QIODevice::WriteOnly | QIODevice::Truncate);
            sparse.resize(file.expectedBytes);
            receipt.files[file.filename] = file.expectedBytes;
            receipt.commits[file.repositoryID] = file.revision;
        }
        receipt.installedAt = std::chrono::system_clock::now();
        if (!writeQwenInstallReceipt(library.receiptPath(variant), receipt, ReceiptLayout::compact))
            std::fprintf(stderr, "screenshots: cannot write a receipt for the pictures\n");
        library.refresh();
    }

    Paths paths;
    // Declared before root, so the session is destroyed while the settings still exist.
    std::shared_ptr<Settings> settings;
    std::unique_ptr<Session> root;

private:
    QTemporaryDir m_root;
};

// Holds a world and the view made on it; the view goes first.
class ShotHost : public QWidget {
public:
    // Takes over the world. The view is added afterwards as a child widget, built on world().
    explicit ShotHost(std::unique_ptr<ShotWorld> world) : m_world(std::move(world)) {}
    ~ShotHost() override
    {
        deleteChildWidgets(this);
        if (m_world && m_world->root) {
            m_world->fast().library().cancelDownload();
            m_world->qwen().library().cancelDownload();
            m_world->fast().cancel();
            if (VideoModelLibrary *video = m_world->root->videoModelLibrary())
                video->cancel();
        }
        // Cancelling only asks for an end, so events are processed until both downloads and the
        // fast model have stopped. The limit of three seconds keeps a stuck job from blocking the
        // remaining pictures.
        pumpUntil(
            [this] {
                return !m_world->fast().library().isDownloading() &&
                       !m_world->qwen().library().isDownloading() && !m_world->fast().state().isBusy();
            },
            3000);
    }
    ShotWorld &world() { return *m_world; }

private:
    std::unique_ptr<ShotWorld> m_world;
};

} // namespace vm::screenshots
