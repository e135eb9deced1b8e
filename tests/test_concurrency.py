"""Several Python threads in the module at once: the same entry from 8 threads
on different inputs gives each thread the bytes of a serial call, and an entry
that releases the interpreter lock lets other Python threads run meanwhile."""
import glob
import os
import threading
import time

import numpy as np
import pytest

import _accelerators as acc
from malformed_sweep_runner import OUTPUT_NAMES, load_base_calls

HERE = os.path.dirname(os.path.abspath(__file__))
FAMILIES = sorted(glob.glob(os.path.join(HERE, "sweep_base", "*.py")))
BASE, LONG = {}, {}
for _path in FAMILIES:
    BASE.update(load_base_calls(_path))
    LONG.update(load_base_calls(_path, "LONG_CALLS"))

N_THREADS = 8
# The entries that keep the interpreter lock for the whole call.
KEEP_THE_LOCK = {"bspline_j_static_moment", "bspline_d_ek_moment", "bspline_j_static_far",
                 "somm_six_integrals_batch"}


def variant(make, i):
    """The base call with its real and complex input arrays scaled by a factor
    of thread i: other inputs, the same validity."""
    kw = make()
    f = 1.0 + i / 64.0
    for k, v in kw.items():
        if isinstance(v, np.ndarray) and k not in OUTPUT_NAMES and v.dtype.kind in "fc":
            kw[k] = v * f
    return kw


def outcome(fn, kw):
    try:
        r = fn(**kw)
    except Exception as e:  # noqa: BLE001  (the serial and threaded outcomes must match, whatever they are)
        return ("raised", type(e).__name__, str(e))
    rs = r if isinstance(r, tuple) else (r,)
    outs = [kw[k] for k in OUTPUT_NAMES if isinstance(kw.get(k), np.ndarray)]
    return tuple(np.ascontiguousarray(x).tobytes() if isinstance(x, np.ndarray) else repr(x) for x in rs + tuple(outs))


@pytest.mark.parametrize("entry", sorted(n for n in BASE if hasattr(acc, n)))
def test_eight_threads_give_the_serial_bytes(entry):
    fn = getattr(acc, entry)
    make = BASE[entry]
    serial = [outcome(fn, variant(make, i)) for i in range(N_THREADS)]
    assert serial[0][0] != "raised", serial[0]
    got = [[] for _ in range(N_THREADS)]
    start = threading.Barrier(N_THREADS)

    def worker(i):
        start.wait()
        for _ in range(4):
            got[i].append(outcome(fn, variant(make, i)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(N_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(N_THREADS):
        for g in got[i]:
            assert g == serial[i], f"{entry}: thread {i} got other bytes than the serial call"


@pytest.mark.serial
@pytest.mark.slow
@pytest.mark.parametrize("entry", sorted(n for n in LONG if hasattr(acc, n) and n not in KEEP_THE_LOCK))
def test_other_python_threads_run_during_a_call(entry):
    fn = getattr(acc, entry)
    kw = LONG[entry]()
    fn(**kw)
    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    th = threading.Thread(target=ticker)
    th.start()
    time.sleep(0.005)
    # the ticker wakes every half millisecond; a call that holds the lock
    # throughout leaves it at most one tick, whatever its length. A short call
    # (the static square gathers at memory speed) is repeated, and the best
    # call counts.
    best, spent = (0, 0.0), 0.0
    for _ in range(20):
        t0 = time.perf_counter()
        fn(**kw)
        t1 = time.perf_counter()
        inside = sum(1 for t in list(ticks) if t0 < t < t1)
        best = max(best, (inside, t1 - t0))
        spent += t1 - t0
        if best[0] >= 3 or spent > 0.1:
            break
    stop.set()
    th.join()
    assert best[0] >= 3, f"{entry}: {best[0]} ticks of another thread during a {best[1] * 1e3:.0f} ms call"

