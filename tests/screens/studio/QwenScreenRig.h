/*
 * Sets up a studio world on disk, a Session over it and the Qwen view in a shown 1280 by 840
 * window, so a test can click and type once the constructor returns. With `installed` true, the
 * worker and weights go in before the session is made, and the constructor then refreshes the
 * library and waits for the engine to be ready. With false, both steps are left out. The
 * destructor ends a running render first.
 */
#pragma once
// The Qwen screen on a session that makes its real Qwen workspace on a temporary folder:
// the library reads weights laid out as sparse files of the catalogue's sizes, and the
// stand-in worker renders.

#include "tests/workspace/WorkerStudioTestSupport.h"
#include "tests/workspace/WorkspaceTestSupport.h"

#include "screens/studio/QwenView.h"
#include "workspace/QwenStudioModel.h"

#include <QImage>
#include <QMainWindow>
#include <QTest>

namespace vm::test {

struct QwenScreen {
    StudioWorld world;
    // Members are destroyed in reverse order: the window deletes the view, its central widget,
    // before the session and its model go, and the world goes last.
    std::unique_ptr<Session> root;
    QMainWindow window;
    QwenStudioView *view = nullptr;

    explicit QwenScreen(bool installed, std::int64_t memoryBytes = 64 * gib)
    {
        world.catalogue = QwenWeightCatalogue::standard();
        if (installed) {
            world.installWorker();
            world.installVariant(variantForMemory(memoryBytes));
        }
        Session::Dependencies dependencies;
        dependencies.paths = world.paths;
        dependencies.engine = std::make_shared<FakeImageEngine>();
        dependencies.videoLibrary = std::make_shared<FakeVideoLibrary>();
        dependencies.fileDialogs = world.dialogs;
        dependencies.settings = world.settings;
        root = std::make_unique<Session>(world.historyStore,
                                         MacHardwareProfile{QStringLiteral("Test CPU"), memoryBytes, 0},
                                         std::move(dependencies));
        if (installed) {
            qwen().library().refresh();
            qwen().library().refreshEngine();
            EXPECT_TRUE(
                waitFor([&] { return qwen().library().engineStatus().is(QwenEngineStatus::Kind::ready); }));
        }
        view = new QwenStudioView(qwen(), root->sessionModel());
        window.setCentralWidget(view);
        window.resize(1280, 840);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    ~QwenScreen()
    {
        if (qwen().state().isBusy()) {
            qwen().cancel();
            waitFor([&] { return !qwen().state().isBusy(); });
        }
        // Draining the pool here, while the members still exist, keeps a background task from
        // outliving the session or the world.
        backgroundPool()->waitForDone();
    }

    QwenStudioModel &qwen() { return *root->qwenModel(); }

    // Small images the reference strip can show.
    QStringList writeImages(int count, const QString &prefix = QStringLiteral("ref"))
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            // Widths grow by one and hues step by 37 degrees, wrapping at 360: image 10 is 74
            // pixels wide with hue 10.
            QImage image(64 + i, 48, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
            const QString path = world.root() + QStringLiteral("/%1%2.png").arg(prefix).arg(i);
            EXPECT_TRUE(image.save(path));
            paths << path;
        }
        return paths;
    }
};

} // namespace vm::test
