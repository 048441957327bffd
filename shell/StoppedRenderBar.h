#pragma once

#include "core/WorkspaceSection.h"

#include <QWidget>

namespace vm {

class Readout;
class StencilButton;

// The slim bar above every workspace after minimizing the window stopped an image render: the
// background rule stops it without a word otherwise, and the screen alone would show only the
// old image and a ready state. It stays until the user dismisses it or starts a render again.
class StoppedRenderBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 32;

    explicit StoppedRenderBar(QWidget *parent = nullptr);

    // Shows the bar for the render of `section` that the window's minimizing stopped.
    void showStopped(WorkspaceSection section);
    // The sentence as shown, for tests.
    QString message() const;
    StencilButton *dismissButton() const { return m_dismiss; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Readout *m_message = nullptr;
    StencilButton *m_dismiss = nullptr;
};

} // namespace vm
