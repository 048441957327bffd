#pragma once

#include <QString>

namespace vm {

// A new random UUID in the upper-case 8-4-4-4-12 form used for every file name.
QString newUuidString();
// True for exactly that form (upper-case hex digits).
bool isUuidString(const QString &text);

} // namespace vm
