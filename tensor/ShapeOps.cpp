/*
 * Rearranges arrays by shape. Where a new shape, strides and offset over the same storage are
 * enough, as in transpose, squeeze, slice and broadcastTo, the result is a view; concatenate,
 * take, pad, repeat and tile build new arrays. A write through a view lands in its source, and
 * concatenate and pad use this to fill parts of their output through slices of it. The functions
 * build on each other: splitting goes down through sliceAxis to slice, and stack goes through
 * expandDims to concatenate. Axis arguments pass through normalizeAxis, so negative ones count
 * from the end.
 */
#include "tensor/Ops.h"

#include "tensor/OpsSupport.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Loop.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vm::tensor {

using namespace ops;
using kernels::forEachRun;
using kernels::makeLoop;

// With 3 dimensions, -1 gives 2, while -4 gives -1 and is refused. With 0 dimensions no axis is
// valid. Callers that insert an axis pass ndim + 1, since the new axis may also go last.
int normalizeAxis(int axis, int ndim)
{
    const int normalized = axis < 0 ? axis + ndim : axis;
    if (normalized < 0 || normalized >= ndim)
        throw Error("axis " + std::to_string(axis) + " is out of range for " + std::to_string(ndim) +
                    " dimensions");
    return normalized;
}

// ---- shape -------------------------------------------------------------------------------------

Shape broadcastShapes(const Shape &a, const Shape &b)
{
    // Shapes are lined up at their last axis and the shorter one is filled with 1s in front. For
    // [5, 1, 4] and [3, 1] the pairs are (5, 1), (1, 3) and (4, 1), giving [5, 3, 4].
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const std::int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (x != y && x != 1 && y != 1)
            throw Error("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
        // Taking the other extent when one is 1, rather than the larger, makes 1 against 0 give 0.
        out[i] = x == 1 ? y : x;
    }
    return out;
}

Array reshape(const Array &a, const Shape &shape0)
{
    requireValid(a, "reshape");
    Shape shape = shape0;
    int inferred = -1;
    // Product of the extents that are given. For 24 elements and [2, -1, 3] it is 6, so the open
    // extent becomes 24 / 6 = 4.
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0)
                throw Error("reshape: more than one extent is -1 in " + shapeString(shape0));
            inferred = static_cast<int>(i);
        } else if (shape[i] < 0) {
            throw Error("reshape: negative extent in " + shapeString(shape0));
        } else if (__builtin_mul_overflow(known, shape[i], &known)) {
            throw Error("cannot reshape " + shapeString(a.shape()) + " to " + shapeString(shape0));
        }
    }
    if (inferred >= 0) {
        // With a known product of 0 any extent would fit, so -1 has no single answer and is
        // refused. Testing for 0 first also keeps the remainder from dividing by zero.
        if (known == 0 || a.size() % known != 0)
            throw Error("cannot reshape " + shapeString(a.shape()) + " to " + shapeString(shape0));
        shape[static_cast<std::size_t>(inferred)] = a.size() / known;
    }
    // Catches shapes without a -1 whose count differs, such as 6 elements to [4].
    if (shapeSize(shape) != a.size())
        throw Error("cannot reshape " + shapeString(a.shape()) + " to " + shapeString(shape0));
    // New strides can be laid over the elements only when they lie in row-major order, so a
    // transposed or stepped array is brought into that order first. The result then shares the
    // storage of `source`.
    const Array source = contiguous(a);
    return Array(source.storage(), shape, contiguousStrides(shape), source.offset(), source.dtype());
}

Array flatten(const Array &a)
{
    return reshape(a, {a.size()});
}

Array transpose(const Array &a, const std::vector<int> &axes)
{
    requireValid(a, "transpose");
    const int nd = a.ndim();
    if (static_cast<int>(axes.size()) != nd)
        throw Error("transpose: " + std::to_string(axes.size()) + " axes for " + std::to_string(nd) +
                    " dimensions");
    Shape shape(static_cast<std::size_t>(nd));
    Strides strides(static_cast<std::size_t>(nd));
    // As many axes as dimensions, each in range and none repeated, can only be a permutation, so
    // no source axis is lost.
    std::vector<bool> seen(static_cast<std::size_t>(nd), false);
    for (int i = 0; i < nd; ++i) {
        const int axis = normalizeAxis(axes[static_cast<std::size_t>(i)], nd);
        if (seen[static_cast<std::size_t>(axis)])
            throw Error("transpose: repeated axis " + std::to_string(axis));
        seen[static_cast<std::size_t>(axis)] = true;
        // Result axis i takes both extent and stride from source axis axes[i]. No element moves: a
        // shape [2, 3] with strides [p, q] becomes [3, 2] with strides [q, p].
        shape[static_cast<std::size_t>(i)] = a.shape()[static_cast<std::size_t>(axis)];
        strides[static_cast<std::size_t>(i)] = a.strides()[static_cast<std::size_t>(axis)];
    }
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array transpose(const Array &a)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    // Counting up from the back gives the reversed order, [2, 1, 0] for three dimensions.
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, axes);
}

Array swapAxes(const Array &a, int axis1, int axis2)
{
    std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    // The list starts as the identity, so only two places change: axes 0 and -1 of three
    // dimensions give [2, 1, 0]. Naming the same axis twice leaves the order as it was.
    std::swap(axes[static_cast<std::size_t>(normalizeAxis(axis1, a.ndim()))],
              axes[static_cast<std::size_t>(normalizeAxis(axis2, a.ndim()))]);
    return transpose(a, axes);
}

Array squeeze(const Array &a)
{
    requireValid(a, "squeeze");
    Shape shape;
    Strides strides;
    for (int i = 0; i < a.ndim(); ++i) {
        // An axis of extent 1 is only indexed at 0, so its stride adds nothing to an element's
        // position and can be dropped with it. If all extents are 1, the result has no dimensions.
        if (a.shape()[static_cast<std::size_t>(i)] != 1) {
            shape.push_back(a.shape()[static_cast<std::size_t>(i)]);
            strides.push_back(a.strides()[static_cast<std::size_t>(i)]);
        }
    }
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array squeeze(const Array &a, const std::vector<int> &axes)
{
    requireValid(a, "squeeze");
    // Marks are kept by the original axis number and applied at the end, so dropping one axis does
    // not shift the others. Naming an axis twice does no harm.
    std::vector<bool> drop(static_cast<std::size_t>(a.ndim()), false);
    for (int axis : axes) {
        const int n = normalizeAxis(axis, a.ndim());
        if (a.shape()[static_cast<std::size_t>(n)] != 1)
            throw Error("squeeze: axis " + std::to_string(axis) + " of " + shapeString(a.shape()) +
                        " is not 1");
        drop[static_cast<std::size_t>(n)] = true;
    }
    Shape shape;
    Strides strides;
    for (int i = 0; i < a.ndim(); ++i) {
        if (!drop[static_cast<std::size_t>(i)]) {
            shape.push_back(a.shape()[static_cast<std::size_t>(i)]);
            strides.push_back(a.strides()[static_cast<std::size_t>(i)]);
        }
    }
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array expandDims(const Array &a, int axis)
{
    requireValid(a, "expandDims");
    // Counted against ndim + 1, the number of places for the new axis: for [2, 3], axis -1 becomes
    // 2 and gives [2, 3, 1].
    const int n = normalizeAxis(axis, a.ndim() + 1);
    Shape shape = a.shape();
    Strides strides = a.strides();
    shape.insert(shape.begin() + n, 1);
    // The stride of an axis of extent 1 is not used to reach an element, so 0 serves.
    strides.insert(strides.begin() + n, 0);
    return Array(a.storage(), shape, strides, a.offset(), a.dtype());
}

Array broadcastTo(const Array &a, const Shape &shape)
{
    requireValid(a, "broadcastTo");
    // Broadcasting may add axes but can't remove any. The repetition is left to the strides, so
    // the result still refers to the storage of `a`; repeat and tile copy it before they merge
    // axes.
    if (static_cast<std::size_t>(a.ndim()) > shape.size())
        throw Error("cannot broadcast shape " + shapeString(a.shape()) + " to " + shapeString(shape));
    return Array(a.storage(), shape, kernels::broadcastStrides(a, shape), a.offset(), a.dtype());
}

Array slice(const Array &a, const std::vector<std::int64_t> &start, const std::vector<std::int64_t> &stop,
            const std::vector<std::int64_t> &step)
{
    requireValid(a, "slice");
    const int nd = a.ndim();
    if (start.size() > static_cast<std::size_t>(nd) || stop.size() != start.size() ||
        step.size() > static_cast<std::size_t>(nd))
        throw Error("slice: bounds for " + std::to_string(start.size()) + " axes of " +
                    shapeString(a.shape()));
    // Starts from the full array, so axes past the given bounds are kept whole.
    Shape shape = a.shape();
    Strides strides = a.strides();
    std::int64_t offset = a.offset();
    for (std::size_t i = 0; i < start.size(); ++i) {
        const std::int64_t extent = a.shape()[i];
        const std::int64_t s = i < step.size() ? step[i] : 1;
        if (s <= 0)
            throw Error("slice: step must be positive");
        // A negative bound counts from the end, and only then is it clamped: with extent 10, a
        // start of -20 becomes -10 and then 0, and a stop of 50 becomes 10.
        std::int64_t b = start[i] < 0 ? start[i] + extent : start[i];
        std::int64_t e = stop[i] < 0 ? stop[i] + extent : stop[i];
        b = std::clamp<std::int64_t>(b, 0, extent);
        e = std::clamp<std::int64_t>(e, 0, extent);
        // Rounds up, so that a last partial step still counts. With extent 10, start 2, stop -1
        // and step 3, e is 9 and the count is (9 - 2 + 2) / 3 = 3, for the indices 2, 5 and 8.
        const std::int64_t count = e > b ? (e - b + s - 1) / s : 0;
        // An empty range leaves the offset alone; a start equal to the extent would otherwise move
        // it past the axis.
        offset += count > 0 ? b * a.strides()[i] : 0;
        shape[i] = count;
        strides[i] = a.strides()[i] * s;
    }
    return Array(a.storage(), shape, strides, offset, a.dtype());
}

Array sliceAxis(const Array &a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step)
{
    requireValid(a, "sliceAxis");
    const int n = normalizeAxis(axis, a.ndim());
    // slice takes bounds from axis 0 on, so the axes before n get their full range with step 1,
    // and those after n can be left out. Start and stop are passed on unresolved, which lets slice
    // handle negative values.
    std::vector<std::int64_t> b(static_cast<std::size_t>(n + 1), 0);
    std::vector<std::int64_t> e(a.shape().begin(), a.shape().begin() + n + 1);
    std::vector<std::int64_t> s(static_cast<std::size_t>(n + 1), 1);
    b[static_cast<std::size_t>(n)] = start;
    e[static_cast<std::size_t>(n)] = stop;
    s[static_cast<std::size_t>(n)] = step;
    return slice(a, b, e, s);
}

std::vector<Array> split(const Array &a, int parts, int axis)
{
    requireValid(a, "split");
    const int n = normalizeAxis(axis, a.ndim());
    const std::int64_t extent = a.shape()[static_cast<std::size_t>(n)];
    if (parts <= 0 || extent % parts != 0)
        throw Error("split: " + std::to_string(extent) + " does not divide into " + std::to_string(parts) +
                    " parts");
    std::vector<std::int64_t> cuts;
    // Only the inner cuts are listed, since splitAt adds both ends: extent 12 in 3 parts gives 4
    // and 8. One part gives no cuts and so a single piece.
    for (int i = 1; i < parts; ++i)
        cuts.push_back(extent / parts * i);
    return splitAt(a, cuts, n);
}

std::vector<Array> splitAt(const Array &a, const std::vector<std::int64_t> &indices, int axis)
{
    requireValid(a, "splitAt");
    const int n = normalizeAxis(axis, a.ndim());
    const std::int64_t extent = a.shape()[static_cast<std::size_t>(n)];
    std::vector<Array> out;
    std::int64_t previous = 0;
    // One round more than there are indices, for the piece that runs to the end.
    for (std::size_t i = 0; i <= indices.size(); ++i) {
        // Clamping to the previous cut keeps the pieces in order and free of overlap. For extent
        // 5, the indices 3, 2 and 100 give [0, 3), [3, 3), [3, 5) and [5, 5). It also means that a
        // negative index does not count from the end here.
        const std::int64_t next =
            i < indices.size() ? std::clamp<std::int64_t>(indices[i], previous, extent) : extent;
        out.push_back(sliceAxis(a, n, previous, next));
        previous = next;
    }
    return out;
}

Array concatenate(const std::vector<Array> &arrays, int axis)
{
    if (arrays.empty())
        throw Error("concatenate: no arrays");
    for (const Array &x : arrays)
        requireValid(x, "concatenate");
    const int nd = arrays.front().ndim();
    const int n = normalizeAxis(axis, nd);
    // Still the first array's shape during the checks below; the joined axis gets its total only
    // afterwards.
    Shape shape = arrays.front().shape();
    Dtype dtype = arrays.front().dtype();
    std::int64_t total = 0;
    for (const Array &x : arrays) {
        if (x.ndim() != nd)
            throw Error("concatenate: arrays of " + shapeString(shape) + " and " + shapeString(x.shape()));
        for (int d = 0; d < nd; ++d)
            if (d != n && x.shape()[static_cast<std::size_t>(d)] != shape[static_cast<std::size_t>(d)])
                throw Error("concatenate: arrays of " + shapeString(shape) + " and " +
                            shapeString(x.shape()));
        total += x.shape()[static_cast<std::size_t>(n)];
        dtype = promoteTypes(dtype, x.dtype());
    }
    shape[static_cast<std::size_t>(n)] = total;
    Array out = Array::empty(shape, dtype);
    // Block copying needs every input to have the output's type and row-major order. One input
    // that differs sends all of them down the converting path at the end.
    const bool plain = std::all_of(arrays.begin(), arrays.end(),
                                   [&](const Array &x) { return x.dtype() == dtype && x.isContiguous(); });
    if (plain) {
        // Row by row, each input's block in turn, so the output is written front to back once.
        std::int64_t outer = 1;
        for (int d = 0; d < n; ++d)
            outer *= shape[static_cast<std::size_t>(d)];
        // For [2, 3] and [2, 5] of 4-byte elements joined on axis 1, outer is 2, a row has 32
        // bytes and the blocks have 12 and 20. The divisions are exact because all inputs share
        // the extents before the axis; taking at least 1 avoids dividing by zero when one of these
        // is 0.
        const std::int64_t rowBytes = out.nbytes() / std::max<std::int64_t>(outer, 1);
        std::vector<std::int64_t> blockBytes;
        for (const Array &x : arrays)
            blockBytes.push_back(x.nbytes() / std::max<std::int64_t>(outer, 1));
        auto *dst = static_cast<std::byte *>(out.rawMutableData());
        // The grain counts rows worth about 256 KiB: 8192 rows of 32 bytes, or a single row once
        // rows reach that size.
        const std::int64_t grain =
            std::max<std::int64_t>(1, (std::int64_t{1} << 18) / std::max<std::int64_t>(rowBytes, 1));
        parallelFor(0, outer, grain, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t o = begin; o < end; ++o) {
                // The target depends on `o` alone, so ranges handled at the same time write
                // separate rows and need no locking.
                std::byte *target = dst + o * rowBytes;
                for (std::size_t i = 0; i < arrays.size(); ++i) {
                    const std::int64_t bytes = blockBytes[i];
                    if (bytes)
                        std::memcpy(target, static_cast<const std::byte *>(arrays[i].rawData()) + o * bytes,
                                    static_cast<std::size_t>(bytes));
                    target += bytes;
                }
            }
        });
        return out;
    }
    std::int64_t position = 0;
    for (const Array &x : arrays) {
        const std::int64_t extent = x.shape()[static_cast<std::size_t>(n)];
        // The slice is a view of `out`, so copyConvert writes straight into the result while it
        // converts type and layout.
        Array target = sliceAxis(out, n, position, position + extent);
        copyConvert(target, x);
        position += extent;
    }
    return out;
}

Array stack(const std::vector<Array> &arrays, int axis)
{
    if (arrays.empty())
        throw Error("stack: no arrays");
    std::vector<Array> expanded;
    // The new axis is resolved against the first array's rank plus one, the rank concatenate then
    // sees, so the same `axis` means the same place in both. Three arrays of shape [4] on axis -1
    // become [4, 1] each and join to [4, 3].
    for (const Array &x : arrays)
        expanded.push_back(expandDims(x, normalizeAxis(axis, arrays.front().ndim() + 1)));
    return concatenate(expanded, axis);
}

Array take(const Array &a, const Array &indices0, int axis)
{
    requireValid(a, "take");
    requireValid(indices0, "take");
    if (!isInteger(indices0.dtype()))
        throw Error("take: indices must be integers, not " + std::string(dtypeName(indices0.dtype())));
    const int n = normalizeAxis(axis, a.ndim());
    const std::int64_t extent = a.shape()[static_cast<std::size_t>(n)];
    const Array indices = contiguous(astype(indices0, Dtype::Int64));
    const std::int64_t *idx = indices.data<std::int64_t>();
    // All indices are resolved and checked before the output exists, so the copy loop needs no
    // tests. With extent 5, -1 becomes 4, while 5 and -6 are refused.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(indices.size()));
    for (std::int64_t i = 0; i < indices.size(); ++i) {
        std::int64_t r = idx[i] < 0 ? idx[i] + extent : idx[i];
        if (r < 0 || r >= extent)
            throw Error("take: index " + std::to_string(idx[i]) + " is out of range for extent " +
                        std::to_string(extent));
        rows[static_cast<std::size_t>(i)] = r;
    }
    const Array source = contiguous(a);
    std::int64_t outer = 1;
    for (int d = 0; d < n; ++d)
        outer *= a.shape()[static_cast<std::size_t>(d)];
    std::int64_t inner = 1;
    for (int d = n + 1; d < a.ndim(); ++d)
        inner *= a.shape()[static_cast<std::size_t>(d)];
    // The shape of the indices takes the place of the axis: shape [2, 5, 3] on axis 1 with indices
    // of shape [4, 6] gives [2, 4, 6, 3]. An index array without dimensions removes the axis.
    Shape shape(a.shape().begin(), a.shape().begin() + n);
    shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
    shape.insert(shape.end(), a.shape().begin() + n + 1, a.shape().end());
    Array out = Array::empty(shape, a.dtype());
    const std::size_t rowBytes = static_cast<std::size_t>(inner) * a.itemSize();
    const auto *src = static_cast<const std::byte *>(source.rawData());
    auto *dst = static_cast<std::byte *>(out.rawMutableData());
    const std::int64_t count = static_cast<std::int64_t>(rows.size());
    // Counts copied rows worth about 64 KiB, and at least one.
    const std::int64_t grain =
        std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, static_cast<std::int64_t>(rowBytes)));
    // Outer position and index are folded into one counter, so work also divides well when there
    // is just one outer position. With 3 indices, k = 5 means outer position 1 and index 2; for
    // extent 5 and row 4 the source row is 1 × 5 + 4 = 9. Without indices the range is empty and
    // the division by `count` is not reached.
    parallelFor(0, outer * count, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t o = k / count;
            const std::int64_t i = k % count;
            std::memcpy(dst + static_cast<std::size_t>(k) * rowBytes,
                        src + (static_cast<std::size_t>(o * extent + rows[static_cast<std::size_t>(i)])) *
                                  rowBytes,
                        rowBytes);
        }
    });
    return out;
}

Array pad(const Array &a, const std::vector<std::pair<std::int64_t, std::int64_t>> &widths, double value)
{
    requireValid(a, "pad");
    if (widths.size() > static_cast<std::size_t>(a.ndim()))
        throw Error("pad: widths for " + std::to_string(widths.size()) + " axes of " +
                    shapeString(a.shape()));
    Shape shape = a.shape();
    std::vector<std::int64_t> start(static_cast<std::size_t>(a.ndim()), 0);
    std::vector<std::int64_t> stop(a.shape().begin(), a.shape().end());
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (widths[i].first < 0 || widths[i].second < 0)
            throw Error("pad: negative width");
        // For extent 3 and widths (1, 2) the result has 6 elements and the original occupies [1,
        // 4). Axes without widths keep their full range.
        shape[i] += widths[i].first + widths[i].second;
        start[i] = widths[i].first;
        stop[i] = widths[i].first + a.shape()[i];
    }
    // Everything is filled with the value first; the copy through the `interior` view then
    // overwrites the middle, leaving just the border.
    Array out = Array::full(shape, value, a.dtype());
    Array interior = slice(out, start, stop);
    copyConvert(interior, a);
    return out;
}

Array repeat(const Array &a, std::int64_t count, int axis)
{
    requireValid(a, "repeat");
    if (count < 0)
        throw Error("repeat: negative count");
    const int n = normalizeAxis(axis, a.ndim());
    // View as (..., extent, 1, ...) broadcast to (..., extent, count, ...) then merge.
    Array expanded = expandDims(a, n + 1);
    Shape target = expanded.shape();
    target[static_cast<std::size_t>(n + 1)] = count;
    Shape shape = a.shape();
    shape[static_cast<std::size_t>(n)] *= count;
    // The broadcast view reads the same elements several times, so it is copied out before the two
    // axes are merged. [x, y] with count 2 goes from (2, 1) to (2, 2) and reads x, x, y, y. A
    // count of 0 gives an empty axis.
    return reshape(copy(broadcastTo(expanded, target)), shape);
}

Array tile(const Array &a, std::int64_t count, int axis)
{
    requireValid(a, "tile");
    if (count < 0)
        throw Error("tile: negative count");
    const int n = normalizeAxis(axis, a.ndim());
    // Unlike in repeat, the new axis goes before the tiled one, so whole runs are repeated: [x, y]
    // with count 2 goes from (1, 2) to (2, 2) and reads x, y, x, y.
    Array expanded = expandDims(a, n);
    Shape target = expanded.shape();
    target[static_cast<std::size_t>(n)] = count;
    Shape shape = a.shape();
    shape[static_cast<std::size_t>(n)] *= count;
    return reshape(copy(broadcastTo(expanded, target)), shape);
}

} // namespace vm::tensor
