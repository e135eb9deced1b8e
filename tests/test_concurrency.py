"""Several Python threads in the module at once: the same entry from 8 threads
on different inputs gives each thread the bytes of a serial call, and an entry
that releases the interpreter lock lets other Python threads run meanwhile."""
import glob
import os
import sys
import threading
import time

import numpy as np
import pytest

import _accelerators as acc
from conftest import SANITIZED
from malformed_sweep_runner import OUTPUT_NAMES, load_base_calls, takes_cancel_flag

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


def ran_during(fn, kw):
    """True when another Python thread ran during fn(**kw): it can only if the
    call released the interpreter lock.

    The other thread waits on an event that is set just before the call, and
    records whether the call had ended when it ran. The switch interval is
    raised for the while, so that this thread never hands the lock over on its
    own between the event and the call or after the call: the lock reaches the
    other thread only while the call has released it, or in the join at the
    end, when the call has ended. How busy the machine is changes only whether
    the other thread got a core while the call ran, not what it saw."""
    go, done, seen = threading.Event(), [False], []

    def other():
        go.wait()
        seen.append(not done[0])

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        th = threading.Thread(target=other)
        th.start()
        go.set()
        try:
            fn(**kw)
        finally:
            done[0] = True
            th.join()
    finally:
        sys.setswitchinterval(interval)
    return seen == [True]


# The lock's release is the plain build's to check; under the sanitizer this
# test runs the long calls that no other test runs there (test_cancellation.py
# runs those of the cancellable entries).
RELEASING = sorted(n for n in LONG if hasattr(acc, n) and n not in KEEP_THE_LOCK
                   and not (SANITIZED and takes_cancel_flag(getattr(acc, n))))


@pytest.mark.slow
@pytest.mark.parametrize("entry", RELEASING)
def test_other_python_threads_run_during_a_call(entry):
    fn = getattr(acc, entry)
    kw = LONG[entry]()
    # A call that keeps the lock never lets the other thread in; one that
    # releases it does as soon as that thread gets a core during the call, on
    # a busy machine perhaps only in a later call.
    for _ in range(20):
        if ran_during(fn, kw):
            return
    pytest.fail(f"{entry}: no other Python thread ran during 20 calls")


def test_ran_during_sees_a_call_that_keeps_the_lock():
    # The check itself: a call that holds the lock throughout (a pure Python
    # loop, which only a forced switch would interrupt) is never seen, one
    # that sleeps with the lock released is.
    def busy(seconds):
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            pass

    def sleep(seconds):
        time.sleep(seconds)

    assert not any(ran_during(busy, dict(seconds=0.02)) for _ in range(5))
    assert any(ran_during(sleep, dict(seconds=0.02)) for _ in range(20))
