"""Malformed-argument sweep: the table of calls derived from one valid call, and
the child process that runs them.

Every entry of the module has one valid base call in tests/sweep_base/<family>.py
(BASE_CALLS = {entry: zero-argument function returning the keyword dict}). From
it, cases() derives wrong ranks, wrong extents along each axis, wrong element
types, empty and huge sizes, non-finite and extreme values, bad indices, bad
in-place outputs (read-only, strided, misaligned, wrong type) and implausible
cancellation words, plus random combinations of two of them on demand.

A call must return a result of the base call's kind or raise a Python
exception; it must never write outside its in-place output (guard bytes on both
sides and between strided elements), never touch its inputs, and never change
its output when it refuses. An input given with the same values in another
layout (misaligned, Fortran order, strided) must give the base call's bytes,
outputs included. A refused in-place output or cancellation word is refused in
one line that names it. The child prints one line per case; a crash shows as
the child dying after "START i".

Two more passes share the child: "nonfinite" (NaN and infinities in every
float input, judged by what the result makes of them) and "overlap"
(self-overlapping in-place outputs, each to be refused).

Run as:  python malformed_sweep_runner.py FAMILY_FILE ENTRY SEED N_EXTRA FIRST_CASE [PASS]
"""
import ctypes
import importlib.util
import math
import os
import random
import re
import sys
import traceback
import warnings

import numpy as np

OUTPUT_NAMES = ("Z", "Q", "out")
# Cases that change only the layout of an input: the call must give the base
# call's bytes.
SAME_VALUES = (": misaligned", ": Fortran order", ": strided view")
# Texts of the binding library that the entries quote as they are; they do not
# name the argument.
LIBRARY_TEXTS = ("array is not writeable", "array has incorrect number of dimensions", "invalid axis")
GUARD = 64            # guard bytes on each side of an output
SENTINEL = 0xA5
HUGE = 2 ** 62        # an extent or count no machine can hold


_FAMILY_MODULES = {}


def load_base_calls(path, table="BASE_CALLS"):
    """The family file's table of calls: BASE_CALLS, or LONG_CALLS (long calls
    of its cancellable entries, optional)."""
    mod = _FAMILY_MODULES.get(path)
    if mod is None:
        name = "sweep_base_" + os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        _FAMILY_MODULES[path] = mod
    return dict(getattr(mod, table, {}))


def takes_cancel_flag(fn):
    first = (fn.__doc__ or "").split("\n", 1)[0]
    return "cancel_flag" in first


# ---------------------------------------------------------------------------
# In-place outputs live inside a larger byte buffer so that a stray write shows.

class GuardedOutput:
    """An output array placed in a sentinel-filled byte buffer. `layout` is
    'c' (contiguous), 'strided' (every other element along the last axis),
    'fortran', 'misaligned' (one byte off its natural alignment) or
    'readonly'."""

    def __init__(self, template, layout="c", dtype=None, strides=None):
        dtype = np.dtype(dtype or template.dtype)
        shape = template.shape
        item = dtype.itemsize
        n = int(np.prod(shape)) if len(shape) else 1
        step = 2 if layout == "strided" else 1
        span = max(n * step, 1) * item
        if strides is not None:  # given strides (non-negative): the span they reach
            span = max(span, sum((e - 1) * s for e, s in zip(shape, strides)) + item)
        off = GUARD + (1 if layout == "misaligned" else 0)
        self.raw = np.full(span + 2 * GUARD + 1, SENTINEL, np.uint8)
        if strides is not None:
            strides = tuple(strides)
        elif layout == "fortran":
            strides = tuple(item * int(np.prod(shape[:k])) for k in range(len(shape)))
        else:
            strides = []
            acc = item * step
            for ext in reversed(shape):
                strides.append(acc)
                acc *= max(ext, 1)
            strides = tuple(reversed(strides))
        self.array = np.ndarray(shape, dtype, buffer=self.raw, offset=off, strides=strides)
        self.array[...] = template.astype(dtype) if template.size else template.astype(dtype)
        self.mask = np.zeros(self.raw.shape, bool)
        if n:
            idx = np.indices(shape).reshape(len(shape), -1) if len(shape) else np.zeros((0, 1), int)
            starts = off + np.asarray(strides, np.int64) @ idx if len(shape) else np.array([off])
            for b in range(item):
                self.mask[starts + b] = True
        if layout == "readonly":
            self.array.flags.writeable = False
        self.before = self.raw.copy()

    def stray_writes(self):
        changed = self.raw != self.before
        return int(np.count_nonzero(changed & ~self.mask))

    def changed(self):
        return bool(np.any(self.raw != self.before))


# ---------------------------------------------------------------------------
# The table.

def _is_output_list(v):
    return isinstance(v, (list, tuple)) and len(v) > 0 and all(isinstance(x, np.ndarray) for x in v)


def _copy_arg(v):
    if isinstance(v, np.ndarray):
        return v.copy()
    if _is_output_list(v):
        return [x.copy() for x in v]
    return v


def _arrays(kw):
    return [k for k, v in kw.items() if isinstance(v, np.ndarray) and k not in OUTPUT_NAMES]


def _misaligned(a):
    """The same values in a view one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    b = np.ndarray(a.shape, a.dtype, buffer=raw, offset=1)
    b[...] = a
    assert a.dtype.alignment == 1 or not b.flags.aligned
    return b


def _resize(a, axis, new):
    if new <= a.shape[axis]:
        return np.take(a, np.arange(new), axis=axis)
    pad = [(0, 0)] * a.ndim
    pad[axis] = (0, new - a.shape[axis])
    return np.pad(a, pad, mode="edge") if a.shape[axis] else np.pad(a, pad)


def _huge_along(a, axis):
    """A zero-stride view of `a` whose extent along `axis` makes a copy of it
    impossible (about 2^58 bytes), while the view itself costs nothing."""
    others = int(np.prod([e for k, e in enumerate(a.shape) if k != axis])) or 1
    ext = max(2, HUGE // 16 // others)
    one = np.take(a, [0], axis=axis) if a.shape[axis] else np.zeros(a.shape[:axis] + (1,) + a.shape[axis + 1:],
                                                                       a.dtype)
    return np.broadcast_to(one, a.shape[:axis] + (ext,) + a.shape[axis + 1:])


def cases(base_kw, cancellable, seed=0, n_extra=0):
    """Returns a list of (description, mutate) where mutate(kw) edits a fresh
    copy of the base keywords in place (or returns a replacement dict)."""
    out = []

    def add(desc, f):
        out.append((desc, f))

    add("base call", lambda kw: None)
    for name in _arrays(base_kw):
        a = base_kw[name]
        # ranks
        add(f"{name}: rank + 1", lambda kw, n=name: kw.__setitem__(n, kw[n][..., None]))
        if a.ndim >= 1:
            add(f"{name}: rank - 1", lambda kw, n=name: kw.__setitem__(n, kw[n][0] if len(kw[n]) else kw[n].sum(0)))
        add(f"{name}: rank 0", lambda kw, n=name: kw.__setitem__(n, np.asarray(kw[n].ravel()[0] if kw[n].size
                                                                                else 0, kw[n].dtype)))
        # extents
        for ax in range(a.ndim):
            for new, what in ((0, "empty"), (a.shape[ax] - 1, "short"), (a.shape[ax] + 1, "long"),
                              (a.shape[ax] + 7, "longer")):
                if new < 0 or new == a.shape[ax]:
                    continue
                add(f"{name}: axis {ax} {what} ({new})",
                    lambda kw, n=name, ax=ax, new=new: kw.__setitem__(n, _resize(kw[n], ax, new)))
            add(f"{name}: axis {ax} huge (broadcast view)",
                lambda kw, n=name, ax=ax: kw.__setitem__(n, _huge_along(kw[n], ax)))
        # element types and non-arrays
        for dt in ("float32", "int32", "complex128", "float64", "int64", "bool", "object-str"):
            if dt == "object-str":
                add(f"{name}: strings", lambda kw, n=name: kw.__setitem__(n, np.full(kw[n].shape, "x", object)))
            elif np.dtype(dt) != a.dtype:
                add(f"{name}: as {dt}", lambda kw, n=name, dt=dt: kw.__setitem__(n, kw[n].astype(dt)))
        add(f"{name}: None", lambda kw, n=name: kw.__setitem__(n, None))
        add(f"{name}: a string", lambda kw, n=name: kw.__setitem__(n, "abc"))
        add(f"{name}: nested list", lambda kw, n=name: kw.__setitem__(n, kw[n].tolist()))
        if a.dtype.alignment > 1:
            add(f"{name}: misaligned", lambda kw, n=name: kw.__setitem__(n, _misaligned(kw[n])))
        add(f"{name}: Fortran order", lambda kw, n=name: kw.__setitem__(n, np.asfortranarray(kw[n])))
        add(f"{name}: strided view", lambda kw, n=name: kw.__setitem__(
            n, np.repeat(kw[n], 2, axis=-1)[..., ::2] if kw[n].ndim else kw[n]))
        # values
        if a.dtype.kind in "fc":
            for v, what in ((np.nan, "NaN"), (np.inf, "+inf"), (-np.inf, "-inf"), (1e308, "1e308"),
                            (-1e308, "-1e308"), (0.0, "zero"), (5e-324, "denormal")):
                add(f"{name}: all {what}", lambda kw, n=name, v=v: kw[n].fill(v))
                if a.size > 1:
                    add(f"{name}: one {what}", lambda kw, n=name, v=v: kw[n].flat.__setitem__(kw[n].size // 2, v))
            if a.dtype.kind == "c":
                add(f"{name}: imaginary NaN", lambda kw, n=name: kw[n].__iadd__(complex(0, np.nan)))
            add(f"{name}: negated", lambda kw, n=name: kw[n].__imul__(-1))
        elif a.dtype.kind in "iu":
            info, seen = np.iinfo(a.dtype), set()
            for v, what in ((-1, "-1"), (-2 ** 63, "int64 min"), (2 ** 63 - 1, "int64 max"), (2 ** 31, "2^31"),
                            (10 ** 6, "10^6"), (int(info.min), "type's min"), (int(info.max), "type's max")):
                if not info.min <= v <= info.max or v in seen:
                    continue
                seen.add(v)
                add(f"{name}: all {what}", lambda kw, n=name, v=v: kw[n].fill(v))
                if a.size > 1:
                    add(f"{name}: one {what}", lambda kw, n=name, v=v: kw[n].flat.__setitem__(kw[n].size // 2, v))
            if a.size:
                add(f"{name}: max + 1", lambda kw, n=name: kw[n].flat.__setitem__(0, kw[n].max() + 1))
                add(f"{name}: reversed", lambda kw, n=name: kw.__setitem__(n, kw[n][::-1].copy()))
                add(f"{name}: all equal", lambda kw, n=name: kw[n].fill(kw[n].flat[0]))

    # Inputs given as a sequence of arrays (tables per region): each item misaligned.
    for name in [k for k in base_kw if k not in OUTPUT_NAMES and _is_output_list(base_kw[k])]:
        for j, a in enumerate(base_kw[name]):
            if a.dtype.alignment > 1:
                add(f"{name}[{j}]: misaligned",
                    lambda kw, n=name, j=j: kw[n].__setitem__(j, _misaligned(kw[n][j])))

    for name, v in base_kw.items():
        # cancel_flag has its own table below: a value that could be a mapped
        # address is the caller's to get right, and is not probed here
        if isinstance(v, np.ndarray) or name in OUTPUT_NAMES or name == "cancel_flag":
            continue
        if isinstance(v, bool):
            subs = [(not v, "negated"), (1, "int 1"), (None, "None")]
        elif isinstance(v, (int, np.integer)):
            subs = [(-1, "-1"), (0, "0"), (2 ** 31, "2^31"), (2 ** 62, "2^62"), (2 ** 63 - 1, "int64 max"),
                    (-2 ** 63, "int64 min"), (2 ** 64, "2^64"), (1.5, "float"), (None, "None"), ("3", "str"),
                    (np.int32(v), "numpy int32")]
        elif isinstance(v, (float, np.floating)):
            subs = [(np.nan, "NaN"), (np.inf, "+inf"), (-np.inf, "-inf"), (0.0, "0"), (-0.0, "-0"), (-v, "negated"),
                    (1e308, "1e308"), (5e-324, "denormal"), (1j, "complex"), (None, "None"), (10 ** 400, "huge int")]
        elif isinstance(v, (complex, np.complexfloating)):
            subs = [(complex(np.nan, 0), "NaN"), (complex(0, np.inf), "j inf"), (complex(np.inf, -np.inf), "inf-jinf"),
                    (0j, "0"), (complex(v.real, -v.imag if v.imag else 1.0), "flipped imag"), (None, "None"),
                    ("1+1j", "str")]
        else:
            subs = [(None, "None")]
        for s, what in subs:
            add(f"{name}: {what}", lambda kw, n=name, s=s: kw.__setitem__(n, s))

    for name in [k for k in base_kw if k in OUTPUT_NAMES and isinstance(base_kw[k], np.ndarray)]:
        for layout in ("strided", "fortran", "misaligned", "readonly"):
            add(f"{name}: {layout} output", lambda kw, n=name, l=layout: kw.__setitem__(n, ("guard", l, None)))
        for dt in ("complex64", "float64", "int64"):
            add(f"{name}: {dt} output", lambda kw, n=name, dt=dt: kw.__setitem__(n, ("guard", "c", dt)))
        add(f"{name}: rank + 1 output", lambda kw, n=name: kw.__setitem__(n, kw[n][..., None]))
        add(f"{name}: list output", lambda kw, n=name: kw.__setitem__(n, kw[n].tolist()))
        add(f"{name}: None output", lambda kw, n=name: kw.__setitem__(n, None))
        add(f"{name}: short output", lambda kw, n=name: kw.__setitem__(n, ("guard", "c", None, -1)))

    # An output given as a sequence of arrays (the far fills' three fold
    # targets): each item gets the bad layouts and types on its own.
    for name in [k for k in base_kw if k in OUTPUT_NAMES and _is_output_list(base_kw[k])]:
        for j in range(len(base_kw[name])):
            for layout in ("strided", "fortran", "misaligned", "readonly"):
                add(f"{name}[{j}]: {layout} output",
                    lambda kw, n=name, j=j, l=layout: kw[n].__setitem__(j, ("guard", l, None)))
            for dt in ("complex64", "float64"):
                add(f"{name}[{j}]: {dt} output", lambda kw, n=name, j=j, dt=dt: kw[n].__setitem__(j, ("guard", "c", dt)))
            add(f"{name}[{j}]: short output", lambda kw, n=name, j=j: kw[n].__setitem__(j, ("guard", "c", None, -1)))
            add(f"{name}[{j}]: rank + 1 output", lambda kw, n=name, j=j: kw[n].__setitem__(j, kw[n][j][..., None]))
            add(f"{name}[{j}]: None item", lambda kw, n=name, j=j: kw[n].__setitem__(j, None))
        add(f"{name}: one item fewer", lambda kw, n=name: kw.__setitem__(n, kw[n][:-1]))
        add(f"{name}: one item more", lambda kw, n=name: kw.__setitem__(n, kw[n] + [kw[n][0].copy()]))
        add(f"{name}: as a tuple", lambda kw, n=name: kw.__setitem__(n, tuple(kw[n])))
        add(f"{name}: one array", lambda kw, n=name: kw.__setitem__(n, kw[n][0]))
        add(f"{name}: None output", lambda kw, n=name: kw.__setitem__(n, None))

    if cancellable:
        for v, what in ((-1, "-1"), (1, "1"), (3, "3"), (4, "4"), (65532, "65532"), (65538, "unaligned"),
                        (2 ** 47, "2^47"), (2 ** 47 + 4, "2^47 + 4"), (2 ** 63, "2^63"), (2 ** 64 - 4, "2^64 - 4"),
                        (2 ** 64, "2^64"), (1.0, "float"), ("word0", "live word 0"), ("word1", "live word set"),
                        ("word_unaligned", "unaligned live word"), ("ctypes", "ctypes object")):
            add(f"cancel_flag: {what}", lambda kw, v=v: kw.__setitem__("cancel_flag", v))

    singles = list(out[1:])
    rng = random.Random(seed)
    i = 0
    while i < n_extra and len({d.split(":")[0] for d, _ in singles}) > 1:
        (d1, f1), (d2, f2) = rng.sample(singles, 2)
        if d1.split(":")[0] == d2.split(":")[0]:
            continue  # two changes of one argument mostly undo each other
        add(f"combo {i}: {d1} + {d2}", lambda kw, f1=f1, f2=f2: (f1(kw), f2(kw)))
        i += 1
    return out


# ---------------------------------------------------------------------------
# The non-finite pass: NaN, +inf and -inf in every float or complex input, each
# array filled and set one element at a time, each scalar replaced. A case must
# be refused with a ValueError naming the input, or give a result that is not
# finite somewhere (and no convergence flag True over a non-finite value),
# unless NONFINITE_EXCEPTIONS lists it.

NONFINITE = ((np.nan, "NaN"), (np.inf, "+inf"), (-np.inf, "-inf"))

# Entries that vouch for their values: (index of the values in the result
# tuple, index of the flag). A True flag over a value that is not finite is a
# failure reported as success.
CONVERGENCE_FLAGS = {
    "below_six_integrals_batch": (0, 3),
    "transmitted_six_integrals_batch": (0, 3),
    "contour_engine_sommerfeld_identity": (0, 3),
    "contour_engine_synth6": (0, 3),
}


def _element_positions(shape):
    """The elements set one at a time: every one of a small array, else a
    diagonal walk that meets every index of every axis (each coordinate
    column, each row, each table axis)."""
    n = int(np.prod(shape)) if len(shape) else 1
    if n <= 1:
        return []
    if n <= 8:
        return list(np.ndindex(*shape))
    return sorted({tuple(i % e for e in shape) for i in range(max(shape))})


def _where(pos):
    return "[" + ", ".join(str(int(i)) for i in pos) + "]"


# Interpolation tables: which entries a lookup reads depends on where the
# call's points fall (a 4-point stencil per axis), so their cases are whole
# tables only.
TABLES = ("reg_vals", "grid_vals")


def nonfinite_cases(base_kw, entry=""):
    out = [("base call", lambda kw: None)]

    def add(desc, f):
        out.append((desc, f))

    def set_at(a, pos, v):
        a[pos] = v

    for name, a in base_kw.items():
        if name in OUTPUT_NAMES or name == "cancel_flag":
            continue
        if isinstance(a, np.ndarray) and a.dtype.kind in "fc":
            for v, what in NONFINITE:
                add(f"{name}: all {what}", lambda kw, n=name, v=v: kw[n].fill(v))
                for pos in _element_positions(a.shape) if name not in TABLES else ():
                    add(f"{name}{_where(pos)}: {what}", lambda kw, n=name, p=pos, v=v: set_at(kw[n], p, v))
            if a.dtype.kind == "c":
                add(f"{name}: all imaginary NaN", lambda kw, n=name: kw[n].__iadd__(complex(0, np.nan)))
        elif _is_output_list(a) and all(x.dtype.kind in "fc" for x in a):
            # a sequence of tables (one per region): all of them, then each
            for v, what in NONFINITE:
                add(f"{name}: all {what}", lambda kw, n=name, v=v: [x.fill(v) for x in kw[n]])
                for j, x in enumerate(a):
                    add(f"{name}[{j}]: all {what}", lambda kw, n=name, j=j, v=v: kw[n][j].fill(v))
                    for pos in _element_positions(x.shape) if name not in TABLES else ():
                        add(f"{name}[{j}]{_where(pos)}: {what}",
                            lambda kw, n=name, j=j, p=pos, v=v: set_at(kw[n][j], p, v))
        elif isinstance(a, (float, np.floating)):
            for v, what in NONFINITE:
                add(f"{name}: {what}", lambda kw, n=name, v=v: kw.__setitem__(n, v))
        elif isinstance(a, (complex, np.complexfloating)):
            for v, what in NONFINITE:
                add(f"{name}: {what}", lambda kw, n=name, v=v: kw.__setitem__(n, complex(v, 0.0)))
            add(f"{name}: imaginary NaN", lambda kw, n=name: kw.__setitem__(n, complex(kw[n].real, np.nan)))
    for pattern, extra in DEGENERATE_CASES:
        if re.fullmatch(pattern, entry):
            out += [(desc, mutate) for desc, mutate, _ in extra]
    return out


def _float_values(x, found):
    if isinstance(x, (tuple, list)):
        for y in x:
            _float_values(y, found)
    elif isinstance(x, np.ndarray):
        if x.dtype.kind in "fc":
            found.append(x)
    elif isinstance(x, (float, complex, np.floating, np.complexfloating)):
        found.append(np.asarray(x))
    return found


def _all_finite(r, kw):
    """Whether every float value the call left is finite: its result and its
    in-place outputs."""
    found = _float_values(r, [])
    for name in OUTPUT_NAMES:
        if name in kw:
            _float_values(kw[name], found)
    return all(np.isfinite(v).all() for v in found)


def _flag_problems(entry, r):
    if entry not in CONVERGENCE_FLAGS or not isinstance(r, tuple):
        return []
    iv, iflag = CONVERGENCE_FLAGS[entry]
    vals, flags = np.asarray(r[iv]), np.asarray(r[iflag], bool)
    if flags.ndim == 0:
        bad = bool(flags) and not np.isfinite(vals).all()
        n = int(bad)
    else:
        finite = np.isfinite(vals.reshape(len(flags), -1)).all(axis=1)
        n = int(np.count_nonzero(flags & ~finite))
    return [f"converged True over {n} non-finite value row(s)"] if n else []


def _outputs(kw):
    return [kw[name] for name in OUTPUT_NAMES if name in kw]


def _difference(r, base):
    """How a finite result (with the outputs it wrote) stands to the base
    call's, for the report."""
    a = np.concatenate([np.ravel(v).astype(complex) for v in _float_values(r, [])] or [np.zeros(0)])
    b = np.concatenate([np.ravel(v).astype(complex) for v in _float_values(base, [])] or [np.zeros(0)])
    if a.shape != b.shape:
        return "finite"
    if np.array_equal(a, b):
        return "finite, the base call's bytes"
    scale = max(np.abs(b).max(initial=0.0), 1e-300)
    return f"finite, up to {np.abs(a - b).max() / scale:.3g} (relative to the largest) off the base call's"


def _names_arg(arg, text):
    return re.search(rf"(?<![A-Za-z0-9_]){re.escape(arg)}(?![A-Za-z0-9_])", text) is not None


# Non-finite inputs that need not be refused nor reach the result, each with
# its reason. A row is (entries, argument, values, allowed, reason): entries
# and argument are regular expressions matched in full against the entry's
# name and the case's argument ("eps", "tier_ratio[0]", "reg_dr[4]");
# values a subset of NaN, +inf, -inf; allowed is "finite" (the answer may be
# finite), "zero" (the answer is the limit 0: every value of the result, the
# first member of a result tuple, is 0) or (exception type, regular expression
# of its text) for a refusal that comes from the entry's own documented check
# before any value rule.
B_SPLINE_Z = r"assemble_Z_bspline.*|assemble_Z_enrich|bspline_assemble_offedge_block.*"
WINDOWED = r"assemble_Z_bspline(_weighted)?_windowed(_cplx_eps)?"
TIERED = r"seg_seg_full_moments_bspline(_cplx)?_tiered"
ABOVE_GRID = r"remainder_field_proj_batch|sommerfeld_remainder_bspline_Q"
ANY = ("NaN", "+inf", "-inf")
# Physical limits: the input's infinite value is a configuration whose answer
# is finite, and the formulas reach it by plain arithmetic.
PHYSICAL_LIMITS = (
    (B_SPLINE_Z, r"eps_?", ("+inf", "-inf"), "finite",
     "an infinite permittivity: the charge term 1/(j omega eps) vanishes and Z keeps its A term"),
    (r"somm_six_integrals_batch", r"eps_t", ("+inf",), "zero",
     "a perfectly conducting ground: the integrands' d1 and d2 vanish, and with them the six integrals"),
    (r"below_six_integrals_batch|contour_engine_sommerfeld_identity|contour_engine_synth6", r"h", ("+inf",),
     "zero", "a node infinitely far from the interface: every integrand carries exp(-gamma h), which is 0"),
    (r"transmitted_six_integrals_batch|transmitted_integrand_six", r"z", ("+inf",), "zero",
     "the point above the interface infinitely high: the integrands carry exp(-z g_p), which is 0"),
    (r"transmitted_six_integrals_batch|transmitted_integrand_six", r"zp", ("+inf", "-inf"), "zero",
     "the point below the interface infinitely deep (only |zp| enters): exp(-|zp| g_m) is 0"),
    (r"bspline_j_static_far", r"a", ("+inf", "-inf"), "zero",
     "the far series of two segments infinitely thick: every term carries a power of 1/R, which is 0 (this "
     "entry is the series alone; the entry that picks between series and closed form refuses the radius)"),
    (r"razor_assemble_t1(_weighted)?", r"h_[ab](\[\d+\])?", ("+inf", "-inf"), "finite",
     "a wing of unbounded length: its shapes tau/h and 1 - tau/h enter only through 1/h, whose limit 0 leaves "
     "them flat; the caller's moments M0 and M1 carry the rest"),
)
# Inputs that the base call does not read.
NOT_READ = (
    (WINDOWED, r"polys\[0, 0, \d\]", ANY, "finite",
     "wing 0 of basis 0 lies on segment 0, outside the observer window [i0, i1) = [1, 4): a wing outside the "
     "window is skipped, its polynomial not read"),
    (WINDOWED, r"tangents\[0, \d\]", ANY, "finite",
     "segment 0 lies outside both windows ([1, 4) and [2, 6)): its tangent is not read"),
    (TIERED, r"tier_[tw]\[[012]\]", ANY, "finite",
     "the nodes and weights of tier 0, which no pair selects (every pair's distance ratio is above the second "
     "threshold)"),
    (TIERED, r"tier_ratio\[0\]", ("-inf",), "finite",
     "the first threshold is compared with nothing but the second (it only has to be below it)"),
    (r"razor_seg_moments(_cplx)?", r"a_ek\[2\]", ANY, "finite",
     "segment 2's label (1) matches no observer's: it is in no extended-kernel pair, and its a_ek is not read"),
    (r"sinusoidal_galerkin_far_fill_ek", r"src_a\[2\]", ANY, "finite",
     "source 2's label (1) matches no test segment's: it is in no extended-kernel pair, and its src_a is "
     "not read"),
    (r"razor_assemble_t1(_weighted)?", r"M0\[\d+, [02]\]", ANY, "finite",
     "columns 0 and 2 of M0 belong to rising wings only (wing a of basis 0, wing b of basis 1): a rising wing "
     "reads M1 alone"),
    (r"razor_assemble_t1_weighted", r"coefficient", ANY + ("imaginary NaN",), "finite",
     "window_kind 0 (the Fresnel window) does not read the coefficient of kind 1"),
    (ABOVE_GRID, r"reg_(r0|dr|th0|dth|vals)\[[0245]\]", ANY, "finite",
     "no pair of the base call falls in regions 0, 2, 4 or 5: their lattices and tables are not read"),
    (r"remainder_field_proj_batch_below", r"reg_(r0|dr|th0|dth|vals)\[([0-5]|8|9|1[01])\]", ANY, "finite",
     "every pair of the base call falls in region 6 or 7: the other regions' lattices and tables are not read"),
)
# A refusal by the entry's own documented check, which comes first.
OWN_CHECKS = (
    (TIERED, r"tier_ratio(\[\d\])?", ANY,
     ("RuntimeError", r"^pair-order ladder: ratio thresholds must strictly ascend$"),
     "the ladder refuses thresholds that do not strictly ascend, and a NaN on either side of the comparison"),
)
# Each row with the outcome it counts as.
NONFINITE_EXCEPTIONS = tuple([("physical limit", row) for row in PHYSICAL_LIMITS] +
                             [("not read", row) for row in NOT_READ] +
                             [("own check", row) for row in OWN_CHECKS])


# Finite inputs at an edge whose answer the rules fix: (entries, [(case,
# mutate, check)]), check(result or exception, kw, base, fn) -> problems, with
# base the base call's (result, outputs) and fn the entry.
def _zero_columns(cols, what):
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); a zero-length source is a finite limit"]
        bad = [f"{name}[{j}]" for name in ("out",) for j, a in enumerate(kw[name])
               if not np.array_equal(np.asarray(a)[:, cols], np.zeros_like(np.asarray(a)[:, cols]))]
        return [f"{what} of {', '.join(bad)} not 0 (a zero-length source carries no current): "
                + "; ".join(np.array2string(np.asarray(a)[:, cols], precision=3).replace("\n", "")
                            for a in kw["out"])] if bad else []
    return check


def _refused_naming(arg):
    def check(got, kw, base, fn):
        if isinstance(got, ValueError) and _names_arg(arg, str(got)):
            return []
        what = f"{type(got).__name__}: {got}" if isinstance(got, Exception) else "accepted"
        return [f"{what} (a ValueError naming {arg} is the refusal)"]
    return check


def _tiny_columns(cols, bound, what):
    """A source far shorter than any length of the call: its columns finite and
    within `bound` of 0 (they vanish with the length), every other column the
    base call's bytes."""
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); a short source is a finite limit"]
        problems = []
        for j, (a, b) in enumerate(zip(kw["out"], base[1][0])):
            a, b = np.asarray(a), np.asarray(b)
            if not np.all(np.isfinite(a[:, cols])) or np.abs(a[:, cols]).max(initial=0.0) > bound:
                problems.append(f"{what} of out[{j}] not within {bound:g} of 0: "
                                + np.array2string(a[:, cols], precision=3).replace("\n", ""))
            rest = np.ones(a.shape[1], bool)
            rest[cols] = False
            if not np.array_equal(a[:, rest], b[:, rest]):
                problems.append(f"the other columns of out[{j}] are not the base call's bytes")
        return problems
    return check


def _mirrored_table(got, kw, base, fn):
    """A negative length is the edge run backwards: each moment is the
    integral over the reversed segments, (-1)^(p+q) times the base call's,
    bit for bit (the formulas are odd or even in the lengths term by term)."""
    if isinstance(got, Exception):
        return [f"refused ({type(got).__name__}: {got}); the moments of a reversed edge are finite"]
    want = np.asarray(base[0])
    nm = want.shape[0]
    sign = (-1.0) ** np.add.outer(np.arange(nm), np.arange(nm))
    want = want * sign.reshape(sign.shape + (1,) * (want.ndim - 2))
    if not np.array_equal(np.asarray(got), want):
        return [f"not (-1)^(p+q) times the base call's moments: up to "
                f"{np.abs(np.asarray(got) - want).max():.3g} off (largest {np.abs(want).max():.3g})"]
    return []


def _reversed_segments(got, kw, base, fn):
    """Both segments given from their far ends: the integral from beta to alpha
    and from B to A, with u - beta and v - B as the local coordinates, is
    (-1)^(p+q) times the forward integral over the mirrored segments
    [-beta, -alpha] and [-B, -A]. An overlapping pair takes the closed form,
    accurate to a few 1e-14."""
    if isinstance(got, Exception):
        return [f"refused ({type(got).__name__}: {got}); reversed segments have a finite moment"]
    want = (-1.0) ** (kw["p"] + kw["q"]) * fn(kw["p"], kw["q"], -kw["alpha"], -kw["beta"], -kw["A"], -kw["B"],
                                              kw["a"])
    if not abs(got - want) <= 1e-12 * abs(want):
        return [f"{got!r} where the reversed integral is {want!r}"]
    return []


def _reverse_overlapping(kw):
    """Both segments from their far ends, overlapping: signed lengths gave a
    ratio below 0 and the divergent far series."""
    kw.update(alpha=1.0, beta=0.0, A=1.2, B=0.2)


def _all_zero(why):
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); {why}"]
        values = got[0] if isinstance(got, tuple) else got
        return [] if all(not np.any(v) for v in _float_values(values, [])) else [f"not all 0 ({why})"]
    return check


def _no_nan(why):
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); {why}"]
        n = sum(int(np.isnan(v).sum()) for v in _float_values(got, []))
        return [f"{n} NaN values ({why})"] if n else []
    return check


def _finite(why):
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); {why}"]
        return [] if _all_finite(got, kw) else [f"a value is not finite ({why})"]
    return check


def _limit_at(arg, value, rtol):
    """The values (first member of the result tuple) within rtol of the call
    with `arg` = value, the flags equal: a limit that value already reaches."""
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); its limit is the call at {arg} = {value!r}"]
        want = fn(**dict(kw, **{arg: value}))
        a, b = np.asarray(got[0]), np.asarray(want[0])
        problems = [] if np.all(np.isfinite(a)) else ["a value is not finite"]
        off = np.abs(a - b).max(initial=0.0) / max(np.abs(b).max(initial=0.0), 1e-300)
        if not off <= rtol:
            problems.append(f"{off:.3g} (relative to the largest) off the call at {arg} = {value!r}")
        if any(not np.array_equal(x, y) for x, y in zip(got[3:5], want[3:5])):
            problems.append(f"flags differ from the call at {arg} = {value!r}")
        return problems
    return check


SEGMENT_ENDS = ("seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j")
OFFEDGE_ENDS = ("segl_I", "segr_I", "segl_J", "segr_J")
ENRICH_ENDS = ("seg_l", "seg_r")


def _plane_at_x(x, names=SEGMENT_ENDS):
    def mutate(kw):
        for name in names:
            kw[name][:, 0] = x
    return mutate


def _as_plane_at_origin(names=SEGMENT_ENDS):
    """The segments in the plane x = const far out: the values depend on
    coordinate differences only, so they are those of the plane x = 0 bit for
    bit (every difference is exact)."""
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); a model far from the origin has finite values"]
        at_origin = dict(kw)
        for name in names:
            at_origin[name] = kw[name].copy()
            at_origin[name][:, 0] = 0.0
        got_v, want_v = _float_values(got, []), _float_values(fn(**at_origin), [])
        if all(np.array_equal(a, b) for a, b in zip(got_v, want_v)):
            return []
        a, b = (np.concatenate([np.ravel(v).astype(complex) for v in vs]) for vs in (got_v, want_v))
        return [f"not the values of the same model at the origin: up to "
                f"{np.nanmax(np.abs(a - b)) / np.abs(b).max():.3g} (relative) off, {int(np.isnan(a).sum())} NaN"]
    return check


GEOMETRY = ("alpha", "beta", "A", "B", "a")


def _scaled(k):
    def mutate(kw):
        for name in GEOMETRY:
            kw[name] = math.ldexp(kw[name], k)
    return mutate


def _scales_with_the_geometry(k, rtol):
    """The geometry scaled by 2^k: a moment of degree p + q + 1 is the base
    call's times 2^(k (p+q+1)), to the roundings of another evaluation of the
    same form (the closed forms' corner cancellation, the series' roundings)."""
    def check(got, kw, base, fn):
        if isinstance(got, Exception):
            return [f"refused ({type(got).__name__}: {got}); a scaled geometry has a finite moment"]
        want = math.ldexp(base[0], k * (kw["p"] + kw["q"] + 1))
        if not (math.isfinite(got) and abs(got - want) <= rtol * abs(want)):
            return [f"{got!r} where the base call scaled gives {want!r}"]
        return []
    return check


def _long_self_pair(kw):
    kw.update(alpha=0.0, beta=1e200, A=0.0, B=1e200)


def _set(name, pos, v):
    """Sets a scalar, a whole array (pos None) or one element of it."""
    def mutate(kw):
        if pos is not None:
            kw[name][pos] = v
        elif isinstance(kw[name], np.ndarray):
            kw[name].fill(v)
        else:
            kw[name] = v
    return mutate


DEGENERATE_CASES = (
    # The base geometry has its test points in the plane through source 0
    # normal to it, where the sinusoidal terms of a zero-length source are 0/0.
    (r"sinusoidal_galerkin_far_fill.*", [
        ("src_hh: all zero (every source of length 0)", _set("src_hh", None, 0.0),
         _zero_columns(slice(None), "every column")),
        ("src_hh[0]: zero (source 0 of length 0)", _set("src_hh", 0, 0.0), _zero_columns(slice(0, 1), "column 0")),
    ]),
    # Shorter than about 1e-162 the cosine route's sign test d1 d2 underflowed
    # beside the source's own plane and read 0/0; the columns vanish with the
    # length instead.
    (r"sinusoidal_galerkin_far_fill.*", [
        ("src_hh[0]: 5e-324 (source 0 of the shortest length)", _set("src_hh", 0, 5e-324),
         _tiny_columns(slice(0, 1), 1e-300, "column 0")),
        ("src_hh[0]: 1e-200", _set("src_hh", 0, 1e-200), _tiny_columns(slice(0, 1), 1e-190, "column 0")),
    ]),
    # The air's wavenumber is a real positive number.
    (r"somm_six_integrals_batch", [
        ("k2: negative (-2 pi)", _set("k2", None, -2 * np.pi), _refused_naming("k2")),
        ("k2: zero", _set("k2", None, 0.0), _refused_naming("k2")),
        # Below the rounding floor no stop test passes; the lock is held.
        ("rtol: 1e-300 (below the rounding floor)", _set("rtol", None, 1e-300), _refused_naming("rtol")),
    ]),
    (r"below_six_integrals_batch|transmitted_six_integrals_batch", [
        ("k_p: negative", _set("k_p", None, -6.0), _refused_naming("k_p")),
        ("k_p: zero", _set("k_p", None, 0.0), _refused_naming("k_p")),
        # The smallest positive one: its integrals differ from k_p = 1e-300's by
        # about 1e-300 relative, none of it visible.
        ("k_p: 5e-324 (the smallest positive)", _set("k_p", None, 5e-324), _limit_at("k_p", 1e-300, 1e-15)),
    ]),
    # A negative length or reversed limits run the integrals backwards.
    (r"seg_seg_static_moments_bspline_uniform.*", [
        ("h: negative (the edge run backwards)", lambda kw: kw.__setitem__("h", -kw["h"]), _mirrored_table),
        ("h: 5e-324 (the shortest length)", _set("h", None, 5e-324),
         _all_zero("the moments vanish like h^(p+q+2), far below the smallest double")),
        ("h: 1e308 (the longest length)", _set("h", None, 1e308),
         _no_nan("the moments grow like h^(p+q+1): past the double range inf, never NaN")),
    ]),
    (r"seg_seg_static_moments_bspline_uniform_ek.*", [
        ("a_ek: 5e-324 (the thinnest correction)", _set("a_ek", None, 5e-324),
         _finite("the correction vanishes with its radius")),
    ]),
    # A model far from the origin: its moments are those at the origin.
    (r"seg_seg_full_moments_bspline(_cplx|_tiered|_cplx_tiered|_swept|_ek|_swept_ek)?", [
        ("seg_l_i, seg_r_i, seg_l_j, seg_r_j: all in the plane x = 1e150", _plane_at_x(1e150),
         _as_plane_at_origin()),
    ]),
    (r"bspline_assemble_offedge_block.*", [
        ("segl_I, segr_I, segl_J, segr_J: all in the plane x = 1e150", _plane_at_x(1e150, OFFEDGE_ENDS),
         _as_plane_at_origin(OFFEDGE_ENDS)),
    ]),
    (r"assemble_Z_enrich", [
        ("seg_l, seg_r: all in the plane x = -1e200", _plane_at_x(-1e200, ENRICH_ENDS),
         _as_plane_at_origin(ENRICH_ENDS)),
    ]),
    # Lengths and radii past the range the forms hold as written: the moments
    # scale with the geometry, and overflow (the segment with itself 1e200
    # long) to inf, never NaN.
    (r"bspline_j_static_moment|bspline_d_ek_moment|bspline_j_static_far", [
        ("alpha, beta, A, B, a: scaled by 2^250", _scaled(250), _scales_with_the_geometry(250, 1e-12)),
        ("alpha, beta, A, B: the segment with itself, 1e200 long", _long_self_pair,
         _no_nan("the moment of degree p + q + 1 overflows: inf")),
    ]),
    (r"bspline_j_static_moment|bspline_d_ek_moment", [
        ("alpha, beta, A, B: both segments reversed, overlapping", _reverse_overlapping, _reversed_segments),
    ]),
)


def _exceptions_for(entry, desc):
    arg, _, what = desc.partition(": ")
    what = what.replace("all ", "", 1)
    for group, (entries, name, values, allowed, reason) in NONFINITE_EXCEPTIONS:
        if re.fullmatch(entries, entry) and re.fullmatch(name, arg) and what in values:
            yield allowed, reason, group


def nonfinite_judge(entry, base_result, fn=None):
    degenerate = {desc: check for pattern, extra in DEGENERATE_CASES if re.fullmatch(pattern, entry)
                  for desc, _, check in extra}

    def judge(desc, got, kw):
        if desc in degenerate:
            problems = degenerate[desc](got, kw, base_result, fn)
            return ("degenerate: failed" if problems else "degenerate: as the rule says"), problems
        if desc == "base call":
            if isinstance(got, Exception):
                return "base", [f"the base call raised {type(got).__name__}: {got}"]
            return "base", [] if _all_finite(got, kw) else ["the base call's result is not finite"]
        arg = desc.split(":", 1)[0].split("[", 1)[0]
        allowed = list(_exceptions_for(entry, desc))
        if isinstance(got, Exception):
            text = str(got)
            if isinstance(got, ValueError) and _names_arg(arg, text) and "\n" not in text:
                return "refused", []
            for kind, reason, group in allowed:
                if isinstance(kind, tuple) and type(got).__name__ == kind[0] and re.search(kind[1], text):
                    return group, []
            return "wrong refusal", [f"refused with {type(got).__name__}: {text[:300]} "
                                     f"(a ValueError naming {arg} is the refusal)"]
        problems = _flag_problems(entry, got)
        if not _all_finite(got, kw):
            return "not finite", problems
        values = got[0] if isinstance(got, tuple) else got
        for kind, _, group in allowed:
            if kind == "finite" or (kind == "zero" and all(not np.any(v) for v in _float_values(values, []))):
                return group, problems
        return "finite", problems + [f"a finite answer from a non-finite input "
                                     f"({_difference((got, _outputs(kw)), base_result)})"]
    return judge


# ---------------------------------------------------------------------------
# The self-overlap pass: every in-place output given as a view whose elements
# overlap (stride 0 along an axis of extent above 1; a row stride so short that
# two index pairs meet). Several threads would write one element: each must be
# refused with a ValueError naming the output, before anything is written. An
# output that must be C-contiguous may instead meet that rule's refusal (a
# self-overlapping view never is C-contiguous), named the same way.

def _overlapping_strides(shape, item):
    """(description, strides) of the overlapping layouts of an output of
    `shape`."""
    found = []
    for ax, ext in enumerate(shape):
        if ext > 1:
            st = [item] * len(shape)
            acc = item
            for k in reversed(range(len(shape))):
                st[k] = acc
                acc *= max(shape[k], 1)
            st[ax] = 0
            found.append((f"stride 0 along axis {ax}", tuple(st)))
    if len(shape) == 2 and shape[0] > 1 and shape[1] > 1:
        # row r + 1 starts at element (r, n - 1): (0, n - 1) meets (1, 0)
        found.append(("a row stride one element short of a row",
                      ((shape[1] - 1) * item, item)))
        if shape[1] > 2:
            found.append(("a row stride of one element", (item, item)))
    return found


def overlap_cases(base_kw):
    out = []
    for name in [k for k in OUTPUT_NAMES if k in base_kw]:
        v = base_kw[name]
        if isinstance(v, np.ndarray):
            for what, st in _overlapping_strides(v.shape, v.itemsize):
                out.append((f"{name}: {what}",
                            lambda kw, n=name, st=st: kw.__setitem__(n, ("overlap", lambda t: st))))
        elif _is_output_list(v):
            for j, x in enumerate(v):
                for what, st in _overlapping_strides(x.shape, x.itemsize):
                    out.append((f"{name}[{j}]: {what}",
                                lambda kw, n=name, j=j, st=st: kw[n].__setitem__(j, ("overlap", lambda t: st))))
    return out


CONTIGUITY_RULES = (r"C-contiguous",)


def overlap_judge(desc, got, kw):
    arg = desc.split(":", 1)[0].split("[", 1)[0]
    if not isinstance(got, Exception):
        return "accepted", [f"a self-overlapping {arg} was accepted and written"]
    text = str(got)
    if not _names_arg(arg, text) or "\n" in text:
        return "wrong refusal", [f"refused without naming {arg} in one line ({type(got).__name__}: {text[:300]})"]
    if isinstance(got, ValueError):
        return "refused", []
    if arg in ("Q", "out") and any(re.search(t, text) for t in CONTIGUITY_RULES):
        return "refused (contiguity)", []
    return "wrong refusal", [f"refused with {type(got).__name__}: {text[:300]} "
                             f"(a ValueError naming {arg} is the refusal)"]


# ---------------------------------------------------------------------------
# The child.

_WORDS = {}


def _word(kind):
    if kind not in _WORDS:
        buf = (ctypes.c_int32 * 4)()
        buf[0] = 0
        buf[1] = 1
        _WORDS[kind] = buf
    buf = _WORDS[kind]
    base = ctypes.addressof(buf)
    if kind == "ctypes":  # the word itself where its address belongs
        return ctypes.c_int32(0)
    return {"word0": base, "word1": base + 4, "word_unaligned": base + 2}[kind]


def _kind(r):
    if isinstance(r, tuple):
        return ("tuple",) + tuple(_kind(x) for x in r)
    if isinstance(r, np.ndarray):
        return ("ndarray", r.dtype.str)
    return (type(r).__name__,)


def _bytes_of(r):
    """The result's bytes, for results that must equal another call's."""
    if isinstance(r, tuple):
        return tuple(_bytes_of(x) for x in r)
    if isinstance(r, np.ndarray):
        return (r.dtype.str, r.shape, r.tobytes())
    if isinstance(r, (float, complex, int, bool, np.generic)):
        return (type(r).__name__, np.asarray(r).tobytes())
    return (type(r).__name__, repr(r))


def snapshot(r, kw):
    """What a call left behind: its result and the contents of its outputs."""
    outs = {}
    for name in OUTPUT_NAMES:
        v = kw.get(name)
        if isinstance(v, np.ndarray):
            outs[name] = _bytes_of(v)
        elif _is_output_list(v):
            outs[name] = tuple(_bytes_of(x) for x in v)
    return _bytes_of(r), outs


def _refusal_problems(desc, outcome, e):
    """A refused output or cancellation word: one line that names it."""
    if desc.startswith("combo"):
        return []
    arg = desc.split(":", 1)[0].split("[", 1)[0]
    if arg not in OUTPUT_NAMES + ("cancel_flag",) or outcome == "AcceleratorAborted":
        return []
    text = str(e)
    problems = []
    n_lines = text.count("\n") + 1
    if n_lines > 1:
        problems.append(f"{arg} refused in {n_lines} lines ({outcome}: {text[:200]!r}...)")
    elif not text.startswith(LIBRARY_TEXTS) and not re.search(rf"\b{arg}\b", text):
        problems.append(f"{arg} refused without naming it ({outcome}: {text})")
    if desc == "cancel_flag: ctypes object" and (outcome != "TypeError" or "ctypes.addressof(" not in text):
        problems.append(f"a ctypes word refused without the way to pass it ({outcome}: {text})")
    return problems


def run_case(fn, base_kw, desc, mutate, base_kind, base_snapshot=None, judge=None):
    """Runs one case. `judge`(desc, result or exception, kw) -> (outcome,
    problems) replaces the sweep's own verdict on what the call returned or
    raised; the checks of the outputs' guard bytes and of the inputs hold in
    every pass."""
    kw = {k: _copy_arg(v) for k, v in base_kw.items()}
    mutate(kw)
    guards = {}

    def guarded(v, template):
        if isinstance(v, tuple) and v and v[0] == "overlap":
            return GuardedOutput(template, "c", None, v[1](template))
        if isinstance(v, tuple) and v and v[0] == "guard":
            if len(v) == 4:  # a short output: one row/element fewer along axis 0
                template = template[:-1] if template.shape and template.shape[0] else template
            return GuardedOutput(template, v[1], v[2])
        if isinstance(v, np.ndarray) and v.dtype == template.dtype and v.flags.writeable:
            return GuardedOutput(v, "c")
        return None

    for name in OUTPUT_NAMES:
        v = kw.get(name)
        if name not in base_kw:
            continue
        if _is_output_list(base_kw[name]) and isinstance(v, (list, tuple)):
            items = list(v)
            for j, x in enumerate(items):
                g = guarded(x, base_kw[name][min(j, len(base_kw[name]) - 1)])
                if g is not None:
                    guards[f"{name}[{j}]"] = g
                    items[j] = g.array
            kw[name] = type(v)(items)
            continue
        if not isinstance(base_kw[name], np.ndarray):
            continue
        g = guarded(v, base_kw[name])
        if g is not None:
            guards[name] = g
            kw[name] = g.array
    if isinstance(kw.get("cancel_flag"), str):
        kw["cancel_flag"] = _word(kw["cancel_flag"])
    inputs = {k: (v, v.tobytes()) for k, v in kw.items()
              if isinstance(v, np.ndarray) and k not in OUTPUT_NAMES and v.dtype != object and v.flags.writeable}
    problems = []
    outcome = "ok"
    if judge is not None:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got = fn(**kw)
        except Exception as e:  # noqa: BLE001  (the judge tells which refusals pass)
            got = e
            if not isinstance(e, SystemError):
                for name, g in guards.items():
                    if g.changed():
                        problems.append(f"refused ({type(e).__name__}: {e}) but {name} changed")
        outcome, verdict = judge(desc, got, kw)
        problems += verdict
    else:
        outcome = _malformed_verdict(fn, kw, desc, guards, base_kind, base_snapshot, problems)
    for name, g in guards.items():
        n = g.stray_writes()
        if n:
            problems.append(f"{n} bytes written outside {name}")
    for k, (v, before) in inputs.items():
        if v.tobytes() != before:
            problems.append(f"input {k} was modified")
    return outcome, problems


def _malformed_verdict(fn, kw, desc, guards, base_kind, base_snapshot, problems):
    same_values = base_snapshot is not None and desc.endswith(SAME_VALUES) and not desc.startswith("combo")
    outcome = "ok"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = fn(**kw)
    except SystemError as e:
        problems.append(f"SystemError: {e}")
        outcome = "SystemError"
    except Exception as e:  # noqa: BLE001  (any Python exception is an acceptable refusal)
        outcome = type(e).__name__
        for name, g in guards.items():
            if g.changed():
                problems.append(f"refused ({outcome}: {e}) but {name} changed")
        problems += _refusal_problems(desc, outcome, e)
        if same_values:
            problems.append(f"the same values in another layout were refused ({outcome}: {e})")
    else:
        if base_kind is not None and _kind(r) != base_kind:
            problems.append(f"result kind {_kind(r)} differs from the base call's {base_kind}")
        elif same_values and snapshot(r, kw) != base_snapshot:
            problems.append("the same values in another layout gave other bytes than the base call")
    return outcome


def main(argv):
    family_file, entry, seed, n_extra, first = argv[1], argv[2], int(argv[3]), int(argv[4]), int(argv[5])
    which = argv[6] if len(argv) > 6 else "malformed"
    # The module under test; the sweep's own test points it at a fake one.
    acc = importlib.import_module(os.environ.get("ACCEL_SWEEP_MODULE", "_accelerators"))

    fn = getattr(acc, entry)
    make = load_base_calls(family_file)[entry]
    base_kw = make()
    if which == "nonfinite":
        table = nonfinite_cases(base_kw, entry)
    elif which == "overlap":
        table = overlap_cases(base_kw)
    else:
        table = cases(base_kw, takes_cancel_flag(fn), seed, n_extra)
    base_kind = None
    try:
        kw0 = make()
        r0 = fn(**kw0)
        base_kind = _kind(r0)
        base_snapshot = snapshot(r0, kw0)
        again = fn(**make())
        if _kind(again) != base_kind:
            print(f"FAIL -1 base call\tresults of two base calls differ in kind", flush=True)
    except Exception as e:  # noqa: BLE001
        print(f"FAIL -1 base call\tthe base call raised {type(e).__name__}: {e}", flush=True)
        return
    judge = {"nonfinite": nonfinite_judge(entry, (r0, _outputs(kw0)), fn), "overlap": overlap_judge}.get(which)
    print(f"COUNT {len(table)}", flush=True)
    warnings.simplefilter("ignore")
    for i in range(first, len(table)):
        desc, mutate = table[i]
        print(f"START {i} {desc}", flush=True)
        try:
            outcome, problems = run_case(fn, make(), desc, mutate, base_kind, base_snapshot, judge)
        except Exception:  # noqa: BLE001  (a fault of the table itself)
            if desc.startswith("combo"):  # two changes that cannot be combined
                print(f"DONE {i} n/a", flush=True)
            else:
                print(f"FAIL {i} {desc}\tsweep error: {traceback.format_exc()!r}", flush=True)
            continue
        for p in problems:
            print(f"FAIL {i} {desc}\t{p}", flush=True)
        print(f"DONE {i} {outcome}", flush=True)
    print("END", flush=True)


if __name__ == "__main__":
    main(sys.argv)
