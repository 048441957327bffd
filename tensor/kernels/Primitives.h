#pragma once

// Internal: convolutions and linear layers through oneDNN's own kernels, with the weights
// reordered once into the layout those kernels want. This is the half-precision path: on
// processors with AMX-BF16 or AVX512-BF16 the bfloat16 kernels multiply in 16 bits and accumulate
// in float32. The float32 form runs the same code everywhere, so the path is exercised on any
// processor.
//
// Threading: the pool splits the work (bands of output rows of each image, slices of rows) and
// oneDNN runs single-threaded inside each piece, as kernels::gemm does.

#include "tensor/Dtype.h"
#include "tensor/PreparedWeights.h"

#include <cstdint>
#include <memory>

namespace vm::tensor::kernels {

enum class PrimitiveElement { Float32, BFloat16 };

// The type of weights as given to be prepared (float32 and float16 ones are converted).
enum class StoredElement { Float32, Float16, BFloat16 };

inline StoredElement storedElement(Dtype dtype)
{
    return dtype == Dtype::Float16    ? StoredElement::Float16
           : dtype == Dtype::BFloat16 ? StoredElement::BFloat16
                                      : StoredElement::Float32;
}

struct ConvolutionGeometry {
    std::int64_t in, out, kernelHeight, kernelWidth;
    std::int64_t stride, padding;
};

// Whether oneDNN runs convolutions and products of this element type here (bfloat16 needs the
// processor's 16-bit arithmetic).
bool primitivesSupported(PrimitiveElement element);

// Whether PreparedConvolution takes this geometry: padding narrower than the kernel, as in every
// network here (oneDNN 2.6's kernels read out of bounds with wider padding).
bool convolutionPrimitiveTakes(const ConvolutionGeometry &geometry);

// The kernel library's version and the instruction set its kernels use here: reordered weights
// kept from a run under other ones are not used.
std::string preparedLayoutPlatform();

class PreparedConvolution {
public:
    // `weights`: (out, kernel height, kernel width, in), contiguous, of the element type
    // (bfloat16 as raw bit patterns). Throws Error where the type is not supported, and for
    // padding as wide as the kernel (see convolutionPrimitiveTakes).
    PreparedConvolution(PrimitiveElement element, const ConvolutionGeometry &geometry, const void *weights);
    // The same from weights as they lie: contiguous, of type `given` (converted as they are
    // reordered), in the axis order (out, in, kernel height, kernel width) when `inBeforeTaps`,
    // else (out, kernel height, kernel width, in). A copy in `reuse` (kept from an earlier
    // run of the same weights: see PreparedWeights.h) is used in place of a reorder when it has
    // the layout the kernels ask for; it is held, not copied.
    PreparedConvolution(PrimitiveElement element, const ConvolutionGeometry &geometry, const void *weights,
                        StoredElement given, bool inBeforeTaps, const PreparedWeights *reuse = nullptr);
    ~PreparedConvolution();
    PreparedConvolution(const PreparedConvolution &) = delete;
    PreparedConvolution &operator=(const PreparedConvolution &) = delete;

    // output (batch, outHeight, outWidth, out) float32 = input (batch, height, width, in, contiguous,
    // of the element type) convolved with the weights, plus `bias` (out float32 values) when not
    // null. outHeight = (height + 2·padding − kernel height) / stride + 1, and so for the width.
    void run(std::int64_t batch, std::int64_t height, std::int64_t width, const void *input,
             const float *bias, float *output) const;

    const ConvolutionGeometry &geometry() const;
    PrimitiveElement element() const;
    // Bytes held by the reordered weights.
    std::int64_t weightBytes() const;
    // The reordered weights, to be kept for a later run.
    PreparedWeights prepared() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// y = x · wᵀ (+ bias), as a linear layer computes it.
class PreparedLinear {
public:
    // `weights`: (out, in), contiguous, of the element type. Throws Error where the type is not
    // supported.
    PreparedLinear(PrimitiveElement element, std::int64_t in, std::int64_t out, const void *weights);
    // The same from contiguous weights of type `given` (converted as they are reordered), or from
    // `reuse` as for PreparedConvolution.
    PreparedLinear(PrimitiveElement element, std::int64_t in, std::int64_t out, const void *weights,
                   StoredElement given, const PreparedWeights *reuse = nullptr);
    ~PreparedLinear();
    PreparedLinear(const PreparedLinear &) = delete;
    PreparedLinear &operator=(const PreparedLinear &) = delete;

    // output (rows, out) float32 = input (rows, in, contiguous, of the element type) · wᵀ, plus
    // `bias` (out float32 values) when not null.
    void run(std::int64_t rows, const void *input, const float *bias, float *output) const;

    std::int64_t inputs() const;
    std::int64_t outputs() const;
    std::int64_t weightBytes() const;
    PreparedWeights prepared() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vm::tensor::kernels
