#pragma once

#include "tensor/Array.h"
#include "tensor/Linalg.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Dispatch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vm::tensor::test {

// Sets the array layer's thread count for one scope.
class ThreadCountScope {
public:
    explicit ThreadCountScope(int count) : previous_(threadCount()) { setThreadCount(count); }
    ~ThreadCountScope() { setThreadCount(previous_); }

private:
    int previous_;
};

// Restores the default half-precision mode and kernel level however a test ends.
struct HalfComputeScope {
    HalfComputeScope() = default;
    // Forces `mode` for the scope (it must be available here).
    explicit HalfComputeScope(HalfCompute mode) { EXPECT_TRUE(setHalfCompute(mode)); }
    ~HalfComputeScope()
    {
        resetHalfCompute();
        kernels::setKernelIsaLimit(kernels::Isa::Avx512);
    }
    HalfComputeScope(const HalfComputeScope &) = delete;
    HalfComputeScope &operator=(const HalfComputeScope &) = delete;
};

inline std::vector<float> randomFloats(std::size_t n, unsigned seed, float low = -2.0f, float high = 2.0f)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> values(n);
    for (float &v : values)
        v = dist(engine);
    return values;
}

inline Array randomArray(const Shape &shape, unsigned seed, float low = -2.0f, float high = 2.0f)
{
    return Array::fromVector(randomFloats(static_cast<std::size_t>(shapeSize(shape)), seed, low, high),
                             shape);
}

// Element at a row-major multi-index of an arbitrary (possibly strided) array, as double.
inline double elementAt(const Array &a, const std::vector<std::int64_t> &index)
{
    std::int64_t flat = 0;
    for (std::size_t d = 0; d < index.size(); ++d)
        flat = flat * a.shape()[d] + index[d];
    return a.toVector<double>()[static_cast<std::size_t>(flat)];
}

// Runs the body once per instruction-set level of the kernels (tensor/kernels/Dispatch.h): the
// instances for levels this processor lacks are skipped.
class KernelPaths : public ::testing::TestWithParam<kernels::Isa> {
protected:
    void SetUp() override
    {
        if (kernels::processorIsa() < GetParam())
            GTEST_SKIP() << "this processor has no " << kernels::isaName(GetParam());
        kernels::setKernelIsaLimit(GetParam());
    }
    void TearDown() override { kernels::setKernelIsaLimit(kernels::Isa::Avx512); }
};

inline std::string kernelPathName(const ::testing::TestParamInfo<kernels::Isa> &info)
{
    return kernels::isaName(info.param);
}

// Every level, for INSTANTIATE_TEST_SUITE_P.
inline auto kernelLevels()
{
    return ::testing::Values(kernels::Isa::Baseline, kernels::Isa::Avx2, kernels::Isa::Avx512);
}

} // namespace vm::tensor::test
