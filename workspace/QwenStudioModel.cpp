/*
 * Runs Qwen image renders for one workspace: it holds the settings of the next render, decides
 * whether they can run on this machine, and carries a render from request to history record. The
 * memory estimate, the installed check and the fast decode answer are computed from the settings
 * and the library on demand, and the run gate builds on them. A render freezes the settings into
 * one validated request, generates off the thread, saves the record and only then shows the
 * result. Each path through a render ends in one of the base class's finish calls.
 */
#include "workspace/QwenStudioModel.h"

#include "core/PromptAgeGuard.h"
#include "core/SeedText.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QVariant>

#include <cmath>

namespace vm {

namespace {

constexpr double gib = 1073741824.0;
// 24 × 1073741824 bytes. The comparisons with these limits are inclusive, so a machine with
// exactly 24 GiB already reaches the higher step.
constexpr std::int64_t memory24GiB = 25769803776;
constexpr std::int64_t memory32GiB = 34359738368;

// The INI file gives a stored boolean back as the text "true" or "false"; a value assigned in
// this run may still be a real boolean.
std::optional<bool> storedBoolean(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        if (value.toString() == QLatin1String("true"))
            return true;
        if (value.toString() == QLatin1String("false"))
            return false;
    }
    // A missing key or any other text, "True" included, counts as nothing stored, and the caller's
    // default applies.
    return std::nullopt;
}

// Fills only what the caller left unset, so explicit options win over the services. findsWorker is
// switched on only together with the default engine; a caller who names an engine keeps the value
// they passed.
QwenImageLibrary::Options libraryOptions(QwenImageLibrary::Options options,
                                         const WorkerStudioModel::Services &services)
{
    if (options.applicationSupport.isEmpty())
        options.applicationSupport = services.paths.applicationSupport;
    if (!options.settings)
        options.settings = services.settings;
    if (options.temporaryFolder.isEmpty())
        options.temporaryFolder = services.paths.temporary;
    if (!options.bundledEngine) {
        options.bundledEngine = QwenImageLibrary::defaultBundledEngine();
        options.findsWorker = true;
    }
    return options;
}

// Overwrites any catalogue in the engine's settings with the library's, so both describe the same
// weight files.
QwenImageEngine::Settings engineSettings(QwenImageEngine::Settings settings,
                                         const QwenWeightCatalogue &catalogue)
{
    settings.catalogue = catalogue;
    return settings;
}

} // namespace

// Keeps 2.5 GB free as a hard margin and 4.5 GB as a comfortable one. With 16 GB available, a need
// up to 11.5 fits, above that up to 13.5 is tight, and anything more exceeds.
MemoryFitRating rateMemoryNeed(double needGB, double availableGB)
{
    if (availableGB - 2.5 < needGB)
        return MemoryFitRating::exceeds;
    if (availableGB - 4.5 < needGB)
        return MemoryFitRating::tight;
    return MemoryFitRating::fits;
}

// The first choice when no variant is stored; the largest threshold has to be tested first,
// because 32 GiB also passes the 24 GiB test.
QwenImageVariant variantForMemory(std::int64_t physicalMemoryBytes)
{
    if (physicalMemoryBytes >= memory32GiB)
        return QwenImageVariant::q8_0;
    if (physicalMemoryBytes >= memory24GiB)
        return QwenImageVariant::q6K;
    return QwenImageVariant::q4K;
}

std::int64_t canvasSide(QwenImageProfile profile, std::int64_t physicalMemoryBytes)
{
    switch (profile) {
    case QwenImageProfile::fast:
        return 768;
    case QwenImageProfile::balanced:
        return 1024;
    case QwenImageProfile::quality:
        // Below 32 GiB the quality profile has the same canvas as balanced. Doubling the side to
        // 2048 quadruples the pixels, which memoryFit() counts as 4 GB instead of 1.
        return physicalMemoryBytes >= memory32GiB ? 2048 : 1024;
    }
    return 1024;
}

// The base class gets copies of the services and the catalogue, because options.library is moved
// from only afterwards, when the library is made.
QwenStudioModel::QwenStudioModel(Services services, Options options, QObject *parent)
    : WorkerStudioModel(services, engineSettings(options.engine, options.library.catalogue),
                        defaultSteps(QwenImageProfile::balanced), parent)
{
    m_fastDecode = storedBoolean(settings().value(qwenFastDecodeKey)).value_or(true);
    m_library =
        std::make_unique<QwenImageLibrary>(libraryOptions(std::move(options.library), this->services()));
    const auto storedVariant =
        qwenImageVariantFromRawValue(settings().string(qwenSelectedVariantKey).toStdString());
    // An unknown stored name is treated like a missing one: the variant then follows the machine's
    // memory. Nothing is written back, so the default stays open until a variant is set.
    m_selectedVariant = storedVariant.value_or(variantForMemory(hardwareProfile().physicalMemoryBytes));
    for (auto input :
         {&QwenStudioModel::negativePromptChanged, &QwenStudioModel::guidanceChanged,
          &QwenStudioModel::modeChanged, &QwenStudioModel::profileChanged,
          &QwenStudioModel::referenceImageURLsChanged, &QwenStudioModel::transparentBackgroundChanged,
          &QwenStudioModel::fastDecodeChanged, &QwenStudioModel::selectedVariantChanged})
        clearFailureOnChange(input);
    derived().add(
        this, [this] { return canvasSide(); }, &QwenStudioModel::canvasSideChanged);
    // The estimate reads the library's catalogue, so m_library has to exist before this getter can
    // run.
    derived().add(
        this, [this] { return memoryFit(); }, &QwenStudioModel::memoryFitChanged);
    derived().add(
        this, [this] { return isInstalled(); }, &QwenStudioModel::isInstalledChanged);
    derived().add(
        this, [this] { return usesFastDecode(); }, &QwenStudioModel::usesFastDecodeChanged);
    watch(m_library.get());
    // Comes last, when the library, the stored choices and the derived values are all in place.
    finishConstruction();
}

QwenStudioModel::~QwenStudioModel() = default;

// Like the other setters here, returns before the signal when nothing changes, so a control that
// writes back the value it was just given starts no loop.
void QwenStudioModel::setNegativePrompt(const QString &negativePrompt)
{
    if (m_negativePrompt == negativePrompt)
        return;
    m_negativePrompt = negativePrompt;
    emit negativePromptChanged();
}

void QwenStudioModel::setGuidance(float guidance)
{
    if (m_guidance == guidance)
        return;
    m_guidance = guidance;
    emit guidanceChanged();
}

void QwenStudioModel::setMode(QwenGenerationMode mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

void QwenStudioModel::setProfile(QwenImageProfile profile)
{
    if (m_profile != profile) {
        m_profile = profile;
        // Directly connected listeners run before setSteps() below and still see the old step
        // count.
        emit profileChanged();
    }
    // A hand-set step count gives way whenever a profile is chosen, the same one included.
    setSteps(defaultSteps(profile));
}

void QwenStudioModel::setTransparentBackground(bool transparent)
{
    if (m_transparentBackground == transparent)
        return;
    m_transparentBackground = transparent;
    emit transparentBackgroundChanged();
}

// Stores the choice before comparing, so picking the value already shown also turns a default into
// a stored choice.
void QwenStudioModel::setFastDecode(bool fastDecode)
{
    settings().setValue(qwenFastDecodeKey, fastDecode);
    if (m_fastDecode == fastDecode)
        return;
    m_fastDecode = fastDecode;
    emit fastDecodeChanged();
}

void QwenStudioModel::setSelectedVariant(QwenImageVariant variant)
{
    // Written even when the variant is unchanged: a variant that came from the memory size becomes
    // a fixed choice that the next start reads back.
    settings().setValue(qwenSelectedVariantKey, QString::fromLatin1(rawValue(variant)));
    if (m_selectedVariant == variant)
        return;
    m_selectedVariant = variant;
    emit selectedVariantChanged();
}

// Order counts in the comparison, so the same paths rearranged are a change. The number of
// references is not limited here; canGenerate() checks it.
void QwenStudioModel::setReferenceImageURLs(QStringList urls)
{
    if (m_referenceImageURLs == urls)
        return;
    m_referenceImageURLs = std::move(urls);
    emit referenceImageURLsChanged();
}

void QwenStudioModel::setCurrentResult(std::optional<QwenImageGenerationResult> result)
{
    if (m_currentResult == result)
        return;
    m_currentResult = std::move(result);
    emit currentResultChanged();
}

void QwenStudioModel::setGenerationStartedAt(std::optional<Timestamp> startedAt)
{
    if (m_generationStartedAt == startedAt)
        return;
    m_generationStartedAt = startedAt;
    emit generationStartedAtChanged();
}

std::int64_t QwenStudioModel::canvasSide() const
{
    // The qualifier is needed, as the member of the same name hides the free function.
    return vm::canvasSide(m_profile, hardwareProfile().physicalMemoryBytes);
}

QwenMemoryEstimate QwenStudioModel::memoryFit() const
{
    const auto side = static_cast<double>(canvasSide());
    const auto weights = static_cast<double>(m_library->catalogue().totalBytes(m_selectedVariant));
    // The Qwen Turbo weights replace the transformer, so they are not counted on top.
    const double adapter =
        m_mode == QwenGenerationMode::turbo
            ? static_cast<double>(m_library->catalogue().turboAdapterFile().expectedBytes) / gib + 0.5
            : 0.0;
    // One GB for each 1024 × 1024 pixels, plus the weights with 1.5 on top, plus the adapter. At a
    // side of 1024 with 12 GiB of weights and no adapter this gives 1 + 13.5 = 14.5, which exceeds
    // 16 GB (limit 13.5) but fits 24 GB (limit 19.5).
    const double need = side * side / 1048576.0 + (weights / gib + 1.5) + adapter;
    const auto available = static_cast<double>(memoryGB());
    return {rateMemoryNeed(need, available), need, available};
}

// No mode counts as installed without a ready engine. Qwen Turbo has a check of its own and does
// not ask for the variant's base files, while turbo needs those files, the adapter and an engine
// that supports it.
bool QwenStudioModel::isInstalled() const
{
    if (!m_library->engineStatus().is(QwenEngineStatus::Kind::ready))
        return false;
    const bool variantInstalled = m_library->state(m_selectedVariant).is(QwenDownloadState::Kind::installed);
    switch (m_mode) {
    case QwenGenerationMode::base:
        return variantInstalled;
    case QwenGenerationMode::qwenTurbo:
        return m_library->isQwenTurboInstalled(m_selectedVariant);
    case QwenGenerationMode::turbo:
        return variantInstalled && m_library->turboState().is(QwenDownloadState::Kind::installed) &&
               m_library->engineSupportsTurbo();
    }
    return false;
}

bool QwenStudioModel::canGenerate() const
{
    if (!isFreeToRender() || !isInstalled() || m_library->isDownloading())
        return false;
    // A tight fit still passes; only an exceeded one closes the gate.
    if (memoryFit().rating == MemoryFitRating::exceeds)
        return false;
    // setMode() does not trim the list, so switching to a mode with a lower maximum can leave too
    // many references. The gate then stays closed until some are removed.
    if (m_referenceImageURLs.size() > maximumReferenceImages(m_mode))
        return false;
    if (trimmedText(prompt()).isEmpty() || PromptAgeGuard::matchedPattern(prompt()))
        return false;
    // Reference images are read through the vision projector.
    return m_referenceImageURLs.isEmpty() || m_library->mmprojInstalled();
}

// The effective answer, not the stored wish: a reference image or a missing decoder file turns it
// off while m_fastDecode stays as set, so the wish applies again once the obstacle is gone.
bool QwenStudioModel::usesFastDecode() const
{
    return m_fastDecode &&
           m_library->extraState(m_library->catalogue().tinyVAEFile())
               .is(QwenDownloadState::Kind::installed) &&
           m_referenceImageURLs.isEmpty();
}

// Without a readable seed each call draws again, so two calls can describe different images. A
// render therefore calls this once and passes the validated copy along.
QwenImageGenerationRequest QwenStudioModel::makeRequest() const
{
    QwenImageGenerationRequest request;
    request.prompt = prompt();
    request.negativePrompt = m_negativePrompt;
    request.width = canvasSide();
    request.height = canvasSide();
    request.steps = steps();
    request.guidance = m_guidance;
    // An untyped or unreadable seed is drawn here rather than by validation, so that the source
    // of randomness stays the model's.
    request.seed = parseDecimalSeed(trimmedText(seedText())).value_or(randomSeed());
    request.referenceImagePaths = m_referenceImageURLs;
    request.transparentBackground = m_transparentBackground;
    request.mode = m_mode;
    // Takes the effective answer, so resolvedFiles() is asked for the small decoder only when its
    // file was installed.
    request.fastDecode = usesFastDecode();
    return request;
}

// Mode and fast decode come from the request, not from the model's fields, so the files match what
// the engine is told to do.
QwenImageEngine::ResolvedFiles QwenStudioModel::resolvedFiles(const ValidatedQwenImageRequest &request,
                                                              QwenImageVariant variant) const
{
    const QwenWeightCatalogue &catalogue = m_library->catalogue();
    const auto inFolder = [this](const QwenImageFile &file) { return m_library->localPath(file); };
    QwenImageEngine::ResolvedFiles files;
    // Qwen Turbo swaps the transformer file for its own, whereas turbo keeps the variant's
    // transformer and adds an adapter further down.
    files.transformer =
        inFolder(request.mode == QwenGenerationMode::qwenTurbo ? catalogue.qwenTurboFile(variant)
                                                               : catalogue.transformerFile(variant));
    files.textEncoder = inFolder(catalogue.textEncoderFile(variant));
    files.vae = inFolder(catalogue.vaeFile());
    // The projector goes along whenever it is installed, with or without reference images.
    if (m_library->mmprojInstalled())
        files.mmproj = inFolder(catalogue.mmprojFile());
    if (request.mode == QwenGenerationMode::turbo)
        files.turboAdapter = inFolder(catalogue.turboAdapterFile());
    if (request.fastDecode)
        files.tinyVAE = inFolder(catalogue.tinyVAEFile());
    return files;
}

void QwenStudioModel::addReferenceImages()
{
    if (!services().fileDialogs)
        return;
    const std::optional<QStringList> chosen =
        services().fileDialogs->openFiles({FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp});
    if (!chosen)
        return;
    // The worker opens every reference: a FIFO would block it and a device flood it.
    QStringList files = *chosen;
    files.removeIf([](const QString &path) { return !isRegularFile(path); });
    const qsizetype room = maximumReferenceImages(m_mode) - m_referenceImageURLs.size();
    // Room can be negative after a switch to a mode with a lower maximum, and mid() would read a
    // length of -1 as the whole list.
    if (room <= 0 || files.isEmpty())
        return;
    // Irregular files were dropped before the cut, so they use up no room. With room for two and
    // picks A, a FIFO, B and C, the list gains A and B.
    setReferenceImageURLs(m_referenceImageURLs + files.mid(0, room));
}

// Adding does not filter duplicates, so a path may be listed twice; all its entries go at once. A
// path that is not listed changes nothing and sends no signal.
void QwenStudioModel::removeReference(const QString &url)
{
    QStringList kept = m_referenceImageURLs;
    kept.removeAll(url);
    setReferenceImageURLs(std::move(kept));
}

void QwenStudioModel::exportImage()
{
    exportCurrentImage(QStringLiteral("Qwen Image 2.1.png"));
}

// Checks for a stop, an invalid request and too little memory before any state changes, then hands
// the work off. Every early return first ends the render through a finish call; a bare return
// would leave it open.
void QwenStudioModel::renderBody(RenderId render, std::stop_token stop)
{
    if (stop.stop_requested())
        return finishCancelled(render);

    // From here on the render uses this copy, so settings edited meanwhile affect neither the
    // image nor its record.
    const auto validated = makeRequest().validated();
    if (!validated)
        return finishFailed(render, refusalSentence(validated.error()));

    // The profile or variant may have changed since the run control was pressed.
    const QwenMemoryEstimate estimate = memoryFit();
    if (estimate.rating == MemoryFitRating::exceeds) {
        // Rounded up so that the message does not understate the need: 14.2 becomes 15. The
        // available figure is cut to whole GB.
        const auto required = static_cast<std::int64_t>(std::ceil(estimate.needGB));
        const auto available = static_cast<std::int64_t>(estimate.availableGB);
        return finishFailed(render, QwenImageEngineError::insufficientMemory(required, available).message());
    }

    setState(QwenGenerationState::of(QwenGenerationState::Kind::preparing));
    // Set only after the checks, so a refused render never shows a start time; renderEnded()
    // clears it.
    setGenerationStartedAt(now());
    startStepTiming();

    // One local copy serves both the file lookup and the engine call, so they cannot disagree
    // about the variant.
    const QwenImageVariant variant = m_selectedVariant;
    // The first closure's captures are evaluated here, before the work leaves this thread, so the
    // paths and the executable are fixed at the start. The second closure receives the outcome and
    // does touch the model.
    runOffThread(
        render,
        [engine = sharedEngine(), request = *validated, variant, executable = m_library->installedEngine(),
         files = resolvedFiles(*validated, variant),
         output = workerOutputFolder(QStringLiteral("Vellumark-Qwen")), onPhase = phaseHandler(render),
         stop] { return engine->generate(request, variant, executable, files, output, onPhase, stop); },
        [this, render, stop,
         request = *validated](const Expected<QwenImageGenerationResult, QwenFailure> &result) {
            if (!result)
                return finishFailure(render, result.error());
            // A cancel that came while the worker ran drops the image; nothing is written.
            if (stop.stop_requested())
                return finishCancelled(render);
            const QwenEngineStatus &status = m_library->engineStatus();
            // The commit is read after the render and kept only while the engine is ready;
            // otherwise the metadata is made without one.
            const std::optional<QString> commit = status.is(QwenEngineStatus::Kind::ready)
                                                      ? std::optional<QString>(status.commit)
                                                      : std::nullopt;
            HistoryStore::Request record;
            record.prompt = request.prompt;
            record.negativePrompt = request.negativePrompt;
            // Seed and size are recorded as the engine reports them, the other settings as they
            // were requested.
            record.seed = result->seed;
            record.steps = request.steps;
            record.guidance = request.guidance;
            record.width = result->width;
            record.height = result->height;
            record.modelRepositoryID = QStringLiteral("Qwen/Qwen-Image-2.1");
            record.qwenMetadata =
                makeQwenGenerationMetadata(request, *result, commit, m_library->catalogue());
            // The continuation holds its own copies of the request and the result, because
            // `result` is only a reference passed to this callback. The image is shown from there,
            // after the record has been saved.
            saveRecord(render, result->imageData, std::move(record),
                       [this, render, request, rendered = *result](const GenerationRecord &saved) {
                           notifyRecordSaved(saved);
                           completeRender(render, request, rendered);
                       });
        });
}

// Puts the picture and its details in place before finishCompleted(), so whoever reacts to the end
// of the render finds the new result. The verification goes to the variant named in the result,
// since the selection may have moved on during the render.
void QwenStudioModel::completeRender(RenderId render, const ValidatedQwenImageRequest &request,
                                     const QwenImageGenerationResult &result)
{
    setCurrentImageData(result.imageData);
    setCurrentResult(result);
    // Only a base render proves the variant's own weights.
    if (request.mode == QwenGenerationMode::base)
        m_library->recordRenderVerification(result.variant);
    finishCompleted(render);
}

// Clears the start time for every kind of ending; a render refused before it was set makes this a
// silent no-op.
void QwenStudioModel::renderEnded()
{
    setGenerationStartedAt(std::nullopt);
}

} // namespace vm
