#pragma once

#include <QWidget>

namespace vm {

class StudioModel;
class TextView;

// The one-line summary of the selected video model in the form's "Status" row: how well it
// fits this computer, whether its weights are on disk, and whether a render was verified.
class VideoModelStatus : public QWidget {
    Q_OBJECT

public:
    explicit VideoModelStatus(StudioModel &model, QWidget *parent = nullptr);

    TextView *fitView() const { return m_fit; }
    TextView *availabilityView() const { return m_availability; }
    TextView *verificationView() const { return m_verification; }

    void refresh();

private:
    StudioModel &m_model;
    TextView *m_fit;
    TextView *m_availability;
    TextView *m_verification;
};

} // namespace vm
