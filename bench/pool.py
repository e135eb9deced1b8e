"""The examples' solve() from a thread pool of one process, beside the same calls in turn.

    .venv/bin/python bench/pool.py                         # quiet, whole sweeps, then beside 8 busy processes
    .venv/bin/python bench/pool.py --examples DIR          # the examples of another checkout (before/after)
    .venv/bin/python bench/pool.py --workers 8 --models grid --only quiet

The module releases the interpreter lock, so a Python user sweeps frequencies
with a ThreadPoolExecutor. Each line solves one model at FREQUENCIES
frequencies with a ThreadPoolExecutor of W workers ("pool", the executor made
afresh for each sweep, as a user makes it) and with the same calls one after
the other from one calling thread ("in turn"), both on default settings (no
thread variable, no threadpool_limits), alternately, in wall seconds, best of
REPEATS; then pool / in turn, the pool's milliseconds per solve, and the
largest relative difference of any answer of either from the same solve on
one thread alone (threadpool_limits(1), in turn). The models:

  tt-beam  the README's two-element beam, three-term (42 unknowns), 13 to 15 MHz
  bs-beam  the same beam, B-spline (degree 3, 42 unknowns)
  grid     three-term: 4 x 4 half-wave dipoles of 20 segments (dipole_grid, 320 unknowns),
           wavelength 0.95 to 1.05 m, fed on the first
  array    B-spline (degree 3): 48 dipoles of 20 segments (dipole_array, 1008 unknowns),
           wavelength 0.95 to 1.05 m
  grid980  (not in the default list) three-term: 7 x 7 dipoles (980 unknowns), as grid

--sleepers N starts N threads that only wait in each line's process before it
is timed (a server's or a GUI's threads: the examples' choice of threads must
not cost more with them). --without turn|admission times the examples with
one of their mechanisms replaced by one that does nothing (_process._turn, the
solves' turns at their Python; _process._admission, as many solves at once as
cores), to show what each one pays for.

Then whole sweeps as a user runs them from the shell, each way's wall time
from the start of its interpreters to the end of its last solve: one process
in turn, one process with a pool of 8 threads, 8 processes at once (each
with an eighth of the frequencies) on default settings and with
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 set, and one process in turn with
them set.

Each model and worker count runs in a fresh process (`--child`), which gives
a pool sweep TIMEOUT seconds to end: a sweep that does not end is reported
with the solves it finished, and the process is ended. The busy table runs
beside BUSY processes that only spin, started here and stopped when the table
is done (each also ends by itself after an hour); the quiet table comes first,
before they start. The load average (1, 5, 15 minutes) and the running tasks
are printed at the start and end of each table: the machine may be shared."""
import argparse
import json
import math
import os
import subprocess
import sys
import time

from _timing import busy_processes, load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FREQUENCIES = 32
REPEATS = 3
TIMEOUT = 120.0
MODELS = ("tt-beam", "bs-beam", "grid", "array")



def sweep(name, examples):
    """(solve(wavelength) -> complex, the FREQUENCIES wavelengths) of a model."""
    sys.path.insert(0, os.path.abspath(examples))
    import numpy as np
    import nec2_threeterm as tt
    import wire_antennas as bs
    steps = [i / (FREQUENCIES - 1) for i in range(FREQUENCIES)]
    if name == "tt-beam":
        wires = [tt.Wire((0.0, -5.1, 0.0), (0.0, 5.1, 0.0), 21, 0.001, 1),
                 tt.Wire((-3.2, -5.4, 0.0), (-3.2, 5.4, 0.0), 21, 0.001, 2)]
        return (lambda wl: complex(tt.solve(wires, [(1, 11, 1.0)], wavelength=wl)[0]),
                [299.8 / (13.0 + 2.0 * s) for s in steps])
    if name == "bs-beam":
        wires = [bs.Wire(start=np.array([0.0, -5.1, 0.0]), end=np.array([0.0, 5.1, 0.0]), n_seg=21, feed=True,
                         feed_seg=10, radius=0.001),
                 bs.Wire(start=np.array([-3.2, -5.4, 0.0]), end=np.array([-3.2, 5.4, 0.0]), n_seg=21, radius=0.001)]
        return (lambda wl: complex(bs.solve(wires, 3, wavelength=wl).z_in[0]),
                [299.8 / (13.0 + 2.0 * s) for s in steps])
    wavelengths = [0.95 + 0.1 * s for s in steps]
    if name in ("grid", "grid980"):
        wires = tt.dipole_grid(side=4 if name == "grid" else 7)
        return lambda wl: complex(tt.solve(wires, [(1, 10)], wavelength=wl)[0]), wavelengths
    wires = bs.dipole_array(48, 20)
    return lambda wl: complex(bs.solve(wires, 3, wavelength=wl, keep_Z=False).z_in[0]), wavelengths


class _Nothing:
    """A lock or semaphore that never waits (--without)."""

    def acquire(self, *args):
        return True

    def release(self):
        pass

    def __enter__(self):
        return True

    def __exit__(self, *exc):
        return False


def child(name, workers, repeats, timeout, examples, sleepers=0, without=""):
    """One line of a table, as JSON on the last line of stdout."""
    import threading
    from concurrent.futures import ThreadPoolExecutor, wait
    from threadpoolctl import threadpool_limits
    solve, wavelengths = sweep(name, examples)
    if without:
        import _process
        setattr(_process, "_" + without, _Nothing())
    asleep = threading.Event()
    for _ in range(sleepers):
        threading.Thread(target=asleep.wait, daemon=True).start()
    with threadpool_limits(1):
        alone = [solve(wl) for wl in wavelengths]

    def deviation(got):
        return max(abs(z - a) / abs(a) for z, a in zip(got, alone))

    best = {"in_turn": math.inf, "pool": math.inf}
    dev = 0.0
    for _ in range(repeats):
        t0 = time.perf_counter()
        got = [solve(wl) for wl in wavelengths]
        best["in_turn"] = min(best["in_turn"], time.perf_counter() - t0)
        dev = max(dev, deviation(got))
        t0 = time.perf_counter()
        pool = ThreadPoolExecutor(workers)
        futures = [pool.submit(solve, wl) for wl in wavelengths]
        done, _ = wait(futures, timeout=timeout)
        if len(done) < len(futures):
            print(json.dumps({"ended": False, "done": len(done), "timeout": timeout}), flush=True)
            os._exit(0)                     # the stalled threads cannot be joined
        best["pool"] = min(best["pool"], time.perf_counter() - t0)
        pool.shutdown()
        dev = max(dev, deviation([f.result() for f in futures]))
    print(json.dumps(dict(best, ended=True, dev=dev)), flush=True)


def line(examples, name, workers, repeats, timeout, sleepers=0, without=""):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", name, str(workers), str(repeats), str(timeout),
           examples, str(sleepers), without]
    env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    try:
        run = subprocess.run(cmd, capture_output=True, text=True, env=env,
                             timeout=timeout * (repeats + 1) + 600)
    except subprocess.TimeoutExpired:
        return f"  {workers:>7} {name:<8} did not end (the whole run passed its time limit)"
    if run.returncode:
        return f"  {workers:>7} {name:<8} failed: {run.stderr.strip().splitlines()[-1:]}"
    r = json.loads(run.stdout.splitlines()[-1])
    if not r["ended"]:
        return (f"  {workers:>7} {name:<8} the pool did not end: {r['done']} of {FREQUENCIES} solves in "
                f"{r['timeout']:.0f} s")
    return (f"  {workers:>7} {name:<8} {r['in_turn']:9.3f} {r['pool']:9.3f} {r['pool'] / r['in_turn']:6.2f} "
            f"{1e3 * r['pool'] / FREQUENCIES:8.2f} {1e3 * r['in_turn'] / FREQUENCIES:8.2f} {r['dev']:9.1e}")


def sweep_child(name, how, workers, part, parts, examples):
    """One process of a whole sweep: its share of the frequencies (every
    parts-th from part), in turn or on a pool of `workers` threads."""
    from concurrent.futures import ThreadPoolExecutor
    solve, wavelengths = sweep(name, examples)
    mine = wavelengths[part::parts]
    if how == "pool":
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(solve, mine))
    else:
        for wl in mine:
            solve(wl)


SETS = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}


def whole_sweep(examples, name, how, count, pinned):
    """Wall seconds of a whole sweep of FREQUENCIES frequencies as a user runs
    it from the shell, interpreters' start and imports included: one process
    in turn ("turn"), one process with a pool of `count` threads ("pool"), or
    `count` processes at once ("procs"), each with its share; `pinned` sets
    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 in their environment."""
    env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    env.update(SETS if pinned else {})
    parts = count if how == "procs" else 1
    cmd = [sys.executable, os.path.abspath(__file__), "--sweep-child", name, "pool" if how == "pool" else "turn",
           str(count)]
    t0 = time.perf_counter()
    procs = [subprocess.Popen(cmd + [str(i), str(parts), examples], env=env) for i in range(parts)]
    if any(p.wait() for p in procs):
        raise RuntimeError(f"a sweep process of {name} failed")
    return time.perf_counter() - t0


def sweeps(args):
    """The ways to sweep, side by side (best of the repeats, each way once a
    round, in turn)."""
    ways = [("in turn", "turn", 1, False), ("pool of 8", "pool", 8, False), ("8 procs", "procs", 8, False),
            ("8 procs, set", "procs", 8, True), ("turn, set", "turn", 1, True)]
    print(f"Whole sweeps of {FREQUENCIES} frequencies from the shell, start and imports included; wall seconds, "
          f"best of {args.repeats}; set: OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1  [{load()}]", flush=True)
    print(f"  {'model':<8} " + " ".join(f"{label:>12}" for label, *_ in ways))
    for name in args.models.split(","):
        best = [math.inf] * len(ways)
        for _ in range(args.repeats):
            for i, (_, how, count, pinned) in enumerate(ways):
                best[i] = min(best[i], whole_sweep(args.examples, name, how, count, pinned))
        print(f"  {name:<8} " + " ".join(f"{b:12.3f}" for b in best), flush=True)
    print(f"  [{load()}]", flush=True)


def table(title, args):
    print(f"{title}  [{load()}]", flush=True)
    print(f"  {'workers':>7} {'model':<8} {'in turn':>9} {'pool':>9} {'ratio':>6} {'ms/solve':>8} "
          f"{'in turn':>8} {'vs 1 thr':>9}", flush=True)
    for name in args.models.split(","):
        for workers in (int(w) for w in args.workers.split(",")):
            print(line(args.examples, name, workers, args.repeats, args.timeout, args.sleepers, args.without),
                  flush=True)
    print(f"  [{load()}]", flush=True)


def main(argv):
    if argv[:1] == ["--child"]:
        name, workers, repeats, timeout, examples, sleepers, without = argv[1:]
        return child(name, int(workers), int(repeats), float(timeout), examples, int(sleepers), without)
    if argv[:1] == ["--sweep-child"]:
        name, how, workers, part, parts, examples = argv[1:]
        return sweep_child(name, how, int(workers), int(part), int(parts), examples)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", default=os.path.join(ROOT, "examples"),
                        help="the directory of the examples to time (default: this checkout's)")
    parser.add_argument("--workers", default="4,8,16,32", help="pool sizes, comma-separated")
    parser.add_argument("--models", default=",".join(MODELS),
                        help="comma-separated: " + ", ".join(MODELS + ("grid980",)))
    parser.add_argument("--sleepers", type=int, default=0, help="threads that only wait in each line's process")
    parser.add_argument("--without", choices=("turn", "admission"), default="",
                        help="one of the examples' mechanisms replaced by one that does nothing")
    parser.add_argument("--busy", type=int, default=8, help="busy processes of the busy table (default 8)")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--timeout", type=float, default=TIMEOUT, help="seconds a pool sweep may take")
    parser.add_argument("--only", choices=("quiet", "busy", "sweeps"), help="one of the tables")
    args = parser.parse_args(argv)
    args.examples = os.path.abspath(args.examples)
    print(f"Examples from {args.examples}; {os.cpu_count()} CPUs; {FREQUENCIES} frequencies a sweep; wall "
          f"seconds, best of {args.repeats}; no thread variable set"
          + (f"; {args.sleepers} sleeping threads" if args.sleepers else "")
          + (f"; without the {args.without}" if args.without else ""), flush=True)
    if args.only in (None, "quiet"):
        table("Quiet", args)
    if args.only in (None, "sweeps"):
        sweeps(args)
    if args.only in (None, "busy"):
        with busy_processes(args.busy):
            table(f"{args.busy} busy processes", args)


if __name__ == "__main__":
    main(sys.argv[1:])
