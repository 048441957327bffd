// The engines' preparation against a loopback hub, with the package's real completeness check
// and download step; only the pipeline is a stand-in.

#include "diffusion/MLXImageEditingEngine.h"
#include "diffusion/MLXImageGenerationEngine.h"

#include "EngineTestSupport.h"
#include "FakePipeline.h"
#include "tests/support/HubServer.h"

#include "diffusion/nebulith/PresetSettings.h"
#include "tensor/Safetensors.h"
#include "tests/support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vm;
using namespace vm::test;
using Kind = ImageGenerationEngineError::Kind;

namespace {

// Every file of the configuration, small but sound: real safetensors, JSON and text.
void writeRepository(const QString &folder, const nebulith::StableDiffusionConfiguration &configuration,
                     const std::set<std::string> &leaveOut = {})
{
    // The files come from the configuration itself, so the served repository holds what the preset
    // expects, less the paths in leaveOut.
    for (const auto &[key, path] : configuration.files) {
        if (leaveOut.count(path))
            continue;
        const QString file = folder + u'/' + QString::fromStdString(path);
        // A failed ASSERT returns from this helper alone; the caller carries on with the failure
        // recorded.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        if (path.ends_with(".safetensors")) {
            // A 64 × 64 Float32 tensor is 16384 bytes: quick to serve at full speed, yet long
            // enough to be caught halfway when a test slows the transfer.
            tensor::saveSafetensors(file.toStdString(),
                                    {{"weight", tensor::Array::full({64, 64}, 0.5, tensor::Dtype::Float32)}});
            continue;
        }
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(path.ends_with(".json") ? QByteArray("{\"_class_name\": \"stand-in\"}")
                                          : QByteArray("a b\n"));
    }
}

struct HubRig : EngineRig {
    // Declared before the server, so the server is destroyed while the folder it serves still
    // exists.
    QTemporaryDir served;
    std::unique_ptr<HubServer> server;

    explicit HubRig(ModelPreset preset, const std::set<std::string> &leaveOut = {})
    {
        // Written before the server starts, under the repository's id, which is how the hub finds
        // the files of a request.
        writeRepository(served.path() + u'/' + repositoryID(preset), nebulith::makeConfiguration(preset),
                        leaveOut);
        server = std::make_unique<HubServer>(served.path());
        // EXPECT, because the ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(server->start());
    }

    ImageEngineOptions hubOptions() const
    {
        ImageEngineOptions options = EngineRig::options();
        options.hub.endpoint = server->url();
        options.downloader = nullptr; // the package's own download step
        return options;
    }
    QString localFolder(ModelPreset preset) const
    {
        // The download root belongs to the rig, not to an engine, so a second engine on the same
        // rig finds what the first one downloaded.
        return hubOptions().hub.downloadRoot + u'/' + repositoryID(preset);
    }
};

} // namespace

TEST(EngineHubPrepare, MissingRepositoryIsFetchedWithProgressThenAPreparedFolderNeedsNoHub)
{
    HubRig rig(ModelPreset::sdxlTurbo);
    {
        MLXImageGenerationEngine engine(profileWithMemory(24), rig.hubOptions());
        const auto reports = prepareAndRecord(engine, ModelPreset::sdxlTurbo);
        // Guards the indexing from the end below, which reaches back three reports.
        ASSERT_GE(reports.size(), 4u);
        EXPECT_EQ(reports.front(), PrepareProgress::downloading(0.0));
        // The last three reports are the finished download, loading at 0.05 and loading at 1.0, so
        // the third from the end must be a download at 1.0.
        const auto *lastDownload = reports[reports.size() - 3].as<PrepareProgress::Downloading>();
        ASSERT_TRUE(lastDownload);
        EXPECT_EQ(lastDownload->progress, 1.0);
        EXPECT_EQ(reports[reports.size() - 2], PrepareProgress::loading(0.05));
        EXPECT_EQ(reports.back(), PrepareProgress::loading(1.0));
        // Written as i + 2 < size() because the size is unsigned; it covers all reports but the
        // two for loading.
        for (std::size_t i = 0; i + 2 < reports.size(); ++i)
            EXPECT_TRUE(reports[i].is<PrepareProgress::Downloading>()) << i;
        EXPECT_EQ(rig.freeSpace->folders, std::vector<QString>{rig.localFolder(ModelPreset::sdxlTurbo)});
        EXPECT_TRUE(QFileInfo(rig.localFolder(ModelPreset::sdxlTurbo) + QStringLiteral("/unet/config.json"))
                        .isFile());
    }

    // Clears the first engine's requests, so the count checked below belongs to the second engine
    // alone. The list of free-space checks is not cleared: its single entry is still the first
    // engine's.
    rig.server->resetRequests();
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.hubOptions());
    // With nothing to fetch, the download goes straight from 0 to 1 with no report between.
    EXPECT_EQ(
        prepareAndRecord(engine, ModelPreset::sdxlTurbo),
        (std::vector<PrepareProgress>{PrepareProgress::downloading(0.0), PrepareProgress::downloading(1.0),
                                      PrepareProgress::loading(0.05), PrepareProgress::loading(1.0)}));
    EXPECT_EQ(rig.server->requestCount(), 0);
    EXPECT_EQ(rig.freeSpace->folders.size(), 1u) << "a complete folder needs no free-space check";
}

TEST(EngineHubPrepare, RepositoryLackingFilesAtTheHubFailsWithTheRepositoryInFront)
{
    // Both files are left out at the hub, so they can be neither found locally nor fetched. The
    // message lists them in alphabetical order, merges before vocab.
    HubRig rig(ModelPreset::sdxlTurbo, {"tokenizer_2/vocab.json", "tokenizer_2/merges.txt"});
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.hubOptions());
    // Starts as a success, so the check below fails unless prepareAndRecord stores the engine's
    // failure here.
    Status<ImageEngineFailure> status = Ok{};
    prepareAndRecord(engine, ModelPreset::sdxlTurbo, &status);
    ASSERT_FALSE(status.hasValue());
    EXPECT_EQ(
        message(status.error()),
        QStringLiteral("The model download failed: stabilityai/sdxl-turbo: The model repository "
                       "stabilityai/sdxl-turbo is missing required files: tokenizer_2/merges.txt, "
                       "tokenizer_2/vocab.json. Choose another model or report this repository change."));

    MLXImageEditingEngine editor(profileWithMemory(24), rig.hubOptions());
    prepareAndRecord(editor, ModelPreset::sdxlTurbo, &status);
    ASSERT_FALSE(status.hasValue());
    // The editing engine words the same failure without the repository id in front. The status
    // still held the generation engine's failure before this call, so it is the different text
    // that shows it was replaced.
    EXPECT_EQ(
        message(status.error()),
        QStringLiteral("The model download failed: The model repository stabilityai/sdxl-turbo is missing "
                       "required files: tokenizer_2/merges.txt, tokenizer_2/vocab.json. Choose another model "
                       "or report this repository change."));
}

TEST(EngineHubPrepare, UnloadStopsADownloadUnderWay)
{
    HubRig rig(ModelPreset::stableDiffusion15);
    const auto configuration = nebulith::makeConfiguration(ModelPreset::stableDiffusion15);
    const std::string unet = configuration.files.at(nebulith::FileKey::unetWeights);
    HubResponseScript slow;
    // At 64 bytes a second the 16384 bytes of a weight tensor would take 256 seconds, so the
    // download cannot finish by itself before unload() is called.
    slow.bytesPerSecond = 64;
    rig.server->scriptFile(repositoryID(ModelPreset::stableDiffusion15), QString::fromStdString(unet), slow);

    MLXImageGenerationEngine engine(profileWithMemory(24), rig.hubOptions());
    // Declared after the engine and the rig: the future of std::async waits for its task when
    // destroyed, so the task cannot outlive what it uses.
    auto running =
        std::async(std::launch::async, [&] { return engine.prepare(ModelPreset::stableDiffusion15, {}); });
    // Waits until the hub has been asked for the slow file, so that unload() meets a transfer
    // under way and not a preparation that has yet to start.
    while (rig.server->fileRequestCount(repositoryID(ModelPreset::stableDiffusion15),
                                        QString::fromStdString(unet)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine.unload();
    // prepare() has to return because of the cancellation, well before the slow file could have
    // arrived.
    ASSERT_EQ(running.wait_for(kHang), std::future_status::ready);
    const auto status = running.get();
    ASSERT_FALSE(status.hasValue());
    EXPECT_EQ(status.error(), ImageEngineFailure(ImageGenerationEngineError::of(Kind::cancelled)));
    EXPECT_FALSE(engine.preparedPreset());
    // The cancelled download leaves no prepared preset behind, and the run never got as far as
    // building a pipeline.
    EXPECT_EQ(rig.log->builds, 0);
}
