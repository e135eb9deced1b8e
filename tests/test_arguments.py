"""How the binding layer takes arrays: inputs converted to aligned C-contiguous
arrays (a copy only when they are not), in-place outputs taken as the caller's
own array or refused in one line naming them, a cancellation word taken as an
address, and in-place outputs that share memory with another array of the
call, or whose own elements overlap, refused.

The calls are the valid base calls of the malformed-argument sweep
(tests/sweep_base), so every entry is covered as it lands.
"""
import ctypes
import glob
import os
import sys

import numpy as np
import pytest

import _accelerators as acc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from malformed_sweep_runner import load_base_calls, snapshot, takes_cancel_flag  # noqa: E402

BASE = {entry: make for path in sorted(glob.glob(os.path.join(HERE, "sweep_base", "*.py")))
        for entry, make in load_base_calls(path).items() if hasattr(acc, entry)}
WINDOWED = sorted(e for e, make in BASE.items() if "Z" in make())
FIELD_GALERKIN = sorted(e for e, make in BASE.items() if "Q" in make())
FAR_FILLS = sorted(e for e, make in BASE.items() if "out" in make())
CANCELLABLE = sorted(e for e in BASE if takes_cancel_flag(getattr(acc, e)))
OVERLAP = "{} and {} share memory; an in-place output must not overlap another array of the call"


def run(entry, **over):
    """The call's result and outputs, as bytes (see the sweep's snapshot)."""
    kw = dict(BASE[entry](), **over)
    return snapshot(getattr(acc, entry)(**kw), kw)


def inputs_of(entry):
    kw = BASE[entry]()
    return [k for k, v in kw.items() if isinstance(v, np.ndarray) and v.size and k not in ("Z", "Q", "out")]


def misaligned(a):
    """The same values one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    b = np.ndarray(a.shape, a.dtype, buffer=raw, offset=1)
    b[...] = a
    return b


def in_one_buffer(out, inp, gap):
    """Copies of `out` and `inp` in one byte buffer, `inp` starting `gap` bytes
    after the end of `out` (a negative gap: they overlap by that many bytes)."""
    start = out.nbytes + gap
    raw = np.zeros(max(out.nbytes, start + inp.nbytes), np.uint8)
    o = np.ndarray(out.shape, out.dtype, buffer=raw)
    o[...] = out
    i = np.ndarray(inp.shape, inp.dtype, buffer=raw, offset=start)
    i[...] = inp
    return o, i


# ---------------------------------------------------------------------------
# Inputs: aligned before a kernel reads them, copied only when they must be.

def all_misaligned(entry):
    kw = BASE[entry]()
    odd = {k: misaligned(kw[k]) for k in inputs_of(entry) if kw[k].dtype.alignment > 1}
    odd.update({k: [misaligned(x) for x in v] for k, v in kw.items() if isinstance(v, list) and k != "out"})
    return odd


@pytest.mark.parametrize("entry", [e for e in sorted(BASE) if all_misaligned(e)])
def test_misaligned_inputs_give_the_aligned_calls_bytes(entry):
    # (the sweep misaligns one input at a time; here all of them at once)
    assert run(entry, **all_misaligned(entry)) == run(entry)


@pytest.mark.parametrize("entry", WINDOWED + FIELD_GALERKIN)
def test_an_exact_input_is_read_in_place_a_converted_one_from_a_copy(entry):
    # An aligned C-contiguous input of its element type is the caller's array
    # itself, so one inside the output's memory is seen and refused; the same
    # values misaligned are converted into a copy before any work, so the call
    # runs and gives what it gives with separate arrays of the same contents.
    out_name = "Z" if entry in WINDOWED else "Q"
    base = BASE[entry]()
    name = next(k for k in inputs_of(entry) if base[k].dtype == complex)
    out, inp = in_one_buffer(base[out_name], base[name], -16)
    keep = out.copy()
    with pytest.raises(ValueError) as e:
        run(entry, **{out_name: out, name: inp})
    assert str(e.value) == OVERLAP.format(out_name, name)
    assert np.array_equal(out, keep)

    out, inp = in_one_buffer(base[out_name], base[name], -15)
    assert not inp.flags.aligned
    same = {out_name: out.copy(), name: inp.copy()}
    got = run(entry, **{out_name: out, name: inp})
    assert got == run(entry, **same)


# ---------------------------------------------------------------------------
# In-place outputs: the caller's complex128 array, or a one-line TypeError
# naming it before any work.

def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


Z_RULE = "Z must be a writeable complex128 array, got "
Q_RULE = "Q must be a writeable, C-contiguous complex128 array, got "
OUTPUT_REFUSALS = [
    # (make the bad output from the good one, exception, text after the rule or the whole text)
    (lambda a: a.real.copy(), TypeError, "float64"),
    (lambda a: a.astype(np.complex64), TypeError, "complex64"),
    (big_endian, TypeError, ">c16"),
    (lambda a: a.tolist(), TypeError, "list"),
    (lambda a: None, TypeError, "None"),
    (lambda a: 0j, TypeError, "complex"),
    (misaligned, TypeError, "= {} must be aligned to its element size"),
    (read_only, ValueError, "= array is not writeable"),
]
Q_ONLY = [
    (np.asfortranarray, TypeError, "one that is not C-contiguous"),
    (lambda a: np.repeat(a, 2, axis=1)[:, ::2], TypeError, "one that is not C-contiguous"),
]


@pytest.mark.parametrize("entry,make,exc,text", [
    (e, *case) for e in WINDOWED for case in OUTPUT_REFUSALS] + [
    (e, *case) for e in FIELD_GALERKIN for case in OUTPUT_REFUSALS + Q_ONLY])
def test_in_place_output_refusals(entry, make, exc, text):
    name = "Z" if entry in WINDOWED else "Q"
    bad = make(BASE[entry]()[name])
    keep = np.array(bad, copy=True) if bad is not None else None
    with pytest.raises(exc) as e:
        run(entry, **{name: bad})
    want = text[2:].format(name) if text.startswith("= ") else (Z_RULE if name == "Z" else Q_RULE) + text
    assert str(e.value) == want
    if keep is not None:
        assert np.array_equal(np.asarray(bad), keep)


@pytest.mark.parametrize("entry", WINDOWED + FIELD_GALERKIN)
def test_a_wrong_output_is_refused_before_the_entrys_own_checks(entry):
    name = "Z" if entry in WINDOWED else "Q"
    base = BASE[entry]()
    # every other array of the call empty: the entry's first check would refuse it
    empties = {k: base[k][:0] for k in inputs_of(entry)}
    with pytest.raises(TypeError) as e:
        run(entry, **{name: base[name].real.copy()}, **empties)
    assert str(e.value).startswith(f"{name} must be a writeable")


@pytest.mark.parametrize("entry", WINDOWED)
def test_a_strided_Z_is_updated_in_place(entry):
    base = BASE[entry]()
    wide = np.zeros((base["Z"].shape[0], 2 * base["Z"].shape[1] + 1), complex)
    Z = wide[:, 1::2]
    Z[...] = base["Z"]
    assert run(entry, Z=Z) == run(entry) and not np.array_equal(Z, base["Z"])
    assert not wide[:, 0::2].any()


# ---------------------------------------------------------------------------
# The cancellation word: an int, never the ctypes object.

@pytest.mark.parametrize("entry", CANCELLABLE)
def test_cancel_flag_as_a_ctypes_object(entry):
    word = ctypes.c_int32(0)
    with pytest.raises(TypeError) as e:
        run(entry, cancel_flag=word)
    assert str(e.value) == ("cancel_flag must be an address, not a ctypes object: pass ctypes.addressof(word), "
                            "got c_int")
    assert run(entry, cancel_flag=ctypes.addressof(word)) == run(entry)


@pytest.mark.parametrize("value,text", [
    (1.0, "cancel_flag must be an int, 0 or the address of a 32-bit integer, got float"),
    (None, "cancel_flag must be an int, 0 or the address of a 32-bit integer, got None"),
    ("0", "cancel_flag must be an int, 0 or the address of a 32-bit integer, got str"),
    (-1, "cancel_flag must be 0 or the address of a 32-bit integer, got -1"),
    (2 ** 64, "cancel_flag must be 0 or the address of a 32-bit integer, got 18446744073709551616"),
    (ctypes.pointer(ctypes.c_int32(0)),
     "cancel_flag must be an address, not a ctypes object: pass ctypes.addressof(word), got LP_c_int"),
])
def test_cancel_flag_that_is_no_int(value, text):
    with pytest.raises(TypeError) as e:
        run("assemble_Z_bspline_windowed", cancel_flag=value)
    assert str(e.value) == text


# ---------------------------------------------------------------------------
# In-place outputs sharing memory with another array of the call.

OUTPUT_INPUT_PAIRS = [(e, "Z", name) for e in WINDOWED for name in inputs_of(e)] + \
    [(e, "Q", name) for e in FIELD_GALERKIN for name in inputs_of(e)] + \
    [(e, "out", name) for e in FAR_FILLS for name in inputs_of(e)]


@pytest.mark.parametrize("entry,out_name,name", OUTPUT_INPUT_PAIRS)
def test_output_overlapping_an_input(entry, out_name, name):
    base = BASE[entry]()
    target = base[out_name][0] if out_name == "out" else base[out_name]
    label = "out[const]" if out_name == "out" else out_name

    def with_target(t):
        return [t] + base["out"][1:] if out_name == "out" else t

    # the input's first element on the output's last 8 bytes
    out, inp = in_one_buffer(target, base[name], -8)
    keep = out.copy()
    with pytest.raises(ValueError) as e:
        run(entry, **{out_name: with_target(out), name: inp})
    assert str(e.value) == OVERLAP.format(label, name)
    assert np.array_equal(out, keep)
    # right after it: no byte in common, the call is the base call
    out, inp = in_one_buffer(target, base[name], 0)
    assert run(entry, **{out_name: with_target(out), name: inp}) == run(entry)


@pytest.mark.parametrize("entry", WINDOWED)
def test_an_input_between_the_rows_of_a_strided_Z(entry):
    # The byte ranges of Z and the input intersect, their bytes do not.
    base = BASE[entry]()
    nb = base["Z"].shape[0]
    name = max(inputs_of(entry), key=lambda k: -base[k].nbytes)  # the smallest
    pad = -(-base[name].nbytes // 16)
    rows = np.zeros((nb, nb + pad), complex)
    Z = rows[:, pad:]
    Z[...] = base["Z"]
    inp = np.ndarray(base[name].shape, base[name].dtype, buffer=rows[1, :pad])
    inp[...] = base[name]
    assert run(entry, Z=Z, **{name: inp}) == run(entry, **{name: inp.copy()})


@pytest.mark.parametrize("entry", FAR_FILLS)
@pytest.mark.parametrize("pick,first,second", [
    (lambda a, b: [a, a, b], "out[const]", "out[sin]"),
    (lambda a, b: [a, b, a], "out[const]", "out[cos]"),
    (lambda a, b: [b, a, a[:]], "out[sin]", "out[cos]"),
], ids=["aab", "aba", "baa"])
def test_far_fill_outputs_sharing_memory(entry, pick, first, second):
    a, b = BASE[entry]()["out"][:2]
    with pytest.raises(ValueError) as e:
        run(entry, out=pick(a, b))
    assert str(e.value) == OVERLAP.format(first, second)
    assert not a.any() and not b.any()


@pytest.mark.parametrize("entry", FAR_FILLS)
def test_far_fill_outputs_side_by_side_in_one_array(entry):
    out = BASE[entry]()["out"]
    one = np.zeros((3,) + out[0].shape, complex)
    assert run(entry, out=one)[0] == run(entry)[0]


# ---------------------------------------------------------------------------
# In-place outputs whose own elements overlap: two work items would write one
# element (at 8 threads five identical calls gave five different Z).

SELF_OVERLAP = "Z has elements that overlap each other; an in-place output needs one element per index"


def strided(shape, strides, fill=None):
    """A complex128 view with any strides into a buffer of its own (the buffer
    is returned too), filled with `fill` through its elements."""
    reach = [s * (n - 1) for s, n in zip(strides, shape)]
    lo, hi = sum(r for r in reach if r < 0), sum(r for r in reach if r > 0) + 16
    raw = np.zeros(hi - lo + 8, np.uint8)
    first = raw[-lo:-lo + 16].view(complex)
    view = np.lib.stride_tricks.as_strided(first, shape, strides)
    if fill is not None:
        view[...] = fill
    return view, raw


def overlaps_by_brute_force(a):
    """Whether two elements of `a` have a byte in common, from every element's
    byte offset."""
    if a.size <= 1:
        return False
    offsets = np.sort(sum(i * s for i, s in zip(np.indices(a.shape).reshape(a.ndim, -1), a.strides)))
    return bool(np.any(np.diff(offsets) < a.itemsize))


def test_self_overlap_is_decided_on_the_strides(hooks):
    # Exact against every pair of elements where at most two axes are longer
    # than 1; with more, it may refuse more, never less.
    rng = np.random.default_rng(11)
    raw = np.zeros(4608, np.uint8)
    seen = {True: 0, False: 0}
    for _ in range(20000):
        a = random_view(rng, raw)
        if a is None:
            continue
        if rng.random() < 0.5 and a.ndim == 2:  # longer axes, interleaved strides
            item = a.itemsize
            shape = [int(e) for e in rng.integers(1, 9, 2)]
            strides = [int(x) * item for x in rng.integers(-9, 10, 2)]
            a = np.lib.stride_tricks.as_strided(raw[2304:2304 + item].view(a.dtype), shape, strides)
        truth = overlaps_by_brute_force(a)
        got = hooks.elements_overlap(a)
        exact = sum(e > 1 for e in a.shape) <= 2
        assert got == truth if exact else got >= truth, (a.shape, a.strides, a.itemsize)
        seen[truth] += exact
    assert min(seen.values()) > 1000


# (shape and strides of Z, whether two of its elements meet): a row or column
# stride of 0, rows that run into each other, half-element strides, and
# layouts whose elements stay apart (reversed, interleaved, F order).
Z_LAYOUTS = [
    ((0, 16), True),
    ((64, 0), True),
    ((32, 16), True),
    ((8, 64), True),
    ((64, 8), True),
    ((-64, 16), False),
    ((48, 80), False),
    ((16, 64), False),
]


@pytest.mark.parametrize("entry", WINDOWED)
@pytest.mark.parametrize("strides,meet", Z_LAYOUTS, ids=[str(s) for s, _ in Z_LAYOUTS])
def test_a_Z_whose_elements_overlap_is_refused(entry, strides, meet):
    base = BASE[entry]()
    Z, raw = strided(base["Z"].shape, strides, fill=base["Z"] if not meet else 1 + 2j)
    keep = raw.copy()
    if not meet:
        assert run(entry, Z=Z) == run(entry)
        return
    with pytest.raises(ValueError) as e:
        run(entry, Z=Z)
    assert str(e.value) == SELF_OVERLAP
    assert np.array_equal(raw, keep)


@pytest.mark.parametrize("entry", WINDOWED)
def test_self_overlap_is_checked_after_the_entrys_checks(entry):
    # After the entry's own checks (a Z of the wrong shape), before the
    # shared-memory check (Z's one row is the start of J_chunk) and the word.
    base = BASE[entry]()
    nb = base["Z"].shape[0]
    with pytest.raises(RuntimeError, match=r"^Z\.shape must be \(n_basis, n_basis\)$"):
        run(entry, Z=strided((nb + 1, nb + 1), (0, 16))[0])
    J = base["J_chunk"].copy()
    Z = np.lib.stride_tricks.as_strided(J.reshape(-1), (nb, nb), (0, 16))
    with pytest.raises(ValueError) as e:
        run(entry, Z=Z, J_chunk=J, cancel_flag=3)
    assert str(e.value) == SELF_OVERLAP
    assert np.array_equal(J, base["J_chunk"])


@pytest.mark.parametrize("entry", WINDOWED)
def test_the_racing_Z_is_refused(entry):
    # The long call of the sweep with every row of Z on one row of memory.
    kw = load_base_calls(os.path.join(HERE, "sweep_base", "bspline.py"), "LONG_CALLS")[entry]()
    nb = kw["Z"].shape[0]
    row = np.zeros(nb, complex)
    kw["Z"] = np.lib.stride_tricks.as_strided(row, (nb, nb), (0, 16))
    with pytest.raises(ValueError) as e:
        getattr(acc, entry)(**kw)
    assert str(e.value) == SELF_OVERLAP
    assert not row.any()


def random_view(rng, raw):
    """A view into `raw`: int8, float64 or complex128, rank 0 to 3, extents 0 to
    4; C strides half of the time, else any strides (negative, zero, smaller
    than an element)."""
    item = int(rng.choice([1, 8, 16]))
    shape = [int(e) for e in rng.integers(0, 5, int(rng.integers(0, 4)))]
    if rng.random() < 0.5:
        strides = [item * int(np.prod(shape[k + 1:])) for k in range(len(shape))]
    else:
        strides = [int(x) for x in rng.integers(-3 * item, 3 * item + 1, len(shape))]
    reach = [x * (e - 1) for x, e in zip(strides, shape) if e > 0]
    lo, hi = sum(r for r in reach if r < 0), sum(r for r in reach if r > 0) + item
    if hi - lo > raw.size:
        return None
    start = -lo + int(rng.integers(0, raw.size - (hi - lo) + 1))
    first = raw[start:start + item].view({1: np.int8, 8: np.float64, 16: np.complex128}[item])
    return np.lib.stride_tricks.as_strided(first, shape, strides)


def test_shared_memory_is_decided_on_the_bytes(hooks):
    # Exact against NumPy's exact solver where one array is contiguous (every
    # converted input is); otherwise it may refuse more, never less.
    rng = np.random.default_rng(7)
    raw = np.zeros(160, np.uint8)
    seen = {True: 0, False: 0}
    for _ in range(20000):
        a, b = random_view(rng, raw), random_view(rng, raw)
        if a is None or b is None:
            continue
        truth = bool(np.shares_memory(a, b, max_work=None))
        got = hooks.shares_memory(a, b)
        exact = any(x.flags.c_contiguous or x.flags.f_contiguous for x in (a, b))
        assert got == truth if exact else got >= truth, (a.shape, a.strides, b.shape, b.strides)
        seen[truth] += exact
    assert min(seen.values()) > 1000
