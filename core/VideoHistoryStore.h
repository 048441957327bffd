#pragma once

#include "core/VideoTypes.h"
#include "platform/Expected.h"

#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace vm {

struct Paths;

// A file-system failure of the video history, with the path and the system's reason.
struct VideoHistoryError {
    enum class Kind {
        createFolder, // the history folder could not be created
        listFolder,   // a folder could not be listed
        readFile,     // a video could not be read for its checksum
        encodeRecord, // a record could not be turned into JSON
        writeRecord,  // a record file could not be written
        removeRecord, // a record file could not be removed
        removeVideo,  // a record's video could not be removed; the record was kept
    };
    Kind kind = Kind::writeRecord;
    QString path;
    QString reason;
    bool operator==(const VideoHistoryError &) const = default;
};

QString message(const VideoHistoryError &error);

// The SHA-256 of a file as 64 lower-case hex digits, read 4 MiB at a time so that no
// video is ever held in memory whole. Only a regular file is read; a triggered stop token
// ends the reading with a readFile error.
Expected<QString, VideoHistoryError> sha256HexOfFile(const QString &path, std::stop_token stop = {});

// The history of generated videos: one JSON record per video in the record folder, each
// pointing by absolute path at an MP4 in the video output folder. Holds no cache: every
// load reads the folder again. Operations block (hashing and probing read whole files) and
// are called off the GUI thread; any number of threads may use one store.
class VideoHistoryStore {
public:
    // Marks a finished MP4 as AI-generated; the save goes on whatever it answers.
    using ProvenanceTagger = std::function<bool(const QString &videoPath)>;

    static constexpr int schemaVersion = 2;
    static constexpr qint64 hashChunkBytes = 4194304;
    // The largest record file read; records are a few hundred bytes.
    static constexpr qint64 maxRecordBytes = 1 << 20;

    // Neither folder is touched until the first save or import. Without a tagger the
    // videos receive the application's provenance box.
    VideoHistoryStore(QString recordFolder, QString videoOutputFolder, ProvenanceTagger tagger = {});
    // The application's folders: VideoHistory in the support folder and ~/AI/videos/Vellumark.
    explicit VideoHistoryStore(const Paths &paths);

    const QString &directory() const { return m_directory; }
    const QString &videoOutputFolder() const { return m_videoOutputFolder; }

    // Every readable record whose video still exists, newest first (ties keep the listing
    // order). A missing folder gives no records; unreadable files are skipped.
    Expected<std::vector<VideoGenerationRecord>, VideoHistoryError> loadRecords() const;

    // Tags the finished video, records it with its checksum and returns the record. A
    // video that cannot be hashed is still recorded, without a checksum.
    Expected<VideoGenerationRecord, VideoHistoryError> save(const VideoGenerationRequest &request,
                                                            const VideoGenerationResult &result);

    // Records every MP4 of the folder (by default the video output folder) that no record
    // points at yet, in file-name order; only regular files (or links to them) count. Stops
    // at the first failed write; what was written stays. Returns early, without error, when
    // the stop token is triggered, also in the middle of a probe or a checksum.
    Status<VideoHistoryError> importLegacyVideos(const std::optional<QString> &folder = std::nullopt,
                                                 std::stop_token stop = {});

    // The record an untracked MP4 receives, built from its file name, its modification date
    // and what the probe reads of it. Writes nothing and never fails; a triggered stop token
    // cuts the probe and the checksum short.
    VideoGenerationRecord makeImportedRecord(const QString &videoPath, std::stop_token stop = {}) const;

    // Writes the record file of the record's id, replacing any earlier one. Does not create
    // the folder.
    Status<VideoHistoryError> write(const VideoGenerationRecord &record);

    // Removes the record file and, when it is safe, the video: only a regular file (not a
    // symlink) named *.mp4 inside the video output folder is removed; any other video path
    // is left alone and just the record goes. Fails only when the record file exists and
    // cannot be removed.
    Status<VideoHistoryError> deleteRecord(const VideoGenerationRecord &record);

    // Whether deleteRecord would remove the file at this path.
    bool isRemovableVideo(const QString &videoPath) const;

private:
    QString recordFilePath(const QString &id) const;
    Status<VideoHistoryError> ensureDirectory() const;
    Status<VideoHistoryError> writeLocked(const VideoGenerationRecord &record);
    Expected<std::vector<VideoGenerationRecord>, VideoHistoryError> loadRecordsLocked() const;

    const QString m_directory;
    const QString m_videoOutputFolder;
    ProvenanceTagger m_tagger;
    // Guards the record folder's contents; never held while a video is hashed or probed.
    mutable std::mutex m_mutex;
    // Videos saved through this store, so that an import running meanwhile skips them.
    std::set<QString> m_savedVideos;
    // Keeps two imports from recording the same video twice.
    std::mutex m_importMutex;
};

} // namespace vm
