#pragma once

#include <QWidget>

class QPushButton;

namespace vm {

class VideoWorkspaceModel;
class TextView;

// The bar under the canvas once a video exists: the form's current size, length and model,
// then "Save to Desktop" and "Export MP4…", which copy the video through the video workspace model.
class VideoMetadataBar : public QWidget {
    Q_OBJECT

public:
    explicit VideoMetadataBar(VideoWorkspaceModel &model, QWidget *parent = nullptr);

    TextView *sizeView() const { return m_size; }
    TextView *lengthView() const { return m_length; }
    TextView *modelView() const { return m_model; }
    QPushButton *desktopButton() const { return m_desktop; }
    QPushButton *exportButton() const { return m_export; }

    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    VideoWorkspaceModel &m_video;
    TextView *m_size;
    TextView *m_length;
    TextView *m_model;
    QPushButton *m_desktop;
    QPushButton *m_export;
};

} // namespace vm
