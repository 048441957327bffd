#pragma once

#include "diffusion/FreeSpace.h"
#include "diffusion/ModelDownloader.h"
#include "diffusion/nebulith/ModelContainer.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "platform/HubClient.h"
#include "platform/ThermalState.h"

#include <memory>

namespace vm {

// The outside world of an in-process engine. Every member left empty gets its production
// default from withDefaults(); tests replace the ones they need.
struct ImageEngineOptions {
    HubClient::Options hub;                                   // endpoint and download folder
    std::shared_ptr<const ModelDownloader> downloader;        // the package's repository download
    nebulith::PipelineFactory pipelineFactory;                // loads a pipeline from the local folder
    std::shared_ptr<const FreeSpaceProvider> freeSpace;       // the volume of the download folder
    std::shared_ptr<const ThermalStateProvider> thermalState; // the machine's sensors
    nebulith::Clock clock;                                    // seeds of the default parameters

    ImageEngineOptions withDefaults() const;
};

} // namespace vm
