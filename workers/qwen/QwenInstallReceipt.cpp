/*
 * Converts an install receipt to and from JSON and moves it to and from disk. Reading goes from
 * file bytes to parsed JSON to typed fields, and a failure at any stage yields no receipt, so a
 * caller never gets a partly filled one. Writing runs the other way and differs between layouts
 * only in the text's formatting. The key names are spelled out in both directions and have to stay
 * the same in both.
 */
#include "workers/qwen/QwenInstallReceipt.h"

#include "platform/RegularFile.h"

#include <limits>
#include <string>

namespace vm {

std::optional<QString> QwenInstallReceipt::checksum(const QString &filename) const
{
    // No value can mean two things here: the receipt has no checksums at all, or it has some but
    // none for this file.
    if (!checksums)
        return std::nullopt;
    const auto found = checksums->find(filename);
    if (found == checksums->end())
        return std::nullopt;
    return found->second;
}

namespace {

Json stringMap(const std::map<QString, QString> &map)
{
    Json json = Json::object();
    for (const auto &[key, value] : map)
        json[key.toStdString()] = value.toStdString();
    return json;
}

// One value that is not a string rejects the whole map. An empty object is accepted and gives an
// empty map, which is not the same as a failure.
std::optional<std::map<QString, QString>> readStringMap(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    std::map<QString, QString> map;
    for (const auto &[key, value] : json.items()) {
        if (!value.is_string())
            return std::nullopt;
        map[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
    }
    return map;
}

} // namespace

Json toJson(const QwenInstallReceipt &receipt)
{
    Json json = Json::object();
    json["variant"] = receipt.variant.toStdString();
    Json files = Json::object();
    for (const auto &[name, size] : receipt.files)
        files[name.toStdString()] = size;
    json["files"] = files;
    json["commits"] = stringMap(receipt.commits);
    json["installedAt"] = formatIsoDate(receipt.installedAt);
    // Without checksums the key is left out instead of being written as null; the reader treats
    // both alike.
    if (receipt.checksums)
        json["checksums"] = stringMap(*receipt.checksums);
    return json;
}

std::optional<QwenInstallReceipt> qwenInstallReceiptFromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto variant = json.find("variant");
    const auto files = json.find("files");
    const auto commits = json.find("commits");
    const auto installedAt = json.find("installedAt");
    // The iterators are dereferenced below, so all four must be known to point at an entry first.
    // The type of commits is left to readStringMap, which refuses anything but an object of
    // strings.
    if (variant == json.end() || files == json.end() || commits == json.end() || installedAt == json.end())
        return std::nullopt;
    if (!variant->is_string() || !files->is_object() || !installedAt->is_string())
        return std::nullopt;

    QwenInstallReceipt receipt;
    receipt.variant = QString::fromStdString(variant->get<std::string>());
    for (const auto &[name, size] : files->items()) {
        // A size written with a fraction, even 5.0, is a floating-point number to the parser and
        // is refused.
        if (!size.is_number_integer())
            return std::nullopt;
        // The parser stores non-negative integers as unsigned, so they can exceed the signed
        // range. Without this test 9223372036854775808, one above the maximum, would turn negative
        // in the conversion below.
        if (size.is_number_unsigned() &&
            size.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        receipt.files[QString::fromStdString(name)] = size.get<std::int64_t>();
    }
    auto commitMap = readStringMap(*commits);
    const auto date = parseIsoDate(installedAt->get<std::string>());
    // Both results are tested before either is dereferenced.
    if (!commitMap || !date)
        return std::nullopt;
    receipt.commits = std::move(*commitMap);
    receipt.installedAt = *date;
    const auto checksums = json.find("checksums");
    // A missing or null entry leaves checksums unset, and an empty object sets an empty map. An
    // entry of the wrong shape rejects the receipt, even though the key is optional.
    if (checksums != json.end() && !checksums->is_null()) {
        auto checksumMap = readStringMap(*checksums);
        if (!checksumMap)
            return std::nullopt;
        receipt.checksums = std::move(*checksumMap);
    }
    return receipt;
}

std::optional<QwenInstallReceipt> readQwenInstallReceipt(const QString &path)
{
    // Receipts are a few hundred bytes; a huge file, a FIFO or a device is not one.
    const auto bytes = readRegularFile(path, 1024 * 1024);
    if (!bytes)
        return std::nullopt;
    const auto json = parseJson(*bytes);
    if (!json)
        return std::nullopt;
    return qwenInstallReceiptFromJson(*json);
}

Expected<Ok, QString> writeQwenInstallReceipt(const QString &path, const QwenInstallReceipt &receipt,
                                              ReceiptLayout layout)
{
    const Json json = toJson(receipt);
    // Both layouts hold the same JSON value, so readQwenInstallReceipt needs no hint about which
    // one was used.
    const std::string text = layout == ReceiptLayout::pretty ? prettyJson(json) : compactJson(json);
    return writeFileAtomically(path, QByteArray::fromStdString(text));
}

} // namespace vm
