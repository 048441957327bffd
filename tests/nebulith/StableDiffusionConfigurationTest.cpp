/*
 * Checks that a configuration's file list, default parameters and clock-drawn seed follow from its
 * architecture, weight variant and clock, and that the built-in presets carry the values written
 * here. Times come from parsed ISO dates, and clocks passed in as lambdas make seeds predictable;
 * where the system clock is used, the seed is bracketed between two readings instead. File maps
 * are first compared with a table spelled out by hand, and the later preset tests then use
 * makeFileMap itself as their reference. Changing a preset's steps, cfg weight or variant
 * therefore means changing the literals here too.
 */
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "diffusion/nebulith/PresetSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using namespace vm;
using namespace vm::nebulith;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result without checking it, so the text handed in must be a valid ISO
// date; the callers pass literals.
Timestamp at(const char *iso)
{
    return *parseIsoDate(iso);
}

// Spells the paths out as literals instead of asking makeFileMap, so that a wrong path there
// cannot also be wrong in the expectation. The suffix goes on the weight files alone and includes
// the extension.
FileMap expectedFileMap(bool sdxl, const std::string &suffix)
{
    FileMap files{
        {FileKey::unetConfig, "unet/config.json"},
        {FileKey::unetWeights, "unet/diffusion_pytorch_model" + suffix},
        {FileKey::textEncoderConfig, "text_encoder/config.json"},
        {FileKey::textEncoderWeights, "text_encoder/model" + suffix},
        {FileKey::vaeConfig, "vae/config.json"},
        {FileKey::vaeWeights, "vae/diffusion_pytorch_model" + suffix},
        {FileKey::diffusionConfig, "scheduler/scheduler_config.json"},
        {FileKey::tokenizerVocabulary, "tokenizer/vocab.json"},
        {FileKey::tokenizerMerges, "tokenizer/merges.txt"},
    };
    // The second text encoder and its tokenizer add four entries, which takes the count from 9 to
    // 13.
    if (sdxl) {
        files[FileKey::textEncoderConfig2] = "text_encoder_2/config.json";
        files[FileKey::textEncoderWeights2] = "text_encoder_2/model" + suffix;
        files[FileKey::tokenizerVocabulary2] = "tokenizer_2/vocab.json";
        files[FileKey::tokenizerMerges2] = "tokenizer_2/merges.txt";
    }
    return files;
}

} // namespace

TEST(FileMaps, HoldExactlyTheKeysAndPathsOfEachArchitectureAndVariant)
{
    struct Case {
        Architecture architecture;
        WeightVariant variant;
        std::size_t count;
        bool sdxl;
        std::string suffix;
    };
    for (const Case &c :
         {Case{Architecture::stableDiffusion, WeightVariant::standard, 9, false, ".safetensors"},
          Case{Architecture::stableDiffusion, WeightVariant::fp16, 9, false, ".fp16.safetensors"},
          Case{Architecture::stableDiffusionXL, WeightVariant::standard, 13, true, ".safetensors"},
          Case{Architecture::stableDiffusionXL, WeightVariant::fp16, 13, true, ".fp16.safetensors"}}) {
        const FileMap files = makeFileMap(c.architecture, c.variant);
        EXPECT_EQ(files.size(), c.count);
        EXPECT_EQ(files, expectedFileMap(c.sdxl, c.suffix)) << c.suffix;
    }
}

TEST(FileMaps, OnlyTheWeightFilesChangeWithTheVariant)
{
    const FileMap standard = makeFileMap(Architecture::stableDiffusionXL, WeightVariant::standard);
    const FileMap half = makeFileMap(Architecture::stableDiffusionXL, WeightVariant::fp16);
    std::set<FileKey> changed;
    // Walks the standard map and looks the same key up in the other; at() throws when the key is
    // absent, which fails the test. A key present only in the fp16 map would go unseen here, but
    // the whole-map comparison above catches it.
    for (const auto &[key, path] : standard)
        if (half.at(key) != path)
            changed.insert(key);
    EXPECT_EQ(changed, (std::set<FileKey>{FileKey::unetWeights, FileKey::textEncoderWeights,
                                          FileKey::textEncoderWeights2, FileKey::vaeWeights}));
    EXPECT_EQ(fileSuffix(WeightVariant::fp16, "vae/x"), "vae/x.fp16.safetensors");
    EXPECT_EQ(fileSuffix(WeightVariant::standard, "vae/x"), "vae/x.safetensors");
}

TEST(FileMaps, RequiredPathsAreSortedAndLookupsRefuseKeysTheArchitectureDoesNotRead)
{
    const auto configuration = StableDiffusionConfiguration::make(
        "owner/model", Architecture::stableDiffusion, WeightVariant::fp16, 25, 7.5f);
    const std::vector<std::string> paths = configuration.requiredPaths();
    ASSERT_EQ(paths.size(), 9u);
    // Sorted as text, the scheduler folder comes first and the vae folder last, with its weight
    // file after "vae/config.json" because 'd' follows 'c'.
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(paths.front(), "scheduler/scheduler_config.json");
    EXPECT_EQ(paths.back(), "vae/diffusion_pytorch_model.fp16.safetensors");
    EXPECT_EQ(configuration.path(FileKey::tokenizerMerges), "tokenizer/merges.txt");
    // This architecture's map has no second tokenizer, so the lookup comes back empty rather than
    // with a path.
    EXPECT_FALSE(configuration.path(FileKey::tokenizerMerges2));
}

TEST(ClockSeed, CountsWholeMillisecondsSinceTheReferenceDate)
{
    EXPECT_EQ(millisecondsSinceReferenceDate(at("2001-01-01T00:00:00Z")), 0u);
    // Part of a millisecond is cut off, not rounded: 1999 µs is 1.999 ms and counts as 1.
    EXPECT_EQ(millisecondsSinceReferenceDate(at("2001-01-01T00:00:00Z") + 1999us), 1u);
    EXPECT_EQ(millisecondsSinceReferenceDate(at("2001-01-01T00:00:01Z")), 1000u);
    // 25 years with 6 leap days.
    EXPECT_EQ(millisecondsSinceReferenceDate(at("2026-01-01T00:00:00Z")), 9131ull * 86'400'000ull);
    // One second before the reference date would be -1000; the unsigned count stops at 0 instead
    // of wrapping round to a huge seed.
    EXPECT_EQ(millisecondsSinceReferenceDate(at("2000-12-31T23:59:59Z")), 0u);
    const Timestamp now = at("2025-06-01T12:00:00Z") + 123ms;
    EXPECT_EQ(seedFromClock([&] { return now; }), millisecondsSinceReferenceDate(now));
}

TEST(ClockSeed, SystemClockSeedLiesBetweenReadingsTakenAroundIt)
{
    const auto before = millisecondsSinceReferenceDate(std::chrono::system_clock::now());
    const auto seed = seedFromClock();
    const auto after = millisecondsSinceReferenceDate(std::chrono::system_clock::now());
    // Both bounds are inclusive because all three readings may fall within the same millisecond.
    EXPECT_LE(before, seed);
    EXPECT_LE(seed, after);
}

TEST(EvaluateParametersTest, AnAbsentSeedComesFromTheClockAndAGivenOneIsKept)
{
    const Timestamp now = at("2024-02-29T08:30:00Z") + 7ms;
    const Clock clock = [&] { return now; };
    const auto drawn = EvaluateParameters::make(7.5f, 30, 1, 1, {64, 64}, std::nullopt, "p", "n", clock);
    EXPECT_EQ(drawn.seed, millisecondsSinceReferenceDate(now));
    // Zero is a real seed: absence is expressed by nullopt, so testing for a nonzero value in make
    // would wrongly replace it with a clock reading.
    const auto zero = EvaluateParameters::make(7.5f, 30, 1, 1, {64, 64}, 0u, "p", "n", clock);
    EXPECT_EQ(zero.seed, 0u);
    EXPECT_EQ(zero.prompt, "p");
    EXPECT_EQ(zero.negativePrompt, "n");
}

TEST(DefaultParameters, EveryCallDrawsAFreshSeedAndOtherwiseRepeatsTheDefaults)
{
    // The clock lambda captures this variable by reference, so moving it forward below moves the
    // configuration's time as well. It must outlive the calls to defaultParameters.
    Timestamp now = at("2025-01-01T00:00:00Z");
    const auto configuration = StableDiffusionConfiguration::make(
        "owner/model", Architecture::stableDiffusionXL, WeightVariant::fp16, 4, 0.0f, [&] { return now; });
    const EvaluateParameters first = configuration.defaultParameters();
    now += 1ms;
    EvaluateParameters second = configuration.defaultParameters();
    // One millisecond on the clock is one step in the seed, which shows that the clock is read per
    // call and not once in make.
    EXPECT_EQ(second.seed, first.seed + 1);
    EXPECT_EQ(first.cfgWeight, 0.0f);
    EXPECT_EQ(first.steps, 4);
    EXPECT_EQ(first.imageCount, 1);
    EXPECT_EQ(first.decodingBatchSize, 1);
    EXPECT_EQ(first.latentSize, (std::vector<std::int64_t>{64, 64}));
    EXPECT_TRUE(first.prompt.empty());
    EXPECT_TRUE(first.negativePrompt.empty());
    // With the seeds made equal, whole-object equality shows that the later clock changed nothing
    // else that the comparison covers.
    second.seed = first.seed;
    EXPECT_EQ(second, first);
}

// Without a clock of its own a configuration seeds from the system clock's milliseconds, read
// at each call (an injected clock shows the per-call reading above; no waiting needed here).
TEST(DefaultParameters, PresetConfigurationsSeedFromTheSystemClockAtEachCall)
{
    const auto configuration = StableDiffusionConfiguration::presetStableDiffusion14();
    const auto before = millisecondsSinceReferenceDate(std::chrono::system_clock::now());
    const auto seed = configuration.defaultParameters().seed;
    const auto after = millisecondsSinceReferenceDate(std::chrono::system_clock::now());
    EXPECT_LE(before, seed);
    EXPECT_LE(seed, after);
}

TEST(BuiltInConfigurations, MatchTheirTable)
{
    struct Case {
        StableDiffusionConfiguration configuration;
        std::string id;
        Architecture architecture;
        WeightVariant variant;
        std::int64_t steps;
        float cfg;
    };
    // Turbo runs 2 steps at weight 0, while the other two use 50 or 30 steps at 7.5. The 2.1 base
    // entry is the one with standard weight files, so its paths carry no fp16 part.
    for (const Case &c :
         {Case{StableDiffusionConfiguration::presetSDXLTurbo(), "stabilityai/sdxl-turbo",
               Architecture::stableDiffusionXL, WeightVariant::fp16, 2, 0.0f},
          Case{StableDiffusionConfiguration::presetStableDiffusion21Base(),
               "stabilityai/stable-diffusion-2-1-base", Architecture::stableDiffusion,
               WeightVariant::standard, 50, 7.5f},
          Case{StableDiffusionConfiguration::presetStableDiffusion14(), "CompVis/stable-diffusion-v1-4",
               Architecture::stableDiffusion, WeightVariant::fp16, 30, 7.5f}}) {
        EXPECT_EQ(c.configuration.id, c.id);
        EXPECT_EQ(c.configuration.files, makeFileMap(c.architecture, c.variant)) << c.id;
        EXPECT_EQ(c.configuration.architecture, c.architecture);
        const auto parameters = c.configuration.defaultParameters();
        EXPECT_EQ(parameters.steps, c.steps) << c.id;
        EXPECT_EQ(parameters.cfgWeight, c.cfg) << c.id;
        EXPECT_EQ(parameters.latentSize, (std::vector<std::int64_t>{64, 64}));
    }
    EXPECT_EQ(StableDiffusionConfiguration::presetSDXLTurbo().path(FileKey::textEncoderWeights2),
              "text_encoder_2/model.fp16.safetensors");
    EXPECT_EQ(StableDiffusionConfiguration::presetStableDiffusion21Base().path(FileKey::vaeWeights),
              "vae/diffusion_pytorch_model.safetensors");
}

TEST(BuiltInConfigurations, AreBuiltOnceEvenWhenFirstReadFromManyThreads)
{
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<StableDiffusionConfiguration> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads run; the vector is
    // shared by reference.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = StableDiffusionConfiguration::presetSDXLTurbo(); });
    // Joining comes before reading seen: it makes the writes visible here, and a std::thread
    // destroyed while joinable would terminate the program.
    for (auto &thread : threads)
        thread.join();
    for (const auto &configuration : seen)
        EXPECT_EQ(configuration, seen.front());
}

TEST(PresetTest, RawValuesRoundTripAndOtherTextsGiveNoPreset)
{
    // The begin and end iterators come from two separate calls, so allPresets must hand out the
    // same storage each time. The order of the presets is part of the check.
    EXPECT_EQ(std::vector<Preset>(allPresets().begin(), allPresets().end()),
              (std::vector<Preset>{Preset::base, Preset::sdxlTurbo}));
    EXPECT_EQ(presetFromRawValue("sdxl-turbo"), Preset::sdxlTurbo);
    EXPECT_EQ(presetFromRawValue("base"), Preset::base);
    // Near misses: a shortened name, a different capital, an empty text and the enumerator's own
    // spelling. Matching is exact and has no fallback.
    for (const char *other : {"sdxl", "Base", "", "sdxlTurbo"})
        EXPECT_FALSE(presetFromRawValue(other)) << other;
    EXPECT_EQ(presetToJson(Preset::sdxlTurbo), Json("sdxl-turbo"));
    EXPECT_EQ(presetFromJson(Json("base")), Preset::base);
    EXPECT_FALSE(presetFromJson(Json(1)));
    EXPECT_EQ(configuration(Preset::base), StableDiffusionConfiguration::presetStableDiffusion21Base());
    EXPECT_EQ(configuration(Preset::sdxlTurbo), StableDiffusionConfiguration::presetSDXLTurbo());
}

TEST(PresetSettingsTest, TheElevenPresetsCarryTheirArchitectureFilesAndDefaults)
{
    // Order matters from here on: the first and last entries are named, and the loop splits the
    // table at index 5.
    const auto all = allPresetSettings();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all.front().repositoryId, "CompVis/stable-diffusion-v1-4");
    EXPECT_EQ(all.back().repositoryId, "cagliostrolab/animagine-xl-3.1");

    std::set<std::string_view> standardFiles;
    std::size_t sdxlCount = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const PresetSettings &settings = all[i];
        // The first five are 1.x models, the rest SDXL-class.
        EXPECT_EQ(settings.architecture == Architecture::stableDiffusionXL, i >= 5) << settings.repositoryId;
        sdxlCount += settings.architecture == Architecture::stableDiffusionXL;
        if (settings.weightVariant == WeightVariant::standard)
            standardFiles.insert(settings.repositoryId);
        // Looks each entry up again by its own id; two entries with one id but different values
        // would fail here for one of them.
        EXPECT_EQ(presetSettings(settings.repositoryId), settings);
    }
    EXPECT_EQ(sdxlCount, 6u);
    EXPECT_EQ(standardFiles,
              (std::set<std::string_view>{"veskaro/Realistic_Vision_V5.1_noVAE", "prompthero/openjourney-v4",
                                          "cagliostrolab/animagine-xl-3.1"}));

    const auto turbo = *presetSettings("perthal/dreamshaper-xl-v2-turbo");
    EXPECT_EQ(turbo.defaultSteps, 4);
    EXPECT_EQ(turbo.defaultCfgWeight, 0.0f);
    // Above 4294967295, the largest 32-bit unsigned value, so the byte count needs a wider type.
    EXPECT_EQ(turbo.requiredFreeBytes, 9047483648u);
    const auto base = *presetSettings("stabilityai/stable-diffusion-xl-base-1.0");
    EXPECT_EQ(base.defaultSteps, 30);
    EXPECT_EQ(base.defaultCfgWeight, 7.5f);
    EXPECT_EQ(base.requiredFreeBytes, 9247483648u);
    EXPECT_EQ(presetSettings("CompVis/stable-diffusion-v1-4")->requiredFreeBytes, 4280089158u);
    EXPECT_EQ(presetSettings("stable-diffusion-v1-5/stable-diffusion-v1-5")->defaultSteps, 25);
    EXPECT_FALSE(presetSettings("stabilityai/sdxl"));
}

TEST(PresetSettingsTest, FollowTheCatalogueOfPresets)
{
    // Equal sizes together with the lookup per preset keep the two lists from drifting apart when
    // a model is added to only one of them.
    ASSERT_EQ(allModelPresets().size(), allPresetSettings().size());
    for (const ModelPreset preset : allModelPresets()) {
        const PresetSettings settings = presetSettings(preset);
        EXPECT_EQ(QString::fromUtf8(settings.repositoryId.data(),
                                    static_cast<qsizetype>(settings.repositoryId.size())),
                  repositoryID(preset));
        EXPECT_EQ(settings.architecture == Architecture::stableDiffusionXL, isSDXLClass(preset));
    }
    // One of the presets with standard weights, which shows that makeConfiguration takes the
    // variant from the table and does not assume fp16.
    const auto configuration = makeConfiguration(ModelPreset::realisticVision51);
    EXPECT_EQ(configuration.id, "veskaro/Realistic_Vision_V5.1_noVAE");
    EXPECT_EQ(configuration.files, makeFileMap(Architecture::stableDiffusion, WeightVariant::standard));
    EXPECT_EQ(configuration.defaultParameters().steps, 25);
}

TEST(PresetSettingsTest, ConfigurationsForRepositoriesUseTheTable)
{
    const Timestamp now = at("2025-03-03T03:03:03Z");
    // The clock given here has to travel through to defaultParameters, where the seed is compared
    // with the chosen instant.
    const auto configuration =
        configurationForRepository("cagliostrolab/animagine-xl-3.1", [&] { return now; });
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->id, "cagliostrolab/animagine-xl-3.1");
    EXPECT_EQ(configuration->files.size(), 13u);
    EXPECT_EQ(configuration->path(FileKey::unetWeights), "unet/diffusion_pytorch_model.safetensors");
    EXPECT_EQ(configuration->defaultParameters().seed, millisecondsSinceReferenceDate(now));
    // An unknown repository gives no configuration, not one filled with defaults.
    EXPECT_FALSE(configurationForRepository("someone/else"));
}
