#pragma once

// Files mapped into memory whose bytes can also be read through the file.
//
// The first touch of a page of a file mapping costs a page-table fill per 4 KiB page, which on
// some virtual machines costs microseconds (reading a model's weights once through their mapping
// ran at 1.7 GB/s where reading the file ran at 7 GB/s). Work that reads a weight once, such as
// reordering it into a kernel's layout, reads it through the file instead.

#include <cstddef>
#include <cstdint>

namespace vm::tensor {

// Copies `bytes` bytes at `source` to `target`: read from the file where the whole range lies in
// a registered mapping, copied through memory otherwise. Throws Error when the file no longer
// holds the range.
void copyMappedBytes(const void *source, std::size_t bytes, void *target);

namespace detail {
// Reads up to `size` bytes at `offset` of the file `descriptor` into `target`, through interrupted
// and short reads. Returns the bytes read: fewer where the file ends (errno then 0) or a read fails
// (errno says why).
std::size_t readAt(int descriptor, void *target, std::size_t size, std::uint64_t offset);
// A read-only view of [address, address + size) as the file `descriptor` from offset 0. The
// descriptor stays the caller's, open until unregisterMappedFile.
void registerMappedFile(const void *address, std::size_t size, int descriptor);
void unregisterMappedFile(const void *address);
} // namespace detail

} // namespace vm::tensor
