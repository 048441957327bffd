/*
 * Turns the failures of the worker code into the sentence a user reads and sorts them by origin.
 * QwenImageEngineError picks a translated sentence by its kind and fills in the payload that kind
 * carries. The free functions take the QwenFailure variant: message() passes on to whichever
 * alternative is held, while isTaskCancelled() and engineError() let a caller tell a cancelled
 * task or an engine error from the rest. Nothing here keeps state, so the functions depend on
 * their argument and the installed translations alone.
 */
#include "workers/qwen/QwenImageEngineError.h"
#include <QCoreApplication>

namespace vm {

QString QwenImageEngineError::message() const
{
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // at a kind added without a sentence.
    switch (kind) {
    case Kind::engineIncompatible:
        return QCoreApplication::translate("vm::QwenImageEngineError",
                                           "The installed sd.cpp engine cannot run Qwen Image 2.1: %1")
            .arg(detail);
    case Kind::modelCorrupted:
        return QCoreApplication::translate(
                   "vm::QwenImageEngineError",
                   "The downloaded file “%1” is incomplete or corrupted. Delete the model "
                   "and download it again.")
            .arg(detail);
    // Both figures are whole gigabytes, so 12 and 7 read as "about 12 GB" and "7 GB is available".
    case Kind::insufficientDiskSpace:
        return QCoreApplication::translate(
                   "vm::QwenImageEngineError",
                   "This download needs about %1 GB of free space; %2 GB is available.")
            .arg(QString::number(requiredGB), QString::number(availableGB));
    case Kind::insufficientMemory:
        return QCoreApplication::translate(
                   "vm::QwenImageEngineError",
                   "This configuration needs about %1 GB memory; this computer has %2 GB. "
                   "Choose a smaller variant or resolution.")
            .arg(QString::number(requiredGB), QString::number(availableGB));
    case Kind::downloadFailed:
        return QCoreApplication::translate("vm::QwenImageEngineError", "The download failed: %1").arg(detail);
    case Kind::generationFailed:
        return QCoreApplication::translate("vm::QwenImageEngineError", "Generation failed: %1").arg(detail);
    case Kind::workerCrashed:
        return QCoreApplication::translate("vm::QwenImageEngineError",
                                           "The inference worker stopped unexpectedly: %1")
            .arg(detail);
    case Kind::engineNotInstalled:
        return QCoreApplication::translate(
            "vm::QwenImageEngineError",
            "The stable-diffusion.cpp engine is not installed. Install it from the Models tab.");
    case Kind::modelNotDownloaded:
        return QCoreApplication::translate("vm::QwenImageEngineError",
                                           "Download the Qwen Image 2.1 weights from the Models tab first.");
    case Kind::unsupportedConfiguration:
        return QCoreApplication::translate("vm::QwenImageEngineError",
                                           "This configuration is not supported by Qwen Image 2.1.");
    case Kind::decodingFailed:
        return QCoreApplication::translate("vm::QwenImageEngineError",
                                           "The generated image could not be decoded.");
    case Kind::outOfMemory:
        return QCoreApplication::translate(
            "vm::QwenImageEngineError",
            "The computer ran out of memory during generation. Choose the Q4_K variant or a "
            "smaller canvas, then try again.");
    case Kind::emptyOutput:
        return QCoreApplication::translate("vm::QwenImageEngineError",
                                           "The engine finished without producing an image.");
    case Kind::cancelled:
        return QCoreApplication::translate("vm::QwenImageEngineError", "Generation was cancelled.");
    }
    // Reached only when `kind` holds a value outside the enumerators; the text is then empty.
    return {};
}

QString message(const QwenImageEngineError &error)
{
    return error.message();
}

// Shares the translation context of the engine's errors but has its own sentence, so it reads
// differently from Kind::cancelled.
QString QwenTaskCancelled::message() const
{
    return QCoreApplication::translate("vm::QwenImageEngineError", "The operation was cancelled.");
}

QString message(const QwenFailure &failure)
{
    // The generic lambda is instantiated for each alternative, so a type added to QwenFailure must
    // offer message() or this stops compiling.
    return std::visit([](const auto &error) { return error.message(); }, failure);
}

bool isTaskCancelled(const QwenFailure &failure)
{
    return std::holds_alternative<QwenTaskCancelled>(failure);
}

const QwenImageEngineError *engineError(const QwenFailure &failure)
{
    // The pointer refers into `failure` itself: it is valid only while that object lives and keeps
    // the same alternative.
    return std::get_if<QwenImageEngineError>(&failure);
}

} // namespace vm
