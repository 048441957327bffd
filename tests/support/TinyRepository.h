#pragma once

// Tiny Stable Diffusion repositories in the diffusers layout, for the tests of loading, pipelines
// and engines. Everything is small enough to load and run in milliseconds, yet shaped like the
// real thing: the same files, configuration keys and tensor names, convolution weights stored
// (out, in, kernel height, kernel width), the embeddings' position ids as int64, and weights drawn
// from a seeded generator, so two repositories written with the same seed are byte-identical.
//
// Sizes respect what the networks and the quantiser need: every width divides by 32 (the spatial
// transformers' group norm has 32 groups, the UNet's linears are quantised in groups of 32), the
// text encoders' linear inputs divide by 64 (their quantisation groups), the autoencoder has four
// blocks (latents are pixels / 8), and SDXL's 6 × addition_time_embed_dim + pooled width is 160.
// The tokenizer's vocabulary holds every printable ASCII character, so any lower-case ASCII
// prompt tokenizes without dropping a unit, and each word of tinyTokenizerWords() is one token.
// SDXL's two tokenizers are identical.

#include "diffusion/nebulith/ModelConfigurations.h"
#include "platform/Json.h"
#include "tensor/Array.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vm::test {

enum class TinyArchitecture { sd15, sdxl };

// Which weight files are written: "….fp16.safetensors" holding float16 values, "….safetensors"
// holding float32 values, or both (the fp16 file then holds the float32 values rounded).
enum class WeightFiles { fp16, standard, both };

// One tensor of a weights file: its repository name and shape.
struct TinyTensor {
    std::string name;
    tensor::Shape shape;
    bool operator==(const TinyTensor &) const = default;
};

// How the attention of the autoencoder's middle block is named: "to_q"/"to_k"/"to_v"/"to_out.0"
// in current repositories, "query"/"key"/"value"/"proj_attn" in older ones.
enum class AutoencoderAttentionNames { current, legacy };

// ---- configuration files --------------------------------------------------------------------
Json tinyModelIndex(TinyArchitecture architecture);
Json tinySchedulerConfig(TinyArchitecture architecture);
Json tinyUNetConfig(TinyArchitecture architecture);
// `encoder` is 1 (text_encoder) or 2 (text_encoder_2, SDXL only).
Json tinyTextEncoderConfig(TinyArchitecture architecture, int encoder = 1);
Json tinyAutoencoderConfig(TinyArchitecture architecture);

// ---- tokenizer files ------------------------------------------------------------------------
// Ordinary prompt words (and the English contractions) that tokenize to one unit each.
const std::vector<std::string> &tinyTokenizerWords();
// The merge rules (without the version header) and the vocabulary; the start and end tokens
// have the two largest ids, end last, as in CLIP's own vocabulary.
const std::vector<std::string> &tinyMerges();
const std::map<std::string, std::int32_t> &tinyVocabulary();
std::string tinyMergesText();     // "#version: 0.2" then one rule a line
std::string tinyVocabularyJson(); // {"unit": id, …}

// ---- tensors, from a configuration record ----------------------------------------------------
// The tensors a diffusers repository holds for the network that the record describes. SD 1.x
// UNets store proj_in/proj_out as 1×1 convolutions, SDXL UNets as matrices (`linearProjection`).
std::vector<TinyTensor> unetTensors(const nebulith::UNetConfiguration &configuration, bool linearProjection);
// With "text_projection.weight" when the record has a projection; `positionIds` adds the int64
// "text_model.embeddings.position_ids" (1, maxLength) that many repositories carry.
std::vector<TinyTensor> textEncoderTensors(const nebulith::CLIPTextModelConfiguration &configuration,
                                           bool positionIds = true);
std::vector<TinyTensor> autoencoderTensors(const nebulith::AutoencoderConfiguration &configuration,
                                           AutoencoderAttentionNames names);

// The tensors of the tiny repository's weights files.
std::vector<TinyTensor> tinyUNetTensors(TinyArchitecture architecture);
std::vector<TinyTensor> tinyTextEncoderTensors(TinyArchitecture architecture, int encoder = 1);
std::vector<TinyTensor> tinyAutoencoderTensors(TinyArchitecture architecture);

// Seeded float32 values for each tensor (int64 0 … n−1 for position ids): weights normal with a
// standard deviation of 1/√fan-in, normalisation scales near 1, biases small. A tensor's values
// depend only on the seed, `stream` (which keeps the components apart) and its name.
std::map<std::string, tensor::Array> tinyWeights(const std::vector<TinyTensor> &tensors, std::uint64_t seed,
                                                 const std::string &stream);

// ---- the repository -------------------------------------------------------------------------
// Writes the repository into `folder` (created when missing) and returns the relative paths of
// the files written, sorted. Throws std::runtime_error when a file cannot be written.
QStringList writeTinyRepository(const QString &folder, TinyArchitecture architecture, WeightFiles weightFiles,
                                std::uint64_t seed);

} // namespace vm::test
