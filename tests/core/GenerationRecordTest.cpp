/*
 * Checks how a generation record turns into JSON and back, as an object and as text, and which
 * image names count as plain file names. Tests start from a valid value made by a helper, either a
 * JSON object or a filled struct, and change the part they are about. Encoding is compared as
 * exact text or as whole objects, while decoding yields either a record or an empty result. The
 * parameterised suite applies one breakage at a time to a record that decodes, so a refusal can be
 * traced to that change.
 */
#include "core/GenerationRecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace vm;

namespace {

// Parses afresh on every call, so a test may change its copy freely. It has no qwenMetadata, which
// a record may lack.
Json validRecordJson()
{
    return Json::parse(R"({
        "id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "createdAt": "2026-03-01T10:00:07Z",
        "prompt": "a lighthouse at dusk",
        "negativePrompt": "",
        "seed": 42,
        "steps": 30,
        "guidance": 7.5,
        "width": 1024,
        "height": 768,
        "modelRepositoryID": "stabilityai/sdxl-turbo",
        "imageFilename": "0F8FAD5B-D9CB-469F-A165-70867728950E.png"
    })");
}

// Holds the four members that metadata cannot do without. Tests add the optional ones, such as
// sigmas or engineCommit, on top.
Json validMetadataJson()
{
    return Json::parse(R"({"mode": "turbo", "variant": "q8_0", "elapsedSeconds": 12.25,
                           "transparentBackground": true})");
}

GenerationRecord sampleRecord()
{
    GenerationRecord record;
    record.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // A whole second, because the text form has no fraction and the round trip must give back an
    // equal time.
    record.createdAt = *parseIsoDate("2026-03-01T10:00:07Z");
    // Letters and quotes outside ASCII show that the encoder writes them as plain UTF-8 and not as
    // escapes.
    record.prompt = QString::fromUtf8("caf\u00e9 \u201cnoir\u201d");
    record.negativePrompt = "blurry";
    // A seed that passed through a double would come back as 18446744073709551616, one too high,
    // so this value exposes any such detour.
    record.seed = std::numeric_limits<std::uint64_t>::max();
    record.steps = 30;
    // Widened to a double, 0.1f is about 0.10000000149, yet the expected text says 0.1. The
    // encoder therefore has to write the short form that still reads back as the same float.
    record.guidance = 0.1f;
    record.width = 1024;
    record.height = 768;
    record.modelRepositoryID = "stabilityai/sdxl-turbo";
    record.imageFilename = record.id + ".png";
    return record;
}

} // namespace

TEST(GenerationRecordJson, IsPrettySortedAndWritesTheSeedAndGuidanceExactly)
{
    // The comparison is on exact text: keys in alphabetical order, two spaces of indent, no final
    // newline and no qwenMetadata key for a record without metadata.
    const std::string text = encodeGenerationRecord(sampleRecord()).toStdString();
    const std::string expected = R"({
  "createdAt": "2026-03-01T10:00:07Z",
  "guidance": 0.1,
  "height": 768,
  "id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
  "imageFilename": "0F8FAD5B-D9CB-469F-A165-70867728950E.png",
  "modelRepositoryID": "stabilityai/sdxl-turbo",
  "negativePrompt": "blurry",
  "prompt": "café “noir”",
  "seed": 18446744073709551615,
  "steps": 30,
  "width": 1024
})";
    EXPECT_EQ(text, expected);
}

TEST(GenerationRecordJson, RoundTripsWithAndWithoutQwenMetadata)
{
    GenerationRecord plain = sampleRecord();
    // An empty result is unequal to a record, so this one comparison catches both a failed decode
    // and a changed member.
    EXPECT_EQ(decodeGenerationRecord(encodeGenerationRecord(plain)), plain);

    GenerationRecord worker = sampleRecord();
    QwenGenerationMetadata metadata;
    metadata.mode = QwenGenerationMode::qwenTurbo;
    metadata.variant = QwenImageVariant::bf16;
    metadata.engineCommit = "abc1234";
    metadata.adapterRevision = QString(40, 'f');
    metadata.adapterSHA256 = QString(64, '0');
    // 0.1234567890123 has more digits than a float can hold, so the list must be written and read
    // in double precision.
    metadata.sigmas = std::vector<double>{1.0, 0.9453125, 0.1234567890123, 0.0};
    metadata.elapsedSeconds = 61.5;
    metadata.transparentBackground = true;
    // Present but false differs from absent. An encoder that dropped false values would make the
    // decoded metadata unequal.
    metadata.fastDecode = false;
    worker.qwenMetadata = metadata;
    EXPECT_EQ(decodeGenerationRecord(encodeGenerationRecord(worker)), worker);
}

TEST(GenerationRecordJson, BaseMetadataLeavesOptionalKeysOutInsteadOfWritingNull)
{
    QwenGenerationMetadata metadata;
    metadata.mode = QwenGenerationMode::base;
    metadata.variant = QwenImageVariant::q4K;
    metadata.elapsedSeconds = 3;
    const Json json = toJson(metadata);
    // Comparing the whole object proves the absence of optional keys, since an extra null member
    // would make the two unequal. transparentBackground is required and so is written even when
    // false.
    EXPECT_EQ(json, Json::parse(R"({"mode": "base", "variant": "q4K", "elapsedSeconds": 3.0,
                                    "transparentBackground": false})"));

    const Json record = toJson(sampleRecord());
    EXPECT_FALSE(record.contains("qwenMetadata"));
}

TEST(GenerationRecordJson, MetadataWithoutFastDecodeReadsItAsAbsentAndNullCountsAsAbsent)
{
    Json json = validRecordJson();
    json["qwenMetadata"] = validMetadataJson();
    // Null stands for absence only in optional members; a null negativePrompt, which is required,
    // makes the record unreadable in the suite below.
    json["qwenMetadata"]["engineCommit"] = nullptr;
    const auto record = generationRecordFromJson(json);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->qwenMetadata);
    EXPECT_EQ(record->qwenMetadata->mode, QwenGenerationMode::turbo);
    EXPECT_EQ(record->qwenMetadata->variant, QwenImageVariant::q8_0);
    // This tests whether a value is present, not what it is: an optional holding false would fail
    // here.
    EXPECT_FALSE(record->qwenMetadata->fastDecode);
    EXPECT_FALSE(record->qwenMetadata->engineCommit);
    EXPECT_DOUBLE_EQ(record->qwenMetadata->elapsedSeconds, 12.25);
}

TEST(GenerationRecordJson, ReadsTheLargestSeedExactlyAndIgnoresUnknownMembers)
{
    Json json = validRecordJson();
    json["seed"] = Json::parse("18446744073709551615");
    json["somethingNew"] = Json::array({1, 2});
    const auto record = generationRecordFromJson(json);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->seed, 18446744073709551615ULL);
    EXPECT_EQ(record->guidance, 7.5f);

    // The same record goes through text as well, so both dump and the parser inside the decoder
    // have to keep the seed an integer.
    const auto fromText = decodeGenerationRecord(QByteArray::fromStdString(json.dump()));
    ASSERT_TRUE(fromText);
    EXPECT_EQ(fromText->seed, 18446744073709551615ULL);
}

TEST(GenerationRecordJson, AcceptsLowerCaseIdsAndKeepsThemInUpperCase)
{
    Json json = validRecordJson();
    json["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const auto record = generationRecordFromJson(json);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

// One way to spoil a valid record. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores. The lambdas capture nothing, which lets them convert
// to a plain function pointer.
struct Breakage {
    const char *name;
    void (*apply)(Json &);
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Breakage; failures
// then show the name instead of raw bytes.
void PrintTo(const Breakage &b, std::ostream *os)
{
    *os << b.name;
}

class UnreadableRecord : public ::testing::TestWithParam<Breakage> {};

TEST_P(UnreadableRecord, DoesNotDecode)
{
    Json json = validRecordJson();
    json["qwenMetadata"] = validMetadataJson();
    // Without this control a fault in the helpers would make every breakage appear to work.
    ASSERT_TRUE(generationRecordFromJson(json)) << "the unbroken record must decode";
    GetParam().apply(json);
    EXPECT_FALSE(generationRecordFromJson(json));
}

// Several rows sit just past a limit. 18446744073709551616 is 2^64 and 9223372036854775808 is
// 2^63, one more than the unsigned and signed 64-bit types hold. 30.0 is a whole number but of
// floating kind, which steps refuses. 1e39 is finite as a double yet above the largest float,
// about 3.4e38. Signed 64-bit nanoseconds counted from 1970 run out late on 2262-04-11, so the
// following midnight is refused.
INSTANTIATE_TEST_SUITE_P(
    GenerationRecordJson, UnreadableRecord,
    ::testing::Values(
        Breakage{"FractionalSecondDate", [](Json &j) { j["createdAt"] = "2026-03-01T10:00:07.250Z"; }},
        Breakage{"OffsetDate", [](Json &j) { j["createdAt"] = "2026-03-01T10:00:07+01:00"; }},
        Breakage{"SeedAsString", [](Json &j) { j["seed"] = "42"; }},
        Breakage{"NegativeSeed", [](Json &j) { j["seed"] = -1; }},
        Breakage{"SeedWithFraction", [](Json &j) { j["seed"] = 42.5; }},
        Breakage{"SeedAboveSixtyFourBits", [](Json &j) { j["seed"] = Json::parse("18446744073709551616"); }},
        Breakage{"StepsAsFloat", [](Json &j) { j["steps"] = 30.0; }},
        Breakage{"WidthBeyondSignedRange", [](Json &j) { j["width"] = Json::parse("9223372036854775808"); }},
        Breakage{"GuidanceAsString", [](Json &j) { j["guidance"] = "7.5"; }},
        Breakage{"MissingPrompt", [](Json &j) { j.erase("prompt"); }},
        Breakage{"NullNegativePrompt", [](Json &j) { j["negativePrompt"] = nullptr; }},
        Breakage{"MissingImageFilename", [](Json &j) { j.erase("imageFilename"); }},
        Breakage{"IdNotAUuid", [](Json &j) { j["id"] = "0F8FAD5B-D9CB-469F-A165"; }},
        Breakage{"ModeInOtherCase", [](Json &j) { j["qwenMetadata"]["mode"] = "Base"; }},
        Breakage{"UnknownVariant", [](Json &j) { j["qwenMetadata"]["variant"] = "q4_K"; }},
        Breakage{"MetadataWithoutElapsed", [](Json &j) { j["qwenMetadata"].erase("elapsedSeconds"); }},
        Breakage{"MetadataWithoutTransparency",
                 [](Json &j) { j["qwenMetadata"].erase("transparentBackground"); }},
        Breakage{"SigmasHoldingText", [](Json &j) { j["qwenMetadata"]["sigmas"] = Json::array({1.0, "x"}); }},
        Breakage{"FastDecodeAsNumber", [](Json &j) { j["qwenMetadata"]["fastDecode"] = 1; }},
        Breakage{"MetadataNotAnObject", [](Json &j) { j["qwenMetadata"] = "base"; }},
        Breakage{"NotAnObject", [](Json &j) { j = Json::array(); }},
        // Sorted as 2181 once the nanosecond clock wrapped round.
        Breakage{"DateBeforeTheClock", [](Json &j) { j["createdAt"] = "1012-05-01T12:00:00Z"; }},
        Breakage{"DateAfterTheClock", [](Json &j) { j["createdAt"] = "2262-04-12T00:00:00Z"; }},
        // Infinity as a float, written back as null.
        Breakage{"GuidanceBeyondAFloat", [](Json &j) { j["guidance"] = 1e39; }},
        Breakage{"GuidanceNotFinite",
                 [](Json &j) { j["guidance"] = std::numeric_limits<double>::infinity(); }},
        Breakage{"SigmaNotFinite",
                 [](Json &j) { j["qwenMetadata"]["sigmas"] = Json::array({1.0, std::nan("")}); }}),
    [](const ::testing::TestParamInfo<Breakage> &info) { return std::string(info.param.name); });

TEST(GenerationRecordJson, NumberLiteralsBeyondADoubleDoNotDecode)
{
    const std::string valid = validRecordJson().dump();
    ASSERT_TRUE(decodeGenerationRecord(QByteArray::fromStdString(valid)));
    std::string huge = valid;
    const auto at = huge.find("\"guidance\":");
    ASSERT_NE(at, std::string::npos);
    // Replaces everything from the key up to the next comma, turning 7.5 into 1e400. This needs
    // the compact dump, with no space after the colon, and a member after guidance, which the
    // sorted keys give with height.
    huge.replace(at, huge.find(',', at) - at, "\"guidance\":1e400");
    EXPECT_FALSE(decodeGenerationRecord(QByteArray::fromStdString(huge))) << huge;
}

TEST(GenerationRecordJson, TextThatIsNotJsonDoesNotDecode)
{
    EXPECT_FALSE(decodeGenerationRecord("{\"id\": "));
    EXPECT_FALSE(decodeGenerationRecord(QByteArray("\x89PNG\r\n\x1a\n", 8)));
}

TEST(PlainFileName, AcceptsOnlyNamesThatStayInTheFolder)
{
    EXPECT_TRUE(isPlainFileName("A.png"));
    EXPECT_TRUE(isPlainFileName("..png"));
    // The last name is two dots, a zero byte and an x. The explicit length of 4 keeps what follows
    // the zero, which a C file function would cut off, leaving the parent folder.
    for (const QString &name : {QString(), QString("."), QString(".."), QString("../x.png"),
                                QString("/etc/passwd"), QString("sub/x.png"), QString::fromUtf8("..\0x", 4)})
        EXPECT_FALSE(isPlainFileName(name)) << name.toStdString();
}
