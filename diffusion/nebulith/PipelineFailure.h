#pragma once

#include "diffusion/nebulith/Generators.h"

#include <exception>

namespace vm::nebulith {

// What a pipeline was doing when an exception stopped it.
enum class PipelineStage { loading, running };

// The pipeline error for an exception that reached a boundary: a sentence written for the user
// (running out of memory, or an internal failure of the stage), never the exception's own text,
// which goes to the diagnostic log with `where`. Called inside a catch block or with any
// exception_ptr; a null pointer counts as an unknown exception.
PipelineError pipelineFailure(std::exception_ptr exception, PipelineStage stage, const char *where);

// The two sentences, for callers that wrap them in their own error.
QString outOfMemorySentence(PipelineStage stage);
QString internalFailureSentence(PipelineStage stage);

// Runs `body` (returning an Expected whose error can be built from a PipelineError), turning
// every exception into pipelineFailure(…).
template <class F>
auto catchingPipelineFailures(PipelineStage stage, const char *where, F &&body) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        return unexpected(pipelineFailure(std::current_exception(), stage, where));
    }
}

} // namespace vm::nebulith
