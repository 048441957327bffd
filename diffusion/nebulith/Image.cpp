#include "diffusion/nebulith/Image.h"
#include <QCoreApplication>

#include "core/PictureFile.h"

#include <QColorSpace>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QSaveFile>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vm::nebulith {

QString message(ImageError error)
{
    switch (error) {
    case ImageError::failedToSave:
        return QCoreApplication::translate("vm::Image",
                                           "Failed to save the image to the specified location.");
    case ImageError::unableToOpen:
        return QCoreApplication::translate("vm::Image", "Unable to open the image file.");
    case ImageError::tooLarge:
        return QCoreApplication::translate("vm::Image", "The image is too large to open.");
    }
    return {};
}

ImageSize fittedImageSize(int width, int height, std::optional<int> maximumEdge)
{
    if (maximumEdge) {
        // In single precision, rounding halves away from zero, so the long edge becomes
        // exactly the maximum and a small picture is enlarged.
        const float edge = static_cast<float>(*maximumEdge);
        const float longEdge = static_cast<float>(width >= height ? width : height);
        const float scale = edge / longEdge;
        const float scaledWidth = std::round(scale * static_cast<float>(width));
        const float scaledHeight = std::round(scale * static_cast<float>(height));
        // Values beyond int are refused later by the size limit; clamp instead of overflowing.
        constexpr float intLimit = 2147483520.0f;
        width = static_cast<int>(std::min(scaledWidth, intLimit));
        height = static_cast<int>(std::min(scaledHeight, intLimit));
    }
    return {width - width % 64, height - height % 64};
}

namespace {

constexpr std::int64_t bytesPerPixel = 4;
// The largest picture file read whole into memory to be decoded.
constexpr std::int64_t maximumSourceFileBytes = std::int64_t(256) << 20;

bool fitsLimit(std::int64_t width, std::int64_t height, std::int64_t limitBytes)
{
    return width * height * bytesPerPixel <= limitBytes;
}

QImage toSrgb(const QImage &image)
{
    const QColorSpace space = image.colorSpace();
    if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb))
        return image;
    QImage converted =
        image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    converted.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    return converted;
}

} // namespace

Expected<RgbPixels, ImageError> rgbPixelsFromBitmap(const QImage &bitmap, std::optional<int> maximumEdge,
                                                    std::int64_t limitBytes)
{
    if (bitmap.isNull())
        return unexpected(ImageError::unableToOpen);
    const ImageSize size = fittedImageSize(bitmap.width(), bitmap.height(), maximumEdge);
    // A side under 64 pixels leaves nothing to draw into.
    if (size.width < 64 || size.height < 64)
        return unexpected(ImageError::unableToOpen);
    if (!fitsLimit(size.width, size.height, limitBytes))
        return unexpected(ImageError::tooLarge);

    // Premultiplied colour is the colour drawn over black, which is what a buffer that
    // starts at zero and keeps no alpha ends up with.
    QImage drawn = toSrgb(bitmap).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (drawn.width() != size.width || drawn.height() != size.height)
        drawn = drawn.scaled(size.width, size.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (drawn.isNull())
        return unexpected(ImageError::unableToOpen);

    RgbPixels pixels;
    pixels.width = size.width;
    pixels.height = size.height;
    pixels.bytes.resize(static_cast<std::size_t>(size.width) * size.height * 3);
    std::uint8_t *out = pixels.bytes.data();
    for (int y = 0; y < size.height; ++y) {
        const std::uint8_t *row = drawn.constScanLine(y);
        for (int x = 0; x < size.width; ++x, row += 4, out += 3) {
            out[0] = row[0];
            out[1] = row[1];
            out[2] = row[2];
        }
    }
    return pixels;
}

Expected<QImage, ImageError> decodeImageFile(const QString &path, std::int64_t limitBytes)
{
    // Qt's decoders check their own buffers against the program's one process-wide limit; it
    // backs up the size check below for formats whose header does not tell the size.
    applyPictureDecodeLimit();
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);
    if (!reader.canRead()) {
        // What Qt does not decode (HEIC) comes through the program's picture reader.
        auto picture = readPicture(path, maximumSourceFileBytes);
        if (!picture)
            return unexpected(picture.error().kind == PictureError::Kind::tooManyPixels
                                  ? ImageError::tooLarge
                                  : ImageError::unableToOpen);
        if (!fitsLimit(picture->image.width(), picture->image.height(), limitBytes))
            return unexpected(ImageError::tooLarge);
        return std::move(picture->image);
    }
    // Refuse from the header, before anything is allocated for the pixels.
    const QSize declared = reader.size();
    if (declared.isValid() && !fitsLimit(declared.width(), declared.height(), limitBytes))
        return unexpected(ImageError::tooLarge);
    QImage image = reader.read(); // the first frame of a multi-image file
    if (image.isNull())
        return unexpected(ImageError::unableToOpen);
    if (!fitsLimit(image.width(), image.height(), limitBytes))
        return unexpected(ImageError::tooLarge);
    return image;
}

QImage bitmapFromPixels(const std::uint8_t *bytes, std::int64_t height, std::int64_t width,
                        std::int64_t channels)
{
    if (height <= 0 || width <= 0 || height > INT32_MAX || width > INT32_MAX)
        throw std::invalid_argument("a bitmap needs sides of at least one pixel");
    if (channels != 3 && channels != 4)
        throw std::invalid_argument("a bitmap needs 3 or 4 channels");
    QImage bitmap(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBX8888);
    if (bitmap.isNull())
        throw std::invalid_argument("the bitmap is too large");
    bitmap.setColorSpace(QColorSpace(QColorSpace::SRgb));
    for (int y = 0; y < bitmap.height(); ++y) {
        std::uint8_t *row = bitmap.scanLine(y);
        const std::uint8_t *in = bytes + y * width * channels;
        for (int x = 0; x < bitmap.width(); ++x, row += 4, in += channels) {
            row[0] = in[0];
            row[1] = in[1];
            row[2] = in[2];
            row[3] = 0xff; // the fourth byte is skipped: no alpha
        }
    }
    return bitmap;
}

Status<ImageError> saveBitmap(const QImage &bitmap, const QString &path)
{
    // The extension picks the format; a name whose extension is no known type gets PNG,
    // a known type that is not a writable picture format cannot be saved.
    QByteArray format = "png";
    const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) {
        const QList<QByteArray> formats = QImageWriter::imageFormatsForMimeType(type.name().toUtf8());
        if (formats.isEmpty())
            return unexpected(ImageError::failedToSave);
        format = formats.first();
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return unexpected(ImageError::failedToSave);
    QImageWriter writer(&file, format);
    if (!writer.write(bitmap) || !file.commit())
        return unexpected(ImageError::failedToSave);
    return Ok{};
}

Image::Image(tensor::Array data) : m_data(std::move(data))
{
    if (!m_data.valid() || m_data.ndim() != 3)
        throw tensor::Error("an image needs (height, width, channels), not " +
                            (m_data.valid() ? tensor::shapeString(m_data.shape()) : std::string("no array")));
}

Expected<Image, ImageError> Image::fromFile(const QString &path, std::optional<int> maximumEdge,
                                            std::int64_t limitBytes)
{
    auto bitmap = decodeImageFile(path, limitBytes);
    if (!bitmap)
        return unexpected(bitmap.error());
    return fromBitmap(*bitmap, maximumEdge, limitBytes);
}

Expected<Image, ImageError> Image::fromBitmap(const QImage &bitmap, std::optional<int> maximumEdge,
                                              std::int64_t limitBytes)
{
    auto pixels = rgbPixelsFromBitmap(bitmap, maximumEdge, limitBytes);
    if (!pixels)
        return unexpected(pixels.error());
    return Image(tensor::Array::fromVector(pixels->bytes, {pixels->height, pixels->width, 3}));
}

QImage Image::asQImage() const
{
    if (m_data.dtype() != tensor::Dtype::UInt8)
        throw std::invalid_argument("a bitmap needs bytes, not " +
                                    std::string(tensor::dtypeName(m_data.dtype())));
    const tensor::Array bytes = m_data.contiguous();
    return bitmapFromPixels(bytes.data<std::uint8_t>(), bytes.dim(0), bytes.dim(1), bytes.dim(2));
}

Status<ImageError> Image::save(const QString &path) const
{
    return saveBitmap(asQImage(), path);
}

} // namespace vm::nebulith
