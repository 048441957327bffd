#pragma once

// vm::nn: the network layers of the in-process engine, built on the array operations.
//
// A Module owns named parameters and named children. Children are registered by reference to the
// member that holds them (a shared_ptr, or a vector of them for a list of layers), so that
// quantize() can replace a layer in place under the same key and the owner's member sees the new
// layer. Modules are therefore neither copied nor moved once built.
//
// Parameter keys are the registered names joined with ".", list elements keyed by their 0-based
// index, the layer's own parameter name last: "layers.3.attention.query_proj.weight".

#include "tensor/Array.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vm::nn {

using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

using NamedArrays = std::vector<std::pair<std::string, Array>>;

// A failed update: every parameter whose value had the wrong shape and every parameter that
// received no value, by key. what() names them all.
class UpdateError : public tensor::Error {
public:
    struct Problem {
        std::string key;
        Shape expected;
        Shape received; // empty when the parameter received no value
        bool missing = false;
        bool operator==(const Problem &) const = default;
    };
    explicit UpdateError(std::vector<Problem> problems);
    const std::vector<Problem> &problems() const { return problems_; }

private:
    static std::string describe(const std::vector<Problem> &problems);
    std::vector<Problem> problems_;
};

class Module {
public:
    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    virtual ~Module() = default;

    // Short name of the layer kind ("Linear", "Conv2d", ...), for messages and filters.
    virtual std::string typeName() const = 0;

    // Every parameter with its dotted key: own parameters first, then the children in the order
    // they were registered. Absent optional children contribute nothing.
    NamedArrays parameters() const;

    // Direct children with their keys; list elements appear as "name.i".
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> children() const;

    // Replaces parameters from a flat list of (dotted key, array). Every key that names a
    // parameter must carry an array of that parameter's shape; with requireAll, every parameter
    // must receive a value. Keys that name no parameter are ignored; the last of repeated keys
    // wins. Checks everything first: on failure it throws UpdateError and changes nothing. The
    // arrays are taken as they are (their element type included).
    void update(const NamedArrays &weights, bool requireAll = true);

    // The quantised form of this layer (linear layers and embeddings), or null when it has none
    // or cannot be quantised with these settings.
    virtual std::shared_ptr<Module> toQuantized(int groupSize, int bits) const;

protected:
    void registerParameter(std::string name, Array &slot);
    // `slot` may hold null (an absent optional child).
    template <class T> void registerChild(std::string name, std::shared_ptr<T> &slot)
    {
        Entry e;
        e.name = std::move(name);
        e.get = [&slot](std::size_t) -> std::shared_ptr<Module> { return slot; };
        e.set = [&slot](std::size_t, const std::shared_ptr<Module> &m) {
            auto typed = std::dynamic_pointer_cast<T>(m);
            if (!typed)
                return false;
            slot = std::move(typed);
            return true;
        };
        e.count = [] { return std::size_t{1}; };
        entries_.push_back(std::move(e));
    }
    template <class T> void registerList(std::string name, std::vector<std::shared_ptr<T>> &list)
    {
        Entry e;
        e.name = std::move(name);
        e.isList = true;
        e.get = [&list](std::size_t i) -> std::shared_ptr<Module> { return list[i]; };
        e.set = [&list](std::size_t i, const std::shared_ptr<Module> &m) {
            auto typed = std::dynamic_pointer_cast<T>(m);
            if (!typed)
                return false;
            list[i] = std::move(typed);
            return true;
        };
        e.count = [&list] { return list.size(); };
        entries_.push_back(std::move(e));
    }

private:
    friend void quantize(Module &, int, int, const std::function<bool(const std::string &, const Module &)> &);
    struct Entry {
        std::string name;
        Array *parameter = nullptr; // set for a parameter entry
        bool isList = false;
        std::function<std::shared_ptr<Module>(std::size_t)> get;
        std::function<bool(std::size_t, const std::shared_ptr<Module> &)> set;
        std::function<std::size_t()> count;
    };
    void collect(const std::string &prefix, std::vector<std::pair<std::string, Array *>> &out) const;
    std::vector<Entry> entries_;
};

// Which layers quantize() replaces: called with the layer's dotted key and the layer.
using QuantizeFilter = std::function<bool(const std::string &key, const Module &layer)>;

// Walks the module's tree and replaces, under the same key, every layer that passes the filter
// (no filter: every layer), is not quantised already and has a quantised form built with these
// settings. Layers without a quantised form (convolutions, normalisations) stay as they are;
// the walk goes on inside them.
void quantize(Module &module, int groupSize, int bits, const QuantizeFilter &filter = {});

} // namespace vm::nn
