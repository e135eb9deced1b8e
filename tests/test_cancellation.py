"""Cancellation of every cancellable entry: refused words, and a word set from
another thread during long calls, at given shares of their CPU time. The long
calls come from LONG_CALLS in tests/sweep_base/<family>.py, beside the sweep's
base calls."""
import glob
import os

import numpy as np
import pytest

import _accelerators as acc
from conftest import SANITIZED
from malformed_sweep_runner import OUTPUT_NAMES, load_base_calls, takes_cancel_flag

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


# The latency of a stop, counted as the CPU time the process still uses from
# the word's store to the call's return: the work the call does after the
# stop. Each thread of the team may finish the item it is on (one output entry,
# row or tile, a small share of the call) and then skips the rest; the end of
# the call (the team's join, the exception, freeing the unfinished result)
# adds a few milliseconds. A busy machine delays every thread alike but adds
# nothing to that count, whereas a kernel that never polls, polls once per call
# or once per thread's share, or whose items are a large share of the call,
# still works on after the store: with the word set at a tenth of the call,
# nine tenths of its CPU time, far above the bound for a call of 40 ms or more.
LATENCY_SHARE = 0.2
LATENCY_SLACK = 0.01


def latency_bound(call_cpu):
    return LATENCY_SHARE * call_cpu + LATENCY_SLACK


# The word's store, as shares of the call's CPU time: early, middle and late,
# so that a phase of the call that polls no word shows wherever it lies.
STOP_AT = (0.1, 0.4, 0.7)
# What the machine itself can add to one call's CPU time after the store (a
# page fault that waits for the kernel to compact memory, on each thread of
# the team) is rare and follows no structure of the call: a store that the
# call overran is tried again, and only a store overrun every time fails. A
# call that ran to its end before the store (cheaper than the calls before it,
# on a machine that has become quieter) is one more reading of the call's CPU
# time, and the next store comes at the share of that one.
ATTEMPTS = 4


def same_bytes(r, s):
    """Results alike bit for bit (NaN included), without copies of large arrays."""
    def parts(x):
        return [np.ascontiguousarray(v).view(np.uint8) if isinstance(v, np.ndarray) else v
                for v in (x if isinstance(x, tuple) else (x,))]
    a, b = parts(r), parts(s)
    return len(a) == len(b) and all(np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y
                                    for x, y in zip(a, b))


@pytest.mark.slow
@pytest.mark.parametrize("entry", sorted(n for n in CANCELLABLE if n in LONG))
def test_cancellation_under_load(entry, cpu_stop):
    fn = getattr(acc, entry)
    kw0 = LONG[entry]()
    out0 = {k: v.copy() for k, v in outputs(kw0).items()}
    # The call's CPU time: the cheaper of two calls, the first one also warming
    # up pages and the thread team. Under the sanitizer one call, and one stop
    # in the middle of the next: that pass looks for memory errors on the path
    # of a stop, whose latency the plain pass checks.
    calls = []
    for _ in range(1 if SANITIZED else 2):
        full_kw = with_fresh_outputs(kw0)
        calls.append(cpu_stop.cpu_of(fn, full_kw))
    full = calls[-1][0]
    assert all(same_bytes(r, full) for r, _ in calls), f"{entry}: two plain calls differ"
    call_cpu = min(c for _, c in calls)
    del calls
    full_out = outputs(full_kw)

    def trial(share):
        nonlocal call_cpu
        kw = with_fresh_outputs(kw0)
        result, aborted, after, total = cpu_stop.call(fn, kw, share * call_cpu)
        if aborted:
            # an in-place output holds whole-item updates: each entry old or new
            got_out = outputs(kw)
            for k, before in out0.items():
                got, new = got_out[k], full_out[k]
                whole = (got == before) | (got == new)
                assert np.all(whole), f"{entry}: {k} holds {np.count_nonzero(~whole)} torn entries"
        else:
            assert same_bytes(result, full), f"{entry}: a call that saw no stop differs from the plain call"
            got_out = outputs(kw)
            for k in out0:
                assert np.array_equal(got_out[k].view(np.uint8), full_out[k].view(np.uint8)), entry
            if after is None:
                call_cpu = min(call_cpu, total)
        return ("aborted" if aborted else "ran to its end") + \
            (", no store during the call" if after is None else f", {after * 1e3:.1f} ms after the store"), after

    report = []
    if SANITIZED:
        report.append("0.4: " + trial(0.4)[0])
    for share in () if SANITIZED else STOP_AT:
        tries = []
        for _ in range(ATTEMPTS):
            text, after = trial(share)
            tries.append(text)
            # A store that comes after the call's end (the setter waited for a
            # core while the call finished) shows nothing: tried again too.
            if after is not None and after <= latency_bound(call_cpu):
                break
        else:
            pytest.fail(f"{entry}: the word set at {share:.0%} of a {call_cpu * 1e3:.0f} ms call (CPU time) was "
                        f"not seen within {latency_bound(call_cpu) * 1e3:.0f} ms of CPU time: " + "; ".join(tries))
        report.append(f"{share}: " + "; ".join(tries))
    path = os.environ.get("ACCEL_CANCEL_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(f"{entry}\tcall {call_cpu * 1e3:.0f} ms CPU\t" + "\t".join(report) + "\n")
