/*
 * Holds the decisions and file steps around a video render as free functions with no shared state.
 * The seed and memory rules compute purely from their arguments. freeCopyPath picks a name by
 * asking the caller's test, and copyFileToNewPath suits such a name because it creates the file
 * exclusively; copyFileReplacing is for a destination that may already exist. Both copies stream
 * through one helper and differ in how they discard a partial result.
 */
#include "workspace/VideoWorkspaceRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <charconv>

namespace vm {

// " +42 " gives 42, while "--5", "4.2" and "9223372036854775808" give -1. A typed "-1" also comes
// back as -1, so it too means a random seed.
std::int64_t videoSeed(const QString &text)
{
    const QByteArray trimmed = text.trimmed().toUtf8();
    if (trimmed.isEmpty())
        return -1;
    const char *begin = trimmed.constData();
    const char *end = begin + trimmed.size();
    const bool negative = *begin == '-';
    if (*begin == '+' || *begin == '-')
        ++begin;
    // from_chars takes no "+" and would accept a second sign, so the digits are checked here.
    if (begin == end || !std::all_of(begin, end, [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    // The minus is put back before parsing, so the lowest value, -9223372036854775808, is
    // accepted; its digits alone would be out of range.
    std::string digits = negative ? "-" : "";
    digits.append(begin, end);
    std::int64_t value = 0;
    const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || last != digits.data() + digits.size())
        return -1;
    return value;
}

VideoCompatibility videoMemoryFit(const VideoFitInput &input)
{
    constexpr std::int64_t gibibyte = 1073741824;
    constexpr std::int64_t smallMachineLimit = 18253611008; // 17 GiB
    const int memoryGB = int(input.physicalMemoryBytes / gibibyte);
    const VideoCompatibility base = compatibility(input.model, memoryGB, input.profileID, input.mode);
    // Unsupported is final: the load checks below can only turn another result into experimental.
    if (base == VideoCompatibility::unsupported)
        return VideoCompatibility::unsupported;

    // Doubles keep a large product from overflowing int, and a frame count of zero or less counts
    // as one.
    const auto load = [](int width, int height, int frames) {
        return double(width) * double(height) * double(std::max(frames, 1));
    };
    const VideoDefaults &defaults = input.model.defaults;
    const double requested = load(input.width, input.height, input.frames);
    const double standard = load(defaults.width, defaults.height, defaults.frames);
    // With defaults of 640x360 and 100 frames, 121 frames is 1.21 times the standard load; if 32
    // GB is recommended, that is experimental below 40 GB.
    if (1.2 * standard < requested && memoryGB < input.model.recommendedMemoryGB + 8)
        return VideoCompatibility::experimental;
    if (input.physicalMemoryBytes >= smallMachineLimit)
        return base;
    // On a small machine 640x360 (230400 pixels) turns experimental from 146 frames, 512x320
    // (163840) only from 242.
    const std::int64_t pixels = std::int64_t(input.width) * input.height;
    if ((pixels > 184320 && input.frames >= 146) || input.frames >= 242)
        return VideoCompatibility::experimental;
    return base;
}

QString freeCopyPath(const QString &folder, const QString &fileName,
                     const std::function<bool(const QString &path)> &exists)
{
    // Only the last extension is split off: "clip.final.mp4" becomes "clip.final-2.mp4".
    const QFileInfo name(fileName);
    const QString base = name.completeBaseName();
    const QString suffix = name.suffix();
    const auto candidate = [&](const QString &stem) {
        return QDir(folder).filePath(suffix.isEmpty() ? stem : stem + u'.' + suffix);
    };
    QString path = candidate(base);
    for (int n = 2; exists(path); ++n)
        path = candidate(base + u'-' + QString::number(n));
    return path;
}

namespace {

// Streams the source into an open destination device in bounded pieces.
Status<QString> streamInto(QFile &source, QIODevice &destination)
{
    constexpr qint64 chunk = 4 << 20;
    while (!source.atEnd()) {
        const QByteArray bytes = source.read(chunk);
        // read() returns an empty array on failure as well, so only error() shows that the data
        // ended early.
        if (bytes.isEmpty() && source.error() != QFileDevice::NoError)
            return unexpected(source.errorString());
        if (destination.write(bytes) != bytes.size())
            return unexpected(destination.errorString());
    }
    return Ok{};
}

bool sameFile(const QString &a, const QString &b)
{
    // The canonical path resolves links and is empty for a missing file; without the empty check
    // two missing files would count as the same.
    const QString first = QFileInfo(a).canonicalFilePath();
    return !first.isEmpty() && first == QFileInfo(b).canonicalFilePath();
}

} // namespace

Status<QString> copyFileReplacing(const QString &source, const QString &destination)
{
    if (sameFile(source, destination))
        return Ok{};
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return unexpected(input.errorString());
    QSaveFile output(destination);
    if (!output.open(QIODevice::WriteOnly))
        return unexpected(output.errorString());
    if (auto copied = streamInto(input, output); !copied) {
        output.cancelWriting();
        return copied;
    }
    if (!output.commit())
        return unexpected(output.errorString());
    return Ok{};
}

Status<QString> copyFileToNewPath(const QString &source, const QString &destination)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return unexpected(input.errorString());
    QFile output(destination);
    // NewOnly: a file that appeared since the name was chosen is never overwritten.
    if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return unexpected(output.errorString());
    auto copied = streamInto(input, output);
    // Closing writes out what is still buffered, which can fail on a full disk, so the error is
    // checked only afterwards.
    output.close();
    if (!copied || output.error() != QFileDevice::NoError) {
        // The exclusive open succeeded, so the partial file removed here is one this call created.
        output.remove();
        return copied ? Status<QString>(unexpected(output.errorString())) : copied;
    }
    return Ok{};
}

} // namespace vm
