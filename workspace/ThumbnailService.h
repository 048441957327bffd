#pragma once

#include <QFuture>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>

namespace vm {

enum class ThumbnailKind { image, video };

// A picture of the file scaled to fit within `bound` (aspect kept, never enlarged): an image
// decoded scaled by its reader, within the reader's allocation limit, or a video's first
// frame. A null image when the file is not a regular file (a FIFO or a device is refused
// without being opened for reading) or cannot be decoded. Blocks; thread-safe.
QImage loadThumbnail(const QString &path, ThumbnailKind kind, QSize bound, std::stop_token stop = {});

// Makes thumbnails off the GUI thread for the screens (attachment previews, history cards).
//
// Each requester (a widget, a card) has at most one request that counts: a new request of the
// same requester supersedes the earlier one, whose result is dropped even if its work already
// finished, and whose video decoding is asked to stop. Results are delivered on the GUI
// thread, only while the requester and the service exist. At most two decodings run at once, on
// the shared pool of short work; a request waits for a free one and is dropped unstarted when it
// is superseded. Lives on the GUI thread; every member is called there.
class ThumbnailService : public QObject {
    Q_OBJECT

public:
    // Called with the thumbnail, or a null image when none could be made.
    using Delivery = std::function<void(const QImage &image)>;

    explicit ThumbnailService(QObject *parent = nullptr);
    // Stops the decoding it can and waits for the rest; no result is delivered afterwards.
    ~ThumbnailService() override;

    // The application's service.
    static ThumbnailService &shared();

    // Starts making the thumbnail of `path` for `requester`, superseding its earlier request.
    // Returns the request's generation, unique for the service's life.
    std::uint64_t request(QObject *requester, const QString &path, ThumbnailKind kind, QSize bound,
                          Delivery deliver);
    // Drops the requester's request, if any; its result is never delivered.
    void cancel(QObject *requester);
    // Whether the requester's current request has not been delivered yet.
    bool isLoading(const QObject *requester) const;
    // Blocks until every request made so far has been decoded; results still reach their
    // requesters through the event loop afterwards. For shutdown and tests.
    void waitForIdle();

private:
    struct Pending {
        std::uint64_t generation = 0;
        std::shared_ptr<std::stop_source> stop;
    };
    struct Job {
        const QObject *requester = nullptr;
        std::uint64_t generation = 0;
        QString path;
        ThumbnailKind kind = ThumbnailKind::image;
        QSize bound;
        std::stop_token stop;
        Delivery deliver;
    };

    void dropWaiting(const QObject *requester);
    int decodingCount() const;
    void startWaiting();
    void start(Job job);
    void finish(const QObject *requester, std::uint64_t generation, const QImage &image,
                const Delivery &deliver);

    QHash<const QObject *, Pending> m_pending;
    std::deque<Job> m_waiting;
    // By generation, until their result is back on the GUI thread.
    QHash<std::uint64_t, QFuture<QImage>> m_decoding;
    std::uint64_t m_lastGeneration = 0;
};

} // namespace vm
