"""Shared fixtures: the module under test, cancellation words (set before a
call, or during one at a share of its CPU time), thread-count runs."""
import ctypes
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _accelerators as acc  # noqa: F401  (imported once so every test module sees the same object)
import testmods

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Runs under scripts/sanitize.sh: the module and the test-only extensions carry
# AddressSanitizer and UBSan, and every call is several times slower.
SANITIZED = os.environ.get("ACCEL_SANITIZE") == "1"


class CancelWord:
    """A caller-owned 32-bit integer whose address is the cancel_flag argument."""

    def __init__(self, value=0):
        self.cell = ctypes.c_int32(value)
        self.addr = ctypes.addressof(self.cell)

    def set(self, value=1):
        self.cell.value = value

    @property
    def value(self):
        return self.cell.value


@pytest.fixture
def cancel_word():
    return CancelWord()


def result_bytes_under_threads(snippet, threads=(1, 4), env=None):
    """Runs `snippet` in a fresh interpreter per OpenMP thread count and returns
    the raw bytes of the ndarray (or tuple of ndarrays) it leaves in `result`.

    The snippet sees `np` and `acc` (the module); it must be self-contained, so
    that the inputs are rebuilt identically in every subprocess. `env` adds
    variables to every run's environment."""
    code = (
        "import sys, numpy as np, _accelerators as acc\n"
        + textwrap.dedent(snippet)
        + "\nres = result if isinstance(result, (tuple, list)) else (result,)\n"
        "sys.stdout.buffer.write(b''.join(np.ascontiguousarray(r).tobytes() for r in res))\n"
    )
    out = []
    for t in threads:
        run_env = dict(os.environ, **(env or {}), OMP_NUM_THREADS=str(t))
        proc = subprocess.run([sys.executable, "-c", code], env=run_env, capture_output=True, timeout=600)
        if proc.returncode != 0:
            raise AssertionError(proc.stderr.decode(errors="replace"))
        out.append(proc.stdout)
    return out


def assert_same_bytes_for_threads(snippet, threads=(1, 4), env=None):
    blobs = result_bytes_under_threads(snippet, threads, env)
    assert len(blobs[0]) > 0
    for b in blobs[1:]:
        assert b == blobs[0], "result depends on the number of threads"


def moved_and_back(points, axis, s):
    """(points moved by s along axis, those taken back by s): the model far from
    the origin and the same model as its coordinates were rounded out there,
    whose results an entry that reads differences only must give bit for bit."""
    moved = np.array(points, dtype=float)
    moved[..., axis] += s
    back = moved.copy()
    back[..., axis] -= s
    return moved, back


@pytest.fixture(scope="session")
def test_modules_dir():
    """The build directory of the test-only extensions (tests/testmods.py),
    built once per session."""
    try:
        return testmods.build(SANITIZED)
    except testmods.MissingTool as e:
        pytest.skip(str(e))


@pytest.fixture(scope="session")
def hooks(test_modules_dir):
    sys.path.insert(0, test_modules_dir)
    try:
        import _accel_testhooks
    finally:
        sys.path.remove(test_modules_dir)
    return _accel_testhooks


class CpuStop:
    """Calls an entry with its cancellation word set from a native thread once
    the process has used a given CPU time since the call's start.

    The CPU time of a process grows only while its own threads run, so the
    stop lands at about the same share of the call's work whether the machine
    is idle or busy (other work sharing the caches and the cores' siblings
    makes the same work dearer by up to about half, never by the waits for a
    core that multiply a wall time), and what the call still uses after it, the
    work done once the word is set, is a reading that other work cannot
    multiply either. A native thread also reaches an entry that keeps the
    interpreter lock for its whole call."""

    def __init__(self, hooks):
        self.hooks = hooks

    @staticmethod
    def cpu_of(fn, kw):
        """(fn(**kw), the CPU seconds of the process during the call)."""
        c0 = time.process_time()
        result = fn(**kw)
        return result, time.process_time() - c0

    def call(self, fn, kw, after_cpu):
        """fn(**kw, cancel_flag=word), the word stored once the process has used
        after_cpu seconds of CPU time since the start. Returns (the result or
        None, True when the call raised AcceleratorAborted, the CPU seconds
        from the store to the call's return or None when the call returned
        before any store, the CPU seconds of the whole call)."""
        word = ctypes.c_int32(0)
        started = time.process_time()
        self.hooks.start_word_setter(ctypes.addressof(word), after_cpu)
        try:
            try:
                result, aborted = fn(**{**kw, "cancel_flag": ctypes.addressof(word)}), False
            except acc.AcceleratorAborted:
                result, aborted = None, True
            ended = time.process_time()
        finally:
            set_at = self.hooks.join_word_setter()
        return result, aborted, (ended - set_at) if 0 <= set_at <= ended else None, ended - started

    def stopped_call(self, fn, make_kw, after_cpu, attempts=3):
        """fn(**make_kw()) with the word stored after after_cpu seconds of CPU
        time, until a call is stopped; returns that call's keywords (its
        in-place outputs as the stop left them) and the CPU seconds from the
        store to its return. A call that ran to its end, cheaper than the
        store's time foresaw, tells the next try to store sooner."""
        for _ in range(attempts):
            kw = make_kw()
            _, aborted, after, total = self.call(fn, kw, after_cpu)
            if aborted:
                return kw, after
            after_cpu = min(after_cpu, total / 3)
        pytest.fail(f"{getattr(fn, '__name__', fn)}: no call was stopped by a word set during it "
                    f"({attempts} calls, the last stored after {after_cpu * 1e3:.0f} ms of CPU time)")


@pytest.fixture
def cpu_stop(hooks):
    return CpuStop(hooks)
