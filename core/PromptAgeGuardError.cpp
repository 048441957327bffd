/*
 * Supplies the translatable refusal sentence; the error value is ignored, as the enum has a single
 * case.
 */
#include "core/PromptAgeGuardError.h"

#include <QCoreApplication>

namespace vm {

QString message(PromptAgeGuardError)
{
    return QCoreApplication::translate(
        "PromptAgeGuardError", "This prompt describes someone under 18. Use clearly adult subjects, 18 "
                               "or older. The app will not generate that content.");
}

} // namespace vm
