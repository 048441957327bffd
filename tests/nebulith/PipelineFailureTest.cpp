/*
 * Passes throwing functions through detail::guarded and checks the sentence in the error it
 * returns: one for exhausted memory, another for all the other cases.
 */
#include "diffusion/nebulith/PipelineFailure.h"
#include "diffusion/nebulith/StableDiffusionPipeline.h"
#include "tensor/Error.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

using namespace vm;
using namespace vm::nebulith;

// Every kind of exception a pipeline can meet (the tokenizer's runtime_error among them) ends as
// a sentence written for the user, never as the exception's text.
TEST(PipelineFailure, EveryExceptionBecomesAUserSentence)
{
    struct Case {
        const char *name;
        std::function<void()> raise;
        QString sentence;
    };
    const QString internal = QStringLiteral("The model stopped because of an internal error.");
    // std::bad_alloc is itself a std::exception, so it has to be told apart before the general
    // case, and the thrown integer is caught by neither.
    const std::vector<Case> cases = {
        {"array layer", [] { throw tensor::Error("UNetModel: expected latents of shape (2, 8, 8, 4)"); },
         internal},
        {"tokenizer", [] { throw std::runtime_error("ICU character segmentation is unavailable"); },
         internal},
        {"logic", [] { throw std::out_of_range("time 1001 lies outside the noise schedule"); }, internal},
        {"not a std::exception", [] { throw 17; }, internal},
        {"memory", [] { throw std::bad_alloc(); },
         QStringLiteral("There is not enough memory to run the model.")},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto result = detail::guarded([&]() -> Status<PipelineError> {
            // Were raise() to return, the lambda would yield Ok and the assertion below would
            // fail, so a case cannot pass without throwing.
            testCase.raise();
            return Ok{};
        });
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(result.error().message(), testCase.sentence);
    }
}
