// bench_peak: what this machine can compute at most, the yardstick of the other benchmarks'
// GFLOP/s. For float32, bfloat16 and int8 (where the processor has instructions for them):
// - the register-only multiply-add peak: every core runs independent accumulator chains in
//   registers (AVX-512 where the processor has it, AVX2 otherwise), no memory traffic: the
//   physical limit;
// - the best large matrix product through oneDNN (4096³ by default, weights in the library's
//   blocked layout), the library's own OpenMP team or our thread pool running one row slice per
//   thread, whichever is faster (the line says which): the practical limit.
// Both on every core together and on one core. Run it alone (under the benchmark lock): other
// work on the machine lowers every figure.
//
//   flock /tmp/vm-bench.lock build-bench/bench/bench_peak --write /tmp/peaks.txt
//   VELLUMARK_PEAKS=/tmp/peaks.txt build-bench/bench/bench_unet ...
//
// bench_unet, bench_vae, bench_text_encoder and generation_bench measure the every-core figures
// themselves once per process unless VELLUMARK_PEAKS names a file written by --write.

#include "bench/Peaks.h"

#include "tensor/ThreadPool.h"

#include <dnnl.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace vm::bench;

namespace {

const char *const kHelp =
    R"(Usage: bench_peak [--side N] [--single-side N] [--seconds S] [--runs N] [--write FILE]

Prints this machine's multiply-add peak (register-only loop) and its best oneDNN matrix product,
in float32, bfloat16 and int8 (GOP/s for int8), on every core and on one core.

  --side N          side of the every-core product, N x N x N (default 4096)
  --single-side N   side of the one-core product (default 2048)
  --seconds S       length of each register-loop run (default 0.25)
  --runs N          measure every figure N times and keep the best (default 1): on a shared
                    machine other work only ever lowers them
  --write FILE      also write the every-core figures to FILE, for the other benchmarks to read
                    through the environment variable VELLUMARK_PEAKS=FILE instead of measuring
)";

struct Options {
    std::int64_t side = 4096, singleSide = 2048;
    double seconds = 0.25;
    int runs = 1;
    std::string write;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_peak: %s needs a value\n", flag.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (flag == "--help" || flag == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (flag == "--side") {
            o.side = std::stoll(value());
        } else if (flag == "--single-side") {
            o.singleSide = std::stoll(value());
        } else if (flag == "--seconds") {
            o.seconds = std::stod(value());
        } else if (flag == "--runs") {
            o.runs = std::stoi(value());
        } else if (flag == "--write") {
            o.write = value();
        } else {
            std::fprintf(stderr, "bench_peak: unknown flag %s (see --help)\n", flag.c_str());
            std::exit(2);
        }
    }
    if (o.side < 64 || o.singleSide < 64 || o.seconds <= 0 || o.runs < 1) {
        std::fprintf(stderr, "bench_peak: sides must be at least 64, seconds positive and runs at least 1\n");
        std::exit(2);
    }
    return o;
}

double perSecond(double figure)
{
    return figure;
}

double perSecond(const ProductFigure &figure)
{
    return figure.perSecond;
}

// The best of `runs` measurements.
template <class Measure> auto bestOf(int runs, Measure measure)
{
    auto best = measure();
    for (int run = 1; run < runs; ++run) {
        auto next = measure();
        if (perSecond(next) > perSecond(best))
            best = next;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    const dnnl_version_t *version = dnnl_version();
    const int cores = vm::tensor::threadCount();
    std::printf("%d cores; oneDNN %d.%d.%d; products N x N x N, operands in memory, weights pre-laid-out\n\n",
                cores, version->major, version->minor, version->patch);
    std::vector<std::string> lines;
    for (const Precision precision : {Precision::float32, Precision::bfloat16, Precision::int8}) {
        const char *unit = precision == Precision::int8 ? "GOP/s" : "GFLOP/s";
        const char *name = precisionName(precision);
        Peaks every;
        if (const auto instructions = multiplyAddInstructions(precision)) {
            every.multiplyAdd =
                bestOf(options.runs, [&] { return multiplyAddPeak(precision, 0, options.seconds); });
            const double one =
                bestOf(options.runs, [&] { return multiplyAddPeak(precision, 1, options.seconds); });
            std::printf("%-8s multiply-add peak (%s): %9.1f %s on %d cores, %8.1f on one (x%.2f)\n", name,
                        instructions->c_str(), every.multiplyAdd / 1e9, unit, cores, one / 1e9,
                        every.multiplyAdd / one);
        } else {
            std::printf("%-8s multiply-add peak: no such instructions here\n", name);
        }
        const ProductFigure product =
            bestOf(options.runs, [&] { return bestProduct(precision, true, options.side); });
        if (product.perSecond == 0) {
            std::printf("%-8s product: oneDNN has no kernel for it here\n\n", name);
            continue;
        }
        every.product = product.perSecond;
        every.productThreading = product.threading;
        const ProductFigure single =
            bestOf(options.runs, [&] { return bestProduct(precision, false, options.singleSide); });
        char share[64] = "";
        if (every.multiplyAdd > 0)
            std::snprintf(share, sizeof share, " = %.3f of the peak", product.perSecond / every.multiplyAdd);
        std::printf("%-8s product %lld^3: %9.1f %s on %d cores (%s)%s\n", name, (long long)options.side,
                    product.perSecond / 1e9, unit, cores, product.threading.c_str(), share);
        std::printf("%-8s product %lld^3: %9.1f %s on one core\n\n", name, (long long)options.singleSide,
                    single.perSecond / 1e9, unit);
        lines.push_back(peaksLine(precision, every));
    }
    if (!options.write.empty()) {
        std::ofstream file(options.write);
        for (const auto &line : lines)
            file << line << '\n';
        if (!file) {
            std::fprintf(stderr, "bench_peak: cannot write %s\n", options.write.c_str());
            return 1;
        }
        std::printf("wrote %s\n", options.write.c_str());
    }
    return 0;
}
