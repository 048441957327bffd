/*
 * Follows pictures from file to pixel array and back. Decoding refuses damaged or oversized files.
 * The bitmap is then scaled, cut to multiples of 64, converted to sRGB over black and stored as
 * rows of red, green and blue bytes, which Image wraps as a height, width, channel array. The way
 * back builds a bitmap from such bytes and saves it in the format its extension names. Most test
 * pictures are plain colours made in memory, so expected bytes can be written down directly.
 */
#include "diffusion/nebulith/Image.h"

#include "tensor/Ops.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

using namespace vm;
using namespace vm::nebulith;
using vm::tensor::Array;

namespace {

// The default format has no alpha. Tests of transparency must pass Format_ARGB32, or the alpha of
// the colour is lost.
QImage solid(int width, int height, QColor colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

// The checksum that PNG chunks carry, computed bit by bit: it starts from all ones, shifts right
// and is inverted at the end.
std::uint32_t crc32(const QByteArray &data)
{
    std::uint32_t crc = 0xffffffffu;
    for (const char c : data) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and disturb the upper 24 bits.
        crc ^= static_cast<std::uint8_t>(c);
        // The subtraction gives all ones when the lowest bit is set and zero otherwise, so the
        // constant is mixed in only for set bits, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real PNG whose header claims another size: the decoder learns the size before it
// allocates anything, as it would from a crafted file.
QByteArray pngClaimingSize(quint32 width, quint32 height)
{
    QByteArray png;
    {
        // The inner scope closes the buffer before the bytes behind it are patched.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        solid(64, 64, Qt::gray).save(&buffer, "PNG");
    }
    // Signature (8 bytes), then the IHDR chunk: length (4), type (4), data (13), CRC (4).
    qToBigEndian(width, png.data() + 16);
    qToBigEndian(height, png.data() + 20);
    // The checksum covers type and data, 17 bytes from offset 12, and is stored at 8 + 4 + 4 + 13
    // = 29. With the old value the header would count as damaged, and the claimed size would not
    // be what gets tested.
    qToBigEndian(crc32(png.mid(12, 4 + 13)), png.data() + 29);
    return png;
}

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. The file
// is closed on return, so callers can read the path at once.
QString writeFile(const QTemporaryDir &folder, const QString &name, const QByteArray &bytes)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

} // namespace

TEST(ImageError, DescribesItselfExactly)
{
    EXPECT_EQ(message(ImageError::failedToSave), "Failed to save the image to the specified location.");
    EXPECT_EQ(message(ImageError::unableToOpen), "Unable to open the image file.");
    EXPECT_EQ(message(ImageError::tooLarge), "The image is too large to open.");
}

TEST(ImageSizing, ScalesTheLongEdgeThenFloorsToMultiplesOf64)
{
    struct Case {
        int width, height;
        std::optional<int> maximumEdge;
        ImageSize expected;
    };
    // Without a maximum edge nothing is scaled: 4032 is 63 * 64 and stays, while 3024 drops to 47
    // * 64 = 3008. A side below 64 becomes 0, as with 1000 x 10, where 10.24 rounds to 10. This
    // function reports such sizes, and the callers refuse them.
    const std::vector<Case> cases{
        {4032, 3024, 1024, {1024, 768}},
        {4032, 3024, std::nullopt, {4032, 3008}},
        {3000, 2000, 1024, {1024, 640}}, // height round(682.67) = 683, floored to 640
        {2000, 3000, 1024, {640, 1024}},
        {100, 100, 1024, {1024, 1024}}, // small pictures are enlarged
        {256, 255, 128, {128, 128}},    // 127.5 rounds away from zero, to 128
        {50, 50, std::nullopt, {0, 0}},
        {1000, 10, 1024, {1024, 0}},
    };
    for (const Case &c : cases) {
        // The value -1 in the trace stands for no maximum edge.
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " edge " << c.maximumEdge.value_or(-1));
        EXPECT_EQ(fittedImageSize(c.width, c.height, c.maximumEdge), c.expected);
    }
}

TEST(ImageFromBitmap, FillsTheFittedSizeWithTheColours)
{
    const auto photo = rgbPixelsFromBitmap(solid(640, 480, QColor(10, 200, 30)), 1000);
    ASSERT_TRUE(photo);
    // The long edge is scaled to 1000 and then floored to 15 * 64 = 960, so the result can be
    // narrower than the edge asked for.
    EXPECT_EQ(photo->width, 960);
    EXPECT_EQ(photo->height, 704); // round(750) floored
    ASSERT_EQ(photo->bytes.size(), 960u * 704u * 3u);
    // Samples the start, the middle and the end of the buffer. Subtracting i % 3 moves an index
    // back to the red byte of its pixel.
    for (std::size_t i : {std::size_t{0}, photo->bytes.size() / 2 - 1, photo->bytes.size() - 3}) {
        const std::size_t pixel = i - i % 3;
        EXPECT_EQ(photo->bytes[pixel], 10);
        EXPECT_EQ(photo->bytes[pixel + 1], 200);
        EXPECT_EQ(photo->bytes[pixel + 2], 30);
    }

    const auto unscaled = rgbPixelsFromBitmap(solid(4032, 3024, Qt::white), std::nullopt);
    ASSERT_TRUE(unscaled);
    EXPECT_EQ((ImageSize{unscaled->width, unscaled->height}), (ImageSize{4032, 3008}));
}

TEST(ImageFromBitmap, KeepsRowsAndChannelsInOrder)
{
    // Four 64×64 quadrants; the layout must come out row-major with red, green, blue.
    QImage quadrants(128, 128, QImage::Format_RGB32);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            quadrants.setPixel(x, y, qRgb(x < 64 ? 255 : 0, y < 64 ? 0 : 255, 7));
    const auto pixels = rgbPixelsFromBitmap(quadrants, std::nullopt);
    ASSERT_TRUE(pixels);
    // A side of 128 is already a multiple of 64, so nothing is resampled and exact values can be
    // compared at the quadrant edges.
    auto at = [&](int y, int x, int channel) { return pixels->bytes[(y * 128 + x) * 3 + channel]; };
    EXPECT_EQ(at(0, 0, 0), 255);
    EXPECT_EQ(at(0, 0, 1), 0);
    // Tells rows from columns: with x and y swapped this would read the lower left corner, where
    // red is 255.
    EXPECT_EQ(at(0, 127, 0), 0);
    EXPECT_EQ(at(127, 0, 1), 255);
    EXPECT_EQ(at(127, 127, 2), 7);
}

TEST(ImageFromBitmap, TransparencyComesOutBlack)
{
    // Stored colour under zero alpha must not leak through.
    const auto clear = rgbPixelsFromBitmap(solid(64, 64, QColor(255, 0, 0, 0), QImage::Format_ARGB32), 128);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->bytes, std::vector<std::uint8_t>(128 * 128 * 3, 0));

    const auto half = rgbPixelsFromBitmap(solid(64, 64, QColor(255, 255, 255, 128), QImage::Format_ARGB32),
                                          std::nullopt);
    ASSERT_TRUE(half);
    // White at alpha 128 over black gives 255 * 128 / 255 = 128. The tolerance allows for rounding
    // in the blend.
    EXPECT_NEAR(half->bytes[0], 128, 1);
}

TEST(ImageFromBitmap, ConvertsColoursToSrgb)
{
    QImage linear = solid(64, 64, QColor(128, 128, 128));
    // Setting the colour space only relabels the picture; the stored 128 stays. The conversion has
    // to happen in the function under test.
    linear.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    const auto pixels = rgbPixelsFromBitmap(linear, std::nullopt);
    ASSERT_TRUE(pixels);
    // Linear 0.502 is about 0.737 in sRGB.
    EXPECT_NEAR(pixels->bytes[0], 188, 2);
}

TEST(ImageFromBitmap, RefusesSidesUnder64AndOversizedResults)
{
    EXPECT_EQ(rgbPixelsFromBitmap(solid(50, 50, Qt::red), std::nullopt).error(), ImageError::unableToOpen);
    // One short side is enough for a refusal: 63 floors to 0 although the width is fine. In the
    // next case the maximum edge of 63 does the same to a large picture.
    EXPECT_EQ(rgbPixelsFromBitmap(solid(1000, 63, Qt::red), std::nullopt).error(), ImageError::unableToOpen);
    EXPECT_EQ(rgbPixelsFromBitmap(solid(640, 640, Qt::red), 63).error(), ImageError::unableToOpen);
    EXPECT_EQ(rgbPixelsFromBitmap(QImage(), 1024).error(), ImageError::unableToOpen);
    // A huge maximum edge would enlarge a small picture beyond any sensible buffer.
    EXPECT_EQ(rgbPixelsFromBitmap(solid(64, 64, Qt::red), 1'000'000).error(), ImageError::tooLarge);
    // The limit counts four bytes per pixel, not the three that are returned, and it is inclusive:
    // 65536 bytes pass and 65535 do not.
    EXPECT_EQ(rgbPixelsFromBitmap(solid(64, 64, Qt::red), 128, 128 * 128 * 4 - 1).error(), ImageError::tooLarge);
    EXPECT_TRUE(rgbPixelsFromBitmap(solid(64, 64, Qt::red), 128, 128 * 128 * 4));
}

TEST(ImageFile, DecodesTheFirstImageOrRefuses)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString png = folder.filePath("blue.png");
    ASSERT_TRUE(solid(96, 80, QColor(0, 0, 255)).save(png));
    const auto decoded = decodeImageFile(png);
    ASSERT_TRUE(decoded);
    // Decoding keeps the true size. Flooring to multiples of 64 comes later, in
    // rgbPixelsFromBitmap.
    EXPECT_EQ(decoded->size(), QSize(96, 80));

    EXPECT_EQ(decodeImageFile(folder.filePath("missing.png")).error(), ImageError::unableToOpen);
    EXPECT_EQ(decodeImageFile(writeFile(folder, "noise.png", QByteArray(500, 'x'))).error(),
              ImageError::unableToOpen);
    EXPECT_EQ(decodeImageFile(writeFile(folder, "empty.jpg", {})).error(), ImageError::unableToOpen);
    EXPECT_EQ(decodeImageFile(folder.path()).error(), ImageError::unableToOpen);
    // A PNG cut short after its header.
    QByteArray truncated;
    {
        QBuffer buffer(&truncated);
        buffer.open(QIODevice::WriteOnly);
        solid(256, 256, Qt::green).save(&buffer, "PNG");
    }
    // Signature and header chunk take 33 bytes, so 40 leave a readable size but no pixel data. The
    // failure comes while decoding, later than for the noise file.
    truncated.truncate(40);
    EXPECT_EQ(decodeImageFile(writeFile(folder, "cut.png", truncated)).error(), ImageError::unableToOpen);
}

TEST(ImageFile, RefusesPicturesBeyondTheAllocationLimit)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A few hundred bytes claiming 100000 × 100000 pixels (40 GB decoded).
    const QString bomb = writeFile(folder, "bomb.png", pngClaimingSize(100000, 100000));
    EXPECT_EQ(decodeImageFile(bomb).error(), ImageError::tooLarge);
    // Just over the default limit, and a real picture over a smaller one.
    const QString over = writeFile(folder, "over.png", pngClaimingSize(8193, 8192));
    EXPECT_EQ(decodeImageFile(over).error(), ImageError::tooLarge);

    const QString real = folder.filePath("real.png");
    ASSERT_TRUE(solid(256, 256, Qt::green).save(real));
    // A picture needing exactly the limit is accepted, and one byte less refuses it.
    EXPECT_EQ(decodeImageFile(real, 256 * 256 * 4 - 1).error(), ImageError::tooLarge);
    EXPECT_TRUE(decodeImageFile(real, 256 * 256 * 4));
}

TEST(Bitmap, CarriesTheBytesAsSrgbAndIgnoresAFourthChannel)
{
    std::vector<std::uint8_t> rgb(64 * 128 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<std::uint8_t>(i * 7);
    // Height comes before width in the call, while QSize takes width first.
    const QImage fromRgb = bitmapFromPixels(rgb.data(), 64, 128, 3);
    EXPECT_EQ(fromRgb.size(), QSize(128, 64));
    EXPECT_EQ(fromRgb.colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_FALSE(fromRgb.hasAlphaChannel());
    // pixel() takes x before y, so this is column 5 of row 3, found at (3 * 128 + 5) * 3 in the
    // bytes.
    EXPECT_EQ(fromRgb.pixel(5, 3), qRgb(rgb[(3 * 128 + 5) * 3], rgb[(3 * 128 + 5) * 3 + 1], rgb[(3 * 128 + 5) * 3 + 2]));

    std::vector<std::uint8_t> rgba(64 * 128 * 4);
    for (std::size_t i = 0; i < 64 * 128; ++i) {
        std::copy_n(rgb.begin() + i * 3, 3, rgba.begin() + i * 4);
        rgba[i * 4 + 3] = static_cast<std::uint8_t>(i); // not alpha: must not matter
    }
    const QImage fromRgba = bitmapFromPixels(rgba.data(), 64, 128, 4);
    // The two bitmaps may be stored in different formats, so both are converted to one before
    // comparison.
    EXPECT_EQ(fromRgba.convertToFormat(QImage::Format_RGB32), fromRgb.convertToFormat(QImage::Format_RGB32));

    EXPECT_THROW(bitmapFromPixels(rgb.data(), 0, 128, 3), std::invalid_argument);
    EXPECT_THROW(bitmapFromPixels(rgb.data(), 64, 128, 2), std::invalid_argument);
}

TEST(Bitmap, SavesInTheFormatOfTheExtension)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    std::vector<std::uint8_t> rgb(64 * 64 * 3, 90);
    const QImage bitmap = bitmapFromPixels(rgb.data(), 64, 64, 3);

    // Returns nothing when the file cannot be opened, so a missing file fails the signature checks
    // below instead of passing unnoticed.
    auto head = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
    };
    ASSERT_TRUE(saveBitmap(bitmap, folder.filePath("out.jpg")));
    EXPECT_TRUE(head(folder.filePath("out.jpg")).startsWith("\xff\xd8\xff"));
    ASSERT_TRUE(saveBitmap(bitmap, folder.filePath("out.png")));
    EXPECT_EQ(head(folder.filePath("out.png")), "\x89PNG");
    // No known type: PNG.
    ASSERT_TRUE(saveBitmap(bitmap, folder.filePath("out")));
    EXPECT_EQ(head(folder.filePath("out")), "\x89PNG");

    // A known type that is no picture format, and a folder that does not exist.
    EXPECT_EQ(saveBitmap(bitmap, folder.filePath("out.txt")).error(), ImageError::failedToSave);
    // A refused format must not leave an empty file behind.
    EXPECT_FALSE(QFile::exists(folder.filePath("out.txt")));
    EXPECT_EQ(saveBitmap(bitmap, folder.filePath("missing/out.png")).error(), ImageError::failedToSave);

    // What was saved reads back unchanged.
    const auto reread = decodeImageFile(folder.filePath("out.png"));
    ASSERT_TRUE(reread);
    const auto pixels = rgbPixelsFromBitmap(*reread, std::nullopt);
    ASSERT_TRUE(pixels);
    // Exact equality holds because PNG is lossless and 64 x 64 needs no scaling. The JPEG file
    // could not promise this.
    EXPECT_EQ(pixels->bytes, rgb);
}

TEST(Image, LoadsFilesAsHeightWidthRgbBytes)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        QSize size;
        std::optional<int> maximumEdge;
        vm::tensor::Shape shape;
    };
    // QSize gives width first and the shape gives height first, so 4032 x 3024 becomes {768, 1024,
    // 3}. Without an edge, 200 x 130 is only floored, to 192 wide and 128 high.
    for (const Case &c : {Case{{4032, 3024}, 1024, {768, 1024, 3}}, Case{{3000, 2000}, 1024, {640, 1024, 3}},
                          Case{{100, 100}, 1024, {1024, 1024, 3}}, Case{{200, 130}, std::nullopt, {128, 192, 3}}}) {
        const QString path = folder.filePath(QStringLiteral("%1x%2.png").arg(c.size.width()).arg(c.size.height()));
        // Uncompressed: the test is about sizes, not about the encoder.
        ASSERT_TRUE(solid(c.size.width(), c.size.height(), QColor(1, 2, 3)).save(path, "PNG", 100));
        const auto image = Image::fromFile(path, c.maximumEdge);
        ASSERT_TRUE(image) << path.toStdString();
        EXPECT_EQ(image->data().shape(), c.shape);
        EXPECT_EQ(image->data().dtype(), vm::tensor::Dtype::UInt8);
        // The slice runs from the first index up to but not including the second, so it holds the
        // three channels of the top left pixel.
        const auto first = vm::tensor::slice(image->data(), {0, 0, 0}, {1, 1, 3}).toVector<std::uint8_t>();
        EXPECT_EQ(first, (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

TEST(Image, RefusesWhatCannotBecomeAnArray)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString small = folder.filePath("small.png");
    ASSERT_TRUE(solid(50, 50, Qt::red).save(small));
    EXPECT_EQ(Image::fromFile(small).error(), ImageError::unableToOpen);
    EXPECT_EQ(message(Image::fromFile(small).error()), "Unable to open the image file.");
    EXPECT_EQ(Image::fromFile(folder.filePath("none.png"), 512).error(), ImageError::unableToOpen);
    EXPECT_EQ(Image::fromFile(writeFile(folder, "bomb.png", pngClaimingSize(60000, 60000)), 1024).error(),
              ImageError::tooLarge);
    // The height of 4000 is ample, but the width of 40 floors to 0.
    EXPECT_EQ(Image::fromBitmap(solid(40, 4000, Qt::red)).error(), ImageError::unableToOpen);

    // The constructor insists on exactly three dimensions, so a missing channel axis and an extra
    // batch axis are both refused.
    EXPECT_THROW(Image(Array::zeros({64, 64})), vm::tensor::Error);
    EXPECT_THROW(Image(Array::zeros({1, 64, 64, 3})), vm::tensor::Error);
}

TEST(Image, TransparentFileGivesZeros)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The colour under zero alpha is deliberately not black, so zeros can only come from applying
    // the alpha.
    const QString path = folder.filePath("clear.png");
    ASSERT_TRUE(solid(128, 64, QColor(30, 200, 90, 0), QImage::Format_ARGB32).save(path));
    const auto image = Image::fromFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->data().shape(), (vm::tensor::Shape{64, 128, 3}));
    const auto bytes = image->data().toVector<std::uint8_t>();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Image, BecomesABitmapAndSavesIt)
{
    // Bytes in a transposed view still come out row-major.
    std::vector<std::uint8_t> bytes(64 * 128 * 3);
    // Wrapping at 251 instead of 256 keeps the pattern out of step with the 384 bytes of a row, so
    // rows differ and a misplaced one shows.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    const Array wide = Array::fromVector(bytes, {64, 128, 3});
    const Image tall(vm::tensor::transpose(wide, {1, 0, 2}));
    const QImage bitmap = tall.asQImage();
    EXPECT_EQ(bitmap.size(), QSize(64, 128));
    const std::size_t source = (5 * 128 + 70) * 3; // row 5, column 70 of the wide array
    // Transposing swaps the axes: x = 5, y = 70 in the tall bitmap is row 5, column 70 of the wide
    // array.
    EXPECT_EQ(bitmap.pixel(5, 70), qRgb(bytes[source], bytes[source + 1], bytes[source + 2]));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("round.png");
    ASSERT_TRUE(tall.save(path));
    const auto reread = Image::fromFile(path);
    ASSERT_TRUE(reread);
    // The view is made contiguous first, so both sides list their bytes in row-major order.
    EXPECT_EQ(reread->data().toVector<std::uint8_t>(), tall.data().contiguous().toVector<std::uint8_t>());

    // The constructor accepts these arrays, and the conversion is what refuses them: here the
    // shape is fine but the elements are not bytes, then the height is zero, then there is one
    // channel.
    EXPECT_THROW((void)Image(Array::zeros({64, 64, 3})).asQImage(), std::invalid_argument);
    EXPECT_THROW((void)Image(Array::zeros({0, 64, 3}, vm::tensor::Dtype::UInt8)).asQImage(),
                 std::invalid_argument);
    EXPECT_THROW((void)Image(Array::zeros({64, 64, 1}, vm::tensor::Dtype::UInt8)).asQImage(),
                 std::invalid_argument);
}
