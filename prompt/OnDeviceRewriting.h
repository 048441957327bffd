#pragma once

#include "platform/OnDeviceLanguageModel.h"
#include "prompt/PromptStream.h"

#include <QString>

#include <memory>
#include <optional>

class QObject;

namespace vm {

// Why the on-device model cannot be used, in the user's words; none when it can.
std::optional<QString> onDeviceAvailabilityMessage(OnDeviceAvailability availability);
std::optional<QString> onDeviceAvailabilityMessage(const OnDeviceLanguageModel &model);

// The model's context size in tokens; none while it is unavailable.
std::optional<qint64> onDeviceContextSize(const OnDeviceLanguageModel &model);

// Rewrites with the on-device model in a session of its own, off the calling thread. Delivers
// snapshots (the whole answer so far); ends with onDeviceUnavailable when the model cannot be
// used, with empty when the final answer is blank, and with the model's own error otherwise.
// Destroying the stream asks the model to stop and drops whatever it still produces.
PromptStream *streamOnDevice(std::shared_ptr<OnDeviceLanguageModel> model, const QString &systemText,
                             const QString &userText, QObject *parent);

} // namespace vm
