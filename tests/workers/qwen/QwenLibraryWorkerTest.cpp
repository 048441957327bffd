// The library with the real probe, installing and checking the stand-in worker program.

#include "FakeWorkerScenario.h"
#include "QwenLibraryTestSupport.h"

using namespace vm;
using namespace vm::test;

namespace {

// Fixture that clears the probe from the base options, so the statuses seen in these tests come
// from running a real program.
class LibraryWithWorker : public LibraryFixture {
protected:
    QwenImageLibrary::Options realProbeOptions()
    {
        // The path is set before options() runs, because nothing after that call passes it on.
        bundledEngine = fakeWorkerPath;
        QwenImageLibrary::Options options = this->options();
        options.probe = nullptr; // the library's own: the worker run with --help
        return options;
    }
};

} // namespace

TEST_F(LibraryWithWorker, InstallsTheShippedWorkerAndFindsItReadyAtTheNextCheck)
{
    FakeWorkerScenario scenario(QStringLiteral("{}"));
    QwenImageLibrary library(realProbeOptions());
    EXPECT_EQ(library.engineStatus(), QwenEngineStatus::missing());

    library.installEngine();
    // The installation finishes in the background, and this wait ends on failure as well as on
    // success, so the exact status still has to be compared.
    ASSERT_TRUE(waitForStatusOtherThan(library, QwenEngineStatus::Kind::installing));
    EXPECT_EQ(library.engineStatus(), QwenEngineStatus::ready(QStringLiteral("1a2b3c4d")));
    EXPECT_TRUE(library.engineSupportsTurbo());
    EXPECT_TRUE(QFileInfo(installedWorker()).isExecutable());
    // Names matching this pattern begin with a dot, so without QDir::Hidden the listing could come
    // back empty even with leftovers beside the installed worker.
    EXPECT_TRUE(QDir(QFileInfo(installedWorker()).path())
                    .entryList({QStringLiteral(".sd-cli-*")}, QDir::AllEntries | QDir::Hidden)
                    .isEmpty());

    // A new library probes the installed copy, and the shipped one for its commit.
    QwenImageLibrary restarted(realProbeOptions());
    // A fresh library reports missing until its probe has answered, so the wait is for leaving
    // that state.
    ASSERT_TRUE(waitForStatusOtherThan(restarted, QwenEngineStatus::Kind::missing));
    EXPECT_EQ(restarted.engineStatus(), QwenEngineStatus::ready(QStringLiteral("1a2b3c4d")));
    EXPECT_EQ(restarted.bundledEngineCommit(), QStringLiteral("1a2b3c4d"));
    EXPECT_FALSE(restarted.engineUpdateAvailable());
}

TEST_F(LibraryWithWorker, AWorkerThatCannotRunIsNotInstalled)
{
    // The same code comes back in the refusal as "exit 3", which ties the message to the worker's
    // own run.
    FakeWorkerScenario scenario(QStringLiteral(R"({"exit": 3})"));
    QwenImageLibrary library(realProbeOptions());
    library.installEngine();
    ASSERT_TRUE(waitForStatusOtherThan(library, QwenEngineStatus::Kind::installing));
    EXPECT_EQ(library.engineStatus(), QwenEngineStatus::failed(QStringLiteral(
                                          "The installed sd.cpp engine cannot run Qwen Image 2.1: The Qwen "
                                          "engine cannot run on this computer (exit 3). Put a working sd-cli "
                                          "on PATH or in VELLUMARK_SD_CLI, then reinstall the engine.")));
    EXPECT_FALSE(QFile::exists(installedWorker()));
}
