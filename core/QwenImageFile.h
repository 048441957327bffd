#pragma once

#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vm {

// The role of a worker weight file, in listing order.
enum class QwenImageComponent { transformer, textEncoder, vae, mmproj, turboAdapter };

inline constexpr std::array<QwenImageComponent, 5> allQwenImageComponents{
    QwenImageComponent::transformer, QwenImageComponent::textEncoder, QwenImageComponent::vae,
    QwenImageComponent::mmproj, QwenImageComponent::turboAdapter};

std::string_view rawValue(QwenImageComponent component);
std::optional<QwenImageComponent> qwenImageComponentFromRawValue(std::string_view raw);

// One catalogue row of a worker weight file: where the hub keeps it, what the local copy is
// called and what it must measure. The Qwen and Fast DiT catalogues share this row type.
struct QwenImageFile {
    QwenImageComponent component = QwenImageComponent::transformer;
    QString repositoryID; // "owner/name"
    QString remotePath;   // path inside the repository
    QString filename;     // name of the local copy
    std::int64_t expectedBytes = 0;
    QString revision;              // a pinned 40-digit commit, or "main"
    std::optional<QString> sha256; // 64 lower-case hex digits; absent: checked by size alone

    // hub base + repositoryID + "/resolve/" + revision + "/" + remotePath.
    QUrl downloadURL(const QUrl &hubBase) const;
    QUrl downloadURL() const { return downloadURL(hubBaseAddress()); }
    // hub base + repositoryID: the repository's web page.
    QUrl repositoryPageURL(const QUrl &hubBase) const;
    QUrl repositoryPageURL() const { return repositoryPageURL(hubBaseAddress()); }

    // The model hub's base address, always ending in "/": HF_ENDPOINT when it is an http(s)
    // URL, else the public hub.
    static QUrl hubBaseAddress();

    bool operator==(const QwenImageFile &) const = default;
};

// A hub base address with the trailing "/" that the URL texts are joined onto.
QUrl withTrailingSlash(const QUrl &base);

// The hub base followed by a repository id (or any path below the hub).
QUrl hubPageURL(const QUrl &hubBase, const QString &repositoryID);

} // namespace vm
