#pragma once

// Internal to the array operations (Creation.cpp, Conversion.cpp, Elementwise.cpp, ShapeOps.cpp):
// element access through views and the converting copies they share.

#include "tensor/Array.h"
#include "tensor/Ops.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace vm::tensor::ops {

inline constexpr std::int64_t kBlock = 512; // elements converted per step on the float16/strided paths

inline void requireValid(const Array &a, const char *operation)
{
    if (!a.valid())
        throw Error(std::string(operation) + ": null array");
}

inline Array castIfNeeded(const Array &a, Dtype dtype)
{
    return a.dtype() == dtype ? a : astype(a, dtype);
}

template <class T> inline T *at(Array &a, std::int64_t offset)
{
    return reinterpret_cast<T *>(a.storage().get()) + a.offset() + offset;
}
template <class T> inline const T *at(const Array &a, std::int64_t offset)
{
    return reinterpret_cast<const T *>(a.storage().get()) + a.offset() + offset;
}

template <class D, class S> inline D convertValue(S s)
{
    if constexpr (std::is_same_v<S, Half> || std::is_same_v<S, BFloat16>) {
        return convertValue<D, float>(static_cast<float>(s));
    } else if constexpr (std::is_same_v<D, S>) {
        return s;
    } else if constexpr (std::is_same_v<D, bool>) {
        return s != S(0);
    } else if constexpr (std::is_same_v<D, Half> || std::is_same_v<D, BFloat16>) {
        return D(static_cast<float>(s));
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(s);
    } else if constexpr (std::is_floating_point_v<S>) {
        // Truncate toward zero, clamp into range, NaN gives 0.
        if (!(s == s))
            return D(0);
        if (s <= static_cast<S>(std::numeric_limits<D>::lowest()))
            return std::numeric_limits<D>::lowest();
        if (s >= static_cast<S>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        return static_cast<D>(s);
    } else {
        return static_cast<D>(s); // integer to integer wraps, as NumPy
    }
}

// Loads n values of a float-typed operand (any float dtype, any stride) as float32.
void loadFloat(const Array &a, std::int64_t offset, std::int64_t stride, std::int64_t n, float *dst);
// Stores n float32 values into a float-typed operand (any float dtype, any stride).
void storeFloat(Array &a, std::int64_t offset, std::int64_t stride, std::int64_t n, const float *src);
// dst[...] = convert(src[...]) with src broadcast to dst's shape.
void copyConvert(Array &dst, const Array &src);

} // namespace vm::tensor::ops
