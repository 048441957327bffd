#pragma once

#include "platform/Expected.h"
#include "tensor/Array.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vm::nebulith {

enum class ImageError {
    failedToSave,
    unableToOpen,
    // A picture whose pixels would need more memory than a decode is allowed.
    tooLarge,
};

QString message(ImageError error);

// The most memory a picture's pixels may take at 4 bytes each, when decoded and when
// scaled: a 64-megapixel photo. Picture files are untrusted, and a small file can
// declare a huge size.
inline constexpr std::int64_t maximumDecodedImageBytes = 256LL * 1024 * 1024;

struct ImageSize {
    int width = 0;
    int height = 0;
    bool operator==(const ImageSize &) const = default;
};

// The size a picture of width × height is drawn at: scaled so that its long edge is
// `maximumEdge` when one is given, then each side rounded down to a multiple of 64.
ImageSize fittedImageSize(int width, int height, std::optional<int> maximumEdge);

// Row-major red, green, blue bytes of a picture.
struct RgbPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

Expected<RgbPixels, ImageError> rgbPixelsFromBitmap(const QImage &bitmap, std::optional<int> maximumEdge,
                                                    std::int64_t limitBytes = maximumDecodedImageBytes);
Expected<QImage, ImageError> decodeImageFile(const QString &path,
                                             std::int64_t limitBytes = maximumDecodedImageBytes);
QImage bitmapFromPixels(const std::uint8_t *bytes, std::int64_t height, std::int64_t width, std::int64_t channels);
Status<ImageError> saveBitmap(const QImage &bitmap, const QString &path);

// A picture as an array of (height, width, channels). Pictures made from bitmaps hold
// bytes 0–255 in the order red, green, blue, with sides that are multiples of 64.
class Image {
public:
    // `data` must have exactly three axes; throws tensor::Error otherwise.
    explicit Image(tensor::Array data);

    // The first picture of a file, scaled so that its long edge is `maximumEdge` when one is
    // given. Files are untrusted: pictures beyond `limitBytes` are refused from their header.
    static Expected<Image, ImageError> fromFile(const QString &path, std::optional<int> maximumEdge = std::nullopt,
                                                std::int64_t limitBytes = maximumDecodedImageBytes);
    // Fails only for sides that come to less than 64 pixels or for sizes beyond the limit.
    static Expected<Image, ImageError> fromBitmap(const QImage &bitmap,
                                                  std::optional<int> maximumEdge = std::nullopt,
                                                  std::int64_t limitBytes = maximumDecodedImageBytes);

    const tensor::Array &data() const { return m_data; }

    // An sRGB bitmap of the bytes; a fourth channel is ignored. Throws std::invalid_argument
    // unless the array holds bytes with 3 or 4 channels and sides of at least one pixel.
    QImage asQImage() const;
    // Writes asQImage() in the format of the file name's extension (PNG when it names none).
    Status<ImageError> save(const QString &path) const;

private:
    tensor::Array m_data;
};

} // namespace vm::nebulith
