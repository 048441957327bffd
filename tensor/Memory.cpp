#include "tensor/Memory.h"

#include "tensor/Error.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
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

// Freed blocks by size class, with their order of release.
class BlockPool {
public:
    std::int64_t bytes = 0;

    bool empty() const { return lru_.empty(); }

    void push(CachedBlock block)
    {
        lru_.push_back(block);
        bySize_[block.size].push_back(std::prev(lru_.end()));
        bytes += static_cast<std::int64_t>(block.size);
    }

    // The smallest free block of `size` to `largest` bytes (the most recently freed of its size),
    // or a null pointer.
    CachedBlock take(std::size_t size, std::size_t largest)
    {
        const auto found = bySize_.lower_bound(size);
        if (found == bySize_.end() || found->first > largest)
            return {nullptr, 0};
        const auto entry = found->second.back();
        const CachedBlock block = *entry;
        found->second.pop_back();
        if (found->second.empty())
            bySize_.erase(found);
        lru_.erase(entry);
        bytes -= static_cast<std::int64_t>(block.size);
        return block;
    }

    template <class F> void forEach(F f) const
    {
        for (const CachedBlock &block : lru_)
            f(block);
    }

    CachedBlock popOldest()
    {
        const CachedBlock block = lru_.front();
        const auto found = bySize_.find(block.size);
        auto &entries = found->second;
        entries.erase(std::find(entries.begin(), entries.end(), lru_.begin()));
        if (entries.empty())
            bySize_.erase(found);
        lru_.pop_front();
        bytes -= static_cast<std::int64_t>(block.size);
        return block;
    }

private:
    std::list<CachedBlock> lru_; // oldest first
    std::map<std::size_t, std::vector<std::list<CachedBlock>::iterator>> bySize_;
};

class Allocator {
public:
    static Allocator &instance()
    {
        static Allocator *allocator = new Allocator; // never destroyed: arrays may outlive statics
        return *allocator;
    }

    // A block of `size` bytes or a little more (a free block up to a quarter larger is taken
    // rather than mapping a new one). `used` is the part the caller asked for; under
    // AddressSanitizer the rest stays poisoned.
    CachedBlock allocate(std::size_t size, std::size_t used)
    {
        const std::size_t largest = size + size / 4;
        {
            std::lock_guard lock(mutex_);
            CachedBlock block = cache_.take(size, largest);
            if (!block.pointer)
                block = lent_.take(size, largest);
            if (!block.pointer)
                block = carveLentLocked(size);
            if (block.pointer) {
                addActive(block.size);
                VM_UNPOISON(block.pointer, used);
                return block;
            }
            if (active_ + cache_.bytes + lent_.bytes + static_cast<std::int64_t>(size) > memoryLimit_)
                releaseCacheLocked(0);
            addActive(size);
            fitLentLocked();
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
        return {pointer, size};
    }

    void release(void *pointer, std::size_t size)
    {
        std::lock_guard lock(mutex_);
        active_ -= static_cast<std::int64_t>(size);
        VM_POISON(pointer, size);
        if (static_cast<std::int64_t>(size) > cacheLimit_) {
            lendLocked({pointer, size});
            return;
        }
        trimCacheLocked(cacheLimit_ - static_cast<std::int64_t>(size));
        cache_.push({pointer, size});
    }

    std::int64_t active()
    {
        std::lock_guard lock(mutex_);
        return active_;
    }
    std::int64_t cache()
    {
        std::lock_guard lock(mutex_);
        return cache_.bytes;
    }
    std::int64_t lent()
    {
        std::lock_guard lock(mutex_);
        return lent_.bytes;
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
        trimCacheLocked(cacheLimit_);
        // The footprint reached under the old limit is no measure for the new one.
        releaseLentLocked(0);
        highWater_ = active_ + cache_.bytes;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        releaseCacheLocked(0);
    }
    void handBackLent()
    {
        std::lock_guard lock(mutex_);
        lent_.forEach([](const CachedBlock &block) { adviseFree(block.pointer, block.size); });
    }

private:
    Allocator()
    {
        // A limit past the computer's memory could only end in the out-of-memory killer.
        memoryLimit_ = physicalMemory();
        cacheLimit_ = memoryLimit_;
    }

    void addActive(std::size_t size)
    {
        active_ += static_cast<std::int64_t>(size);
        peak_ = std::max(peak_, active_);
        highWater_ = std::max(highWater_, active_ + cache_.bytes);
    }

    // The front of the smallest larger lent block; a null block if there is none.
    // Within a run its pages are still there, so a buffer of a size that no free block fits is
    // served without faulting fresh pages in, and the footprint only shrinks. Blocks below the mapping
    // threshold come from malloc and are never cut.
    CachedBlock carveLentLocked(std::size_t size)
    {
#if defined(__SANITIZE_ADDRESS__)
        (void)size;
        return {nullptr, 0};
#else
        if (size < kMapThreshold)
            return {nullptr, 0};
        const CachedBlock block = lent_.take(size, std::numeric_limits<std::size_t>::max());
        if (!block.pointer)
            return {nullptr, 0};
        // The tail stays lent, pages and all, for a later buffer to carve in its turn: unmapped, its
        // pages would be faulted in afresh by the next buffers of a pass (hundreds of MiB a step).
        // Tails too small to be blocks of their own go back to the kernel.
        void *tail = static_cast<std::byte *>(block.pointer) + size;
        if (const std::size_t rest = block.size - size; rest >= kMapThreshold)
            lent_.push({tail, rest});
        else if (rest > 0)
            munmap(tail, rest);
        return {block.pointer, size};
#endif
    }

    // Moves the least recently cached blocks to the lent pool until the cache holds at most
    // `target` bytes.
    void trimCacheLocked(std::int64_t target)
    {
        while (cache_.bytes > target && !cache_.empty())
            lendLocked(cache_.popOldest());
    }

    // A freed block past the cache limit stays mapped while the footprint (active, cached and lent
    // bytes) stays within the highest active-plus-cached figure reached so far: keeping it then
    // costs no memory that the process has not already held, and a pass that allocates the same
    // buffers as the one before finds them all here instead of faulting fresh pages in. Its pages
    // stay as they are until handBackLent().
    void lendLocked(CachedBlock block)
    {
        if (active_ + cache_.bytes + lent_.bytes + static_cast<std::int64_t>(block.size) > highWater_) {
            VM_UNPOISON(block.pointer, block.size);
            unmapBlock(block.pointer, block.size);
            return;
        }
        lent_.push(block);
        fitLentLocked();
    }

    // Unmaps the least recently lent blocks until the footprint is back within the high-water mark.
    void fitLentLocked()
    {
        releaseLentLocked(std::max<std::int64_t>(highWater_ - active_ - cache_.bytes, 0));
    }

    void releaseLentLocked(std::int64_t target)
    {
        while (lent_.bytes > target && !lent_.empty()) {
            const CachedBlock block = lent_.popOldest();
            VM_UNPOISON(block.pointer, block.size);
            unmapBlock(block.pointer, block.size);
        }
    }

    // Frees cached and lent blocks, least recently used first, until the cache holds at most
    // `target` bytes; lent blocks all go.
    void releaseCacheLocked(std::int64_t target)
    {
        releaseLentLocked(0);
        while (cache_.bytes > target && !cache_.empty()) {
            const CachedBlock block = cache_.popOldest();
            VM_UNPOISON(block.pointer, block.size);
            unmapBlock(block.pointer, block.size);
        }
        highWater_ = active_ + cache_.bytes;
    }

    static void *mapBlock(std::size_t size)
    {
#if defined(__SANITIZE_ADDRESS__)
        // Under AddressSanitizer every block comes from malloc so that overruns are caught.
        return std::aligned_alloc(64, size);
#else
        if (size < kMapThreshold)
            return std::aligned_alloc(64, size);
        void *pointer = detail::mapAtHugePage(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
        if (pointer == MAP_FAILED)
            return nullptr;
        madvise(pointer, size, MADV_HUGEPAGE);
        return pointer;
#endif
    }

    static void adviseFree(void *pointer, std::size_t size)
    {
#if defined(__SANITIZE_ADDRESS__)
        (void)pointer;
        (void)size;
#else
        // Blocks from malloc share pages with its bookkeeping; they are small and stay as they are.
        // Whole huge pages only: advice on part of one splits it into 4 KiB pages, and buffers later
        // cut from the block would run with 512 times the address translations. A block's
        // unaligned ends, under 4 MiB, stay as they are.
        if (size < kMapThreshold)
            return;
        const auto start = reinterpret_cast<std::uintptr_t>(pointer);
        const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
        if (last > first)
            madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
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
    std::int64_t peak_ = 0;
    std::int64_t memoryLimit_ = 0;
    std::int64_t cacheLimit_ = 0;
    // The highest active-plus-cached figure since the last release of the cache: lent blocks are
    // kept only within it.
    std::int64_t highWater_ = 0;
    BlockPool cache_;
    BlockPool lent_; // past the cache limit, handed back to the kernel by handBackLent()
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
std::int64_t lentMemory()
{
    return Allocator::instance().lent();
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
void handBackLentMemory()
{
    Allocator::instance().handBackLent();
}
void resetPeakMemory()
{
    Allocator::instance().resetPeak();
}

namespace detail {

void *mapAtHugePage(std::size_t size, int protection, int flags, int descriptor)
{
    // A reservation a huge page longer than asked, the mapping placed at its first aligned address
    // and the reservation's ends handed back.
    const std::size_t span = size + kHugePage;
    void *reserved = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED)
        return MAP_FAILED;
    const auto start = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    void *mapped =
        mmap(reinterpret_cast<void *>(aligned), size, protection, flags | MAP_FIXED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        munmap(reserved, span);
        return MAP_FAILED;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t used = (aligned + size + page - 1) / page * page;
    if (aligned > start)
        munmap(reserved, aligned - start);
    if (start + span > used)
        munmap(reinterpret_cast<void *>(used), start + span - used);
    return mapped;
}

std::shared_ptr<std::byte> allocateBuffer(std::size_t bytes)
{
    const std::size_t used = std::max<std::size_t>(bytes, 1);
    const CachedBlock block = Allocator::instance().allocate(sizeClass(used), used);
    try {
        return std::shared_ptr<std::byte>(
            static_cast<std::byte *>(block.pointer),
            [size = block.size](std::byte *p) { Allocator::instance().release(p, size); });
    } catch (...) {
        Allocator::instance().release(block.pointer, block.size);
        throw;
    }
}

} // namespace detail
} // namespace vm::tensor
