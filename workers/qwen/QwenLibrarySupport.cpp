/*
 * Does the arithmetic, file handling and transfer loop that weight libraries build on. Free space
 * is carried as a floating-point count of 2^30-byte units and turned back into bytes only for the
 * comparison with a need. The disk helpers return the first failure and leave earlier work in
 * place. The functions hold no state, so the caller supplies the pending rows and the bytes
 * already present.
 */
#include "workers/qwen/QwenLibrarySupport.h"
#include <QCoreApplication>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace vm::weightlib {

std::int64_t withHeadroom(std::int64_t missing)
{
    // The two rules meet without a jump: 9,999,999,999 bytes need 10,999,999,999 and
    // 10,000,000,000 need 11,000,000,000.
    return missing + (missing > headroomThreshold ? missing / 10 : minimumHeadroom);
}

std::int64_t gigabytesRoundedUp(std::int64_t bytes)
{
    constexpr std::int64_t unit = 1LL << 30;
    // Adding one less than a unit makes the division round up: 1 byte gives 1, exactly 2^30 gives
    // 1, and 2^30 + 1 gives 2.
    return bytes <= 0 ? 0 : (bytes + unit - 1) / unit;
}

double freeSpaceGB(const FreeSpaceProvider &freeSpace, const QString &folder)
{
    const auto available = freeSpace.availableBytes(folder);
    // The query can fail, or succeed without a figure. Both count as 0 free, so holds() then
    // refuses any positive need.
    if (!available.hasValue() || !*available)
        return 0;
    return static_cast<double>(**available) / bytesPerGiB;
}

bool holds(double availableGB, std::int64_t need)
{
    // Scaling by a power of two is exact in a double, so a byte count below 2^53 comes back from
    // freeSpaceGB unchanged and the comparison is exact to the byte.
    return static_cast<std::int64_t>(availableGB * bytesPerGiB) >= need;
}

QString insufficientSpaceSentence(std::int64_t need, double availableGB)
{
    // The need is rounded up and the free space cut down. A need of 10.6 against 10.5 free reads
    // as 11 and 10, where ordinary rounding could show two equal figures.
    return QwenImageEngineError::insufficientDiskSpace(gigabytesRoundedUp(need),
                                                       static_cast<std::int64_t>(availableGB))
        .message();
}

namespace {
QString waitBeforeDeleting()
{
    return QCoreApplication::translate(
        "vm::QwenLibrarySupport",
        "Wait for the current download to finish or cancel it before deleting weights.");
}
} // namespace

QwenFailure busyDeleteFailure()
{
    return QwenFailure{QwenImageEngineError::downloadFailed(waitBeforeDeleting())};
}

QwenFailure busyDeleteRefusal()
{
    return QwenFailure{QwenSystemError{waitBeforeDeleting()}};
}

double downloadFraction(std::int64_t done, std::int64_t total)
{
    // A total of 0 or less is treated as 1, which avoids dividing by zero: nothing done of nothing
    // gives 0. More bytes than expected stop at 1.
    return std::min(static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(total, 1)), 1.0);
}

bool existsOnDisk(const QString &path)
{
    const QFileInfo info(path);
    // QFileInfo::exists follows links and is false for a dangling one, so the link itself is asked
    // about as well. Otherwise removeIfPresent would report success and leave it behind.
    return info.exists() || info.isSymLink();
}

Status<QwenFailure> removeIfPresent(const QString &path)
{
    // A path that is already gone counts as success, so a removal that stopped halfway can be
    // repeated.
    if (!existsOnDisk(path))
        return Ok{};
    QFile file(path);
    if (file.remove())
        return Ok{};
    return unexpected(QwenFailure{
        QwenSystemError{QCoreApplication::translate("vm::QwenLibrarySupport", "“%1” could not be removed: %2")
                            .arg(QFileInfo(path).fileName(), file.errorString())}});
}

Status<QwenFailure> removeAllPresent(const std::vector<QString> &paths)
{
    for (const QString &path : paths)
        if (auto removed = removeIfPresent(path); !removed.hasValue())
            return removed;
    return Ok{};
}

Status<QwenFailure> makeFolder(const QString &path)
{
    // mkpath also creates missing parents and succeeds when the folder already exists.
    if (QDir().mkpath(path))
        return Ok{};
    return unexpected(QwenFailure{QwenSystemError{
        QCoreApplication::translate("vm::QwenLibrarySupport", "The folder “%1” could not be created.")
            .arg(path)}});
}

Expected<std::map<QString, QString>, QwenFailure> fetchRows(QwenWeightFetcher &fetcher, const QString &folder,
                                                            const std::vector<QwenImageFile> &pending,
                                                            std::int64_t present, const RowProgress &progress)
{
    if (const auto made = makeFolder(folder); !made.hasValue())
        return unexpected(made.error());
    std::map<QString, QString> reported;
    std::int64_t base = present;
    for (const QwenImageFile &row : pending) {
        // By value: the fetcher may keep its handler past this row.
        const auto commit =
            fetcher.download(row, folder + u'/' + row.filename,
                             [progress, row, base](std::int64_t written) { progress(row, base, written); });
        // Leaving here also drops the commits gathered from earlier rows, though their files stay.
        if (!commit.hasValue())
            return unexpected(commit.error());
        // Keyed by repository, so when several rows share one, the last commit reported for it is
        // kept.
        if (*commit)
            reported[row.repositoryID] = **commit;
        // Advances by the catalogue size, not by the bytes reported. With 100 present and rows of
        // 50 and 30, the rows start at 100 and 150.
        base += row.expectedBytes;
    }
    return reported;
}

} // namespace vm::weightlib
