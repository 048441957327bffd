#!/usr/bin/env python3
"""One SD-shaped autoencoder decode in PyTorch on the CPU, to pair with bench_vae's
BM_VAE_Decode_64x64_to_512 (or, with --side 128, BM_VAE_Decode_128x128_to_1024) in the same run.
The decoder is written here in plain PyTorch with the same layers as ours and seeded random
weights: speed does not depend on the values. Layers: latents divided by the scaling factor,
post_quant_proj (1x1), conv_in to 512, middle resnet / single-head attention over all 512
channels / resnet, four up blocks of three resnets (512, 512, 256, 128 wide; the first three end
in a nearest x2 upsample and a 3x3 convolution), group norm, SiLU and conv_out to 3 channels.
Group norm has 32 groups and eps 1e-5 throughout, as ours.

Usage: compare_torch_vae.py [--side 64|128] [--dtype float32|bfloat16] [--repetitions N]
                            [--threads N] [--bench build-bench/bench/bench_vae]
Prints the parameter count and the median seconds of one decode (batch 1, NCHW, latents
side x side x 4 to an image 8 side x 8 side x 3) after one warm-up, and its GFLOP/s counted as
bench_vae counts them (post_quant_proj left out). With --bench it first runs our matching decode
benchmark, checks that both networks have the same parameter count and prints ours / PyTorch
(target <= 0.6 against float32) and both GFLOP/s as fractions of the machine's peaks.

PyTorch runs as a careful user runs it (bench/torch_anchor.py): the script re-executes itself with
jemalloc preloaded, OMP_WAIT_POLICY=passive and, on AVX-512 processors, OPENBLAS_CORETYPE=SkylakeX;
every core, no_grad. Debian's python3-torch takes its matrix products from the system BLAS:
without OpenBLAS (libopenblas0-openmp) they run in the reference BLAS and PyTorch is several times
slower than it should be.
  flock /tmp/vm-bench.lock bench/compare_torch_vae.py --bench build-bench/bench/bench_vae
"""
import argparse
import math
import sys

import torch_anchor

torch_anchor.prepare()

import torch  # noqa: E402  (after the environment is set)
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

WIDTHS = [128, 256, 512, 512]
LAYERS_PER_BLOCK = 2
SCALING_FACTOR = 0.18215


def group_norm(c):
    return nn.GroupNorm(32, c, eps=1e-5)


class Resnet(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.norm1 = group_norm(cin)
        self.conv1 = nn.Conv2d(cin, cout, 3, padding=1)
        self.norm2 = group_norm(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, padding=1)
        self.skip = nn.Conv2d(cin, cout, 1) if cin != cout else None

    def forward(self, x):
        h = self.conv1(F.silu(self.norm1(x)))
        h = self.conv2(F.silu(self.norm2(h)))
        return (self.skip(x) if self.skip is not None else x) + h


class Attention(nn.Module):
    """One head over all channels; the scores as diffusers forms them on PyTorch 1.x (baddbmm,
    softmax, bmm), since this PyTorch has no scaled_dot_product_attention."""

    def __init__(self, c):
        super().__init__()
        self.norm = group_norm(c)
        self.q, self.k, self.v, self.out = (nn.Linear(c, c) for _ in range(4))

    def forward(self, x):
        b, c, hh, ww = x.shape
        h = self.norm(x).reshape(b, c, hh * ww).transpose(1, 2)
        q, k, v = self.q(h), self.k(h), self.v(h)
        torch_anchor.attention(b * hh * ww, hh * ww, c)
        scores = torch.baddbmm(torch.empty(b, hh * ww, hh * ww, dtype=q.dtype), q, k.transpose(1, 2),
                               beta=0, alpha=1 / math.sqrt(c))
        o = torch.bmm(scores.softmax(-1), v)
        return x + self.out(o).transpose(1, 2).reshape(b, c, hh, ww)


class Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.post_quant = nn.Conv2d(4, 4, 1)
        self.conv_in = nn.Conv2d(4, WIDTHS[-1], 3, padding=1)
        self.mid = nn.Sequential(Resnet(WIDTHS[-1], WIDTHS[-1]), Attention(WIDTHS[-1]),
                                 Resnet(WIDTHS[-1], WIDTHS[-1]))
        self.up = nn.ModuleList()
        cin = WIDTHS[-1]
        for i, c in enumerate(reversed(WIDTHS)):
            block = nn.ModuleList(Resnet(cin if k == 0 else c, c) for k in range(LAYERS_PER_BLOCK + 1))
            if i + 1 < len(WIDTHS):
                block.append(nn.Conv2d(c, c, 3, padding=1))
            self.up.append(block)
            cin = c
        self.norm_out = group_norm(WIDTHS[0])
        self.conv_out = nn.Conv2d(WIDTHS[0], 3, 3, padding=1)

    def forward(self, z):
        h = self.conv_in(self.post_quant(z / SCALING_FACTOR))
        h = self.mid(h)
        for block in self.up:
            for m in block:
                if isinstance(m, nn.Conv2d):
                    h = m(F.interpolate(h, scale_factor=2.0, mode="nearest"))
                else:
                    h = m(h)
        return self.conv_out(F.silu(self.norm_out(h)))


def ours(bench, side):
    """Our decode's result (seconds, counters) from one run of bench_vae."""
    return torch_anchor.run_ours([bench, f"--benchmark_filter=^BM_VAE_Decode_{side}x{side}_to_{side * 8}/"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--side", type=int, default=64, choices=[64, 128])
    p.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--threads", type=int, default=torch_anchor.cores())
    p.add_argument("--bench", help="bench_vae, to run our decode first and print ours / PyTorch")
    a = p.parse_args()
    mine = ours(a.bench, a.side) if a.bench else None
    setting = torch_anchor.setup(torch, a.threads)
    dtype = getattr(torch, a.dtype)
    net = Decoder().eval().to(dtype)
    params = sum(p.numel() for p in net.parameters())
    z = torch.randn(1, 4, a.side, a.side, dtype=dtype)
    with torch.no_grad():
        with torch_anchor.FlopCount(net, skip=[net.post_quant]) as flops:
            net(z)  # the warm-up pass
        median, times = torch_anchor.timed(lambda: net(z), warmups=0, repetitions=a.repetitions)
    print(f"{setting}\nvae decoder ({params} parameters) batch 1, {a.side}x{a.side}x4 to "
          f"{a.side * 8}x{a.side * 8}x3, {a.dtype}: median {median:.3f} s "
          f"(runs: {', '.join(f'{s:.3f}' for s in times)}), "
          f"{flops.total / 1e9:.0f} GFLOP = {flops.total / median / 1e9:.1f} GFLOP/s")
    if mine:
        print(torch_anchor.report("decode", torch_anchor.seconds_of(mine), mine, median, flops.total) +
              (" (target <= 0.6 against float32)" if a.dtype == "float32" else ""))
        count = int(mine["parameters"])
        if count != params:
            sys.exit(f"parameter counts differ: ours {count}, pytorch {params}")


if __name__ == "__main__":
    main()
