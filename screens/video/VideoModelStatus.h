#pragma once

#include "screens/video/VideoLibraryBridge.h"

#include <QWidget>

#include <array>

namespace vm {

class TextView;

// The summary of the selected video model in the form's "Status" row: how well it fits this
// computer, whether its weights are on disk, and whether a render was verified, joined by
// middle dots. Each part stays whole: a part that does not fit on the line moves to the next,
// without its dot, so a narrow form shows every word.
class VideoModelStatus : public QWidget {
    Q_OBJECT

public:
    explicit VideoModelStatus(const VideoScreenModels &models, QWidget *parent = nullptr);

    TextView *fitView() const { return m_fit; }
    TextView *availabilityView() const { return m_availability; }
    TextView *verificationView() const { return m_verification; }

    void refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Places the parts in `width` (moving the views when `apply`) and returns the height used.
    int flow(int width, bool apply) const;

    VideoScreenModels m_models;
    TextView *m_fit;
    TextView *m_availability;
    TextView *m_verification;
    std::array<TextView *, 2> m_dots{};
};

} // namespace vm
