/*
 * Works out the text and visibility of the token rows from its arguments alone, keeping no state.
 */
#include "shell/TokenRow.h"

#include <QCoreApplication>

namespace vm {

QString tokenPrefixTitle()
{
    return QStringLiteral("hf_…");
}

TokenRow tokenRow(bool tokenStored, bool keptForSession, const std::optional<TokenSaveStatus> &status)
{
    TokenRow row;
    // A failure status wins over the kept-for-session line, and a success status silences that
    // line too, as it needs an empty status.
    const bool failed = status && status->kind == TokenSaveStatus::Kind::failure;
    if (failed)
        row.failure = status->message;
    else if (keptForSession && !status)
        row.failure = QCoreApplication::translate(
            "SettingsWindow",
            "The token saved last is kept only until you quit: the keyring could not save it.");
    // The failure is set before this early return, so a failed save shows even with no token
    // stored.
    if (!tokenStored) {
        row.fieldTitle = tokenPrefixTitle();
        return row;
    }
    row.fieldTitle = QCoreApplication::translate("SettingsWindow", "Token saved in the keyring");
    row.removeVisible = true;
    row.statusLabel = status && status->kind == TokenSaveStatus::Kind::success
                          ? QCoreApplication::translate("SettingsWindow", "Saved")
                          : QCoreApplication::translate("SettingsWindow", "Token stored");
    return row;
}

bool canSaveToken(const QString &text)
{
    return !text.trimmed().isEmpty();
}

} // namespace vm
