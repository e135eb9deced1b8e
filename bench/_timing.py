"""Timing and per-thread-count runs shared by the benchmarks.

Each thread count runs in a fresh interpreter (`SCRIPT --worker`): OpenMP reads
OMP_NUM_THREADS once, and NumPy's BLAS threads are pinned in the same
environment so that no pool spins while the other side is timed."""
import json
import os
import subprocess
import sys
import time
from contextlib import contextmanager


def best_of(fn, repeats):
    """Best wall time of `repeats` calls of fn."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def cpu_seconds(fn, calls=2):
    """Process CPU seconds (all threads, spin-waits included) per call: on a
    shared machine the wall time of a multi-threaded call also counts the time
    its threads wait for a core."""
    import resource
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(calls):
        fn()
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    return (r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime) / calls


def thread_counts():
    """The counts every benchmark reports: one thread and all cores."""
    return [1, os.cpu_count() or 1]


def worker_threads():
    """The module's thread count inside a worker: OMP_NUM_THREADS, else all cores."""
    return int(os.environ.get("OMP_NUM_THREADS", "0") or 0) or os.cpu_count()


def thread_env(threads, blas_threads=None):
    """Environment of a worker at `threads` module threads, NumPy's BLAS pinned to
    `blas_threads` (the same count unless given)."""
    blas = str(threads if blas_threads is None else blas_threads)
    return dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=blas, MKL_NUM_THREADS=blas)


def run_worker(script, threads, blas_threads=None):
    """Runs `script --worker` at `threads` threads; its lines go straight to the
    terminal and a failed worker raises."""
    subprocess.run([sys.executable, os.path.abspath(script), "--worker"], env=thread_env(threads, blas_threads),
                   check=True)


def worker_records(script, threads):
    """Runs `script --worker` at `threads` threads and returns the JSON it prints;
    a failed worker ends the benchmark with its error output."""
    proc = subprocess.run([sys.executable, script, "--worker"], env=thread_env(threads), capture_output=True,
                          text=True)
    if proc.returncode != 0:
        sys.exit(proc.stderr)
    return json.loads(proc.stdout)


@contextmanager
def blas_threads(n):
    """NumPy's BLAS pinned to n threads (threadpoolctl) for the NumPy side of a line."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=n, user_api="blas"):
        yield


def settle():
    """Lets a BLAS pool that has just worked park its threads (OpenBLAS spins
    for a fraction of a second) before the module is timed next."""
    time.sleep(0.25)


def load():
    """The load average (1, 5, 15 minutes) and the threads running or waiting
    for a core at this moment, for a table's heading: the machine may be shared."""
    with open("/proc/loadavg") as f:
        one, five, fifteen, tasks = f.read().split()[:4]
    return f"load average {one} {five} {fifteen}, running {tasks.split('/')[0]}"


# A busy process of other work: it spins for an hour at most, should whatever
# started it not stop it.
SPIN = "import time\nend = time.monotonic() + 3600\nwhile time.monotonic() < end:\n    pass\n"


@contextmanager
def busy_processes(count):
    """`count` processes that only spin, running in the block (after a second
    to start) and killed after it, whatever it raises."""
    procs = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(count)]
    try:
        time.sleep(1.0)
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
