// nebulith_forward: one forward pass of one network of a diffusers repository folder, on inputs
// read from a safetensors file, with the outputs written to another. It loads the weights exactly
// as the pipelines do, so its results can be compared with other implementations on the same
// weights. Run with --help for the tensor names and layouts.

#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/CLIPTextModel.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "diffusion/nebulith/UNet.h"
#include "diffusion/nebulith/WeightLoading.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Safetensors.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace vm;
using namespace vm::nebulith;
using tensor::Array;
using tensor::Dtype;

namespace {

// Turns a command line into one timed forward pass. parse fills an Options or ends with an exit
// status, main works out the architecture and weight variant from the folder, and Runner loads the
// chosen network, converts the named input tensors, runs it and returns the outputs by name for
// saving. Usage errors return status 2 before any tensor is read; later failures travel as
// exceptions to main, which turns them into status 1. The order in parse matters: the compute mode
// must be settled before the half-precision weight type is asked for.
const char *const kHelp =
    R"(Usage: nebulith_forward --repository FOLDER --network NETWORK --input IN.safetensors
                        --output OUT.safetensors [--dtype float32|float16] [--variant fp16|standard]
                        [--nchw] [--compute float32|bfloat16|bfloat16-emulated]

Loads one network of a Stable Diffusion repository in the diffusers layout (the weights are read,
converted, renamed and reshaped exactly as the application loads them, and every parameter must
be present with its shape) and runs it once.

  --repository FOLDER  the repository folder (model_index.json, unet/, text_encoder/, vae/ ...).
                       A folder with text_encoder_2/ is read as SDXL.
  --network NETWORK    unet | text-encoder | text-encoder-2 | vae-decoder | vae-encoder
  --input FILE         safetensors file with the inputs named below
  --output FILE        safetensors file to write; every output is float32
  --dtype TYPE         element type of the UNet and text encoders (default float32); the
                       autoencoder always runs in float32
  --compute MODE       how products with half-precision weights run: "bfloat16" (native 16-bit
                       products, only on processors with AMX-BF16 or AVX512-BF16; refused
                       elsewhere), "float32" (weights widened), "bfloat16-emulated" (the
                       bfloat16 path's rounding on any processor, slowly); default: bfloat16
                       where the processor has it, float32 elsewhere. With --dtype float16 the
                       weights load as bfloat16 unless the mode is float32
  --variant VARIANT    which weight files to read: "fp16" (*.fp16.safetensors) or "standard"
                       (*.safetensors); default: fp16 when the UNet has such a file
  --nchw               4-axis inputs are (batch, channels, height, width) and 4-axis outputs are
                       written the same way (the PyTorch layout); otherwise both are
                       channels last, (batch, height, width, channels)

Inputs and outputs (layouts channels last unless --nchw; inputs of another float type are
converted, integer ids may be int32 or int64):

  unet
    in   sample                 (batch, height, width, in_channels)   noisy latents
         timestep               (batch) or a single value              time, 0 ... 1000
         encoder_hidden_states  (batch, tokens, cross_attention_dim)   text conditioning
         text_embeds            (batch, projection_dim)                SDXL only: pooled text
         time_ids               (batch, 6)                             SDXL only: H, W, top, left, H, W
    out  noise_pred             (batch, height, width, out_channels)

  text-encoder, text-encoder-2
    in   input_ids              (rows, tokens)                         token ids, at most 77 tokens
    out  pooled                 (rows, width or projection_dim)        at each row's largest id
         last_hidden_state      (rows, tokens, width)                  after the final layer norm
         hidden_states.N        (rows, tokens, width)                  output of layer N (0-based),
                                                                       before the final layer norm

  vae-decoder
    in   latents                (batch, h, w, latent_channels)         scaled latents (as sampled)
    out  image                  (batch, 8h, 8w, out_channels)          decoder output, about -1 ... 1,
                                                                       not clipped (the pipeline
                                                                       shows clip(image / 2 + 0.5))

  vae-encoder
    in   image                  (batch, H, W, in_channels)             pixels in -1 ... 1
    out  mean                   (batch, H/8, W/8, latent_channels)     multiplied by the scaling factor
         logvar                 (batch, H/8, W/8, latent_channels)

Exit status: 0 on success, 1 when loading or running fails, 2 for a usage error.
)";

// What parse hands on. Once parse succeeds the three paths and the network name are non-empty, and
// network is one of the five known names. dtype is then the type the weights are loaded in, which
// need not be the word typed after --dtype. variant stays empty when the option is absent, so that
// main can choose by looking at the folder. The --compute mode has no field because parse applies
// it directly.
struct Options {
    std::filesystem::path repository;
    std::string network;
    std::filesystem::path input;
    std::filesystem::path output;
    Dtype dtype = Dtype::Float32;
    std::optional<WeightVariant> variant;
    bool nchw = false;
};

// Returns the status rather than exiting, so a caller can report and return in one expression;
// parse stores it in its status argument and main returns it directly.
int usage(const std::string &problem)
{
    std::cerr << "nebulith_forward: " << problem << "\nRun with --help for the usage.\n";
    return 2;
}

// An empty result means the program should stop with the value left in status: 0 after --help, 2
// after a usage error. Arguments are read left to right and the first problem ends the reading,
// while a repeated option simply keeps its last value.
std::optional<Options> parse(int argc, char **argv, int &status)
{
    Options options;
    status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << kHelp;
            return std::nullopt;
        }
        // Options without a value have to be handled above the check for a following argument, or
        // a trailing --nchw would be rejected as incomplete.
        if (argument == "--nchw") {
            options.nchw = true;
            continue;
        }
        if (i + 1 >= argc) {
            status = usage("missing value after " + argument);
            return std::nullopt;
        }
        // Advancing i here consumes the value, so the loop's own increment lands on the next
        // option. For "--dtype float16 --nchw", i goes from 1 to 2 here and to 3 in the loop
        // header.
        const std::string value = argv[++i];
        if (argument == "--repository") {
            options.repository = value;
        } else if (argument == "--network") {
            options.network = value;
        } else if (argument == "--input") {
            options.input = value;
        } else if (argument == "--output") {
            options.output = value;
        } else if (argument == "--dtype") {
            if (value != "float32" && value != "float16") {
                status = usage("--dtype takes float32 or float16");
                return std::nullopt;
            }
            options.dtype = value == "float16" ? Dtype::Float16 : Dtype::Float32;
        } else if (argument == "--compute") {
            // An unrecognised word becomes an empty optional, which keeps a spelling mistake apart
            // from a mode that is known but refused by the processor; the two get different
            // messages.
            const std::optional<vm::tensor::HalfCompute> mode =
                value == "float32"             ? std::optional(vm::tensor::HalfCompute::Float32)
                : value == "bfloat16"          ? std::optional(vm::tensor::HalfCompute::Native)
                : value == "bfloat16-emulated" ? std::optional(vm::tensor::HalfCompute::Emulated)
                                               : std::nullopt;
            if (!mode) {
                status = usage("--compute takes float32, bfloat16 or bfloat16-emulated");
                return std::nullopt;
            }
            // This changes the tensor library's setting during parsing, not just a field of
            // options. The later call to halfPrecisionWeightType depends on it having been made.
            if (!vm::tensor::setHalfCompute(*mode)) {
                status = usage("this processor has no native bfloat16 products (AMX-BF16 or AVX512-BF16)");
                return std::nullopt;
            }
        } else if (argument == "--variant") {
            if (value != "fp16" && value != "standard") {
                status = usage("--variant takes fp16 or standard");
                return std::nullopt;
            }
            options.variant = value == "fp16" ? WeightVariant::fp16 : WeightVariant::standard;
        } else {
            status = usage("unknown option " + argument);
            return std::nullopt;
        }
    }
    // Runner::run tests for the first four of these names and treats whatever is left as
    // vae-encoder. A name added here therefore needs its own branch there, or it would run the
    // encoder.
    static const std::vector<std::string> networks{"unet", "text-encoder", "text-encoder-2", "vae-decoder",
                                                   "vae-encoder"};
    if (options.repository.empty() || options.network.empty() || options.input.empty() ||
        options.output.empty()) {
        status = usage("--repository, --network, --input and --output are required");
        return std::nullopt;
    }
    // Checked after the required options, so a forgotten --network is reported as missing and not
    // as an unknown empty name.
    if (std::find(networks.begin(), networks.end(), options.network) == networks.end()) {
        status = usage("unknown network " + options.network);
        return std::nullopt;
    }
    // Half-precision weights take the type their products run in, as the application loads them.
    if (options.dtype == Dtype::Float16)
        options.dtype = vm::tensor::halfPrecisionWeightType();
    return options;
}

// A failure of the run, reported on stderr with exit status 1.
struct Failure {
    std::string text;
};

// The reference points into the caller's map, so that map must outlive its use. Here main owns the
// map for the whole run, and the callers convert the tensor straight away.
const Array &required(const std::map<std::string, Array> &inputs, const std::string &name)
{
    const auto found = inputs.find(name);
    if (found == inputs.end())
        throw Failure{"the input file has no tensor \"" + name + "\""};
    return found->second;
}

// Absence is a normal answer here, unlike in required: it lets runUNet tell whether the extra SDXL
// conditioning was supplied.
std::optional<Array> optionalInput(const std::map<std::string, Array> &inputs, const std::string &name)
{
    const auto found = inputs.find(name);
    return found == inputs.end() ? std::nullopt : std::optional<Array>(found->second);
}

// Turns a loader's error value into the Failure exception that main catches, so the run methods
// can use the network without checking. The result is taken by value and moved out, which also
// lets T be a type that can't be copied.
template <class T> T loaded(Expected<T, WeightLoadingError> result)
{
    if (!result)
        throw Failure{result.error().message().toStdString()};
    return std::move(result).value();
}

// Runs the network named in the options. Each private run method loads its weights, converts its
// inputs, times the pass and returns float32 arrays, whose map keys become the tensor names in the
// output file. It keeps a reference to the options, so they must outlive it.
class Runner {
public:
    Runner(const Options &options, RepositoryFiles files) : m_options(options), m_files(std::move(files)) {}

    // The last return needs no test because parse has already refused names outside its list.
    std::map<std::string, Array> run(const std::map<std::string, Array> &inputs)
    {
        const std::string &network = m_options.network;
        if (network == "unet")
            return runUNet(inputs);
        if (network == "text-encoder" || network == "text-encoder-2")
            return runTextEncoder(inputs, network == "text-encoder-2");
        if (network == "vae-decoder")
            return runDecoder(inputs);
        return runEncoder(inputs);
    }

private:
    // Inputs in the network's layout and element type.
    Array spatialIn(const Array &x, Dtype dtype) const
    {
        // With --nchw an input of shape (1, 4, 64, 96) becomes (1, 64, 96, 4): the axis list
        // names, for each new axis, the old one it comes from. Tensors without exactly four axes
        // only change type.
        Array out = x.astype(dtype);
        if (m_options.nchw && out.ndim() == 4)
            out = tensor::contiguous(tensor::transpose(out, {0, 2, 3, 1}));
        return out;
    }
    Array spatialOut(const Array &x) const
    {
        // The inverse order of spatialIn: (1, 64, 96, 4) goes back to (1, 4, 64, 96). The two
        // lists must stay inverses, or the written file would not match the layout of the input.
        Array out = x.astype(Dtype::Float32);
        if (m_options.nchw && out.ndim() == 4)
            out = tensor::contiguous(tensor::transpose(out, {0, 3, 1, 2}));
        return out;
    }

    // The element types differ on purpose: the text conditioning follows the weights, while the
    // sample and timestep use the sampling type chosen below.
    std::map<std::string, Array> runUNet(const std::map<std::string, Array> &inputs)
    {
        const auto unet = loaded(loadUNet(m_files, m_options.dtype));
        // Latents and timesteps in the type the pipeline samples them in (float32 beside bfloat16
        // weights).
        const Dtype sampling = m_options.dtype == Dtype::BFloat16 ? Dtype::Float32 : m_options.dtype;
        const Array sample = spatialIn(required(inputs, "sample"), sampling);
        // The type matters for large timesteps. bfloat16 keeps 8 significant bits, so between 512
        // and 1024 it moves in steps of 4 and 999 would round to 1000; float32 holds it exactly.
        const Array timestep = required(inputs, "timestep").astype(sampling);
        const Array context = required(inputs, "encoder_hidden_states").astype(m_options.dtype);
        std::optional<TextTimeConditioning> textTime;
        const auto textEmbeds = optionalInput(inputs, "text_embeds");
        const auto timeIds = optionalInput(inputs, "time_ids");
        // One tensor without the other is refused, since the conditioning is built from both. With
        // neither, textTime stays empty and is passed on that way.
        if (textEmbeds.has_value() != timeIds.has_value())
            throw Failure{"text_embeds and time_ids go together"};
        // time_ids stay float32 even beside half-precision weights. They hold pixel sizes, and in
        // bfloat16 a side of 1366 would round to 1368.
        if (textEmbeds)
            textTime =
                TextTimeConditioning{textEmbeds->astype(m_options.dtype), timeIds->astype(Dtype::Float32)};
        // The clock starts after the weights are loaded and the conversions requested, and report
        // is called before the outputs are converted, so the printed time is meant for the network
        // call alone.
        const auto started = std::chrono::steady_clock::now();
        const Array noise = (*unet)(sample, timestep, context, Array(), Array(), textTime);
        report(started);
        return {{"noise_pred", spatialOut(noise)}};
    }

    // Both encoders share this path and differ only in which configuration and weight files are
    // looked up. The outputs have no spatial axes, so they are converted directly and --nchw does
    // not affect them.
    std::map<std::string, Array> runTextEncoder(const std::map<std::string, Array> &inputs, bool second)
    {
        const auto encoder = loaded(second ? loadTextEncoder(m_files, FileKey::textEncoderConfig2,
                                                             FileKey::textEncoderWeights2, m_options.dtype)
                                           : loadTextEncoder(m_files, FileKey::textEncoderConfig,
                                                             FileKey::textEncoderWeights, m_options.dtype));
        const Array ids = required(inputs, "input_ids").astype(Dtype::Int32);
        const auto started = std::chrono::steady_clock::now();
        auto output = (*encoder)(ids);
        report(started);
        // The call itself can return an error, unlike the other networks' calls here. It is
        // checked after report, so a timing line is printed even when the pass failed.
        if (!output)
            throw Failure{output.error().message().toStdString()};
        std::map<std::string, Array> outputs{
            {"pooled", output->pooled.astype(Dtype::Float32)},
            {"last_hidden_state", output->lastHiddenState.astype(Dtype::Float32)}};
        // Numbering starts at 0, so an encoder that returns 12 states yields hidden_states.0 to
        // hidden_states.11.
        for (std::size_t i = 0; i < output->hiddenStates.size(); ++i)
            outputs.emplace("hidden_states." + std::to_string(i),
                            output->hiddenStates[i].astype(Dtype::Float32));
        return outputs;
    }

    // m_options.dtype is not consulted: a float16 request still loads and feeds the autoencoder in
    // float32.
    std::map<std::string, Array> runDecoder(const std::map<std::string, Array> &inputs)
    {
        const auto autoencoder = loaded(loadAutoencoder(m_files, Dtype::Float32));
        const Array latents = spatialIn(required(inputs, "latents"), Dtype::Float32);
        const auto started = std::chrono::steady_clock::now();
        const Array image = autoencoder->decode(latents);
        report(started);
        return {{"image", spatialOut(image)}};
    }

    // Both results have four axes and go through spatialOut, so with --nchw the mean and the log
    // variance are written channels first alike.
    std::map<std::string, Array> runEncoder(const std::map<std::string, Array> &inputs)
    {
        const auto autoencoder = loaded(loadAutoencoder(m_files, Dtype::Float32));
        const Array image = spatialIn(required(inputs, "image"), Dtype::Float32);
        const auto started = std::chrono::steady_clock::now();
        const auto [mean, logVariance] = autoencoder->encode(image);
        report(started);
        return {{"mean", spatialOut(mean)}, {"logvar", spatialOut(logVariance)}};
    }

    // Writes to stderr, leaving stdout for the help text.
    void report(std::chrono::steady_clock::time_point started) const
    {
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        std::fprintf(stderr, "%s forward pass: %.1f ms\n", m_options.network.c_str(), elapsed.count());
    }

    const Options &m_options;
    RepositoryFiles m_files;
};

} // namespace

int main(int argc, char **argv)
{
    int status = 0;
    const auto options = parse(argc, argv, status);
    if (!options)
        return status;

    const std::filesystem::path &folder = options->repository;
    // The test looks for the configuration file, not just the folder. The answer selects the file
    // map, so it affects every network and not only the second text encoder.
    const Architecture architecture = std::filesystem::exists(folder / "text_encoder_2" / "config.json")
                                          ? Architecture::stableDiffusionXL
                                          : Architecture::stableDiffusion;
    // Without --variant, the UNet's file decides for whichever network is run. With --network
    // vae-decoder, for instance, an fp16 file under unet/ makes the map ask for the fp16 variant.
    const WeightVariant variant = options->variant.value_or(
        std::filesystem::exists(folder / "unet" / "diffusion_pytorch_model.fp16.safetensors")
            ? WeightVariant::fp16
            : WeightVariant::standard);
    // This can't be checked in parse, because it depends on what the folder contains.
    if (options->network == "text-encoder-2" && architecture != Architecture::stableDiffusionXL)
        return usage("text-encoder-2 needs an SDXL repository (with text_encoder_2/)");

    // Failure does not derive from std::exception, so it needs its own handler; without it, a
    // missing input tensor would end the program through std::terminate instead of with status 1.
    try {
        // The input file is read before any weights, so an unreadable one fails early. Whether it
        // holds the needed tensors is found out only inside the run method, after loading. The
        // output file is written last, so a failed load or pass leaves an existing one untouched.
        const auto inputs = tensor::loadSafetensors(options->input).tensors;
        Runner runner(*options, RepositoryFiles{folder, makeFileMap(architecture, variant)});
        const auto outputs = runner.run(inputs);
        tensor::saveSafetensors(options->output, outputs);
    } catch (const Failure &failure) {
        std::cerr << "nebulith_forward: " << failure.text << "\n";
        return 1;
    } catch (const std::exception &error) {
        std::cerr << "nebulith_forward: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
