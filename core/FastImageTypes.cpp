/*
 * Maps the two models and four canvases to fixed texts, sizes and weight files, rates whether a
 * render fits in memory, and turns raw user input into a checked request. A model reaches its own
 * files through indexOf, so the catalogue's arrays must keep that order; the summed sizes of those
 * files then feed memoryFit. FastImageRequest::make trims, checks in a fixed order and writes the
 * private fields only after the last check. A refusal travels as a variant and becomes text only
 * when message is called.
 */
#include "core/FastImageTypes.h"
#include <QCoreApplication>

#include "core/PromptAgeGuard.h"
#include "core/SeedText.h"

#include <type_traits>

namespace vm {

namespace {

// Gives the slot in both catalogue arrays: 0 for zImageTurbo, 1 for any other value. A model added
// to the enum needs its own slot here and in each array.
std::size_t indexOf(FastImageModel model)
{
    return model == FastImageModel::zImageTurbo ? 0 : 1;
}

} // namespace

// These strings are stored, so changing one makes earlier saved choices unreadable. The switch has
// no default, which lets the compiler warn about an enumerator left out; the empty view below it
// serves values outside the enum.
std::string_view rawValue(FastImageModel model)
{
    switch (model) {
    case FastImageModel::zImageTurbo:
        return "zImageTurbo";
    case FastImageModel::flux2Klein4B:
        return "flux2Klein4B";
    }
    return {};
}

// Inverts rawValue by trying each listed model, so the two directions cannot drift apart. A model
// left out of allFastImageModels is not found here even if rawValue knows it.
std::optional<FastImageModel> fastImageModelFromRawValue(std::string_view raw)
{
    for (FastImageModel model : allFastImageModels)
        if (rawValue(model) == raw)
            return model;
    return std::nullopt;
}

QString displayName(FastImageModel model)
{
    switch (model) {
    case FastImageModel::zImageTurbo:
        return QStringLiteral("Z-Image Turbo");
    case FastImageModel::flux2Klein4B:
        return QStringLiteral("FLUX.2 klein 4B");
    }
    return {};
}

QString summary(FastImageModel model)
{
    switch (model) {
    case FastImageModel::zImageTurbo:
        // A free function has no tr(), so the context is passed by hand. Changing the context or
        // the source text orphans existing translations, and Qt then shows the source text.
        return QCoreApplication::translate("vm::FastImageTypes",
                                           "6B DiT · 8 steps · photoreal detail and legible in-image text");
    case FastImageModel::flux2Klein4B:
        return QCoreApplication::translate("vm::FastImageTypes",
                                           "4B DiT · 4 steps · the fastest modern model in the app");
    }
    return {};
}

// The same counts are written out in the text of summary(), so change both together.
int defaultSteps(FastImageModel model)
{
    return model == FastImageModel::zImageTurbo ? 8 : 4;
}

QString repositoryID(FastImageModel model)
{
    switch (model) {
    case FastImageModel::zImageTurbo:
        return QStringLiteral("Tongyi-MAI/Z-Image-Turbo");
    case FastImageModel::flux2Klein4B:
        return QStringLiteral("black-forest-labs/FLUX.2-klein-4B");
    }
    return {};
}

QUrl modelPageURL(FastImageModel model, const QUrl &hubBase)
{
    return hubPageURL(hubBase, repositoryID(model));
}

std::string_view rawValue(FastImageCanvas canvas)
{
    switch (canvas) {
    case FastImageCanvas::square:
        return "square";
    case FastImageCanvas::portrait:
        return "portrait";
    case FastImageCanvas::landscape:
        return "landscape";
    case FastImageCanvas::draft:
        return "draft";
    }
    return {};
}

// Works like the model lookup: a new canvas must be in allFastImageCanvases to be found.
std::optional<FastImageCanvas> fastImageCanvasFromRawValue(std::string_view raw)
{
    for (FastImageCanvas canvas : allFastImageCanvases)
        if (rawValue(canvas) == raw)
            return canvas;
    return std::nullopt;
}

QString title(FastImageCanvas canvas)
{
    switch (canvas) {
    case FastImageCanvas::square:
        return QCoreApplication::translate("vm::FastImageTypes", "Square");
    case FastImageCanvas::portrait:
        return QCoreApplication::translate("vm::FastImageTypes", "Portrait");
    case FastImageCanvas::landscape:
        return QCoreApplication::translate("vm::FastImageTypes", "Landscape");
    case FastImageCanvas::draft:
        return QCoreApplication::translate("vm::FastImageTypes", "Draft");
    }
    return {};
}

// Every preset side passes make()'s size check: 768, 896, 1024 and 1152 are 12, 14, 16 and 18
// times 64. A value outside the enum gives 0, which make() refuses.
std::int64_t width(FastImageCanvas canvas)
{
    switch (canvas) {
    case FastImageCanvas::square:
        return 1024;
    case FastImageCanvas::portrait:
        return 896;
    case FastImageCanvas::landscape:
        return 1152;
    case FastImageCanvas::draft:
        return 768;
    }
    return 0;
}

// Portrait and landscape swap width and height, so both have 896 × 1152 = 1,032,192 pixels and the
// same memory need.
std::int64_t height(FastImageCanvas canvas)
{
    switch (canvas) {
    case FastImageCanvas::square:
        return 1024;
    case FastImageCanvas::portrait:
        return 1152;
    case FastImageCanvas::landscape:
        return 896;
    case FastImageCanvas::draft:
        return 768;
    }
    return 0;
}

// Only the title is translated. QString::number ignores the locale, so landscape reads 1152×896
// with no digit grouping.
QString label(FastImageCanvas canvas)
{
    return title(canvas) + QStringLiteral(" · ") + QString::number(width(canvas)) + QStringLiteral("×") +
           QString::number(height(canvas));
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Both arrays list the zImageTurbo file first, as indexOf() expects.
const FastImageCatalogue &FastImageCatalogue::standard()
{
    // The publisher's digests of these pinned files are not known to this build, so the rows
    // carry none and are checked by their exact size.
    static const FastImageCatalogue catalogue{
        .diffusionFiles =
            {
                QwenImageFile{QwenImageComponent::transformer, QStringLiteral("ollowin/Z-Image-Turbo-GGUF"),
                              QStringLiteral("z_image_turbo-Q4_K.gguf"),
                              QStringLiteral("z_image_turbo-Q4_K.gguf"), 3'864'250'304,
                              QStringLiteral("c61c0e422dc8b541b7548cf33a4ef8302b0f8085"), std::nullopt},
                QwenImageFile{QwenImageComponent::transformer, QStringLiteral("ollowin/FLUX.2-klein-4B-GGUF"),
                              QStringLiteral("flux-2-klein-4b-Q8_0.gguf"),
                              QStringLiteral("flux-2-klein-4b-Q8_0.gguf"), 4'300'629'440,
                              QStringLiteral("3b1f5a9dc3abb32238b053aeb3d823c30afdacbd"), std::nullopt},
            },
        .textEncoder =
            QwenImageFile{QwenImageComponent::textEncoder, QStringLiteral("unsloth/Qwen3-4B-GGUF"),
                          QStringLiteral("Qwen3-4B-Q4_K_M.gguf"), QStringLiteral("Qwen3-4B-Q4_K_M.gguf"),
                          2'497'281'312, QStringLiteral("22c9fc8a8c7700b76a1789366280a6a5a1ad1120"),
                          std::nullopt},
        .vaeFiles =
            {
                QwenImageFile{QwenImageComponent::vae, QStringLiteral("Comfy-Org/z_image_turbo"),
                              QStringLiteral("split_files/vae/ae.safetensors"),
                              QStringLiteral("flux1-ae.safetensors"), 335'304'388,
                              QStringLiteral("6fc90a3b1b653e935a0d175e260736de25b84df5"), std::nullopt},
                QwenImageFile{QwenImageComponent::vae, QStringLiteral("Comfy-Org/flux2-klein-4B"),
                              QStringLiteral("split_files/vae/flux2-vae.safetensors"),
                              QStringLiteral("flux2-vae.safetensors"), 336'211'292,
                              QStringLiteral("5b3abca5c0dc1ecd4eaf3340868d09063fc1c965"), std::nullopt},
            },
    };
    return catalogue;
}

QwenImageFile FastImageCatalogue::diffusionFile(FastImageModel model) const
{
    return diffusionFiles[indexOf(model)];
}

QwenImageFile FastImageCatalogue::vaeFile(FastImageModel model) const
{
    return vaeFiles[indexOf(model)];
}

// The shared text encoder is in both models' lists, so adding up the two lists counts it twice.
std::vector<QwenImageFile> FastImageCatalogue::files(FastImageModel model) const
{
    return {diffusionFile(model), textEncoder, vaeFile(model)};
}

// For zImageTurbo in the standard catalogue: 3,864,250,304 + 2,497,281,312 + 335,304,388 =
// 6,696,836,004 bytes, which is more than 32 bits can hold.
std::int64_t FastImageCatalogue::totalBytes(FastImageModel model) const
{
    std::int64_t total = 0;
    for (const QwenImageFile &file : files(model))
        total += file.expectedBytes;
    return total;
}

// With the standard catalogue, zImageTurbo at 1024 × 1024 needs 1.0 + 6.24 + 1.5 = 8.74. At 8 GiB
// that is over 5.5 and exceeds; at 12 GiB it is under 9.5 but over 7.5, so tight; at 16 GiB it is
// under 11.5 and fits.
MemoryFitRating memoryFit(FastImageModel model, std::int64_t width, std::int64_t height,
                          std::int64_t memoryGB, const FastImageCatalogue &catalogue)
{
    // Each side becomes a double before the multiplication, so large sides cannot overflow an
    // integer product.
    const double need = static_cast<double>(width) * static_cast<double>(height) / 1048576.0 +
                        static_cast<double>(catalogue.totalBytes(model)) / 1073741824.0 + 1.5;
    const double memory = static_cast<double>(memoryGB);
    // The stricter test comes first, since a need above this line is also above the tight one. A
    // need exactly on a line gets the milder rating.
    if (need > memory - 2.5)
        return MemoryFitRating::exceeds;
    if (need > memory - 4.5)
        return MemoryFitRating::tight;
    return MemoryFitRating::fits;
}

QString FastImageRequestFailure::message() const
{
    return std::visit(
        [](auto error) {
            // The validation sentences need the limits to quote, while the age guard's error takes
            // none. The vm:: prefix is required, because the member message() hides the free
            // functions.
            if constexpr (std::is_same_v<decltype(error), RequestValidationError>)
                return vm::message(error, fastImageRequestLimits);
            else
                return vm::message(error);
        },
        reason);
}

QString message(const FastImageRequestFailure &failure)
{
    return failure.message();
}

namespace {

// The range is tested first, so zero and negative sides fail before the remainder matters. 1152
// passes as 18 × 64; 1000 lies between 960 and 1024 and fails.
bool isFastCanvasSide(std::int64_t pixels)
{
    return pixels >= fastImageRequestLimits.minimumSide && pixels <= fastImageRequestLimits.maximumSide &&
           pixels % fastImageRequestLimits.sideMultiple == 0;
}

} // namespace

Expected<FastImageRequest, FastImageRequestFailure>
FastImageRequest::make(FastImageModel model, const QString &prompt, std::int64_t width, std::int64_t height,
                       std::int64_t steps, const QString &seedText)
{
    // Not const, so that the text can be moved into the request at the end.
    QString trimmedPrompt = trimmedText(prompt);
    if (trimmedPrompt.isEmpty())
        return unexpected(FastImageRequestFailure{RequestValidationError::emptyPrompt});
    if (steps < 1 || steps > fastImageRequestLimits.maximumSteps)
        return unexpected(FastImageRequestFailure{RequestValidationError::invalidSteps});
    if (!isFastCanvasSide(width) || !isFastCanvasSide(height))
        return unexpected(FastImageRequestFailure{RequestValidationError::invalidDimensions});
    // Looks at the trimmed text, the same text the request keeps.
    if (PromptAgeGuard::matchedPattern(trimmedPrompt))
        return unexpected(FastImageRequestFailure{PromptAgeGuardError::underageDescribed});

    // An unreadable seed is no error here: the distilled models simply get a random one.
    const std::optional<std::uint64_t> seed = parseDecimalSeed(trimmedText(seedText));

    // The default constructor is private, so outside code cannot make an unchecked request this
    // way.
    FastImageRequest request;
    request.m_model = model;
    request.m_prompt = std::move(trimmedPrompt);
    request.m_width = width;
    request.m_height = height;
    request.m_steps = steps;
    // Tests whether a seed was read, not its value, so a typed 0 is kept. A typed seed may use all
    // 64 bits; only the random one stays below 2^63.
    request.m_seed = seed ? *seed : randomSeedBelow2To63();
    return request;
}

} // namespace vm
