/*
 * Checks the formats and file rules of the platform helpers: strict UTC dates, JSON text, atomic
 * writes, identifiers, private folders and the layout of paths. The date tests run parser and
 * formatter against each other, so a change to one side's format shows up here. Successful writes
 * and folder creation happen in a temporary folder of the test's own.
 */
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/Uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;

TEST(IsoDates, RoundTripWholeSecondsInUtc)
{
    const auto parsed = parseIsoDate("2026-03-01T23:59:07Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(formatIsoDate(*parsed), "2026-03-01T23:59:07Z");
}

TEST(IsoDates, RefuseEverythingButTheStrictForm)
{
    // In order: a fraction, an offset that names the same instant as Z, a space for the T, a day
    // February lacks, hour 24, no text, and a one-digit month.
    for (const char *text : {"2026-03-01T23:59:07.5Z", "2026-03-01T23:59:07+00:00", "2026-03-01 23:59:07Z",
                             "2026-02-30T00:00:00Z", "2026-03-01T24:00:00Z", "", "2026-3-01T23:59:07Z"})
        EXPECT_FALSE(parseIsoDate(text)) << text;
}

// The time point counts nanoseconds in 64 bits: 1677-09-21T00:12:43.145Z to 2262-04-11T23:47:16.854Z.
TEST(IsoDates, RefuseDatesTheTimePointCannotHold)
{
    // The edges follow from whole seconds: 00:12:43 lies before the limit of 43.145, so 00:12:44
    // is the first to fit, and 23:47:16 is the last because 17 exceeds 16.854.
    for (const char *text : {"1012-05-01T12:00:00Z", "0000-01-01T00:00:00Z", "1677-09-21T00:12:43Z",
                             "2262-04-11T23:47:17Z", "9999-12-31T23:59:59Z"})
        EXPECT_FALSE(parseIsoDate(text)) << text;
    for (const char *text : {"1677-09-21T00:12:44Z", "1970-01-01T00:00:00Z", "2262-04-11T23:47:16Z"}) {
        const auto parsed = parseIsoDate(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(formatIsoDate(*parsed), text);
    }
}

TEST(IsoDates, FormattingFloorsFractionalSeconds)
{
    const auto base = *parseIsoDate("2026-03-01T10:00:00Z");
    // Rounding would give 10:00:01 here, a second that has not been reached yet.
    EXPECT_EQ(formatIsoDate(base + std::chrono::milliseconds(999)), "2026-03-01T10:00:00Z");
    EXPECT_EQ(floorToSecond(base + std::chrono::milliseconds(999)), base);
}

TEST(JsonText, PrettyOutputSortsKeysAndEscapedSlashesStayValid)
{
    Json value = {{"b", 1}, {"a", "x/y"}};
    EXPECT_EQ(prettyJson(value), "{\n  \"a\": \"x/y\",\n  \"b\": 1\n}");
    const std::string escaped = escapeSlashes(prettyJson(value));
    // The C++ literal stands for x\/y. JSON reads \/ as a plain slash, so parsing gives the same
    // value back.
    EXPECT_NE(escaped.find("x\\/y"), std::string::npos);
    EXPECT_EQ(Json::parse(escaped), value);
}

TEST(AtomicWrite, ReplacesTheWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.json");
    // The longer text goes first because overwriting in place would leave its tail: "second longer
    // content".
    ASSERT_TRUE(writeFileAtomically(path, "first, longer content"));
    ASSERT_TRUE(writeFileAtomically(path, "second"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "second");
    // Hidden files are counted too, so a leftover temporary file with a leading dot would be
    // noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(AtomicWrite, ReportsAFolderThatCannotBeWritten)
{
    // The proc file system refuses new folders even to root, so this fails under any account.
    EXPECT_FALSE(writeFileAtomically("/proc/vellumark-no/such/file", "x"));
}

TEST(Uuids, AreUpperCaseAndRecognised)
{
    const QString id = newUuidString();
    EXPECT_EQ(id, id.toUpper());
    EXPECT_TRUE(isUuidString(id));
    EXPECT_FALSE(isUuidString(id.toLower()));
    EXPECT_NE(newUuidString(), id);
}

TEST(PrivateFolder, IsCreatedOwnerOnlyAndRefusesSymlinks)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("private");
    ASSERT_EQ(ensurePrivateFolder(folder), folder);
    // In Qt's permission bits the two low hex digits are group and others; both must be empty.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0);

    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(folder, link));
    // The target has just been accepted, so the link itself is the reason for the refusal.
    EXPECT_TRUE(ensurePrivateFolder(link).isEmpty());
}

TEST(PathsUnderRoot, KeepEveryFolderInsideTheRoot)
{
    const Paths paths = Paths::underRoot("/r");
    // The trailing slash matters: a sibling such as "/rest" would pass a check for "/r".
    for (const QString &path :
         {paths.imageHistoryFolder(), paths.videoHistoryFolder(), paths.videoOutputFolder(),
          paths.hubDownloadFolder(), paths.temporary, paths.settingsFile()})
        EXPECT_TRUE(path.startsWith("/r/")) << path.toStdString();
    EXPECT_EQ(paths.imageHistoryFolder(), "/r/support/Vellumark/History");
    EXPECT_EQ(paths.videoOutputFolder(), "/r/home/AI/videos/Vellumark");
}
