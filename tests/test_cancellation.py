"""Cancellation of every cancellable entry: refused words, and a word set from
another thread at random moments during long calls. The long calls come from
LONG_CALLS in tests/sweep_base/<family>.py, beside the sweep's base calls."""
import ctypes
import glob
import os
import random
import threading
import time

import numpy as np
import pytest

import _accelerators as acc
from malformed_sweep_runner import OUTPUT_NAMES, load_base_calls, takes_cancel_flag
from test_concurrency import KEEP_THE_LOCK

HERE = os.path.dirname(os.path.abspath(__file__))
FAMILIES = sorted(glob.glob(os.path.join(HERE, "sweep_base", "*.py")))
BASE = {}
LONG = {}
for _path in FAMILIES:
    BASE.update(load_base_calls(_path))
    LONG.update(load_base_calls(_path, "LONG_CALLS"))

CANCELLABLE = sorted(n for n in BASE if hasattr(acc, n) and takes_cancel_flag(getattr(acc, n)))
REFUSED = "cancel_flag must be 0 or the address of a 32-bit integer"


def outputs(kw):
    """The in-place outputs by name; a sequence of arrays (the far fills' fold
    targets) as name[i]."""
    found = {}
    for k, v in kw.items():
        if k not in OUTPUT_NAMES:
            continue
        if isinstance(v, np.ndarray):
            found[k] = v
        elif isinstance(v, (list, tuple)):
            found.update((f"{k}[{i}]", x) for i, x in enumerate(v) if isinstance(x, np.ndarray))
    return found


def with_fresh_outputs(kw):
    """The keywords with copies of every in-place output, so that calls do not
    fold into each other's arrays."""
    kw = dict(kw)
    for k, v in kw.items():
        if k in OUTPUT_NAMES and isinstance(v, np.ndarray):
            kw[k] = v.copy()
        elif k in OUTPUT_NAMES and isinstance(v, (list, tuple)):
            kw[k] = type(v)(x.copy() if isinstance(x, np.ndarray) else x for x in v)
    return kw


@pytest.mark.parametrize("entry", CANCELLABLE)
@pytest.mark.parametrize("flag", [2 ** 47, 2 ** 47 + 8, 2 ** 63, 2 ** 64 - 4])
def test_cancel_flag_beyond_user_space_is_refused(entry, flag):
    # No user-space address lies at or above 2^47 on x86-64: reading one would
    # fault, so it is refused like the other impossible words.
    kw = BASE[entry]()
    before = {k: v.copy() for k, v in outputs(kw).items()}
    with pytest.raises(ValueError) as ei:
        getattr(acc, entry)(**{**kw, "cancel_flag": flag})
    assert str(ei.value) == REFUSED
    after = outputs(kw)
    for k, v in before.items():
        assert np.array_equal(after[k], v)


def test_every_cancellable_entry_has_a_long_call():
    # An entry without one would never be stopped under load: each family lands
    # the long calls of its cancellable entries with its base calls.
    missing = [n for n in CANCELLABLE if n not in LONG]
    assert not missing, "cancellable entries without LONG_CALLS in tests/sweep_base: " + ", ".join(missing)


# The latency bound: a stop must be seen within a small share of the call. Each
# work item is one output entry, row or tile, far below a millisecond; what a
# thread can still be doing after the word is set is its current item, plus the
# scheduler's delay on a loaded machine.
def latency_bound(duration):
    return 0.2 * duration + 0.05


def call_with_word_set_at(fn, kw, delay, hooks=None):
    """Calls fn with a word set `delay` seconds after the start, from a Python
    thread, or from a native one (`hooks`) for an entry that keeps the
    interpreter lock, which a Python thread would wait for to the end."""
    word = ctypes.c_int32(0)
    if hooks is not None:
        hooks.start_word_setter(ctypes.addressof(word), delay)
        try:
            result = fn(**{**kw, "cancel_flag": ctypes.addressof(word)})
            aborted = False
        except acc.AcceleratorAborted:
            result, aborted = None, True
        finally:
            ended = time.perf_counter()
            set_at = hooks.join_word_setter()
        return result, aborted, (ended - set_at) if set_at >= 0 else None
    stamp = []

    def setter():
        time.sleep(delay)
        stamp.append(time.perf_counter())
        word.value = 1

    th = threading.Thread(target=setter)
    th.start()
    try:
        result = fn(**{**kw, "cancel_flag": ctypes.addressof(word)})
        aborted = False
    except acc.AcceleratorAborted:
        result, aborted = None, True
    ended = time.perf_counter()
    th.join()
    return result, aborted, (ended - stamp[0]) if stamp else None


def as_bytes(r):
    rs = r if isinstance(r, tuple) else (r,)
    return [None if x is None else np.ascontiguousarray(x).tobytes() for x in rs]


LATENCY = {}


@pytest.mark.serial
@pytest.mark.slow
@pytest.mark.parametrize("entry", sorted(n for n in CANCELLABLE if n in LONG))
def test_cancellation_under_load(entry, request):
    fn = getattr(acc, entry)
    hooks = request.getfixturevalue("hooks") if entry in KEEP_THE_LOCK else None
    kw0 = LONG[entry]()
    out0 = {k: v.copy() for k, v in outputs(kw0).items()}

    def fresh():
        return with_fresh_outputs(kw0)

    full_kw = fresh()
    fn(**full_kw)  # warm-up: pages, thread team
    full_kw = fresh()
    t0 = time.perf_counter()
    full = as_bytes(fn(**full_kw))
    duration = time.perf_counter() - t0
    full_out = outputs(full_kw)

    rng = random.Random(entry)
    worst, aborted_count = 0.0, 0
    for trial in range(int(os.environ.get("ACCEL_CANCEL_TRIALS", "6"))):
        kw = fresh()
        delay = rng.uniform(0.0, 1.1 * duration)
        result, aborted, latency = call_with_word_set_at(fn, kw, delay, hooks)
        if aborted:
            aborted_count += 1
            worst = max(worst, latency)
            # an in-place output holds whole-item updates: each entry old or new
            got_out = outputs(kw)
            for k, before in out0.items():
                got, new = got_out[k], full_out[k]
                whole = (got == before) | (got == new)
                assert np.all(whole), f"{entry}: {k} holds {np.count_nonzero(~whole)} torn entries"
        else:
            assert as_bytes(result) == full, f"{entry}: a call that saw no stop differs from the plain call"
            got_out = outputs(kw)
            for k in out0:
                assert np.array_equal(got_out[k].view(np.uint8), full_out[k].view(np.uint8)), entry
    LATENCY[entry] = (duration, worst, aborted_count)
    report = os.environ.get("ACCEL_CANCEL_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(f"{entry}\tcall {duration * 1e3:.0f} ms\tworst latency {worst * 1e3:.1f} ms\t"
                    f"aborted {aborted_count}\n")
    assert worst <= latency_bound(duration), \
        f"{entry}: stop seen {worst * 1e3:.0f} ms after the word was set, on a {duration * 1e3:.0f} ms call"
