/*
 * Pins the sentences shown for engine failures and the equality that comparisons of failures rest
 * on. An engine error pairs a kind with an optional payload, and a wider failure type holds it
 * beside the errors of other layers. message() has to pass each layer's wording through without
 * adding to it.
 */
#include "diffusion/ImageGenerationEngineError.h"

#include <gtest/gtest.h>

using namespace vm;
using Error = ImageGenerationEngineError;
using Kind = ImageGenerationEngineError::Kind;

TEST(ImageGenerationEngineError, EveryCaseHasItsSentence)
{
    // Payloads are printed as given: a figure of 0 is still written out, and text follows a fixed
    // opening.
    const std::vector<std::pair<Error, QString>> cases = {
        {Error::insufficientStorage(9, 8),
         QStringLiteral("This model needs about 9 GB of free space; 8 GB is available.")},
        {Error::insufficientStorage(12, 0),
         QStringLiteral("This model needs about 12 GB of free space; 0 GB is available.")},
        {Error::downloadFailed(QStringLiteral("a/b: The hub is down.")),
         QStringLiteral("The model download failed: a/b: The hub is down.")},
        {Error::modelLoadFailed(QStringLiteral("Image editing requires an SDXL model.")),
         QStringLiteral("The model could not be loaded: Image editing requires an SDXL model.")},
        {Error::of(Kind::unsupportedHardware),
         QStringLiteral("Local generation requires a 64-bit processor with AVX2 or Arm64.")},
        {Error::of(Kind::thermalPressure),
         QStringLiteral("Your computer is too warm to start generation. Let it cool, then try again.")},
        {Error::of(Kind::modelNotPrepared), QStringLiteral("Prepare a model before generating.")},
        {Error::of(Kind::cancelled), QStringLiteral("Generation was cancelled.")},
        {Error::of(Kind::emptyOutput), QStringLiteral("The model finished without producing an image.")},
        {Error::of(Kind::imageEncodingFailed),
         QStringLiteral("The generated image could not be encoded as PNG.")},
    };
    for (const auto &[error, sentence] : cases) {
        EXPECT_EQ(error.message(), sentence);
        // Wrapping the error in the wider type must not change its sentence.
        EXPECT_EQ(message(ImageEngineFailure(error)), sentence);
    }
}

TEST(ImageGenerationEngineError, EqualWhenTheCaseAndThePayloadAgree)
{
    EXPECT_EQ(Error::insufficientStorage(9, 8), Error::insufficientStorage(9, 8));
    // Only the available figure differs, so equality has to look at both numbers.
    EXPECT_NE(Error::insufficientStorage(9, 8), Error::insufficientStorage(9, 7));
    EXPECT_NE(Error::downloadFailed(QStringLiteral("x")), Error::downloadFailed(QStringLiteral("y")));
    // The same text under another kind is a different error.
    EXPECT_NE(Error::downloadFailed(QStringLiteral("x")), Error::modelLoadFailed(QStringLiteral("x")));
    EXPECT_EQ(Error::of(Kind::cancelled), Error::of(Kind::cancelled));
    EXPECT_NE(Error::of(Kind::cancelled), Error::of(Kind::emptyOutput));
}

TEST(ImageEngineFailure, OtherLayersKeepTheirOwnSentences)
{
    EXPECT_EQ(
        message(ImageEngineFailure(nebulith::ModelContainerError::modelDiscarded())),
        QStringLiteral("The model has been discarded to conserve memory and is no longer available. Please "
                       "recreate the model container."));
    EXPECT_EQ(message(ImageEngineFailure(nebulith::ImageError::unableToOpen)),
              QStringLiteral("Unable to open the image file."));
    // Compared with the guard's own message instead of a literal, so this test does not fix the
    // guard's wording.
    EXPECT_EQ(message(ImageEngineFailure(PromptAgeGuardError::underageDescribed)),
              message(PromptAgeGuardError::underageDescribed));
    EXPECT_EQ(message(ImageEngineFailure(nebulith::PipelineError{QStringLiteral("bad weights")})),
              QStringLiteral("bad weights"));
    // TaskCancelled is a separate alternative of the failure type. Code that asks for
    // Kind::cancelled does not catch it and must test for it separately.
    EXPECT_FALSE(isEngineError(ImageEngineFailure(TaskCancelled{}), Kind::cancelled));
}
