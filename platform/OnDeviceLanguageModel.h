#pragma once

#include "platform/Expected.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vm {

// Whether the system's on-device language model can be used now, and if not, why not.
enum class OnDeviceAvailability {
    available,
    systemTooOld,      // the system predates the language-model framework
    deviceNotEligible, // this machine cannot run the model
    notEnabled,        // the user has not switched the model's feature on
    modelNotReady,     // the model is still being fetched or prepared
    unavailable,       // any other reason (and every Linux desktop today)
};

// A failure of the model itself, in its own words.
struct OnDeviceModelError {
    QString description;
    bool operator==(const OnDeviceModelError &) const = default;
};

// A language model that runs on this machine. Every member may be called from any thread and
// asks the model afresh each time. respond() blocks while it generates, so run it off the GUI
// thread; it starts a new session for each call (nothing of an earlier call is remembered),
// hands each snapshot (the whole answer so far) to `snapshot` on the calling thread, and
// returns early with an error once `stop` is requested.
class OnDeviceLanguageModel {
public:
    using SnapshotHandler = std::function<void(const QString &whole)>;

    virtual ~OnDeviceLanguageModel() = default;
    virtual OnDeviceAvailability availability() const = 0;
    virtual std::optional<qint64> contextSize() const = 0; // tokens, when the model is available
    virtual Status<OnDeviceModelError> respond(const QString &instructions, const QString &prompt,
                                               const SnapshotHandler &snapshot, std::stop_token stop) = 0;
};

// Linux has no system language model: this one is always unavailable.
class UnavailableOnDeviceLanguageModel final : public OnDeviceLanguageModel {
public:
    OnDeviceAvailability availability() const override { return OnDeviceAvailability::unavailable; }
    std::optional<qint64> contextSize() const override { return std::nullopt; }
    Status<OnDeviceModelError> respond(const QString &, const QString &, const SnapshotHandler &,
                                       std::stop_token) override;
};

// The model the application uses.
std::shared_ptr<OnDeviceLanguageModel> defaultOnDeviceLanguageModel();

} // namespace vm
