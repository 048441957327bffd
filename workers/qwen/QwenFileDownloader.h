#pragma once

// Fetches one worker weight file from the model hub and places it only once it is proven whole.
//
// Use:
//   QwenFileDownloader downloader;                    // one per download operation
//   auto commit = downloader.download(row, folder + "/" + row.filename, onProgress);
//   // elsewhere, from any thread:  downloader.cancel();
//
// download() blocks the calling thread until the file is placed or the transfer has ended; call it
// off the GUI thread (runOnOwnThread: a transfer may last hours). It returns the hub's "X-Repo-Commit" for the file, or no
// value when the hub sent none; that return is the finished-file report. It fails with a
// `QwenFailure`:
//   - QwenImageEngineError::downloadFailed("<destination name>: <what happened>") for HTTP
//     statuses, transfer errors, the inactivity and overall limits, and "A download is already
//     running." when a second call arrives while one runs (the running one goes on);
//   - QwenImageEngineError::modelCorrupted(<destination name>) when the size or SHA-256 is wrong,
//     including as soon as the server sends more bytes than the row's size;
//   - QwenTaskCancelled after cancel() or the stop token;
//   - QwenSystemError when the verified file cannot be moved into place.
//
// Threading: download() runs the transfer on the calling thread through the shared transfer layer
// (platform/Transfer.h), which sets the redirect policy and the limits; give it a thread of its own.
// cancel() may come from any thread. The progress handler runs on the calling thread and receives
// the bytes of this file on disk so far (resumed bytes included, never more than the row's size),
// at most about every 100 ms and once more when the body is complete. Destroy the downloader only
// when no download() call is running.
//
// Files in the destination's folder, all named after the row's `filename`:
//   ".partial-<filename>"  the bytes received so far; the transfer writes here;
//   ".resume-<filename>"   resume data: JSON {"url", "etag", "offset"} describing the partial bytes;
//   ".download-<UUID>"     the verified file for the instant between the move out of the partial
//                          name and the rename onto the destination.
// The destination is replaced in one rename and is never touched by a failed download. Resume data
// and partial bytes are kept after a cancel or a transfer error (when the server gave an ETag),
// and deleted after an error status, a failed verification or placement, and a success. A later
// download of the same row, by any downloader, continues from them with "Range: bytes=<offset>-"
// and "If-Range: <ETag>"; a 200 answer starts over from zero, a 206 that does not start at the
// offset is asked again from zero, and resume data for another URL is ignored.
//
// cancel() is permanent: this downloader refuses every later download with QwenTaskCancelled, so
// make a new one for new work.

#include "core/QwenImageFile.h"
#include "platform/Expected.h"
#include "workers/qwen/QwenImageEngineError.h"

#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vm {

class QwenFileDownloader {
public:
    struct Limits {
        // A transfer (resumes and redirects included) that has not ended after this long fails.
        std::chrono::milliseconds overall = std::chrono::hours(6);
        // A transfer that receives nothing for this long fails.
        std::chrono::milliseconds inactivity = std::chrono::seconds(120);
    };
    struct Options {
        QUrl hubBase; // empty: QwenImageFile::hubBaseAddress()
        Limits limits;
    };
    using ProgressHandler = std::function<void(std::int64_t receivedBytes)>;

    QwenFileDownloader();
    explicit QwenFileDownloader(Options options);
    ~QwenFileDownloader();
    QwenFileDownloader(const QwenFileDownloader &) = delete;
    QwenFileDownloader &operator=(const QwenFileDownloader &) = delete;

    // Fetches the row into `destination` (whose folder also receives the hidden files above).
    // A stop request on `stop` acts as cancel().
    Expected<std::optional<QString>, QwenFailure> download(const QwenImageFile &file,
                                                           const QString &destination,
                                                           ProgressHandler onProgress = {},
                                                           std::stop_token stop = {});

    // Ends the running transfer, keeping its resume data, and refuses later downloads. Returns
    // at once; callable from any thread, any number of times.
    void cancel();

    // Checks a file's size and, when a digest is given, its SHA-256 (64 lower-case hex digits,
    // compared exactly), reading 4 MiB at a time. A mismatch is modelCorrupted(<file name>); a
    // file that cannot be read is a QwenSystemError.
    static Status<QwenFailure> verifyDownloadedFile(const QString &path, std::int64_t expectedBytes,
                                                    const std::optional<QString> &expectedSHA256);

    // The hidden files of a row's download in `folder`.
    static QString resumeDataPath(const QString &folder, const QString &filename);
    static QString partialDataPath(const QString &folder, const QString &filename);
    // Deletes a row's resume data and partial bytes (errors ignored), as a delete of the model does.
    static void removeResumeData(const QString &folder, const QString &filename);

private:
    class Session;
    Options m_options;
    std::stop_source m_cancel;
    std::atomic<bool> m_running{false};
};

} // namespace vm
