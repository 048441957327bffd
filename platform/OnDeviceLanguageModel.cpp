/*
 * Stands in where there is no language model: respond() fails at once with a translated message
 * and never calls the snapshot handler.
 */
#include "platform/OnDeviceLanguageModel.h"
#include <QCoreApplication>

namespace vm {

Status<OnDeviceModelError> UnavailableOnDeviceLanguageModel::respond(const QString &, const QString &,
                                                                     const SnapshotHandler &, std::stop_token)
{
    return unexpected(OnDeviceModelError{QCoreApplication::translate(
        "vm::OnDeviceLanguageModel", "No on-device language model is available.")});
}

std::shared_ptr<OnDeviceLanguageModel> defaultOnDeviceLanguageModel()
{
    // Built on the first call; later calls share the same instance.
    static const auto model = std::make_shared<UnavailableOnDeviceLanguageModel>();
    return model;
}

} // namespace vm
