#pragma once

// The first card of the video models: where the library lives (with a way to choose the
// folder), how many of the four engines are installed, the free space of its volume, and the
// library's running or failed operation. An operation without a progress figure (an engine
// install through uv) shows a moving bar and the latest line of the installer's output as its
// label; one with a figure shows the bar and the percentage.

#include <QWidget>

namespace vm {

class CardButton;
class InstrumentProgress;
class Readout;
class SessionModel;
class CardLabel;
class TextView;
class VideoModelLibrary;

class VideoLibrarySetup : public QWidget {
    Q_OBJECT
public:
    VideoLibrarySetup(VideoModelLibrary &library, SessionModel &session, QWidget *parent = nullptr);

private:
    void refresh();
    void chooseFolder();

    SessionModel &m_session;
    VideoModelLibrary &m_library;
    TextView *m_path;
    CardLabel *m_engines;
    CardLabel *m_free;
    QWidget *m_working;
    TextView *m_label;
    Readout *m_line;
    InstrumentProgress *m_progress;
    Readout *m_percent;
    CardButton *m_cancel;
    CardLabel *m_failure;
};

} // namespace vm
