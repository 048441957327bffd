/*
 * Builds the sampler rows and keeps them in step with the Studio model. An edit goes from a
 * control's signal to a setter on the model; the model's changed signal then brings every control
 * up to date through refresh(). To keep this from looping, programmatic updates of the guidance
 * slider and the resolution menu are made with their signals blocked. GuidanceControl holds two
 * alternative rows and shows one of them, depending on whether the preset locks guidance.
 */
#include "screens/studio/StudioSampler.h"

#include "core/GenerationCanvas.h"
#include "design/Typography.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/IconView.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/SeedControl.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/StudioLogic.h"
#include "workspace/StudioModel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QRandomGenerator>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

namespace vm::studio {

QString randomSeedText(bool belowTwoToThe63)
{
    const quint64 value = QRandomGenerator::system()->generate64();
    // The shift drops one bit, so the largest value, 2^64 - 1, becomes 2^63 - 1 and fits a signed
    // 64-bit integer.
    return QString::number(belowTwoToThe63 ? value >> 1 : value);
}

GuidanceControl::GuidanceControl(QWidget *parent)
    : QWidget(parent), m_sliderRow(new QWidget), m_lockedRow(new QWidget),
      m_slider(new QSlider(Qt::Horizontal)), m_readout(new Readout(QString(), 12, ColorRole::ink)),
      m_lockIcon(new IconView(QStringLiteral("lock.fill"), 10, ColorRole::inkFaint)),
      m_lockedText(new Readout(QString(), 12, ColorRole::inkFaint))
{
    m_slider->setObjectName(QStringLiteral("slider"));
    m_readout->setObjectName(QStringLiteral("value"));
    m_lockIcon->setObjectName(QStringLiteral("lock"));
    m_lockedText->setObjectName(QStringLiteral("lockedValue"));
    // Positions are half steps, so 40 stands for 20.0 and a page step of 2 moves guidance by 1.0.
    // The range must match the limits in guidanceSliderPosition and guidanceFromSliderPosition.
    m_slider->setRange(0, 40);
    m_slider->setPageStep(2);
    m_slider->setFixedWidth(96);
    m_slider->setAccessibleName(tr("Guidance"));
    m_readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_readout->setFixedWidth(30);

    auto *sliderRow = new QHBoxLayout(m_sliderRow);
    sliderRow->setContentsMargins(0, 0, 0, 0);
    sliderRow->setSpacing(9);
    sliderRow->addWidget(m_slider, 0, Qt::AlignVCenter);
    sliderRow->addWidget(m_readout, 0, Qt::AlignVCenter);
    auto *lockedRow = new QHBoxLayout(m_lockedRow);
    lockedRow->setContentsMargins(0, 0, 0, 0);
    lockedRow->setSpacing(8);
    lockedRow->addWidget(m_lockIcon, 0, Qt::AlignVCenter);
    lockedRow->addWidget(m_lockedText, 0, Qt::AlignVCenter);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_sliderRow);
    row->addWidget(m_lockedRow);
    // Matches the initial m_locked of false, so the control starts in slider form before either
    // show method is called.
    m_lockedRow->hide();

    // Connected after the range is set, so construction emits no valueEdited. Later position
    // changes are reported as edits unless the slider's signals are blocked, as showSlider does.
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) {
        const double value = guidanceFromSliderPosition(position);
        m_readout->setText(guidanceText(value));
        emit valueEdited(value);
    });
}

void GuidanceControl::showSlider(double value, bool enabled)
{
    m_locked = false;
    m_lockedRow->hide();
    m_sliderRow->show();
    {
        // Without the blocker, setValue would emit valueEdited and write the rounded position back
        // to the model: a guidance of 7.3 would turn into 7.5 merely by being shown.
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(guidanceSliderPosition(value));
    }
    m_slider->setEnabled(enabled);
    // The blocked signal also skips the readout's update, so it is set here, from the exact value:
    // at 7.3 the knob stands at 7.5 while the text shows 7.3.
    m_readout->setText(guidanceText(value));
}

void GuidanceControl::showLocked(const QString &text)
{
    m_locked = true;
    m_sliderRow->hide();
    m_lockedRow->show();
    m_lockedText->setText(text);
}

// Keeps a reference to the model, which must outlive the section, and its own copy of the hardware
// profile, which both refresh() and chooseCanvas() use to list the canvases.
SamplerSection::SamplerSection(StudioModel &root, MacHardwareProfile hardwareProfile, QWidget *parent)
    : QWidget(parent), m_root(root), m_hardwareProfile(std::move(hardwareProfile)),
      m_steps(new StepsControl(true)), m_guidance(new GuidanceControl), m_guidanceRow(nullptr),
      m_resolution(new QComboBox), m_seed(new SeedControl)
{
    m_steps->setObjectName(QStringLiteral("studio.sampler.steps"));
    m_guidance->setObjectName(QStringLiteral("studio.sampler.guidance"));
    m_resolution->setObjectName(QStringLiteral("studio.sampler.resolution"));
    m_seed->setObjectName(QStringLiteral("studio.sampler.seed"));
    m_resolution->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_resolution->setFont(Typography::system(11));
    m_resolution->setAccessibleName(tr("Resolution"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 12);
    column->setSpacing(0);
    column->addWidget(new ParameterRow(tr("Steps"), m_steps));
    column->addWidget(new FieldDivider);
    // Kept as a member, unlike the other rows, because refresh() dims its title when guidance is
    // locked.
    m_guidanceRow = new ParameterRow(tr("Guidance"), m_guidance);
    column->addWidget(m_guidanceRow);
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Resolution"), m_resolution));
    column->addWidget(new FieldDivider);
    column->addWidget(new ParameterRow(tr("Seed"), m_seed));

    connect(m_steps->stepper(), &MiniStepper::valueEdited, this,
            [this](std::int64_t steps) { m_root.setSteps(steps); });
    connect(m_guidance, &GuidanceControl::valueEdited, this,
            [this](double value) { m_root.setGuidance(float(value)); });
    // QComboBox emits activated only when the user picks an entry, so setting the index in
    // refresh() never reaches chooseCanvas.
    connect(m_resolution, &QComboBox::activated, this, [this](int index) { chooseCanvas(index); });
    connect(m_seed, &SeedControl::textEdited, this,
            [this](const QString &text) { m_root.setSeedText(text); });
    connect(m_seed, &SeedControl::randomRequested, this,
            [this] { m_root.setSeedText(randomSeedText(false)); });
    connect(&m_root, &StudioModel::changed, this, [this] { refresh(); });
    refresh();
}

void SamplerSection::chooseCanvas(int index)
{
    // Rebuilt with the same preset and profile as in refresh(), so the index picks the entry the
    // menu shows. The local list also keeps width and height from one entry, whatever the first
    // setter triggers.
    const auto options = GenerationCanvas::options(m_root.selectedPreset(), m_hardwareProfile);
    if (index < 0 || std::size_t(index) >= options.size())
        return;
    m_root.setWidth(options[std::size_t(index)].width);
    m_root.setHeight(options[std::size_t(index)].height);
}

void SamplerSection::refresh()
{
    const ModelPreset preset = m_root.selectedPreset();
    const PresetFacts &facts = presetFacts(preset);
    // The limits depend on the preset, so they are set before the value is shown.
    m_steps->stepper()->setRange(1, facts.maximumSteps);
    m_steps->setShownValue(m_root.steps());

    const bool locked = facts.guidanceLocked;
    m_guidanceRow->setTitleEnabled(!locked);
    if (locked)
        m_guidance->showLocked(QStringLiteral("0.0"));
    else
        m_guidance->showSlider(m_root.guidance(), true);

    const auto options = GenerationCanvas::options(preset, m_hardwareProfile);
    const QStringList labels = canvasLabels(options);
    const auto index = canvasIndex(options, m_root.width(), m_root.height());
    // Lives to the end of the function, covering clear(), addItems() and setCurrentIndex(), each
    // of which can emit index signals.
    const QSignalBlocker blocker(m_resolution);
    QStringList shown;
    for (int i = 0; i < m_resolution->count(); ++i)
        shown << m_resolution->itemText(i);
    // Rebuilds the menu only when its entries differ, since refresh() runs on every model change
    // and most need no new list.
    if (shown != labels) {
        m_resolution->clear();
        m_resolution->addItems(labels);
    }
    // Needed after a rebuild too, because filling an empty combo box selects its first entry. A
    // size outside the options gives -1, which leaves nothing selected.
    m_resolution->setCurrentIndex(index ? int(*index) : -1);

    m_seed->setText(m_root.seedText());
}

} // namespace vm::studio
