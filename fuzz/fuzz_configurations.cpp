// The model configuration readers on arbitrary text: every input is read or refused with a
// ConfigurationError, and a configuration that is read is written back to a document that
// decodes to the same configuration.

#include "diffusion/nebulith/ModelConfigurations.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class Read, class Decode> void roundTrip(std::string_view text, Read read, Decode decode)
{
    const auto configuration = read(text);
    if (!configuration)
        return;
    const auto again = decode(vm::nebulith::toJson(configuration.value()));
    if (!again || !(again.value() == configuration.value()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vm::nebulith;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    roundTrip(text, readDiffusionConfiguration, decodeDiffusionConfiguration);
    roundTrip(text, readUNetConfiguration, decodeUNetConfiguration);
    roundTrip(text, readCLIPTextModelConfiguration, decodeCLIPTextModelConfiguration);
    roundTrip(text, readAutoencoderConfiguration, decodeAutoencoderConfiguration);
    return 0;
}
