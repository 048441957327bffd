/*
 * Gives each readiness case its translated user text and defines when two readiness values are
 * equal. Both functions switch on the kind first and touch a payload only in the cases that carry
 * one.
 */
#include "video/VideoReadiness.h"
#include <QCoreApplication>

#include "core/PromptAgeGuardError.h"

namespace vm {

QString VideoReadiness::message() const
{
    switch (kind) {
    case Kind::unsupported:
        return text;
    case Kind::modelUnavailable:
        // Only an offline volume asks for the drive; every other availability kind gets the
        // install text.
        return availability.kind == VideoModelAvailability::Kind::volumeOffline
                   ? QCoreApplication::translate("vm::VideoReadiness", "Reconnect the model-library drive")
                   : QCoreApplication::translate("vm::VideoReadiness",
                                                 "Install the selected model to continue");
    case Kind::engineRequired:
        return QCoreApplication::translate("vm::VideoReadiness", "Install the %1 engine to continue")
            .arg(text);
    case Kind::ready:
        return QCoreApplication::translate("vm::VideoReadiness", "Ready to generate");
    case Kind::busy:
        return QCoreApplication::translate("vm::VideoReadiness", "Generation in progress");
    case Kind::imageGenerationBusy:
        return QCoreApplication::translate("vm::VideoReadiness",
                                           "Image generation is using the shared processor");
    case Kind::promptRequired:
        return QCoreApplication::translate("vm::VideoReadiness", "Enter a prompt to continue");
    case Kind::experimentalAcknowledgementRequired:
        return QCoreApplication::translate("vm::VideoReadiness",
                                           "Acknowledge experimental performance to continue");
    case Kind::imageRequired:
        return QCoreApplication::translate("vm::VideoReadiness", "Choose a starting image");
    case Kind::videoRequired:
        return QCoreApplication::translate("vm::VideoReadiness", "Choose a source video");
    case Kind::underagePrompt:
        // The qualifier is needed because a plain message() would find this member function, which
        // takes no argument.
        return vm::message(PromptAgeGuardError::underageDescribed);
    }
    // Every listed kind returns above, so only a value outside the enum gets here.
    return {};
}

bool VideoReadiness::operator==(const VideoReadiness &other) const
{
    if (kind != other.kind)
        return false;
    // A kind that gains a payload needs its own case here, or the default would call values with
    // different payloads equal. Two busy values, for example, match whatever their text holds.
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
