"""Module start-up, the exception mapping, the cancellation protocol and the
shared argument checks (through a test-only extension that binds throwaway
functions on the shared frame)."""
import glob
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _accelerators as acc

LIMITS = [
    ("BSPLINE_MAX_N_QP", 2**64 - 1),
    ("BSPLINE_SAME_EDGE_MAX_N_QP", 8),
    ("BSPLINE_FAR_MAX_P", 3),
    ("BSPLINE_MOMENT_MAX_D", 3),
]


BSPLINE_ROWS = [
    "bspline_j_static_moment", "bspline_d_ek_moment", "bspline_j_static_far",
    "seg_seg_reg_moments_bspline_swept", "seg_seg_reg_moments_bspline_swept_ek",
    "seg_seg_reg_moments_bspline_swept_window", "seg_seg_reg_moments_bspline_swept_ek_window",
    "seg_seg_full_moments_bspline", "seg_seg_full_moments_bspline_cplx",
    "seg_seg_full_moments_bspline_tiered", "seg_seg_full_moments_bspline_cplx_tiered",
    "seg_seg_full_moments_bspline_swept", "seg_seg_full_moments_bspline_ek",
    "seg_seg_full_moments_bspline_swept_ek", "seg_seg_static_moments_bspline_uniform",
    "seg_seg_static_moments_bspline_uniform_ek", "seg_seg_static_moments_bspline_uniform_table",
    "seg_seg_static_moments_bspline_uniform_ek_table", "assemble_Z_bspline_weighted_windowed",
    "assemble_Z_bspline_windowed_cplx_eps", "assemble_Z_bspline_weighted_windowed_cplx_eps",
    "assemble_Z_bspline_windowed", "assemble_Z_bspline", "assemble_Z_bspline_weighted",
    "assemble_Z_bspline_cplx_eps", "assemble_Z_bspline_weighted_cplx_eps", "assemble_Z_bspline_swept",
    "bspline_assemble_offedge_block", "bspline_assemble_offedge_block_refl",
    "bspline_assemble_offedge_block_ek", "bspline_assemble_offedge_block_refl_ek", "assemble_Z_enrich",
]

# What the sinusoidal, Sommerfeld, half-space contour and razor-blade tables
# publish after the B-spline rows, in order.
LATER_TABLES = [
    "ek_ira_per_pair",
    "sinusoidal_field_tensor", "sinusoidal_field_tensor_refl", "sinusoidal_field_tensor_ek",
    "sinusoidal_field_tensor_ek_refl", "sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_cplx",
    "sinusoidal_galerkin_far_fill_ek",
    "somm_six_integrals_batch", "remainder_field_proj_batch", "sommerfeld_remainder_bspline_Q",
    "contour_engine_568", "below_fills_568", "transmitted_fills_568", "plan_extents_914", "field_galerkin_914",
    "pair_extents_below", "assemble_field_galerkin", "bessel_j0_j1x_complex",
    "contour_engine_sommerfeld_identity", "contour_engine_synth6", "below_six_integrals_batch",
    "remainder_field_proj_batch_below", "transmitted_integrand_six", "transmitted_six_integrals_batch",
    "transmitted_field_proj_batch",
    "razor_fill_742", "razor_seg_moments", "razor_cplx_796", "razor_seg_moments_cplx",
    "razor_assemble_780", "razor_assemble_t1", "razor_weighted_744", "razor_assemble_t1_weighted",
]


def run_python(code, exe=sys.executable, env=None):
    return subprocess.run([exe, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=env)


# --- start-up -----------------------------------------------------------------

def test_module_surface():
    assert acc.__doc__ is None
    exc = acc.AcceleratorAborted
    assert issubclass(exc, Exception) and not issubclass(exc, RuntimeError)
    assert f"{exc.__module__}.{exc.__qualname__}" == "_accelerators.AcceleratorAborted"
    names = [k for k in vars(acc) if not k.startswith("__")]
    # The exception, the four limits in their order, then the five tables in
    # the exec step's order, each flag ahead of what it announces.
    assert names == ["AcceleratorAborted"] + [n for n, _ in LIMITS] + BSPLINE_ROWS + LATER_TABLES
    functions = [n for n in names if type(getattr(acc, n)).__name__ == "builtin_function_or_method"]
    assert len(functions) == 56
    flags = [n for n in LATER_TABLES if n not in functions]
    assert len(flags) == 10 and all(getattr(acc, f) is True for f in flags)
    for name, value in LIMITS:
        attr = getattr(acc, name)
        assert type(attr) is int and attr == value


def test_second_import_reuses_the_module():
    proc = run_python("""
        import sys, _accelerators as first
        funcs = {k: v for k, v in vars(first).items() if not k.startswith('__')}
        del sys.modules['_accelerators']
        import _accelerators as second
        assert second is first
        assert second.AcceleratorAborted is funcs['AcceleratorAborted']
        assert all(getattr(second, k) is v for k, v in funcs.items())
        print('ok')
    """)
    assert proc.stdout.strip() == "ok", proc.stderr


def test_import_loads_numpy():
    # The module start loads NumPy's C API so that no call has to (a daemon
    # thread's first call as the interpreter exited aborted the process,
    # test_interpreter_exit.py): a NumPy that cannot be imported fails the
    # import instead of a first call, and the import succeeds once it can be.
    proc = run_python("""
        import sys
        sys.modules['numpy'] = None
        try:
            import _accelerators
        except ImportError as e:
            print(e, '|', e.__cause__)
        del sys.modules['numpy']
        import _accelerators as acc
        print('numpy' in sys.modules, acc.seg_seg_static_moments_bspline_uniform(h=0.01, a=1e-3, N=4, max_d=1).shape)
    """)
    assert proc.stdout.splitlines() == ["initialization failed | import of numpy halted; None in sys.modules",
                                        "True (2, 2, 4, 4)"], proc.stderr


def _other_interpreters():
    roots = {os.path.expanduser("~/.pyenv/versions"), "/root/.pyenv/versions"}
    found = []
    for root in sorted(roots):
        for exe in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3.*"))):
            if exe.endswith("-config") or not os.access(exe, os.X_OK):
                continue
            ver = os.path.basename(exe)[len("python"):]
            # Neighbours only: farther interpreters lack C-API symbols the module
            # links against, so the loader refuses it before the guard runs.
            if ver in ("3.9", "3.11", "3.12"):
                found.append(exe)
    return found


# A sanitizer build (scripts/sanitize.sh) loads only behind its preloaded runtime.
SANITIZER_ENV = {k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ}


@pytest.mark.parametrize("exe", _other_interpreters() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no other CPython on this machine"))])
def test_version_guard_refuses_other_interpreters(exe):
    proc = run_python(f"""
        import importlib.machinery, importlib.util, sys
        path = {acc.__file__!r}
        loader = importlib.machinery.ExtensionFileLoader('_accelerators', path)
        spec = importlib.util.spec_from_file_location('_accelerators', path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            expected = ("Python version mismatch: module was compiled for Python 3.10, "
                        "but the interpreter version is incompatible: " + sys.version + ".")
            print('refused' if str(e) == expected else 'wrong text: ' + str(e))
        else:
            print('accepted')
    """, exe=exe, env={"PATH": os.environ.get("PATH", ""), **SANITIZER_ENV})
    assert proc.stdout.strip() == "refused", proc.stdout + proc.stderr


def test_only_the_init_entry_is_exported():
    proc = subprocess.run(["nm", "-D", "--defined-only", acc.__file__], capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip("nm is not available")
    funcs = [line.split()[-1] for line in proc.stdout.splitlines() if line.split()[1] in "TtWwi"]
    assert funcs == ["PyInit__accelerators"]


def test_no_multiply_add_the_sources_do_not_write():
    # GCC 12 fuses complex products into vfmaddsub/vfmsubadd even with
    # contraction off; the build keeps it from doing so (every fused
    # multiply-add of the module is a std::fma or an fmadd the sources name).
    proc = subprocess.run(["objdump", "-d", "--no-show-raw-insn", acc.__file__], capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip("objdump is not available")
    fused = [line.strip() for line in proc.stdout.splitlines() if "vfmaddsub" in line or "vfmsubadd" in line]
    assert not fused, fused[:5]


def test_failed_exec_step_and_a_fresh_retry(test_modules_dir):
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {os.path.join(test_modules_dir, 'failing')!r})
        try:
            import _accelerators
        except ImportError as e:
            print('1', str(e))
        try:
            import _accelerators
        except ImportError as e:
            print('2', str(e), type(e.__cause__).__name__, e.__cause__)
        assert '_accelerators' not in sys.modules
        import _accelerators as m
        print('3', m.table_order, m.partial, m.AcceleratorAborted.__name__)
        import gc
        firsts = [o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == 'AcceleratorAborted']
        print('same class', len(firsts) == 1)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "1 test table failed"
    assert lines[1] == "2 initialization failed KeyError 'test table raised'"
    # Each attempt ran the tables afresh, in order, on a new module object.
    order = ["bspline", "sinusoidal", "somm", "kv568", "razor"]
    assert lines[2] == f"3 {order * 3} True AcceleratorAborted"
    assert lines[3] == "same class True"


# --- exception mapping ----------------------------------------------------------

@pytest.mark.parametrize("kind, exc, text", [
    ("aborted", acc.AcceleratorAborted, "accelerator solve aborted"),
    ("runtime_error", RuntimeError, "runtime text"),
    ("invalid_argument", ValueError, "invalid_argument text"),
    ("domain_error", ValueError, "domain_error text"),
    ("length_error", ValueError, "length_error text"),
    ("bad_alloc", MemoryError, "std::bad_alloc"),
    ("invalid_axis", IndexError, "invalid axis: 2 (ndim = 1)"),
    ("rank", ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ("error_already_set", KeyError, "'pending key'"),
    ("std_exception", RuntimeError, "some other std::exception"),
])
def test_exception_mapping(hooks, kind, exc, text):
    with pytest.raises(Exception) as info:
        hooks.raise_cpp(kind)
    assert type(info.value) is exc
    assert str(info.value) == text
    if kind == "aborted":
        assert not isinstance(info.value, RuntimeError)


def test_exception_inside_parallel_region_reaches_python(hooks):
    with pytest.raises(MemoryError):
        hooks.fail_in_loop(1000, 517, "bad_alloc")
    with pytest.raises(ValueError, match="^item failed$"):
        hooks.fail_in_loop(1000, 3, "invalid_argument")
    assert hooks.fail_in_loop(100, -1, "none").sum() == 100


@pytest.mark.parametrize("threads", [1, 4])
def test_exception_inside_for_each_item_reaches_python(test_modules_dir, threads):
    """accel::for_each_item below and above its small-work threshold: an item
    that throws ends the loop (no later item is handed out) and Python sees
    the exception, in a process that lives on. In a child, since an
    exception that left the parallel region would end the process."""
    proc = run_python(f"""
        import sys
        import numpy as np
        sys.path.insert(0, {test_modules_dir!r})
        import _accel_testhooks as hooks
        n = 400
        for work_ns in (0.0, 1e9):
            team = hooks.uses_threads(work_ns)
            # On the calling thread the items run in order up to the failing one.
            # In the region the failing item is the first of the calling thread's
            # share; the others stop at their next item (each waits 200 us).
            fail_at = 0 if team else 150
            for kind in ("bad_alloc", "runtime_error"):
                ran = np.zeros(n, np.int8)
                try:
                    hooks.fail_in_items(ran, work_ns, fail_at, kind, 200.0)
                    print(work_ns, kind, "no exception")
                except (MemoryError, RuntimeError) as e:
                    print(work_ns, kind, team, type(e).__name__, str(e), int(ran.sum()), bool(ran[:fail_at].all()))
            ran = np.zeros(n, np.int8)
            hooks.fail_in_items(ran, work_ns, -1, "none")
            print(work_ns, "none", team, int(ran.sum()))
        print("alive")
    """, env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = [line.split(" ") for line in proc.stdout.splitlines()]
    assert lines[-1] == ["alive"] and len(lines) == 7
    for line in lines[0:2] + lines[3:5]:
        team, kind, exc = line[2] == "True", line[1], line[3]
        assert team == (line[0] == "1000000000.0" and threads > 1)
        assert exc == {"bad_alloc": "MemoryError", "runtime_error": "RuntimeError"}[kind]
        fail_at = 0 if team else 150
        assert " ".join(line[4:-2]) == ("std::bad_alloc" if kind == "bad_alloc" else f"item {fail_at} failed")
        if team:
            assert line[-1] == "True" and int(line[-2]) < 400 // 2, "the team kept taking items after one failed"
        else:
            assert line[-2:] == ["150", "True"]
    assert [x[1:] for x in (lines[2], lines[5])] == [["none", "False", "400"], ["none", str(threads > 1), "400"]]


# --- cancellation ---------------------------------------------------------------

def test_cancellation_word_before_the_call(hooks, cancel_word):
    out = np.zeros(64, complex)
    hooks.fill_slowly(out, 0.0, cancel_word.addr)
    assert np.array_equal(out.real, np.arange(1, 65))

    cancel_word.set(7)
    out[:] = 0
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        hooks.fill_slowly(out, 0.0, cancel_word.addr)
    assert not out.any()
    # The module never resets the word: the next call is cancelled at once too.
    assert cancel_word.value == 7
    with pytest.raises(acc.AcceleratorAborted):
        hooks.fill_slowly(out, 0.0, cancel_word.addr)
    assert not out.any()


@pytest.mark.serial
def test_cancellation_from_another_thread_mid_call(hooks, cancel_word):
    n = 4000
    out = np.zeros(n, complex)
    caught = []

    def call():
        try:
            hooks.fill_slowly(out, 500.0, cancel_word.addr)
        except acc.AcceleratorAborted as e:
            caught.append(e)

    worker = threading.Thread(target=call)
    t0 = time.perf_counter()
    worker.start()
    time.sleep(0.15)
    cancel_word.set()
    worker.join()
    assert len(caught) == 1
    done = out.real != 0
    # Whole entries only: each written cell holds its own value, the rest are untouched.
    assert np.array_equal(out.real[done], np.flatnonzero(done) + 1.0)
    assert 0 < done.sum() < n
    assert time.perf_counter() - t0 < n * 500e-6  # the stop skipped work


def test_word_set_after_the_call_changes_nothing(hooks, cancel_word):
    out = np.zeros(16, complex)
    hooks.fill_slowly(out, 0.0, cancel_word.addr)
    cancel_word.set()
    assert np.array_equal(out.real, np.arange(1, 17))


@pytest.mark.parametrize("bad", [1, 8, 65532, "misaligned", 2 ** 47, 2 ** 47 + 4096, 2 ** 63, 2 ** 64 - 4])
def test_cancel_flag_that_cannot_be_an_address(hooks, cancel_word, bad):
    value = cancel_word.addr + 1 if bad == "misaligned" else bad
    with pytest.raises(ValueError, match=r"^cancel_flag must be 0 or the address of a 32-bit integer$"):
        hooks.check_flag(value)
    hooks.check_flag(0)
    hooks.check_flag(cancel_word.addr)


def test_in_place_output_must_be_a_complex128_array(hooks):
    for wrong in (np.zeros(4), [0j] * 4, np.zeros(4, np.complex64)):
        with pytest.raises(TypeError):
            hooks.fill_slowly(wrong, 0.0)
    strided = np.zeros((4, 2), complex)[:, 0]
    hooks.fill_slowly(strided, 0.0)
    assert np.array_equal(strided.real, [1, 2, 3, 4])
    ro = np.zeros(4, complex)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        hooks.fill_slowly(ro, 0.0)


# --- argument checks and the vector group ------------------------------------------

def test_index_checks(hooks):
    hooks.check_range(np.array([0, 39]), 40, "support_seg")
    for bad in ([0, 40], [-1, 3]):
        with pytest.raises(IndexError, match=r"^support_seg holds a segment index outside \[0, 40\)$"):
            hooks.check_range(np.array(bad), 40, "support_seg")
    hooks.check_unique(np.array([3, 0, 2]), 4, "m_idx")
    with pytest.raises(ValueError, match="^m_idx repeats the basis index 2$"):
        hooks.check_unique(np.array([2, 0, 2]), 4, "m_idx")
    with pytest.raises(IndexError, match=r"^m_idx holds a basis index outside \[0, 4\)$"):
        hooks.check_unique(np.array([4]), 4, "m_idx")


def test_checked_size(hooks):
    assert hooks.checked_size([3, 4, 5]) == 60
    assert hooks.checked_size([0, 2**63]) == 0
    for extents in ([2**32, 2**32], [2**62, 1], [2**40, 2**20, 2**10]):
        with pytest.raises(ValueError, match="size overflows"):
            hooks.checked_size(extents)


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 8, 11])
def test_sincos_group(hooks, n):
    x = np.linspace(-40.0, 40.0, n) + 0.1
    s, c = hooks.sincos_group(x)
    # libmvec promises 4 ulp; the scalar leftover is libm's own sincos.
    np.testing.assert_array_max_ulp(s, np.sin(x), maxulp=4)
    np.testing.assert_array_max_ulp(c, np.cos(x), maxulp=4)
    tail = n % 4
    if tail:
        import math
        assert list(s[n - tail:]) == [math.sin(v) for v in x[n - tail:]]
        assert list(c[n - tail:]) == [math.cos(v) for v in x[n - tail:]]
