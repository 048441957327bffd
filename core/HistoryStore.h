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

// The image history: PNG-and-record pairs named by the record's UUID in one folder. Its
// operations are serialised and block, so call them off the GUI thread. Errors are the
// file system's own descriptions.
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

    // Newest first; records made in the same second keep the folder's listing order.
    // Unreadable, undecodable and orphaned record files are skipped and left on disk.
    Expected<std::vector<GenerationRecord>, QString> loadRecords() const;

    // imageData is the encoded PNG, already carrying its provenance. A failure leaves
    // neither file of the pair behind.
    Expected<GenerationRecord, QString> save(const QByteArray &imageData, const Request &request);

    // Removes both files of the pair; files already gone are no error. The image is only
    // touched when the record names a plain file inside the folder.
    Status<QString> remove(const GenerationRecord &record);

private:
    QString pathOf(const QString &fileName) const;

    const QString m_directory;
    const Writer m_writer;
    const Clock m_clock;
    mutable std::mutex m_mutex; // one operation at a time
};

} // namespace vm
