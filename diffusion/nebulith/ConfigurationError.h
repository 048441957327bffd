#pragma once

#include <QString>

#include <string>

namespace vm::nebulith {

// Which configuration file of a repository a fault was found in.
enum class ConfigurationComponent { scheduler, unet, textEncoder, autoencoder };

// Why a model configuration file could not be read or cannot build a network.
struct ConfigurationError {
    enum class Kind {
        notJson,      // the file is not a JSON object
        missingValue, // a required key is absent or null
        wrongType,    // a value has another JSON form than the record needs
        unknownValue, // a text that names none of the known cases
        invalid,      // decoded, but the values cannot describe a network
    };

    Kind kind = Kind::invalid;
    ConfigurationComponent component = ConfigurationComponent::unet;
    std::string key;    // the JSON key concerned, when there is one
    std::string detail; // wrongType: what was expected; unknownValue: the text; invalid: the fault

    QString message() const;
    bool operator==(const ConfigurationError &) const = default;
};

} // namespace vm::nebulith
