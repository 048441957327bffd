/*
 * Caches values computed from weight arrays in one process-wide map, keyed by view and kind. A
 * lookup holds the map's lock just long enough to find or insert an entry; the value is then made
 * under that entry's own once flag. Entries refer to the weights weakly, so the cache does not
 * keep a buffer alive, and sweeps remove the entries whose buffer has expired.
 */
#include "tensor/DerivedWeights.h"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

namespace vm::tensor {
namespace {

struct Key {
    // Serves only as an address to compare; a key can outlive the memory it points to.
    const std::byte *buffer;
    std::int64_t offset;
    Shape shape;
    Strides strides;
    Dtype dtype;
    std::string kind;

    auto tied() const { return std::tie(buffer, offset, shape, strides, dtype, kind); }
    bool operator<(const Key &other) const { return tied() < other.tied(); }
};

struct Entry {
    // Holds the buffer's control block, so a later buffer at the same address cannot match it.
    std::weak_ptr<std::byte> owner;
    std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();
    // Must not own the source buffer: owner would then never expire and the entry would never be
    // swept.
    std::shared_ptr<const void> value;
    std::atomic<bool> made{false}; // value is set and final
};

std::mutex gMutex;
std::map<Key, std::shared_ptr<Entry>> gEntries;

bool sameOwner(const std::weak_ptr<std::byte> &owner, const std::shared_ptr<std::byte> &buffer)
{
    // Neither side ordering before the other means one shared control block. This also works on an
    // expired weak_ptr.
    return !owner.owner_before(buffer) && !buffer.owner_before(owner);
}

// Values may be destroyed here with gMutex held, so their destructors must not call back into this
// cache.
void dropExpiredLocked()
{
    for (auto it = gEntries.begin(); it != gEntries.end();)
        it = it->second->owner.expired() ? gEntries.erase(it) : std::next(it);
}

} // namespace

std::shared_ptr<const void> derivedFromWeights(const Array &source, const std::string &kind,
                                               const std::function<std::shared_ptr<const void>()> &make)
{
    if (!source.valid())
        throw Error("derivedFromWeights: null array");
    Key key{source.storage().get(), source.offset(), source.shape(), source.strides(), source.dtype(), kind};
    std::shared_ptr<Entry> entry;
    {
        const std::lock_guard lock(gMutex);
        // A few hundred entries at most (one per layer): sweeping on each lookup is cheap.
        dropExpiredLocked();
        auto it = gEntries.find(key);
        if (it != gEntries.end() && !sameOwner(it->second->owner, source.storage())) {
            gEntries.erase(it);
            it = gEntries.end();
        }
        if (it == gEntries.end()) {
            entry = std::make_shared<Entry>();
            entry->owner = source.storage();
            gEntries.emplace(std::move(key), entry);
        } else {
            entry = it->second;
        }
    }
    // Made outside the map's lock: preparing one layer's weights must not stall the others.
    std::call_once(*entry->once, [&] {
        // If make throws, the flag stays unset and the next call tries again; a null result, by
        // contrast, is final.
        entry->value = make();
        entry->made.store(true, std::memory_order_release);
    });
    return entry->value;
}

std::shared_ptr<const void> existingDerived(const Array &source, const std::string &kind)
{
    if (!source.valid())
        return nullptr;
    const Key key{source.storage().get(), source.offset(), source.shape(),
                  source.strides(),       source.dtype(),  kind};
    std::shared_ptr<Entry> entry;
    {
        const std::lock_guard lock(gMutex);
        const auto it = gEntries.find(key);
        // No sweep runs in this function, so an expired entry may still sit under this address;
        // the owner check rejects it.
        if (it == gEntries.end() || !sameOwner(it->second->owner, source.storage()))
            return nullptr;
        entry = it->second;
    }
    // A value still being made counts as none yet.
    return entry->made.load(std::memory_order_acquire) ? entry->value : nullptr;
}

void dropDerivedOfFreedWeights()
{
    const std::lock_guard lock(gMutex);
    dropExpiredLocked();
}

std::size_t derivedWeightsHeld()
{
    const std::lock_guard lock(gMutex);
    return gEntries.size();
}

std::size_t derivedWeightsCount()
{
    const std::lock_guard lock(gMutex);
    dropExpiredLocked();
    return gEntries.size();
}

} // namespace vm::tensor
