"""The thread stacks docs/threads.md states as enough: every long call of the sweep's
tables, run with OMP_STACKSIZE at the stated minimum for the workers and from
a Python thread of the stated size as the calling thread, gives the bytes it
gives on the default stacks. A kernel that grows its per-item scratch past the
stated size fails here with the call it died in, instead of in a user's
process that set a small OMP_STACKSIZE."""
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import glob, hashlib, os, sys, threading
sys.path.insert(0, sys.argv[1])
import numpy as np
import _accelerators as acc
from malformed_sweep_runner import OUTPUT_NAMES, load_base_calls

thread_stack = int(sys.argv[2])


def digest(r, kw):
    h = hashlib.sha256()

    def walk(x):
        if isinstance(x, (tuple, list)):
            for y in x:
                walk(y)
        elif isinstance(x, np.ndarray):
            h.update(x.tobytes())
        else:
            h.update(repr(x).encode())
    walk(r)
    for name in OUTPUT_NAMES:
        if name in kw:
            walk(kw[name])
    return h.hexdigest()


if thread_stack:
    threading.stack_size(thread_stack)
for path in sorted(glob.glob(os.path.join(sys.argv[1], "sweep_base", "*.py"))):
    for entry, make in load_base_calls(path, "LONG_CALLS").items():
        kw = make()
        print("START", entry, flush=True)
        got = []
        if thread_stack:
            t = threading.Thread(target=lambda: got.append(getattr(acc, entry)(**kw)))
            t.start()
            t.join()
        else:
            got.append(getattr(acc, entry)(**kw))
        print("DONE", entry, digest(got[0], kw), flush=True)
"""


def stated_sizes():
    """(OMP_STACKSIZE, calling thread's stack in bytes) as docs/threads.md states them."""
    with open(os.path.join(ROOT, "docs", "threads.md"), encoding="utf-8") as f:
        text = " ".join(f.read().split())
    omp = re.search(r"`OMP_STACKSIZE=(\d+)K` or more", text)
    thread = re.search(r"`threading\.stack_size\(n\)` needs n of at least (\d+) KiB", text)
    assert omp and thread, "docs/threads.md no longer states the stack sizes this test checks"
    return omp.group(1) + "K", int(thread.group(1)) * 1024


def run_long_calls(omp_stacksize=None, thread_stack=0):
    env = dict(os.environ, OMP_NUM_THREADS="2")  # one worker beside the calling thread
    env.pop("OMP_STACKSIZE", None)
    if omp_stacksize:
        env["OMP_STACKSIZE"] = omp_stacksize
    proc = subprocess.run([sys.executable, "-c", CHILD, HERE, str(thread_stack)], env=env,
                          capture_output=True, text=True, timeout=900)
    done, running = {}, None
    for line in proc.stdout.splitlines():
        tag, entry, *rest = line.split()
        if tag == "START":
            running = entry
        else:
            done[entry], running = rest[0], None
    return proc, done, running


@pytest.mark.slow
@pytest.mark.skipif(bool(os.environ.get("ACCEL_SANITIZE")),
                    reason="the sanitizer's redzones make every frame larger than the plain build's")
def test_long_calls_run_at_the_stated_stack_sizes():
    omp, thread = stated_sizes()
    proc, reference, running = run_long_calls()
    assert proc.returncode == 0 and running is None, proc.stderr[-2000:]
    assert len(reference) >= 40
    proc, small, running = run_long_calls(omp, thread)
    assert proc.returncode == 0, (f"OMP_STACKSIZE={omp}, calling thread {thread // 1024} KiB: the process died "
                                  f"(exit {proc.returncode}) in {running}\n{proc.stderr[-2000:]}")
    differ = sorted(e for e in reference if small.get(e) != reference[e])
    assert not differ, f"other bytes on the stated stacks: {differ}"
