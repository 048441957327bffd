#pragma once

#include <cstdint>

namespace vm::nebulith {
class UNetModel;
class VADecoder;
class VAEncoder;
class CLIPTextModel;
} // namespace vm::nebulith

// The multiply-add work of one call of each network (2 FLOPs per multiply-add), counted from the
// layers' shapes: convolutions, linear layers and the attention products. Normalisations,
// element-wise work and the timestep embeddings are left out; upsampling convolutions count at
// their nominal size. A model of placeholders (no weights loaded) counts the same as a loaded one.
namespace vm::bench {

// One UNet pass over `batch` latents of height × width with `tokens` conditioning tokens.
double unetFlops(const nebulith::UNetModel &model, std::int64_t batch, std::int64_t height,
                 std::int64_t width, std::int64_t tokens);

// The decoder from latents of height × width (batch 1), and the encoder from an image of
// height × width pixels.
double decodeFlops(const nebulith::VADecoder &decoder, std::int64_t height, std::int64_t width);
double encodeFlops(const nebulith::VAEncoder &encoder, std::int64_t height, std::int64_t width);

// The text encoder over `rows` rows of `tokens` tokens, the projection of the pooled rows
// included.
double textEncoderFlops(const nebulith::CLIPTextModel &model, std::int64_t rows, std::int64_t tokens);

} // namespace vm::bench
