/*
 * Gives each weight file role its stored text and back, and builds hub addresses by joining plain
 * text. The joins pass their base through withTrailingSlash first, so callers may give it with or
 * without the slash.
 */
#include "core/QwenImageFile.h"

#include "platform/HubClient.h"

namespace vm {

std::string_view rawValue(QwenImageComponent component)
{
    switch (component) {
    case QwenImageComponent::transformer:
        return "transformer";
    case QwenImageComponent::textEncoder:
        return "textEncoder";
    case QwenImageComponent::vae:
        return "vae";
    case QwenImageComponent::mmproj:
        return "mmproj";
    case QwenImageComponent::turboAdapter:
        return "turboAdapter";
    }
    return {};
}

std::optional<QwenImageComponent> qwenImageComponentFromRawValue(std::string_view raw)
{
    // Searches the list in the header, so a component missing from allQwenImageComponents could be
    // written by rawValue but not read back.
    for (QwenImageComponent component : allQwenImageComponents)
        if (rawValue(component) == raw)
            return component;
    return std::nullopt;
}

QUrl withTrailingSlash(const QUrl &base)
{
    QString text = base.toString();
    // Without the slash, a base ending in "hub" and the id "owner/name" would run together as
    // "hubowner/name".
    if (!text.endsWith(u'/'))
        text += u'/';
    return QUrl(text);
}

QUrl hubPageURL(const QUrl &hubBase, const QString &repositoryID)
{
    return QUrl(withTrailingSlash(hubBase).toString() + repositoryID);
}

QUrl QwenImageFile::hubBaseAddress()
{
    return withTrailingSlash(HubClient::endpointFromEnvironment());
}

QUrl QwenImageFile::downloadURL(const QUrl &hubBase) const
{
    return QUrl(withTrailingSlash(hubBase).toString() + repositoryID + QStringLiteral("/resolve/") +
                revision + u'/' + remotePath);
}

QUrl QwenImageFile::repositoryPageURL(const QUrl &hubBase) const
{
    return hubPageURL(hubBase, repositoryID);
}

} // namespace vm
