#pragma once

#include "core/HardwareProfile.h"

#include <cstdint>

namespace vm {

// How a preset is loaded on this machine and how much memory the array layer may use.
struct ModelRuntimePlan {
    bool quantizeWeights = false;
    bool conserveMemory = false;
    std::int64_t memoryLimitBytes = 0;
    std::int64_t cacheLimitBytes = 0;

    // The plan for a preset of the given family (SDXL-class or Stable Diffusion 1.x).
    static ModelRuntimePlan forPresetFamily(bool isSDXLClass, const MacHardwareProfile &profile);

    // The limit given to the array layer; a working set of 0 or less stands for "no GPU
    // figure" and is taken as three quarters of physical memory.
    static std::int64_t memoryLimitBytesFor(std::int64_t physicalMemoryBytes,
                                            std::int64_t recommendedWorkingSetBytes);

    bool operator==(const ModelRuntimePlan &) const = default;
};

} // namespace vm
