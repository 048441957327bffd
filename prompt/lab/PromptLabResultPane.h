#pragma once

#include "prompt/lab/PromptLabLogic.h"

#include <QWidget>

namespace vm {

class ActivitySpinner;
class FrameCoalescer;
class PromptLabModel;
class Readout;
class ResultTextView;
class StencilButton;

// The right side of the Prompt Lab: the rewrite as it streams in (or what the lab is waiting
// for), and the bar that sends the result to its workspace or copies it. A streamed piece costs
// what the piece costs: the pane shows and counts only what was appended since it last looked,
// and looks at most once a frame while pieces arrive (scheduleRefresh()). However fast the
// answer comes, a frame shows at most `shownPerFrame` more characters of it, so that no frame
// keeps the window busy; the text catches up a frame at a time, the cursor mark after it.
class PromptLabResultPane : public QWidget {
    Q_OBJECT
public:
    PromptLabResultPane(const PromptDestinations &destinations, PromptLabModel &lab,
                        QWidget *parent = nullptr);

    // Brings everything shown in line with the lab model now.
    void refresh();
    // Asks for refresh() on the next frame; many requests in one frame make one refresh.
    void scheduleRefresh();
    // Whether the whole result is shown, or some is yet to come in the next frames.
    bool showsWholeResult() const;

    static constexpr qsizetype shownPerFrame = 4096;

private:
    void send();
    void copy();
    void showResult(const QString &result);

    PromptDestinations m_destinations;
    PromptLabModel &m_lab;
    ResultTextView *m_text;
    QWidget *m_reasoning;
    ActivitySpinner *m_spinner;
    Readout *m_placeholder;
    StencilButton *m_send;
    StencilButton *m_copy;
    Readout *m_counter;
    FrameCoalescer *m_frames = nullptr;
    quint64 m_shownEpoch = ~quint64(0); // the lab's result epoch the text shows the start of
    WordCounter m_words;                // the words of what it shows
    qsizetype m_shownThisFrame = 0;     // characters shown since the last frame
};

} // namespace vm
