/*
 * Drives a QwenImageEngine against a fake worker program, covering the checks before launch, the
 * reading of progress, the sorting of failures, cancelling and cleaning up without real model
 * weights. The fixture writes tiny weight files and gives the engine catalogues that expect
 * exactly those sizes. A test first creates a FakeWorkerScenario, whose JSON scripts the worker,
 * then calls render() or generateFast() and compares the result or the exact error. Tests that
 * need a render in flight start it on a second thread and wait for PhaseLog to signal its first
 * phase before going on.
 */
#include "workers/qwen/QwenImageEngine.h"

#include "FakeWorkerScenario.h"
#include "platform/ProcessRunner.h"
#include "tests/support/Waiting.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;
using namespace std::chrono_literals;
using Kind = QwenImageEngineError::Kind;

namespace {

// The stand-in's progress lines, each written on its own and far enough apart to be read on its own.
const char *const progressOutput = R"(["Loading model from transformer.gguf", "get_learned_condition done",
    "|=====>     | 1/4 - 1.10s/it", "|========>  | 2/4 - 1.10s/it", "|==========>| 4/4 - 1.00s/it",
    "sampling completed, taking 4.2s", "save image to output"])";

// The length is what a size check sees, while the fill letter only changes the content and so the
// digest. Two files of equal size with different letters can therefore pass the first check and
// differ in the second.
QByteArray sized(qsizetype bytes, char fill)
{
    return QByteArray(bytes, fill);
}

// Weight files of a few bytes each, under a catalogue whose rows expect exactly those sizes.
class QwenImageEngineTest : public ::testing::Test {
protected:
    // The expected sizes all differ (11 to 17 for the Qwen files, 21 to 23 for the fast ones), so
    // handing the engine one file in place of another is always a size mismatch.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Has to come before the first write(), because QFile does not create missing parent
        // folders.
        QDir().mkpath(models());
        // Starting from the standard catalogue keeps its file names, which is why tests can look
        // up expected names in standard() although the sizes here are changed.
        QwenWeightCatalogue catalogue = QwenWeightCatalogue::standard();
        // The variant's enum value is the index into the catalogue's arrays. Only the q4K rows get
        // the small sizes, so renders in these tests have to use q4K.
        const auto variant = static_cast<size_t>(QwenImageVariant::q4K);
        catalogue.transformers[variant].expectedBytes = 11;
        catalogue.qwenTurboTransformers[variant].expectedBytes = 12;
        catalogue.textEncoders[variant].expectedBytes = 13;
        catalogue.vae.expectedBytes = 14;
        catalogue.mmproj.expectedBytes = 15;
        catalogue.tinyVAE.expectedBytes = 16;
        // A digest kept from the standard catalogue could not match sixteen 'y' bytes, so none is
        // left to compare with.
        catalogue.tinyVAE.sha256.reset();
        // The adapter keeps a digest check, with the digest computed from these very bytes.
        // Another 17-byte file then has the right size and still fails.
        const QByteArray adapter = sized(17, 'a');
        catalogue.turboAdapter.expectedBytes = adapter.size();
        catalogue.turboAdapter.sha256 =
            QString::fromLatin1(QCryptographicHash::hash(adapter, QCryptographicHash::Sha256).toHex());
        // Only the three files a base render needs go into m_files. The other paths are kept
        // aside, so a test has to add the projector or the adapter itself and can also leave it
        // out.
        m_files.transformer = write(catalogue.transformers[variant].filename, sized(11, 't'));
        m_files.textEncoder = write(catalogue.textEncoders[variant].filename, sized(13, 'e'));
        m_files.vae = write(catalogue.vae.filename, sized(14, 'v'));
        m_qwenTurboTransformer = write(catalogue.qwenTurboTransformers[variant].filename, sized(12, 'q'));
        m_mmproj = write(catalogue.mmproj.filename, sized(15, 'm'));
        m_tinyVAE = write(catalogue.tinyVAE.filename, sized(16, 'y'));
        m_adapter = write(catalogue.turboAdapter.filename, adapter);

        FastImageCatalogue fast = FastImageCatalogue::standard();
        const auto model = static_cast<size_t>(FastImageModel::zImageTurbo);
        fast.diffusionFiles[model].expectedBytes = 21;
        fast.textEncoder.expectedBytes = 22;
        fast.vaeFiles[model].expectedBytes = 23;
        // The prefix keeps these files from overwriting a Qwen file of the same name in the shared
        // folder. The order of the list is diffusion, text encoder, VAE, following the members of
        // QwenFastFiles.
        m_fastFiles = {write("fast-" + fast.diffusionFiles[model].filename, sized(21, 'd')),
                       write("fast-" + fast.textEncoder.filename, sized(22, 'e')),
                       write("fast-" + fast.vaeFiles[model].filename, sized(23, 'v'))};

        // The turbo probe's limit only catches a hang: a sanitized worker on a busy machine can take
        // seconds to answer --help.
        m_engine = std::make_unique<QwenImageEngine>(
            QwenImageEngine::Settings{temporary(), catalogue, fast, 60000ms, 300ms});
    }

    QString models() const { return m_root.filePath("models"); }
    QString temporary() const { return m_root.filePath("tmp"); }
    QString output() const { return m_root.filePath("tmp/Vellumark-Qwen"); }
    // Replaces an existing file of that name. The QFile closes as the function returns, so the
    // bytes are on disk before the caller uses the path.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = QDir(models()).filePath(name);
        QFile file(path);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Width and height differ so that swapping them shows. The mode sets the rest: base gives 4
    // steps at guidance 4.0, turbo 6 steps at 1.0, and qwenTurbo 4 steps at 1.0.
    static ValidatedQwenImageRequest request(QwenGenerationMode mode = QwenGenerationMode::base)
    {
        ValidatedQwenImageRequest request;
        request.prompt = "a lighthouse at dusk";
        request.width = 256;
        request.height = 320;
        request.steps = mode == QwenGenerationMode::turbo ? 6 : 4;
        request.guidance = mode == QwenGenerationMode::base ? 4.0f : 1.0f;
        request.seed = 1234;
        request.mode = mode;
        return request;
    }

    // Fixes the variant, the worker and the output folder, so tests vary only the request, the
    // files and the phase handler. A test that needs another worker or a stop token calls
    // generate() directly.
    Expected<QwenImageGenerationResult, QwenFailure> render(const ValidatedQwenImageRequest &job,
                                                            const QwenResolvedFiles &files,
                                                            const QwenImageEngine::PhaseHandler &onPhase = {})
    {
        return m_engine->generate(job, QwenImageVariant::q4K, fakeWorkerPath, files, output(), onPhase);
    }
    Expected<QwenImageGenerationResult, QwenFailure> render(const ValidatedQwenImageRequest &job = request())
    {
        return render(job, m_files);
    }

    static QwenFailure engineFailure(Kind kind) { return QwenImageEngineError::of(kind); }
    bool outputFolderIsEmpty() const
    {
        // Hidden files count as leftovers too. A folder that does not exist also lists as empty,
        // so this holds when a render was refused before creating it.
        return QDir(output()).entryList(QDir::Files | QDir::Hidden).isEmpty();
    }

    // Members are destroyed in reverse order, so declaring the folder first keeps it on disk until
    // the engine is gone.
    QTemporaryDir m_root;
    QwenResolvedFiles m_files;
    QwenFastFiles m_fastFiles;
    QString m_qwenTurboTransformer, m_mmproj, m_tinyVAE, m_adapter;
    std::unique_ptr<QwenImageEngine> m_engine;
};

// The IPTC digital source type an independent XMP reader (exiftool) finds in PNG bytes.
QString digitalSourceType(const QByteArray &png)
{
    const QString exiftool = QStandardPaths::findExecutable("exiftool");
    // The text is returned in place of a source type, so the caller's comparison fails and prints
    // the reason.
    if (exiftool.isEmpty())
        return "exiftool is not installed";
    QTemporaryDir folder;
    const QString path = folder.filePath("image.png");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
        return {};
    // Closing flushes the buffered bytes; otherwise exiftool could read an incomplete file.
    file.close();
    QString output;
    // The option -s3 makes exiftool print the bare value without the tag name. Output may arrive
    // in several chunks, so they are joined here and trimmed once the process has ended.
    const auto ran = runProcess({exiftool, {"-s3", "-XMP-iptcExt:DigitalSourceType", path}, {}, {}, {}},
                                [&](const QString &chunk) { output += chunk; });
    return ran.hasValue() && ran->succeeded() ? output.trimmed() : QString();
}

// Records the phases of one render, and lets a test wait for the first one.
struct PhaseLog {
    std::mutex lock;
    std::vector<QwenWorkerPhase> phases;
    // A promise hands out its future only once and can be fulfilled only once, so each render
    // needs a new PhaseLog.
    std::promise<void> first;
    bool signalled = false;

    // The returned handler keeps a pointer to this log, so the log must outlive the render. Tests
    // declare it before the std::async future, whose destructor waits for the render to finish.
    QwenImageEngine::PhaseHandler handler()
    {
        return [this](const QwenWorkerPhase &phase) {
            std::lock_guard guard(lock);
            phases.push_back(phase);
            // A second set_value() would throw, so only the first phase fulfils the promise.
            if (!signalled) {
                signalled = true;
                first.set_value();
            }
        };
    }
};

} // namespace

TEST_F(QwenImageEngineTest, RendersThroughTheWorkerAndReportsItsPhases)
{
    const QString dump = m_root.filePath("invocation.json");
    // The argsFile entry makes the worker record how it was started, which the second half of the
    // test reads back.
    FakeWorkerScenario scenario(
        QString(R"({"output": %1, "argsFile": "%2", "chunkDelayMs": 60})").arg(progressOutput, dump));
    PhaseLog log;
    const auto result = render(request(), m_files, log.handler());
    ASSERT_TRUE(result.hasValue()) << message(result.error()).toStdString();

    EXPECT_EQ(result->seed, 1234u);
    EXPECT_EQ(result->width, 256);
    EXPECT_EQ(result->height, 320);
    EXPECT_EQ(result->variant, QwenImageVariant::q4K);
    EXPECT_FALSE(result->hasAlphaChannel);
    EXPECT_GT(result->elapsed, 0.0);
    EXPECT_TRUE(result->imageData.startsWith("\x89PNG"));
    // A separate reader has to find the label in the returned bytes: the text merely being present
    // would not show that the metadata can be parsed.
    EXPECT_EQ(digitalSourceType(result->imageData),
              "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
    EXPECT_TRUE(outputFolderIsEmpty());

    using P = QwenWorkerPhase;
    // Seven output lines give seven phases, in order. The script jumps from 2/4 to 4/4 and no step
    // 3 is expected, so a gap in the worker's progress is not filled in. The line saying that
    // sampling completed is what starts the decoding phase.
    EXPECT_EQ(log.phases, (std::vector<P>{P::of(P::Kind::loading), P::of(P::Kind::encodingPrompt),
                                          P::denoising(1, 4), P::denoising(2, 4), P::denoising(4, 4),
                                          P::of(P::Kind::decoding), P::of(P::Kind::saving)}));

    QFile file(dump);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject invocation = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(invocation["environment"].toObject()["HF_HUB_OFFLINE"].toString(), "1");
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, in which case the worker can report another spelling of the same path.
    EXPECT_EQ(QDir(invocation["workingFolder"].toString()).canonicalPath(), QDir(output()).canonicalPath());
    const QStringList arguments = invocation["arguments"].toVariant().toStringList();
    // Pins the length of the whole command line, so adding or dropping an argument for a base
    // render means changing this number.
    EXPECT_EQ(arguments.size(), 25);
    EXPECT_EQ(arguments.mid(0, 2), (QStringList{"--diffusion-model", m_files.transformer}));
    // The mask keeps only the read bits of group and others, and both must be off: the folder
    // holding the images is readable by its owner alone.
    EXPECT_EQ(QFile::permissions(output()) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
}

TEST_F(QwenImageEngineTest, SeesAnAlphaChannelOnlyWhenAPixelIsTransparent)
{
    // Pins the threshold on both sides: an alpha of 249 counts as transparent and 250 still counts
    // as opaque. An RGBA image can therefore be reported as having no alpha channel.
    const struct {
        const char *scenario;
        bool expected;
    } cases[] = {
        {R"({"image": "rgba", "alpha": 249})", true},
        {R"({"image": "rgba", "alpha": 250})", false},
        {R"({"image": "rgb"})", false},
    };
    for (const auto &entry : cases) {
        FakeWorkerScenario scenario(entry.scenario);
        const auto result = render();
        ASSERT_TRUE(result.hasValue()) << entry.scenario;
        EXPECT_EQ(result->hasAlphaChannel, entry.expected) << entry.scenario;
    }
}

TEST_F(QwenImageEngineTest, ClassifiesAFailedWorkerFromItsLastWords)
{
    // The line is 427 characters long, 400 dots and 27 of text. The expected error keeps the last
    // 300, which is 273 dots followed by the whole message.
    const QString magic = QString(400, '.') + "error: invalid magic number";
    // 20007 characters, of which the expected error keeps the last 1500: 1493 times 'x' and then
    // "the end". Cutting from the front preserves the worker's final words.
    const QString longOutput = QString(20000, 'x') + "the end";
    // Known phrases in the output choose a specific kind. Without one, a plain exit is reported by
    // its output, or as "exit 3" when there was none, while a signal is named first and followed
    // by the last output. The rows with a bad image and no exit code show that a worker can finish
    // normally and the render still fail.
    const struct {
        QString scenario;
        QwenFailure expected;
    } cases[] = {
        // The fatal line is the worker's last write before it exits: it must not be lost.
        {R"({"output": ["| 1/8 - 2.0s/it", "ggml_metal_graph_compute: command buffer alloc failed"],
            "chunkDelayMs": 0, "exit": 1})",
         engineFailure(Kind::outOfMemory)},
        {QString(R"({"output": ["%1"], "exit": 1})").arg(magic),
         QwenImageEngineError::engineIncompatible(magic.right(300))},
        {R"({"output": ["open x.gguf: No such file or directory"], "exit": 2})",
         engineFailure(Kind::modelNotDownloaded)},
        {R"({"exit": 3})", QwenImageEngineError::workerCrashed("exit 3")},
        {QString(R"({"output": ["%1"], "exit": 1})").arg(longOutput),
         QwenImageEngineError::workerCrashed(longOutput.right(1500))},
        // A crash or the system's out-of-memory kill is a failure, not a cancel; it names the
        // signal and what the worker said last.
        {R"({"signal": 11})", QwenImageEngineError::workerCrashed("signal 11 (SIGSEGV)")},
        {R"({"signal": 6, "output": ["assertion failed"]})",
         QwenImageEngineError::workerCrashed("signal 6 (SIGABRT). Last output: assertion failed")},
        {R"({"signal": 9, "output": ["| 2/8 - 2.0s/it"]})",
         QwenImageEngineError::workerCrashed("signal 9 (SIGKILL), as the system sends when it runs out of "
                                             "memory. Last output: | 2/8 - 2.0s/it")},
        {R"({"image": "none"})", engineFailure(Kind::emptyOutput)},
        {R"({"image": "empty"})", engineFailure(Kind::emptyOutput)},
        {R"({"image": "garbage"})", engineFailure(Kind::decodingFailed)},
    };
    for (const auto &entry : cases) {
        FakeWorkerScenario scenario(entry.scenario);
        const auto result = render();
        ASSERT_FALSE(result.hasValue()) << entry.scenario.toStdString();
        EXPECT_EQ(result.error(), entry.expected) << entry.scenario.toStdString();
        // Whatever the worker left behind must be gone after each kind of failure, including a
        // file that could not be decoded.
        EXPECT_TRUE(outputFolderIsEmpty()) << entry.scenario.toStdString();
    }
}

TEST_F(QwenImageEngineTest, ChecksTheWorkerAndEveryWeightFileBeforeLaunching)
{
    // The worker is told to create this file once it runs. It must still be absent at the end,
    // which proves that none of the refusals below came after a launch.
    const QString ready = m_root.filePath("launched");
    FakeWorkerScenario scenario(QString(R"({"readyFile": "%1"})").arg(ready));
    const QwenWeightCatalogue &catalogue = QwenWeightCatalogue::standard();

    // Goes past render(), which always passes the fake worker, to name a worker path that does not
    // exist.
    auto missingWorker =
        m_engine->generate(request(), QwenImageVariant::q4K, models() + "/sd-cli", m_files, output(), {});
    ASSERT_FALSE(missingWorker.hasValue());
    EXPECT_EQ(missingWorker.error(), engineFailure(Kind::engineNotInstalled));

    QwenResolvedFiles shortEncoder = m_files;
    shortEncoder.textEncoder = m_files.vae; // 14 bytes where 13 are expected
    // Two files are wrong at once, and the error expected below names the text encoder, so the
    // encoder is checked before the VAE. The name reported is the catalogue's, not that of the
    // file passed in.
    shortEncoder.vae = models() + "/absent";
    auto refused = render(request(), shortEncoder);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), QwenFailure(QwenImageEngineError::modelCorrupted(
                                   catalogue.textEncoderFile(QwenImageVariant::q4K).filename)));

    // qwenTurbo checks the distilled transformer's size, not the base one's.
    refused = render(request(QwenGenerationMode::qwenTurbo), m_files);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), QwenFailure(QwenImageEngineError::modelCorrupted(
                                   catalogue.qwenTurboFile(QwenImageVariant::q4K).filename)));

    ValidatedQwenImageRequest fastDecode = request();
    // m_files has no tiny VAE, and fast decoding makes that file a requirement: a path never set
    // is reported as a corrupted model.
    fastDecode.fastDecode = true;
    refused = render(fastDecode, m_files);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), QwenFailure(QwenImageEngineError::modelCorrupted("taeqi2_1.safetensors")));

    ValidatedQwenImageRequest references = request();
    references.referenceImagePaths = {m_root.filePath("reference.png")};
    QwenResolvedFiles wrongProjector = m_files;
    wrongProjector.mmproj = m_tinyVAE;
    // The first set has no projector and the second has one of 16 bytes where 15 are expected.
    // Both must give the same error.
    for (const QwenResolvedFiles &files : {m_files, wrongProjector}) {
        refused = render(references, files);
        ASSERT_FALSE(refused.hasValue());
        EXPECT_EQ(refused.error(),
                  QwenFailure(QwenImageEngineError::modelCorrupted("mmproj-Qwen3VL-8B-Instruct-F16.gguf")));
    }
    // A reference that is no longer a regular file never reaches the worker.
    const QString fifo = m_root.filePath("pipe.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QwenResolvedFiles withProjector = m_files;
    withProjector.mmproj = m_mmproj;
    // Opening a pipe can block until someone writes to it, /dev/zero never ends, and a folder
    // holds no picture data.
    for (const QString &reference : {fifo, QString("/dev/zero"), m_root.path()}) {
        // The first reference is an ordinary file and the second is not, so the error naming the
        // second shows that the check does not stop at the first entry.
        references.referenceImagePaths = {write("reference.png", "png"), reference};
        refused = render(references, withProjector);
        ASSERT_FALSE(refused.hasValue());
        EXPECT_EQ(refused.error(), QwenFailure(QwenImageEngineError::generationFailed(
                                       "The reference image " + QFileInfo(reference).fileName() +
                                       " is not a picture file. Remove it and add the picture again.")));
    }

    // A stop requested before the call is reported as QwenTaskCancelled, unlike cancel() during a
    // render, which gives an engine error of kind cancelled.
    std::stop_source stop;
    stop.request_stop();
    refused = m_engine->generate(request(), QwenImageVariant::q4K, fakeWorkerPath, m_files, output(), {},
                                 stop.get_token());
    ASSERT_FALSE(refused.hasValue());
    EXPECT_TRUE(isTaskCancelled(refused.error()));

    EXPECT_FALSE(QFile::exists(ready));
}

TEST_F(QwenImageEngineTest, TurboNeedsTheCapableWorkerAndTheVerifiedAdapter)
{
    QwenResolvedFiles files = m_files;
    {
        // The adapter passed here is valid, so only the worker can be the reason for the refusal.
        // Help text that mentions the LoRA marker is not enough by itself.
        FakeWorkerScenario scenario(R"({"help": "usage: sd-cli --sigmas qwen21-split-mlp-lora-v1"})");
        files.turboAdapter = m_adapter;
        const auto refused = render(request(QwenGenerationMode::turbo), files);
        ASSERT_FALSE(refused.hasValue());
        EXPECT_EQ(refused.error(), QwenFailure(QwenImageEngineError::engineIncompatible(
                                       "Turbo requires the split-MLP LoRA engine update.")));
    }
    // The worker's default help text satisfies the probe, so from here on the adapter alone
    // decides the outcome.
    FakeWorkerScenario scenario("{}");
    files.turboAdapter.reset();
    auto result = render(request(QwenGenerationMode::turbo), files);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error(), QwenFailure(QwenImageEngineError::generationFailed(
                                  "Download the Turbo adapter in Models first.")));

    files.turboAdapter = write("bad-adapter.safetensors", sized(17, 'b')); // right size, wrong digest
    result = render(request(QwenGenerationMode::turbo), files);
    ASSERT_FALSE(result.hasValue());
    ASSERT_NE(engineError(result.error()), nullptr);
    EXPECT_EQ(engineError(result.error())->kind, Kind::modelCorrupted);

    files.turboAdapter = m_adapter;
    // The same engine has refused three turbo renders by now and must still accept a correct one.
    result = render(request(QwenGenerationMode::turbo), files);
    ASSERT_TRUE(result.hasValue()) << message(result.error()).toStdString();
    // Checking the worker may use temporary files, and none of them may stay behind.
    EXPECT_TRUE(QDir(temporary()).entryList({"qwen-probe-*"}, QDir::Files).isEmpty());
}

TEST_F(QwenImageEngineTest, CancelEndsTheRunningWorkerAndOnlyOneRenderRunsAtATime)
{
    // The second pass uses a worker that ignores the polite request to end, so cancel() has to
    // stop it by force.
    for (const bool ignoresTerminate : {false, true}) {
        FakeWorkerScenario scenario(
            QString(R"({"output": ["Loading model"], "sleepMs": 30000, "ignoreTerm": %1})")
                .arg(ignoresTerminate ? "true" : "false"));
        PhaseLog log;
        auto running =
            std::async(std::launch::async, [&] { return render(request(), m_files, log.handler()); });
        // Cancelling before the render has started would have no effect, so the test waits until a
        // phase shows that the worker is running and its output is being read.
        ASSERT_EQ(log.first.get_future().wait_for(kHang), std::future_status::ready);
        EXPECT_TRUE(m_engine->isRendering());

        // Must be refused at once without disturbing the first render, which is still there to be
        // cancelled below.
        const auto second = render();
        ASSERT_FALSE(second.hasValue());
        EXPECT_EQ(second.error(),
                  QwenFailure(QwenImageEngineError::generationFailed("A Qwen render is already running.")));

        m_engine->cancel();
        // Waiting with a limit before get() makes a worker that does not end fail the test here;
        // get() alone has no limit.
        ASSERT_EQ(running.wait_for(kHang), std::future_status::ready);
        const auto cancelled = running.get();
        ASSERT_FALSE(cancelled.hasValue());
        EXPECT_EQ(cancelled.error(), engineFailure(Kind::cancelled))
            << "ignores terminate: " << ignoresTerminate;
        EXPECT_FALSE(m_engine->isRendering());
        EXPECT_TRUE(outputFolderIsEmpty());
    }

    // A cancel with nothing running does nothing: the next render runs normally.
    m_engine->cancel();
    FakeWorkerScenario scenario("{}");
    EXPECT_TRUE(render().hasValue());
}

TEST_F(QwenImageEngineTest, RendersAFastImageAndCleansUpAfterAFailure)
{
    // The seed is passed as text and has to come back as the number 99 in the result.
    const auto job = FastImageRequest::make(FastImageModel::zImageTurbo, "a red bicycle", 256, 384, 8, "99");
    ASSERT_TRUE(job.hasValue());
    const QString fastOutput = m_root.filePath("tmp/Vellumark-Fast");
    const QString dump = m_root.filePath("fast.json");
    {
        FakeWorkerScenario scenario(QString(R"({"argsFile": "%1"})").arg(dump));
        const auto result = m_engine->generateFast(*job, fakeWorkerPath, m_fastFiles, fastOutput, {});
        ASSERT_TRUE(result.hasValue()) << message(result.error()).toStdString();
        EXPECT_EQ(result->seed, 99u);
        EXPECT_EQ(result->width, 256);
        EXPECT_EQ(result->height, 384);
        EXPECT_TRUE(result->imageData.contains("trainedAlgorithmicMedia"));
        QFile file(dump);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Pins the length of the fast command line, which is separate from the 25 arguments of a
        // base Qwen render.
        EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object()["arguments"].toArray().size(), 22);
    }
    {
        FakeWorkerScenario scenario(R"({"exit": 4})");
        const auto result = m_engine->generateFast(*job, fakeWorkerPath, m_fastFiles, fastOutput, {});
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(result.error(), QwenFailure(QwenImageEngineError::workerCrashed("exit 4")));
    }
    // Covers both runs above: neither the successful render nor the failed one may leave a file
    // behind.
    EXPECT_TRUE(QDir(fastOutput).entryList(QDir::Files | QDir::Hidden).isEmpty());

    QwenFastFiles wrong = m_fastFiles;
    // The diffusion file has 21 bytes where the VAE needs 23, so the render is refused on size.
    wrong.vae = m_fastFiles.diffusion;
    const auto refused = m_engine->generateFast(*job, fakeWorkerPath, wrong, fastOutput, {});
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(),
              QwenFailure(QwenImageEngineError::modelCorrupted(
                  FastImageCatalogue::standard().vaeFile(FastImageModel::zImageTurbo).filename)));
}

TEST_F(QwenImageEngineTest, AFastRenderIsRefusedWhileAnotherRenderRuns)
{
    FakeWorkerScenario scenario(R"({"output": ["Loading model"], "sleepMs": 30000})");
    PhaseLog log;
    auto running = std::async(std::launch::async, [&] { return render(request(), m_files, log.handler()); });
    ASSERT_EQ(log.first.get_future().wait_for(kHang), std::future_status::ready);
    const auto job = FastImageRequest::make(FastImageModel::zImageTurbo, "a red bicycle", 256, 256, 8, "1");
    ASSERT_TRUE(job.hasValue());
    // Both kinds of render share one slot in the engine, so a running Qwen render blocks a fast
    // one. The sentence here says "A render", where generate() says "A Qwen render".
    const auto refused = m_engine->generateFast(*job, fakeWorkerPath, m_fastFiles, output(), {});
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(),
              QwenFailure(QwenImageEngineError::generationFailed("A render is already running.")));
    m_engine->cancel();
    // get() blocks until the worker has ended, so the render is over before the log and the
    // scenario are destroyed.
    EXPECT_EQ(running.get().error(), engineFailure(Kind::cancelled));
}
