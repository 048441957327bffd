#pragma once

#include "diffusion/ImageGenerationEngineError.h"
#include "diffusion/nebulith/Generators.h"
#include "platform/Expected.h"
#include "tensor/Array.h"

#include <QByteArray>
#include <QImage>

namespace vm {

// The last stage of every in-process run: clears the array layer's buffer cache, decodes the
// latents with the detached decoder (values 0…1), scales them to bytes (fractions dropped), drops
// the unit axes to one (height, width, channels) picture and encodes it as a tagged PNG.
Expected<QByteArray, ImageEngineFailure> decodeLatentsToPNG(const nebulith::DetachedDecoder &decoder,
                                                            const tensor::Array &latents);

// PNG data of the bitmap carrying the AI-provenance metadata; imageEncodingFailed when the
// encoder gives nothing.
Expected<QByteArray, ImageEngineFailure> pngDataWithProvenance(const QImage &bitmap);

} // namespace vm
