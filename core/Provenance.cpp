#include "core/Provenance.h"

#include "platform/Log.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vm {

namespace {

constexpr char kIptcExtensionNamespace[] = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr char kIptcExtensionPrefix[] = "Iptc4xmpExt";
constexpr char kTrainedAlgorithmicMedia[] =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
constexpr char kCreatorTool[] = "Zentrope";

// The XMP UUID for ISO base media files.
constexpr std::array<unsigned char, 16> kXmpUuid{0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                 0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

// The XMP toolkit behind Exiv2 keeps global state (namespace registry, serialiser) and
// is not safe to use from several threads at once; every use here holds this lock.
std::mutex &exiv2Mutex()
{
    static std::mutex mutex;
    return mutex;
}

bool prepareExiv2()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        if (!Exiv2::XmpParser::initialize())
            return;
        try {
            if (Exiv2::XmpProperties::prefix(kIptcExtensionNamespace) != kIptcExtensionPrefix)
                Exiv2::XmpProperties::registerNs(kIptcExtensionNamespace, kIptcExtensionPrefix);
            ready = true;
        } catch (const std::exception &failure) {
            qCWarning(vm::log) << "provenance: the XMP namespace could not be registered:" << failure.what();
        }
    });
    return ready;
}

Exiv2::XmpData provenanceXmpData()
{
    const ProvenanceMetadata metadata = makeProvenanceMetadata();
    Exiv2::XmpData xmp;
    xmp[std::string("Xmp.") + kIptcExtensionPrefix + ".DigitalSourceType"] =
        metadata.digitalSourceType.toStdString();
    xmp["Xmp.xmp.CreatorTool"] = metadata.creatorTool.toStdString();
    return xmp;
}

// The pixels, colour table, colour space and resolution of an image without the text entries a
// decoder attached, so that re-encoding carries no metadata but ours.
QImage withoutMetadata(const QImage &image)
{
    QImage clean(image.size(), image.format());
    if (clean.isNull())
        return clean;
    const qsizetype lineBytes = std::min(clean.bytesPerLine(), image.bytesPerLine());
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(clean.scanLine(y), image.constScanLine(y), size_t(lineBytes));
    clean.setColorTable(image.colorTable());
    clean.setColorSpace(image.colorSpace());
    clean.setDotsPerMeterX(image.dotsPerMeterX());
    clean.setDotsPerMeterY(image.dotsPerMeterY());
    return clean;
}

// Encodes in the given format and inserts the provenance XMP; empty on any failure.
QByteArray encodeWithProvenance(const QImage &image, const QByteArray &format)
{
    const QImage clean = withoutMetadata(image);
    if (clean.isNull())
        return {};
    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (!writer.write(clean))
            return {};
    }
    std::lock_guard lock(exiv2Mutex());
    if (!prepareExiv2())
        return {};
    try {
        auto target = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(encoded.constData()),
                                                long(encoded.size()));
        if (!target.get())
            return {};
        target->clearMetadata();
        target->setXmpData(provenanceXmpData());
        target->writeMetadata();
        Exiv2::BasicIo &io = target->io();
        if (io.open() != 0)
            return {};
        const Exiv2::DataBuf bytes = io.read(long(io.size()));
        io.close();
        if (bytes.size_ <= 0)
            return {};
        return QByteArray(reinterpret_cast<const char *>(bytes.pData_), qsizetype(bytes.size_));
    } catch (const std::exception &failure) {
        qCWarning(vm::log) << "provenance: the image metadata could not be written:" << failure.what();
        return {};
    }
}

QString errorText(int code)
{
    return QString::fromStdString(std::generic_category().message(code));
}

void putBigEndian32(unsigned char *out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

std::uint64_t bigEndian(const unsigned char *bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Reads until the buffer is full or the file ends; -1 with errno set on failure.
ssize_t readAt(int fd, unsigned char *buffer, size_t length, off_t offset)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, buffer + got, length - got, offset + off_t(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

bool writeAt(int fd, const char *data, size_t length, off_t offset)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

enum class Walk { append, leaveAlone };

// Walks the top-level boxes. The provenance box goes at the end only when the boxes cover
// the file exactly and none of them already is the provenance box.
Expected<Walk, QString> walkTopLevelBoxes(int fd, std::uint64_t fileSize)
{
    std::uint64_t offset = 0;
    while (true) {
        // Room for a 64-bit size header and the extended type behind it.
        unsigned char header[32];
        const ssize_t got = readAt(fd, header, sizeof header, off_t(offset));
        if (got < 0)
            return unexpected(errorText(errno));
        if (got < 8)
            return Walk::leaveAlone;
        std::uint64_t size = bigEndian(header, 4);
        int headerLength = 8;
        if (size == 1) {
            if (got < 16)
                return Walk::leaveAlone;
            size = bigEndian(header + 8, 8);
            headerLength = 16;
        }
        // Size 0 means "to the end of the file": such a file cannot take another box.
        if (size < 8)
            return Walk::leaveAlone;
        if (size > fileSize - offset)
            return Walk::leaveAlone;
        const std::uint64_t end = offset + size;
        if (std::memcmp(header + 4, "uuid", 4) == 0 && got >= headerLength + 16 &&
            std::memcmp(header + headerLength, kXmpUuid.data(), kXmpUuid.size()) == 0)
            return Walk::leaveAlone;
        if (end == fileSize)
            return Walk::append;
        offset = end;
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

ProvenanceMetadata makeProvenanceMetadata()
{
    return {QString::fromLatin1(kTrainedAlgorithmicMedia), QString::fromLatin1(kCreatorTool)};
}

QByteArray provenanceXmpPacket()
{
    std::lock_guard lock(exiv2Mutex());
    if (!prepareExiv2())
        return {};
    try {
        std::string packet;
        // Read-only packets carry no padding; the box is never edited in place.
        if (Exiv2::XmpParser::encode(packet, provenanceXmpData(),
                                     Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::readOnlyPacket) !=
            0)
            return {};
        return QByteArray::fromStdString(packet);
    } catch (const std::exception &failure) {
        qCWarning(vm::log) << "provenance: the XMP packet could not be encoded:" << failure.what();
        return {};
    }
}

QByteArray encodePngWithProvenance(const QImage &image)
{
    return encodeWithProvenance(image, "png");
}

QByteArray tagImageDataWithProvenance(const QByteArray &imageData)
{
    QBuffer buffer;
    buffer.setData(imageData);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    if (format.isEmpty())
        return imageData;
    const QImage image = reader.read();
    if (image.isNull())
        return imageData;
    const QByteArray tagged = encodeWithProvenance(image, format);
    return tagged.isEmpty() ? imageData : tagged;
}

Status<QString> tagVideoFileWithProvenance(const QString &path)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC));
    if (file.get() < 0)
        return unexpected(errorText(errno));
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0)
        return unexpected(errorText(errno));
    const auto fileSize = std::uint64_t(end);

    if (fileSize > 0) {
        const auto walk = walkTopLevelBoxes(file.get(), fileSize);
        if (!walk)
            return unexpected(walk.error());
        if (*walk == Walk::leaveAlone)
            return Ok{};
    }

    const QByteArray packet = provenanceXmpPacket();
    if (packet.isEmpty())
        return Ok{};
    QByteArray box(24, '\0');
    auto *header = reinterpret_cast<unsigned char *>(box.data());
    putBigEndian32(header, std::uint32_t(24 + packet.size()));
    std::memcpy(header + 4, "uuid", 4);
    std::memcpy(header + 8, kXmpUuid.data(), kXmpUuid.size());
    box.append(packet);

    if (!writeAt(file.get(), box.constData(), size_t(box.size()), end)) {
        const int writeError = errno;
        // Leave no half box behind: a damaged tail would make the file's structure unreadable.
        // The write's error is what the caller needs to hear, not a failed truncation's.
        [[maybe_unused]] const int truncated = ::ftruncate(file.get(), end);
        return unexpected(errorText(writeError));
    }
    return Ok{};
}

} // namespace vm
