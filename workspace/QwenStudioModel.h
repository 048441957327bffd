#pragma once

// QwenStudioModel: the Qwen workspace. It holds what the Qwen screen shows and edits, decides
// whether a render may start (canGenerate), and runs one Qwen Image 2.1 render at a time through
// its own worker engine, saving the image and its record into the shared image history.
//
// The composition root (shell/Session) creates one, keeps it for the life of the application, and installs
// the two hooks of WorkerStudioModel (onRecordSaved, otherGenerationIsBusy) right after creating it. The Fast
// DiT model is given this model's library, whose installed worker it also runs.
//
// Remembered in the user defaults, written on every assignment (also of an unchanged value) and
// read once here: "QwenImage21.FastDecode" (absent or not a boolean reads true) and
// "QwenImage21.SelectedVariant" (absent or unknown: chosen by the machine's memory, and then not
// written until the user assigns a variant).

#include "core/FastImageTypes.h"
#include "core/QwenModes.h"
#include "workers/qwen/QwenImageLibrary.h"
#include "workspace/WorkerStudioModel.h"

#include <QStringList>

#include <memory>

namespace vm {

// The memory estimate of a Qwen render: the rating, the estimated need and this machine's usable
// memory, both in units of 2^30 bytes.
struct QwenMemoryEstimate {
    MemoryFitRating rating = MemoryFitRating::fits;
    double needGB = 0;
    double availableGB = 0;

    bool operator==(const QwenMemoryEstimate &) const = default;
};

// Rates a need against whole GiB of memory: exceeds when memory − 2.5 is below the need, tight
// when memory − 4.5 is, else fits.
MemoryFitRating rateMemoryNeed(double needGB, double availableGB);

// The settings keys of the Qwen workspace.
inline constexpr const char *qwenFastDecodeKey = "QwenImage21.FastDecode";
inline constexpr const char *qwenSelectedVariantKey = "QwenImage21.SelectedVariant";

// The weight precision a machine starts with: q8_0 from 32 GiB, q6K from 24 GiB, else q4K.
QwenImageVariant variantForMemory(std::int64_t physicalMemoryBytes);
// The square canvas side of a profile: 768, 1024, and 2048 for quality from 32 GiB (else 1024).
std::int64_t canvasSide(QwenImageProfile profile, std::int64_t physicalMemoryBytes);

class QwenStudioModel : public WorkerStudioModel {
    Q_OBJECT
    Q_PROPERTY(
        QString negativePrompt READ negativePrompt WRITE setNegativePrompt NOTIFY negativePromptChanged)
    Q_PROPERTY(float guidance READ guidance WRITE setGuidance NOTIFY guidanceChanged)
    Q_PROPERTY(vm::QwenGenerationMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(vm::QwenImageProfile profile READ profile WRITE setProfile NOTIFY profileChanged)
    Q_PROPERTY(QStringList referenceImageURLs READ referenceImageURLs NOTIFY referenceImageURLsChanged)
    Q_PROPERTY(bool transparentBackground READ transparentBackground WRITE setTransparentBackground NOTIFY
                   transparentBackgroundChanged)
    Q_PROPERTY(bool fastDecode READ fastDecode WRITE setFastDecode NOTIFY fastDecodeChanged)
    Q_PROPERTY(vm::QwenImageVariant selectedVariant READ selectedVariant WRITE setSelectedVariant NOTIFY
                   selectedVariantChanged)
    Q_PROPERTY(std::optional<vm::QwenImageGenerationResult> currentResult READ currentResult NOTIFY
                   currentResultChanged)
    Q_PROPERTY(std::optional<vm::Timestamp> generationStartedAt READ generationStartedAt NOTIFY
                   generationStartedAtChanged)
    Q_PROPERTY(std::int64_t canvasSide READ canvasSide NOTIFY canvasSideChanged)
    Q_PROPERTY(vm::QwenMemoryEstimate memoryFit READ memoryFit NOTIFY memoryFitChanged)
    Q_PROPERTY(bool isInstalled READ isInstalled NOTIFY isInstalledChanged)
    Q_PROPERTY(bool usesFastDecode READ usesFastDecode NOTIFY usesFastDecodeChanged)

public:
    struct Options {
        // Filled from the services where left empty: applicationSupport, settings,
        // temporaryFolder; bundledEngine defaults to QwenImageLibrary::defaultBundledEngine().
        QwenImageLibrary::Options library;
        // The engine's temporary folder and catalogue always follow the services and the library.
        QwenImageEngine::Settings engine;
    };

    QwenStudioModel(Services services, Options options = {}, QObject *parent = nullptr);
    ~QwenStudioModel() override;

    const QString &negativePrompt() const { return m_negativePrompt; }
    void setNegativePrompt(const QString &negativePrompt);
    float guidance() const { return m_guidance; }
    void setGuidance(float guidance);
    QwenGenerationMode mode() const { return m_mode; }
    void setMode(QwenGenerationMode mode);
    QwenImageProfile profile() const { return m_profile; }
    // Also sets steps to the profile's count (8, 8, 16).
    void setProfile(QwenImageProfile profile);
    // Paths of the reference images, in the order added.
    const QStringList &referenceImageURLs() const { return m_referenceImageURLs; }
    bool transparentBackground() const { return m_transparentBackground; }
    void setTransparentBackground(bool transparent);
    bool fastDecode() const { return m_fastDecode; }
    // Also remembers the value under "QwenImage21.FastDecode".
    void setFastDecode(bool fastDecode);
    QwenImageVariant selectedVariant() const { return m_selectedVariant; }
    // Also remembers the raw value under "QwenImage21.SelectedVariant".
    void setSelectedVariant(QwenImageVariant variant);

    const std::optional<QwenImageGenerationResult> &currentResult() const { return m_currentResult; }
    const std::optional<Timestamp> &generationStartedAt() const { return m_generationStartedAt; }

    QwenImageLibrary &library() const { return *m_library; }

    // The square side the current profile renders.
    std::int64_t canvasSide() const;
    QwenMemoryEstimate memoryFit() const;
    // The worker is ready and the weights the mode needs are installed.
    bool isInstalled() const;
    bool canGenerate() const override;
    // The fast-decode flag a request gets: asked for, the tiny autoencoder installed, and no
    // reference image attached.
    bool usesFastDecode() const;
    // The request the current fields make (before validation).
    QwenImageGenerationRequest makeRequest() const;
    // The weight files of a validated request, inside the library's model folder.
    QwenImageEngine::ResolvedFiles resolvedFiles(const ValidatedQwenImageRequest &request,
                                                 QwenImageVariant variant) const;

    // Opens a panel for PNG, JPEG, HEIC and WebP images and appends as many of the chosen ones as
    // the mode still has room for (3 in turbo, 10 otherwise).
    void addReferenceImages();
    // Removes every entry equal to `url`.
    void removeReference(const QString &url);
    // Saves the current image through a save panel proposing "Qwen Image 2.1.png".
    void exportImage();

signals:
    void negativePromptChanged();
    void guidanceChanged();
    void modeChanged();
    void profileChanged();
    void referenceImageURLsChanged();
    void transparentBackgroundChanged();
    void fastDecodeChanged();
    void currentResultChanged();
    void generationStartedAtChanged();
    void selectedVariantChanged();
    void canvasSideChanged();
    void memoryFitChanged();
    void isInstalledChanged();
    void usesFastDecodeChanged();

protected:
    void renderBody(RenderId render, std::stop_token stop) override;
    void renderEnded() override;

private:
    void setReferenceImageURLs(QStringList urls);
    void setCurrentResult(std::optional<QwenImageGenerationResult> result);
    void setGenerationStartedAt(std::optional<Timestamp> startedAt);
    void completeRender(RenderId render, const ValidatedQwenImageRequest &request,
                        const QwenImageGenerationResult &result);

    std::unique_ptr<QwenImageLibrary> m_library;

    QString m_negativePrompt;
    float m_guidance = 6.0F;
    QwenGenerationMode m_mode = QwenGenerationMode::base;
    QwenImageProfile m_profile = QwenImageProfile::balanced;
    QStringList m_referenceImageURLs;
    bool m_transparentBackground = false;
    bool m_fastDecode = true;
    std::optional<QwenImageGenerationResult> m_currentResult;
    std::optional<Timestamp> m_generationStartedAt;
    QwenImageVariant m_selectedVariant = QwenImageVariant::q4K;
};

} // namespace vm
