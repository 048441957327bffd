/*
 * Builds the output form and ties its controls to the video workspace model. User changes go from
 * a control's callback or signal to the model; refresh() carries the model's values back to the
 * controls. The constructor neither calls refresh() nor subscribes to the model, so the owner must
 * call refresh() after construction and after each model change that should show. Because
 * refresh() also moves controls that signal on any change, it blocks their signals, or its own
 * writes would return to the model as user edits. Ranges and choices come from the selected
 * model's constraints.
 */
#include "screens/video/VideoOutputSection.h"

#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/RoleCheckBox.h"
#include "design/widgets/TextViews.h"
#include "screens/video/FormControls.h"
#include "screens/video/FormGroup.h"
#include "screens/video/VideoViewLogic.h"
#include "video/VideoGenerationLimits.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace vm {

namespace {

QWidget *pair(QWidget *first, QWidget *second, int spacing)
{
    // The box adopts both widgets through its layout and is itself handed to the caller without a
    // parent.
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    row->addWidget(first);
    row->addWidget(second);
    return box;
}

// A titled stepper row: "Frames: 121" at the left, the stepper at the right.
QWidget *stepperRow(TextView *title, StepButtons *stepper)
{
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title);
    // The stretch takes the spare width, which keeps the stepper at the right edge however long
    // the title gets.
    row->addStretch(1);
    row->addWidget(stepper);
    return box;
}

// Guidance on the slider moves in halves.
int sliderPosition(double guidance)
{
    // Guidance 3.5 becomes position 7, and dividing by 2.0 gives 3.5 back. A value between halves
    // is rounded: 3.3 gives 6.6 and so position 7, which would read back as 3.5. Positions are
    // therefore compared with positions, not with the model's value.
    return int(std::lround(guidance * 2));
}

} // namespace

// The plain frames stepper and the one under "Advanced" write the same model value. Neither
// updates the other directly; refresh() sets both.
VideoOutputSection::VideoOutputSection(VideoWorkspaceModel &model, QWidget *parent)
    : QWidget(parent), m_model(model),
      m_group(new FormGroup(
          new TextView(tr("Output"), Typography::system(12, QFont::DemiBold), ColorRole::inkSecondary))),
      m_profiles(new SegmentedPicker([this](const QString &id) { m_model.selectVideoProfile(id); })),
      m_size(new Readout(QString(), 12, ColorRole::ink)),
      m_duration(new Readout(QString(), 12, ColorRole::ink)),
      m_frames(new Readout(QString(), 12, ColorRole::ink)),
      m_framesStepper(new StepButtons([this](int value) { m_model.setVideoFrames(value); })),
      m_advancedToggle(new QToolButton), m_advanced(new QWidget), m_resolution(new QComboBox),
      m_advancedFramesTitle(new TextView(QString(), Typography::system(12.5), ColorRole::inkSecondary)),
      m_advancedFrames(new StepButtons([this](int value) { m_model.setVideoFrames(value); })),
      m_fps(new QComboBox),
      m_stepsTitle(new TextView(QString(), Typography::system(12.5), ColorRole::inkSecondary)),
      m_stepsStepper(new StepButtons([this](int value) { m_model.setVideoSteps(value); })),
      m_guidance(new QSlider(Qt::Horizontal)), m_guidanceValue(new Readout(QString(), 12, ColorRole::ink)),
      m_seed(new QLineEdit), m_newSeed(new QToolButton),
      m_enhance(new RoleCheckBox(tr("Enhance prompt with local Gemma")))
{
    setObjectName(QStringLiteral("video.output"));
    m_profiles->setObjectName(QStringLiteral("video.form.profile"));
    m_size->setObjectName(QStringLiteral("video.form.size"));
    m_duration->setObjectName(QStringLiteral("video.form.duration"));
    m_frames->setObjectName(QStringLiteral("video.form.frames"));
    m_framesStepper->setObjectName(QStringLiteral("video.form.framesStepper"));
    m_advancedToggle->setObjectName(QStringLiteral("video.form.advanced"));
    m_advanced->setObjectName(QStringLiteral("video.form.advancedContent"));
    m_resolution->setObjectName(QStringLiteral("video.form.resolution"));
    m_advancedFrames->setObjectName(QStringLiteral("video.form.advancedFrames"));
    m_fps->setObjectName(QStringLiteral("video.form.fps"));
    m_stepsStepper->setObjectName(QStringLiteral("video.form.steps"));
    m_guidance->setObjectName(QStringLiteral("video.form.guidance"));
    m_guidanceValue->setObjectName(QStringLiteral("video.form.guidanceValue"));
    m_seed->setObjectName(QStringLiteral("video.form.seed"));
    m_newSeed->setObjectName(QStringLiteral("video.form.newSeed"));
    m_enhance->setObjectName(QStringLiteral("video.form.enhance"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_group);

    m_group->addRow(new ParameterRow(tr("Profile"), m_profiles));
    m_group->addRow(new ParameterRow(tr("Size"), m_size));
    m_group->addRow(new ParameterRow(tr("Duration"), m_duration));
    m_group->addRow(new ParameterRow(tr("Frames"), pair(m_framesStepper, m_frames, 9)));

    m_advancedToggle->setText(tr("Advanced"));
    m_advancedToggle->setAutoRaise(true);
    m_advancedToggle->setArrowType(Qt::RightArrow);
    m_advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_advancedToggle->setFont(Typography::system(12.5));
    auto *advancedRow = new QWidget;
    auto *advancedColumn = new QVBoxLayout(advancedRow);
    advancedColumn->setContentsMargins(0, 6, 0, 8);
    advancedColumn->setSpacing(0);
    advancedColumn->addWidget(m_advancedToggle, 0, Qt::AlignLeft);
    // The toggle and its content share one group row, so opening the content makes this row taller
    // and adds no row to the group.
    advancedColumn->addWidget(m_advanced);
    m_group->addRow(advancedRow);

    auto *advanced = new QVBoxLayout(m_advanced);
    advanced->setContentsMargins(0, 8, 0, 0);
    advanced->setSpacing(10);
    m_resolution->setFixedWidth(140);
    advanced->addWidget(new ParameterRow(tr("Resolution"), m_resolution));
    advanced->addWidget(stepperRow(m_advancedFramesTitle, m_advancedFrames));
    m_fps->setFixedWidth(110);
    m_fps->setAccessibleName(tr("FPS"));
    advanced->addWidget(new ParameterRow(tr("Frame rate"), m_fps));
    advanced->addWidget(stepperRow(m_stepsTitle, m_stepsStepper));
    m_guidance->setMaximumWidth(120);
    m_guidance->setMinimumWidth(90);
    // The fixed width with right alignment keeps the slider from shifting when the text grows, as
    // from 9.5 to 10.0.
    m_guidanceValue->setFixedWidth(32);
    m_guidanceValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    advanced->addWidget(new ParameterRow(tr("Guidance"), pair(m_guidance, m_guidanceValue, 8)));
    m_seed->setPlaceholderText(tr("Random"));
    m_seed->setMaximumWidth(130);
    m_seed->setFont(Typography::monospaced(12));
    m_newSeed->setAutoRaise(true);
    m_newSeed->setAccessibleName(tr("New random seed"));
    m_newSeed->setToolTip(tr("Create a random seed"));
    m_newSeed->setProperty("symbol", QStringLiteral("arrow.clockwise"));
    advanced->addWidget(new ParameterRow(tr("Seed"), pair(m_seed, m_newSeed, 4)));
    advanced->addWidget(m_enhance);
    // The content starts hidden to match the right arrow set above. The click handler works from
    // this hidden state, as the button keeps no checked state.
    m_advanced->setVisible(false);

    // A disclosure, not a switch: the arrow tells whether it is open.
    connect(m_advancedToggle, &QToolButton::clicked, this, [this] {
        // isHidden() tells whether this widget itself was hidden. isVisible() would also be false
        // while a parent is not shown, and an open section would then be taken for a closed one.
        const bool open = m_advanced->isHidden();
        m_advancedToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_advanced->setVisible(open);
    });
    // activated comes only from a user's choice, not from setCurrentIndex(), so refresh() can move
    // the selection without writing a size.
    connect(m_resolution, &QComboBox::activated, this, [this](int index) {
        const QSize size = m_resolution->itemData(index).toSize();
        // Width and height are separate settings in the model, and each is written only when it
        // differs, so picking the current resolution again writes nothing. The height is compared
        // after the width was written, against what the model holds by then.
        if (size.width() != m_model.videoWidth())
            m_model.setVideoWidth(size.width());
        if (size.height() != m_model.videoHeight())
            m_model.setVideoHeight(size.height());
    });
    // The number comes from the item's data, not from its text, which carries a translated suffix.
    connect(m_fps, &QComboBox::activated, this,
            [this](int index) { m_model.setVideoFPS(m_fps->itemData(index).toInt()); });
    // valueChanged also fires for changes made in code. With a model value of 3.3 the slider
    // stands at 7: a signal for 7 writes nothing and 3.3 survives, while a move to 8 writes 4.0.
    connect(m_guidance, &QSlider::valueChanged, this, [this](int position) {
        // Only a position the user chose writes; the model's own value may lie between halves.
        if (position != sliderPosition(m_model.videoGuidance()))
            m_model.setVideoGuidance(position / 2.0);
    });
    // textEdited fires for the user's typing but not for setText(), so refresh() cannot echo the
    // seed back. The text is passed on as typed, an empty one included.
    connect(m_seed, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_model.setVideoSeedText(text); });
    // The new seed goes to the model alone; the field shows it at the next refresh().
    connect(m_newSeed, &QToolButton::clicked, this,
            [this] { m_model.setVideoSeedText(videoview::randomSeedText()); });
    // toggled fires for setChecked() as well, which is why refresh() blocks this box's signals.
    connect(m_enhance, &QCheckBox::toggled, this, [this](bool on) { m_model.setVideoEnhancePrompt(on); });
}

void VideoOutputSection::refresh()
{
    const VideoModel &selected = m_model.selectedVideoModel();
    // The limits belong to the selected model, so they are fetched anew on each call; a change of
    // model changes the ranges and lists below.
    const VideoGenerationConstraints limits = constraints(selected);

    std::vector<SegmentedPicker::Segment> segments;
    // The id is what the picker's callback hands to selectVideoProfile(); the name is what the
    // user sees.
    for (const VideoGenerationProfile &profile : profiles(selected))
        segments.push_back({profile.id, profile.name});
    m_profiles->setSegments(segments, m_model.selectedVideoProfileID());

    const int width = m_model.videoWidth();
    const int height = m_model.videoHeight();
    // Read once for the readout, both steppers and the title, so that they agree within one
    // refresh.
    const int frames = m_model.videoFrames();
    m_size->setText(videoview::sizeText(width, height));
    m_duration->setText(videoview::durationText(frames, m_model.videoFPS()));
    m_frames->setText(QString::number(frames));
    // Both steppers get the same value, bounds and step. The step is the model's own, since not
    // every frame count between the bounds need be allowed.
    m_framesStepper->set(frames, limits.frameRange.lower, limits.frameRange.upper, limits.frameStep);
    m_advancedFrames->set(frames, limits.frameRange.lower, limits.frameRange.upper, limits.frameStep);
    m_advancedFramesTitle->setText(tr("Frames: ") + QString::number(frames));
    m_stepsStepper->set(m_model.videoSteps(), limits.stepRange.lower, limits.stepRange.upper, 1);
    m_stepsTitle->setText(tr("Steps: ") + QString::number(m_model.videoSteps()));

    // The lists are rebuilt only when the model's choices change, so that an open list stays
    // open while a render reports progress.
    {
        // Clearing and refilling the list moves its current index; the blocker keeps those passing
        // states from being signalled until the end of this block.
        const QSignalBlocker blocker(m_resolution);
        // Kept as a list of variants so that it can be stored as a property and compared whole,
        // order included.
        QList<QVariant> sizes;
        for (const GenerationCanvas &canvas : limits.canvases)
            sizes.push_back(QSize(int(canvas.width), int(canvas.height)));
        // The "items" property remembers what the list was last filled with. It is unset at first
        // and reads as an empty list, so the first call fills the box whenever the model offers a
        // size.
        if (m_resolution->property("items").toList() != sizes) {
            // Each item carries its QSize as data, which the activated handler reads and
            // findData() searches.
            m_resolution->clear();
            for (const QVariant &size : sizes)
                m_resolution->addItem(videoview::sizeText(size.toSize().width(), size.toSize().height()),
                                      size);
            // Stored only after the refill; without it each refresh would rebuild the list and
            // disturb an open one.
            m_resolution->setProperty("items", sizes);
        }
        // A stored size that no canvas matches chooses nothing.
        m_resolution->setCurrentIndex(m_resolution->findData(QSize(width, height)));
    }
    {
        const QSignalBlocker blocker(m_fps);
        QList<QVariant> rates;
        for (const int fps : limits.allowedFPS)
            rates.push_back(fps);
        // The same scheme as for the resolutions, with the rate as the item's data.
        if (m_fps->property("items").toList() != rates) {
            m_fps->clear();
            for (const QVariant &fps : rates)
                m_fps->addItem(QString::number(fps.toInt()) + tr(" FPS"), fps);
            m_fps->setProperty("items", rates);
        }
        // findData() gives -1 for a rate that is not offered, and the box then shows no choice
        // instead of a wrong one.
        m_fps->setCurrentIndex(m_fps->findData(m_model.videoFPS()));
    }
    {
        // setRange() can move the slider by itself. One standing at 12 is pushed to 10 when the
        // new range ends there, and unblocked, the handler would write 5.0 over a model value of
        // 3.5.
        const QSignalBlocker blocker(m_guidance);
        m_guidance->setRange(sliderPosition(limits.guidanceRange.lower),
                             sliderPosition(limits.guidanceRange.upper));
        // The range must be set first, because setValue() clamps to the range in force.
        m_guidance->setValue(sliderPosition(m_model.videoGuidance()));
    }
    // Taken from the model and not from the slider, so a guidance of 3.3 reads 3.3 although the
    // slider stands at the position for 3.5. The decimal sign follows the locale.
    m_guidanceValue->setText(QLocale().toString(m_model.videoGuidance(), 'f', 1));
    // setText() puts the cursor at the end and drops the selection, so an unchanged seed is left
    // alone and the user can go on typing in the middle of it.
    if (m_seed->text() != m_model.videoSeedText()) {
        const QSignalBlocker blocker(m_seed);
        m_seed->setText(m_model.videoSeedText());
    }
    // Made anew at each refresh, so the icon follows the palette's current colour.
    m_newSeed->setIcon(
        Icons::icon(QStringLiteral("arrow.clockwise"), 14, Palette::color(ColorRole::inkSecondary)));
    // Hiding the box does not clear the setting; the model's value is still shown in it below,
    // ready for a model that offers it.
    m_enhance->setVisible(videoview::offersPromptEnhancement(selected));
    {
        // Without the blocker a changed tick would reach the toggled handler and be written to the
        // model as if the user had clicked.
        const QSignalBlocker blocker(m_enhance);
        m_enhance->setChecked(m_model.videoEnhancePrompt());
    }
}

} // namespace vm
