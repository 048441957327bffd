/*
 * Feeds worker output to the progress mapper in chunks and checks which phase, if any, each one
 * reports. The mapper remembers how far the run has come, so the order of the update() calls
 * within a test is part of what is tested. An empty result means the chunk changes nothing for the
 * user. The last test maps the tail of a failed worker's output to an error.
 */
#include "workers/qwen/QwenWorkerProgress.h"

#include <gtest/gtest.h>

using namespace vm;
using Kind = QwenWorkerPhase::Kind;

namespace {

// Wrapped in an optional so that it compares directly with what update() returns.
std::optional<QwenWorkerPhase> phase(Kind kind)
{
    return QwenWorkerPhase::of(kind);
}
std::optional<QwenWorkerPhase> step(std::int64_t done, std::int64_t total)
{
    return QwenWorkerPhase::denoising(done, total);
}

} // namespace

TEST(QwenProgressMapper, ReadsStepsFromBarsAndLoosePairsOnlyWithARate)
{
    // A pair outside a bar counts only when a rate such as "s/it" is in the chunk, and the last
    // pair wins: "1/2 ... 4/9 s/it" gives 4/9. Pairs with a total of 1 or with more done than the
    // total, such as 7/3, are refused.
    const struct {
        const char *chunk;
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;
    } cases[] = {
        {"|==========>        | 3/8 - 1.52s/it", std::pair<std::int64_t, std::int64_t>{3, 8}},
        {"3/8", std::nullopt},
        {"| 1/1 - 9.0it/s", std::nullopt},
        {"|=> | 12/30 [00:10<00:20, 1.5s/it]", std::pair<std::int64_t, std::int64_t>{12, 30}},
        {"12 / 30 ... 3.1s/it", std::pair<std::int64_t, std::int64_t>{12, 30}},
        {"1/2 ... 4/9 s/it", std::pair<std::int64_t, std::int64_t>{4, 9}},
        {"| 9/4 - 1.0s/it 2/5", std::pair<std::int64_t, std::int64_t>{2, 5}}, // a bar that fails falls back
        {"7/3 it/s", std::nullopt},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(QwenProgressMapper::parseStep(entry.chunk), entry.expected) << entry.chunk;
}

TEST(QwenProgressMapper, StepsMoveOnOrStartANewPass)
{
    QwenProgressMapper mapper;
    EXPECT_EQ(mapper.update("| 6/8 - 1.2s/it"), step(6, 8));
    EXPECT_EQ(mapper.update("| 5/8 - 1.2s/it"), std::nullopt);
    EXPECT_EQ(mapper.update("| 6/8 - 1.2s/it"), std::nullopt);
    // Going from 6/8 to 2/4 is accepted although the count drops, because the different total
    // marks a new pass.
    EXPECT_EQ(mapper.update("| 2/4 - 1.2s/it"), step(2, 4));
    // A step count wins over the words in the same chunk, even when it is refused.
    EXPECT_EQ(mapper.update("loading | 2/4 - 1.2s/it"), std::nullopt);
    // A total of 1 is no step, so the words decide.
    QwenProgressMapper fresh;
    // A new mapper is needed, since the first has already seen steps and would refuse to go back
    // to loading.
    EXPECT_EQ(fresh.update("loading | 1/1 - 9.0it/s"), phase(Kind::loading));
}

TEST(QwenProgressMapper, WordsMoveThePhaseForwardOnly)
{
    QwenProgressMapper mapper;
    EXPECT_EQ(mapper.update("Loading model from /m/x.gguf"), phase(Kind::loading));
    EXPECT_EQ(mapper.update("get_learned_condition completed"), phase(Kind::encodingPrompt));
    EXPECT_EQ(mapper.update("mmap of text encoder"), phase(Kind::loading)); // may still follow encoding
    EXPECT_EQ(mapper.update("processing prompt"), phase(Kind::encodingPrompt));
    // From the first step on, loading and prompt words are refused, while before it the two phases
    // may alternate.
    EXPECT_EQ(mapper.update("| 1/8 - 2.0s/it"), step(1, 8));
    EXPECT_EQ(mapper.update("Loading model from /m/x.gguf"), std::nullopt);
    EXPECT_EQ(mapper.update("encoding prompt"), std::nullopt);
    EXPECT_EQ(mapper.update("nothing of interest"), std::nullopt);
    EXPECT_EQ(mapper.update("sampling completed, taking 20.1s"), phase(Kind::decoding));
    EXPECT_EQ(mapper.update("| 8/8 - 2.0s/it"), std::nullopt);
    // Repeating the current phase by words is reported again, unlike a repeated step count, which
    // gives nothing.
    EXPECT_EQ(mapper.update("decoding 1 latents"), phase(Kind::decoding));
    EXPECT_EQ(mapper.update("save image to /out/x.png"), phase(Kind::saving));
    EXPECT_EQ(mapper.update("sampling completed"), std::nullopt);
    EXPECT_EQ(mapper.update("decode_first_stage"), std::nullopt);
    EXPECT_EQ(mapper.update("write image"), phase(Kind::saving));
}

TEST(ClassifyWorkerFailure, NamesTheErrorTheTailPointsTo)
{
    // The 400 filler characters push the telling phrase out of the last 300, so the error is
    // recognised from the whole tail although its message keeps just the end.
    const QString incompatible = "loading...\nerror: invalid magic number 0x1234 in " + QString(400, 'x');
    // Matching ignores case, and memory is looked at before compatibility: the text with both
    // "failed to allocate" and "unsupported model" counts as out of memory. An unknown text gives
    // no error.
    const struct {
        QString tail;
        std::optional<QwenImageEngineError> expected;
    } cases[] = {
        {"ggml_metal_graph_compute: command buffer alloc failed",
         QwenImageEngineError::of(QwenImageEngineError::Kind::outOfMemory)},
        {"CUDA error: Out Of Memory", QwenImageEngineError::of(QwenImageEngineError::Kind::outOfMemory)},
        {"failed to allocate 12 GB; unsupported model",
         QwenImageEngineError::of(QwenImageEngineError::Kind::outOfMemory)},
        {incompatible, QwenImageEngineError::engineIncompatible(incompatible.right(300))},
        {"open /m/x.gguf: No such file or directory",
         QwenImageEngineError::of(QwenImageEngineError::Kind::modelNotDownloaded)},
        {"segmentation fault", std::nullopt},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(classifyWorkerFailure(entry.tail), entry.expected) << entry.tail.left(60).toStdString();
}
