/*
 * Pins down the video value types: the JSON form of a generation record, frame count rounding,
 * profile and runtime names, pinned revisions, and model equality and hashing. The record tests
 * start from fullRecord, or from minimalRecord, which strips its optional fields, and the two key
 * sets state what each must write. The refusal tests encode a full record and spoil one key at a
 * time, so a failure points at that key.
 */
#include "core/VideoTypes.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <set>

using namespace vm;

namespace {

// Sets all the optional fields, so its JSON must hold every required and optional key. A new field
// needs a value here and its key in one of the sets below.
VideoGenerationRecord fullRecord()
{
    VideoGenerationRecord record;
    record.schemaVersion = 2;
    record.id = QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    record.createdAt = *parseIsoDate("2026-03-01T14:05:09Z");
    // The curly quotes are outside ASCII and the slash gets escaped in the file text, so the round
    // trip covers both.
    record.prompt = QStringLiteral("a heron at dawn, “mist” / reeds");
    record.modelID = QStringLiteral("fennick/ltx-2.3-mlx-q4");
    record.modelRepository = QStringLiteral("fennick/ltx-2.3-mlx-q4");
    record.modelRevision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    record.engineID = QStringLiteral("ltxMLX");
    record.engineVersion = QStringLiteral("ltx-mlx-local");
    record.profileID = QStringLiteral("768x512-97");
    record.mode = VideoCapability::imageToVideo;
    record.seed = 9007199254740993; // not representable as a double
    record.width = 768;
    record.height = 512;
    record.frames = 97;
    record.fps = 24;
    record.steps = 30;
    record.guidance = 3.1;
    record.elapsed = 412.25;
    record.sourceKind = QStringLiteral("PNG");
    record.videoPath = QStringLiteral("/home/u/AI/videos/Vellumark/heron.mp4");
    record.outputSHA256 = QString(64, QLatin1Char('a'));
    return record;
}

// Built by resetting fields of the full record, so the two differ only in the optional ones. An
// optional field that is set above but not reset here would show up as an extra key in the
// comparison with requiredKeys.
VideoGenerationRecord minimalRecord()
{
    VideoGenerationRecord record = fullRecord();
    record.schemaVersion.reset();
    record.modelRepository.reset();
    record.modelRevision.reset();
    record.engineID.reset();
    record.engineVersion.reset();
    record.profileID.reset();
    record.sourceKind.reset();
    record.outputSHA256.reset();
    return record;
}

// Collecting into a set drops the order, so comparisons see only which keys exist; order is tested
// on the text itself.
std::set<std::string> keysOf(const Json &json)
{
    std::set<std::string> keys;
    for (const auto &item : json.items())
        keys.insert(item.key());
    return keys;
}

const std::set<std::string> requiredKeys = {"id",    "createdAt", "prompt",  "modelID",  "mode",
                                            "seed",  "width",     "height",  "frames",   "fps",
                                            "steps", "guidance",  "elapsed", "videoPath"};
// These may be missing, but a value of the wrong type still makes decoding fail, as the
// schemaVersion, outputSHA256 and sourceKind cases show.
const std::set<std::string> optionalKeys = {"schemaVersion", "modelRepository", "modelRevision",
                                            "engineID",      "engineVersion",   "profileID",
                                            "sourceKind",    "outputSHA256"};

} // namespace

TEST(VideoRecordJson, SurvivesTheFileTextUnchanged)
{
    for (const VideoGenerationRecord &record : {fullRecord(), minimalRecord()}) {
        // Goes through the escaped text and not just the Json object, so losses in printing or
        // parsing are caught too.
        const std::string text = escapeSlashes(prettyJson(toJson(record)));
        const auto parsed = parseJson(QByteArray::fromStdString(text));
        ASSERT_TRUE(parsed);
        const auto decoded = videoGenerationRecordFromJson(*parsed);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, record);
    }
}

TEST(VideoRecordJson, WritesOneKeyPerFieldAndLeavesOutAbsentValues)
{
    std::set<std::string> all = requiredKeys;
    all.insert(optionalKeys.begin(), optionalKeys.end());
    // 14 required plus 8 optional keys. A key listed in both sets would collapse into one and make
    // the total smaller.
    EXPECT_EQ(all.size(), 22u);
    EXPECT_EQ(keysOf(toJson(fullRecord())), all);
    EXPECT_EQ(keysOf(toJson(minimalRecord())), requiredKeys);

    // operator[] on a const Json cannot insert, so the keys read below must exist.
    const Json json = toJson(fullRecord());
    EXPECT_EQ(json["createdAt"], "2026-03-01T14:05:09Z");
    EXPECT_EQ(json["mode"], "imageToVideo");
    // Passing through a double would round this to 9007199254740992, one less, and the seed would
    // no longer reproduce.
    EXPECT_EQ(json["seed"].get<std::int64_t>(), 9007199254740993);
    EXPECT_TRUE(json["width"].is_number_integer());
    EXPECT_EQ(json["schemaVersion"], 2);
}

TEST(VideoRecordJson, FileTextIsSortedIndentedWithEscapedSlashes)
{
    const std::string text = escapeSlashes(prettyJson(toJson(fullRecord())));
    // The leading newline with two spaces and the trailing comma tie the match to the indentation
    // and line layout, not just to the value.
    EXPECT_NE(text.find("\n  \"createdAt\": \"2026-03-01T14:05:09Z\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("videoPath": "\/home\/u\/AI\/videos\/Vellumark\/heron.mp4")"), std::string::npos);
    EXPECT_NE(text.find(R"("modelID": "fennick\/ltx-2.3-mlx-q4")"), std::string::npos);
    // The full record has no absent field and no text containing this word, so the whole output
    // can be searched.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Keys appear in sorted order.
    std::string previous;
    size_t at = 0;
    // The pattern is four characters long: newline, two spaces, quote. Adding 4 lands on the first
    // letter of the key, and the next quote ends it. Deeper levels would be indented further and
    // do not match.
    while ((at = text.find("\n  \"", at)) != std::string::npos) {
        at += 4;
        const std::string key = text.substr(at, text.find('"', at) - at);
        // The comparison is strict, so a repeated key fails as well as a misplaced one. The empty
        // starting value sorts before the first key.
        EXPECT_LT(previous, key);
        previous = key;
    }
}

TEST(VideoRecordJson, RefusesAMissingRequiredKey)
{
    for (const std::string &key : requiredKeys) {
        // A fresh copy for each key keeps the earlier removals from causing the refusal.
        Json json = toJson(fullRecord());
        json.erase(key);
        EXPECT_FALSE(videoGenerationRecordFromJson(json)) << key;
        // Assigning puts the erased key back, now holding null, which for a required key counts
        // the same as missing.
        json[key] = nullptr;
        EXPECT_FALSE(videoGenerationRecordFromJson(json)) << key << " as null";
    }
}

TEST(VideoRecordJson, RefusesValuesOfTheWrongKind)
{
    // Dates must be whole seconds ending in Z, so a fraction, an offset or a bare number is
    // refused, and so is the well-formed year 1012. The width 4294967296.0 is a whole number but
    // equals 2^32, too large for a 32-bit integer. Infinity and NaN can sit in a Json value in
    // memory although JSON text has no form for them.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"id", "not-a-uuid"},
        {"id", 42},
        {"createdAt", "2026-03-01T14:05:09.250Z"},
        {"createdAt", "2026-03-01T14:05:09+01:00"},
        {"createdAt", 1700000000},
        {"prompt", Json::array()},
        {"mode", "slideshow"},
        {"seed", "7"},
        {"seed", 1.5},
        {"width", 4294967296.0},
        {"frames", true},
        {"guidance", "3"},
        {"videoPath", 1},
        {"schemaVersion", "2"},
        {"outputSHA256", 5},
        {"sourceKind", Json::object()},
        {"createdAt", "1012-05-01T12:00:00Z"},
        {"guidance", std::numeric_limits<double>::infinity()},
        {"elapsed", std::nan("")},
    };
    for (const auto &[key, value] : cases) {
        Json json = toJson(fullRecord());
        json[key] = value;
        // dump() prints infinity and NaN as null, so a failure message for those two cases shows
        // null.
        EXPECT_FALSE(videoGenerationRecordFromJson(json)) << key << " = " << value.dump();
    }
    EXPECT_FALSE(videoGenerationRecordFromJson(Json::array()));
}

TEST(VideoRecordJson, AcceptsOlderAndForeignLayouts)
{
    Json json = toJson(fullRecord());
    json.erase("schemaVersion");
    // The inner braces build an object with one member; decoding must ignore the unknown key
    // whatever it holds.
    json["unknownKey"] = {{"nested", true}};
    json["modelRevision"] = nullptr; // an explicit null is an absent value
    json["fps"] = 24.0;              // a whole number written with a fraction part
    // Lower-case hex is accepted and must decode to the same id as the upper-case form in
    // fullRecord.
    json["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const auto decoded = videoGenerationRecordFromJson(json);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->schemaVersion);
    EXPECT_FALSE(decoded->modelRevision);
    EXPECT_EQ(decoded->fps, 24);
    EXPECT_EQ(decoded->id, fullRecord().id);
}

TEST(VideoFrames, CountsAreTheDivisorTimesAtLeastOnePlusOne)
{
    struct Case {
        int requested, divisor, expected;
    };
    // The result is max(1, (requested - 1) / divisor) * divisor + 1 with integer division. For 100
    // and 8, 99 / 8 is 12, giving 97. For 5 and 8 the quotient 0 is raised to 1, giving 9, which
    // also covers zero and negative requests. A divisor of 0 behaves like 1, so 50 stays 50.
    for (const Case c : {Case{121, 8, 121}, Case{100, 8, 97}, Case{5, 8, 9}, Case{1, 8, 9}, Case{0, 8, 9},
                         Case{-4, 8, 9}, Case{2, 8, 9}, Case{17, 8, 17}, Case{24, 8, 17}, Case{25, 8, 25},
                         Case{1, 1, 2}, Case{2, 1, 2}, Case{50, 1, 50}, Case{50, 4, 49}, Case{50, 0, 50}})
        EXPECT_EQ(normalisedFrameCount(c.requested, c.divisor), c.expected)
            << c.requested << " frames, divisor " << c.divisor;
}

TEST(VideoFrames, ProfileTextJoinsSizeAndFrames)
{
    EXPECT_EQ(videoProfileID(768, 512, 97), "768x512-97");
    // Zeros are formatted like other numbers; the text function does not reject them.
    EXPECT_EQ(videoProfileID(0, 0, 0), "0x0-0");
}

TEST(VideoRuntimeTable, NamesEachEngineAndVersion)
{
    struct Case {
        VideoRuntime runtime;
        const char *raw, *id, *version;
    };
    for (const Case c :
         {Case{VideoRuntime::ltxMLX, "ltxMLX", "ltxMLX", "ltx-mlx-local"},
          Case{VideoRuntime::lanceMLX, "lanceMLX", "lanceMLX", "lance-mlx-managed"},
          Case{VideoRuntime::mlxGen, "mlxGen", "mlxGen", "mlx-gen-0.18"},
          Case{VideoRuntime::diffusersMPS, "diffusersMPS", "diffusersMPS", "diffusers-0.39"}}) {
        EXPECT_EQ(rawValue(c.runtime), c.raw);
        EXPECT_EQ(videoRuntimeFromRawValue(c.raw), c.runtime);
        EXPECT_EQ(engineIdentity(c.runtime), (VideoEngineIdentity{c.id, c.version}));
    }
    // Lookup is case-sensitive and gives an empty optional for unknown text.
    EXPECT_FALSE(videoRuntimeFromRawValue("LTXMLX"));
    for (const char *raw : {"textToVideo", "imageToVideo", "videoToVideo"})
        EXPECT_EQ(rawValue(*videoCapabilityFromRawValue(raw)), raw);
    EXPECT_FALSE(videoCapabilityFromRawValue("TextToVideo"));
}

namespace {

// Sets nothing but the id, so a revision found through this model can depend on no other field.
VideoModel modelWithId(const QString &id)
{
    VideoModel model;
    model.id = id;
    return model;
}

} // namespace

TEST(VideoModelRevision, IsLookedUpByModelIdNotByPosition)
{
    const auto &table = pinnedVideoRevisions();
    ASSERT_EQ(table.size(), 19u);
    std::set<QString> ids;
    for (const auto &[id, revision] : table) {
        ids.insert(id);
        // A revision must be 40 lower-case hex digits; a branch name or a shortened hash would
        // fail.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{40}$").match(revision).hasMatch()) << id.toStdString();
        EXPECT_EQ(modelWithId(id).pinnedRevision(), revision);
    }
    // The set drops duplicates, so 19 here means every id in the 19-row table is distinct.
    EXPECT_EQ(ids.size(), 19u);
    // Stored last in the table, first in the catalogue's LTX rows.
    EXPECT_EQ(modelWithId("Tessaline/sulphur-2-distill-mlx-q4").pinnedRevision(),
              "d210a0937cac3464ef80c74806e886beddf19a8e");
    EXPECT_EQ(modelWithId("owner/uncatalogued").pinnedRevision(), QString());
    // Differs from the id in fullRecord only by the capitals in MLX, and gets no revision, just
    // like an unknown id.
    EXPECT_EQ(modelWithId("fennick/ltx-2.3-MLX-q4").pinnedRevision(), QString());
}

TEST(VideoModelValue, EqualsAndHashesOverEveryField)
{
    VideoModel model = modelWithId("a/b");
    model.name = "B";
    model.family = "LTX";
    model.precision = "Q4";
    model.downloadGB = 1.5;
    model.capabilities = {VideoCapability::imageToVideo, VideoCapability::textToVideo};
    model.frameDivisor = 8;
    model.defaults = {576, 320, 145, 24, 8, 1.0};
    VideoModel copy = model;
    // The same two capabilities in the opposite order: neither equality nor the hash may depend on
    // the order they were listed in.
    copy.capabilities = {VideoCapability::textToVideo, VideoCapability::imageToVideo};
    EXPECT_EQ(copy, model);
    // Equal values must hash alike, or hashed containers would fail to find a model that is
    // present.
    EXPECT_EQ(std::hash<VideoModel>{}(copy), std::hash<VideoModel>{}(model));

    VideoModel gated = model;
    gated.isGated = true;
    EXPECT_NE(gated, model);
    VideoModel otherDefaults = model;
    otherDefaults.defaults.guidance = 1.5;
    EXPECT_NE(otherDefaults, model);
    // Different values may share a hash in general; this pair is compared to show that guidance
    // takes part in it.
    EXPECT_NE(std::hash<VideoDefaults>{}(otherDefaults.defaults), std::hash<VideoDefaults>{}(model.defaults));
    EXPECT_TRUE(model.supports(VideoCapability::imageToVideo));
    EXPECT_FALSE(model.supports(VideoCapability::videoToVideo));
}
