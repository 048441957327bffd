/*
 * Keeps a tree of layers addressable by dotted key. A module's entries hold either the address of
 * a parameter member or closures over a child member, so updating and quantising act directly on
 * the owner's members. collect() flattens the tree into keys and slots; parameters() copies the
 * arrays out of them, and update() checks all slots before it writes to one. quantize() swaps
 * children through their entries and otherwise descends.
 */
#include "tensor/nn/Module.h"

#include <map>
#include <set>

namespace vm::nn {

namespace {

// Visits every child module in registration order with its key below its parent ("name", or
// "name.<index>" in a list), its entry and its index there.
template <class Entries, class Visit> void forEachChild(Entries &entries, Visit &&visit)
{
    // A null child is skipped but still uses up its index, so list keys stay tied to positions.
    // The local `child` shares ownership, which keeps a layer alive until the visitor returns even
    // if the visitor has just replaced it in its slot.
    for (auto &e : entries) {
        if (e.parameter)
            continue;
        const std::size_t n = e.count();
        for (std::size_t i = 0; i < n; ++i)
            if (const std::shared_ptr<Module> child = e.get(i))
                visit(e, i, e.isList ? e.name + "." + std::to_string(i) : e.name, child);
    }
}

} // namespace

// The base class is initialised first, so describe() reads the list before it is moved into the
// member.
UpdateError::UpdateError(std::vector<Problem> problems)
    : tensor::Error(describe(problems)), problems_(std::move(problems))
{
}

std::string UpdateError::describe(const std::vector<Problem> &problems)
{
    std::string text;
    for (const Problem &p : problems) {
        if (!text.empty())
            text += "; ";
        if (p.missing)
            text += "parameter \"" + p.key + "\" received no value";
        else
            text += "parameter \"" + p.key + "\" expects shape " + tensor::shapeString(p.expected) +
                    ", got " + tensor::shapeString(p.received);
    }
    return text;
}

std::shared_ptr<Module> Module::toQuantized(int, int) const
{
    return nullptr;
}

// Only the address is kept, so the slot must live as long as the module. Whether it holds an array
// is looked up at each walk, not here.
void Module::registerParameter(std::string name, Array &slot)
{
    Entry e;
    e.name = std::move(name);
    e.parameter = &slot;
    entries_.push_back(std::move(e));
}

// Although const, this hands out writable slots, which update() needs. Prefixes grow on the way
// down: "layers." is not a step of its own, as a list element arrives as "layers.3" and passes on
// "layers.3.".
void Module::collect(const std::string &prefix, std::vector<std::pair<std::string, Array *>> &out) const
{
    // Own parameters first, then the children, each in registration order.
    for (const Entry &e : entries_)
        if (e.parameter && e.parameter->valid())
            out.emplace_back(prefix + e.name, e.parameter);
    forEachChild(entries_,
                 [&](auto &, std::size_t, const std::string &key, const std::shared_ptr<Module> &child) {
                     child->collect(prefix + key + ".", out);
                 });
}

NamedArrays Module::parameters() const
{
    std::vector<std::pair<std::string, Array *>> slots;
    collect("", slots);
    NamedArrays out;
    out.reserve(slots.size());
    for (auto &[key, slot] : slots)
        out.emplace_back(key, *slot);
    return out;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() const
{
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
    forEachChild(entries_, [&](auto &, std::size_t, const std::string &key,
                               const std::shared_ptr<Module> &child) { out.emplace_back(key, child); });
    return out;
}

void Module::update(const NamedArrays &weights, bool requireAll)
{
    std::vector<std::pair<std::string, Array *>> slots;
    collect("", slots);
    std::map<std::string, Array *> byKey(slots.begin(), slots.end());
    std::map<std::string, const Array *> chosen;
    // Pointers into `weights` are kept, not copies, and a repeated key overwrites the earlier
    // pointer.
    for (const auto &[key, value] : weights)
        if (byKey.count(key))
            chosen[key] = &value;
    std::vector<UpdateError::Problem> problems;
    for (const auto &[key, slot] : slots) {
        const auto it = chosen.find(key);
        if (it == chosen.end()) {
            if (requireAll)
                problems.push_back({key, slot->shape(), {}, true});
            continue;
        }
        // A null array counts as a wrong shape, not as a missing value: it is reported with an
        // empty received shape.
        if (!it->second->valid() || it->second->shape() != slot->shape())
            problems.push_back(
                {key, slot->shape(), it->second->valid() ? it->second->shape() : Shape{}, false});
    }
    if (!problems.empty())
        throw UpdateError(std::move(problems));
    // Reached only when no problem was found, so a failed update leaves the tree as it was.
    for (const auto &[key, value] : chosen)
        *byKey[key] = *value;
}

namespace {

void quantizeChildren(Module &module, const std::string &prefix, int groupSize, int bits,
                      const QuantizeFilter &filter);

} // namespace

// The module passed in is never replaced itself, since a swap needs the entry of an owner. A
// replaced child is not entered. If there is no quantised form, or the slot's declared type cannot
// hold it and set() refuses, the old layer stays and the walk continues below it.
void quantize(Module &module, int groupSize, int bits, const QuantizeFilter &filter)
{
    forEachChild(module.entries_,
                 [&](auto &e, std::size_t i, const std::string &key, const std::shared_ptr<Module> &child) {
                     if (!filter || filter(key, *child)) {
                         if (auto q = child->toQuantized(groupSize, bits); q && e.set(i, q))
                             return;
                     }
                     quantizeChildren(*child, key + ".", groupSize, bits, filter);
                 });
}

namespace {

void quantizeChildren(Module &module, const std::string &prefix, int groupSize, int bits,
                      const QuantizeFilter &filter)
{
    // The filter sees full keys from the root.
    if (!filter) {
        // An empty filter is passed on as it is; wrapped in the lambda below it would no longer
        // test as empty, and calling it would throw.
        quantize(module, groupSize, bits, filter);
        return;
    }
    // Keys from quantize() are relative to `module`. Each level puts its own prefix in front, so
    // "attention.", then "query_proj", reaches the caller's filter as "attention.query_proj".
    quantize(module, groupSize, bits,
             [&](const std::string &key, const Module &layer) { return filter(prefix + key, layer); });
}

} // namespace

} // namespace vm::nn
