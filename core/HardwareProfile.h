#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace vm {

// The machine the in-process engines run on, read once at start-up. On Linux the chip
// name is the CPU's model name and there is no GPU working-set figure (0).
struct MacHardwareProfile {
    QString chipName;
    std::int64_t physicalMemoryBytes = 0;
    std::int64_t recommendedWorkingSetBytes = 0; // 0: no GPU figure

    // This machine's profile, read on first use and kept for the life of the process.
    static const MacHardwareProfile &current();

    // 3 for an Ultra chip, 2 for Max, 1 for Pro, else 0 (names compared without regard to case).
    int chipClass() const;
    // 0 to 4, lifted by chip class or by physical memory, whichever is higher.
    int memoryTier() const;

    bool operator==(const MacHardwareProfile &) const = default;
};

// The chip name shown when the system names none.
QString fallbackChipName();

// The value of the first "model name" line of /proc/cpuinfo text, or the fallback name.
QString chipNameFromCpuInfo(const QByteArray &cpuInfo);

} // namespace vm
