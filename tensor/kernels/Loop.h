#pragma once

// Internal: the strided iteration behind every element-wise operation. Operand 0 is the output;
// every operand's strides are already broadcast to the output's shape (0 on broadcast axes).
// Adjacent axes that are laid out alike in every operand are merged first, so a contiguous
// operation runs as one flat loop and a broadcast bias as (rows, columns).

#include "tensor/Array.h"
#include "tensor/ThreadPool.h"

#include <algorithm>
#include <array>

namespace vm::tensor::kernels {

constexpr int kMaxOperands = 4;

struct Loop {
    Shape shape;
    std::array<Strides, kMaxOperands> strides;
    int operands = 0;
};

// Strides of `a` when broadcast to `shape` (a's axes aligned to the right).
inline Strides broadcastStrides(const Array &a, const Shape &shape)
{
    const int nd = static_cast<int>(shape.size());
    const int na = a.ndim();
    Strides out(shape.size(), 0);
    for (int i = 0; i < na; ++i) {
        const int o = nd - na + i;
        const std::int64_t extent = a.shape()[static_cast<std::size_t>(i)];
        if (extent == shape[static_cast<std::size_t>(o)])
            out[static_cast<std::size_t>(o)] = extent == 1 ? 0 : a.strides()[static_cast<std::size_t>(i)];
        else if (extent == 1)
            out[static_cast<std::size_t>(o)] = 0;
        else
            throw Error("cannot broadcast shape " + shapeString(a.shape()) + " to " + shapeString(shape));
    }
    return out;
}

inline Loop makeLoop(const Shape &shape, std::initializer_list<Strides> operandStrides)
{
    Loop loop;
    loop.operands = static_cast<int>(operandStrides.size());
    std::array<const Strides *, kMaxOperands> in{};
    int k = 0;
    for (const Strides &s : operandStrides)
        in[static_cast<std::size_t>(k++)] = &s;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1)
            continue;
        bool merge = !loop.shape.empty();
        if (merge) {
            for (int op = 0; op < loop.operands; ++op) {
                const auto &prev = loop.strides[static_cast<std::size_t>(op)].back();
                if (prev != (*in[static_cast<std::size_t>(op)])[d] * shape[d]) {
                    merge = false;
                    break;
                }
            }
        }
        if (merge) {
            loop.shape.back() *= shape[d];
            for (int op = 0; op < loop.operands; ++op)
                loop.strides[static_cast<std::size_t>(op)].back() = (*in[static_cast<std::size_t>(op)])[d];
        } else {
            loop.shape.push_back(shape[d]);
            for (int op = 0; op < loop.operands; ++op)
                loop.strides[static_cast<std::size_t>(op)].push_back((*in[static_cast<std::size_t>(op)])[d]);
        }
    }
    if (loop.shape.empty()) {
        loop.shape.push_back(1);
        for (int op = 0; op < loop.operands; ++op)
            loop.strides[static_cast<std::size_t>(op)].push_back(0);
    }
    return loop;
}

// Elements per parallel chunk: about eight chunks per thread, so that a thread the system delays
// holds up little work, and none too small to be worth handing out.
inline std::int64_t elementGrain(std::int64_t total, std::int64_t minimum = 16384)
{
    const std::int64_t chunks = static_cast<std::int64_t>(threadCount()) * 8;
    return std::max(minimum, (total + chunks - 1) / chunks);
}

// Calls run(offsets, innerStrides, length) for runs along the innermost merged axis; offsets are
// in elements per operand. Runs are split over the thread pool.
template <class Run> void forEachRun(const Loop &loop, std::int64_t minGrain, Run &&run)
{
    const int nd = static_cast<int>(loop.shape.size());
    const int nops = loop.operands;
    std::int64_t total = 1;
    for (std::int64_t e : loop.shape)
        total *= e;
    if (total == 0)
        return;
    std::array<std::int64_t, kMaxOperands> inner{};
    for (int op = 0; op < nops; ++op)
        inner[static_cast<std::size_t>(op)] = loop.strides[static_cast<std::size_t>(op)].back();
    const std::int64_t innerExtent = loop.shape.back();
    parallelFor(0, total, elementGrain(total, minGrain), [&](std::int64_t begin, std::int64_t end) {
        std::int64_t index[16];
        std::vector<std::int64_t> bigIndex;
        std::int64_t *idx = index;
        if (nd > 16) {
            bigIndex.resize(static_cast<std::size_t>(nd));
            idx = bigIndex.data();
        }
        std::array<std::int64_t, kMaxOperands> offsets{};
        std::int64_t rest = begin;
        for (int d = nd - 1; d >= 0; --d) {
            idx[d] = rest % loop.shape[static_cast<std::size_t>(d)];
            rest /= loop.shape[static_cast<std::size_t>(d)];
            for (int op = 0; op < nops; ++op)
                offsets[static_cast<std::size_t>(op)] +=
                    idx[d] * loop.strides[static_cast<std::size_t>(op)][static_cast<std::size_t>(d)];
        }
        std::int64_t position = begin;
        while (position < end) {
            const std::int64_t length = std::min(innerExtent - idx[nd - 1], end - position);
            run(offsets, inner, length);
            position += length;
            if (position >= end)
                break;
            idx[nd - 1] += length;
            for (int op = 0; op < nops; ++op)
                offsets[static_cast<std::size_t>(op)] += length * inner[static_cast<std::size_t>(op)];
            for (int d = nd - 1; d > 0 && idx[d] == loop.shape[static_cast<std::size_t>(d)]; --d) {
                idx[d] = 0;
                ++idx[d - 1];
                for (int op = 0; op < nops; ++op) {
                    const auto &s = loop.strides[static_cast<std::size_t>(op)];
                    offsets[static_cast<std::size_t>(op)] +=
                        s[static_cast<std::size_t>(d - 1)] -
                        loop.shape[static_cast<std::size_t>(d)] * s[static_cast<std::size_t>(d)];
                }
            }
        }
    });
}

} // namespace vm::tensor::kernels
