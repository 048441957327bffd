#pragma once

// Multi-head scaled dot-product attention in double precision, written straight from its
// definition, for the tests of the optimised attention and of the layers built on it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vm::test {

struct AttentionShape {
    std::int64_t batch = 1, heads = 1, queries = 1, keys = 1, d = 1, dv = 1;
};

// Token-major, row-major operands: q (batch, queries, heads · d), k (batch, keys, heads · d),
// v (batch, keys, heads · dv); the result is (batch, queries, heads · dv). Per head:
// softmax(scale · q·kᵀ + mask) · v. `mask`, when not empty, is (maskBatch, maskHeads, queries,
// keys) and broadcasts over a batch or head extent of 1. Any containers indexable by position.
template <class Q, class K, class V>
std::vector<double> referenceAttention(const Q &q, const K &k, const V &v, const AttentionShape &s,
                                       double scale, const std::vector<float> &mask = {},
                                       std::int64_t maskBatch = 1, std::int64_t maskHeads = 1)
{
    const auto at = [](std::int64_t i) { return static_cast<std::size_t>(i); };
    std::vector<double> out(at(s.batch * s.queries * s.heads * s.dv));
    std::vector<double> p(at(s.keys));
    for (std::int64_t b = 0; b < s.batch; ++b)
        for (std::int64_t h = 0; h < s.heads; ++h)
            for (std::int64_t i = 0; i < s.queries; ++i) {
                double top = -1e300;
                for (std::int64_t j = 0; j < s.keys; ++j) {
                    double dot = 0.0;
                    for (std::int64_t f = 0; f < s.d; ++f)
                        dot += static_cast<double>(q[at((b * s.queries + i) * s.heads * s.d + h * s.d + f)]) *
                               static_cast<double>(k[at((b * s.keys + j) * s.heads * s.d + h * s.d + f)]);
                    dot *= scale;
                    if (!mask.empty())
                        dot += mask[at(
                            (((b % maskBatch) * maskHeads + h % maskHeads) * s.queries + i) * s.keys + j)];
                    p[at(j)] = dot;
                    top = std::max(top, dot);
                }
                double total = 0.0;
                for (double &e : p)
                    total += (e = std::exp(e - top));
                for (std::int64_t f = 0; f < s.dv; ++f) {
                    double acc = 0.0;
                    for (std::int64_t j = 0; j < s.keys; ++j)
                        acc += p[at(j)] *
                               static_cast<double>(v[at((b * s.keys + j) * s.heads * s.dv + h * s.dv + f)]);
                    out[at((b * s.queries + i) * s.heads * s.dv + h * s.dv + f)] = acc / total;
                }
            }
    return out;
}

} // namespace vm::test
