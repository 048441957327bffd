#pragma once

#include <QLoggingCategory>

namespace vm {

// The application's diagnostic log ("org.example.Vellumark.QwenImage", to stderr or the
// journal). Developer detail goes here; users only ever see the sentences of error values.
// Never log a prompt, an argument list, a request body or a secret.
const QLoggingCategory &log();

} // namespace vm
