#pragma once

#include "core/FastImageTypes.h"
#include "platform/Expected.h"
#include "workers/qwen/QwenImageEngineError.h"
#include "workers/qwen/QwenImageTypes.h"
#include "workers/qwen/QwenWeightCatalogue.h"
#include "workers/qwen/QwenWorkerArguments.h"
#include "workers/qwen/QwenWorkerProbe.h"
#include "workers/qwen/QwenWorkerProgress.h"

#include <QImage>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vm {

class ChildProcess;

// Renders one Qwen Image 2.1 or Fast DiT image by running the image worker once: it checks the
// executable and the weight files, runs the worker with its output read into a bounded log and
// a progress phase, and classifies a failure from the log's tail, or reads, measures and tags
// the image.
//
// Threading: generate() and generateFast() block and run on a background thread; one render
// runs at a time (a second is refused at once). cancel() may be called from any thread and
// reaches a render at every point: before the worker starts it keeps it from starting, while
// it runs it asks it to end and kills it after a grace period. `onPhase` is called on the
// worker's output-reading thread, one call at a time; callers move it to the GUI thread. A stop
// request on the calling task is honoured before the worker starts; a running worker is
// stopped only by cancel().
class QwenImageEngine {
public:
    using Phase = QwenWorkerPhase;
    using Invocation = QwenWorkerInvocation;
    using ResolvedFiles = QwenResolvedFiles;
    using FastFiles = QwenFastFiles;
    using PhaseHandler = std::function<void(const Phase &)>;

    struct Settings {
        QString temporaryFolder; // the private per-user folder for the turbo probe's log
        QwenWeightCatalogue catalogue = QwenWeightCatalogue::standard();
        FastImageCatalogue fastCatalogue = FastImageCatalogue::standard();
        std::chrono::milliseconds probeTimeLimit = engineProbeTimeLimit;
        std::chrono::milliseconds cancelGracePeriod{5000};
    };

    // Characters of worker output kept, and how many of them a failure is classified from.
    static constexpr qsizetype logCapacity = 16000;
    static constexpr qsizetype failureTailLength = 1500;

    explicit QwenImageEngine(Settings settings);
    ~QwenImageEngine();
    QwenImageEngine(const QwenImageEngine &) = delete;
    QwenImageEngine &operator=(const QwenImageEngine &) = delete;

    // One Qwen render into `outputFolder` (created private to the user when missing); the
    // worker's image file is removed however the render ends.
    Expected<QwenImageGenerationResult, QwenFailure>
    generate(const ValidatedQwenImageRequest &request, QwenImageVariant variant, const QString &executable,
             const ResolvedFiles &files, const QString &outputFolder, const PhaseHandler &onPhase,
             std::stop_token stop = {});

    // One Fast DiT render, in the same way.
    Expected<FastImageResult, QwenFailure>
    generateFast(const FastImageRequest &request, const QString &executable, const FastFiles &files,
                 const QString &outputFolder, const PhaseHandler &onPhase, std::stop_token stop = {});

    // Ends the running render with the engine's `cancelled`; does nothing when none runs.
    void cancel();
    bool isRendering() const;

private:
    class Claim;
    struct Image {
        QByteArray bytes;
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool hasAlphaChannel = false;
    };

    Status<QwenFailure> run(const Invocation &invocation, const PhaseHandler &onPhase, std::stop_token stop);
    Expected<Image, QwenFailure> readOutput(const QString &path, std::int64_t width,
                                            std::int64_t height) const;

    const Settings m_settings;
    mutable std::mutex m_lock;
    bool m_busy = false;
    bool m_cancelRequested = false;
    std::shared_ptr<ChildProcess> m_process;
};

// True when PNG bytes declare an alpha channel (colour type 4 or 6 at byte 25) and at least one
// pixel of the decoded image is less than nearly opaque (alpha below 250).
bool pngHasVisibleAlpha(const QByteArray &bytes, const QImage &image);

} // namespace vm
