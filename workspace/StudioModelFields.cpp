/*
 * Each setter hands its field to assign(), which returns early on an equal value; otherwise it
 * stores the value, emits the field's own signal, then changed(), and runs updateDerived() last.
 * Slots therefore already read the new value.
 */
#include "workspace/StudioModel.h"

// The Studio model's field setters.

namespace vm {

void StudioModel::setSelectedPreset(ModelPreset value)
{
    // Only records the choice; selectPreset() also cancels the current work, applies the preset's
    // defaults and unloads the engine.
    assign(m_selectedPreset, value, Field::selectedPreset, &StudioModel::selectedPresetChanged);
}

void StudioModel::setPrompt(const QString &value)
{
    // After a failed run, the constructor's slot on this signal sets the idle state, so
    // changed(workState) goes out before changed(prompt).
    assign(m_prompt, value, Field::prompt, &StudioModel::promptChanged);
}

void StudioModel::setNegativePrompt(const QString &value)
{
    assign(m_negativePrompt, value, Field::negativePrompt, &StudioModel::negativePromptChanged);
}

void StudioModel::setSteps(std::int64_t value)
{
    assign(m_steps, value, Field::steps, &StudioModel::stepsChanged);
}

void StudioModel::setGuidance(float value)
{
    // NaN never equals itself, so it would be announced on every call.
    assign(m_guidance, value, Field::guidance, &StudioModel::guidanceChanged);
}

void StudioModel::setSeedText(const QString &value)
{
    assign(m_seedText, value, Field::seedText, &StudioModel::seedTextChanged);
}

void StudioModel::setWidth(std::int64_t value)
{
    assign(m_width, value, Field::width, &StudioModel::widthChanged);
}

void StudioModel::setHeight(std::int64_t value)
{
    assign(m_height, value, Field::height, &StudioModel::heightChanged);
}

void StudioModel::setWorkState(const WorkState &value)
{
    // Entering or leaving a busy state can flip isStudioBusy, which updateDerived() then passes on
    // to the session.
    assign(m_workState, value, Field::workState, &StudioModel::workStateChanged);
}

void StudioModel::setStepDurations(const std::vector<double> &value)
{
    assign(m_stepDurations, value, Field::stepDurations, &StudioModel::stepDurationsChanged);
}

void StudioModel::setGenerationStartedAt(const std::optional<Timestamp> &value)
{
    assign(m_generationStartedAt, value, Field::generationStartedAt,
           &StudioModel::generationStartedAtChanged);
}

void StudioModel::setCurrentImageData(const std::optional<QByteArray> &value)
{
    // Different bytes make the decoded picture stale, so it is dropped before the signal; equal
    // bytes keep it.
    if (value != m_currentImageData)
        m_currentImage = QImage();
    assign(m_currentImageData, value, Field::currentImageData, &StudioModel::currentImageDataChanged);
}

void StudioModel::setCurrentImage(const QByteArray &data, const QImage &picture)
{
    // The picture goes first, so that whoever hears of the new bytes finds it.
    if (m_currentImageData != data)
        m_currentImage = picture;
    assign(m_currentImageData, std::optional<QByteArray>(data), Field::currentImageData,
           &StudioModel::currentImageDataChanged);
}

void StudioModel::setCurrentRecord(const std::optional<GenerationRecord> &value)
{
    assign(m_currentRecord, value, Field::currentRecord, &StudioModel::currentRecordChanged);
}

} // namespace vm
