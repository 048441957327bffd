#pragma once

// StudioModel: the Studio image workspace: the preset, the run's inputs, the work state, the
// current image and the step timings; it runs the in-process engine. A peer of the Qwen, Fast DiT
// and video workspace models, it works within the application session (SessionModel): its alert,
// its image history and the one-render-at-a-time rule.
//
// Observing: every field is a property whose NOTIFY signal fires once per real change, followed
// by changed(field). The derived `canGenerate` and `isStudioBusy` notify whenever any of their
// inputs changed, also the other workspaces' renders (the session's rendersChanged()).
//
// Threading: lives on the GUI thread; every operation returns at once, long work runs in the
// background and reports back to the GUI thread. Holds no widgets.

#include "core/GenerationRecord.h"
#include "core/GenerationRequest.h"
#include "core/ModelPreset.h"
#include "core/PrepareProgress.h"
#include "core/WorkState.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "workspace/PendingWork.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace vm {

class ImageGenerationEngine;
class SessionModel;

class StudioModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::ModelPreset selectedPreset READ selectedPreset WRITE setSelectedPreset NOTIFY
                   selectedPresetChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(
        QString negativePrompt READ negativePrompt WRITE setNegativePrompt NOTIFY negativePromptChanged)
    Q_PROPERTY(std::int64_t steps READ steps WRITE setSteps NOTIFY stepsChanged)
    Q_PROPERTY(float guidance READ guidance WRITE setGuidance NOTIFY guidanceChanged)
    Q_PROPERTY(QString seedText READ seedText WRITE setSeedText NOTIFY seedTextChanged)
    Q_PROPERTY(std::int64_t width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(std::int64_t height READ height WRITE setHeight NOTIFY heightChanged)
    Q_PROPERTY(vm::WorkState workState READ workState WRITE setWorkState NOTIFY workStateChanged)
    Q_PROPERTY(std::vector<double> stepDurations READ stepDurations WRITE setStepDurations NOTIFY
                   stepDurationsChanged)
    Q_PROPERTY(std::optional<vm::Timestamp> generationStartedAt READ generationStartedAt WRITE
                   setGenerationStartedAt NOTIFY generationStartedAtChanged)
    Q_PROPERTY(std::optional<QByteArray> currentImageData READ currentImageData WRITE setCurrentImageData
                   NOTIFY currentImageDataChanged)
    Q_PROPERTY(std::optional<vm::GenerationRecord> currentRecord READ currentRecord WRITE setCurrentRecord
                   NOTIFY currentRecordChanged)
    Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY canGenerateChanged)
    Q_PROPERTY(bool isStudioBusy READ isStudioBusy NOTIFY isStudioBusyChanged)

public:
    // The observed fields, in declaration order; changed() names the one that changed.
    enum class Field {
        selectedPreset,
        prompt,
        negativePrompt,
        steps,
        guidance,
        seedText,
        width,
        height,
        workState,
        stepDurations,
        generationStartedAt,
        currentImageData,
        currentRecord,
        canGenerate,
        isStudioBusy,
    };
    Q_ENUM(Field)

    using Clock = std::function<Timestamp()>;

    // Works within `session`, which must outlive it, and renders with `engine`; `clock` is called
    // from engine threads too.
    StudioModel(SessionModel &session, std::shared_ptr<ImageGenerationEngine> engine, Clock clock,
                QObject *parent = nullptr);
    // Stops the Studio's running work, and with it every engine run, and waits for the
    // background work to return.
    ~StudioModel() override;

    // Observed fields. Setters store the value and announce it only when it changed.
    ModelPreset selectedPreset() const { return m_selectedPreset; }
    void setSelectedPreset(ModelPreset value);
    const QString &prompt() const { return m_prompt; }
    void setPrompt(const QString &value);
    const QString &negativePrompt() const { return m_negativePrompt; }
    void setNegativePrompt(const QString &value);
    std::int64_t steps() const { return m_steps; }
    void setSteps(std::int64_t value);
    float guidance() const { return m_guidance; }
    void setGuidance(float value);
    const QString &seedText() const { return m_seedText; }
    void setSeedText(const QString &value);
    std::int64_t width() const { return m_width; }
    void setWidth(std::int64_t value);
    std::int64_t height() const { return m_height; }
    void setHeight(std::int64_t value);
    const WorkState &workState() const { return m_workState; }
    void setWorkState(const WorkState &value);
    const std::vector<double> &stepDurations() const { return m_stepDurations; }
    void setStepDurations(const std::vector<double> &value);
    const std::optional<Timestamp> &generationStartedAt() const { return m_generationStartedAt; }
    void setGenerationStartedAt(const std::optional<Timestamp> &value);
    const std::optional<QByteArray> &currentImageData() const { return m_currentImageData; }
    // Bytes alone, with no picture decoded for the screen (currentImage() is then null).
    void setCurrentImageData(const std::optional<QByteArray> &value);
    // The current image as the screen shows it: decoded off the GUI thread and scaled to fit
    // displayBound; the bytes stay whole for the export. Set together with the bytes.
    const QImage &currentImage() const { return m_currentImage; }
    void setCurrentImage(const QByteArray &data, const QImage &picture);
    static constexpr QSize displayBound{2560, 2560};
    const std::optional<GenerationRecord> &currentRecord() const { return m_currentRecord; }
    void setCurrentRecord(const std::optional<GenerationRecord> &value);

    ImageGenerationEngine &engine() const { return *m_engine; }

    // Preparing, downloading, loading or generating, or a run or preparation under way.
    bool isStudioBusy() const;

    void applyPresetDefaults(ModelPreset preset);
    void selectPreset(ModelPreset preset);
    void preparePreset(ModelPreset preset);
    bool canGenerate() const;
    void generate();
    void cancel();
    GenerationRequest makeGenerationRequest() const;
    // What each in-process preset's repository folder takes on disk, its kept copies of the
    // weights included (the engine writes them beside the files on a first load): nothing for a
    // preset with nothing on disk or before the first measurement. measurePresetsOnDisk()
    // measures again off the GUI thread; presetsOnDiskChanged() follows a changed figure.
    std::optional<std::int64_t> presetBytesOnDisk(ModelPreset preset) const;
    void measurePresetsOnDisk();

    // Opening a history record reads and decodes its picture off the GUI thread, then shows it
    // in the Studio and selects the Studio; a picture that cannot be read or decoded is refused
    // with its sentence in the alert, and what was shown stays. A later open supersedes an
    // earlier one.
    void openRecord(const GenerationRecord &record);
    void exportImage();
    bool hasImage() const { return m_currentImageData.has_value(); }

signals:
    // Any property changed, after its own signal.
    void changed(vm::StudioModel::Field field);

    void selectedPresetChanged();
    void promptChanged();
    void negativePromptChanged();
    void stepsChanged();
    void guidanceChanged();
    void seedTextChanged();
    void widthChanged();
    void heightChanged();
    void workStateChanged();
    void stepDurationsChanged();
    void generationStartedAtChanged();
    void currentImageDataChanged();
    void currentRecordChanged();
    void canGenerateChanged();
    void isStudioBusyChanged();
    void presetsOnDiskChanged();

private:
    // The handle of a task the model started: its cancellation and whether it has ended.
    struct Task {
        enum class Kind { run, preparation, unload };
        Kind kind;
        std::stop_source stop;
        bool finished = false;
    };

    template <typename T> void assign(T &slot, const T &value, Field field, void (StudioModel::*notify)())
    {
        if (slot == value)
            return;
        slot = value;
        emit(this->*notify)();
        emit changed(field);
        updateDerived();
    }
    // Announces the derived values that differ from their last announced ones, and tells the
    // session when the Studio's render began or ended.
    void updateDerived();

    Timestamp now() const { return m_clock(); }
    bool isRenderingElsewhere() const;
    bool isCurrentWork(const std::shared_ptr<Task> &task) const;
    std::shared_ptr<Task> startTask(Task::Kind kind);
    void endTask(const std::shared_ptr<Task> &task);

    // Studio run steps.
    void generateWith(const std::shared_ptr<Task> &task, const ValidatedGenerationRequest &request);
    void finishRun(const std::shared_ptr<Task> &task, const QString &message, bool cancelled);
    std::function<void(const PrepareProgress &)> prepareReporter(const std::shared_ptr<Task> &task);

    // Observed fields, in declaration order.
    ModelPreset m_selectedPreset = ModelPreset::sdxlTurbo;
    QString m_prompt;
    QString m_negativePrompt;
    std::int64_t m_steps = 4;
    float m_guidance = 0;
    QString m_seedText;
    std::int64_t m_width = 512;
    std::int64_t m_height = 512;
    WorkState m_workState;
    std::vector<double> m_stepDurations;
    std::optional<Timestamp> m_generationStartedAt;
    std::optional<QByteArray> m_currentImageData;
    QImage m_currentImage;
    std::uint64_t m_lastOpenedRecord = 0;
    std::optional<GenerationRecord> m_currentRecord;
    std::map<ModelPreset, std::int64_t> m_presetsOnDisk;

    // The derived values as last announced.
    bool m_announcedCanGenerate = false;
    bool m_announcedStudioBusy = false;

    SessionModel &m_session;
    Clock m_clock;
    std::shared_ptr<ImageGenerationEngine> m_engine;
    std::shared_ptr<Task> m_workTask;

    // Background work still running; waited for before the objects above go.
    PendingWork m_background;
    // The engine's progress reports come back through it; it detaches first as the model goes.
    RelayAnchor<StudioModel> m_relay{this};
};

} // namespace vm
