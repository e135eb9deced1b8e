"""How the two examples share the process they run in. Seven rules, each
with the measurement that pays for it (docs/threads.md has the tables):

1. Size. A step takes the threads its size pays for: a fill the module's
   OpenMP threads (the calling thread's own count; fill_threads), an LU
   the BLAS pool of SciPy's LAPACK (one count for the whole process;
   lu_threads). bench/busy.py, quiet: within 1.05 of one thread on small
   models, 2 to 4 times faster on large ones.
2. Load. No step takes more threads than the cores other work leaves idle
   (idle_cores: the threads the kernel runs now, less this process's own
   steps and the BLAS threads its last LU left spinning), shared out among
   the process's running solves. bench/busy.py
   beside 8 busy processes: a fill on every core took 1.3 to 1.6 times
   one thread's time, an LU of 1000 unknowns 50 times.
3. The user wins. A count the user set (OMP_NUM_THREADS,
   OPENBLAS_NUM_THREADS, ... as the libraries themselves read them, or a
   count lowered with threadpool_limits) takes the place of 1 and 2.
4. Only lowered, always given back. A fill lowers the calling thread's
   OpenMP count alone, an LU SciPy's pool alone; each gives its count back
   when it ends, whatever it raises, and a call into a library is made
   only where a count changes. Raised above its start count, SciPy's
   bundled OpenBLAS (0.3.28) dies in its next LU of about a hundred complex
   unknowns (a segmentation fault inside zgetrf). Two LUs never factor in
   parallel at once: the second takes one thread (OpenBLAS's parallel zgetrf
   called from several threads at once crawls: 6 of 160 calls in 60 s).
5. Turns. The solves of a process's threads run their Python one at a
   time (solving: the turn), handed on around long C calls (outside_turn),
   and as many run at once as the process has cores (the admission), the
   others waiting to start. bench/pool.py: without turns a pool of 8 took
   2.9 times as long as the same solves of the README's beam in turn;
   without the admission 32 threads held 32 matrices. No user code runs
   while a solve holds either (a warnings hook, a logging handler, a
   generator of sources may wait for another thread's solve): solve() reads
   what it was given before, and steps out of both for the model's
   warnings (warn). The main thread takes neither: an interrupt there could
   leave them held.
6. Ctrl-C. On the main thread a step (Step: a fill, an LU) holds SIGINT:
   the interrupt sets the step's cancel word, which the module's calls poll
   at every work item, and is raised as KeyboardInterrupt once the step's
   counts are back and its threads have ended. No thread is left running
   the step's work after it: on CPython 3.10 an interrupted Thread.join
   marks a running thread as stopped, and shutdown no longer waits for it.
7. Threads. A step's threads (Tasks) end with the step; the first task that
   fails stops the others through the same cancel word; where no thread can
   start (a solve from an atexit handler), the tasks run on the calling
   thread.
"""
import contextlib
import ctypes
import functools
import os
import re
import signal
import threading
import time
import warnings
from concurrent.futures import FIRST_EXCEPTION, CancelledError, Future, ThreadPoolExecutor, wait

import numpy as np
import scipy.linalg
from threadpoolctl import ThreadpoolController

import _accelerators  # noqa: F401  (loads the OpenMP runtime whose threads are counted here)


@functools.lru_cache(maxsize=1)
def controller():
    """threadpoolctl's view of the loaded libraries, taken once: finding them
    scans the process's libraries (a millisecond or more, a small fill's whole
    time); asking or setting a pool through it is a call into the library."""
    return ThreadpoolController()


# --- the module's OpenMP threads ----------------------------------------------------

@functools.lru_cache(maxsize=1)
def _openmp():
    """The OpenMP runtimes loaded, as (omp_get_max_threads,
    omp_set_num_threads, omp_get_thread_limit or None): C functions called
    straight, a microsecond less than through threadpoolctl. A count asked
    or set through them is the calling thread's."""
    return tuple((lib.dynlib.omp_get_max_threads, lib.dynlib.omp_set_num_threads,
                  getattr(lib.dynlib, "omp_get_thread_limit", None))
                 for lib in controller().select(internal_api="openmp").lib_controllers)


@functools.lru_cache(maxsize=1)
def _thread_limit():
    # OMP_THREAD_LIMIT caps every team without changing omp_get_max_threads;
    # the runtime reads it once, at its start.
    return min((limit() for _, _, limit in _openmp() if limit is not None), default=1 << 30)


def _openmp_count():
    """The calling thread's OpenMP count as the runtime holds it (omp_get_max_threads)."""
    return min((get() for get, _, _ in _openmp()), default=1)


def _set_openmp(n):
    for _, set_count, _ in _openmp():
        set_count(n)


def openmp_threads():
    """The threads a module call made from this thread runs on: this thread's
    OpenMP count (threadpool_limits changes it), at most OMP_THREAD_LIMIT."""
    if not _openmp():
        return 1
    return max(1, min(_openmp_count(), _thread_limit()))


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


def set_openmp_threads(n):
    """The calling thread's OpenMP count lowered to n from now on (never above
    allowed_threads() nor its own count): for the threads of the examples'
    own pools, which end with their pool."""
    want = max(1, min(n, allowed_threads(), openmp_threads()))
    if want < openmp_threads():
        _set_openmp(want)


@contextlib.contextmanager
def limit_openmp(n):
    """The calling thread's OpenMP count at most n in the block (a context
    manager), never above allowed_threads() nor the thread's own count (a
    limit its user set, threadpool_limits(1, "openmp"), holds), and back at
    the thread's own count after it. No other library is touched, and no
    other thread: the count is the calling thread's. On the main thread an
    interrupt could land between the lowering and the block: a Step around
    it holds it (run_step)."""
    before = _openmp_count()
    want = max(1, min(n, allowed_threads(), openmp_threads()))
    if want >= openmp_threads():
        yield
        return
    _set_openmp(want)
    try:
        yield
    finally:
        _set_openmp(before)


# --- what the user set --------------------------------------------------------------

# libgomp takes OMP_NUM_THREADS as a list of whole numbers of 1 or more
# (blanks and a plus sign allowed, nothing else; its first entry is the
# count) and ignores any other value, with a warning. OpenBLAS reads its
# variables with C's atoi: leading digits, anything after them dropped
# ("2.5" is 2), and a count of 0 or less is no setting. Measured on
# libgomp 12 and OpenBLAS 0.3.28/0.3.29.
_GOMP_LIST = re.compile(r"\s*\+?(\d+)\s*(?:,\s*\+?\d+\s*)*")
_ATOI = re.compile(r"\s*([+-]?\d+)")
# The variables a BLAS library reads for its thread count, by threadpoolctl's
# internal_api, in the order the library reads them.
BLAS_SETTINGS = {"openblas": ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"),
                 "mkl": ("MKL_NUM_THREADS", "OMP_NUM_THREADS"),
                 "blis": ("BLIS_NUM_THREADS", "OMP_NUM_THREADS")}


def gomp_count(value):
    """The count libgomp takes from OMP_NUM_THREADS=value, None where it
    ignores the value (or value is None)."""
    match = None if value is None else _GOMP_LIST.fullmatch(value)
    if match is None:
        return None
    counts = [int(c) for c in re.findall(r"\d+", value)]
    return counts[0] if all(0 < c < 2 ** 64 - 1 for c in counts) else None


def atoi_count(value):
    """The count OpenBLAS takes from a thread variable of that value (C's
    atoi), None where it takes none (unset, no leading digits, 0 or less)."""
    match = None if value is None else _ATOI.match(value)
    count = int(match.group(1)) if match else 0
    return count if count > 0 else None


@functools.lru_cache(maxsize=1)
def openmp_set():
    """Whether OMP_NUM_THREADS sets the module's OpenMP count (as libgomp
    reads it, at this module's import)."""
    return gomp_count(os.environ.get("OMP_NUM_THREADS")) is not None


def blas_set(internal_api):
    """Whether the environment sets the thread count of a BLAS library of
    that kind (threadpoolctl's internal_api), as the library reads it."""
    return any(atoi_count(os.environ.get(name)) is not None for name in BLAS_SETTINGS.get(internal_api, ()))


# --- the load of other work ---------------------------------------------------------

LOAD_TTL = 0.05     # s a reading of the load serves: a sweep's processes come and go in seconds
_load = (-float("inf"), 0)          # (when, idle cores) of the last reading
# The threads of the steps (fills, LUs) this process runs now, by the thread
# that runs each: its own work, which a reading does not count as load.
_steps = {}
# OpenBLAS's threads spin for about 0.11 s after an LU on several threads
# (the kernel counts them running until then): this process's own work too.
# Counted as load, they left the next fill of a sweep one thread (B-spline,
# N = 3000: 0.75 s a fill, against 0.26 s on 8 threads beside them).
BLAS_SPIN = 0.15
_spin = (-float("inf"), 0)          # (when the last LU on several threads ended, its threads less one)


def idle_from(running, own, mask, cpus):
    """The cores of an affinity mask of `mask` CPUs, on a machine of `cpus`,
    that other work leaves idle, where the kernel runs `running` threads
    (the fourth field of /proc/loadavg) of which `own` are this process's:
    the reading thread and its running steps. Where the mask holds only some
    of the machine's CPUs, other work is taken as spread evenly over them."""
    others = max(0, running - own)
    if mask < cpus:
        others = round(others * mask / cpus)
    return max(0, mask - others)


def idle_cores():
    """The CPUs of this process's affinity mask that other work leaves idle
    now (idle_from): the kernel's count of the threads running or waiting
    for a core at this instant (the load average lags by a minute, while
    the processes of a sweep come and go in seconds) less this process's
    own, the reading thread and the threads its running steps took (their
    solves share the cores out themselves) or its last LU left spinning.
    One file read, whatever the process's own threads; a reading serves
    every caller for LOAD_TTL seconds. All the mask's CPUs where the system
    does not tell."""
    global _load
    now = time.monotonic()
    when, idle = _load
    if now - when < LOAD_TTL:
        return idle
    try:
        mask = len(os.sched_getaffinity(0))
        with open("/proc/loadavg", "rb") as f:
            running = int(f.read().split()[3].split(b"/")[0])
    except (OSError, AttributeError, ValueError, IndexError):
        return os.cpu_count() or 1
    own = 1 + sum(threads for tid, threads in list(_steps.items()) if tid != threading.get_ident())
    ended, spinning = _spin
    if now - ended < BLAS_SPIN:
        own += spinning
    idle = idle_from(running, own, mask, os.cpu_count() or mask)
    _load = (now, idle)
    return idle


@contextlib.contextmanager
def _taking(threads):
    # The calling thread's step runs on `threads` threads in the block.
    me = threading.get_ident()
    _steps[me] = threads
    try:
        yield
    finally:
        _steps.pop(me, None)


# --- this process's own solves -----------------------------------------------------

# CPython hands its interpreter lock to a waiting thread whenever the holder
# releases it, and a NumPy pass or a module call of a few microseconds
# releases it: solves on several threads then pass it back and forth
# thousands of times a second, each pass a wake-up of another thread. So
# the solves of the process's threads take turns at their Python, and hand
# the turn on only around their long C calls (outside_turn: a fill's module
# calls, an LU), where the other solves' Python runs beside them. The main
# thread takes no turn: an interrupt there could leave the turn held.
_turn = threading.Lock()
_turn_held = threading.local()
# The solves running now, by thread: a thread runs one solve at a time, so
# an entry that an interrupt might leave behind (one landing as a solve of
# the main thread ends) is replaced by that thread's next solve.
_solves = {}


def _new_admission():
    # As many solves of the process's threads at once as it has cores: beyond
    # that each only holds its matrix and tables. Made once, at import: made
    # on first use, several threads starting at once each made their own.
    return threading.BoundedSemaphore(max(1, allowed_threads()))


_admission = _new_admission()


@contextlib.contextmanager
def solving():
    """A solve of the process (a context manager around the part of a
    solve() that runs no user code: its fill and LU): counted among the
    running solves, which share the cores (fill_threads, lu_pool), and on a
    thread other than the main one admitted (as many at once as
    allowed_threads(), the others waiting to start) and its Python in turn
    with the other solves of the process's threads."""
    me = threading.get_ident()
    if threading.current_thread() is threading.main_thread():
        _solves[me] = True
        try:
            yield
        finally:
            _solves.pop(me, None)
        return
    with _admission:
        # Counted from before its turn, so that the solves waiting for a turn
        # take their share too.
        _solves[me] = True
        try:
            with _turn:
                _turn_held.held = True
                try:
                    yield
                finally:
                    _turn_held.held = False
        finally:
            _solves.pop(me, None)


def running_solves():
    """How many solves this process runs now (solving), on all its threads."""
    return len(_solves)


def _solves_with_this():
    """The solves running now, one on this thread included."""
    return len(_solves) + (threading.get_ident() not in _solves)


@contextlib.contextmanager
def outside_turn(long=True):
    """The turn handed on for the block where `long` (a C call of half a
    millisecond or more, or a wait for threads that do the work): the other
    solves' Python runs beside it. A hand-over wakes another thread (tens of
    microseconds), and on a short call it only makes the solves pass the
    turn back and forth. Where this thread holds no turn it does nothing."""
    if not (long and getattr(_turn_held, "held", False)):
        yield
        return
    _turn_held.held = False
    _turn.release()
    try:
        yield
    finally:
        _turn.acquire()
        _turn_held.held = True


def warn(message, stacklevel=1):
    """warnings.warn(message, UserWarning, stacklevel) from the examples'
    model checks, with the solve this thread runs stepped out of for it (its
    turn handed on and its place in the admission given up, both taken back
    after): a warnings hook or a logging handler of the user's may wait for
    another thread's solve. Elsewhere as warnings.warn."""
    if not getattr(_turn_held, "held", False):
        warnings.warn(message, UserWarning, stacklevel=stacklevel + 1)
        return
    with outside_turn():
        _admission.release()
        try:
            warnings.warn(message, UserWarning, stacklevel=stacklevel + 1)
        finally:
            _admission.acquire()


# --- a step: its cancel word, and Ctrl-C on the main thread --------------------------

class Stop:
    """A cancel word: `address` for the module calls' cancel_flag (the
    module polls it at every work item, and a call that sees it set raises
    AcceleratorAborted), set() to stop them."""

    def __init__(self):
        self._word = ctypes.c_int32(0)
        self.address = ctypes.addressof(self._word)

    def set(self):
        self._word.value = 1

    def is_set(self):
        return self._word.value != 0


# The stops of the steps the main thread runs now, outermost first, and the
# SIGINT handler they took the place of. Nested steps share one hold.
_held = []
_held_handler = [None, None]        # (the handler, the interrupt it is owed: (signum, frame) or None)


def _interrupted(signum, frame):
    if _held_handler[1] is None:
        _held_handler[1] = (signum, frame)
    if _held_handler[0] is signal.default_int_handler:
        # A KeyboardInterrupt is owed: stop the work now rather than at its end.
        for stop in _held:
            stop.set()


class Step:
    """A step of a solve (a fill, an LU), as a context manager: `stop`, the
    Stop whose word its module calls and its threads (Tasks) poll. On the
    main thread, where Python's handler for SIGINT is set, the interrupt is
    held for the block: it sets the word (where that handler raises
    KeyboardInterrupt, not a handler of the user's), and is handed to the
    handler once the block has ended, its counts given back and its threads
    joined (KeyboardInterrupt is then raised in place of the
    AcceleratorAborted it caused). Steps nested on the main thread share the
    hold of the outermost."""

    def __init__(self, stop=None):
        self.stop = Stop() if stop is None else stop
        self._holds = False

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self
        if not _held:
            handler = signal.getsignal(signal.SIGINT)
            if not callable(handler):
                return self
            _held_handler[:] = [handler, None]
            # From here an interrupt is held; one landing before the stop is
            # listed is still raised at the end, only without stopping the work.
            signal.signal(signal.SIGINT, _interrupted)
        _held.append(self.stop)
        self._holds = True
        return self

    def __exit__(self, kind, value, traceback):
        if not self._holds:
            return False
        _held.pop()
        if _held:
            return False
        # The handler back first: an interrupt before it is noted and read
        # below, one after it is the handler's own.
        signal.signal(signal.SIGINT, _held_handler[0])
        handler, owed = _held_handler
        _held_handler[:] = [None, None]
        if owed is None:
            return False
        if handler is signal.default_int_handler:
            raise KeyboardInterrupt from None
        handler(*owed)
        return False


def run_step(threads, fn, own_threads=False):
    """fn(stop) as a step (Step) of `threads` OpenMP threads: the calling
    thread's count lowered to them for fn's module calls (limit_openmp), but
    where own_threads says that fn makes its module calls on threads of its
    own; counted as the process's own work (idle_cores); its count given
    back whatever raises or interrupts it."""
    with Step() as step, _taking(threads):
        if own_threads and threads > 1:
            return fn(step.stop)
        with limit_openmp(threads):
            return fn(step.stop)


# --- the fill -----------------------------------------------------------------------

def fill_threads(n, min_n=0, per_thread=None):
    """The threads of a fill of n unknowns started from the calling thread now.
    The user's count, where they set one (OMP_NUM_THREADS, read as libgomp
    reads it, or this thread's OpenMP count below allowed_threads()); else one
    below min_n, from there one per `per_thread` unknowns where given (the
    calling thread's count otherwise), at most the idle cores (idle_cores).
    Shared with the solves this process runs now: the count over their number
    (this fill's included), at least one."""
    threads, solves = openmp_threads(), _solves_with_this()
    if openmp_set() or threads < allowed_threads():
        return max(1, threads // solves)
    if n < min_n:
        return 1
    if per_thread:
        threads = min(threads, n // per_thread)
    if threads <= 1:
        return 1
    return max(1, min(threads, idle_cores() // solves))


def run_fill(fill, n, min_n=0, per_thread=None, own_threads=False):
    """fill(threads, stop) for a fill of n unknowns, threads from
    fill_threads(n, min_n, per_thread), as a step (run_step)."""
    threads = fill_threads(n, min_n, per_thread)
    return run_step(threads, lambda stop: fill(threads, stop), own_threads)


# --- the LU -------------------------------------------------------------------------

# An LU's BLAS threads. OpenBLAS's threads wait for each other at every
# step of the factorisation, spinning, and go on spinning for about 0.1 s
# after it (0.73 s of CPU time on 7 threads after any zgetrf of 100
# unknowns or more on 8, none on one): on the cores that the next solve's
# fill wants, in a sweep (a fill of 1008 unknowns right after an LU on 8
# threads took 92 ms, 36 ms after one on one thread). So an LU takes one
# thread below LU_MIN_N unknowns and a thread per LU_N_PER_THREAD from
# there, at most the pool's count and the idle cores (its share of them).
# Measured on 8 cores, quiet, solve() after solve() of one model (best of 3
# sweeps of 8): the dipole arrays of 500 unknowns 25 ms a solve with the LU
# on one thread, 23 to 25 on 2 to 4, 33 to 38 on 8; of 1000, 86 to 104 ms,
# 67 to 72 on 4, 87 to 127 on 8; of 2000, 464 to 526 ms, 214 to 308 on 4,
# 220 to 293 on 8. Under load a thread that finds no free core holds up all
# the others: with 8 other processes busy on the 8 cores an LU of N = 1000
# took 2.8 s on 8 threads, 0.055 s on one. Below LU_SERIAL_N unknowns
# OpenBLAS factors on the calling thread alone (m n < 10000), whatever its
# pool's count: such an LU never touches it.
LU_MIN_N = 500
LU_N_PER_THREAD = 250
LU_SERIAL_N = 100


def lu_threads(n, cores, idle, user=None):
    """The BLAS threads of an LU of n unknowns: the user's count if they set
    one (not None); else one below LU_MIN_N, and from there one per
    LU_N_PER_THREAD unknowns, at most `cores` (the pool's count) and `idle`
    (the cores this LU may take of those other work leaves idle; not read
    below LU_MIN_N), at least one."""
    if user is not None:
        return user
    if n < LU_MIN_N:
        return 1
    return max(1, min(cores, idle, n // LU_N_PER_THREAD))


class _Pool:
    """A BLAS pool an LU runs on: its count at this module's import (`start`),
    whether the environment sets it (`env`), and while LUs of this process
    run, the count it had before the first of them (`base`) and the count
    they set (`ours`, None while they set none)."""

    def __init__(self, lib):
        self.lib, self.start, self.env = lib, lib.num_threads, blas_set(lib.internal_api)
        self.base, self.ours = self.start, None


class _Dl_info(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _lapack_library():
    """The path of the library that gives SciPy's LAPACK module its zgetrf, as
    the dynamic linker finds it from that module (its own wheel's OpenBLAS,
    or a BLAS that NumPy shares); None where that cannot be told."""
    try:
        libc = ctypes.CDLL(None)
        libc.dlsym.restype, libc.dlsym.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]
        libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Dl_info)]
        module = ctypes.CDLL(scipy.linalg._flapack.__file__, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        for name in (b"scipy_zgetrf_", b"zgetrf_"):
            address = libc.dlsym(module._handle, name)
            info = _Dl_info()
            if address and libc.dladdr(address, ctypes.byref(info)) and info.dli_fname:
                return os.path.realpath(info.dli_fname.decode())
    except (OSError, AttributeError, ValueError):
        pass
    return None


@functools.lru_cache(maxsize=1)
def lapack_pools():
    """The BLAS pools that SciPy's LAPACK runs on (_Pool), found at this
    module's import: the one that gives its zgetrf, or every BLAS pool where
    that cannot be told. NumPy's own pool is not an LU's to lower."""
    pools = controller().select(user_api="blas").lib_controllers
    path = _lapack_library()
    own = [lib for lib in pools if path is not None and os.path.realpath(lib.filepath) == path]
    return [_Pool(lib) for lib in own or pools]


_lu_lock = threading.Lock()
_lus = [0]          # the LUs whose pool counts are in force now


def _enter_lu(n):
    """Sets the pools for an LU of n unknowns; returns the threads it takes."""
    pools = lapack_pools()
    if not _lus[0]:
        for pool in pools:
            pool.base = pool.lib.num_threads
    idle, taken = None, 1
    for pool in pools:
        count = pool.lib.num_threads
        if _lus[0]:
            threads = 1                     # another LU runs: never two parallel factorisations
        else:
            # The environment's count, or a threadpool_limits of the user's.
            user = pool.base if pool.env or pool.base < pool.start else None
            if user is None and idle is None and n >= LU_MIN_N:
                idle = idle_cores() // _solves_with_this()
            threads = lu_threads(n, pool.base, idle, user)
        if threads < count:
            pool.lib.set_num_threads(threads)
            pool.ours = threads
        taken = max(taken, min(threads, count))
    _lus[0] += 1
    return taken


def _leave_lu():
    _lus[0] -= 1
    if _lus[0]:
        return
    for pool in lapack_pools():
        # A count that is no longer ours was set by the user while the LUs
        # ran (threadpool_limits on another thread): theirs to give back.
        if pool.ours is not None and pool.lib.num_threads == pool.ours:
            pool.lib.set_num_threads(pool.base)
        pool.ours = None


@contextlib.contextmanager
def lu_pool(n):
    """The pools of an LU of n unknowns (lapack_pools) on their threads in the
    block: lu_threads(n, ...) with the idle cores shared among this process's
    running solves, one while another LU of the process runs; never raised,
    and back at their counts when the last LU running ends. A pool whose count
    its user set (in the environment, or lowered with threadpool_limits)
    keeps it, but for the one thread of LUs that overlap."""
    global _spin
    with _lu_lock:
        threads = _enter_lu(n)
    try:
        with _taking(threads):
            yield
    finally:
        if threads > 1:
            _spin = (time.monotonic(), threads - 1)
        with _lu_lock:
            _leave_lu()


def lu_solve(Z, b, overwrite=False):
    """x of Z x = b by LAPACK's LU of Z.T, the Fortran-order view of a
    C-ordered Z's own memory (np.linalg.solve would copy Z): Z x = b is then
    the transposed system of the factors. overwrite=True lets the factors
    take Z's memory, so that no second matrix of its size is made (Z is
    destroyed). A singular Z raises LinAlgError. The BLAS threads are
    lu_pool(N)'s from LU_SERIAL_N unknowns, as a step (Step: on the main
    thread Ctrl-C is raised once the pools are back; the factorisation is a
    C call, which it cannot stop anyway); below, OpenBLAS factors on the
    calling thread and no count is touched."""
    if len(Z) < LU_SERIAL_N:
        return _lu(Z, b, overwrite)
    with outside_turn(), Step(), lu_pool(len(Z)):
        return _lu(Z, b, overwrite)


def _lu(Z, b, overwrite):
    lu, piv, info = scipy.linalg.lapack.zgetrf(Z.T, overwrite_a=overwrite)
    if info:
        raise np.linalg.LinAlgError(f"Z is singular: U[{info - 1}, {info - 1}] of its LU factors is zero")
    return scipy.linalg.lapack.zgetrs(lu, piv, b, trans=1)[0]


# --- thread pools -------------------------------------------------------------------

class Tasks:
    """A pool of `workers` threads (used as a context manager) whose first
    failed task stops the others: it sets `stop` (a Stop; the step's, so
    that the module calls running on the other threads end at their next
    work item), a task that has not started yet is then skipped, and check()
    and wait() raise that failure at once, in the thread that waits. Leaving
    the block, by that exception or any other, stops the tasks still queued
    and waits for the running ones, so that no thread of the pool outlives
    it: on the main thread the pool is a Step of its own (or part of the
    one it runs in), so that no interrupt cuts that wait short, and Ctrl-C
    stops its tasks through the word. Where no new thread can start (at interpreter exit), a task
    runs on the calling thread as it is submitted."""

    def __init__(self, workers, stop=None, initializer=None, initargs=()):
        self.pool = ThreadPoolExecutor(workers, initializer=initializer, initargs=initargs)
        self.stop = Stop() if stop is None else stop
        self.failure = None
        self._inline = False
        self._lock = threading.Lock()

    @property
    def stopped(self):
        return self.stop.is_set()

    def __enter__(self):
        self._hold = Step(self.stop).__enter__()
        return self

    def __exit__(self, kind, value, traceback):
        try:
            if kind is not None:
                self.stop.set()
            self.pool.shutdown(wait=True, cancel_futures=kind is not None)
        finally:
            self._hold.__exit__(kind, value, traceback)
        return False

    def submit(self, fn, *args):
        if not self._inline:
            try:
                return self.pool.submit(self._run, fn, args)
            except RuntimeError:
                # "cannot schedule new futures after interpreter shutdown":
                # concurrent.futures refuses new work once the interpreter
                # has begun to exit (an atexit handler's solve).
                self._inline = True
        future = Future()
        try:
            future.set_result(self._run(fn, args))
        except BaseException as exc:
            future.set_exception(exc)
        return future

    def _run(self, fn, args):
        if self.stop.is_set():
            raise CancelledError()
        try:
            return fn(*args)
        except BaseException as exc:
            # Recorded before the future completes: a waiter that checks
            # after this task's end cannot miss it.
            with self._lock:
                if self.failure is None:
                    self.failure = exc
            self.stop.set()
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


# --- memory -------------------------------------------------------------------------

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


def _after_fork_in_child():
    # A fork copies this thread alone: locks that other threads held stay
    # held, and the steps, LUs and solves they ran are not running.
    global _turn, _turn_held, _lu_lock, _admission
    _turn, _turn_held, _lu_lock, _admission = threading.Lock(), threading.local(), threading.Lock(), _new_admission()
    _solves.clear()
    _steps.clear()
    if _held:
        _held.clear()
        signal.signal(signal.SIGINT, _held_handler[0])
        _held_handler[:] = [None, None]
    if _lus[0]:
        _lus[0] = 1
        _leave_lu()


os.register_at_fork(after_in_child=_after_fork_in_child)
lapack_pools()      # the pools as the user set them, before any LU
openmp_set()
