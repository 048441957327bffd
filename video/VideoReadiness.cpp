#include "video/VideoReadiness.h"

#include "core/PromptAgeGuardError.h"

namespace vm {

QString VideoReadiness::message() const
{
    switch (kind) {
    case Kind::unsupported:
        return text;
    case Kind::modelUnavailable:
        return availability.kind == VideoModelAvailability::Kind::volumeOffline
                   ? QStringLiteral("Reconnect the model-library drive")
                   : QStringLiteral("Install the selected model to continue");
    case Kind::engineRequired:
        return QStringLiteral("Install the ") + text + QStringLiteral(" engine to continue");
    case Kind::ready:
        return QStringLiteral("Ready to generate");
    case Kind::busy:
        return QStringLiteral("Generation in progress");
    case Kind::imageGenerationBusy:
        return QStringLiteral("Image generation is using the shared processor");
    case Kind::promptRequired:
        return QStringLiteral("Enter a prompt to continue");
    case Kind::experimentalAcknowledgementRequired:
        return QStringLiteral("Acknowledge experimental performance to continue");
    case Kind::imageRequired:
        return QStringLiteral("Choose a starting image");
    case Kind::videoRequired:
        return QStringLiteral("Choose a source video");
    case Kind::underagePrompt:
        return vm::message(PromptAgeGuardError::underageDescribed);
    }
    return {};
}

bool VideoReadiness::operator==(const VideoReadiness &other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::unsupported:
    case Kind::engineRequired:
        return text == other.text;
    case Kind::modelUnavailable:
        return availability == other.availability;
    default:
        return true;
    }
}

} // namespace vm
