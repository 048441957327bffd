/*
 * Lists the weight files with their sources and exact sizes, and supplies the sigma schedules and
 * number texts that go with them. The per-variant tables are indexed by the enumerator's value, so
 * the order of the rows and of the enumerators must agree. Single-file lookups return copies, and
 * the file lists and byte totals are built from those same rows, so a size is corrected in one
 * place. Schedules are computed or fixed here and can be written out as text that keeps full
 * precision.
 */
#include "workers/qwen/QwenWeightCatalogue.h"

#include <charconv>
#include <cmath>

namespace vm {

namespace {

std::size_t indexOf(QwenImageVariant variant)
{
    // Reordering the enumerators, or adding one without a row in each of the three per-variant
    // tables, would pair variants with the wrong files or index past the end.
    return static_cast<std::size_t>(variant);
}

// The remote path and the local name are separate because some files sit in a folder on the hub
// but are stored flat, such as vae/qwen_image_2.1_vae_bf16.safetensors. The revision is a branch
// name, so it does not fix the content; the exact size is what the row states about it.
QwenImageFile mainRow(QwenImageComponent component, const char *repository, const char *remotePath,
                      const char *filename, std::int64_t bytes)
{
    return {component,
            QString::fromLatin1(repository),
            QString::fromLatin1(remotePath),
            QString::fromLatin1(filename),
            bytes,
            QStringLiteral("main"),
            std::nullopt};
}

// One name serves as both remote path and local name, so this suits only files at the top level of
// their repository.
QwenImageFile pinnedRow(QwenImageComponent component, const char *repository, const char *name,
                        std::int64_t bytes, const char *revision)
{
    // The publisher's digests of the pinned files are not known to this build; without one a
    // row is checked by its exact size.
    return {component,
            QString::fromLatin1(repository),
            QString::fromLatin1(name),
            QString::fromLatin1(name),
            bytes,
            QString::fromLatin1(revision),
            std::nullopt};
}

constexpr const char *qwenTurboRepository = "unsloth/Qwen-Image-2.1-Turbo-GGUF";
// Shared by the four qwenTurbo rows. Moving to another revision means checking their sizes too,
// because these rows are matched by exact size.
constexpr const char *qwenTurboRevision = "5d1f9f759ea877ae556cda88dbec958b62ad3809";

// Gives the shortest plain decimal that reads back as the same value of type Number, without an
// exponent. The type matters, because the shortest text for a float is usually shorter than for
// the same value held as a double.
template <typename Number> QString shortestText(Number value)
{
    // Infinity and NaN have no decimal digits and would otherwise get a ".0" appended below.
    if (!std::isfinite(value))
        return QString::number(static_cast<double>(value));
    // In fixed notation a double takes fewer than 330 characters even at the extremes of its
    // range, so the conversion cannot run out of room and its error code need not be read.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    // Whole numbers come out without a point, so 1 becomes "1.0".
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

const QwenWeightCatalogue &QwenWeightCatalogue::standard()
{
    using C = QwenImageComponent;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The first two text encoder rows are identical: two variants share one file, but each
    // still needs its own row for the index to work.
    static const QwenWeightCatalogue catalogue{
        .transformers =
            {
                mainRow(C::transformer, "ollowin/Qwen-Image-2.1-GGUF", "qwen_image_2.1-Q4_K.gguf",
                        "qwen_image_2.1-Q4_K.gguf", 4'197'494'816),
                mainRow(C::transformer, "ollowin/Qwen-Image-2.1-GGUF", "qwen_image_2.1-Q6_K.gguf",
                        "qwen_image_2.1-Q6_K.gguf", 5'996'851'232),
                mainRow(C::transformer, "ollowin/Qwen-Image-2.1-GGUF", "qwen_image_2.1-Q8_0.gguf",
                        "qwen_image_2.1-Q8_0.gguf", 7'687'155'744),
                mainRow(C::transformer, "Comfy-Org/Qwen-Image-2.1",
                        "diffusion_models/qwen_image_2.1_bf16.safetensors", "qwen_image_2.1_bf16.safetensors",
                        14'230'280'616),
            },
        .textEncoders =
            {
                mainRow(C::textEncoder, "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
                        "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5'027'784'800),
                mainRow(C::textEncoder, "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
                        "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5'027'784'800),
                mainRow(C::textEncoder, "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q8_0.gguf",
                        "Qwen3VL-8B-Instruct-Q8_0.gguf", 8'709'519'456),
                mainRow(C::textEncoder, "Comfy-Org/Qwen-Image-2.1",
                        "text_encoders/qwen3vl_8b_bf16.safetensors", "qwen3vl_8b_bf16.safetensors",
                        17'534'334'616),
            },
        .qwenTurboTransformers =
            {
                pinnedRow(C::transformer, qwenTurboRepository, "qwen-image-2.1-turbo-Q4_K_M.gguf",
                          4'199'565'120, qwenTurboRevision),
                pinnedRow(C::transformer, qwenTurboRepository, "qwen-image-2.1-turbo-Q6_K.gguf",
                          6'271'551'296, qwenTurboRevision),
                pinnedRow(C::transformer, qwenTurboRepository, "qwen-image-2.1-turbo-Q8_0.gguf",
                          7'640'860'480, qwenTurboRevision),
                pinnedRow(C::transformer, qwenTurboRepository, "qwen-image-2.1-turbo-F16.gguf",
                          14'230'275'904, qwenTurboRevision),
            },
        .vae = mainRow(C::vae, "Comfy-Org/Qwen-Image-2.1", "vae/qwen_image_2.1_vae_bf16.safetensors",
                       "qwen_image_2.1_vae_bf16.safetensors", 675'509'688),
        .mmproj = mainRow(C::mmproj, "Qwen/Qwen3-VL-8B-Instruct-GGUF", "mmproj-Qwen3VL-8B-Instruct-F16.gguf",
                          "mmproj-Qwen3VL-8B-Instruct-F16.gguf", 1'159'029'824),
        .tinyVAE = pinnedRow(C::vae, "drumlise/taeqi2_1", "taeqi2_1.safetensors", 30'591'264,
                             "5d62f11fee0068b4df7bd699ddab685e32174010"),
        .turboAdapter = pinnedRow(C::turboAdapter, "Viggle/Qwen-Image-2.1-viggle-turbo",
                                  "Qwen-Image-2.1-viggle-turbo-v0.2.1-6step-lora-r128.safetensors",
                                  679'604'800, "bb26a0f38e5fe6c124aaccc9187a87eed5d9ed13"),
    };
    return catalogue;
}

QwenImageFile QwenWeightCatalogue::transformerFile(QwenImageVariant variant) const
{
    return transformers[indexOf(variant)];
}

QwenImageFile QwenWeightCatalogue::textEncoderFile(QwenImageVariant variant) const
{
    return textEncoders[indexOf(variant)];
}

QwenImageFile QwenWeightCatalogue::qwenTurboFile(QwenImageVariant variant) const
{
    return qwenTurboTransformers[indexOf(variant)];
}

std::vector<QwenImageFile> QwenWeightCatalogue::files(QwenImageVariant variant) const
{
    // Just the three files of a base render. The mmproj file, the tiny VAE and both kinds of turbo
    // weights are not included, so totalBytes does not count them either.
    return {transformerFile(variant), textEncoderFile(variant), vae};
}

std::int64_t QwenWeightCatalogue::totalBytes(QwenImageVariant variant) const
{
    std::int64_t total = 0;
    // For the first variant this adds 4,197,494,816, 5,027,784,800 and 675,509,688 to
    // 9,900,789,304 bytes.
    for (const QwenImageFile &file : files(variant))
        total += file.expectedBytes;
    return total;
}

std::vector<QwenImageFile> QwenWeightCatalogue::extraFiles() const
{
    // The turbo adapter and the mmproj file are not among the extras; code that needs them has to
    // take those members directly.
    std::vector<QwenImageFile> extras(qwenTurboTransformers.begin(), qwenTurboTransformers.end());
    extras.push_back(tinyVAE);
    return extras;
}

QUrl qwenModelPageURL(const QUrl &hubBase)
{
    // The two page functions name repositories that no catalogue row downloads from, so changing a
    // download source does not change the page.
    return hubPageURL(hubBase, QStringLiteral("Qwen/Qwen-Image-2.1"));
}

QUrl qwenTurboModelPageURL(const QUrl &hubBase)
{
    return hubPageURL(hubBase, QStringLiteral("Qwen/Qwen-Image-2.1-Turbo"));
}

const std::vector<double> &qwenTurboSigmas()
{
    // Nine falling values bound the 8 steps that validation sets for qwenTurbo. The closing 0 is
    // part of the list.
    static const std::vector<double> sigmas{1.0,      0.978453, 0.95418,  0.926626, 0.89508,
                                            0.845148, 0.704534, 0.414568, 0.0};
    return sigmas;
}

std::vector<double> turboLoRASigmas(std::int64_t width, std::int64_t height)
{
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // Linear in the canvas area counted in 16 × 16 pixel blocks: 256 blocks give 0.5 and 8192 give
    // 0.9. A 1024 × 1024 canvas has 4096 blocks, so mu is about 0.6935 and c about 2.0008. There
    // is no clamp, so larger canvases go above 0.9. Regrouping the operations can alter the last
    // digits, which sigmaText would show.
    const double mu = (w * h * (1.0 / 256.0) - 256.0) * 0.4 / 7936.0 + 0.5;
    const double c = std::exp(mu);
    std::vector<double> sigmas;
    sigmas.reserve(7);
    // Six points for the 6 steps of turbo. A point of 1 stays at about 1, while 0.5 on the 1024 ×
    // 1024 canvas becomes 2.0008 / 3.0008, about 0.667. A larger c lifts the points between 0 and
    // 1 further. The 0 added afterwards makes seven values.
    for (const double t : {1.0, 0.9375, 0.875, 0.75, 0.5, 0.25})
        sigmas.push_back(c / ((c + 1.0 / t) - 1.0));
    sigmas.push_back(0.0);
    return sigmas;
}

QString decimalText(double value)
{
    return shortestText(value);
}

QString decimalText(float value)
{
    // Kept apart from the double overload so that 0.1f reads "0.1"; widened first, it would read
    // "0.10000000149011612".
    return shortestText(value);
}

QString sigmaText(const std::vector<double> &sigmas)
{
    QString text;
    for (std::size_t i = 0; i < sigmas.size(); ++i) {
        // The comma goes before each value but the first, so 1, 0.5 and 0 give "1.0,0.5,0.0", and
        // an empty list gives an empty text.
        if (i > 0)
            text += u',';
        text += decimalText(sigmas[i]);
    }
    return text;
}

} // namespace vm
