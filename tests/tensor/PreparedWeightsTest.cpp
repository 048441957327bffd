#include "tensor/PreparedWeights.h"

#include "tests/support/HeldWeightsWrite.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>

using namespace vm::tensor;
namespace fs = std::filesystem;

namespace {

// Copies of odd sizes over two networks: a layer with one, one with none, one with four (an
// upsampling layer's folds), each owning bytes of its own.
std::vector<PreparedLayers> sampleNetworks()
{
    std::mt19937 random(7);
    const auto copy = [&](const std::string &layout, std::int64_t bytes) {
        auto data = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(bytes));
        for (std::byte &b : *data)
            b = static_cast<std::byte>(random());
        return PreparedWeights{layout, data->data(), bytes, data};
    };
    return {{{copy("la", 100)}, {}, {copy("lb", 4096), copy("lc", 1), copy("ld", 5000), copy("", 64)}},
            {{copy("lf", 70000)}}};
}

void expectSameCopies(const std::vector<PreparedLayers> &got, const std::vector<PreparedLayers> &expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
        ASSERT_EQ(got[n].size(), expected[n].size());
        for (std::size_t l = 0; l < got[n].size(); ++l) {
            ASSERT_EQ(got[n][l].size(), expected[n][l].size());
            for (std::size_t c = 0; c < got[n][l].size(); ++c) {
                const PreparedWeights &a = got[n][l][c], &b = expected[n][l][c];
                EXPECT_EQ(a.layout, b.layout);
                ASSERT_EQ(a.bytes, b.bytes);
                EXPECT_EQ(std::memcmp(a.data, b.data, static_cast<std::size_t>(a.bytes)), 0);
                // Page-aligned, as the kernels read them.
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data) % 4096, 0u);
            }
        }
    }
}

std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const fs::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void putNumber(std::string &bytes, std::size_t at, std::uint64_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::uint64_t numberAt(const std::string &bytes, std::size_t at)
{
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

} // namespace

TEST(PreparedWeightsFile, KeepsEveryCopyAndGivesItBackOnlyUnderItsIdentity)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "kept" / "weights";
    const auto networks = sampleNetworks();
    ASSERT_TRUE(writePreparedWeights(file, "model A, float16", networks));

    const auto read = readPreparedWeights(file, "model A, float16");
    ASSERT_TRUE(read.has_value());
    expectSameCopies(*read, networks);
    // Read copies outlive the read: their owner keeps the file mapped.
    const PreparedWeights last = read->back().back().back();
    const auto again = readPreparedWeights(file, "model A, float16");
    EXPECT_TRUE(allKept(*again, *again));
    EXPECT_FALSE(allKept(networks, *again));

    EXPECT_FALSE(readPreparedWeights(file, "model A, float32").has_value());
    EXPECT_FALSE(readPreparedWeights(file, "").has_value());
    EXPECT_FALSE(readPreparedWeights(file.parent_path() / "other", "model A, float16").has_value());
    EXPECT_EQ(std::memcmp(last.data, networks.back().back().back().data, 70000), 0);
    // Nothing but the file is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(PreparedWeightsFile, FilesCutShortOrMalformedAreNotUsed)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "weights";
    ASSERT_TRUE(writePreparedWeights(file, "id", sampleNetworks()));
    const std::string good = readAll(file);
    // The header's fields: magic, identity (length and text), network count, then the first
    // layer's copy count and its first copy's layout ("la"), offset and size.
    const std::size_t identity = 8, networks = 16 + numberAt(good, identity), layers = networks + 8,
                      copies = layers + 8, layout = copies + 8, offset = layout + 8 + 2, size = offset + 8;
    ASSERT_EQ(numberAt(good, layout), 2u);

    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
    };
    const std::vector<Case> cases = {
        {"empty", [](std::string &b) { b.clear(); }},
        {"cut by one byte", [](std::string &b) { b.pop_back(); }},
        {"cut inside the header", [&](std::string &b) { b.resize(copies + 4); }},
        {"another magic", [](std::string &b) { b[0] = 'X'; }},
        {"identity longer than the file", [&](std::string &b) { putNumber(b, identity, b.size()); }},
        {"countless networks", [&](std::string &b) { putNumber(b, networks, ~std::uint64_t{0}); }},
        {"countless copies", [&](std::string &b) { putNumber(b, copies, std::uint64_t{1} << 60); }},
        {"a copy past the end", [&](std::string &b) { putNumber(b, size, b.size()); }},
        {"a misaligned copy", [&](std::string &b) { putNumber(b, offset, numberAt(b, offset) + 8); }},
        {"a copy over the header", [&](std::string &b) { putNumber(b, offset, 0); }},
        {"copies overlapping", [&](std::string &b) { putNumber(b, size, 4097); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.damage(bytes);
        writeAll(file, bytes);
        EXPECT_FALSE(readPreparedWeights(file, "id").has_value());
    }
    writeAll(file, good);
    EXPECT_TRUE(readPreparedWeights(file, "id").has_value());
    // A folder where the file should be.
    EXPECT_FALSE(readPreparedWeights(file.parent_path(), "id").has_value());
}

TEST(PreparedWeightsFile, AWriteThatCannotFinishLeavesNothingBehind)
{
    QTemporaryDir dir;
    const fs::path folder = dir.path().toStdString();
    const fs::path file = folder / "weights";
    const auto networks = sampleNetworks();

    // Cancelled: no file and no partial one; an earlier file stays as it was.
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(writePreparedWeights(file, "id", networks, &cancelled));
    EXPECT_TRUE(fs::is_empty(folder));
    ASSERT_TRUE(writePreparedWeights(file, "old", networks));
    EXPECT_FALSE(writePreparedWeights(file, "new", networks, &cancelled));
    EXPECT_TRUE(readPreparedWeights(file, "old").has_value());

    // The partial file of a run that ended mid-write is removed by the next write.
    writeAll(folder / ".weights.partial-999999", "half");
    ASSERT_TRUE(writePreparedWeights(file, "new", networks));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_TRUE(readPreparedWeights(file, "new").has_value());

    // A folder that cannot be made.
    writeAll(folder / "plain", "a file");
    EXPECT_FALSE(writePreparedWeights(folder / "plain" / "weights", "id", networks));
}

TEST(PreparedWeightsFile, BackgroundWritesHoldTheCopiesUntilTheyAreWritten)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "weights";
    auto networks = sampleNetworks();
    const auto expected = networks;
    std::weak_ptr<const void> owner = networks[0][0][0].owner;
    PreparedWeightsWriter writer;
    writer.writeLater(file, "id", std::move(networks));
    writer.wait();
    // The write handed the copies back when it ended (only `expected` holds them now).
    EXPECT_EQ(owner.use_count(), 1);
    const auto read = readPreparedWeights(file, "id");
    ASSERT_TRUE(read.has_value());
    expectSameCopies(*read, expected);
}

// A write still running when its writer ends, or when the program quits, is cancelled and waited
// for: it has let go of its copies and left nothing behind once that returns. Meanwhile a write of
// the same file, by any writer, is dropped at once.
TEST(PreparedWeightsFile, AWriteInProgressEndsWithItsWriterOrAtQuit)
{
    struct Row {
        const char *name;
        std::function<void(std::unique_ptr<PreparedWeightsWriter> &)> end;
    };
    const Row rows[] = {
        {"the writer ends", [](std::unique_ptr<PreparedWeightsWriter> &writer) { writer.reset(); }},
        {"the program quits", [](std::unique_ptr<PreparedWeightsWriter> &) { stopPreparedWeightsWrites(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        vm::test::HeldWeightsWrite held(fs::path(dir.path().toStdString()) / "weights");
        std::weak_ptr<const void> owner;
        auto writer = std::make_unique<PreparedWeightsWriter>();
        writer->writeLater(held.file, "id", vm::test::HeldWeightsWrite::networks(owner));
        ASSERT_TRUE(held.waitUntilWriting());

        std::weak_ptr<const void> secondOwner;
        PreparedWeightsWriter other;
        other.writeLater(held.file, "id", vm::test::HeldWeightsWrite::networks(secondOwner));
        EXPECT_TRUE(secondOwner.expired()) << "a second write of the same file was not dropped";

        // The pipe is read while the write ends, as far as it goes on.
        auto ending = std::async(std::launch::async, [&] {
            row.end(writer);
            return owner.expired();
        });
        held.drain();
        EXPECT_TRUE(ending.get()) << "the write still held its copies";
        EXPECT_FALSE(fs::exists(held.file));
        EXPECT_FALSE(fs::exists(held.partial));
    }
}
