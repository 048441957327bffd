// The safetensors reader on arbitrary bytes: every input either loads or is refused with Error,
// and nothing is read outside the file.

#include "tensor/Error.h"
#include "tensor/Safetensors.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path inputPath()
{
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("fuzz-safetensors-" + std::to_string(::getpid()) + ".safetensors");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::filesystem::path path = inputPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    try {
        const vm::tensor::SafetensorsFile file = vm::tensor::loadSafetensors(path);
        // Touch every byte of every tensor so a span outside the mapping would be caught.
        std::uint64_t sum = 0;
        for (const auto &[name, array] : file.tensors) {
            const auto *bytes = static_cast<const std::uint8_t *>(array.rawData());
            for (std::int64_t i = 0; i < array.nbytes(); ++i)
                sum += bytes[i];
        }
        if (sum == 0xFFFFFFFFFFFFFFFFull)
            std::abort(); // keeps the reads
    } catch (const vm::tensor::Error &) {
    }
    try {
        vm::tensor::readSafetensorsHeader(path);
    } catch (const vm::tensor::Error &) {
    }
    return 0;
}
