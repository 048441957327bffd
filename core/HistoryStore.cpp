/*
 * Keeps generated images and their records as file pairs in one folder, and turns failures there
 * into text. A save writes both files under staged names and then renames them, image before
 * record; the next load uses the staged names that remain to find saves that were cut short,
 * clears them and only then lists the records. Loading, saving and removing hold one mutex for
 * their whole run, so a load does not take the staged files of this object's running save for
 * leftovers. The records are not cached: each load reads the folder again.
 */
#include "core/HistoryStore.h"
#include <QCoreApplication>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/Uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vm {

namespace fs = std::filesystem;

// Path and reason go in through one arg() call, so a "%2" that happens to be in a path stays as it
// is; two chained calls would replace it with the reason.
QString message(const HistoryError &error)
{
    switch (error.kind) {
    case HistoryError::Kind::createFolder:
        return QCoreApplication::translate("vm::HistoryStore", "Could not create the folder %1: %2")
            .arg(error.path, error.reason);
    case HistoryError::Kind::listFolder:
        return QCoreApplication::translate("vm::HistoryStore", "Could not read the folder %1: %2")
            .arg(error.path, error.reason);
    case HistoryError::Kind::writeFile:
        return QCoreApplication::translate("vm::HistoryStore", "Could not save the file %1: %2")
            .arg(error.path, error.reason);
    case HistoryError::Kind::removeFile:
        return QCoreApplication::translate("vm::HistoryStore", "Could not remove the file %1: %2")
            .arg(error.path, error.reason);
    }
    // Reached only when kind holds a value outside the enumeration.
    return error.reason;
}

namespace {

// The leading dot keeps staged files out of isRecordFileName, so a half-finished save is not
// listed as a record.
const QString kStagePrefix = QStringLiteral(".staged-");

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
    // remove() also returns false when the file vanished after the check above; without an error
    // that counts as removed.
    if (!fs::remove(native, error) && error)
        return unexpected(describe(error));
    return Ok{};
}

// If the folder cannot be opened the result is empty, and if reading stops midway it holds the
// names seen so far. Both cases set failure, which is otherwise left untouched, so callers pass it
// in empty.
std::vector<QString> entryNames(const QString &directory, QString &failure)
{
    std::vector<QString> names;
    std::error_code error;
    fs::directory_iterator entries(nativePath(directory), error);
    if (error) {
        failure = describe(error);
        return names;
    }
    for (fs::directory_iterator end; entries != end; entries.increment(error))
        names.push_back(QFile::decodeName(entries->path().filename().c_str()));
    if (error)
        failure = describe(error);
    // The system lists in no particular order; a fixed one keeps same-second records stable.
    std::sort(names.begin(), names.end());
    return names;
}

bool isRecordFileName(const QString &name)
{
    return !name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".json"));
}

// A record may only name its own files: "<id>.json" holding "<id>.png", the id compared as
// a UUID (without regard to case). Otherwise removing it could take another record's files.
bool namesOnlyItsOwnFiles(const GenerationRecord &record, const QString &recordFileName)
{
    const QString ownId = record.id;
    // sizeof counts the terminating NUL, so this chops 5 characters: "AB.json" gives "AB". The
    // caller has already checked the suffix with isRecordFileName.
    const QString fileId = recordFileName.chopped(int(sizeof ".json") - 1);
    if (fileId.compare(ownId, Qt::CaseInsensitive) != 0)
        return false;
    const QString image = record.imageFilename;
    return image.endsWith(QLatin1String(".png")) &&
           image.chopped(int(sizeof ".png") - 1).compare(ownId, Qt::CaseInsensitive) == 0;
}

} // namespace

QString HistoryStore::defaultDirectory(const Paths &paths)
{
    return paths.imageHistoryFolder();
}

QString HistoryStore::stagedName(const QString &fileName)
{
    return kStagePrefix + fileName;
}

// An empty function in the options selects the default, since calling an empty std::function would
// throw.
HistoryStore::HistoryStore(QString directory, Options options)
    : m_directory(std::move(directory)),
      m_writer(options.writer ? std::move(options.writer) : Writer(writeFileAtomically)),
      m_clock(options.clock ? std::move(options.clock)
                            : Clock([] { return std::chrono::system_clock::now(); }))
{
}

// QDir::filePath returns an absolute name unchanged, so a name taken from a record must be checked
// before it gets here, as loadRecords and remove do.
QString HistoryStore::pathOf(const QString &fileName) const
{
    return QDir(m_directory).filePath(fileName);
}

// Takes no lock: loadRecords calls it with m_mutex held, and locking that mutex again here would
// deadlock. Failures are logged and not returned, so a leftover that cannot be removed does not
// stop the load.
void HistoryStore::removeInterruptedSaves() const
{
    QString failure;
    // The names are collected before anything is deleted, so the deletions cannot disturb the
    // listing. A listing failure is not handled here; loadRecords lists the folder again and
    // reports its own.
    const std::vector<QString> names = entryNames(m_directory, failure);
    for (const QString &name : names) {
        if (!name.startsWith(kStagePrefix))
            continue;
        // A staged record whose pair is not complete: its save was cut short after the image
        // went into place, so that image is named by no record. The image goes first, so a
        // crash here still leaves the marker for the next load.
        const QString target = name.mid(kStagePrefix.size());
        // For ".staged-X.json" the target is "X.json"; if that is missing, "X.png" is deleted
        // before the staged record. If it exists, or the staged file is an image, only the staged
        // file itself goes.
        if (target.endsWith(QLatin1String(".json")) && isUuidString(target.chopped(5).toUpper()) &&
            !QFileInfo::exists(pathOf(target))) {
            const QString image = target.chopped(5) + QStringLiteral(".png");
            if (auto removed = removeIfPresent(pathOf(image)); !removed)
                qCWarning(vm::log) << "image history: could not remove an unrecorded image" << image
                                   << removed.error();
        }
        if (auto removed = removeIfPresent(pathOf(name)); !removed)
            qCWarning(vm::log) << "image history: could not remove a staged file" << name << removed.error();
    }
}

Expected<std::vector<GenerationRecord>, HistoryError> HistoryStore::loadRecords() const
{
    std::lock_guard lock(m_mutex);
    std::vector<GenerationRecord> records;
    // A missing folder is an empty history and not an error, because the first save is what
    // creates it.
    if (!QFileInfo::exists(m_directory))
        return records;
    removeInterruptedSaves();
    QString failure;
    const std::vector<QString> names = entryNames(m_directory, failure);
    if (!failure.isEmpty())
        return unexpected(HistoryError{HistoryError::Kind::listFolder, m_directory, failure});
    for (const QString &name : names) {
        if (!isRecordFileName(name))
            continue;
        const auto bytes = readRegularFile(pathOf(name), maxRecordBytes);
        if (!bytes)
            continue;
        auto record = decodeGenerationRecord(*bytes);
        if (!record || !namesOnlyItsOwnFiles(*record, name))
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

Expected<GenerationRecord, HistoryError> HistoryStore::save(const QByteArray &imageData,
                                                            const Request &request)
{
    std::lock_guard lock(m_mutex);
    std::error_code error;
    // A folder that already exists is no error, so every save can ask for it, and one deleted
    // between saves is made again.
    fs::create_directories(nativePath(m_directory), error);
    if (error)
        return unexpected(HistoryError{HistoryError::Kind::createFolder, m_directory, describe(error)});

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
    const QString stagedImage = pathOf(stagedName(record.imageFilename));
    const QString stagedRecord = pathOf(stagedName(record.id + QStringLiteral(".json")));
    // Leaves recordPath alone: the record's rename is the last step, so after a failure that name
    // has not been taken. Files not yet written are no problem, as removeIfPresent accepts missing
    // ones.
    const auto undo = [&] {
        (void)removeIfPresent(imagePath);
        (void)removeIfPresent(stagedImage);
        (void)removeIfPresent(stagedRecord);
    };

    // Both files are complete on disk before either takes its name. The image is renamed
    // first: a listing never finds a record without its image, and a crash between the two
    // renames leaves the staged record, by which the next load knows the image is unrecorded.
    for (const auto &[path, bytes] :
         {std::pair{stagedImage, imageData}, std::pair{stagedRecord, encodeGenerationRecord(record)}}) {
        if (auto written = m_writer(path, bytes); !written) {
            undo();
            return unexpected(HistoryError{HistoryError::Kind::writeFile, path, written.error()});
        }
    }
    for (const auto &[from, to] : {std::pair{stagedImage, imagePath}, std::pair{stagedRecord, recordPath}}) {
        fs::rename(nativePath(from), nativePath(to), error);
        if (error) {
            undo();
            return unexpected(HistoryError{HistoryError::Kind::writeFile, to, describe(error)});
        }
    }
    return record;
}

Status<HistoryError> HistoryStore::remove(const GenerationRecord &record)
{
    std::lock_guard lock(m_mutex);
    const QString ownImage = record.id + QStringLiteral(".png");
    // The image goes before the record. If the image cannot be removed, the record stays, so the
    // pair is still listed and can be removed again; if only the record is left behind,
    // loadRecords skips it for want of its image.
    if (isPlainFileName(record.imageFilename) &&
        record.imageFilename.compare(ownImage, Qt::CaseInsensitive) == 0) {
        const QString path = pathOf(record.imageFilename);
        if (auto removed = removeIfPresent(path); !removed)
            return unexpected(HistoryError{HistoryError::Kind::removeFile, path, removed.error()});
    }
    const QString recordName = record.id + QStringLiteral(".json");
    // An id that does not make a plain file name could lead outside the folder, so no record file
    // is looked for and the call still succeeds.
    if (!isPlainFileName(recordName))
        return Ok{};
    const QString path = pathOf(recordName);
    if (auto removed = removeIfPresent(path); !removed)
        return unexpected(HistoryError{HistoryError::Kind::removeFile, path, removed.error()});
    return Ok{};
}

} // namespace vm
