/*
 * Keeps a history of generated videos as JSON files named by UUID, one for each recorded video.
 * `save` tags and hashes a finished render before its record is written, `importLegacyVideos`
 * builds records for MP4 files that have none, and both end in `writeLocked`, which validates and
 * encodes. `m_mutex` covers reading and changing the record folder and is released for the slow
 * tagging, probing and hashing; `m_savedVideos` carries paths from a save to an import running at
 * the same time. Deletion takes the video first and its record second. Failures come back as
 * `VideoHistoryError` values, which `message` turns into translated text.
 */
#include "core/VideoHistoryStore.h"
#include <QCoreApplication>

#include "core/Provenance.h"
#include "core/VideoProbe.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/Uuid.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace vm {

namespace fs = std::filesystem;

// Each text takes path and reason through the two-argument `arg`, which fills both places in one
// pass, so a "%2" inside a file name is not mistaken for a placeholder.
QString message(const VideoHistoryError &error)
{
    switch (error.kind) {
    case VideoHistoryError::Kind::createFolder:
        return QCoreApplication::translate("vm::VideoHistoryStore", "Could not create the folder %1: %2")
            .arg(error.path, error.reason);
    case VideoHistoryError::Kind::listFolder:
        return QCoreApplication::translate("vm::VideoHistoryStore", "Could not read the folder %1: %2")
            .arg(error.path, error.reason);
    case VideoHistoryError::Kind::readFile:
        return QCoreApplication::translate("vm::VideoHistoryStore", "Could not read the file %1: %2")
            .arg(error.path, error.reason);
    case VideoHistoryError::Kind::encodeRecord:
        return QCoreApplication::translate("vm::VideoHistoryStore",
                                           "Could not encode the video record %1: %2")
            .arg(error.path, error.reason);
    case VideoHistoryError::Kind::writeRecord:
        return QCoreApplication::translate("vm::VideoHistoryStore", "Could not write the video record %1: %2")
            .arg(error.path, error.reason);
    case VideoHistoryError::Kind::removeRecord:
        return QCoreApplication::translate("vm::VideoHistoryStore",
                                           "Could not remove the video record %1: %2")
            .arg(error.path, error.reason);
    case VideoHistoryError::Kind::removeVideo:
        return QCoreApplication::translate("vm::VideoHistoryStore", "Could not remove the video %1: %2")
            .arg(error.path, error.reason);
    }
    // Reached when `kind` holds a value that is none of the enumerators; the bare reason is still
    // of use then.
    return error.reason;
}

namespace {

QString fromNative(const fs::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString systemReason(const std::error_code &code)
{
    return QString::fromLocal8Bit(code.message().c_str());
}

QString lastPathComponent(const QString &path)
{
    QString trimmed = path;
    // Trailing slashes go first, so "/a/b/" gives "b". The length test leaves a lone "/" alone,
    // whose last component then comes out empty. Without any slash, `lastIndexOf` gives -1 and the
    // whole text is returned.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

// The text after the last dot of the last path component; a leading dot (a hidden file)
// starts no extension.
QString pathExtension(const QString &path)
{
    const QString name = lastPathComponent(path);
    // The test for `dot <= 0` covers both no dot (-1) and a leading dot (0): "clip.final.mp4"
    // gives "mp4", while "clip" and ".mp4" give an empty extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {};
    return name.mid(dot + 1);
}

QString baseName(const QString &path)
{
    const QString name = lastPathComponent(path);
    const QString extension = pathExtension(name);
    // An empty extension has two causes. "clip" and ".mp4" are returned whole, but "clip." still
    // loses its dot: 5 - 0 - 1 leaves 4 characters. For "clip.mp4" it is 8 - 3 - 1 = 4, again
    // "clip".
    return extension.isEmpty() && !name.endsWith(QLatin1Char('.'))
               ? name
               : name.left(name.size() - extension.size() - 1);
}

Timestamp now()
{
    return floorToSecond(std::chrono::system_clock::now());
}

Timestamp fromDateTime(const QDateTime &time)
{
    return Timestamp(
        std::chrono::duration_cast<Timestamp::duration>(std::chrono::milliseconds(time.toMSecsSinceEpoch())));
}

// How the history compares video paths: absolute, without "." and ".." steps.
QString standardisedPath(const QString &path)
{
    if (path.isEmpty())
        return {};
    // The cleaning works on the text alone and resolves no symlinks, so one file reached through
    // two folder names counts as two paths. Paths put into or looked up in the `known` and
    // `m_savedVideos` sets must go through this function, or equal files would not match.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString localPath(const QUrl &url)
{
    // A URL without the file scheme, such as one made from the plain text "/a/clip.mp4", falls
    // back to its path part.
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}

VideoHistoryStore::ProvenanceTagger applicationTagger()
{
    return [](const QString &path) { return tagVideoFileWithProvenance(path).hasValue(); };
}

} // namespace

Expected<QString, VideoHistoryError> sha256HexOfFile(const QString &path, std::stop_token stop)
{
    // A FIFO would block the open and a device would never end.
    if (!isRegularFile(path))
        return unexpected(
            VideoHistoryError{VideoHistoryError::Kind::readFile, path,
                              QCoreApplication::translate("vm::VideoHistoryStore", "not a regular file")});
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return unexpected(VideoHistoryError{VideoHistoryError::Kind::readFile, path, file.errorString()});
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The buffer starts uninitialised and is reused for each read, so just the first `read` bytes
    // may be hashed. A 10 MiB file gives chunks of 4, 4 and 2 MiB, then a read of 0 that ends the
    // loop; an empty file gives the digest of no data.
    QByteArray chunk(VideoHistoryStore::hashChunkBytes, Qt::Uninitialized);
    for (;;) {
        // The token is looked at once per chunk, so a stop takes effect after at most one more
        // read. It is reported as a `readFile` error and never as the digest of a part of the
        // file.
        if (stop.stop_requested())
            return unexpected(
                VideoHistoryError{VideoHistoryError::Kind::readFile, path, QStringLiteral("stopped")});
        const qint64 read = file.read(chunk.data(), chunk.size());
        if (read < 0)
            return unexpected(VideoHistoryError{VideoHistoryError::Kind::readFile, path, file.errorString()});
        if (read == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), read));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// An empty `std::function` tests false and is replaced by the application's tagger, so `save` can
// call `m_tagger` without testing it.
VideoHistoryStore::VideoHistoryStore(QString recordFolder, QString videoOutputFolder, ProvenanceTagger tagger)
    : m_directory(std::move(recordFolder)), m_videoOutputFolder(std::move(videoOutputFolder)),
      m_tagger(tagger ? std::move(tagger) : applicationTagger())
{
}

VideoHistoryStore::VideoHistoryStore(const Paths &paths)
    : VideoHistoryStore(paths.videoHistoryFolder(), paths.videoOutputFolder())
{
}

QString VideoHistoryStore::recordFilePath(const QString &id) const
{
    // The id goes into the path unchecked. `writeLocked` and `deleteRecord` call `isUuidString`
    // first, and a new caller has to do the same.
    return QDir(m_directory).filePath(id + QStringLiteral(".json"));
}

Status<VideoHistoryError> VideoHistoryStore::ensureDirectory() const
{
    std::error_code code;
    // Missing parent folders are created too, and a folder that already exists is no error, so
    // this can run before every save and import.
    fs::create_directories(nativePath(m_directory), code);
    if (code)
        return unexpected(
            VideoHistoryError{VideoHistoryError::Kind::createFolder, m_directory, systemReason(code)});
    return Ok{};
}

Expected<std::vector<VideoGenerationRecord>, VideoHistoryError> VideoHistoryStore::loadRecords() const
{
    std::lock_guard lock(m_mutex);
    // The mutex is not recursive, so the work sits in a variant that expects it to be held;
    // `importLegacyVideos` calls that one from inside its own lock.
    return loadRecordsLocked();
}

Expected<std::vector<VideoGenerationRecord>, VideoHistoryError> VideoHistoryStore::loadRecordsLocked() const
{
    std::vector<VideoGenerationRecord> records;
    if (!QFileInfo::exists(m_directory))
        return records;

    std::error_code code;
    fs::directory_iterator entries(nativePath(m_directory), code);
    const fs::directory_iterator end;
    // The error-code forms keep the iteration from throwing. A failed open leaves `code` set and
    // skips the loop, and a failed `increment` ends it; the test after the loop catches both. A
    // listing that breaks off midway therefore returns an error and not a partial history.
    for (; !code && entries != end; entries.increment(code)) {
        const QString path = fromNative(entries->path());
        // The match is case-sensitive, in line with the ".json" that `recordFilePath` appends.
        if (pathExtension(path) != QLatin1String("json"))
            continue;
        const auto bytes = readRegularFile(path, maxRecordBytes);
        if (!bytes)
            continue;
        const auto json = parseJson(*bytes);
        if (!json)
            continue;
        auto record = videoGenerationRecordFromJson(*json);
        // Records of videos removed outside the application are hidden, not deleted.
        if (record && hasVideoFile(*record))
            records.push_back(std::move(*record));
    }
    if (code)
        return unexpected(
            VideoHistoryError{VideoHistoryError::Kind::listFolder, m_directory, systemReason(code)});

    // Saved and imported records carry times in whole seconds, so equal times are quite possible
    // and the sort has to be stable to leave such records in the order they were listed.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto &a, const auto &b) { return a.createdAt > b.createdAt; });
    return records;
}

Expected<VideoGenerationRecord, VideoHistoryError>
VideoHistoryStore::save(const VideoGenerationRequest &request, const VideoGenerationResult &result)
{
    {
        // Taken just to create the folder, so an unusable folder is reported before the video is
        // tagged or hashed. The lock is released for that slow work and taken again for the write.
        std::lock_guard lock(m_mutex);
        if (auto made = ensureDirectory(); !made)
            return unexpected(made.error());
    }
    const QString videoPath = localPath(result.url);
    // An untagged video is still worth its record.
    if (!m_tagger(videoPath))
        qCWarning(vm::log) << "video history: could not mark the video as AI-generated" << videoPath;

    VideoGenerationRecord record;
    record.schemaVersion = schemaVersion;
    record.id = newUuidString();
    // Whole seconds, as the file holds them, so the returned record equals the one read back.
    record.createdAt = now();
    record.prompt = request.prompt;
    record.modelID = request.model.id;
    record.modelRepository = request.model.id;
    if (const QString revision = request.model.pinnedRevision(); !revision.isEmpty())
        record.modelRevision = revision;
    const VideoEngineIdentity engine = engineIdentity(request.model.runtime);
    record.engineID = engine.engineID;
    record.engineVersion = engine.engineVersion;
    record.mode = request.mode;
    record.seed = result.resolvedSeed;
    record.width = request.width;
    record.height = request.height;
    // The stored count is the normalised one, not the requested one, and the profile id below is
    // computed from it, so both agree within the record.
    record.frames = normalisedFrameCount(request.frames, request.model.frameDivisor);
    record.fps = request.fps;
    record.steps = request.steps;
    record.guidance = request.guidance;
    record.profileID = videoProfileID(record.width, record.height, record.frames);
    record.elapsed = result.elapsed;
    // Holds the extension of the source file as it was written, for example "png"; without a
    // source the field keeps its default.
    if (request.sourceURL)
        record.sourceKind = pathExtension(localPath(*request.sourceURL));
    record.videoPath = videoPath;
    // Hashed after tagging, so the checksum is that of the file as it stays on disk. A
    // video that cannot be hashed keeps its record: losing the prompt, seed and model of a
    // finished render would be worse than a record without a checksum.
    if (auto digest = sha256HexOfFile(videoPath))
        record.outputSHA256 = *digest;
    else
        qCWarning(vm::log) << "video history: recorded without a checksum:" << message(digest.error());

    std::lock_guard lock(m_mutex);
    if (auto written = writeLocked(record); !written)
        return unexpected(written.error());
    // Entered under the same lock as the write, so an import that takes the lock afterwards finds
    // the path. A failed write returns earlier and leaves the path out, so a later import can
    // still record that video.
    m_savedVideos.insert(standardisedPath(videoPath));
    return record;
}

Status<VideoHistoryError> VideoHistoryStore::importLegacyVideos(const std::optional<QString> &folder,
                                                                std::stop_token stop)
{
    // Held for the whole import, and taken before `m_mutex`. Code that needs both must keep this
    // order, or two threads could block each other.
    std::lock_guard importLock(m_importMutex);
    // No folder means the video output folder. A folder given as an empty string is not replaced
    // by the default: it ends the import with success, as a missing folder does.
    const QString source = folder.value_or(m_videoOutputFolder);
    if (source.isEmpty() || !QFileInfo::exists(source))
        return Ok{};

    // A snapshot of the paths that have a record when the import starts. Renders saved after it
    // was taken are caught later through `m_savedVideos`.
    std::set<QString> known;
    {
        std::lock_guard lock(m_mutex);
        if (auto made = ensureDirectory(); !made)
            return made;
        auto records = loadRecordsLocked();
        if (!records)
            return unexpected(records.error());
        for (const VideoGenerationRecord &record : *records)
            known.insert(standardisedPath(record.videoPath));
    }

    std::vector<QString> names;
    std::error_code code;
    fs::directory_iterator entries(nativePath(source), code);
    const fs::directory_iterator end;
    for (; !code && entries != end; entries.increment(code)) {
        const QString name = fromNative(entries->path().filename());
        // Lower-casing lets "CLIP.MP4" count as well.
        if (pathExtension(name).toLower() != QLatin1String("mp4"))
            continue;
        // Only a regular file is a video: a folder named like one is not, and a FIFO or a
        // device would hang the probe or the checksum.
        std::error_code typeCode;
        // The check follows symlinks, so a link to a regular file passes. Its separate error code
        // matters: an entry that cannot be examined is skipped, whereas an error in `code` would
        // end the listing.
        if (!entries->is_regular_file(typeCode))
            continue;
        names.push_back(name);
    }
    if (code)
        return unexpected(VideoHistoryError{VideoHistoryError::Kind::listFolder, source, systemReason(code)});
    // A directory iterator promises no order, so sorting makes the order of the imports
    // repeatable.
    std::sort(names.begin(), names.end());

    // Made absolute once, so that a relative folder still gives paths that can be compared with
    // `known` and stored in the records.
    const QDir sourceDir(QFileInfo(source).absoluteFilePath());
    for (const QString &name : names) {
        if (stop.stop_requested())
            return Ok{};
        const QString path = standardisedPath(sourceDir.filePath(name));
        if (known.count(path))
            continue;
        // Probing and hashing run without the lock, so other operations are not held up.
        const VideoGenerationRecord record = makeImportedRecord(path, stop);
        // What a stop cut short is not recorded.
        if (stop.stop_requested())
            return Ok{};
        // Locked anew for each video and released at the end of the pass, so loads, saves and
        // deletions can run between two imports. The lookup and the write share one lock, so no
        // save can slip in between them.
        std::lock_guard lock(m_mutex);
        // A render saved while this import ran already has its record.
        if (m_savedVideos.count(path))
            continue;
        if (auto written = writeLocked(record); !written)
            return written;
    }
    return Ok{};
}

VideoGenerationRecord VideoHistoryStore::makeImportedRecord(const QString &videoPath,
                                                            std::stop_token stop) const
{
    VideoGenerationRecord record;
    const QDateTime modified = QFileInfo(videoPath).lastModified();
    // The modification date stands in for the time of creation, which places the video among the
    // others by age; without a valid date the current time is used.
    record.createdAt = modified.isValid() ? floorToSecond(fromDateTime(modified)) : now();

    const VideoProbeResult probe = probeVideoFile(videoPath, stop);
    const QString base = baseName(videoPath);
    // Underscores become spaces, so "red_fox_running.mp4" gets the prompt "red fox running".
    record.prompt = QString(base).replace(QLatin1Char('_'), QLatin1Char(' '));
    // The model is inferred from the file name alone, ignoring case; a name without the marker
    // gets the second model.
    const QString model = base.contains(QLatin1String("sulphur"), Qt::CaseInsensitive)
                              ? QStringLiteral("Tessaline/sulphur-2-distill-mlx-q4")
                              : QStringLiteral("fennick/ltx-2.3-mlx-q4");
    record.modelID = model;
    record.modelRepository = model;

    record.schemaVersion = schemaVersion;
    record.id = newUuidString();
    const VideoEngineIdentity engine = engineIdentity(VideoRuntime::ltxMLX);
    record.engineID = engine.engineID;
    record.engineVersion = engine.engineVersion;
    record.profileID = videoProfileID(probe.width, probe.height, probe.frames);
    record.mode = VideoCapability::textToVideo;
    // Neither the file name nor the probe supplies the seed, steps, guidance or elapsed time, so
    // these fields get fixed values: -1 for the seed and 0 for the others.
    record.seed = -1;
    record.width = probe.width;
    record.height = probe.height;
    record.frames = probe.frames;
    record.fps = probe.fps;
    record.steps = 0;
    record.guidance = 0;
    record.elapsed = 0;
    record.sourceKind = QStringLiteral("imported");
    record.videoPath = videoPath;
    // A failed checksum leaves the field unset and the record usable. If a stop caused the
    // failure, `importLegacyVideos` tests the same token after this call and drops the record.
    if (auto digest = sha256HexOfFile(videoPath, stop))
        record.outputSHA256 = *digest;
    return record;
}

Status<VideoHistoryError> VideoHistoryStore::write(const VideoGenerationRecord &record)
{
    std::lock_guard lock(m_mutex);
    return writeLocked(record);
}

// Expects the caller to hold `m_mutex`; `write` is the entry point that takes it. The checks run
// before the file is touched, so a rejected record leaves an earlier file of that id as it was.
Status<VideoHistoryError> VideoHistoryStore::writeLocked(const VideoGenerationRecord &record)
{
    // The id names the file: anything but a UUID could name a file elsewhere.
    if (!isUuidString(record.id))
        return unexpected(VideoHistoryError{
            VideoHistoryError::Kind::encodeRecord, record.id,
            QCoreApplication::translate("vm::VideoHistoryStore", "the record's id is not a UUID")});
    const QString path = recordFilePath(record.id);
    // JSON has no notation for NaN or infinity, so such a record is refused before encoding.
    if (!std::isfinite(record.guidance) || !std::isfinite(record.elapsed))
        return unexpected(VideoHistoryError{
            VideoHistoryError::Kind::encodeRecord, path,
            QCoreApplication::translate("vm::VideoHistoryStore", "a number is not finite")});
    std::string text;
    // An exception from the encoding becomes an `encodeRecord` error, so callers have just the
    // returned status to handle.
    try {
        text = escapeSlashes(prettyJson(toJson(record)));
    } catch (const Json::exception &failure) {
        return unexpected(VideoHistoryError{VideoHistoryError::Kind::encodeRecord, path,
                                            QString::fromUtf8(failure.what())});
    }
    if (auto written = writeFileAtomically(path, QByteArray::fromStdString(text)); !written)
        return unexpected(VideoHistoryError{VideoHistoryError::Kind::writeRecord, path, written.error()});
    return Ok{};
}

bool VideoHistoryStore::isRemovableVideo(const QString &videoPath) const
{
    // A relative path would depend on the process's working directory, so it is refused, as is
    // everything when no output folder is set.
    if (videoPath.isEmpty() || !QDir::isAbsolutePath(videoPath) || m_videoOutputFolder.isEmpty())
        return false;
    const QString path = QDir::cleanPath(videoPath);
    if (pathExtension(path).toLower() != QLatin1String("mp4"))
        return false;
    // `lstat` describes the link itself and not its target, so a symlink named like a video is
    // refused here.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Compare real locations, so a symlinked folder cannot lead out of the output folder,
    // while an output folder that is itself reached through a symlink still works.
    const QString folder = QFileInfo(QFileInfo(path).path()).canonicalFilePath();
    QString root = QFileInfo(m_videoOutputFolder).canonicalFilePath();
    // `canonicalFilePath` gives an empty string for a location that does not exist; without this
    // test two missing folders would compare as equal.
    if (folder.isEmpty() || root.isEmpty())
        return false;
    if (folder == root)
        return true;
    // The slash makes the prefix end at a folder boundary: "/v/out2" starts with "/v/out" but not
    // with "/v/out/". Since `folder` carries no such slash, the output folder itself has to be
    // accepted by the comparison above.
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return folder.startsWith(root);
}

Status<VideoHistoryError> VideoHistoryStore::deleteRecord(const VideoGenerationRecord &record)
{
    std::lock_guard lock(m_mutex);
    // The video goes only when it is safely ours; a video already gone or kept elsewhere
    // does not stop the record from going. A video of ours that stays keeps its record, or it
    // would come back as an untracked video at the next start.
    const QString video = QDir::cleanPath(record.videoPath);
    // The same cleaned path that `isRemovableVideo` examined is the one unlinked. `ENOENT` counts
    // as success, as the file is gone either way; any other failure returns before the record is
    // touched.
    if (isRemovableVideo(record.videoPath) && ::unlink(QFile::encodeName(video).constData()) != 0 &&
        errno != ENOENT) {
        const std::error_code code(errno, std::generic_category());
        return unexpected(VideoHistoryError{VideoHistoryError::Kind::removeVideo, video, systemReason(code)});
    }

    if (!isUuidString(record.id))
        return Ok{}; // no record file can carry such a name
    const QString path = recordFilePath(record.id);
    // A record file that is already missing counts as removed, so deleting the same record twice
    // succeeds.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        const std::error_code code(errno, std::generic_category());
        return unexpected(VideoHistoryError{VideoHistoryError::Kind::removeRecord, path, systemReason(code)});
    }
    return Ok{};
}

} // namespace vm
