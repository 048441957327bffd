/*
 * Reads a whole regular file into memory under a byte cap, and answers simple questions about what
 * a path names. The reader gives either the complete content or none, never a truncated part, and
 * an empty file yields an empty array rather than none.
 */
#include "platform/RegularFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vm {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<QByteArray> readRegularFile(const QString &path, std::int64_t maxBytes)
{
    // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
    Descriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        return std::nullopt;
    struct stat info {};
    // Checked on the open descriptor, so the file examined is the one read even if the path is
    // replaced meanwhile.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    // A file that grows while it is read still stops at the cap.
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        // With a cap of 100000, chunks of 65536 and 40000 bytes would make 105536, so the read is
        // given up; exactly 100000 is accepted.
        if (bytes.size() + got > maxBytes)
            return std::nullopt;
        bytes.append(chunk, qsizetype(got));
    }
    return bytes;
}

bool isRegularFile(const QString &path)
{
    struct stat info {};
    // stat() follows symlinks, so a link to a regular file counts as one.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace vm
