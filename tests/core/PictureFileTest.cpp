// The one picture reader: what it opens, what it refuses and why, and what it costs.

#include "core/PictureFile.h"

#include "tests/support/LargePicture.h"
#include "tests/support/TestFiles.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;
using Kind = PictureError::Kind;

namespace {

// The folder comes from a macro the build must define, joined to the name at compile time. The
// tests rely on the picture being 64 × 48 with a dark-to-light gradient.
const QString heicFixture = QStringLiteral(VELLUMARK_TEST_FIXTURES "/gradient-64x48.heic");

// Encodes in memory instead of straight to disk, so a test can cut the bytes short or store them
// under any name before the reader sees them.
QByteArray png(QSize size, QColor colour = Qt::darkGreen)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Owns the directory for one test: QTemporaryDir deletes it with its contents on destruction, so
// the returned paths hold only while the Folder lives. Each helper returns the full path, which
// lets the case tables create their files inline.
struct Folder {
    QTemporaryDir dir;
    QString write(const QString &name, const QByteArray &bytes) const
    {
        writeFile(dir.filePath(name), bytes);
        return dir.filePath(name);
    }
    QString fifo(const QString &name) const
    {
        // No test opens the writing end, so an ordinary blocking open for reading would wait here
        // for ever. A reader that refuses the pipe must find out what it is without such an open.
        EXPECT_EQ(::mkfifo(QFile::encodeName(dir.filePath(name)).constData(), 0600), 0);
        return dir.filePath(name);
    }
    QString link(const QString &name, const QString &target) const
    {
        // The static QFile::link takes the existing target first and the new link's name second,
        // the reverse of this helper's own parameters.
        EXPECT_TRUE(QFile::link(target, dir.filePath(name)));
        return dir.filePath(name);
    }
};

} // namespace

TEST(PictureFile, OpensPngAndHeicScaledToTheBoundAndKnowsTheirFullSize)
{
    Folder folder;
    const QString wide = folder.write("wide.png", png({300, 100}));
    struct Case {
        QString path;
        QSize bound;
        QSize shown;
        QSize full;
    };
    // An empty bound is an invalid QSize and asks for no scaling. Otherwise the picture shrinks to
    // fit with its proportions kept: 300 × 100 in a 150 × 150 bound is halved to 150 × 50.
    const Case cases[] = {
        {wide, {}, {300, 100}, {300, 100}},           {wide, {150, 150}, {150, 50}, {300, 100}},
        {wide, {1000, 1000}, {300, 100}, {300, 100}}, // never enlarged
        {heicFixture, {}, {64, 48}, {64, 48}},        {heicFixture, {32, 32}, {32, 24}, {64, 48}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto picture = readPicture(c.path, 1 << 20, c.bound);
        ASSERT_TRUE(picture.hasValue()) << message(picture.error()).toStdString();
        EXPECT_EQ(picture->image.size(), c.shown);
        EXPECT_EQ(picture->fullSize, c.full);
        // The bytes are the file as stored, even when the image beside them was scaled down.
        EXPECT_EQ(picture->bytes, readFile(c.path));
    }
    // The HEIC picture's colours come through: a gradient from dark to light across its width.
    const QImage heic = readPicture(heicFixture, 1 << 20)->image;
    // Row 24 is mid-height, and columns 2 and 61 lie just inside the edges of the 64 columns.
    // Thresholds stand in for exact values because lossy coding shifts colours a little.
    EXPECT_LT(qRed(heic.pixel(2, 24)), 40);
    EXPECT_GT(qRed(heic.pixel(61, 24)), 200);
    EXPECT_GT(qBlue(heic.pixel(32, 24)), 120);
}

TEST(PictureFile, RefusesWhatIsNoPictureWithItsReason)
{
    Folder folder;
    const QByteArray whole = png({40, 30});
    const QString good = folder.write("good.png", whole);
    const QString huge = folder.dir.filePath("huge.png");
    // 400 million pixels of one colour compress well enough to stay under the 64 MiB allowed
    // below, so the pixel count is what gets refused, not the file size.
    ASSERT_TRUE(writeLargeBlackPng(huge, 20000, 20000));
    struct Case {
        QString path;
        std::int64_t maxBytes;
        PictureError error;
    };
    // The first 60 bytes of a PNG hold its 8-byte signature and 25-byte header chunk but not all
    // of its pixel data, so cut.png looks right at the start and fails in decoding. A link is
    // judged by its target: zero.png is refused because /dev/zero is a device.
    const Case cases[] = {
        {folder.write("notes.png", "just words, not a picture"),
         1 << 20,
         {Kind::notAPicture, "notes.png", {}}},
        {folder.write("cut.png", whole.first(60)), 1 << 20, {Kind::notAPicture, "cut.png", {}}},
        {folder.write("empty.png", {}), 1 << 20, {Kind::notAPicture, "empty.png", {}}},
        {folder.write("cut.heic", readFile(heicFixture).first(200)),
         1 << 20,
         {Kind::notAPicture, "cut.heic", {}}},
        {huge, 64 << 20, {Kind::tooManyPixels, "huge.png", {20000, 20000}}},
        {good, 10, {Kind::fileTooLarge, "good.png", {}}},
        {folder.fifo("pipe.png"), 1 << 20, {Kind::notRegularFile, "pipe.png", {}}},
        {folder.link("zero.png", "/dev/zero"), 1 << 20, {Kind::notRegularFile, "zero.png", {}}},
        {folder.dir.path(), 1 << 20, {Kind::notRegularFile, QFileInfo(folder.dir.path()).fileName(), {}}},
        {folder.dir.filePath("missing.png"), 1 << 20, {Kind::notRegularFile, "missing.png", {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto picture = readPicture(c.path, c.maxBytes, {100, 100});
        ASSERT_FALSE(picture.hasValue());
        // Compares the whole error: the kind, the bare file name without its folder, and the
        // dimensions, which are filled in only for tooManyPixels.
        EXPECT_EQ(picture.error(), c.error);
    }
}

TEST(PictureFile, TheQuickCheckRefusesOnlyWhatItsFirstBytesShow)
{
    Folder folder;
    const QByteArray whole = png({40, 30});
    struct Case {
        QString path;
        std::optional<Kind> refused;
    };
    // Every row shares a cap of 1000 bytes, so the HEIC fixture has to stay within it. The 2000
    // bytes of 'x' are no picture either, yet the expected answer is fileTooLarge: size is decided
    // before content.
    const Case cases[] = {
        {folder.write("good.png", whole), std::nullopt},
        {heicFixture, std::nullopt},
        // Damage past the header is for the decode to find.
        {folder.write("cut.png", whole.first(60)), std::nullopt},
        {folder.write("notes.png", "just words, not a picture"), Kind::notAPicture},
        {folder.fifo("pipe.png"), Kind::notRegularFile},
        {folder.link("zero.png", "/dev/zero"), Kind::notRegularFile},
        {folder.dir.path(), Kind::notRegularFile},
        {folder.write("large.png", QByteArray(2000, 'x')), Kind::fileTooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const std::optional<PictureError> refused = quickPictureCheck(c.path, 1000);
        // Reduces the error to its kind, so file names are not compared here. An empty optional
        // means the file passed.
        EXPECT_EQ(refused ? std::optional(refused->kind) : std::nullopt, c.refused);
    }
}

TEST(PictureFile, EachRefusalSaysWhyInOneSentence)
{
    const struct {
        PictureError error;
        QString sentence;
    } cases[] = {
        {{Kind::notRegularFile, "pipe.png", {}}, "\u201Cpipe.png\u201D is not a file that can be opened."},
        {{Kind::unreadable, "a.png", {}}, "\u201Ca.png\u201D could not be read."},
        {{Kind::fileTooLarge, "a.png", {}}, "\u201Ca.png\u201D is too large a file to open."},
        {{Kind::tooManyPixels, "a.png", {20000, 20000}},
         "\u201Ca.png\u201D is 20000 \u00D7 20000 pixels, more than the 134 megapixels a picture may have "
         "here."},
        {{Kind::notAPicture, "notes.png", {}},
         "\u201Cnotes.png\u201D is not a picture that can be opened here (PNG, JPEG, HEIC, TIFF or WebP), or "
         "it "
         "is damaged."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(message(c.error), c.sentence);
}

TEST(PictureFile, ALargePictureOpensScaledWithinTheOneLimitSetAtStartUp)
{
    // 11000 × 11000 takes 484 MB decoded: more than Qt's own default limit, within the
    // program's, which the first read applies if start-up has not.
    Folder folder;
    const QString large = folder.dir.filePath("large.png");
    // 121 million pixels, just under the 134 megapixels that the refusal sentence names.
    ASSERT_TRUE(writeLargeBlackPng(large, 11000, 11000));
    const auto picture = readPicture(large, 64 << 20, {2560, 2560});
    ASSERT_TRUE(picture.hasValue()) << message(picture.error()).toStdString();
    EXPECT_EQ(picture->fullSize, QSize(11000, 11000));
    EXPECT_EQ(picture->image.size(), QSize(2560, 2560));
    EXPECT_EQ(qRed(picture->image.pixel(1000, 1000)), 0);
    // The limit is one static setting for the whole process, so it is checked after the read,
    // which is what guarantees it has been applied.
    EXPECT_EQ(QImageReader::allocationLimit(), pictureDecodeLimitMegabytes);
}
