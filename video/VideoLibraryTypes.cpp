/*
 * Compares operation states, words library errors for the user, and turns install receipts into
 * JSON bytes and back. The three jobs share no state. The two receipt functions must agree on the
 * key names and on a time counted in seconds from the reference date, so a change to one needs the
 * same change in the other. Decoding gives a whole receipt or none.
 */
#include "video/VideoLibraryTypes.h"
#include <QCoreApplication>

#include "video/ReferenceDate.h"

namespace vm {

bool LibraryOperationState::operator==(const LibraryOperationState &other) const
{
    if (kind != other.kind)
        return false;
    // Payloads of the other kinds are not compared: working states at 0.25 and 0.5 differ, while
    // two idle ones are equal.
    switch (kind) {
    case Kind::working:
        return label == other.label && progress == other.progress && latestLine == other.latestLine;
    case Kind::failed:
        return message == other.message;
    case Kind::idle:
        return true;
    }
    return true;
}

QString description(const LibraryError &error)
{
    switch (error.kind) {
    case LibraryError::Kind::commandFailed:
        return error.message;
    case LibraryError::Kind::uvMissing:
        return QCoreApplication::translate(
            "vm::VideoLibraryTypes",
            "Install uv (for example with pipx install uv) before setting up video engines.");
    case LibraryError::Kind::cancelled:
        return QCoreApplication::translate("vm::VideoLibraryTypes", "The operation was cancelled.");
    }
    return error.message;
}

QByteArray encodeReceipt(const ModelInstallReceipt &receipt)
{
    Json json = Json::object();
    json["modelID"] = receipt.modelID.toStdString();
    json["revision"] = receipt.revision.toStdString();
    json["installedAt"] = secondsSinceReferenceDate(receipt.installedAt);
    return QByteArray::fromStdString(compactJson(json));
}

std::optional<ModelInstallReceipt> decodeReceipt(const QByteArray &bytes)
{
    const auto json = parseJson(bytes);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto modelID = json->find("modelID");
    const auto revision = json->find("revision");
    const auto installedAt = json->find("installedAt");
    // A missing key gives end(), which must not be dereferenced, so each presence test stands
    // before its type test. is_number() accepts 5 as well as 5.5.
    if (modelID == json->end() || !modelID->is_string() || revision == json->end() ||
        !revision->is_string() || installedAt == json->end() || !installedAt->is_number())
        return std::nullopt;
    const auto when = timestampFromReferenceSeconds(installedAt->get<double>());
    if (!when)
        return std::nullopt;
    return ModelInstallReceipt{QString::fromStdString(modelID->get<std::string>()),
                               QString::fromStdString(revision->get<std::string>()), *when};
}

} // namespace vm
