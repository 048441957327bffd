#include "screens/video/PersistentVideoPlayer.h"

#include "platform/RegularFile.h"
#include "workspace/ThumbnailService.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <climits>

namespace vm {

namespace {

constexpr int controlsHeight = 30;
// How far the arrow keys and Page Up/Down move the scrubber, in milliseconds.
constexpr int arrowStep = 1000;
constexpr int pageStep = 5000;

// The scrubber: a press anywhere on the groove puts the handle there (and keeps dragging it),
// rather than paging toward the press.
class Scrubber : public QSlider {
public:
    Scrubber() : QSlider(Qt::Horizontal) {}

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && maximum() > minimum()) {
            QStyleOptionSlider option;
            initStyleOption(&option);
            const QRect handle =
                style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
            if (!handle.contains(event->position().toPoint())) {
                const QRect groove =
                    style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
                const int x = event->position().toPoint().x() - groove.x() - handle.width() / 2;
                // With tracking on this is a SliderMove action, which seeks.
                setSliderPosition(QStyle::sliderValueFromPosition(minimum(), maximum(), x,
                                                                  groove.width() - handle.width()));
            }
        }
        QSlider::mousePressEvent(event);
    }
};

// The play and pause marks, drawn in white over the video's shade.
QIcon transportIcon(bool playing)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    if (playing) {
        painter.drawRoundedRect(QRectF(8, 6, 5.5, 20), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(18.5, 6, 5.5, 20), 1.5, 1.5);
    } else {
        QPainterPath triangle;
        triangle.moveTo(9, 5);
        triangle.lineTo(26, 16);
        triangle.lineTo(9, 27);
        triangle.closeSubpath();
        painter.drawPath(triangle);
    }
    return QIcon(pixmap);
}

} // namespace

PersistentVideoPlayer::PersistentVideoPlayer(QWidget *parent)
    : QWidget(parent), m_player(new QMediaPlayer(this)), m_audio(new QAudioOutput(this)),
      m_sink(new QVideoSink(this)), m_controls(new QWidget(this)), m_play(new QToolButton),
      m_scrubber(new Scrubber)
{
    setObjectName(QStringLiteral("video.player"));
    m_play->setObjectName(QStringLiteral("video.player.play"));
    m_scrubber->setObjectName(QStringLiteral("video.player.scrubber"));
    m_player->setAudioOutput(m_audio);
    m_player->setVideoSink(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &PersistentVideoPlayer::frameArrived);

    m_play->setAutoRaise(true);
    m_play->setAccessibleName(tr("Play"));
    m_play->setIcon(transportIcon(false));
    m_play->setIconSize(QSize(16, 16));
    m_scrubber->setRange(0, 0);
    m_scrubber->setSingleStep(arrowStep);
    m_scrubber->setPageStep(pageStep);
    m_scrubber->setAccessibleName(tr("Position"));
    auto *row = new QHBoxLayout(m_controls);
    row->setContentsMargins(8, 0, 10, 0);
    row->setSpacing(6);
    row->addWidget(m_play);
    row->addWidget(m_scrubber, 1);

    connect(m_play, &QToolButton::clicked, this, [this] {
        if (m_player->playbackState() == QMediaPlayer::PlayingState)
            m_player->pause();
        else
            m_player->play();
    });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        const bool playing = state == QMediaPlayer::PlayingState;
        m_play->setAccessibleName(playing ? tr("Pause") : tr("Play"));
        m_play->setIcon(transportIcon(playing));
    });
    connect(m_player, &QMediaPlayer::durationChanged, this,
            [this](qint64 duration) { m_scrubber->setRange(0, int(std::min<qint64>(duration, INT_MAX))); });
    connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        if (!m_scrubber->isSliderDown())
            m_scrubber->setValue(int(std::min<qint64>(position, INT_MAX)));
    });
    // Every move the user makes (a drag, a press on the groove, the arrow and page keys) seeks;
    // the position the player reports moves the handle without seeking.
    connect(m_scrubber, &QAbstractSlider::actionTriggered, this,
            [this] { m_player->setPosition(m_scrubber->sliderPosition()); });
    layoutControls();
}

PersistentVideoPlayer::~PersistentVideoPlayer()
{
    m_player->pause();
}

void PersistentVideoPlayer::setUrl(const QUrl &url)
{
    if (m_url == url)
        return;
    m_url = url;
    ++m_loads;
    m_frame = QImage();
    m_poster = QImage();
    m_scrubber->setRange(0, 0);
    // The media backend opens its source on this thread: a FIFO would block it until a writer
    // came, a device would never end. Only a local regular file is handed over.
    if (!url.isLocalFile() || !isRegularFile(url.toLocalFile())) {
        m_player->setSource(QUrl());
        ThumbnailService::shared().cancel(this);
        update();
        return;
    }
    // Shown paused at its start: nothing is played, paused or sought.
    m_player->setSource(url);
    ThumbnailService::shared().request(this, url.toLocalFile(), ThumbnailKind::video, QSize(1280, 800),
                                       [this](const QImage &image) {
                                           m_poster = image;
                                           update();
                                           if (!image.isNull())
                                               emit pictureChanged();
                                       });
    update();
}

QImage PersistentVideoPlayer::picture() const
{
    return m_frame.isNull() ? m_poster : m_frame;
}

void PersistentVideoPlayer::frameArrived(const QVideoFrame &frame)
{
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    m_frame = image;
    update();
    emit pictureChanged();
}

void PersistentVideoPlayer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The player's own letterbox, as every video player draws it.
    painter.fillRect(rect(), Qt::black);
    const QImage image = picture();
    if (image.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF fitted = QSizeF(image.size()).scaled(size(), Qt::KeepAspectRatio);
    painter.drawImage(QRectF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                             fitted.height()),
                      image);
    // A shade under the controls keeps them readable on a bright picture.
    QLinearGradient shade(0, height() - controlsHeight - 12, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0, 0, 0, 150));
    painter.fillRect(QRect(0, height() - controlsHeight - 12, width(), controlsHeight + 12), shade);
}

void PersistentVideoPlayer::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_player->pause();
}

void PersistentVideoPlayer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutControls();
}

void PersistentVideoPlayer::layoutControls()
{
    m_controls->setGeometry(0, height() - controlsHeight, width(), controlsHeight);
}

} // namespace vm
