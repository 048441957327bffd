#pragma once

#include "core/GenerationRecord.h"
#include "core/GenerationRequest.h"
#include "platform/Expected.h"
#include "platform/Json.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace vm {

struct Paths;

// A file-system failure of the image history, with the path and the system's reason.
struct HistoryError {
    enum class Kind {
        createFolder, // the history folder could not be created
        listFolder,   // the history folder could not be listed
        writeFile,    // an image or record file could not be written or put in place
        removeFile,   // an image or record file could not be removed
    };
    Kind kind = Kind::writeFile;
    QString path;
    QString reason;
    bool operator==(const HistoryError &) const = default;
};

QString message(const HistoryError &error);

// The image history: PNG-and-record pairs named by the record's UUID in one folder. Its
// operations are serialised and block, so call them off the GUI thread.
class HistoryStore {
public:
    // Writes a whole file so that a reader never sees half of it.
    using Writer = std::function<Status<QString>(const QString &path, const QByteArray &bytes)>;
    using Clock = std::function<Timestamp()>;

    struct Options {
        Writer writer; // default: writeFileAtomically
        Clock clock;   // default: the system clock
    };

    // What a record keeps of the validated request that produced its image.
    struct Request {
        QString prompt;
        QString negativePrompt;
        std::uint64_t seed = 0;
        std::int64_t steps = 0;
        float guidance = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        QString modelRepositoryID; // the preset's repository id
        // The worker studios' engine details (they build their own Request); none for the Studio.
        std::optional<QwenGenerationMetadata> qwenMetadata;

        // The Studio's request, recorded under its preset's repository.
        static Request from(const ValidatedGenerationRequest &request)
        {
            return {request.prompt,   request.negativePrompt, request.seed,   request.steps,
                    request.guidance, request.width,          request.height, repositoryID(request.preset),
                    std::nullopt};
        }
    };

    static QString defaultDirectory(const Paths &paths);

    // The folder is created by the first save, not here.
    explicit HistoryStore(QString directory, Options options = {});

    const QString &directory() const { return m_directory; }

    // The largest record file read; records are a few hundred bytes.
    static constexpr std::int64_t maxRecordBytes = 1 << 20;

    // Newest first; records made in the same second keep the folder's listing order.
    // Unreadable, undecodable and orphaned record files are skipped and left on disk. A record
    // is readable only as a regular file "<id>.json" naming the image "<id>.png" of its own id.
    // First removes what an interrupted save left: its staged files, and the image it had
    // already put in place when its record had not followed.
    Expected<std::vector<GenerationRecord>, HistoryError> loadRecords() const;

    // imageData is the encoded PNG, already carrying its provenance. Both files are staged
    // under hidden names and then renamed into place, image first, so that a failure or a
    // crash never leaves an image without its record once the next load has run.
    Expected<GenerationRecord, HistoryError> save(const QByteArray &imageData, const Request &request);

    // Removes both files of the pair; files already gone are no error. The image is only
    // touched when the record names its own image.
    Status<HistoryError> remove(const GenerationRecord &record);

    // The hidden name a save stages a file of the pair under before renaming it into place.
    static QString stagedName(const QString &fileName);

private:
    QString pathOf(const QString &fileName) const;
    void removeInterruptedSaves() const;

    const QString m_directory;
    const Writer m_writer;
    const Clock m_clock;
    mutable std::mutex m_mutex; // one operation at a time
};

} // namespace vm
