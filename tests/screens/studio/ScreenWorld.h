#pragma once

// A session for screen tests on a temporary folder tree: the image engine and the video
// engine are stand-ins that never run, the video library answers from its folder with keys in
// memory, and the Qwen and Fast DiT workspaces use catalogues of tiny files served by a
// loopback hub, with the stand-in worker installed where the Qwen library runs it from.

#include "platform/SecretStore.h"
#include "shell/Session.h"
#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"
#include "tests/workspace/WorkerStudioTestSupport.h"
#include "tests/workspace/WorkspaceTestSupport.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/ModelLibraryAccess.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/StudioModel.h"

#include <memory>

namespace vm::test {

class ScreenWorld {
public:
    explicit ScreenWorld(std::int64_t memoryBytes = 64 * gib) : m_memoryBytes(memoryBytes)
    {
        serve(studio.fastCatalogue.diffusionFiles[0], QByteArray(96 * 1024, 'z'));
        serve(studio.fastCatalogue.diffusionFiles[1], QByteArray(64 * 1024, 'f'));
        serve(studio.fastCatalogue.textEncoder, QByteArray(128 * 1024, 'e'));
        serve(studio.fastCatalogue.vaeFiles[0], "z autoencoder");
        serve(studio.fastCatalogue.vaeFiles[1], "flux autoencoder");
        EXPECT_TRUE(hub.start());
    }

    // Puts a file on the hub under the row's repository and path, and makes the row its size.
    void serve(QwenImageFile &row, const QByteArray &content)
    {
        writeFile(studio.root() + QStringLiteral("/hub/") + row.repositoryID + u'/' + row.remotePath,
                  content);
        row.expectedBytes = content.size();
        row.sha256.reset();
    }

    // The session; made on first use, after the test has laid out what it needs on disk.
    Session &root()
    {
        if (!m_root) {
            QwenStudioModel::Options qwenOptions;
            qwenOptions.library = studio.libraryOptions();
            qwenOptions.library.hubBase = hub.url();
            auto qwen = std::make_shared<QwenStudioModel>(studio.services(m_memoryBytes), qwenOptions);
            FastImageStudioModel::Options fastOptions;
            fastOptions.library.catalogue = studio.fastCatalogue;
            fastOptions.library.hubBase = hub.url();
            fastOptions.engine.cancelGracePeriod = std::chrono::milliseconds(500);
            auto fast = std::make_shared<FastImageStudioModel>(qwen->library(),
                                                               studio.services(m_memoryBytes), fastOptions);
            Session::Dependencies dependencies;
            dependencies.paths = studio.paths;
            dependencies.engine = std::make_shared<FakeImageEngine>();
            dependencies.settings = studio.settings;
            dependencies.videoModelLibrary = std::make_shared<VideoModelLibrary>(videoOptions());
            dependencies.fileDialogs = studio.dialogs;
            dependencies.qwenModel = std::move(qwen);
            dependencies.fastModel = std::move(fast);
            m_root = std::make_unique<Session>(
                studio.historyStore, MacHardwareProfile{QStringLiteral("Test CPU"), m_memoryBytes, 0},
                std::move(dependencies));
        }
        return *m_root;
    }

    // The video library in the temporary home, with the stand-in uv and hf and a free space the
    // test sets.
    VideoModelLibrary::Options videoOptions()
    {
        const QString bin = studio.root() + QStringLiteral("/bin");
        QDir().mkpath(bin);
        QFile::link(QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_uv"), bin + QStringLiteral("/uv"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("HF_TOKEN"));
        environment.insert(QStringLiteral("PATH"), bin + u':' + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("FAKE_UV_LOG"), studio.root() + QStringLiteral("/uv.log"));
        environment.insert(QStringLiteral("FAKE_HF_LOG"), studio.root() + QStringLiteral("/hf.log"));
        environment.insert(QStringLiteral("FAKE_HF_PROGRESS"), QStringLiteral("10,40,70"));
        environment.insert(QStringLiteral("FAKE_HF_PROGRAM"),
                           QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_hf"));
        VideoModelLibrary::Options options;
        options.paths = studio.paths;
        options.settings = studio.settings.get();
        options.secrets = std::make_shared<MemorySecretStore>();
        options.environment = environment;
        options.uvLocations = {};
        options.availableBytes = [this](const QString &) { return std::optional<qint64>(videoFreeBytes); };
        options.terminateGrace = std::chrono::milliseconds(2000);
        return options;
    }

    VideoModelLibrary &videoLibrary() { return *root().videoModelLibrary(); }
    FastImageStudioModel &fast() { return *root().fastModel(); }
    QwenStudioModel &qwen() { return *root().qwenModel(); }

    // The stand-in worker installed and found ready by the Qwen library.
    void makeEngineReady()
    {
        studio.installWorker();
        qwen().library().refreshEngine();
        EXPECT_TRUE(
            waitFor([&] { return qwen().library().engineStatus().is(QwenEngineStatus::Kind::ready); }));
    }

    StudioWorld studio;
    qint64 videoFreeBytes = qint64(2000) << 30;
    FastImageCatalogue &fastCatalogue = studio.fastCatalogue;
    HubServer hub{studio.root() + QStringLiteral("/hub")};

private:
    std::int64_t m_memoryBytes;
    std::unique_ptr<Session> m_root;
};

} // namespace vm::test
