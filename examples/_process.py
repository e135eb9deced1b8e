"""What the two examples take from the process they run in: the OpenMP
threads its user allows the module, thread pools whose first failed task
stops the rest, and memory (a solve in the matrix's own memory, the
process's peak).

Thread counts are only ever lowered. Whatever the user set (OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, OMP_THREAD_LIMIT, a taskset affinity mask) is "all
cores": threadpoolctl can set a pool above the count it started with, and
SciPy's bundled OpenBLAS (0.3.28) then dies in its next LU of about a hundred
complex unknowns or more (a segmentation fault, inside zgetrf). So the
examples limit the module's OpenMP alone (user_api="openmp"), never above the
count its runtime started with, and leave every BLAS pool as the user set it.
"""
import ctypes
import functools
import threading
from concurrent.futures import FIRST_EXCEPTION, CancelledError, ThreadPoolExecutor, wait

import numpy as np
import scipy.linalg
from threadpoolctl import ThreadpoolController

import _accelerators  # noqa: F401  (loads the OpenMP runtime whose threads are counted here)


@functools.lru_cache(maxsize=1)
def controller():
    """threadpoolctl's view of the loaded libraries, taken once: finding them
    scans the process's libraries (a millisecond or more, a small fill's whole
    time); asking or limiting a pool through it is a call into the library."""
    return ThreadpoolController()


def _openmp():
    return controller().select(internal_api="openmp").lib_controllers


def _thread_limit(libs):
    # OMP_THREAD_LIMIT caps every team without changing omp_get_max_threads.
    return min(getattr(lib.dynlib, "omp_get_thread_limit", lambda: 1 << 30)() for lib in libs)


def openmp_threads():
    """The threads a module call made from this thread runs on: this thread's
    OpenMP count (threadpool_limits changes it), at most OMP_THREAD_LIMIT."""
    libs = _openmp()
    if not libs:
        return 1
    return max(1, min(min(lib.num_threads for lib in libs), _thread_limit(libs)))


@functools.lru_cache(maxsize=1)
def allowed_threads():
    """The OpenMP threads the user allows the module, the examples' "all
    cores": the count its runtime started with (OMP_NUM_THREADS, else the CPUs
    of the process's affinity mask), at most OMP_THREAD_LIMIT. Read on a
    thread of its own: a thread that never set a count sees the runtime's
    start count, whatever threadpool_limits has set on the others."""
    seen = []
    reader = threading.Thread(target=lambda: seen.append(openmp_threads()))
    reader.start()
    reader.join()
    return seen[0]


def limit_openmp(n):
    """A threadpoolctl limit (a context manager, in force from the call) of
    the OpenMP threads of the calling thread to n, never above
    allowed_threads() nor above the calling thread's own count (a limit its
    user set in the process, threadpool_limits(1, "openmp"), holds); the BLAS
    pools keep theirs. A fresh thread starts from the start count: a pool's
    threads take the count their caller computed."""
    return controller().limit(limits=max(1, min(n, allowed_threads(), openmp_threads())), user_api="openmp")


class Tasks:
    """A pool of `workers` threads (used as a context manager) whose first
    failed task stops the others: a task that has not started yet is then
    skipped, and check() and wait() raise that failure at once, in the thread
    that waits. Leaving the block, by that exception or any other, cancels
    the tasks still queued and waits for the running ones, so that no thread
    of the pool outlives it."""

    def __init__(self, workers, initializer=None, initargs=()):
        self.pool = ThreadPoolExecutor(workers, initializer=initializer, initargs=initargs)
        self.failure = None
        self.stopped = threading.Event()
        self._lock = threading.Lock()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not None:
            self.stopped.set()
        self.pool.shutdown(wait=True, cancel_futures=kind is not None)
        return False

    def submit(self, fn, *args):
        return self.pool.submit(self._run, fn, args)

    def _run(self, fn, args):
        if self.stopped.is_set():
            raise CancelledError()
        try:
            return fn(*args)
        except BaseException as exc:
            # Recorded before the future completes: a waiter that checks
            # after this task's end cannot miss it.
            with self._lock:
                if self.failure is None:
                    self.failure = exc
            self.stopped.set()
            raise

    def check(self):
        """Raises the first failure of a task, if one has failed."""
        if self.failure is not None:
            raise self.failure

    def wait(self, futures):
        """The results of `futures` in their order once all are done, or the
        first failure as soon as any task fails."""
        wait(futures, return_when=FIRST_EXCEPTION)
        self.check()
        return [f.result() for f in futures]


def lu_solve(Z, b, overwrite=False):
    """x of Z x = b by LAPACK's LU of Z.T, the Fortran-order view of a
    C-ordered Z's own memory (np.linalg.solve would copy Z): Z x = b is then
    the transposed system of the factors. overwrite=True lets the factors
    take Z's memory, so that no second matrix of its size is made (Z is
    destroyed). A singular Z raises LinAlgError."""
    lu, piv, info = scipy.linalg.lapack.zgetrf(Z.T, overwrite_a=overwrite)
    if info:
        raise np.linalg.LinAlgError(f"Z is singular: U[{info - 1}, {info - 1}] of its LU factors is zero")
    return scipy.linalg.lapack.zgetrs(lu, piv, b, trans=1)[0]


def reset_peak_memory():
    """Hand the allocator's free memory back to the system and start the
    process's resident-memory high-water mark afresh from what it now holds
    (Linux: /proc/self/clear_refs); False where that cannot be done."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except (OSError, AttributeError):
        return False


def peak_memory():
    """The process's resident-memory high-water mark (bytes): VmHWM, not
    getrusage's ru_maxrss, which also holds the peak of the process that
    started this one, up to its exec."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
