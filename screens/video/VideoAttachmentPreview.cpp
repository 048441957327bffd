#include "screens/video/VideoAttachmentPreview.h"

#include "core/VideoProbe.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/ActivitySpinner.h"
#include "design/widgets/TextView.h"
#include "platform/Async.h"
#include "platform/RegularFile.h"
#include "screens/video/VideoViewLogic.h"
#include "workspace/ThumbnailService.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// The summary of a file; blocks on the file, so it runs off the GUI thread.
QString summary(const QString &path, bool isVideo)
{
    const bool regular = isRegularFile(path);
    const QFileInfo info(path);
    const QString size =
        videoview::fileSizeText(regular ? std::optional<std::int64_t>(info.size()) : std::nullopt);
    if (isVideo) {
        const VideoProbeResult probe = probeVideoFile(path);
        const double seconds = double(probe.frames) / std::max(probe.fps, 1);
        const bool track = probe.width > 0 && probe.height > 0;
        return videoview::videoDetails(
            track ? std::optional<QSize>(QSize(probe.width, probe.height)) : std::nullopt, seconds, size);
    }
    // Only a regular file is opened: a FIFO would block the reader.
    std::optional<QSize> pixels;
    if (regular) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        if (reader.canRead()) {
            const QSize read = reader.size();
            if (read.isValid())
                pixels = read;
        }
    }
    return videoview::imageDetails(pixels, size);
}

} // namespace

// The thumbnail tile: the picture scaled to fill, clipped to a rounded rectangle.
class VideoAttachmentPreview::Tile : public QWidget {
public:
    explicit Tile(VideoAttachmentPreview *owner) : QWidget(owner), m_owner(owner)
    {
        setFixedSize(tileWidth, tileHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 9, 9);
        painter.setClipPath(shape);
        painter.fillRect(rect(), Palette::color(ColorRole::well));
        const QImage &image = m_owner->thumbnail();
        if (image.isNull())
            return;
        const QSizeF filled = QSizeF(image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target((width() - filled.width()) / 2, (height() - filled.height()) / 2, filled.width(),
                            filled.height());
        painter.drawImage(target, image);
    }

private:
    VideoAttachmentPreview *m_owner;
};

VideoAttachmentPreview::VideoAttachmentPreview(std::function<void()> onReplace,
                                               std::function<void()> onRemove, QWidget *parent)
    : QWidget(parent), m_onReplace(std::move(onReplace)), m_onRemove(std::move(onRemove)),
      m_tile(new Tile(this)), m_spinner(new ActivitySpinner(16, ColorRole::inkSecondary, m_tile)),
      m_name(new TextView(QString(), Typography::system(Typography::subheadlineSize, QFont::Medium),
                          ColorRole::ink)),
      m_details(new TextView(tr("Loading details\u2026"), Typography::caption(), ColorRole::inkSecondary)),
      m_replace(new QPushButton(tr("Replace"))), m_remove(new QPushButton(tr("Remove")))
{
    setObjectName(QStringLiteral("video.attachment"));
    m_name->setObjectName(QStringLiteral("video.attachment.name"));
    m_details->setObjectName(QStringLiteral("video.attachment.details"));
    m_replace->setObjectName(QStringLiteral("video.attachment.replace"));
    m_remove->setObjectName(QStringLiteral("video.attachment.remove"));
    m_spinner->move((tileWidth - 16) / 2, (tileHeight - 16) / 2);
    m_name->setElideMode(Qt::ElideMiddle);
    m_details->setWordWrap(true);
    m_details->setLineLimit(2);
    m_remove->setFlat(true);
    QPalette destructive = m_remove->palette();
    destructive.setColor(QPalette::ButtonText, Palette::color(ColorRole::red));
    m_remove->setPalette(destructive);

    auto *text = new QVBoxLayout;
    text->setSpacing(3);
    text->addWidget(m_name);
    text->addWidget(m_details);
    auto *buttons = new QVBoxLayout;
    buttons->setSpacing(4);
    buttons->addWidget(m_replace);
    buttons->addWidget(m_remove);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(m_tile, 0, Qt::AlignVCenter);
    row->addLayout(text, 1);
    row->addLayout(buttons);

    connect(m_replace, &QPushButton::clicked, this, [this] {
        if (m_onReplace)
            m_onReplace();
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        if (m_onRemove)
            m_onRemove();
    });
}

QString VideoAttachmentPreview::details() const
{
    return m_details->text();
}

void VideoAttachmentPreview::setFile(const QUrl &url, bool isVideo)
{
    if (url == m_url && isVideo == m_isVideo)
        return;
    m_url = url;
    m_isVideo = isVideo;
    m_name->setText(url.fileName());
    load();
}

void VideoAttachmentPreview::load()
{
    // The previous thumbnail and summary stay until the new ones arrive.
    const QString path = m_url.toLocalFile();
    const bool isVideo = m_isVideo;
    ThumbnailService::shared().request(this, path, isVideo ? ThumbnailKind::video : ThumbnailKind::image,
                                       QSize(480, 360), [this](const QImage &image) {
                                           m_thumbnail = image;
                                           m_spinner->setVisible(image.isNull());
                                           m_tile->update();
                                           emit loaded();
                                       });
    const std::uint64_t generation = ++m_detailsGeneration;
    runInBackground([path, isVideo] {
        return summary(path, isVideo);
    }).then(this, [this, generation](const QString &text) {
        if (generation != m_detailsGeneration)
            return;
        m_details->setText(text);
        emit loaded();
    });
}

} // namespace vm
