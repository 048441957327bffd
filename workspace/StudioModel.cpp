#include "workspace/StudioModel.h"

#include "core/HistoryStore.h"
#include "core/PictureFile.h"
#include "core/PromptAgeGuard.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/nebulith/PresetSettings.h"
#include "platform/Async.h"
#include "platform/FreeSpace.h"
#include "workspace/HistoryListModels.h"
#include "workspace/ImageExport.h"
#include "workspace/SessionModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <chrono>

namespace vm {

namespace {

bool isRunCancellation(const ImageEngineFailure &failure)
{
    return std::holds_alternative<TaskCancelled>(failure) ||
           isEngineError(failure, ImageGenerationEngineError::Kind::cancelled);
}

// The system's sentence for a file that is not there.
QString missingFileDescription()
{
    QFile missing(QStringLiteral("/nonexistent/\x01"));
    missing.open(QIODevice::ReadOnly);
    return missing.errorString();
}

// The largest history picture read into memory.
constexpr std::int64_t maximumHistoryPictureBytes = std::int64_t(256) << 20;

// The picture a history record names, for the Studio's canvas, or the sentence of why not.
// Blocks.
Expected<Picture, QString> readHistoryPicture(const QString &historyDirectory, const QString &fileName)
{
    if (!isPlainFileName(fileName))
        return unexpected(missingFileDescription());
    const QString path = QDir(historyDirectory).filePath(fileName);
    // Resolved through any link, the file must still lie directly in the history folder.
    const QString inside = QFileInfo(historyDirectory).canonicalFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (inside.isEmpty() || resolved.isEmpty() || QFileInfo(resolved).path() != inside)
        return unexpected(missingFileDescription());
    auto picture = readPicture(path, maximumHistoryPictureBytes, StudioModel::displayBound);
    if (!picture)
        return unexpected(message(picture.error()));
    return std::move(*picture);
}

using ImageSaveResult = decltype(std::declval<HistoryStore &>().save(QByteArray(), HistoryStore::Request()));

} // namespace

StudioModel::StudioModel(SessionModel &session, std::shared_ptr<ImageGenerationEngine> engine, Clock clock,
                         QObject *parent)
    : QObject(parent), m_session(session), m_clock(std::move(clock)), m_engine(std::move(engine))
{
    const std::int64_t canvas = m_session.hardwareProfile().memoryTier() > 0 ? 1024 : 512;
    setWidth(canvas);
    setHeight(canvas);
    // A failure's sentence describes the inputs it ran with: changing one of them clears it.
    for (auto input :
         {&StudioModel::selectedPresetChanged, &StudioModel::promptChanged,
          &StudioModel::negativePromptChanged, &StudioModel::stepsChanged, &StudioModel::guidanceChanged,
          &StudioModel::seedTextChanged, &StudioModel::widthChanged, &StudioModel::heightChanged})
        connect(this, input, this, [this] {
            if (m_workState.is<WorkState::Failed>())
                setWorkState(WorkState::idle());
        });
    // The run gate is built on the other workspaces' renders.
    connect(&m_session, &SessionModel::rendersChanged, this, &StudioModel::updateDerived);
    m_announcedCanGenerate = canGenerate();
    m_announcedStudioBusy = isStudioBusy();
}

StudioModel::~StudioModel()
{
    // Quitting must not leave an engine rendering: stop the Studio's work, let the engine
    // remove partial output, and wait for it to return.
    if (m_workTask)
        m_workTask->stop.request_stop();
    m_engine->cancel();
    m_background.waitForAll();
}

bool StudioModel::isRenderingElsewhere() const
{
    return m_session.renderingElsewhere(WorkspaceSection::studio).has_value();
}

bool StudioModel::isStudioBusy() const
{
    // A run or preparation counts from the moment it is asked for, so that a second request
    // in the same turn of the event loop cannot start a second one.
    const bool taskUnderWay = m_workTask && !m_workTask->finished && m_workTask->kind != Task::Kind::unload;
    return m_workState.isBusy() || taskUnderWay;
}

bool StudioModel::isCurrentWork(const std::shared_ptr<Task> &task) const
{
    return task && m_workTask == task && !task->finished;
}

std::shared_ptr<StudioModel::Task> StudioModel::startTask(Task::Kind kind)
{
    auto task = std::make_shared<Task>(Task{kind, {}, false});
    m_workTask = task;
    updateDerived();
    return task;
}

void StudioModel::endTask(const std::shared_ptr<Task> &task)
{
    task->finished = true;
    updateDerived();
}

void StudioModel::updateDerived()
{
    const auto announce = [this](bool &announced, bool now, Field field, void (StudioModel::*notify)()) {
        if (announced == now)
            return false;
        announced = now;
        emit(this->*notify)();
        emit changed(field);
        return true;
    };
    const bool busyChanged = announce(m_announcedStudioBusy, isStudioBusy(), Field::isStudioBusy,
                                      &StudioModel::isStudioBusyChanged);
    announce(m_announcedCanGenerate, canGenerate(), Field::canGenerate, &StudioModel::canGenerateChanged);
    // The other workspaces' gates are built on this one's render.
    if (busyChanged)
        m_session.renderStateChanged();
}

// ---- Studio ----

void StudioModel::applyPresetDefaults(ModelPreset preset)
{
    const PresetFacts &facts = presetFacts(preset);
    const std::int64_t canvas = facts.canvasFor(m_session.hardwareProfile().memoryTier());
    setSteps(facts.defaultSteps);
    setGuidance(facts.defaultGuidance);
    setWidth(canvas);
    setHeight(canvas);
}

void StudioModel::selectPreset(ModelPreset preset)
{
    if (preset == m_selectedPreset)
        return;
    cancel();
    setSelectedPreset(preset);
    applyPresetDefaults(preset);
    setWorkState(WorkState::idle());

    auto task = startTask(Task::Kind::unload);
    auto work = runOnOwnThread([engine = m_engine, stop = task->stop.get_token()] {
        if (!stop.stop_requested())
            engine->unload();
    });
    m_background.track(work);
    continueOn(work, this, [this, task] { endTask(task); });
}

void StudioModel::preparePreset(ModelPreset preset)
{
    if (isRenderingElsewhere())
        return;
    cancel();
    if (preset != m_selectedPreset) {
        setSelectedPreset(preset);
        applyPresetDefaults(preset);
    }

    auto task = startTask(Task::Kind::preparation);
    struct Outcome {
        bool cancelledBeforePreparing = false;
        Status<ImageEngineFailure> result = Ok{};
    };
    auto work = runOnOwnThread(
        [engine = m_engine, preset, progress = prepareReporter(task), stop = task->stop.get_token()] {
            // Unloaded first so that the preset is always loaded anew.
            engine->unload();
            if (stop.stop_requested())
                return Outcome{true, Ok{}};
            return Outcome{false, engine->prepare(preset, progress, stop)};
        });
    m_background.track(work);
    continueOn(work, this, [this, task, preset](const Outcome &outcome) {
        if (!isCurrentWork(task))
            return;
        endTask(task);
        if (outcome.cancelledBeforePreparing) {
            setWorkState(WorkState::idle());
        } else if (outcome.result) {
            setWorkState(WorkState::ready(preset));
        } else if (std::holds_alternative<TaskCancelled>(outcome.result.error())) {
            setWorkState(WorkState::idle());
        } else {
            // The engine's own `cancelled` here is a stopped download, which the user hears about.
            const QString text = message(outcome.result.error());
            setWorkState(WorkState::failed(text));
            m_session.showError(text);
        }
    });
}

std::function<void(const PrepareProgress &)> StudioModel::prepareReporter(const std::shared_ptr<Task> &task)
{
    // Called on the engine's thread: only hands the report to the GUI thread, where a report
    // of a run that is no longer the current one is dropped.
    return [relay = m_relay.relay(), task](const PrepareProgress &progress) {
        relay->post([task, progress](StudioModel &model) {
            if (model.isCurrentWork(task))
                model.setWorkState(progress.toWorkState());
        });
    };
}

bool StudioModel::canGenerate() const
{
    return !isStudioBusy() && !isRenderingElsewhere() && !m_prompt.trimmed().isEmpty() &&
           !PromptAgeGuard::matchedPattern(m_prompt);
}

GenerationRequest StudioModel::makeGenerationRequest() const
{
    return {m_prompt, m_negativePrompt, m_steps, m_guidance, m_seedText, m_width, m_height};
}

void StudioModel::generate()
{
    if (isStudioBusy() || isRenderingElsewhere())
        return;
    if (m_workTask)
        m_workTask->stop.request_stop();
    m_session.setIsPresentingError(false);
    auto task = startTask(Task::Kind::run);

    auto validated = makeGenerationRequest().validated(m_selectedPreset);
    if (!validated) {
        finishRun(task, message(validated.error()), false);
        return;
    }
    const ValidatedGenerationRequest request = std::move(validated.value());
    if (m_workState == WorkState::ready(m_selectedPreset)) {
        generateWith(task, request);
        return;
    }
    auto work =
        runOnOwnThread([engine = m_engine, preset = request.preset, progress = prepareReporter(task),
                        stop = task->stop.get_token()] { return engine->prepare(preset, progress, stop); });
    m_background.track(work);
    continueOn(work, this, [this, task, request](const Status<ImageEngineFailure> &prepared) {
        if (!isCurrentWork(task))
            return;
        if (!prepared) {
            finishRun(task, message(prepared.error()), isRunCancellation(prepared.error()));
            return;
        }
        setWorkState(WorkState::ready(request.preset));
        generateWith(task, request);
    });
}

void StudioModel::generateWith(const std::shared_ptr<Task> &task, const ValidatedGenerationRequest &request)
{
    setWorkState(WorkState::generating(0, request.steps));
    setStepDurations({});
    setGenerationStartedAt(now());
    // The time of the last reported step, touched on the GUI thread only.
    auto lastStep = std::make_shared<Timestamp>(now());

    StepProgressHandler progress = [relay = m_relay.relay(), clock = m_clock, task,
                                    lastStep](std::int64_t step, std::int64_t total) {
        const Timestamp reportedAt = clock();
        relay->post([task, lastStep, reportedAt, step, total](StudioModel &model) {
            if (!model.isCurrentWork(task))
                return;
            const std::chrono::duration<double> duration = reportedAt - *lastStep;
            *lastStep = reportedAt;
            std::vector<double> durations = model.m_stepDurations;
            durations.push_back(duration.count());
            model.setStepDurations(durations);
            model.setWorkState(WorkState::generating(step, total));
        });
    };
    auto work = runOnOwnThread([engine = m_engine, request, progress, stop = task->stop.get_token()] {
        return engine->generate(request, progress, stop);
    });
    m_background.track(work);
    continueOn(work, this, [this, task, request](const Expected<QByteArray, ImageEngineFailure> &generated) {
        if (!isCurrentWork(task))
            return;
        if (!generated) {
            finishRun(task, message(generated.error()), isRunCancellation(generated.error()));
            return;
        }
        if (task->stop.stop_requested()) {
            finishRun(task, {}, true);
            return;
        }
        // Past this check a cancel no longer stops the run: the image is saved and shown.
        const QByteArray png = generated.value();
        // The picture for the canvas is decoded with the save, off the GUI thread.
        auto saving = runInBackground([store = m_session.sharedHistoryStore(), png, request] {
            const auto shown = decodePicture(png, QString(), displayBound);
            return std::pair(store->save(png, HistoryStore::Request::from(request)),
                             shown ? shown->image : QImage());
        });
        m_background.track(saving);
        continueOn(saving, this, [this, task, png](const std::pair<ImageSaveResult, QImage> &done) {
            const ImageSaveResult &saved = done.first;
            const bool stillShown = m_workTask == task || !m_workTask;
            if (!saved) {
                if (isCurrentWork(task))
                    finishRun(task, message(saved.error()), false);
                return;
            }
            endTask(task);
            // A newer run or preset change owns the Studio's state; the image still joins
            // the history, where its files are.
            if (stillShown) {
                setCurrentImage(png, done.second);
                setCurrentRecord(saved.value());
            }
            m_session.insertSavedRecord(saved.value());
            if (stillShown)
                setWorkState(WorkState::ready(m_selectedPreset));
        });
    });
}

void StudioModel::finishRun(const std::shared_ptr<Task> &task, const QString &text, bool cancelled)
{
    endTask(task);
    if (cancelled) {
        setWorkState(WorkState::idle());
        return;
    }
    setWorkState(WorkState::failed(text));
    m_session.showError(text);
}

std::optional<std::int64_t> StudioModel::presetBytesOnDisk(ModelPreset preset) const
{
    const auto found = m_presetsOnDisk.find(preset);
    return found == m_presetsOnDisk.end() ? std::nullopt : std::optional(found->second);
}

void StudioModel::measurePresetsOnDisk()
{
    auto work = runInBackground([downloads = m_session.paths().hubDownloadFolder()] {
        std::map<ModelPreset, std::int64_t> sizes;
        for (const ModelPreset preset : allModelPresets()) {
            const std::string_view id = nebulith::presetSettings(preset).repositoryId;
            const std::int64_t bytes =
                bytesOnDisk(downloads + u'/' + QString::fromUtf8(id.data(), qsizetype(id.size())));
            if (bytes > 0)
                sizes[preset] = bytes;
        }
        return sizes;
    });
    m_background.track(work);
    continueOn(work, this, [this](const std::map<ModelPreset, std::int64_t> &sizes) {
        if (sizes == m_presetsOnDisk)
            return;
        m_presetsOnDisk = sizes;
        emit presetsOnDiskChanged();
    });
}

void StudioModel::cancel()
{
    if (m_workTask) {
        m_workTask->stop.request_stop();
        m_workTask->finished = true;
        m_workTask.reset();
        updateDerived();
    }
    // Only sets the engine's flag, so it is safe on this thread and takes effect before any
    // later preparation makes a fresh flag.
    m_engine->cancel();
    setWorkState(WorkState::idle());
}

// ---- History ----

void StudioModel::openRecord(const GenerationRecord &record)
{
    // Read, checked and decoded off the GUI thread: a history picture may be huge, or no
    // regular file at all.
    const std::uint64_t open = ++m_lastOpenedRecord;
    auto reading = runInBackground([folder = m_session.historyDirectory(), name = record.imageFilename] {
        return readHistoryPicture(folder, name);
    });
    m_background.track(reading);
    continueOn(reading, this, [this, open, record](const Expected<Picture, QString> &read) {
        if (open != m_lastOpenedRecord)
            return;
        if (!read) {
            m_session.showError(read.error());
            return;
        }
        setCurrentImage(read->bytes, read->image);
        setCurrentRecord(record);
        m_session.setSelection(WorkspaceSection::studio);
    });
}

void StudioModel::exportImage()
{
    if (!m_currentImageData)
        return;
    if (const auto failure =
            exportImageFile(m_session.fileDialogs(), *m_currentImageData, QStringLiteral("Generation.png")))
        m_session.showError(*failure);
}

} // namespace vm
