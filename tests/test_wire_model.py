"""The model check both worked examples share (examples/wire_model.py): bad
models and builder arguments refused in one line by both examples, wire ends
joined by their distance as NEC-2 joins them (a delta loop whose apex ends
nearly meet, lifted or moved far away, beside its exactly joined self and
nec2c), and the warning for segments short against the radius."""
import math
import warnings

import numpy as np
import pytest

from test_example import _printed_digits, load, needs_kernels, needs_nec2c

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
LOOP_40UM = ("nearly meet (4e-05 m apart, at [0.0, 0.0, 0.288675] m): ends are joined within 3.33e-05 m (0.001 of "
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
     "the end of wire 2 and the start of wire 3 " + LOOP_40UM),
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
     "the end of the wire with tag 2 and the start of the wire with tag 3 " + LOOP_40UM),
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
    ("threeterm", lambda ex: ex.dipole(centre=(NAN, 0, 0)), "wire with tag 1 has its start at [nan, 0.0, -0.25]"
     + NOT_FINITE),
    ("threeterm", lambda ex: ex.inverted_v(n_arm=0), "n_arm must be a whole number, 1 or more, got 0"),
    ("threeterm", lambda ex: ex.square_loop(side=0.0), "side must be a positive number, got 0.0"),
    ("threeterm", lambda ex: ex.dipole_grid(side=0), "side must be a whole number, 1 or more, got 0"),
])
def test_builder_refuses_nonsense(examples, which, call, message):
    # At once, naming the argument, instead of wires that fail (or give a
    # number) only when solved.
    with pytest.raises(ValueError) as info:
        call(examples[which])
    assert str(info.value) == message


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
