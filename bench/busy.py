"""The examples' default solve() on a busy machine, beside one thread.

    .venv/bin/python bench/busy.py                         # quiet, then 8 busy processes; N = 40 to 3000
    .venv/bin/python bench/busy.py --examples DIR          # the examples of another checkout (before/after)
    .venv/bin/python bench/busy.py --busy 4 --sizes 300,2000 --models screen,bspline

A sweep run as one process per frequency keeps every core busy, and a user's
laptop or a shared machine has other work. The examples' default solve()
must then be no slower than one thread. Each line times a model's default
solve() (whatever threads the example chooses) and the same solve() with
every thread pool lowered to one (threadpoolctl's threadpool_limits(1): the
module's OpenMP and every BLAS pool; lowering is safe), alternately, in wall
seconds (the point is the wall time under load), best of REPEATS (up to
MANY for a case of a few milliseconds, fewer within a time budget for a
slow one). The README's beam (42 unknowns) in both examples, then three
models at N unknowns:

  tt-beam  the README's two-element beam at 14.2 MHz, three-term
  bs-beam  the same beam, B-spline (degree 3)
  screen   three-term: a vertical of 5 segments, 0.25 wavelength, and N - 5
           one-segment radials of 0.25 wavelength from its foot (free
           space, radius 1e-4 wavelength), fed at its base
  array    three-term: N / 20 parallel half-wave dipoles of 20 segments
           (dipole_grid), fed on the first
  bspline  B-spline (degree 3): about N / 21 dipoles of 20 segments
           (dipole_array), fed near the centre
  wgrid    three-term: a square grid of S x S cells of 0.1 wavelength, 4
           segments a wire (every end a junction of up to 4 wires; N = 8 S
           (S + 1), S = 12 at N = 1248), fed on one wire

--counts 1,2,4,8 adds, for each line, the best of the solve under those fixed
OpenMP counts (threadpool_limits(n, "openmp") on the calling thread), timed
in the same rounds: the default's time over the best fixed count's shows
whether the threads the example chose for that model pay.

The busy table runs beside BUSY processes (8: as many as the cores) that
only spin, started here and stopped when the table is done (each also ends
by itself after an hour). The quiet table comes first, before they start (a
load average lags by a minute). Last, the LU alone (_process.lu_solve) at
N = 2000 on a quiet machine, default and one thread. The machine may be
shared: the load average (1, 5, 15 minutes) and the running tasks at that
moment are printed beside each table."""
import argparse
import math
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

import _models
from _timing import busy_processes, load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEATS = 5
MANY = 40               # repeats of a case that takes under SHORT seconds a side in all
SHORT = 1.0
BUDGET = 20.0           # seconds per case and side: fewer repeats on a slow one (at least 2)



def models(tt, bs):
    def screen(n):
        wires, sources = _models.screen(tt, n - 5)
        return lambda: tt.solve(wires, sources)

    def array(n):
        count = max(1, round(n / 20))
        wires = tt.dipole_grid(side=math.isqrt(count - 1) + 1)[:count]
        return lambda: tt.solve(wires, [(1, 10)])

    def bspline(n):
        wires = bs.dipole_array(max(1, round(n / 21)), 20)
        return lambda: bs.solve(wires, 3)

    def wgrid(n):
        wires, sources = _models.wire_grid(tt, max(1, round((math.sqrt(1 + n / 2) - 1) / 2)))   # 8 S (S + 1) = N
        return lambda: tt.solve(wires, sources)

    def beam(example):
        # The README's two-element beam at 14.2 MHz (42 unknowns, whatever N).
        if example is tt:
            wires = [tt.Wire((0.0, -5.1, 0.0), (0.0, 5.1, 0.0), 21, 0.001, 1),
                     tt.Wire((-3.2, -5.4, 0.0), (-3.2, 5.4, 0.0), 21, 0.001, 2)]
            return lambda n: lambda: tt.solve(wires, [(1, 11, 1.0)], wavelength=299.8 / 14.2)
        wires = [bs.Wire(start=np.array([0.0, -5.1, 0.0]), end=np.array([0.0, 5.1, 0.0]), n_seg=21, feed=True,
                         feed_seg=10, radius=0.001),
                 bs.Wire(start=np.array([-3.2, -5.4, 0.0]), end=np.array([-3.2, 5.4, 0.0]), n_seg=21, radius=0.001)]
        return lambda n: lambda: bs.solve(wires, 3, wavelength=299.8 / 14.2)

    return {"screen": screen, "array": array, "bspline": bspline, "wgrid": wgrid, "tt-beam": beam(tt),
            "bs-beam": beam(bs)}


def one_thread(fn):
    with threadpool_limits(1):
        return fn()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def timed_one_thread(fn):
    """fn's wall seconds with every pool on one thread, the limit itself
    (threadpoolctl's info and set calls, a fraction of a millisecond) not
    timed."""
    with threadpool_limits(1):
        return timed(fn)


def timed_pair(default, single):
    """Best wall seconds of default() and of single() with every pool on one
    thread (timed_one_thread), run alternately so that both meet the same
    load: REPEATS pairs, more (up to MANY) while a side has taken under SHORT
    seconds in all, fewer (at least 2) once one passes BUDGET."""
    best = [math.inf, math.inf]
    spent = [0.0, 0.0]
    for r in range(MANY):
        for i, t in enumerate((timed(default), timed_one_thread(single))):
            best[i], spent[i] = min(best[i], t), spent[i] + t
        if r >= 1 and max(spent) > BUDGET or r + 1 >= REPEATS and min(spent) > SHORT:
            break
    return best


def timed_counts(fn, counts):
    """Best wall seconds of fn under each fixed OpenMP count of `counts`
    (threadpool_limits(n, "openmp"), the limit's own calls not timed), each
    count once a round, as many rounds as timed_pair takes for one pair."""
    best = {n: math.inf for n in counts}
    spent = 0.0
    for r in range(MANY):
        for n in counts:
            with threadpool_limits(n, "openmp"):
                t = timed(fn)
            best[n], spent = min(best[n], t), spent + t
        if r >= 1 and spent > BUDGET * len(counts) or r + 1 >= REPEATS and spent > SHORT * len(counts):
            break
    return best


def table(title, build, names, sizes, counts=()):
    print(f"{title}  [{load()}]", flush=True)
    print(f"  {'model':<8} {'N':>5} {'default':>9} {'1 thread':>9} {'ratio':>6}"
          + (f" {'best fixed':>10} {'count':>5} {'ratio':>6}" if counts else ""), flush=True)
    for name in names:
        for n in ([42] if name.endswith("beam") else sizes):
            solve = build[name](n)
            solve()                                         # tables and caches built once
            d, s = timed_pair(solve, solve)
            text = f"  {name:<8} {n:5d} {d:9.4f} {s:9.4f} {d / s:6.2f}"
            if counts:
                fixed = timed_counts(solve, counts)
                c = min(fixed, key=fixed.get)
                text += f" {fixed[c]:10.4f} {c:5d} {d / fixed[c]:6.2f}"
            print(text, flush=True)
    print(f"  [{load()}]", flush=True)


def lu_line(lu_solve, n=2000):
    rng = np.random.default_rng(1)
    A = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
    b = rng.standard_normal(n) + 0j

    def run():
        Z = A.copy()
        t0 = time.perf_counter()
        lu_solve(Z, b, overwrite=True)
        return time.perf_counter() - t0

    run()
    best = [math.inf, math.inf]
    for _ in range(5):
        best = [min(best[0], run()), min(best[1], one_thread(run))]
    print(f"LU alone (_process.lu_solve), N {n}, quiet: default {best[0]:.4f} s, 1 thread {best[1]:.4f} s, "
          f"1 thread / default {best[1] / best[0]:.2f}  [{load()}]", flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", default=os.path.join(ROOT, "examples"),
                        help="the directory of the examples to time (default: this checkout's)")
    parser.add_argument("--busy", type=int, default=8, help="busy processes of the busy table (default 8)")
    parser.add_argument("--sizes", default="40,60,100,150,200,300,500,1000,2000,3000", help="N, comma-separated")
    parser.add_argument("--models", default="tt-beam,bs-beam,screen,array,bspline",
                        help="comma-separated: tt-beam, bs-beam (the README's beam, N = 42), screen, array, bspline, "
                             "wgrid")
    parser.add_argument("--counts", default="", help="fixed OpenMP counts to time beside the default, comma-separated")
    parser.add_argument("--only", choices=("quiet", "busy"), help="one of the two tables (and the LU line when quiet)")
    args = parser.parse_args(argv)
    for setting in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "GOTO_NUM_THREADS"):
        if os.environ.get(setting):
            sys.exit(f"{setting} is set: the default solve() is the one without thread settings; unset it")
    sys.path.insert(0, os.path.abspath(args.examples))
    import _process
    import nec2_threeterm as tt
    import wire_antennas as bs

    build = models(tt, bs)
    names = args.models.split(",")
    sizes = [int(n) for n in args.sizes.split(",")]
    counts = [int(n) for n in args.counts.split(",") if n]
    print(f"Examples from {os.path.abspath(args.examples)}; {os.cpu_count()} CPUs; wall seconds, best of up to "
          f"{REPEATS}")
    if args.only != "busy":
        table("Quiet", build, names, sizes, counts)
        lu_line(_process.lu_solve)
    if args.only != "quiet":
        with busy_processes(args.busy):
            table(f"{args.busy} busy processes", build, names, sizes, counts)


if __name__ == "__main__":
    main(sys.argv[1:])
