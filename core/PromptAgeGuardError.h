#pragma once

#include <QString>

namespace vm {

// The refusal every generating road gives for a prompt the age guard matches.
enum class PromptAgeGuardError { underageDescribed };

QString message(PromptAgeGuardError error);

} // namespace vm
