"""The model check both worked examples share (examples/wire_model.py): bad
models and builder arguments refused in one line by both examples, wire ends
joined by their distance as NEC-2 joins them (a delta loop whose apex ends
nearly meet, lifted or moved far away, beside its exactly joined self and
nec2c), and the warning for segments short against the radius."""
import ast
import contextlib
import io
import os
import math
import subprocess
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from test_example import ROOT, _printed_digits, load, needs_kernels, needs_nec2c

NAN, INF = float("nan"), float("inf")
SIDE = 1 / 3                      # the delta loop: 1 m round (one wavelength), 10 segments a side
N_SIDE = 10
SEG = SIDE / N_SIDE
APEX = np.array([0.0, 0.0, SIDE * math.sqrt(3) / 2])


@pytest.fixture(scope="module")
def examples():
    return {"bspline": load("wire_antennas"), "threeterm": load("nec2_threeterm")}


def delta_loop(ex, gap=(0.0, 0.0, 0.0), offset=(0.0, 0.0, 0.0)):
    """The loop in the xz plane, base from (-1/6, 0, 0) to (1/6, 0, 0) fed in its
    middle, then up to the apex and back down, the last side starting `gap`
    from the apex; the whole moved by `offset`. B-spline wires (numbered
    from 1) or three-term wires (tags 1 to 3) as `ex` is."""
    off = np.asarray(offset, float)
    pts = [np.array([-SIDE / 2, 0, 0]) + off, np.array([SIDE / 2, 0, 0]) + off, APEX + off,
           APEX + np.asarray(gap, float) + off]
    sides = [(pts[0], pts[1]), (pts[1], pts[2]), (pts[3], pts[0])]
    if hasattr(ex, "Structure"):
        return [ex.Wire(tuple(a), tuple(b), N_SIDE, 1e-3, tag) for tag, (a, b) in enumerate(sides, start=1)]
    return [ex.Wire(a, b, N_SIDE, feed=tag == 1) for tag, (a, b) in enumerate(sides, start=1)]


def z_in(ex, wires):
    """Input impedance of the one source: D = 3, or the three-term solve of
    (tag 1, segment 6), the same segment."""
    if hasattr(ex, "Structure"):
        return ex.solve(wires, [(1, N_SIDE // 2 + 1)])[0]
    return ex.solve(wires, 3).z_in[0]


# --- bad models -------------------------------------------------------------------------------

def _b(ex, a=(0, 0, 0), b=(0, 0, 0.5), n=5, **kw):
    return ex.Wire(np.array(a, float), np.array(b, float), n, **kw)


def _t(ex, a=(0, 0, 0), b=(0, 0, 0.5), n=5, radius=1e-3, tag=1):
    return ex.Wire(a, b, n, radius, tag)


FED = {"feed": True}
TOO_CLOSE = ("nearly meet (0.0015 m apart, at [0.0, 0.0, 0.0] m): ends are joined within {} m (0.001 of the "
             "shorter segment) and these are closer than the two radii together (0.002 m); give both ends the same "
             "coordinates")
LOOP_40UM = ("nearly meet (4e-05 m apart, at [0.0, {}, 0.288675] m): ends are joined within 3.33e-05 m (0.001 of "
             "the shorter segment) and these are closer than the two radii together (0.002 m); give both ends the "
             "same coordinates")
OVERLAP = ("overlap along their length (from [0.0, 0.0, 0.0] m to [0.0, 0.0, 0.5] m): remove the stretch one of them "
           "repeats, so that they only meet at a point")
NOT_FINITE = ": coordinates must be finite numbers of metres"
RADIUS = ": a wire's radius must be a positive number of metres"
SEGMENTS = " segments: a wire takes a whole number of segments, 1 or more"
NO_DRIVE = "every source is at 0 V: nothing drives the wires; give a source a voltage"

BSPLINE = [
    ("degree 4", lambda ex: ex.solve([_b(ex, **FED)], 4), "degree must be 1, 2 or 3 (the B-splines' degree), got 4"),
    ("degree 5", lambda ex: ex.solve([_b(ex, **FED)], 5), "degree must be 1, 2 or 3 (the B-splines' degree), got 5"),
    ("degree 0", lambda ex: ex.solve([_b(ex, **FED)], 0), "degree must be 1, 2 or 3 (the B-splines' degree), got 0"),
    ("NaN end", lambda ex: ex.solve([_b(ex, b=(0, NAN, 0.5), **FED)], 3), "wire 1 has its end at [0.0, nan, 0.5]"
     + NOT_FINITE),
    ("inf start", lambda ex: ex.solve([_b(ex, a=(0, 0, INF), **FED)], 3), "wire 1 has its start at [0.0, 0.0, inf]"
     + NOT_FINITE),
    ("NaN on an unfed wire", lambda ex: ex.solve([_b(ex, **FED), _b(ex, (1, 0, 0), (1, 0, NAN))], 3),
     "wire 2 has its end at [1.0, 0.0, nan]" + NOT_FINITE),
    ("zero length", lambda ex: ex.solve([_b(ex, **FED), _b(ex, (1, 0, 0), (1, 0, 0))], 3),
     "wire 2 has zero length: its start and end are the same point"),
    ("radius 0", lambda ex: ex.solve([_b(ex, radius=0.0, **FED)], 3), "wire 1 has radius 0.0" + RADIUS),
    ("radius < 0", lambda ex: ex.solve([_b(ex, radius=-1e-3, **FED)], 3), "wire 1 has radius -0.001" + RADIUS),
    ("radius NaN", lambda ex: ex.solve([_b(ex, radius=NAN, **FED)], 3), "wire 1 has radius nan" + RADIUS),
    ("0 segments", lambda ex: ex.solve([_b(ex, n=0, **FED)], 3), "wire 1 has 0" + SEGMENTS),
    ("2.5 segments", lambda ex: ex.solve([_b(ex, n=2.5, **FED)], 3), "wire 1 has 2.5" + SEGMENTS),
    ("NaN volts", lambda ex: ex.solve([_b(ex, voltage=NAN, **FED)], 3),
     "wire 1 has a source of nan V: a source's voltage must be a finite number"),
    ("0 V", lambda ex: ex.solve([_b(ex, voltage=0.0, **FED)], 3), NO_DRIVE),
    ("0 V twice", lambda ex: ex.solve([_b(ex, voltage=0.0, **FED), _b(ex, (1, 0, 0), (1, 0, 0.5), voltage=0j,
                                                                       **FED)], 3), NO_DRIVE),
    ("identical wires", lambda ex: ex.solve([_b(ex, **FED), _b(ex)], 3), "wires 1 and 2 " + OVERLAP),
    ("overlap from a shared end", lambda ex: ex.find_junctions([_b(ex, b=(0, 0, 0.2)), _b(ex, b=(0, 0, 0.1))]),
     "wires 1 and 2 overlap along their length (from [0.0, 0.0, 0.0] m to [0.0, 0.0, 0.1] m): remove the stretch "
     "one of them repeats, so that they only meet at a point"),
    ("ends 1.5 mm apart", lambda ex: ex.find_junctions([_b(ex, (0, 0, -0.2), (0, 0, 0)),
                                                        _b(ex, (0, 0, 0.0015), (0, 0, 0.2))]),
     "the end of wire 1 and the start of wire 2 " + TOO_CLOSE.format("3.97e-05")),
    ("loop ends 40 um apart", lambda ex: ex.solve(delta_loop(ex, (4e-5, 0, 0)), 3),
     "the end of wire 2 and the start of wire 3 " + LOOP_40UM.format(0.0)),
    ("loop ends 40 um apart far out", lambda ex: ex.solve(delta_loop(ex, (4e-5, 0, 0), (0, 1e14, 0)), 3),
     "the end of wire 2 and the start of wire 3 " + LOOP_40UM.format(1e14)),
    ("no wires", lambda ex: ex.solve([], 3), "the model has no wires"),
]

THREETERM = [
    ("NaN end", lambda ex: ex.solve([_t(ex, b=(0, NAN, 0.5))], [(1, 3)]), "wire with tag 1 has its end at "
     "[0.0, nan, 0.5]" + NOT_FINITE),
    ("zero length", lambda ex: ex.solve([_t(ex), _t(ex, (1, 0, 0), (1, 0, 0), tag=2)], [(1, 3)]),
     "wire with tag 2 has zero length: its start and end are the same point"),
    ("radius 0", lambda ex: ex.solve([_t(ex, radius=0.0)], [(1, 3)]), "wire with tag 1 has radius 0.0" + RADIUS),
    ("radius < 0", lambda ex: ex.solve([_t(ex, radius=-1e-3)], [(1, 3)]), "wire with tag 1 has radius -0.001"
     + RADIUS),
    ("radius NaN", lambda ex: ex.solve([_t(ex, radius=NAN)], [(1, 3)]), "wire with tag 1 has radius nan" + RADIUS),
    ("0 segments", lambda ex: ex.solve([_t(ex, n=0)], [(1, 1)]), "wire with tag 1 has 0" + SEGMENTS),
    ("2.5 segments", lambda ex: ex.solve([_t(ex, n=2.5)], [(1, 1)]), "wire with tag 1 has 2.5" + SEGMENTS),
    ("NaN volts", lambda ex: ex.solve([_t(ex)], [(1, 3, NAN)]),
     "wire with tag 1 has a source of nan V: a source's voltage must be a finite number"),
    ("0 V", lambda ex: ex.solve([_t(ex), _t(ex, (1, 0, 0), (1, 0, 0.5), tag=2)], [(1, 3, 0.0), (2, 3, 0j)]),
     NO_DRIVE),
    ("identical wires", lambda ex: ex.solve([_t(ex), _t(ex, tag=2)], [(1, 3)]), "wires with tags 1 and 2 " + OVERLAP),
    ("overlap beyond a shared end", lambda ex: ex.solve([_t(ex), _t(ex, (0, 0, 0.5), (0, 0, 0.2), tag=2)], [(1, 3)]),
     "wires with tags 1 and 2 overlap along their length (from [0.0, 0.0, 0.2] m to [0.0, 0.0, 0.5] m): remove the "
     "stretch one of them repeats, so that they only meet at a point"),
    ("ends 1.5 mm apart", lambda ex: ex.solve([_t(ex, (0, 0, -0.25), (0, 0, 0)), _t(ex, (0, 0, 0.0015), (0, 0, 0.25),
                                                                                   tag=2)], [(1, 3)]),
     "the end of the wire with tag 1 and the start of the wire with tag 2 " + TOO_CLOSE.format("4.97e-05")),
    ("end 1.5 mm off a segment end", lambda ex: ex.solve([_t(ex, (0, 0, -0.25), (0, 0, 0.25), n=10),
                                                          _t(ex, (0, 0, 0.0015), (0.2, 0, 0.1), tag=2)], [(1, 3)]),
     "the point between segments 5 and 6 of the wire with tag 1 and the start of the wire with tag 2 "
     + TOO_CLOSE.format("4.46e-05")),
    ("end on the middle of a segment", lambda ex: ex.solve([_t(ex, (0, 0, -0.25), (0, 0, 0.25), n=9),
                                                            _t(ex, (0, 0, 0), (0.2, 0, 0.1), tag=2)], [(1, 3)]),
     "wires with tags 1 and 2 touch away from a joined segment end (at [0.0, 0.0, 0.0] m, 0 m apart): only segment "
     "ends are joined; put a segment end of each wire where they meet"),
    ("loop ends 40 um apart", lambda ex: ex.solve(delta_loop(ex, (4e-5, 0, 0)), [(1, 6)]),
     "the end of the wire with tag 2 and the start of the wire with tag 3 " + LOOP_40UM.format(0.0)),
    # Measured from its midpoint (y = 1e14 m), the loop is named where it lies.
    ("loop ends 40 um apart far out", lambda ex: ex.solve(delta_loop(ex, (4e-5, 0, 0), (0, 1e14, 0)), [(1, 6)]),
     "the end of the wire with tag 2 and the start of the wire with tag 3 " + LOOP_40UM.format(1e14)),
    ("no wires", lambda ex: ex.solve([], [(1, 1)]), "the model has no wires"),
]


@pytest.mark.parametrize("which, call, message", [("bspline",) + c[1:] for c in BSPLINE]
                         + [("threeterm",) + c[1:] for c in THREETERM],
                         ids=[f"bspline: {c[0]}" for c in BSPLINE] + [f"threeterm: {c[0]}" for c in THREETERM])
def test_bad_model_refused(examples, which, call, message):
    # Refused before any fill with one line naming the wire (from 1, or by
    # tag) or the argument, instead of NaN, about 0 ohm, an error from deep
    # inside the fill or a lost junction.
    with pytest.raises(ValueError) as info:
        call(examples[which])
    assert str(info.value) == message


APART = ("{} touch away from {} (at {} m, 0.002 m apart): the end of {} and the start of {}, where they touch, lie "
         "0.002 m apart, beyond the {} m (0.001 of the shorter segment) within which ends join; give them the same "
         "coordinates")


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("arm, at, tol", [(0.25, "[-5e-06, -0.001, -3e-06]", "2.5e-05"),
                                          (19.0, "[0.0, -0.001, 0.0]", "0.0019")])
def test_ends_that_touch_end_to_end_told_to_meet(examples, which, arm, at, tol):
    # An inverted V (arms of 10 segments, 30 degrees down, radius 1 mm) whose
    # apex ends lie 2 mm apart across its plane: the two radii together, the
    # arms a little closer just off them. The advice was to put a segment end
    # of each wire where they meet, or to split a wire, though both points
    # are wire ends already; as for ends that nearly meet, give them the same
    # coordinates. (Each other touch keeps its advice: test_bad_model_refused.)
    ex = examples[which]
    dx, dz = arm * math.cos(math.radians(30)), -arm * math.sin(math.radians(30))
    ends = [((-dx, 0.0, dz), (0.0, -0.001, 0.0)), ((0.0, 0.001, 0.0), (dx, 0.0, dz))]
    if which == "threeterm":
        call = lambda: ex.solve([ex.Wire(a, b, 10, 1e-3, tag) for tag, (a, b) in enumerate(ends, 1)], [(1, 10)],
                                4 * arm)
        words = ("wires with tags 1 and 2", "a joined segment end", "the wire with tag 1", "the wire with tag 2")
    else:
        call = lambda: ex.solve([ex.Wire(a, b, 10, tag == 1) for tag, (a, b) in enumerate(ends, 1)], 3,
                                wavelength=4 * arm)
        words = ("wires 1 and 2", "a shared end point", "wire 1", "wire 2")
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == APART.format(words[0], words[1], at, words[2], words[3], tol)


@pytest.mark.parametrize("which, call, message", [
    ("bspline", lambda ex: ex.dipole(0), "n_seg must be a whole number, 1 or more, got 0"),
    ("bspline", lambda ex: ex.dipole(11, radius=0.0), "radius must be a positive number, got 0.0"),
    ("bspline", lambda ex: ex.dipole(11, length=NAN), "length must be a positive number, got nan"),
    ("bspline", lambda ex: ex.l_antenna(0.0), "seg_length must be a positive number, got 0.0"),
    ("bspline", lambda ex: ex.square_loop(0.025, radius=-1e-3), "radius must be a positive number, got -0.001"),
    ("bspline", lambda ex: ex.long_wire(n_seg=2.5), "n_seg must be a whole number, 1 or more, got 2.5"),
    ("bspline", lambda ex: ex.dipole_array(0), "n_dipoles must be a whole number, 1 or more, got 0"),
    ("bspline", lambda ex: ex.v_antenna(0.025, wavelength=0), "wavelength must be a positive number of metres, got 0"),
    ("threeterm", lambda ex: ex.dipole(n_seg=0), "n_seg must be a whole number, 1 or more, got 0"),
    ("threeterm", lambda ex: ex.dipole(radius=-1e-3), "radius must be a positive number, got -0.001"),
    ("threeterm", lambda ex: ex.dipole(centre=(NAN, 0, 0)), "centre must be three finite numbers (x, y, z), got "
     "(nan, 0, 0)"),
    ("threeterm", lambda ex: ex.inverted_v(n_arm=0), "n_arm must be a whole number, 1 or more, got 0"),
    ("threeterm", lambda ex: ex.square_loop(side=0.0), "side must be a positive number, got 0.0"),
    ("threeterm", lambda ex: ex.dipole_grid(side=0), "side must be a whole number, 1 or more, got 0"),
    # A TypeError from math.radians, "math domain error", an OverflowError
    # from an int beyond the doubles, a NumPy broadcast error.
    ("threeterm", lambda ex: ex.dipole(tilt="10"), "tilt must be a finite number of degrees, got '10'"),
    ("threeterm", lambda ex: ex.inverted_v(droop=INF), "droop must be a finite number of degrees, got inf"),
    ("threeterm", lambda ex: ex.dipole(radius=10**400), "radius must be a positive number, got about 1e400"),
    ("threeterm", lambda ex: ex.dipole(centre=(0, 0)), "centre must be three finite numbers (x, y, z), got (0, 0)"),
])
def test_builder_refuses_nonsense(examples, which, call, message):
    # At once, naming the argument, instead of wires that fail (or give a
    # number) only when solved.
    with pytest.raises(ValueError) as info:
        call(examples[which])
    assert str(info.value) == message


LIST = "wires must be a list of Wire, got "


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("wires, message", [
    # TypeError "'Wire' object is not iterable" (both), "'NoneType' object is
    # not iterable", AttributeError "'int' object has no attribute 'tag'".
    (lambda w: w, LIST + "a Wire: one wire goes in a list, [wire]"),
    (lambda w: None, LIST + "None"),
    (lambda w: "wires", LIST + "'wires'"),
    (lambda w: [w, 5], LIST + "5 at position 2 of the list"),
    (lambda w: [[w]], LIST + "a list at position 1 of the list"),
    (lambda w: {"dipole": w}, LIST + "a dict"),
])
def test_wires_not_a_list_of_wire_refused(examples, which, wires, message):
    ex = examples[which]
    with pytest.raises(ValueError) as info:
        _solve(ex, wires(_dipole(ex)[0]))
    assert str(info.value) == message


def test_one_examples_wire_refused_by_the_other(examples):
    with pytest.raises(ValueError) as info:
        _solve(examples["threeterm"], _dipole(examples["bspline"]))
    assert str(info.value) == LIST + "a wire_antennas.Wire at position 1 of the list"
    with pytest.raises(ValueError) as info:
        _solve(examples["bspline"], _dipole(examples["threeterm"]))
    assert str(info.value) == LIST + "a nec2_threeterm.Wire at position 1 of the list"


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("call, message", [
    # An OverflowError from int64 (1e300 segments), NumPy's "array is too big"
    # (2**62), a MemoryError or a machine paging for minutes (1e7), and a
    # builder that ran until it had 1e8 wires.
    (lambda ex: _solve(ex, _with_segments(ex, 10**300)),
     "the model has about 1e300 segments: its matrix (16 bytes an entry) would take about 1e601 bytes, beyond the "
     "8 GiB of this machine's memory; take fewer segments"),
    (lambda ex: _solve(ex, _with_segments(ex, 2**62)),
     "the model has about 1e18 segments: its matrix (16 bytes an entry) would take 3.17e+29 GiB, beyond the 8 GiB "
     "of this machine's memory; take fewer segments"),
    (lambda ex: _solve(ex, _with_segments(ex, 30000)),
     "the model has 30 021 segments: its matrix (16 bytes an entry) would take 13.4 GiB, beyond the 8 GiB of this "
     "machine's memory; take fewer segments"),
    (lambda ex: ex.dipole_grid(side=10**4) if hasattr(ex, "Structure") else ex.dipole_array(10**8),
     "the model has 2 000 000 000 segments: its matrix (16 bytes an entry) would take 5.96e+10 GiB, beyond the 8 GiB "
     "of this machine's memory; take fewer segments"),
    # The B-spline builders of one wire or two built it (dipole) or raised
    # OverflowError (long_wire) where the three-term builders refuse it.
    (lambda ex: ex.dipole(n_seg=10**400) if hasattr(ex, "Structure") else ex.long_wire(10**400),
     "the model has about 1e400 segments: its matrix (16 bytes an entry) would take about 1e801 bytes, beyond the "
     "8 GiB of this machine's memory; take fewer segments"),
    (lambda ex: ex.inverted_v(n_arm=10**5000) if hasattr(ex, "Structure") else ex.dipole_with_parasite(10**5000),
     "the model has about 1e5000 segments: its matrix (16 bytes an entry) would take about 1e10001 bytes, beyond the "
     "8 GiB of this machine's memory; take fewer segments"),
    (lambda ex: ex.dipole(n_seg=30000) if hasattr(ex, "Structure") else ex.dipole(30000),
     "the model has 30 000 segments: its matrix (16 bytes an entry) would take 13.4 GiB, beyond the 8 GiB of this "
     "machine's memory; take fewer segments"),
])
def test_a_model_beyond_the_memory_refused(examples, monkeypatch, which, call, message):
    # Refused before any table is made: a matrix of 16 N^2 bytes beyond the
    # machine's memory (here said to be 8 GiB) cannot be solved.
    ex = examples[which]
    monkeypatch.setattr(ex.wire_model, "MEMORY", 8 << 30)
    with pytest.raises(ValueError) as info:
        call(ex)
    assert str(info.value) == message


def _with_segments(ex, n):
    """The 21-segment dipole beside a wire of n segments, 1e-3 wavelength each (of tag 2, unfed)."""
    far = (ex.Wire((1.0, 0, 0), (1.0, 0, n * 1e-3), n, 1e-3, 2) if hasattr(ex, "Structure")
           else ex.Wire((1.0, 0, 0), (1.0, 0, n * 1e-3), n, radius=1e-3))
    return _dipole(ex) + [far]


# --- junctions ------------------------------------------------------------------------------------

@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_near_ends_give_the_joined_loop(examples, which):
    # The apex ends of the loop 1 um apart (3e-5 of a segment) across and along
    # the loop's axis, 1e-5 of a segment apart on a slant, and 5 to 30 um apart
    # (under 1e-3 of a segment, 33 um): joined wherever the loop sits (lifted
    # by 2 or 3 um, which once put the ends on two cells of a grid, or moved a
    # kilometre away), giving the exactly joined loop's input impedance to the
    # gap over the segment length: moving one end of a segment by the gap (or
    # both apex ends by half of it, where they are moved to their mean) moves
    # Z_in by a first-order term of that size (0.08 to 0.23 times it
    # measured).
    ex = examples[which]
    exact = z_in(ex, delta_loop(ex))
    for gap, direction in ((1e-6, (1, 0, 0)), (1e-6, (0, 0, 1)), (1e-5 * SEG, (0.6, 0, 0.8)), (5e-6, (1, 0, 0)),
                           (3e-5, (0, 0, 1))):
        for offset in ((0, 0, 0), (0, 0, 2e-6), (0, 0, 3e-6), (1e3, -1e3, 1e3)):
            z = z_in(ex, delta_loop(ex, gap * np.array(direction), offset))
            assert abs(z - exact) < gap / SEG * abs(exact), (gap, direction, offset, z, exact)


@needs_nec2c
@pytest.mark.parametrize("direction", [(1, 0, 0), (0, 0, 1)])
def test_threeterm_near_ends_join_as_nec2c(examples, direction):
    # nec2c joins segment ends within 1e-3 of a segment and moves them to their
    # mean: with the apex ends 5 to 30 um apart, the input impedance is
    # nec2c's to its printed digits, fed mid-base and on an apex segment (the
    # gap moves the fifth digit: left apart the ends gave 1e-3 and more).
    ex = examples["threeterm"]
    for gap in (5e-6, 1e-5, 2e-5, 3e-5):
        wires = delta_loop(ex, gap * np.array(direction, float))
        for source in ((1, 6), (2, 10)):
            z = ex.solve(wires, [source])
            assert _printed_digits(z, ex.nec2c_sources(wires, [source])[0]), (gap, source, z)


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_joining_does_not_depend_on_where_the_model_sits(examples, which):
    # Apex ends 0.9 of the tolerance apart (1e-3 of the 33 mm segments) on a
    # diagonal are joined, 1.1 of it apart refused as ends that nearly meet,
    # the loop lifted by a few um, moved a kilometre away or both: the
    # junctions of the exactly joined loop, the same refusal.
    ex = examples[which]
    joins = (lambda w: ex.Structure(w).conn) if which == "threeterm" else ex.find_junctions
    exact = joins(delta_loop(ex))
    diagonal = np.ones(3) / math.sqrt(3)
    name = ("the end of the wire with tag 2 and the start of the wire with tag 3" if which == "threeterm"
            else "the end of wire 2 and the start of wire 3")
    for offset in ((0, 0, 0), (0, 0, 2e-6), (0, 0, 3.3e-6), (1e3, 1e3, -1e3), (1e3 + 1e-6, 0, 2e-6)):
        assert joins(delta_loop(ex, 0.9e-3 * SEG * diagonal, offset)) == exact, offset
        with pytest.raises(ValueError) as info:
            joins(delta_loop(ex, 1.1e-3 * SEG * diagonal, offset))
        assert str(info.value).startswith(name + " nearly meet (3.67e-05 m apart"), offset


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("size", [1e-200, 1e200])
def test_joining_does_not_depend_on_the_models_size(examples, which, size):
    # The loop and its gaps 1e-200 m or 1e200 m across, at a wavelength as
    # much: joined and refused as at 1 m, its distances in the message scaled
    # (their squares left the doubles: every end 0 m or inf m apart), and,
    # solved, the input impedance at 1 m (to 1e-11: the coordinates scaled
    # twice, through the three-term solve's condition, 9e-13 measured).
    ex = examples[which]
    if which == "threeterm":
        joins, solve = lambda w: ex.Structure(w, ex.NEC_CVEL / size).conn, lambda w: ex.solve(w, [(1, 6)], size)[0]
    else:
        joins, solve = ex.find_junctions, lambda w: ex.solve(w, 3, wavelength=size).z_in[0]
    diagonal = np.ones(3) / math.sqrt(3)

    def loop(gap):
        wires = delta_loop(ex, gap * SEG * diagonal)
        for w in wires:
            if which == "threeterm":
                w.p1, w.p2, w.radius = tuple(np.multiply(w.p1, size)), tuple(np.multiply(w.p2, size)), w.radius * size
            else:
                w.start, w.end, w.radius = w.start * size, w.end * size, w.radius * size
        return wires
    assert joins(loop(0.9e-3)) == joins(loop(0.0))
    assert abs(solve(loop(0.9e-3)) / z_in(ex, delta_loop(ex, 0.9e-3 * SEG * diagonal)) - 1) < 1e-11
    with pytest.raises(ValueError) as info:
        joins(loop(1.1e-3))
    name = ("the end of the wire with tag 2 and the start of the wire with tag 3" if which == "threeterm"
            else "the end of wire 2 and the start of wire 3")
    assert str(info.value).startswith(f"{name} nearly meet ({3.67e-05 * size:.3g} m apart"), str(info.value)


# --- thin wires ----------------------------------------------------------------------------------

THIN = ("has segments 0.476 radii long, below the 2 where the thin-wire kernel holds (NEC-2 asks for 8, or 2 with its "
        "extended kernel): its input impedance may be far off; take fewer segments or a thinner wire")


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_thin_wire_warning(examples, which):
    # Segments shorter than two radii (the radius of 0.05 on segments
    # of 0.024): one UserWarning per model, naming the wire where they are
    # shortest against its radius, however many wires are that thick; at 2.07
    # radii (the B-spline example's converged reference, 241 segments on a
    # half-wave dipole of radius 1e-3) none.
    ex = examples[which]
    if which == "threeterm":
        one, name = [ex.Wire((0, 0, -0.25), (0, 0, 0.25), 21, 0.05, 1)], "wire with tag 1"
        two = one + [ex.Wire((1, 0, -0.25), (1, 0, 0.25), 21, 0.04, 2)]
        fine = [ex.Wire((0, 0, -0.25), (0, 0, 0.25), 241, 1e-3, 1)]
        run = lambda wires: ex.solve(wires, [(1, wires[0].n_seg // 2 + 1)])
    else:
        one, name = ex.dipole(21, radius=0.05), "wire 1"
        two = one + ex.dipole_with_parasite(21, spacing=1.0, radius=0.05)[1:]
        fine = ex.dipole(241)
        run = lambda wires: ex.solve(wires, 1)
    with pytest.warns(UserWarning) as record:
        run(one)
    assert [str(w.message) for w in record] == [f"{name} {THIN}"]
    with pytest.warns(UserWarning) as record:
        run(two)
    assert [str(w.message) for w in record] == [f"{name} (and 1 other wire) {THIN}"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(fine)


@needs_kernels
def test_bspline_negative_delivered_power_warned(examples):
    # Segments of 0.244 radii: the B-spline example's thin-wire kernel gives a
    # passive dipole a negative input resistance (-0.3418-0.4937j at D = 3),
    # warned beside the thin wire, naming the source and the cause.
    ex = examples["bspline"]
    with pytest.warns(UserWarning) as record:
        z = ex.solve(ex.dipole(41, radius=0.05), 3).z_in
    assert abs(z[0] - (-0.34181 - 0.49372j)) < 1e-4, z
    assert [str(w.message) for w in record] == [
        f"wire 1 {THIN.replace('0.476', '0.244')}",
        "the source on segment 20 of wire 1 delivers negative power (input impedance -0.3418-0.4937j ohm), which a "
        "passive model cannot do: the thin-wire kernel fails on segments shorter than 2 radii (wire 1 has segments "
        "0.244 radii long); the input impedance is not the antenna's"]


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_one_source_of_an_array_may_take_power_back(examples, which):
    # Two half-wave dipoles 0.1 wavelength apart, the second driven at -0.3j V:
    # it takes power back from the first (a negative input resistance, and
    # rightly), while the two deliver power in total: no warning.
    ex = examples[which]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if which == "threeterm":
            z = ex.solve(ex.dipole() + ex.dipole(centre=(0.1, 0, 0), tag=2), [(1, 11), (2, 11, -0.3j)])
        else:
            wires = ex.dipole_with_parasite(21, spacing=0.1)
            wires[1].feed, wires[1].voltage = True, -0.3j
            z = ex.solve(wires, 3).z_in
    assert z[1].real < 0 < z[0].real, z


NEGATIVE = ("the source on segment 1 of wire 1 delivers negative power (input impedance -1+0j ohm), which a passive "
            "model cannot do: {}; the input impedance is not the antenna's")


@pytest.mark.parametrize("length, radius, volts, currents, cause", [
    (1e-5, 1e-8, [1.0], [-1.0], "rounding takes the resistance of segments shorter than 0.0001 wavelength (wire 1 has "
                                "segments 1e-05 wavelength long)"),
    (0.05, 1e-3, [1.0], [-1.0], "none of the causes the example checks for (a lossy ground near a wire, segments "
                                "shorter than 0.0001 wavelength or 2 radii) applies"),
    (0.05, 1e-3, [1.0], [complex("nan")], None),          # a failed solve shows by itself
], ids=["short segments", "no known cause", "NaN"])
def test_negative_power_cause(examples, length, radius, volts, currents, cause):
    # The check on its own, its causes by the model's segments: a wire 1 m up
    # in free space, at the three-term example's limits.
    wm = examples["threeterm"].wire_model
    p1, p2 = np.array([[0.0, 0.0, 1.0]]), np.array([[length, 0.0, 1.0]])
    call = lambda: wm.warn_negative_power(np.array(volts, complex), np.array(currents, complex),
                                          lambda s: "the source on segment 1 of wire 1", p1, p2, np.array([radius]),
                                          np.array([0]), wm.Names([1]), "three-term")
    if cause is None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            call()
        return
    with pytest.warns(UserWarning) as record:
        call()
    assert [str(w.message) for w in record] == [NEGATIVE.format(cause)]


# --- the joined model, inputs as users pass them, the range where the examples hold ---------------

def _tw(ex, wires):
    """(start, end, segments, radius) rows as three-term wires (tags 1, 2, ...)."""
    return [ex.Wire(a, b, n, r, tag) for tag, (a, b, n, r) in enumerate(wires, start=1)]


def _bw(ex, wires, feed_seg=None):
    """The same rows as B-spline wires, the first fed (on segment feed_seg)."""
    return [ex.Wire(np.array(a, float), np.array(b, float), n, i == 0, feed_seg if i == 0 else None, radius=r)
            for i, (a, b, n, r) in enumerate(wires)]


_D = 8e-4 * 0.05                   # 8e-4 of a segment of 0.05 m: within the join tolerance
PARALLEL = [((0, 0, 0), (0, 0, 0.5), 10, 1e-6), ((3e-5, 0, 0), (3e-5, 0, 0.5), 10, 1e-6)]
LONG_PARALLEL = [((0, 0, 0), (0, 0, 10), 10, 1e-4), ((8e-4, 0, 0), (8e-4, 0, 10), 10, 1e-4)]
CROSSING = [((0, 0, 0), (0, 0, 1), 20, 1e-5), ((_D, 0, 0), (-3 * _D, 0, 1), 20, 1e-5)]
CROSSING_19 = [CROSSING[0], CROSSING[1][:2] + (19, 1e-5)]         # no segment ends face each other
CHAIN = [((0, 0, -0.5), (0, 0, 0), 10, 1e-3), ((4e-5, 0, 0), (0.5, 0, 0), 10, 1e-3),
         ((8e-5, 0, 0), (8e-5, 0.5, 0), 10, 1e-3)]
RUN_ALONG = (" run along each other once joined (from [1.5e-05, 0.0, 0.0] m to [1.5e-05, 0.0, 0.5] m): {} of their "
             "{} lie within 0.001 of the shorter segment of each other and join, though the wires are 3e-05 m apart, "
             "beyond the two radii together; move them apart or make them one wire")
RUN_ALONG_10 = (" run along each other once joined (from [0.0004, 0.0, 0.0] m to [0.0004, 0.0, 10.0] m): {} of their "
                "{} lie within 0.001 of the shorter segment of each other and join, though the wires are 0.0008 m "
                "apart, beyond the two radii together; move them apart or make them one wire")
CROSS = (" touch away from the {} they share (at [0.0, 0.0, 0.25] m, 0 m apart; joined at [2e-05, 0.0, 0.0] m): wires "
         "joined at a point may touch only on their segments at it; split them where they meet, or move them apart")
CHAINED = (" are 8e-05 m apart, beyond the 5e-05 m (0.001 of the shorter segment) within which ends join, yet ends "
           "between them chain them into one joined point (at [4e-05, 0.0, 0.0] m): the ends of a joined point must "
           "all lie that close, as NEC-2 needs; give them the same coordinates")


@pytest.mark.parametrize("which, wires, message", [
    # Every facing segment end within the tolerance: joined and moved to their
    # mean, the wires lay on each other (here "Z is singular"; the 10 m pair,
    # at a wavelength of 20 m, -2.8e-15+4.0e-13j); the B-spline example joined
    # their ends into a loop of two wires 3e-5 m (0.8 mm) apart: 82.4-191j
    # (45.7-143j).
    ("threeterm", PARALLEL, "wires with tags 1 and 2" + RUN_ALONG.format(11, "segment ends")),
    ("bspline", PARALLEL, "wires 1 and 2" + RUN_ALONG.format(2, "ends")),
    ("threeterm", LONG_PARALLEL, "wires with tags 1 and 2" + RUN_ALONG_10.format(11, "segment ends")),
    ("bspline", LONG_PARALLEL, "wires 1 and 2" + RUN_ALONG_10.format(2, "ends")),
    # Starts joined (8e-4 of a segment apart), crossing a quarter of the way
    # along: solved (83.3-299j, 9990+40320j).
    ("threeterm", CROSSING_19, "wires with tags 1 and 2" + CROSS.format("segment end")),
    ("bspline", CROSSING, "wires 1 and 2" + CROSS.format("end point")),
    # Three ends 4e-5 m apart in a row (segments of 0.05 m): the first and the
    # last 8e-5 apart, chained into one point (130-133j, 135-132j); nec2c
    # aborts on this deck.
    ("threeterm", CHAIN, "the end of the wire with tag 1 and the start of the wire with tag 3" + CHAINED),
    ("bspline", CHAIN, "the end of wire 1 and the start of wire 3" + CHAINED),
], ids=["threeterm parallel", "bspline parallel", "threeterm 10 m", "bspline 10 m", "threeterm crossing",
        "bspline crossing", "threeterm chain", "bspline chain"])
def test_joined_model_checked_again(examples, which, wires, message):
    # A join never makes a model that the checks refuse given directly: wires
    # joined at two points or more lie on one line once joined, two wires
    # joined at one point may touch only next to it, and the ends of a joined
    # point lie within the tolerance of each other.
    ex = examples[which]
    wavelength = 20.0 if wires is LONG_PARALLEL else 1.0      # segments of 0.05 wavelength
    with pytest.raises(ValueError) as info:
        if which == "threeterm":
            ex.solve(_tw(ex, wires), [(1, 5)], wavelength)
        else:
            ex.solve(_bw(ex, wires, 4), 3, wavelength=wavelength)
    assert str(info.value) == message


def _screen(k, radius=1e-4):
    """A vertical of 5 segments and k one-segment radials from its foot."""
    t = 2 * np.pi * np.arange(k) / k
    tips = 0.25 * np.stack([np.cos(t), np.sin(t), np.zeros(k)], axis=1)
    return [((0, 0, 0), (0, 0, 0.25), 5, radius)] + [((0, 0, 0), tuple(p), 1, radius) for p in tips]


def _mesh(cells, side=0.1, n=4, radius=1e-3, jitter=0.0, seed=1):
    """A square grid of wires (every wire end a junction of up to four), the
    corners moved by up to `jitter` (a fraction of the join tolerance) in
    each coordinate."""
    rng = np.random.default_rng(seed)
    corner = np.stack(np.meshgrid(np.arange(cells + 1), np.arange(cells + 1), indexing="ij"), axis=-1) * side
    corner = np.concatenate([corner, np.zeros((cells + 1, cells + 1, 1))], axis=-1)
    wires = []
    for i in range(cells + 1):
        for j in range(cells):
            for a, b in (((i, j), (i, j + 1)), ((j, i), (j + 1, i))):
                move = jitter * 1e-3 * side / n / np.sqrt(3)
                wires.append((tuple(corner[a] + rng.uniform(-move, move, 3)),
                              tuple(corner[b] + rng.uniform(-move, move, 3)), n, radius))
    return wires


@pytest.mark.parametrize("interior", [False, True])
@pytest.mark.parametrize("case", ["loop", "screen", "mesh", "jittered mesh", "mixed segments", "tee"])
def test_joins_are_the_brute_force_joins(examples, interior, case):
    # The joined points found by k-d trees and connected components are those
    # of every pair of points compared by brute force (tests/reference): ends
    # jittered by up to 0.45 of the tolerance (every two of a corner within
    # it), segments of 10 m and of 1 cm in one model (two classes of reach),
    # a wire end on a segment end inside another wire.
    import wire_model
    from reference.wire_joins import joined_groups
    gap = 0.9e-3 * (1 / 30) / np.sqrt(3)
    wires = {"loop": [((-1 / 6, 0, 0), (1 / 6, 0, 0), 10, 1e-3), ((1 / 6, 0, 0), (0, 0, 0.288675), 10, 1e-3),
                      ((gap, gap, 0.288675 + gap), (-1 / 6, 0, 0), 10, 1e-3)],
             "screen": _screen(40), "mesh": _mesh(4), "jittered mesh": _mesh(4, jitter=0.45),
             "mixed segments": [((0, 0, 0), (10, 0, 0), 1, 1e-3), ((10, 0, 0), (10, 0.3, 0), 30, 1e-4),
                                ((10, 0.3, 0), (0, 0.3, 2e-3), 1, 1e-3), ((0, 0.3, 2e-3), (4e-6, 0, 0), 30, 1e-4)],
             "tee": [((0, 0, -0.25), (0, 0, 0.25), 10, 1e-3), ((0, 0, 0), (0.2, 0, 0.1), 7, 1e-3)]}[case]
    p1, p2, n, a = (np.array(c, float) for c in zip(*wires))
    n = n.astype(np.int64)
    if case == "tee" and not interior:
        return                                       # an end on a wire's middle: refused, not joined
    joints = wire_model.join(p1, p2, n, a, wire_model.Names(range(1, len(n) + 1)), interior=interior)
    assert joints.groups() == joined_groups(p1, p2, n, interior)
    assert len(joints.groups()) > 0


@pytest.mark.serial
@pytest.mark.skipif(os.environ.get("ACCEL_SANITIZE") == "1", reason="the sanitizer's pace is not the check's")
@pytest.mark.parametrize("interior", [False, True])
def test_model_check_time_grows_with_the_close_pairs(examples, interior):
    # The check of a vertical with 1300 one-segment radials from its foot (850
    # thousand pairs of wires touching at one point) took 33-36 s of CPU,
    # looping over the pairs in Python; vectorised it takes 0.6-0.8 s, a
    # 1300-wire mesh 0.08 s (it took 0.22 s), on the machine that measured
    # both; 1.5 to 2.4 s and 0.11 s on a slower one (a 2.0 GHz Xeon, a
    # virtual machine's), where a limit of 2 s failed. The limits leave
    # room for machines three times slower still, and the loop over the
    # pairs far beyond them. Counted on the calling thread alone, every pool
    # at one thread: no other thread's CPU time.
    import time
    import wire_model
    from threadpoolctl import threadpool_limits
    for wires, limit in ((_screen(1300), 8.0), (_mesh(25), 1.0)):
        p1, p2, n, a = (np.array(c, float) for c in zip(*wires))
        names = wire_model.Names(range(1, len(n) + 1))
        with threadpool_limits(1):
            t0 = time.thread_time()
            joints = wire_model.join(p1, p2, n.astype(np.int64), a, names, interior=interior)
            cpu = time.thread_time() - t0
        assert cpu < limit, (len(n), cpu)
        assert len(joints.groups()) in (1, 26 * 26)


def _dipole(ex, radius=1e-3, voltage=1.0, start=(0, 0, -0.25), end=(0, 0, 0.25)):
    """A 21-segment dipole 0.5 m long, as the example's wire (three-term: tag 1)."""
    if hasattr(ex, "Structure"):
        return [ex.Wire(start, end, 21, radius, 1)]
    return [ex.Wire(start, end, 21, True, voltage=voltage, radius=radius)]


def _solve(ex, wires, wavelength=1.0, voltage=1.0, degree=3):
    if hasattr(ex, "Structure"):
        return ex.solve(wires, [(1, 11, voltage)], wavelength)
    return ex.solve(wires, degree, wavelength=wavelength).z_in


NAME = {"bspline": "wire 1", "threeterm": "wire with tag 1"}
FLOOR = {"bspline": ("1e-50", "B-spline"), "threeterm": ("1e-07", "three-term")}
LONG = ("at a wavelength of 1e-300 m, {} has segments 2.38e+298 wavelength long, beyond the 0.25 wavelength where a "
        "segment resolves the current: give it more segments (NEC-2 asks for 0.1 wavelength or less)")
SHORT_REFUSED = ("at a wavelength of {:g} m, {} has segments {} wavelength long, below the {} wavelength where the {} "
                 "example's input impedance holds: take fewer, longer segments")
THICK = ("at a wavelength of 1 m, {} has radius 1e+300 m, 1e+300 wavelength, beyond the 0.1 wavelength where the "
         "thin-wire kernel holds: give it a thinner wire")
THIN_REFUSED = ("{} has radius 1e-300 m, 4.2e-299 of its segment length, below the 1e-100 of it where the thin-wire "
                "kernel holds: give it a thicker wire")
NONE_V = "{} has a source of voltage None: a source's voltage is a number of volts (complex allowed)"
TRUE_L = "wavelength must be a positive number of metres, got True"
STRINGS = ("{} has its start at ['0', '0', '-0.25']: an end is three coordinates (x, y, z) in metres")
SOURCES = ("sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got (1, 11): one source "
           "goes in a list, [(1, 11)]")
SCALE = [  # (case, call, message of the example); today's result in the comment
    # NaN (B-spline) or "SVD did not converge" (three-term)
    ("wavelength 1e-300", lambda ex: _solve(ex, _dipole(ex), 1e-300), lambda which: LONG.format(NAME[which])),
    # 0 - 3.6e302j (B-spline, right) or NaN (three-term)
    ("wavelength 1e300", lambda ex: _solve(ex, _dipole(ex), 1e300),
     lambda which: SHORT_REFUSED.format(1e300, NAME[which], "2.38e-302", *FLOOR[which])),
    # NaN
    ("radius 1e-300", lambda ex: _solve(ex, _dipole(ex, radius=1e-300)),
     lambda which: THIN_REFUSED.format(NAME[which])),
    # OverflowError (B-spline) or "SVD did not converge" (three-term), after the thin-wire warning
    ("radius 1e300", lambda ex: _solve(ex, _dipole(ex, radius=1e300)), lambda which: THICK.format(NAME[which])),
    # solved at 1 m
    ("wavelength True", lambda ex: _solve(ex, _dipole(ex), True), lambda which: TRUE_L),
    # TypeError from complex()
    ("voltage None", lambda ex: _solve(ex, _dipole(ex, voltage=None), voltage=None),
     lambda which: NONE_V.format(NAME[which])),
    # strings converted by NumPy: solved
    ("ends as strings", lambda ex: _solve(ex, _dipole(ex, start=["0", "0", "-0.25"])),
     lambda which: STRINGS.format(NAME[which])),
    # Refused as segments "inf" (B-spline) or "nan" wavelength long at a
    # wavelength of "0 m" (three-term)
    ("wavelength 1e-320", lambda ex: _solve(ex, _dipole(ex), 1e-320),
     lambda which: LONG.replace("1e-300", "9.99989e-321").replace("2.38e+298", "2.38e+318").format(NAME[which])),
    # Refused as segments "0" wavelength long: 2.4e-20 m against 1e305 m
    ("segments 2.4e-325 wavelength", lambda ex: _solve(ex, _dipole(ex, 1e-22, start=(0, 0, -2.5e-19),
                                                                    end=(0, 0, 2.5e-19)), 1e305),
     lambda which: SHORT_REFUSED.format(1e305, NAME[which], "2.38e-325", *FLOOR[which])),
]


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("case, call, message", SCALE, ids=[c[0] for c in SCALE])
def test_extreme_inputs_refused(examples, which, case, call, message):
    # Refused in one line naming the wire or the argument, before any work,
    # instead of NaN, inf, an error from deep inside the fill or a silent
    # default.
    with pytest.raises(ValueError) as info:
        call(examples[which])
    assert str(info.value) == message(which)


@pytest.mark.parametrize("source, message", [
    ((1, 11), SOURCES),                               # "'int' object is not subscriptable"
    ([5], "a source is (tag, segment) or (tag, segment, voltage), as an EX card, got 5"),
    ([(1,)], "a source is (tag, segment) or (tag, segment, voltage), as an EX card, got (1,)"),
    (["1 11"], "a source is (tag, segment) or (tag, segment, voltage), as an EX card, got '1 11'"),
    ([("1", 11)], "a source's tag must be a whole number, got '1'"),
    ([(1, 11, "2")], "wire with tag 1 has a source of voltage '2': a source's voltage is a number of volts "
                     "(complex allowed)"),
    ([(1, 11, float("inf"))], "wire with tag 1 has a source of inf V: a source's voltage must be a finite number"),
    (None, "sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got None"),
    # "... outside its 21 segments" for a segment that is inside them.
    ([(1, 11.0)], "a source's segment must be a whole number (from 1, as on an EX card), got 11.0"),
    ([(1, True)], "a source's segment must be a whole number (from 1, as on an EX card), got True"),
    # NumPy's "inhomogeneous shape" error.
    ([(1, 11, [2.0])], "wire with tag 1 has a source of voltage [2.0]: a source's voltage is a number of volts "
                       "(complex allowed)"),
    ([((1,), 11)], "a source's tag must be a whole number, got (1,)"),
    # Taken as its keys, the voltage lost.
    ({(1, 11): 2.0}, "sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got "
                     "{(1, 11): 2.0}"),
    # Taken in the set's order, the input impedances with them.
    ({(1, 11)}, "sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got {(1, 11)}: a "
                "set keeps no order, and the input impedances come in the order of the sources"),
    (frozenset({(1, 11)}), "sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got "
                           "frozenset({(1, 11)}): a set keeps no order, and the input impedances come in the order of "
                           "the sources"),
])
def test_threeterm_sources_as_ex_cards(examples, source, message):
    ex = examples["threeterm"]
    with pytest.raises(ValueError) as info:
        ex.solve(_dipole(ex), source)
    assert str(info.value) == message
    if "set" in message:                              # the deck for nec2c takes the sources as solve() does
        with pytest.raises(ValueError) as info:
            ex.nec2c_sources(_dipole(ex), source)
        assert str(info.value) == message


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_extreme_voltages_give_the_input_impedance(examples, which):
    # 1e308 V, 1e308j V and 5e-324 V gave NaN or inf: the voltages are scaled
    # by one power of two before the solve, so that each gives, bit for bit,
    # the input impedance of its own mantissa at an everyday scale (V / I does
    # not depend on a common scale).
    ex = examples[which]
    for volts, shift in ((1e308, -1000), (1e308j, -1000), (5e-324, 1074), (-3e-310 + 1e-300j, 990)):
        z = _solve(ex, _dipole(ex, voltage=volts), voltage=volts)
        plain = np.ldexp(volts.real, shift) + 1j * np.ldexp(volts.imag, shift)
        assert np.isfinite(z).all() and np.array_equal(z, _solve(ex, _dipole(ex, voltage=plain), voltage=plain))
    assert abs(z[0] - (84.4 + 48.2j if which == "bspline" else 84.8 + 48.0j)) < 0.1


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_wires_and_sources_as_any_iterable(examples, which):
    # A tuple or a generator of wires, and (three-term) a generator or an
    # array of sources, read once: the list's input impedance, bit for bit.
    # A generator of sources was read twice, the second time empty ("no
    # source"), and a generator of wires gave a TypeError.
    ex = examples[which]
    z = _solve(ex, _dipole(ex))
    assert np.array_equal(_solve(ex, tuple(_dipole(ex))), z)
    assert np.array_equal(_solve(ex, (w for w in _dipole(ex))), z)
    if which == "threeterm":
        for sources in (((1, 11) for _ in range(1)), np.array([[1, 11]]), ((1, 11, 1.0),)):
            assert np.array_equal(ex.solve(_dipole(ex), sources), z)


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_ends_as_any_sequence_of_three_numbers(examples, which):
    # Tuples, lists, arrays of ints or floats, NumPy scalars: one model, the
    # same input impedance (the B-spline example's fill once failed on tuples
    # and lists after the model check passed).
    ex = examples[which]
    z = _solve(ex, _dipole(ex, start=np.array([0.0, 0.0, -0.25]), end=np.array([0.0, 0.0, 0.25])))
    for start, end in (((0, 0, -0.25), (0, 0, 0.25)), ([0, 0, -0.25], [0, 0, 0.25]),
                       (np.array([0, 0, -0.25]), (np.int64(0), np.float32(0), 0.25)),
                       (np.array([[0.0, 0.0, -0.25]]), [0.0, np.float64(0), 0.25])):
        assert np.array_equal(_solve(ex, _dipole(ex, start=start, end=end)), z), (start, end)


SHORT_WARNED = ("at a wavelength of {:g} m, {} has segments {} wavelength long, below the {} wavelength under which "
                "the {} example loses the resistance of a wire this short to rounding: its input impedance's real "
                "part may be far off")


@needs_kernels
@pytest.mark.parametrize("which, length, segments, limit", [
    ("threeterm", 1e-4, "4.76e-06", "0.0001"), ("threeterm", 1e-7, None, None),
    ("threeterm", 1e-9, None, None), ("bspline", 1e-7, "4.76e-09", "2e-08"), ("bspline", 1e-9, "4.76e-11", "2e-08")])
def test_short_dipole_warned_or_refused(examples, which, length, segments, limit):
    # A dipole `length` wavelengths long (21 segments). The three-term example
    # gave a negative resistance at 1e-4 (-1.9e-7 where nec2c gives 1.9e-6),
    # a reactance 1.7 times too large at 1e-7 and NaN at 1e-9: warned below
    # segments of 1e-4 wavelength, where its resistance goes first, refused
    # below 1e-7, where its reactance goes too. The B-spline example keeps its
    # reactance down to the segments of 1e-50 wavelength below which it is
    # refused (within 2e-6 at segments of 4.8e-32) and its resistance to
    # segments of 2e-8 (5 segments) to 1.4e-9 (21): warned below 2e-8.
    ex = examples[which]
    wavelength = 0.5 / length
    if segments is None:
        with pytest.raises(ValueError) as info:
            _solve(ex, _dipole(ex), wavelength)
        assert str(info.value) == SHORT_REFUSED.format(wavelength, NAME[which], "4.76e-09" if length == 1e-7
                                                       else "4.76e-11", "1e-07", "three-term")
        return
    with pytest.warns(UserWarning) as record:
        z = _solve(ex, _dipole(ex), wavelength)[0]
    example = {"bspline": "B-spline", "threeterm": "three-term"}[which]
    messages = [str(w.message) for w in record]
    assert messages[0] == SHORT_WARNED.format(wavelength, NAME[which], segments, limit, example)
    # The resistance left is rounding, of either sign as the BLAS and NumPy
    # builds round (negative on NumPy 1.26 at 1e-9): a negative one is warned
    # as power the source takes back, with rounding named as why.
    assert len(messages) <= 2 and all("delivers negative power" in m and "rounding takes the resistance" in m
                                      for m in messages[1:])
    # The reactance still that of a short dipole, -1 / (omega C), times the
    # length in wavelengths -179.8 ohm (the B-spline example's at 1e-3
    # wavelength; the three-term example's discretisation gives 2 % less).
    assert abs(z.imag * length / -179.8 - 1) < (1e-3 if which == "bspline" else 0.03), z


# --- the far reach of a model, numbers of every kind, the deck's sources ---------------------------

FAR = ("at a wavelength of {:g} m, the model spans {} wavelength{}, beyond the 1e+154 wavelength within which the "
       "squares of its distances stay in the doubles: solve its parts that lie this far apart as models of their "
       "own (their coupling is below rounding)")


def _two_dipoles(ex, x1, x2, wavelength, ground):
    """Two dipoles 0.5 wavelength long (11 segments) at x = x1 and x2 metres,
    0.55 wavelength up over a ground, the one at x1 fed (tag 1, segment 6)."""
    z0, z1 = (0.3 * wavelength, 0.8 * wavelength) if ground else (-0.25 * wavelength, 0.25 * wavelength)
    a = 1e-3 * wavelength
    if hasattr(ex, "Structure"):
        return [ex.Wire((x, 0.0, z0), (x, 0.0, z1), 11, a, tag) for tag, x in ((1, x1), (2, x2)) if x is not None]
    return [ex.Wire((x, 0.0, z0), (x, 0.0, z1), 11, tag == 1, radius=a) for tag, x in ((1, x1), (2, x2))
            if x is not None]


@needs_kernels
@pytest.mark.parametrize("which, ground", [("bspline", None), ("threeterm", None), ("threeterm", ("perfect",)),
                                           ("threeterm", ("lossy", 13.0, 0.005))])
def test_dipoles_far_apart(examples, which, ground):
    # Two dipoles 1e154 wavelength apart (1e154 m at 1 m, 1e200 m at 1e100 m)
    # ended in SciPy's k-d tree, "Encountering floating point overflow"
    # (squared distances of the points scaled to the join's reach), and so
    # did two 3.4e308 m apart at 1e300 m (3.4e8 wavelength): each
    # gives the lone dipole's input impedance, their coupling below rounding
    # (to 1e-14: the three-term solve's rounding of a model scaled from
    # 1e100 m, 2.7e-15 measured; the same bits otherwise).
    # Beyond 1e154 wavelength the squares of its distances leave the doubles
    # (NaN from 1.35e154 measured): refused, naming the model's extent, also
    # where the extent itself passes the doubles.
    ex = examples[which]

    def solve(x1, x2, wavelength):
        wires = _two_dipoles(ex, x1, x2, wavelength, ground)
        if hasattr(ex, "Structure"):
            return ex.solve(wires, [(1, 6)], wavelength, ground)[0]
        return ex.solve(wires, 1, wavelength=wavelength).z_in[0]
    for x1, x2, wavelength in ((0.0, 1e154, 1.0), (0.0, 1e200, 1e100), (-1.7e308, 1.7e308, 1e300)):
        lone = solve(x1, None, wavelength)
        with warnings.catch_warnings():
            warnings.simplefilter("error")          # no overflow on the way
            assert abs(solve(x1, x2, wavelength) / lone - 1) < 1e-14, (x2, wavelength)
    image = " with its image in the ground" if ground else ""
    for x1, x2, extent in ((0.0, 2e154, "2e+154"), (-1.7e308, 1.7e308, "3.4e+308")):
        with pytest.raises(ValueError) as info:
            solve(x1, x2, 1.0)
        assert str(info.value) == FAR.format(1.0, extent, image)


HELD_ENDS = ("at a wavelength of {:g} m, {} runs through coordinates of {} m, where the doubles hold its ends only "
             "to {} m, {} wavelength: beyond 3e-07 wavelength that rounding can move the input impedance by more than "
             "1e-05: move the model nearer the origin (only the distances between its points count)")
HELD_SEGMENTS = ("{} runs through coordinates of {} m in a model too wide to be measured from its midpoint, where the "
                 "doubles hold the segment ends computed there only to {} m, {} of its segments' length ({} m): "
                 "beyond 5e-08 of it that rounding can move the input impedance by more than 1e-05: solve the parts "
                 "of the model that lie far apart as models of their own (each measured from its own midpoint) or give "
                 "the wire fewer, longer segments")
LAMBDA_14_2 = 299.8 / 14.2
WIRE = {"bspline": "wire {}", "threeterm": "wire with tag {}"}


def _solve_wires(ex, ends, n, wavelength, ground=None, radius=1e-3):
    """The input impedance of wires (start, end) of n segments and `radius`
    (m), the first fed at its middle (over `ground`: three-term)."""
    if hasattr(ex, "Structure"):
        wires = [ex.Wire(tuple(map(float, a)), tuple(map(float, b)), n, radius, t + 1)
                 for t, (a, b) in enumerate(ends)]
        return ex.solve(wires, [(1, n // 2 + 1)], wavelength, ground)[0]
    assert ground is None
    wires = [ex.Wire(np.array(a, float), np.array(b, float), n, t == 0, radius=radius) for t, (a, b) in enumerate(ends)]
    return ex.solve(wires, 3, wavelength=wavelength).z_in[0]


def _along_z(z, half):
    return (0.0, 0.0, z - half), (0.0, 0.0, z + half)


def _placed(pieces, at=None):
    """The wires of `pieces`, (start, end) at the origin and the offset each
    is moved by, moved there (rounded as the doubles round them), or, given
    `at`, moved by their offsets less `at`."""
    return [tuple(tuple(np.add(end, np.subtract(offset, at if at is not None else 0.0))) for end in wire)
            for wire, offset in pieces]


def _dipole_y(half):
    return (0.0, -half, 0.0), (0.0, half, 0.0)


LAMBDA_150G = 2e-3
LAMBDA_7G = 0.041
NORTHING_9E6 = (5e5, 9e6, 10.0)


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("pieces, n, wavelength, message, moves", [
    # A 0.48-wavelength dipole at 14.2 MHz placed 1e15 m out along its own
    # axis beside one at the origin: its ends rounded to 0.125 m (B-spline
    # 67.7-26.5j, three-term 1.5+1e4j, silently); 3e15 m: NaN and numpy's
    # LinAlgError.
    ([(_along_z(0.0, 0.24 * LAMBDA_14_2), (0.0, 0.0, 0.0)), (_along_z(0.0, 0.24 * LAMBDA_14_2), (0.0, 0.0, 1e15))],
     21, LAMBDA_14_2, HELD_ENDS.format(LAMBDA_14_2, "{wire} 2", "1e+15", "0.125", "0.00592"), ()),
    ([(_along_z(0.0, 0.24 * LAMBDA_14_2), (0.0, 0.0, 0.0)), (_along_z(0.0, 0.24 * LAMBDA_14_2), (0.0, 0.0, 3e15))],
     21, LAMBDA_14_2, HELD_ENDS.format(LAMBDA_14_2, "{wire} 2", "3e+15", "0.5", "0.0237"), ()),
    # A half-wave dipole whose ends the doubles round along y (81.6+96.1j).
    ([(_dipole_y(0.24), (1e13, 3e12, 0.5))], 21, 1.0,
     HELD_ENDS.format(1.0, "{wire} 1", "3e+12", "0.000488", "0.000488"), ()),
    # A half-wave dipole at 150 GHz, 5 segments of 0.2 mm, at a UTM northing
    # of 9e6 m: its ends held to 9.3e-7 wavelength, which moves its input
    # impedance by 1.7e-5 to 1.8e-5 in both examples (the check switched off).
    ([(_dipole_y(0.25 * LAMBDA_150G), NORTHING_9E6)], 5, LAMBDA_150G,
     HELD_ENDS.format(LAMBDA_150G, "{wire} 1", "9e+06", "1.86e-09", "9.31e-07"), ("bspline", "threeterm")),
    # A half-wave dipole of 41 segments of 0.5 mm (7.3 GHz) at a UTM northing
    # of 9e6 m beside one at the origin: the model keeps the origin, and the
    # segment ends computed out there, held to 3.7e-6 of a segment, move the
    # three-term example's input impedance by 2.1e-5 (the B-spline one's by
    # 8e-7).
    ([(_dipole_y(41 * 2.5e-4), NORTHING_9E6), (_along_z(0.0, 41 * 2.5e-4), (0.0, 0.0, 0.0))], 41, LAMBDA_7G,
     HELD_SEGMENTS.format("{wire} 1", "9e+06", "1.86e-09", "3.73e-06", "0.0005"), ("threeterm",)),
], ids=["1e15 m along its axis", "3e15 m along its axis", "ends rounded along y", "150 GHz at a northing of 9e6 m",
        "7.3 GHz beside one at the origin"])
def test_a_wire_whose_ends_the_doubles_round_too_far_is_refused(examples, monkeypatch, which, pieces, n, wavelength,
                                                                  message, moves):
    ex = examples[which]
    radius = 1e-3 * wavelength
    with pytest.raises(ValueError) as info:
        _solve_wires(ex, _placed(pieces), n, wavelength, radius=radius)
    assert str(info.value) == message.format(wire=WIRE[which].format("")[:-1])
    if which in moves:
        # Solved with the check off, the answer moves by more than the bound
        # the message names, against the same wires placed with the fed one
        # at the origin, its ends exact (the other part, along z there, is
        # held exactly where it goes).
        at_origin = _solve_wires(ex, _placed(pieces, at=pieces[0][1]), n, wavelength, radius=radius)
        monkeypatch.setattr(ex.wire_model, "_check_held", lambda *args: None)
        assert abs(_solve_wires(ex, _placed(pieces), n, wavelength, radius=radius) / at_origin - 1) > 1e-5


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_far_wires_the_doubles_hold_still_solve(examples, which):
    # A dipole along z at x = 1e15 m: x is the same double at every point, and
    # the dipole gives its value at the origin bit for bit. 1 cm segments
    # along their axis at 1e7, 6e7 and 1e8 m (refused from 6.7e7 m on, where
    # the doubles held them to more than 1e-6 of a segment) solve; their ends
    # are exact there, and measured from their midpoint they are the dipole
    # at the origin, bit for bit (their segment ends computed out there put
    # them up to 4.9e-7 off).
    ex = examples[which]
    half = 0.24 * LAMBDA_14_2
    at_origin = _solve_wires(ex, [_along_z(0.0, half)], 21, LAMBDA_14_2)
    assert _solve_wires(ex, [((1e15, 0.0, -half), (1e15, 0.0, half))], 21, LAMBDA_14_2) == at_origin
    at_origin = _solve_wires(ex, [_along_z(0.0, 0.25)], 50, 1.0)
    for z in (1e7, 6e7, 1e8):
        assert _solve_wires(ex, [_along_z(z, 0.25)], 50, 1.0) == at_origin, z


def _slanted(half, azimuth, elevation=0.0):
    """A wire through the origin, `half` (m) each way along the direction
    `azimuth` degrees from y (north) towards x (east), `elevation` degrees
    up."""
    az, el = math.radians(azimuth), math.radians(elevation)
    d = half * np.array([math.sin(az) * math.cos(el), math.cos(az) * math.cos(el), math.sin(el)])
    return tuple(-d), tuple(d)


LAMBDA_2G4 = 299.8 / 2400
LAMBDA_13G7 = 21 * 5e-4 / 0.48          # a 0.48-wavelength dipole of 21 segments of 0.5 mm
LAMBDA_8G6 = 21 * 8e-4 / 0.48           # ... of 0.8 mm
REAL_SITES = [
    # (name, [(wire at the origin, offset)], segments, wavelength)
    ("2.4 GHz dipole, 41 x 1.5 mm, northing 9e6 m", [(_dipole_y(41 * 7.5e-4), NORTHING_9E6)], 41, LAMBDA_2G4),
    ("0.5 mm segments along a northing of 9.9e6 m", [(_dipole_y(21 * 2.5e-4), (5e5, 9.9e6, 30.0))], 21, LAMBDA_13G7),
    ("0.5 mm segments 30 degrees east of north at 8.4e6 m",
     [(_slanted(21 * 2.5e-4, 30.0), (8.3e5, 8.4e6, 2.0))], 21, LAMBDA_13G7),
    ("0.5 mm segments tilted up, northing 9.5e6 m, 1500 m up",
     [(_slanted(21 * 2.5e-4, 120.0, 40.0), (2e5, 9.5e6, 1500.0))], 21, LAMBDA_13G7),
    ("two-element beam of 0.5 mm segments along a northing of 9.2e6 m",
     [(_dipole_y(21 * 2.5e-4), (6.1e5, 9.2e6, 12.0)),
      (_dipole_y(21 * 2.6e-4), (6.1e5 - 0.15 * LAMBDA_13G7, 9.2e6, 12.0))],
     21, LAMBDA_13G7),
    ("0.5 mm segments along x at x = 6.378e6 m (Earth-centred)",
     [(_slanted(21 * 2.5e-4, 90.0), (6.378e6, 1.2e3, 3.4e2))], 21, LAMBDA_13G7),
    ("0.5 mm segments along y at y = -6.37e6 m", [(_dipole_y(21 * 2.5e-4), (1e5, -6.37e6, 2e5))], 21, LAMBDA_13G7),
    ("0.5 mm segments along z at the pole, z = 6.357e6 m",
     [(_along_z(0.0, 21 * 2.5e-4), (0.0, 0.0, 6.357e6))], 21, LAMBDA_13G7),
    ("0.5 mm segments slanted at (4.2e6, 1.1e6, 4.65e6) m",
     [(_slanted(21 * 2.5e-4, 45.0, 35.0), (4.2e6, 1.1e6, 4.65e6))], 21, LAMBDA_13G7),
    ("0.8 mm segments slanted at (-4.4e6, 4.6e6, 4e5) m",
     [(_slanted(21 * 4e-4, 200.0, 60.0), (-4.4e6, 4.6e6, 4e5))], 21, LAMBDA_8G6),
    # Its elements' roundings add (test_a_yagis_elements_add_their_rounding):
    # 1.1e-6 here.
    ("three-element Yagi for 2.4 GHz along a northing of 9e6 m",
     [(_dipole_y(0.473 * LAMBDA_2G4 / 2), (5e5 + 0.2 * LAMBDA_2G4, 9e6, 10.0)),
      (_dipole_y(0.495 * LAMBDA_2G4 / 2), NORTHING_9E6),
      (_dipole_y(0.44 * LAMBDA_2G4 / 2), (5e5 + 0.35 * LAMBDA_2G4, 9e6, 10.0))], 21, LAMBDA_2G4),
]


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("pieces, n, wavelength", [case[1:] for case in REAL_SITES],
                         ids=[case[0] for case in REAL_SITES])
def test_real_sites_give_their_value_at_the_origin(examples, which, pieces, n, wavelength):
    # Antennas where a site gives them, in UTM (easting, northing, height) or
    # Earth-centred coordinates, with segments of 0.5 mm and more: refused
    # while the doubles held their ends to more than 1e-6 of a segment
    # (northings from 8.39e6 m refused segments under 1.86 mm, Earth-centred
    # coordinates from 4.19e6 m segments under 0.93 mm). Measured from their
    # midpoint, each gives the same wires at the origin within 1e-5: the
    # rounding of its ends, at most 3e-7 wavelength (a 0.48-wavelength dipole
    # moves by 26 times that share of a wavelength at worst), moved them by
    # 1.7e-6 at most here.
    ex = examples[which]
    radius = 1e-3 * wavelength
    at_origin = _solve_wires(ex, _placed(pieces, at=pieces[0][1]), n, wavelength, radius=radius)
    z = _solve_wires(ex, _placed(pieces), n, wavelength, radius=radius)
    assert abs(z / at_origin - 1) < 1e-5, (z, at_origin)


# A three-element Yagi at 3 GHz (wavelength 0.1 m), its elements along y:
# the driven one first (fed), the reflector 0.2 wavelength behind it, the
# director 0.15 ahead; lengths 0.473, 0.495 and 0.44 wavelength.
YAGI_3 = [(_dipole_y(0.0473 / 2), (0.02, 0.0, 0.0)), (_dipole_y(0.0495 / 2), (0.0, 0.0, 0.0)),
          (_dipole_y(0.044 / 2), (0.035, 0.0, 0.0))]


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_a_yagis_elements_add_their_rounding(examples, which):
    # 1.41e8 m out along its elements the doubles hold each end to 2.98e-8
    # m, 2.98e-7 wavelength, within the bound of one wire: the Yagi is
    # solved, yet its input impedance moves by 1.4e-5 (three-term) and
    # 1.5e-5 (B-spline), beyond the 1e-5 that holds a dipole. Its driven
    # element alone moves it by 49 times its rounding in wavelengths, the
    # three elements together by 82 times: 2.4e-5 at most there, to first
    # order. The docs give those figures, not 1e-5, for such models.
    ex = examples[which]
    at_origin = _solve_wires(ex, _placed(YAGI_3), 21, 0.1, radius=1e-4)
    far = _solve_wires(ex, _placed([(wire, np.add(at, (0.0, 1.41e8, 0.0))) for wire, at in YAGI_3]), 21, 0.1,
                       radius=1e-4)
    assert 1e-5 < abs(far / at_origin - 1) < 2.4e-5, (far, at_origin)


def _dipole_through(x, y=0.0, z=0.0, tilt=0.0):
    """A 0.48-wavelength wire (14.2 MHz) through (x, y, z), tilted by `tilt`
    (radians) from z towards y."""
    dy, dz = 0.24 * LAMBDA_14_2 * math.sin(tilt), 0.24 * LAMBDA_14_2 * math.cos(tilt)
    return (x, y - dy, z - dz), (x, y + dy, z + dz)


RAISED = 0.5 * LAMBDA_14_2
FAR_PAIRS = [
    # (name, examples, the pair at the origin, moved by, ground)
    ("along z at x = 1e14", ("bspline", "threeterm"), [_dipole_through(-5.25), _dipole_through(5.25)],
     (1e14, 0.0, 0.0), None),
    ("along z at x = 1e15", ("bspline", "threeterm"), [_dipole_through(-5.25), _dipole_through(5.25)],
     (1e15, 0.0, 0.0), None),
    ("slanted at x = 1e15", ("bspline", "threeterm"),
     [_dipole_through(-4.0, tilt=math.radians(30)), _dipole_through(4.0, 6.0, tilt=math.radians(30))],
     (1e15, 0.0, 0.0), None),
    ("over perfect ground at (1e15, -3e14)", ("threeterm",),
     [_dipole_through(-5.25, z=RAISED), _dipole_through(5.25, z=RAISED)], (1e15, -3e14, 0.0), ("perfect",)),
    ("over lossy ground at (1e15, -3e14)", ("threeterm",),
     [_dipole_through(-5.25, z=RAISED), _dipole_through(5.25, z=RAISED)], (1e15, -3e14, 0.0),
     ("lossy", 13.0, 0.005)),
]


@needs_kernels
@pytest.mark.parametrize("which, pair, offset, ground", [
    pytest.param(which, pair, offset, ground, id=f"{which}: {name}")
    for name, examples_, pair, offset, ground in FAR_PAIRS for which in examples_])
def test_wires_side_by_side_far_out_give_their_value_at_the_origin(examples, which, pair, offset, ground):
    # Two parallel 0.48-wavelength dipoles at 14.2 MHz 10.5 m apart (0.5
    # wavelength), along z or tilted by 30 degrees (then 10 m apart, along x
    # and y), or over a ground, moved far out along coordinates that stay the
    # same along each wire: the doubles hold every end exactly, and the
    # examples divided those coordinates by the wavelength, which rounded the
    # distance between the wires: 4.9e-4 off at 1e14 m, 6e-3 to 9.8e-3 at
    # 1e15 m, silently. Measured
    # from the model's midpoint (exactly: every end within a factor 2 of it),
    # each is the same doubles as the pair at the origin and gives its input
    # impedance bit for bit.
    ex = examples[which]
    far = [tuple(np.add(end, offset)) for wire in pair for end in wire]
    assert np.array_equal(np.subtract(far, offset), np.reshape(pair, (-1, 3)))     # the model moved exactly
    far = list(zip(far[::2], far[1::2]))
    at_origin = _solve_wires(ex, pair, 21, LAMBDA_14_2, ground)
    assert _solve_wires(ex, far, 21, LAMBDA_14_2, ground) == at_origin


@needs_nec2c
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_a_source_of_0v_is_left_out_of_the_deck(examples, which):
    # nec2c reads an EX card of 0 V, or of less than about 1e-20 V, as 1 V:
    # beside a 1 V source the deck's 0 V source made nec2c's value that of two
    # 1 V sources (128.77+35.53j for the three-term pair, whose model gives
    # 66.19+85.42j; 112.96+17.47j for the B-spline pair, 99.81+70.78j), and
    # two sources of 1e-25 V and 2e-25 V two of 1 V. The
    # deck leaves a source of 0 V out (a plain segment, as the examples model
    # it) and scales the others: nec2c answers the example's model, and gives
    # 0 for the source left out, as the example does, each value in the order
    # of the sources.
    ex = examples[which]
    if which == "threeterm":
        wires = ex.dipole() + ex.dipole(length=0.52, centre=(0.15, 0.0, 0.0), tag=2)
        alone = ex.nec2c_sources(wires, [(1, 11)])[0]
        z, z_nec = ex.solve(wires, [(2, 11, 0), (1, 11)]), ex.nec2c_sources(wires, [(2, 11, 0), (1, 11)])[0]
        tiny = [(1, 11, 1e-25), (2, 11, 2e-25)]
        assert _printed_digits(ex.solve(wires, tiny), ex.nec2c_sources(wires, tiny)[0], units=1.0)
    else:
        wires = ex.dipole_with_parasite(21)[::-1]        # the parasite first
        alone = ex.nec2c_input_impedance(wires)
        wires[0].feed, wires[0].voltage = True, 0.0
        z, z_nec = ex.solve(wires, 3).z_in, ex.nec2c_input_impedance(wires)
    assert z[0] == 0 and np.array_equal(z_nec, [0, alone[0]]), (z, z_nec, alone)
    assert abs(z[1] - alone[0]) < (1e-4 if which == "threeterm" else 0.01) * abs(alone[0]), (z, alone)


@pytest.mark.parametrize("z, fmt, sep, text", [
    (complex(-0.0, -0.0), ".3f", "", "0.000+0.000j"),
    (complex(-4e-4, -1e-9), ".3f", "", "0.000+0.000j"),                 # rounds to 0: no sign either
    (complex(-0.0, 2.5), ">10.2f", " ", "      0.00      +2.50j"),       # the B-spline tables' columns
    (complex(-3.14159, -0.004), ">10.2f", " ", "     -3.14      +0.00j"),
    (complex(-0.0, -0.0), ".4E", " ", "0.0000E+00 +0.0000E+00j"),       # the three-term tables'
    (complex(-1e-9, -54.608), ".4E", " ", "-1.0000E-09 -5.4608E+01j"),
    (complex(1.5, -2.25), ".4g", "", "1.5-2.25j"),                       # messages
    (complex(math.nan, -0.0), ".4g", "", "nan+0j"),
])
def test_impedances_print_without_negative_zeros(examples, z, fmt, sep, text):
    assert examples["bspline"].wire_model.impedance_text(z, fmt, sep) == text


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_a_source_of_0v_has_no_negative_zeros(examples, which):
    # 0 / I, I the current the other source drives on the 0 V source's
    # segment: -0.000-0.000j where that current's real and imaginary parts
    # are negative (two dipoles 0.8 wavelength apart), in a user's own
    # print and in the example's tables.
    ex = examples[which]
    if which == "threeterm":
        wires = ex.dipole() + ex.dipole(centre=(0.8, 0.0, 0.0), tag=2)
        z = ex.solve(wires, [(1, 11), (2, 11, 0)])
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            ex.show("pair", z, (z, 0.0), [(1, 11), (2, 11)])
        assert printed.getvalue().splitlines()[1].endswith("0.0000E+00 +0.0000E+00j   nec2c 0.0000E+00 +0.0000E+00j")
    else:
        wires = ex.dipole(21) + [ex.Wire(np.array([0.8, 0.0, -0.25]), np.array([0.8, 0.0, 0.25]), 21, True,
                                         voltage=0.0)]
        z = ex.solve(wires, 3).z_in
    assert f"{z[1]:.3f}" == "0.000+0.000j", z


HUGE = 10**400
FINITE_V = ": a source's voltage must be a finite number"


@pytest.mark.parametrize("which, call, message", [
    ("bspline", lambda ex: ex.solve([_b(ex, voltage=HUGE, **FED)], 3), "wire 1 has a source of about 1e400 V"
     + FINITE_V),
    # Beyond the digits Python prints: "Exceeds the limit (4300) for integer string conversion".
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(1, 3, -10**5000)]), "wire with tag 1 has a source of about -1e5000 V"
     + FINITE_V),
    # A Decimal beyond the doubles was shown as the inf it converts to.
    ("bspline", lambda ex: ex.solve([_b(ex, voltage=Decimal("1e400"), **FED)], 3), "wire 1 has a source of about "
     "1e400 V" + FINITE_V),
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(1, 3, Decimal("-2.5e5000"))]), "wire with tag 1 has a source of "
     "about -1e5000 V" + FINITE_V),
    ("bspline", lambda ex: ex.solve([_b(ex, radius=HUGE, **FED)], 3), "wire 1 has radius about 1e400" + RADIUS),
    # An end's coordinate beyond the doubles was shown as the inf it is read as.
    ("bspline", lambda ex: ex.solve([ex.Wire((0, 0, 0), (0, 0.5, 10**5000), 5, True)], 3),
     "wire 1 has its end at [0.0, 0.5, about 1e5000]" + NOT_FINITE),
    ("threeterm", lambda ex: ex.solve([_t(ex, a=(-HUGE, 0, 0))], [(1, 3)]),
     "wire with tag 1 has its start at [about -1e400, 0.0, 0.0]" + NOT_FINITE),
    ("threeterm", lambda ex: ex.solve([_t(ex, n=-HUGE)], [(1, 3)]), "wire with tag 1 has about -1e400" + SEGMENTS),
    ("bspline", lambda ex: ex.solve([_b(ex, **FED)], 3, wavelength=HUGE),
     "wavelength must be a positive number of metres, got about 1e400"),
    ("bspline", lambda ex: ex.solve([_b(ex, feed_seg=HUGE, **FED)], 3), "wire 1 has its source on segment about "
     "1e400, outside its 5 segments (0 to 4: feed_seg counts from 0 at the wire's start)"),
    ("bspline", lambda ex: ex.solve([_b(ex, feed=HUGE)], 3),
     "wire 1 has feed about 1e400: feed is True (a source on the wire) or False"),
    ("bspline", lambda ex: ex.solve([_b(ex, **FED)], HUGE), "degree must be 1, 2 or 3 (the B-splines' degree), got "
     "about 1e400"),
    ("bspline", lambda ex: ex.solve([_b(ex, **FED)], 3, workers=-HUGE),
     "workers must be a whole number, 1 or more, got about -1e400"),
    ("threeterm", lambda ex: ex.solve([_t(ex, tag=HUGE)], [(1, 3)]),
     "the wire at position 1 of the list has tag about 1e400: a tag is a whole number, as on a GW card"),
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(HUGE, 3)]), "a source is on tag about 1e400, which no wire has"),
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(HUGE, 3, "1")]), "wire with tag about 1e400 has a source of "
     "voltage '1': a source's voltage is a number of volts (complex allowed)"),
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(1, HUGE)]), "wire with tag 1 has its source on segment about "
     "1e400, outside its 5 segments (1 to 5: segments count from 1, as in NEC-2)"),
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(0, HUGE)]), "a source of tag 0 is on segment about 1e400 of the "
     "model, outside its 5 segments (1 to 5: tag 0 counts every wire's segments in the order given, as an EX card)"),
    ("threeterm", lambda ex: ex.solve([_t(ex)], (HUGE, 3)), "sources must be a list of (tag, segment) or (tag, "
     "segment, voltage), as EX cards, got (about 1e400, 3): one source goes in a list, [(about 1e400, 3)]"),
    ("threeterm", lambda ex: ex.solve([_t(ex)], [(1, 3)], ground=("lossy", HUGE, 0.005)),
     "ground ('lossy', about 1e400, 0.005) has eps_r about 1e400: a ground's relative permittivity is a finite "
     "number of at least 1"),
    ("threeterm", lambda ex: ex.Structure([_t(ex)], HUGE), "freq_mhz must be a positive number of MHz, got about "
     "1e400"),
    ("threeterm", lambda ex: ex.dipole(centre=(HUGE, 0, 0)), "centre must be three finite numbers (x, y, z), got "
     "(about 1e400, 0, 0)"),
    ("threeterm", lambda ex: ex.dipole(tilt=-HUGE), "tilt must be a finite number of degrees, got about -1e400"),
    # The B-spline wire()'s ends raised OverflowError.
    ("bspline", lambda ex: ex.wire((0, 0, HUGE), (0, 0, 0.5), 0.1), "a must be three finite numbers (x, y, z), got "
     "(0, 0, about 1e400)"),
    ("bspline", lambda ex: ex.wire((0, 0, 0), (-10**5000, 0, 0.5), 0.1), "b must be three finite numbers (x, y, z), "
     "got (about -1e5000, 0, 0.5)"),
    ("bspline", lambda ex: ex.dipole(-HUGE), "n_seg must be a whole number, 1 or more, got about -1e400"),
    ("bspline", lambda ex: ex.split_dipole(0.025, split=HUGE), "split must be True or False, got about 1e400"),
    ("bspline", lambda ex: ex.l_antenna(0.025, feed=HUGE), "feed must be one of 'corner', 'next', 'middle', got "
     "about 1e400"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 12 else None)
def test_a_huge_number_is_shortened_in_messages(examples, which, call, message):
    # An int of 400 digits was printed whole in a message (430-500
    # characters), one of 5000 raised Python's own "Exceeds the limit" in
    # its place: every message shows a user's value as wire_model._brief
    # does, a long number by its order, as the memory check's message does.
    with pytest.raises(ValueError) as info:
        call(examples[which])
    assert str(info.value) == message


def _geometry(wires):
    """The wires' ends and radii as one array (either example's Wire)."""
    return np.array([np.r_[getattr(w, "start", getattr(w, "p1", None)), getattr(w, "end", getattr(w, "p2", None)),
                           w.radius] for w in wires], dtype=float)


REAL = [  # (example, argument, its value, the call with the value as given, its result as an array)
    ("bspline", "voltage", "2.5", lambda ex, x: ex.solve([_b(ex, voltage=x, **FED)], 1).z_in),
    ("bspline", "radius", "0.002", lambda ex, x: ex.solve([_b(ex, radius=x, **FED)], 1).z_in),
    ("bspline", "an end", "0.4", lambda ex, x: ex.solve([ex.Wire((0, 0, 0), (0, 0, x), 5, True)], 1).z_in),
    ("bspline", "wavelength", "1.5", lambda ex, x: ex.solve([_b(ex, **FED)], 1, wavelength=x).z_in),
    ("bspline", "builder sizes", "0.5", lambda ex, x: _geometry(
        ex.dipole(5, length=x, wavelength=x, radius=x / 100) + ex.dipole_with_parasite(5, spacing=x)
        + ex.square_loop(x / 10, side=x) + ex.split_dipole(x / 10) + ex.long_wire(5, seg_length=x)
        + ex.dipole_array(4, 5, spacing=x) + [ex.wire((0, x, 0), (x, 0, x), x / 10)])),
    ("bspline", "an angle", "30.5", lambda ex, x: _geometry(ex.v_antenna(0.05, droop=x, arm=x / 100))),
    ("threeterm", "voltage", "2.5", lambda ex, x: ex.solve([_t(ex)], [(1, 3, x)])),
    ("threeterm", "radius", "0.002", lambda ex, x: ex.solve([_t(ex, radius=x)], [(1, 3)])),
    ("threeterm", "an end", "0.4", lambda ex, x: ex.solve([_t(ex, b=(0, 0, x))], [(1, 3)])),
    ("threeterm", "wavelength", "1.5", lambda ex, x: ex.solve([_t(ex)], [(1, 3)], x)),
    ("threeterm", "freq_mhz", "146.5", lambda ex, x: np.array([ex.Structure([_t(ex)], x).wavelength])),
    ("threeterm", "ground", "13.5", lambda ex, x: ex.solve([_t(ex, (0, 0, 0.3), (0, 0, 0.8))], [(1, 3)],
                                                           ground=("lossy", x, x / 1000))),
    ("threeterm", "builder sizes", "0.5", lambda ex, x: _geometry(
        ex.dipole(x, length=x, radius=x / 100, centre=(x, 0, x), tilt=x * 20) + ex.inverted_v(x, arm=x, droop=x * 60)
        + ex.square_loop(x, side=x) + ex.dipole_grid(x, side=2, spacing=x))),
]


@needs_kernels
@pytest.mark.parametrize("which, argument, value, call", REAL, ids=[f"{c[0]}: {c[1]}" for c in REAL])
def test_a_real_argument_takes_a_real_number_of_any_kind(examples, which, argument, value, call):
    # One rule for every number: an argument that is a real number takes
    # Python's, NumPy's, fractions' and decimals' numbers alike, the same
    # double (a Decimal voltage was taken, a Decimal radius, end, size or
    # angle refused as "not a positive number"), and a whole number is one
    # of an integer type (below).
    ex = examples[which]
    given = call(ex, float(value))
    for kind in (Decimal, Fraction, np.float64):
        assert np.array_equal(call(ex, kind(value)), given), kind


WHOLE = [  # (example, the call with the whole number x, its message)
    ("bspline", lambda ex, x: ex.solve([_b(ex, n=x, **FED)], 1), "wire 1 has {}" + SEGMENTS),
    ("bspline", lambda ex, x: ex.solve([_b(ex, feed_seg=x, **FED)], 1),
     "wire 1: feed_seg must be a segment number (an int), got {}"),
    ("bspline", lambda ex, x: ex.solve([_b(ex, **FED)], x), "degree must be 1, 2 or 3 (the B-splines' degree), got {}"),
    ("bspline", lambda ex, x: ex.dipole(x), "n_seg must be a whole number, 1 or more, got {}"),
    ("threeterm", lambda ex, x: ex.solve([_t(ex, tag=x)], [(1, 3)]),
     "the wire at position 1 of the list has tag {}: a tag is a whole number, as on a GW card"),
    ("threeterm", lambda ex, x: ex.solve([_t(ex)], [(1, x)]),
     "a source's segment must be a whole number (from 1, as on an EX card), got {}"),
]


@pytest.mark.parametrize("which, call, message", WHOLE)
def test_a_whole_argument_takes_an_integer_only(examples, which, call, message):
    # A count, a segment, a tag, a degree: 3.0, Decimal(3) and Fraction(3)
    # refused alike, as not of an integer type (a segment number 3.0 may be
    # a rounded 2.9999999999999996).
    for x in (3.0, Decimal(3), Fraction(3)):
        with pytest.raises(ValueError) as info:
            call(examples[which], x)
        assert str(info.value) == message.format(repr(x))


@pytest.mark.parametrize("which", ["bspline", "threeterm"])
def test_a_decimal_nan_refused_as_not_finite(examples, which):
    # Decimal("sNaN") refuses float(): a radius or an end of it is refused
    # as any NaN is, not with Decimal's own error.
    ex = examples[which]
    nan = Decimal("sNaN")
    for kw, message in ((dict(radius=nan), f"{NAME[which]} has radius Decimal('sNaN')" + RADIUS),
                        (dict(end=(0, 0, nan)), f"{NAME[which]} has its end at [0.0, 0.0, nan]" + NOT_FINITE)):
        with pytest.raises(ValueError) as info:
            _solve(ex, _dipole(ex, **kw))
        assert str(info.value) == message


# --- the caller's objects, read before the solve's turn ----------------------------------------

_POOL = """
import sys, threading
sys.path.insert(0, {examples!r})
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import nec2_threeterm as tt, wire_antennas as bs

WAIT = {wait}
stuck, waited = [], []
BEAM = [tt.Wire((0.0, -5.1, 0.0), (0.0, 5.1, 0.0), 21, 0.001, 1), tt.Wire((-3.2, -5.4, 0.0), (-3.2, 5.4, 0.0), 21, 0.001, 2)]


def elsewhere():
    # A solve on a thread of its own, waited for: what a number's method
    # may do. A solve that holds the process's turn while this runs keeps
    # the other one from starting; the wait ends after WAIT seconds, once,
    # so that the run ends and says so.
    t = threading.Thread(target=tt.solve, args=(BEAM, [(1, 11)]), kwargs=dict(wavelength=299.8 / 14.2))
    t.start()
    t.join(WAIT)
    if t.is_alive():
        stuck.append(threading.current_thread().name)


def waiting(base):
    # A subclass of `base` each of whose methods waits for a solve elsewhere first.
    def wrapped(method):
        def waits(self, *args):
            waited.append(1)
            if not stuck:
                elsewhere()
            return method(self, *args)
        return waits
    return type("Waiting" + base.__name__, (base,),
                {{name: wrapped(getattr(base, name)) for name in {dunders!r} if hasattr(base, name)}})


I, F = waiting(int), waiting(float)
L = 299.8 / 14.2


def bs_beam(n=21, feed_seg=None, voltage=1.0, radius=0.001, y=5.1):
    return [bs.Wire(np.array([0.0, -5.1, 0.0]), (0.0, y, 0.0), n, True, feed_seg, voltage, radius),
            bs.Wire(np.array([-3.2, -5.4, 0.0]), np.array([-3.2, 5.4, 0.0]), n, radius=radius)]


def tt_beam(n=21, tag=1, radius=0.001, y=5.1, z=0.0):
    return [tt.Wire((0.0, -5.1, z), (0.0, y, z), n, radius, tag), tt.Wire((-3.2, -5.4, z), (-3.2, 5.4, z), n, radius, 2)]


THIN = lambda tag: [tt.Wire((0.0, 0.0, -0.25), (0.0, 0.0, 0.25), 21, 0.015, tag)]
call = {call}
plain = call(int, float)
with ThreadPoolExecutor(4) as pool:
    got = [f.result() for f in [pool.submit(call, I, F) for _ in range(4)]]
print(repr((stuck, len(waited) > 0, all(np.array_equal(g, plain) for g in got))), flush=True)
"""

# Every special method a number's own type may run for it.
_DUNDERS = ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__",
            "__floordiv__", "__rfloordiv__", "__mod__", "__rmod__", "__divmod__", "__pow__", "__rpow__", "__neg__",
            "__pos__", "__abs__", "__invert__", "__lshift__", "__rshift__", "__and__", "__rand__", "__or__",
            "__ror__", "__xor__", "__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__", "__hash__", "__bool__",
            "__index__", "__int__", "__float__", "__round__", "__trunc__", "__floor__", "__ceil__", "__format__",
            "__str__", "__repr__")

HOSTILE = [  # (argument, a call of solve() with I, F (the int and float types) for its numbers)
    ("bspline degree", "lambda I, F: bs.solve(bs_beam(), I(3), wavelength=L).z_in"),
    ("bspline workers", "lambda I, F: bs.solve(bs_beam(), 3, workers=I(2), wavelength=L).z_in"),
    ("bspline n_seg", "lambda I, F: bs.solve(bs_beam(n=I(21)), 3, wavelength=L).z_in"),
    ("bspline feed_seg", "lambda I, F: bs.solve(bs_beam(feed_seg=I(10)), 3, wavelength=L).z_in"),
    ("bspline voltage", "lambda I, F: bs.solve(bs_beam(voltage=I(2)), 3, wavelength=L).z_in"),
    ("bspline radius", "lambda I, F: bs.solve(bs_beam(radius=F(0.001)), 3, wavelength=L).z_in"),
    ("bspline end", "lambda I, F: bs.solve(bs_beam(y=F(5.1)), 3, wavelength=L).z_in"),
    ("bspline wavelength", "lambda I, F: bs.solve(bs_beam(), 3, wavelength=F(L)).z_in"),
    # The thin-wire warning names the wire by its tag.
    ("threeterm tag", "lambda I, F: tt.solve(THIN(I(1)), [(1, 11)])"),
    ("threeterm n_seg", "lambda I, F: tt.solve(tt_beam(n=I(21)), [(1, 11)], wavelength=L)"),
    ("threeterm source", "lambda I, F: tt.solve(tt_beam(), [(I(1), I(11), I(2))], wavelength=L)"),
    ("threeterm radius", "lambda I, F: tt.solve(tt_beam(radius=F(0.001)), [(1, 11)], wavelength=L)"),
    ("threeterm end", "lambda I, F: tt.solve(tt_beam(y=F(5.1)), [(1, 11)], wavelength=L)"),
    ("threeterm wavelength", "lambda I, F: tt.solve(tt_beam(), [(1, 11)], wavelength=F(L))"),
    ("threeterm ground", "lambda I, F: tt.solve(tt_beam(z=10.0), [(1, 11)], wavelength=L, "
                         "ground=('lossy', F(13.0), F(0.005)))"),
]


@pytest.mark.parametrize("call", [c[1] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_a_pool_of_solves_reads_the_callers_numbers_before_its_turn(call):
    # A pool thread's solve runs its Python in turn with the process's other
    # solves (_process.solving). A number of the caller's whose methods run
    # inside that turn and wait for a solve on another thread, which needs
    # the turn, hung the pool: the B-spline degree went on to the fill as
    # given, and the three-term wires were named by their tags as given.
    # Each example converts every number once, before its turn.
    code = _POOL.format(examples=os.path.join(ROOT, "examples"), wait=30, dunders=_DUNDERS, call=call)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    stuck, read, same = ast.literal_eval(proc.stdout.splitlines()[-1])
    assert read and not stuck and same, (read, stuck, same)
