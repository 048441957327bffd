#!/usr/bin/env python3
"""One CLIP ViT-L/14 text encoder call in PyTorch on the CPU, to pair with bench_text_encoder's
encodePrompts/clipL_f32 in the same run: two rows of 77 tokens (a prompt and its negative
prompt). The encoder is written here in plain PyTorch with the same layers as ours and seeded
random weights: speed does not depend on the values. Layers: token and position embeddings, 12
pre-normalised layers of 768 (12-head causal self-attention with biases, then 768 -> 3072 -> 768
with the quick GELU), a final layer norm, each row pooled at its end token; no projection. Every
layer's output is kept, as ours keeps them for the pipelines that read a hidden layer.

Usage: compare_torch_text_encoder.py [--dtype float32|bfloat16] [--repetitions N] [--threads N]
                                     [--bench build-bench/bench/bench_text_encoder]
Prints the parameter count and the median milliseconds of one call after one warm-up, and its
GFLOP/s counted as bench_text_encoder counts them (linear layers and attention products). With
--bench it first runs our matching benchmark, checks that both encoders have the same parameter
count and prints ours / PyTorch and both GFLOP/s as fractions of the machine's peaks.

PyTorch runs as a careful user runs it (bench/torch_anchor.py): the script re-executes itself with
jemalloc preloaded, OMP_WAIT_POLICY=passive and, on AVX-512 processors, OPENBLAS_CORETYPE=SkylakeX;
every core, no_grad. Debian's python3-torch takes its matrix products from the system BLAS:
without OpenBLAS (libopenblas0-openmp) they run in the reference BLAS and PyTorch is several times
slower than it should be.
  flock /tmp/vm-bench.lock bench/compare_torch_text_encoder.py --bench build-bench/bench/bench_text_encoder
"""
import argparse
import math
import sys

import torch_anchor

torch_anchor.prepare()

import torch  # noqa: E402  (after the environment is set)
import torch.nn as nn  # noqa: E402

VOCABULARY, POSITIONS, WIDTH, HEADS, LAYERS = 49408, 77, 768, 12, 12


class Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.n1, self.n2 = nn.LayerNorm(WIDTH, eps=1e-5), nn.LayerNorm(WIDTH, eps=1e-5)
        self.q, self.k, self.v, self.out = (nn.Linear(WIDTH, WIDTH) for _ in range(4))
        self.fc1, self.fc2 = nn.Linear(WIDTH, 4 * WIDTH), nn.Linear(4 * WIDTH, WIDTH)

    def attention(self, x, mask):
        b, n, d = x.shape
        h = HEADS

        def split(t):
            return t.reshape(b, n, h, d // h).transpose(1, 2).reshape(b * h, n, d // h)

        q, k, v = split(self.q(x)), split(self.k(x)), split(self.v(x))
        torch_anchor.attention(b * n, n, d)
        scores = torch.baddbmm(mask, q, k.transpose(1, 2), alpha=1 / math.sqrt(d // h))
        o = torch.bmm(scores.softmax(-1), v)
        return self.out(o.reshape(b, h, n, d // h).transpose(1, 2).reshape(b, n, d))

    def forward(self, x, mask):
        x = x + self.attention(self.n1(x), mask)
        h = self.fc1(self.n2(x))
        return x + self.fc2(h * torch.sigmoid(1.702 * h))


class TextEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.tokens = nn.Embedding(VOCABULARY, WIDTH)
        self.positions = nn.Embedding(POSITIONS, WIDTH)
        self.layers = nn.ModuleList(Layer() for _ in range(LAYERS))
        self.norm = nn.LayerNorm(WIDTH, eps=1e-5)

    def forward(self, ids):
        rows, n = ids.shape
        h = self.tokens(ids) + self.positions(torch.arange(n))
        mask = torch.full((n, n), -1e9, dtype=h.dtype).triu(1)
        hidden = []
        for layer in self.layers:
            h = layer(h, mask)
            hidden.append(h)
        last = self.norm(h)
        return last[torch.arange(rows), ids.argmax(1)], last, hidden


def ours(bench):
    """Our call's result (seconds, counters) from one run of bench_text_encoder."""
    return torch_anchor.run_ours([bench, "--benchmark_filter=^encodePrompts/clipL_f32(/real_time)?$"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--threads", type=int, default=torch_anchor.cores())
    p.add_argument("--bench", help="bench_text_encoder, to run our call first and print ours / PyTorch")
    a = p.parse_args()
    mine = ours(a.bench) if a.bench else None
    setting = torch_anchor.setup(torch, a.threads)
    dtype = getattr(torch, a.dtype)
    net = TextEncoder().eval().to(dtype)
    params = sum(p.numel() for p in net.parameters())
    # The benchmark's ids: two full rows, each ending in the end token (the largest id).
    ids = torch.tensor([(i * 7919) % (VOCABULARY - 1) for i in range(2 * POSITIONS)]).reshape(2, POSITIONS)
    ids[:, -1] = VOCABULARY - 1
    with torch.no_grad():
        with torch_anchor.FlopCount(net) as flops:
            net(ids)  # the warm-up pass
        median, times = torch_anchor.timed(lambda: net(ids), warmups=0, repetitions=a.repetitions)
    print(f"{setting}\nclip-L text encoder ({params} parameters) 2 rows of 77 tokens, {a.dtype}: "
          f"median {median * 1e3:.1f} ms (runs: {', '.join(f'{s * 1e3:.1f}' for s in times)}), "
          f"{flops.total / 1e9:.1f} GFLOP = {flops.total / median / 1e9:.1f} GFLOP/s")
    if mine:
        print(torch_anchor.report("text encoder", torch_anchor.seconds_of(mine), mine, median, flops.total))
        count = int(mine["parameters"])
        if count != params:
            sys.exit(f"parameter counts differ: ours {count}, pytorch {params}")


if __name__ == "__main__":
    main()
