#include "bench/Peaks.h"

#include "tensor/ThreadPool.h"

#include <dnnl.hpp>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

extern "C" void omp_set_num_threads(int); // libgomp, the threading runtime of Debian's oneDNN

namespace vm::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    if (cpus.empty())
        cpus.push_back(0);
    return cpus;
}

// ---- register-only multiply-add loops ------------------------------------------------------
//
// Each chain waits for its own previous result only, so with more chains than the instruction's
// latency times the multiply-add units, the units never idle. 16 chains cover 4 cycles × 2 units
// with room for slower instructions; the AVX2 loop keeps 12 of its 16 registers for chains. The
// result is returned so that the loop is not removed.

constexpr int kChains = 16;

// GCC 12's own horizontal sums and conversions warn about an uninitialised value in its header.
__attribute__((target("avx512f"))) float sumOfLanes(__m512 v)
{
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    float total = 0;
    for (const float lane : lanes)
        total += lane;
    return total;
}

__attribute__((target("avx512f"))) float float32Avx512(std::int64_t iterations)
{
    __m512 chain[kChains];
    for (int k = 0; k < kChains; ++k)
        chain[k] = _mm512_set1_ps(float(k) * 1e-3f);
    const __m512 scale = _mm512_set1_ps(0.999f), offset = _mm512_set1_ps(1e-3f);
    for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 16
        for (int k = 0; k < kChains; ++k)
            chain[k] = _mm512_fmadd_ps(chain[k], scale, offset);
    }
    __m512 sum = chain[0];
    for (int k = 1; k < kChains; ++k)
        sum = _mm512_add_ps(sum, chain[k]);
    return sumOfLanes(sum);
}

constexpr int kAvx2Chains = 12;

__attribute__((target("avx2,fma"))) float float32Avx2(std::int64_t iterations)
{
    __m256 chain[kAvx2Chains];
    for (int k = 0; k < kAvx2Chains; ++k)
        chain[k] = _mm256_set1_ps(float(k) * 1e-3f);
    const __m256 scale = _mm256_set1_ps(0.999f), offset = _mm256_set1_ps(1e-3f);
    for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < kAvx2Chains; ++k)
            chain[k] = _mm256_fmadd_ps(chain[k], scale, offset);
    }
    __m256 sum = chain[0];
    for (int k = 1; k < kAvx2Chains; ++k)
        sum = _mm256_add_ps(sum, chain[k]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float total = 0;
    for (const float lane : lanes)
        total += lane;
    return total;
}

// 32 bfloat16 pairs per instruction, summed into 16 float32 lanes: 32 multiply-adds.
__attribute__((target("avx512f,avx512bf16"))) float bfloat16Avx512(std::int64_t iterations)
{
    __m512 chain[kChains];
    for (int k = 0; k < kChains; ++k)
        chain[k] = _mm512_set1_ps(float(k) * 1e-3f);
    const __m512bh a = _mm512_cvtne2ps_pbh(_mm512_set1_ps(1e-3f), _mm512_set1_ps(1e-3f));
    const __m512bh b = _mm512_cvtne2ps_pbh(_mm512_set1_ps(2e-3f), _mm512_set1_ps(2e-3f));
    for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 16
        for (int k = 0; k < kChains; ++k)
            chain[k] = _mm512_dpbf16_ps(chain[k], a, b);
    }
    __m512 sum = chain[0];
    for (int k = 1; k < kChains; ++k)
        sum = _mm512_add_ps(sum, chain[k]);
    return sumOfLanes(sum);
}

// 64 unsigned × signed byte products per instruction, summed in fours into 16 int32 lanes.
__attribute__((target("avx512f,avx512vnni"))) float int8Avx512(std::int64_t iterations)
{
    __m512i chain[kChains];
    for (int k = 0; k < kChains; ++k)
        chain[k] = _mm512_set1_epi32(k);
    const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-2);
    for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 16
        for (int k = 0; k < kChains; ++k)
            chain[k] = _mm512_dpbusd_epi32(chain[k], a, b);
    }
    __m512i sum = chain[0];
    for (int k = 1; k < kChains; ++k)
        sum = _mm512_add_epi32(sum, chain[k]);
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    std::int64_t total = 0;
    for (const std::int32_t lane : lanes)
        total += lane;
    return float(total);
}

struct RegisterLoop {
    float (*run)(std::int64_t iterations);
    double operationsPerIteration;
    const char *instructions;
};

std::optional<RegisterLoop> registerLoop(Precision precision)
{
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f");
    switch (precision) {
    case Precision::float32:
        if (avx512)
            return RegisterLoop{float32Avx512, kChains * 16 * 2.0, "AVX-512 FMA"};
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return RegisterLoop{float32Avx2, kAvx2Chains * 8 * 2.0, "AVX2 FMA"};
        return std::nullopt;
    case Precision::bfloat16:
        if (avx512 && __builtin_cpu_supports("avx512bf16"))
            return RegisterLoop{bfloat16Avx512, kChains * 32 * 2.0, "AVX512-BF16 VDPBF16PS"};
        return std::nullopt;
    case Precision::int8:
        if (avx512 && __builtin_cpu_supports("avx512vnni"))
            return RegisterLoop{int8Avx512, kChains * 64 * 2.0, "AVX512-VNNI VPDPBUSD"};
        return std::nullopt;
    }
    return std::nullopt;
}

void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Iterations done by workers on `cpus`, released together and stopped together after about
// `seconds`, each running blocks of `block` iterations; and the seconds from the release to the
// last worker's end. A fixed window rather than a fixed count: a core that other work shares then
// costs its own lost share only, instead of holding up every other worker's finish.
struct Window {
    double iterations = 0;
    double seconds = 0;
};

Window runTogether(const RegisterLoop &loop, const std::vector<int> &cpus, std::int64_t block, double seconds)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<Clock::time_point> ends(cpus.size());
    std::vector<std::int64_t> blocks(cpus.size(), 0);
    std::vector<std::thread> workers;
    std::atomic<float> sink{0};
    for (std::size_t w = 0; w < cpus.size(); ++w)
        workers.emplace_back([&, w] {
            pinTo(cpus[w]);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                _mm_pause();
            float result = 0;
            do {
                result += loop.run(block);
                ++blocks[w];
            } while (!stop.load(std::memory_order_relaxed));
            ends[w] = Clock::now();
            sink.store(result, std::memory_order_relaxed);
        });
    while (ready.load() < int(cpus.size()))
        std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true, std::memory_order_relaxed);
    for (auto &worker : workers)
        worker.join();
    Window window;
    for (const std::int64_t count : blocks)
        window.iterations += double(count) * double(block);
    window.seconds =
        std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - start).count();
    return window;
}

// ---- large products through oneDNN ----------------------------------------------------------

using dnnl::memory;

const dnnl::engine &cpuEngine()
{
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

struct Types {
    memory::data_type a, b, c;
    std::size_t aBytes, bBytes;
};

Types typesOf(Precision precision)
{
    using dt = memory::data_type;
    switch (precision) {
    case Precision::bfloat16:
        return {dt::bf16, dt::bf16, dt::f32, 2, 2};
    case Precision::int8:
        return {dt::u8, dt::s8, dt::s32, 1, 1};
    case Precision::float32:
        break;
    }
    return {dt::f32, dt::f32, dt::f32, 4, 4};
}

// A, B and C of a side³ product, row-major, written once (so that every page is really there) and
// shared by both ways of running it. Small values of every type: 0x3c bytes, 0x3c23 ≈ 0.01 in
// bfloat16, 0x3c23d70a ≈ 0.01 in float32.
struct Matrices {
    Types types;
    std::int64_t side;
    std::vector<std::uint32_t> a, b, c;

    Matrices(Precision precision, std::int64_t side_)
        : types(typesOf(precision)), side(side_),
          a(words(side * side * std::int64_t(types.aBytes)), types.aBytes == 4 ? 0x3c23d70au : 0x3c233c23u),
          b(words(side * side * std::int64_t(types.bBytes)), types.bBytes == 4 ? 0x3c23d70au : 0x3c233c23u),
          c(std::size_t(side * side), 0)
    {
    }
    static std::size_t words(std::int64_t bytes) { return std::size_t((bytes + 3) / 4); }
};

// The product over slices of `rows` rows, with B reordered once into the layout the library
// chooses for them (as the engine keeps its weights).
struct Product {
    const Matrices &m;
    std::int64_t rows;
    memory b;
    dnnl::matmul::primitive_desc descriptor;

    Product(const Matrices &matrices, std::int64_t rows_, const dnnl::primitive_attr &attributes)
        : m(matrices), rows(rows_)
    {
        const std::int64_t side = m.side;
        descriptor =
            describe(rows, memory::desc({side, side}, m.types.b, memory::format_tag::any), attributes);
        memory given({{side, side}, m.types.b, memory::format_tag::ab}, cpuEngine(),
                     const_cast<std::uint32_t *>(m.b.data()));
        b = memory(descriptor.weights_desc(), cpuEngine());
        dnnl::stream stream(cpuEngine());
        dnnl::reorder(given, b).execute(stream, given, b);
        stream.wait();
    }

    dnnl::matmul::primitive_desc describe(std::int64_t count, const memory::desc &weights,
                                          const dnnl::primitive_attr &attributes) const
    {
        return dnnl::matmul::primitive_desc(
            {memory::desc({count, m.side}, m.types.a, memory::format_tag::ab), weights,
             memory::desc({count, m.side}, m.types.c, memory::format_tag::ab)},
            attributes, cpuEngine());
    }

    // Rows [firstRow, firstRow + count) of A and C.
    std::unordered_map<int, memory> arguments(std::int64_t firstRow, std::int64_t count) const
    {
        auto *aRows = reinterpret_cast<std::byte *>(const_cast<std::uint32_t *>(m.a.data())) +
                      firstRow * m.side * std::int64_t(m.types.aBytes);
        auto *cRows = const_cast<std::uint32_t *>(m.c.data()) + firstRow * m.side;
        return {
            {DNNL_ARG_SRC, memory({{count, m.side}, m.types.a, memory::format_tag::ab}, cpuEngine(), aRows)},
            {DNNL_ARG_WEIGHTS, b},
            {DNNL_ARG_DST, memory({{count, m.side}, m.types.c, memory::format_tag::ab}, cpuEngine(), cRows)}};
    }
};

double operationsOf(std::int64_t side)
{
    return 2.0 * double(side) * double(side) * double(side);
}

// Operations per second of `run`, the median of `repetitions` after a warm-up.
template <class Run> double rate(std::int64_t side, int repetitions, Run run)
{
    std::vector<double> times;
    for (int r = 0; r <= repetitions; ++r) {
        const auto start = Clock::now();
        run();
        if (r > 0)
            times.push_back(secondsSince(start));
    }
    return operationsOf(side) / median(times);
}

// The whole product in one call, the library's OpenMP team as wide as `threads`. Run on a thread
// of its own: the team belongs to that thread and ends with it, and no other thread's OpenMP
// setting changes.
double libraryThreaded(const Matrices &matrices, int threads, int repetitions)
{
    double perSecond = 0;
    std::exception_ptr failure;
    std::thread runner([&] {
        try {
            omp_set_num_threads(threads);
            const Product product(matrices, matrices.side, {});
            const dnnl::matmul primitive(product.descriptor);
            dnnl::stream stream(cpuEngine());
            const auto arguments = product.arguments(0, matrices.side);
            perSecond = rate(matrices.side, repetitions, [&] {
                primitive.execute(stream, arguments);
                stream.wait();
            });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    runner.join();
    if (failure)
        std::rethrow_exception(failure);
    return perSecond;
}

// One row slice per pool thread, the library single-threaded in each, each thread with its own
// scratchpad (the library's shared one is not made for concurrent calls).
double poolSlices(const Matrices &matrices, int repetitions)
{
    const std::int64_t side = matrices.side;
    const std::int64_t threads = std::max(1, tensor::threadCount());
    const std::int64_t rows = (side + threads - 1) / threads;
    const std::int64_t slices = (side + rows - 1) / rows;
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const Product product(matrices, rows, attributes);
    // The last slice may be shorter: its own primitive over the same weights layout.
    const std::int64_t lastRows = side - rows * (slices - 1);
    const auto lastDescriptor = product.describe(lastRows, product.b.get_desc(), attributes);
    const dnnl::matmul full(product.descriptor), last(lastDescriptor);
    const std::size_t scratch = std::max(product.descriptor.scratchpad_desc().get_size(),
                                         lastDescriptor.scratchpad_desc().get_size());
    return rate(side, repetitions, [&] {
        tensor::parallelFor(0, slices, 1, [&](std::int64_t begin, std::int64_t end) {
            omp_set_num_threads(1);
            thread_local std::vector<std::byte> scratchpad;
            if (scratchpad.size() < scratch + 64)
                scratchpad.resize(scratch + 64);
            auto *aligned = reinterpret_cast<std::byte *>(
                (reinterpret_cast<std::uintptr_t>(scratchpad.data()) + 63) & ~std::uintptr_t(63));
            dnnl::stream stream(cpuEngine());
            for (std::int64_t slice = begin; slice < end; ++slice) {
                const bool isLast = slice == slices - 1;
                auto arguments = product.arguments(slice * rows, isLast ? lastRows : rows);
                const auto &descriptor = isLast ? lastDescriptor : product.descriptor;
                if (descriptor.scratchpad_desc().get_size() > 0)
                    arguments[DNNL_ARG_SCRATCHPAD] =
                        memory(descriptor.scratchpad_desc(), cpuEngine(), aligned);
                (isLast ? last : full).execute(stream, arguments);
            }
            stream.wait();
        });
    });
}

} // namespace

const char *precisionName(Precision precision)
{
    switch (precision) {
    case Precision::float32:
        return "float32";
    case Precision::bfloat16:
        return "bfloat16";
    case Precision::int8:
        return "int8";
    }
    return "?";
}

std::optional<std::string> multiplyAddInstructions(Precision precision)
{
    if (const auto loop = registerLoop(precision))
        return std::string(loop->instructions);
    return std::nullopt;
}

double multiplyAddPeak(Precision precision, int workers, double seconds)
{
    const auto loop = registerLoop(precision);
    if (!loop)
        return 0;
    std::vector<int> cpus = allowedCpus();
    if (workers > 0 && std::size_t(workers) < cpus.size())
        cpus.resize(std::size_t(workers));
    // Blocks of about a millisecond: the overrun past the window stays small.
    const Window probe = runTogether(*loop, {cpus.front()}, 1 << 14, 0.02);
    const auto block = std::max<std::int64_t>(1 << 10, std::int64_t(probe.iterations / probe.seconds * 1e-3));
    // The best of two: the first may still be raising the clock.
    double best = 0;
    for (int run = 0; run < 2; ++run) {
        const Window window = runTogether(*loop, cpus, block, seconds);
        best = std::max(best, loop->operationsPerIteration * window.iterations / window.seconds);
    }
    return best;
}

ProductFigure bestProduct(Precision precision, bool allCores, std::int64_t side, int repetitions)
{
    try {
        const Matrices matrices(precision, side);
        if (!allCores)
            return {libraryThreaded(matrices, 1, repetitions), "one thread"};
        const int threads = tensor::threadCount();
        const double library = libraryThreaded(matrices, threads, repetitions);
        const double pool = poolSlices(matrices, repetitions);
        if (library >= pool)
            return {library, "oneDNN's own OpenMP team of " + std::to_string(threads)};
        return {pool, "the thread pool, one row slice per thread (" + std::to_string(threads) + ")"};
    } catch (const dnnl::error &) {
        return {0, "no kernel"};
    }
}

std::string peaksLine(Precision precision, const Peaks &figures)
{
    std::ostringstream line;
    line.precision(6);
    line << precisionName(precision) << ' ' << figures.multiplyAdd << ' ' << figures.product << ' '
         << figures.productThreading;
    return line.str();
}

std::optional<std::pair<Precision, Peaks>> parsePeaksLine(const std::string &line)
{
    std::istringstream in(line);
    std::string name;
    Peaks figures;
    if (!(in >> name >> figures.multiplyAdd >> figures.product))
        return std::nullopt;
    std::getline(in >> std::ws, figures.productThreading);
    for (const Precision precision : {Precision::float32, Precision::bfloat16, Precision::int8})
        if (name == precisionName(precision))
            return std::pair{precision, figures};
    return std::nullopt;
}

const Peaks &peaks(Precision precision)
{
    static std::mutex mutex;
    static std::map<Precision, Peaks> known;
    const std::lock_guard lock(mutex);
    if (const auto it = known.find(precision); it != known.end())
        return it->second;
    if (const char *path = std::getenv("VELLUMARK_PEAKS")) {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);)
            if (const auto parsed = parsePeaksLine(line))
                known.emplace(parsed->first, parsed->second);
        if (const auto it = known.find(precision); it != known.end())
            return it->second;
    }
    Peaks measured;
    measured.multiplyAdd = multiplyAddPeak(precision, 0, 0.15);
    const ProductFigure product = bestProduct(precision, true);
    measured.product = product.perSecond;
    measured.productThreading = product.threading;
    return known.emplace(precision, measured).first->second;
}

} // namespace vm::bench
