/*
 * Tells a stopped download from a failed one, whichever of the two failure alternatives carries
 * the cancellation.
 */
#include "diffusion/ModelDownloader.h"

namespace vm {

bool isCancellation(const nebulith::DownloadFailure &failure)
{
    if (std::holds_alternative<nebulith::DownloadCancelled>(failure))
        return true;
    const auto *hubError = std::get_if<HubError>(&failure);
    return hubError && hubError->kind == HubError::Kind::cancelled;
}

} // namespace vm
