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
   the process's running solves. bench/busy.py beside 8 busy processes: a
   fill on every core took 1.3 to 1.6 times one thread's time, an LU of
   1000 unknowns 50 times.
3. The user's count is a ceiling. A count the user set (OMP_NUM_THREADS,
   OPENBLAS_NUM_THREADS, ... as the libraries read them at their start,
   OMP_THREAD_LIMIT, threadpool_limits, the affinity mask) caps 1 and 2,
   which choose under it. bench/process_pool.py: 4 processes sweeping a
   410-unknown Yagi on 4 CPUs with OMP_NUM_THREADS=4 took 18.6 s where the
   count replaced 1 and 2, 1.9 s as a ceiling (1.8 s with nothing set).
4. Only lowered, always given back. A fill lowers the calling thread's
   OpenMP count alone, an LU SciPy's pool alone; each gives its count back
   when it ends, wherever an exception lands (a user's signal handler
   raises between any two calls: Step), and a call into a library is made
   only where a count changes. Raised above its start count, SciPy's
   bundled OpenBLAS (0.3.28) dies in its next LU of about a hundred complex
   unknowns (a segmentation fault inside zgetrf). Two LUs never factor in
   parallel at once: the second takes one thread (OpenBLAS's parallel zgetrf
   called from several threads at once crawls: 6 of 160 calls in 60 s).
5. Turns. The solves of a process's threads run their Python one at a
   time (solving: the turn), handed on around long C calls (stepped_out),
   and as many run at once as the process has cores (the admission), the
   others waiting to start. bench/pool.py: without turns a pool of 8 took
   2.9 times as long as the same solves of the README's beam in turn;
   without the admission 32 threads held 32 matrices. The caller's
   arguments, warning hooks and logging handlers run outside the turn and
   the admission (solve() reads and converts what it was given before, and
   steps out of both to warn); a profile function or a finalizer can still
   run inside them, as inside any lock. The main thread takes neither.
6. Ctrl-C. On the main thread a step (Step: a fill, an LU) holds SIGINT:
   the interrupt sets the step's cancel word, which the module's calls poll
   at every work item, and is raised as KeyboardInterrupt once the step's
   counts are back and its threads have ended. 1,480 SIGINTs through
   main-thread solves left every count, table and handler as it started.
7. Threads and the process's end. A step's threads (Tasks) end with the
   step; the first task that fails stops the others through the same
   cancel word; where no thread can start (a solve from an atexit handler)
   the tasks run on the calling thread. Once the interpreter begins to
   exit, no BLAS call of a solve runs or starts on the other threads alive
   then (blas_calls): a daemon thread's LU met OpenBLAS's exit-time
   teardown in 22 of 93 runs (SIGSEGV).
"""
import atexit
import contextlib
import ctypes
import os
import signal
import threading
import time
import types
import warnings
from concurrent.futures import FIRST_EXCEPTION, CancelledError, Future, ThreadPoolExecutor, wait

import numpy as np
import scipy.linalg
from threadpoolctl import ThreadpoolController

import _accelerators  # noqa: F401  (loads the OpenMP runtime whose threads are counted here)

# threadpoolctl's view of the loaded libraries, taken once: finding them scans
# the process's libraries (a millisecond or more, a small fill's whole time).
CONTROLLER = ThreadpoolController()


# --- the module's OpenMP threads ----------------------------------------------------

# The OpenMP runtimes loaded, their C functions called straight (a
# microsecond less than through threadpoolctl). A count asked or set through
# them is the calling thread's.
_OPENMP = [lib.dynlib for lib in CONTROLLER.select(internal_api="openmp").lib_controllers]
# OMP_THREAD_LIMIT caps every team without changing omp_get_max_threads; the
# runtime reads it once, at its start.
_THREAD_LIMIT = min((lib.omp_get_thread_limit() for lib in _OPENMP if hasattr(lib, "omp_get_thread_limit")),
                    default=1 << 30)


def _openmp_count():
    return min((lib.omp_get_max_threads() for lib in _OPENMP), default=1)


def _set_openmp(n):
    for lib in _OPENMP:
        lib.omp_set_num_threads(n)


def openmp_threads():
    """The threads a module call made from this thread runs on: this thread's
    OpenMP count (threadpool_limits changes it), at most OMP_THREAD_LIMIT."""
    return max(1, min(_openmp_count(), _THREAD_LIMIT)) if _OPENMP else 1


def _start_count():
    # Read on a thread of its own: a thread that never set a count sees the
    # runtime's start count, whatever threadpool_limits has set on the others.
    seen = []
    reader = threading.Thread(target=lambda: seen.append(openmp_threads()))
    reader.start()
    reader.join()
    return seen[0]


# The OpenMP threads the user allows the module, the examples' "all cores":
# the count its runtime started with (OMP_NUM_THREADS, else the CPUs of the
# process's affinity mask), at most OMP_THREAD_LIMIT.
ALLOWED = _start_count()


def _clamp(n):
    # Only ever lowered: never above ALLOWED nor the calling thread's own count
    # (a limit its user set, threadpool_limits(1, "openmp"), holds).
    return max(1, min(n, ALLOWED, openmp_threads()))


def set_openmp_threads(n):
    """The calling thread's OpenMP count lowered to n from now on: for the
    threads of the examples' own pools, which end with their pool."""
    if _clamp(n) < openmp_threads():
        _set_openmp(_clamp(n))


def limit_openmp(n):
    """The calling thread's OpenMP count at most n in the block (a context
    manager; _clamp), and back at the thread's own count after it, wherever
    an exception lands. No other library is touched, and no other thread."""
    return Step(openmp=n)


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


# --- this process's own solves -----------------------------------------------------

# CPython hands its interpreter lock to a waiting thread whenever the holder
# releases it, and a NumPy pass or a module call of a few microseconds
# releases it: solves on several threads then pass it back and forth
# thousands of times a second, each pass a wake-up of another thread. So
# the solves of the process's threads take turns at their Python, and hand
# the turn on only around their long C calls (stepped_out: a fill's module
# calls, an LU), where the other solves' Python runs beside them. The main
# thread takes no turn: a signal handler's exception there could leave it held.
_turn = threading.Lock()
_turn_held = threading.local()
_solves = {}            # the solves running now, by thread
# As many solves of the process's threads at once as it has cores: beyond
# that each only holds its matrix and tables. Made once, at import: made on
# first use, several threads starting at once each made their own.
_admission = threading.BoundedSemaphore(ALLOWED)


class solving:
    """A solve of the process (a context manager around the part of a
    solve() that runs no user code: its fill and LU): counted among the
    running solves, which share the cores (fill_threads, Step), and on a
    thread other than the main one admitted (as many at once as ALLOWED,
    the others waiting to start) and its Python in turn with the other
    solves of the process's threads. Counted from before its turn, so that
    the solves waiting for one take their share too. On the main thread a
    signal handler's exception can only come before the count (no call
    follows it in __enter__) or after it is taken back (the first call of
    __exit__, whose try: lets no handler run before it)."""

    def __enter__(self):
        self._me = threading.get_ident()
        self._thread = threading.current_thread() is not threading.main_thread()
        if self._thread:
            _admission.acquire()
        _solves[self._me] = True
        if self._thread:
            _turn.acquire()
            _turn_held.held = True
        return self

    def __exit__(self, *exc):
        try:
            _solves.pop(self._me, None)
        finally:
            if self._thread:
                _turn_held.held = False
                _turn.release()
                _admission.release()


def _solves_with_this():
    """The solves running now, one on this thread included."""
    return len(_solves) + (threading.get_ident() not in _solves)


@contextlib.contextmanager
def stepped_out(long=True, admission=False):
    """The turn of the solve this thread runs handed on for the block where
    `long` (a C call of half a millisecond or more, or a wait for threads
    that do the work), so that the other solves' Python runs beside it, and
    its place in the admission given up too where `admission`; both taken
    back after in solving()'s order. A hand-over wakes another thread (tens
    of microseconds): on a short call it only passes the turn back and
    forth. Where this thread holds no turn it does nothing."""
    if not (long and getattr(_turn_held, "held", False)):
        yield
        return
    _turn_held.held = False
    _turn.release()
    if admission:
        _admission.release()
    try:
        yield
    finally:
        if admission:
            _admission.acquire()
        _turn.acquire()
        _turn_held.held = True


def warn(message, stacklevel=1):
    """warnings.warn(message, UserWarning, stacklevel) from the examples'
    model checks, stepped out of the solve this thread runs: a warnings hook
    or a logging handler of the user's may wait for another thread's solve."""
    with stepped_out(admission=True):
        warnings.warn(message, UserWarning, stacklevel=stacklevel + 1)


# --- a step: its counts, its cancel word, and Ctrl-C on the main thread -------------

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


# The main thread's hold on SIGINT while it runs steps: the handler it took
# the place of, the interrupt owed to it ((signum, frame) or None), and the
# steps running (outermost first). Nested steps share one hold.
_hold = types.SimpleNamespace(handler=None, owed=None, steps=[])


def _interrupted(signum, frame):
    if _hold.owed is None:
        _hold.owed = (signum, frame)
    if _hold.handler is signal.default_int_handler:
        # A KeyboardInterrupt is owed: stop the work now rather than at its end.
        for step in _hold.steps:
            step.stop.set()


class Step:
    """A step of a solve (a fill, an LU, a pool of tasks), as a context
    manager, with what it changes for its block: `threads`, the threads it
    takes (in the step table, this process's own work for idle_cores);
    `openmp`, the calling thread's OpenMP count lowered to it (_clamp); `lu`,
    the unknowns of an LU, whose BLAS pools it sets (_enter_lu; `threads`
    then the LU's); and `stop`, the Stop whose word its module calls and its
    threads (Tasks) poll. On the main thread, where Python's handler for
    SIGINT is set, the interrupt is held for the block: it sets the word
    (where that handler raises KeyboardInterrupt, not a handler of the
    user's), and is handed to the handler once the block has ended, its
    counts given back and its threads joined (KeyboardInterrupt is then
    raised in place of the AcceleratorAborted it caused).

    A user's signal handler may raise (a timeout's alarm) after any call
    returns, or as any Python function starts, on the main thread. CPython
    3.10 runs no handler before a function's first `try:`, so __enter__ and
    __exit__ begin with one: each change is undone by _restore, which undoes
    whatever part of _change was done, and, cut short by such an exception,
    runs once more, whole, before it is raised."""

    def __init__(self, stop=None, threads=0, openmp=None, lu=0):
        self.stop = Stop() if stop is None else stop
        self.threads, self._openmp, self._lu = threads, openmp, lu
        self._me = threading.get_ident()
        self._taken = self._held = False
        self._omp = self._owed = None

    def __enter__(self):
        try:
            self._change()
            return self
        except BaseException:
            self._restore()
            raise

    def __exit__(self, kind, value, traceback):
        try:
            if kind is not None:
                self.stop.set()
            self._restore()
        except BaseException:
            self.stop.set()
            self._restore()
            raise
        owed, self._owed = self._owed, None
        if owed is not None:
            handler, interrupt = owed
            if handler is signal.default_int_handler:
                raise KeyboardInterrupt from None
            handler(*interrupt)
        return False

    def _change(self):
        # SIGINT held first and given back last: Ctrl-C between the other
        # changes sets the word instead of raising inside them.
        if threading.current_thread() is threading.main_thread():
            if _hold.steps:                 # nested: the outermost step's hold
                self._held = True
                _hold.steps.append(self)
            elif callable(signal.getsignal(signal.SIGINT)):
                _hold.handler, _hold.owed = signal.getsignal(signal.SIGINT), None
                self._held = True
                _hold.steps.append(self)
                # From here an interrupt is held (one before it is raised as it comes).
                signal.signal(signal.SIGINT, _interrupted)
        if self._lu:
            with _lu_lock:
                self.threads = _enter_lu(self._lu, self)
        if self.threads:
            self._taken = True
            _steps[self._me] = self.threads
        if self._openmp is not None and _clamp(self._openmp) < openmp_threads():
            self._omp = _openmp_count()
            _set_openmp(_clamp(self._openmp))

    def _restore(self):
        # Each part undone before its mark is cleared: run again after an
        # exception cut it short, it undoes what is left.
        if self._omp is not None:
            _set_openmp(self._omp)
            self._omp = None
        if self._taken:
            _steps.pop(self._me, None)
            self._taken = False
        if self._lu:
            global _spin
            if self.threads > 1:
                _spin = (time.monotonic(), self.threads - 1)
            with _lu_lock:
                _leave_lu(self)
        if self._held:
            if self in _hold.steps:
                _hold.steps.remove(self)
            if not _hold.steps and _hold.handler is not None:
                # The handler back first: an interrupt before it is noted and
                # handed on by __exit__, one after it is the handler's own.
                signal.signal(signal.SIGINT, _hold.handler)
                if _hold.owed is not None:
                    self._owed = (_hold.handler, _hold.owed)
                _hold.handler = _hold.owed = None
            self._held = False


def run_step(threads, fn, own_threads=False):
    """fn(stop) as a Step of `threads` OpenMP threads: the calling thread's
    count lowered to them for fn's module calls, but where own_threads says
    that fn makes its module calls on threads of its own."""
    lower = None if own_threads and threads > 1 else threads
    with Step(threads=threads, openmp=lower) as step:
        return fn(step.stop)


# --- the fill -----------------------------------------------------------------------

def fill_threads(n, min_n=0, per_thread=None):
    """The threads of a fill of n unknowns started from the calling thread
    now: one below min_n, from there one per `per_thread` unknowns where
    given, at most the calling thread's count (the user's ceiling:
    openmp_threads) and the idle cores (idle_cores) shared with the solves
    this process runs now (this fill's included), at least one."""
    threads = openmp_threads()
    if per_thread:
        threads = min(threads, n // per_thread)
    if n < min_n or threads <= 1:
        return 1
    return max(1, min(threads, idle_cores() // _solves_with_this()))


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


def lu_threads(n, cores, idle):
    """The BLAS threads of an LU of n unknowns: one below LU_MIN_N, and from
    there one per LU_N_PER_THREAD unknowns, at most `cores` (the pool's
    count: the user's ceiling) and `idle` (the cores this LU may take of
    those other work leaves idle; not read below LU_MIN_N), at least one."""
    if n < LU_MIN_N:
        return 1
    return max(1, min(cores, idle, n // LU_N_PER_THREAD))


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


def _lapack_pools():
    # The one that gives SciPy's zgetrf, or every BLAS pool where that cannot
    # be told: NumPy's own pool is not an LU's to lower.
    pools = CONTROLLER.select(user_api="blas").lib_controllers
    path = _lapack_library()
    own = [lib for lib in pools if path is not None and os.path.realpath(lib.filepath) == path]
    return [types.SimpleNamespace(lib=lib, base=lib.num_threads, ours=None) for lib in own or pools]


# The BLAS pools that SciPy's LAPACK runs on, with, while LUs of this process
# run, the count each had before the first of them (`base`) and the count
# they set (`ours`, None while they set none).
POOLS = _lapack_pools()
_lu_lock = threading.Lock()
_lus = set()                # the LUs (their Steps) whose pool counts are in force now


def _enter_lu(n, lu):
    """Sets the pools for the LU `lu` of n unknowns (under _lu_lock);
    returns the threads it takes: lu_threads(n, ...) with the idle cores
    shared among this process's running solves, one while another LU of the
    process runs; never raised. A pool's count as it stands (the user's, or
    a threadpool_limits of theirs) is the ceiling."""
    first = not _lus
    if first:
        for pool in POOLS:
            pool.base = pool.lib.num_threads
    _lus.add(lu)
    idle = idle_cores() // _solves_with_this() if first and n >= LU_MIN_N else None
    taken = 1
    for pool in POOLS:
        count = pool.lib.num_threads
        # Another LU runs: never two parallel factorisations.
        threads = lu_threads(n, pool.base, idle) if first else 1
        if threads < count:
            pool.ours = threads
            pool.lib.set_num_threads(threads)
        taken = max(taken, min(threads, count))
    return taken


def _leave_lu(lu):
    """The pools back at their counts once the last LU running has ended (under _lu_lock)."""
    _lus.discard(lu)
    if _lus:
        return
    for pool in POOLS:
        # A count that is no longer ours was set by the user while the LUs
        # ran (threadpool_limits on another thread): theirs to give back.
        if pool.ours is not None and pool.lib.num_threads == pool.ours:
            pool.lib.set_num_threads(pool.base)
        pool.ours = None


def lu_solve(Z, b, overwrite=False):
    """x of Z x = b by LAPACK's LU of Z.T, the Fortran-order view of a
    C-ordered Z's own memory (np.linalg.solve would copy Z): Z x = b is then
    the transposed system of the factors. overwrite=True lets the factors
    take Z's memory, so that no second matrix of its size is made (Z is
    destroyed). A singular Z raises LinAlgError. From LU_SERIAL_N unknowns
    the LU is a Step that sets SciPy's pools (on the main thread Ctrl-C is
    raised once the pools are back; the factorisation is a C call, which it
    cannot stop anyway); below, OpenBLAS factors on the calling thread and
    no count is touched."""
    if len(Z) < LU_SERIAL_N:
        with blas_calls():
            return _lu(Z, b, overwrite)
    # Outside stepped_out: a thread the exit gate holds there hands on its
    # admission as well as its turn.
    with blas_calls(), stepped_out(), Step(lu=len(Z)):
        return _lu(Z, b, overwrite)


def _lu(Z, b, overwrite):
    lu, piv, info = scipy.linalg.lapack.zgetrf(Z.T, overwrite_a=overwrite)
    if info:
        raise np.linalg.LinAlgError(f"Z is singular: U[{info - 1}, {info - 1}] of its LU factors is zero")
    return scipy.linalg.lapack.zgetrs(lu, piv, b, trans=1)[0]


# --- the process's end --------------------------------------------------------------

# SciPy's and NumPy's bundled OpenBLAS free their buffers and end their
# threads in a library destructor as the process exits, whatever a thread is
# computing in them: a daemon thread's LU then dies (SIGSEGV in 22 of 93 runs
# of a solve loop on a daemon thread as the main thread returned, and a hang
# in 1). So once the interpreter begins to exit, an atexit hook waits for the
# BLAS calls of solves running on other threads, and the threads alive then
# wait at their next one for the process to end. The main thread's own (a
# solve from an atexit handler) run, and so do those of threads started
# later (by an atexit handler, which can wait for them): the process exits
# only after them.
_exit = threading.Condition(threading.Lock())
_held_at_exit = ()          # the threads alive as the interpreter began to exit
_blas_running = 0


@contextlib.contextmanager
def blas_calls():
    """The block's BLAS calls (an LU, NumPy's products and small solves)
    counted for the process's end: on a thread that was alive, other than
    the main one, when the interpreter began to exit, a block that starts
    from then on waits there for the process to end. Kernels without
    buffers or threads of their own (a dot product of 3-vectors) need none."""
    global _blas_running
    me = threading.current_thread()
    if me is threading.main_thread():
        yield
        return
    with _exit:
        held = me in _held_at_exit
        if not held:
            _blas_running += 1
    if held:
        # Its turn and its place handed on: the solves of the threads an
        # atexit handler starts run meanwhile.
        with stepped_out(admission=True):
            threading.Event().wait()
    try:
        yield
    finally:
        with _exit:
            _blas_running -= 1
            _exit.notify_all()


def _end_blas_calls():
    global _held_at_exit
    with _exit:
        _held_at_exit = set(threading.enumerate())
        _exit.wait_for(lambda: not _blas_running)


atexit.register(_end_blas_calls)


# --- thread pools -------------------------------------------------------------------

class Tasks(Step):
    """A pool of `workers` threads (used as a context manager; a Step whose
    `stop` is its own or the one given) whose first failed task stops the
    others: it sets `stop`, so that the module calls running on the other
    threads end at their next work item, a task that has not started yet is
    then skipped, and check() and wait() raise that failure at once, in the
    thread that waits. Leaving the block, by that exception or any other,
    stops the tasks still queued and waits for the running ones, so that no
    thread of the pool outlives it (the wait is for their futures, which an
    exception can cut short and run again: an interrupted Thread.join marks
    a running thread as stopped on CPython 3.10). Where no new thread can
    start (at interpreter exit), a task runs on the calling thread as it is
    submitted."""

    def __init__(self, workers, stop=None, initializer=None, initargs=()):
        super().__init__(stop)
        self.pool = ThreadPoolExecutor(workers, initializer=initializer, initargs=initargs)
        self.failure = None
        self._futures = []
        self._inline = False
        self._lock = threading.Lock()

    @property
    def stopped(self):
        return self.stop.is_set()

    def _restore(self):
        if self.stop.is_set():
            for future in self._futures:
                future.cancel()
        wait(self._futures)
        self.pool.shutdown(wait=True)
        super()._restore()

    def submit(self, fn, *args):
        if not self._inline:
            try:
                future = self.pool.submit(self._run, fn, args)
                self._futures.append(future)
                return future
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


def _after_fork_in_child():
    # A fork copies this thread alone: locks that other threads held stay
    # held, and the steps, LUs, solves and BLAS calls they ran are not running.
    global _turn, _turn_held, _lu_lock, _admission, _exit, _held_at_exit, _blas_running
    _turn, _turn_held, _lu_lock = threading.Lock(), threading.local(), threading.Lock()
    _admission, _exit = threading.BoundedSemaphore(ALLOWED), threading.Condition(threading.Lock())
    _held_at_exit, _blas_running = (), 0
    _solves.clear()
    _steps.clear()
    if _hold.steps:
        _hold.steps.clear()
        signal.signal(signal.SIGINT, _hold.handler)
        _hold.handler = _hold.owed = None
    if _lus:
        _lus.clear()
        _leave_lu(None)


os.register_at_fork(after_in_child=_after_fork_in_child)
