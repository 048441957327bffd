#pragma once

// One in-process Stable Diffusion preset on the Models screen: what it is, its download size,
// licence and the memory plan this computer gets, and Prepare / Select only, Cancel or Ready.
// It holds no state: the screen gives it the Studio model's selection and engine state and
// relays its three actions to the Studio model.

#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"
#include "core/WorkState.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

namespace vm {

class CardButton;
class SurfaceCard;
class CardLabel;
class TextView;
class WorkStatusView;

class ModelLibraryRow : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onSelect;
        std::function<void()> onPrepare;
        std::function<void()> onCancel;
    };

    ModelLibraryRow(ModelPreset preset, const MacHardwareProfile &profile, Actions actions,
                    QWidget *parent = nullptr);

    ModelPreset preset() const { return m_preset; }
    void setState(bool isSelected, const WorkState &workState);
    // What the preset's folder takes on disk, kept copies of its weights included; hidden when
    // nothing is there.
    void setBytesOnDisk(std::optional<std::int64_t> bytes);

private:
    ModelPreset m_preset;
    Actions m_actions;
    SurfaceCard *m_card;
    TextView *m_selectedBadge;
    CardButton *m_prepare;
    CardButton *m_selectOnly;
    CardButton *m_cancel;
    CardLabel *m_ready;
    CardLabel *m_onDisk;
    QWidget *m_progressLine;
    TextView *m_hint;
    WorkStatusView *m_status;
};

} // namespace vm
