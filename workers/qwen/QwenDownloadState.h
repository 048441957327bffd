#pragma once

#include <QString>

#include <cstdint>

namespace vm {

// The state of one downloadable item of a weight library: a Qwen variant's base set, the turbo
// adapter, an optional file, a Fast DiT model.
struct QwenDownloadState {
    enum class Kind { notDownloaded, partial, downloading, failed, installed };
    Kind kind = Kind::notDownloaded;
    std::int64_t bytesOnDisk = 0;  // partial
    double fraction = 0;           // downloading, 0 to 1
    QString currentFile;           // downloading: the file being fetched
    std::int64_t bytesWritten = 0; // downloading
    std::int64_t totalBytes = 0;   // downloading
    QString message;               // failed

    static QwenDownloadState notDownloaded() { return {}; }
    static QwenDownloadState partial(std::int64_t bytesOnDisk)
    {
        QwenDownloadState state;
        state.kind = Kind::partial;
        state.bytesOnDisk = bytesOnDisk;
        return state;
    }
    static QwenDownloadState downloading(double fraction, QString currentFile, std::int64_t bytesWritten,
                                         std::int64_t totalBytes)
    {
        QwenDownloadState state;
        state.kind = Kind::downloading;
        state.fraction = fraction;
        state.currentFile = std::move(currentFile);
        state.bytesWritten = bytesWritten;
        state.totalBytes = totalBytes;
        return state;
    }
    static QwenDownloadState failed(QString message)
    {
        QwenDownloadState state;
        state.kind = Kind::failed;
        state.message = std::move(message);
        return state;
    }
    static QwenDownloadState installed()
    {
        QwenDownloadState state;
        state.kind = Kind::installed;
        return state;
    }

    bool is(Kind other) const { return kind == other; }
    // Same case with equal payloads; the factories leave the other cases' payloads empty.
    bool operator==(const QwenDownloadState &) const = default;
};

// The state of the installed worker.
struct QwenEngineStatus {
    enum class Kind { missing, installing, ready, failed };
    Kind kind = Kind::missing;
    double fraction = 0; // installing: set to 0 when an install starts and left there
    QString commit;      // ready: the worker's commit, or "bundled" when its help names none
    QString message;     // failed

    static QwenEngineStatus missing() { return {}; }
    static QwenEngineStatus installing(double fraction) { return {Kind::installing, fraction, {}, {}}; }
    static QwenEngineStatus ready(QString commit) { return {Kind::ready, 0, std::move(commit), {}}; }
    static QwenEngineStatus failed(QString message) { return {Kind::failed, 0, {}, std::move(message)}; }

    bool is(Kind other) const { return kind == other; }
    bool operator==(const QwenEngineStatus &) const = default;
};

} // namespace vm
