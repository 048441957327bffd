/*
 * Turns a validated request and resolved weight paths into the argument list of one worker run,
 * without starting anything. The Qwen builder first rejects a request whose optional files are
 * missing, then appends the common options, then those of the turbo modes, the negative prompt and
 * the reference images. Those early checks are what make the later dereferences of optional paths
 * valid. The Fast builder has no optional parts and returns no error.
 */
#include "workers/qwen/QwenWorkerArguments.h"

#include "workers/qwen/QwenWeightCatalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace vm {

namespace {

// Only makes a name: nothing is created on disk, and each call gives a different one, so the
// result has to be kept.
QString outputPath(const QString &folder, const QString &prefix)
{
    return QDir(folder).filePath(prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                 ".png");
}

// The LoRA is switched on by a tag in the prompt, named after the adapter's file without its last
// suffix: "a.b.safetensors" gives " <lora:a.b:1>". The name is looked up in the folder after
// "--lora-model-dir", which makeQwenArguments() takes from the same path.
QString promptText(const ValidatedQwenImageRequest &request, const QwenResolvedFiles &files)
{
    QString prompt = request.prompt;
    if (request.transparentBackground)
        prompt.prepend(QString::fromUtf8(transparentPromptPrefix));
    if (request.mode == QwenGenerationMode::turbo && files.turboAdapter)
        prompt += " <lora:" + QFileInfo(*files.turboAdapter).completeBaseName() + ":1>";
    return prompt;
}

} // namespace

QString qwenOutputPath(const QString &folder)
{
    return outputPath(folder, "qwen-");
}

QString fastOutputPath(const QString &folder)
{
    return outputPath(folder, "fast-");
}

Expected<QwenWorkerInvocation, QwenImageEngineError>
makeQwenArguments(const QString &executable, const ValidatedQwenImageRequest &request,
                  const QwenResolvedFiles &files, const QString &outputPath)
{
    if (request.mode == QwenGenerationMode::turbo && !files.turboAdapter)
        return unexpected(
            QwenImageEngineError::generationFailed("Download the Turbo adapter in Models first."));
    if (!request.referenceImagePaths.isEmpty() && !files.mmproj)
        return unexpected(QwenImageEngineError::modelCorrupted("mmproj-Qwen3VL-8B-Instruct-F16.gguf"));

    QStringList arguments{"--diffusion-model", files.transformer};
    // Fast decoding is only a preference: without the tiny autoencoder the render falls back to
    // the full one, with tiling, instead of failing.
    if (request.fastDecode && files.tinyVAE)
        arguments << "--taesd" << *files.tinyVAE;
    else
        arguments << "--vae" << files.vae << "--vae-tiling";
    arguments << "--llm" << files.textEncoder;
    arguments << "-p" << promptText(request, files);
    arguments << "-H" << QString::number(request.height);
    arguments << "-W" << QString::number(request.width);
    arguments << "--steps" << QString::number(request.steps);
    arguments << "--cfg-scale" << decimalText(request.guidance);
    arguments << "--sampling-method"
              << "euler";
    arguments << "-s" << QString::number(request.seed);
    arguments << "-o" << outputPath;
    arguments << "--offload-to-cpu"
              << "-v";
    // The sigmas of qwenTurbo are the same for every canvas, while those of turbo are computed
    // from the width and height.
    if (request.mode == QwenGenerationMode::qwenTurbo) {
        arguments << "--img-cfg-scale"
                  << "1"
                  << "--sigmas" << sigmaText(qwenTurboSigmas());
    } else if (request.mode == QwenGenerationMode::turbo) {
        arguments << "--lora-model-dir" << QFileInfo(*files.turboAdapter).path();
        arguments << "--lora-apply-mode"
                  << "at_runtime";
        arguments << "--img-cfg-scale"
                  << "1";
        arguments << "--sigmas" << sigmaText(turboLoRASigmas(request.width, request.height));
    }
    if (!request.negativePrompt.isEmpty())
        arguments << "-n" << request.negativePrompt;
    if (!request.referenceImagePaths.isEmpty()) {
        arguments << "--llm_vision" << *files.mmproj;
        // One "-r" for each picture, in the request's order: two pictures give "-r a -r b".
        for (const QString &path : request.referenceImagePaths)
            arguments << "-r" << path;
    }
    return QwenWorkerInvocation{executable, arguments, outputPath};
}

QwenWorkerInvocation makeFastArguments(const QString &executable, const FastImageRequest &request,
                                       const QwenFastFiles &files, const QString &outputPath)
{
    // The guidance is the fixed text "1" here, not a value of the request as in the Qwen list.
    const QStringList arguments{"--diffusion-model",
                                files.diffusion,
                                "--vae",
                                files.vae,
                                "--llm",
                                files.textEncoder,
                                "-p",
                                request.prompt(),
                                "-H",
                                QString::number(request.height()),
                                "-W",
                                QString::number(request.width()),
                                "--steps",
                                QString::number(request.steps()),
                                "--cfg-scale",
                                "1",
                                "-s",
                                QString::number(request.seed()),
                                "-o",
                                outputPath,
                                "--offload-to-cpu",
                                "-v"};
    return {executable, arguments, outputPath};
}

} // namespace vm
