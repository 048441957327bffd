/*
 * Turns plain values from the lab model into the words, colour roles and button states that the
 * screen shows, and delivers a finished prompt to a workspace. Apart from WordCounter and
 * deliverPrompt, the functions keep and change no state, so the widgets can call them again on
 * each refresh. WordCounter carries its state between calls so that streamed text is counted once,
 * and deliverPrompt writes to a workspace model and then to the session.
 */
#include "prompt/lab/PromptLabLogic.h"

#include "workspace/FastImageStudioModel.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QCoreApplication>

namespace vm {

LabText headerStatus(PromptProvider provider, const QString &apiKey, bool keyOnlyInSession,
                     const std::optional<QString> &onDeviceMessage)
{
    // The presence of a message decides, not its text: even an empty string inside the optional
    // reads "NOT READY". The key is not looked at for this provider.
    if (provider == PromptProvider::onDevice)
        return onDeviceMessage
                   ? LabText{QCoreApplication::translate("vm::PromptLabView", "NOT READY"),
                             ColorRole::inkFaint}
                   : LabText{QCoreApplication::translate("vm::PromptLabView", "READY"), ColorRole::green};
    if (apiKey.isEmpty())
        return {QCoreApplication::translate("vm::PromptLabView", "NO KEY"), ColorRole::inkFaint};
    // Tested after the empty key, so a cleared field reads "NO KEY" even if this flag is still
    // set.
    if (keyOnlyInSession)
        return {QCoreApplication::translate("vm::PromptLabView", "KEY NOT SAVED"), ColorRole::amber};
    return {QCoreApplication::translate("vm::PromptLabView", "KEY SET"), ColorRole::green};
}

LabText privacyNote(PromptProvider provider)
{
    if (provider == PromptProvider::onDevice)
        return {QCoreApplication::translate("vm::PromptLabView", "ON-DEVICE · TEXT STAYS ON THIS COMPUTER"),
                ColorRole::green};
    return {QCoreApplication::translate("vm::PromptLabView", "CLOUD · TEXT LEAVES THIS COMPUTER"),
            ColorRole::amber};
}

LabText onDeviceCaption(const std::optional<QString> &onDeviceMessage)
{
    if (onDeviceMessage)
        return {*onDeviceMessage, ColorRole::amber};
    return {QCoreApplication::translate("vm::PromptLabView",
                                        "On-device model · no key · nothing leaves this computer."),
            ColorRole::inkMuted};
}

QString contextLabel(const std::optional<AssistModel> &model)
{
    if (!model || !model->contextLength)
        return QStringLiteral("—");
    // Integer division drops the remainder: 1999 gives "1K", and a length below 1000, such as 512,
    // gives "0K".
    return QString::number(*model->contextLength / 1000) + QLatin1Char('K');
}

QString catalogueText(std::size_t count)
{
    return QCoreApplication::translate("vm::PromptLabView", "%1 MODELS").arg(QString::number(count));
}

FetchButtonState fetchButton(const QString &apiKey, bool isWorking)
{
    // While a fetch runs with a key present, the button is disabled but not dimmed.
    return {isWorking ? QCoreApplication::translate("vm::PromptLabView", "FETCHING")
                      : QCoreApplication::translate("vm::PromptLabView", "FETCH MODELS"),
            !apiKey.isEmpty() && !isWorking, apiKey.isEmpty()};
}

RunButtonState runButton(bool canRun, bool isWorking)
{
    RunButtonState state;
    state.title = isWorking ? QCoreApplication::translate("vm::PromptLabView", "WORKING")
                            : QCoreApplication::translate("vm::PromptLabView", "WRITE PROMPT");
    state.enabled = canRun;
    if (!canRun) {
        state.text = ColorRole::inkMuted;
        state.fill = ColorRole::well;
        state.frame = ColorRole::line;
    }
    return state;
}

int wordCount(const QString &result)
{
    WordCounter counter;
    counter.add(result);
    return counter.count();
}

void WordCounter::add(QStringView text)
{
    // The flag outlives the call. Adding "a red" and then "dish boat" counts 2, continues the open
    // word into "reddish", and ends at 3. A line break does not end a word.
    for (QChar c : text) {
        if (c == u' ') {
            m_inWord = false;
        } else if (!m_inWord) {
            m_inWord = true;
            ++m_count;
        }
    }
}

ResultDisplay resultDisplay(const QString &result, bool isReasoning, bool isWorking)
{
    // Text wins over the two flags, so an answer that has begun stays visible whatever else the
    // lab reports.
    if (!result.isEmpty())
        return ResultDisplay::text;
    if (isReasoning)
        return ResultDisplay::reasoning;
    return isWorking ? ResultDisplay::waiting : ResultDisplay::empty;
}

QString emptyDisplayText(bool isWorking)
{
    return isWorking ? QCoreApplication::translate("vm::PromptLabView", "WAITING FOR FIRST TOKEN")
                     : QCoreApplication::translate("vm::PromptLabView", "NO PROMPT YET");
}

LabText counter(bool hasResult, int words, bool isReasoning)
{
    // Reasoning comes first here, unlike in resultDisplay: with both a result and reasoning, the
    // pane shows the text while the counter reads "REASONING".
    if (isReasoning)
        return {QCoreApplication::translate("vm::PromptLabView", "REASONING"), ColorRole::inkSecondary};
    if (!hasResult)
        return {QString(), ColorRole::inkFaint};
    return {QCoreApplication::translate("vm::PromptLabView", "%1 WORDS").arg(QString::number(words)),
            ColorRole::inkFaint};
}

QString sendTitle(PromptTarget target)
{
    return QCoreApplication::translate("vm::PromptLabView", "SEND TO %1").arg(label(target).toUpper());
}

bool deliverPrompt(const PromptDestinations &to, PromptTarget target, const QString &result)
{
    // The studio case leaves this value as it is. Its model is a reference, so it needs no null
    // test.
    WorkspaceSection section = WorkspaceSection::studio;
    switch (target) {
    case PromptTarget::qwen:
        if (!to.qwen)
            return false;
        to.qwen->setPrompt(result);
        section = WorkspaceSection::qwen;
        break;
    case PromptTarget::fast:
        if (!to.fast)
            return false;
        to.fast->setPrompt(result);
        section = WorkspaceSection::fast;
        break;
    case PromptTarget::studio:
        to.studio.setPrompt(result);
        break;
    }
    // The setter announces only a real change, so sending twice records no second switch.
    to.session.setSelection(section);
    return true;
}

} // namespace vm
