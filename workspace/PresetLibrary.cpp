/*
 * Lets the Models screen work the presets through a narrow interface while the Studio model keeps
 * all the state. Calls go straight to the Studio, and its signals come back as changed() or
 * busyChanged().
 */
#include "workspace/PresetLibrary.h"

#include "workspace/StudioModel.h"

namespace vm {

// Only a reference to the Studio is kept, so the Studio must outlive the calls made here.
StudioPresetLibrary::StudioPresetLibrary(StudioModel &studio, QObject *parent)
    : PresetLibrary(parent), m_studio(studio)
{
    // Three separate Studio changes arrive as one changed(), so a listener has to read the values
    // again to learn which one moved.
    for (auto signal : {&StudioModel::selectedPresetChanged, &StudioModel::workStateChanged,
                        &StudioModel::presetsOnDiskChanged})
        connect(&studio, signal, this, &PresetLibrary::changed);
    connect(&studio, &StudioModel::isStudioBusyChanged, this, &PresetLibrary::busyChanged);
}

ModelPreset StudioPresetLibrary::selectedPreset() const
{
    return m_studio.selectedPreset();
}

WorkState StudioPresetLibrary::workState() const
{
    return m_studio.workState();
}

std::optional<std::int64_t> StudioPresetLibrary::bytesOnDisk(ModelPreset preset) const
{
    return m_studio.presetBytesOnDisk(preset);
}

bool StudioPresetLibrary::isBusy() const
{
    return m_studio.isStudioBusy();
}

void StudioPresetLibrary::select(ModelPreset preset)
{
    m_studio.selectPreset(preset);
}

void StudioPresetLibrary::prepare(ModelPreset preset)
{
    m_studio.preparePreset(preset);
}

void StudioPresetLibrary::cancel()
{
    m_studio.cancel();
}

void StudioPresetLibrary::measureOnDisk()
{
    m_studio.measurePresetsOnDisk();
}

} // namespace vm
