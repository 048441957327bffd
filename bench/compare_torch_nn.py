#!/usr/bin/env python3
"""Network operations of the array layer against PyTorch on this machine.

Runs bench_nn_ops (Google Benchmark, JSON) and the same operations in PyTorch with the same number
of threads, and prints the medians and our time as a multiple of PyTorch's (target ≤ 1.0; for
PyTorch's convolutions and group norm the faster of the two memory layouts counts). Also checks the
attention's peak memory (≤ 1/4 of the full score matrix) and the 8-bit quantised product
(≤ 1.5 × our float32 product).

Usage: compare_torch_nn.py path/to/bench_nn_ops [--repetitions N]
PyTorch runs as a careful user runs it (bench/torch_anchor.py: jemalloc, OMP_WAIT_POLICY=passive,
OPENBLAS_CORETYPE=SkylakeX on AVX-512 processors, the script re-executing itself with them); our
program runs without them.
"""
import argparse
import json
import subprocess
import sys

import torch_anchor


def torch_median(fn, repetitions):
    """Median milliseconds of `repetitions` calls after three warm-up calls."""
    return torch_anchor.timed(fn, warmups=3, repetitions=repetitions)[0] * 1e3


def torch_times(repetitions, threads):
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    out = {}
    nchw = lambda t: t.contiguous()
    nhwc = lambda t: t.contiguous(memory_format=torch.channels_last)
    with torch.no_grad():
        for name, cin, cout in (("BM_Conv3x3_320to320/1", 320, 320), ("BM_Conv3x3_4to320/1", 4, 320),
                                ("BM_Conv3x3_320to4/1", 320, 4)):
            x = torch.randn(2, cin, 64, 64)
            w = torch.randn(cout, cin, 3, 3)
            b = torch.randn(cout)
            # Each layout on arrays already laid out that way.
            out[name] = min(
                torch_median(lambda xx=layout(x), ww=layout(w): F.conv2d(xx, ww, b, padding=1), repetitions)
                for layout in (nchw, nhwc))
        x = torch.randn(2, 320, 64, 64)
        s = torch.randn(320)
        out["BM_GroupNorm32_2x64x64x320"] = min(
            torch_median(lambda xx=layout(x): F.group_norm(xx, 32, s, s), repetitions) for layout in (nchw, nhwc))
        y = torch.randn(2, 4096, 320)
        out["BM_LayerNorm_2x4096x320"] = torch_median(lambda: F.layer_norm(y, (320,), s, s), repetitions)
        sdpa = getattr(F, "scaled_dot_product_attention", None)
        for name, keys in (("BM_SelfAttention_8x4096x40/1", 4096), ("BM_CrossAttention_8x4096x77x40/1", 77)):
            q = torch.randn(1, 8, 4096, 40)
            k = torch.randn(1, 8, keys, 40)
            v = torch.randn(1, 8, keys, 40)
            if sdpa is not None:
                fn = lambda: sdpa(q, k, v)
            else:
                fn = lambda: torch.softmax(q @ k.transpose(-1, -2) * (40 ** -0.5), -1) @ v
            out[name] = torch_median(fn, repetitions)
        scores = torch.randn(8, 4096, 4096)
        out["BM_Softmax_8x4096x4096"] = torch_median(lambda: torch.softmax(scores, -1), repetitions)
    return out


def ours(binary, repetitions):
    result = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                             "--benchmark_report_aggregates_only=true"], check=True, capture_output=True, text=True,
                            env=torch_anchor.ours_environment())
    data = json.loads(result.stdout)
    medians = {}
    counters = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].replace("/real_time", "")
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
        medians[name] = b["real_time"] * unit
        counters[name] = b
    return medians, counters


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    threads = torch_anchor.cores()
    medians, counters = ours(args.binary, args.repetitions)
    torch = torch_times(args.repetitions, threads)
    failed = False
    print(f"{'operation':42} {'ours ms':>9} {'torch ms':>9} {'ratio':>6}")
    for name, theirs in torch.items():
        mine = medians.get(name)
        if mine is None:
            continue
        ratio = mine / theirs
        failed |= ratio > 1.0
        print(f"{name:42} {mine:9.2f} {theirs:9.2f} {ratio:6.2f}{'' if ratio <= 1.0 else '  above target'}")
    for name in ("BM_SelfAttention_8x4096x40/1", "BM_CrossAttention_8x4096x77x40/1"):
        c = counters.get(name)
        if c:
            share = c["peak_MiB"] / c["scores_MiB"]
            failed |= name.startswith("BM_Self") and share > 0.25
            print(f"{name:42} peak {c['peak_MiB']:.1f} MiB = {share:.3f} of the score matrix")
    f32 = medians.get("BM_Matmul_f32_4096x320x1280")
    q8 = medians.get("BM_QuantizedMatmul_q8g32_4096x320x1280")
    if f32 and q8:
        failed |= q8 / f32 > 1.5
        print(f"{'quantised 8-bit / float32 product':42} {q8:9.2f} {f32:9.2f} {q8 / f32:6.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    torch_anchor.prepare()
    sys.exit(main())
