#include "workers/qwen/QwenImageEngineError.h"

namespace vm {

QString QwenImageEngineError::message() const
{
    switch (kind) {
    case Kind::engineIncompatible:
        return QStringLiteral("The installed sd.cpp engine cannot run Qwen Image 2.1: ") + detail;
    case Kind::modelCorrupted:
        return QStringLiteral("The downloaded file “") + detail +
               QStringLiteral("” is incomplete or corrupted. Delete the model and download it again.");
    case Kind::insufficientDiskSpace:
        return QStringLiteral("This download needs about ") + QString::number(requiredGB) +
               QStringLiteral(" GB of free space; ") + QString::number(availableGB) +
               QStringLiteral(" GB is available.");
    case Kind::insufficientMemory:
        return QStringLiteral("This configuration needs about ") + QString::number(requiredGB) +
               QStringLiteral(" GB memory; this computer has ") + QString::number(availableGB) +
               QStringLiteral(" GB. Choose a smaller variant or resolution.");
    case Kind::downloadFailed:
        return QStringLiteral("The download failed: ") + detail;
    case Kind::generationFailed:
        return QStringLiteral("Generation failed: ") + detail;
    case Kind::workerCrashed:
        return QStringLiteral("The inference worker stopped unexpectedly: ") + detail;
    case Kind::engineNotInstalled:
        return QStringLiteral(
            "The stable-diffusion.cpp engine is not installed. Install it from the Models tab.");
    case Kind::modelNotDownloaded:
        return QStringLiteral("Download the Qwen Image 2.1 weights from the Models tab first.");
    case Kind::unsupportedConfiguration:
        return QStringLiteral("This configuration is not supported by Qwen Image 2.1.");
    case Kind::decodingFailed:
        return QStringLiteral("The generated image could not be decoded.");
    case Kind::outOfMemory:
        return QStringLiteral(
            "The computer ran out of memory during generation. Choose the Q4_K variant or a "
            "smaller canvas, then try again.");
    case Kind::emptyOutput:
        return QStringLiteral("The engine finished without producing an image.");
    case Kind::cancelled:
        return QStringLiteral("Generation was cancelled.");
    }
    return {};
}

QString message(const QwenImageEngineError &error)
{
    return error.message();
}

QString QwenTaskCancelled::message() const
{
    return QStringLiteral("The operation was cancelled.");
}

QString message(const QwenFailure &failure)
{
    return std::visit([](const auto &error) { return error.message(); }, failure);
}

bool isTaskCancelled(const QwenFailure &failure)
{
    return std::holds_alternative<QwenTaskCancelled>(failure);
}

const QwenImageEngineError *engineError(const QwenFailure &failure)
{
    return std::get_if<QwenImageEngineError>(&failure);
}

} // namespace vm
