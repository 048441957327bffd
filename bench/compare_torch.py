#!/usr/bin/env python3
"""Runs the operations of bench_tensor in PyTorch on the CPU and prints ours/PyTorch per operation.

Usage: compare_torch.py BENCH_JSON THREADS
BENCH_JSON is bench_tensor's --benchmark_out (with repetitions, the median is used).

Two PyTorch columns: "torch" is the operation as a program calls it (a fresh output every call:
with glibc's allocator every large output is mapped anew and pays its page faults, which are
expensive on these machines), and "kernel" writes into outputs allocated once (out= or in-place
forms), which isolates the kernels from the allocator. The target is ratio ≤ 1 against "torch";
"vs kernel" shows how our kernels compare on their own.

PyTorch runs as a careful user runs it (bench/torch_anchor.py: the script re-executes itself with
jemalloc, OMP_WAIT_POLICY=passive and, on AVX-512 processors, OPENBLAS_CORETYPE=SkylakeX).
"""
import json
import statistics
import sys
import time

import torch_anchor

torch_anchor.prepare()

import torch  # noqa: E402  (after the environment is set)

IMAGE = (2, 64, 64, 320)


def normal(shape, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(shape, generator=g)


def operations():
    x = normal(IMAGE, 3)
    y = normal(IMAGE, 4)
    bias = normal((320,), 4)
    x16 = x.half()
    y16 = y.half()
    ops = {}
    kernels = {}

    def mm(name, a_shape, b_shape, transpose_b=False):
        a = normal(a_shape, 1)
        b = normal(b_shape, 2)
        if transpose_b:
            b = b.transpose(-1, -2)
        out = torch.matmul(a, b)
        ops[name] = lambda: torch.matmul(a, b)
        kernels[name] = lambda: torch.matmul(a, b, out=out)

    mm("matmul/1x4096x320@320x320", (1, 4096, 320), (320, 320))
    mm("matmul/2x77x768@768x3072", (2, 77, 768), (768, 3072))
    mm("matmul/8x4096x40@8x40x4096", (8, 4096, 40), (8, 40, 4096))
    mm("matmul/8x4096x40@8x4096x40^T", (8, 4096, 40), (8, 4096, 40), transpose_b=True)
    mm("matmul/4096x2880@2880x320", (4096, 2880), (2880, 320))
    # PyTorch 1.13 has no half-precision matmul on the CPU: convert, multiply, convert back,
    # which is what a float16 model costs there.
    a16, b16 = normal((1, 4096, 320), 1).half(), normal((320, 320), 2).half()
    ops["matmul/f16/1x4096x320@320x320"] = lambda: torch.matmul(a16.float(), b16.float()).half()
    a32, b32 = a16.float(), b16.float()
    p32 = torch.matmul(a32, b32)
    p16 = p32.half()

    def f16_kernel():
        a32.copy_(a16)
        b32.copy_(b16)
        torch.matmul(a32, b32, out=p32)
        p16.copy_(p32)

    kernels["matmul/f16/1x4096x320@320x320"] = f16_kernel

    unary = {
        "exp": torch.exp,
        "sigmoid": torch.sigmoid,
        "erf": torch.erf,
        "tanh": torch.tanh,
        "sqrt": torch.sqrt,
        "square": torch.square,
        "negative": torch.neg,
        "sin": torch.sin,
        "silu": lambda t: t * torch.sigmoid(t),
        "gelu": lambda t: t * 0.5 * (torch.erf(t * 0.7071067811865476) + 1.0),
        "clip": lambda t: torch.clamp(t, -1.0, 1.0),
        "astype_f16": lambda t: t.half(),
        "transpose_copy": lambda t: t.permute(0, 3, 1, 2).contiguous(),
    }
    for name, fn in unary.items():
        ops["elementwise/" + name] = (lambda f: lambda: f(x))(fn)
    o = torch.empty_like(x)
    t = torch.empty_like(x)
    o16 = torch.empty_like(x16)
    o2 = torch.empty((2, 64, 64, 640))
    m = torch.empty(IMAGE, dtype=torch.bool)
    for name, fn in {"exp": torch.exp, "sigmoid": torch.sigmoid, "erf": torch.erf, "tanh": torch.tanh,
                     "sqrt": torch.sqrt, "square": torch.square, "negative": torch.neg, "sin": torch.sin}.items():
        kernels["elementwise/" + name] = (lambda f: lambda: f(x, out=o))(fn)

    def silu_kernel():
        torch.sigmoid(x, out=o)
        o.mul_(x)

    def gelu_kernel():
        torch.mul(x, 0.7071067811865476, out=t)
        torch.erf(t, out=t)
        t.add_(1.0).mul_(x).mul_(0.5)

    kernels["elementwise/silu"] = silu_kernel
    kernels["elementwise/gelu"] = gelu_kernel
    kernels["elementwise/clip"] = lambda: torch.clamp(x, -1.0, 1.0, out=o)
    kernels["elementwise/astype_f16"] = lambda: o16.copy_(x)
    kernels["elementwise/transpose_copy"] = lambda: t.view(2, 320, 64, 64).copy_(x.permute(0, 3, 1, 2))
    kernels["elementwise/astype_f16_to_f32"] = lambda: o.copy_(x16)
    kernels["elementwise/add"] = lambda: torch.add(x, y, out=o)
    kernels["elementwise/multiply"] = lambda: torch.mul(x, y, out=o)
    kernels["elementwise/add_bias"] = lambda: torch.add(x, bias, out=o)
    kernels["elementwise/less_where"] = lambda: torch.where(torch.lt(x, y, out=m), x, y, out=o)
    kernels["elementwise/add_f16"] = lambda: torch.add(x16, y16, out=o16)
    kernels["elementwise/concatenate"] = lambda: torch.cat([x, y], -1, out=o2)
    ops["elementwise/astype_f16_to_f32"] = lambda: x16.float()
    ops["elementwise/add"] = lambda: x + y
    ops["elementwise/multiply"] = lambda: x * y
    ops["elementwise/add_bias"] = lambda: x + bias
    ops["elementwise/less_where"] = lambda: torch.where(x < y, x, y)
    ops["elementwise/add_f16"] = lambda: x16 + y16
    ops["elementwise/concatenate"] = lambda: torch.cat([x, y], -1)

    r = normal(IMAGE, 5)
    ops["reduce/sum_all"] = lambda: r.sum()
    ops["reduce/mean_hw"] = lambda: r.mean(dim=(1, 2))
    ops["reduce/var_last"] = lambda: r.var(dim=-1, unbiased=False)
    ops["reduce/max_last"] = lambda: r.amax(dim=-1)
    ops["reduce/argmax_last"] = lambda: r.argmax(dim=-1)

    small = torch.empty((2, 320))
    rows = torch.empty((2, 64, 64))
    index = torch.empty((2, 64, 64), dtype=torch.long)
    scalar = torch.empty(())
    kernels["reduce/sum_all"] = lambda: torch.sum(r, dim=(0, 1, 2, 3), out=scalar)
    kernels["reduce/mean_hw"] = lambda: torch.mean(r, dim=(1, 2), out=small)
    kernels["reduce/var_last"] = lambda: torch.var(r, dim=-1, unbiased=False, out=rows)
    kernels["reduce/max_last"] = lambda: torch.amax(r, dim=-1, out=rows)
    kernels["reduce/argmax_last"] = lambda: torch.argmax(r, dim=-1, out=index)

    gen = torch.Generator().manual_seed(1)
    ops["random/normal_1e7"] = lambda: torch.randn(10_000_000, generator=gen)
    ops["random/uniform_1e7"] = lambda: torch.rand(10_000_000, generator=gen)
    draws = torch.empty(10_000_000)
    kernels["random/normal_1e7"] = lambda: draws.normal_(generator=gen)
    kernels["random/uniform_1e7"] = lambda: draws.uniform_(generator=gen)
    return ops, kernels


def measure(fn, min_time=0.3, repetitions=5):
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-6)
    iterations = max(1, int(min_time / once))
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(iterations):
            fn()
        samples.append((time.perf_counter() - start) / iterations)
    return statistics.median(samples) * 1e3


def ours(path):
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        name = b["run_name"].removesuffix("/real_time")
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        factor = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        value = b["real_time"] * factor
        if b.get("run_type") == "aggregate" or name not in times:
            times[name] = value
    return times


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    threads = int(sys.argv[2])
    torch.set_num_threads(threads)
    mine = ours(sys.argv[1])
    print(f"PyTorch {torch.__version__}, {threads} threads; times are medians in ms")
    print(f"{'operation':38} {'ours':>9} {'torch':>9} {'kernel':>9} {'ratio':>6} {'vs kernel':>9}")
    ratios, kernel_ratios = [], []
    ops, kernels = operations()
    for name, fn in ops.items():
        if name not in mine:
            continue
        theirs = measure(fn)
        kernel = measure(kernels[name]) if name in kernels else float("nan")
        ratio = mine[name] / theirs
        kernel_ratio = mine[name] / kernel
        ratios.append(ratio)
        if kernel == kernel:
            kernel_ratios.append(kernel_ratio)
        flag = "" if ratio <= 1.0 else "  <-- slower"
        print(f"{name:38} {mine[name]:9.3f} {theirs:9.3f} {kernel:9.3f} {ratio:6.2f} {kernel_ratio:9.2f}{flag}")
    if ratios:
        print(f"geometric mean ratio: {statistics.geometric_mean(ratios):.2f}, "
              f"against the kernels alone: {statistics.geometric_mean(kernel_ratios):.2f}")


if __name__ == "__main__":
    main()
