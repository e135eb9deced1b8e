"""The README's sweep over frequencies in a ProcessPoolExecutor, under the thread settings users make.

    .venv/bin/python bench/process_pool.py                     # masks of 4 and 8 CPUs (as the machine has)
    .venv/bin/python bench/process_pool.py --examples DIR      # the examples of another checkout (before/after)
    .venv/bin/python bench/process_pool.py --masks 2,4 --frequencies 200

Many users export OMP_NUM_THREADS set to the core count in a shell profile
and sweep frequencies with a pool of processes, one per core. Each line
solves a ten-element Yagi (three-term, 41 segments an element: N = 410; 0.95
to 1.05 wavelength) at FREQUENCIES frequencies with a ProcessPoolExecutor of
as many processes as the CPUs of a mask, in a fresh interpreter pinned to
that mask, from its start (imports included) to its last answer: wall
seconds, best of REPEATS, the settings alternating round by round. The
settings: none; OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1; OMP_NUM_THREADS
set to the mask's CPUs; OPENBLAS_NUM_THREADS likewise. Beside them, on the
same mask: nec2c's run of the same deck with one FR card of the
frequencies (its default integration, one process: nec2c runs on one
thread; best of REPEATS), and the floor of the work, the sweep's LUs alone on one thread
each, spread over the mask's CPUs as the pool spreads them (zgetrf of N at
the measured one-thread rate; an LU is 8/3 N^3 real flops). Per solve: ms,
and ns per Z entry (N^2). The load average is printed beside each table:
the machine may be shared."""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

from _models import yagi
from _timing import load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FREQUENCIES = 40
REPEATS = 3
SETTINGS = ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "MKL_NUM_THREADS")


def wavelengths(count):
    return [0.95 + 0.1 * i / max(1, count - 1) for i in range(count)]


def child(examples, workers, count):
    """The sweep as a user writes it: the model built once, solve() mapped
    over the frequencies by a ProcessPoolExecutor."""
    from concurrent.futures import ProcessPoolExecutor
    sys.path.insert(0, examples)
    import nec2_threeterm as tt
    wires, sources = yagi(tt)
    with ProcessPoolExecutor(workers) as pool:
        z = list(pool.map(_solve, [(wires, sources, wl) for wl in wavelengths(count)]))
    print(repr(complex(z[0][0])))


def _solve(args):
    import nec2_threeterm as tt
    wires, sources, wl = args
    return tt.solve(wires, sources, wavelength=wl)


def sweep(examples, cpus, env, count):
    """Wall seconds of one sweep in a fresh interpreter on the CPUs `cpus`."""
    environ = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    environ.update(env)
    t0 = time.perf_counter()
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", examples, str(len(cpus)), str(count)],
                         env=environ, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if run.returncode:
        raise RuntimeError(run.stderr[-2000:])
    return time.perf_counter() - t0


def nec2c_sweep(examples, cpus, count, repeats):
    """Wall seconds of nec2c on the same deck, one FR card of `count` steps
    (best of `repeats`), or None."""
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    sys.path.insert(0, examples)
    import nec2_threeterm as tt
    import wire_model
    wires, (tag, seg) = yagi(tt)[0], yagi(tt)[1][0]
    freqs = [wire_model.NEC_CVEL / wl for wl in wavelengths(count)]
    lines = ["CM ten-element Yagi", "CE"]
    lines += [wire_model.nec2c_card("GW", (w.tag, w.n_seg), (*w.p1, *w.p2, w.radius)) for w in wires]
    lines += ["GE 0", wire_model.nec2c_card("EX", (0, tag, seg, 0), (1.0, 0.0)),
              wire_model.nec2c_card("FR", (0, count, 0, 0), (freqs[0], freqs[1] - freqs[0] if count > 1 else 0.0)),
              "XQ", "EN"]
    with tempfile.TemporaryDirectory() as d:
        deck, out = os.path.join(d, "deck.nec"), os.path.join(d, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            best = min(best, time.perf_counter() - t0)
        return best


def lu_floor(n, cpus, count):
    """The sweep's LUs alone: `count` zgetrf of n on one thread each, over len(cpus) CPUs (seconds)."""
    import numpy as np
    import scipy.linalg
    from threadpoolctl import threadpool_limits
    rng = np.random.default_rng(1)
    a = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
    with threadpool_limits(1):
        best = math.inf
        for _ in range(5):
            t0 = time.perf_counter()
            scipy.linalg.lapack.zgetrf(a)
            best = min(best, time.perf_counter() - t0)
    return best * math.ceil(count / len(cpus))


def table(examples, cpus, count, repeats):
    k = len(cpus)
    ways = [("nothing set", {}), ("1", {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}),
            (f"OMP_NUM_THREADS={k}", {"OMP_NUM_THREADS": str(k)}),
            (f"OPENBLAS_NUM_THREADS={k}", {"OPENBLAS_NUM_THREADS": str(k)})]
    print(f"Mask of {k} CPUs, a pool of {k} processes, {count} frequencies, N = 410  [{load()}]", flush=True)
    best = [math.inf] * len(ways)
    for _ in range(repeats):
        for i, (_, env) in enumerate(ways):
            best[i] = min(best[i], sweep(examples, cpus, env, count))
    n = 410
    for (label, _), t in zip(ways, best):
        print(f"  {label:<24} {t:8.3f} s   {1e3 * t / count * k:7.2f} ms a solve (start included)   "
              f"{1e9 * t / count * k / n ** 2:6.0f} ns per Z entry", flush=True)
    nec = nec2c_sweep(examples, cpus, count, repeats)
    if nec is not None:
        print(f"  {'nec2c (one process)':<24} {nec:8.3f} s   {1e3 * nec / count:7.2f} ms a frequency", flush=True)
    floor = lu_floor(n, cpus, count)
    print(f"  {'floor: the LUs alone':<24} {floor:8.3f} s   ({8 / 3 * n ** 3 / (floor / math.ceil(count / k)) / 1e9:.1f} "
          f"GFLOP/s a thread)  [{load()}]", flush=True)


def main(argv):
    if argv[:1] == ["--child"]:
        return child(argv[1], int(argv[2]), int(argv[3]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", default=os.path.join(ROOT, "examples"))
    parser.add_argument("--masks", default="4,8", help="CPUs per mask, comma-separated (the first CPUs of this one)")
    parser.add_argument("--frequencies", type=int, default=FREQUENCIES)
    parser.add_argument("--repeats", type=int, default=REPEATS)
    args = parser.parse_args(argv)
    examples = os.path.abspath(args.examples)
    mine = sorted(os.sched_getaffinity(0))
    print(f"Examples from {examples}; {os.cpu_count()} CPUs; wall seconds, best of {args.repeats}", flush=True)
    for k in (int(m) for m in args.masks.split(",")):
        if k <= len(mine):
            table(examples, set(mine[:k]), args.frequencies, args.repeats)


if __name__ == "__main__":
    main(sys.argv[1:])
