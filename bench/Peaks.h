#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What this machine can compute at most, to put a benchmark's throughput in proportion:
// - the multiply-add peak, a register-only loop of independent accumulator chains on every core
//   at once (no memory traffic): the physical limit;
// - the best large matrix product through oneDNN (side³, operands in memory, weights in the
//   library's blocked layout): the practical limit of a network made of products.
// Figures are operations per second, a multiply-add counted as two.
namespace vm::bench {

enum class Precision { float32, bfloat16, int8 };

const char *precisionName(Precision precision);

// The multiply-add instructions the register loop of `precision` runs here ("AVX-512 FMA", "AVX2
// FMA", "AVX512-BF16 VDPBF16PS", "AVX512-VNNI VPDPBUSD"), or nothing when the processor has none.
std::optional<std::string> multiplyAddInstructions(Precision precision);

// The register-only peak on `workers` threads (0: one per core this process may run on, each
// pinned to its core), started and timed together for about `seconds`. 0 when the processor has
// no such instructions.
double multiplyAddPeak(Precision precision, int workers = 0, double seconds = 0.25);

struct ProductFigure {
    double perSecond = 0;  // 0 when oneDNN has no kernel for the type here
    std::string threading; // how the work was spread over the cores
};

// A side × side × side product (float32: f32 × f32 → f32; bfloat16: bf16 × bf16 → f32; int8:
// u8 × s8 → s32), the median of `repetitions` after a warm-up. With one thread the library runs
// single-threaded on the calling thread; otherwise both ways of using every core are timed and
// the better one is returned: the library's own OpenMP team over the whole product, or the array
// layer's thread pool running one row slice per thread with the library single-threaded inside
// (the engine's way).
ProductFigure bestProduct(Precision precision, bool allCores, std::int64_t side = 4096, int repetitions = 3);

struct Peaks {
    double multiplyAdd = 0; // per second, every core
    double product = 0;     // per second, every core
    std::string productThreading;
};

// The peaks of `precision` for the benchmarks of this process: read from the file named by the
// environment variable VELLUMARK_PEAKS (written by `bench_peak --write FILE`) when it is set and
// holds the precision, otherwise measured on first use (a few seconds) and kept.
const Peaks &peaks(Precision precision);

// The line of the peaks file for `precision`, and its reading (nothing when malformed).
std::string peaksLine(Precision precision, const Peaks &figures);
std::optional<std::pair<Precision, Peaks>> parsePeaksLine(const std::string &line);

} // namespace vm::bench
