/*
 * Turns safetensors files into arrays and writes arrays back out. The ways in all go through
 * parseHeader, which checks the length prefix, the JSON and each span against the file size before
 * an array is made; the data is then viewed in a private mapping, copied from it, or read through
 * a descriptor. An entry handed to view, read or release must come from the same object's header,
 * because its offsets are added to that header's dataOffset as they stand. Views share ownership
 * of the mapping, so the file stays mapped until the last owner is gone. Saving lays out all
 * offsets first and then writes prefix, header and data in one pass.
 */
#include "tensor/Safetensors.h"

#include "tensor/MappedFiles.h"
#include "tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

namespace vm::tensor {
namespace {

// Insertion-ordered, so that entries keep the header's order.
using Json = nlohmann::ordered_json;

// Being noreturn lets parseJson end in a call to it without returning a value, and lets the checks
// in parseHeader stand as plain guards: nothing after a failed one runs.
[[noreturn]] void fail(const std::filesystem::path &path, const std::string &what)
{
    throw Error("safetensors file " + path.string() + ": " + what);
}

// For faults that belong to one entry; faults of the file as a whole go through fail.
[[noreturn]] void failTensor(const std::filesystem::path &path, const std::string &name,
                             const std::string &what)
{
    throw Error("safetensors file " + path.string() + ": tensor \"" + name + "\": " + what);
}

// Writes `out` only on success, so after a false the caller's variable keeps its earlier value.
bool asUnsigned(const Json &value, std::uint64_t &out)
{
    // Negative, fractional and out-of-range numbers parse as other number kinds: all refused.
    if (!value.is_number_unsigned())
        return false;
    out = value.get<std::uint64_t>();
    return true;
}

// Parses the header strictly: duplicate names would otherwise let a later entry silently replace
// an earlier one, so they are refused while parsing, as is nesting deeper than a header needs.
Json parseJson(const std::filesystem::path &path, const char *begin, const char *end)
{
    // The callback sees single events, not the finished tree, so it keeps its own stack.
    // keys.size() is the number of open objects and arrays: a key met at size 1 is a top-level
    // name, and one met at size 2 is a field of the entry held in `tensor`.
    std::vector<std::set<std::string>> keys; // one set per open object
    std::string tensor;                      // the top-level entry being parsed
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // The outermost value has depth 0, so 16 further levels may open inside it and the
            // next one is refused. The test runs as a level opens, before its contents are parsed.
            if (depth > 16)
                fail(path, "malformed header: nested too deeply");
            keys.emplace_back(); // arrays hold no keys, but keep the stack in step with the depth
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            keys.pop_back();
            break;
        case Json::parse_event_t::key: {
            const std::string key = parsed.get<std::string>();
            // The insertion both records the key and reports whether it was new, in `second`.
            const bool repeated = !keys.back().insert(key).second;
            // For {"w": {"dtype": "F32", "dtype": "I32"}} the name w is noted at size 1; the
            // second dtype arrives at size 2, is already in the set, and the error names w. Within
            // an entry only the three fields that parseHeader reads are tested this way.
            if (keys.size() == 1) {
                tensor = key;
                if (repeated)
                    failTensor(path, key, "appears twice in the header");
            } else if (keys.size() == 2 && repeated && tensor != "__metadata__" &&
                       (key == "dtype" || key == "shape" || key == "data_offsets")) {
                failTensor(path, tensor, "\"" + key + "\" appears twice");
            }
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        // True keeps the parsed value in the tree; false would drop it from the result.
        return true;
    };
    // The parser must use up the whole range: after the closing brace only whitespace is accepted,
    // which is what lets saveSafetensors pad the header with spaces. The library's exceptions are
    // turned into Error here, so callers meet a single kind.
    try {
        return Json::parse(begin, end, check);
    } catch (const Json::exception &error) {
        fail(path, std::string("malformed header: ") + error.what());
    }
}

// A name missing from the table gives false and leaves `dtype` untouched. The table must list the
// same pairs as safetensorsDtypeName, or a type could be written and then not read back.
bool dtypeFromName(const std::string &name, Dtype &dtype)
{
    static const std::pair<const char *, Dtype> table[] = {
        {"F32", Dtype::Float32}, {"F16", Dtype::Float16}, {"BF16", Dtype::BFloat16}, {"I32", Dtype::Int32},
        {"I64", Dtype::Int64},   {"U8", Dtype::UInt8},    {"U32", Dtype::UInt32},    {"BOOL", Dtype::Bool},
    };
    for (const auto &[text, value] : table)
        if (name == text) {
            dtype = value;
            return true;
        }
    return false;
}

// `bytes` has to hold the prefix and the header, not the data section, which is judged by
// `fileSize` alone. This lets readSafetensorsHeader pass a short buffer while the mapped callers
// pass the whole file.
SafetensorsHeader parseHeader(const std::filesystem::path &path, const std::byte *bytes,
                              std::uint64_t fileSize)
{
    // Comes first because the loop below reads 8 bytes and `fileSize - 8` would wrap around for a
    // smaller file.
    if (fileSize < 8)
        fail(path, "the file is shorter than the 8-byte header length");
    // The prefix is little-endian, so the loop starts at the highest byte and shifts. The bytes 10
    // 01 00 00 00 00 00 00 (hex) give 0 down to index 2, then 1, then (1 << 8) | 0x10 = 272.
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[i]);
    if (headerLength == 0)
        fail(path, "the header length is 0");
    if (headerLength > kSafetensorsMaxHeader)
        fail(path, "the header length " + std::to_string(headerLength) + " exceeds 16 MiB");
    // Once the length is at most fileSize - 8, dataOffset cannot exceed the file size and the
    // subtraction for dataSize cannot wrap.
    if (headerLength > fileSize - 8)
        fail(path, "the header length " + std::to_string(headerLength) + " passes the end of the file (" +
                       std::to_string(fileSize) + " bytes)");
    const char *text = reinterpret_cast<const char *>(bytes + 8);
    const Json root = parseJson(path, text, text + headerLength);
    if (!root.is_object())
        fail(path, "the header is not a JSON object");

    SafetensorsHeader header;
    header.dataOffset = 8 + headerLength;
    const std::uint64_t dataSize = fileSize - header.dataOffset;
    for (const auto &[name, value] : root.items()) {
        if (name == "__metadata__") {
            if (!value.is_object())
                fail(path, "__metadata__ is not an object");
            for (const auto &[key, item] : value.items()) {
                if (!item.is_string())
                    fail(path, "__metadata__ value \"" + key + "\" is not a string");
                header.metadata[key] = item.get<std::string>();
            }
            continue;
        }
        // Fetching a Json value as the wrong kind throws the library's own exception, and
        // parseJson's handler no longer covers this code. So each kind is tested before its value
        // is taken, which keeps every refusal here an Error that names the tensor.
        if (!value.is_object())
            failTensor(path, name, "its entry is not an object");
        if (!value.contains("dtype") || !value.contains("shape") || !value.contains("data_offsets"))
            failTensor(path, name, "its entry lacks dtype, shape or data_offsets");
        const Json &dtype = value.at("dtype");
        const Json &shape = value.at("shape");
        const Json &offsets = value.at("data_offsets");
        SafetensorsEntry entry;
        entry.name = name;
        if (!dtype.is_string() || !dtypeFromName(dtype.get<std::string>(), entry.dtype))
            failTensor(path, name,
                       "unknown type " + (dtype.is_string() ? "\"" + dtype.get<std::string>() + "\""
                                                            : std::string("(not a string)")));
        if (!shape.is_array() || shape.size() > 32)
            failTensor(path, name, "the shape is not a list of at most 32 extents");
        // The element count, and the extents' product with every 0 counted as 1 (what the strides
        // multiply), must both fit.
        std::uint64_t elements = 1;
        // The shape [0, 2^40, 2^40] shows why both products are kept: `elements` is 0 from the
        // first extent on and can't overflow, while `span` reaches 2^40 and then overflows at
        // 2^80, so the shape is refused.
        std::uint64_t span = 1;
        constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        for (const Json &extent : shape) {
            std::uint64_t e = 0;
            // Extents are stored as int64, so a number that fits uint64 but not int64 must be
            // refused before the cast below would turn it negative.
            if (!asUnsigned(extent, e) || e > kLimit)
                failTensor(path, name, "an extent is not a non-negative integer");
            if (__builtin_mul_overflow(elements, e, &elements) ||
                __builtin_mul_overflow(span, std::max<std::uint64_t>(e, 1), &span) || span > kLimit)
                failTensor(path, name, "the element count overflows");
            entry.shape.push_back(static_cast<std::int64_t>(e));
        }
        if (!offsets.is_array() || offsets.size() != 2 || !asUnsigned(offsets[0], entry.begin) ||
            !asUnsigned(offsets[1], entry.end))
            failTensor(path, name, "data_offsets is not a pair of non-negative integers");
        // Must precede the size comparison below, where the unsigned `end - begin` would wrap for
        // a reversed span.
        if (entry.begin > entry.end)
            failTensor(path, name,
                       "its span [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                           ") is reversed");
        // Spans count from the start of the data section, not of the file. With a 92-byte header
        // in a 200-byte file, data starts at 100 and no span may end past 100.
        if (entry.end > dataSize)
            failTensor(path, name,
                       "its span [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                           ") passes the end of the data section (" + std::to_string(dataSize) + " bytes)");
        // The span has to match exactly, not just be large enough: shape [2, 3] of F16 needs 6 × 2
        // = 12 bytes, so [0, 12) passes and [0, 16) is refused. An empty shape counts as one
        // element, and an extent of 0 requires an empty span.
        std::uint64_t bytesNeeded = 0;
        if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(itemSize(entry.dtype)),
                                   &bytesNeeded) ||
            bytesNeeded != entry.end - entry.begin)
            failTensor(path, name,
                       "shape " + shapeString(entry.shape) + " of " +
                           safetensorsDtypeName(entry.dtype).data() + " does not match its span of " +
                           std::to_string(entry.end - entry.begin) + " bytes");
        header.entries.push_back(std::move(entry));
    }
    // Spans must not overlap (empty spans overlap nothing).
    std::vector<const SafetensorsEntry *> order;
    // The pointers stay valid because `header.entries` is complete by now and no longer grows.
    for (const auto &entry : header.entries)
        if (entry.end > entry.begin)
            order.push_back(&entry);
    std::sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->begin < b->begin; });
    // After sorting by start, comparing neighbours is enough: if each span starts at or after the
    // end of the one before, ends rise too and no later span can reach back. [0, 8) and [8, 16)
    // pass; [0, 8) and [4, 12) do not.
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i]->begin < order[i - 1]->end)
            failTensor(path, order[i]->name, "its span overlaps tensor \"" + order[i - 1]->name + "\"");
    return header;
}

// One entry of an open file as a fresh contiguous array, with ordinary reads.
Array readEntry(int fd, const std::filesystem::path &path, const SafetensorsHeader &header,
                const SafetensorsEntry &entry)
{
    // The array is sized by shape and type, the read below by the span. parseHeader has made the
    // two equal, so the read fills the array exactly.
    Array array = Array::empty(entry.shape, entry.dtype);
    auto *out = static_cast<char *>(array.rawMutableData());
    const std::uint64_t size = entry.end - entry.begin;
    if (detail::readAt(fd, out, static_cast<std::size_t>(size), header.dataOffset + entry.begin) < size)
        failTensor(path, entry.name,
                   errno != 0 ? std::string("cannot read: ") + std::strerror(errno)
                              : std::string("the file ends inside its span"));
    // A byte of 7 becomes 1. Changing the bytes in place is fine here because the array was just
    // created and nothing else refers to it.
    if (entry.dtype == Dtype::Bool) {
        auto *bytes = reinterpret_cast<std::uint8_t *>(out);
        for (std::uint64_t i = 0; i < size; ++i)
            bytes[i] = bytes[i] != 0;
    }
    return array;
}

// The file stays open while it is mapped: a reorder reads weights through it (copyMappedBytes)
// rather than through the mapping.
struct Mapping {
    void *address = nullptr;
    std::size_t size = 0;
    int descriptor = -1;
    ~Mapping()
    {
        // The registration goes before the pages do, so the registry does not list a range whose
        // address the system may already have given to another mapping. The descriptor, which was
        // registered with the range, is closed last. A null address means mapFile failed before
        // mapping, and then only the descriptor is released.
        if (address) {
            detail::unregisterMappedFile(address);
            munmap(address, size);
        }
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

std::shared_ptr<Mapping> mapFile(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(path, "not a regular file");
    }
    // From here on the Mapping owns `fd`, so the failures below release it through the destructor.
    // Before this point it has to be closed by hand.
    auto mapping = std::make_shared<Mapping>();
    mapping->descriptor = fd;
    mapping->size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of 0, so an empty file is reported here in clearer words.
    if (mapping->size == 0)
        fail(path, "the file is empty");
    // Private and writable: arrays may be written through, but the file never changes.
    void *address = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    // MAP_FAILED is not null, so the address is stored only after this test; otherwise the
    // destructor would try to unmap it.
    if (address == MAP_FAILED)
        fail(path, std::string("cannot map: ") + std::strerror(errno));
    mapping->address = address;
    detail::registerMappedFile(address, mapping->size, fd);
    return mapping;
}

std::string jsonEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the
        // 0x20 test below; as unsigned it does not.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            // The escape is six characters plus the terminator, so 8 bytes are enough.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

// The views cover string literals, so they outlive any caller and are null-terminated. parseHeader
// relies on the latter when it appends data() to a message.
std::string_view safetensorsDtypeName(Dtype dtype)
{
    switch (dtype) {
    case Dtype::Float32:
        return "F32";
    case Dtype::Float16:
        return "F16";
    case Dtype::BFloat16:
        return "BF16";
    case Dtype::Int32:
        return "I32";
    case Dtype::Int64:
        return "I64";
    case Dtype::UInt8:
        return "U8";
    case Dtype::UInt32:
        return "U32";
    case Dtype::Bool:
        return "BOOL";
    }
    return "?";
}

SafetensorsHeader readSafetensorsHeader(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, "cannot open");
    in.seekg(0, std::ios::end);
    const auto fileSize = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    std::vector<std::byte> head(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 8)));
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    if (fileSize < 8)
        fail(path, "the file is shorter than the 8-byte header length");
    // Decoded here too because the size of the next read depends on it. An unusable length goes to
    // parseHeader with just these 8 bytes and a size of 8, where it has to throw: 0 is refused,
    // and anything larger exceeds the 0 bytes left after the prefix.
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]);
    // parseHeader repeats these checks; they bound the read below.
    if (headerLength == 0 || headerLength > kSafetensorsMaxHeader || headerLength > fileSize - 8)
        return parseHeader(path, head.data(), std::min<std::uint64_t>(fileSize, 8));
    // Reached only with a length from 1 byte to 16 MiB that fits in the file, so a wrong prefix
    // cannot cause a huge allocation.
    head.resize(static_cast<std::size_t>(8 + headerLength));
    in.read(reinterpret_cast<char *>(head.data() + 8), static_cast<std::streamsize>(headerLength));
    if (!in)
        fail(path, "cannot read the header");
    // The full file size is passed although the buffer ends with the header, so the spans are
    // still checked against the real data section.
    return parseHeader(path, head.data(), fileSize);
}

SafetensorsFile loadSafetensors(const std::filesystem::path &path)
{
    auto mapping = mapFile(path);
    auto *bytes = static_cast<std::byte *>(mapping->address);
    const SafetensorsHeader header = parseHeader(path, bytes, mapping->size);
    SafetensorsFile file;
    file.metadata = header.metadata;
    for (const SafetensorsEntry &entry : header.entries) {
        std::byte *data = bytes + header.dataOffset + entry.begin;
        const std::size_t size = itemSize(entry.dtype);
        // The mapping starts on a page boundary, so an address is aligned exactly when its file
        // offset is. At file offset 108 an F32 tensor can be viewed (108 % 4 = 0), while an I64
        // tensor is copied (108 % 8 = 4).
        const bool aligned = reinterpret_cast<std::uintptr_t>(data) % size == 0;
        Array array;
        if (entry.dtype == Dtype::Bool) {
            // Bytes other than 0 and 1 are not valid bools: normalise them in a copy.
            array = Array::empty(entry.shape, Dtype::Bool);
            auto *out = static_cast<std::uint8_t *>(array.rawMutableData());
            for (std::uint64_t i = 0; i < entry.end - entry.begin; ++i)
                out[i] = static_cast<std::uint8_t>(data[i]) != 0;
        } else if (aligned) {
            // This shared_ptr points at the tensor's first byte but counts as an owner of the
            // Mapping. The local `mapping` can therefore go away on return without unmapping what
            // the arrays use.
            array = Array::wrap(std::shared_ptr<std::byte>(mapping, data), entry.shape, entry.dtype);
        } else {
            array = Array::empty(entry.shape, entry.dtype);
            if (entry.end > entry.begin)
                std::memcpy(array.rawMutableData(), data, static_cast<std::size_t>(entry.end - entry.begin));
        }
        // emplace would ignore a name already present, but parseJson has refused repeated names,
        // so no tensor is lost.
        file.tensors.emplace(entry.name, std::move(array));
    }
    return file;
}

SafetensorsReader::SafetensorsReader(const std::filesystem::path &path) : path_(path)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    // A constructor that throws does not run its class's destructor, so the descriptor is closed
    // by hand before the exception goes on.
    try {
        struct stat info {};
        if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))
            fail(path, "not a regular file");
        header_ = readSafetensorsHeader(path);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

SafetensorsReader::~SafetensorsReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Array SafetensorsReader::read(const SafetensorsEntry &entry) const
{
    return readEntry(fd_, path_, header_, entry);
}

namespace {

// A page size is a power of two, which the masks in populate and release depend on.
const std::uintptr_t kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

// Makes [begin, end) of a private file mapping present without writing (which would copy every
// page). Fails where the file no longer reaches, instead of a later access raising SIGBUS.
bool populate(const std::byte *begin, const std::byte *end)
{
    // madvise wants its start on a page boundary, so the start is rounded down and takes in the
    // bytes before it: with 4096-byte pages, 5000 becomes 4096. The end needs no rounding.
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end);
    if (last <= first)
        return true;
    for (;;) {
        if (madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_READ) == 0)
            return true;
        if (errno == EINTR)
            continue;
        // Kernels before 5.14 lack the advice: touching the pages is then the only way, and a
        // file that shrank under the mapping cannot be told apart from one that did not.
        if (errno == EINVAL)
            return true;
        // The remaining errors mean that pages could not be brought in; both callers turn this
        // into an Error.
        return false;
    }
}

} // namespace

SafetensorsMapping::SafetensorsMapping(const std::filesystem::path &path) : path_(path)
{
    std::shared_ptr<Mapping> mapping = mapFile(path);
    size_ = mapping->size;
    // The mapping's own descriptor, open while the mapping lives: it notices a file cut short in
    // place (the mapping's last page reads as zeros past the new end rather than faulting).
    fd_ = mapping->descriptor;
    bytes_ = std::shared_ptr<std::byte>(mapping, static_cast<std::byte *>(mapping->address));
    // The header's length is unknown until its first bytes are read, so the longest header allowed
    // is made present, or the whole file if that is shorter.
    const std::uint64_t prefix = std::min<std::uint64_t>(size_, 8 + kSafetensorsMaxHeader);
    if (!populate(bytes_.get(), bytes_.get() + prefix))
        fail(path, "the file shrank while it was read");
    header_ = parseHeader(path, bytes_.get(), size_);
}

// Nothing to close here: `fd_` belongs to the Mapping that `bytes_` owns, and views may still be
// keeping it open.
SafetensorsMapping::~SafetensorsMapping() = default;

Array SafetensorsMapping::view(const SafetensorsEntry &entry, Pages pages) const
{
    std::byte *data = bytes_.get() + header_.dataOffset + entry.begin;
    const std::size_t size = static_cast<std::size_t>(entry.end - entry.begin);
    // The size is asked for after the pages are brought in, so a file cut short during that step
    // is noticed too. The comparison uses the position in the file, which is dataOffset plus the
    // entry's end.
    struct stat info {};
    if ((pages == Pages::present && !populate(data, data + size)) || fstat(fd_, &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) < header_.dataOffset + entry.end)
        failTensor(path_, entry.name, "the file ends inside its span");
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % itemSize(entry.dtype) == 0;
    if (entry.dtype == Dtype::Bool) {
        // Bytes other than 0 and 1 are not valid bools: normalise them in a copy.
        Array array = Array::empty(entry.shape, Dtype::Bool);
        auto *out = static_cast<std::uint8_t *>(array.rawMutableData());
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<std::uint8_t>(data[i]) != 0;
        return array;
    }
    // The view takes its ownership from `bytes_`, which is also what lets holds recognise it
    // later.
    if (aligned)
        return Array::wrap(std::shared_ptr<std::byte>(bytes_, data), entry.shape, entry.dtype);
    Array array = Array::empty(entry.shape, entry.dtype);
    if (size > 0)
        std::memcpy(array.rawMutableData(), data, size);
    return array;
}

Array SafetensorsMapping::read(const SafetensorsEntry &entry) const
{
    return readEntry(fd_, path_, header_, entry);
}

bool SafetensorsMapping::holds(const Array &array) const
{
    // When neither pointer orders before the other by owner, both share one owner. Addresses would
    // not do, since a view points into the middle of the mapping. Copies made by view or read have
    // storage of their own and give false.
    return array.valid() && !array.storage().owner_before(bytes_) && !bytes_.owner_before(array.storage());
}

void SafetensorsMapping::release(const SafetensorsEntry &entry) const
{
    // Whole pages only: a page shared with a neighbouring tensor may back a view still in use.
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes_.get() + header_.dataOffset + entry.begin);
    const auto end = reinterpret_cast<std::uintptr_t>(bytes_.get() + header_.dataOffset + entry.end);
    // The start is rounded up and the end down. With 4096-byte pages, [5000, 13000) drops only
    // [8192, 12288).
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = end & ~(kPage - 1);
    // A span inside one page gives a `last` below `first`, and the unsigned length would wrap.
    // Dropping pages of a private mapping also discards anything written to them, since the next
    // access takes the file's bytes.
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

void saveSafetensors(const std::filesystem::path &path, const std::map<std::string, Array> &tensors,
                     const std::map<std::string, std::string> &metadata)
{
    // The whole header is built before the file is opened, because it must hold every offset. It
    // also means that a refused name or a null array leaves an existing file untouched.
    std::string header = "{";
    bool first = true;
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        bool firstKey = true;
        for (const auto &[key, value] : metadata) {
            header += (firstKey ? "\"" : ",\"") + jsonEscape(key) + "\":\"" + jsonEscape(value) + "\"";
            firstKey = false;
        }
        header += "}";
        first = false;
    }
    // Keeps the row-major arrays in the order in which offsets are handed out; the write loop at
    // the end depends on the two orders being the same.
    std::vector<Array> data;
    std::uint64_t offset = 0;
    for (const auto &[name, array] : tensors) {
        if (name == "__metadata__")
            throw Error("safetensors file " + path.string() + ": \"__metadata__\" cannot name a tensor");
        if (!array.valid())
            throw Error("safetensors file " + path.string() + ": tensor \"" + name + "\" is a null array");
        Array contiguousArray = contiguous(array);
        std::string shape;
        for (std::size_t i = 0; i < array.shape().size(); ++i) {
            if (i)
                shape.push_back(',');
            shape.append(std::to_string(array.shape()[i]));
        }
        const std::uint64_t size = static_cast<std::uint64_t>(array.nbytes());
        // Spans follow each other without gaps, in the map's name order. A first F32 tensor of
        // shape [2, 3] gets [0, 24], and the next one starts at 24.
        header += std::string(first ? "" : ",") + "\"" + jsonEscape(name) + "\":{\"dtype\":\"" +
                  std::string(safetensorsDtypeName(array.dtype())) + "\",\"shape\":[" + shape +
                  "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + size) +
                  "]}";
        offset += size;
        first = false;
        data.push_back(std::move(contiguousArray));
    }
    header += "}";
    // Pad so the data section starts 8-byte aligned, which keeps every tensor aligned when mapped.
    while ((8 + header.size()) % 8 != 0)
        header.push_back(' ');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw Error("safetensors file " + path.string() + ": cannot create");
    // The length includes the padding, so data begins right after it: a 61-character header is
    // padded to 64, and the data section starts at byte 72.
    std::uint64_t length = header.size();
    char lengthBytes[8];
    // Shifting writes the lowest byte first whatever the machine's own byte order is.
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.write(lengthBytes, 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const Array &array : data)
        out.write(static_cast<const char *>(array.rawData()), static_cast<std::streamsize>(array.nbytes()));
    // A stream stays failed after its first error, so one test covers all the writes. Flushing
    // first brings out errors in data that was still buffered.
    out.flush();
    if (!out)
        throw Error("safetensors file " + path.string() + ": write failed");
}

} // namespace vm::tensor
