"""What the two examples take from the process they run in: the threads of a
fill and of an LU, solves from many threads of one process, thread pools
whose first failed task stops the rest, and memory (a solve in the matrix's
own memory, the process's peak).

A fill runs on the module's OpenMP threads (the calling thread's count), an
LU on the BLAS pool of SciPy's LAPACK (one count for the whole process).
Where the user set no count, each step takes the threads its size pays for
(fill_threads, lu_threads), no more than its share of the cores that other
work leaves idle (idle_cores), the solves this process runs at the same
time from other threads (a thread pool over frequencies) sharing them
(solving). Their Python runs one solve at a time, handed on around long C
calls (outside_turn), and two LUs never run OpenBLAS's parallel
factorisation at once: called from several threads at once it crawls,
spinning in its thread server. A count the user set (OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, ... as the libraries themselves read them, or a
threadpool_limits below the start count) takes the place of the size and
idle-core rules.

A count is only ever lowered, each step touches only the library it means,
and gives its count back when it ends, also when it raises or the user
interrupts it: threadpoolctl can set a pool above the count it started with,
and SciPy's bundled OpenBLAS (0.3.28) then dies in its next LU of about a
hundred complex unknowns or more (a segmentation fault, inside zgetrf).
Ctrl-C raises KeyboardInterrupt between any two bytecodes of the main
thread, so there a step that lowers a count runs where it cannot be cut
between the lowering and the giving back (interrupts_held, unbroken).
docs/threads.md has the measurements behind each rule.
"""
import contextlib
import ctypes
import functools
import os
import re
import signal
import threading
import time
from concurrent.futures import FIRST_EXCEPTION, CancelledError, ThreadPoolExecutor, wait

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
    interrupt can land between the lowering and the block: run_limited runs
    a lowered step there unbroken."""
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
SCAN_TTL = 0.5      # s a scan of other processes' threads serves (it takes milliseconds)
_load_lock = threading.Lock()
_load = {"idle": (-float("inf"), 0), "busy": (-float("inf"), frozenset(), 0)}


def _state(path):
    """(state letter, last CPU) of a /proc .../stat file; None if it has gone."""
    try:                                    # os.open: half the time of open() over many threads
        fd = os.open(path, os.O_RDONLY)
        try:
            stat = os.read(fd, 1024)
        finally:
            os.close(fd)
    except OSError:
        return None
    fields = stat[stat.rindex(b")") + 2:].split()     # the thread's name may hold ")"
    return fields[0], int(fields[36])


def _own_running():
    """This process's threads that are running or waiting for a core."""
    running = 0
    for tid in os.listdir("/proc/self/task"):
        state = _state(f"/proc/self/task/{tid}/stat")
        running += state is not None and state[0] == b"R"
    return running


def _busy_cpus(mask):
    """How many of the CPUs in `mask` run a thread of another process, or have
    one waiting (its last CPU), from a scan of every process's threads."""
    me, busy = str(os.getpid()), set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == me:
            continue
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            state = _state(f"/proc/{pid}/task/{tid}/stat")
            if state is not None and state[0] == b"R" and state[1] in mask:
                busy.add(state[1])
    return len(busy)


def idle_cores():
    """The CPUs of this process's affinity mask that other work leaves idle
    now. Other work: the threads that run or wait for a core (the kernel's
    count of this instant, the fourth field of /proc/loadavg; the load
    average lags by a minute, while the processes of a sweep come and go in
    seconds), less this process's own (its running fills and LUs are shared
    out by the callers; OpenBLAS's threads spin a while after a product).
    Where the mask holds only some of the machine's CPUs, the busy CPUs of
    the mask itself, from the other processes' running threads. A reading
    serves LOAD_TTL seconds (a scan SCAN_TTL). All the mask's CPUs where the
    system does not tell."""
    now = time.monotonic()
    when, idle = _load["idle"]
    if now - when < LOAD_TTL:
        return idle
    with _load_lock:
        try:
            mask = os.sched_getaffinity(0)
            with open("/proc/loadavg") as f:
                running = int(f.read().split()[3].split("/")[0])
            others = max(0, running - (_own_running() if running > 1 else 1))    # 1: this thread alone
            if others == 0:
                idle = len(mask)
            elif len(mask) >= (os.cpu_count() or len(mask)):
                idle = max(0, len(mask) - others)
            else:
                when, cpus, busy = _load["busy"]
                if now - when >= SCAN_TTL or cpus != mask:
                    busy = _busy_cpus(mask)
                    _load["busy"] = (now, frozenset(mask), busy)
                idle = len(mask) - busy
        except (OSError, AttributeError, ValueError, IndexError):
            idle = os.cpu_count() or 1
        _load["idle"] = (now, idle)
    return idle


# --- this process's own solves -----------------------------------------------------

# CPython hands its interpreter lock to a waiting thread whenever the holder
# releases it, and a NumPy pass or a module call of a few microseconds
# releases it: solves on several threads then pass it back and forth
# thousands of times a second, each pass a wake-up of another thread. A
# pool of 8 threads took 2.9 times as long as the same solves of the
# README's beam one after the other, on 4 times the CPU time. So the solves
# of the process's threads take turns at their Python (solving), and hand
# the turn on only around their long C calls (outside_turn: a fill's module
# calls, an LU), where the other solves' Python runs beside them. The main
# thread takes no turn: an interrupt there could leave the turn held, and it
# runs beside the pool's turn as one more thread.
_turn = threading.Lock()
_turn_held = threading.local()
# The solves running now, by thread: a thread runs one solve at a time, so
# an entry that an interrupt might leave behind (one landing as a solve of
# the main thread ends) is replaced by that thread's next solve.
_solves = {}


@functools.lru_cache(maxsize=1)
def _admission():
    # As many solves of the process's threads run at once as it has cores:
    # beyond that each only holds its matrix and tables (32 threads solving
    # a 1008-unknown array took 2.2 s, 8 threads 1.7 s, in turn 2.3 s). On a
    # busy machine as many too: a pool's threads then take a larger share of
    # the cores than one thread in turn (admitting as many solves as idle
    # cores, one beside 8 busy processes, made that pool 1.05 to 1.5 times
    # as long as in turn, instead of 0.63 to 0.70).
    return threading.BoundedSemaphore(max(1, allowed_threads()))


@contextlib.contextmanager
def solving():
    """A solve of the process (a context manager around a whole solve()):
    counted among its running solves, which share the cores (fill_threads,
    lu_pool), and its Python in turn with the other solves of the process's
    threads, of which as many run at once as allowed_threads(), the others
    waiting to start. Inside a solve already running on this thread it does
    nothing; on the main thread it neither waits nor takes a turn."""
    if getattr(_turn_held, "inside", False):
        yield
        return
    if threading.current_thread() is threading.main_thread():
        with _running():
            yield
        return
    with _admission(), _running(), _turn:
        _turn_held.held = True
        try:
            yield
        finally:
            _turn_held.held = False


@contextlib.contextmanager
def _running():
    # Counted among the running solves from before its turn, so that the
    # solves waiting for a turn take their share too.
    me = threading.get_ident()
    _solves[me] = True
    _turn_held.inside = True
    try:
        yield
    finally:
        _turn_held.inside = False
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


# --- steps the user cannot cut short ------------------------------------------------

def _interruptible():
    """Whether an interrupt can raise on the calling thread: the main thread
    with a handler of Python's own for SIGINT (KeyboardInterrupt, or the
    user's); other threads never see it."""
    return threading.current_thread() is threading.main_thread() and callable(signal.getsignal(signal.SIGINT))


def unbroken(fn, *args):
    """fn(*args), where an interrupt cannot cut it short: on the calling
    thread, but on the main thread (an interruptible one) on a helper thread
    of its own, joined. Ctrl-C then ends the wait at once with
    KeyboardInterrupt, while fn runs on to its end (giving back what it
    lowered), its result dropped. fn's own exception is raised in the
    caller. The helper is joined before the caller goes on, so no thread of
    the call outlives it (a kept pool's idle thread would stay in the
    user's process for good)."""
    if not _interruptible():
        return fn(*args)
    out = []

    def run():
        try:
            out.append((True, fn(*args)))
        except BaseException as e:
            out.append((False, e))

    helper = threading.Thread(target=run, name="unbroken")
    helper.start()
    helper.join()
    ok, value = out.pop()
    if not ok:
        raise value
    return value


class interrupts_held:
    """A context manager in whose block an interrupt of the main thread waits:
    SIGINT is noted and handed to the handler it was meant for once the block
    is left (a KeyboardInterrupt raised there, after the block's own
    cleanup). For a block of a few C calls, which no interrupt stops anyway;
    elsewhere (another thread, or a handler not set from Python) it does
    nothing."""

    def __enter__(self):
        self.handler, self.caught = None, None
        if threading.current_thread() is threading.main_thread():
            handler = signal.getsignal(signal.SIGINT)
            if callable(handler):
                self.handler = handler
                signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, signum, frame):
        if self.caught is None:
            self.caught = (signum, frame)

    def __exit__(self, kind, value, traceback):
        if self.handler is not None:
            signal.signal(signal.SIGINT, self.handler)
            if self.caught is not None:
                self.handler(*self.caught)
        return False


def _limited(n, fn, args):
    with limit_openmp(n):
        return fn(*args)


def run_limited(n, fn, *args, short=False):
    """fn(*args) with the calling thread's OpenMP count at most n (as
    limit_openmp), given back after it whatever raises or interrupts. Where
    nothing is lowered, on the calling thread as it is. On the main thread a
    lowered step holds an interrupt until its count is back where it is
    `short` (under HOLD_S or so: interrupts_held), and runs unbroken on a
    helper thread otherwise (a hand-over costs about 0.1 ms)."""
    if max(1, min(n, allowed_threads())) >= openmp_threads():
        return fn(*args)
    if short:
        with interrupts_held():
            return _limited(n, fn, args)
    return unbroken(_limited, n, fn, args)


# --- the fill -----------------------------------------------------------------------

HOLD_S = 0.05       # s an interrupt may wait for a fill to give its count back
HOLD_N = 600        # unknowns below which a fill takes under about HOLD_S on one thread (measured on
                    # 8 cores: both examples' dipole arrays 18 to 23 ms at N = 500, 62 to 83 ms at 1000)


def fill_threads(n, min_n=0, per_thread=None):
    """The threads of a fill of n unknowns started from the calling thread now.
    The user's count, where they set one (OMP_NUM_THREADS, read as libgomp
    reads it, or this thread's OpenMP count below allowed_threads()); else one
    below min_n, from there one per `per_thread` unknowns where given (the
    calling thread's count otherwise), at most the idle cores (idle_cores).
    Shared with the steps this process runs now: the count over their number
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
    """fill(threads) for a fill of n unknowns, threads from fill_threads(n,
    min_n, per_thread), as a running step of the process: the calling
    thread's OpenMP count lowered to them for its module calls (run_limited),
    but where own_threads says that fill(threads > 1) makes its module calls
    on threads of its own."""
    threads = fill_threads(n, min_n, per_thread)
    if own_threads and threads > 1:
        return fill(threads)
    return run_limited(threads, fill, threads, short=n < HOLD_N)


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
    pools = lapack_pools()
    if not _lus[0]:
        for pool in pools:
            pool.base = pool.lib.num_threads
    idle = None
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
    _lus[0] += 1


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
    running steps, one while another LU of the process runs; never raised,
    and back at their counts when the last LU running ends. A pool whose count
    its user set (in the environment, or lowered with threadpool_limits)
    keeps it, but for the one thread of LUs that overlap. On the main
    thread, under interrupts_held (lu_solve)."""
    with _lu_lock:
        _enter_lu(n)
    try:
        yield
    finally:
        with _lu_lock:
            _leave_lu()


def lu_solve(Z, b, overwrite=False):
    """x of Z x = b by LAPACK's LU of Z.T, the Fortran-order view of a
    C-ordered Z's own memory (np.linalg.solve would copy Z): Z x = b is then
    the transposed system of the factors. overwrite=True lets the factors
    take Z's memory, so that no second matrix of its size is made (Z is
    destroyed). A singular Z raises LinAlgError. The BLAS threads are
    lu_pool(N)'s from LU_SERIAL_N unknowns; below, OpenBLAS factors on the
    calling thread and no count is touched. The factorisation holds an
    interrupt until the pools are given back (a few C calls, which Ctrl-C
    does not stop anyway)."""
    if len(Z) < LU_SERIAL_N:
        return _lu(Z, b, overwrite)
    with outside_turn(), interrupts_held(), lu_pool(len(Z)):
        return _lu(Z, b, overwrite)


def _lu(Z, b, overwrite):
    lu, piv, info = scipy.linalg.lapack.zgetrf(Z.T, overwrite_a=overwrite)
    if info:
        raise np.linalg.LinAlgError(f"Z is singular: U[{info - 1}, {info - 1}] of its LU factors is zero")
    return scipy.linalg.lapack.zgetrs(lu, piv, b, trans=1)[0]


# --- thread pools -------------------------------------------------------------------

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
    # held, and the counts of the LUs and solves they ran are not running.
    global _turn, _turn_held, _lu_lock, _load_lock
    _turn, _turn_held, _lu_lock, _load_lock = threading.Lock(), threading.local(), threading.Lock(), threading.Lock()
    _solves.clear()
    _admission.cache_clear()
    if _lus[0]:
        _lus[0] = 1
        _leave_lu()


os.register_at_fork(after_in_child=_after_fork_in_child)
lapack_pools()      # the pools as the user set them, before any LU
openmp_set()
