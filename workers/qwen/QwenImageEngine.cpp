/*
 * Renders one picture per call by running an external worker process. Both render entry points
 * take the same path: claim the engine, check the weight files, prepare the private folder, build
 * the arguments, run the worker, then read its image back and tag it with provenance. The calling
 * thread is blocked until the worker has ended. One mutex guards the busy flag, the cancel flag
 * and the current process, which is how a cancel from another thread reaches a render in progress.
 * The worker's image file is deleted on return, after its bytes have been read into memory.
 */
#include "workers/qwen/QwenImageEngine.h"
#include <QCoreApplication>

#include "core/Provenance.h"
#include "platform/BoundedLog.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"
#include "platform/RegularFile.h"
#include "workers/qwen/QwenFileDownloader.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcessEnvironment>

#include <filesystem>
#include <system_error>

namespace vm {

namespace {

using Clock = std::chrono::steady_clock;

QwenImageEngineError engineError(QwenImageEngineError::Kind kind)
{
    return QwenImageEngineError::of(kind);
}

// The size on disk must be the catalogue's; a size that cannot be read counts as 0.
Status<QwenFailure> checkFile(const QString &path, const QwenImageFile &row)
{
    const QFileInfo info(path);
    // A missing file therefore takes the same path as a truncated one: size 0 differs from any
    // non-zero catalogue size and is reported as modelCorrupted under the row's filename. Only the
    // size is compared here, so a file with altered content of the same length passes.
    const qint64 size = info.exists() ? info.size() : 0;
    if (size != row.expectedBytes)
        return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(row.filename)));
    return Ok{};
}

// The worker must be an executable file and every weight file the render reads the size of its
// catalogue row, before anything is written.
Status<QwenFailure> checkInstallation(const QString &executable,
                                      std::initializer_list<std::pair<QString, QwenImageFile>> weights)
{
    if (!isExecutableFile(executable))
        return unexpected(QwenFailure(engineError(QwenImageEngineError::Kind::engineNotInstalled)));
    // Stops at the first file that fails, so the order of the list decides which filename the user
    // sees when several are missing.
    for (const auto &[path, row] : weights) {
        if (auto checked = checkFile(path, row); !checked)
            return checked;
    }
    return Ok{};
}

// The worker writes only into a folder that no other user can enter or plant files in.
Status<QwenFailure> makePrivateFolder(const QString &folder)
{
    std::error_code error;
    // create_directories reports no error for a folder that is already there, so success says
    // nothing about who can enter it; that is tested separately below.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error)
        return unexpected(QwenFailure(QwenSystemError{QString::fromStdString(error.message())}));
    if (ensurePrivateFolder(folder).isEmpty()) {
        return unexpected(QwenFailure(QwenSystemError{
            QCoreApplication::translate("vm::QwenImageEngine", "The folder “%1” is not private to this user.")
                .arg(QDir::toNativeSeparators(folder))}));
    }
    return Ok{};
}

// Removes the worker's image however the render ends.
class OutputFile {
public:
    explicit OutputFile(QString path) : m_path(std::move(path)) {}
    // Also runs when the worker never wrote the file; remove then just returns false, and the
    // result is ignored.
    ~OutputFile() { QFile::remove(m_path); }
    // A copy would delete the file when the first of the two objects went away, while the other
    // still pointed to it.
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// Tells whether the picture has pixels that are really see-through, not merely an alpha channel.
// The raw PNG bytes give the colour type and the decoded image gives the pixels, so both must come
// from the same file.
bool pngHasVisibleAlpha(const QByteArray &bytes, const QImage &image)
{
    if (bytes.size() < 27)
        return false;
    // In a PNG the colour type is at offset 25: 8 signature bytes, 4 of chunk length, 4 of chunk
    // name, 4 of width, 4 of height and 1 of bit depth come before it. Types 4 (grey with alpha)
    // and 6 (RGB with alpha) carry an alpha channel; any other type, a palette included, is
    // answered with false without looking at the pixels.
    const auto colourType = static_cast<unsigned char>(bytes[25]);
    if (colourType != 4 && colourType != 6)
        return false;
    // This format stores the bytes of a pixel as R, G, B, A on every platform, so the alpha of
    // pixel x is at 4 * x + 3, for example byte 11 for x = 2. Premultiplying changes the colours
    // but not the alpha.
    const QImage pixels = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < pixels.height(); ++y) {
        const uchar *line = pixels.constScanLine(y);
        for (int x = 0; x < pixels.width(); ++x) {
            // Alpha from 250 to 255 counts as opaque, so slight rounding in the worker's output
            // does not mark a picture as transparent. A single pixel at 249 is enough to return
            // true.
            if (line[4 * x + 3] < 250)
                return true;
        }
    }
    return false;
}

// Holds the engine for one render: taken at the "already running" check, so two callers can
// never both pass it, and given back when the render ends however it ends.
class QwenImageEngine::Claim {
public:
    explicit Claim(QwenImageEngine &engine) : m_engine(engine)
    {
        // The test and the set of m_busy happen under one lock; split in two, both callers could
        // see false.
        std::lock_guard lock(engine.m_lock);
        if (engine.m_busy)
            return;
        engine.m_busy = true;
        // Clears a cancel left over from the previous render, which would otherwise end this one
        // before its worker starts.
        engine.m_cancelRequested = false;
        m_held = true;
    }
    ~Claim()
    {
        // A refused claim must leave the flags alone, as they belong to the render that is still
        // running.
        if (!m_held)
            return;
        std::lock_guard lock(m_engine.m_lock);
        m_engine.m_busy = false;
        m_engine.m_process.reset();
    }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    bool held() const { return m_held; }

private:
    QwenImageEngine &m_engine;
    bool m_held = false;
};

QwenImageEngine::QwenImageEngine(Settings settings) : m_settings(std::move(settings))
{
}

QwenImageEngine::~QwenImageEngine() = default;

void QwenImageEngine::cancel()
{
    std::lock_guard lock(m_lock);
    // With no render in progress the request is dropped, not saved for the next one.
    if (!m_busy)
        return;
    // The flag covers the time before the worker exists, while files are checked or the engine is
    // probed: run() reads it under the same lock before it publishes the process. Once m_process
    // is set, the process is terminated as well.
    m_cancelRequested = true;
    if (m_process)
        m_process->terminate(m_settings.cancelGracePeriod);
}

bool QwenImageEngine::isRendering() const
{
    std::lock_guard lock(m_lock);
    // True from the moment the claim is taken, so the checks before the worker starts count as
    // rendering too.
    return m_busy;
}

Expected<QwenImageGenerationResult, QwenFailure>
QwenImageEngine::generate(const ValidatedQwenImageRequest &request, QwenImageVariant variant,
                          const QString &executable, const ResolvedFiles &files, const QString &outputFolder,
                          const PhaseHandler &onPhase, std::stop_token stop)
{
    // A stop seen here or at the start of run() gives QwenTaskCancelled, while cancel() leads to
    // the engine error of kind cancelled; callers have to handle both.
    if (stop.stop_requested())
        return unexpected(QwenFailure(QwenTaskCancelled{}));
    // Declared before the OutputFile, so it is destroyed after it: the old image is already
    // removed when the engine becomes free for the next render.
    Claim claim(*this);
    if (!claim.held())
        return unexpected(
            QwenFailure(QwenImageEngineError::generationFailed("A Qwen render is already running.")));
    const QwenWeightCatalogue &catalogue = m_settings.catalogue;
    // The qwenTurbo mode has a transformer file of its own. The turbo mode keeps the variant's
    // ordinary transformer and adds an adapter, which is checked further down.
    const QwenImageFile transformerRow = request.mode == QwenGenerationMode::qwenTurbo
                                             ? catalogue.qwenTurboFile(variant)
                                             : catalogue.transformerFile(variant);
    if (auto checked = checkInstallation(executable, {{files.transformer, transformerRow},
                                                      {files.textEncoder, catalogue.textEncoderFile(variant)},
                                                      {files.vae, catalogue.vaeFile()}});
        !checked)
        return unexpected(checked.error());
    // The tiny VAE is required in addition to the full one, which has already been checked above.
    // An absent path is reported just like a file of the wrong size.
    if (request.fastDecode) {
        if (!files.tinyVAE)
            return unexpected(
                QwenFailure(QwenImageEngineError::modelCorrupted(catalogue.tinyVAEFile().filename)));
        if (auto checked = checkFile(*files.tinyVAE, catalogue.tinyVAEFile()); !checked)
            return unexpected(checked.error());
    }

    if (request.mode == QwenGenerationMode::turbo) {
        // Runs the worker once to get its help text, from which engineCapabilities decides whether
        // this build can take the adapter. It is done for this mode only, as it costs an extra
        // process start.
        const EngineProbe probe =
            probeEngine(executable, m_settings.temporaryFolder, m_settings.probeTimeLimit);
        if (!engineCapabilities(probe.help)) {
            return unexpected(
                QwenFailure(QwenImageEngineError::engineIncompatible(QCoreApplication::translate(
                    "vm::QwenImageEngine", "Turbo requires the split-MLP LoRA engine update."))));
        }
        if (!files.turboAdapter) {
            return unexpected(QwenFailure(
                QwenImageEngineError::generationFailed("Download the Turbo adapter in Models first.")));
        }
        const QwenImageFile &adapter = catalogue.turboAdapterFile();
        // Unlike the other weights, the adapter is also read in full for its SHA-256 when the
        // catalogue gives one, so this step takes time on each turbo render.
        if (auto verified = QwenFileDownloader::verifyDownloadedFile(*files.turboAdapter,
                                                                     adapter.expectedBytes, adapter.sha256);
            !verified)
            return unexpected(verified.error());
    }

    // The projector is needed only when there are reference pictures, so a render without them
    // works when it is not installed.
    if (!request.referenceImagePaths.isEmpty()) {
        const QwenImageFile &projector = catalogue.mmprojFile();
        if (!files.mmproj || !checkFile(*files.mmproj, projector))
            return unexpected(QwenFailure(QwenImageEngineError::modelCorrupted(projector.filename)));
        // Checked again here, as a file may have been replaced since it was attached: the worker
        // would wait for ever on a FIFO and read a device without end.
        for (const QString &reference : request.referenceImagePaths)
            if (!isRegularFile(reference))
                return unexpected(QwenFailure(QwenImageEngineError::generationFailed(
                    QCoreApplication::translate(
                        "vm::QwenImageEngine",
                        "The reference image %1 is not a picture file. Remove it and add the "
                        "picture again.")
                        .arg(QFileInfo(reference).fileName()))));
    }

    if (auto made = makePrivateFolder(outputFolder); !made)
        return unexpected(made.error());
    OutputFile output(qwenOutputPath(outputFolder));
    // Can refuse the request; that error is returned before any worker has been started.
    auto invocation = makeQwenArguments(executable, request, files, output.path());
    if (!invocation)
        return unexpected(QwenFailure(invocation.error()));

    qCInfo(log()).noquote() << "[QwenImage] Backend: stable-diffusion.cpp · CPU";
    qCInfo(log()).noquote() << QString("[QwenImage] Variant: %1 canvas: %2x%3 steps: %4")
                                   .arg(QString::fromLatin1(rawValue(variant).data(),
                                                            rawValue(variant).size()))
                                   .arg(request.width)
                                   .arg(request.height)
                                   .arg(request.steps);

    // The clock starts after the checks, the probe and the adapter's digest, so the elapsed time
    // covers the worker plus reading and decoding its image.
    const auto start = Clock::now();
    if (auto ran = run(*invocation, onPhase, stop); !ran)
        return unexpected(ran.error());
    auto image = readOutput(output.path(), request.width, request.height);
    if (!image)
        return unexpected(image.error());
    const double elapsed = secondsSince(start);
    qCInfo(log()).noquote() << QString("[QwenImage] Completed in %1s").arg(elapsed, 0, 'f', 6);

    QwenImageGenerationResult result;
    result.imageData = tagImageDataWithProvenance(image->bytes);
    result.seed = request.seed;
    result.elapsed = elapsed;
    result.width = image->width;
    result.height = image->height;
    result.variant = variant;
    result.hasAlphaChannel = image->hasAlphaChannel;
    return result;
}

Expected<FastImageResult, QwenFailure>
QwenImageEngine::generateFast(const FastImageRequest &request, const QString &executable,
                              const FastFiles &files, const QString &outputFolder,
                              const PhaseHandler &onPhase, std::stop_token stop)
{
    if (stop.stop_requested())
        return unexpected(QwenFailure(QwenTaskCancelled{}));
    // Uses the same claim as generate(), so the two kinds of render exclude each other on one
    // engine.
    Claim claim(*this);
    if (!claim.held())
        return unexpected(
            QwenFailure(QwenImageEngineError::generationFailed("A render is already running.")));
    const FastImageCatalogue &catalogue = m_settings.fastCatalogue;
    if (auto checked =
            checkInstallation(executable, {{files.diffusion, catalogue.diffusionFile(request.model())},
                                           {files.textEncoder, catalogue.textEncoderFile()},
                                           {files.vae, catalogue.vaeFile(request.model())}});
        !checked)
        return unexpected(checked.error());

    if (auto made = makePrivateFolder(outputFolder); !made)
        return unexpected(made.error());
    OutputFile output(fastOutputPath(outputFolder));
    const std::string_view model = rawValue(request.model());
    qCInfo(log()).noquote() << QString("[FastImage] %1 %2x%3 steps: %4")
                                   .arg(QString::fromLatin1(model.data(), model.size()))
                                   .arg(request.width())
                                   .arg(request.height())
                                   .arg(request.steps());

    const auto start = Clock::now();
    if (auto ran = run(makeFastArguments(executable, request, files, output.path()), onPhase, stop); !ran)
        return unexpected(ran.error());
    auto image = readOutput(output.path(), request.width(), request.height());
    if (!image)
        return unexpected(image.error());

    FastImageResult result;
    result.imageData = tagImageDataWithProvenance(image->bytes);
    result.seed = request.seed();
    // Taken after the provenance tagging, so that step is included here, whereas generate() stops
    // its clock before it.
    result.elapsed = secondsSince(start);
    result.width = image->width;
    result.height = image->height;
    return result;
}

// Runs the worker to its end and turns the way it ended into a result. The caller must hold the
// Claim, which resets the cancel flag read here. Success means only that the process exited well;
// whether it left a usable picture is decided by readOutput().
Status<QwenFailure> QwenImageEngine::run(const Invocation &invocation, const PhaseHandler &onPhase,
                                         std::stop_token stop)
{
    if (stop.stop_requested())
        return unexpected(QwenFailure(QwenTaskCancelled{}));

    ProcessSpec spec;
    spec.program = invocation.executable;
    spec.arguments = invocation.arguments;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Hugging Face client libraries take this variable as an order to make no network calls.
    environment.insert("HF_HUB_OFFLINE", "1");
    spec.environment = environment;
    // The worker's own folder is the private output folder, so that any relative path it is
    // handed (a LoRA tag in a prompt, say) resolves there and not in the application's.
    spec.workingFolder = QFileInfo(invocation.outputPath).path();

    // Log and mapper are shared with the output handler, which captures its own references and so
    // does not depend on this function's locals.
    auto log = std::make_shared<BoundedLog>(logCapacity);
    auto mapper = std::make_shared<QwenProgressMapper>();
    auto process = std::make_shared<ChildProcess>(spec);
    {
        std::lock_guard lock(m_lock);
        // Checking the flag and publishing the process under one lock leaves no gap: a cancel
        // arrives either before, and is seen here, or after, and finds m_process to terminate.
        if (m_cancelRequested)
            return unexpected(QwenFailure(engineError(QwenImageEngineError::Kind::cancelled)));
        m_process = process;
    }
    const auto started = process->start([log, mapper, onPhase](const QString &chunk) {
        log->append(chunk);
        if (const auto phase = mapper->update(chunk); phase && onPhase)
            onPhase(*phase);
    });
    if (!started) {
        std::lock_guard lock(m_lock);
        m_process.reset();
        // A cancel can also land between publishing the process and starting it; the launch then
        // fails with kind cancelled and is reported as a cancel, not as a system error.
        if (started.error().kind == ProcessLaunchError::Kind::cancelled)
            return unexpected(QwenFailure(engineError(QwenImageEngineError::Kind::cancelled)));
        return unexpected(QwenFailure(QwenSystemError{started.error().description}));
    }

    // Returns only once the worker's last output has been read into the log.
    const ProcessExit exit = process->wait();
    {
        std::lock_guard lock(m_lock);
        m_process.reset();
    }
    // Written as vm::log() because the local variable log hides the function of that name.
    qCInfo(vm::log()).noquote() << QString("[QwenImage] Worker exited: status %1").arg(exit.status);

    if (exit.succeeded())
        return Ok{};
    // Only a stop this engine asked for is a cancel; a worker killed by the system (out of
    // memory) or by a crash is a failure the user needs to hear about.
    if (exit.terminateRequested)
        return unexpected(QwenFailure(engineError(QwenImageEngineError::Kind::cancelled)));
    // Reached only for real failures. The most specific explanation wins: a message recognised in
    // the last output, then the signal, then the raw output, and last the bare status, for example
    // "exit 3" for a silent worker.
    const QString tail = log->tail(failureTailLength);
    if (auto classified = classifyWorkerFailure(tail))
        return unexpected(QwenFailure(*classified));
    if (exit.signalled) {
        // The worker always prints something, so the signal is named before its last words.
        const QString signal = describeSignal(exit.status);
        const QString ended =
            killedFromOutside(exit)
                ? QCoreApplication::translate("vm::QwenImageEngine",
                                              "%1, as the system sends when it runs out of memory")
                      .arg(signal)
                : signal;
        // The two-argument arg() fills both places in one pass, so a "%2" that happens to stand in
        // the first text is not replaced by the second.
        return unexpected(QwenFailure(QwenImageEngineError::workerCrashed(
            tail.isEmpty() ? ended
                           : QCoreApplication::translate("vm::QwenImageEngine", "%1. Last output: %2")
                                 .arg(ended, tail))));
    }
    if (!tail.isEmpty())
        return unexpected(QwenFailure(QwenImageEngineError::workerCrashed(tail)));
    return unexpected(QwenFailure(QwenImageEngineError::workerCrashed(QString("exit %1").arg(exit.status))));
}

Expected<QwenImageEngine::Image, QwenFailure>
QwenImageEngine::readOutput(const QString &path, std::int64_t width, std::int64_t height) const
{
    QFile file(path);
    QByteArray bytes;
    // A file that cannot be opened leaves bytes empty, so a worker that exits well without writing
    // a picture is reported as emptyOutput, the same as a file of zero length.
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (bytes.isEmpty())
        return unexpected(QwenFailure(engineError(QwenImageEngineError::Kind::emptyOutput)));

    // The buffer reads from bytes in place, so the array must stay alive and unchanged until
    // decoding is done.
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    const QImage decoded = reader.read();
    if (decoded.isNull())
        return unexpected(QwenFailure(engineError(QwenImageEngineError::Kind::decodingFailed)));

    Image image;
    // Needs the PNG header, so it has to run before bytes is moved into the result.
    image.hasAlphaChannel = pngHasVisibleAlpha(bytes, decoded);
    image.bytes = std::move(bytes);
    // The size reported is that of the decoded picture, which may differ from the size requested.
    image.width = decoded.width() > 0 ? decoded.width() : width;
    image.height = decoded.height() > 0 ? decoded.height() : height;
    return image;
}

} // namespace vm
