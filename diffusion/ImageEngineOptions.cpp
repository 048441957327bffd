#include "diffusion/ImageEngineOptions.h"

#include "platform/ThermalSensors.h"

namespace vm {

// Fills a null downloader, free-space provider or thermal provider in a copy, so objects the
// caller supplied stay shared with it and the original options remain unchanged.
ImageEngineOptions ImageEngineOptions::withDefaults() const
{
    ImageEngineOptions options = *this;
    if (!options.downloader)
        options.downloader = std::make_shared<RepositoryModelDownloader>();
    if (!options.freeSpace)
        options.freeSpace = std::make_shared<VolumeFreeSpaceProvider>();
    if (!options.thermalState)
        options.thermalState = std::make_shared<SensorThermalStateProvider>();
    return options;
}

} // namespace vm
