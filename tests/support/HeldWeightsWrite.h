#pragma once

// A background write of kept copies held in the middle: the file it writes under its temporary
// name is a pipe that the test reads, so the write goes no further than the test lets it, however
// slow or fast the machine is.

#include "tensor/PreparedWeights.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vm::test {

class HeldWeightsWrite {
public:
    // Long enough to go on only after several full blocks of the writer.
    static constexpr std::int64_t kBytes = std::int64_t{40} << 20;

    // `file` as a background write names it; its folder must exist.
    explicit HeldWeightsWrite(std::filesystem::path file)
        : file(std::move(file)),
          partial(this->file.parent_path() /
                  ("." + this->file.filename().string() + ".partial-" + std::to_string(::getpid())))
    {
        ready = ::mkfifo(partial.c_str(), 0600) == 0;
        // Open already, so the writer's open for writing does not wait for a reader.
        if (ready)
            reader = ::open(partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ready = reader >= 0;
    }
    ~HeldWeightsWrite()
    {
        if (reader >= 0)
            ::close(reader);
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
    HeldWeightsWrite(const HeldWeightsWrite &) = delete;
    HeldWeightsWrite &operator=(const HeldWeightsWrite &) = delete;

    // One network of one layer holding one copy of kBytes; `owner` sees when the copy is let go.
    static std::vector<tensor::PreparedLayers> networks(std::weak_ptr<const void> &owner)
    {
        auto bytes = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(kBytes), std::byte{7});
        owner = bytes;
        return {{{tensor::PreparedWeights{"layout", bytes->data(), kBytes, bytes}}}};
    }

    // Waits until the write has begun, by the first bytes it wrote; false after a minute without
    // any (a hang).
    bool waitUntilWriting()
    {
        pollfd waiting{reader, POLLIN, 0};
        if (!ready || ::poll(&waiting, 1, 60'000) != 1 || !(waiting.revents & POLLIN))
            return false;
        std::byte byte{};
        if (::read(reader, &byte, 1) != 1)
            return false;
        // From here on a read waits for the writer, and sees the end when it closes the pipe.
        return ::fcntl(reader, F_SETFL, 0) == 0;
    }

    // Reads what the writer writes until it closes the pipe: the write goes on to its end.
    void drain()
    {
        std::vector<char> buffer(1 << 16);
        for (ssize_t got; (got = ::read(reader, buffer.data(), buffer.size())) != 0;)
            if (got < 0 && errno != EINTR)
                return;
    }

    const std::filesystem::path file;
    const std::filesystem::path partial;

private:
    bool ready = false;
    int reader = -1;
};

} // namespace vm::test
