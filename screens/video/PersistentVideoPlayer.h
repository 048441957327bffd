#pragma once

#include <QImage>
#include <QUrl>
#include <QWidget>

#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QSlider;
class QToolButton;
class QVideoFrame;
class QVideoSink;

namespace vm {

// Plays the workspace's last rendered or opened video inside the artboard. One player lives
// as long as the widget; the media is swapped only when the file changes, so the screen's many
// redraws (progress ticks, settings, resizes) neither reload the video nor move its position.
// A new file is shown paused at its start; until the media backend delivers a picture, the
// file's first frame is shown from the thumbnail service. Play/pause and a scrubber lie over
// the bottom of the picture. Leaving the screen pauses playback.
class PersistentVideoPlayer : public QWidget {
    Q_OBJECT

public:
    explicit PersistentVideoPlayer(QWidget *parent = nullptr);
    ~PersistentVideoPlayer() override;

    // The update on every redraw: loads `url` unless it is the file already held.
    void setUrl(const QUrl &url);
    // The file the player holds (none before the first update).
    const std::optional<QUrl> &currentUrl() const { return m_url; }
    // How many times a file was handed to the player.
    int loads() const { return m_loads; }

    QMediaPlayer *player() const { return m_player; }
    QToolButton *playButton() const { return m_play; }
    QSlider *scrubber() const { return m_scrubber; }
    // The picture shown now: the backend's latest frame, else the first-frame poster.
    QImage picture() const;

signals:
    // A picture (poster or frame) became available for the current file.
    void pictureChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void frameArrived(const QVideoFrame &frame);
    void layoutControls();

    QMediaPlayer *m_player;
    QAudioOutput *m_audio;
    QVideoSink *m_sink;
    QWidget *m_controls;
    QToolButton *m_play;
    QSlider *m_scrubber;
    std::optional<QUrl> m_url;
    int m_loads = 0;
    QImage m_frame;
    QImage m_poster;
};

} // namespace vm
