/*
 * Gives callers of log() one shared Qt logging category, created on first use.
 */
#include "platform/Log.h"

namespace vm {

Q_LOGGING_CATEGORY(vellumarkLog, "org.example.Vellumark.QwenImage")

const QLoggingCategory &log()
{
    return vellumarkLog();
}

} // namespace vm
