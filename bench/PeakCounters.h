#pragma once

#include "bench/Peaks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

// Throughput counters of the engine benchmarks, against the machine's peaks (bench/Peaks.h).
namespace vm::bench {

// Call before the timed loop: the first call of a process measures the peaks of `precision`
// (a few seconds) unless VELLUMARK_PEAKS names bench_peak's file.
inline const Peaks &preparePeaks(Precision precision)
{
    return peaks(precision);
}

// Wall seconds since construction: started just before a benchmark's timed loop and read just
// after it, for fractions that are plain numbers (Google Benchmark's rates would print as "/s").
class LoopClock {
public:
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_ = Clock::now();
};

// GFLOP/s of `flops` per iteration (a rate over the benchmark's time: run it with UseRealTime),
// and over `loopSeconds`, the wall time of all iterations, its fractions of the peaks of
// `precision`: of_fma_peak (the register-only multiply-add peak of every core) and
// of_best_product (the best large oneDNN product on every core).
inline void addThroughputCounters(benchmark::State &state, double flops, Precision precision,
                                  double loopSeconds)
{
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    const Peaks &machine = peaks(precision);
    const double rate = flops * double(state.iterations()) / loopSeconds;
    if (machine.multiplyAdd > 0)
        state.counters["of_fma_peak"] = rate / machine.multiplyAdd;
    if (machine.product > 0)
        state.counters["of_best_product"] = rate / machine.product;
}

// main() of a benchmark program with these counters: `about` (the program's header) and how the
// peaks are found come before Google Benchmark's own --help.
inline int benchmarkMain(int argc, char **argv, const char *about)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(about, stdout);
            std::fputs(
                "\nCounters of_fma_peak and of_best_product: the achieved FLOP/s as a fraction of this\n"
                "machine's register-only multiply-add peak and of its best large oneDNN product, both on\n"
                "every core, in the benchmark's product precision. They are measured once per process\n"
                "(a few seconds, before the first timed run) unless the environment variable\n"
                "VELLUMARK_PEAKS names a file written by `bench_peak --write FILE`.\n\n",
                stdout);
            break;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace vm::bench
