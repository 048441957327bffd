#pragma once

// What the worker weight libraries (QwenImageLibrary, FastImageLibrary) share: the space figures
// a download is checked against, file removal with its sentence, the queued hop from background
// work back to the library, and the transfer of a download's missing rows one after another.

#include "core/QwenImageFile.h"
#include "platform/Expected.h"
#include "platform/FreeSpace.h"
#include "workers/qwen/QwenImageEngineError.h"
#include "workers/qwen/QwenWeightFetcher.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vm::weightlib {

inline constexpr double bytesPerGiB = 1073741824.0;
inline constexpr std::int64_t headroomThreshold = 9'999'999'999;
inline constexpr std::int64_t minimumHeadroom = 1'000'000'000;

// The bytes that must be free to fetch `missing` bytes: a tenth more above 9,999,999,999 bytes,
// else 1,000,000,000 more.
std::int64_t withHeadroom(std::int64_t missing);
// Whole units of 2^30 bytes, rounded up: what the model cards and the space sentence show.
std::int64_t gigabytesRoundedUp(std::int64_t bytes);
// Free space of the volume that holds `folder`, in units of 2^30 bytes; 0 when it cannot be read.
double freeSpaceGB(const FreeSpaceProvider &freeSpace, const QString &folder);
// Whether the measured space, as the library stores it, holds `need` bytes.
bool holds(double availableGB, std::int64_t need);
// The state sentence of a download refused for want of `need` bytes.
QString insufficientSpaceSentence(std::int64_t need, double availableGB);
// Why a delete is refused while a download runs.
QwenFailure busyDeleteFailure();
// The same refusal for the Fast DiT library, which does not word it as a failed download: nothing
// failed, the delete only waits for the download.
QwenFailure busyDeleteRefusal();
// The share of `total` that `done` bytes are, at most 1.
double downloadFraction(std::int64_t done, std::int64_t total);

// A file or a link, dangling or not.
bool existsOnDisk(const QString &path);
// Removes a file that is there; the reason when it stays.
Status<QwenFailure> removeIfPresent(const QString &path);
// Removes each path that is there, in order, stopping at the first that stays.
Status<QwenFailure> removeAllPresent(const std::vector<QString> &paths);
Status<QwenFailure> makeFolder(const QString &path);

// Called with the row being fetched, the bytes done before it and the bytes of it written so far.
using RowProgress = std::function<void(const QwenImageFile &row, std::int64_t base, std::int64_t written)>;

// Fetches `pending` in order, each row to folder/<its file name>, after making the folder;
// `present` is what counts as done before the first row. Returns the commits the hub reported,
// by repository, or the first failure (the rows already placed stay).
Expected<std::map<QString, QString>, QwenFailure> fetchRows(QwenWeightFetcher &fetcher, const QString &folder,
                                                            const std::vector<QwenImageFile> &pending,
                                                            std::int64_t present,
                                                            const RowProgress &progress);

} // namespace vm::weightlib
