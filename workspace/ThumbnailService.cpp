#include "workspace/ThumbnailService.h"

#include "core/VideoFrame.h"

#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vm {

namespace {

QSize fitted(QSize source, QSize bound)
{
    if (!bound.isValid() || bound.isEmpty() || source.isEmpty())
        return source;
    const double scale =
        std::min({double(bound.width()) / source.width(), double(bound.height()) / source.height(), 1.0});
    return {std::max(1, int(std::lround(source.width() * scale))),
            std::max(1, int(std::lround(source.height() * scale)))};
}

QImage loadImage(const QString &path, QSize bound)
{
    // Opened without blocking and checked on the open descriptor, so that a FIFO or a device
    // (or a file swapped for one after a check by name) is never read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {};
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    // The reader's allocation limit stays in force: a picture whose header claims a huge size
    // fails instead of taking the memory.
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && !size.isEmpty())
        reader.setScaledSize(fitted(size, bound));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // A rotated picture, or a format that cannot tell its size beforehand, may still be larger.
    const QSize wanted = fitted(image.size(), bound);
    if (wanted != image.size())
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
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
