#pragma once

#include "prompt/PromptAssistTypes.h"

#include <QString>

namespace vm {

// The system texts that tell a language model how to write a prompt for a workspace. The idea
// itself goes with them unchanged as the user text.

// The text for the on-device model (also what the cloud providers get for fast and studio).
QString systemPrompt(PromptTarget target);
// The text for the cloud providers: for qwen, the longer instructions that ask for a JSON answer.
QString cloudSystemPrompt(PromptTarget target);
// The text a run uses for a provider and target.
QString systemPrompt(PromptProvider provider, PromptTarget target);

} // namespace vm
