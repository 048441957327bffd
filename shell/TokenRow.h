#pragma once

#include <QString>

#include <optional>

namespace vm {

// The result of the Settings window's last Save or Remove of the hub token.
struct TokenSaveStatus {
    enum class Kind { failure, success };
    Kind kind = Kind::success;
    QString message; // failure only

    static TokenSaveStatus failure(QString message) { return {Kind::failure, std::move(message)}; }
    static TokenSaveStatus success() { return {Kind::success, {}}; }
    bool operator==(const TokenSaveStatus &) const = default;
};

// What the token rows show for whether a token is stored and the last status.
struct TokenRow {
    QString fieldTitle;
    std::optional<QString> statusLabel; // in green, beside "Remove"
    bool removeVisible = false;
    std::optional<QString> failure; // in red, below the buttons

    bool operator==(const TokenRow &) const = default;
};

// The hub's access-token form, shown as the empty field's title: "hf_…".
QString tokenPrefixTitle();

// `keptForSession`: a token the keyring could not keep is in use until the application quits;
// without a newer status the failure line says so.
TokenRow tokenRow(bool tokenStored, bool keptForSession, const std::optional<TokenSaveStatus> &status);

// "Save in Keyring" is enabled once the text holds more than white space and line breaks.
bool canSaveToken(const QString &text);

} // namespace vm
