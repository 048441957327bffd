#pragma once

#include "core/ModelPreset.h"
#include "core/WorkState.h"

#include <QObject>

#include <cstdint>
#include <optional>

namespace vm {

class StudioModel;

// The in-process presets as the Models screen works them: which one the Studio uses, the work
// of getting it ready, and what each takes on disk. The screen sees this and not the Studio's
// whole workspace. GUI thread only.
class PresetLibrary : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual ModelPreset selectedPreset() const = 0;
    virtual WorkState workState() const = 0;
    // The bytes a preset's files take, or nothing when none are there or before a measurement.
    virtual std::optional<std::int64_t> bytesOnDisk(ModelPreset preset) const = 0;
    // True while the Studio downloads, loads or renders: what the presets take may change then.
    virtual bool isBusy() const = 0;

    // Makes the preset the Studio's without preparing it.
    virtual void select(ModelPreset preset) = 0;
    // Makes the preset the Studio's and downloads and loads it.
    virtual void prepare(ModelPreset preset) = 0;
    virtual void cancel() = 0;
    // Measures again off the GUI thread; changed() follows a changed figure.
    virtual void measureOnDisk() = 0;

signals:
    // The selection, the work state or a figure on disk changed.
    void changed();
    void busyChanged();
};

// The presets of the Studio workspace.
class StudioPresetLibrary final : public PresetLibrary {
    Q_OBJECT

public:
    explicit StudioPresetLibrary(StudioModel &studio, QObject *parent = nullptr);

    ModelPreset selectedPreset() const override;
    WorkState workState() const override;
    std::optional<std::int64_t> bytesOnDisk(ModelPreset preset) const override;
    bool isBusy() const override;
    void select(ModelPreset preset) override;
    void prepare(ModelPreset preset) override;
    void cancel() override;
    void measureOnDisk() override;

private:
    StudioModel &m_studio;
};

} // namespace vm
