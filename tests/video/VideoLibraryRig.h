#pragma once

// A video model library in a temporary home and support folder, with an in-memory secret
// store, settings of its own, injected free space, and the stand-in uv and hf programs.

#include "platform/Async.h"
#include "platform/Json.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"
#include "tests/video/VideoTestCatalogue.h"
#include "video/VideoCatalogue.h"
#include "video/VideoLibraryCommands.h"
#include "video/VideoModelLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace vm::test {

// Lines of a JSON-lines log written by a stand-in program.
inline std::vector<Json> readJsonLines(const QString &path)
{
    std::vector<Json> lines;
    for (const QByteArray &line : readFile(path).split('\n'))
        if (auto json = parseJson(line))
            lines.push_back(*json);
    return lines;
}

inline QStringList stringList(const Json &array)
{
    QStringList list;
    for (const auto &item : array)
        list << QString::fromStdString(item.get<std::string>());
    return list;
}

inline void makeExecutable(const QString &path)
{
    writeFile(path, "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

struct LibraryRig {
    QTemporaryDir root;
    Paths paths = Paths::underRoot(root.path());
    VideoLibraryLocations locations = VideoLibraryLocations::from(paths);
    Settings settings{root.filePath("settings.ini")};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    QString bin = root.filePath("bin");
    QString uvLog = root.filePath("uv.log");
    QString hfLog = root.filePath("hf.log");
    QProcessEnvironment environment;
    std::optional<qint64> freeBytes = qint64(2000) << 30;
    std::unique_ptr<VideoModelLibrary> library;

    LibraryRig()
    {
        QDir().mkpath(bin);
        QFile::link(QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_uv"), QDir(bin).filePath("uv"));
        environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("HF_TOKEN"));
        environment.insert(QStringLiteral("PATH"), bin + ":" + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("FAKE_UV_LOG"), uvLog);
        environment.insert(QStringLiteral("FAKE_HF_LOG"), hfLog);
        environment.insert(QStringLiteral("FAKE_HF_PROGRAM"),
                           QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_hf"));
    }

    ~LibraryRig() { library.reset(); }

    // Builds the library (again), as the application does at start-up, and waits for its
    // start-up token check.
    VideoModelLibrary &open()
    {
        library.reset();
        VideoModelLibrary::Options options;
        options.paths = paths;
        options.settings = &settings;
        options.secrets = secrets;
        options.environment = environment;
        options.uvLocations = {};
        options.availableBytes = [this](const QString &) { return freeBytes; };
        options.terminateGrace = std::chrono::milliseconds(2000);
        library = std::make_unique<VideoModelLibrary>(options);
        settle();
        return *library;
    }

    // Lets background work of the library (token reads and saves) finish and deliver.
    static void settle()
    {
        backgroundPool()->waitForDone();
        longWorkPool()->waitForDone(); // the token read at start-up
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    QString libraryFolder() const { return locations.defaultLibraryFolder(); }
    QString modelFolder(const VideoModel &model) const
    {
        return QDir(libraryFolder()).filePath(modelFolderName(model.id));
    }

    void writeReceipt(const VideoModel &model, const QString &modelID, const QString &revision)
    {
        writeFile(QDir(modelFolder(model)).filePath(".installed.json"),
                  encodeReceipt({modelID, revision, std::chrono::system_clock::now()}));
    }
    void installWeights(const VideoModel &model) { writeReceipt(model, model.id, model.pinnedRevision()); }

    void installLtx()
    {
        makeExecutable(QDir(locations.runtimeDirectory(VideoRuntime::ltxMLX)).filePath("bin/ltx-2-mlx"));
    }
    void installHubClient()
    {
        QDir().mkpath(QFileInfo(locations.hubClientProgram()).path());
        QFile::link(QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_hf"), locations.hubClientProgram());
    }

    // Waits until the library's operation task has ended and its end has been applied.
    bool waitForTask(int timeoutMs = kHangMilliseconds)
    {
        return QTest::qWaitFor([&] { return !library->taskRunning(); }, timeoutMs);
    }

    std::vector<Json> uvCalls() const { return readJsonLines(uvLog); }
    std::vector<Json> hfCalls() const { return readJsonLines(hfLog); }
};

} // namespace vm::test
