#pragma once

// Array operations. Binary operations broadcast NumPy-style and promote with promoteTypes() (a weak
// scalar takes the other operand's type). Float16/bfloat16 compute in float32. Math functions of
// integer arrays give float32. Axes may be negative. Results are new contiguous arrays unless the
// function says it returns a view.

#include "tensor/Array.h"

#include <optional>
#include <utility>
#include <vector>

namespace vm::tensor {

// ---- creation --------------------------------------------------------------------------------
Array zeros(const Shape &shape, Dtype dtype = Dtype::Float32);
Array ones(const Shape &shape, Dtype dtype = Dtype::Float32);
Array full(const Shape &shape, double value, Dtype dtype = Dtype::Float32);
Array zerosLike(const Array &a);
Array onesLike(const Array &a);
// start, start + step, ... below stop (above it for a negative step).
Array arange(double start, double stop, double step = 1.0, Dtype dtype = Dtype::Float32);
Array arange(std::int64_t count, Dtype dtype = Dtype::Int32);

// ---- conversion and copies -------------------------------------------------------------------
// Float to integer truncates toward zero; out-of-range values are clamped to the integer's range
// (NaN gives 0); anything nonzero becomes true.
Array astype(const Array &a, Dtype dtype);
// A contiguous copy, or `a` itself when it is already contiguous.
Array contiguous(const Array &a);
// Always a fresh buffer.
Array copy(const Array &a);
// Writes `src` (broadcast to dst's shape, converted to dst's type) into the elements of `dst`,
// which may be a view: the write goes through to every array that shares its buffer.
void copyInto(Array &dst, const Array &src);

// ---- element-wise, unary ----------------------------------------------------------------------
Array negative(const Array &a);
Array abs(const Array &a);
Array square(const Array &a);
Array sqrt(const Array &a);
Array rsqrt(const Array &a);
Array exp(const Array &a);
Array log(const Array &a);
Array sigmoid(const Array &a);
Array erf(const Array &a);
Array tanh(const Array &a);
Array sin(const Array &a);
Array cos(const Array &a);
Array floor(const Array &a);
Array ceil(const Array &a);
Array round(const Array &a); // half to even, as NumPy
Array logicalNot(const Array &a);

// ---- element-wise, binary (broadcasting) ------------------------------------------------------
Array add(const Array &a, const Array &b);
Array subtract(const Array &a, const Array &b);
Array multiply(const Array &a, const Array &b);
// True division: integer operands give float32.
Array divide(const Array &a, const Array &b);
Array power(const Array &a, const Array &b);
Array minimum(const Array &a, const Array &b);
Array maximum(const Array &a, const Array &b);
// Comparisons give bool arrays.
Array less(const Array &a, const Array &b);
Array lessEqual(const Array &a, const Array &b);
Array greater(const Array &a, const Array &b);
Array greaterEqual(const Array &a, const Array &b);
Array equal(const Array &a, const Array &b);
Array notEqual(const Array &a, const Array &b);
Array logicalAnd(const Array &a, const Array &b);
Array logicalOr(const Array &a, const Array &b);
// cond ? a : b element by element; cond of any type (nonzero is true).
Array where(const Array &cond, const Array &a, const Array &b);
// Limits to [low, high]; either bound may be left out.
Array clip(const Array &a, const std::optional<Array> &low, const std::optional<Array> &high);

Array operator+(const Array &a, const Array &b);
Array operator-(const Array &a, const Array &b);
Array operator*(const Array &a, const Array &b);
Array operator/(const Array &a, const Array &b);
Array operator-(const Array &a);
Array operator<(const Array &a, const Array &b);
Array operator>(const Array &a, const Array &b);

// ---- reductions ---------------------------------------------------------------------------------
// `axes` empty means every axis. Sums accumulate in float32 blocks combined in double, in a fixed
// order, so results do not depend on the thread count. Float16/bfloat16 results keep their type;
// integer sums and extremes keep their type (bool and uint8 sum to int32); integer means and
// variances give float32.
Array sum(const Array &a, const std::vector<int> &axes = {}, bool keepDims = false);
Array mean(const Array &a, const std::vector<int> &axes = {}, bool keepDims = false);
// Divides by (count - ddof).
Array variance(const Array &a, const std::vector<int> &axes = {}, bool keepDims = false, int ddof = 0);
Array max(const Array &a, const std::vector<int> &axes = {}, bool keepDims = false);
Array min(const Array &a, const std::vector<int> &axes = {}, bool keepDims = false);
// Index (int32) of the largest/smallest value along one axis; the first one on ties.
Array argmax(const Array &a, int axis, bool keepDims = false);
Array argmin(const Array &a, int axis, bool keepDims = false);
// Over the flattened array.
Array argmax(const Array &a);

// ---- shape ------------------------------------------------------------------------------------
// One extent may be -1. A view when `a` is contiguous, a copy otherwise.
Array reshape(const Array &a, const Shape &shape);
Array flatten(const Array &a);
// Views.
Array transpose(const Array &a, const std::vector<int> &axes);
Array transpose(const Array &a); // reverses the axes
Array swapAxes(const Array &a, int axis1, int axis2);
Array squeeze(const Array &a); // every axis of extent 1
Array squeeze(const Array &a, const std::vector<int> &axes);
Array expandDims(const Array &a, int axis);
Array broadcastTo(const Array &a, const Shape &shape);
// The shape two (or more) arrays broadcast to; throws Error when they don't.
Shape broadcastShapes(const Shape &a, const Shape &b);
// [start, stop) with step on every axis (missing axes are taken whole); negative start/stop count
// from the end and are clamped, as Python slices. A view. step must be positive.
Array slice(const Array &a, const std::vector<std::int64_t> &start, const std::vector<std::int64_t> &stop,
            const std::vector<std::int64_t> &step = {});
// [start, stop) along one axis. A view.
Array sliceAxis(const Array &a, int axis, std::int64_t start, std::int64_t stop, std::int64_t step = 1);
// `parts` equal pieces along axis (the extent must divide). Views.
std::vector<Array> split(const Array &a, int parts, int axis = 0);
// Pieces cut at the given indices along axis. Views.
std::vector<Array> splitAt(const Array &a, const std::vector<std::int64_t> &indices, int axis = 0);
Array concatenate(const std::vector<Array> &arrays, int axis = 0);
Array stack(const std::vector<Array> &arrays, int axis = 0);
// Rows of `a` along axis picked by integer `indices` (negative indices count from the end); the
// result's shape is a.shape[:axis] + indices.shape + a.shape[axis+1:]. Out-of-range indices throw.
Array take(const Array &a, const Array &indices, int axis = 0);
// Constant padding: (before, after) per axis, missing axes unpadded.
Array pad(const Array &a, const std::vector<std::pair<std::int64_t, std::int64_t>> &widths,
          double value = 0.0);
// Each element repeated `count` times along axis ([a, b] → [a, a, b, b]).
Array repeat(const Array &a, std::int64_t count, int axis);
// The whole array repeated `count` times along axis ([a, b] → [a, b, a, b]).
Array tile(const Array &a, std::int64_t count, int axis);

// Normalises a possibly negative axis against ndim; throws Error when out of range.
int normalizeAxis(int axis, int ndim);

} // namespace vm::tensor
