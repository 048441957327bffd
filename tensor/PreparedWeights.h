#pragma once

// Weights reordered into the layout of the native kernels, as prepared layers hold them, and a
// file that keeps them from one start to the next: reordering a model's weights is most of its
// preparation, and a later start that finds the file maps the copies instead of making them.
//
// The file is only a cache. It is used when its identity (what the caller says the copies were
// made from: the weights files with their sizes and times, the element types, the mode, together
// with the kernel library's version and instruction set) equals the one asked for, and each copy
// only where its layout is the one the kernels ask for now; anything else is made afresh. It is
// written to a temporary name and renamed into place, so a reader never sees half of one, and a
// file that is cut short or malformed is not used.
//
// Threading: every function may be called from any thread. Copies read from a file stay valid for
// as long as any of them is held (their owner keeps the file mapped).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vm::tensor {

struct PreparedWeights {
    std::string layout; // the kernels' own description of the layout; empty when it cannot be kept
    const std::byte *data = nullptr;
    std::int64_t bytes = 0;
    std::shared_ptr<const void> owner; // keeps `data` alive
};

// One network's copies: per layer, in the order its preparation visits the layers, the copies that
// layer holds (none, one, or one per folded kernel).
using PreparedLayers = std::vector<std::vector<PreparedWeights>>;

// The networks kept in `file` when its identity is `identity`; nothing when the file is missing,
// made for something else, cut short or malformed.
std::optional<std::vector<PreparedLayers>> readPreparedWeights(const std::filesystem::path &file,
                                                               const std::string &identity);

// Writes `networks` to `file` under `identity`, creating its folder. False, with nothing left
// behind, where it cannot (no space for it and a margin, a write failing, `cancelled` set).
bool writePreparedWeights(const std::filesystem::path &file, const std::string &identity,
                          const std::vector<PreparedLayers> &networks,
                          const std::atomic<bool> *cancelled = nullptr);

// As writePreparedWeights, on a thread of its own at low priority, so a start that had to make the
// copies is not held up by keeping them. The copies' owners are held until it ends. A write to a
// file already being written is dropped. Writes still running when the program ends are
// cancelled.
void writePreparedWeightsLater(const std::filesystem::path &file, const std::string &identity,
                               std::vector<PreparedLayers> networks);

// Waits for the writes started by writePreparedWeightsLater (tests, and a clean end).
void waitForPreparedWeightsWrites();

// Whether every copy in `made` is the one of `kept` at the same place: nothing new to keep.
bool allKept(const std::vector<PreparedLayers> &made, const std::vector<PreparedLayers> &kept);

} // namespace vm::tensor
