"""What the two examples take from the process they run in: the OpenMP
threads its user allows the module, the BLAS threads of an LU, thread pools
whose first failed task stops the rest, and memory (a solve in the matrix's
own memory, the process's peak).

Thread counts are only ever lowered. Whatever the user set (OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, OMP_THREAD_LIMIT, a taskset affinity mask) is "all
cores": threadpoolctl can set a pool above the count it started with, and
SciPy's bundled OpenBLAS (0.3.28) then dies in its next LU of about a hundred
complex unknowns or more (a segmentation fault, inside zgetrf). So the
examples limit the module's OpenMP (user_api="openmp") never above the count
its runtime started with, and the BLAS pools only below the count each had
when this module was imported, for an LU alone (lu_solve), and give them
back afterwards.

Where the user set no count, a fill and an LU take no more threads than the
cores that other work leaves idle (idle_cores), and an LU one thread below
the size where more pay (lu_threads): a sweep run as one process per
frequency keeps every core busy, and there every thread that finds no free
core holds up the others.
"""
import contextlib
import ctypes
import functools
import os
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


# An LU's BLAS threads. Measured with zgetrf on 8 cores, quiet (best of
# several): N = 200 takes 0.62 ms on one thread and 0.60 ms on 8, N = 300
# 1.80 ms and 1.12 ms (1.36 ms on 3), N = 2000 0.32 s and 0.047 s. Below
# LU_MIN_N more threads gain nothing; above it a thread per LU_N_PER_THREAD
# unknowns takes nearly all of the gain. OpenBLAS's threads wait for each
# other at every step of the factorisation, spinning: a thread that finds no
# free core holds up all the others, so with 8 other processes busy on the 8
# cores an LU of N = 1000 took 2.8 s on 8 threads, 0.055 s on one.
LU_MIN_N = 300
LU_N_PER_THREAD = 100
# What a BLAS library reads for its thread count (OpenBLAS, MKL, BLIS).
BLAS_SETTINGS = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                 "BLIS_NUM_THREADS")


def lu_threads(n, cores, idle, user=None):
    """The BLAS threads of an LU of n unknowns: the user's count if they set
    one (not None); else one below LU_MIN_N, and from there one per
    LU_N_PER_THREAD unknowns, at most `cores` (the pool's count) and `idle`
    (the cores other work leaves, idle_cores(); not read below LU_MIN_N), at
    least one."""
    if user is not None:
        return user
    if n < LU_MIN_N:
        return 1
    return max(1, min(cores, idle, n // LU_N_PER_THREAD))


def _own_running():
    """This process's threads that are running or waiting for a core."""
    running = 0
    for tid in os.listdir("/proc/self/task"):
        try:                                # os.open: half the time of open() over 20 threads
            fd = os.open(f"/proc/self/task/{tid}/stat", os.O_RDONLY)
            try:
                stat = os.read(fd, 1024)
            finally:
                os.close(fd)
        except OSError:                     # a thread that has ended since
            continue
        end = stat.rindex(b")")             # the thread's name may hold ")"
        running += stat[end + 2:end + 3] == b"R"
    return running


def idle_cores():
    """The CPUs of this process's affinity mask that other work leaves idle
    now: the kernel's count of the threads that run or wait for a core
    (/proc/loadavg's, of this instant; the load average lags by a minute,
    while the processes of a sweep come and go in seconds), less this
    process's own (OpenBLAS's threads spin a while after a product: this
    process's, not other work), taken from the machine's CPUs, at most the
    mask's. All the mask's CPUs where the system does not tell."""
    try:
        cpus = len(os.sched_getaffinity(0))
        with open("/proc/loadavg") as f:
            running = int(f.read().split()[3].split("/")[0])
        others = max(0, running - (_own_running() if running > 1 else 1))     # 1: this thread alone
    except (OSError, AttributeError, ValueError, IndexError):
        return os.cpu_count() or 1
    return max(0, min(cpus, (os.cpu_count() or cpus) - others))


def fill_threads():
    """The module's OpenMP threads for a fill from the calling thread:
    openmp_threads(), at most the idle cores (idle_cores(), at least one),
    unless its user set the count (OMP_NUM_THREADS at this module's import,
    or a threadpool_limits below allowed_threads() on this thread). The
    module keeps small work on the calling thread, but every call that wakes
    its team ends when the last of its threads does: one that finds no free
    core holds the call up for a time slice, and with 8 other processes busy
    on the 8 cores the examples' fills of 100 to 300 unknowns took 1.3 to 1.6
    times their time on one thread."""
    threads = openmp_threads()
    if threads <= 1 or _openmp_set() or threads < allowed_threads():
        return threads
    return max(1, min(threads, idle_cores()))


@functools.lru_cache(maxsize=1)
def _openmp_set():
    return bool(os.environ.get("OMP_NUM_THREADS"))


def _blas():
    return controller().select(user_api="blas").lib_controllers


@functools.lru_cache(maxsize=1)
def blas_start():
    """(whether the environment sets the BLAS threads (BLAS_SETTINGS), the
    thread count of each BLAS pool by its library's path), as this module
    found them at its import: a pool whose count is lower later was lowered
    by its user (threadpool_limits)."""
    return (any(os.environ.get(name) for name in BLAS_SETTINGS),
            {lib.filepath: lib.num_threads for lib in _blas()})


_lu_lock = threading.Lock()
_lu_state = {"running": 0, "lowered": []}


def _lower_blas(n):
    """Lowers each BLAS pool to lu_threads(n, ...) unless its user set it;
    [(pool, its count)] of those lowered."""
    user_set, start = blas_start()
    idle, lowered = None, []
    for lib in _blas():
        count = lib.num_threads
        # The environment's count, or a threadpool_limits of the user's.
        user = count if user_set or count < start.get(lib.filepath, count) else None
        if idle is None and user is None and n >= LU_MIN_N:
            idle = idle_cores()
        threads = lu_threads(n, count, idle, user)
        if threads < count:
            lib.set_num_threads(threads)
            lowered.append((lib, count))
    return lowered


@contextlib.contextmanager
def lu_blas_threads(n):
    """The BLAS pools on lu_threads(n, ...) threads in the block (a context
    manager), never raised, and back at their counts after it. A pool whose
    count its user set (in the environment, or lowered with threadpool_limits)
    keeps it. The pools are the process's: an LU that starts while another
    runs takes the pools as that one set them, and the last to end gives them
    back (a pool lowered by an LU alone is not its user's)."""
    with _lu_lock:
        if not _lu_state["running"]:
            _lu_state["lowered"] = _lower_blas(n)
        _lu_state["running"] += 1
    try:
        yield
    finally:
        with _lu_lock:
            _lu_state["running"] -= 1
            if not _lu_state["running"]:
                for lib, count in _lu_state["lowered"]:
                    lib.set_num_threads(count)
                _lu_state["lowered"] = []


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
    destroyed). A singular Z raises LinAlgError. The BLAS threads are
    lu_blas_threads(N)'s: one for a small Z, no more than the idle cores."""
    with lu_blas_threads(len(Z)):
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


blas_start()        # the pools as the user set them, before any LU
_openmp_set()
