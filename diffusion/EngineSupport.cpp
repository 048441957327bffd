/*
 * Supplies what an engine needs around the model itself: a folder and free-space check before a
 * download, progress relays, memory limits, and the loop that drives a denoising iterator to its
 * final latents. Refusals and cancellation come back as ImageEngineFailure values, so callers test
 * a result instead of catching. The loop passes the decoder through to its result, so the latents
 * travel with what decodes them.
 */
#include "diffusion/EngineSupport.h"
#include <QCoreApplication>

#include "diffusion/nebulith/ModelFactory.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "platform/Log.h"
#include "tensor/Memory.h"

namespace vm::engine_detail {

namespace {

constexpr std::uint64_t bytesPerGB = std::uint64_t{1} << 30;

} // namespace

QString repositoryFolder(const HubClient &hub, const nebulith::StableDiffusionConfiguration &configuration)
{
    auto folder = hub.localFolder(QString::fromStdString(configuration.id));
    return folder ? folder.value() : hub.downloadRoot();
}

Status<ImageEngineFailure> checkFreeSpace(ModelPreset preset, const QString &destination,
                                          const FreeSpaceProvider &freeSpace)
{
    auto available = freeSpace.availableBytes(destination);
    if (!available)
        return unexpected(available.error());
    // A negative figure is raised to 0 first, because the cast to unsigned would turn -1 into an
    // enormous amount of free space.
    const std::uint64_t availableBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, available.value().value_or(0)));
    // The download, and the copies of its weights the first load keeps beside it.
    const nebulith::PresetSettings settings = nebulith::presetSettings(preset);
    const std::uint64_t need =
        settings.requiredFreeBytes + nebulith::preparedWeightsBytes(settings.architecture);
    if (availableBytes >= need)
        return Ok{};
    // The need rounds up and the available space rounds down, so a refusal never shows two equal
    // figures: needing 7.2 GB with 7.1 GB free reads as 8 and 7.
    const auto requiredGB = static_cast<std::int64_t>((need + bytesPerGB - 1) / bytesPerGB);
    const auto availableGB = static_cast<std::int64_t>(availableBytes / bytesPerGB);
    return unexpected(ImageGenerationEngineError::insufficientStorage(requiredGB, availableGB));
}

void report(const PrepareProgressHandler &progress, const PrepareProgress &value)
{
    // Callers may pass an empty handler; calling an empty std::function would throw.
    if (progress)
        progress(value);
}

HubProgressHandler downloadReporter(const PrepareProgressHandler &progress)
{
    return [progress](const HubProgress &hubProgress) {
        report(progress, PrepareProgress::downloading(hubProgress.fraction, hubProgress.bytesPerSecond));
    };
}

void applyRuntimePlan(const ModelRuntimePlan &plan)
{
    tensor::setCacheLimit(plan.cacheLimitBytes);
    tensor::setMemoryLimit(plan.memoryLimitBytes);
}

QString downloadExceptionText(std::exception_ptr exception)
{
    try {
        // Rethrowing is the way to reach the exception's type. A null pointer must not be
        // rethrown, so it falls through to the unknown-type text below, as does anything not
        // derived from std::exception.
        if (exception)
            std::rethrow_exception(exception);
    } catch (const std::exception &error) {
        qCWarning(vm::log) << "the model download failed:" << error.what();
        return QCoreApplication::translate("vm::EngineSupport",
                                           "The download stopped because of an internal error.");
    } catch (...) {
    }
    qCWarning(vm::log) << "the model download failed with an exception of unknown type";
    return QCoreApplication::translate("vm::EngineSupport",
                                       "The download stopped because of an internal error.");
}

ImageEngineFailure toFailure(const nebulith::ModelContainerCreationError &error)
{
    return std::visit([](const auto &failure) { return ImageEngineFailure(failure); }, error);
}

Expected<DenoisedLatents, ImageEngineFailure> runDenoisingLoop(nebulith::DenoiseIterator &iterator,
                                                               nebulith::DetachedDecoder decoder,
                                                               const CancellationFlag &flag,
                                                               std::stop_token stop, std::int64_t total,
                                                               const StepProgressHandler &progress)
{
    std::optional<tensor::Array> latents = iterator.next();
    if (!latents)
        return unexpected(ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::emptyOutput));
    std::int64_t step = 0;
    tensor::Array last;
    while (latents) {
        // Read once per fetched step, before its evaluation. After the last step the loop ends
        // without another check, so a cancel during the report of step 4 of 4 still returns the
        // latents.
        if (flag.isCancelled() || stop.stop_requested())
            return unexpected(ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::cancelled));
        // Evaluated before the count and the report, so a report of step 3 means three steps have
        // been computed.
        tensor::eval(*latents);
        ++step;
        if (progress)
            progress(step, total);
        last = std::move(*latents);
        latents = iterator.next();
    }
    return DenoisedLatents{std::move(decoder), std::move(last)};
}

} // namespace vm::engine_detail
