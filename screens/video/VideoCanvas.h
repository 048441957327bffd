#pragma once

#include <QWidget>

namespace vm {

class ArtboardCaption;
class ActivitySpinner;
class PersistentVideoPlayer;
class VideoWorkspaceModel;
class VideoMetadataBar;
class VideoStatus;

// The framed picture of the video pane: the player while a video exists, else an empty
// placeholder, outlined (dashed while empty).
class VideoArtboard : public QWidget {
    Q_OBJECT

public:
    explicit VideoArtboard(QWidget *parent = nullptr);

    // Shows the player with `url`, or the placeholder for an empty URL. The player is made
    // when a video first appears and kept while one is shown.
    void setVideo(const QUrl &url);
    bool hasVideo() const { return m_player != nullptr; }
    PersistentVideoPlayer *player() const { return m_player; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    PersistentVideoPlayer *m_player = nullptr;
};

// The result pane of the video workspace: the artboard at the aspect of the chosen size with
// its caption, the progress panel over it while a render runs, and the metadata bar along the
// bottom once a video exists.
class VideoCanvas : public QWidget {
    Q_OBJECT

public:
    explicit VideoCanvas(VideoWorkspaceModel &model, QWidget *parent = nullptr);

    VideoArtboard *artboard() const { return m_artboard; }
    ArtboardCaption *caption() const { return m_caption; }
    QWidget *progressPanel() const;
    VideoStatus *progressStatus() const { return m_status; }
    VideoMetadataBar *metadataBar() const { return m_bar; }

    void refresh();

    QSize sizeHint() const override { return {720, 640}; }
    QSize minimumSizeHint() const override { return {420, 320}; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    class Stage;
    class Panel;
    void relayout();

    VideoWorkspaceModel &m_model;
    Stage *m_stage;
    VideoArtboard *m_artboard;
    ArtboardCaption *m_caption;
    Panel *m_panel;
    VideoStatus *m_status;
    VideoMetadataBar *m_bar;
};

} // namespace vm
