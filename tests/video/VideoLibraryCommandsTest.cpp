/*
 * Checks the text and number helpers around downloading model weights. They cover the time before
 * a download, with the free space needed and the command's arguments; the time during it, with
 * percentages and the latest output line; and the time after it, with error advice and the install
 * receipt. Redaction is tested on its own, as a step that turns a message into one without
 * credentials. The helpers are called directly with fixed input, so no download runs, and only
 * LatestOutputLine carries state from one call to the next.
 */
#include "video/VideoLibraryCommands.h"
#include "video/ReferenceDate.h"
#include "video/VideoCatalogue.h"
#include "video/VideoLibraryTypes.h"

#include "tests/video/VideoTestCatalogue.h"

#include <gtest/gtest.h>

using namespace vm;
using vm::test::catalogueModel;

namespace {

// The mask has the same length for every secret, so it does not reveal how long the hidden text
// was.
const QString bullets = QStringLiteral("\u2022\u2022\u2022\u2022");

} // namespace

TEST(VideoLibraryFreeSpace, NeedsTheRemainderPlusHeadroomPlusOne)
{
    struct Case {
        double downloadGB;
        double onDiskGB;
        double neededGB;
    };
    // The sum is what remains to download, never below 0, plus the larger of 5 and a tenth of the
    // full size, plus 1. For 94.1 that is 94.1 + 9.41 + 1 = 104.51; with 30 of 40.8 on disk it is
    // 10.8 + 5 + 1 = 16.8.
    const Case cases[] = {
        {40.8, 0, 46.8},   // headroom floor of 5
        {94.1, 0, 104.51}, // a tenth once that is above 5
        {40.8, 30, 16.8},  // a partial folder
        {40.8, 50, 6},     // more on disk than the catalogue size
        {50, 0, 56},       // exactly 5 as a tenth
    };
    // A small tolerance is needed because decimals such as 40.8 have no exact binary form.
    for (const Case &test : cases)
        EXPECT_NEAR(downloadSpaceNeededGB(test.downloadGB, test.onDiskGB), test.neededGB, 1e-9)
            << test.downloadGB << " with " << test.onDiskGB;
}

TEST(VideoLibraryFreeSpace, RefusesWithRoundedFiguresOnlyWhenShort)
{
    const double needed = downloadSpaceNeededGB(catalogueModel("fennick/ltx-2.3-mlx-q4").downloadGB, 0);
    EXPECT_EQ(freeSpaceRefusal(needed, 46.0),
              "This download needs about 47 GB free; the selected volume has 46 GB.");
    // Having exactly the needed amount is enough, so there is no refusal.
    EXPECT_EQ(freeSpaceRefusal(needed, 46.8), std::nullopt);
    // The free space is the closest number below the need. It is shown rounded down, as 46;
    // rounding to the nearest would give a message that needs 47 and has 47.
    EXPECT_EQ(freeSpaceRefusal(needed, std::nextafter(needed, 0.0)),
              "This download needs about 47 GB free; the selected volume has 46 GB.");
    EXPECT_EQ(freeSpaceRefusal(downloadSpaceNeededGB(94.1, 0), 0.4),
              "This download needs about 105 GB free; the selected volume has 0 GB.");
}

TEST(VideoLibraryRedaction, MasksBearerCredentialsHubTokensAndTheStoredToken)
{
    struct Case {
        const char *message;
        std::optional<QString> stored;
        QString expected;
    };
    // The word Bearer is matched in any letter case and written back as "Bearer" with one space.
    // An empty stored token masks nothing. Where matches overlap, the result is one mask over
    // their union: in "aaaa" the token "aaa" fits at positions 0 and 1, and replacing just the
    // first match would leave an "a" behind.
    const Case cases[] = {
        {"Authorization: Bearer abc", std::nullopt, "Authorization: Bearer " + bullets},
        {"header BEARER   a.b-c%2B+d_e rest", std::nullopt, "header Bearer " + bullets + " rest"},
        {"token hf_xyz-9%A_ was rejected", std::nullopt, "token " + bullets + " was rejected"},
        {"my secret s3cr3t! leaked twice: s3cr3t!", QString("s3cr3t!"),
         "my secret " + bullets + " leaked twice: " + bullets},
        {"nothing to hide", QString(""), "nothing to hide"},
        // A longer token that starts with the stored one is masked whole, not cut after it.
        {"token hf_abcdef was rejected", QString("hf_abc"), "token " + bullets + " was rejected"},
        // A stored token with characters that end a pattern's match, and one inside a longer token.
        {"Authorization: bearer ab/cd+=", QString("ab/cd+="), "Authorization: Bearer " + bullets},
        {"got hf_x1s3cr3t!y2 back", QString("s3cr3t!y2"), "got " + bullets + " back"},
        {"Bearer hf_abc then hf_abc", std::nullopt, "Bearer " + bullets + " then " + bullets},
        // Overlapping occurrences of the stored token are one masked span.
        {"aaaa", QString("aaa"), bullets},
    };
    for (const Case &test : cases)
        EXPECT_EQ(redactSecrets(QString::fromUtf8(test.message), test.stored), test.expected) << test.message;
}

TEST(VideoLibraryDownloadErrors, MapsHubRefusalsToAdvice)
{
    const VideoModel &gated = catalogueModel("fennick/ltx-2.5-mlx-q4");
    const QString licence = gated.name + " needs its licence accepted on Hugging Face. Open its model card, "
                                         "accept the terms, then download again.";
    const QString token =
        "Hugging Face rejected the access token. Add a valid token in Models, then download again.";
    struct Case {
        const char *message;
        QString expected;
    };
    // The licence advice wins when both codes appear, as in "HTTP 401 then 403". A code counts
    // only when it stands alone, so 4031 and the 401 within a revision hash leave the message as
    // it was.
    const Case cases[] = {
        {"403 Forbidden: access to model is restricted", licence},
        {"Cannot access gated repo (FORBIDDEN)", licence},
        {"HTTP 401 then 403", licence},
        {"401 Client Error: Unauthorized for url", token},
        {"status=401", token},
        {"UNAUTHORIZED", token},
        // The pinned revision of fennick/ltx-2.3-mlx holds "401" inside a longer run.
        {"404 Client Error: Not Found for url: https://hub/api/models/fennick/ltx-2.3-mlx/revision/"
         "cfc837526e56abf8657823a0ae192eec3a40177d",
         "404 Client Error: Not Found for url: https://hub/api/models/fennick/ltx-2.3-mlx/revision/"
         "cfc837526e56abf8657823a0ae192eec3a40177d"},
        {"wrote 4031 MB of 40310 MB", "wrote 4031 MB of 40310 MB"},
        {"connection reset", "connection reset"},
    };
    for (const Case &test : cases)
        EXPECT_EQ(downloadErrorMessage(QString::fromUtf8(test.message), gated), test.expected)
            << test.message;
}

TEST(VideoLibraryProgress, ReadsTheLastPercentageOfAChunk)
{
    struct Case {
        const char *chunk;
        std::optional<double> fraction;
    };
    // The last percentage decides alone: after "10% then 250%" the result is empty, without going
    // back to the valid 10.
    const Case cases[] = {
        {"12%|### \r 45%|#####", 0.45},  {"100%", 1.0},  {"0%", 0.0}, {"10% then 250%", std::nullopt},
        {"no percentage", std::nullopt}, {"1000%", 0.0},
    };
    for (const Case &test : cases)
        EXPECT_EQ(parsePercent(QString::fromUtf8(test.chunk)), test.fraction) << test.chunk;
}

TEST(VideoLibraryDownloadCommand, PinsTheRevisionAndLeavesOutOldLtxFiles)
{
    const VideoModel &wan = catalogueModel("Corvanta/wan2.2-ti2v-5b-diffusers-8bit");
    EXPECT_EQ(weightDownloadArguments(wan, "/lib/Corvanta--wan2.2-ti2v-5b-diffusers-8bit"),
              (QStringList{"download", wan.id, "--revision", wan.pinnedRevision(), "--local-dir",
                           "/lib/Corvanta--wan2.2-ti2v-5b-diffusers-8bit", "--max-workers", "2"}));
    // Goes through the whole catalogue, so a newly added LTX model is checked without a change
    // here.
    for (const VideoModel &entry : videoModelCatalogue()) {
        if (entry.runtime != VideoRuntime::ltxMLX)
            continue;
        const QStringList arguments = weightDownloadArguments(entry, "/lib/x");
        // The first six arguments are the command, the id, and the revision and folder pairs, so
        // the slice from 6 holds the rest.
        EXPECT_EQ(arguments.mid(6), (QStringList{"--exclude", "*-1.1.safetensors", "--max-workers", "2"}));
        // A full Git commit hash has 40 hexadecimal digits, whereas a branch name or shortened
        // hash would normally fail this.
        EXPECT_EQ(arguments[3].size(), 40);
    }
    // The slash becomes two dashes, which keeps each model in a single folder instead of nested
    // ones.
    EXPECT_EQ(modelFolderName("fennick/ltx-2.3-mlx-q4"), "fennick--ltx-2.3-mlx-q4");
}

TEST(VideoLibraryReceipt, IsCompactWithADateSince2001)
{
    // The first number is the Unix time of 1 January 2001 UTC, so the receipt should store just
    // the remaining 100 seconds.
    const Timestamp when{std::chrono::seconds(978307200 + 100)};
    const QByteArray bytes = encodeReceipt({"a/b", "rev", when});
    // The bytes are compared exactly, so key order, the lack of spaces and the ".0" are all part
    // of the format.
    EXPECT_EQ(bytes, R"({"installedAt":100.0,"modelID":"a/b","revision":"rev"})");
    EXPECT_EQ(decodeReceipt(bytes), (ModelInstallReceipt{"a/b", "rev", when}));
    // Reading is more lenient than writing: the keys may come in another order, an unknown key is
    // ignored, and half seconds are kept.
    EXPECT_EQ(
        decodeReceipt(R"({"revision":"rev","modelID":"a/b","installedAt":100.5,"extra":1})")->installedAt,
        *timestampFromReferenceSeconds(100.5));
    // A revision of the wrong type rejects the whole receipt.
    EXPECT_EQ(decodeReceipt(R"({"modelID":"a/b","revision":7,"installedAt":1})"), std::nullopt);
}

TEST(VideoLibraryCommands, TheLatestOutputLineFollowsWholeLinesAcrossChunks)
{
    struct Row {
        std::vector<QString> chunks;
        std::vector<std::optional<QString>> latest; // after each chunk
    };
    const QString longLine(500, QLatin1Char('x'));
    // A line counts once a line feed or carriage return ends it, and blank lines are skipped. In
    // the second row "Down" has no ending yet, so the third chunk yields only the line before it.
    // A chunk that completes no line gives no value and does not repeat the previous one.
    const Row rows[] = {
        {{"Resolved 7 packages\n"}, {"Resolved 7 packages"}},
        {{"Resol", "ved 7 pack", "ages\nDown"}, {std::nullopt, std::nullopt, "Resolved 7 packages"}},
        {{"one\ntwo\n  \n\n"}, {"two"}},
        {{"10%\r20%\r", "30%"}, {"20%", std::nullopt}},
        {{"\r\n\n"}, {std::nullopt}},
        {{longLine, "\n"}, {std::nullopt, QString(LatestOutputLine::maxLength, QLatin1Char('x'))}},
    };
    for (const Row &row : rows) {
        // One object per row, because it holds unfinished text between chunks and would carry it
        // into the next row.
        LatestOutputLine lines;
        for (std::size_t i = 0; i < row.chunks.size(); ++i)
            EXPECT_EQ(lines.push(row.chunks[i]), row.latest[i]) << row.chunks[i].left(40).toStdString();
    }
}
