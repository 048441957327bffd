/*
 * Turns each kind of video job failure into the sentence shown to the user. The free message()
 * dispatches on the variant's alternative, and isCancellation() lets callers single out a
 * cancelled job.
 */
#include "video/VideoGenerationError.h"
#include <QCoreApplication>

namespace vm {

QString VideoGenerationError::message() const
{
    switch (kind) {
    case Kind::generationFailed:
        // The prefix keeps its blank even when the program wrote nothing.
        return QCoreApplication::translate("vm::VideoGenerationError", "Video generation failed. %1")
            .arg(detail);
    case Kind::installationMissing:
        return QCoreApplication::translate("vm::VideoGenerationError",
                                           "The required video engine is not installed.");
    case Kind::weightsMissing:
        return QCoreApplication::translate("vm::VideoGenerationError",
                                           "The selected model weights are unavailable.");
    case Kind::unsupportedMode:
        return QCoreApplication::translate("vm::VideoGenerationError",
                                           "This model does not support the selected generation mode.");
    case Kind::inputRequired:
        return QCoreApplication::translate("vm::VideoGenerationError",
                                           "Choose the required source image or video.");
    }
    return {};
}

QString VideoGenerationCancelled::message() const
{
    return QCoreApplication::translate("vm::VideoGenerationError", "The operation was cancelled.");
}

QString message(const VideoEngineFailure &failure)
{
    // The lambda is instantiated once per alternative, so a new failure type needs a message()
    // member or its own branch here.
    return std::visit(
        [](const auto &error) -> QString {
            // PromptAgeGuardError is served by a free function. The decay strips the const
            // reference from the deduced type; without it the comparison would never match.
            if constexpr (std::is_same_v<std::decay_t<decltype(error)>, PromptAgeGuardError>)
                return vm::message(error);
            else
                return error.message();
        },
        failure);
}

bool isCancellation(const VideoEngineFailure &failure)
{
    // Tests the alternative held, not the text, so translation cannot affect it.
    return std::holds_alternative<VideoGenerationCancelled>(failure);
}

} // namespace vm
