/*
 * Pins the receipt format from both sides: the exact bytes writeQwenInstallReceipt produces in its
 * two layouts, and what the readers accept. Written receipts are read back and compared whole, so
 * a field lost on either side shows up. Decoding is tried on parsed JSON first and then through
 * files, where malformed, absent and special files must all yield no receipt instead of an error
 * or a hang.
 */
#include "workers/qwen/QwenInstallReceipt.h"

#include "tests/support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vm;

namespace {

// The files are listed out of key order, so the written text shows that keys are sorted. The
// larger size exceeds a signed 32-bit integer, so the round trip also needs 64-bit sizes. With no
// checksums set, the key is left out of the text entirely.
QwenInstallReceipt sampleReceipt()
{
    return QwenInstallReceipt{
        QStringLiteral("q4K"),
        {{QStringLiteral("qwen_image_2.1-Q4_K.gguf"), 4'197'494'816}, {QStringLiteral("b.gguf"), 7}},
        {{QStringLiteral("ollowin/Qwen-Image-2.1-GGUF"), QStringLiteral("abc123")}},
        *parseIsoDate("2026-03-04T05:06:07Z"),
        std::nullopt,
    };
}

} // namespace

TEST(QwenInstallReceipt, VariantReceiptIsPrettySortedAndReadsBack)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".receipt-q4K.json"));
    ASSERT_TRUE(writeQwenInstallReceipt(path, sampleReceipt(), ReceiptLayout::pretty).hasValue());
    const QByteArray text = test::readFile(path);
    // Compared byte for byte: two-space indentation, keys sorted at both levels, the size as a
    // plain integer and no newline at the end.
    EXPECT_EQ(text, QByteArray(R"({
  "commits": {
    "ollowin/Qwen-Image-2.1-GGUF": "abc123"
  },
  "files": {
    "b.gguf": 7,
    "qwen_image_2.1-Q4_K.gguf": 4197494816
  },
  "installedAt": "2026-03-04T05:06:07Z",
  "variant": "q4K"
})"));
    EXPECT_EQ(readQwenInstallReceipt(path), sampleReceipt());
}

TEST(QwenInstallReceipt, OptionalReceiptIsCompactWithChecksums)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".receipt-extra-taeqi2_1.safetensors.json"));
    QwenInstallReceipt receipt{
        QStringLiteral("extra-taeqi2_1.safetensors"),
        {{QStringLiteral("taeqi2_1.safetensors"), 30'591'264}},
        {{QStringLiteral("drumlise/taeqi2_1"), QStringLiteral("5d62f11f")}},
        *parseIsoDate("2026-03-04T05:06:07Z"),
        std::map<QString, QString>{{QStringLiteral("taeqi2_1.safetensors"), QString(64, u'a')}}};
    ASSERT_TRUE(writeQwenInstallReceipt(path, receipt, ReceiptLayout::compact).hasValue());
    // The expected text is joined from pieces to fit in the 64-character digest. "checksums" sorts
    // ahead of "commits", and there is no whitespace between tokens.
    EXPECT_EQ(
        test::readFile(path),
        QByteArray(R"({"checksums":{"taeqi2_1.safetensors":")") + QByteArray(64, 'a') +
            R"("},"commits":{"drumlise/taeqi2_1":"5d62f11f"},"files":{"taeqi2_1.safetensors":30591264},)"
            R"("installedAt":"2026-03-04T05:06:07Z","variant":"extra-taeqi2_1.safetensors"})");
    EXPECT_EQ(readQwenInstallReceipt(path), receipt);
    EXPECT_EQ(readQwenInstallReceipt(path)->checksum(QStringLiteral("taeqi2_1.safetensors")),
              QString(64, u'a'));
    // A file without a recorded digest gives nullopt, which is distinct from an empty string.
    EXPECT_EQ(readQwenInstallReceipt(path)->checksum(QStringLiteral("other")), std::nullopt);
}

TEST(QwenInstallReceipt, DecodingIsStrict)
{
    const char *valid =
        R"({"variant":"q4K","files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07Z"})";
    // Asserted first because the next line dereferences the result. An empty "commits" object is
    // fine; leaving the key out is not.
    ASSERT_TRUE(qwenInstallReceiptFromJson(Json::parse(valid)));
    EXPECT_TRUE(qwenInstallReceiptFromJson(Json::parse(valid))->commits.empty());

    // The flag says whether the text must decode. Decoding checks shape, not meaning: an unknown
    // variant name and an empty file list pass. Dates must be whole seconds ending in Z, so even
    // the equal offset +00:00 fails. "variant", "files", "commits" and "installedAt" are required,
    // while "checksums" may be absent but must be an object when present. Sizes must be integers,
    // so "1" and 1.5 both fail.
    const std::pair<const char *, bool> cases[] = {
        {R"({"variant":"anything","files":{},"commits":{},"installedAt":"2026-03-04T05:06:07Z"})", true},
        {R"({"variant":"q4K","files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07Z","checksums":{"a":"x"}})",
         true},
        {R"({"variant":"q4K","files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07.5Z"})", false},
        {R"({"variant":"q4K","files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07+00:00"})",
         false},
        {R"({"variant":"q4K","files":{"a":1},"installedAt":"2026-03-04T05:06:07Z"})", false},
        {R"({"files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07Z"})", false},
        {R"({"variant":"q4K","commits":{},"installedAt":"2026-03-04T05:06:07Z"})", false},
        {R"({"variant":"q4K","files":{"a":"1"},"commits":{},"installedAt":"2026-03-04T05:06:07Z"})", false},
        {R"({"variant":"q4K","files":{"a":1.5},"commits":{},"installedAt":"2026-03-04T05:06:07Z"})", false},
        {R"({"variant":"q4K","files":{"a":1},"commits":{"r":1},"installedAt":"2026-03-04T05:06:07Z"})",
         false},
        {R"({"variant":"q4K","files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07Z","checksums":[]})",
         false},
        {R"({"variant":3,"files":{"a":1},"commits":{},"installedAt":"2026-03-04T05:06:07Z"})", false},
        {R"([])", false},
    };
    // Streaming the text names the failing row, which the loop would otherwise hide.
    for (const auto &[text, readable] : cases)
        EXPECT_EQ(qwenInstallReceiptFromJson(Json::parse(text)).has_value(), readable) << text;

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("r.json"));
    // Broken JSON and a missing file look the same to the caller: no receipt.
    test::writeFile(path, "{not json");
    EXPECT_FALSE(readQwenInstallReceipt(path));
    EXPECT_FALSE(readQwenInstallReceipt(folder.filePath(QStringLiteral("missing.json"))));
}

// A receipt is read at start-up on the GUI thread: whatever another program left under its name
// must neither block the reader (a FIFO without a writer) nor flood it (a device without end).
TEST(QwenInstallReceipt, SpecialFilesUnderTheReceiptNameAreRefusedWithoutBlocking)
{
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("fifo.json"));
    // Nobody opens this FIFO for writing, so a reader using a plain blocking open would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = folder.filePath(QStringLiteral("device.json"));
    // A link is enough to put an endless device under a receipt's name without creating a device
    // node.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device));
    EXPECT_FALSE(readQwenInstallReceipt(fifo));
    EXPECT_FALSE(readQwenInstallReceipt(device));

    // Links as such are not refused: one that leads to a regular file reads normally, so it is the
    // target's type that decides.
    const QString linked = folder.filePath(QStringLiteral("linked.json"));
    ASSERT_TRUE(writeQwenInstallReceipt(folder.filePath(QStringLiteral("real.json")), sampleReceipt(),
                                        ReceiptLayout::compact)
                    .hasValue());
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("real.json")), linked));
    EXPECT_EQ(readQwenInstallReceipt(linked), sampleReceipt());
}
