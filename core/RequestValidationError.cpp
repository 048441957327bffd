/*
 * Turns a refused request into the sentence shown to the user. The overload with limits rewrites
 * the two sentences that state step or canvas limits and hands the other errors to the plain
 * overload, while the variant overload picks the message function that fits the error it holds.
 */
#include "core/RequestValidationError.h"

#include <QCoreApplication>

namespace vm {

QString message(RequestValidationError error)
{
    const char *text = "";
    switch (error) {
    case RequestValidationError::emptyPrompt:
        // The macro only marks the text for the translation tools; the lookup happens once, at the
        // end of the function. Its context must match the one given there, or the translation
        // isn't found.
        text = QT_TRANSLATE_NOOP("RequestValidationError", "Enter a prompt before generating.");
        break;
    case RequestValidationError::invalidSteps:
        text = QT_TRANSLATE_NOOP("RequestValidationError", "Steps must be between 1 and 100.");
        break;
    case RequestValidationError::invalidGuidance:
        text = QT_TRANSLATE_NOOP("RequestValidationError", "Guidance must be between 0 and 20.");
        break;
    case RequestValidationError::invalidDimensions:
        text = QT_TRANSLATE_NOOP("RequestValidationError",
                                 "Width and height must be multiples of 64 between 256 and 1024 pixels.");
        break;
    case RequestValidationError::invalidSeed:
        text = QT_TRANSLATE_NOOP("RequestValidationError",
                                 "Seed must be a positive whole number, or left blank for a random seed.");
        break;
    }
    return QCoreApplication::translate("RequestValidationError", text);
}

QString message(RequestValidationError error, const RequestLimits &limits)
{
    switch (error) {
    case RequestValidationError::invalidSteps:
        return QCoreApplication::translate("RequestValidationError", "Steps must be between 1 and %1.")
            .arg(limits.maximumSteps);
    case RequestValidationError::invalidDimensions:
        // The template is translated before the numbers go in, since the lookup needs the fixed
        // text. Each arg fills the lowest marker left, so the order matters: 32, 512 and 2048 give
        // "multiples of 32 between 512 and 2048 pixels".
        return QCoreApplication::translate(
                   "RequestValidationError",
                   "Width and height must be multiples of %1 between %2 and %3 pixels.")
            .arg(limits.sideMultiple)
            .arg(limits.minimumSide)
            .arg(limits.maximumSide);
    case RequestValidationError::emptyPrompt:
    case RequestValidationError::invalidGuidance:
    case RequestValidationError::invalidSeed:
        break;
    }
    return message(error);
}

QString message(const RequestValidationFailure &failure)
{
    return std::visit([](auto error) { return message(error); }, failure);
}

} // namespace vm
