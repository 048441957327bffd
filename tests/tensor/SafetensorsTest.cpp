/*
 * Exercises saving, loading and mapping of safetensors files, using real temporary files on disk.
 * Valid files come from `saveSafetensors`; damaged or oddly aligned ones are put together by hand
 * as an 8-byte length, a JSON header and raw data, then written with `writeFile`. The same tensors
 * are read through `loadSafetensors`, `SafetensorsReader` and `SafetensorsMapping`, and the
 * results are compared bit for bit with `sameBytes`. Several tests depend on order: a reader or
 * mapping is opened while the file is whole, and the file is then cut, replaced or written through
 * a view to see what the open object does.
 */
#include "TestSupport.h"

#include "tensor/MappedFiles.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"
#include "tensor/Safetensors.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

using namespace vm::tensor;

namespace {

// The result is a copy of the path, so it does not keep the directory alive: the `QTemporaryDir`
// deletes its contents when destroyed and must outlive the use of the path.
std::filesystem::path dirPath(const QTemporaryDir &dir)
{
    return std::filesystem::path(dir.path().toStdString());
}

std::string readFile(const std::filesystem::path &path)
{
    // Binary mode keeps line-ending bytes as they are on platforms that translate text, which the
    // byte comparisons rely on.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path &path, const std::string &bytes)
{
    // Truncation matters because tests write several files in turn to one path; a longer earlier
    // file would otherwise leave its tail behind. The stream closes on return, so the bytes can be
    // read by the next statement.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string lengthPrefix(std::uint64_t n)
{
    // The format starts with the header length as a 64-bit little-endian number. Shifting by 8 * i
    // puts the low byte first whatever the host's byte order: 300 (0x12c) gives 2c 01 and six zero
    // bytes.
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return bytes;
}

// A file with the given header text and `dataBytes` bytes of data.
std::string fileWith(const std::string &header, std::size_t dataBytes)
{
    // The length prefix is taken from the header text, so it agrees with it; cases that need a
    // wrong length call `lengthPrefix` directly. `dataBytes` need not match the spans in the
    // header, which is how spans past the end are made.
    return lengthPrefix(header.size()) + header + std::string(dataBytes, '\x01');
}

// `attempt` must throw an Error that names the tensor "a".
template <class F> void expectRefusalNamingA(F attempt)
{
    // The search includes the quotation marks, so a letter a elsewhere in the message does not
    // count. An exception of another type is not caught here and fails the calling test.
    try {
        attempt();
        ADD_FAILURE() << "a span past the end of the file was read";
    } catch (const Error &error) {
        EXPECT_NE(std::string(error.what()).find("\"a\""), std::string::npos) << error.what();
    }
}

// Comparing bytes rather than values lets NaNs match themselves and tells -0 from 0. Strided views
// are first laid out in row-major order, because `memcmp` walks memory and knows nothing of
// strides. Type and shape are compared first, so the byte count of `a` also holds for `b` when
// `memcmp` runs.
bool sameBytes(const Array &a, const Array &b)
{
    const Array ca = contiguous(a), cb = contiguous(b);
    return ca.dtype() == cb.dtype() && ca.shape() == cb.shape() &&
           std::memcmp(ca.rawData(), cb.rawData(), static_cast<std::size_t>(ca.nbytes())) == 0;
}

} // namespace

TEST(Safetensors, WriteThenReadIsBitExactForEveryType)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = dirPath(dir) / "model.safetensors";
    random::seed(5);
    const Array noise = random::normal({3, 5, 7});
    // The halves are given as raw bits, since a NaN payload could not be written as a float
    // literal and could be lost in a conversion.
    std::vector<std::uint16_t> halfBits = {0x7e01, 0xfc00, 0x0001,
                                           0x8000, 0x7bff, 0x3c00}; // NaN payload kept
    // Beyond the element types, the entries cover a scalar, a shape with no elements, a view whose
    // memory order differs from its logical order, and a name that JSON has to escape.
    std::map<std::string, Array> tensors = {
        {"unet.conv_in.weight", noise},
        {"half", Array::fromData(reinterpret_cast<const Half *>(halfBits.data()), {2, 3})},
        {"brain", noise.astype(Dtype::BFloat16)},
        {"ids", Array::fromVector<std::int32_t>({-5, 0, 2147483647}, {3})},
        {"position_ids", reshape(arange(77, Dtype::Int64), {1, 77})},
        {"bytes", Array::fromVector<std::uint8_t>({0, 128, 255}, {3})},
        {"packed", Array::fromVector<std::uint32_t>({0xdeadbeef, 1}, {1, 2})},
        {"flags", Array::fromVector<bool>({true, false, true}, {3})},
        {"scalar", Array::scalar(2.5)},
        {"empty", Array::zeros({0, 4})},
        {"transposed view", transpose(noise, {2, 0, 1})},
        {"quote\"and\\slash", Array::ones({2})},
    };
    // The line break in the metadata value must be escaped in the header and restored on reading.
    saveSafetensors(path, tensors, {{"format", "pt"}, {"note", "line\nbreak"}});
    const SafetensorsFile file = loadSafetensors(path);
    EXPECT_EQ(file.metadata, (std::map<std::string, std::string>{{"format", "pt"}, {"note", "line\nbreak"}}));
    // Equal counts here, together with finding each saved name in the loop, mean that no extra
    // tensor appears. The loop then uses `at` after an `ASSERT`, so a missing name stops the test
    // with a message.
    ASSERT_EQ(file.tensors.size(), tensors.size());
    for (const auto &[name, array] : tensors) {
        ASSERT_TRUE(file.tensors.count(name)) << name;
        EXPECT_TRUE(sameBytes(file.tensors.at(name), array)) << name;
    }
    // The header alone, in file order, with spans that tile the data section.
    const SafetensorsHeader header = readSafetensorsHeader(path);
    EXPECT_EQ(header.entries.size(), tensors.size());
    // With the data section at a multiple of 8, a span whose offset suits its type is also aligned
    // in the file, even for 64-bit elements.
    EXPECT_EQ(header.dataOffset % 8, 0u);
    // Mapped arrays can be written without touching the file.
    const std::string before = readFile(path);
    // The write goes through the loaded array, and the whole file is then compared with the bytes
    // read before it.
    Array mapped = file.tensors.at("unet.conv_in.weight");
    mapped.mutableData<float>()[0] = 1234.0f;
    EXPECT_EQ(readFile(path), before);
}

TEST(Safetensors, MisalignedSpansAreCopiedAndBoolBytesNormalised)
{
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "odd.safetensors";
    // A 2-byte tensor first leaves the float tensor at an odd-ish offset.
    const std::string header =
        R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"F32","shape":[2],"data_offsets":[2,10]},"c":{"dtype":"BOOL","shape":[2],"data_offsets":[10,12]}})";
    // The data follows the header's spans: 2 bytes for "a", 8 for "b" from offset 2, and 2 for "c"
    // from offset 10, 12 in total. The header is not padded, so its length also affects where "b"
    // lands in the file.
    std::string data = {'\x07', '\x08'};
    const float values[2] = {1.5f, -2.0f};
    data.append(reinterpret_cast<const char *>(values), 8);
    // The explicit length is needed because the literal begins with a zero byte, which would end
    // it as a C string. The byte 5 is neither 0 nor 1 and must still read as true.
    data.append("\x00\x05", 2);
    writeFile(path, lengthPrefix(header.size()) + header + data);
    const SafetensorsFile file = loadSafetensors(path);
    EXPECT_EQ(file.tensors.at("a").toVector<std::uint8_t>(), (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(file.tensors.at("b").toVector<float>(), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(file.tensors.at("c").toVector<bool>(), (std::vector<bool>{false, true}));
}

TEST(Safetensors, MalformedFilesAreClearErrors)
{
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "bad.safetensors";
    // Four 4-byte elements fill the 16-byte span exactly, so a case built on this header fails for
    // the fault it adds and not for the header itself.
    const std::string good = R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
    struct Case {
        const char *what;
        std::string bytes;
        const char *expected; // part of the message
    };
    // Some numbers are picked to catch wrapped arithmetic. An extent of 2^61 times 8 bytes is
    // 2^64, which wraps to 0 and would then match the span [0,0]. Likewise 2^32 * 2^32 elements
    // wrap to 0. The shape [0, 2^40, 2^40] has no elements, yet its strides need 2^80. The file
    // with the oversized header length is also far shorter than that length, so the 16 MiB limit
    // has to be reported ahead of the end-of-file check.
    const std::vector<Case> cases = {
        {"short file", std::string("\x05\x00\x00", 3), "shorter than"},
        {"header length 0", lengthPrefix(0) + good, "header length is 0"},
        {"header length over 16 MiB", lengthPrefix((16u << 20) + 1) + good, "exceeds 16 MiB"},
        {"header past the end", lengthPrefix(good.size() + 100) + good, "passes the end of the file"},
        {"span past the end", fileWith(good, 12), "passes the end of the data section"},
        {"shape and type disagree with the span",
         fileWith(R"({"w":{"dtype":"F16","shape":[2,2],"data_offsets":[0,16]}})", 16),
         "does not match its span"},
        {"unknown type", fileWith(R"({"w":{"dtype":"F64","shape":[2],"data_offsets":[0,16]}})", 16),
         "unknown type \"F64\""},
        {"overlapping spans",
         fileWith(
             R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
             16),
         "overlaps tensor"},
        {"element count overflow",
         fileWith(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 16),
         "overflows"},
        {"zero extent beside extents whose strides overflow",
         fileWith(R"({"a":{"dtype":"F32","shape":[0,1099511627776,1099511627776],"data_offsets":[0,0]}})",
                  16),
         "overflows"},
        {"repeated field",
         fileWith(R"({"w":{"dtype":"F32","dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 16),
         "\"dtype\" appears twice"},
        {"fractional extent", fileWith(R"({"w":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", 16),
         "non-negative"},
        {"nested too deeply", fileWith(R"({"__metadata__":{"a":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]}})", 16),
         "nested too deeply"},
        {"byte count overflow",
         fileWith(R"({"w":{"dtype":"I64","shape":[2305843009213693952],"data_offsets":[0,0]}})", 16),
         "does not match its span"},
        {"offset beyond 64 bits",
         fileWith(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,99999999999999999999]}})", 16),
         "data_offsets"},
        {"negative extent", fileWith(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 16),
         "non-negative"},
        {"reversed span", fileWith(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 16),
         "reversed"},
        {"repeated name",
         fileWith(
             R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"w":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
             16),
         "appears twice"},
        {"missing field", fileWith(R"({"w":{"dtype":"F32","shape":[2]}})", 16), "lacks"},
        {"not JSON", fileWith(R"({"w":{"dtype":"F32",)", 16), "malformed header"},
        {"trailing text", fileWith(good + "x", 16), "malformed header"},
        {"not an object", fileWith("[1,2]", 16), "not a JSON object"},
        {"metadata not strings", fileWith(R"({"__metadata__":{"a":1}})", 0), "not a string"},
    };
    // Each message must hold both the file's path and the text for its own fault, so a file
    // refused for a different reason fails the case. Failures are non-fatal and carry `what`, so
    // the remaining cases still run.
    for (const Case &c : cases) {
        writeFile(path, c.bytes);
        try {
            loadSafetensors(path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error &error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(path.string()), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
        }
        // Reading the header alone must refuse the same files, so the checks may not wait until
        // tensor data is loaded.
        EXPECT_THROW(readSafetensorsHeader(path), Error) << c.what;
    }
    // Tensor errors name the tensor.
    writeFile(path, fileWith(R"({"unet.w":{"dtype":"F32","shape":[9],"data_offsets":[0,36]}})", 16));
    try {
        loadSafetensors(path);
        ADD_FAILURE();
    } catch (const Error &error) {
        EXPECT_NE(std::string(error.what()).find("\"unet.w\""), std::string::npos) << error.what();
    }
    EXPECT_THROW(loadSafetensors(dirPath(dir) / "missing.safetensors"), Error);
    // Metadata alone and empty spans are fine.
    writeFile(
        path,
        fileWith(R"({"__metadata__":{"format":"pt"},"e":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})",
                 0));
    // The data section is empty here, so a span of [0,0] ends exactly at the end of the file and
    // has to be accepted.
    EXPECT_EQ(loadSafetensors(path).tensors.at("e").size(), 0);
}

TEST(Safetensors, DamagedHeadersNeverReadOutOfBounds)
{
    // Mutates a valid file's bytes at random: every result is either a load or an Error.
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "fuzz.safetensors";
    saveSafetensors(path, {{"a", vm::tensor::test::randomArray({3, 4}, 1)},
                           {"b", Array::fromVector<std::int64_t>({1, 2, 3}, {3})},
                           {"c", Array::ones({2, 2}, Dtype::Float16)}});
    const std::string original = readFile(path);
    // A fixed seed gives the same numbers on each run, so a failing round can be reproduced.
    std::mt19937 engine(99);
    // These characters occur in the header's JSON and numbers, so an edit often leaves text that
    // still parses, or nearly does, and reaches the later checks.
    const char alphabet[] = "0123456789[]{}\",:-eE. FUIB";
    int loaded = 0, refused = 0;
    for (int round = 0; round < 800; ++round) {
        std::string bytes = original;
        const int edits = 1 + static_cast<int>(engine() % 4);
        // A truncation can leave nothing; the emptiness test then ends the edits before a
        // remainder by zero is taken.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            // Edits fall within the first 8 bytes plus half the original size, which favours the
            // length prefix and header over tensor data. The minimum keeps the position valid once
            // the contents have shrunk.
            const std::size_t headerEnd = std::min<std::size_t>(bytes.size(), 8 + original.size() / 2);
            const std::size_t at = engine() % headerEnd;
            switch (engine() % 4) {
            case 0:
                // The size is reduced by one to leave out the literal's terminating zero.
                bytes[at] = alphabet[engine() % (sizeof alphabet - 1)];
                break;
            case 1:
                bytes[at] = static_cast<char>(engine());
                break;
            case 2:
                bytes.erase(at, 1);
                break;
            default:
                // The remainder is below the current size, so this shortens the contents by at
                // least one byte.
                bytes.resize(engine() % bytes.size());
                break;
            }
        }
        // A fresh name each round: truncating a file in place is slow on some file systems.
        const auto roundPath = dirPath(dir) / ("fuzz-" + std::to_string(round) + ".safetensors");
        writeFile(roundPath, bytes);
        // Errors of type `Error` are the accepted way to refuse a file. Another exception type
        // leaves the loop and fails the test.
        try {
            const SafetensorsFile file = loadSafetensors(roundPath);
            // Loading can succeed without looking at the data, so the sum forces reads over the
            // whole of each span that was accepted.
            for (const auto &[name, array] : file.tensors)
                (void)sum(array.astype(Dtype::Float32)).item<float>(); // touches every element
            ++loaded;
        } catch (const Error &) {
            ++refused;
        }
    }
    // Guards against edits that have no effect, in which case the test would pass without trying a
    // damaged file. The total below must be kept equal to the loop's bound.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(loaded + refused, 800);
}

namespace {

// Four tensors: bytes, float32, bools and an empty float16. Odd-sized spans come first so later
// tensors sit at misaligned offsets, and the bool bytes need normalising.
void writeMisalignedFile(const std::filesystem::path &path)
{
    const std::string header =
        R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,3]},"b":{"dtype":"F32","shape":[2],"data_offsets":[3,11]},"c":{"dtype":"BOOL","shape":[2],"data_offsets":[11,13]},"e":{"dtype":"F16","shape":[0,4],"data_offsets":[13,13]}})";
    // The spans take 3 + 8 + 2 = 13 bytes, and "e" is the empty span [13,13] right at the end of
    // the data.
    std::string data = {'\x07', '\x08', '\x09'};
    const float values[2] = {1.5f, -2.0f};
    data.append(reinterpret_cast<const char *>(values), 8);
    data.append("\x00\x05", 2);
    writeFile(path, lengthPrefix(header.size()) + header + data);
}

} // namespace

TEST(Safetensors, ReaderReadsEachTensorAsTheMappedLoadDoes)
{
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "read.safetensors";
    writeMisalignedFile(path);

    // The two objects open the same file separately, so agreement between them checks the reader's
    // copying against the mapped load, including normalised bools.
    const SafetensorsReader reader(path);
    const SafetensorsFile mapped = loadSafetensors(path);
    ASSERT_EQ(reader.header().entries.size(), 4u);
    for (const SafetensorsEntry &entry : reader.header().entries) {
        const Array read = reader.read(entry);
        EXPECT_TRUE(read.isContiguous()) << entry.name;
        EXPECT_TRUE(sameBytes(read, mapped.tensors.at(entry.name))) << entry.name;
    }
    // Entry 2 is "c" in the header's order. Checking its values directly catches a mistake that
    // both ways of loading might share.
    EXPECT_EQ(reader.read(reader.header().entries[2]).toVector<bool>(), (std::vector<bool>{false, true}));

    // Larger random tensors of every floating type, written by the array layer.
    const auto bigPath = dirPath(dir) / "big.safetensors";
    const std::map<std::string, Array> tensors = {
        {"f32", vm::tensor::test::randomArray({64, 33}, 1)},
        {"f16", astype(vm::tensor::test::randomArray({17, 9}, 2), Dtype::Float16)},
        {"bf16", astype(vm::tensor::test::randomArray({5, 7, 3}, 3), Dtype::BFloat16)}};
    saveSafetensors(bigPath, tensors);
    // Entries are matched to the saved tensors by name, so the test does not depend on the order
    // in which they were written.
    const SafetensorsReader bigReader(bigPath);
    for (const SafetensorsEntry &entry : bigReader.header().entries)
        EXPECT_TRUE(sameBytes(bigReader.read(entry), tensors.at(entry.name))) << entry.name;
}

TEST(Safetensors, ReaderRefusesBadFilesAndFilesThatShrankAfterTheHeader)
{
    QTemporaryDir dir;
    EXPECT_THROW(SafetensorsReader(dirPath(dir) / "missing.safetensors"), Error);
    EXPECT_THROW(SafetensorsReader(dirPath(dir)), Error);
    const auto bad = dirPath(dir) / "bad.safetensors";
    // The span needs 16 bytes but 8 follow the header, so the constructor itself has to refuse the
    // file, before a tensor is requested.
    writeFile(bad, fileWith(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8));
    // Braces are needed: with parentheses the statement would declare a new variable called `bad`
    // instead of constructing a reader from the path.
    EXPECT_THROW(SafetensorsReader{bad}, Error);

    const auto path = dirPath(dir) / "shrinks.safetensors";
    saveSafetensors(path, {{"a", vm::tensor::test::randomArray({256}, 4)}});
    // The reader must be built before the cut. It accepts the header of a whole file, and the 100
    // missing bytes of the 1024-byte tensor can then be noticed only by `read`.
    const SafetensorsReader reader(path);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
    expectRefusalNamingA([&] { reader.read(reader.header().entries.at(0)); });
}

TEST(Safetensors, MappingViewsTheFileAndCopiesOnlyMisalignedSpansAndBools)
{
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "mapped.safetensors";
    writeMisalignedFile(path);

    const SafetensorsReader reader(path);
    const SafetensorsMapping mapping(path);
    // Both classes must describe the file identically, since entries from the mapping are passed
    // to the reader below.
    EXPECT_EQ(mapping.header().entries, reader.header().entries);
    EXPECT_EQ(mapping.header().dataOffset, reader.header().dataOffset);
    int shared = 0;
    for (const SafetensorsEntry &entry : mapping.header().entries) {
        SCOPED_TRACE(entry.name);
        const Array view = mapping.view(entry);
        EXPECT_TRUE(sameBytes(view, reader.read(entry)));
        // The choice of `Pages` may not alter the bytes, nor whether the result is a view or a
        // copy.
        const Array later = mapping.view(entry, SafetensorsMapping::Pages::onFirstUse);
        EXPECT_TRUE(sameBytes(later, reader.read(entry)));
        EXPECT_EQ(mapping.holds(later), mapping.holds(view));
        // A view of the mapping where the span is aligned for its type; bools are normalised.
        const bool aligned = (mapping.header().dataOffset + entry.begin) % itemSize(entry.dtype) == 0;
        // Alignment counts from the start of the file, not of the data section: "b" begins at 3,
        // so its 4-byte floats are aligned only if `dataOffset` leaves remainder 1 when divided by
        // 4. The header's length therefore decides, and the test computes the answer instead of
        // fixing it.
        const bool expected = aligned && entry.dtype != Dtype::Bool;
        EXPECT_EQ(mapping.holds(view), expected);
        EXPECT_EQ(mapping.holds(squeeze(view)), expected); // views of views share it too
        shared += expected;
    }
    // "a" (bytes) is always a view, "c" (bools) never.
    EXPECT_GE(shared, 1);
    EXPECT_LE(shared, 3);
    EXPECT_FALSE(mapping.holds(Array()));
    // The reader's result has its own memory, so the mapping must not claim it even though the
    // bytes are equal.
    EXPECT_FALSE(mapping.holds(reader.read(mapping.header().entries[0])));
}

TEST(Safetensors, MappedWeightsOutliveReleaseWritesAndAReplacedFile)
{
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "weights.safetensors";
    // Several pages per tensor, so that release drops whole pages; every span aligned.
    const std::map<std::string, Array> tensors = {
        {"f32", vm::tensor::test::randomArray({64, 129}, 5)},
        {"f16", astype(vm::tensor::test::randomArray({3, 4100}, 6), Dtype::Float16)},
        {"bf16", astype(vm::tensor::test::randomArray({2, 5000}, 7), Dtype::BFloat16)}};
    saveSafetensors(path, tensors);

    // Declared outside the block so that the views live on after `mapping` is destroyed.
    std::map<std::string, Array> views;
    {
        const SafetensorsMapping mapping(path);
        for (const SafetensorsEntry &entry : mapping.header().entries) {
            views.emplace(entry.name, mapping.view(entry));
            EXPECT_TRUE(mapping.holds(views.at(entry.name))) << entry.name;
            // Dropped pages are read again from the file on the next access.
            mapping.release(entry);
            // This must follow `release`, because the comparison is what brings the dropped pages
            // back. With 4 KiB pages the smallest tensor, 20000 bytes, covers at least three whole
            // ones.
            EXPECT_TRUE(sameBytes(views.at(entry.name), tensors.at(entry.name))) << entry.name;
        }
    } // the views keep the mapping

    // Writing through a view changes the process's copy only.
    Array &written = views.at("f32");
    // `written` is a reference into the map, so the stored view itself is changed, and "f32" no
    // longer equals its source from here on.
    static_cast<float *>(written.rawMutableData())[7] = 1234.5f;
    EXPECT_EQ(contiguous(written).toVector<float>()[7], 1234.5f);
    // A newly opened reader takes its values from the file, so it would reveal a write that had
    // reached the disk.
    const SafetensorsReader unchanged(path);
    for (const SafetensorsEntry &entry : unchanged.header().entries)
        EXPECT_TRUE(sameBytes(unchanged.read(entry), tensors.at(entry.name))) << entry.name;

    // A file replaced on disk (the way downloads land) leaves the mapped values as they were.
    std::filesystem::remove(path);
    // The old file was removed first, so this creates a separate one under the same name;
    // overwriting in place could change the mapped pages. The new "f16" has another shape and
    // seed, so mixing up the files would show.
    saveSafetensors(path, {{"f16", astype(vm::tensor::test::randomArray({3, 4099}, 8), Dtype::Float16)}});
    EXPECT_TRUE(sameBytes(views.at("f16"), tensors.at("f16")));
    // "f32" is left out because element 7 was overwritten above.
    EXPECT_TRUE(sameBytes(views.at("bf16"), tensors.at("bf16")));
}

TEST(Safetensors, MappingRefusesBadFilesAndSpansCutShortInPlace)
{
    QTemporaryDir dir;
    EXPECT_THROW(SafetensorsMapping(dirPath(dir) / "missing.safetensors"), Error);
    EXPECT_THROW(SafetensorsMapping(dirPath(dir)), Error);
    const auto bad = dirPath(dir) / "bad.safetensors";
    writeFile(bad, fileWith(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8));
    EXPECT_THROW(SafetensorsMapping{bad}, Error);

    struct Cut {
        const char *what;
        std::uintmax_t removed; // bytes cut from the end
    };
    // Inside the last page, which then reads as zeros rather than faulting; and whole pages.
    const Cut cuts[] = {{"a few bytes", 100}, {"several pages", 3 * 4096 + 100}};
    int round = 0;
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.what);
        const auto path = dirPath(dir) / ("shrinks-" + std::to_string(round++) + ".safetensors");
        // The tensor takes 8192 * 4 = 32768 bytes. The cuts remove 100 and 3 * 4096 + 100 = 12388
        // of them from the end, so its beginning is still there both times.
        saveSafetensors(path, {{"a", vm::tensor::test::randomArray({8192}, 9)}});
        // Mapping comes before the cut, so the constructor sees a complete file and the refusal
        // has to come from a fresh size check in `view` and `read`.
        const SafetensorsMapping mapping(path);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - cut.removed);
        // With `onFirstUse` too, the error must come from `view` itself, not from a later access
        // to the array.
        for (const auto pages : {SafetensorsMapping::Pages::present, SafetensorsMapping::Pages::onFirstUse})
            expectRefusalNamingA([&] { mapping.view(mapping.header().entries.at(0), pages); });
        expectRefusalNamingA([&] { mapping.read(mapping.header().entries.at(0)); });
    }
}

TEST(Safetensors, ConvertedAndReorderedWeightsAreReadThroughTheFile)
{
    QTemporaryDir dir;
    const auto path = dirPath(dir) / "weights.safetensors";
    const Array weights = astype(vm::tensor::test::randomArray({4, 3000}, 10), Dtype::Float16);
    saveSafetensors(path, {{"w", weights}});
    const SafetensorsMapping mapping(path);
    const SafetensorsEntry &entry = mapping.header().entries.at(0);

    const Array read = mapping.read(entry);
    EXPECT_TRUE(sameBytes(read, weights));
    // `read` returns memory of its own, unlike `view` on the same aligned entry below.
    EXPECT_FALSE(mapping.holds(read));

    // Bytes of a view are read from the file: a value written through the private mapping is the
    // process's own and is not seen, where a copy through memory would see it.
    Array view = mapping.view(entry);
    // The rest depends on this: were the view an ordinary copy, `copyMappedBytes` would copy its
    // memory and the changed value would come along.
    ASSERT_TRUE(mapping.holds(view));
    // Flipping 15 of the 16 bits is certain to make the element differ from the file, whatever
    // random value it held.
    static_cast<std::uint16_t *>(view.rawMutableData())[5] ^= 0x7fff;
    std::vector<std::uint16_t> copied(static_cast<std::size_t>(weights.size()));
    copyMappedBytes(view.rawData(), copied.size() * 2, copied.data());
    EXPECT_EQ(std::memcmp(copied.data(), weights.rawData(), copied.size() * 2), 0);
    // Memory outside any mapped file is copied as it is.
    std::vector<std::uint16_t> again(copied.size());
    // `copied` is an ordinary vector, so this takes the plain memory path of the same function.
    copyMappedBytes(copied.data(), copied.size() * 2, again.data());
    EXPECT_EQ(again, copied);

    // A file cut short under the mapping is an error, not a read past its end.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3 * 4096);
    EXPECT_THROW(copyMappedBytes(view.rawData(), copied.size() * 2, copied.data()), Error);
    EXPECT_THROW(mapping.read(entry), Error);
}
