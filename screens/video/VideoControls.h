#pragma once

#include "screens/video/VideoLibraryBridge.h"

#include "core/VideoTypes.h"

#include <QList>
#include <QUrl>
#include <QWidget>

#include <optional>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace vm {

class FormGroup;
class ParameterRow;
class Readout;
class SegmentedPicker;
class SymbolLabel;
class TextView;
class VideoAttachmentPreview;
class VideoModelMenu;
class VideoModelStatus;
class VideoOutputSection;
class VideoRunBar;

// The settings column of the video workspace: the model, the source (mode and attachment),
// the creative direction and the output settings, in a scrolling form above the run bar.
// Every control edits the video workspace model or calls one of its operations; the column keeps no
// settings of its own. Local regular files dropped on it become the attachment of the mode.
class VideoControls : public QWidget {
    Q_OBJECT

public:
    explicit VideoControls(const VideoScreenModels &models, QWidget *parent = nullptr);

    // The attachment a drop of `urls` gives in `mode`: the first URL, when it is a local
    // regular file of the kind the mode takes; none otherwise.
    static std::optional<QUrl> droppedAttachment(const QList<QUrl> &urls, VideoCapability mode);

    VideoModelMenu *modelMenu() const { return m_modelMenu; }
    VideoModelStatus *modelStatus() const { return m_modelStatus; }
    QCheckBox *experimentalToggle() const { return m_experimental; }
    SegmentedPicker *modePicker() const { return m_modes; }
    QPushButton *chooseButton() const { return m_choose; }
    VideoAttachmentPreview *attachment() const { return m_attachment; }
    QPlainTextEdit *promptEditor() const { return m_prompt; }
    VideoOutputSection *output() const { return m_output; }
    VideoRunBar *runBar() const { return m_runBar; }

    void refresh();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *makeModelSection();
    QWidget *makeSourceSection();
    QWidget *makeDirectionSection();
    void chooseAttachment();
    void removeAttachment();
    void styleScrollBar();

    VideoScreenModels m_models;
    QString m_acknowledgementKey;

    QScrollArea *m_scroll;
    FormGroup *m_modelGroup = nullptr;
    VideoModelMenu *m_modelMenu = nullptr;
    TextView *m_runtime = nullptr;
    VideoModelStatus *m_modelStatus = nullptr;
    QCheckBox *m_experimental = nullptr;
    FormGroup *m_sourceGroup = nullptr;
    SegmentedPicker *m_modes = nullptr;
    QWidget *m_attachmentRow = nullptr;
    QPushButton *m_choose = nullptr;
    VideoAttachmentPreview *m_attachment = nullptr;
    Readout *m_count = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    SymbolLabel *m_ageWarning = nullptr;
    VideoOutputSection *m_output = nullptr;
    VideoRunBar *m_runBar = nullptr;
};

} // namespace vm
