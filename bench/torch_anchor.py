"""PyTorch on the CPU as a careful user runs it, for the compare_torch*.py timing anchors.

Call prepare() before importing torch. When the environment is not already the anchor's, it
re-executes the script with it, and says so on stderr (also when the interpreter that started the
script has no torch: then it re-executes under Debian's /usr/bin/python3, where python3-torch is):
  LD_PRELOAD=<libjemalloc.so.2> MALLOC_CONF=oversize_threshold:0,dirty_decay_ms:-1,muzzy_decay_ms:-1
      glibc's allocator returns large buffers to the system and faults them in again on every
      pass; jemalloc with these settings keeps them. Without libjemalloc2 it says how to install
      it and carries on.
  OMP_WAIT_POLICY=passive
      PyTorch's OpenMP threads sleep between operations instead of spinning against each other.
  OPENBLAS_CORETYPE=SkylakeX (AVX-512 processors only)
      Debian's OpenBLAS may not recognise a newer processor and would fall back to older kernels.
Then: setup(torch, threads) before building the network, torch.no_grad() around the passes,
timed(fn) for one warm-up pass and the median of three, and ours_environment() for running our
own benchmark programs from the script without the anchor's allocator and settings.
"""
import importlib.util
import json
import os
import statistics
import sys
import time

MALLOC_CONF = "oversize_threshold:0,dirty_decay_ms:-1,muzzy_decay_ms:-1"
JEMALLOC_PATHS = ("/usr/lib/x86_64-linux-gnu/libjemalloc.so.2", "/usr/lib/aarch64-linux-gnu/libjemalloc.so.2",
                  "/usr/lib/libjemalloc.so.2")
DEBIAN_PYTHON = "/usr/bin/python3"
# Set in the re-executed process: the variables as they were before, for ours_environment().
_ORIGINAL = "VELLUMARK_TORCH_ANCHOR_ORIGINAL"


def cores():
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0))


def _avx512():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " avx512f" in line for line in f)
    except OSError:
        return False


def _jemalloc():
    return next((path for path in JEMALLOC_PATHS if os.path.exists(path)), None)


def _anchor_settings(jemalloc):
    settings = {"OMP_WAIT_POLICY": "passive"}
    if jemalloc:
        settings["MALLOC_CONF"] = MALLOC_CONF
    if _avx512():
        settings["OPENBLAS_CORETYPE"] = "SkylakeX"
    return settings


def _preloads(value):
    return [entry for entry in (value or "").replace(":", " ").split() if entry]


def prepare():
    """Re-executes the running script under the anchor's environment unless it is already set."""
    if _ORIGINAL in os.environ:
        return
    jemalloc = _jemalloc()
    if not jemalloc:
        print("torch_anchor: libjemalloc.so.2 not found; PyTorch runs on glibc's allocator, which faults "
              "its large buffers in again on every pass. Install it with: sudo apt-get install libjemalloc2",
              file=sys.stderr)
    settings = _anchor_settings(jemalloc)
    original = {name: os.environ.get(name) for name in (*settings, "LD_PRELOAD")}
    environment = dict(os.environ)
    environment.update(settings)
    if jemalloc and jemalloc not in _preloads(environment.get("LD_PRELOAD")):
        environment["LD_PRELOAD"] = " ".join([jemalloc, *_preloads(environment.get("LD_PRELOAD"))])
    environment[_ORIGINAL] = json.dumps(original)
    changed = {name: environment[name] for name in (*settings, "LD_PRELOAD")
               if name in environment and environment[name] != os.environ.get(name)}
    interpreter = sys.executable
    if importlib.util.find_spec("torch") is None and os.path.exists(DEBIAN_PYTHON):
        interpreter = DEBIAN_PYTHON
    if not changed and interpreter == sys.executable:
        os.environ[_ORIGINAL] = environment[_ORIGINAL]
        return
    print(f"torch_anchor: re-running under {interpreter} with "
          + " ".join(f"{name}={value}" for name, value in changed.items()), file=sys.stderr)
    sys.stderr.flush()
    os.execve(interpreter, [interpreter, *sys.argv], environment)


def ours_environment():
    """The environment for our benchmark programs: the anchor's allocator and settings removed."""
    environment = dict(os.environ)
    original = json.loads(environment.pop(_ORIGINAL, "{}"))
    jemalloc = _jemalloc()
    for name, anchor in _anchor_settings(jemalloc).items():
        if environment.get(name) == anchor:
            environment.pop(name)
    preloads = [entry for entry in _preloads(environment.get("LD_PRELOAD")) if "jemalloc" not in entry]
    environment.pop("LD_PRELOAD", None)
    if preloads:
        environment["LD_PRELOAD"] = " ".join(preloads)
    for name, value in original.items():
        if value is not None and name != "LD_PRELOAD":
            environment[name] = value
    return environment


def setup(torch, threads):
    """Threads and seed; returns a line describing how PyTorch runs."""
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    preload = "jemalloc" if any("jemalloc" in p for p in _preloads(os.environ.get("LD_PRELOAD"))) else "glibc malloc"
    parts = [f"pytorch {torch.__version__}", f"{threads} threads", preload,
             f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', 'unset')}"]
    if "OPENBLAS_CORETYPE" in os.environ:
        parts.append(f"OPENBLAS_CORETYPE={os.environ['OPENBLAS_CORETYPE']}")
    return ", ".join(parts)


def timed(fn, warmups=1, repetitions=3):
    """Median seconds of `repetitions` calls after `warmups`, and every call's seconds."""
    for _ in range(warmups):
        fn()
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), times


class FlopCount:
    """Multiply-add work of the passes run inside it, counted as our benchmarks count it (2 FLOPs per
    multiply-add): every Conv2d and Linear of `model` except those in `skip`, at their output's size,
    plus what the network reports through attention()."""

    active = None

    def __init__(self, model, skip=()):
        self.total = 0.0
        self._model = model
        self._skip = {id(m) for m in skip}
        self._hooks = []

    def __enter__(self):
        import torch.nn as nn

        def conv(module, _, output):
            self.total += 2.0 * output.numel() / module.out_channels * module.weight.numel()

        def linear(module, _, output):
            self.total += 2.0 * output.numel() / module.out_features * module.weight.numel()

        for m in self._model.modules():
            if id(m) in self._skip:
                continue
            if isinstance(m, nn.Conv2d):
                self._hooks.append(m.register_forward_hook(conv))
            elif isinstance(m, nn.Linear):
                self._hooks.append(m.register_forward_hook(linear))
        FlopCount.active = self
        return self

    def __exit__(self, *_):
        for hook in self._hooks:
            hook.remove()
        FlopCount.active = None


def attention(queries, keys, width):
    """Scores and weighted values of `queries` rows (all batches) against `keys` keys, `width` wide."""
    if FlopCount.active is not None:
        FlopCount.active.total += 4.0 * queries * keys * width


def run_ours(command):
    """Runs one of our Google Benchmark programs (JSON to stdout) and returns its first result."""
    import subprocess

    run = subprocess.run([*command, "--benchmark_format=json"], check=True, capture_output=True, text=True,
                         env=ours_environment())
    return json.loads(run.stdout)["benchmarks"][0]


def seconds_of(result):
    return result["real_time"] * {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[result["time_unit"]]


def report(name, ours_seconds, ours, torch_seconds, torch_flops):
    """ours / pytorch, and both GFLOP/s with their fractions of the machine's peaks (taken from our
    program's counters, which divide the same GFLOP/s by them)."""
    lines = [f"ours: {ours_seconds:.4g} s; ours / pytorch = {ours_seconds / torch_seconds:.2f}"]
    rate = ours.get("GFLOP/s")
    fma, product = ours.get("of_fma_peak"), ours.get("of_best_product")
    if rate and fma and product:
        fma_peak, best_product = rate / fma, rate / product
        lines.append(f"{name} GFLOP/s: ours {rate:.1f} ({fma:.3f} of the multiply-add peak, {product:.3f} of the "
                     f"best product)")
        if torch_flops:
            theirs = torch_flops / torch_seconds / 1e9
            lines.append(f"{name} GFLOP/s: pytorch {theirs:.1f} ({theirs / fma_peak:.3f} of the multiply-add peak, "
                         f"{theirs / best_product:.3f} of the best product)")
    return "\n".join(lines)
