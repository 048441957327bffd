#pragma once

// What one run of the image worker is told: the executable, the exact argument list in its
// order, and the PNG file it is asked to write. Building a list has no side effects.

#include "core/FastImageTypes.h"
#include "platform/Expected.h"
#include "workers/qwen/QwenImageEngineError.h"
#include "workers/qwen/QwenImageTypes.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vm {

// One worker run.
struct QwenWorkerInvocation {
    QString executable;
    QStringList arguments; // without the program name
    QString outputPath;    // the PNG the worker is told to write (the value after "-o")

    bool operator==(const QwenWorkerInvocation &) const = default;
};

// The weight files of one Qwen render, as paths in the Qwen library folder. The caller sets an
// optional file only when the render can use it.
struct QwenResolvedFiles {
    QString transformer; // the variant's transformer, or its Qwen Turbo transformer in qwenTurbo
    QString textEncoder;
    QString vae;
    std::optional<QString> mmproj;       // the vision projector, for reference images
    std::optional<QString> turboAdapter; // the turbo LoRA, for mode turbo
    std::optional<QString> tinyVAE;      // the tiny autoencoder, for fast decoding

    bool operator==(const QwenResolvedFiles &) const = default;
};

// The weight files of one Fast DiT render, as paths in the Fast DiT library folder.
struct QwenFastFiles {
    QString diffusion;
    QString textEncoder;
    QString vae;

    bool operator==(const QwenFastFiles &) const = default;
};

// The sentence put in front of the prompt of a transparent render (it ends in one space).
inline constexpr const char *transparentPromptPrefix =
    "This is an RGBA image with transparency. The image has an alpha channel and the background is "
    "transparent. ";

// A new output file in `folder`: "qwen-" or "fast-", a new upper-case UUID, ".png".
QString qwenOutputPath(const QString &folder);
QString fastOutputPath(const QString &folder);

// The Qwen argument list. Fails, before anything is launched, with generationFailed when turbo
// has no adapter, and with modelCorrupted naming the projector when reference images have none.
Expected<QwenWorkerInvocation, QwenImageEngineError>
makeQwenArguments(const QString &executable, const ValidatedQwenImageRequest &request,
                  const QwenResolvedFiles &files, const QString &outputPath);

// The Fast DiT argument list: always the same 22 strings around the request's values.
QwenWorkerInvocation makeFastArguments(const QString &executable, const FastImageRequest &request,
                                       const QwenFastFiles &files, const QString &outputPath);

} // namespace vm
