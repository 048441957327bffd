#pragma once

// ModelsView: the Models workspace. The image category shows the Qwen card, the Fast DiT card
// and one row per in-process preset; the video category shows the library card, the filters and
// one row per catalogue video model that passes them, recommended ones first. This computer's
// facts head both categories and the download note ends them. The screen keeps only the
// category and the three filter values; the libraries are rescanned (video, Qwen, Fast DiT)
// when it is shown and whenever the category changes.

#include "screens/models/ModelsLogic.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace vm {

class CardButton;
class ConsoleTitle;
class ModelLibraryRow;
class FastImageStudioModel;
class PresetLibrary;
class QwenStudioModel;
class Readout;
class SessionModel;
class VideoModelLibrary;
class VideoModelLibraryRow;
class VideoWorkspaceModel;

// What the Models screen shows: the Studio's in-process presets, the Qwen and Fast DiT weights
// through their workspaces, the video model library with the video workspace's chosen model,
// and the session they work in (the machine, the alert, the sections).
struct ModelsScreenModels {
    SessionModel &session;
    PresetLibrary &presets;
    QwenStudioModel &qwen;
    FastImageStudioModel &fast;
    VideoWorkspaceModel &video;
    VideoModelLibrary &videoLibrary;
};

class ModelsView : public QWidget {
    Q_OBJECT
public:
    explicit ModelsView(const ModelsScreenModels &models, QWidget *parent = nullptr);

    ModelLibraryCategory category() const { return m_category; }
    void setCategory(ModelLibraryCategory category);
    const std::vector<VideoModelLibraryRow *> &videoRows() const { return m_videoRows; }
    // How many times the screen has asked the libraries to rescan.
    int rescans() const { return m_rescans; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeImages();
    QWidget *makeVideos();
    void rescan();
    void refresh();
    void rebuildVideoRows();
    void refreshVideoRows();

    ModelsScreenModels m_models;
    ModelLibraryCategory m_category = ModelLibraryCategory::images;
    QString m_videoFamily = allFilter;
    QString m_videoFit = allFilter;
    QString m_videoSearch;
    int m_rescans = 0;

    ConsoleTitle *m_title = nullptr;
    CardButton *m_imagesSegment = nullptr;
    CardButton *m_videosSegment = nullptr;
    Readout *m_free = nullptr;
    QWidget *m_images = nullptr;
    QWidget *m_videos = nullptr;
    QLineEdit *m_search = nullptr;
    QComboBox *m_family = nullptr;
    QComboBox *m_fit = nullptr;
    QVBoxLayout *m_videoList = nullptr;
    std::vector<ModelLibraryRow *> m_presetRows;
    std::vector<VideoModelLibraryRow *> m_videoRows;
};

} // namespace vm
