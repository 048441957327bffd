/*
 * Adds a length-3 row to a 2 by 3 array and checks that broadcasting reaches both rows.
 */
#include "tensor/Linalg.h"
#include "tensor/Ops.h"

#include <gtest/gtest.h>

using namespace vm::tensor;

TEST(Smoke, Adds)
{
    Array a = Array::fromVector<float>({1, 2, 3, 4, 5, 6}, {2, 3});
    Array b = Array::fromVector<float>({10, 20, 30}, {3});
    auto c = (a + b).toVector<float>();
    EXPECT_EQ(c, (std::vector<float>{11, 22, 33, 14, 25, 36}));
}
