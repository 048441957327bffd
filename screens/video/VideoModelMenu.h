#pragma once

#include "screens/video/VideoLibraryBridge.h"

#include "screens/video/VideoViewLogic.h"

#include <QWidget>

class QMenu;
class QPushButton;

namespace vm {

class IconView;

// The pop-up of the form's first row: the catalogue models that fit this computer's memory,
// installed ones first, then those that can be fetched, then how many were left out. Picking
// an installed model selects it; picking another also starts its download and shows the
// Models screen, where the download's progress is.
class VideoModelMenu : public QWidget {
    Q_OBJECT

public:
    explicit VideoModelMenu(const VideoScreenModels &models, QWidget *parent = nullptr);

    QPushButton *button() const { return m_button; }
    IconView *downloadMark() const { return m_mark; }
    QMenu *menu() const { return m_menu; }
    const videoview::ModelMenuContent &content() const { return m_content; }

    // Runs what choosing the listed row of `id` does.
    void choose(const QString &id);
    void refresh();

private:
    void rebuildMenu();

    VideoScreenModels m_models;
    QPushButton *m_button;
    IconView *m_mark;
    QMenu *m_menu;
    videoview::ModelMenuContent m_content;
    bool m_menuBuilt = false;
};

} // namespace vm
