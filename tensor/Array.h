#pragma once

// vm::tensor: the array layer under the in-process diffusion engine. Developer notes:
//
// - Array (this file): n-dimensional array of one Dtype with a shared, reference-counted buffer.
//   Arrays are values with reference semantics for their data: copying an Array shares the buffer.
//   Views (transpose, slice, broadcastTo, squeeze, expandDims, split, reshape of a contiguous array)
//   share the buffer and carry strides and an offset, in elements; every operation accepts views.
//   Evaluation is eager: an operation has finished when it returns (evaluate()/eval() are markers).
// - Ops.h: creation (zeros, ones, full, arange), element-wise arithmetic and math with NumPy
//   broadcasting, comparisons and where, reductions over axes (sum, mean, variance, max, min,
//   argmax, argmin), shape operations (reshape, transpose, squeeze, expandDims, broadcastTo,
//   concatenate, split, slice, take, pad, repeat), astype and contiguous copies.
//   C++ numbers convert implicitly to "weak" scalar arrays that take the other operand's type:
//   `x * 0.5`, `clip(x, -1.0, 1.0)`, `where(mask, x, 0.0)`.
// - Linalg.h: matmul with broadcast batch axes, through kernels/Gemm.h (oneDNN underneath, chosen
//   over OpenBLAS by measurement). Convolution and attention use kernels/Blocked.h instead where
//   the processor has AVX-512.
// - kernels/: every processor-specific kernel, chosen at run time through kernels/Dispatch.h.
// - ThreadPool.h: parallelFor over the layer's own worker pool (deterministic chunking).
// - Random.h: process-wide seedable random state (Philox4x32-10), uniform and normal draws,
//   bitwise identical whatever the thread count.
// - Memory.h: active/cache/peak counters, memory and cache limits over a caching allocator.
// - Safetensors.h: memory-mapped, bounds-checked reading and writing of safetensors files.
//
// Type rules: promoteTypes() (float16 with float32 gives float32); float16 and bfloat16 are
// computed in float32 and stored back; float to integer conversion truncates toward zero.
// Failures (shape mismatch, bad axis, damaged file) throw vm::tensor::Error.

#include "tensor/Dtype.h"
#include "tensor/Error.h"
#include "tensor/Memory.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vm::tensor {

using Shape = std::vector<std::int64_t>;
using Strides = std::vector<std::int64_t>; // in elements

// Product of the extents; throws Error for a negative extent or when the extents (a 0 counted as
// 1, as the strides count it) overflow.
std::int64_t shapeSize(const Shape &shape);
// "(2, 3, 4)"
std::string shapeString(const Shape &shape);
// Row-major strides of a contiguous array of this shape; throws Error when they overflow.
Strides contiguousStrides(const Shape &shape);

class Array {
public:
    // A null array (valid() is false); operations refuse it.
    Array() = default;

    // A weak scalar from a C++ number: in an operation with an array it takes that array's type
    // (an integral array with a floating scalar gives float32).
    template <class T>
    requires std::is_arithmetic_v<T> Array(T value) // NOLINT: implicit on purpose
        : Array(makeWeakScalar(static_cast<double>(value), scalarDtype<T>()))
    {
    }

    // Uninitialised contents.
    static Array empty(const Shape &shape, Dtype dtype = Dtype::Float32);
    static Array zeros(const Shape &shape, Dtype dtype = Dtype::Float32);
    static Array ones(const Shape &shape, Dtype dtype = Dtype::Float32);
    static Array full(const Shape &shape, double value, Dtype dtype = Dtype::Float32);
    // A 0-dimensional array of that type (not weak).
    static Array scalar(double value, Dtype dtype = Dtype::Float32);
    // Copies `values` (row-major, exactly shapeSize(shape) of them) into a new array of T's type.
    template <class T> static Array fromData(const T *values, const Shape &shape);
    template <class T> static Array fromVector(const std::vector<T> &values, const Shape &shape)
    {
        if (static_cast<std::int64_t>(values.size()) != shapeSize(shape))
            throw Error("fromVector: " + std::to_string(values.size()) + " values for shape " +
                        shapeString(shape));
        if constexpr (std::is_same_v<T, bool>) {
            std::vector<std::uint8_t> bytes(values.begin(), values.end()); // vector<bool> has no data()
            return fromData(reinterpret_cast<const bool *>(bytes.data()), shape);
        } else {
            return fromData(values.data(), shape);
        }
    }
    // Wraps memory owned elsewhere (a mapped file) without copying; `data` points at the first
    // element and keeps its owner alive. The memory must be aligned to the element size.
    static Array wrap(std::shared_ptr<std::byte> data, const Shape &shape, Dtype dtype);
    // A view over `storage` (its first byte is element 0) with explicit strides and offset.
    Array(std::shared_ptr<std::byte> storage, Shape shape, Strides strides, std::int64_t offset, Dtype dtype);

    bool valid() const { return storage_ != nullptr; }
    Dtype dtype() const { return dtype_; }
    const Shape &shape() const { return shape_; }
    // Extent of one axis; negative axes count from the end.
    std::int64_t dim(int axis) const;
    int ndim() const { return static_cast<int>(shape_.size()); }
    std::int64_t size() const { return size_; }
    std::size_t itemSize() const { return tensor::itemSize(dtype_); }
    std::int64_t nbytes() const { return size_ * static_cast<std::int64_t>(itemSize()); }
    const Strides &strides() const { return strides_; }
    std::int64_t offset() const { return offset_; }
    // Row-major without gaps (broadcast or transposed views are not).
    bool isContiguous() const;
    bool isWeak() const { return weak_; }

    // Pointer to element 0 (offset applied). T must be the storage type of dtype(); index the
    // memory with strides(), or call contiguous() first. mutableData writes through to every
    // array that shares the buffer.
    template <class T> const T *data() const
    {
        checkType(dtypeOf<T>);
        return reinterpret_cast<const T *>(storage_.get()) + offset_;
    }
    template <class T> T *mutableData()
    {
        checkType(dtypeOf<T>);
        return reinterpret_cast<T *>(storage_.get()) + offset_;
    }
    const void *rawData() const { return storage_.get() + offset_ * static_cast<std::int64_t>(itemSize()); }
    void *rawMutableData() { return storage_.get() + offset_ * static_cast<std::int64_t>(itemSize()); }
    const std::shared_ptr<std::byte> &storage() const { return storage_; }

    // The single element (size() must be 1), converted. T: a storage type or double.
    template <class T> T item() const;
    // All elements in row-major order, converted. T: a storage type or double.
    template <class T> std::vector<T> toVector() const;

    // Shorthands for the free functions of Ops.h.
    Array astype(Dtype dtype) const;
    Array reshape(const Shape &shape) const;
    Array contiguous() const;
    Array transpose(const std::vector<int> &axes) const;
    Array transpose() const;

private:
    template <class T> static constexpr Dtype scalarDtype()
    {
        if constexpr (std::is_same_v<T, bool>)
            return Dtype::Bool;
        else if constexpr (std::is_floating_point_v<T>)
            return Dtype::Float32;
        else if constexpr (sizeof(T) > 4)
            return Dtype::Int64;
        else
            return Dtype::Int32;
    }
    static Array makeWeakScalar(double value, Dtype dtype);
    void checkType(Dtype requested) const;

    std::shared_ptr<std::byte> storage_;
    Shape shape_;
    Strides strides_;
    std::int64_t offset_ = 0;
    std::int64_t size_ = 0;
    Dtype dtype_ = Dtype::Float32;
    bool weak_ = false;
};

template <> std::vector<bool> Array::toVector<bool>() const;
template <> bool Array::item<bool>() const;

} // namespace vm::tensor
