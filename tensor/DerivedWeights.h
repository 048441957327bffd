#pragma once

// Data derived once from a weight array and kept while the weights live: weights reordered into a
// kernel's layout, folded upsampling kernels. The entry follows the array's buffer, not its
// address: weights replaced by an update get a new buffer and so a new entry, and an entry whose
// buffer has been freed is dropped.

#include "tensor/Array.h"

#include <functional>
#include <memory>
#include <string>

namespace vm::tensor {

// The value made by `make` for this view of `source` (its buffer, offset, shape, strides and type)
// and `kind`, which names what is derived and with which settings. Made at the first call, under a
// lock held by that kind and view only; later calls return the same value.
std::shared_ptr<const void> derivedFromWeights(const Array &source, const std::string &kind,
                                               const std::function<std::shared_ptr<const void>()> &make);

template <class T>
std::shared_ptr<const T> derivedFromWeights(const Array &source, const std::string &kind,
                                            const std::function<std::shared_ptr<const T>()> &make)
{
    return std::static_pointer_cast<const T>(
        derivedFromWeights(source, kind, [&]() -> std::shared_ptr<const void> { return make(); }));
}

// The value already made for this view of `source` and `kind`, or null: a lookup that makes nothing.
std::shared_ptr<const void> existingDerived(const Array &source, const std::string &kind);

// Drops the entries whose weights are gone. Lookups do it too; operations that may run after a
// model was unloaded, without looking anything up, call it so the derived data goes with it.
void dropDerivedOfFreedWeights();

// Entries alive now (tests).
std::size_t derivedWeightsCount();
// Entries held now, those of freed weights not yet dropped included (tests).
std::size_t derivedWeightsHeld();

} // namespace vm::tensor
