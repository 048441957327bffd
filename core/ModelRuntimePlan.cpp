/*
 * Turns a machine's memory figures and tier, together with the preset's family, into memory and
 * cache limits and weight-handling flags. The memory limit depends on the byte figures alone, the
 * rest on tier and family.
 */
#include "core/ModelRuntimePlan.h"

#include <algorithm>

namespace vm {

namespace {

constexpr std::int64_t MiB = 1024LL * 1024;
constexpr std::int64_t GiB = 1024 * MiB;

} // namespace

// With 16 GiB and no GPU figure, the working set is 12 GiB and the limit 10.2 GiB, below the 14
// GiB ceiling. With 2 GiB, the 1.275 GiB limit is cut to the 1 GiB ceiling; smaller limits are
// raised to 1 GiB.
std::int64_t ModelRuntimePlan::memoryLimitBytesFor(std::int64_t physicalMemoryBytes,
                                                   std::int64_t recommendedWorkingSetBytes)
{
    std::int64_t workingSet = recommendedWorkingSetBytes;
    if (workingSet <= 0)
        workingSet = std::int64_t(0.75 * double(physicalMemoryBytes));
    const auto limit = std::int64_t(0.85 * double(workingSet));
    const std::int64_t ceiling = std::max(physicalMemoryBytes - 2 * GiB, GiB);
    if (limit < GiB)
        return GiB;
    return std::min(limit, ceiling);
}

ModelRuntimePlan ModelRuntimePlan::forPresetFamily(bool isSDXLClass, const MacHardwareProfile &profile)
{
    ModelRuntimePlan plan;
    plan.memoryLimitBytes =
        memoryLimitBytesFor(profile.physicalMemoryBytes, profile.recommendedWorkingSetBytes);
    switch (profile.memoryTier()) {
    case 0:
        plan.quantizeWeights = true;
        plan.conserveMemory = true;
        plan.cacheLimitBytes = 1 * MiB;
        break;
    case 1:
        plan.conserveMemory = isSDXLClass;
        plan.cacheLimitBytes = isSDXLClass ? 1 * MiB : 64 * MiB;
        break;
    case 2:
        plan.cacheLimitBytes = 128 * MiB;
        break;
    // Takes tiers 3 and 4.
    default:
        plan.cacheLimitBytes = 256 * MiB;
        break;
    }
    return plan;
}

// An SDXL-class preset also counts at tier 2, where forPresetFamily sets neither flag, so the
// flags alone do not decide this.
bool holdsOneWeightCopy(ModelPreset preset, const MacHardwareProfile &profile)
{
    const ModelRuntimePlan plan = ModelRuntimePlan::forPreset(preset, profile);
    return plan.quantizeWeights || plan.conserveMemory || (isSDXLClass(preset) && profile.memoryTier() < 3);
}

} // namespace vm
