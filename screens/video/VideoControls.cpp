/*
 * Builds the settings form and keeps it in step with the workspace model. Data runs in a circle: a
 * control's handler calls the model, the model's change signal runs refresh(), and refresh()
 * writes the model's values back into the controls, with signals blocked where writing would count
 * as an edit by the user. Files come in through the model's choosers or as a drop, which
 * droppedAttachment() checks against the current mode first. The sections must be built before the
 * first refresh(), since it uses their widgets without testing for null.
 */
#include "screens/video/VideoControls.h"

#include "core/PictureFile.h"
#include "core/PromptAgeGuard.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/RoleCheckBox.h"
#include "design/widgets/TextViews.h"
#include "platform/RegularFile.h"
#include "screens/video/FormControls.h"
#include "screens/video/FormGroup.h"
#include "screens/video/SymbolLabel.h"
#include "screens/video/VideoAttachmentPreview.h"
#include "screens/video/VideoLibraryBridge.h"
#include "screens/video/VideoModelMenu.h"
#include "screens/video/VideoModelStatus.h"
#include "screens/video/VideoOutputSection.h"
#include "screens/video/VideoRunBar.h"
#include "screens/video/VideoViewLogic.h"
#include "video/VideoCatalogue.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace vm {

namespace {

// A button that fills in a ready-made prompt. `key` ends the button's object name, `title` is its
// label, and `prompt` is both its tooltip and the text it sets.
struct DirectionPreset {
    const char *key;
    const char *title;
    const char *prompt;
};
const DirectionPreset directionPresets[] = {
    {"cinematic", QT_TRANSLATE_NOOP("VideoControls", "Cinematic"),
     "Cinematic slow push-in, soft volumetric light, subtle atmospheric motion, natural depth of field"},
    {"product", QT_TRANSLATE_NOOP("VideoControls", "Product"),
     "Premium product reveal, controlled studio lighting, slow orbital camera, polished reflections"},
    {"social", QT_TRANSLATE_NOOP("VideoControls", "Social"),
     "Energetic vertical social clip, bold movement, quick visual hook, clean modern lighting"},
};

TextView *sectionTitle(const QString &title)
{
    return new TextView(title, Typography::system(12, QFont::DemiBold), ColorRole::inkSecondary);
}

// A row whose title sits above its content, for content too wide to share a line.
QWidget *stackedRow(const QString &title, QWidget *content)
{
    auto *row = new QWidget;
    auto *column = new QVBoxLayout(row);
    column->setContentsMargins(0, 9, 0, 9);
    column->setSpacing(4);
    column->addWidget(new TextView(title, Typography::system(12.5), ColorRole::inkSecondary));
    column->addWidget(content);
    return row;
}

// The returned row is the direct parent of `content`. refresh() relies on this when it hides the
// experimental check box through parentWidget(), so that the padding goes with it; another widget
// in between would break that.
QWidget *padded(QWidget *content, int vertical)
{
    auto *row = new QWidget;
    auto *column = new QVBoxLayout(row);
    column->setContentsMargins(0, vertical, 0, vertical);
    column->addWidget(content);
    return row;
}

// Judges by the name alone, in either case: "CLIP.MOV" counts, and of "a.mov.txt" only the last
// suffix does, so it does not.
bool isMovie(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("mp4") || suffix == QLatin1String("m4v") || suffix == QLatin1String("mov");
}

} // namespace

// `models` is copied into m_models and the sections read that copy, so it has to be set before
// they are made. The run bar sits outside the scroll area and stays in view however long the form
// gets.
VideoControls::VideoControls(const VideoScreenModels &models, QWidget *parent)
    : QWidget(parent), m_models(models), m_scroll(new QScrollArea)
{
    setObjectName(QStringLiteral("video.controls"));
    setAcceptDrops(true);

    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("video.form"));
    form->setAutoFillBackground(false);
    auto *sections = new QVBoxLayout(form);
    sections->setContentsMargins(14, 14, 14, 16);
    sections->setSpacing(16);
    sections->addWidget(makeModelSection());
    sections->addWidget(makeSourceSection());
    sections->addWidget(makeDirectionSection());
    m_output = new VideoOutputSection(m_models.video);
    sections->addWidget(m_output);
    sections->addStretch(1);

    m_scroll->setWidget(form);
    m_scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    styleScrollBar();

    m_runBar = new VideoRunBar(m_models);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_scroll, 1);
    column->addWidget(m_runBar);

    // Taken before the first refresh(), which then finds an equal key. With an empty key it would
    // see a change and withdraw an acceptance the model already holds, merely because the column
    // was created.
    const VideoModel &selected = m_models.video.selectedVideoModel();
    m_acknowledgementKey = videoview::acknowledgementKey(
        selected.id, m_models.video.videoMode(), m_models.video.videoWidth(), m_models.video.videoHeight(),
        m_models.video.videoFrames(), m_models.video.videoFPS(), m_models.video.videoSteps());
    videolibrary::observe(m_models, this, [this] { refresh(); });
    refresh();
}

QWidget *VideoControls::makeModelSection()
{
    m_modelGroup = new FormGroup(nullptr);
    m_modelMenu = new VideoModelMenu(m_models);
    m_modelGroup->addRow(new ParameterRow(tr("Model"), m_modelMenu));
    m_runtime = new TextView(QString(), Typography::system(12.5), ColorRole::ink);
    m_runtime->setObjectName(QStringLiteral("video.form.runtime"));
    m_modelGroup->addRow(new ParameterRow(tr("Runtime"), m_runtime));
    m_modelStatus = new VideoModelStatus(m_models);
    m_modelGroup->addRow(stackedRow(tr("Status"), m_modelStatus));
    m_experimental = new RoleCheckBox(tr("Allow this experimental model and profile"));
    m_experimental->setObjectName(QStringLiteral("video.form.experimental"));
    m_modelGroup->addRow(padded(m_experimental, 8));
    // Only a click by the user should get here; refresh() blocks the signal when it sets the box
    // from the model.
    connect(m_experimental, &QCheckBox::toggled, this,
            [this](bool on) { m_models.video.setVideoExperimentalAccepted(on); });
    return m_modelGroup;
}

QWidget *VideoControls::makeSourceSection()
{
    m_sourceGroup = new FormGroup(sectionTitle(tr("Source")));
    // Segment keys are the raw values of the modes, as refresh() sets them. A key that names no
    // mode is ignored.
    m_modes = new SegmentedPicker([this](const QString &key) {
        if (const auto mode = videoCapabilityFromRawValue(key))
            m_models.video.selectVideoMode(*mode);
    });
    m_modes->setObjectName(QStringLiteral("video.form.mode"));
    m_modes->setAccessibleName(tr("Mode"));
    m_sourceGroup->addRow(padded(m_modes, 9));

    m_attachmentRow = new QWidget;
    auto *attachment = new QVBoxLayout(m_attachmentRow);
    attachment->setContentsMargins(0, 9, 0, 9);
    // The button has no text yet: refresh() words it for the mode. It shares its row with the
    // preview, and refresh() shows just one of the two, depending on whether a file is attached.
    m_choose = new QPushButton;
    m_choose->setObjectName(QStringLiteral("video.form.choose"));
    m_choose->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_choose, &QPushButton::clicked, this, [this] { chooseAttachment(); });
    m_attachment = new VideoAttachmentPreview([this] { chooseAttachment(); }, [this] { removeAttachment(); });
    // Decoding happens in the background, so the refusal arrives some time after the file was
    // attached. The URL goes to the model with the reason to tell which file is meant.
    connect(
        m_attachment, &VideoAttachmentPreview::refused, this,
        [this](const QUrl &url, const QString &reason) { m_models.video.refuseReferenceImage(url, reason); });
    attachment->addWidget(m_choose);
    attachment->addWidget(m_attachment);
    m_sourceGroup->addRow(m_attachmentRow);
    return m_sourceGroup;
}

QWidget *VideoControls::makeDirectionSection()
{
    auto *header = new QWidget;
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(sectionTitle(tr("Direction")));
    headerRow->addStretch(1);
    m_count = new Readout(QStringLiteral("0"), 11, ColorRole::inkFaint);
    m_count->setObjectName(QStringLiteral("video.form.count"));
    headerRow->addWidget(m_count);
    auto *group = new FormGroup(header);

    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 10, 0, 10);
    column->setSpacing(8);
    m_prompt = new QPlainTextEdit;
    m_prompt->setObjectName(QStringLiteral("video.form.prompt"));
    m_prompt->setAccessibleName(tr("Creative direction"));
    m_prompt->setPlaceholderText(tr("Describe the subject, motion, camera, lighting, and mood\u2026"));
    m_prompt->setFont(Typography::body());
    // At least 110 px; a long prompt scrolls inside rather than pushing the form down.
    m_prompt->setFixedHeight(120);
    // Tab moves on to the next control instead of typing a tab into the prompt.
    m_prompt->setTabChangesFocus(true);
    m_prompt->document()->setDocumentMargin(6);
    // Runs at each keystroke. The refresh() that follows finds the editor's text equal to the
    // model's and leaves the editor alone.
    connect(m_prompt, &QPlainTextEdit::textChanged, this,
            [this] { m_models.video.setVideoPrompt(m_prompt->toPlainText()); });
    column->addWidget(m_prompt);

    m_ageWarning = new SymbolLabel(Typography::caption(), ColorRole::red);
    m_ageWarning->setObjectName(QStringLiteral("video.form.ageWarning"));
    m_ageWarning->setLineLimit(0);
    m_ageWarning->set(
        QStringLiteral("exclamationmark.triangle.fill"), ColorRole::red,
        tr("This prompt describes someone under 18. Use clearly adult subjects, 18 or older. The app "
           "will not generate that content."));
    column->addWidget(m_ageWarning);

    auto *presets = new QHBoxLayout;
    presets->setSpacing(6);
    for (const DirectionPreset &preset : directionPresets) {
        auto *button = new QPushButton(tr(preset.title));
        button->setObjectName(QStringLiteral("video.form.preset.") + QLatin1String(preset.key));
        button->setFont(Typography::system(11));
        const QString prompt = QString::fromUtf8(preset.prompt);
        button->setToolTip(prompt);
        // Replaces the whole prompt, including what the user typed. The click changes the model
        // only; the editor and the counter follow in refresh(). The text is captured by value
        // because the lambda outlives the loop.
        connect(button, &QPushButton::clicked, this,
                [this, prompt] { m_models.video.setVideoPrompt(prompt); });
        presets->addWidget(button);
    }
    presets->addStretch(1);
    column->addLayout(presets);
    group->addRow(body);
    return group;
}

// Brings the whole column in line with the model, whatever changed, so it has to bear being called
// often and with nothing new. The acceptance is settled first, as the check box further down shows
// its outcome.
void VideoControls::refresh()
{
    const VideoModel &selected = m_models.video.selectedVideoModel();
    const VideoCapability mode = m_models.video.videoMode();

    // Any change of model, mode, size, frames, frame rate or steps withdraws the user's
    // acceptance of an experimental combination.
    const QString key = videoview::acknowledgementKey(
        selected.id, mode, m_models.video.videoWidth(), m_models.video.videoHeight(),
        m_models.video.videoFrames(), m_models.video.videoFPS(), m_models.video.videoSteps());
    // The new key is stored before the model is called: a refresh() set off by that call then
    // finds equal keys and does not withdraw the acceptance again, which would otherwise repeat
    // without end.
    if (key != m_acknowledgementKey) {
        m_acknowledgementKey = key;
        m_models.video.setVideoExperimentalAccepted(false);
    }

    m_runtime->setText(videoview::runtimeText(selected));
    const bool experimental = m_models.video.videoMemoryFit() == VideoCompatibility::experimental;
    m_experimental->parentWidget()->setVisible(experimental);
    {
        // setChecked() emits toggled() when the state changes, and its handler would send the
        // value straight back to the model as if the user had clicked.
        const QSignalBlocker blocker(m_experimental);
        m_experimental->setChecked(m_models.video.videoExperimentalAccepted());
    }
    m_modelGroup->updateDividers();

    std::vector<SegmentedPicker::Segment> segments;
    // Offers only the modes listed for the selected model, so the segments are rebuilt in case the
    // model is a different one.
    for (const VideoCapability capability : videoview::modeSegments(selected))
        segments.push_back({rawValue(capability), title(capability)});
    m_modes->setSegments(segments, rawValue(mode));

    // Without an attachment in this mode the row is hidden and its contents stay as they were;
    // they are set again when a mode that takes a file returns.
    const bool attaches = mode != VideoCapability::textToVideo;
    m_attachmentRow->setVisible(attaches);
    if (attaches) {
        const bool isVideo = mode == VideoCapability::videoToVideo;
        // The model keeps a file for each of the two modes, so switching between them shows the
        // other file and loses neither.
        const std::optional<QUrl> &file =
            isVideo ? m_models.video.videoSourceVideoURL() : m_models.video.videoReferenceImageURL();
        m_choose->setVisible(!file);
        m_choose->setText(isVideo ? tr("Choose a video\u2026") : tr("Choose an image\u2026"));
        m_attachment->setVisible(file.has_value());
        if (file)
            m_attachment->setFile(*file, isVideo);
    }
    m_sourceGroup->updateDividers();

    const QString &prompt = m_models.video.videoPrompt();
    // Writes only when the texts differ, as after a preset. setPlainText() clears the undo history
    // and moves the cursor to the start, so doing it at each keystroke would make typing
    // impossible. The blocker keeps textChanged() from sending the text back, and the cursor then
    // goes to the end, ready for more.
    if (m_prompt->toPlainText() != prompt) {
        const QSignalBlocker blocker(m_prompt);
        m_prompt->setPlainText(prompt);
        m_prompt->moveCursor(QTextCursor::End);
    }
    m_count->setText(videoview::promptCountText(prompt));
    // A match shows the warning and leaves the text as it is. It is tested on the model's prompt,
    // so presets are covered as well as typing.
    m_ageWarning->setVisible(PromptAgeGuard::matchedPattern(prompt).has_value());
    m_output->refresh();
}

// Serves both the choose button and the preview's "Replace". The mode is read at the click, not
// when the handlers were connected, so one pair of handlers does for both kinds of file.
void VideoControls::chooseAttachment()
{
    if (m_models.video.videoMode() == VideoCapability::videoToVideo)
        m_models.video.chooseSourceVideo();
    else
        m_models.video.chooseVideoReferenceImage();
}

void VideoControls::removeAttachment()
{
    // Only the current mode's file goes; the other mode's stays.
    if (m_models.video.videoMode() == VideoCapability::imageToVideo)
        m_models.video.setVideoReferenceImageURL(std::nullopt);
    else
        m_models.video.setVideoSourceVideoURL(std::nullopt);
}

// Looks at the first URL only: a text file dropped together with a movie gives nothing if it comes
// first. The cheap tests on mode and URL precede those that touch the disk. A movie passes by its
// suffix. For a picture, quickPictureCheck() returns a value when the file is unfit, so an empty
// result is the one that lets it through. Static and without side effects on the column, it serves
// both drag handlers.
std::optional<QUrl> VideoControls::droppedAttachment(const QList<QUrl> &urls, VideoCapability mode)
{
    if (urls.isEmpty() || mode == VideoCapability::textToVideo)
        return std::nullopt;
    const QUrl &url = urls.front();
    if (!url.isLocalFile())
        return std::nullopt;
    const QString path = url.toLocalFile();
    // Never a device, FIFO or folder: those would block or flood whatever reads them.
    if (!isRegularFile(path))
        return std::nullopt;
    if (mode == VideoCapability::videoToVideo)
        return isMovie(path) ? std::optional<QUrl>(QUrl::fromLocalFile(path)) : std::nullopt;
    // Decided by the content, as the preview reads it: a text file named like a picture is not one.
    return quickPictureCheck(path, VideoAttachmentPreview::maximumPictureBytes)
               ? std::nullopt
               : std::optional<QUrl>(QUrl::fromLocalFile(path));
}

void VideoControls::dragEnterEvent(QDragEnterEvent *event)
{
    // Refused already on entry, so the pointer shows that this file cannot go here.
    if (droppedAttachment(event->mimeData()->urls(), m_models.video.videoMode()))
        event->acceptProposedAction();
}

void VideoControls::dropEvent(QDropEvent *event)
{
    // Tested again with the mode at the moment of the drop, which may no longer be the one the
    // drag entered with.
    const std::optional<QUrl> file = droppedAttachment(event->mimeData()->urls(), m_models.video.videoMode());
    if (!file) {
        event->ignore();
        return;
    }
    // Text-only mode cannot get here, as droppedAttachment() gives nothing for it. The remaining
    // case is a file that passed the picture check.
    if (m_models.video.videoMode() == VideoCapability::videoToVideo)
        m_models.video.setVideoSourceVideoURL(*file);
    else
        m_models.video.setVideoReferenceImageURL(*file);
    event->acceptProposedAction();
}

// The colour is written into the style sheet as text, so it does not follow the palette by itself;
// changeEvent() calls this again when the palette changes. HexArgb keeps the alpha, which a plain
// #RRGGBB would lose.
void VideoControls::styleScrollBar()
{
    // A thin bar in the line colour, as the other columns draw theirs.
    m_scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: 8px; background: transparent; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px;"
                       " margin: 2px 2px 2px 0; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(Palette::color(ColorRole::inkFaint).name(QColor::HexArgb)));
}

void VideoControls::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        styleScrollBar();
}

void VideoControls::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::panel));
}

} // namespace vm
