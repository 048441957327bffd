#pragma once

#include "core/QwenImageFile.h"
#include "platform/Expected.h"
#include "workers/qwen/QwenImageEngineError.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vm {

// What a weight library needs of a downloader: one verified file at a time into its final place,
// and a cancel that reaches a transfer in progress from any thread. The program's is the hub
// downloader (makeHubWeightFetcher); tests may hand in their own.
class QwenWeightFetcher {
public:
    using ProgressHandler = std::function<void(std::int64_t receivedBytes)>;

    virtual ~QwenWeightFetcher() = default;

    // Blocks until the row is placed at `destination` or the transfer has ended. Returns the hub's
    // "X-Repo-Commit" for the file, when it sent one. After cancel() it fails with QwenTaskCancelled.
    virtual Expected<std::optional<QString>, QwenFailure>
    download(const QwenImageFile &file, const QString &destination, ProgressHandler onProgress) = 0;
    // Ends the running transfer (keeping its resume data) and refuses later downloads.
    virtual void cancel() = 0;
};

using QwenWeightFetcherFactory = std::function<std::shared_ptr<QwenWeightFetcher>()>;

// Checks a file on disk against a size and, when given, a SHA-256.
using QwenFileVerifier = std::function<Status<QwenFailure>(const QString &path, std::int64_t expectedBytes,
                                                           const std::optional<QString> &expectedSHA256)>;

// The hub downloader behind the interface; an empty base means QwenImageFile::hubBaseAddress().
std::shared_ptr<QwenWeightFetcher> makeHubWeightFetcher(const QUrl &hubBase = {});

} // namespace vm
