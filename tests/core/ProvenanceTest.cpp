/*
 * Checks that provenance tagging adds one XMP packet to PNG data and one uuid box to MP4 files,
 * without altering pixels or existing video bytes. The helpers build inputs and expected boxes
 * byte by byte and take PNG output apart again, so results are compared with the file formats and
 * not with the tagger's own reader. Packets found in a result go through Exiv2 into a map, which
 * is normalised and compared whole, so an extra property fails as surely as a missing one. The
 * video tests write a file, tag it in place and read it back. Where exiftool is installed, it
 * reads both kinds of tagged file as a second opinion.
 */
#include "core/Provenance.h"
#include "tests/support/Waiting.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace vm;

namespace {

const std::string kSourceTypeUri = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
// These sixteen bytes follow the eight-byte header of the uuid box and tell the tag from other
// uuid boxes. They put the XMP packet at offset 24 of the box.
const QByteArray kXmpUuid = QByteArray::fromHex("BE7ACFCB97A942E89C71999491E3AFAC");

// Writes the highest byte first by shifting 24, 16, 8 and 0 bits; the cast to char keeps the low
// eight bits of each shift. For 4096 the bytes are 00 00 10 00.
QByteArray bigEndian32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

// Same scheme as bigEndian32, with shifts from 56 down to 0. It supplies the 64-bit length of a
// large box.
QByteArray bigEndian64(std::uint64_t value)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = char(value >> (56 - 8 * i));
    return bytes;
}

// The size field counts its own four bytes and the four of the type as well as the payload, so a
// payload of 20 bytes gives a box of size 28.
QByteArray box(const char *type, const QByteArray &payload)
{
    return bigEndian32(std::uint32_t(8 + payload.size())) + QByteArray(type, 4) + payload;
}

// A 32-bit size of 1 announces that the real size follows the type as a 64-bit number. The header
// is then 16 bytes long, so a payload of 40 bytes gives a size of 56.
QByteArray largeBox(const char *type, const QByteArray &payload)
{
    return bigEndian32(1) + QByteArray(type, 4) + bigEndian64(16 + std::uint64_t(payload.size())) + payload;
}

// A small well-formed file of 28 + 16 + 72 = 116 bytes. The ftyp payload has zero bytes inside, so
// its length of 20 is passed explicitly; without it the array would end at the first zero.
QByteArray ftypFreeMdat()
{
    return box("ftyp", QByteArray("isom\0\0\x02\0isomiso2mp41", 20)) + box("free", QByteArray(8, '\0')) +
           box("mdat", QByteArray(64, 'm'));
}

// Each channel varies with the position, so shifted or swapped pixels show up in a comparison.
// Alpha runs from 40 to 98, so a lost alpha channel shows too. The blue product can pass 255, and
// qRgba keeps its low eight bits: at x = 35, y = 20 it is 55 * 5 = 275, stored as 19.
QImage sampleImage()
{
    QImage image(37, 23, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 7, y * 11, (x ^ y) * 5, 40 + x + y));
    return image;
}

// Encodes with Qt alone, which gives the tests an input without the provenance packet. The buffer
// writes straight into the byte array, so the bytes are complete once write returns.
QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

// One chunk without its length field and checksum; the type is the four letters as stored.
struct PngChunk {
    QByteArray type;
    QByteArray data;
};

// Walks the chunks by their length fields and does not check the checksums. A chunk takes 12 bytes
// besides its data: length, type and checksum.
std::vector<PngChunk> pngChunks(const QByteArray &png)
{
    std::vector<PngChunk> chunks;
    // The first chunk starts after the eight-byte PNG signature.
    qsizetype at = 8;
    // An empty chunk such as IEND takes exactly 12 bytes, so it still passes this test when it
    // ends the file.
    while (at + 12 <= png.size()) {
        // The bytes go through uint8_t because char may be signed, and a byte above 127 would
        // otherwise spread its sign over the higher bits.
        const auto length = qsizetype(std::uint8_t(png[at]) << 24 | std::uint8_t(png[at + 1]) << 16 |
                                      std::uint8_t(png[at + 2]) << 8 | std::uint8_t(png[at + 3]));
        chunks.push_back({png.mid(at + 4, 4), png.mid(at + 8, length)});
        // IHDR has 13 bytes of data, so the walk goes from offset 8 to 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return chunks;
}

// The XMP packets of a PNG: iTXt chunks with the keyword "XML:com.adobe.xmp".
std::vector<std::string> xmpPackets(const QByteArray &png)
{
    std::vector<std::string> packets;
    // The length of 18 takes in the zero byte after the 17 letters, so a longer keyword that
    // merely begins the same way does not match.
    const QByteArray keyword("XML:com.adobe.xmp\0", 18);
    for (const PngChunk &chunk : pngChunks(png)) {
        if (chunk.type != "iTXt" || !chunk.data.startsWith(keyword))
            continue;
        // keyword, compression flag and method, then language tag and translated keyword.
        qsizetype at = keyword.size() + 2;
        // Each search steps past one zero-terminated field. With both fields empty, the position
        // goes from 20 to 21 and then to 22, where the packet starts.
        at = chunk.data.indexOf('\0', at) + 1;
        at = chunk.data.indexOf('\0', at) + 1;
        packets.push_back(chunk.data.mid(at).toStdString());
    }
    return packets;
}

// Decodes a packet into a map from Exiv2 key to text; decode returns 0 on success. If a key came
// twice, the later value would replace the earlier one.
std::map<std::string, std::string> xmpProperties(const std::string &packet)
{
    Exiv2::XmpData data;
    EXPECT_EQ(Exiv2::XmpParser::decode(data, packet), 0);
    std::map<std::string, std::string> properties;
    for (const auto &datum : data)
        properties[datum.key()] = datum.toString();
    return properties;
}

// Compared with the whole map of a packet, so it also states that nothing else may be in there.
const std::map<std::string, std::string> kExpectedProperties{
    {"Xmp.iptcExt.DigitalSourceType", kSourceTypeUri}, {"Xmp.xmp.CreatorTool", "Zentrope"}};

// Exiv2 may name the IPTC extension schema by either prefix; compare by meaning.
std::map<std::string, std::string> normalised(std::map<std::string, std::string> properties)
{
    auto found = properties.find("Xmp.Iptc4xmpExt.DigitalSourceType");
    if (found != properties.end()) {
        // Inserting into a std::map leaves other iterators valid, so found can be read here and
        // erased afterwards.
        properties["Xmp.iptcExt.DigitalSourceType"] = found->second;
        properties.erase(found);
    }
    return properties;
}

// Uses EXPECT because the fatal ASSERT macros return without a value and so need a void function.
// If the open fails, the test is marked as failed and goes on with empty bytes.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// A failed ASSERT leaves this helper but not the test that called it. The file is closed on
// return, so its bytes are on disk for the next step.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Builds the box by hand: 4 bytes of size, 4 of type and 16 of UUID make 24, and the packet
// follows. The packet comes from the code under test, so its content is checked separately through
// Exiv2.
QByteArray expectedBox()
{
    const QByteArray packet = provenanceXmpPacket();
    return bigEndian32(std::uint32_t(24 + packet.size())) + "uuid" + kXmpUuid + packet;
}

} // namespace

TEST(ProvenanceMetadata, NamesTrainedAlgorithmicMediaAndTheCreatorTool)
{
    EXPECT_EQ(makeProvenanceMetadata(),
              (ProvenanceMetadata{QString::fromStdString(kSourceTypeUri), QStringLiteral("Zentrope")}));
    const QByteArray packet = provenanceXmpPacket();
    ASSERT_FALSE(packet.isEmpty());
    // The namespace address identifies the schema, while its prefix may differ. That is why the
    // properties are normalised before the comparison below.
    EXPECT_TRUE(packet.contains("http://iptc.org/std/Iptc4xmpExt/2008-02-29/"));
    EXPECT_EQ(normalised(xmpProperties(packet.toStdString())), kExpectedProperties);
}

TEST(ImageProvenance, TaggedPngKeepsItsPixelsAndCarriesExactlyTheTwoProperties)
{
    const QImage original = sampleImage();
    const QByteArray tagged = tagImageDataWithProvenance(pngOf(original));
    const QImage decoded = QImage::fromData(tagged, "PNG");
    ASSERT_FALSE(decoded.isNull());
    // The decoder may choose another pixel format, so the result is converted back before the
    // comparison.
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32), original);

    const auto packets = xmpPackets(tagged);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(normalised(xmpProperties(packets.front())), kExpectedProperties);
}

// Runs palette, grey, opaque colour and 16-bit-per-channel images through the tagger, since each
// is stored differently in a PNG.
TEST(ImageProvenance, PixelsSurviveInEveryStoredLayout)
{
    QImage indexed(16, 9, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 128, 255)});
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x)
            indexed.setPixel(x, y, uint((x + y) % 3));
    const QImage base = sampleImage();
    for (const QImage &image :
         {indexed, base.convertToFormat(QImage::Format_Grayscale8),
          base.convertToFormat(QImage::Format_RGB888), base.convertToFormat(QImage::Format_RGBA64)}) {
        SCOPED_TRACE(int(image.format()));
        // The reference is the untagged PNG decoded again, not the source image, so changes of
        // format made by PNG itself do not count against the tagger.
        const QImage input = QImage::fromData(pngOf(image), "PNG");
        const QByteArray tagged = tagImageDataWithProvenance(pngOf(image));
        EXPECT_EQ(QImage::fromData(tagged, "PNG"), input);
        EXPECT_EQ(xmpPackets(tagged).size(), 1u);
    }
}

// Tagged output is valid input again, and its old packet must be replaced or kept, not joined by a
// second one.
TEST(ImageProvenance, TaggingTwiceLeavesOnePacket)
{
    const QByteArray once = tagImageDataWithProvenance(pngOf(sampleImage()));
    const QByteArray twice = tagImageDataWithProvenance(once);
    const auto packets = xmpPackets(twice);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(normalised(xmpProperties(packets.front())), kExpectedProperties);
    EXPECT_EQ(QImage::fromData(twice, "PNG"), QImage::fromData(once, "PNG"));
}

TEST(ImageProvenance, OtherMetadataOfTheInputIsNotCarriedOver)
{
    QImage image = sampleImage();
    image.setText("Comment", "made elsewhere");
    image.setText("Software", "another tool");
    const QByteArray input = pngOf(image);
    // Shows that the text is readable in the input; if it were compressed or missing, its absence
    // from the output would prove nothing.
    ASSERT_TRUE(input.contains("another tool"));

    const QByteArray tagged = tagImageDataWithProvenance(input);
    EXPECT_FALSE(tagged.contains("another tool"));
    EXPECT_FALSE(tagged.contains("made elsewhere"));
    for (const PngChunk &chunk : pngChunks(tagged))
        EXPECT_NE(chunk.type, "tEXt");
    EXPECT_EQ(xmpPackets(tagged).size(), 1u);
}

// The first 60 bytes still hold the signature and the whole IHDR chunk, which end at byte 33, so
// that input looks like a PNG but has no complete image.
TEST(ImageProvenance, BytesThatAreNoImageComeBackUnchanged)
{
    const QByteArray truncatedPng = pngOf(sampleImage()).left(60);
    for (const QByteArray &input :
         {QByteArray(), QByteArray("plain text, not an image"), truncatedPng, ftypFreeMdat()})
        EXPECT_EQ(tagImageDataWithProvenance(input), input);
}

TEST(ImageProvenance, EncodedPngCarriesTheTagAndTheImage)
{
    const QImage image = sampleImage();
    const QByteArray png = encodePngWithProvenance(image);
    EXPECT_EQ(QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32), image);
    const auto packets = xmpPackets(png);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(normalised(xmpProperties(packets.front())), kExpectedProperties);
}

// One input file for the video tests. The contents are a function, called when the test runs, and
// tagged says whether the box must be appended.
struct VideoCase {
    const char *name;
    QByteArray (*contents)();
    bool tagged;
};

// GoogleTest finds this by overload and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const VideoCase &c, std::ostream *os)
{
    *os << c.name;
}

class VideoProvenance : public ::testing::TestWithParam<VideoCase> {};

// A file that must stay as it is still counts as success: the result is checked before the bytes,
// for both kinds of case.
TEST_P(VideoProvenance, AppendsTheBoxOnlyToCleanUntaggedFiles)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("clip.mp4");
    const QByteArray before = GetParam().contents();
    writeAll(path, before);

    const auto result = tagVideoFileWithProvenance(path);
    ASSERT_TRUE(result) << result.error().toStdString();
    const QByteArray after = readAll(path);
    if (GetParam().tagged)
        EXPECT_EQ(after, before + expectedBox());
    else
        EXPECT_EQ(after, before);
}

// The box may go only after a chain of boxes that ends exactly at the end of the file. A box of
// size 0 runs to the end of the file, so an appended box would become part of it. The other
// refused layouts claim more bytes than exist, claim 7 where a header needs 8, or stop inside a
// header. The size ~0ULL also exceeds a signed 64-bit offset. A tag counts wherever it stands in
// the chain and with either size form.
INSTANTIATE_TEST_SUITE_P(
    Mp4, VideoProvenance,
    ::testing::Values(
        VideoCase{"EmptyFileGetsTheBoxAlone", [] { return QByteArray(); }, true},
        VideoCase{"FtypFreeMdat", &ftypFreeMdat, true},
        VideoCase{"ForeignUuidBoxDoesNotCount",
                  [] { return ftypFreeMdat() + box("uuid", QByteArray(16, '\x11') + "other"); }, true},
        VideoCase{"LargeSizeBoxesAreWalked",
                  [] { return ftypFreeMdat() + largeBox("mdat", QByteArray(40, 'x')); }, true},
        VideoCase{"AlreadyTagged", [] { return ftypFreeMdat() + expectedBox(); }, false},
        VideoCase{"AlreadyTaggedInALargeSizeBox",
                  [] { return ftypFreeMdat() + largeBox("uuid", kXmpUuid + provenanceXmpPacket()); }, false},
        VideoCase{"TagBeforeTheLastBox", [] { return ftypFreeMdat() + expectedBox() + box("free", "xx"); },
                  false},
        VideoCase{"ZeroSizeBox",
                  [] { return ftypFreeMdat() + bigEndian32(0) + "mdat" + QByteArray(32, 'z'); }, false},
        VideoCase{"BoxClaimingPastTheEnd",
                  [] { return ftypFreeMdat() + bigEndian32(4096) + "mdat" + QByteArray(32, 'z'); }, false},
        VideoCase{"LargeSizeClaimingBeyondAnyOffset",
                  [] { return ftypFreeMdat() + bigEndian32(1) + "mdat" + bigEndian64(~0ULL) + "data"; },
                  false},
        VideoCase{"SizeBelowHeader", [] { return ftypFreeMdat() + bigEndian32(7) + "free"; }, false},
        VideoCase{"FiveByteTrailingFragment", [] { return ftypFreeMdat() + QByteArray("\0\0\0\x08m", 5); },
                  false},
        VideoCase{"LargeSizeHeaderCutShort", [] { return ftypFreeMdat() + bigEndian32(1) + "mdat" + "1234"; },
                  false}),
    [](const ::testing::TestParamInfo<VideoCase> &info) { return std::string(info.param.name); });

TEST(VideoProvenanceBox, SizeFieldIsTwentyFourPlusThePacketAndTheFileGrowsByExactlyThat)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("clip.mp4");
    const QByteArray before = ftypFreeMdat();
    writeAll(path, before);
    ASSERT_TRUE(tagVideoFileWithProvenance(path));
    const QByteArray after = readAll(path);
    const QByteArray tail = after.mid(before.size());
    const qsizetype packetLength = provenanceXmpPacket().size();
    // The file grows by the 24 bytes in front of the packet and the packet itself, with no
    // padding.
    ASSERT_EQ(after.size(), before.size() + 24 + packetLength);
    EXPECT_EQ(tail.left(4), bigEndian32(std::uint32_t(24 + packetLength)));
    EXPECT_EQ(tail.mid(4, 4), "uuid");
    EXPECT_EQ(tail.mid(8, 16), kXmpUuid);
    EXPECT_EQ(normalised(xmpProperties(tail.mid(24).toStdString())), kExpectedProperties);

    ASSERT_TRUE(tagVideoFileWithProvenance(path));
    EXPECT_EQ(readAll(path), after) << "a second tag is a no-op";
}

// The error text is the system's own message for a file that does not exist, and the tagger does
// not create the file.
TEST(VideoProvenanceBox, MissingFileReportsTheSystemError)
{
    QTemporaryDir folder;
    const auto result = tagVideoFileWithProvenance(folder.filePath("absent.mp4"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(VideoProvenanceBox, AWriteCutShortIsUndoneAndReported)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("clip.mp4");
    const QByteArray before = ftypFreeMdat();
    writeAll(path, before);

    // Let the file grow by only a few bytes, so the box is written in part and then refused.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // The limit is 116 + 10 = 126 bytes, so ten bytes of the box fit. Lowering the soft limit
    // alone lets the test raise it again without privileges.
    limited.rlim_cur = rlim_t(before.size() + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto result = tagVideoFileWithProvenance(path);
    // The limit holds for the whole process, so it is lifted before the assertions, which could
    // leave the test early. The signal handler comes back after it, when an ordinary write can no
    // longer trigger the signal.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large");
    EXPECT_EQ(readAll(path), before);
}

namespace {

// Runs exiftool for the two tags and turns its "name : value" lines into a map. The option -s
// prints tag names in place of descriptions, and -n prints values without conversion, so the
// source type stays a URI.
std::map<QString, QString> exiftoolRead(const QString &exiftool, const QString &path)
{
    QProcess process;
    process.start(exiftool, {"-n", "-s", "-XMP-iptcExt:DigitalSourceType", "-XMP-xmp:CreatorTool", path});
    EXPECT_TRUE(process.waitForFinished(vm::test::kHangMilliseconds));
    std::map<QString, QString> values;
    for (const QString &line :
         QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        // Splits at the first colon, because the URI in the value has colons of its own. Lines
        // without a name before the colon are dropped.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            values[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed();
    }
    return values;
}

} // namespace

TEST(ProvenanceWithExiftool, ReadsTheTagFromATaggedPngAndMp4)
{
    const QString exiftool = QStandardPaths::findExecutable("exiftool");
    // The tool is optional on a machine, so its absence skips the test and does not fail it.
    if (exiftool.isEmpty())
        GTEST_SKIP() << "exiftool is not installed";
    const std::map<QString, QString> expected{{"DigitalSourceType", QString::fromStdString(kSourceTypeUri)},
                                              {"CreatorTool", "Zentrope"}};
    QTemporaryDir folder;

    const QString png = folder.filePath("image.png");
    writeAll(png, tagImageDataWithProvenance(pngOf(sampleImage())));
    EXPECT_EQ(exiftoolRead(exiftool, png), expected);

    const QString mp4 = folder.filePath("clip.mp4");
    writeAll(mp4, ftypFreeMdat());
    ASSERT_TRUE(tagVideoFileWithProvenance(mp4));
    EXPECT_EQ(exiftoolRead(exiftool, mp4), expected);
}
