#include "core/HistoryStore.h"

#include "platform/Paths.h"
#include "platform/Uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vm {

namespace fs = std::filesystem;

namespace {

fs::path nativePath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

QString describe(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message());
}

// Removes whatever stands at the path (a dangling link included); a missing file is fine.
Status<QString> removeIfPresent(const QString &path)
{
    std::error_code error;
    const fs::path native = nativePath(path);
    if (!fs::exists(fs::symlink_status(native, error)))
        return Ok{};
    if (!fs::remove(native, error) && error)
        return unexpected(describe(error));
    return Ok{};
}

std::vector<QString> recordFileNames(const QString &directory, QString &failure)
{
    std::vector<QString> names;
    std::error_code error;
    fs::directory_iterator entries(nativePath(directory), error);
    if (error) {
        failure = describe(error);
        return names;
    }
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        const QString name = QFile::decodeName(entries->path().filename().c_str());
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".json")))
            continue;
        names.push_back(name);
    }
    if (error)
        failure = describe(error);
    // The system lists in no particular order; a fixed one keeps same-second records stable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

QString HistoryStore::defaultDirectory(const Paths &paths)
{
    return paths.imageHistoryFolder();
}

HistoryStore::HistoryStore(QString directory, Options options)
    : m_directory(std::move(directory)),
      m_writer(options.writer ? std::move(options.writer) : Writer(writeFileAtomically)),
      m_clock(options.clock ? std::move(options.clock)
                            : Clock([] { return std::chrono::system_clock::now(); }))
{
}

QString HistoryStore::pathOf(const QString &fileName) const
{
    return QDir(m_directory).filePath(fileName);
}

Expected<std::vector<GenerationRecord>, QString> HistoryStore::loadRecords() const
{
    std::lock_guard lock(m_mutex);
    std::vector<GenerationRecord> records;
    if (!QFileInfo::exists(m_directory))
        return records;

    QString failure;
    const std::vector<QString> names = recordFileNames(m_directory, failure);
    if (!failure.isEmpty())
        return unexpected(failure);

    for (const QString &name : names) {
        QFile file(pathOf(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        auto record = decodeGenerationRecord(file.readAll());
        if (!record || !isPlainFileName(record->imageFilename))
            continue;
        if (!QFileInfo::exists(pathOf(record->imageFilename)))
            continue;
        records.push_back(std::move(*record));
    }
    std::stable_sort(
        records.begin(), records.end(),
        [](const GenerationRecord &a, const GenerationRecord &b) { return a.createdAt > b.createdAt; });
    return records;
}

Expected<GenerationRecord, QString> HistoryStore::save(const QByteArray &imageData, const Request &request)
{
    std::lock_guard lock(m_mutex);
    std::error_code error;
    fs::create_directories(nativePath(m_directory), error);
    if (error)
        return unexpected(describe(error));

    GenerationRecord record;
    record.id = newUuidString();
    record.imageFilename = record.id + QStringLiteral(".png");
    // Whole seconds, so that the record read back from its file equals the one returned.
    record.createdAt = floorToSecond(m_clock());
    record.prompt = request.prompt;
    record.negativePrompt = request.negativePrompt;
    record.seed = request.seed;
    record.steps = request.steps;
    record.guidance = request.guidance;
    record.width = request.width;
    record.height = request.height;
    record.modelRepositoryID = request.modelRepositoryID;
    record.qwenMetadata = request.qwenMetadata;

    const QString imagePath = pathOf(record.imageFilename);
    const QString recordPath = pathOf(record.id + QStringLiteral(".json"));
    // The image goes first: a listing running meanwhile never finds a record without it.
    auto written = m_writer(imagePath, imageData);
    if (written)
        written = m_writer(recordPath, encodeGenerationRecord(record));
    if (!written) {
        (void)removeIfPresent(imagePath);
        (void)removeIfPresent(recordPath);
        return unexpected(written.error());
    }
    return record;
}

Status<QString> HistoryStore::remove(const GenerationRecord &record)
{
    std::lock_guard lock(m_mutex);
    if (isPlainFileName(record.imageFilename)) {
        if (auto removed = removeIfPresent(pathOf(record.imageFilename)); !removed)
            return removed;
    }
    const QString recordName = record.id + QStringLiteral(".json");
    if (!isPlainFileName(recordName))
        return Ok{};
    return removeIfPresent(pathOf(recordName));
}

} // namespace vm
