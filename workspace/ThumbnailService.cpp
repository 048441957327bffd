#include "workspace/ThumbnailService.h"

#include "core/PictureFile.h"
#include "core/VideoFrame.h"
#include "platform/Async.h"

#include <algorithm>

namespace vm {

namespace {

// The largest picture file read for a thumbnail.
constexpr std::int64_t maximumPictureBytes = std::int64_t(256) << 20;

// Decoding is short CPU work; two at a time keep a history full of videos from taking every
// core or every thread of the shared pool.
constexpr int maximumDecodings = 2;

QImage loadImage(const QString &path, QSize bound)
{
    // The program's one picture reader: only a regular file, read without blocking, a picture
    // over the decode limit refused from its header, decoded scaled to the bound.
    auto picture = readPicture(path, maximumPictureBytes, bound);
    return picture ? std::move(picture->image) : QImage();
}

} // namespace

QImage loadThumbnail(const QString &path, ThumbnailKind kind, QSize bound, std::stop_token stop)
{
    if (stop.stop_requested())
        return {};
    return kind == ThumbnailKind::video ? decodeFirstVideoFrame(path, bound, stop) : loadImage(path, bound);
}

ThumbnailService::ThumbnailService(QObject *parent) : QObject(parent)
{
    // The pool is made first so that it outlives the application's service, which waits for
    // its decodings as it goes.
    backgroundPool();
}

ThumbnailService::~ThumbnailService()
{
    for (const Pending &pending : std::as_const(m_pending))
        pending.stop->request_stop();
    m_pending.clear();
    m_waiting.clear();
    for (QFuture<QImage> &decoding : m_decoding)
        decoding.waitForFinished();
}

ThumbnailService &ThumbnailService::shared()
{
    // Destroyed at exit, which stops the decoding it can and waits for the rest, so that no
    // decoder runs while the libraries' statics are torn down.
    static ThumbnailService service;
    return service;
}

std::uint64_t ThumbnailService::request(QObject *requester, const QString &path, ThumbnailKind kind,
                                        QSize bound, Delivery deliver)
{
    auto found = m_pending.find(requester);
    if (found == m_pending.end()) {
        found = m_pending.insert(requester, Pending{});
        // Only the address is kept: it is forgotten when the requester goes.
        connect(requester, &QObject::destroyed, this, [this, requester] {
            if (const auto gone = m_pending.constFind(requester); gone != m_pending.cend()) {
                gone->stop->request_stop();
                m_pending.erase(gone);
                dropWaiting(requester);
            }
        });
    } else {
        found->stop->request_stop();
        dropWaiting(requester);
    }
    const std::uint64_t generation = ++m_lastGeneration;
    found->generation = generation;
    found->stop = std::make_shared<std::stop_source>();

    m_waiting.push_back(
        Job{requester, generation, path, kind, bound, found->stop->get_token(), std::move(deliver)});
    startWaiting();
    return generation;
}

void ThumbnailService::dropWaiting(const QObject *requester)
{
    std::erase_if(m_waiting, [requester](const Job &job) { return job.requester == requester; });
}

int ThumbnailService::decodingCount() const
{
    return int(std::count_if(m_decoding.cbegin(), m_decoding.cend(),
                             [](const QFuture<QImage> &decoding) { return !decoding.isFinished(); }));
}

void ThumbnailService::startWaiting()
{
    while (!m_waiting.empty() && decodingCount() < maximumDecodings) {
        Job job = std::move(m_waiting.front());
        m_waiting.pop_front();
        start(std::move(job));
    }
}

void ThumbnailService::start(Job job)
{
    const QFuture<QImage> decoding =
        runInBackground([path = job.path, kind = job.kind, bound = job.bound, stop = job.stop] {
            return loadThumbnail(path, kind, bound, stop);
        });
    m_decoding.insert(job.generation, decoding);
    continueOn(
        decoding, this,
        [this, requester = job.requester, generation = job.generation,
         deliver = std::move(job.deliver)](const QImage &image) {
            m_decoding.remove(generation);
            finish(requester, generation, image, deliver);
            startWaiting();
        },
        [this, generation = job.generation] {
            m_decoding.remove(generation);
            startWaiting();
        });
}

void ThumbnailService::waitForIdle()
{
    for (;;) {
        startWaiting();
        const auto running =
            std::find_if(m_decoding.begin(), m_decoding.end(),
                         [](const QFuture<QImage> &decoding) { return !decoding.isFinished(); });
        if (running != m_decoding.end())
            running->waitForFinished();
        else if (m_waiting.empty())
            return;
    }
}

void ThumbnailService::finish(const QObject *requester, std::uint64_t generation, const QImage &image,
                              const Delivery &deliver)
{
    const auto found = m_pending.find(requester);
    // A superseded or cancelled request: its result is stale.
    if (found == m_pending.end() || found->generation != generation)
        return;
    found->generation = 0;
    if (deliver)
        deliver(image);
}

void ThumbnailService::cancel(QObject *requester)
{
    const auto found = m_pending.find(requester);
    if (found == m_pending.end())
        return;
    found->stop->request_stop();
    found->generation = 0;
    dropWaiting(requester);
}

bool ThumbnailService::isLoading(const QObject *requester) const
{
    const auto found = m_pending.constFind(requester);
    return found != m_pending.cend() && found->generation != 0;
}

} // namespace vm
