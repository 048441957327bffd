/*
 * Checks the element-by-element tensor operations against scalar formulas in double precision, or
 * against the same operation run on contiguous copies of its operands. Operands are seeded random
 * arrays, or short literal lists where a special value or an exact integer matters. Results are
 * read back with toVector in row-major order, so position i of a result lines up with flat index i
 * of the reference. The tests are parameterised, and the instantiation at the end runs each body
 * once for every value that kernelLevels() yields.
 */
#include "TestSupport.h"

#include "tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace vm::tensor;
using namespace vm::tensor::test;

namespace {

// Reference broadcasting: element of `a` for a row-major index into `out`.
double broadcastElement(const std::vector<double> &values, const Shape &shape, const Shape &out,
                        std::int64_t flat)
{
    // Unravels flat from the last axis, which varies fastest. With out {2, 3, 4} and flat 17: 17 %
    // 4 = 1, then 4 % 3 = 1, then 1 % 2 = 1, so index is {1, 1, 1}.
    std::vector<std::int64_t> index(out.size());
    // The test compares d before decrementing it, so the unsigned counter ends after axis 0 and
    // the body never sees a wrapped value.
    for (std::size_t d = out.size(); d-- > 0;) {
        index[d] = flat % out[d];
        flat /= out[d];
    }
    // Rebuilds the offset inside the smaller array, axis by axis. An empty shape skips the loop
    // and leaves offset 0, the single value of a scalar.
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // Shapes align at their last axis, so leading axes of out that the operand lacks are
        // skipped. For shape {3, 1} in out {2, 3, 4}, axis 0 reads index[1].
        const std::int64_t i = index[out.size() - shape.size() + d];
        // An axis of length 1 is repeated, so its index counts as 0. Shape {3, 1} with index {1,
        // 1, 1} gives 0 * 3 + 1 = 1, then 1 * 1 + 0 = 1.
        offset = offset * shape[d] + (shape[d] == 1 ? 0 : i);
    }
    return values[static_cast<std::size_t>(offset)];
}

} // namespace

// Adds nothing to KernelPaths; a type of its own gives TEST_P and the instantiation a suite name
// to share.
class ElementwiseTest : public KernelPaths {};

TEST_P(ElementwiseTest, BinaryOperationsBroadcastLikeNumPy)
{
    // Pairs an array operation with its scalar formula. std::function lets lambdas of different
    // types sit in one table.
    struct Op {
        const char *name;
        std::function<Array(const Array &, const Array &)> apply;
        std::function<double(double, double)> reference;
    };
    // power uses the absolute value of a on both sides, because a negative base with a fractional
    // exponent is NaN and ASSERT_NEAR fails on NaN. The reference for less returns 1.0 or 0.0
    // because its result is read back as doubles.
    const std::vector<Op> ops = {
        {"add", [](auto &a, auto &b) { return add(a, b); }, [](double x, double y) { return x + y; }},
        {"subtract", [](auto &a, auto &b) { return subtract(a, b); },
         [](double x, double y) { return x - y; }},
        {"multiply", [](auto &a, auto &b) { return multiply(a, b); },
         [](double x, double y) { return x * y; }},
        {"divide", [](auto &a, auto &b) { return divide(a, b); }, [](double x, double y) { return x / y; }},
        {"minimum", [](auto &a, auto &b) { return minimum(a, b); },
         [](double x, double y) { return std::min(x, y); }},
        {"maximum", [](auto &a, auto &b) { return maximum(a, b); },
         [](double x, double y) { return std::max(x, y); }},
        {"power", [](auto &a, auto &b) { return power(abs(a), b); },
         [](double x, double y) { return std::pow(std::fabs(x), y); }},
        {"less", [](auto &a, auto &b) { return less(a, b); },
         [](double x, double y) { return x < y ? 1.0 : 0.0; }},
    };
    // Besides equal shapes and a scalar, some pairs stretch both operands: {2, 1, 4} with {3, 1}
    // gives {2, 3, 4}, and {5, 1} with {1, 7} gives {5, 7}.
    const std::vector<std::pair<Shape, Shape>> shapes = {
        {{2, 3, 4}, {2, 3, 4}}, {{2, 3, 4}, {4}},      {{2, 1, 4}, {3, 1}},         {{5, 1}, {1, 7}},
        {{}, {3, 2}},           {{2, 64, 320}, {320}}, {{2, 64, 320}, {2, 1, 320}}, {{1}, {1000}},
        {{3, 5000}, {3, 1}},
    };
    for (const auto &[shapeA, shapeB] : shapes) {
        const Array a = randomArray(shapeA, 1);
        // The range 0.5 to 2 keeps the divisor away from zero and the exponents of power small.
        const Array b = randomArray(shapeB, 2, 0.5f, 2.0f);
        const Shape out = broadcastShapes(shapeA, shapeB);
        const auto va = a.toVector<double>();
        const auto vb = b.toVector<double>();
        for (const Op &op : ops) {
            const Array result = op.apply(a, b);
            // This has to stop the test on failure, since the loop below indexes got by the size
            // of out.
            ASSERT_EQ(result.shape(), out) << op.name;
            const auto got = result.toVector<double>();
            for (std::int64_t i = 0; i < shapeSize(out); ++i) {
                const double expected =
                    op.reference(broadcastElement(va, shapeA, out, i), broadcastElement(vb, shapeB, out, i));
                // The bound is absolute up to magnitude 1 and relative above it: an expected value
                // of 50 allows an error of 1e-4.
                ASSERT_NEAR(got[static_cast<std::size_t>(i)], expected,
                            2e-6 * std::max(1.0, std::fabs(expected)))
                    << op.name << " " << shapeString(shapeA) << " " << shapeString(shapeB) << " at " << i;
            }
        }
    }
}

TEST_P(ElementwiseTest, ViewsAndHalfPrecisionOperandsGiveTheSameResults)
{
    const Array base = randomArray({6, 8, 10}, 3);
    // The shape is the reverse of base's, so that the transposed view has base's shape {6, 8, 10}.
    const Array other = randomArray({10, 8, 6}, 4);
    // Transposed and sliced operands against their contiguous copies.
    const Array t = transpose(other, {2, 1, 0});
    // Keeps rows 1 and 3, columns 0, 3 and 6, and the last eight entries of the final axis, which
    // gives shape {2, 3, 8} with gaps between elements.
    const Array s = slice(base, {1, 0, 2}, {5, 8, 10}, {2, 3, 1});
    const Array sc = copy(s);
    // These comparisons are exact: the memory layout of an operand may not change even the last
    // bit.
    EXPECT_EQ((base * t).toVector<float>(), (base * copy(t)).toVector<float>());
    EXPECT_EQ(exp(s).toVector<float>(), exp(sc).toVector<float>());
    EXPECT_EQ((s - 1.0).toVector<float>(), (sc - 1.0).toVector<float>());
    // float16 operands compute in float32 and round once.
    const Array h = base.astype(Dtype::Float16);
    const Array sum = h + h;
    ASSERT_EQ(sum.dtype(), Dtype::Float16);
    // Widening float16 to float32 loses nothing, so the expected sum can be rebuilt from hv with a
    // single rounding.
    const auto hv = h.toVector<float>();
    const auto sv = sum.toVector<float>();
    for (std::size_t i = 0; i < hv.size(); ++i)
        ASSERT_EQ(sv[i], halfBitsToFloat(floatToHalfBits(hv[i] + hv[i])));
    const Array bt = t.astype(Dtype::BFloat16);
    EXPECT_EQ(sigmoid(bt).toVector<float>(), sigmoid(copy(bt)).toVector<float>());
}

TEST_P(ElementwiseTest, MathFunctionsMatchTheCLibrary)
{
    struct Fn {
        const char *name;
        std::function<Array(const Array &)> apply;
        double (*reference)(double);
        float low, high;
        double tolerance; // relative, with an absolute floor of the same size
    };
    // The range of exp stays where float32 results are finite and normal: exp(88) is about 1.7e38
    // and exp(-87) about 1.6e-38.
    const std::vector<Fn> fns = {
        {"exp", [](auto &a) { return exp(a); }, [](double x) { return std::exp(x); }, -87.0f, 88.0f, 3e-7},
        {"log", [](auto &a) { return log(a); }, [](double x) { return std::log(x); }, 1e-30f, 1e30f, 3e-7},
        {"sqrt", [](auto &a) { return sqrt(a); }, [](double x) { return std::sqrt(x); }, 0.0f, 1e6f, 2e-7},
        {"erf", [](auto &a) { return erf(a); }, [](double x) { return std::erf(x); }, -5.0f, 5.0f, 1e-6},
        {"tanh", [](auto &a) { return tanh(a); }, [](double x) { return std::tanh(x); }, -10.0f, 10.0f, 1e-6},
        {"sigmoid", [](auto &a) { return sigmoid(a); }, [](double x) { return 1.0 / (1.0 + std::exp(-x)); },
         -30.0f, 30.0f, 1e-6},
        {"sin", [](auto &a) { return sin(a); }, [](double x) { return std::sin(x); }, -1000.0f, 1000.0f,
         1e-6},
        {"cos", [](auto &a) { return cos(a); }, [](double x) { return std::cos(x); }, -1000.0f, 1000.0f,
         1e-6},
    };
    for (const Fn &fn : fns) {
        std::vector<float> xs = vm::tensor::test::randomFloats(20000, 5, fn.low, fn.high);
        // Adds the end points, the midpoint and two tiny values. The filter drops those outside
        // the domain, such as -1e-7 for log and sqrt.
        for (float x : {fn.low, fn.high, 0.5f * (fn.low + fn.high), 1e-7f, -1e-7f})
            if (x >= fn.low && x <= fn.high)
                xs.push_back(x);
        // The name is a char pointer, so it is wrapped in a string to compare text and not
        // addresses. The extra values lie around 1, where log crosses zero, and 1e-40 is a
        // subnormal below fn.low that the filter above would drop.
        if (std::string(fn.name) == "log")
            for (float x : {1.0f, 0.999f, 1.001f, 2.0f, 1e-40f})
                xs.push_back(x);
        const auto got =
            fn.apply(Array::fromVector(xs, {static_cast<std::int64_t>(xs.size())})).toVector<float>();
        for (std::size_t i = 0; i < xs.size(); ++i) {
            // The reference takes the float32 input widened to double, so rounding of the input
            // does not count as error.
            const double expected = fn.reference(xs[i]);
            ASSERT_NEAR(got[i], expected, fn.tolerance * std::max(1.0, std::fabs(expected)))
                << fn.name << "(" << xs[i] << ")";
        }
    }
    // Special values.
    const Array special = Array::fromVector<float>({0.0f, -1.0f, INFINITY, -INFINITY, NAN}, {5});
    const auto logs = log(special).toVector<float>();
    EXPECT_EQ(logs[0], -INFINITY);
    // NaN compares unequal to itself, so it is tested with isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(logs[1]));
    EXPECT_EQ(logs[2], INFINITY);
    EXPECT_TRUE(std::isnan(logs[4]));
    const auto exps = exp(special).toVector<float>();
    EXPECT_EQ(exps[0], 1.0f);
    EXPECT_EQ(exps[2], INFINITY);
    EXPECT_EQ(exps[3], 0.0f);
    EXPECT_TRUE(std::isnan(exps[4]));
    // exp(89) is about 4.5e38, above the float32 maximum of 3.4e38, and exp(-200) lies below the
    // smallest subnormal.
    EXPECT_EQ(exp(Array::fromVector<float>({89.0f, -200.0f}, {2})).toVector<float>(),
              (std::vector<float>{INFINITY, 0.0f}));
    const auto erfs = erf(special).toVector<float>();
    EXPECT_EQ(erfs[2], 1.0f);
    EXPECT_EQ(erfs[3], -1.0f);
    EXPECT_TRUE(std::isnan(sin(special).toVector<float>()[4]));
    // Arguments beyond the fast range reduction take the library's path.
    const std::vector<float> large = {1e5f, -3e6f, 8193.5f, 1e30f, 0.5f};
    // The 0.5 at the end makes one call mix an ordinary argument with large ones.
    const auto sines = sin(Array::fromVector(large, {5})).toVector<float>();
    const auto cosines = cos(Array::fromVector(large, {5})).toVector<float>();
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Near 1e30 neighbouring floats are many periods apart, so the reference must see exactly
        // the same argument; widening to double is exact.
        EXPECT_NEAR(sines[i], std::sin(static_cast<double>(large[i])), 1e-6) << large[i];
        EXPECT_NEAR(cosines[i], std::cos(static_cast<double>(large[i])), 1e-6) << large[i];
    }
}

TEST_P(ElementwiseTest, WhereClipAndComparisons)
{
    const Array x = Array::fromVector<float>({-2, -0.5f, 0, 0.5f, 2, 3}, {2, 3});
    const Array mask = less(x, 0.25);
    EXPECT_EQ(mask.dtype(), Dtype::Bool);
    EXPECT_EQ(mask.toVector<bool>(), (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(where(mask, x, 10.0).toVector<float>(), (std::vector<float>{-2, -0.5f, 0, 10, 10, 10}));
    // Condition broadcast along rows, branches of another type.
    const Array rowMask = Array::fromVector<bool>({true, false, true}, {3});
    const Array ints = Array::fromVector<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
    // The mask {true, false, true} applies to both rows, so only the middle column takes the
    // broadcast -1.
    const Array chosen = where(rowMask, ints, Array::fromVector<std::int32_t>({-1}, {1}));
    EXPECT_EQ(chosen.dtype(), Dtype::Int32);
    EXPECT_EQ(chosen.toVector<std::int32_t>(), (std::vector<std::int32_t>{1, -1, 3, 4, -1, 6}));
    EXPECT_EQ(clip(x, -1.0, 1.0).toVector<float>(), (std::vector<float>{-1, -0.5f, 0, 0.5f, 1, 1}));
    // A missing bound leaves that side open.
    EXPECT_EQ(clip(x, std::nullopt, 0.0).toVector<float>(), (std::vector<float>{-2, -0.5f, 0, 0, 0, 0}));
    // NaN passes through; half arrays stay half; array bounds broadcast.
    const auto clipped = clip(Array::fromVector<float>({NAN, 5}, {2}), 0.0, 1.0).toVector<float>();
    EXPECT_TRUE(std::isnan(clipped[0]));
    EXPECT_EQ(clipped[1], 1.0f);
    EXPECT_EQ(clip(x.astype(Dtype::Float16), -1.0, 1.0).dtype(), Dtype::Float16);
    // Each column has its own lower bound, 0, -1 and -3, so only the -2 in column 0 is raised.
    EXPECT_EQ(clip(x, Array::fromVector<float>({0, -1, -3}, {3}), std::nullopt).toVector<float>(),
              (std::vector<float>{0, -0.5f, 0, 0.5f, 2, 3}));
    EXPECT_EQ(maximum(Array::fromVector<float>({1, NAN}, {2}), 0.0).toVector<float>()[0], 1.0f);
    // NaN must win over the scalar here, unlike std::fmax, which would return 0.
    EXPECT_TRUE(std::isnan(maximum(Array::fromVector<float>({1, NAN}, {2}), 0.0).toVector<float>()[1]));
    EXPECT_EQ(logicalNot(mask).toVector<bool>(), (std::vector<bool>{false, false, false, true, true, true}));
}

TEST_P(ElementwiseTest, IntegerArithmeticStaysExact)
{
    // The first value is 2^53 + 1, the smallest positive integer a double cannot hold. A detour
    // through double would turn it into 9007199254740992.
    const Array a = Array::fromVector<std::int64_t>({9007199254740993LL, -7, 3}, {3});
    EXPECT_EQ((a + 1).toVector<std::int64_t>(), (std::vector<std::int64_t>{9007199254740994LL, -6, 4}));
    EXPECT_EQ(negative(a).toVector<std::int64_t>(), (std::vector<std::int64_t>{-9007199254740993LL, 7, -3}));
    const Array b = Array::fromVector<std::int32_t>({7, -7}, {2});
    // Dividing integers yields float32, so 7 / 2 is 3.5 and is not truncated to 3.
    EXPECT_EQ(divide(b, 2).dtype(), Dtype::Float32);
    EXPECT_EQ(divide(b, 2).toVector<float>(), (std::vector<float>{3.5f, -3.5f}));
    EXPECT_EQ(abs(b).toVector<std::int32_t>(), (std::vector<std::int32_t>{7, 7}));
    EXPECT_EQ(sqrt(Array::fromVector<std::int32_t>({4, 9}, {2})).toVector<float>(),
              (std::vector<float>{2, 3}));
}

TEST_P(ElementwiseTest, ResultsDoNotDependOnTheThreadCount)
{
    const Array a = randomArray({2, 64, 64, 40}, 7);
    const Array b = randomArray({40}, 8);
    // Declared outside the blocks so that the results outlive the scopes; the first scope ends
    // before the second sets its count.
    std::vector<float> one, four;
    {
        ThreadCountScope scope(1);
        one = (erf(a) * b + sigmoid(a)).toVector<float>();
    }
    {
        ThreadCountScope scope(4);
        four = (erf(a) * b + sigmoid(a)).toVector<float>();
    }
    // Exact equality over 327680 elements: a different split may not change any bit.
    EXPECT_EQ(one, four);
}

// TEST_P bodies run only through an instantiation; kernelPathName supplies the suffix of each
// test's name.
INSTANTIATE_TEST_SUITE_P(Levels, ElementwiseTest, kernelLevels(), kernelPathName);
