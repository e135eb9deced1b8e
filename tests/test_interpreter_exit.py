"""Threads inside a module call when the interpreter exits. CPython 3.10 ends
a thread that asks for the interpreter lock back during finalization with
pthread_exit; the module must let that happen without aborting the process,
whether the thread was computing on its own, in a parallel loop, or raising
out of the released region, in any entry, on its first call or a later one,
and whether it was a daemon thread or a pool's worker left behind by Ctrl-C.
Each case runs in fresh interpreters and is judged by their exit status (an
abort is -SIGABRT)."""
import collections
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Module calls for the threads to loop, each releasing the interpreter lock:
# a short one that stays on the calling thread, one whose copy loop runs on an
# OpenMP team (two threads asked for, so that it is parallel on one CPU too),
# and one cancelled by its word from the start, which raises AcceleratorAborted
# from inside the released region, so the lock is taken back while unwinding.
CALLS = {
    "serial": "acc.seg_seg_static_moments_bspline_uniform(h=0.01, a=1e-3, N=40, max_d=3)",
    "parallel": "acc.seg_seg_static_moments_bspline_uniform(h=0.01, a=1e-3, N=400, max_d=3)",
    "raising": "acc.seg_seg_static_moments_bspline_uniform(h=0.01, a=1e-3, N=400, max_d=3, cancel_flag=WORD)",
}

PRELUDE = """
import ctypes, signal, sys, threading, time
import _accelerators as acc

# Ctrl-C raises KeyboardInterrupt even where the test runner was started with
# SIGINT ignored (a background job of a shell script), which Python inherits.
signal.signal(signal.SIGINT, signal.default_int_handler)

CELL = ctypes.c_int32(1)  # set from the start: every call with it is cancelled
WORD = ctypes.addressof(CELL)
N = 8
# Each thread makes its first call, then waits for the others: the main thread
# starts and counts them without competing for the lock with looping threads.
running = threading.Semaphore(0)
go = threading.Event()

def call():
    try:
        {call}
    except acc.AcceleratorAborted:
        pass

def loop():
    # Ctrl-C goes to the main thread: a process's signal may be taken by any
    # thread that does not block it, and one taken here would leave the main
    # thread's wait uninterrupted.
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
    call()
    running.release()
    go.wait()
    while True:
        call()

def all_running():
    for _ in range(N):
        if not running.acquire(timeout=60):
            sys.exit("a thread never finished its first call")
    go.set()
"""

# The main thread ends while eight daemon threads loop the call.
DAEMONS = PRELUDE + """
for _ in range(N):
    threading.Thread(target=loop, daemon=True).start()
all_running()
time.sleep(0.1)
"""

# Every entry at once, each looped by a daemon thread of its own on its base
# call of the malformed-argument sweep: the threads waiting for the lock at
# exit are spread over the entries' release sites.
EVERY_ENTRY = """
import glob, os, sys, threading, time
sys.path.insert(0, {tests!r})
from malformed_sweep_runner import load_base_calls
import _accelerators as acc

calls = {{}}
for path in sorted(glob.glob(os.path.join({tests!r}, "sweep_base", "*.py"))):
    calls.update(load_base_calls(path))
running = threading.Semaphore(0)
go = threading.Event()

def loop(fn, make):
    kw = make()
    fn(**kw)
    running.release()
    go.wait()
    while True:
        fn(**kw)

for name, make in calls.items():
    threading.Thread(target=loop, args=(getattr(acc, name), make), daemon=True).start()
for _ in calls:
    if not running.acquire(timeout=60):
        sys.exit("a thread never finished its first call")
go.set()
time.sleep(0.1)
"""

# A pool's workers loop the call while the main thread waits for them. The
# first Ctrl-C ends that wait, the second the interpreter's wait for the
# workers at exit (an atexit join), and the interpreter finalizes with the
# workers still in the module. The main thread waits in slices: a signal that
# arrives just before it blocks in a lock would otherwise wait for the lock
# (a race of CPython's own).
POOL = PRELUDE + """
from concurrent.futures import ThreadPoolExecutor, wait
pool = ThreadPoolExecutor(N)
futures = [pool.submit(loop) for _ in range(N)]
all_running()
print("ready", flush=True)
while True:
    wait(futures, timeout=0.05)
"""

# A daemon thread's first module call as the main thread returns, in each place
# a call first meets NumPy: an array made for its result (in the entry's body)
# and an array argument's caster (before the body runs; pybind11 makes an empty
# array for it before it loads any argument).
FIRST_CALLS = {
    "result": "acc.seg_seg_static_moments_bspline_uniform(h=0.01, a=1e-3, N=40, max_d=3)",
    "argument": "acc.bessel_j0_j1x_complex(x)",
}

FIRST_CALL = """
import threading
import numpy as np
import _accelerators as acc
x = np.linspace(0.5, 2.0, 6) + 0.5j

def work():
    {call}

threading.Thread(target=work, daemon=True).start()
"""

# A build whose first call loaded NumPy's C API aborted 38 to 80 % of these
# interpreters on 2 CPUs, 30 to 55 % on 4 and 17 to 48 % on 8, most often with
# two of them starting at once per CPU (fewer leave the exit and the call
# apart, more spread them out): at 17 % all 40 runs pass once in 1,700 tries.
FIRST_CALL_RUNS = 40

RUNS = 4
# The message line of an exception a traceback chains ("AttributeError: ...").
CHAINED = re.compile(r"[A-Za-z_][\w.]*(Error|Exception): ")


def start(script, env=None, **fields):
    # The parallel case asks for two OpenMP threads whatever the CPU count.
    env = dict(os.environ, OMP_NUM_THREADS="2", **(env or {}))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script).format(**fields)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def outcome(proc, timeout=60):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "hung", out + err
    return proc.returncode, err


@pytest.mark.parametrize("case", sorted(CALLS))
def test_daemon_threads_in_module_calls_at_exit(case):
    procs = [start(DAEMONS, call=CALLS[case]) for _ in range(RUNS)]
    results = [outcome(p) for p in procs]
    for status, err in results:
        assert status == 0, f"exit status {status}:\n{err}"
        assert err == ""


@pytest.mark.parametrize("case", sorted(FIRST_CALLS))
def test_first_call_of_a_daemon_thread_at_exit(case):
    batch = 2 * len(os.sched_getaffinity(0))
    results = []
    for done in range(0, FIRST_CALL_RUNS, batch):
        # One BLAS thread: NumPy's import then costs a fifth of the CPU time.
        procs = [start(FIRST_CALL, env={"OPENBLAS_NUM_THREADS": "1"}, call=FIRST_CALLS[case])
                 for _ in range(min(batch, FIRST_CALL_RUNS - done))]
        results += [outcome(p) for p in procs]
    failed = [(status, err) for status, err in results if status != 0 or err]
    statuses = collections.Counter(status for status, _ in failed)
    assert not failed, f"{len(failed)} of {FIRST_CALL_RUNS} runs failed, by exit status {dict(statuses)}:\n{failed[0][1]}"


def test_every_entry_in_daemon_threads_at_exit():
    tests = os.path.dirname(os.path.abspath(__file__))
    procs = [start(EVERY_ENTRY, tests=tests) for _ in range(RUNS)]
    for status, err in [outcome(p) for p in procs]:
        assert status == 0, f"exit status {status}:\n{err}"
        assert err == ""


def interrupted(proc, err, times, timeout=60):
    """err followed by what proc writes to stderr until `times` lines in all
    start with KeyboardInterrupt (or it ends, or the time runs out). The
    interpreter's wait at exit is a lock without a time limit, and the signal
    can come in just before the main thread blocks in it: one that shows
    nothing within 5 s is sent again."""
    fd = proc.stderr.fileno()
    got = err.encode()
    deadline = time.monotonic() + timeout
    resend = time.monotonic() + 5
    while sum(line.startswith(b"KeyboardInterrupt") for line in got.split(b"\n")[:-1]) < times:
        now = time.monotonic()
        if now >= deadline:
            break
        if now >= resend:
            proc.send_signal(signal.SIGINT)
            resend = now + 5
        if select.select([fd], [], [], min(deadline, resend) - now)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            got += chunk
    return got.decode()


@pytest.mark.parametrize("case", sorted(CALLS))
def test_pool_workers_in_module_calls_after_two_interrupts(case):
    procs = [start(POOL, call=CALLS[case]) for _ in range(RUNS)]
    for p in procs:
        assert p.stdout.readline() == "ready\n", p.communicate()[1]
    errs = [""] * RUNS
    for n in (1, 2):
        if n == 2:
            time.sleep(0.2)
        for p in procs:
            p.send_signal(signal.SIGINT)
        # Each Ctrl-C once the one before has ended its wait.
        errs = [interrupted(p, e, n) for p, e in zip(procs, errs)]
    for p, head in zip(procs, errs):
        status, err = outcome(p)
        err = head + err
        # Python ends on an uncaught KeyboardInterrupt by SIGINT itself
        # (130 in a shell).
        assert status == -signal.SIGINT, f"exit status {status}:\n{err}"
        # The main thread's wait, then the interpreter's at exit, each ended by one.
        assert err.count("\nKeyboardInterrupt") == 2 and "in _python_exit" in err, err
        # and nothing else written (an abort's or a sanitizer's report); an
        # interrupt may land while Python handles an exception of its own
        # (threading's Condition looks up a method the lock lacks), which
        # its traceback chains
        assert all(line.startswith(("Traceback", "  ", "KeyboardInterrupt", "Exception ignored in",
                                    "During handling of the above exception")) or CHAINED.match(line)
                   for line in err.splitlines() if line), err
