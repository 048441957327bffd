/*
 * Checks the chain that goes from a machine's chip name and memory to a tier, and from the tier
 * and model family to a runtime plan and a list of canvas sizes. The first tests fix the chip
 * class, the tier and the name read from the processor listing; the later ones build profiles of a
 * known tier and compare whole plans or lists. Boundary values are given to the byte, so a moved
 * threshold shows up.
 */
#include "core/HardwareProfile.h"
#include "core/GenerationCanvas.h"
#include "core/ModelRuntimePlan.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

using namespace vm;

namespace {

// The LL suffix makes this and the products built on it 64-bit; 96 GiB would overflow a 32-bit
// int.
constexpr std::int64_t MiB = 1024LL * 1024;
constexpr std::int64_t GiB = 1024 * MiB;

// A working set of 0 means that no figure is known, and the memory limit is then derived from
// physical memory.
MacHardwareProfile profile(const char *chip, std::int64_t memory, std::int64_t workingSet = 0)
{
    return {QString::fromUtf8(chip), memory, workingSet};
}

// A profile of the given tier reached through memory alone.
MacHardwareProfile tierProfile(int tier)
{
    // A plain "Apple M2" has chip class 0 and so lifts nothing, which leaves the tier to memory.
    // The argument must be from 0 to 4, as it indexes the array directly.
    static const std::int64_t memory[] = {8 * GiB, 16 * GiB, 24 * GiB, 36 * GiB, 96 * GiB};
    return profile("Apple M2", memory[tier]);
}

} // namespace

TEST(MacHardwareProfile, ChipClassMatchesWordsWithoutRegardToCase)
{
    // The match is on parts of the name, not whole words: "ULTRAfast" counts as Ultra. When two
    // words occur, the higher class wins, so "Max Pro" gives 2.
    const std::vector<std::pair<const char *, int>> cases{
        {"Apple M2 Ultra", 3},    {"Apple M3 Max", 2},
        {"apple m3 max", 2},      {"Apple M1 Pro", 1},
        {"Apple M4", 0},          {"Apple M9 Max Pro", 2},
        {"ULTRAfast", 3},         {"Apple silicon", 0},
        {"AMD Ryzen 9 7950X", 0}, {"Intel(R) Xeon(R) Platinum", 0}};
    for (const auto &[chip, expected] : cases)
        EXPECT_EQ(profile(chip, 8 * GiB).chipClass(), expected) << chip;
}

TEST(MacHardwareProfile, MemoryTierIsLiftedByChipClassOrByMemory)
{
    struct Case {
        const char *chip;
        std::int64_t memory;
        int tier;
    };
    // The tier is the higher of what chip and memory give. 16 GiB alone is tier 1, but a Pro chip
    // makes it 2, and an Ultra reaches 4 even with 8 GiB. The rows with one byte less show that
    // 16, 36 and 96 GiB are the first sizes of tiers 1, 3 and 4.
    const std::vector<Case> cases{
        {"Apple M3 Max", 36 * GiB, 3},  {"Apple M2 Ultra", 64 * GiB, 4},  {"Apple M1 Pro", 16 * GiB, 2},
        {"Apple M2", 24 * GiB, 2},      {"Apple M2", 8 * GiB, 0},         {"Apple M2", 16 * GiB, 1},
        {"Apple M2", 16 * GiB - 1, 0},  {"Apple M2", 36 * GiB, 3},        {"Apple M2", 36 * GiB - 1, 2},
        {"Apple M2", 96 * GiB, 4},      {"Apple M2", 96 * GiB - 1, 3},    {"Apple M2 Ultra", 8 * GiB, 4},
        {"Apple M2 Max", 128 * GiB, 4}, {"Apple M1 Pro", 24 * GiB - 1, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(profile(c.chip, c.memory).memoryTier(), c.tier) << c.chip << " with " << c.memory;
}

TEST(MacHardwareProfile, ChipNameComesFromTheFirstModelNameLine)
{
    // The "model" line comes first on purpose: a search for a key that merely starts with "model"
    // would return 143. The second processor's name must not replace the first.
    const QByteArray cpuInfo = "processor\t: 0\n"
                               "vendor_id\t: GenuineIntel\n"
                               "model\t\t: 143\n"
                               "model name\t: Intel(R) Xeon(R) Platinum 8488C\n"
                               "processor\t: 1\n"
                               "model name\t: Something Else\n";
    EXPECT_EQ(chipNameFromCpuInfo(cpuInfo), "Intel(R) Xeon(R) Platinum 8488C");
    // Arm kernels list no model name.
    EXPECT_EQ(chipNameFromCpuInfo("processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n"),
              "this computer");
    EXPECT_EQ(chipNameFromCpuInfo(""), "this computer");
    // A name of blanks only is treated like a missing one.
    EXPECT_EQ(chipNameFromCpuInfo("model name\t:   \n"), "this computer");
}

TEST(ModelRuntimePlan, MemoryLimitFormula)
{
    struct Case {
        std::int64_t physical;
        std::int64_t workingSet;
        std::int64_t limit;
    };
    // Without a working set the base is three quarters of physical memory. For 16 GiB that is 12
    // GiB, and 0.85 of it is 10952166604.8 bytes, cut to a whole byte. For 24 GiB it is 18 GiB,
    // giving 16428249907.
    const std::vector<Case> cases{
        {16 * GiB, 0, 10952166604},     // 0.85 × 12 GiB, below the 14 GiB ceiling
        {8 * GiB, 5 * GiB, 4563402752}, // 4.25 GiB
        {2 * GiB, 0, GiB},              // the ceiling is raised to 1 GiB
        {GiB, 0, GiB},                  // L below 1 GiB
        {4 * GiB, 4 * GiB, 2 * GiB},    // L = 3.4 GiB, cut to P − 2 GiB
        {64 * GiB, -1, 43808666419},    // a negative figure counts as none
        {24 * GiB, 0, 16428249907},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ModelRuntimePlan::memoryLimitBytesFor(c.physical, c.workingSet), c.limit)
            << c.physical << " / " << c.workingSet;
}

TEST(ModelRuntimePlan, RowsByTierAndFamily)
{
    struct Row {
        int tier;
        bool sdxl;
        bool quantize;
        bool conserve;
        std::int64_t cache;
    };
    // Tier 1 is the one row pair where the families differ: SDXL conserves memory with a 1 MiB
    // cache, SD1 does not and gets 64 MiB.
    const std::vector<Row> rows{
        {0, false, true, true, 1 * MiB},     {0, true, true, true, 1 * MiB},
        {1, true, false, true, 1 * MiB},     {1, false, false, false, 64 * MiB},
        {2, false, false, false, 128 * MiB}, {2, true, false, false, 128 * MiB},
        {3, false, false, false, 256 * MiB}, {3, true, false, false, 256 * MiB},
        {4, false, false, false, 256 * MiB}, {4, true, false, false, 256 * MiB},
    };
    for (const Row &row : rows) {
        const MacHardwareProfile hardware = tierProfile(row.tier);
        // Confirms the helper's promise first, as a profile of another tier would make the row's
        // label misleading.
        ASSERT_EQ(hardware.memoryTier(), row.tier);
        // The limit comes from the formula tested above with its numbers, so these rows only cover
        // quantising, conserving and the cache.
        const ModelRuntimePlan expected{
            row.quantize, row.conserve,
            ModelRuntimePlan::memoryLimitBytesFor(hardware.physicalMemoryBytes, 0), row.cache};
        EXPECT_EQ(ModelRuntimePlan::forPresetFamily(row.sdxl, hardware), expected)
            << "tier " << row.tier << (row.sdxl ? " SDXL" : " SD1");
    }
}

// A second, reordered copy of the 16-bit weights (for the native 16-bit kernels) only where the
// memory holds it: never when the plan quantises or conserves memory, for SDXL from 36 GiB.
TEST(ModelRuntimePlan, OneWeightCopyUnlessTheMemoryHoldsTwo)
{
    // Indexed by tier, then by family with SD1 first. At tier 2 the SDXL entry stays true although
    // the plan neither quantises nor conserves, because 24 GiB is below the 36 GiB needed.
    const bool expected[5][2] = {{true, true}, {false, true}, {false, true}, {false, false}, {false, false}};
    for (int tier = 0; tier < 5; ++tier) {
        EXPECT_EQ(holdsOneWeightCopy(ModelPreset::stableDiffusion15, tierProfile(tier)), expected[tier][0])
            << "tier " << tier << " SD1";
        EXPECT_EQ(holdsOneWeightCopy(ModelPreset::sdxlBase, tierProfile(tier)), expected[tier][1])
            << "tier " << tier << " SDXL";
    }
    // A "Pro" chip lifts a 16 GiB machine to tier 2, still one copy for SDXL.
    EXPECT_TRUE(holdsOneWeightCopy(ModelPreset::sdxlTurbo, profile("Apple M2 Pro", 16 * GiB)));
}

TEST(ModelRuntimePlan, TierOneSdxlConservesMemoryWhileStableDiffusionOneDoesNot)
{
    const MacHardwareProfile sixteen = profile("Apple M2", 16 * GiB);
    const auto sdxl = ModelRuntimePlan::forPresetFamily(true, sixteen);
    const auto sd15 = ModelRuntimePlan::forPresetFamily(false, sixteen);
    EXPECT_TRUE(sdxl.conserveMemory);
    EXPECT_EQ(sdxl.cacheLimitBytes, 1048576);
    EXPECT_FALSE(sd15.conserveMemory);
    EXPECT_EQ(sd15.cacheLimitBytes, 67108864);
    // Both families get the same limit, 0.85 of 12 GiB, since it depends on the hardware alone.
    EXPECT_EQ(sdxl.memoryLimitBytes, 10952166604);
    EXPECT_EQ(sd15.memoryLimitBytes, 10952166604);
}

TEST(ModelRuntimePlan, UsesTheProfilesWorkingSetWhenThereIsOne)
{
    // Physical memory alone would give 0.85 of 6 GiB, or 5.1 GiB. The expected 4.25 GiB is 0.85 of
    // the 5 GiB working set.
    EXPECT_EQ(
        ModelRuntimePlan::forPresetFamily(false, profile("Apple M2", 8 * GiB, 5 * GiB)).memoryLimitBytes,
        4563402752);
}

TEST(GenerationCanvas, OptionsByFamilyAndTier)
{
    using List = std::vector<std::string>;
    // Keeps the order of the options, which the list comparisons below therefore check along with
    // the contents.
    auto ids = [](bool sdxl, int tier) {
        List out;
        for (const GenerationCanvas &canvas : GenerationCanvas::options(sdxl, tierProfile(tier)))
            out.push_back(canvas.id().toStdString());
        return out;
    };
    const List sd1Small{"512x512"};
    const List sd1{"512x512", "768x768", "768x512", "512x768"};
    const List sdxlSmall{"512x512", "768x768"};
    const List sdxlTier1{"512x512", "768x768", "1024x1024", "1024x768", "768x1024"};
    const List sdxlLarge{"512x512", "768x768", "1024x1024", "1024x768", "768x1024", "1024x640", "640x1024"};
    EXPECT_EQ(ids(false, 0), sd1Small);
    for (int tier = 1; tier <= 4; ++tier)
        EXPECT_EQ(ids(false, tier), sd1) << tier;
    EXPECT_EQ(ids(true, 0), sdxlSmall);
    EXPECT_EQ(ids(true, 1), sdxlTier1);
    for (int tier = 2; tier <= 4; ++tier)
        EXPECT_EQ(ids(true, tier), sdxlLarge) << tier;
}

TEST(GenerationCanvas, EveryOfferedCanvasPassesTheStudioSizeRule)
{
    // Repeats the side rule of the request validation, so that no size on offer can be refused
    // later when a request is validated.
    for (bool sdxl : {false, true})
        for (int tier = 0; tier <= 4; ++tier)
            for (const GenerationCanvas &canvas : GenerationCanvas::options(sdxl, tierProfile(tier)))
                for (std::int64_t side : {canvas.width, canvas.height})
                    EXPECT_TRUE(side % 64 == 0 && side >= 256 && side <= 1024) << canvas.id().toStdString();
}

TEST(GenerationCanvas, IdentityAndEqualityGoByWidthThenHeight)
{
    EXPECT_EQ((GenerationCanvas{640, 1024}).id(), "640x1024");
    EXPECT_EQ((GenerationCanvas{1024, 768}).id(), "1024x768");
    EXPECT_NE((GenerationCanvas{640, 1024}), (GenerationCanvas{1024, 640}));
    // The repeated 640x1024 collapses while the turned 1024x640 stays, leaving two. This needs the
    // hash to agree with equality.
    const std::unordered_set<GenerationCanvas> set{{640, 1024}, {1024, 640}, {640, 1024}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ModelRuntimePlanForPreset, FollowsThePresetsFamily)
{
    // 16 GiB is tier 1, where the two families have different plans and canvases, so a preset
    // sorted into the wrong family would be noticed.
    const vm::MacHardwareProfile profile{"Test CPU", 16ull << 30, 0};
    for (vm::ModelPreset preset : vm::allModelPresets()) {
        EXPECT_EQ(vm::ModelRuntimePlan::forPreset(preset, profile),
                  vm::ModelRuntimePlan::forPresetFamily(vm::isSDXLClass(preset), profile));
        EXPECT_EQ(vm::GenerationCanvas::options(preset, profile),
                  vm::GenerationCanvas::options(vm::isSDXLClass(preset), profile));
    }
}
