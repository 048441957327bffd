/*
 * Shows an attached image or video as a row with a thumbnail, name, summary and two buttons that
 * call back to the owner. Setting a new file starts a load: an image is decoded in one background
 * job that yields both picture and summary, while a video gets its thumbnail from the shared
 * service and its summary from a separate probe. Results return to the widget through
 * continuations, where a generation counter drops background results that belong to an earlier
 * file. The tile reads the thumbnail and loading state from its owner when it paints.
 */
#include "screens/video/VideoAttachmentPreview.h"

#include "core/PictureFile.h"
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
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// The thumbnail's bound: the tile at twice its size, with room for the cut to its shape.
constexpr QSize thumbnailBound(480, 360);

QString sizeText(const QString &path)
{
    // Anything but a regular file is passed on as having no size, without asking for one.
    return videoview::fileSizeText(isRegularFile(path) ? std::optional<std::int64_t>(QFileInfo(path).size())
                                                       : std::nullopt);
}

// The summary of a video; blocks on the file, so it runs off the GUI thread.
QString videoSummary(const QString &path)
{
    const VideoProbeResult probe = probeVideoFile(path);
    // A frame rate of 0 counts as 1, which avoids dividing by zero; 240 frames at 24 per second
    // give 10 seconds.
    const double seconds = double(probe.frames) / std::max(probe.fps, 1);
    // Both dimensions must be positive, otherwise the summary is built without a picture size.
    const bool track = probe.width > 0 && probe.height > 0;
    return videoview::videoDetails(track ? std::optional<QSize>(QSize(probe.width, probe.height))
                                         : std::nullopt,
                                   seconds, sizeText(path));
}

// What the row shows of a file once its loading has ended.
struct Preview {
    QImage thumbnail;
    QString details;
    std::optional<QString> refusal; // a starting image that does not decode: why
};

// A starting image, decoded whole (the header alone does not show a damaged file), off the GUI
// thread. One that does not decode is summed up by its file size alone.
Preview picturePreview(const QString &path)
{
    const auto picture = readPicture(path, VideoAttachmentPreview::maximumPictureBytes, thumbnailBound);
    if (!picture)
        return {QImage(), sizeText(path), message(picture.error())};
    // The summary takes fullSize because the image itself is read within the thumbnail's bound.
    return {picture->image, videoview::imageDetails(picture->fullSize, sizeText(path)), std::nullopt};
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
        if (image.isNull()) {
            // A missing picture means failure only after loading has ended; until then the tile
            // stays plain beneath the spinner.
            if (!m_owner->isLoading()) {
                painter.setFont(Typography::caption());
                painter.setPen(Palette::color(ColorRole::inkSecondary));
                painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                                 VideoAttachmentPreview::tr("No preview"));
            }
            return;
        }
        // Expanding covers the whole tile and centring cuts both sides equally: in a 100 by 60
        // tile, a picture scaled to 200 by 60 starts at x = -50, and the clip path removes the
        // overhang.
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
    // The spinner is a child of the tile outside any layout, so it is centred by hand; 16 is the
    // size it was constructed with.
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
    // The kind is compared too, because the same URL is loaded differently as an image and as a
    // video.
    if (url == m_url && isVideo == m_isVideo)
        return;
    m_url = url;
    m_isVideo = isVideo;
    m_name->setText(url.fileName());
    load();
}

void VideoAttachmentPreview::load()
{
    // The previous thumbnail and summary stay until the new ones arrive; the spinner turns
    // until this file's loading has ended, however it ends.
    const QString path = m_url.toLocalFile();
    // Each load takes a new number and its background job carries it. If file A starts as 1 and B
    // as 2, A's late result no longer matches and is dropped.
    const std::uint64_t generation = ++m_loadGeneration;
    m_loading = true;
    // While an earlier picture still fills the tile, the spinner stays hidden.
    m_spinner->setVisible(m_thumbnail.isNull());
    if (!m_isVideo) {
        // The service's callback carries no generation number, so a video request still pending
        // from this widget has to be cancelled, or its frame could replace the image.
        ThumbnailService::shared().cancel(this);
        // The job captures just a copy of the path and touches no member, since it runs off the
        // GUI thread.
        const auto reading = runInBackground([path] { return picturePreview(path); });
        continueOn(reading, this, [this, generation, url = m_url](const Preview &preview) {
            if (generation != m_loadGeneration)
                return;
            m_details->setText(preview.details);
            // This emits loaded, so a refusal is reported after the row is up to date. The
            // captured URL names the file that was read even if a listener has set another one by
            // then.
            showThumbnail(preview.thumbnail);
            if (preview.refusal)
                emit refused(url, *preview.refusal);
        });
        return;
    }
    // The thumbnail and the summary arrive independently, in either order, and both emit loaded,
    // so a listener must expect the signal more than once per video. The thumbnail alone ends the
    // loading state; the summary only replaces the details text.
    ThumbnailService::shared().request(this, path, ThumbnailKind::video, thumbnailBound,
                                       [this](const QImage &image) { showThumbnail(image); });
    const auto probing = runInBackground([path] { return videoSummary(path); });
    continueOn(probing, this, [this, generation](const QString &text) {
        if (generation != m_loadGeneration)
            return;
        m_details->setText(text);
        emit loaded();
    });
}

void VideoAttachmentPreview::showThumbnail(const QImage &image)
{
    // A null image is stored as well: it clears the previous file's picture and, with loading
    // over, makes the tile paint its "No preview" text.
    m_thumbnail = image;
    m_loading = false;
    m_spinner->setVisible(false);
    m_tile->update();
    emit loaded();
}

} // namespace vm
