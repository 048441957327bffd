/*
 * Reads the processor name and physical memory once per process and condenses them into a tier
 * from 0 to 4. The tier is the higher of what the chip name and the memory each earn, so either
 * one alone can raise it.
 */
#include "core/HardwareProfile.h"
#include <QCoreApplication>

#include <QFile>

#include <unistd.h>

namespace vm {

namespace {

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

MacHardwareProfile readProfile()
{
    MacHardwareProfile profile;
    QFile cpuInfo(QStringLiteral("/proc/cpuinfo"));
    // /proc files report size 0, so read to the end rather than by size.
    profile.chipName =
        cpuInfo.open(QIODevice::ReadOnly) ? chipNameFromCpuInfo(cpuInfo.readAll()) : fallbackChipName();
    // sysconf gives -1 on failure; the memory then becomes 0, and only the chip name can lift the
    // tier.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    profile.physicalMemoryBytes = pages > 0 && pageSize > 0 ? std::int64_t(pages) * pageSize : 0;
    profile.recommendedWorkingSetBytes = 0;
    return profile;
}

} // namespace

QString fallbackChipName()
{
    return QCoreApplication::translate("vm::HardwareProfile", "this computer");
}

// Takes the first "model name" line with a non-blank value, since the file repeats it per logical
// processor. Runs of spaces in the name collapse to one.
QString chipNameFromCpuInfo(const QByteArray &cpuInfo)
{
    for (const QByteArray &line : cpuInfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed() != "model name")
            continue;
        const QString name = QString::fromUtf8(line.mid(colon + 1)).simplified();
        if (!name.isEmpty())
            return name;
    }
    return fallbackChipName();
}

const MacHardwareProfile &MacHardwareProfile::current()
{
    static const MacHardwareProfile profile = readProfile();
    return profile;
}

int MacHardwareProfile::chipClass() const
{
    if (chipName.contains(QLatin1String("Ultra"), Qt::CaseInsensitive))
        return 3;
    if (chipName.contains(QLatin1String("Max"), Qt::CaseInsensitive))
        return 2;
    if (chipName.contains(QLatin1String("Pro"), Qt::CaseInsensitive))
        return 1;
    return 0;
}

// A name containing "Max" with 16 GiB gives 3, and with 96 GiB gives 4. Without a chip match, 16
// GiB gives 1.
int MacHardwareProfile::memoryTier() const
{
    const int chip = chipClass();
    const std::int64_t memory = physicalMemoryBytes;
    if (chip == 3 || memory >= 96 * GiB)
        return 4;
    if (chip == 2 || memory >= 36 * GiB)
        return 3;
    if (chip == 1 || memory >= 24 * GiB)
        return 2;
    if (memory >= 16 * GiB)
        return 1;
    return 0;
}

} // namespace vm
