/*
 * Builds a small diffusers-style model repository on disk: JSON configurations, tokenizer files
 * made from a word list, and random weights. Each network's configuration goes through the
 * program's own decoder, the decoded record yields a list of tensor names and shapes, and that
 * list is filled with numbers drawn from the seed and the names. The tokenizer data is built once
 * and shared, because the text encoder configurations take their vocabulary size and special token
 * ids from it. writeTinyRepository runs these steps and returns the relative paths it wrote.
 */
#include "tests/support/TinyRepository.h"

#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"
#include "tensor/Safetensors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace vm::test {

namespace {

using nebulith::AutoencoderConfiguration;
using nebulith::CLIPTextModelConfiguration;
using nebulith::UNetConfiguration;
using tensor::Shape;

// ---- sizes of the tiny networks ---------------------------------------------------------------

constexpr std::int64_t kTextWidth = 64;      // text_encoder, both architectures
// The two text widths add up to the memory width of SDXL's UNet, 64 + 128 = 192, so a change to
// either one also changes the shapes of the UNet's to_k and to_v matrices.
constexpr std::int64_t kTextWidth2 = 128;    // SDXL's text_encoder_2
constexpr std::int64_t kPooledWidth2 = 64;   // SDXL's text_encoder_2 projection
constexpr std::int64_t kTimeEmbedWidth = 16; // SDXL's addition_time_embed_dim
constexpr std::int64_t kTextLayers = 2;
// Has to divide both text widths: 64 / 4 gives 16 numbers a head, 128 / 4 gives 32.
constexpr std::int64_t kTextHeads = 4;
constexpr std::int64_t kMaxTextLength = 77;

// ---- tokenizer --------------------------------------------------------------------------------

const char *const kWords[] = {
    "a",         "an",        "the",       "of",          "on",         "in",        "at",        "and",
    "with",      "by",        "it",        "is",          "this",       "that",      "over",      "under",
    "photo",     "painting",  "portrait",  "picture",     "drawing",    "cat",       "dog",       "bird",
    "fish",      "astronaut", "riding",    "horse",       "moon",       "mountain",  "mountains", "lake",
    "river",     "sea",       "ocean",     "beach",       "city",       "street",    "night",     "day",
    "sunset",    "sunrise",   "sky",       "cloud",       "clouds",     "forest",    "tree",      "trees",
    "flower",    "flowers",   "house",     "castle",      "robot",      "car",       "red",       "blue",
    "green",     "yellow",    "black",     "white",       "golden",     "beautiful", "detailed",  "highly",
    "high",      "quality",   "best",      "masterpiece", "blurry",     "low",       "ugly",      "bad",
    "deformed",  "watermark", "text",      "oil",         "watercolor", "style",     "art",       "digital",
    "cinematic", "lighting",  "realistic", "anime",       "girl",       "boy",       "man",       "woman",
    "old",       "young",     "small",     "large",       "big",        "little",    "cute",      "dark",
    "bright",    "snow",      "rain",      "fire",        "water",      "'s",        "'t",        "'re",
    "'ve",       "'m",        "'ll",       "'d",
};

using Pair = std::pair<std::string, std::string>;

// Byte-pair merging of one ASCII word, as the tokenizer does it: the lowest-ranked adjacent pair
// merges everywhere, left to right, until no adjacent pair has a rank.
std::vector<std::string> mergeWord(const std::string &word, const std::map<Pair, std::size_t> &ranks)
{
    // The word starts as single characters, the last one carrying the end-of-word mark, so that a
    // unit ending a word stays distinct from the same letters inside one. "cat" starts as three
    // units, and an empty word gives none.
    std::vector<std::string> units;
    for (std::size_t i = 0; i < word.size(); ++i)
        units.push_back(word.substr(i, 1) + (i + 1 == word.size() ? "</w>" : ""));
    // Each pass applies one rule and shortens the list by at least one unit, so the loop ends.
    for (;;) {
        // Points at a key inside the map, which stays valid because nothing here changes the map.
        const Pair *best = nullptr;
        std::size_t bestRank = 0;
        for (std::size_t i = 0; i + 1 < units.size(); ++i) {
            const auto found = ranks.find({units[i], units[i + 1]});
            if (found != ranks.end() && (!best || found->second < bestRank)) {
                best = &found->first;
                bestRank = found->second;
            }
        }
        // Also the way out for a word that is down to one unit, since it has no adjacent pair to
        // look up.
        if (!best)
            return units;
        std::vector<std::string> merged;
        for (std::size_t i = 0; i < units.size(); ++i) {
            // A merged pair uses up both units, so the index skips the right one. With a rule for
            // (a, a), the units a, a, a become aa, a: the middle one cannot take part twice.
            if (i + 1 < units.size() && units[i] == best->first && units[i + 1] == best->second) {
                merged.push_back(units[i] + units[i + 1]);
                ++i;
            } else {
                merged.push_back(units[i]);
            }
        }
        units = std::move(merged);
    }
}

struct TokenizerData {
    std::vector<std::string> words;
    std::vector<std::string> merges;
    std::map<std::string, std::int32_t> vocabulary;
};

// Merges are added word by word, each time for the first two units the word still falls into;
// a new rule ranks after every earlier one, so words merged before keep merging the same way.
TokenizerData buildTokenizer()
{
    TokenizerData data;
    data.words.assign(std::begin(kWords), std::end(kWords));

    // A rule's rank is its index in this list, and the map holds the same ranks for lookup; both
    // have to grow together.
    std::vector<Pair> pairs;
    std::map<Pair, std::size_t> ranks;
    for (const std::string &word : data.words) {
        for (;;) {
            // The word is merged again from its characters after each new rule. "a" is one unit
            // already and adds nothing, "an" adds rule 0, and "the" adds rule 1 for t and h, then
            // rule 2 for th and the final e.
            const auto units = mergeWord(word, ranks);
            // Relies on words that are not empty: an empty one has no units, so it would neither
            // stop here nor have a first pair.
            if (units.size() == 1)
                break;
            // mergeWord returned because no adjacent pair has a rank, so this pair is new, and the
            // next round joins it. That makes a word of n letters need at most n - 1 rules.
            const Pair pair{units[0], units[1]};
            ranks.emplace(pair, pairs.size());
            pairs.push_back(pair);
        }
    }

    std::int32_t next = 0;
    // The counter advances only when the unit is new. A unit that two rules spell alike keeps its
    // first id, and the ids run without gaps from 0 to the vocabulary size - 1.
    auto add = [&](const std::string &unit) {
        if (data.vocabulary.emplace(unit, next).second)
            ++next;
    };
    // Every printable ASCII character but the capitals (the tokenizer lower-cases first), alone
    // and ending a word, then the merge results in rule order, then the two special tokens.
    for (const char *suffix : {"", "</w>"}) {
        // Codes 33 to 126 are 94 characters, 68 without the capitals. Both suffixes together fill
        // ids 0 to 135, so the result of the first merge rule, "an" with its end mark, gets id
        // 136.
        for (char c = 33; c < 127; ++c) {
            if (c < 'A' || c > 'Z')
                add(std::string(1, c) + suffix);
        }
    }
    for (const Pair &pair : pairs) {
        // A space separates the two halves, which works because no word in the list contains one.
        data.merges.push_back(pair.first + " " + pair.second);
        add(pair.first + pair.second);
    }
    // Added last, so the start token has the id size - 2 and the end token size - 1, the highest
    // of all. Units added after these would change that.
    add("<|startoftext|>");
    add("<|endoftext|>");
    return data;
}

const TokenizerData &tokenizerData()
{
    // Built on the first call and kept until the program ends, so the references that the public
    // accessors return stay valid. C++ makes this initialisation happen once even if several
    // threads call at the same time.
    static const TokenizerData data = buildTokenizer();
    return data;
}

// ---- tensors -----------------------------------------------------------------------------------

class TensorList {
public:
    // Collects names and shapes only; the numbers come later, from tinyWeights.
    void add(std::string name, Shape shape) { m_tensors.push_back({std::move(name), std::move(shape)}); }

    void linear(const std::string &prefix, std::int64_t out, std::int64_t in, bool bias = true)
    {
        // The output extent comes first, as PyTorch stores matrices. tinyWeights depends on this
        // order when it divides by shape[0] to find the number of inputs.
        add(prefix + ".weight", {out, in});
        if (bias)
            add(prefix + ".bias", {out});
    }
    void conv(const std::string &prefix, std::int64_t out, std::int64_t in, std::int64_t kernel)
    {
        add(prefix + ".weight", {out, in, kernel, kernel});
        add(prefix + ".bias", {out});
    }
    void norm(const std::string &prefix, std::int64_t channels)
    {
        // Both tensors have one dimension, so tinyWeights can tell the scale from the offset only
        // by the ".weight" ending.
        add(prefix + ".weight", {channels});
        add(prefix + ".bias", {channels});
    }

    // A residual block; `timeWidth` 0 means no time embedding (the autoencoder's).
    void resnet(const std::string &prefix, std::int64_t in, std::int64_t out, std::int64_t timeWidth)
    {
        // The first norm sees the block's input and the second the output of conv1, hence their
        // different widths. From 32 to 64 channels, norm1 has 32 entries, conv1 is (64, 32, 3, 3)
        // and norm2 has 64.
        norm(prefix + ".norm1", in);
        conv(prefix + ".conv1", out, in, 3);
        if (timeWidth > 0)
            linear(prefix + ".time_emb_proj", out, timeWidth);
        norm(prefix + ".norm2", out);
        conv(prefix + ".conv2", out, out, 3);
        // The input is added to the block's result, so it needs a 1 × 1 convolution only where the
        // channel counts differ. A loader that expects the shortcut for equal widths would not
        // find it.
        if (in != out)
            conv(prefix + ".conv_shortcut", out, in, 1);
    }

    void attention(const std::string &prefix, std::int64_t width, std::int64_t memoryWidth)
    {
        // Queries come from the image features, keys and values from the memory. In SDXL's second
        // block that makes to_q (64, 64) but to_k and to_v (64, 192). Only the output matrix has a
        // bias.
        linear(prefix + ".to_q", width, width, false);
        linear(prefix + ".to_k", width, memoryWidth, false);
        linear(prefix + ".to_v", width, memoryWidth, false);
        linear(prefix + ".to_out.0", width, width);
    }

    void transformer(const std::string &prefix, std::int64_t width, std::int64_t depth,
                     std::int64_t memoryWidth, bool linearProjection)
    {
        // Both forms hold the same number of values, but in shapes (width, width) and (width,
        // width, 1, 1), which are not interchangeable when the file is loaded.
        auto projection = [&](const std::string &name) {
            if (linearProjection)
                linear(prefix + "." + name, width, width);
            else
                conv(prefix + "." + name, width, width, 1);
        };
        norm(prefix + ".norm", width);
        projection("proj_in");
        for (std::int64_t k = 0; k < depth; ++k) {
            const std::string block = prefix + ".transformer_blocks." + std::to_string(k);
            norm(block + ".norm1", width);
            // Self-attention: the memory is the image itself, so both widths are equal. Only attn2
            // below reads the text, through memoryWidth.
            attention(block + ".attn1", width, width);
            norm(block + ".norm2", width);
            attention(block + ".attn2", width, memoryWidth);
            norm(block + ".norm3", width);
            // Both GEGLU halves in one matrix, as diffusers stores them.
            linear(block + ".ff.net.0.proj", 8 * width, width);
            // One half gates the other, so 4 · width values remain of the 8 · width above: for
            // width 64 the matrices are (512, 64) and (64, 256). The index skips 1 because
            // diffusers has a dropout there, which stores no tensor.
            linear(block + ".ff.net.2", width, 4 * width);
        }
        projection("proj_out");
    }

    // Moves the tensors out, so it has to be the last call on a list.
    std::vector<TinyTensor> take() { return std::move(m_tensors); }

private:
    std::vector<TinyTensor> m_tensors;
};

bool hasCrossAttention(const std::string &blockType)
{
    // Matches the down and the up variant of the type name alike.
    return blockType.find("CrossAttn") != std::string::npos;
}

std::string at(const std::string &prefix, std::size_t index)
{
    return prefix + "." + std::to_string(index);
}

// FNV-1a, to give every tensor a random stream of its own.
std::uint64_t streamOf(const std::string &text)
{
    // The result depends on the bytes of the text alone, unlike std::hash, whose values differ
    // between standard libraries. The weights for a given seed rest on this, so changing the hash
    // changes all the random ones.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    // The length is compared first because the sizes are unsigned: a text shorter than the suffix
    // would make the subtraction wrap around.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- files -------------------------------------------------------------------------------------

void writeText(const QString &path, const std::string &text)
{
    // The result is not checked here, since a missing folder makes the open below fail, and that
    // throws. A short write throws as well, so a normal return means that the file accepted all
    // the bytes.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
}

template <class Record, class Decoder> Record decodeOwn(const Json &document, Decoder decoder)
{
    auto record = decoder(document);
    // The document comes from the functions below, not from a user, so a failure to decode is a
    // programming error and gets std::logic_error. The write failures use std::runtime_error.
    if (!record)
        throw std::logic_error("a tiny configuration does not decode: " +
                               record.error().message().toStdString());
    return *record;
}

} // namespace

// ---- configuration files -----------------------------------------------------------------------

Json tinyModelIndex(TinyArchitecture architecture)
{
    if (architecture == TinyArchitecture::sd15) {
        // A pair of nulls marks a component that the pipeline knows but the repository does not
        // contain, so no folder is written for it.
        return Json{{"_class_name", "StableDiffusionPipeline"},
                    {"_diffusers_version", "0.21.0"},
                    {"feature_extractor", {nullptr, nullptr}},
                    {"requires_safety_checker", false},
                    {"safety_checker", {nullptr, nullptr}},
                    {"scheduler", {"diffusers", "PNDMScheduler"}},
                    {"text_encoder", {"transformers", "CLIPTextModel"}},
                    {"tokenizer", {"transformers", "CLIPTokenizer"}},
                    {"unet", {"diffusers", "UNet2DConditionModel"}},
                    {"vae", {"diffusers", "AutoencoderKL"}}};
    }
    return Json{{"_class_name", "StableDiffusionXLPipeline"},
                {"_diffusers_version", "0.21.0"},
                {"force_zeros_for_empty_prompt", true},
                {"scheduler", {"diffusers", "EulerDiscreteScheduler"}},
                {"text_encoder", {"transformers", "CLIPTextModel"}},
                {"text_encoder_2", {"transformers", "CLIPTextModelWithProjection"}},
                {"tokenizer", {"transformers", "CLIPTokenizer"}},
                {"tokenizer_2", {"transformers", "CLIPTokenizer"}},
                {"unet", {"diffusers", "UNet2DConditionModel"}},
                {"vae", {"diffusers", "AutoencoderKL"}}};
}

Json tinySchedulerConfig(TinyArchitecture architecture)
{
    // The noise schedule is common to both architectures; the branches below add the scheduler
    // class and the options that go with it.
    Json config{{"beta_end", 0.012},    {"beta_schedule", "scaled_linear"}, {"beta_start", 0.00085},
                {"clip_sample", false}, {"num_train_timesteps", 1000},      {"prediction_type", "epsilon"},
                {"steps_offset", 1},    {"trained_betas", nullptr}};
    if (architecture == TinyArchitecture::sd15) {
        config["_class_name"] = "PNDMScheduler";
        config["set_alpha_to_one"] = false;
        config["skip_prk_steps"] = true;
    } else {
        config["_class_name"] = "EulerDiscreteScheduler";
        config["interpolation_type"] = "linear";
        config["timestep_spacing"] = "leading";
        config["use_karras_sigmas"] = false;
    }
    return config;
}

Json tinyUNetConfig(TinyArchitecture architecture)
{
    // With 32 norm groups, each entry of block_out_channels has to be a multiple of 32. The value
    // of in_channels has to equal the autoencoder's latent_channels, 4.
    Json config{{"_class_name", "UNet2DConditionModel"},
                {"act_fn", "silu"},
                {"center_input_sample", false},
                {"downsample_padding", 1},
                {"flip_sin_to_cos", true},
                {"freq_shift", 0},
                {"in_channels", 4},
                {"layers_per_block", 2},
                {"mid_block_scale_factor", 1},
                {"norm_eps", 1e-05},
                {"norm_num_groups", 32},
                {"out_channels", 4},
                {"sample_size", 8}};
    if (architecture == TinyArchitecture::sd15) {
        // As SD 1.x writes it: one head count and one memory width for every block.
        config["attention_head_dim"] = 2;
        // With two heads a block, 32 channels give 16 numbers a head and 64 channels give 32.
        config["block_out_channels"] = {32, 64, 64};
        config["cross_attention_dim"] = kTextWidth;
        // Down blocks are listed from the shallowest to the deepest and up blocks the other way
        // round, so the plain DownBlock2D at the end pairs with the plain UpBlock2D at the start.
        config["down_block_types"] = {"CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "DownBlock2D"};
        config["up_block_types"] = {"UpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D"};
    } else {
        config["addition_embed_type"] = "text_time";
        config["addition_time_embed_dim"] = kTimeEmbedWidth;
        // One head count per block, chosen so that each head has 16 numbers: 32 / 2, 64 / 4 and 96
        // / 6.
        config["attention_head_dim"] = {2, 4, 6};
        config["block_out_channels"] = {32, 64, 96};
        // The two text encoders' widths joined.
        config["cross_attention_dim"] = kTextWidth + kTextWidth2;
        config["down_block_types"] = {"DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"};
        // Six numbers about image size and cropping, each embedded in 16 values, joined with the
        // pooled text vector: 6 · 16 + 64 = 160. The full-size model follows the same sum, 6 · 256
        // + 1280 = 2816.
        config["projection_class_embeddings_input_dim"] = 6 * kTimeEmbedWidth + kPooledWidth2;
        // The middle block takes the last entry, so it has two transformer layers. The first entry
        // is not used for tensors, since the shallowest down and up blocks have no attention.
        config["transformer_layers_per_block"] = {1, 1, 2};
        config["up_block_types"] = {"CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"};
        config["use_linear_projection"] = true;
    }
    return config;
}

Json tinyTextEncoderConfig(TinyArchitecture architecture, int encoder)
{
    // Encoder 1 exists in both architectures and encoder 2 in SDXL only; any other number throws,
    // as does 2 for SD 1.5.
    if (encoder != 1 && (encoder != 2 || architecture != TinyArchitecture::sdxl))
        throw std::invalid_argument("no such text encoder in a tiny repository");
    const bool second = encoder == 2;
    const std::int64_t width = second ? kTextWidth2 : kTextWidth;
    // The first use builds the tokenizer. Taking the size and the special ids from the same map
    // gives the embedding table one row for each id that the tokenizer can produce.
    const auto &vocabulary = tinyVocabulary();
    // intermediate_size has to stay at four times the width: textEncoderTensors uses that factor
    // for the mlp matrices and does not read it from the record.
    return Json{{"architectures", {second ? "CLIPTextModelWithProjection" : "CLIPTextModel"}},
                {"attention_dropout", 0.0},
                {"bos_token_id", vocabulary.at("<|startoftext|>")},
                {"eos_token_id", vocabulary.at("<|endoftext|>")},
                {"hidden_act", second ? "gelu" : "quick_gelu"},
                {"hidden_size", width},
                {"initializer_factor", 1.0},
                {"intermediate_size", 4 * width},
                {"layer_norm_eps", 1e-05},
                {"max_position_embeddings", kMaxTextLength},
                {"model_type", "clip_text_model"},
                {"num_attention_heads", kTextHeads},
                {"num_hidden_layers", kTextLayers},
                // SD 1.x files carry a projection width that their model does not use.
                {"projection_dim", second ? kPooledWidth2 : kTextWidth},
                {"torch_dtype", "float32"},
                {"vocab_size", static_cast<std::int64_t>(vocabulary.size())}};
}

Json tinyAutoencoderConfig(TinyArchitecture architecture)
{
    const bool sd15 = architecture == TinyArchitecture::sd15;
    // Four blocks halve the picture three times, so a sample_size of 64 gives latents of 64 / 8 =
    // 8, which is the sample_size in the UNet configuration. Adding or removing a block here
    // breaks that match.
    Json config{
        {"_class_name", "AutoencoderKL"},
        {"act_fn", "silu"},
        {"block_out_channels", sd15 ? Json{32, 32, 64, 64} : Json{32, 64, 64, 64}},
        {"down_block_types",
         {"DownEncoderBlock2D", "DownEncoderBlock2D", "DownEncoderBlock2D", "DownEncoderBlock2D"}},
        {"in_channels", 3},
        {"latent_channels", 4},
        {"layers_per_block", 1},
        {"norm_num_groups", 32},
        {"out_channels", 3},
        {"sample_size", 64},
        {"scaling_factor", sd15 ? 0.18215 : 0.13025},
        {"up_block_types", {"UpDecoderBlock2D", "UpDecoderBlock2D", "UpDecoderBlock2D", "UpDecoderBlock2D"}}};
    if (!sd15)
        config["force_upcast"] = true;
    return config;
}

// ---- tokenizer files ---------------------------------------------------------------------------

const std::vector<std::string> &tinyTokenizerWords()
{
    return tokenizerData().words;
}

const std::vector<std::string> &tinyMerges()
{
    return tokenizerData().merges;
}

const std::map<std::string, std::int32_t> &tinyVocabulary()
{
    return tokenizerData().vocabulary;
}

std::string tinyMergesText()
{
    // A rule's rank is its position in the file, so the lines must keep the order in which the
    // rules were made. The header line comes before the first rule and does not count as one.
    std::string text = "#version: 0.2\n";
    for (const std::string &rule : tinyMerges())
        text += rule + "\n";
    return text;
}

std::string tinyVocabularyJson()
{
    // The order of the entries does not matter here, since each carries its id. The units include
    // the quotation mark and the backslash, which dump() escapes.
    Json object = Json::object();
    for (const auto &[unit, id] : tinyVocabulary())
        object[unit] = id;
    return object.dump();
}

// ---- tensors -----------------------------------------------------------------------------------

std::vector<TinyTensor> unetTensors(const UNetConfiguration &configuration, bool linearProjection)
{
    // Needs at least one width, and per-block lists as long as this one: the loops index them
    // without checking, and front() and back() require an entry.
    const auto &widths = configuration.blockOutChannels;
    const std::size_t n = widths.size();
    const std::int64_t c0 = widths.front();
    const std::int64_t last = widths.back();
    // The time embedding is four times as wide as the first block: 4 · 32 = 128 in the tiny
    // networks.
    const std::int64_t timeWidth = 4 * c0;
    TensorList list;

    list.conv("conv_in", c0, configuration.inputChannels, configuration.convolutionInKernel);
    list.linear("time_embedding.linear_1", timeWidth, c0);
    list.linear("time_embedding.linear_2", timeWidth, timeWidth);
    // Both optional numbers are tested as well as the type, because the width is dereferenced
    // below. Tiny SDXL gets a first matrix of (128, 160); SD 1.5 gets no add_embedding at all.
    if (configuration.additionEmbedType == "text_time" && configuration.additionTimeEmbedDimension &&
        configuration.projectionClassEmbeddingsInputDimension) {
        list.linear("add_embedding.linear_1", timeWidth,
                    *configuration.projectionClassEmbeddingsInputDimension);
        list.linear("add_embedding.linear_2", timeWidth, timeWidth);
    }

    // Down path: widths [c0, widths...], block i from entry i to entry i + 1.
    std::vector<std::int64_t> down{c0};
    // For SDXL this makes [32, 32, 64, 96]. Block 1 then goes from 32 to 64: its first resnet
    // changes the width and the second one keeps it at 64.
    down.insert(down.end(), widths.begin(), widths.end());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string block = at("down_blocks", i);
        const std::int64_t in = down[i], out = down[i + 1];
        for (std::int64_t j = 0; j < configuration.layersPerBlock[i]; ++j) {
            list.resnet(at(block + ".resnets", j), j == 0 ? in : out, out, timeWidth);
            if (hasCrossAttention(configuration.downBlockTypes[i]))
                list.transformer(at(block + ".attentions", j), out,
                                 configuration.transformerLayersPerBlock[i],
                                 configuration.crossAttentionDimension[i], linearProjection);
        }
        // The deepest block does not shrink its output. Three blocks therefore halve twice, and a
        // latent of 8 × 8 reaches the middle block as 2 × 2.
        if (i + 1 < n)
            list.conv(block + ".downsamplers.0.conv", out, out, 3);
    }

    // The middle block has a transformer even where the deepest down block has none, as in SD 1.5,
    // so the last entries of the depth and memory width lists must be valid there too.
    list.resnet("mid_block.resnets.0", last, last, timeWidth);
    list.transformer("mid_block.attentions.0", last, configuration.transformerLayersPerBlock[n - 1],
                     configuration.crossAttentionDimension[n - 1], linearProjection);
    list.resnet("mid_block.resnets.1", last, last, timeWidth);

    // Up path: widths [c0, widths..., last]; stored deepest first. Each resnet reads the path's
    // width joined with one skip connection.
    std::vector<std::int64_t> up = down;
    // The extra entry stands for the middle block's output, so that the deepest up block can read
    // up[i + 2] like the others. For SDXL the list is [32, 32, 64, 96, 96].
    up.push_back(last);
    for (std::size_t stored = 0; stored < n; ++stored) {
        // Names count from the deepest block while the configuration counts from the shallowest:
        // with three blocks, up_blocks.0 takes its sizes from entry 2.
        const std::size_t i = n - 1 - stored;
        const std::string block = at("up_blocks", stored);
        const std::int64_t in = up[i], out = up[i + 1], previous = up[i + 2];
        // One more than on the way down, because a down path leaves more outputs than its resnets
        // make: conv_in and each downsampler add one. With three blocks of two layers that is 6 +
        // 1 + 2 = 9 skips, used up by 3 · 3 resnets.
        const std::int64_t resnets = configuration.layersPerBlock[i] + 1;
        for (std::int64_t k = 0; k < resnets; ++k) {
            // Only the first resnet still sees the width of the deeper block; the later ones read
            // this block's own output.
            const std::int64_t path = k == 0 ? previous : out;
            // Skips are used in reverse order, so the last one comes from before this level
            // widened. SDXL's up_blocks.1 (in 32, out 64, previous 96) reads 96 + 64 = 160, then
            // 64 + 64 = 128, then 64 + 32 = 96 channels.
            const std::int64_t skip = k == resnets - 1 ? in : out;
            list.resnet(at(block + ".resnets", k), path + skip, out, timeWidth);
            // Read at i, not at the stored index, so the record has to list the up block types
            // shallowest first, although the configuration file lists them deepest first.
            if (hasCrossAttention(configuration.upBlockTypes[i]))
                list.transformer(at(block + ".attentions", k), out,
                                 configuration.transformerLayersPerBlock[i],
                                 configuration.crossAttentionDimension[i], linearProjection);
        }
        // The counterpart of the downsamplers: each block but the shallowest enlarges its output,
        // which brings the latent back to its first size.
        if (i > 0)
            list.conv(block + ".upsamplers.0.conv", out, out, 3);
    }

    list.norm("conv_norm_out", c0);
    list.conv("conv_out", configuration.outputChannels, c0, configuration.convolutionOutKernel);
    return list.take();
}

std::vector<TinyTensor> textEncoderTensors(const CLIPTextModelConfiguration &configuration, bool positionIds)
{
    const std::int64_t width = configuration.modelDimensions;
    TensorList list;
    list.add("text_model.embeddings.token_embedding.weight", {configuration.vocabularySize, width});
    list.add("text_model.embeddings.position_embedding.weight", {configuration.maxLength, width});
    // A table of position numbers that some files store beside the weights, of shape (1, 77) here.
    // tinyWeights recognises it by its name and fills it with integers.
    if (positionIds)
        list.add("text_model.embeddings.position_ids", {1, configuration.maxLength});
    for (std::int64_t i = 0; i < configuration.numLayers; ++i) {
        const std::string layer = at("text_model.encoder.layers", i);
        // All four matrices have a bias here, unlike the UNet's attention, so
        // TensorList::attention would not fit.
        for (const char *projection : {"q_proj", "k_proj", "v_proj", "out_proj"})
            list.linear(layer + ".self_attn." + projection, width, width);
        list.norm(layer + ".layer_norm1", width);
        list.linear(layer + ".mlp.fc1", 4 * width, width);
        list.linear(layer + ".mlp.fc2", width, 4 * width);
        list.norm(layer + ".layer_norm2", width);
    }
    list.norm("text_model.final_layer_norm", width);
    // Present only when the decoded record has a projection width. For SDXL's second encoder the
    // matrix is (64, 128), and it has no bias.
    if (configuration.projectionDimensions)
        list.linear("text_projection", *configuration.projectionDimensions, width, false);
    return list.take();
}

std::vector<TinyTensor> autoencoderTensors(const AutoencoderConfiguration &configuration,
                                           AutoencoderAttentionNames names)
{
    const auto &widths = configuration.blockOutChannels;
    const std::size_t n = widths.size();
    const std::int64_t latent = configuration.latentChannelsIn;
    const std::int64_t first = widths.front(), last = widths.back();
    TensorList list;

    // Encoder and decoder have the same middle block at the deepest width. A time width of 0
    // leaves out the time projections.
    auto middle = [&](const std::string &prefix) {
        list.resnet(prefix + ".mid_block.resnets.0", last, last, 0);
        const std::string attention = prefix + ".mid_block.attentions.0";
        list.norm(attention + ".group_norm", last);
        const bool legacy = names == AutoencoderAttentionNames::legacy;
        // The two lists run in the same order, so query matches to_q and proj_attn matches
        // to_out.0. Only the names differ; each is a square matrix with a bias.
        for (const char *projection : legacy ? std::vector<const char *>{"query", "key", "value", "proj_attn"}
                                             : std::vector<const char *>{"to_q", "to_k", "to_v", "to_out.0"})
            list.linear(attention + "." + projection, last, last);
        list.resnet(prefix + ".mid_block.resnets.1", last, last, 0);
    };

    list.conv("encoder.conv_in", first, configuration.inputChannels, 3);
    std::vector<std::int64_t> down{first};
    // For SD 1.5 this makes [32, 32, 32, 64, 64], so block 2 is the one that widens, from 32 to
    // 64, and gets a shortcut in its first resnet.
    down.insert(down.end(), widths.begin(), widths.end());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string block = at("encoder.down_blocks", i);
        for (std::int64_t j = 0; j < configuration.layersPerBlock; ++j)
            list.resnet(at(block + ".resnets", j), j == 0 ? down[i] : down[i + 1], down[i + 1], 0);
        if (i + 1 < n)
            list.conv(block + ".downsamplers.0.conv", down[i + 1], down[i + 1], 3);
    }
    middle("encoder");
    list.norm("encoder.conv_norm_out", last);
    // The encoder predicts a mean and a log variance for each latent channel, hence 8 outputs for
    // 4 channels. quant_conv keeps the 8, while the decoder side starts from 4.
    list.conv("encoder.conv_out", 2 * latent, last, 3);

    list.conv("quant_conv", 2 * latent, 2 * latent, 1);
    list.conv("post_quant_conv", latent, latent, 1);

    list.conv("decoder.conv_in", last, latent, 3);
    middle("decoder");
    std::vector<std::int64_t> up{last};
    // The decoder's blocks are built in stored order, deepest first, so the widths are reversed
    // once here: [64, 64, 64, 32, 32] for SD 1.5. There are no skips to join, so a resnet reads
    // only the width before it.
    up.insert(up.end(), widths.rbegin(), widths.rend());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string block = at("decoder.up_blocks", i);
        // One resnet more than in an encoder block: two with layers_per_block at 1.
        for (std::int64_t j = 0; j < configuration.layersPerBlock + 1; ++j)
            list.resnet(at(block + ".resnets", j), j == 0 ? up[i] : up[i + 1], up[i + 1], 0);
        if (i + 1 < n)
            list.conv(block + ".upsamplers.0.conv", up[i + 1], up[i + 1], 3);
    }
    list.norm("decoder.conv_norm_out", first);
    list.conv("decoder.conv_out", configuration.outputChannels, first, 3);
    return list.take();
}

std::vector<TinyTensor> tinyUNetTensors(TinyArchitecture architecture)
{
    // Decoding the same document that goes to config.json ties the tensor shapes to what the
    // program reads from that file.
    const auto record =
        decodeOwn<UNetConfiguration>(tinyUNetConfig(architecture), nebulith::decodeUNetConfiguration);
    // The flag is passed separately from the record, so it has to agree with use_linear_projection
    // in tinyUNetConfig, which is set for SDXL only.
    return unetTensors(record, architecture == TinyArchitecture::sdxl);
}

std::vector<TinyTensor> tinyTextEncoderTensors(TinyArchitecture architecture, int encoder)
{
    const auto record = decodeOwn<CLIPTextModelConfiguration>(tinyTextEncoderConfig(architecture, encoder),
                                                              nebulith::decodeCLIPTextModelConfiguration);
    return textEncoderTensors(record);
}

std::vector<TinyTensor> tinyAutoencoderTensors(TinyArchitecture architecture)
{
    const auto record = decodeOwn<AutoencoderConfiguration>(tinyAutoencoderConfig(architecture),
                                                            nebulith::decodeAutoencoderConfiguration);
    // Older SD 1.x files name the middle attention query/key/value/proj_attn.
    return autoencoderTensors(record, architecture == TinyArchitecture::sd15
                                          ? AutoencoderAttentionNames::legacy
                                          : AutoencoderAttentionNames::current);
}

std::map<std::string, tensor::Array> tinyWeights(const std::vector<TinyTensor> &tensors, std::uint64_t seed,
                                                 const std::string &stream)
{
    std::map<std::string, tensor::Array> weights;
    for (const TinyTensor &tensor : tensors) {
        // The key mixes the seed with the file's base name and the tensor's name. A tensor keeps
        // its values when others are added or reordered, and equal names in text_encoder and
        // text_encoder_2 still get different numbers.
        const tensor::random::Key key{seed, streamOf(stream + "/" + tensor.name)};
        tensor::Array value;
        // Tested first because the shape (1, 77) has two dimensions and would otherwise be filled
        // with random floats. The values are 0 to 76.
        if (endsWith(tensor.name, "position_ids")) {
            value = tensor::arange(tensor.shape.back(), tensor::Dtype::Int64).reshape(tensor.shape);
        } else if (tensor.shape.size() >= 2) {
            // The inputs of one output are all the extents but the first. A convolution of (64,
            // 32, 3, 3) has 32 · 9 = 288, so its deviation is 1 / √288, about 0.059. This keeps
            // signals at about the same size from layer to layer.
            const std::int64_t fanIn = tensor::shapeSize(tensor.shape) / tensor.shape[0];
            const float deviation = 1.0f / std::sqrt(static_cast<float>(fanIn));
            value = tensor::random::normal(tensor.shape, tensor::Dtype::Float32, 0.0f, deviation, key);
        } else if (endsWith(tensor.name, ".weight")) {
            // What remains with this ending is the scale of a norm. It is drawn around 1, since
            // values around 0 would nearly wipe out the signal at each norm.
            value = tensor::random::normal(tensor.shape, tensor::Dtype::Float32, 1.0f, 0.1f, key);
        } else {
            value = tensor::random::normal(tensor.shape, tensor::Dtype::Float32, 0.0f, 0.1f, key);
        }
        weights.emplace(tensor.name, std::move(value));
    }
    return weights;
}

// ---- the repository ----------------------------------------------------------------------------

QStringList writeTinyRepository(const QString &folder, TinyArchitecture architecture, WeightFiles weightFiles,
                                std::uint64_t seed)
{
    QStringList written;
    auto text = [&](const QString &relative, const std::string &contents) {
        // Throws on failure, so the list holds only paths that were written.
        writeText(folder + "/" + relative, contents);
        written << relative;
    };
    auto json = [&](const QString &relative, const Json &document) {
        text(relative, prettyJson(document) + "\n");
    };

    std::vector<nebulith::WeightVariant> variants;
    // Each test excludes the opposite single choice: fp16 gives one variant, standard gives one,
    // and a request for both passes the two tests.
    if (weightFiles != WeightFiles::standard)
        variants.push_back(nebulith::WeightVariant::fp16);
    if (weightFiles != WeightFiles::fp16)
        variants.push_back(nebulith::WeightVariant::standard);

    auto weights = [&](const std::string &base, const std::vector<TinyTensor> &tensors) {
        // Drawn once, before the loop over the variants, so that both files hold the same numbers,
        // apart from the rounding to half precision.
        const auto values = tinyWeights(tensors, seed, base);
        for (const auto variant : variants) {
            std::map<std::string, tensor::Array> stored;
            for (const auto &[name, value] : values) {
                // Integer tensors such as position_ids keep their type in the fp16 file; only
                // floating ones are converted.
                const bool halve =
                    variant == nebulith::WeightVariant::fp16 && tensor::isFloating(value.dtype());
                stored.emplace(name, halve ? value.astype(tensor::Dtype::Float16) : value);
            }
            const QString relative = QString::fromStdString(nebulith::fileSuffix(variant, base));
            const QString path = folder + "/" + relative;
            QDir().mkpath(QFileInfo(path).absolutePath());
            try {
                tensor::saveSafetensors(std::filesystem::path(path.toStdString()), stored);
            } catch (const tensor::Error &error) {
                // Callers get the same exception type as for a text file that cannot be written.
                throw std::runtime_error(error.what());
            }
            written << relative;
        }
    };

    // Succeeds when the folder is already there. Files in it that this call does not write stay,
    // so a test that needs an exact set of files should start from an empty folder.
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create " + folder.toStdString());

    const bool xl = architecture == TinyArchitecture::sdxl;
    json("model_index.json", tinyModelIndex(architecture));
    json("scheduler/scheduler_config.json", tinySchedulerConfig(architecture));
    json("unet/config.json", tinyUNetConfig(architecture));
    weights("unet/diffusion_pytorch_model", tinyUNetTensors(architecture));
    json("text_encoder/config.json", tinyTextEncoderConfig(architecture, 1));
    weights("text_encoder/model", tinyTextEncoderTensors(architecture, 1));
    // The check is needed because asking for encoder 2 of SD 1.5 throws.
    if (xl) {
        json("text_encoder_2/config.json", tinyTextEncoderConfig(architecture, 2));
        weights("text_encoder_2/model", tinyTextEncoderTensors(architecture, 2));
    }
    json("vae/config.json", tinyAutoencoderConfig(architecture));
    weights("vae/diffusion_pytorch_model", tinyAutoencoderTensors(architecture));
    // SDXL's two tokenizers get identical files, so both text encoders work with the same ids.
    for (const QString &tokenizer : xl ? QStringList{"tokenizer", "tokenizer_2"} : QStringList{"tokenizer"}) {
        text(tokenizer + "/vocab.json", tinyVocabularyJson());
        text(tokenizer + "/merges.txt", tinyMergesText());
    }

    // The same order as filesUnder() returns, so the two lists can be compared directly. With one
    // weight variant there are 10 paths for SD 1.5 and 14 for SDXL; with both variants, 13 and 18.
    written.sort();
    return written;
}

} // namespace vm::test
