#pragma once

#include "diffusion/nebulith/RepositoryDownload.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "platform/Expected.h"
#include "platform/HubClient.h"

#include <stop_token>

namespace vm {

// What the engines ask of a model repository: whether its local copy is complete, and a download
// that makes it so. Kept behind an interface so that tests can count and script the two steps.
class ModelDownloader {
public:
    virtual ~ModelDownloader() = default;
    virtual bool isDownloadComplete(const nebulith::StableDiffusionConfiguration &configuration,
                                    const HubClient &hub) const = 0;
    virtual Status<nebulith::DownloadFailure>
    download(const nebulith::StableDiffusionConfiguration &configuration, const HubClient &hub,
             const HubProgressHandler &progress, std::stop_token stop) const = 0;
};

// The completeness check and download step of the Stable Diffusion package.
class RepositoryModelDownloader final : public ModelDownloader {
public:
    bool isDownloadComplete(const nebulith::StableDiffusionConfiguration &configuration,
                            const HubClient &hub) const override
    {
        return nebulith::isDownloadComplete(configuration, hub);
    }
    Status<nebulith::DownloadFailure> download(const nebulith::StableDiffusionConfiguration &configuration,
                                               const HubClient &hub, const HubProgressHandler &progress,
                                               std::stop_token stop) const override
    {
        return nebulith::download(configuration, hub, progress, std::move(stop));
    }
};

// Whether a download failure is a stop rather than a fault.
bool isCancellation(const nebulith::DownloadFailure &failure);

} // namespace vm
