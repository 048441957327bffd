#pragma once

#include "platform/Expected.h"

#include <QByteArray>
#include <QString>

class QImage;

namespace vm {

// The mark every generated image and video carries: IPTC digital source type
// "trained algorithmic media" and the application as the creating tool.
struct ProvenanceMetadata {
    QString digitalSourceType; // Iptc4xmpExt:DigitalSourceType
    QString creatorTool;       // xmp:CreatorTool

    bool operator==(const ProvenanceMetadata &) const = default;
};

ProvenanceMetadata makeProvenanceMetadata();

// The metadata serialised as one XMP packet (UTF-8) holding exactly its two properties.
// Empty when the XMP toolkit is unavailable.
QByteArray provenanceXmpPacket();

// Encodes an image as PNG whose only metadata is the provenance XMP (iTXt
// "XML:com.adobe.xmp"). Empty when encoding fails.
QByteArray encodePngWithProvenance(const QImage &image);

// Re-encodes image bytes (first frame, same format) with the provenance XMP as their only
// metadata. Bytes that cannot be decoded or re-encoded come back unchanged.
QByteArray tagImageDataWithProvenance(const QByteArray &imageData);

// Appends the provenance "uuid" box as the last top-level box of an MP4 file, unless the
// file already carries it or its box structure does not end cleanly (then it is left
// alone without an error). A failed write cuts the file back to its original size. The
// error is the file system's description.
Status<QString> tagVideoFileWithProvenance(const QString &path);

} // namespace vm
