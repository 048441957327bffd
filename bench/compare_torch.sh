#!/usr/bin/env bash
# Builds bench_tensor, runs it and the same operations in PyTorch (CPU) with the same thread
# count, and prints ours/PyTorch per operation. Installs Debian's python3-torch when missing.
# Usage: bench/compare_torch.sh [THREADS]   (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
threads="${1:-$(nproc)}"

if ! /usr/bin/python3 -c 'import torch' 2>/dev/null; then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3-torch >/dev/null
fi

make bench >/dev/null
out="$(mktemp --suffix=.json)"
trap 'rm -f "$out"' EXIT
build-bench/bench/bench_tensor --threads="$threads" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null
# Same threads for PyTorch's OpenMP pool and OpenBLAS; compare_torch.py re-executes itself with
# jemalloc and the other settings of bench/torch_anchor.py.
OMP_NUM_THREADS="$threads" /usr/bin/python3 bench/compare_torch.py "$out" "$threads"
