/*
 * Keeps a table of file mappings, ordered by start address and guarded by one mutex, so that a
 * copy from mapped memory can be served by reading the file. Registration fills the table,
 * copyMappedBytes looks addresses up in it, and readAt does the reading.
 */
#include "tensor/MappedFiles.h"

#include "tensor/Error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace vm::tensor {
namespace {

// end is one past the last mapped byte.
struct Registered {
    std::uintptr_t end;
    int descriptor;
};

std::mutex registryMutex;
std::map<std::uintptr_t, Registered> registry; // by first address

} // namespace

void copyMappedBytes(const void *source, std::size_t bytes, void *target)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(source);
    int descriptor = -1;
    std::uintptr_t start = 0;
    {
        std::lock_guard lock(registryMutex);
        // Steps back from the first mapping that starts after begin to the last one starting at or
        // before it. With mappings at 1000 and 5000, address 1500 finds the first and reads from
        // file offset 500.
        auto found = registry.upper_bound(begin);
        if (found != registry.begin()) {
            --found;
            if (begin + bytes <= found->second.end) {
                descriptor = found->second.descriptor;
                start = found->first;
            }
        }
    }
    if (descriptor < 0) {
        std::memcpy(target, source, bytes);
        return;
    }
    // Runs without the lock, so the mapping must stay registered and its descriptor open until the
    // copy returns.
    if (detail::readAt(descriptor, target, bytes, begin - start) < bytes)
        throw Error("a mapped weights file no longer holds the bytes being read");
}

namespace detail {

std::size_t readAt(int descriptor, void *target, std::size_t size, std::uint64_t offset)
{
    auto *out = static_cast<std::byte *>(target);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(descriptor, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            errno = 0;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void registerMappedFile(const void *address, std::size_t size, int descriptor)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    std::lock_guard lock(registryMutex);
    registry.insert_or_assign(begin, Registered{begin + size, descriptor});
}

void unregisterMappedFile(const void *address)
{
    std::lock_guard lock(registryMutex);
    registry.erase(reinterpret_cast<std::uintptr_t>(address));
}

} // namespace detail
} // namespace vm::tensor
