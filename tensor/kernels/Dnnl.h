#pragma once

// Internal: what the files calling oneDNN share. Included by kernel sources only, so that the
// library's headers stay out of the rest of the code.

#include "tensor/Memory.h"
#include "tensor/ThreadPool.h"

#include <dnnl.hpp>

#include <map>
#include <memory>
#include <mutex>

extern "C" void omp_set_num_threads(int); // libgomp, the threading runtime of Debian's oneDNN

namespace vm::tensor::kernels {

inline const dnnl::engine &cpuEngine()
{
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// For primitives that split their own work (convolutions, prepared products): sets the calling
// thread's OpenMP team to the pool's thread count (one thread inside a pool chunk) and restores one
// thread after, which is what the products run inside pool chunks expect.
class OpenMpTeam {
public:
    OpenMpTeam() { omp_set_num_threads(insideParallelRegion() ? 1 : threadCount()); }
    ~OpenMpTeam() { omp_set_num_threads(1); }
    OpenMpTeam(const OpenMpTeam &) = delete;
    OpenMpTeam &operator=(const OpenMpTeam &) = delete;
};

// Primitives of one layer by input size, over weights reordered once. The layout is the one the
// library chose at a typical size; at a size where it wants another one the weights are reordered
// on every call (correct, slower, and not expected with the kernels in use).
template <class Key, class Primitive> class PrimitivesBySize {
public:
    struct Ready {
        Primitive primitive;
        std::shared_ptr<dnnl::memory::desc> otherWeights;
    };

    // describe(const dnnl::memory::desc *weights) gives the primitive descriptor at the key's size,
    // with the weights in that layout, or in the library's choice when it is null.
    template <class Describe>
    const Ready &at(const Key &key, const dnnl::memory::desc &prepared, Describe describe)
    {
        const std::lock_guard lock(mutex_);
        auto it = ready_.find(key);
        if (it != ready_.end())
            return it->second;
        Ready made;
        try {
            made.primitive = Primitive(describe(&prepared));
        } catch (const dnnl::error &) {
            const auto descriptor = describe(nullptr);
            made.primitive = Primitive(descriptor);
            made.otherWeights = std::make_shared<dnnl::memory::desc>(descriptor.weights_desc());
        }
        return ready_.emplace(key, std::move(made)).first->second;
    }

    // The weights for `ready`: the prepared ones, or a copy reordered into the other layout (kept
    // alive by `buffer` until the primitive has run).
    static dnnl::memory weightsFor(const Ready &ready, const dnnl::memory &prepared, dnnl::stream &stream,
                                   std::shared_ptr<std::byte> &buffer)
    {
        if (!ready.otherWeights)
            return prepared;
        buffer = detail::allocateBuffer(ready.otherWeights->get_size());
        dnnl::memory other(*ready.otherWeights, cpuEngine(), buffer.get());
        dnnl::reorder(prepared, other).execute(stream, const_cast<dnnl::memory &>(prepared), other);
        return other;
    }

private:
    std::mutex mutex_;
    std::map<Key, Ready> ready_;
};

// Reorders `source` (user memory) into a new buffer of layout `layout`; the buffer is counted by
// the array layer's memory accounting.
inline dnnl::memory reorderedCopy(const dnnl::memory::desc &layout, const dnnl::memory &source,
                                  std::shared_ptr<std::byte> &buffer)
{
    buffer = detail::allocateBuffer(layout.get_size());
    dnnl::memory target(layout, cpuEngine(), buffer.get());
    dnnl::stream stream(cpuEngine());
    const OpenMpTeam team;
    dnnl::reorder(source, target).execute(stream, const_cast<dnnl::memory &>(source), target);
    stream.wait();
    return target;
}

} // namespace vm::tensor::kernels
