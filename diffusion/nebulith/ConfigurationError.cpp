/*
 * Builds the sentence shown for a configuration error. `message()` turns the component, key and
 * detail into Qt strings first, then chooses one translated template by `kind` and fills its
 * numbered places, so a translation may reorder them.
 */
#include "diffusion/nebulith/ConfigurationError.h"
#include <QCoreApplication>

namespace vm::nebulith {

namespace {

// There is no `default`, so a compiler can warn when an enumerator has no case; the last return
// catches values outside the enumeration.
QString componentName(ConfigurationComponent component)
{
    switch (component) {
    case ConfigurationComponent::scheduler:
        return QStringLiteral("scheduler");
    case ConfigurationComponent::unet:
        return QStringLiteral("UNet");
    case ConfigurationComponent::textEncoder:
        return QCoreApplication::translate("vm::ConfigurationError", "text encoder");
    case ConfigurationComponent::autoencoder:
        return QStringLiteral("autoencoder");
    }
    return QStringLiteral("model");
}

} // namespace

QString ConfigurationError::message() const
{
    const QString name = componentName(component);
    const QString quotedKey = QStringLiteral("\"%1\"").arg(QString::fromStdString(key));
    const QString text = QString::fromStdString(detail);
    switch (kind) {
    case Kind::notJson:
        return QCoreApplication::translate("vm::ConfigurationError",
                                           "The %1 configuration file is not a JSON object.")
            .arg(name);
    case Kind::missingValue:
        return QCoreApplication::translate("vm::ConfigurationError",
                                           "The %1 configuration has no value for %2.")
            .arg(name, quotedKey);
    case Kind::wrongType:
        // With the UNet, the key `in_channels` and the detail `a number` this reads: The UNet
        // configuration value "in_channels" is not a number. Passing the pieces in one `arg` call
        // keeps a "%1" inside the key or detail from being replaced in turn.
        return QCoreApplication::translate("vm::ConfigurationError",
                                           "The %1 configuration value %2 is not %3.")
            .arg(name, quotedKey, text);
    case Kind::unknownValue:
        return QCoreApplication::translate("vm::ConfigurationError",
                                           "The %1 configuration value %2 has the unsupported value \"%3\".")
            .arg(name, quotedKey, text);
    case Kind::invalid:
        // The detail is inserted untranslated, and the template adds the full stop, so a fault
        // text should end without one.
        return QCoreApplication::translate("vm::ConfigurationError",
                                           "The %1 configuration cannot be used: %2.")
            .arg(name, text);
    }
    return QCoreApplication::translate("vm::ConfigurationError", "The %1 configuration cannot be read.")
        .arg(name);
}

} // namespace vm::nebulith
