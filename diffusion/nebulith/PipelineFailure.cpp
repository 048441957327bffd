/*
 * Sorts an exception by type, logs its technical detail and returns a translated sentence for the
 * user. Memory exhaustion has its own pair of sentences and everything else shares another; the
 * stage picks one of the pair.
 */
#include "diffusion/nebulith/PipelineFailure.h"
#include <QCoreApplication>

#include "platform/Log.h"

#include <new>

namespace vm::nebulith {

QString outOfMemorySentence(PipelineStage stage)
{
    return stage == PipelineStage::loading
               ? QCoreApplication::translate("vm::PipelineFailure",
                                             "There is not enough memory to load the model.")
               : QCoreApplication::translate("vm::PipelineFailure",
                                             "There is not enough memory to run the model.");
}

QString internalFailureSentence(PipelineStage stage)
{
    return stage == PipelineStage::loading
               ? QCoreApplication::translate("vm::PipelineFailure",
                                             "The model files could not be read into memory.")
               : QCoreApplication::translate("vm::PipelineFailure",
                                             "The model stopped because of an internal error.");
}

PipelineError pipelineFailure(std::exception_ptr exception, PipelineStage stage, const char *where)
{
    // std::bad_alloc derives from std::exception, so its handler must stay first or memory
    // exhaustion would be reported as an internal failure.
    try {
        // std::rethrow_exception needs a non-null pointer. A null one skips the handlers and ends
        // in the last two lines, as do exceptions of foreign types.
        if (exception)
            std::rethrow_exception(exception);
    } catch (const std::bad_alloc &) {
        qCWarning(vm::log) << where << "ran out of memory";
        return PipelineError{outOfMemorySentence(stage)};
    } catch (const std::exception &error) {
        qCWarning(vm::log) << where << "failed:" << error.what();
        return PipelineError{internalFailureSentence(stage)};
    } catch (...) {
    }
    qCWarning(vm::log) << where << "failed with an exception of unknown type";
    return PipelineError{internalFailureSentence(stage)};
}

} // namespace vm::nebulith
