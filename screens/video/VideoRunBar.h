#pragma once

#include "screens/video/VideoLibraryBridge.h"

#include <QWidget>

class QPushButton;

namespace vm {

class SymbolLabel;
class VideoStatus;

// The bar pinned under the video form: the run status, then the one action that matters now:
// "Cancel" while a render runs; otherwise the button that resolves what stops a render (if
// any) and either "Generate Video" or the hint saying what is missing. Ctrl+Return belongs to
// the application's "Generate Video" command, so the button registers no shortcut of its own.
class VideoRunBar : public QWidget {
    Q_OBJECT

public:
    explicit VideoRunBar(const VideoScreenModels &models, QWidget *parent = nullptr);

    VideoStatus *status() const { return m_status; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *secondaryButton() const { return m_secondary; }
    QPushButton *generateButton() const { return m_generate; }
    SymbolLabel *hint() const { return m_hint; }

    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void runSecondary();
    void applyColours();

    VideoScreenModels m_models;
    VideoStatus *m_status;
    QPushButton *m_cancel;
    QPushButton *m_secondary;
    QPushButton *m_generate;
    SymbolLabel *m_hint;
};

} // namespace vm
