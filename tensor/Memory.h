#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vm::tensor {

// Memory accounting of the array layer. Every array buffer comes from one process-wide
// allocator that keeps freed blocks in a cache (free lists by size class), so that the large
// buffers of a denoising loop are reused instead of being mapped, faulted in and unmapped on
// every step. A request takes the smallest free block of its size class or up to a quarter larger.
//
// active: bytes held by live buffers; cache: bytes of freed blocks kept for reuse;
// peak: the highest active figure since the start or the last resetPeakMemory().
// The memory limit is a guideline: an allocation that would pass it releases the cache first,
// and then goes ahead. By default it is the computer's physical memory. The cache never holds
// more than the cache limit. lent: freed blocks past the cache limit that stay mapped. They are kept only
// while active, cached and lent bytes together stay within the highest active-plus-cached figure since the
// cache was last released, so they never raise the process's peak footprint; a denoising loop whose steps
// need more buffers than the cache limit holds reuses them instead of faulting fresh pages in on every step.
// A request that no free block fits takes the front of the smallest larger lent block, rather than mapping
// fresh pages; the tail stays lent (or goes back to the system when it is under the mapping threshold).
// clearCache(), setCacheLimit() and the memory limit release them too.
// handBackLentMemory() hands the lent blocks' pages back to the kernel at once (MADV_DONTNEED): the
// process no longer holds them, as the system counts it, while the blocks stay lent at their huge-page
// aligned addresses; reusing one faults fresh pages in. (Pages merely offered to the kernel, with
// MADV_FREE, stay counted as the process's until memory runs short, so that an idle program looked
// as large as a running one.) For the end of a run: blocks are lent without it while work runs,
// since the advice stops every core for a TLB shootdown (SD 1.5 steps were 5-8 % slower with it).
std::int64_t activeMemory();
std::int64_t cacheMemory();
std::int64_t lentMemory();
std::int64_t peakMemory();
std::int64_t memoryLimit();
void setMemoryLimit(std::int64_t bytes);
void setCacheLimit(std::int64_t bytes);
std::int64_t cacheLimit();
void clearCache();
void handBackLentMemory();
void resetPeakMemory();

// Evaluation is eager: every operation has finished when it returns. evaluate()/eval() mark the
// points where a lazy framework would have to run the pending work, and cost nothing here.
template <class... Ts> inline void evaluate(const Ts &...) noexcept
{
}
template <class... Ts> inline void eval(const Ts &...) noexcept
{
}

namespace detail {
// A buffer of at least `bytes` bytes, 64-byte aligned, from the caching allocator. The memory is
// not cleared. Releasing the last reference hands the block back to the cache.
std::shared_ptr<std::byte> allocateBuffer(std::size_t bytes);
// mmap(2) of `size` bytes (a whole number of pages for anonymous memory) at an address aligned to
// a 2 MiB huge page, so that the kernel can back or map the range with huge pages; MAP_FAILED
// where it cannot. `flags` as for mmap, without MAP_FIXED.
void *mapAtHugePage(std::size_t size, int protection, int flags, int descriptor);
} // namespace detail

} // namespace vm::tensor
