#!/usr/bin/env python3
"""One SD 1.5-shaped (or SDXL-shaped) UNet forward pass in PyTorch on the CPU, to pair with
bench_unet in the same run. The network is written here in plain PyTorch with the published
layer sizes and seeded random weights: speed does not depend on the values.

Usage: compare_torch_unet.py [--arch sd15|sdxl] [--dtype float32|bfloat16] [--repetitions N]
                             [--threads N] [--bench build-bench/bench/bench_unet]
Prints the median seconds of one pass (batch 2: SD 1.5 at 64x64 latents with 77 tokens of 768,
SDXL at 128x128 with 77 tokens of 2048) after one warm-up pass, and its GFLOP/s counted as
bench_unet counts them (convolutions, linear layers and attention products; the timestep
embeddings left out). With --bench it first runs our matching benchmark and prints ours / PyTorch
and both GFLOP/s as fractions of the machine's peaks (bench_unet's of_fma_peak, of_best_product).

PyTorch runs as a careful user runs it (bench/torch_anchor.py): the script re-executes itself with
jemalloc preloaded, OMP_WAIT_POLICY=passive and, on AVX-512 processors, OPENBLAS_CORETYPE=SkylakeX;
every core, no_grad. Debian's python3-torch takes its matrix products from the system BLAS:
without OpenBLAS (libopenblas0-openmp) they run in the reference BLAS and PyTorch is several times
slower than it should be.
  flock /tmp/vm-bench.lock bench/compare_torch_unet.py --bench build-bench/bench/bench_unet
"""
import argparse
import math

import torch_anchor

torch_anchor.prepare()

import torch  # noqa: E402  (after the environment is set)
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402


class Resnet(nn.Module):
    def __init__(self, cin, cout, temb):
        super().__init__()
        self.norm1 = nn.GroupNorm(32, cin, eps=1e-5)
        self.conv1 = nn.Conv2d(cin, cout, 3, padding=1)
        self.time = nn.Linear(temb, cout)
        self.norm2 = nn.GroupNorm(32, cout, eps=1e-5)
        self.conv2 = nn.Conv2d(cout, cout, 3, padding=1)
        self.skip = nn.Conv2d(cin, cout, 1) if cin != cout else None

    def forward(self, x, t):
        h = self.conv1(F.silu(self.norm1(x)))
        h = h + self.time(F.silu(t))[:, :, None, None]
        h = self.conv2(F.silu(self.norm2(h)))
        return (self.skip(x) if self.skip is not None else x) + h


class Attention(nn.Module):
    def __init__(self, dim, context, heads):
        super().__init__()
        self.heads = heads
        self.q = nn.Linear(dim, dim, bias=False)
        self.k = nn.Linear(context, dim, bias=False)
        self.v = nn.Linear(context, dim, bias=False)
        self.out = nn.Linear(dim, dim)

    def forward(self, x, c):
        b, n, d = x.shape
        h = self.heads

        def split(t):
            return t.reshape(b, -1, h, d // h).transpose(1, 2).reshape(b * h, -1, d // h)

        q, k, v = split(self.q(x)), split(self.k(c)), split(self.v(c))
        torch_anchor.attention(b * n, c.shape[1], d)
        scores = torch.baddbmm(torch.empty(q.shape[0], q.shape[1], k.shape[1], dtype=q.dtype), q,
                               k.transpose(1, 2), beta=0, alpha=1 / math.sqrt(d // h))
        o = torch.bmm(scores.softmax(-1), v)
        o = o.reshape(b, h, n, d // h).transpose(1, 2).reshape(b, n, d)
        return self.out(o)


class Block(nn.Module):
    def __init__(self, dim, context, heads):
        super().__init__()
        self.n1, self.n2, self.n3 = nn.LayerNorm(dim), nn.LayerNorm(dim), nn.LayerNorm(dim)
        self.a1 = Attention(dim, dim, heads)
        self.a2 = Attention(dim, context, heads)
        self.ff1 = nn.Linear(dim, dim * 8)
        self.ff2 = nn.Linear(dim * 4, dim)

    def forward(self, x, c):
        x = x + self.a1(self.n1(x), self.n1(x))
        x = x + self.a2(self.n2(x), c)
        h, g = self.ff1(self.n3(x)).chunk(2, -1)
        return x + self.ff2(h * F.gelu(g))


class Transformer(nn.Module):
    def __init__(self, dim, context, heads, depth):
        super().__init__()
        self.norm = nn.GroupNorm(32, dim, eps=1e-6)
        self.pin = nn.Linear(dim, dim)
        self.blocks = nn.ModuleList(Block(dim, context, heads) for _ in range(depth))
        self.pout = nn.Linear(dim, dim)

    def forward(self, x, c):
        b, d, hh, ww = x.shape
        h = self.norm(x).permute(0, 2, 3, 1).reshape(b, hh * ww, d)
        h = self.pin(h)
        for blk in self.blocks:
            h = blk(h, c)
        h = self.pout(h).reshape(b, hh, ww, d).permute(0, 3, 1, 2)
        return x + h


class UNet(nn.Module):
    def __init__(self, arch):
        super().__init__()
        if arch == "sd15":
            ch, attn, depth, heads, ctx = [320, 640, 1280, 1280], [1, 1, 1, 0], [1, 1, 1, 0], None, 768
        else:
            ch, attn, depth, heads, ctx = [320, 640, 1280], [0, 1, 1], [0, 2, 10], None, 2048
        self.arch = arch
        temb = ch[0] * 4
        self.t1, self.t2 = nn.Linear(ch[0], temb), nn.Linear(temb, temb)
        if arch == "sdxl":
            self.a1, self.a2 = nn.Linear(2816, temb), nn.Linear(temb, temb)
        self.conv_in = nn.Conv2d(4, ch[0], 3, padding=1)

        def nheads(c):
            return 8 if arch == "sd15" else c // 64

        self.down = nn.ModuleList()
        skips = [ch[0]]
        cin = ch[0]
        for i, c in enumerate(ch):
            for _ in range(2):
                self.down.append(nn.ModuleList([Resnet(cin, c, temb),
                                                Transformer(c, ctx, nheads(c), depth[i] if arch == "sdxl" else 1)
                                                if attn[i] else nn.Identity()]))
                cin = c
                skips.append(c)
            if i < len(ch) - 1:
                self.down.append(nn.Conv2d(c, c, 3, stride=2, padding=1))
                skips.append(c)
        md = depth[-1] if arch == "sdxl" else 1
        self.mid = nn.ModuleList([Resnet(ch[-1], ch[-1], temb), Transformer(ch[-1], ctx, nheads(ch[-1]), md),
                                  Resnet(ch[-1], ch[-1], temb)])
        self.up = nn.ModuleList()
        for i, c in reversed(list(enumerate(ch))):
            for _ in range(3):
                s = skips.pop()
                self.up.append(nn.ModuleList([Resnet(cin + s, c, temb),
                                              Transformer(c, ctx, nheads(c), depth[i] if arch == "sdxl" else 1)
                                              if attn[i] else nn.Identity()]))
                cin = c
            if i > 0:
                self.up.append(nn.Conv2d(c, c, 3, padding=1))
        self.norm_out = nn.GroupNorm(32, ch[0])
        self.conv_out = nn.Conv2d(ch[0], 4, 3, padding=1)

    def forward(self, x, t, c, add=None):
        half = 160
        freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
        e = t[:, None].float() * freqs[None]
        e = torch.cat([e.cos(), e.sin()], -1).to(x.dtype)
        temb = self.t2(F.silu(self.t1(e)))
        if add is not None:
            temb = temb + self.a2(F.silu(self.a1(add)))
        h = self.conv_in(x)
        hs = [h]
        for m in self.down:
            if isinstance(m, nn.Conv2d):
                h = m(h)
            else:
                h = m[0](h, temb)
                if not isinstance(m[1], nn.Identity):
                    h = m[1](h, c)
            hs.append(h)
        h = self.mid[2](self.mid[1](self.mid[0](h, temb), c), temb)
        for m in self.up:
            if isinstance(m, nn.Conv2d):
                h = m(F.interpolate(h, scale_factor=2.0, mode="nearest"))
            else:
                h = m[0](torch.cat([h, hs.pop()], 1), temb)
                if not isinstance(m[1], nn.Identity):
                    h = m[1](h, c)
        return self.conv_out(F.silu(self.norm_out(h)))

    def embedding_layers(self):
        """The timestep and text-time embeddings, which bench_unet leaves out of its count."""
        layers = [self.t1, self.t2] + ([self.a1, self.a2] if self.arch == "sdxl" else [])
        return layers + [m.time for m in self.modules() if isinstance(m, Resnet)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--arch", default="sd15", choices=["sd15", "sdxl"])
    p.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--threads", type=int, default=torch_anchor.cores())
    p.add_argument("--bench", help="bench_unet, to run our pass first and print ours / PyTorch")
    a = p.parse_args()
    size = 64 if a.arch == "sd15" else 128
    ours = None
    if a.bench:
        name = f"BM_UNet_{'SD15_64x64' if a.arch == 'sd15' else 'SDXL_128x128'}_batch2_" \
               f"{'f32' if a.dtype == 'float32' else 'bf16'}"
        ours = torch_anchor.run_ours([a.bench, f"--benchmark_filter=^{name}/"])
    setting = torch_anchor.setup(torch, a.threads)
    dtype = getattr(torch, a.dtype)
    net = UNet(a.arch).eval().to(dtype)
    params = sum(p.numel() for p in net.parameters())
    ctx = 768 if a.arch == "sd15" else 2048
    x = torch.randn(2, 4, size, size, dtype=dtype)
    t = torch.tensor([500.0, 500.0])
    c = torch.randn(2, 77, ctx, dtype=dtype)
    add = torch.randn(2, 2816, dtype=dtype) if a.arch == "sdxl" else None
    with torch.no_grad():
        with torch_anchor.FlopCount(net, skip=net.embedding_layers()) as flops:
            net(x, t, c, add)  # the warm-up pass
        median, times = torch_anchor.timed(lambda: net(x, t, c, add), warmups=0, repetitions=a.repetitions)
    print(f"{setting}\n{a.arch} unet ({params / 1e6:.0f} M parameters) batch 2 at {size}x{size}, {a.dtype}: "
          f"median {median:.3f} s (runs: {', '.join(f'{s:.3f}' for s in times)}), "
          f"{flops.total / 1e9:.0f} GFLOP = {flops.total / median / 1e9:.1f} GFLOP/s")
    if ours:
        print(torch_anchor.report("unet", torch_anchor.seconds_of(ours), ours, median, flops.total))


if __name__ == "__main__":
    main()
