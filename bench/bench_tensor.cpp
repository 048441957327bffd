// Speed of the array layer on the shapes that dominate a diffusion step. Run with
//   build-bench/bench/bench_tensor --threads=N [benchmark flags]
// bench/compare_torch.sh runs the same operations in PyTorch and prints the ratios.

#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Gemm.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace vm::tensor;

namespace {

// Channels come last; the whole shape holds 2 · 64 · 64 · 320 = 2,621,440 values.
const Shape kImage = {2, 64, 64, 320}; // UNet activations at 512² (batch 2 for guidance)

// Seeding on each call gives a benchmark the same values however often the library calls it and
// whichever others were filtered out. Two operands of one operation need different seeds, or they
// would hold equal values.
Array input(const Shape &shape, std::uint64_t seed)
{
    random::seed(seed);
    return random::normal(shape);
}

// Times op alone: the caller builds the operands beforehand and op only captures them. flops is
// the count for one call; left at 0, no GFLOP/s counter is shown.
void run(benchmark::State &state, const std::function<Array()> &op, double flops = 0.0)
{
    // The first call maps and touches the output buffers (fresh memory is very expensive on
    // virtual machines); released, they wait in the buffer cache for the timed calls.
    {
        Array warm = op();
    }
    for (auto _ : state) {
        Array result = op();
        benchmark::DoNotOptimize(result.rawData());
        // Evaluating inside the loop charges any work it does to the iteration. The result is also
        // released at the end of each pass, which lets the next pass take its buffer again.
        evaluate(result);
    }
    if (flops > 0)
        state.counters["GFLOP/s"] =
            benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Registers every benchmark at run time, so main must call it before the benchmarks are run.
// Operands are created inside the registered functions, so a benchmark that the filter leaves out
// allocates nothing.
void registerAll()
{
    // The function is captured by value because the library keeps it and calls it after
    // registerAll has returned.
    auto add = [](const std::string &name, std::function<void(benchmark::State &)> fn) {
        benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State &state) { fn(state); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };

    // ---- matrix products --------------------------------------------------------------------
    add("matmul/1x4096x320@320x320", [](benchmark::State &s) {
        Array a = input({1, 4096, 320}, 1), b = input({320, 320}, 2);
        run(
            s, [&] { return matmul(a, b); }, 2.0 * 4096 * 320 * 320);
    });
    add("matmul/2x77x768@768x3072", [](benchmark::State &s) {
        Array a = input({2, 77, 768}, 1), b = input({768, 3072}, 2);
        // The two batches of 77 rows count as 154 rows, giving 2 · 154 · 768 · 3072, about 0.73
        // GFLOP a call.
        run(
            s, [&] { return matmul(a, b); }, 2.0 * 154 * 768 * 3072);
    });
    // Eight independent products, one per head, each with a 4096 × 4096 result. The result is far
    // larger than the operands, so writing it weighs heavily beside the 10.7 GFLOP of arithmetic.
    add("matmul/8x4096x40@8x40x4096", [](benchmark::State &s) {
        Array a = input({8, 4096, 40}, 1), b = input({8, 40, 4096}, 2);
        run(
            s, [&] { return matmul(a, b); }, 2.0 * 8 * 4096 * 4096 * 40);
    });
    add("matmul/8x4096x40@8x4096x40^T", [](benchmark::State &s) {
        Array a = input({8, 4096, 40}, 1), b = input({8, 4096, 40}, 2);
        // The swap is part of the timed call. Shapes and FLOPs equal those of the benchmark above,
        // so the difference between the two shows what a transposed right operand costs.
        run(
            s, [&] { return matmul(a, swapAxes(b, -1, -2)); }, 2.0 * 8 * 4096 * 4096 * 40);
    });
    add("matmul/4096x2880@2880x320", [](benchmark::State &s) {
        Array a = input({4096, 2880}, 1), b = input({2880, 320}, 2);
        run(
            s, [&] { return matmul(a, b); }, 2.0 * 4096 * 2880 * 320);
    });
    add("matmul/f16/1x4096x320@320x320", [](benchmark::State &s) {
        // Converted before the timing starts, so only the float16 product is measured. Its FLOPs
        // match the first float32 product, which makes the two rates directly comparable.
        Array a = input({1, 4096, 320}, 1).astype(Dtype::Float16),
              b = input({320, 320}, 2).astype(Dtype::Float16);
        run(
            s, [&] { return matmul(a, b); }, 2.0 * 4096 * 320 * 320);
    });

    // ---- element-wise on 2×64×64×320 ----------------------------------------------------------
    struct Unary {
        const char *name;
        std::function<Array(const Array &)> fn;
    };
    // Most entries are a single array operation, but silu and gelu are built from several, so
    // their times include the intermediate arrays. The gelu entry is the exact form x · ½ · (erf(x
    // / √2) + 1), with 0.7071067811865476 as 1 / √2.
    const Unary unary[] = {
        {"exp", [](const Array &x) { return exp(x); }},
        {"sigmoid", [](const Array &x) { return sigmoid(x); }},
        {"erf", [](const Array &x) { return erf(x); }},
        {"tanh", [](const Array &x) { return tanh(x); }},
        {"sqrt", [](const Array &x) { return sqrt(x); }},
        {"square", [](const Array &x) { return square(x); }},
        {"negative", [](const Array &x) { return negative(x); }},
        {"sin", [](const Array &x) { return sin(x); }},
        {"silu", [](const Array &x) { return x * sigmoid(x); }},
        {"gelu", [](const Array &x) { return x * 0.5 * (erf(x * 0.7071067811865476) + 1.0); }},
        {"clip", [](const Array &x) { return clip(x, -1.0, 1.0); }},
        {"astype_f16", [](const Array &x) { return astype(x, Dtype::Float16); }},
        {"transpose_copy",
         [](const Array &x) {
             // The permutation turns 2 × 64 × 64 × 320 into 2 × 320 × 64 × 64. The call to
             // contiguous is what makes this a copy, since a transpose alone can be a view with
             // other strides.
             return contiguous(transpose(x, {0, 3, 1, 2}));
         }},
    };
    for (const Unary &u : unary) {
        // Copied out of the table because the benchmark runs after registerAll has returned, when
        // the local array and the reference u are gone.
        auto fn = u.fn;
        add(std::string("elementwise/") + u.name, [fn](benchmark::State &s) {
            Array x = input(kImage, 3);
            run(s, [&] { return fn(x); });
        });
    }
    add("elementwise/astype_f16_to_f32", [](benchmark::State &s) {
        Array x = input(kImage, 3).astype(Dtype::Float16);
        run(s, [&] { return astype(x, Dtype::Float32); });
    });
    add("elementwise/add", [](benchmark::State &s) {
        Array x = input(kImage, 3), y = input(kImage, 4);
        run(s, [&] { return x + y; });
    });
    add("elementwise/multiply", [](benchmark::State &s) {
        Array x = input(kImage, 3), y = input(kImage, 4);
        run(s, [&] { return x * y; });
    });
    add("elementwise/add_bias", [](benchmark::State &s) {
        // One value per channel, broadcast along the last axis over all 8192 positions.
        Array x = input(kImage, 3), b = input({320}, 4);
        run(s, [&] { return x + b; });
    });
    add("elementwise/less_where", [](benchmark::State &s) {
        Array x = input(kImage, 3), y = input(kImage, 4);
        // Two operations, a comparison and a selection by its mask; together they give the
        // element-wise minimum.
        run(s, [&] { return where(less(x, y), x, y); });
    });
    add("elementwise/add_f16", [](benchmark::State &s) {
        Array x = input(kImage, 3).astype(Dtype::Float16), y = input(kImage, 4).astype(Dtype::Float16);
        run(s, [&] { return x + y; });
    });
    add("elementwise/concatenate", [](benchmark::State &s) {
        Array x = input(kImage, 3), y = input(kImage, 4);
        // Joined along the channels, so the result is 2 × 64 × 64 × 640 and each position
        // interleaves 320 values of x with 320 of y.
        run(s, [&] { return concatenate({x, y}, -1); });
    });

    // ---- reductions on 2×64×64×320 -------------------------------------------------------------
    add("reduce/sum_all", [](benchmark::State &s) {
        Array x = input(kImage, 5);
        run(s, [&] { return sum(x); });
    });
    add("reduce/mean_hw", [](benchmark::State &s) {
        Array x = input(kImage, 5);
        // Averages over height and width, leaving one value per image and channel (2 × 320),
        // whereas the reductions over the last axis leave one per position (2 × 64 × 64).
        run(s, [&] { return mean(x, {1, 2}); });
    });
    add("reduce/var_last", [](benchmark::State &s) {
        Array x = input(kImage, 5);
        run(s, [&] { return variance(x, {-1}); });
    });
    add("reduce/max_last", [](benchmark::State &s) {
        Array x = input(kImage, 5);
        run(s, [&] { return max(x, {-1}); });
    });
    add("reduce/argmax_last", [](benchmark::State &s) {
        Array x = input(kImage, 5);
        run(s, [&] { return argmax(x, -1); });
    });

    // ---- random draws ------------------------------------------------------------------------------
    add("random/normal_1e7", [](benchmark::State &s) {
        // Seeded once, outside the timed call, so each iteration goes on along the random stream
        // and draws 10 million new values.
        random::seed(1);
        run(s, [&] { return random::normal({10000000}); });
    });
    add("random/uniform_1e7", [](benchmark::State &s) {
        random::seed(1);
        run(s, [&] { return random::uniform({10000000}); });
    });
}

} // namespace

// The thread flag is taken out before the library parses the arguments, as it is not one of the
// library's own. The context lines follow it, so they report the thread count in force.
int main(int argc, char **argv)
{
    // --threads=N sets the array layer's thread count (default: every core).
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) == 0) {
            setThreadCount(std::atoi(argv[i] + 10));
            // Moves the later arguments down over the flag. With the flag at index 1 and a filter
            // at 2, the filter moves to 1 and argc drops from 3 to 2.
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            // Steps back so that the loop looks at the same index again, which now holds the next
            // argument. If the flag is given twice, both are removed and the last one counts.
            --i;
        }
    }
    benchmark::AddCustomContext("threads", std::to_string(threadCount()));
    benchmark::AddCustomContext("gemm", kernels::gemmBackendName());
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
