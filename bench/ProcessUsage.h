#pragma once

#include <sys/resource.h>

// What the benchmark process itself has used, read from getrusage.
namespace vm::bench {

// CPU seconds of every thread of the process so far: under load from other programs it shows the
// work a pass really took, where the wall time also counts waiting for a core.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Minor page faults of the process so far: each one maps (and clears) a fresh page, so a pass that
// reuses its buffers adds almost none.
inline double minorPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// The largest resident size the process has had, in GiB.
inline double residentGiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / (1024.0 * 1024.0);
}

} // namespace vm::bench
