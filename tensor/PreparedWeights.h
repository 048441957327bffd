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

// Writes networks' copies with writePreparedWeights on threads of their own at low priority, so a
// start that had to make the copies is not held up by keeping them. The writes belong to the
// writer that started them, and end no later than it does: its destruction cancels the ones still
// running and waits for them, so none outlives what it uses. A write holds the copies' owners until
// it ends. A write to a file that any writer is writing already is dropped.
class PreparedWeightsWriter {
public:
    PreparedWeightsWriter() = default;
    PreparedWeightsWriter(const PreparedWeightsWriter &) = delete;
    PreparedWeightsWriter &operator=(const PreparedWeightsWriter &) = delete;
    ~PreparedWeightsWriter();

    void writeLater(const std::filesystem::path &file, const std::string &identity,
                    std::vector<PreparedLayers> networks);
    // Waits for the writes this writer started, letting them finish.
    void wait();
};

// Cancels every writer's background writes and waits for them: at quit, where a writer may still
// be held by work that has not ended yet.
void stopPreparedWeightsWrites();

// Whether every copy in `made` is the one of `kept` at the same place: nothing new to keep.
bool allKept(const std::vector<PreparedLayers> &made, const std::vector<PreparedLayers> &kept);

} // namespace vm::tensor
