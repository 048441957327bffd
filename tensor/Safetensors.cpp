#include "tensor/Safetensors.h"

#include "tensor/Ops.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace vm::tensor {
namespace {

[[noreturn]] void fail(const std::filesystem::path &path, const std::string &what)
{
    throw Error("safetensors file " + path.string() + ": " + what);
}

[[noreturn]] void failTensor(const std::filesystem::path &path, const std::string &name,
                             const std::string &what)
{
    throw Error("safetensors file " + path.string() + ": tensor \"" + name + "\": " + what);
}

// ---- a strict JSON reader for the header ------------------------------------------------------

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    std::string text;                                       // String, or the Number's literal
    std::vector<JsonValue> items;                           // Array
    std::vector<std::pair<std::string, JsonValue>> members; // Object, in order
};

class JsonReader {
public:
    JsonReader(const char *begin, const char *end, const std::filesystem::path &path)
        : p_(begin), end_(end), path_(path)
    {
    }

    JsonValue document()
    {
        JsonValue value = parseValue(0);
        skipSpace();
        if (p_ != end_)
            error("unexpected text after the header object");
        return value;
    }

private:
    [[noreturn]] void error(const std::string &what) { fail(path_, "malformed header: " + what); }

    void skipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    void expect(char c)
    {
        skipSpace();
        if (p_ == end_ || *p_ != c)
            error(std::string("expected '") + c + "'");
        ++p_;
    }

    JsonValue parseValue(int depth)
    {
        if (depth > 16)
            error("nested too deeply");
        skipSpace();
        if (p_ == end_)
            error("unexpected end");
        JsonValue value;
        const char c = *p_;
        if (c == '{') {
            value.kind = JsonValue::Kind::Object;
            ++p_;
            skipSpace();
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                return value;
            }
            for (;;) {
                skipSpace();
                std::string key = parseString();
                expect(':');
                value.members.emplace_back(std::move(key), parseValue(depth + 1));
                skipSpace();
                if (p_ != end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                expect('}');
                return value;
            }
        }
        if (c == '[') {
            value.kind = JsonValue::Kind::Array;
            ++p_;
            skipSpace();
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                return value;
            }
            for (;;) {
                value.items.push_back(parseValue(depth + 1));
                skipSpace();
                if (p_ != end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                expect(']');
                return value;
            }
        }
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            value.text = parseString();
            return value;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            value.kind = JsonValue::Kind::Number;
            const char *start = p_;
            if (*p_ == '-')
                ++p_;
            if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9'))
                error("bad number");
            while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                                  *p_ == '+' || *p_ == '-'))
                ++p_;
            value.text.assign(start, p_);
            return value;
        }
        if (literal("true")) {
            value.kind = JsonValue::Kind::Bool;
            value.text = "true";
            return value;
        }
        if (literal("false")) {
            value.kind = JsonValue::Kind::Bool;
            value.text = "false";
            return value;
        }
        if (literal("null"))
            return value;
        error("unexpected character");
    }

    bool literal(const char *word)
    {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    unsigned hex4()
    {
        if (end_ - p_ < 4)
            error("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                error("bad \\u escape");
        }
        return v;
    }

    std::string parseString()
    {
        if (p_ == end_ || *p_ != '"')
            error("expected a string");
        ++p_;
        std::string out;
        for (;;) {
            if (p_ == end_)
                error("unterminated string");
            const char c = *p_++;
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                error("control character in a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ == end_)
                error("unterminated escape");
            const char e = *p_++;
            switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                        error("lone surrogate");
                    p_ += 2;
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low >= 0xE000)
                        error("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    error("lone surrogate");
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                error("bad escape");
            }
        }
    }

    static void appendUtf8(std::string &out, unsigned cp)
    {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    const char *p_;
    const char *end_;
    const std::filesystem::path &path_;
};

bool parseUnsigned(const std::string &text, std::uint64_t &out)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
            return false;
    }
    if (text.size() > 1 && text[0] == '0')
        return false;
    out = v;
    return true;
}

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

SafetensorsHeader parseHeader(const std::filesystem::path &path, const std::byte *bytes,
                              std::uint64_t fileSize)
{
    if (fileSize < 8)
        fail(path, "the file is shorter than the 8-byte header length");
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[i]);
    if (headerLength == 0)
        fail(path, "the header length is 0");
    if (headerLength > kSafetensorsMaxHeader)
        fail(path, "the header length " + std::to_string(headerLength) + " exceeds 16 MiB");
    if (headerLength > fileSize - 8)
        fail(path, "the header length " + std::to_string(headerLength) + " passes the end of the file (" +
                       std::to_string(fileSize) + " bytes)");
    const char *text = reinterpret_cast<const char *>(bytes + 8);
    const JsonValue root = JsonReader(text, text + headerLength, path).document();
    if (root.kind != JsonValue::Kind::Object)
        fail(path, "the header is not a JSON object");

    SafetensorsHeader header;
    header.dataOffset = 8 + headerLength;
    const std::uint64_t dataSize = fileSize - header.dataOffset;
    std::set<std::string> names;
    for (const auto &[name, value] : root.members) {
        if (!names.insert(name).second)
            failTensor(path, name, "appears twice in the header");
        if (name == "__metadata__") {
            if (value.kind != JsonValue::Kind::Object)
                fail(path, "__metadata__ is not an object");
            for (const auto &[key, item] : value.members) {
                if (item.kind != JsonValue::Kind::String)
                    fail(path, "__metadata__ value \"" + key + "\" is not a string");
                header.metadata[key] = item.text;
            }
            continue;
        }
        if (value.kind != JsonValue::Kind::Object)
            failTensor(path, name, "its entry is not an object");
        const JsonValue *dtype = nullptr;
        const JsonValue *shape = nullptr;
        const JsonValue *offsets = nullptr;
        for (const auto &[key, item] : value.members) {
            const JsonValue **slot = key == "dtype"          ? &dtype
                                     : key == "shape"        ? &shape
                                     : key == "data_offsets" ? &offsets
                                                             : nullptr;
            if (!slot)
                continue;
            if (*slot)
                failTensor(path, name, "\"" + key + "\" appears twice");
            *slot = &item;
        }
        if (!dtype || !shape || !offsets)
            failTensor(path, name, "its entry lacks dtype, shape or data_offsets");
        SafetensorsEntry entry;
        entry.name = name;
        if (dtype->kind != JsonValue::Kind::String || !dtypeFromName(dtype->text, entry.dtype))
            failTensor(path, name,
                       "unknown type " + (dtype->kind == JsonValue::Kind::String
                                              ? "\"" + dtype->text + "\""
                                              : std::string("(not a string)")));
        if (shape->kind != JsonValue::Kind::Array || shape->items.size() > 32)
            failTensor(path, name, "the shape is not a list of at most 32 extents");
        std::uint64_t elements = 1;
        for (const JsonValue &extent : shape->items) {
            std::uint64_t e = 0;
            if (extent.kind != JsonValue::Kind::Number || !parseUnsigned(extent.text, e) ||
                e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                failTensor(path, name, "an extent is not a non-negative integer");
            if (__builtin_mul_overflow(elements, e, &elements))
                failTensor(path, name, "the element count overflows");
            entry.shape.push_back(static_cast<std::int64_t>(e));
        }
        if (offsets->kind != JsonValue::Kind::Array || offsets->items.size() != 2 ||
            offsets->items[0].kind != JsonValue::Kind::Number ||
            offsets->items[1].kind != JsonValue::Kind::Number ||
            !parseUnsigned(offsets->items[0].text, entry.begin) ||
            !parseUnsigned(offsets->items[1].text, entry.end))
            failTensor(path, name, "data_offsets is not a pair of non-negative integers");
        if (entry.begin > entry.end)
            failTensor(path, name,
                       "its span [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                           ") is reversed");
        if (entry.end > dataSize)
            failTensor(path, name,
                       "its span [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                           ") passes the end of the data section (" + std::to_string(dataSize) + " bytes)");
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
    for (const auto &entry : header.entries)
        if (entry.end > entry.begin)
            order.push_back(&entry);
    std::sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->begin < b->begin; });
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i]->begin < order[i - 1]->end)
            failTensor(path, order[i]->name, "its span overlaps tensor \"" + order[i - 1]->name + "\"");
    return header;
}

struct Mapping {
    void *address = nullptr;
    std::size_t size = 0;
    ~Mapping()
    {
        if (address)
            munmap(address, size);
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
    auto mapping = std::make_shared<Mapping>();
    mapping->size = static_cast<std::size_t>(info.st_size);
    if (mapping->size == 0) {
        ::close(fd);
        fail(path, "the file is empty");
    }
    // Private and writable: arrays may be written through, but the file never changes.
    void *address = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED)
        fail(path, std::string("cannot map: ") + std::strerror(errno));
    mapping->address = address;
    return mapping;
}

std::string jsonEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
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
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]);
    // parseHeader repeats these checks; they bound the read below.
    if (headerLength == 0 || headerLength > kSafetensorsMaxHeader || headerLength > fileSize - 8)
        return parseHeader(path, head.data(), std::min<std::uint64_t>(fileSize, 8));
    head.resize(static_cast<std::size_t>(8 + headerLength));
    in.read(reinterpret_cast<char *>(head.data() + 8), static_cast<std::streamsize>(headerLength));
    if (!in)
        fail(path, "cannot read the header");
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
        const bool aligned = reinterpret_cast<std::uintptr_t>(data) % size == 0;
        Array array;
        if (entry.dtype == Dtype::Bool) {
            // Bytes other than 0 and 1 are not valid bools: normalise them in a copy.
            array = Array::empty(entry.shape, Dtype::Bool);
            auto *out = static_cast<std::uint8_t *>(array.rawMutableData());
            for (std::uint64_t i = 0; i < entry.end - entry.begin; ++i)
                out[i] = static_cast<std::uint8_t>(data[i]) != 0;
        } else if (aligned) {
            array = Array::wrap(std::shared_ptr<std::byte>(mapping, data), entry.shape, entry.dtype);
        } else {
            array = Array::empty(entry.shape, entry.dtype);
            if (entry.end > entry.begin)
                std::memcpy(array.rawMutableData(), data, static_cast<std::size_t>(entry.end - entry.begin));
        }
        file.tensors.emplace(entry.name, std::move(array));
    }
    return file;
}

void saveSafetensors(const std::filesystem::path &path, const std::map<std::string, Array> &tensors,
                     const std::map<std::string, std::string> &metadata)
{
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
    std::uint64_t length = header.size();
    char lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.write(lengthBytes, 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const Array &array : data)
        out.write(static_cast<const char *>(array.rawData()), static_cast<std::streamsize>(array.nbytes()));
    out.flush();
    if (!out)
        throw Error("safetensors file " + path.string() + ": write failed");
}

} // namespace vm::tensor
