#pragma once

// A QwenImageLibrary in a temporary folder with stand-ins for its seams: free space the test
// sets, a fetcher that places sparse files of the catalogue size (or fails, or holds a file until
// it is cancelled), a file check that counts its calls, and a probe that reads a stand-in worker
// file's text as its help text.

#include "tests/support/Waiting.h"
#include "workers/qwen/QwenImageLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <sys/stat.h>

namespace vm {

// Readable values in test failures.
inline void PrintTo(const QwenDownloadState &state, std::ostream *out)
{
    *out << "{kind " << static_cast<int>(state.kind) << ", onDisk " << state.bytesOnDisk << ", fraction "
         << state.fraction << ", file \"" << state.currentFile.toStdString() << "\", written "
         << state.bytesWritten << "/" << state.totalBytes << ", message \"" << state.message.toStdString()
         << "\"}";
}

inline void PrintTo(const QwenEngineStatus &status, std::ostream *out)
{
    *out << "{kind " << static_cast<int>(status.kind) << ", commit \"" << status.commit.toStdString()
         << "\", message \"" << status.message.toStdString() << "\"}";
}

} // namespace vm

namespace vm::test {

inline constexpr std::int64_t gib = 1LL << 30;

// Help texts of stand-in workers.
inline const QByteArray capableHelp = "usage: sd-cli [options]\n  --sigmas\n  --lora-apply-mode\n"
                                      "features: qwen21-split-mlp-lora-v1\n";
inline QByteArray helpWithCommit(const char *commit)
{
    return capableHelp + "sd-cli commit " + commit + "\n";
}

// The receipt at `path`; a missing or unreadable one fails the test and reads as empty.
inline QwenInstallReceipt receiptAt(const QString &path)
{
    const auto receipt = readQwenInstallReceipt(path);
    EXPECT_TRUE(receipt) << path.toStdString();
    return receipt.value_or(QwenInstallReceipt{});
}

// Creates (or resizes) a file of `bytes` bytes without writing them.
inline void makeSparseFile(const QString &path, std::int64_t bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_TRUE(file.resize(bytes)) << path.toStdString();
}

class FakeFreeSpace final : public FreeSpaceProvider {
public:
    std::atomic<std::int64_t> bytes{1000 * gib};
    Expected<std::optional<std::int64_t>, FreeSpaceError> availableBytes(const QString &) const override
    {
        return std::optional<std::int64_t>{bytes.load()};
    }
};

// What the fake fetchers of one library do, shared by all of them.
struct FetchScript {
    std::mutex mutex;
    std::vector<QString> requested;          // file names, in order
    std::map<QString, QString> commits;      // file name -> X-Repo-Commit to report
    std::map<QString, QwenFailure> failures; // file name -> error to end with
    QString holdUntilCancelled;              // file name held open until cancel()
    std::atomic<bool> holding{false};        // a fetch is being held
    std::atomic<bool> rejectChecks{false};   // the file check finds every file corrupted
    std::vector<std::pair<QString, std::int64_t>> progress;

    std::vector<QString> requestedFiles()
    {
        std::lock_guard lock(mutex);
        return requested;
    }
};

class FakeFetcher final : public QwenWeightFetcher {
public:
    explicit FakeFetcher(std::shared_ptr<FetchScript> script) : m_script(std::move(script)) {}

    Expected<std::optional<QString>, QwenFailure>
    download(const QwenImageFile &file, const QString &destination, ProgressHandler onProgress) override
    {
        std::unique_lock lock(m_script->mutex);
        m_script->requested.push_back(file.filename);
        if (m_cancelled)
            return unexpected(QwenFailure{QwenTaskCancelled{}});
        if (const auto failure = m_script->failures.find(file.filename); failure != m_script->failures.end())
            return unexpected(failure->second);
        if (file.filename == m_script->holdUntilCancelled) {
            lock.unlock();
            if (onProgress)
                onProgress(file.expectedBytes / 2);
            std::unique_lock held(m_mutex);
            m_script->holding = true;
            m_cancel.wait(held, [&] { return m_cancelled.load(); });
            m_script->holding = false;
            return unexpected(QwenFailure{QwenTaskCancelled{}});
        }
        const auto commit = m_script->commits.find(file.filename);
        const std::optional<QString> reported =
            commit == m_script->commits.end() ? std::nullopt : std::optional<QString>(commit->second);
        lock.unlock();
        if (onProgress) {
            onProgress(file.expectedBytes / 2);
            onProgress(file.expectedBytes);
        }
        QFile placed(destination);
        if (!placed.open(QIODevice::WriteOnly | QIODevice::Truncate) || !placed.resize(file.expectedBytes))
            return unexpected(QwenFailure{QwenSystemError{placed.errorString()}});
        return reported;
    }

    void cancel() override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_cancel.notify_all();
    }

private:
    std::shared_ptr<FetchScript> m_script;
    std::mutex m_mutex;
    std::condition_variable m_cancel;
    std::atomic<bool> m_cancelled{false};
};

// Holds probes until opened, so a test can look at the state while a probe runs.
struct ProbeGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    std::atomic<int> probes{0};

    void close()
    {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    }
};

// A stand-in probe: an executable file's text is its help text.
inline EngineProbe readHelpProbe(const QString &executable)
{
    const QFileInfo info(executable);
    if (!info.isFile() || !info.isExecutable())
        return {QString(), QStringLiteral("Could not start the Qwen engine: the file is not executable.")};
    QFile file(executable);
    if (!file.open(QIODevice::ReadOnly))
        return {QString(), QStringLiteral("Could not start the Qwen engine: ") + file.errorString()};
    return {QString::fromUtf8(file.readAll()), std::nullopt};
}

// Writes a stand-in worker whose help text is `help`.
inline void writeWorker(const QString &path, const QByteArray &help, bool executable = true)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(help), help.size());
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), executable ? 0755 : 0644), 0);
}

class LibraryFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::shared_ptr<FakeFreeSpace> freeSpace = std::make_shared<FakeFreeSpace>();
    std::shared_ptr<FetchScript> script = std::make_shared<FetchScript>();
    std::shared_ptr<ProbeGate> gate = std::make_shared<ProbeGate>();
    std::shared_ptr<std::atomic<int>> verifications = std::make_shared<std::atomic<int>>(0);
    QwenWeightCatalogue catalogue = QwenWeightCatalogue::standard();
    std::optional<QString> bundledEngine;

    QString support() const { return root.path() + QStringLiteral("/support"); }
    QString modelFolder() const { return support() + QStringLiteral("/Models/Qwen-Image-2.1"); }
    QString installedWorker() const { return support() + QStringLiteral("/Engines/sdcpp/bin/sd-cli"); }
    QString shippedWorker() const { return root.path() + QStringLiteral("/bundle/sd-cli"); }
    QString settingsFile() const { return root.path() + QStringLiteral("/settings.ini"); }
    QString local(const QwenImageFile &file) const { return modelFolder() + u'/' + file.filename; }

    void placeComplete(const QwenImageFile &file) { makeSparseFile(local(file), file.expectedBytes); }
    void placeVariant(QwenImageVariant variant)
    {
        for (const QwenImageFile &file : catalogue.files(variant))
            placeComplete(file);
    }

    QwenImageLibrary::Options options()
    {
        QwenImageLibrary::Options options;
        options.applicationSupport = support();
        options.bundledEngine = bundledEngine;
        options.settings = std::make_shared<Settings>(settingsFile());
        options.temporaryFolder = root.path() + QStringLiteral("/tmp");
        options.catalogue = catalogue;
        options.makeFetcher = [script = script] { return std::make_shared<FakeFetcher>(script); };
        options.verifyFile = [count = verifications,
                              script = script](const QString &path, std::int64_t bytes,
                                               const std::optional<QString> &) -> Status<QwenFailure> {
            ++*count;
            if (script->rejectChecks || QwenImageLibrary::fileSize(path) != bytes)
                return unexpected(
                    QwenFailure{QwenImageEngineError::modelCorrupted(QFileInfo(path).fileName())});
            return Ok{};
        };
        options.freeSpace = freeSpace;
        options.probe = [gate = gate](const QString &executable) {
            ++gate->probes;
            gate->wait();
            return readHelpProbe(executable);
        };
        return options;
    }

    std::unique_ptr<QwenImageLibrary> makeLibrary() { return std::make_unique<QwenImageLibrary>(options()); }

    // Lets queued results land until the library's download has ended.
    static bool waitForDownload(QwenImageLibrary &library)
    {
        return QTest::qWaitFor([&] { return !library.isDownloading(); }, kHangMilliseconds);
    }
    // Lets queued probe results land until the status leaves `kind`.
    static bool waitForStatusOtherThan(QwenImageLibrary &library, QwenEngineStatus::Kind kind)
    {
        return QTest::qWaitFor([&] { return !library.engineStatus().is(kind); }, kHangMilliseconds);
    }
};

} // namespace vm::test
