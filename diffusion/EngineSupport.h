#pragma once

// Pieces shared by the two in-process engines: the preparation road, the denoising loop and the
// conversion of the layers' failures into the engines' error type.

#include "core/CancellationFlag.h"
#include "core/ModelPreset.h"
#include "core/ModelRuntimePlan.h"
#include "diffusion/FreeSpace.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/ImageGenerationEngineError.h"
#include "diffusion/nebulith/Generators.h"
#include "diffusion/nebulith/ModelContainer.h"
#include "diffusion/nebulith/PipelineFailure.h"
#include "platform/Async.h"
#include "platform/HubClient.h"
#include "tensor/Error.h"

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace vm::engine_detail {

// The cancellation of one engine operation: the flag the denoising loop polls, and a stop source
// that also reaches a download or a container build under way. Every prepare and run makes a
// new one, so a cancel aimed at an earlier operation never stops a later one.
struct OperationCancellation {
    SharedCancellationFlag flag = std::make_shared<CancellationFlag>();
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();

    void cancel() const
    {
        flag->cancel();
        stop->request_stop();
    }
    bool isCancelled() const { return flag->isCancelled(); }
};

// A stop token that fires when the caller's token or the operation's own cancellation fires.
class LinkedStop {
public:
    LinkedStop(std::stop_token caller, std::shared_ptr<std::stop_source> own)
        : m_own(std::move(own)), m_forward(std::move(caller), Forward{m_own})
    {
    }
    std::stop_token token() const { return m_own->get_token(); }

private:
    struct Forward {
        std::shared_ptr<std::stop_source> target;
        void operator()() const { target->request_stop(); }
    };
    std::shared_ptr<std::stop_source> m_own;
    std::stop_callback<Forward> m_forward;
};

// The folder the repository's files go to (the download root when the id is refused).
QString repositoryFolder(const HubClient &hub, const nebulith::StableDiffusionConfiguration &configuration);

// insufficientStorage when the volume of `destination` holds fewer bytes than the preset needs;
// the query's own error unchanged; a volume without a figure counts as empty.
Status<ImageEngineFailure> checkFreeSpace(ModelPreset preset, const QString &destination,
                                          const FreeSpaceProvider &freeSpace);

// Turns the hub client's reports into downloading reports.
HubProgressHandler downloadReporter(const PrepareProgressHandler &progress);

void report(const PrepareProgressHandler &progress, const PrepareProgress &value);

// The array layer's cache limit, then its memory limit, from the plan.
void applyRuntimePlan(const ModelRuntimePlan &plan);

// Runs `work` on a thread of its own and waits for its result (or its exception), so that
// loading a model does not run on (and deepen the stack of) the caller's pooled thread.
template <class Work> auto runInSeparateTask(Work &&work)
{
    using Result = std::invoke_result_t<Work &>;
    // The exception itself, not the pool's wrapper of it, reaches the caller.
    std::exception_ptr thrown;
    std::optional<Result> result = runOnOwnThread([&]() -> std::optional<Result> {
                                       try {
                                           return work();
                                       } catch (...) {
                                           thrown = std::current_exception();
                                           return std::nullopt;
                                       }
                                   }).takeResult();
    if (thrown)
        std::rethrow_exception(thrown);
    return std::move(*result);
}

ImageEngineFailure toFailure(const nebulith::ModelContainerCreationError &error);

// Runs pipeline work on the container, turning every exception into a pipeline error with a
// sentence for the user (the exception's own words go to the log), so that the run still ends
// through the engine's release of its container.
template <class Work> auto guardedPipelineWork(Work &&work) -> std::invoke_result_t<Work &>
{
    return nebulith::catchingPipelineFailures(nebulith::PipelineStage::running, "the engine's run",
                                              std::forward<Work>(work));
}

// The boundary of one engine call (prepare, generate, edit): whatever exception still escapes
// the steps below becomes a pipeline error with a sentence for the user, and its own words go to
// the log. Nothing thrown ever reaches the engine's caller.
template <class Work>
auto atEngineBoundary(nebulith::PipelineStage stage, const char *call, Work &&work)
    -> std::invoke_result_t<Work &>
{
    return nebulith::catchingPipelineFailures(stage, call, std::forward<Work>(work));
}

// The text of downloadFailed for an exception that stopped a download (the exception's own words
// go to the log).
QString downloadExceptionText(std::exception_ptr exception);

struct DenoisedLatents {
    nebulith::DetachedDecoder decoder;
    tensor::Array latents;
};

// Pulls every step of the iterator: before each step's latents are used, the flag and the stop
// token are read (either ends the run with `cancelled`); each step is evaluated and reported as
// (1…, total). An iterator without a step gives emptyOutput.
Expected<DenoisedLatents, ImageEngineFailure> runDenoisingLoop(nebulith::DenoiseIterator &iterator,
                                                               nebulith::DetachedDecoder decoder,
                                                               const CancellationFlag &flag,
                                                               std::stop_token stop, std::int64_t total,
                                                               const StepProgressHandler &progress);

} // namespace vm::engine_detail
