/*
 * Pins the user-facing text and the equality rules of the Qwen error types without starting an
 * engine. The first test pairs built errors with the exact sentence message() must return, and the
 * second compares errors that share the case, the payload or both. The third wraps a cancellation,
 * an engine error and a system error in QwenFailure and asks isTaskCancelled(), engineError() and
 * message() to tell them apart. The tests share no state, so their order does not matter.
 */
#include "workers/qwen/QwenImageEngineError.h"

#include <gtest/gtest.h>

using namespace vm;

TEST(QwenImageEngineError, EveryCaseHasItsSentence)
{
    using K = QwenImageEngineError::Kind;
    // The sentences are spelled out whole, so a changed word, quote mark or argument order fails:
    // insufficientDiskSpace(11, 3) must print the needed 11 GB first and the available 3 GB
    // second. The payload with "100% done" must come through with its percent sign untouched.
    const std::pair<QwenImageEngineError, QString> cases[] = {
        {QwenImageEngineError::engineIncompatible(
             QStringLiteral("Turbo requires the split-MLP LoRA engine update.")),
         QStringLiteral(
             "The installed sd.cpp engine cannot run Qwen Image 2.1: Turbo requires the split-MLP LoRA "
             "engine update.")},
        {QwenImageEngineError::modelCorrupted(QStringLiteral("taeqi2_1.safetensors")),
         QStringLiteral(
             "The downloaded file \u201Ctaeqi2_1.safetensors\u201D is incomplete or corrupted. Delete the "
             "model and download it again.")},
        {QwenImageEngineError::insufficientDiskSpace(11, 3),
         QStringLiteral("This download needs about 11 GB of free space; 3 GB is available.")},
        {QwenImageEngineError::insufficientMemory(48, 36),
         QStringLiteral(
             "This configuration needs about 48 GB memory; this computer has 36 GB. Choose a smaller "
             "variant or resolution.")},
        {QwenImageEngineError::downloadFailed(QStringLiteral("x.gguf: 100% done")),
         QStringLiteral("The download failed: x.gguf: 100% done")},
        {QwenImageEngineError::generationFailed(QStringLiteral("A Qwen render is already running.")),
         QStringLiteral("Generation failed: A Qwen render is already running.")},
        {QwenImageEngineError::workerCrashed(QStringLiteral("exit 3")),
         QStringLiteral("The inference worker stopped unexpectedly: exit 3")},
        {QwenImageEngineError::of(K::engineNotInstalled),
         QStringLiteral("The stable-diffusion.cpp engine is not installed. Install it from the Models tab.")},
        {QwenImageEngineError::of(K::modelNotDownloaded),
         QStringLiteral("Download the Qwen Image 2.1 weights from the Models tab first.")},
        {QwenImageEngineError::of(K::unsupportedConfiguration),
         QStringLiteral("This configuration is not supported by Qwen Image 2.1.")},
        {QwenImageEngineError::of(K::decodingFailed),
         QStringLiteral("The generated image could not be decoded.")},
        {QwenImageEngineError::of(K::outOfMemory),
         QStringLiteral(
             "The computer ran out of memory during generation. Choose the Q4_K variant or a smaller "
             "canvas, then try again.")},
        {QwenImageEngineError::of(K::emptyOutput),
         QStringLiteral("The engine finished without producing an image.")},
        {QwenImageEngineError::of(K::cancelled), QStringLiteral("Generation was cancelled.")},
    };
    // One assertion serves the whole table, so the kind's number is printed to tell which row
    // failed.
    for (const auto &[error, sentence] : cases)
        EXPECT_EQ(error.message(), sentence) << static_cast<int>(error.kind);
    // Counts rows, not enum values: seven built with a payload and seven through of(). A new kind
    // needs its own row and a higher number here.
    EXPECT_EQ(std::size(cases), 14u);
    // Negative figures are written as plain signed decimals.
    EXPECT_EQ(QwenImageEngineError::insufficientDiskSpace(2, -1).message(),
              QStringLiteral("This download needs about 2 GB of free space; -1 GB is available."));
}

TEST(QwenImageEngineError, EqualOnlyForTheSameCaseAndPayload)
{
    EXPECT_EQ(QwenImageEngineError::modelCorrupted(QStringLiteral("a")),
              QwenImageEngineError::modelCorrupted(QStringLiteral("a")));
    EXPECT_NE(QwenImageEngineError::modelCorrupted(QStringLiteral("a")),
              QwenImageEngineError::modelCorrupted(QStringLiteral("b")));
    // The same text under two kinds must differ, so comparing payloads alone is not enough.
    EXPECT_NE(QwenImageEngineError::downloadFailed(QStringLiteral("a")),
              QwenImageEngineError::generationFailed(QStringLiteral("a")));
    EXPECT_NE(QwenImageEngineError::insufficientDiskSpace(1, 2),
              QwenImageEngineError::insufficientMemory(1, 2));
}

TEST(QwenFailure, SortsCancellationFromTheRoadsOwnErrors)
{
    const QwenFailure cancelled = QwenTaskCancelled{};
    // An engine error of kind cancelled is not a QwenTaskCancelled: isTaskCancelled() must answer
    // false for it.
    const QwenFailure engine = QwenImageEngineError::of(QwenImageEngineError::Kind::cancelled);
    const QwenFailure system = QwenSystemError{QStringLiteral("Permission denied")};
    EXPECT_TRUE(isTaskCancelled(cancelled));
    EXPECT_FALSE(isTaskCancelled(engine));
    EXPECT_EQ(engineError(cancelled), nullptr);
    // Has to be an ASSERT, because the next line dereferences the pointer, which is null for
    // failures that are not engine errors.
    ASSERT_NE(engineError(engine), nullptr);
    EXPECT_EQ(engineError(engine)->kind, QwenImageEngineError::Kind::cancelled);
    EXPECT_EQ(message(system), QStringLiteral("Permission denied"));
    EXPECT_EQ(message(engine), QStringLiteral("Generation was cancelled."));
}
