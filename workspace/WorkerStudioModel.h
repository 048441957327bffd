#pragma once

// WorkerStudioModel: what the Qwen and the Fast DiT workspaces share. Both render one image at a
// time through their own worker engine and keep the same fields around a render: the prompt, the
// seed text, the step count, the render state with its image and step timings, the alert, and
// the two hooks the composition root installs once, right after creating the model:
//   onRecordSaved          called on the GUI thread with each record a render saved, so that
//                          the session lists it first in the image history;
//   otherGenerationIsBusy  asked on the GUI thread by canGenerate(); true while another
//                          workspace renders, so that only one render runs at a time.
// Both hooks should hold the session weakly; neither is ever cleared.
//
// Threading: construct, call and read the model on the GUI thread only. A render's blocking
// steps (the worker run, the history write) run on the background pool; their results and the
// worker's progress come back as queued calls that carry the render's number and are dropped
// once that render is over or the model is gone. Destroying the model mid-render stops its
// worker and leaves nothing pointing at it.

#include "core/GenerationRecord.h"
#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "core/RequestValidationError.h"
#include "platform/Async.h"
#include "platform/FileDialogs.h"
#include "platform/Json.h"
#include "platform/MainThreadRelay.h"
#include "platform/Observable.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "workers/qwen/QwenImageEngine.h"
#include "workers/qwen/QwenImageTypes.h"
#include "workspace/PendingWork.h"
#include "workspace/ScenePhase.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace vm {

// The sentence a refused Qwen request shows: the validation's own sentences as the shared request
// checks word them ("Steps must be between 1 and 100."); the other refusals' sentences unchanged.
template <typename RequestFailure> QString refusalSentence(const RequestFailure &failure)
{
    if (const auto *validation = std::get_if<RequestValidationError>(&failure.reason))
        return message(*validation);
    return failure.message();
}

class WorkerStudioModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(QString seedText READ seedText WRITE setSeedText NOTIFY seedTextChanged)
    Q_PROPERTY(std::int64_t steps READ steps WRITE setSteps NOTIFY stepsChanged)
    Q_PROPERTY(vm::QwenGenerationState state READ state NOTIFY stateChanged)
    Q_PROPERTY(
        std::optional<QByteArray> currentImageData READ currentImageData NOTIFY currentImageDataChanged)
    Q_PROPERTY(std::vector<double> stepDurations READ stepDurations NOTIFY stepDurationsChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isPresentingError READ isPresentingError WRITE setIsPresentingError NOTIFY
                   isPresentingErrorChanged)
    Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY canGenerateChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)

public:
    using RecordSaved = std::function<void(const GenerationRecord &)>;
    using BusyQuery = std::function<bool()>;
    using Clock = std::function<Timestamp()>;
    using SeedSource = std::function<std::uint64_t()>;

    // What the composition root hands both worker studios. Left empty, the paths are this session's and
    // the history store is the one in the default folder.
    struct Services {
        std::shared_ptr<HistoryStore> historyStore; // the image history shared with the Studio
        MacHardwareProfile hardwareProfile;
        Paths paths;                              // Application Support and the private temporary folder
        std::shared_ptr<Settings> settings;       // the user defaults; the standard ones when empty
        std::shared_ptr<FileDialogs> fileDialogs; // the panels of references and exports
        Clock clock;                              // default: the system clock
        SeedSource randomSeed;                    // seeds of untyped seed texts; default: below 2^63
    };

    ~WorkerStudioModel() override;

    const QString &prompt() const { return m_prompt; }
    void setPrompt(const QString &prompt);
    const QString &seedText() const { return m_seedText; }
    void setSeedText(const QString &seedText);
    std::int64_t steps() const { return m_steps; }
    void setSteps(std::int64_t steps);

    const QwenGenerationState &state() const { return m_state; }
    const std::optional<QByteArray> &currentImageData() const { return m_currentImageData; }
    const std::vector<double> &stepDurations() const { return m_stepDurations; }
    const QString &errorMessage() const { return m_errorMessage; }
    bool isPresentingError() const { return m_isPresentingError; }
    // The screen dismisses the alert with false.
    void setIsPresentingError(bool presenting);

    void setOnRecordSaved(RecordSaved onRecordSaved) { m_onRecordSaved = std::move(onRecordSaved); }
    void setOtherGenerationIsBusy(BusyQuery otherGenerationIsBusy)
    {
        m_otherGenerationIsBusy = std::move(otherGenerationIsBusy);
    }

    bool hasImage() const { return m_currentImageData.has_value(); }
    // A render is under way.
    bool isBusy() const { return m_state.isBusy(); }
    // The run gate the screen enables its run control with.
    virtual bool canGenerate() const = 0;
    // Starts a render when canGenerate() holds; returns at once.
    void generate();
    // Cancels the running render and stops its worker; the ending render moves the state to idle.
    void cancel();
    // In background, a busy model does what cancel() does; otherwise nothing.
    void handleScenePhase(ScenePhase phase);
    // The answer of otherGenerationIsBusy may have changed; the run gate is looked at again.
    void otherGenerationBusyChanged() { m_derived.update(); }

    HistoryStore &historyStore() const { return *m_services.historyStore; }
    const MacHardwareProfile &hardwareProfile() const { return m_services.hardwareProfile; }
    QwenImageEngine &engine() const { return *m_engine; }

signals:
    void promptChanged();
    void seedTextChanged();
    void stepsChanged();
    void stateChanged();
    void currentImageDataChanged();
    void stepDurationsChanged();
    void errorMessageChanged();
    void isPresentingErrorChanged();
    void canGenerateChanged();
    void hasImageChanged();
    void isBusyChanged();
    // After any property changed, following its own signal.
    void changed();

protected:
    using RenderId = std::uint64_t;

    // The engine's temporary folder is the services' private one, whatever `engineSettings` says.
    WorkerStudioModel(Services services, QwenImageEngine::Settings engineSettings, std::int64_t startSteps,
                      QObject *parent);

    // The end of the most derived constructor: from here on every property notifies through
    // changed() too, and the derived values (the base's and those added to derived() before)
    // are announced whenever any property here changed or an input given to watch() did.
    void finishConstruction();
    DerivedValues &derived() { return m_derived; }
    // A failed render's sentence describes the inputs it ran with: once the user changes one
    // of them (the signal fires), the state goes back to idle and the failure line with it.
    template <typename Model> void clearFailureOnChange(void (Model::*inputChanged)())
    {
        connect(static_cast<Model *>(this), inputChanged, this, [this] { clearFailure(); });
    }
    template <typename Input> void watch(const Input *input)
    {
        connect(input, &Input::changed, this, [this] { m_derived.update(); });
    }

    Settings &settings() const { return *m_services.settings; }
    std::shared_ptr<QwenImageEngine> sharedEngine() const { return m_engine; }
    const Services &services() const { return m_services; }
    Timestamp now() const { return m_services.clock(); }
    std::uint64_t randomSeed() const { return m_services.randomSeed(); }
    // The first two checks of every run gate: not busy, and no other workspace rendering.
    bool isFreeToRender() const;
    // Whole GiB of physical memory, the remainder dropped.
    std::int64_t memoryGB() const;
    // A folder inside the private temporary folder for the worker's output.
    QString workerOutputFolder(const QString &name) const;

    // The body of one render, run as a GUI-thread task after generate() accepted it. It ends by
    // calling one of the finish functions (possibly later, from a continuation).
    virtual void renderBody(RenderId render, std::stop_token stop) = 0;
    // Called whenever a render ends, whatever the outcome.
    virtual void renderEnded() {}

    bool isCurrent(RenderId render) const { return m_activeRender == render; }
    // Empties stepDurations and starts measuring the first step from now.
    void startStepTiming();
    // The engine's progress callback for a render: each phase becomes a GUI-thread update.
    QwenImageEngine::PhaseHandler phaseHandler(RenderId render);

    // Runs `work` (a render or a history write) on a thread of its own and `then` with its result
    // on the GUI thread, while the render is still the current one.
    template <typename Work, typename Then> void runOffThread(RenderId render, Work work, Then then)
    {
        m_background.track(runOnOwnThread(
            [relay = m_relay, render, work = std::move(work), then = std::move(then)]() mutable {
                auto result = work();
                relay->post(
                    [render, result = std::move(result), then = std::move(then)](WorkerStudioModel &model) {
                        if (model.isCurrent(render))
                            then(result);
                    });
            }));
    }
    // Writes the image-and-record pair through the history store off the GUI thread, then calls
    // `saved` with the record; a failed write ends the render failed with the store's sentence.
    void saveRecord(RenderId render, QByteArray imageData, HistoryStore::Request request,
                    std::function<void(const GenerationRecord &)> saved);

    // Outcomes. The success steps belong to each model; it ends them with finishCompleted().
    void notifyRecordSaved(const GenerationRecord &record);
    void setCurrentImageData(std::optional<QByteArray> imageData);
    void finishCompleted(RenderId render);
    void finishCancelled(RenderId render);
    void finishFailed(RenderId render, const QString &sentence);
    // A cancelled task or a worker stopped by cancel() ends idle; anything else fails.
    void finishFailure(RenderId render, const QwenFailure &failure);

    void setState(const QwenGenerationState &state);
    void clearFailure();
    void setErrorMessage(const QString &message);
    // Saves the current image through a save panel proposing `proposedName`; a failed write
    // shows its sentence in the alert.
    void exportCurrentImage(const QString &proposedName);

private:
    void applyPhase(RenderId render, const QwenImageEngine::Phase &phase);
    void endRender(RenderId render);
    void stopWorker();

    Services m_services;
    std::shared_ptr<QwenImageEngine> m_engine;
    std::shared_ptr<MainThreadRelay<WorkerStudioModel>> m_relay;

    QString m_prompt;
    QString m_seedText;
    std::int64_t m_steps = 0;
    QwenGenerationState m_state;
    std::optional<QByteArray> m_currentImageData;
    std::vector<double> m_stepDurations;
    QString m_errorMessage;
    bool m_isPresentingError = false;
    RecordSaved m_onRecordSaved;
    BusyQuery m_otherGenerationIsBusy;

    // The work task: its stop source, and the number of the render still running (if any).
    std::stop_source m_workTask;
    RenderId m_renderCount = 0;
    std::optional<RenderId> m_activeRender;
    Timestamp m_lastReport{};
    DerivedValues m_derived;
    // The renders and history writes under way, waited for when the model goes.
    PendingWork m_background;
};

} // namespace vm
