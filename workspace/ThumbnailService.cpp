#include "workspace/ThumbnailService.h"

#include "core/PictureFile.h"
#include "core/VideoFrame.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace vm {

namespace {

// The largest picture file read for a thumbnail.
constexpr std::int64_t maximumPictureBytes = std::int64_t(256) << 20;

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
    // Decoding is short CPU work; two threads keep a history full of videos from taking
    // every core.
    m_pool.setMaxThreadCount(2);
}

ThumbnailService::~ThumbnailService()
{
    for (const Pending &pending : std::as_const(m_pending))
        pending.stop->request_stop();
    m_pending.clear();
    m_pool.waitForDone();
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
            }
        });
    } else {
        found->stop->request_stop();
    }
    const std::uint64_t generation = ++m_lastGeneration;
    found->generation = generation;
    found->stop = std::make_shared<std::stop_source>();

    QtConcurrent::run(&m_pool,
                      [path, kind, bound, token = found->stop->get_token()] {
                          return loadThumbnail(path, kind, bound, token);
                      })
        .then(requester, [service = QPointer<ThumbnailService>(this), requester, generation,
                          deliver = std::move(deliver)](const QImage &image) {
            if (service)
                service->finish(requester, generation, image, deliver);
        });
    return generation;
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
}

bool ThumbnailService::isLoading(const QObject *requester) const
{
    const auto found = m_pending.constFind(requester);
    return found != m_pending.cend() && found->generation != 0;
}

} // namespace vm
