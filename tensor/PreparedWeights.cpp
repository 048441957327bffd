#include "tensor/PreparedWeights.h"

#include "tensor/Memory.h"
#include "tensor/kernels/Primitives.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <ranges>
#include <string_view>
#include <thread>

namespace vm::tensor {
namespace {

namespace fs = std::filesystem;

// The layout of the file, all numbers 64-bit in the machine's order (the file never leaves it):
//   magic, identity (length, bytes), network count, and per network its layer count, per layer
//   its copy count, per copy its layout (length, bytes), offset and size; then the copies, each
//   at an offset aligned to a page, as the kernels read them.
constexpr std::string_view kMagic = "VMPREP01";
constexpr std::uint64_t kAlignment = 4096;
// Room left on the disk beside the file, so keeping the copies never fills it.
constexpr std::uintmax_t kSpareBytes = std::uintmax_t{1} << 30;

std::string fullIdentity(const std::string &identity)
{
    std::string text = kernels::preparedLayoutPlatform();
    text.append("\n").append(identity);
    return text;
}

std::uint64_t aligned(std::uint64_t offset)
{
    return (offset + kAlignment - 1) / kAlignment * kAlignment;
}

class Writer {
public:
    void number(std::uint64_t value) { bytes(&value, sizeof value); }
    void text(const std::string &value)
    {
        number(value.size());
        bytes(value.data(), value.size());
    }
    void bytes(const void *data, std::size_t size) { out_.append(static_cast<const char *>(data), size); }
    const std::string &result() const { return out_; }

private:
    std::string out_;
};

// Reads the header within the mapped bytes; every length is checked against what is left.
class Reader {
public:
    Reader(const std::byte *data, std::uint64_t size) : data_(data), size_(size) {}

    bool number(std::uint64_t &value)
    {
        if (size_ - at_ < sizeof value)
            return false;
        std::memcpy(&value, data_ + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool text(std::string &value)
    {
        std::uint64_t length = 0;
        if (!number(length) || length > size_ - at_)
            return false;
        value.assign(reinterpret_cast<const char *>(data_ + at_), length);
        at_ += length;
        return true;
    }
    // A count of items of at least `itemBytes` header bytes each: larger ones cannot be there.
    bool count(std::uint64_t &value, std::uint64_t itemBytes)
    {
        return number(value) && value <= (size_ - at_) / itemBytes;
    }
    std::uint64_t at() const { return at_; }

private:
    const std::byte *data_;
    std::uint64_t size_, at_ = 0;
};

// Header bytes, with the offsets the copies will have.
std::string header(const std::string &identity, const std::vector<PreparedLayers> &networks)
{
    // Two passes: the offsets depend on the header's length, which does not depend on them.
    std::uint64_t length = 0;
    for (int pass = 0; pass < 2; ++pass) {
        Writer out;
        out.bytes(kMagic.data(), kMagic.size());
        out.text(identity);
        out.number(networks.size());
        std::uint64_t offset = aligned(length);
        for (const PreparedLayers &layers : networks) {
            out.number(layers.size());
            for (const auto &copies : layers) {
                out.number(copies.size());
                for (const PreparedWeights &copy : copies) {
                    out.text(copy.layout);
                    out.number(offset);
                    out.number(static_cast<std::uint64_t>(copy.bytes));
                    offset = aligned(offset + static_cast<std::uint64_t>(copy.bytes));
                }
            }
        }
        length = out.result().size();
        if (pass == 1)
            return out.result();
    }
    return {};
}

struct Mapping {
    void *address = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping()
    {
        if (address != MAP_FAILED)
            ::munmap(address, size);
    }
};

bool writeAll(int descriptor, const void *data, std::uint64_t size, const std::atomic<bool> *cancelled)
{
    const auto *from = static_cast<const char *>(data);
    while (size > 0) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return false;
        const ssize_t written = ::write(descriptor, from, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        from += written;
        size -= static_cast<std::uint64_t>(written);
    }
    return true;
}

// Streams the file through one buffer of whole huge pages; a cancel is seen between blocks.
class Blocks {
public:
    Blocks(int descriptor, const std::atomic<bool> *cancelled)
        : descriptor_(descriptor), cancelled_(cancelled), buffer_(kBlock)
    {
    }

    void append(const void *data, std::uint64_t size)
    {
        const auto *from = static_cast<const char *>(data);
        while (size > 0 && ok_) {
            const std::uint64_t part = std::min<std::uint64_t>(size, kBlock - used_);
            std::memcpy(buffer_.data() + used_, from, part);
            used_ += part;
            from += part;
            size -= part;
            at_ += part;
            if (used_ == kBlock)
                flush();
        }
    }
    void padTo(std::uint64_t offset)
    {
        static constexpr std::array<char, kAlignment> zeros{};
        while (at_ < offset && ok_)
            append(zeros.data(), std::min<std::uint64_t>(offset - at_, zeros.size()));
    }
    std::uint64_t at() const { return at_; }
    bool finish()
    {
        flush();
        return ok_;
    }

private:
    static constexpr std::uint64_t kBlock = std::uint64_t{8} << 20;
    void flush()
    {
        ok_ = ok_ && writeAll(descriptor_, buffer_.data(), used_, cancelled_);
        used_ = 0;
    }

    int descriptor_;
    const std::atomic<bool> *cancelled_;
    std::vector<char> buffer_;
    std::uint64_t used_ = 0, at_ = 0;
    bool ok_ = true;
};

// The partial files other runs left behind when they ended mid-write.
void removeLeftovers(const fs::path &folder, const std::string &prefix, const fs::path &mine)
{
    std::error_code code;
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
        if (it->path().filename().string().starts_with(prefix) && it->path() != mine) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
}

// Every background write of the process, by the writer that owns it. Each is joined by the one
// caller that takes its thread; others asking for the same writes wait until it is gone.
class BackgroundWrites {
public:
    void start(const PreparedWeightsWriter *owner, const fs::path &file, const std::string &identity,
               std::vector<PreparedLayers> networks)
    {
        const std::lock_guard lock(mutex_);
        reapEnded();
        if (std::ranges::any_of(writes_,
                                [&](const Write &write) { return !write.ended && write.file == file; }))
            return;
        Write &write = writes_.emplace_back(owner, file);
        write.thread = std::thread([this, &write, identity, networks = std::move(networks)]() mutable {
            // Low priority: a generation runs beside it.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
            writePreparedWeights(write.file, identity, networks, &write.cancelled);
            networks.clear(); // hands the copies back before the write is counted as ended
            const std::lock_guard ended(mutex_);
            write.ended = true;
        });
    }

    // Waits for the owner's writes (every write without one), cancelling them first when asked.
    void finish(const PreparedWeightsWriter *owner, bool cancel)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto mine = [owner](const Write &write) { return !owner || write.owner == owner; };
            if (cancel)
                for (Write &write : writes_ | std::views::filter(mine))
                    write.cancelled.store(true, std::memory_order_relaxed);
            const auto next = std::ranges::find_if(
                writes_, [&](const Write &write) { return mine(write) && write.thread.joinable(); });
            if (next == writes_.end()) {
                if (std::ranges::none_of(writes_, mine))
                    return;
                joined_.wait(lock); // another caller is joining one of them
                continue;
            }
            std::thread thread = std::move(next->thread);
            lock.unlock();
            thread.join();
            lock.lock();
            writes_.erase(next);
            joined_.notify_all();
        }
    }

private:
    struct Write {
        Write(const PreparedWeightsWriter *owner, fs::path file) : owner(owner), file(std::move(file)) {}
        const PreparedWeightsWriter *owner;
        const fs::path file;
        std::atomic<bool> cancelled{false};
        bool ended = false;
        std::thread thread; // empty while a caller of finish() joins it
    };

    // Writes that have ended have released the lock for the last time: joining them is immediate.
    void reapEnded()
    {
        for (auto it = writes_.begin(); it != writes_.end();)
            if (it->ended && it->thread.joinable()) {
                it->thread.join();
                it = writes_.erase(it);
            } else {
                ++it;
            }
    }

    std::mutex mutex_;
    std::condition_variable joined_;
    std::list<Write> writes_; // stable addresses: each thread holds its own entry
};

// Never destroyed: a writer that ends while the program exits still finds it.
BackgroundWrites &backgroundWrites()
{
    static auto *writes = new BackgroundWrites;
    return *writes;
}

} // namespace

std::optional<std::vector<PreparedLayers>> readPreparedWeights(const fs::path &file,
                                                               const std::string &identity)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    struct stat status {};
    auto mapping = std::make_shared<Mapping>();
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        mapping->size = static_cast<std::size_t>(status.st_size);
        // At a huge page's address: where the file system holds the file in huge pages too, the
        // kernel then maps them whole. The kernels read every weight at every step; with 4 KiB
        // mappings the translation misses made steps ~9 % slower than on the allocator's memory.
        mapping->address = detail::mapAtHugePage(mapping->size, PROT_READ, MAP_SHARED, descriptor);
    }
    ::close(descriptor);
    if (mapping->address == MAP_FAILED)
        return std::nullopt;

    const auto *data = static_cast<const std::byte *>(mapping->address);
    const std::uint64_t size = mapping->size;
    Reader in(data, size);
    static_assert(kMagic.size() == sizeof(std::uint64_t));
    std::uint64_t magic = 0;
    std::string kept;
    if (!in.number(magic) || std::memcmp(&magic, kMagic.data(), kMagic.size()) != 0 || !in.text(kept) ||
        kept != fullIdentity(identity))
        return std::nullopt;
    std::uint64_t networkCount = 0;
    if (!in.count(networkCount, sizeof(std::uint64_t)))
        return std::nullopt;
    std::vector<PreparedLayers> networks(networkCount);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (PreparedLayers &layers : networks) {
        std::uint64_t layerCount = 0;
        if (!in.count(layerCount, sizeof(std::uint64_t)))
            return std::nullopt;
        layers.resize(layerCount);
        for (auto &copies : layers) {
            std::uint64_t copyCount = 0;
            if (!in.count(copyCount, 3 * sizeof(std::uint64_t)))
                return std::nullopt;
            copies.resize(copyCount);
            for (PreparedWeights &copy : copies) {
                std::uint64_t offset = 0, bytes = 0;
                if (!in.text(copy.layout) || !in.number(offset) || !in.number(bytes) ||
                    offset % kAlignment != 0 || offset > size || bytes > size - offset ||
                    bytes > static_cast<std::uint64_t>(INT64_MAX))
                    return std::nullopt;
                copy.data = data + offset;
                copy.bytes = static_cast<std::int64_t>(bytes);
                copy.owner = mapping;
                ranges.emplace_back(offset, bytes);
            }
        }
    }
    // The copies lie after the header and apart from each other.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t end = in.at();
    for (const auto &[offset, bytes] : ranges) {
        if (offset < end)
            return std::nullopt;
        end = offset + bytes;
    }
    // Maps the pages now, while the model loads, rather than fault by fault in the first step (a
    // hint: kernels without it leave the faults to the step).
    ::madvise(mapping->address, mapping->size, MADV_POPULATE_READ);
    return networks;
}

bool writePreparedWeights(const fs::path &file, const std::string &identity,
                          const std::vector<PreparedLayers> &networks, const std::atomic<bool> *cancelled)
{
    const fs::path folder = file.parent_path();
    std::error_code code;
    fs::create_directories(folder, code);
    if (code)
        return false;
    const std::string head = header(fullIdentity(identity), networks);
    std::uint64_t total = aligned(head.size());
    for (const PreparedLayers &layers : networks)
        for (const auto &copies : layers)
            for (const PreparedWeights &copy : copies)
                total = aligned(total + static_cast<std::uint64_t>(copy.bytes));
    std::string prefix = ".";
    prefix.append(file.filename().string()).append(".partial-");
    const fs::path partial = folder / (prefix + std::to_string(::getpid()));
    removeLeftovers(folder, prefix, partial);
    const fs::space_info space = fs::space(folder, code);
    if (code || space.available < total + kSpareBytes)
        return false;

    const int descriptor =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        return false;
    // Written in whole huge-page-aligned blocks: the page cache then holds the file in huge pages,
    // which a later mapping can map whole (see readPreparedWeights).
    Blocks blocks(descriptor, cancelled);
    blocks.append(head.data(), head.size());
    for (const PreparedLayers &layers : networks)
        for (const auto &copies : layers)
            for (const PreparedWeights &copy : copies) {
                blocks.padTo(aligned(blocks.at()));
                blocks.append(copy.data, static_cast<std::uint64_t>(copy.bytes));
            }
    bool written = blocks.finish();
    // Durable before it takes the real name: a crash must not leave a named file of zeros.
    written = written && ::fsync(descriptor) == 0;
    written = ::close(descriptor) == 0 && written;
    if (written)
        fs::rename(partial, file, code);
    if (!written || code) {
        fs::remove(partial, code);
        return false;
    }
    return true;
}

PreparedWeightsWriter::~PreparedWeightsWriter()
{
    backgroundWrites().finish(this, true);
}

void PreparedWeightsWriter::writeLater(const fs::path &file, const std::string &identity,
                                       std::vector<PreparedLayers> networks)
{
    backgroundWrites().start(this, file, identity, std::move(networks));
}

void PreparedWeightsWriter::wait()
{
    backgroundWrites().finish(this, false);
}

void stopPreparedWeightsWrites()
{
    backgroundWrites().finish(nullptr, true);
}

bool allKept(const std::vector<PreparedLayers> &made, const std::vector<PreparedLayers> &kept)
{
    if (made.size() != kept.size())
        return false;
    for (std::size_t n = 0; n < made.size(); ++n) {
        if (made[n].size() != kept[n].size())
            return false;
        for (std::size_t l = 0; l < made[n].size(); ++l) {
            const auto &a = made[n][l], &b = kept[n][l];
            if (a.size() != b.size() ||
                !std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
                    return x.data == y.data && x.bytes == y.bytes;
                }))
                return false;
        }
    }
    return true;
}

} // namespace vm::tensor
