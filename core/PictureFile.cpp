/*
 * Turns the bytes of a picture file into an upright QImage, shrunk to a bound if one is given, or
 * into an error that message() words for the user. readPicture checks and reads the file, then
 * hands the bytes to decodePicture, which picks libheif or Qt by their content. Both decoders hold
 * the picture to the pixel limit and end in finished(), which fits the image to the bound and
 * packs it with the original bytes. quickPictureCheck stands apart: it looks at the start of a
 * file and decodes no pixels.
 */
#include "core/PictureFile.h"

#include "platform/RegularFile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace vm {

namespace {

// `size` stays invalid for each kind except tooManyPixels, whose sentence prints it.
Unexpected<PictureError> failed(PictureError::Kind kind, const QString &fileName, QSize size = {})
{
    return unexpected(PictureError{kind, fileName, size});
}

bool tooManyPixels(QSize size)
{
    // Widened before multiplying, since 65536 × 65536 would overflow an int. A picture of exactly
    // 134,217,728 pixels still passes.
    return std::int64_t(size.width()) * size.height() > maximumPicturePixels;
}

// `fullSize` comes from the decoder because `image` may already have been shrunk while it was
// read.
Picture finished(const QByteArray &bytes, QImage image, QSize fullSize, QSize bound)
{
    const QSize wanted = fittedSize(image.size(), bound);
    // The wanted size already keeps the aspect, so Qt is told to meet it exactly rather than work
    // out its own.
    if (wanted != image.size())
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return {bytes, std::move(image), fullSize};
}

bool isHeif(const QByteArray &bytes)
{
    // libheif needs the first 12 bytes (the "ftyp" box) to tell.
    if (bytes.size() < 12)
        return false;
    const heif_filetype_result kind =
        heif_check_filetype(reinterpret_cast<const std::uint8_t *>(bytes.constData()), int(bytes.size()));
    // HEIF kinds that libheif recognises but cannot decode go on to Qt, which then accepts or
    // refuses them.
    return kind == heif_filetype_yes_supported;
}

Expected<Picture, PictureError> decodeHeif(const QByteArray &bytes, const QString &fileName, QSize bound)
{
    const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                              &heif_context_free);
    if (!context)
        return failed(PictureError::Kind::notAPicture, fileName);
    // libheif keeps pointing into `bytes`, so the array must stay alive and unchanged until the
    // context is freed on return.
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                   std::size_t(bytes.size()), nullptr)
            .code != heif_error_Ok)
        return failed(PictureError::Kind::notAPicture, fileName);
    heif_image_handle *rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return failed(PictureError::Kind::notAPicture, fileName);
    const std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        rawHandle, &heif_image_handle_release);
    const QSize declared(heif_image_handle_get_width(handle.get()),
                         heif_image_handle_get_height(handle.get()));
    if (declared.isEmpty())
        return failed(PictureError::Kind::notAPicture, fileName);
    // Qt's allocation limit does not reach libheif, so this test has to come before the decode
    // takes memory for the pixels.
    if (tooManyPixels(declared))
        return failed(PictureError::Kind::tooManyPixels, fileName, declared);

    // One flag picks the chroma here and both QImage formats below. They must agree: a pixel takes
    // 4 bytes with alpha and 3 without.
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return failed(PictureError::Kind::notAPicture, fileName);
    const std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, &heif_image_release);
    int stride = 0;
    // Rows may be padded, so the stride has to reach QImage along with the width.
    const std::uint8_t *pixels =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || width <= 0 || height <= 0)
        return failed(PictureError::Kind::notAPicture, fileName);
    // The copy owns its pixels once libheif's image is released.
    const QImage view(pixels, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QImage decoded = view.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (decoded.isNull())
        return failed(PictureError::Kind::notAPicture, fileName);
    // libheif applies the file's own rotation while decoding, so this size is already the upright
    // one.
    return finished(bytes, std::move(decoded), QSize(width, height), bound);
}

Expected<Picture, PictureError> decodeWithQt(const QByteArray &bytes, const QString &fileName, QSize bound)
{
    // QBuffer takes a non-const array; this copy shares its data with `bytes`, as the buffer is
    // opened for reading.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (reader.format().isEmpty())
        return failed(PictureError::Kind::notAPicture, fileName);
    // Refused from the header, before anything is allocated for the pixels.
    const QSize stored = reader.size();
    // Some formats give no size up front; for those the test after the read, on the image itself,
    // decides.
    if (stored.isValid() && tooManyPixels(stored))
        return failed(PictureError::Kind::tooManyPixels, fileName, stored);
    // The reader's size and scaled size refer to the stored picture, before the turn; the flag is
    // also set for 270° and mirrored quarter turns. Stored 4000 × 3000, turned, with bound 300 ×
    // 800: the bound becomes 800 × 300, the reader scales to 400 × 300, and the turn gives 300 ×
    // 400, which fits.
    const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    if (stored.isValid() && !stored.isEmpty())
        reader.setScaledSize(fittedSize(stored, turned ? bound.transposed() : bound));
    QImage image = reader.read();
    if (image.isNull())
        return failed(PictureError::Kind::notAPicture, fileName);
    QSize full = stored.isValid() ? (turned ? stored.transposed() : stored) : image.size();
    if (tooManyPixels(full))
        return failed(PictureError::Kind::tooManyPixels, fileName, full);
    return finished(bytes, std::move(image), full, bound);
}

} // namespace

void applyPictureDecodeLimit()
{
    static std::once_flag once;
    // Concurrent first callers wait here until the limit is set, so none of them decodes without
    // it.
    std::call_once(once, [] { QImageReader::setAllocationLimit(pictureDecodeLimitMegabytes); });
}

QString message(const PictureError &error)
{
    const char *const context = "PictureFile";
    switch (error.kind) {
    case PictureError::Kind::notRegularFile:
        return QCoreApplication::translate(context, "\u201C%1\u201D is not a file that can be opened.")
            .arg(error.fileName);
    case PictureError::Kind::unreadable:
        return QCoreApplication::translate(context, "\u201C%1\u201D could not be read.").arg(error.fileName);
    case PictureError::Kind::fileTooLarge:
        return QCoreApplication::translate(context, "\u201C%1\u201D is too large a file to open.")
            .arg(error.fileName);
    // The limit is shown in whole megapixels, rounded down: 134,217,728 pixels read as 134.
    case PictureError::Kind::tooManyPixels:
        return QCoreApplication::translate(context, "\u201C%1\u201D is %2 \u00D7 %3 pixels, more than the %4 "
                                                    "megapixels a picture may have here.")
            .arg(error.fileName)
            .arg(error.size.width())
            .arg(error.size.height())
            .arg(maximumPicturePixels / 1'000'000);
    // Leaves the switch for the general sentence below, which also ensures that every path returns
    // text.
    case PictureError::Kind::notAPicture:
        break;
    }
    return QCoreApplication::translate(context, "\u201C%1\u201D is not a picture that can be opened here "
                                                "(PNG, JPEG, HEIC, TIFF or WebP), or it is damaged.")
        .arg(error.fileName);
}

QSize fittedSize(QSize size, QSize bound)
{
    if (!bound.isValid() || bound.isEmpty() || size.isEmpty())
        return size;
    // The 1.0 prevents enlarging. For 4000 × 3000 in 1000 × 1000 the ratios are 0.25 and 0.33, so
    // the result is 1000 × 750.
    const double scale =
        std::min({double(bound.width()) / size.width(), double(bound.height()) / size.height(), 1.0});
    // A very thin picture would round to nothing: 10000 × 2 in 100 × 100 gives a height of 0.02,
    // raised to 1.
    return {std::max(1, int(std::lround(size.width() * scale))),
            std::max(1, int(std::lround(size.height() * scale)))};
}

Expected<Picture, PictureError> decodePicture(const QByteArray &bytes, const QString &fileName, QSize bound)
{
    applyPictureDecodeLimit();
    if (isHeif(bytes))
        return decodeHeif(bytes, fileName, bound);
    return decodeWithQt(bytes, fileName, bound);
}

std::optional<PictureError> quickPictureCheck(const QString &path, std::int64_t maxBytes)
{
    const QString fileName = QFileInfo(path).fileName();
    if (!isRegularFile(path))
        return PictureError{PictureError::Kind::notRegularFile, fileName, {}};
    if (QFileInfo(path).size() > maxBytes)
        return PictureError{PictureError::Kind::fileTooLarge, fileName, {}};
    QFile file;
    // Non-blocking, so that a file swapped for a FIFO since the check is not waited on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Once the open succeeds, the QFile closes the descriptor; if it fails, the descriptor is
    // closed by hand.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return PictureError{PictureError::Kind::unreadable, fileName, {}};
    }
    // An empty file gives an empty head, which matches no format and is reported as notAPicture.
    QByteArray head = file.read(4096);
    if (isHeif(head))
        return std::nullopt;
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    if (QImageReader::imageFormat(&buffer).isEmpty())
        return PictureError{PictureError::Kind::notAPicture, fileName, {}};
    return std::nullopt;
}

Expected<Picture, PictureError> readPicture(const QString &path, std::int64_t maxBytes, QSize bound)
{
    const QString fileName = QFileInfo(path).fileName();
    if (!isRegularFile(path))
        return failed(PictureError::Kind::notRegularFile, fileName);
    if (QFileInfo(path).size() > maxBytes)
        return failed(PictureError::Kind::fileTooLarge, fileName);
    // Read on the open descriptor, so that a file swapped for a FIFO after the check is still
    // never waited on.
    const std::optional<QByteArray> bytes = readRegularFile(path, maxBytes);
    // The failed read gives no reason, so the path is looked at again: a file removed or replaced
    // since the first check is reported as notRegularFile.
    if (!bytes)
        return failed(isRegularFile(path) ? PictureError::Kind::unreadable
                                          : PictureError::Kind::notRegularFile,
                      fileName);
    return decodePicture(*bytes, fileName, bound);
}

} // namespace vm
