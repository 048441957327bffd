/*
 * Builds arrays as views: shared storage plus shape, strides counted in elements, an offset and a
 * dtype. New arrays go through empty, which checks sizes and lays the data out in row-major order,
 * while wrap adopts existing memory. Reading out goes through toVector, which converts the type,
 * makes the data contiguous and copies it. The members at the end hand over to free functions of
 * the same names.
 */
#include "tensor/Array.h"

#include "tensor/Ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vm::tensor {

// The empty product gives 1, so shape () holds one element, and (2, 3, 4) gives 24. Once total is
// 0 it cannot overflow any more; only span still can.
std::int64_t shapeSize(const Shape &shape)
{
    // The strides multiply the extents with every 0 taken as 1, so (0, 2^40, 2^40) holds no
    // element yet cannot be laid out: refuse it like any other overflow.
    std::int64_t total = 1;
    std::int64_t span = 1;
    for (std::int64_t extent : shape) {
        if (extent < 0)
            throw Error("negative extent in shape " + shapeString(shape));
        if (__builtin_mul_overflow(total, extent, &total) ||
            __builtin_mul_overflow(span, std::max<std::int64_t>(extent, 1), &span))
            throw Error("shape " + shapeString(shape) + " has too many elements");
    }
    return total;
}

std::string shapeString(const Shape &shape)
{
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i)
            text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + ")";
}

// Filled from the last axis, with strides in elements: (2, 3, 4) gives (12, 4, 1). A zero extent
// counts as 1, so (2, 0, 4) gives (4, 4, 1).
Strides contiguousStrides(const Shape &shape)
{
    Strides strides(shape.size());
    std::int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        if (__builtin_mul_overflow(stride, std::max<std::int64_t>(shape[i], 1), &stride))
            throw Error("shape " + shapeString(shape) + " has too many elements");
    }
    return strides;
}

Array::Array(std::shared_ptr<std::byte> storage, Shape shape, Strides strides, std::int64_t offset,
             Dtype dtype)
    : storage_(std::move(storage)), shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset),
      dtype_(dtype)
{
    if (shape_.size() != strides_.size())
        throw Error("array view with " + std::to_string(shape_.size()) + " extents and " +
                    std::to_string(strides_.size()) + " strides");
    size_ = shapeSize(shape_);
}

// Count and bytes are checked separately: a shape of 2^62 elements passes shapeSize, but at 4
// bytes each it needs 2^64 bytes and is refused. The elements must be written before they are
// read.
Array Array::empty(const Shape &shape, Dtype dtype)
{
    const std::int64_t count = shapeSize(shape);
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<std::int64_t>(tensor::itemSize(dtype)), &bytes))
        throw Error("shape " + shapeString(shape) + " has too many bytes");
    return Array(detail::allocateBuffer(static_cast<std::size_t>(bytes)), shape, contiguousStrides(shape), 0,
                 dtype);
}

Array Array::zeros(const Shape &shape, Dtype dtype)
{
    Array result = empty(shape, dtype);
    std::memset(result.rawMutableData(), 0, static_cast<std::size_t>(result.nbytes()));
    return result;
}

Array Array::ones(const Shape &shape, Dtype dtype)
{
    return full(shape, 1.0, dtype);
}

Array Array::full(const Shape &shape, double value, Dtype dtype)
{
    Array result = empty(shape, dtype);
    copyInto(result, scalar(value, dtype));
    return result;
}

// Conversion depends on the dtype: for uint8, 300.7 is truncated to 300 and clamped to 255; for
// int32, -2.7 gives -2. The maximum is returned as such, not cast, because int64's maximum becomes
// 2^63 as a double, one past the range, and casting that back is undefined.
Array Array::scalar(double value, Dtype dtype)
{
    Array result = empty({}, dtype);
    dispatchDtype(dtype, [&]<class T>() {
        T *p = result.mutableData<T>();
        if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, BFloat16>)
            *p = T(static_cast<float>(value));
        else if constexpr (std::is_same_v<T, bool>)
            *p = value != 0.0;
        else if constexpr (std::is_same_v<T, float>)
            *p = static_cast<float>(value);
        else {
            // Truncate and clamp into the integer's range (NaN gives 0).
            double v = value != value ? 0.0 : std::trunc(value);
            v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()),
                           static_cast<double>(std::numeric_limits<T>::max()));
            *p = v >= static_cast<double>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                         : static_cast<T>(v);
        }
    });
    return result;
}

Array Array::makeWeakScalar(double value, Dtype dtype)
{
    Array result = scalar(value, dtype);
    result.weak_ = true;
    return result;
}

// Copies values, which must hold as many elements as the shape asks for, in row-major order. With
// no elements the copy is skipped, so values may then be null.
template <class T> Array Array::fromData(const T *values, const Shape &shape)
{
    Array result = empty(shape, dtypeOf<T>);
    if (result.size_)
        std::memcpy(result.rawMutableData(), values, static_cast<std::size_t>(result.nbytes()));
    return result;
}

// The template's body is in this source file, so other sources can link only against the element
// types named here.
template Array Array::fromData<float>(const float *, const Shape &);
template Array Array::fromData<Half>(const Half *, const Shape &);
template Array Array::fromData<BFloat16>(const BFloat16 *, const Shape &);
template Array Array::fromData<std::int32_t>(const std::int32_t *, const Shape &);
template Array Array::fromData<std::int64_t>(const std::int64_t *, const Shape &);
template Array Array::fromData<std::uint8_t>(const std::uint8_t *, const Shape &);
template Array Array::fromData<std::uint32_t>(const std::uint32_t *, const Shape &);
template Array Array::fromData<bool>(const bool *, const Shape &);

// Takes a share in data without copying it, so a write through either side is seen by the other.
// The address must be a multiple of the item size, 4 for float32, and the block must hold the
// whole shape.
Array Array::wrap(std::shared_ptr<std::byte> data, const Shape &shape, Dtype dtype)
{
    if (reinterpret_cast<std::uintptr_t>(data.get()) % tensor::itemSize(dtype) != 0)
        throw Error("wrapped memory is not aligned for " + std::string(dtypeName(dtype)));
    return Array(std::move(data), shape, contiguousStrides(shape), 0, dtype);
}

std::int64_t Array::dim(int axis) const
{
    return shape_[static_cast<std::size_t>(normalizeAxis(axis, ndim()))];
}

// Compares each stride with the product of the extents behind it. An extent of 1 is skipped
// because its stride is never stepped: (3, 1, 4) with strides (4, 99, 1) still counts as
// contiguous.
bool Array::isContiguous() const
{
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] == 1)
            continue;
        if (strides_[i] != expected)
            return false;
        expected *= shape_[i];
    }
    return true;
}

void Array::checkType(Dtype requested) const
{
    if (!valid())
        throw Error("access to a null array");
    if (requested != dtype_)
        throw Error("array of " + std::string(dtypeName(dtype_)) + " read as " +
                    std::string(dtypeName(requested)));
}

// contiguous puts a view, such as a transposed one, into its logical order before the flat copy.
// For double, integers beyond 2^53 may be rounded.
template <class T> std::vector<T> Array::toVector() const
{
    if (!valid())
        throw Error("access to a null array");
    std::vector<T> out(static_cast<std::size_t>(size_));
    if constexpr (std::is_same_v<T, double>) {
        // float32 holds every float16/bfloat16 exactly; integers go through int64.
        if (isFloating(dtype_)) {
            auto values = tensor::astype(*this, Dtype::Float32).contiguous();
            const float *p = values.data<float>();
            for (std::int64_t i = 0; i < size_; ++i)
                out[static_cast<std::size_t>(i)] = p[i];
        } else {
            auto values = tensor::astype(*this, Dtype::Int64).contiguous();
            const std::int64_t *p = values.data<std::int64_t>();
            for (std::int64_t i = 0; i < size_; ++i)
                out[static_cast<std::size_t>(i)] = static_cast<double>(p[i]);
        }
    } else {
        auto values = tensor::astype(*this, dtypeOf<T>).contiguous();
        if (size_)
            std::memcpy(static_cast<void *>(out.data()), values.rawData(),
                        static_cast<std::size_t>(values.nbytes()));
    }
    return out;
}

template <class T> T Array::item() const
{
    if (size_ != 1)
        throw Error("item() of an array of shape " + shapeString(shape_));
    return toVector<T>().front();
}

#define VM_INSTANTIATE(T)                                                                                    \
    template std::vector<T> Array::toVector<T>() const;                                                      \
    template T Array::item<T>() const;
VM_INSTANTIATE(float)
VM_INSTANTIATE(double)
VM_INSTANTIATE(Half)
VM_INSTANTIATE(BFloat16)
VM_INSTANTIATE(std::int32_t)
VM_INSTANTIATE(std::int64_t)
VM_INSTANTIATE(std::uint8_t)
VM_INSTANTIATE(std::uint32_t)
#undef VM_INSTANTIATE

template <> std::vector<bool> Array::toVector<bool>() const
{
    // std::vector<bool> packs its bits and offers no data() to copy into, so the elements go in
    // through iterators.
    auto values = tensor::astype(*this, Dtype::Bool).contiguous();
    const bool *p = values.data<bool>();
    return std::vector<bool>(p, p + size_);
}
template <> bool Array::item<bool>() const
{
    if (size_ != 1)
        throw Error("item() of an array of shape " + shapeString(shape_));
    return toVector<bool>().front();
}

// The tensor:: prefix is needed here and below: a bare astype would find this member instead of
// the free function.
Array Array::astype(Dtype dtype) const
{
    return tensor::astype(*this, dtype);
}
Array Array::reshape(const Shape &shape) const
{
    return tensor::reshape(*this, shape);
}
Array Array::contiguous() const
{
    return tensor::contiguous(*this);
}
Array Array::transpose(const std::vector<int> &axes) const
{
    return tensor::transpose(*this, axes);
}
Array Array::transpose() const
{
    return tensor::transpose(*this);
}

} // namespace vm::tensor
