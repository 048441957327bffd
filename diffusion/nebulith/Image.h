#pragma once

#include "platform/Expected.h"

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

} // namespace vm::nebulith
