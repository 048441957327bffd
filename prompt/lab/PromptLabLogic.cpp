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
    if (provider == PromptProvider::onDevice)
        return onDeviceMessage ? LabText{QStringLiteral("NOT READY"), ColorRole::inkFaint}
                               : LabText{QStringLiteral("READY"), ColorRole::green};
    if (apiKey.isEmpty())
        return {QStringLiteral("NO KEY"), ColorRole::inkFaint};
    if (keyOnlyInSession)
        return {QCoreApplication::translate("PromptLabView", "KEY NOT SAVED"), ColorRole::amber};
    return {QStringLiteral("KEY SET"), ColorRole::green};
}

LabText privacyNote(PromptProvider provider)
{
    if (provider == PromptProvider::onDevice)
        return {QStringLiteral("ON-DEVICE · TEXT STAYS ON THIS COMPUTER"), ColorRole::green};
    return {QStringLiteral("CLOUD · TEXT LEAVES THIS COMPUTER"), ColorRole::amber};
}

LabText onDeviceCaption(const std::optional<QString> &onDeviceMessage)
{
    if (onDeviceMessage)
        return {*onDeviceMessage, ColorRole::amber};
    return {QStringLiteral("On-device model · no key · nothing leaves this computer."), ColorRole::inkMuted};
}

QString contextLabel(const std::optional<AssistModel> &model)
{
    if (!model || !model->contextLength)
        return QStringLiteral("—");
    return QString::number(*model->contextLength / 1000) + QLatin1Char('K');
}

QString catalogueText(std::size_t count)
{
    return QString::number(count) + QStringLiteral(" MODELS");
}

FetchButtonState fetchButton(const QString &apiKey, bool isWorking)
{
    return {isWorking ? QStringLiteral("FETCHING") : QStringLiteral("FETCH MODELS"),
            !apiKey.isEmpty() && !isWorking, apiKey.isEmpty()};
}

RunButtonState runButton(bool canRun, bool isWorking)
{
    RunButtonState state;
    state.title = isWorking ? QStringLiteral("WORKING") : QStringLiteral("WRITE PROMPT");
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
    if (!result.isEmpty())
        return ResultDisplay::text;
    if (isReasoning)
        return ResultDisplay::reasoning;
    return isWorking ? ResultDisplay::waiting : ResultDisplay::empty;
}

QString emptyDisplayText(bool isWorking)
{
    return isWorking ? QStringLiteral("WAITING FOR FIRST TOKEN") : QStringLiteral("NO PROMPT YET");
}

LabText counter(bool hasResult, int words, bool isReasoning)
{
    if (isReasoning)
        return {QStringLiteral("REASONING"), ColorRole::inkSecondary};
    if (!hasResult)
        return {QString(), ColorRole::inkFaint};
    return {QString::number(words) + QStringLiteral(" WORDS"), ColorRole::inkFaint};
}

QString sendTitle(PromptTarget target)
{
    return QStringLiteral("SEND TO ") + label(target).toUpper();
}

bool deliverPrompt(const PromptDestinations &to, PromptTarget target, const QString &result)
{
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
