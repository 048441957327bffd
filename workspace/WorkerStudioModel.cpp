/*
 * Runs the life of one image render for the worker workspaces. generate() numbers the render and
 * queues renderBody, whose blocking work runs on other threads and reports back through the relay;
 * a finish function then sets the final state and retires the number. That number guards the
 * shared state: a report or result whose number is no longer current is dropped. Subclasses supply
 * the gate and the body, and must call finishConstruction() last in their constructor.
 */
#include "workspace/WorkerStudioModel.h"

#include "core/SeedText.h"
#include "workspace/ImageExport.h"

#include <QDir>
#include <QTimer>

#include <chrono>

namespace vm {

namespace {

// Fills in what the caller left out. The paths come first because the default history folder is
// derived from them, and if either path is empty the whole set is replaced, including one that was
// given.
WorkerStudioModel::Services completed(WorkerStudioModel::Services services)
{
    if (services.paths.applicationSupport.isEmpty() || services.paths.temporary.isEmpty())
        services.paths = Paths::fromEnvironment();
    if (!services.historyStore)
        services.historyStore =
            std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(services.paths));
    if (!services.settings)
        services.settings = Settings::standard();
    if (!services.clock)
        services.clock = [] { return std::chrono::system_clock::now(); };
    if (!services.randomSeed)
        services.randomSeed = randomSeedBelow2To63;
    return services;
}

// The engine keeps the turbo probe's log in the same private folder as the worker's output.
QwenImageEngine::Settings withTemporaryFolder(QwenImageEngine::Settings settings,
                                              const WorkerStudioModel::Services &services)
{
    settings.temporaryFolder = services.paths.temporary;
    return settings;
}

} // namespace

// The engine's settings read m_services, which works because m_services is declared, and so
// initialized, before m_engine.
WorkerStudioModel::WorkerStudioModel(Services services, QwenImageEngine::Settings engineSettings,
                                     std::int64_t startSteps, QObject *parent)
    : QObject(parent), m_services(completed(std::move(services))),
      m_engine(std::make_shared<QwenImageEngine>(withTemporaryFolder(std::move(engineSettings), m_services))),
      m_relay(std::make_shared<MainThreadRelay<WorkerStudioModel>>(this)), m_steps(startSteps),
      m_state(QwenGenerationState::of(QwenGenerationState::Kind::idle))
{
    clearFailureOnChange(&WorkerStudioModel::promptChanged);
    clearFailureOnChange(&WorkerStudioModel::seedTextChanged);
    clearFailureOnChange(&WorkerStudioModel::stepsChanged);
}

// canGenerate() is pure virtual in this class, so the derived values are registered here, once the
// subclass exists, and not in the base constructor.
void WorkerStudioModel::finishConstruction()
{
    m_derived.add(
        this, [this] { return canGenerate(); }, &WorkerStudioModel::canGenerateChanged);
    m_derived.add(
        this, [this] { return hasImage(); }, &WorkerStudioModel::hasImageChanged);
    m_derived.add(
        this, [this] { return isBusy(); }, &WorkerStudioModel::isBusyChanged);
    forwardPropertyNotifications(this);
    connect(this, &WorkerStudioModel::changed, this, [this] { m_derived.update(); });
}

WorkerStudioModel::~WorkerStudioModel()
{
    // Nothing may reach this model any more. The stopped worker is waited for: a worker that
    // ignores the request to end is killed after the grace period by its runner, which must
    // still be there to do it, so quitting leaves no worker behind.
    m_relay->detach();
    m_workTask.request_stop();
    m_engine->cancel();
    m_background.waitForAll();
}

// Setting an equal value emits nothing, so a failure stays on show until an input really changes.
// The seed and step setters work the same way.
void WorkerStudioModel::setPrompt(const QString &prompt)
{
    if (m_prompt == prompt)
        return;
    m_prompt = prompt;
    emit promptChanged();
}

void WorkerStudioModel::setSeedText(const QString &seedText)
{
    if (m_seedText == seedText)
        return;
    m_seedText = seedText;
    emit seedTextChanged();
}

void WorkerStudioModel::setSteps(std::int64_t steps)
{
    if (m_steps == steps)
        return;
    m_steps = steps;
    emit stepsChanged();
}

void WorkerStudioModel::setIsPresentingError(bool presenting)
{
    if (m_isPresentingError == presenting)
        return;
    m_isPresentingError = presenting;
    emit isPresentingErrorChanged();
}

void WorkerStudioModel::setState(const QwenGenerationState &state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

// Only a failed state is reset, so editing an input during a render leaves its progress alone. The
// error message and the alert are not touched.
void WorkerStudioModel::clearFailure()
{
    if (m_state.kind == QwenGenerationState::Kind::failed)
        setState(QwenGenerationState::of(QwenGenerationState::Kind::idle));
}

// Two failures in a row with the same sentence emit this signal once; the alert reappears through
// isPresentingError, which generate() resets.
void WorkerStudioModel::setErrorMessage(const QString &message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void WorkerStudioModel::setCurrentImageData(std::optional<QByteArray> imageData)
{
    if (m_currentImageData == imageData)
        return;
    m_currentImageData = std::move(imageData);
    emit currentImageDataChanged();
}

// The hook is asked only when this model is idle, and a hook that was never installed counts as no
// other render.
bool WorkerStudioModel::isFreeToRender() const
{
    if (m_state.isBusy())
        return false;
    return !(m_otherGenerationIsBusy && m_otherGenerationIsBusy());
}

// Division drops the remainder: 17000000000 bytes give 15, and 17179869184 give 16.
std::int64_t WorkerStudioModel::memoryGB() const
{
    return m_services.hardwareProfile.physicalMemoryBytes / (std::int64_t(1) << 30);
}

QString WorkerStudioModel::workerOutputFolder(const QString &name) const
{
    // The engine creates the folder itself, private to this user; its parent is ours too.
    (void)ensurePrivateFolder(m_services.paths.temporary);
    return QDir(m_services.paths.temporary).filePath(name);
}

void WorkerStudioModel::generate()
{
    if (!canGenerate())
        return;
    setState(QwenGenerationState::of(QwenGenerationState::Kind::preparing));
    setIsPresentingError(false);
    m_workTask.request_stop();
    // A stop source cannot be reset once stop was requested, so each render gets a fresh one;
    // reusing the old one would start the render already cancelled.
    m_workTask = std::stop_source();
    const RenderId render = ++m_renderCount;
    // The number is current before the body is queued. A cancel() before the timer fires reaches
    // the token captured below, yet renderBody still runs and has to end through a finish
    // function.
    m_activeRender = render;
    // Started from the event loop, so that the caller sees the preparing state first.
    QTimer::singleShot(0, this, [this, render, stop = m_workTask.get_token()] { renderBody(render, stop); });
}

// The token tells the render's own code to stop, the engine call ends the worker. The state is
// left alone here; it changes when the render reaches a finish function.
void WorkerStudioModel::cancel()
{
    m_workTask.request_stop();
    stopWorker();
}

void WorkerStudioModel::stopWorker()
{
    // Only asks the worker to end (the engine kills it after a grace period), so the GUI thread
    // never waits; with no worker running it does nothing.
    m_engine->cancel();
}

void WorkerStudioModel::handleScenePhase(ScenePhase phase)
{
    if (phase == ScenePhase::background && m_state.isBusy())
        cancel();
}

// Has to run before the first denoising report, otherwise the first duration is measured from an
// earlier render's last report.
void WorkerStudioModel::startStepTiming()
{
    if (!m_stepDurations.empty()) {
        m_stepDurations.clear();
        emit stepDurationsChanged();
    }
    m_lastReport = now();
}

QwenImageEngine::PhaseHandler WorkerStudioModel::phaseHandler(RenderId render)
{
    // The handler holds the relay and not the model, so the engine may still call it after the
    // model is gone. The phase is copied because the posted call runs later.
    return [relay = m_relay, render](const QwenImageEngine::Phase &phase) {
        relay->post([render, phase](WorkerStudioModel &model) { model.applyPhase(render, phase); });
    };
}

void WorkerStudioModel::applyPhase(RenderId render, const QwenImageEngine::Phase &phase)
{
    // A report that arrives after its render ended (or from an older render) changes nothing.
    if (!isCurrent(render))
        return;
    using Kind = QwenImageEngine::Phase::Kind;
    using State = QwenGenerationState::Kind;
    switch (phase.kind) {
    case Kind::loading:
        // A loading report that comes during denoising is ignored, so the step progress does not
        // fall back to preparing.
        if (m_state.kind != State::generating)
            setState(QwenGenerationState::of(State::preparing));
        return;
    case Kind::encodingPrompt:
        setState(QwenGenerationState::of(State::encodingPrompt));
        return;
    case Kind::decoding:
        setState(QwenGenerationState::of(State::decoding));
        return;
    case Kind::saving:
        setState(QwenGenerationState::of(State::saving));
        return;
    case Kind::denoising: {
        const Timestamp reported = now();
        // Each duration is the gap since the previous report: timing started at 10.0 s with
        // reports at 12.5 s and 14.0 s gives 2.5 and 1.5. It is stored before the state changes,
        // so stateChanged listeners already find the new step's time.
        m_stepDurations.push_back(std::chrono::duration<double>(reported - m_lastReport).count());
        m_lastReport = reported;
        emit stepDurationsChanged();
        setState(QwenGenerationState::generating(phase.step, phase.total));
        return;
    }
    }
}

void WorkerStudioModel::saveRecord(RenderId render, QByteArray imageData, HistoryStore::Request request,
                                   std::function<void(const GenerationRecord &)> saved)
{
    // The write captures the store and its own data, never the model, because it runs on another
    // thread. `this` is used only in the continuation, which the relay delivers while the model
    // lives. cancel() does not interrupt a write under way.
    runOffThread(
        render,
        [store = m_services.historyStore, imageData = std::move(imageData), request = std::move(request)] {
            return store->save(imageData, request);
        },
        [this, render, saved = std::move(saved)](const Expected<GenerationRecord, HistoryError> &record) {
            if (!record)
                return finishFailed(render, message(record.error()));
            saved(*record);
        });
}

void WorkerStudioModel::notifyRecordSaved(const GenerationRecord &record)
{
    if (m_onRecordSaved)
        m_onRecordSaved(record);
}

void WorkerStudioModel::endRender(RenderId render)
{
    if (!isCurrent(render))
        return;
    // Cleared before the hook, so renderEnded() finds no current render and later reports of this
    // one are dropped.
    m_activeRender.reset();
    renderEnded();
}

// Like the other finish functions, it does nothing for a render that has already ended, so a
// second outcome cannot overwrite the first.
void WorkerStudioModel::finishCompleted(RenderId render)
{
    if (!isCurrent(render))
        return;
    setState(QwenGenerationState::of(QwenGenerationState::Kind::completed));
    endRender(render);
}

void WorkerStudioModel::finishCancelled(RenderId render)
{
    if (!isCurrent(render))
        return;
    setState(QwenGenerationState::of(QwenGenerationState::Kind::idle));
    endRender(render);
}

void WorkerStudioModel::finishFailed(RenderId render, const QString &sentence)
{
    if (!isCurrent(render))
        return;
    setState(QwenGenerationState::failed(sentence));
    // The sentence is set before the alert is raised, so the alert never opens with the previous
    // message.
    setErrorMessage(sentence);
    setIsPresentingError(true);
    endRender(render);
}

// A cancellation arrives either as a cancelled task or as the engine's own error kind; both end
// idle without an alert. engineFailure is null when the failure came from elsewhere, hence the
// check before reading its kind.
void WorkerStudioModel::finishFailure(RenderId render, const QwenFailure &failure)
{
    const QwenImageEngineError *engineFailure = engineError(failure);
    if (isTaskCancelled(failure) ||
        (engineFailure && engineFailure->kind == QwenImageEngineError::Kind::cancelled))
        return finishCancelled(render);
    finishFailed(render, message(failure));
}

void WorkerStudioModel::exportCurrentImage(const QString &proposedName)
{
    if (!m_currentImageData)
        return;
    // A value here is the sentence of a failed export. It goes to the alert only: the render state
    // stays as it was, since no render failed.
    if (const auto failure =
            exportImageFile(m_services.fileDialogs.get(), *m_currentImageData, proposedName)) {
        setErrorMessage(*failure);
        setIsPresentingError(true);
    }
}

} // namespace vm
