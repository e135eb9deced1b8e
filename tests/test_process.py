"""The examples' process helpers (examples/_process.py) as a user's process
meets them: solves from many threads of one process, a fill and an LU that
each lower only their own library's threads, the user's thread settings as
the libraries read them, the busy CPUs of an affinity mask, and every pool
back at its count after any mix of concurrent solves, failures, Ctrl-C and
a user's threadpool_limits.

Each case runs in a fresh interpreter: thread counts are the process's, and
the suite's own runs set some."""
import ast
import contextlib
import os
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTINGS = ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "MKL_NUM_THREADS")

PRELUDE = f"""
import sys, os, threading, time
sys.path.insert(0, {os.path.join(ROOT, "examples")!r})
import numpy as np, scipy.linalg
from threadpoolctl import threadpool_info, threadpool_limits
import _process as p, nec2_threeterm as tt, wire_antennas as bs

def pools():
    # Each pool's count as this thread sees it: NumPy's BLAS, SciPy's, the OpenMP runtime's.
    return {{('openmp' if i['user_api'] == 'openmp' else 'numpy' if 'numpy' in i['filepath'] else 'scipy'):
             i['num_threads'] for i in threadpool_info()}}
"""


@pytest.fixture(scope="module")
def process():
    """examples/_process.py, imported in this process."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import _process
    finally:
        sys.path.remove(os.path.join(ROOT, "examples"))
    return _process


def run(code, env=None, cpus=None, timeout=300):
    """The Python literal `code` prints last, run after PRELUDE in a fresh
    interpreter whose only thread settings are `env`, on the CPUs `cpus`."""
    environ = dict({k: v for k, v in os.environ.items() if k not in SETTINGS}, **(env or {}))
    pin = f"import os\nos.sched_setaffinity(0, {set(cpus)!r})\n" if cpus else ""
    proc = subprocess.run([sys.executable, "-c", pin + PRELUDE + code], env=environ, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return ast.literal_eval(proc.stdout.splitlines()[-1])


def test_a_fill_limit_leaves_the_lu_pool_alone():
    # A fill's limit (the calling thread's OpenMP count) begins before an LU on
    # another thread lowers SciPy's pool and ends while that LU runs: the LU
    # keeps its count, NumPy's pool is never touched, and every pool is back
    # afterwards. threadpoolctl's limiter, which the fill used, gives every
    # library back the count it saw, and raised the LU's pool to all cores
    # under it (75 to 119 times in runs of 4 and 8 threads).
    start, during, inside, after = run("""
start = pools()
p.idle_cores = lambda: 0                      # a busy machine: an LU of 150 takes one thread
entered, release, inside = threading.Event(), threading.Event(), []
getrf = scipy.linalg.lapack.zgetrf
def held(*args, **kw):
    entered.set()
    release.wait(60)
    inside.append(pools())
    return getrf(*args, **kw)
scipy.linalg.lapack.zgetrf = held
lu = threading.Thread(target=p.lu_solve, args=(2 * np.eye(150, dtype=complex), np.ones(150, complex)))
with p.limit_openmp(1):
    lu.start()
    entered.wait(60)
during = pools()
release.set()
lu.join()
print((start, during, inside[0], pools()))
""")
    lowered = dict(start, scipy=1)
    assert during == lowered and inside == lowered and after == start, (start, during, inside)


def test_solves_on_many_threads_share_the_cores():
    # Four threads of one process each solve a 500-unknown three-term model
    # and a 504-unknown B-spline one, beside idle cores IDLE: while the
    # solves run (as many at once as the process has cores, up to four),
    # each fill takes its share (IDLE over them) and each LU one thread; alone,
    # a fill and an LU take all the idle cores. Each took every core: 4
    # solves on 8 threads each, and their LUs crawled in OpenBLAS's thread
    # server (8 threads solving a 320-unknown grid: 80 solves in 58 s, 2.3 s
    # in turn).
    idle, alone, shared, lus = run("""
IDLE = min(4, p.ALLOWED)
AT_ONCE = min(4, p.ALLOWED)         # the solves the process admits at once
p.idle_cores = lambda: IDLE
fills, lus, gate = [], [], threading.Event()
real_fill, getrf = p.fill_threads, scipy.linalg.lapack.zgetrf
def fill_threads(*args):
    if gate.is_set() and len(fills) < 4:      # the first fills planned with all it admits started
        end = time.monotonic() + 60
        while len(p._solves) < AT_ONCE and time.monotonic() < end:
            time.sleep(0.001)
    fills.append(real_fill(*args))
    return fills[-1]
def lu(*args, **kw):
    lus.append(pools()['scipy'])
    return getrf(*args, **kw)
p.fill_threads, scipy.linalg.lapack.zgetrf = fill_threads, lu
grid, array = tt.dipole_grid(side=5)[:25], bs.dipole_array(24, 20)
def both():
    tt.solve(grid, [(1, 10)])
    bs.solve(array, 3)
both()
alone, fills[:], lus[:] = list(fills), [], []
gate.set()
threads = [threading.Thread(target=both) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(((IDLE, AT_ONCE), alone, fills, lus))
""")
    idle, at_once = idle
    assert alone == [idle, idle], alone
    # The first four fills ran with all the admitted solves started; the
    # last ones may find fewer beside them, never more threads than an even share.
    assert len(shared) == 8 and shared[:4] == [max(1, idle // at_once)] * 4, shared
    assert all(n <= idle for n in shared) and lus.count(1) >= 4, (shared, lus)


def test_two_lus_never_factor_in_parallel_at_once():
    # An LU that starts while another runs factors on one thread: OpenBLAS's
    # parallel zgetrf called from several threads at once crawls (8 threads
    # factoring N = 320 on a 4-thread pool: 6 of 160 calls in 60 s). The
    # first, of a size that takes the pool's whole count on a quiet machine,
    # runs on the pool as it is, without a call into the library (a call
    # where nothing changes cost 0.2 to 0.4 ms an LU); both end with the pool
    # back at its count.
    start, first, second, after, calls = run("""
p.idle_cores = lambda: 1 << 10
start = pools()['scipy']
entered, release, seen, calls = threading.Event(), threading.Event(), {}, []
for lib in p.CONTROLLER.select(user_api='blas').lib_controllers:
    real = lib.set_num_threads
    lib.set_num_threads = lambda n, real=real: (calls.append(n), real(n))
getrf = scipy.linalg.lapack.zgetrf
def spy(a, *args, **kw):
    name = threading.current_thread().name
    seen[name] = pools()['scipy']
    if name == 'first':
        entered.set()
        release.wait(60)
    return getrf(a, *args, **kw)
scipy.linalg.lapack.zgetrf = spy
n = max(getattr(p, 'LU_N_PER_THREAD', 100) * start, 500)   # the pool's whole count, quiet
def lu(name):
    return threading.Thread(target=p.lu_solve, args=(2 * np.eye(n, dtype=complex), np.ones(n, complex)), name=name)
first = lu('first')
first.start()
entered.wait(60)
before_second = list(calls)
second = lu('second')
second.start()
second.join()
release.set()
first.join()
print((start, seen['first'], seen['second'], pools()['scipy'], before_second))
""")
    assert (first, second, after, calls) == (start, 1, start, []), (start, first, second, after, calls)


@pytest.mark.slow
def test_a_users_blas_limit_on_another_thread_is_given_back():
    # A thread of the user's lowers the BLAS pools again and again
    # (threadpool_limits(1, "blas"), as the README advises around NumPy work)
    # while the main thread solves 80-unknown models, whose LU OpenBLAS runs
    # on the calling thread alone: once both stop, every pool is at its start
    # count. Such LUs lowered the pools, a limit begun during one recorded
    # that count, and gave it back for the rest of the process (3 of 3 runs).
    start, after, solves = run("""
start = pools()
stop = time.monotonic() + 3.0
def user():
    x = np.ones((60, 60))
    while time.monotonic() < stop:
        with threadpool_limits(1, 'blas'):
            x @ x
            time.sleep(0.0005)
helper = threading.Thread(target=user)
helper.start()
grid, solves = tt.dipole_grid(side=2), 0
while time.monotonic() < stop:
    tt.solve(grid, [(1, 10)])
    solves += 1
helper.join()
print((start, pools(), solves))
""")
    assert after == start and solves > 10, (start, after, solves)


@pytest.mark.slow
def test_every_pool_is_back_after_concurrent_solves_failures_and_ctrl_c():
    # Three threads solve, fail (singular LUs, bad models) and solve again,
    # while the main thread solves under a stream of SIGINTs at random
    # moments, each caught as KeyboardInterrupt: afterwards every pool of
    # the process and the main thread's OpenMP count are at their start
    # counts, no LU holds a count and no solve holds the turn. Interrupts
    # landing inside the count changes left a pool lowered (seen after 28,
    # 703 and 952 random interrupts), and fills ending beside another
    # thread's LU raised or lowered its pool.
    start, after, openmp, sent, state = run("""
import random, signal
# Python's own handler, as it sets it where SIGINT is not ignored: a test run
# as a shell script's background job inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
start = pools()
done = threading.Event()
grid, array = tt.dipole_grid(side=3)[:8], bs.dipole_array(8, 20)
bad = [tt.Wire((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), 5, 1e-3, 1)]
singular = np.zeros((150, 150), complex)
def one(rng):
    pick = rng.random()
    try:
        if pick < 0.4:
            tt.solve(grid, [(1, 10)])
        elif pick < 0.7:
            bs.solve(array, 3)
        elif pick < 0.85:
            p.lu_solve(singular.copy(), np.ones(150, complex))
        else:
            tt.solve(bad, [(1, 1)])
    except (ValueError, np.linalg.LinAlgError):
        pass
def worker(seed):
    rng = random.Random(seed)
    while not done.is_set():
        one(rng)
sent, go = [0], threading.Event()
def interrupter():
    # A count of interrupts, not a time: on a loaded machine this thread
    # waits for the interpreter lock after every sleep.
    rng = random.Random(99)
    go.wait()                                 # the main thread inside its loop, where it catches them
    deadline = time.monotonic() + 120.0
    while sent[0] < 1000 and time.monotonic() < deadline:
        time.sleep(rng.uniform(0.001, 0.006))
        os.kill(os.getpid(), signal.SIGINT)
        sent[0] += 1
    time.sleep(0.5)                           # the solves running then end without one
    done.set()
threads = [threading.Thread(target=worker, args=(i,)) for i in range(3)] + [threading.Thread(target=interrupter)]
for t in threads:
    t.start()
rng = random.Random(7)
def main_loop():
    go.set()
    while not done.is_set():
        try:
            one(rng)
        except KeyboardInterrupt:
            pass
while True:
    try:
        main_loop()
        break
    except KeyboardInterrupt:
        continue
for t in threads:
    t.join()
try:
    time.sleep(0.2)                           # a last interrupt still on its way
except KeyboardInterrupt:
    pass
free = getattr(p, '_turn', threading.Lock()).acquire(False)
held = len(p._hold.steps), signal.getsignal(signal.SIGINT) is signal.default_int_handler
print((start, pools(), p.openmp_threads(), sent[0], (len(p._lus), free) + held))
""", timeout=600)
    assert after == start and openmp == start["openmp"], (start, after, openmp)
    assert state == (0, True, 0, True) and sent == 1000, (state, sent)


def test_a_forked_child_starts_with_the_counts_given_back():
    # A process forked while another thread's LU has SciPy's pool lowered
    # (multiprocessing's fork) starts with the pool at its count and no LU
    # holding it: the thread that would give it back is not in the child.
    start, child = run("""
p.idle_cores = lambda: 0
start = pools()['scipy']
entered, release = threading.Event(), threading.Event()
getrf = scipy.linalg.lapack.zgetrf
def held(*args, **kw):
    entered.set()
    release.wait(60)
    return getrf(*args, **kw)
scipy.linalg.lapack.zgetrf = held
lu = threading.Thread(target=p.lu_solve, args=(2 * np.eye(150, dtype=complex), np.ones(150, complex)))
lu.start()
entered.wait(60)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(w, repr((pools()['scipy'], len(p._lus))).encode())
    os._exit(0)
os.waitpid(pid, 0)
child = eval(os.read(r, 100))
release.set()
lu.join()
print((start, child))
""")
    assert child == (start, 0), (start, child)


@pytest.mark.parametrize("name, value, taken", [
    # As libgomp reads OMP_NUM_THREADS: whole numbers of 1 or more, blanks
    # and a plus sign allowed, a list's first entry; anything else ignored.
    ("OMP_NUM_THREADS", "3", 3), ("OMP_NUM_THREADS", " +3 , 2 ", 3),
    ("OMP_NUM_THREADS", "abc", None), ("OMP_NUM_THREADS", "0", None), ("OMP_NUM_THREADS", "-1", None),
    ("OMP_NUM_THREADS", "2.5", None), ("OMP_NUM_THREADS", "3abc", None), ("OMP_NUM_THREADS", "", None),
    # As OpenBLAS reads its variables: C's atoi, a count of 1 or more.
    ("OPENBLAS_NUM_THREADS", "2.5", 2), ("OPENBLAS_NUM_THREADS", "3abc", 3),
    ("OPENBLAS_NUM_THREADS", "abc", None), ("OPENBLAS_NUM_THREADS", "0", None),
    ("OPENBLAS_NUM_THREADS", "-1", None), ("GOTO_NUM_THREADS", " 2", 2),
])
def test_thread_variables_are_ceilings_as_the_libraries_read_them(name, value, taken):
    # A count the library takes from the variable caps the size and load
    # rules, which choose under it: on a quiet machine the fill and the LU
    # take the library's count, with one core idle one thread each. A value
    # the library ignores is no count of the user's: the examples then
    # choose as with the variable unset (a solve of 980 unknowns under load
    # took 1.4 to 9 times as long with OMP_NUM_THREADS=abc as unset, when
    # the examples parsed it). Taken as it stood, the count oversubscribed
    # the cores: 4 processes sweeping a 410-unknown Yagi on 4 CPUs took 16.0
    # s with OMP_NUM_THREADS=4, 0.38 s unset. In a process pinned to up to 4
    # CPUs; OpenBLAS's own count is at most the CPUs.
    cpus, got, fills, lus = run("""
seen, getrf = [], scipy.linalg.lapack.zgetrf
def spy(*args, **kw):
    seen.append(pools()['scipy'])
    return getrf(*args, **kw)
scipy.linalg.lapack.zgetrf = spy
fills = []
for idle in (1 << 10, 1):
    p.idle_cores = lambda: idle
    p.lu_solve(2 * np.eye(2000, dtype=complex), np.ones(2000, complex))
    fills.append(p.fill_threads(10 ** 4))
print((len(os.sched_getaffinity(0)), pools(), fills, seen))
""", env={name: value}, cpus=range(min(4, os.cpu_count())))
    if name == "OMP_NUM_THREADS":
        assert got["openmp"] == (taken or cpus) and fills == [taken or cpus, 1], (got, fills)
    else:
        blas = min(taken or cpus, cpus)
        assert got["scipy"] == blas and lus == [blas, 1], (got, lus)


@pytest.mark.parametrize("running, own, mask, cpus, idle", [
    (1, 1, 8, 8, 8),            # quiet: the reading thread alone runs
    (9, 1, 8, 8, 0),            # 8 busy processes on the machine's 8 CPUs
    (9, 1 + 7, 8, 8, 7),        # this process's own steps (a fill on 7 threads) are no other work
    (3, 1 + 7, 8, 8, 8),        # ... nor more of them than run now
    (12, 1, 8, 8, 0),           # more other work than cores
    (9, 1, 2, 8, 0),            # a mask of 2 of 8 CPUs beside 8 busy processes: its share of them
    (5, 1, 4, 8, 2),            # ... beside 4: half of it busy
    (2, 1, 1, 8, 1),            # one busy process somewhere on 8 CPUs leaves a 1-CPU mask idle
    (9, 1, 1, 8, 0),            # 8 leave it none
])
def test_idle_cores_rule(process, running, own, mask, cpus, idle):
    # The cores other work leaves idle, from the kernel's count of running
    # threads: the mask's CPUs less the threads of other processes, where the
    # mask holds some of the machine's CPUs their share of them.
    assert process.idle_from(running, own, mask, cpus) == idle


def test_an_lus_spinning_threads_are_this_processes_own(process, monkeypatch):
    # OpenBLAS's threads spin for about 0.11 s after an LU on several
    # threads, counted running by the kernel: read as other work, they left
    # the next fill of a sweep one thread (B-spline, N = 3000: 0.75 s a fill
    # against 0.26 s). A reading of 8 running threads (the reader and 7
    # spinning) just after an LU on 8 threads finds the mask idle, and once
    # they sleep, 7 threads of other work.
    import io
    mask, cpus = len(os.sched_getaffinity(0)), os.cpu_count()
    monkeypatch.setattr(process, "open", lambda *args: io.BytesIO(b"1.00 1.00 1.00 8/300 1\n"), raising=False)
    monkeypatch.setattr(process, "LOAD_TTL", 0.0)
    monkeypatch.setattr(process, "_spin", (time.monotonic(), 7))
    assert process.idle_cores() == mask
    monkeypatch.setattr(process, "_spin", (time.monotonic() - 2 * process.BLAS_SPIN, 7))
    assert process.idle_cores() == process.idle_from(8, 1, mask, cpus)
    # lu_solve records the threads its LU left spinning.
    import numpy as np
    monkeypatch.setattr(process, "idle_cores", lambda: 8)
    monkeypatch.setattr(process, "_spin", (-float("inf"), 0))
    taken, enter_lu = [], process._enter_lu
    monkeypatch.setattr(process, "_enter_lu", lambda n, lu: taken.append(enter_lu(n, lu)) or taken[-1])
    process.lu_solve(2 * np.eye(1000, dtype=complex), np.ones(1000, complex))
    assert process._spin[1] == (taken[0] - 1 if taken[0] > 1 else 0), (taken, process._spin)


def test_an_idle_core_reading_costs_the_same_beside_thousands_of_threads():
    # A reading reads one file, whatever the threads of the process: in a
    # process that also holds 2000 sleeping threads (a server, a GUI) a
    # reading listed every one of them, 36 to 53 ms at 4000, and a 32-worker
    # sweep of a 980-unknown grid took 1.40 to 1.82 times as long. Timed in
    # the reading thread's CPU time, beside a busy process (a reading
    # with nothing else running skipped the listing).
    spin = subprocess.Popen([sys.executable, "-c", "import time\nend = time.monotonic() + 60\n"
                             "while time.monotonic() < end:\n    pass\n"])
    try:
        per_reading = run("""
stop = threading.Event()
sleepers = [threading.Thread(target=stop.wait, daemon=True) for _ in range(2000)]
for t in sleepers:
    t.start()
p.LOAD_TTL = 0.0
t0 = time.thread_time()
for _ in range(50):
    p.idle_cores()
print((time.thread_time() - t0) / 50)
""")
    finally:
        spin.kill()
        spin.wait()
    assert per_reading < 0.002, per_reading


# --- Ctrl-C, interpreter exit, user code inside a solve --------------------------------

def start(code, cpus=None, prelude=True):
    """A fresh interpreter running PRELUDE (unless not `prelude`) and `code`
    (the only thread settings its own), with Python's own SIGINT handler
    whatever this process ignores, stdout and stderr piped."""
    environ = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    pin = f"import os\nos.sched_setaffinity(0, {set(cpus)!r})\n" if cpus else ""
    return subprocess.Popen([sys.executable, "-c", pin + (PRELUDE if prelude else "") + code], env=environ,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, restore_signals=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def ended(proc, timeout):
    """What `proc` wrote, (stdout, stderr), once it has exited with status 0;
    killed after `timeout` seconds, a hang failing with what it wrote."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    assert proc.returncode == 0, (proc.returncode, err[-3000:])
    return out, err


def interrupted(code, delays, seed):
    """Starts `code`, waits for the line "ready", sends SIGINT after each of
    `delays` (seconds, drawn from the ranges given with random.Random(seed));
    returns (exit status, stdout, stderr)."""
    import random
    rng = random.Random(seed)
    proc = start(code)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()[-3000:]
        for low, high in delays:
            time.sleep(rng.uniform(low, high))
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


_MAIN_THREAD_SOLVES = """
p.idle_cores = lambda: 1                      # another process busy: every fill and LU lowered
if {kind!r} == 'bs':
    wires = bs.dipole_array(50, 20)           # 1050 unknowns
    solve = lambda: bs.solve(wires, 3)
else:
    wires = [tt.Wire((0.0, 0.0, 0.0), (0.0, 0.0, 15.0), 1500, 1e-3, 1)]
    solve = lambda: tt.solve(wires, [(1, 750)])
start = (pools(), p.openmp_threads())
print('ready', flush=True)
try:
    while True:
        solve()
except KeyboardInterrupt:
    print(repr((start, (pools(), p.openmp_threads()),
                [t.name for t in threading.enumerate() if t is not threading.main_thread()])), flush=True)
    raise
"""


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["bs", "tt"])
def test_ctrl_c_ends_a_main_thread_solve_with_status_130(kind):
    # The README's loop of large solves on the main thread, each fill and LU
    # lowered by the load: one Ctrl-C at a random moment raises
    # KeyboardInterrupt with every count back and no thread of the solve
    # left, and Python ends by SIGINT (exit status 130 in a shell). A fill
    # ran on a thread of its own there; caught, it went on filling after
    # solve() had raised, and at exit the interpreter ended it inside the
    # module, which aborted the process (SIGABRT, "terminate called without
    # an active exception"; in 2 of 4 runs of each example here).
    for seed in range(3):
        status, out, err = interrupted(_MAIN_THREAD_SOLVES.format(kind=kind), [(0.3, 1.5)], seed)
        assert status == -signal.SIGINT and "terminate" not in err, (status, err[-3000:])
        start, after, threads = ast.literal_eval(out.splitlines()[-1])
        assert after == start and threads == [], (start, after, threads)


@pytest.mark.slow
def test_two_ctrl_c_into_a_pool_sweep_end_it():
    # Two Ctrl-C 0.2 s apart into sweeps of a 320-unknown grid on a pool of
    # 32 threads: the second one cuts short the pool's wait for its threads,
    # which Python 3.10 then no longer waits for at exit, and the process
    # ends by KeyboardInterrupt. Those threads still inside a module call when
    # the interpreter ended them aborted the process (3 to 6 runs of 10), but
    # not on every machine: here, on 2 and 4 CPUs, a3dda13 passed 4 runs of
    # 4. The abort itself is the module's to prevent, and its own test
    # carries that case (test_interpreter_exit.py:
    # test_pool_workers_in_module_calls_after_two_interrupts, pool workers
    # looping module calls, two Ctrl-C): with a3dda13's module it aborted in
    # each of its 3 cases on masks of 2 and of 4 CPUs, 2 runs each.
    code = """
from concurrent.futures import ThreadPoolExecutor
grid = tt.dipole_grid(side=4)
print('ready', flush=True)
while True:
    with ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda wl: tt.solve(grid, [(1, 10)], wavelength=wl), np.linspace(0.95, 1.05, 32)))
"""
    for seed in range(6):
        status, out, err = interrupted(code, [(0.3, 1.0), (0.2, 0.2)], seed)
        assert status != -signal.SIGABRT and "terminate" not in err and "KeyboardInterrupt" in err, \
            (status, err[-3000:])


@pytest.mark.parametrize("registered, threads", [
    ("after the import", False), ("before the import", False), ("before the import", True)])
def test_a_solve_at_interpreter_exit_gives_its_answer(registered, threads):
    # A script that solves one last model as it ends (atexit): the fills'
    # threads cannot start there, and concurrent.futures refused them
    # ("cannot schedule new futures after interpreter shutdown"); the tasks
    # now run on the calling thread, with the answer of the same solve
    # before. A handler registered before the examples' import runs after
    # theirs, which holds the threads alive then at their next BLAS call:
    # the main thread's solves run, and so do those of threads the handler
    # starts itself (they waited for good there at their first LU). A
    # daemon thread solving beside it is held.
    before = registered == "before the import"
    at_exit = ("from multiprocessing.pool import ThreadPool\n"
               "def last():\n    with ThreadPool(2) as pool:\n        return pool.apply(solves)\n"
               if threads else "last = lambda: solves()\n")
    handler = "atexit.register(lambda: print(repr(last()), flush=True))\n"
    proc = start(("import atexit\n" + handler if before else "") + PRELUDE + at_exit + """
import atexit
p.idle_cores = lambda: 1 << 10                # the three-term fill in lanes where the cores allow
array, grid = bs.dipole_array(26, 20), tt.dipole_grid(side=5)
def solves():
    return complex(bs.solve(array, 3, workers=2).z_in[0]), complex(tt.solve(grid, [(1, 10)])[0])
print(repr(solves()), flush=True)
threading.Thread(target=lambda: [tt.solve(grid, [(1, 10)]) for _ in iter(int, 1)], daemon=True).start()
""" + ("" if before else handler), prelude=False)
    out, err = ended(proc, 300)
    before, at_exit = (ast.literal_eval(line) for line in out.splitlines()[-2:])
    # The daemon's solves share the cores with the first ones, not with those
    # at exit: other thread counts, other last digits (docs/threads.md).
    assert all(abs(z - w) <= 1e-12 * abs(w) for z, w in zip(at_exit, before)), (at_exit, before)


def test_a_thread_held_at_exit_in_its_lu_hands_on_its_admission():
    # One CPU: one admission. A thread of the process held at its LU as the
    # interpreter exits kept it, and an atexit handler's own thread (registered
    # before the import, so after the hold) waited for it for good.
    proc = start("import atexit\natexit.register(lambda: print(repr(last()), flush=True))\n" + PRELUDE + """
from multiprocessing.pool import ThreadPool
grid = tt.dipole_grid(side=3)
def last():
    with ThreadPool(1) as pool:
        return pool.apply(lambda: complex(tt.solve(grid, [(1, 10)])[0]))
Z = np.random.default_rng(1).standard_normal((300, 300)) + 300 * np.eye(300) + 0j
started = threading.Event()
def lus():
    with p.solving():
        started.set()
        while True:
            p.lu_solve(Z, np.ones(300, complex))
threading.Thread(target=lus, daemon=True).start()
started.wait()
print(repr(complex(tt.solve(grid, [(1, 10)])[0])), flush=True)
""", cpus=sorted(os.sched_getaffinity(0))[:1], prelude=False)
    out, err = ended(proc, 120)
    before, at_exit = (ast.literal_eval(line) for line in out.splitlines()[-2:])
    assert abs(at_exit - before) <= 1e-12 * abs(before)


_EXIT_IN_A_SOLVE = """
import random
rng = random.Random({seed})
p.idle_cores = lambda: 1 << 10                # the LU on every core: its threads in flight at exit
if {kind!r} == 'bs':
    wires = bs.dipole_array(100, 20)          # 2100 unknowns
    solve = lambda: bs.solve(wires, 3)
else:
    wires = tt.dipole_grid(side=11)[:105]     # 2100 unknowns
    solve = lambda: tt.solve(wires, [(1, 10)])
entered, getrf = threading.Event(), scipy.linalg.lapack.zgetrf
def spy(*args, **kw):
    entered.set()
    return getrf(*args, **kw)
scipy.linalg.lapack.zgetrf = spy
threading.Thread(target=lambda: [solve() for _ in iter(int, 1)], daemon=True).start()
if {in_lu}:
    entered.wait(120)
    time.sleep(rng.uniform(0, 0.02))          # the main thread returns inside the LU
else:
    time.sleep(rng.uniform(0.05, 1.5))        # ... or anywhere in the loop
"""


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("ACCEL_SANITIZE") == "1",
                    reason="OpenBLAS's teardown under a running LU: the sanitizer's pace only slows 2100-unknown solves")
@pytest.mark.parametrize("kind", ["tt", "bs"])
def test_a_daemon_threads_solves_at_exit_end_with_status_0(kind):
    # A daemon thread loops solve() on 2100 unknowns and the main thread
    # returns: in its LU, or anywhere. SciPy's OpenBLAS tore itself down at
    # exit() under the running LU: SIGSEGV with an empty stderr in 22 of 93
    # runs, and hangs (here: of 6 three-term runs returning in the LU, 2
    # ended by SIGSEGV and 3 hung). 8 runs each, 4 at a time.
    runs = [dict(kind=kind, seed=seed, in_lu=seed % 2 == 0) for seed in range(8)]
    for batch in (runs[:4], runs[4:]):
        procs = [start(_EXIT_IN_A_SOLVE.format(**run)) for run in batch]
        for proc in procs:
            out, err = ended(proc, 120)
            assert err == "", err[-3000:]


# --- a user's signal handler that raises inside a solve ----------------------------

_LANDINGS = """
import contextlib, dis, signal, threadpoolctl
from threadpoolctl import threadpool_info
class Timeout(Exception):
    pass
# Where CPython 3.10 runs a Python signal handler on the main thread: as a
# Python function starts, after a call returns, after a backward jump, but
# not just before these (its eval-breaker check skips them); and inside C
# functions that run pending handlers before they act (wrapped below).
CALLS = {'CALL_FUNCTION', 'CALL_FUNCTION_KW', 'CALL_FUNCTION_EX', 'CALL_METHOD'}
SKIP = {'SETUP_FINALLY', 'SETUP_WITH', 'YIELD_FROM'}
FILES = {p.__file__, contextlib.__file__, threadpoolctl.__file__}
def op_at(code, offset):
    return dis.opname[code.co_code[offset]] if 0 <= offset < len(code.co_code) else None
def raising_at(k):
    # A tracer that raises Timeout at the k-th landing point in FILES, and that point's hit().
    seen, last = [0], {}
    def hit():
        seen[0] += 1
        if seen[0] == k:
            raise Timeout
    def local(frame, event, arg):
        if event == 'opcode':
            op, before = op_at(frame.f_code, frame.f_lasti), last.get(id(frame))
            last[id(frame)] = op
            if (before in CALLS or before == 'JUMP_ABSOLUTE') and op not in SKIP:
                hit()
        return local
    def on_call(frame, event, arg):
        if frame.f_code.co_filename not in FILES:
            return None
        frame.f_trace_opcodes = True
        last.pop(id(frame), None)
        if op_at(frame.f_code, frame.f_lasti + 2 if frame.f_lasti >= 0 else 0) not in SKIP:
            hit()
        return local
    return on_call, hit
inside = [lambda: None]
def checked(fn):
    def call(*args, **kw):
        inside[0]()
        return fn(*args, **kw)
    return call
signal.signal, p.wait = checked(signal.signal), checked(p.wait)
signal.signal(signal.SIGINT, signal.default_int_handler)
tracer = [None]
class solving(p.solving):
    # Traced from the solve's start: the reading of the model before it changes nothing.
    def __enter__(self):
        sys.settrace(tracer[0])
        return super().__enter__()
tt.solving = bs.solving = solving

# Every step on several threads (lanes, pipelines, an LU on 2), from 120 unknowns.
p.idle_cores = lambda: 1 << 10
p.LU_MIN_N, p.LU_N_PER_THREAD, tt.FILL_MIN_N, tt.FILL_N_PER_THREAD, bs.PIPELINE_MIN_SEG = 100, 50, 100, 30, 100
if KIND == 'bs':
    wires = bs.dipole_array(6, 20)
    solve = lambda: bs.solve(wires, 3).z_in
else:
    wires = tt.dipole_grid(side=3)[:6]
    solve = lambda: tt.solve(wires, [(1, 10)])
want = solve()
def state():
    return (signal.getsignal(signal.SIGINT) is signal.default_int_handler, pools(), p.openmp_threads(),
            dict(p._steps), dict(p._solves), len(p._lus) if isinstance(p._lus, set) else p._lus[0],
            threading.active_count())
start, k = state(), 0
while True:
    k += 1
    tracer[0], inside[0] = raising_at(k)
    try:
        got, landed = solve(), False
    except Timeout:
        landed = True
    finally:
        sys.settrace(None)
        inside[0] = lambda: None
    if state() != start or not landed:
        break
print(repr((k, landed, start, state(), bool(abs(got[0] - want[0]) <= 1e-12 * abs(want[0])) if not landed else None)))
"""


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("ACCEL_SANITIZE") == "1",
                    reason="Python's own state, by the module calls other tests make: the sanitizer's pace adds nothing")
@pytest.mark.parametrize("kind", ["tt", "bs"])
def test_a_signal_handlers_exception_anywhere_in_a_solve_leaves_nothing_changed(kind):
    # A user's signal handler may raise (a timeout's alarm) wherever CPython
    # runs it on the main thread: the solve is run once for each such point
    # in the examples' process helpers (and the contextlib and threadpoolctl
    # code they call), with Timeout raised there, until a solve runs to its
    # end. After every one the SIGINT handler, the OpenMP and BLAS counts and
    # the step, solve and LU tables are as they were, and no thread is left.
    # On models whose steps take every mechanism: lanes or pipelines, an LU
    # on several threads. An exception after Step's handler swap left the
    # examples' handler in place for good, and Ctrl-C with it (at the 51st
    # and 52nd points).
    points, landed, start, after, same = ast.literal_eval(_run_started(_LANDINGS.replace("KIND", repr(kind))))
    assert not landed and after == start, (points, start, after)
    assert points > 100 and same, (points, same)


@pytest.mark.slow
def test_ctrl_c_still_works_after_a_timeouts_exceptions():
    # The pattern: main-thread solves of 8 dipoles, each under a
    # setitimer of 0.2 to 4 ms whose handler raises Timeout. Afterwards the
    # state is as it started, and a SIGINT raises KeyboardInterrupt. The
    # examples' SIGINT handler stayed installed for good within 73 to 836
    # such solves, and from then on Ctrl-C was noted and never raised.
    start, after, interrupted, timeouts = ast.literal_eval(_run_started("""
import random, signal
class Timeout(Exception):
    pass
def alarm(signum, frame):
    raise Timeout
signal.signal(signal.SIGALRM, alarm)
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = random.Random(5)
dipoles = tt.dipole_grid(side=3)[:8]
array = bs.dipole_array(8, 20)
def state():
    return (signal.getsignal(signal.SIGINT) is signal.default_int_handler, pools(), p.openmp_threads(),
            dict(p._steps), dict(p._solves), len(p._lus) if isinstance(p._lus, set) else p._lus[0])
start, timeouts = state(), 0
for i in range(1500):
    try:
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0002, 0.004))
        if i % 2:
            bs.solve(array, 3)
        else:
            tt.solve(dipoles, [(1, 10)])
        signal.setitimer(signal.ITIMER_REAL, 0)
    except Exception as e:
        # NumPy's own code may turn it into its own error (polyutils: "no common type") from it.
        if not isinstance(e, Timeout) and not isinstance(e.__cause__, Timeout):
            raise
        timeouts += 1
signal.setitimer(signal.ITIMER_REAL, 0)
after = state()
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(1)
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
print(repr((start, after, interrupted, timeouts)))
"""))
    assert after == start and interrupted and timeouts > 100, (start, after, interrupted, timeouts)


_BEAM = """
from concurrent.futures import ThreadPoolExecutor
import warnings, logging
beam = [tt.Wire((0.0, -5.1, 0.0), (0.0, 5.1, 0.0), 21, 0.001, 1), tt.Wire((-3.2, -5.4, 0.0), (-3.2, 5.4, 0.0), 21, 0.001, 2)]
def beam_elsewhere():
    # A solve on a thread of its own, waited for: what a hook, a handler or a
    # generator of the user's may do.
    out = []
    t = threading.Thread(target=lambda: out.append(complex(tt.solve(beam, [(1, 11)], wavelength=299.8 / 14.2)[0])))
    t.start()
    t.join()
    return out[0]
# Segments shorter than two radii: each example warns that the thin-wire kernel fails.
thin = {'tt': lambda: tt.solve([tt.Wire((0.0, 0.0, -0.25), (0.0, 0.0, 0.25), 21, 0.015, 1)], [(1, 11)]),
        'bs': lambda: bs.solve([bs.Wire((0.0, 0.0, -0.25), (0.0, 0.0, 0.25), 21, True, radius=0.015)], 3).z_in}
"""


@pytest.mark.parametrize("user_code", [
    # A warnings hook that solves on a thread of its own, fired by each
    # example's thin-wire warning in a pool's solve.
    "warnings.simplefilter('always')\n"
    "warnings.showwarning = lambda *args, **kw: seen.append(beam_elsewhere())\n"
    "calls = [thin['tt'], thin['bs']] * 4\n",
    # The same as a logging handler of the warnings (captureWarnings).
    "warnings.simplefilter('always')\n"
    "logging.captureWarnings(True)\n"
    "class Handler(logging.Handler):\n"
    "    def emit(self, record):\n"
    "        seen.append(beam_elsewhere())\n"
    "logging.getLogger('py.warnings').addHandler(Handler())\n"
    "calls = [thin['tt'], thin['bs']] * 4\n",
    # Sources as a generator whose first item waits for another thread's solve.
    "def sources():\n"
    "    seen.append(beam_elsewhere())\n"
    "    yield (1, 11)\n"
    "calls = [lambda: tt.solve(beam, sources(), wavelength=299.8 / 14.2)] * 8\n",
])
def test_user_code_inside_a_pool_solve_may_wait_for_another_solve(user_code):
    # A pool thread's solve held the examples' turn (one solve's Python at a
    # time) while the user's code ran inside it: code that waits for a solve
    # on another thread, which needs the turn, hung the process for good.
    proc = start(_BEAM + "seen = []\n" + user_code + """
with ThreadPoolExecutor(4) as pool:
    got = [f.result() for f in [pool.submit(call) for call in calls]]
print(repr((len(got), len(seen), set(seen))), flush=True)
""")
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err[-3000:]
    n, hooked, values = ast.literal_eval(out.splitlines()[-1])
    assert n == 8 and hooked == 8 and len(values) == 1, (n, hooked, values)


def test_as_many_pool_solves_at_once_as_cores_from_a_cold_start():
    # 32 threads start their first solves at once: as many run at once as
    # the process allows cores, the others wait to start. The admission was
    # made on first use, and several threads each made their own: 13 to 26
    # solves at once on 4 CPUs, and 32 threads solving a 2000-unknown grid
    # held 15 to 23 matrices.
    cpus = sorted(os.sched_getaffinity(0))[:4]
    allowed, peak = ast.literal_eval(_run_started("""
barrier, peak = threading.Barrier(32), [0]
real = p.fill_threads
def fill_threads(*args):
    peak[0] = max(peak[0], len(p._solves))
    time.sleep(0.01)                          # long enough for the others to come in
    return real(*args)
p.fill_threads = fill_threads
grid = tt.dipole_grid(side=2)
def first():
    barrier.wait()
    tt.solve(grid, [(1, 10)])
threads = [threading.Thread(target=first) for _ in range(32)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(repr((p.ALLOWED, peak[0])))
""", cpus))
    assert 1 <= peak <= allowed, (peak, allowed)


def _run_started(code, cpus=None):
    proc = start(code, cpus)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err[-3000:]
    return out.splitlines()[-1]


def test_a_pools_threads_take_an_openmp_limit_from_its_initializer():
    # libgomp's count is the calling thread's: a threadpool_limits(2) around
    # a pool lowers the BLAS pools and the calling thread's count, not the
    # pool threads', whose fills take the start count. docs/threads.md gives
    # the way that reaches them, the limit in the pool's initializer: every
    # fill then takes at most its 2 threads, whatever the idle cores.
    fills = ast.literal_eval(_run_started("""
from concurrent.futures import ThreadPoolExecutor
p.idle_cores = lambda: 1 << 10
seen, real = [], p.fill_threads
p.fill_threads = lambda *args: seen.append(real(*args)) or seen[-1]
array = bs.dipole_array(6, 20)
with ThreadPoolExecutor(2, initializer=threadpool_limits, initargs=(2, 'openmp')) as pool:
    list(pool.map(lambda _: bs.solve(array, 3), range(4)))
print(repr(seen))
"""))
    assert len(fills) == 4 and max(fills) <= 2, fills
