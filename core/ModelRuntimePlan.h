#pragma once

#include "core/HardwareProfile.h"
#include "core/ModelPreset.h"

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
    static ModelRuntimePlan forPreset(ModelPreset preset, const MacHardwareProfile &profile)
    {
        return forPresetFamily(isSDXLClass(preset), profile);
    }

    // The limit given to the array layer; a working set of 0 or less stands for "no GPU
    // figure" and is taken as three quarters of physical memory.
    static std::int64_t memoryLimitBytesFor(std::int64_t physicalMemoryBytes,
                                            std::int64_t recommendedWorkingSetBytes);

    bool operator==(const ModelRuntimePlan &) const = default;
};

// Whether a model of this preset loaded on this machine holds each 16-bit weight once (float16,
// widened per product) rather than twice (bfloat16 plus the copy the array layer's native 16-bit
// kernels read, in their own layout). The second copy costs the weights' size again: plans that
// quantise or conserve memory never take it, and SDXL-class models take it from tier 3 (36 GiB).
bool holdsOneWeightCopy(ModelPreset preset, const MacHardwareProfile &profile);

} // namespace vm
