/*
 * Turns final latents into PNG bytes in two stages: guarded tensor work that yields a bitmap, then
 * encoding with provenance metadata. A failure in the first stage is returned as it is, and
 * encoding is not attempted.
 */
#include "diffusion/LatentDecoding.h"

#include "core/Provenance.h"
#include "diffusion/EngineSupport.h"
#include "diffusion/nebulith/Image.h"
#include "platform/Log.h"
#include "tensor/Memory.h"
#include "tensor/Ops.h"

#include <stdexcept>

namespace vm {

Expected<QByteArray, ImageEngineFailure> pngDataWithProvenance(const QImage &bitmap)
{
    QByteArray png = encodePngWithProvenance(bitmap);
    if (png.isEmpty())
        return unexpected(
            ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::imageEncodingFailed));
    return png;
}

Expected<QByteArray, ImageEngineFailure> decodeLatentsToPNG(const nebulith::DetachedDecoder &decoder,
                                                            const tensor::Array &latents)
{
    auto bitmap = engine_detail::guardedPipelineWork([&]() -> Expected<QImage, ImageEngineFailure> {
        tensor::clearCache();
        const tensor::Array decoded = decoder(latents);
        // The conversion to bytes truncates, so 0.999 becomes 254.745 and then 254. Squeezing
        // turns a shape such as (1, 512, 512, 3) into (512, 512, 3).
        tensor::Array bytes = tensor::squeeze(tensor::astype(decoded * 255.0, tensor::Dtype::UInt8));
        // Evaluated inside the guarded work, so an exception thrown by the computation becomes a
        // pipeline error.
        tensor::eval(bytes);
        if (bytes.ndim() != 3) {
            qCWarning(vm::log) << "the decoder returned an array of shape"
                               << tensor::shapeString(decoded.shape()).c_str() << "instead of one image";
            return unexpected(ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::emptyOutput));
        }
        // Caught here because the surrounding guard would otherwise report the unsuitable array as
        // a pipeline error instead of imageEncodingFailed.
        try {
            return nebulith::Image(std::move(bytes)).asQImage();
        } catch (const std::invalid_argument &) {
            // Not bytes of 3 or 4 channels: no bitmap, so nothing to encode.
            return unexpected(
                ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::imageEncodingFailed));
        }
    });
    if (!bitmap)
        return unexpected(bitmap.error());
    return pngDataWithProvenance(bitmap.value());
}

} // namespace vm
