/*
 * Builds the table of video models from literal rows and answers questions about it. Each row goes
 * through entry(), which derives the precision label from the variant text and translates the
 * commercial terms, while the other values are stored as given. The finished table sits in a
 * function-local static, so the first call to videoModelCatalogue() or catalogueVideoModel() pays
 * for building it and later calls read the same objects. The label and link functions keep no
 * state of their own.
 */
#include "video/VideoCatalogue.h"
#include <QCoreApplication>

#include "platform/HubClient.h"

namespace vm {

// These names bypass the translator, unlike the titles below, so they read the same in every
// language.
QString displayName(VideoRuntime runtime)
{
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        return QStringLiteral("LTX MLX");
    case VideoRuntime::lanceMLX:
        return QStringLiteral("Lance MLX");
    case VideoRuntime::mlxGen:
        return QStringLiteral("MLX-Gen");
    case VideoRuntime::diffusersMPS:
        return QStringLiteral("Diffusers · CPU");
    }
    // Reached only by a value outside the enumerators, which gets a null string.
    return {};
}

// Looks the text up in the installed translators at each call, so a later change of language shows
// on the next call.
QString title(VideoCapability capability)
{
    switch (capability) {
    case VideoCapability::textToVideo:
        return QCoreApplication::translate("vm::VideoCatalogue", "Text to Video");
    case VideoCapability::imageToVideo:
        return QCoreApplication::translate("vm::VideoCatalogue", "Image to Video");
    case VideoCapability::videoToVideo:
        return QCoreApplication::translate("vm::VideoCatalogue", "Video to Video");
    }
    return {};
}

// The variant is matched as plain text, so its wording in the catalogue decides the label: "2.3 ·
// NSFW · Q4" gives Q4, and an LTX variant with neither Q4 nor Q8 falls through to BF16.
QString videoPrecisionLabel(VideoRuntime runtime, const QString &variant)
{
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        if (variant.contains(QLatin1String("Q4")))
            return QStringLiteral("Q4");
        return variant.contains(QLatin1String("Q8")) ? QStringLiteral("Q8") : QStringLiteral("BF16");
    case VideoRuntime::lanceMLX:
        return QStringLiteral("BF16");
    case VideoRuntime::mlxGen:
        return variant.contains(QLatin1String("Q8")) ? QStringLiteral("Q8/BF16") : QStringLiteral("BF16");
    case VideoRuntime::diffusersMPS:
        // A substring test: "2B" gives FP16 while "5B · I2V" gives BF16. A variant such as "12B"
        // would match as well.
        return variant.contains(QLatin1String("2B")) ? QStringLiteral("FP16") : QStringLiteral("BF16");
    }
    return {};
}

namespace {

using C = VideoCapability;
using R = VideoRuntime;

// Both pointers refer to string literals. commercialUse holds the untranslated source text, which
// QT_TRANSLATE_NOOP only marks for extraction; entry() does the lookup under the same context
// name, and the two must agree for a translation to be found.
struct Terms {
    const char *license;
    const char *commercialUse;
};

const Terms ltxTerms{
    "LTX-2 Community License",
    QT_TRANSLATE_NOOP("vm::VideoCatalogue", "Review the LTX community license and revenue terms.")};
const Terms lanceTerms{"Apache-2.0",
                       QT_TRANSLATE_NOOP("vm::VideoCatalogue", "Permitted with required notices.")};
const Terms apacheTerms{"Apache-2.0", QT_TRANSLATE_NOOP("vm::VideoCatalogue", "Permitted under Apache-2.0.")};
const Terms cogTerms{"CogVideoX License",
                     QT_TRANSLATE_NOOP("vm::VideoCatalogue", "Commercial registration may be required.")};
const Terms hunyuanTerms{
    "Tencent Hunyuan Community",
    QT_TRANSLATE_NOOP("vm::VideoCatalogue", "Territory and commercial restrictions apply.")};

// The values are positional and must follow the field order of VideoDefaults. In each set the
// third value is one more than a multiple of the frameDivisor its rows pass: 145 = 18 × 8 + 1 for
// LTX, 17 = 4 × 4 + 1 for Lance.
const VideoDefaults ltxDefaults{576, 320, 145, 24, 8, 1.0};
const VideoDefaults lanceDefaults{512, 512, 17, 12, 30, 4.0};
const VideoDefaults wanDefaults{480, 240, 41, 20, 20, 5.0};
const VideoDefaults cogDefaults{720, 480, 49, 8, 50, 6.0};
const VideoDefaults hunyuanDefaults{960, 544, 61, 15, 30, 6.0};

// Turns one table row into a model. The texts are read as UTF-8 because variants contain "·". The
// two flags come last and default to false, so a row that sets only isAlpha must still pass
// isGated before it.
VideoModel entry(const char *id, const char *name, const char *family, const char *variant, R runtime,
                 double downloadGB, int minimumMemoryGB, int recommendedMemoryGB,
                 std::set<VideoCapability> capabilities, int frameDivisor, VideoDefaults defaults,
                 const Terms &terms, bool isGated = false, bool isAlpha = false)
{
    VideoModel model;
    model.id = QString::fromUtf8(id);
    model.name = QString::fromUtf8(name);
    model.family = QString::fromUtf8(family);
    model.variant = QString::fromUtf8(variant);
    model.runtime = runtime;
    // Reads model.variant, so it has to come after that assignment.
    model.precision = videoPrecisionLabel(runtime, model.variant);
    model.downloadGB = downloadGB;
    model.minimumMemoryGB = minimumMemoryGB;
    model.recommendedMemoryGB = recommendedMemoryGB;
    model.capabilities = std::move(capabilities);
    model.frameDivisor = frameDivisor;
    model.defaults = defaults;
    model.license = QString::fromUtf8(terms.license);
    // Translated once, while the table is built: the text keeps the language active at that
    // moment, so translators must be installed before the catalogue is first used.
    model.commercialUse = QCoreApplication::translate("vm::VideoCatalogue", terms.commercialUse);
    model.isGated = isGated;
    model.isAlpha = isAlpha;
    return model;
}

// Row order matters, since it is the display order and the first row is the default. Ids are
// compared exactly by lookups, and compatibility() tests the id and family texts, so rewording
// either can change a model's rating.
std::vector<VideoModel> makeCatalogue()
{
    const std::set<C> textAndImage{C::textToVideo, C::imageToVideo};
    const std::set<C> textOnly{C::textToVideo};
    const std::set<C> imageOnly{C::imageToVideo};
    const std::set<C> textAndVideo{C::textToVideo, C::videoToVideo};
    // Names the trailing flag so that the gated rows can be told apart at a glance.
    const bool gated = true;
    return {
        entry("fennick/ltx-2.3-mlx-q4", "LTX 2.3 Q4", "LTX", "2.3 · Q4", R::ltxMLX, 40.8, 16, 16,
              textAndImage, 8, ltxDefaults, ltxTerms),
        entry("Tessaline/sulphur-2-distill-mlx-q4", "Sulphur 2 Distill Q4", "LTX", "2.3 · NSFW · Q4",
              R::ltxMLX, 28.8, 16, 16, textAndImage, 8, ltxDefaults, ltxTerms),
        entry("fennick/ltx-2.5-mlx-q4", "LTX 2.5 Q4", "LTX", "2.5 · Q4", R::ltxMLX, 50.7, 16, 16,
              textAndImage, 8, ltxDefaults, ltxTerms, gated),
        entry("fennick/ltx-2.3-mlx-q8", "LTX 2.3 Q8", "LTX", "2.3 · Q8", R::ltxMLX, 59.3, 16, 24,
              textAndImage, 8, ltxDefaults, ltxTerms),
        entry("fennick/ltx-2.5-mlx-q8", "LTX 2.5 Q8", "LTX", "2.5 · Q8", R::ltxMLX, 74.7, 16, 16,
              textAndImage, 8, ltxDefaults, ltxTerms, gated),
        entry("fennick/ltx-2.3-mlx", "LTX 2.3 BF16", "LTX", "2.3 · BF16", R::ltxMLX, 94.1, 32, 32,
              textAndImage, 8, ltxDefaults, ltxTerms),
        entry("fennick/ltx-2.5-mlx", "LTX 2.5 BF16", "LTX", "2.5 · BF16", R::ltxMLX, 119.7, 32, 32,
              textAndImage, 8, ltxDefaults, ltxTerms, gated),
        entry("mlx-community/Lance-3B-Video-bf16", "Lance 3B Video", "Lance", "3B · BF16", R::lanceMLX, 15.6,
              8, 24, textOnly, 4, lanceDefaults, lanceTerms, false, true),
        entry("Corvanta/wan2.2-ti2v-5b-diffusers-8bit", "Wan 2.2 TI2V 5B Q8", "Wan 2.2", "TI2V 5B · Q8",
              R::mlxGen, 16.9, 32, 64, textAndImage, 4, wanDefaults, apacheTerms),
        entry("Corvanta/wan2.2-ti2v-5b-diffusers-bf16", "Wan 2.2 TI2V 5B BF16", "Wan 2.2", "TI2V 5B · BF16",
              R::mlxGen, 21.2, 32, 64, textAndImage, 4, wanDefaults, apacheTerms),
        entry("Corvanta/wan2.2-t2v-a14b-diffusers-8bit", "Wan 2.2 A14B Text Q8", "Wan 2.2", "A14B T2V · Q8",
              R::mlxGen, 39.5, 64, 96, textOnly, 4, wanDefaults, apacheTerms),
        entry("Corvanta/wan2.2-i2v-a14b-diffusers-8bit", "Wan 2.2 A14B Image Q8", "Wan 2.2", "A14B I2V · Q8",
              R::mlxGen, 39.5, 64, 96, imageOnly, 4, wanDefaults, apacheTerms),
        entry("zai-org/CogVideoX-2b", "CogVideoX 2B", "CogVideoX", "2B", R::diffusersMPS, 13.8, 24, 32,
              textAndVideo, 8, cogDefaults, apacheTerms),
        entry("zai-org/CogVideoX-5b", "CogVideoX 5B", "CogVideoX", "5B", R::diffusersMPS, 21.5, 36, 96,
              textAndVideo, 8, cogDefaults, cogTerms),
        entry("zai-org/CogVideoX-5b-I2V", "CogVideoX 5B I2V", "CogVideoX", "5B · I2V", R::diffusersMPS, 21.6,
              36, 96, imageOnly, 8, cogDefaults, cogTerms),
        entry("hunyuanvideo-community/HunyuanVideo", "HunyuanVideo 13B", "HunyuanVideo", "13B · T2V",
              R::diffusersMPS, 41.9, 64, 96, textOnly, 4, hunyuanDefaults, hunyuanTerms),
        entry("hunyuanvideo-community/HunyuanVideo-I2V", "HunyuanVideo 13B I2V", "HunyuanVideo", "13B · I2V",
              R::diffusersMPS, 43.6, 64, 96, imageOnly, 4, hunyuanDefaults, hunyuanTerms),
        entry("hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_t2v_distilled", "HunyuanVideo 1.5 480p",
              "HunyuanVideo", "1.5 · 8.3B · T2V", R::diffusersMPS, 53.4, 48, 64, textOnly, 4,
              {848, 480, 61, 24, 50, 1.0}, hunyuanTerms),
        entry("hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_i2v_step_distilled",
              "HunyuanVideo 1.5 480p I2V", "HunyuanVideo", "1.5 · 8.3B · I2V", R::diffusersMPS, 34.6, 48, 64,
              imageOnly, 4, {848, 480, 61, 24, 12, 1.0}, hunyuanTerms),
    };
}

} // namespace

// The vector is const and never rebuilt, so references and pointers into it stay valid until
// static objects are destroyed at exit.
const std::vector<VideoModel> &videoModelCatalogue()
{
    static const std::vector<VideoModel> catalogue = makeCatalogue();
    return catalogue;
}

// A linear scan with an exact, case-sensitive comparison. The caller does not own the result and
// must check for nullptr before using it.
const VideoModel *catalogueVideoModel(const QString &id)
{
    // Iterates by reference because the address of the element is returned; a copy would leave the
    // pointer dangling.
    for (const VideoModel &model : videoModelCatalogue())
        if (model.id == id)
            return &model;
    return nullptr;
}

QUrl modelCardURL(const VideoModel &model)
{
    // Only the scheme and host of the endpoint are kept, so a port or path in it would not reach
    // the link. The slash inside an id such as "zai-org/CogVideoX-2b" becomes a path separator.
    const QUrl hub = HubClient::defaultEndpoint();
    return QUrl(hub.scheme() + QStringLiteral("://") + hub.host() + QLatin1Char('/') + model.id);
}

} // namespace vm
