/*
 * Compares a kernel's float32 output with a double-precision reference, and brings the shared test
 * names into one namespace so that the test bodies can use them unqualified.
 */
#pragma once

// Helpers for the tests of the network operations: seeded data and double-precision checks.

#include "TestSupport.h"

#include "tensor/Array.h"
#include "tests/support/ReferenceAttention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vm::tensor::testing {

using test::kernelLevels;
using test::kernelPathName;
using test::KernelPaths;
using test::randomArray;
using test::randomFloats;
using vm::test::AttentionShape;
using vm::test::referenceAttention;

// Largest difference relative to the largest reference magnitude.
inline void expectCloseRelative(const std::vector<float> &actual, const std::vector<double> &expected,
                                double tolerance)
{
    // A size mismatch ends this helper but not the calling test, and keeps the loop below from
    // reading past the end of expected.
    ASSERT_EQ(actual.size(), expected.size());
    double largest = 0.0, worst = 0.0;
    std::size_t worstIndex = 0;
    for (double e : expected)
        largest = std::max(largest, std::fabs(e));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double d = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        if (!(d <= worst)) {
            worst = d;
            worstIndex = i;
        }
    }
    // The floor keeps the bound above zero when the reference is all zeros; an empty pair passes,
    // with worst still 0.
    EXPECT_LE(worst, tolerance * std::max(largest, 1e-30))
        << "worst at " << worstIndex << ": " << actual[worstIndex] << " vs " << expected[worstIndex];
}

} // namespace vm::tensor::testing
