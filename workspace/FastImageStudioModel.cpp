/*
 * Prepares and runs one Fast DiT render from the chosen canvas, model, prompt and seed. The
 * constructor joins this model's own weight library with the engine library it is given, restores
 * the remembered model and registers the values derived from both. renderBody() checks the
 * request, hands copies to a thread and ends the render as failed or cancelled, or saves the
 * record first and shows the picture once that is done.
 */
#include "workspace/FastImageStudioModel.h"

#include "core/PromptAgeGuard.h"
#include "core/SeedText.h"

namespace vm {

namespace {

// A folder set by the caller is kept; an empty one falls back to the path of the services.
FastImageLibrary::Options libraryOptions(FastImageLibrary::Options options,
                                         const WorkerStudioModel::Services &services)
{
    if (options.applicationSupport.isEmpty())
        options.applicationSupport = services.paths.applicationSupport;
    return options;
}

// Overwrites both catalogues whatever the caller set. It takes the library's options and not the
// library, because it runs for the base class constructor, when m_library does not exist yet.
QwenImageEngine::Settings engineSettings(QwenImageEngine::Settings settings,
                                         const QwenImageLibrary &engineLibrary,
                                         const FastImageLibrary::Options &library)
{
    settings.catalogue = engineLibrary.catalogue();
    settings.fastCatalogue = library.catalogue;
    return settings;
}

} // namespace

FastImageStudioModel::FastImageStudioModel(QwenImageLibrary &engineLibrary, Services services,
                                           Options options, QObject *parent)
    : WorkerStudioModel(services, engineSettings(options.engine, engineLibrary, options.library),
                        defaultSteps(FastImageModel::zImageTurbo), parent),
      m_engineLibrary(engineLibrary)
{
    // The constructor parameter hides the services() accessor, hence `this->`. options.library is
    // moved from here, after engineSettings() has read its catalogue.
    m_library =
        std::make_unique<FastImageLibrary>(libraryOptions(std::move(options.library), this->services()));
    // Anything but a stored "flux2Klein4B" starts on Z-Image Turbo; nothing is written back.
    if (settings().string(fastSelectedModelKey) == QLatin1String("flux2Klein4B")) {
        // Assigned directly, since setSelectedModel() would write the setting again. The steps
        // need their own call because the base class was given the Z-Image Turbo count.
        m_selectedModel = FastImageModel::flux2Klein4B;
        setSteps(defaultSteps(FastImageModel::flux2Klein4B));
    }
    clearFailureOnChange(&FastImageStudioModel::canvasPresetChanged);
    clearFailureOnChange(&FastImageStudioModel::selectedModelChanged);
    // This value and the next read m_library, so they are registered after it is created.
    derived().add(
        this, [this] { return memoryFit(); }, &FastImageStudioModel::memoryFitChanged);
    derived().add(
        this, [this] { return isInstalled(); }, &FastImageStudioModel::isInstalledChanged);
    // isInstalled() depends on the weights in one library and the worker in the other, so both are
    // watched.
    watch(m_library.get());
    watch(&m_engineLibrary);
    finishConstruction();
}

FastImageStudioModel::~FastImageStudioModel() = default;

void FastImageStudioModel::setCanvasPreset(FastImageCanvas canvas)
{
    if (m_canvasPreset == canvas)
        return;
    m_canvasPreset = canvas;
    emit canvasPresetChanged();
}

void FastImageStudioModel::setSelectedModel(FastImageModel model)
{
    settings().setValue(fastSelectedModelKey, QString::fromLatin1(rawValue(model)));
    if (m_selectedModel != model) {
        m_selectedModel = model;
        // Emitted before the steps change: a listener called directly still reads the previous
        // step count.
        emit selectedModelChanged();
    }
    // Choosing a model, the same one included, replaces a hand-set step count.
    setSteps(defaultSteps(model));
}

void FastImageStudioModel::setCurrentResult(std::optional<FastImageResult> result)
{
    if (m_currentResult == result)
        return;
    m_currentResult = std::move(result);
    emit currentResultChanged();
}

MemoryFitRating FastImageStudioModel::memoryFit() const
{
    // The `vm::` is needed, as the method of the same name hides the free function.
    return vm::memoryFit(m_selectedModel, width(m_canvasPreset), height(m_canvasPreset), memoryGB(),
                         m_library->catalogue());
}

bool FastImageStudioModel::isInstalled() const
{
    return m_library->state(m_selectedModel).is(QwenDownloadState::Kind::installed) &&
           m_engineLibrary.engineStatus().is(QwenEngineStatus::Kind::ready);
}

bool FastImageStudioModel::canGenerate() const
{
    if (!isFreeToRender() || !isInstalled() || m_library->isDownloading())
        return false;
    // Only a rating of exceeds blocks the render; a lesser warning leaves the choice to the user.
    if (memoryFit() == MemoryFitRating::exceeds)
        return false;
    return !trimmedText(prompt()).isEmpty() && !PromptAgeGuard::matchedPattern(prompt());
}

QwenImageEngine::FastFiles FastImageStudioModel::fastFiles(FastImageModel model) const
{
    const FastImageCatalogue &catalogue = m_library->catalogue();
    // The text encoder is looked up without a model, so both models use the same file.
    return {m_library->localPath(catalogue.diffusionFile(model)),
            m_library->localPath(catalogue.textEncoderFile()),
            m_library->localPath(catalogue.vaeFile(model))};
}

void FastImageStudioModel::exportImage()
{
    exportCurrentImage(displayName(m_selectedModel) + QStringLiteral(".png"));
}

void FastImageStudioModel::renderBody(RenderId render, std::stop_token stop)
{
    // No cancellation check here: the engine checks the stop request before the worker starts.
    // An untyped or unreadable seed is drawn by the model, so that its source stays injectable.
    const QString typedSeed = trimmedText(seedText());
    // The trimmed text itself is passed on, so " 42 " goes out as "42", while "abc" is replaced by
    // a drawn number.
    const QString seed = parseDecimalSeed(typedSeed) ? typedSeed : QString::number(randomSeed());
    const auto request = FastImageRequest::make(m_selectedModel, prompt(), width(m_canvasPreset),
                                                height(m_canvasPreset), steps(), seed);
    if (!request)
        return finishFailed(render, message(request.error())); // the Fast DiT limits, 1 to 50 steps

    // Timing starts after the request is accepted, so a refused one does not start it.
    startStepTiming();
    // The work captures values and not `this`. Changing the model or canvas during a render
    // therefore cannot alter the files or the request in use.
    runOffThread(
        render,
        [engine = sharedEngine(), request = *request, executable = m_engineLibrary.installedEngine(),
         files = fastFiles(request->model()), output = workerOutputFolder(QStringLiteral("Vellumark-Fast")),
         onPhase = phaseHandler(render),
         stop] { return engine->generateFast(request, executable, files, output, onPhase, stop); },
        [this, render, stop, request = *request](const Expected<FastImageResult, QwenFailure> &result) {
            if (!result)
                return finishFailure(render, result.error());
            // A picture that arrives after a stop request is dropped: it is neither saved nor
            // shown.
            if (stop.stop_requested())
                return finishCancelled(render);
            // Prompt, steps and model come from the captured request, as the fields on screen may
            // have changed meanwhile. Seed and size are those the engine reports.
            HistoryStore::Request record;
            record.prompt = request.prompt();
            record.seed = result->seed;
            record.steps = request.steps();
            record.guidance = 1.0F;
            record.width = result->width;
            record.height = result->height;
            record.modelRepositoryID = repositoryID(request.model());
            // The callback holds its own copy of the result, because the reference may be gone
            // when saving ends. Picture and result are set before the render is completed, so
            // whoever hears of the end finds them.
            saveRecord(render, result->imageData, std::move(record),
                       [this, render, rendered = *result](const GenerationRecord &saved) {
                           notifyRecordSaved(saved);
                           setCurrentImageData(rendered.imageData);
                           setCurrentResult(rendered);
                           finishCompleted(render);
                       });
        });
}

} // namespace vm
