/*
 * Checks how a verification record is stored and read back, and how verification states compare.
 * The encoder and decoder work on text, with toJson and videoVerificationRecordFromJson as the
 * object layer beneath them, and dates pass through the conversion to seconds since 2001. Most
 * tests start from the one sample record and change a single thing, so a refusal can be put down
 * to that change.
 */
#include "video/VideoVerification.h"
#include "video/ReferenceDate.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vm;
using namespace std::chrono_literals;

namespace {

// The quarter second is there to show that fractions are kept; 0.25 is exact in binary, so the
// round trip can be compared for strict equality.
VideoVerificationRecord sample()
{
    return {"56a5866d638ecfe37c54d348e88938235185c2d4", "ltx-mlx-local", "576x320-145",
            *parseIsoDate("2026-03-01T14:05:09Z") + 250ms};
}

} // namespace

TEST(VideoVerificationRecord, IsCompactJsonWithTheDateInSecondsSince2001)
{
    const std::string text = encodeVerificationRecord(sample());
    // From 2001-01-01 to 2026-03-01 is 9190 days, or 794016000 seconds; 14:05:09 adds 50709, and
    // the fraction gives 794066709.25. The keys come out in alphabetical order without spaces.
    EXPECT_EQ(text, R"({"date":794066709.25,"engineVersion":"ltx-mlx-local",)"
                    R"("modelRevision":"56a5866d638ecfe37c54d348e88938235185c2d4","profile":"576x320-145"})");
    const auto decoded = decodeVerificationRecord(QByteArray::fromStdString(text));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, sample());

    EXPECT_EQ(secondsSinceReferenceDate(*parseIsoDate("2001-01-01T00:00:00Z")), 0.0);
    EXPECT_EQ(timestampFromReferenceSeconds(-1.5), *parseIsoDate("2000-12-31T23:59:58Z") + 500ms);
}

// Offsets past the ends of the clock's range wrapped round ("date": 8.3e9 read back as 1679).
TEST(VideoVerificationRecord, DatesBeyondTheClocksRangeAreRefused)
{
    // The limits fit a signed 64-bit count of nanoseconds, about 9.223e9 seconds either way from
    // 1970. 2001 lies 978307200 seconds in, so 8.3e9 lands near 9.278e9 and is too late, while
    // 8.2e9 lands near 9.178e9 and fits. -9.3e9 is too large as a distance from 2001 itself.
    const auto asDate = [](double offset) { return timestampFromReferenceSeconds(offset); };
    EXPECT_FALSE(asDate(8.3e9));
    EXPECT_FALSE(asDate(-9.3e9));
    EXPECT_FALSE(asDate(std::numeric_limits<double>::infinity()));
    // Whatever is accepted reads back as itself, on the right side of 2001.
    for (const double offset : {8.2e9, -1.0e9, -9.2e9, 1e9}) {
        const auto date = asDate(offset);
        ASSERT_TRUE(date) << offset;
        EXPECT_NEAR(secondsSinceReferenceDate(*date), offset, 1.0) << offset;
    }
    Json json = toJson(sample());
    json["date"] = 8.3e9;
    EXPECT_FALSE(videoVerificationRecordFromJson(json));
}

TEST(VideoVerificationRecord, RefusesMissingKeysAndWrongTypes)
{
    for (const char *key : {"modelRevision", "engineVersion", "profile", "date"}) {
        Json json = toJson(sample());
        json.erase(key);
        EXPECT_FALSE(videoVerificationRecordFromJson(json)) << key;
    }
    // Dates are accepted as numbers only, so even a well-formed ISO string is refused. 1e300 has
    // the right type and fails on range.
    const std::vector<std::pair<const char *, Json>> wrong = {
        {"date", "2026-03-01T14:05:09Z"},
        {"date", nullptr},
        {"date", 1e300},
        {"profile", 576},
        {"modelRevision", nullptr},
        {"engineVersion", Json::array()},
    };
    for (const auto &[key, value] : wrong) {
        Json json = toJson(sample());
        json[key] = value;
        EXPECT_FALSE(videoVerificationRecordFromJson(json)) << key << " = " << value.dump();
    }
    Json extra = toJson(sample());
    extra["note"] = "ignored";
    extra["date"] = 794066709; // a whole number reads as well
    EXPECT_TRUE(videoVerificationRecordFromJson(extra));
    EXPECT_FALSE(decodeVerificationRecord("not json"));
    EXPECT_FALSE(decodeVerificationRecord("[]"));
}

TEST(VideoVerificationState, ComparesCaseAndPayload)
{
    VideoVerificationRecord other = sample();
    other.modelRevision = "e9a20add8c5937fcab635fb8e7a52926487a5776";
    EXPECT_EQ(VideoVerificationState::renderVerified(sample()),
              VideoVerificationState::renderVerified(sample()));
    EXPECT_NE(VideoVerificationState::renderVerified(sample()), VideoVerificationState::stale(sample()));
    EXPECT_NE(VideoVerificationState::stale(sample()), VideoVerificationState::stale(other));
    EXPECT_NE(VideoVerificationState::untested(), VideoVerificationState::engineVerified());
    EXPECT_EQ(VideoVerificationState::failed("x"), VideoVerificationState::failed("x"));
    // The pointer from as is used within the same expression, while the temporary state still
    // lives.
    EXPECT_TRUE(VideoVerificationState::stale(other).as<VideoVerificationState::Stale>()->record == other);
}
