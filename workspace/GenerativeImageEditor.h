#pragma once

#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"
#include "core/PictureFile.h"
#include "diffusion/ImageEditingEngine.h"
#include "platform/MainThreadRelay.h"
#include "platform/Observable.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace vm {

class FileDialogs;

// The model of the Image Edit workspace: one source picture, the settings of one image-to-image
// edit, its result and the work state, on an editing engine of its own. Lives on the GUI thread
// and belongs to the screen that shows it; nothing else reads it, and a result leaves only
// through exportEdit(). Each field is a property whose signal fires once per real change; the
// source (its location, bytes, picture and file name) changes as one and says so once, and so
// does the result. The values the screen derives from several fields (the run gate, busy, the
// status line, the picture shown) are properties announced when they differ. changed() follows
// every one of these signals.
//
// Sources are local regular files of at most maxSourceBytes whose header names an image format;
// they are read and decoded off the GUI thread. One edit runs at a time: from generate() until
// the run has ended the editor counts as busy, and every report of a run that is no longer the
// current one (cancelled, replaced) is dropped. Destroying the editor stops its run; reports that
// arrive afterwards go nowhere.
class GenerativeImageEditor : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QUrl> sourceURL READ sourceURL NOTIFY sourceChanged)
    Q_PROPERTY(std::optional<QByteArray> sourceData READ sourceData NOTIFY sourceChanged)
    Q_PROPERTY(QImage sourceImage READ sourceImage NOTIFY sourceChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY sourceChanged)
    Q_PROPERTY(std::optional<QByteArray> outputData READ outputData NOTIFY outputChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(
        QString negativePrompt READ negativePrompt WRITE setNegativePrompt NOTIFY negativePromptChanged)
    Q_PROPERTY(double strength READ strength WRITE setStrength NOTIFY strengthChanged)
    Q_PROPERTY(
        vm::ModelPreset selectedPreset READ selectedPreset WRITE selectPreset NOTIFY selectedPresetChanged)
    Q_PROPERTY(QString seedText READ seedText WRITE setSeedText NOTIFY seedTextChanged)
    Q_PROPERTY(
        bool compareOriginal READ compareOriginal WRITE setCompareOriginal NOTIFY compareOriginalChanged)
    Q_PROPERTY(vm::GenerativeImageEditor::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY canGenerateChanged)
    Q_PROPERTY(bool hasOutput READ hasOutput NOTIFY hasOutputChanged)
    Q_PROPERTY(QImage displayedImage READ displayedImage NOTIFY displayedImageChanged)
    Q_PROPERTY(QString sourceSizeText READ sourceSizeText NOTIFY sourceSizeTextChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)

public:
    struct State {
        enum class Kind { downloading, loading, editing, failed, idle, ready };
        Kind kind = Kind::idle;
        double fraction = 0;    // downloading, loading
        std::int64_t step = 0;  // editing
        std::int64_t total = 0; // editing
        QString message;        // failed

        static State downloading(double fraction) { return {Kind::downloading, fraction, 0, 0, {}}; }
        static State loading(double fraction) { return {Kind::loading, fraction, 0, 0, {}}; }
        static State editing(std::int64_t step, std::int64_t total)
        {
            return {Kind::editing, 0, step, total, {}};
        }
        static State failed(QString message) { return {Kind::failed, 0, 0, 0, std::move(message)}; }
        static State idle() { return {}; }
        static State ready() { return {Kind::ready, 0, 0, 0, {}}; }

        bool isBusy() const
        {
            return kind == Kind::downloading || kind == Kind::loading || kind == Kind::editing;
        }
        bool operator==(const State &) const = default;
    };

    static constexpr std::int64_t maxSourceBytes = std::int64_t(256) << 20;
    // Pictures are held scaled to fit this for the screen; the source's bytes stay whole.
    static constexpr QSize displayBound{2560, 2560};
    static inline const QString defaultNegativePrompt =
        QStringLiteral("blurry, distorted, low quality, artifacts");

    // The application's editor: the in-process editing engine for this machine.
    GenerativeImageEditor(const MacHardwareProfile &hardwareProfile, std::shared_ptr<FileDialogs> fileDialogs,
                          QObject *parent = nullptr);
    GenerativeImageEditor(std::shared_ptr<ImageEditingEngine> engine,
                          std::shared_ptr<FileDialogs> fileDialogs, QObject *parent = nullptr);
    ~GenerativeImageEditor() override;

    const std::optional<QUrl> &sourceURL() const { return m_sourceURL; }
    const std::optional<QByteArray> &sourceData() const { return m_sourceData; }
    const std::optional<QByteArray> &outputData() const { return m_outputData; }
    const QString &fileName() const { return m_fileName; }
    const QString &prompt() const { return m_prompt; }
    void setPrompt(const QString &prompt);
    const QString &negativePrompt() const { return m_negativePrompt; }
    void setNegativePrompt(const QString &negativePrompt);
    double strength() const { return m_strength; }
    void setStrength(double strength);
    ModelPreset selectedPreset() const { return m_selectedPreset; }
    const QString &seedText() const { return m_seedText; }
    void setSeedText(const QString &seedText);
    bool compareOriginal() const { return m_compareOriginal; }
    void setCompareOriginal(bool compare);
    const State &state() const { return m_state; }

    // The result unless the comparison is on, else the source; null when neither decodes.
    QImage displayedImage() const;
    QImage sourceImage() const { return m_sourceImage; }
    // Busy: the state says so, or a run was started and has not ended.
    bool isBusy() const { return m_state.isBusy() || m_run != nullptr; }
    bool canGenerate() const;
    // There is a result to show and to export.
    bool hasOutput() const { return m_outputData.has_value(); }
    QString sourceSizeText() const;
    QString statusText() const;

    // Asks the panel for an image and loads it.
    void openImage();
    // Starts making the file the source. False, with the source unchanged and the reason on
    // the status line, unless it is a local regular file within the size limit whose content
    // starts as a known picture format; the read and decode then run in the background, and
    // sourceLoadFinished() tells how they ended (a picture that does not decode, or is too
    // large, is refused with its reason the same way).
    bool loadImage(const QUrl &url);
    void selectPreset(ModelPreset preset);
    void generate();
    void cancel();
    void exportEdit();

signals:
    void sourceChanged();
    void outputChanged();
    void promptChanged();
    void negativePromptChanged();
    void strengthChanged();
    void selectedPresetChanged();
    void seedTextChanged();
    void compareOriginalChanged();
    void stateChanged();
    void isBusyChanged();
    void canGenerateChanged();
    void hasOutputChanged();
    void displayedImageChanged();
    void sourceSizeTextChanged();
    void statusTextChanged();
    // After any property changed, following its own signal.
    void changed();
    // A load started by loadImage() ended: the file became the source, or it did not decode.
    void sourceLoadFinished(const QUrl &url, bool loaded);

private:
    struct Run {
        quint64 id = 0;
        std::stop_source stop;
    };
    template <typename T> void assign(T &field, const T &value, void (GenerativeImageEditor::*notify)());
    void setState(const State &state);
    void setSource(const QUrl &url, const Picture &picture);
    void setOutput(const std::optional<QByteArray> &data, const QImage &image);
    void finishLoad(quint64 load, const QUrl &url, const Expected<Picture, PictureError> &read);
    void refuseSource(const QString &sentence);
    void runEdit(const ImageEditRequest &request);
    // Applies a report of a run only while that run is the current one.
    bool isCurrent(quint64 run) const { return m_run && m_run->id == run; }
    void endRun(quint64 run, const std::optional<State> &state);

    std::shared_ptr<ImageEditingEngine> m_engine;
    std::shared_ptr<FileDialogs> m_fileDialogs;
    std::shared_ptr<MainThreadRelay<GenerativeImageEditor>> m_relay;

    std::optional<QUrl> m_sourceURL;
    std::optional<QByteArray> m_sourceData;
    std::optional<QByteArray> m_outputData;
    QString m_fileName;
    QString m_prompt;
    QString m_negativePrompt = defaultNegativePrompt;
    double m_strength = 0.55;
    ModelPreset m_selectedPreset = ModelPreset::sdxlTurbo;
    QString m_seedText;
    bool m_compareOriginal = false;
    State m_state;

    QImage m_sourceImage;
    QSize m_sourceSize;
    QImage m_outputImage;
    std::unique_ptr<Run> m_run;
    quint64 m_lastRun = 0;
    quint64 m_lastLoad = 0;
    DerivedValues m_derived;
};

} // namespace vm
