#include "tensor/Memory.h"

#include "tensor/Error.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VM_POISON(p, n) ((void)(p), (void)(n))
#define VM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vm::tensor {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Blocks at least this large are mapped directly, on 2 MiB boundaries with transparent huge
// pages requested, which cuts the page faults of touching them by a factor of 512.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

// Size classes: eight steps per power of two (at most 12.5 % slack), steps capped at 2 MiB so
// that a large weight buffer wastes at most that much.
std::size_t sizeClass(std::size_t bytes)
{
    if (bytes <= 256)
        return 256;
    const std::size_t power = std::bit_ceil(bytes);
    const std::size_t step = std::clamp<std::size_t>(power / 8, 64, kHugePage);
    return (bytes + step - 1) / step * step;
}

std::int64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::int64_t{16} << 30;
    return static_cast<std::int64_t>(pages) * pageSize;
}

struct CachedBlock {
    void *pointer;
    std::size_t size;
};

class Allocator {
public:
    static Allocator &instance()
    {
        static Allocator *allocator = new Allocator; // never destroyed: arrays may outlive statics
        return *allocator;
    }

    // `used` is the part the caller asked for; under AddressSanitizer the rest stays poisoned.
    void *allocate(std::size_t size, std::size_t used)
    {
        {
            std::lock_guard lock(mutex_);
            auto found = free_.find(size);
            if (found != free_.end() && !found->second.empty()) {
                auto entry = found->second.back();
                found->second.pop_back();
                void *pointer = entry->pointer;
                lru_.erase(entry);
                cache_ -= static_cast<std::int64_t>(size);
                addActive(size);
                VM_UNPOISON(pointer, used);
                return pointer;
            }
            if (active_ + cache_ + static_cast<std::int64_t>(size) > memoryLimit_)
                releaseCacheLocked(0);
            addActive(size);
        }
        void *pointer = mapBlock(size);
        if (!pointer) {
            std::lock_guard lock(mutex_);
            releaseCacheLocked(0);
        }
        if (!pointer)
            pointer = mapBlock(size);
        if (!pointer) {
            std::lock_guard lock(mutex_);
            active_ -= static_cast<std::int64_t>(size);
            throw Error("the array layer cannot allocate " + std::to_string(size) + " bytes");
        }
        VM_POISON(static_cast<std::byte *>(pointer) + used, size - used);
        return pointer;
    }

    void release(void *pointer, std::size_t size)
    {
        std::lock_guard lock(mutex_);
        active_ -= static_cast<std::int64_t>(size);
        if (static_cast<std::int64_t>(size) > cacheLimit_) {
            unmapBlock(pointer, size);
            return;
        }
        releaseCacheLocked(cacheLimit_ - static_cast<std::int64_t>(size));
        VM_POISON(pointer, size);
        lru_.push_back({pointer, size});
        free_[size].push_back(std::prev(lru_.end()));
        cache_ += static_cast<std::int64_t>(size);
    }

    std::int64_t active()
    {
        std::lock_guard lock(mutex_);
        return active_;
    }
    std::int64_t cache()
    {
        std::lock_guard lock(mutex_);
        return cache_;
    }
    std::int64_t peak()
    {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    void resetPeak()
    {
        std::lock_guard lock(mutex_);
        peak_ = active_;
    }
    std::int64_t memoryLimit()
    {
        std::lock_guard lock(mutex_);
        return memoryLimit_;
    }
    void setMemoryLimit(std::int64_t bytes)
    {
        std::lock_guard lock(mutex_);
        memoryLimit_ = std::max<std::int64_t>(bytes, 0);
    }
    std::int64_t cacheLimit()
    {
        std::lock_guard lock(mutex_);
        return cacheLimit_;
    }
    void setCacheLimit(std::int64_t bytes)
    {
        std::lock_guard lock(mutex_);
        cacheLimit_ = std::max<std::int64_t>(bytes, 0);
        releaseCacheLocked(cacheLimit_);
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        releaseCacheLocked(0);
    }

private:
    Allocator()
    {
        memoryLimit_ = physicalMemory() / 2 * 3;
        cacheLimit_ = memoryLimit_;
    }

    void addActive(std::size_t size)
    {
        active_ += static_cast<std::int64_t>(size);
        peak_ = std::max(peak_, active_);
    }

    // Frees the least recently cached blocks until the cache holds at most `target` bytes.
    void releaseCacheLocked(std::int64_t target)
    {
        while (cache_ > target && !lru_.empty()) {
            CachedBlock block = lru_.front();
            auto &list = free_[block.size];
            list.erase(std::find(list.begin(), list.end(), lru_.begin()));
            lru_.pop_front();
            cache_ -= static_cast<std::int64_t>(block.size);
            VM_UNPOISON(block.pointer, block.size);
            unmapBlock(block.pointer, block.size);
        }
    }

    static void *mapBlock(std::size_t size)
    {
#if defined(__SANITIZE_ADDRESS__)
        // Under AddressSanitizer every block comes from malloc so that overruns are caught.
        return std::aligned_alloc(64, size);
#else
        if (size < kMapThreshold)
            return std::aligned_alloc(64, size);
        const std::size_t span = size + kHugePage;
        void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return nullptr;
        // Trim to a 2 MiB aligned start so that huge pages can back the block.
        auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::size_t head = aligned - start;
        if (head)
            munmap(raw, head);
        const std::size_t tail = span - head - size;
        if (tail)
            munmap(reinterpret_cast<void *>(aligned + size), tail);
        madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<void *>(aligned);
#endif
    }

    static void unmapBlock(void *pointer, std::size_t size)
    {
#if defined(__SANITIZE_ADDRESS__)
        (void)size;
        std::free(pointer);
#else
        if (size < kMapThreshold)
            std::free(pointer);
        else
            munmap(pointer, size);
#endif
    }

    std::mutex mutex_;
    std::int64_t active_ = 0;
    std::int64_t cache_ = 0;
    std::int64_t peak_ = 0;
    std::int64_t memoryLimit_ = 0;
    std::int64_t cacheLimit_ = 0;
    std::list<CachedBlock> lru_; // oldest first
    std::unordered_map<std::size_t, std::vector<std::list<CachedBlock>::iterator>> free_;
};

} // namespace

std::int64_t activeMemory()
{
    return Allocator::instance().active();
}
std::int64_t cacheMemory()
{
    return Allocator::instance().cache();
}
std::int64_t peakMemory()
{
    return Allocator::instance().peak();
}
std::int64_t memoryLimit()
{
    return Allocator::instance().memoryLimit();
}
void setMemoryLimit(std::int64_t bytes)
{
    Allocator::instance().setMemoryLimit(bytes);
}
void setCacheLimit(std::int64_t bytes)
{
    Allocator::instance().setCacheLimit(bytes);
}
std::int64_t cacheLimit()
{
    return Allocator::instance().cacheLimit();
}
void clearCache()
{
    Allocator::instance().clear();
}
void resetPeakMemory()
{
    Allocator::instance().resetPeak();
}

namespace detail {

std::shared_ptr<std::byte> allocateBuffer(std::size_t bytes)
{
    const std::size_t size = sizeClass(std::max<std::size_t>(bytes, 1));
    void *pointer = Allocator::instance().allocate(size, std::max<std::size_t>(bytes, 1));
    try {
        return std::shared_ptr<std::byte>(static_cast<std::byte *>(pointer),
                                          [size](std::byte *p) { Allocator::instance().release(p, size); });
    } catch (...) {
        Allocator::instance().release(pointer, size);
        throw;
    }
}

} // namespace detail
} // namespace vm::tensor
