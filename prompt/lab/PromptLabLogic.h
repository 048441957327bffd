#pragma once

// What the Prompt Lab screen shows for a state of its lab model: pure functions, no widgets.

#include "design/Palette.h"
#include "prompt/PromptAssistTypes.h"

#include <QString>

#include <optional>

namespace vm {

class FastImageStudioModel;
class QwenStudioModel;
class SessionModel;
class StudioModel;

// Where a result can go: the workspaces that take a prompt (the Qwen and Fast DiT ones may be
// missing where stand-ins were built instead), and the session that selects the one it went to.
struct PromptDestinations {
    SessionModel &session;
    StudioModel &studio;
    QwenStudioModel *qwen = nullptr;
    FastImageStudioModel *fast = nullptr;
};

struct LabText {
    QString text;
    ColorRole role = ColorRole::ink;
    bool operator==(const LabText &) const = default;
};

// The header's status word, in inkSecondary, and its dot's colour (the role here). A key counts
// as set as typed, except one the keyring failed to keep: that one reads "KEY NOT SAVED".
LabText headerStatus(PromptProvider provider, const QString &apiKey, bool keyOnlyInSession,
                     const std::optional<QString> &onDeviceMessage);
// The header's privacy note.
LabText privacyNote(PromptProvider provider);
// The caption of the on-device provider.
LabText onDeviceCaption(const std::optional<QString> &onDeviceMessage);

// "131K" for a context length of 131072 (thousands, remainder dropped), "—" without one.
QString contextLabel(const std::optional<AssistModel> &model);
// "<n> MODELS", also for one.
QString catalogueText(std::size_t count);

struct FetchButtonState {
    QString title;
    bool enabled = false;
    bool dimmed = false; // only a missing key dims it
    bool operator==(const FetchButtonState &) const = default;
};
FetchButtonState fetchButton(const QString &apiKey, bool isWorking);

struct RunButtonState {
    QString title;
    bool enabled = false;
    ColorRole text = ColorRole::paper;
    ColorRole fill = ColorRole::ink;
    std::optional<ColorRole> frame;
    bool operator==(const RunButtonState &) const = default;
};
RunButtonState runButton(bool canRun, bool isWorking);

// Words separated by plain spaces only (U+0020); empty pieces do not count.
int wordCount(const QString &result);

// The same count, kept up as text is appended piece by piece (a word may span pieces).
class WordCounter {
public:
    void add(QStringView text);
    int count() const { return m_count; }

private:
    int m_count = 0;
    bool m_inWord = false;
};

// What the result pane's display area holds.
enum class ResultDisplay { text, reasoning, waiting, empty };
ResultDisplay resultDisplay(const QString &result, bool isReasoning, bool isWorking);
// Shown after the result as a cursor while the rewrite runs.
inline constexpr QChar resultCursor = QChar(0x258F);
// The placeholder readout of an empty display ("WAITING FOR FIRST TOKEN" or "NO PROMPT YET").
QString emptyDisplayText(bool isWorking);
// The counter at the right of the action bar, for a result of `words` words (empty or not).
LabText counter(bool hasResult, int words, bool isReasoning);
// "SEND TO " and the target's label in capitals.
QString sendTitle(PromptTarget target);

// Writes the result, unchanged, into the prompt of the target's workspace and selects that
// workspace when it is not selected already. False when there is no such workspace model
// (stand-ins were built instead); nothing changes then.
bool deliverPrompt(const PromptDestinations &to, PromptTarget target, const QString &result);

} // namespace vm
