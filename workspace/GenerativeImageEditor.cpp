/*
 * Loads a source picture in the background, edits it by prompt with the engine on a separate
 * thread, and keeps the result for display and export. Loads and runs are numbered, so that late
 * answers from replaced ones are recognised and dropped. The worker reaches the editor through
 * m_relay, and each posted call is checked against the current run before it acts. A new source or
 * another preset cancels the run and clears the result. Values computed from several fields are
 * refreshed through m_derived.
 */
#include "workspace/GenerativeImageEditor.h"

#include "core/PictureFile.h"
#include "core/PromptAgeGuard.h"
#include "core/SeedText.h"
#include "diffusion/MLXImageEditingEngine.h"
#include "platform/Async.h"
#include "platform/FileDialogs.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QSignalBlocker>

namespace vm {

namespace {

bool refusedByAgeGuard(const QString &text)
{
    return PromptAgeGuard::matchedPattern(text).has_value();
}

// The edited picture, as the screen shows it; the PNG bytes stay whole for the export.
QImage decodeImage(const QByteArray &bytes)
{
    // Bytes that cannot be decoded give a null image. displayedImage() then shows the source,
    // while the bytes can still be exported.
    const auto decoded = decodePicture(bytes, QString(), GenerativeImageEditor::displayBound);
    return decoded ? decoded->image : QImage();
}

// A cancellation can arrive as TaskCancelled or as an engine error of kind cancelled. Both must be
// recognised here, or a run the user stopped would end with a failure message.
bool endsAsCancellation(const ImageEngineFailure &failure)
{
    return std::holds_alternative<TaskCancelled>(failure) ||
           isEngineError(failure, ImageGenerationEngineError::Kind::cancelled);
}

} // namespace

GenerativeImageEditor::GenerativeImageEditor(const MacHardwareProfile &hardwareProfile,
                                             std::shared_ptr<FileDialogs> fileDialogs, QObject *parent)
    : GenerativeImageEditor(std::make_shared<MLXImageEditingEngine>(hardwareProfile), std::move(fileDialogs),
                            parent)
{
}

// Takes any engine, while the constructor above builds the MLX one from the hardware profile.
GenerativeImageEditor::GenerativeImageEditor(std::shared_ptr<ImageEditingEngine> engine,
                                             std::shared_ptr<FileDialogs> fileDialogs, QObject *parent)
    : QObject(parent), m_engine(std::move(engine)), m_fileDialogs(std::move(fileDialogs)),
      m_relay(std::make_shared<MainThreadRelay<GenerativeImageEditor>>(this))
{
    using E = GenerativeImageEditor;
    m_derived.add(
        this, [this] { return isBusy(); }, &E::isBusyChanged);
    m_derived.add(
        this, [this] { return canGenerate(); }, &E::canGenerateChanged);
    m_derived.add(
        this, [this] { return hasOutput(); }, &E::hasOutputChanged);
    m_derived.add(
        this, [this] { return displayedImage(); }, &E::displayedImageChanged);
    m_derived.add(
        this, [this] { return sourceSizeText(); }, &E::sourceSizeTextChanged);
    m_derived.add(
        this, [this] { return statusText(); }, &E::statusTextChanged);
    forwardPropertyNotifications(this);
    // Derived values are recomputed on changed(). Setting or resetting m_run emits no signal of
    // its own, so the methods that do it call m_derived.update() themselves.
    connect(this, &E::changed, this, [this] { m_derived.update(); });
}

GenerativeImageEditor::~GenerativeImageEditor()
{
    // Nobody may hear from an editor that is going away: its screen may be half gone already.
    m_relay->detach();
    // cancel() can change the state and the derived values; the blocker keeps the signals of those
    // changes from going out.
    const QSignalBlocker silence(this);
    // Asks a run to stop without waiting for it here. The work shares ownership of the engine and
    // holds the relay weakly, so it needs nothing that belongs to the editor.
    cancel();
}

// Stores and announces a value only when it differs, so a control that writes back what it was
// just told does not start a loop.
template <typename T>
void GenerativeImageEditor::assign(T &field, const T &value, void (GenerativeImageEditor::*notify)())
{
    if (field == value)
        return;
    field = value;
    emit(this->*notify)();
}

void GenerativeImageEditor::setPrompt(const QString &prompt)
{
    assign(m_prompt, prompt, &GenerativeImageEditor::promptChanged);
}

void GenerativeImageEditor::setNegativePrompt(const QString &negativePrompt)
{
    assign(m_negativePrompt, negativePrompt, &GenerativeImageEditor::negativePromptChanged);
}

void GenerativeImageEditor::setStrength(double strength)
{
    assign(m_strength, strength, &GenerativeImageEditor::strengthChanged);
}

void GenerativeImageEditor::setSeedText(const QString &seedText)
{
    assign(m_seedText, seedText, &GenerativeImageEditor::seedTextChanged);
}

void GenerativeImageEditor::setCompareOriginal(bool compare)
{
    assign(m_compareOriginal, compare, &GenerativeImageEditor::compareOriginalChanged);
}

void GenerativeImageEditor::setState(const State &state)
{
    assign(m_state, state, &GenerativeImageEditor::stateChanged);
}

void GenerativeImageEditor::setSource(const QUrl &url, const Picture &picture)
{
    // The same file read again is the same source.
    if (m_sourceURL == url && m_sourceData == picture.bytes)
        return;
    m_sourceImage = picture.image;
    m_sourceSize = picture.fullSize;
    m_sourceURL = url;
    m_sourceData = picture.bytes;
    // Drops only the last suffix: "cat.final.jpg" gives "cat.final", from which exportEdit()
    // builds its proposed name.
    m_fileName = QFileInfo(url.toLocalFile()).completeBaseName();
    // One signal for all five fields, sent when they are all set, so no listener sees the new
    // picture with the old address.
    emit sourceChanged();
}

void GenerativeImageEditor::setOutput(const std::optional<QByteArray> &data, const QImage &image)
{
    // The bytes alone decide, as the image is decoded from them. Clearing an output that is
    // already empty announces nothing.
    if (m_outputData == data)
        return;
    // The picture goes first, so that whoever hears of the new bytes finds it.
    m_outputImage = image;
    m_outputData = data;
    emit outputChanged();
}

QImage GenerativeImageEditor::displayedImage() const
{
    // The source is shown while comparing, before there is a result, and when the result could not
    // be decoded.
    if (!m_compareOriginal && m_outputData && !m_outputImage.isNull())
        return m_outputImage;
    return m_sourceImage;
}

bool GenerativeImageEditor::canGenerate() const
{
    return m_sourceURL && !trimmedText(m_prompt).isEmpty() && !refusedByAgeGuard(m_prompt) && !isBusy();
}

QString GenerativeImageEditor::sourceSizeText() const
{
    if (m_sourceImage.isNull())
        return tr("No image");
    // Gives the full size from the file, not that of the held image, which was read with
    // displayBound.
    return QStringLiteral("%1 × %2").arg(m_sourceSize.width()).arg(m_sourceSize.height());
}

QString GenerativeImageEditor::statusText() const
{
    // Only idle goes on to the hints below. A failure or "ready" message therefore stays while the
    // prompt is edited, until a load, a run or another preset changes the state.
    switch (m_state.kind) {
    case State::Kind::downloading:
        return tr("Downloading %1").arg(displayName(m_selectedPreset));
    case State::Kind::loading:
        return tr("Loading model into memory");
    case State::Kind::editing:
        return tr("Creating edit · step %1 of %2").arg(m_state.step).arg(m_state.total);
    case State::Kind::failed:
        return m_state.message;
    case State::Kind::ready:
        return tr("AI edit ready");
    case State::Kind::idle:
        break;
    }
    if (!m_sourceURL)
        return tr("Choose an image to begin");
    if (refusedByAgeGuard(m_prompt))
        return message(PromptAgeGuardError::underageDescribed);
    return tr("Describe the change you want");
}

void GenerativeImageEditor::openImage()
{
    if (!m_fileDialogs)
        return;
    const auto chosen = m_fileDialogs->openFile(
        {FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::tiff, FileKind::webp});
    if (chosen)
        loadImage(QUrl::fromLocalFile(*chosen));
}

// True means only that reading has begun; the outcome follows with sourceLoadFinished. A file
// refused here returns false and sends no such signal.
bool GenerativeImageEditor::loadImage(const QUrl &url)
{
    // Only a picture in a local regular file: a device, a pipe or a folder would never finish
    // reading, and a remote location is not ours to fetch. What the first bytes already show
    // to be no picture is refused here; a damaged or oversized one, once decoded.
    if (!url.isLocalFile()) {
        refuseSource(tr("Only pictures on this computer can be opened."));
        return false;
    }
    const QString path = url.toLocalFile();
    if (const std::optional<PictureError> refused = quickPictureCheck(path, maxSourceBytes)) {
        refuseSource(message(*refused));
        return false;
    }
    // Counted after the quick checks, so a file refused by them does not replace a load still
    // being read.
    const quint64 load = ++m_lastLoad;
    const auto reading = runInBackground([path] { return readPicture(path, maxSourceBytes, displayBound); });
    continueOn(reading, this, [this, load, url](const Expected<Picture, PictureError> &read) {
        finishLoad(load, url, read);
    });
    return true;
}

void GenerativeImageEditor::refuseSource(const QString &sentence)
{
    // Said on the status line; an edit under way is left to run and report.
    if (!isBusy())
        setState(State::failed(sentence));
}

void GenerativeImageEditor::finishLoad(quint64 load, const QUrl &url,
                                       const Expected<Picture, PictureError> &read)
{
    // A later load wins, whichever decode ends first.
    if (load != m_lastLoad) {
        // With loads 1 and 2 started, m_lastLoad is 2 and load 1 ends here. It still reports
        // false, so that whoever waits for that address gets an answer.
        emit sourceLoadFinished(url, false);
        return;
    }
    if (!read) {
        refuseSource(message(read.error()));
        emit sourceLoadFinished(url, false);
        return;
    }
    // The run is cancelled only once the new picture has been read; an unreadable file leaves the
    // source, the result and a running edit as they were.
    cancel();
    // The source before the result goes, so that the picture shown moves to it in one step.
    setSource(url, *read);
    setOutput(std::nullopt, QImage());
    // Left on, the comparison would hide the next result behind the source.
    setCompareOriginal(false);
    setState(State::idle());
    emit sourceLoadFinished(url, true);
}

void GenerativeImageEditor::selectPreset(ModelPreset preset)
{
    // Choosing the current preset again does nothing, so it neither stops a run nor clears the
    // result.
    if (!isSDXLClass(preset) || preset == m_selectedPreset)
        return;
    // Cancelled before the preset changes, because statusText() names the selected preset:
    // otherwise a download of the old model would be shown under the new name.
    cancel();
    m_selectedPreset = preset;
    emit selectedPresetChanged();
    setOutput(std::nullopt, QImage());
    setState(State::idle());
}

void GenerativeImageEditor::generate()
{
    if (!canGenerate() || !m_sourceURL)
        return;
    const std::optional<std::uint64_t> typed = parseDecimalSeed(trimmedText(m_seedText));
    // "42" is used as 42; an empty or unreadable text gets a random seed.
    const std::uint64_t seed = typed ? *typed : secureRandomSeed();

    ImageEditRequest request;
    request.sourceURL = *m_sourceURL;
    request.prompt = trimmedText(m_prompt);
    request.negativePrompt = trimmedText(m_negativePrompt);
    request.strength = float(m_strength);
    // Steps, guidance and the largest edge come from the preset; of the numbers, the user sets
    // just the strength and the seed.
    const PresetFacts &facts = presetFacts(m_selectedPreset);
    request.steps = facts.editSteps;
    request.guidance = facts.editGuidance;
    request.seed = seed;
    request.maximumEdge = facts.editMaximumEdge;
    request.preset = m_selectedPreset;

    m_run = std::make_unique<Run>();
    // m_lastRun only goes up, so a call still queued from run 1 cannot pass for one of run 2.
    m_run->id = ++m_lastRun;
    m_derived.update();
    // Shows the seed in use, a drawn one included, so the edit can be repeated. The next run reads
    // this text too and keeps the seed until the field is changed or cleared.
    setSeedText(QString::number(seed));
    setOutput(std::nullopt, QImage());
    setCompareOriginal(false);
    runEdit(request);
}

void GenerativeImageEditor::runEdit(const ImageEditRequest &request)
{
    // The id and the stop token are copied now, since cancel() may reset m_run while the work goes
    // on.
    const quint64 run = m_run->id;
    const std::stop_token stop = m_run->stop.get_token();
    std::weak_ptr<MainThreadRelay<GenerativeImageEditor>> weakRelay = m_relay;
    // The run is checked when the call is carried out, not when it is posted. A call already
    // waiting when the run is cancelled is therefore dropped too.
    auto post = [weakRelay, run](std::function<void(GenerativeImageEditor &)> call) {
        if (const auto relay = weakRelay.lock())
            relay->post([run, call = std::move(call)](GenerativeImageEditor &editor) {
                if (editor.isCurrent(run))
                    call(editor);
            });
    };
    // Preparing may download a model and editing takes long: a thread of its own, never one the
    // short work of the program needs.
    (void)runOnOwnThread([engine = m_engine, request, stop, post, run] {
        auto ended = [post, run](const std::optional<State> &state) {
            post([run, state](GenerativeImageEditor &editor) { editor.endRun(run, state); });
        };
        // Holding `ended` by reference is sound because both lambdas live in this work function
        // and `failure` is called only inside it.
        auto failure = [&ended](const ImageEngineFailure &error) {
            ended(endsAsCancellation(error) ? State::idle() : State::failed(message(error)));
        };
        const auto prepared = engine->prepare(
            request.preset,
            [post](const PrepareProgress &progress) {
                // Whatever is not Downloading is read as Loading, so a further kind of progress
                // would need a branch of its own here.
                const State state =
                    progress.is<PrepareProgress::Downloading>()
                        ? State::downloading(progress.as<PrepareProgress::Downloading>()->progress)
                        : State::loading(progress.as<PrepareProgress::Loading>()->progress);
                post([state](GenerativeImageEditor &editor) { editor.setState(state); });
            },
            stop);
        if (!prepared)
            return failure(prepared.error());
        // Preparing can succeed although a stop was requested meanwhile; the edit must not start
        // then.
        if (stop.stop_requested())
            return ended(State::idle());
        // Shows step 0 with the expected total until the engine reports its first step.
        const State start = State::editing(0, request.reportedTotalSteps());
        post([start](GenerativeImageEditor &editor) { editor.setState(start); });
        const auto edited = engine->edit(
            request,
            [post](std::int64_t step, std::int64_t total) {
                post([step, total](GenerativeImageEditor &editor) {
                    editor.setState(State::editing(step, total));
                });
            },
            stop);
        if (!edited)
            return failure(edited.error());
        if (stop.stop_requested())
            return ended(State::idle());
        const QByteArray png = *edited;
        // Decoded on this thread, so that a large picture does not hold up the screen.
        const QImage image = decodeImage(png);
        // Result and end travel in one call, so no cancellation can be handled between two posts.
        // The output is set first, so whoever hears "ready" finds the picture.
        post([run, png, image](GenerativeImageEditor &editor) {
            editor.setOutput(png, image);
            editor.endRun(run, State::ready());
        });
    });
}

void GenerativeImageEditor::endRun(quint64 run, const std::optional<State> &state)
{
    // Checked again although post() has done so: setOutput() emits signals just before this call,
    // and a listener may have cancelled the run.
    if (!isCurrent(run))
        return;
    // The run is gone before the final state is announced, so a listener to that state finds no
    // run under way.
    m_run.reset();
    m_derived.update();
    if (state)
        setState(*state);
}

void GenerativeImageEditor::cancel()
{
    // The engine's flag reaches a step under way; the token, work not yet started.
    const bool running = m_run != nullptr;
    if (running) {
        m_run->stop.request_stop();
        m_run.reset();
        m_engine->cancel();
    }
    if (running)
        m_derived.update();
    // Calls posted by the cancelled run are now dropped, so its busy state has to be cleared here.
    // A ready or failed state is kept.
    if (m_state.isBusy())
        setState(State::idle());
}

void GenerativeImageEditor::exportEdit()
{
    if (!m_outputData || !m_fileDialogs)
        return;
    // A source named "cat" proposes "cat-ai-edit.png"; without a name it is "AI Edit.png".
    const QString proposed =
        (m_fileName.isEmpty() ? QStringLiteral("AI Edit") : m_fileName + QStringLiteral("-ai-edit")) +
        QStringLiteral(".png");
    const auto destination = m_fileDialogs->saveFile({FileKind::png}, proposed);
    if (!destination)
        return;
    QSaveFile file(*destination);
    // QSaveFile puts the new file in place at commit(). A failed open or a short write skips that
    // step, and an existing file stays as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(*m_outputData) == m_outputData->size() && file.commit())
        return;
    // Only the state changes; the result is kept, so the export can be tried again elsewhere.
    setState(State::failed(tr("The edit could not be saved: %1").arg(file.errorString())));
}

} // namespace vm
