#pragma once

// Internal: what the files calling oneDNN share. Included by kernel sources only, so that the
// library's headers stay out of the rest of the code.
//
// Threading: the pool splits the work and oneDNN runs single-threaded inside each piece, as for
// kernels::gemm. An OpenMP team of the library's own would compete with the pool's threads: after
// each call its threads keep spinning while the pool runs the next operation.

#include "tensor/Memory.h"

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

// oneDNN follows OpenMP's per-thread setting: every thread that calls it keeps it at one thread.
inline void singleThreadedLibrary()
{
    thread_local bool configured = false;
    if (!configured) {
        omp_set_num_threads(1);
        configured = true;
    }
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
    dnnl::reorder(source, target).execute(stream, source, target);
    stream.wait();
    return target;
}

// Primitives of one layer by piece size, over weights reordered once. The weights' layout is the
// one the library chose at a typical size; a size whose kernel wants another one gets its own
// copy, reordered once when its primitive is made.
template <class Key, class Primitive> class PrimitivesBySize {
public:
    struct Ready {
        Primitive primitive;
        dnnl::memory weights;
        std::shared_ptr<std::byte> ownWeights; // set when the layout differs
    };

    // describe(const dnnl::memory::desc *layout) gives the primitive descriptor at the key's size
    // with the weights in that layout, or in the library's choice when it is null.
    template <class Describe> const Ready &at(const Key &key, const dnnl::memory &prepared, Describe describe)
    {
        const std::lock_guard lock(mutex_);
        auto it = ready_.find(key);
        if (it != ready_.end())
            return it->second;
        Ready made;
        const dnnl::memory::desc layout = prepared.get_desc();
        try {
            made.primitive = Primitive(describe(&layout));
            made.weights = prepared;
        } catch (const dnnl::error &) {
            const auto descriptor = describe(nullptr);
            made.primitive = Primitive(descriptor);
            made.weights = reorderedCopy(descriptor.weights_desc(), prepared, made.ownWeights);
        }
        return ready_.emplace(key, std::move(made)).first->second;
    }

private:
    std::mutex mutex_;
    std::map<Key, Ready> ready_; // std::map: references stay valid as entries are added
};

} // namespace vm::tensor::kernels
