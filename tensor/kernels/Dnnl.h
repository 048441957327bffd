#pragma once

// Internal: what the files calling oneDNN share. Included by kernel sources only, so that the
// library's headers stay out of the rest of the code.
//
// Threading: the pool splits the work and oneDNN runs single-threaded inside each piece, as for
// kernels::gemm. An OpenMP team of the library's own would compete with the pool's threads: after
// each call its threads keep spinning while the pool runs the next operation.

#include "tensor/Dtype.h"
#include "tensor/MappedFiles.h"
#include "tensor/Memory.h"
#include "tensor/kernels/Primitives.h"

#include <dnnl.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C" void omp_set_num_threads(int); // libgomp, the threading runtime of Debian's oneDNN

namespace vm::tensor::kernels {

inline const dnnl::engine &cpuEngine()
{
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

inline dnnl::memory::data_type dataType(PrimitiveElement element)
{
    return element == PrimitiveElement::BFloat16 ? dnnl::memory::data_type::bf16
                                                 : dnnl::memory::data_type::f32;
}

inline std::size_t elementSize(PrimitiveElement element)
{
    return element == PrimitiveElement::BFloat16 ? 2 : 4;
}

// oneDNN follows OpenMP's per-thread setting: every thread that calls it keeps it at one thread.
inline void singleThreadedLibrary()
{
    thread_local bool configured = false;
    if (!configured) {
        omp_set_num_threads(1);
        configured = true;
    }
}

// Primitives are made with a scratchpad of the caller's: the library's own is one buffer for the
// whole process (Debian's build is not made for concurrent execution), and the pool runs the same
// and different primitives on several threads at once. On AMX the scratchpad also holds the tile
// configuration, so sharing it corrupts results and faults on unconfigured tiles.
inline dnnl::primitive_attr ownScratchpad(dnnl::primitive_attr attributes = {})
{
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attributes;
}

// Adds the calling thread's scratchpad, grown to what `layout` asks for, to `arguments`. The
// buffer stays with the thread: primitives run back to back reuse it.
inline void addThreadScratchpad(const dnnl::memory::desc &layout,
                                std::unordered_map<int, dnnl::memory> &arguments)
{
    const std::size_t bytes = layout.get_size();
    if (bytes == 0)
        return;
    constexpr std::size_t kAlignment = 64;
    thread_local std::vector<std::byte> buffer;
    if (buffer.size() < bytes + kAlignment)
        buffer.resize(bytes + kAlignment);
    void *start = buffer.data();
    std::size_t space = buffer.size();
    std::align(kAlignment, bytes, start, space);
    arguments.insert_or_assign(DNNL_ARG_SCRATCHPAD, dnnl::memory(layout, cpuEngine(), start));
}

// Reorders `source` into a new buffer of layout `layout` (counted by the array layer's memory
// accounting, held by `buffer`).
inline dnnl::memory reorderedCopy(const dnnl::memory::desc &layout, dnnl::memory source,
                                  std::shared_ptr<std::byte> &buffer)
{
    singleThreadedLibrary();
    buffer = detail::allocateBuffer(layout.get_size());
    dnnl::memory target(layout, cpuEngine(), buffer.get());
    dnnl::stream stream(cpuEngine());
    const dnnl::reorder::primitive_desc descriptor(source, target, ownScratchpad());
    std::unordered_map<int, dnnl::memory> arguments{{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, target}};
    addThreadScratchpad(descriptor.scratchpad_desc(), arguments);
    dnnl::reorder(descriptor).execute(stream, arguments);
    stream.wait();
    return target;
}

// As reorderedCopy, from float16 weights of `dims` in the plain layout `format`, output channels
// (dimension `outAxis`) outermost. The library reorders no float16 here, so the weights are
// widened a slice of 64 output channels at a time into a small buffer, which the allocator hands
// back for the next slice, and each slice is reordered into its part of the target: converting a
// model's layers one after another faults no whole-layer copy in for each. Layouts padded beyond
// the weights (their padding must be zero) go whole. Weights that lie in a mapped file are read
// through the file (copyMappedBytes), each slice into a small buffer of its own.
inline dnnl::memory reorderedFromHalf(const dnnl::memory::desc &layout, const dnnl::memory::dims &dims,
                                      dnnl::memory::format_tag format, int outAxis, const std::uint16_t *half,
                                      std::shared_ptr<std::byte> &buffer)
{
    using dnnl::memory;
    const auto axis = static_cast<std::size_t>(outAxis);
    std::int64_t count = 1;
    for (const auto extent : dims)
        count *= extent;
    const std::int64_t outputs = dims[axis], perOutput = count / outputs;
    constexpr std::int64_t kSlice = 64;
    // The slices' places in the target, where its layout has them (blocks that a slice boundary
    // would cut have none).
    std::vector<std::pair<memory::dims, memory::desc>> slices;
    if (layout.get_size() == static_cast<std::size_t>(count) * 2 && outputs > kSlice) {
        try {
            for (std::int64_t o0 = 0; o0 < outputs; o0 += kSlice) {
                memory::dims part = dims, offsets(dims.size(), 0);
                part[axis] = std::min(kSlice, outputs - o0);
                offsets[axis] = o0;
                slices.emplace_back(part, layout.submemory_desc(part, offsets));
            }
        } catch (const dnnl::error &) {
            slices.clear();
        }
    }
    const std::int64_t widest = slices.empty() ? outputs : kSlice;
    const auto widened = detail::allocateBuffer(static_cast<std::size_t>(widest * perOutput) * sizeof(float));
    auto *floats = reinterpret_cast<float *>(widened.get());
    const auto staged = detail::allocateBuffer(static_cast<std::size_t>(widest * perOutput) * sizeof(std::uint16_t));
    auto *halves = reinterpret_cast<std::uint16_t *>(staged.get());
    if (slices.empty()) {
        copyMappedBytes(half, static_cast<std::size_t>(count) * sizeof(std::uint16_t), halves);
        halfToFloat(halves, floats, count);
        return reorderedCopy(layout, memory({dims, memory::data_type::f32, format}, cpuEngine(), floats),
                             buffer);
    }
    singleThreadedLibrary();
    buffer = detail::allocateBuffer(layout.get_size());
    const memory target(layout, cpuEngine(), buffer.get());
    dnnl::stream stream(cpuEngine());
    const std::uint16_t *from = half;
    for (const auto &[part, place] : slices) {
        copyMappedBytes(from, static_cast<std::size_t>(part[axis] * perOutput) * sizeof(std::uint16_t), halves);
        halfToFloat(halves, floats, part[axis] * perOutput);
        from += part[axis] * perOutput;
        const memory source({part, memory::data_type::f32, format}, cpuEngine(), floats);
        const memory destination(place, cpuEngine(), buffer.get());
        const dnnl::reorder::primitive_desc descriptor(source, destination, ownScratchpad());
        std::unordered_map<int, memory> arguments{{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, destination}};
        addThreadScratchpad(descriptor.scratchpad_desc(), arguments);
        dnnl::reorder(descriptor).execute(stream, arguments);
    }
    stream.wait();
    return target;
}

// A canonical text of a blocked layout, field by field (the descriptor's own bytes include
// padding): reordered weights are reused only where this text is the one asked for. Empty for
// layouts that are not plainly blocked, which are never reused.
inline std::string layoutText(const dnnl::memory::desc &layout)
{
    const dnnl_memory_desc_t &d = layout.data;
    if (d.format_kind != dnnl_blocked || d.extra.flags != 0 || d.ndims < 1 || d.ndims > DNNL_MAX_NDIMS)
        return {};
    std::string text = "type " + std::to_string(d.data_type) + " offset " + std::to_string(d.offset0);
    for (int i = 0; i < d.ndims; ++i)
        text += " | " + std::to_string(d.dims[i]) + " " + std::to_string(d.padded_dims[i]) + " " +
                std::to_string(d.padded_offsets[i]) + " " + std::to_string(d.format_desc.blocking.strides[i]);
    const dnnl_blocking_desc_t &b = d.format_desc.blocking;
    for (int i = 0; i < b.inner_nblks && i < DNNL_MAX_NDIMS; ++i)
        text += " / " + std::to_string(b.inner_idxs[i]) + ":" + std::to_string(b.inner_blks[i]);
    return text;
}

// A layer's weights in the kernels' layout, with what keeps their memory alive.
struct LaidOutWeights {
    dnnl::memory memory;
    std::shared_ptr<const void> owner;

    std::int64_t bytes() const { return static_cast<std::int64_t>(memory.get_desc().get_size()); }
    // As kept for a later run.
    PreparedWeights kept() const
    {
        return {layoutText(memory.get_desc()), static_cast<const std::byte *>(memory.get_data_handle()),
                bytes(), owner};
    }
};

// The weights in `layout`: the copy in `reuse` where it was made for that layout (held, not
// copied), else `weights` (contiguous, of type `given`, in the plain layout `format` over `dims`,
// output channels on `outAxis`) reordered into a buffer of their own.
inline LaidOutWeights laidOut(const dnnl::memory::desc &layout, const dnnl::memory::dims &dims,
                              dnnl::memory::format_tag format, int outAxis, const void *weights,
                              StoredElement given, const PreparedWeights *reuse)
{
    if (reuse && reuse->data && !reuse->layout.empty() &&
        reuse->bytes == static_cast<std::int64_t>(layout.get_size()) && reuse->layout == layoutText(layout))
        return {dnnl::memory(layout, cpuEngine(), const_cast<std::byte *>(reuse->data)), reuse->owner};
    std::shared_ptr<std::byte> buffer;
    if (given == StoredElement::Float16) {
        auto memory = reorderedFromHalf(layout, dims, format, outAxis,
                                        static_cast<const std::uint16_t *>(weights), buffer);
        return {std::move(memory), std::move(buffer)};
    }
    const auto type =
        given == StoredElement::Float32 ? dnnl::memory::data_type::f32 : dnnl::memory::data_type::bf16;
    auto memory = reorderedCopy(
        layout, dnnl::memory({dims, type, format}, cpuEngine(), const_cast<void *>(weights)), buffer);
    return {std::move(memory), std::move(buffer)};
}

// Primitives of one layer by piece size, over weights reordered once. The weights' layout is the
// one the library chose at a typical size; a size whose kernel wants another one gets its own
// copy, reordered once when its primitive is made.
//
// Making a primitive generates its code, which takes milliseconds; the first run of a layer meets
// several sizes at once (top, middle and bottom bands on different threads). Each size is made by
// the first thread that asks for it, while threads asking for other sizes make theirs at the same
// time: only the threads waiting for that very size wait, and lookups of made sizes never wait for
// a size being made.
template <class Key, class Primitive> class PrimitivesBySize {
public:
    struct Ready {
        Primitive primitive;
        dnnl::memory::desc scratchpad;
        dnnl::memory weights;
        std::shared_ptr<std::byte> ownWeights; // set when the layout differs
    };

    // describe(const dnnl::memory::desc *layout) gives the primitive descriptor at the key's size
    // with the weights in that layout, or in the library's choice when it is null; it is made with
    // ownScratchpad(), and the caller adds Ready::scratchpad with addThreadScratchpad.
    template <class Describe> const Ready &at(const Key &key, const dnnl::memory &prepared, Describe describe)
    {
        Entry &entry = entryAt(key);
        if (!entry.made.load(std::memory_order_acquire)) {
            // A failure leaves the entry unmade: the next caller tries again and meets the error too.
            const std::lock_guard making(entry.mutex);
            if (!entry.made.load(std::memory_order_relaxed)) {
                entry.ready = make(prepared, describe);
                entry.made.store(true, std::memory_order_release);
            }
        }
        return entry.ready;
    }

private:
    struct Entry {
        std::mutex mutex; // held while the primitive is made
        std::atomic<bool> made{false};
        Ready ready;
    };

    Entry &entryAt(const Key &key)
    {
        const std::lock_guard lock(mutex_);
        return ready_.try_emplace(key).first->second;
    }

    // The library's reference kernels take any layout, so a size whose fast kernels want another
    // one would otherwise get them, at a hundredth of the speed (bands of small pictures met it:
    // 0.4 s for one 8-pixel-wide band). Such a size gets its own copy in the layout it asks for.
    template <class Describe> static Ready make(const dnnl::memory &prepared, Describe &describe)
    {
        const dnnl::memory::desc layout = prepared.get_desc();
        std::optional<decltype(describe(&layout))> fixed;
        try {
            fixed = describe(&layout);
        } catch (const dnnl::error &) {
        }
        Ready made;
        const auto take = [&made](const auto &descriptor, const dnnl::memory &weights) {
            made.primitive = Primitive(descriptor);
            made.scratchpad = descriptor.scratchpad_desc();
            made.weights = weights;
        };
        if (fixed && !isReference(*fixed)) {
            take(*fixed, prepared);
            return made;
        }
        const auto chosen = describe(nullptr);
        if (fixed && isReference(chosen)) {
            take(*fixed, prepared); // nothing faster exists at this size: no copy for it
            return made;
        }
        take(chosen, reorderedCopy(chosen.weights_desc(), prepared, made.ownWeights));
        return made;
    }

    static bool isReference(const dnnl::primitive_desc_base &descriptor)
    {
        return std::string_view(descriptor.impl_info_str()).starts_with("ref");
    }

    std::mutex mutex_;           // guards the map only, never held while a primitive is made
    std::map<Key, Entry> ready_; // std::map: references stay valid as entries are added
};

} // namespace vm::tensor::kernels
