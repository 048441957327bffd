#pragma once

// Pictures read from the user's files and the history: the one path by which the program
// opens a picture file, for Image Edit sources, history records, thumbnails and attachment
// previews alike.
//
//   - Only a regular file is read (a FIFO, a device or a folder is refused without blocking),
//     and at most `maxBytes` of it.
//   - The content decides the format: PNG, JPEG, TIFF and WebP through Qt's decoders, HEIC
//     (and the other HEIF pictures) through libheif.
//   - A picture of more than maximumPicturePixels is refused from its header, before any
//     memory is taken for its pixels.
//   - Given a bound, the picture is delivered scaled to fit it (aspect kept, never enlarged):
//     what a screen shows. The full-size picture is left to whoever writes the file out, from
//     its bytes.
//
// Every call blocks and may take seconds for a large file: call it off the GUI thread.
// Thread-safe.

#include "platform/Expected.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>

namespace vm {

// The pixel memory one decode may take, in MB: Qt's decoders hold it process-wide.
inline constexpr int pictureDecodeLimitMegabytes = 512;
// The most pixels a picture may have to be opened (at four bytes a pixel, the limit above).
inline constexpr std::int64_t maximumPicturePixels =
    std::int64_t(pictureDecodeLimitMegabytes) * 1024 * 1024 / 4;

// Sets Qt's image allocation limit to pictureDecodeLimitMegabytes, once for the process. The
// application calls it at start-up; every read here makes sure of it too, so that no outcome
// depends on which screen happened to be shown first.
void applyPictureDecodeLimit();

// Why a picture could not be opened, with the name of its file.
struct PictureError {
    enum class Kind {
        notRegularFile, // missing, a folder, a FIFO, a device
        unreadable,     // the system refused to read it
        fileTooLarge,   // more bytes than the caller allows
        tooManyPixels,  // a picture larger than maximumPicturePixels
        notAPicture,    // no format this program decodes, or a damaged file
    };
    Kind kind = Kind::notAPicture;
    QString fileName;
    QSize size; // tooManyPixels: the size the picture claims

    bool operator==(const PictureError &) const = default;
};

// The user-facing sentence, naming the file.
QString message(const PictureError &error);

struct Picture {
    QByteArray bytes; // the file as read
    QImage image;     // decoded, turned upright, scaled to fit the bound when one was given
    QSize fullSize;   // the upright picture's own size

    bool operator==(const Picture &) const = default;
};

// Reads and decodes the picture at `path`. An invalid or empty `bound` gives the full size.
Expected<Picture, PictureError> readPicture(const QString &path, std::int64_t maxBytes, QSize bound = {});
// Decodes a picture already in memory; `fileName` names it in a failure.
Expected<Picture, PictureError> decodePicture(const QByteArray &bytes, const QString &fileName,
                                              QSize bound = {});

// A quick look at the file that reads at most its first few kilobytes and never blocks: why it
// cannot be a picture this reader opens (not a regular file, more than `maxBytes`, a start
// that names no format it decodes), or nothing. A damaged or oversized picture passes; only the
// decode finds it out.
std::optional<PictureError> quickPictureCheck(const QString &path, std::int64_t maxBytes);

// `size` scaled to fit within `bound`, aspect kept, never enlarged, at least 1 × 1; `size`
// itself for an invalid or empty bound.
QSize fittedSize(QSize size, QSize bound);

} // namespace vm
