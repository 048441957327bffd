#pragma once

// FastImageStudioModel: the Fast DiT workspace, which renders with Z-Image Turbo or FLUX.2 klein
// 4B through the same worker as the Qwen workspace (the Qwen model's library installs it), with
// an engine and a weight library of its own. It works like the Qwen model in everything but its
// fields, its request and its record: no negative prompt, guidance, references or profile, the
// canvas from a preset, records with guidance 1.0 and no Qwen metadata, and no render
// verification.
//
// The composition root (shell/Session) creates one right after the Qwen model and installs the two hooks of
// WorkerStudioModel (onRecordSaved, otherGenerationIsBusy) right after creating it.
//
// Remembered in the user defaults: "FastImage.SelectedModel", the model's raw value, written on
// every assignment (also of an unchanged value) and read once here.

#include "core/FastImageTypes.h"
#include "workers/fast/FastImageLibrary.h"
#include "workers/qwen/QwenImageLibrary.h"
#include "workspace/WorkerStudioModel.h"

#include <memory>

namespace vm {

inline constexpr const char *fastSelectedModelKey = "FastImage.SelectedModel";

class FastImageStudioModel : public WorkerStudioModel {
    Q_OBJECT
    Q_PROPERTY(
        vm::FastImageCanvas canvasPreset READ canvasPreset WRITE setCanvasPreset NOTIFY canvasPresetChanged)
    Q_PROPERTY(vm::FastImageModel selectedModel READ selectedModel WRITE setSelectedModel NOTIFY
                   selectedModelChanged)
    Q_PROPERTY(
        std::optional<vm::FastImageResult> currentResult READ currentResult NOTIFY currentResultChanged)
    Q_PROPERTY(vm::MemoryFitRating memoryFit READ memoryFit NOTIFY memoryFitChanged)
    Q_PROPERTY(bool isInstalled READ isInstalled NOTIFY isInstalledChanged)

public:
    struct Options {
        // applicationSupport is filled from the services when left empty.
        FastImageLibrary::Options library;
        // The engine's temporary folder and catalogues always follow the services and libraries.
        QwenImageEngine::Settings engine;
    };

    // `engineLibrary` is the Qwen model's library and must outlive this model.
    FastImageStudioModel(QwenImageLibrary &engineLibrary, Services services, Options options = {},
                         QObject *parent = nullptr);
    ~FastImageStudioModel() override;

    FastImageCanvas canvasPreset() const { return m_canvasPreset; }
    void setCanvasPreset(FastImageCanvas canvas);
    FastImageModel selectedModel() const { return m_selectedModel; }
    // Also remembers the raw value and sets steps to the model's count (8 or 4).
    void setSelectedModel(FastImageModel model);

    const std::optional<FastImageResult> &currentResult() const { return m_currentResult; }

    FastImageLibrary &library() const { return *m_library; }
    QwenImageLibrary &engineLibrary() const { return m_engineLibrary; }

    MemoryFitRating memoryFit() const;
    // The model's weights are installed and the worker is ready.
    bool isInstalled() const;
    bool canGenerate() const override;
    // The weight files of a model, inside this library's folder.
    QwenImageEngine::FastFiles fastFiles(FastImageModel model) const;

    // Saves the current image through a save panel named after the model chosen now.
    void exportImage();

signals:
    void canvasPresetChanged();
    void selectedModelChanged();
    void currentResultChanged();
    void memoryFitChanged();
    void isInstalledChanged();

protected:
    void renderBody(RenderId render, std::stop_token stop) override;

private:
    void setCurrentResult(std::optional<FastImageResult> result);

    QwenImageLibrary &m_engineLibrary;
    std::unique_ptr<FastImageLibrary> m_library;
    FastImageCanvas m_canvasPreset = FastImageCanvas::square;
    FastImageModel m_selectedModel = FastImageModel::zImageTurbo;
    std::optional<FastImageResult> m_currentResult;
};

} // namespace vm
