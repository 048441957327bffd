#pragma once

#include <QWidget>

namespace vm {

class ActivitySpinner;
class PromptLabModel;
class Readout;
class ResultTextView;
class StencilButton;
class StudioModel;

// The right side of the Prompt Lab: the rewrite as it streams in (or what the lab is waiting
// for), and the bar that sends the result to its workspace or copies it.
class PromptLabResultPane : public QWidget {
    Q_OBJECT
public:
    PromptLabResultPane(StudioModel &root, PromptLabModel &lab, QWidget *parent = nullptr);

    void refresh();

private:
    void send();
    void copy();

    StudioModel &m_root;
    PromptLabModel &m_lab;
    ResultTextView *m_text;
    QWidget *m_reasoning;
    ActivitySpinner *m_spinner;
    Readout *m_placeholder;
    StencilButton *m_send;
    StencilButton *m_copy;
    Readout *m_counter;
};

} // namespace vm
