#pragma once

// safetensors files: an 8-byte little-endian header length, a JSON header naming each tensor's
// type, shape and byte span in the data section, then the data section.
//
// Files are untrusted input (they come from the network). Reading checks, before any array
// exists: the header length (at least 1 byte, at most 16 MiB, inside the file), strict JSON, known
// types, element count × type size equal to the span without overflow, spans inside the data
// section and not overlapping, no repeated names. Any fault throws Error naming the file and the
// tensor; nothing is ever read outside the mapping.

#include "tensor/Array.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vm::tensor {

inline constexpr std::uint64_t kSafetensorsMaxHeader = std::uint64_t{16} << 20;

struct SafetensorsEntry {
    std::string name;
    Dtype dtype = Dtype::Float32;
    Shape shape;
    std::uint64_t begin = 0; // byte span in the data section
    std::uint64_t end = 0;
    bool operator==(const SafetensorsEntry &) const = default;
};

struct SafetensorsHeader {
    std::vector<SafetensorsEntry> entries;       // in the header's order
    std::map<std::string, std::string> metadata; // "__metadata__"
    std::uint64_t dataOffset = 0;                // where the data section starts in the file
};

struct SafetensorsFile {
    std::map<std::string, Array> tensors;
    std::map<std::string, std::string> metadata;
};

// Reads and checks the header only (the data section is not touched, but its size is checked
// against the spans).
SafetensorsHeader readSafetensorsHeader(const std::filesystem::path &path);

// Maps the file and returns its tensors. Arrays point into the private mapping (copy-on-write;
// the file is never changed) unless a span is misaligned for its type, then they are copied.
SafetensorsFile loadSafetensors(const std::filesystem::path &path);

// A file's tensors read one at a time with ordinary reads into arrays of the array layer. A loader
// that converts each tensor and then drops it holds at most one unconverted tensor, and nothing of
// the file stays mapped into the process: the page cache keeps its bytes, so the process's
// resident memory follows the array layer's own. The header is read and checked on construction;
// the file stays open until the reader is destroyed.
class SafetensorsReader {
public:
    explicit SafetensorsReader(const std::filesystem::path &path);
    ~SafetensorsReader();
    SafetensorsReader(const SafetensorsReader &) = delete;
    SafetensorsReader &operator=(const SafetensorsReader &) = delete;

    const SafetensorsHeader &header() const { return header_; }
    // One of header().entries as a fresh contiguous array (bool bytes normalised to 0 and 1).
    // Throws Error when the file no longer holds the span (it shrank since the header was read).
    Array read(const SafetensorsEntry &entry) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    SafetensorsHeader header_;
};

// A file's tensors as views of one private, copy-on-write mapping of it (the file never changes,
// and a file replaced on disk leaves the mapping as it was). A view keeps the mapping alive, so
// weights taken as they are need no copy; a loader that converts a tensor releases its pages once
// the converted array exists, so that the process does not keep both. The header is read and
// checked on construction. Every member may be called from several threads at once.
class SafetensorsMapping {
public:
    explicit SafetensorsMapping(const std::filesystem::path &path);
    ~SafetensorsMapping();
    SafetensorsMapping(const SafetensorsMapping &) = delete;
    SafetensorsMapping &operator=(const SafetensorsMapping &) = delete;

    const SafetensorsHeader &header() const { return header_; }
    // present: the view's pages are made present now (read from the file where the page cache
    // lacks them). onFirstUse: they are left to the first access, for weights read through the
    // file (copyMappedBytes) rather than the mapping, or never read at all.
    enum class Pages { present, onFirstUse };
    // One of header().entries: a view of the mapping where the span is aligned for its type;
    // misaligned spans and bools (normalised to 0 and 1) are copies. Throws Error when the file
    // no longer holds the span (it shrank since it was mapped).
    Array view(const SafetensorsEntry &entry, Pages pages = Pages::present) const;
    // One of header().entries as a fresh contiguous array read from the file, not through the
    // mapping, as SafetensorsReader::read: for a tensor converted at once, whose pages then need
    // no mapping (touching a freshly mapped page costs far more than reading it on some virtual
    // machines).
    Array read(const SafetensorsEntry &entry) const;
    // Whether `array` shares the mapping (a view, or a view of a view).
    bool holds(const Array &array) const;
    // Drops the entry's whole pages from the process (the page cache keeps them). Views of the
    // entry stay valid and read the file again; for spans no one wrote through.
    void release(const SafetensorsEntry &entry) const;

private:
    std::filesystem::path path_;
    std::shared_ptr<std::byte> bytes_; // the mapping's first byte; owns the mapping
    std::size_t size_ = 0;
    int fd_ = -1; // the mapping's, open while bytes_ lives
    SafetensorsHeader header_;
};

// Writes the arrays (any layout; written row-major) with optional metadata. Supported types:
// float32, float16, bfloat16, int32, int64, uint8, uint32, bool.
void saveSafetensors(const std::filesystem::path &path, const std::map<std::string, Array> &tensors,
                     const std::map<std::string, std::string> &metadata = {});

// The safetensors name of a type ("F32", "F16", "BF16", "I32", "I64", "U8", "U32", "BOOL").
std::string_view safetensorsDtypeName(Dtype dtype);

} // namespace vm::tensor
