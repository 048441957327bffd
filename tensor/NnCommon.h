#pragma once

// Internal helpers shared by the network operations (convolution, normalisation, attention,
// quantisation): float32 working copies and scratch buffers from the caching allocator.

#include "tensor/Array.h"
#include "tensor/Memory.h"
#include "tensor/Ops.h"

#include <string>

namespace vm::tensor::nnk {

inline void requireArray(const Array &a, const char *op, const char *what)
{
    if (!a.valid())
        throw Error(std::string(op) + ": " + what + " is missing");
}

// A contiguous float32 version of `a` (itself when it already is one).
inline Array float32Contiguous(const Array &a)
{
    return contiguous(astype(a, Dtype::Float32));
}

// The type a float operation returns for this input: floats keep theirs, the rest give float32.
inline Dtype floatResultType(Dtype input)
{
    return isFloating(input) ? input : Dtype::Float32;
}

// Uninitialised float scratch memory, counted by the memory accounting like any array.
struct Scratch {
    std::shared_ptr<std::byte> block;
    float *data = nullptr;
    explicit Scratch(std::int64_t floats)
        : block(detail::allocateBuffer(static_cast<std::size_t>(std::max<std::int64_t>(floats, 1)) *
                                       sizeof(float))),
          data(reinterpret_cast<float *>(block.get()))
    {
    }
};

} // namespace vm::tensor::nnk
