/*
 * Checks the operations that rearrange arrays: reshaping, transposing, slicing, joining, gathering
 * and padding. Most inputs come from `iota`, where an element's value equals its row-major
 * position, so an expected list shows directly which source elements were picked. Storage
 * comparisons separate the operations that return views from those that have to copy, and bad
 * axes, sizes or indices must throw `Error`.
 */
#include "TestSupport.h"

#include "tensor/Ops.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace vm::tensor;

namespace {

// Counting is done in float32 and converted afterwards, so values are exact up to 2^24, far above
// the sizes used here.
Array iota(const Shape &shape, Dtype dtype = Dtype::Float32)
{
    return reshape(arange(shapeSize(shape), Dtype::Float32), shape).astype(dtype);
}

std::vector<float> values(const Array &a)
{
    return a.toVector<float>();
}

} // namespace

TEST(Shape, ReshapeTransposeSqueezeExpandAreViews)
{
    const Array a = iota({2, 3, 4});
    // The -1 extent is worked out from the rest: 24 elements / 4 = 6.
    const Array r = reshape(a, {4, -1});
    EXPECT_EQ(r.shape(), (Shape{4, 6}));
    EXPECT_EQ(r.storage(), a.storage());
    const Array t = transpose(a, {2, 0, 1});
    EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
    EXPECT_EQ(t.storage(), a.storage());
    EXPECT_FALSE(t.isContiguous());
    // Axes {2, 0, 1} make index {3, 1, 2} of the view element {1, 2, 3} of `a`, which is 12 + 8 +
    // 3 = 23.
    EXPECT_EQ(vm::tensor::test::elementAt(t, {3, 1, 2}), 1 * 12 + 2 * 4 + 3);
    // Reshaping a transposed view copies it in row-major order of the view.
    const Array rt = reshape(t, {-1});
    EXPECT_NE(rt.storage(), a.storage());
    // The second element in the view's order is t[0][0][1], or a[0][1][0], hence 4 and not 1.
    EXPECT_EQ(values(rt)[1], 4.0f);
    EXPECT_EQ(squeeze(iota({1, 3, 1, 2})).shape(), (Shape{3, 2}));
    EXPECT_EQ(squeeze(iota({1, 3, 1, 2}), {-2}).shape(), (Shape{1, 3, 2}));
    // Axis 1 has extent 3, and dropping it would lose elements.
    EXPECT_THROW(squeeze(iota({1, 3}), {1}), Error);
    // A negative axis counts in the result's rank, so -1 appends at the end.
    EXPECT_EQ(expandDims(a, -1).shape(), (Shape{2, 3, 4, 1}));
    EXPECT_EQ(expandDims(a, 0).shape(), (Shape{1, 2, 3, 4}));
    const Array b = broadcastTo(iota({3, 1}), {2, 3, 4});
    // Position 5 of shape {2, 3, 4} is index [0][1][1], which repeats row 1 of the source.
    EXPECT_EQ(values(b)[5], 1.0f);
    EXPECT_THROW(broadcastTo(iota({3, 2}), {3, 4}), Error);
    EXPECT_THROW(reshape(a, {5, -1}), Error);
    EXPECT_THROW(transpose(a, {0, 0, 1}), Error);
}

TEST(Shape, EmptyShapesWhoseStridesWouldOverflowAreRefused)
{
    // Two extents of 2^40 need a stride of 2^80, beyond 64 bits, although the zero extent makes
    // the element count 0.
    const std::int64_t huge = std::int64_t{1} << 40;
    EXPECT_THROW(Array::empty({0, huge, huge}), Error);
    EXPECT_THROW(reshape(Array::empty({0}), {huge, huge, 0}), Error);
    EXPECT_EQ(Array::empty({0, huge}).size(), 0); // strides that fit are fine
}

TEST(Shape, SliceSplitConcatenate)
{
    const Array a = iota({4, 6});
    // On axis 1, -4 becomes 6 - 4 = 2 and the end 100 is clamped to 6; step 2 then picks columns 2
    // and 4 of rows 1 and 2.
    EXPECT_EQ(values(slice(a, {1, -4}, {3, 100}, {1, 2})), (std::vector<float>{8, 10, 14, 16}));
    EXPECT_EQ(values(sliceAxis(a, 1, -1, 6)), (std::vector<float>{5, 11, 17, 23}));
    // A start beyond the stop gives an empty axis, not an error, and axes left out are kept whole.
    EXPECT_EQ(slice(a, {3}, {1}).shape(), (Shape{0, 6}));
    const auto halves = split(a, 2, 1);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(values(halves[1]), (std::vector<float>{3, 4, 5, 9, 10, 11, 15, 16, 17, 21, 22, 23}));
    EXPECT_THROW(split(a, 4, 1), Error);
    // The numbers are cut positions, not sizes: rows 0, 1 to 2, and 3.
    const auto pieces = splitAt(a, {1, 3}, 0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].shape(), (Shape{2, 6}));
    // The halves are joined in swapped order, so a result that ignored the order of the list would
    // be noticed.
    const Array joined = concatenate({halves[1], halves[0]}, -1);
    EXPECT_EQ(values(sliceAxis(joined, 0, 0, 1)), (std::vector<float>{3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(values(concatenate(pieces, 0)), values(a));
    // Mixed types promote.
    const Array mixed = concatenate({a.astype(Dtype::Float16), a}, 0);
    EXPECT_EQ(mixed.dtype(), Dtype::Float32);
    EXPECT_EQ(mixed.shape(), (Shape{8, 6}));
    EXPECT_THROW(concatenate({a, iota({4, 5})}, 0), Error);
    EXPECT_EQ(stack({iota({2}), iota({2})}, 1).shape(), (Shape{2, 2}));
}

TEST(Shape, TakeGathersRowsAndChecksIndices)
{
    const Array table = iota({5, 3});
    const Array idx = Array::fromVector<std::int32_t>({4, 0, -1, 2}, {2, 2});
    // Index -1 means the last of the 5 rows, so it gathers the same row as 4. Valid indices here
    // run from -5 to 4, and the checks below step just outside at both ends.
    const Array rows = take(table, idx, 0);
    EXPECT_EQ(rows.shape(), (Shape{2, 2, 3}));
    EXPECT_EQ(values(rows), (std::vector<float>{12, 13, 14, 0, 1, 2, 12, 13, 14, 6, 7, 8}));
    EXPECT_EQ(values(take(table, Array::fromVector<std::int64_t>({2, 0}, {2}), 1)),
              (std::vector<float>{2, 0, 5, 3, 8, 6, 11, 9, 14, 12}));
    EXPECT_THROW(take(table, Array::fromVector<std::int32_t>({5}, {1}), 0), Error);
    EXPECT_THROW(take(table, Array::fromVector<std::int32_t>({-6}, {1}), 0), Error);
    EXPECT_THROW(take(table, Array::fromVector<float>({1}, {1}), 0), Error);
    // From a transposed view.
    EXPECT_EQ(values(take(transpose(table), Array::fromVector<std::int32_t>({1}, {1}), 0)),
              (std::vector<float>{1, 4, 7, 10, 13}));
}

TEST(Shape, PadRepeatTileAndCopyInto)
{
    const Array a = iota({2, 2});
    // Each pair holds the padding before and after on its axis: 2 + 0 + 1 = 3 rows and 2 + 1 + 2 =
    // 5 columns.
    const Array p = pad(a, {{0, 1}, {1, 2}}, -1.0);
    EXPECT_EQ(p.shape(), (Shape{3, 5}));
    EXPECT_EQ(values(p), (std::vector<float>{-1, 0, 1, -1, -1, -1, 2, 3, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(values(repeat(a, 2, 0)), (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3}));
    EXPECT_EQ(values(repeat(a, 2, 1)), (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
    // `tile` repeats the whole block, where `repeat` above doubles each row in place.
    EXPECT_EQ(values(tile(a, 2, 0)), (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3}));
    Array target = Array::zeros({3, 3});
    Array corner = slice(target, {1, 1}, {3, 3});
    // `corner` is a view, so the write lands in `target`; the two integers are converted to float
    // and broadcast over both rows.
    copyInto(corner, Array::fromVector<std::int32_t>({7, 8}, {2}));
    EXPECT_EQ(values(target), (std::vector<float>{0, 0, 0, 0, 7, 8, 0, 7, 8}));
    EXPECT_EQ(values(contiguous(transpose(a))), (std::vector<float>{0, 2, 1, 3}));
    EXPECT_TRUE(contiguous(a).storage() == a.storage());
    // The end is excluded, and steps of 0.25 are exact in binary, so equality can be tested
    // directly.
    EXPECT_EQ(arange(2.0, 3.0, 0.25).toVector<float>(), (std::vector<float>{2, 2.25f, 2.5f, 2.75f}));
    EXPECT_EQ(arange(4).toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 1, 2, 3}));
}
