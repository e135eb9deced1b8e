"""The three-term example (examples/nec2_threeterm.py) where it models what
NEC-2 models: a ground (ends on it joined to their images, wires below it or
in it refused, the ground itself checked), a tag's segment numbering across
its wires, junctions of many wires (the same matrix as the dense reference,
at a cost that grows with the junction's wires, not their pairs), and the
decks it hands nec2c. Printed values are nec2c 1.3's (GE 1, KH 0 0 0 0 1000.),
so that the cases run without nec2c too; with it, the deck is run as well."""
import io
import math
import time
import types
import warnings
import contextlib
import os

import numpy as np
import pytest

from test_example import _printed_digits, load, needs_nec2c

LOSSY = ("lossy", 13.0, 0.005)


@pytest.fixture(scope="module")
def tt():
    return load("nec2_threeterm")


def _wires(tt, *specs):
    return [tt.Wire(a, b, n, 1e-3, tag) for a, b, n, tag in specs]


def _radials(tt, count, length, z, tag, n=10, droop=0.0, turn=0.0):
    return [tt.Wire((0.0, 0.0, z), (length * math.cos(a), length * math.sin(a), z - droop), n, 1e-3, tag + i)
            for i, a in enumerate(turn + 2 * math.pi * np.arange(count) / count)]


# The models on a ground at 299.8 MHz (one wavelength = 1 m): (builder, sources, ground, nec2c's printed Z_in).
GROUND_CASES = {
    # A quarter-wave monopole standing on the ground: its end on z = 0 joins its
    # image (before: a free end, 41.85-2288.8j).
    "monopole": (lambda tt: _wires(tt, ((0, 0, 0), (0, 0, 0.25), 11, 1)), [(1, 1)], LOSSY, 33.771 - 409.01j),
    "monopole, perfect ground": (lambda tt: _wires(tt, ((0, 0, 0), (0, 0, 0.25), 11, 1)), [(1, 1)], ("perfect",),
                                 42.079 + 24.486j),
    # The same wire given from its top down: its end (not its start) on the ground.
    "monopole upside down": (lambda tt: _wires(tt, ((0, 0, 0.25), (0, 0, 0), 11, 1)), [(1, 11)], LOSSY,
                             33.771 - 409.01j),
    "inverted L": (lambda tt: _wires(tt, ((0, 0, 0), (0, 0, 0.1), 5, 1), ((0, 0, 0.1), (0.3, 0, 0.1), 15, 2)),
                   [(1, 1)], LOSSY, 87.465 - 144.10j),
    # A vertical fed at its base, four radials from there 0.1 wavelength up.
    "raised radials": (lambda tt: _wires(tt, ((0, 0, 0.1), (0, 0, 0.35), 10, 1)) + _radials(tt, 4, 0.25, 0.1, 2),
                       [(1, 1)], LOSSY, 28.547 + 4.3700j),
    # Two wires from one point of the ground: each joins its own image (as
    # nec2c's GE 1 joins them), and their close segments see each other's
    # image at NEC-2's specular angle (to the observer's surface: 2 % off
    # with the angle to its axis).
    "two from one point": (lambda tt: _wires(tt, ((0, 0, 0), (0, 0, 0.25), 11, 1), ((0, 0, 0), (0.15, 0, 0.2), 10, 2)),
                           [(1, 1)], LOSSY, 6.5923 - 22.515j),
}


@pytest.mark.parametrize("case", list(GROUND_CASES))
def test_ground_models_give_nec2cs_digits(tt, case):
    # Each part within one unit of nec2c's fifth printed digit (the two
    # solvers differ by up to about 2e-5 relative), and the deck run now
    # where nec2c is installed.
    build, sources, ground, printed = GROUND_CASES[case]
    z = tt.solve(build(tt), sources, 1.0, ground)
    assert _printed_digits(z, [printed], units=1.0), (z, printed)
    nec = tt.nec2c_sources(build(tt), sources, ground)
    if nec is not None:
        assert _printed_digits(z, nec[0], units=1.0), (z, nec[0])


@pytest.mark.parametrize("ground", [None, ("perfect",), LOSSY])
def test_junctions_and_images_against_the_dense_reference(tt, ground):
    # Junctions of every kind on one model: an end on the ground (its image),
    # a star of nine wires, a wire's end on another's segment end mid-wire,
    # wires joined at their ends one after the other: the example's basis
    # (centre terms, chained neighbours, Q times a shape per junction end)
    # and its matrix are the reference's dense ones built pair by pair, to
    # 1e-12 of the largest (rounding of the small local solves, whose A and
    # C are 100 times their sum, and of sums over the junctions' ends).
    from reference import nec2_threeterm as ref
    wires = (_wires(tt, ((0, 0, 0), (0, 0, 0.2), 8, 1), ((0, 0, 0.2), (0.2, 0, 0.2), 8, 2),
                    ((-0.25, 0.3, 0.3), (0.25, 0.3, 0.3), 10, 3), ((0, 0.3, 0.3), (0, 0.3, 0.5), 6, 4),
                    ((0.5, 0, 0.3), (0.5, 0, 0.5), 5, 5))
             + _radials(tt, 8, 0.2, 0.3, 6, n=3, droop=0.05, turn=0.1))
    for w in wires[5:]:
        w.p1, w.p2 = (0.5, 0.0, 0.3), (w.p2[0] + 0.5, w.p2[1], w.p2[2])
    st = tt.Structure(wires, ground=ground)
    assert sorted(np.diff(st.jstart)) == [3, 9]
    assert (st.kind == tt.IMAGE).sum() == (ground is not None)
    seg = ref.segments_of([ref.Wire(w.p1, w.p2, w.n_seg, w.radius, w.tag) for w in wires])
    coeffs = np.array(ref.basis_coefficients(seg, st.k, ground=ground is not None))
    mine = np.stack([st.currents(e) for e in np.eye(st.n)], axis=-1)
    # A basis is known up to its scale: both scaled to the example's.
    coeffs *= (mine[0].diagonal() + mine[2].diagonal()) / (coeffs[0].diagonal() + coeffs[2].diagonal())
    assert np.abs(mine - coeffs).max() < 1e-12 * np.abs(coeffs).max()
    kw = {} if ground is None else dict(ground=ground[0], eps_t=tt.ground_image(st, ground)[2])
    Z_ref = ref.interaction_matrix(seg, st.k, eta=tt.ETA, coeffs=coeffs, **kw)
    Z = tt.impedance_matrix(st)
    assert np.abs(Z - Z_ref).max() < 1e-12 * np.abs(Z_ref).max()
    Z_blocked = tt.fill_blocked(st)
    assert np.abs(Z_blocked - Z).max() < 1e-12 * np.abs(Z).max()
    assert np.array_equal(tt.fill_blocked(st, workers=3), Z_blocked)


@needs_nec2c
@pytest.mark.parametrize("radials", [2, 3, 7])
def test_many_wire_junction_gives_nec2cs_digits(tt, radials):
    # A vertical of five segments and one-segment radials of 0.1 wavelength
    # from its foot (free space), fed at the foot: nec2c's digits (one unit
    # of the fifth). With 40 radials nec2c's own integration parts from it by
    # 2e-4 (-25.184 against -25.1889, which moves by 3e-5 with 128 nodes on
    # every near pair where nec2c's printed value stays 2e-4 away).
    wires = _wires(tt, ((0, 0, 0), (0, 0, 0.25), 5, 1)) + _radials(tt, radials, 0.1, 0.0, 2, n=1)
    z = tt.solve(wires, [(1, 1)])
    assert _printed_digits(z, tt.nec2c_sources(wires, [(1, 1)])[0], units=1.0), z


@pytest.mark.serial
@pytest.mark.skipif(os.environ.get("ACCEL_SANITIZE") == "1", reason="the sanitizer's pace is not the fill's")
def test_a_junction_of_many_wires_costs_about_as_many_segments(tt):
    # The fill and the solve of a ground screen of 200 one-segment radials
    # (N = 205, every pair near: N_QP nodes throughout) on one thread, against
    # those of as many segments in dipoles apart (N_QP_FAR nodes): under 10
    # times (measured 2 to 3). A junction's K wires cost per point, not per
    # pair: the combination looped over its K^2 terms in Python in every
    # block, and the near pairs took a call of the module each (over 100
    # times the dipoles' time here).
    from threadpoolctl import threadpool_limits
    screen = tt.Structure(_wires(tt, ((0, 0, 0), (0, 0, 0.25), 5, 1)) + _radials(tt, 200, 0.25, 0.0, 2, n=1))
    dipoles = tt.Structure(tt.dipole_grid(side=4, n_seg=41)[:5])
    assert abs(dipoles.n - screen.n) <= 5

    def cpu(st):
        best = math.inf
        for _ in range(3):
            t0 = time.process_time()
            tt.input_impedances(st, tt.fill_blocked(st), [(1, 1)], overwrite_Z=True)
            best = min(best, time.process_time() - t0)
        return best
    with threadpool_limits(1):
        assert cpu(screen) < 10 * cpu(dipoles)


@pytest.mark.parametrize("wires, ground, message", [
    (lambda tt: _wires(tt, ((0, 0, -0.25), (0, 0, 0.25), 21, 7)), LOSSY,
     "wire with tag 7 extends below the ground (to z = -0.25 m): over a ground a wire lies in z >= 0 and may end on "
     "it, at z = 0"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.6), 11, 1), ((0, 1, -0.6), (0, 1, -0.1), 21, 2)), ("perfect",),
     "wire with tag 2 extends below the ground (to z = -0.6 m): over a ground a wire lies in z >= 0 and may end on "
     "it, at z = 0"),
    # An end 1.5e-3 of its segment below z = 0: beyond nec2c's 1e-3.
    (lambda tt: _wires(tt, ((0, 0, -0.25 / 11 * 1.5e-3), (0, 0, 0.25), 11, 1)), LOSSY,
     "wire with tag 1 extends below the ground (to z = -3.40909e-05 m): over a ground a wire lies in z >= 0 and may "
     "end on it, at z = 0"),
    (lambda tt: _wires(tt, ((-0.25, 0, 0), (0.25, 0, 0), 21, 3)), LOSSY,
     "wire with tag 3 lies in the ground plane (a segment within 2.38e-05 m of z = 0 at both ends, 0.001 of its "
     "length): over a ground a wire may meet z = 0 only with an end"),
    # Rising 1e-5 over its 0.5 m: its first segment is within the tolerance at both ends.
    (lambda tt: _wires(tt, ((-0.25, 0, 0), (0.25, 0, 1e-5), 21, 3)), LOSSY,
     "wire with tag 3 lies in the ground plane (a segment within 2.38e-05 m of z = 0 at both ends, 0.001 of its "
     "length): over a ground a wire may meet z = 0 only with an end"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", -13.0, 0.005),
     "ground ('lossy', -13.0, 0.005) has eps_r -13.0: a ground's relative permittivity is a finite number of at "
     "least 1"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", 0.5, 0.005),
     "ground ('lossy', 0.5, 0.005) has eps_r 0.5: a ground's relative permittivity is a finite number of at least 1"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", float("nan"), 0.005),
     "ground ('lossy', nan, 0.005) has eps_r nan: a ground's relative permittivity is a finite number of at least 1"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", 13.0 + 1j, 0.005),
     "ground ('lossy', (13+1j), 0.005) has eps_r (13+1j): a ground's relative permittivity is a finite number of at "
     "least 1"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ["lossy", True, 0.005],
     "ground ('lossy', True, 0.005) has eps_r True: a ground's relative permittivity is a finite number of at least 1"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", 13, -0.005),
     "ground ('lossy', 13, -0.005) has sigma -0.005: a ground's conductivity is a finite number of S/m, 0 or more"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", 13, float("inf")),
     "ground ('lossy', 13, inf) has sigma inf: a ground's conductivity is a finite number of S/m, 0 or more"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("lossy", 13),
     "ground must be None, (\"perfect\",) or (\"lossy\", eps_r, sigma in S/m), got ('lossy', 13)"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), ("perfect", 1.0),
     "ground must be None, (\"perfect\",) or (\"lossy\", eps_r, sigma in S/m), got ('perfect', 1.0)"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), "lossy",
     "ground must be None, (\"perfect\",) or (\"lossy\", eps_r, sigma in S/m), got 'lossy'"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), (13.0, 0.005),
     "ground must be None, (\"perfect\",) or (\"lossy\", eps_r, sigma in S/m), got (13.0, 0.005)"),
    (lambda tt: _wires(tt, ((0, 0, 0.3), (0, 0, 0.8), 21, 1)), (),
     "ground must be None, (\"perfect\",) or (\"lossy\", eps_r, sigma in S/m), got ()"),
    # The ground is checked before the wires.
    (lambda tt: _wires(tt, ((0, 0, -0.25), (0, 0, 0.25), 21, 1)), ("sommerfeld", 13.0, 0.005),
     "ground must be None, (\"perfect\",) or (\"lossy\", eps_r, sigma in S/m), got ('sommerfeld', 13.0, 0.005)"),
])
def test_bad_models_over_ground_refused(tt, wires, ground, message):
    # nec2c stops on such decks ("SEGMENT EXTENDS BELOW GROUND", "LIES IN
    # GROUND PLANE"); a lying wire gave -23.9+457j here, one crossing z = 0
    # -888+20555j, eps_r -13 a plausible 80.98+48.14j, eps_r NaN a NaN.
    with pytest.raises(ValueError) as info:
        tt.solve(wires(tt), [(1, 1)], 1.0, ground)
    assert str(info.value) == message


@pytest.mark.parametrize("model", ["dipole 0.1 up", "monopole"])
@pytest.mark.parametrize("eps_r, sigma, wavelength", [
    (1e308, 1e308, 1.0),
    (13.0, 1e307, 1.0),                           # the first decade where 59.96 lambda sigma overflowed
    (1.7976931348623157e308, 1.7976931348623157e308, 1.0),
    (13.0, 1.0, 1e308),                           # an ordinary ground at a wavelength of 1e308 m
])
def test_a_ground_of_huge_permittivity_is_a_perfect_conductor(tt, model, eps_r, sigma, wavelength):
    # eps_r - j 59.96 lambda sigma overflowed to inf, and the module's Fresnel
    # coefficients gave NaN with a RuntimeWarning. Held below 2^996 in
    # magnitude (its phase kept) the ground is what it is, a perfect
    # conductor to rounding: the perfect ground's input impedance to 1e-13
    # (the coefficients are +-1 to 1e-150 there; the image's tensors go
    # through the Fresnel path, whose rounding is 6e-15 measured).
    lam = wavelength
    if model == "monopole":
        wires = [tt.Wire((0, 0, 0), (0, 0, 0.25 * lam), 11, 1e-3 * lam, 1)]
        sources = [(1, 1)]
    else:
        wires, sources = tt.dipole(lam, centre=(0, 0, 0.35)), [(1, 11)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        z = tt.solve(wires, sources, lam, ("lossy", eps_r, sigma))
    perfect = tt.solve(wires, sources, lam, ("perfect",))
    assert np.all(abs(z - perfect) < 1e-13 * abs(perfect)), (z, perfect)


@needs_nec2c
@pytest.mark.parametrize("where", [-0.9e-3, 0.5e-3])
def test_an_end_within_the_tolerance_is_on_the_ground(tt, where):
    # An end within 1e-3 of its segment of z = 0, below or above it, is on the
    # ground and put at z = 0, as nec2c puts it: nec2c's digits (one unit).
    # Left where it was, it would be a free end 1e-5 m from its image.
    h = 0.25 / 11
    wires = _wires(tt, ((0, 0, where * h), (0, 0, 0.25), 11, 1))
    z = tt.solve(wires, [(1, 1)], 1.0, LOSSY)
    assert _printed_digits(z, tt.nec2c_sources(wires, [(1, 1)], LOSSY)[0], units=1.0), z
    assert abs(z[0] - (33.771 - 409.01j)) < 3e-3 * abs(z[0])         # the exact monopole's, its length 1e-4 off


def test_fill_takes_the_structures_ground(tt):
    # The ends on the ground are the structure's: a fill over another ground
    # than the structure's is refused, not filled with the wrong basis.
    wires = _wires(tt, ((0, 0, 0), (0, 0, 0.25), 11, 1))
    st = tt.Structure(wires)
    message = ("the structure was built over ground None, not ('lossy', 13.0, 0.005): give the ground to "
               "Structure(wires, freq_mhz, ground)")
    for fill in (tt.fill_blocked, tt.impedance_matrix):
        with pytest.raises(ValueError) as info:
            fill(st, ground=LOSSY)
        assert str(info.value) == message
    st = tt.Structure(wires, ground=LOSSY)
    assert np.array_equal(tt.fill_blocked(st, ground=LOSSY), tt.fill_blocked(st))


SEA = ("lossy", 80.0, 5.0)
IMAGE_FAILS = ("which a passive model cannot do: the lossy ground's reflection-coefficient image fails this near the "
               "ground (the wire with tag 1 comes within {} wavelength of it; NEC-2 takes the Sommerfeld integrals "
               "there, nec2c's GN 2, which this example does not have); the input {} not the antenna's")
FORTY_M = lambda tt: [tt.Wire((-20.0, 0.0, 1.0), (20.0, 0.0, 1.0), 41, 1e-3, 1)]
LOW = lambda tt, y=0.0, tag=1: tt.dipole(1.0, length=0.48, centre=(0.0, y, 0.01), tilt=90.0, tag=tag)


@pytest.mark.parametrize("wires, sources, wavelength, ground, printed, message", [
    # A 40 m dipole 1 m over the example's lossy ground at 3.5 MHz: nec2c
    # prints -79.063+451.71j and a power of -1.8798e-4 W for 1 V (with the
    # Sommerfeld ground, GN 2, 74.143-0.67079j).
    (FORTY_M, [(1, 21)], 299.8 / 3.5, LOSSY, [-79.063 + 451.71j],
     "the source on segment 21 of the wire with tag 1 delivers negative power (input impedance -79.06+451.7j ohm), "
     + IMAGE_FAILS.format("0.0117", "impedance is")),
    # A 0.48 wavelength dipole 0.01 wavelength over sea water.
    (LOW, [(1, 11)], 1.0, SEA, [-234.42 + 366.28j],
     "the source on segment 11 of the wire with tag 1 delivers negative power (input impedance -234.4+366.3j ohm), "
     + IMAGE_FAILS.format("0.01", "impedance is")),
    # Two of them side by side: a 0 V source delivers nothing (the shorted
    # port's 0 ohm), and the total is the other's.
    (lambda tt: LOW(tt) + LOW(tt, 0.2, 2), [(1, 11), (2, 11, 0)], 1.0, SEA, [-236.39 + 364.22j, 0],
     "the sources deliver negative power in total (taken back by the source on segment 11 of the wire with tag 1, "
     "input impedance -236.4+364.2j ohm), " + IMAGE_FAILS.format("0.01", "impedances are")),
    (lambda tt: LOW(tt) + LOW(tt, 0.2, 2), [(2, 11), (1, 11, 0.5)], 1.0, SEA, [-235.30 + 386.73j, -220.85 + 465.66j],
     "the sources deliver negative power in total (taken back by the source on segment 11 of the wire with tag 2, "
     "input impedance -235.3+386.7j ohm, and 1 other source), " + IMAGE_FAILS.format("0.01", "impedances are")),
], ids=["40 m dipole", "over sea water", "beside a 0 V source", "two sources"])
def test_negative_delivered_power_warned(tt, wires, sources, wavelength, ground, printed, message):
    # The reflection-coefficient image fails near a lossy ground, and a passive
    # antenna then takes power from its source, as nec2c's does: the same
    # digits, and a warning that names the source and why.
    with pytest.warns(UserWarning) as record:
        z = tt.solve(wires(tt), sources, wavelength, ground)
    assert [str(w.message) for w in record] == [message]
    assert _printed_digits(z[np.array(printed) != 0], [p for p in printed if p], units=1.0), z
    assert np.all(z[np.array(printed) == 0] == 0), z


@needs_nec2c
def test_negative_delivered_power_is_nec2cs(tt):
    # nec2c's deck of the 40 m dipole gives the same digits.
    lam = 299.8 / 3.5
    with pytest.warns(UserWarning):
        z = tt.solve(FORTY_M(tt), [(1, 21)], lam, LOSSY)
    assert _printed_digits(z, tt.nec2c_sources(FORTY_M(tt), [(1, 21)], LOSSY, wavelength=lam)[0], units=1.0), z


IN_GROUND = ("wire with tag 1 reaches into the ground: its axis runs {} m or less above z = 0 along a segment, {} of "
             "its radius 0.001 m, so that the wire and its image overlap, where the thin-wire kernel does not hold: "
             "its input impedance may be far off; raise the wire or take a thinner one")
NEAR_GROUND = ("wire with tag 1 ends 0.0005 m above the ground, 0.5 of its radius 0.001 m, so that the end and its "
               "image's lie closer than the two radii together, yet beyond the 2.27e-05 m (0.001 of its segment) "
               "within which an end stands on the ground and joins its image, where the thin-wire kernel does not "
               "hold: its input impedance may be far off; put the end on the ground (z = 0) or raise it by its radius "
               "or more")


@pytest.mark.parametrize("ground", [LOSSY, ("perfect",)])
def test_a_wire_reaching_into_the_ground_warned(tt, ground):
    # A wire whose surface dips below z = 0 along a segment lies on its own
    # image: nec2c solves it without a word (117.48+377.39j, 1.3277e-6-0.0088162j
    # for the dipole 2.5e-5 m up). A grounded end is nec2c's model, not a
    # wire in the ground: a vertical's surface never reaches below z = 0,
    # and a wire sloping up from the ground only dips in along its first
    # segment below about a / h radians. A vertical's foot 0.5 mm up, off the
    # ground (23 micrometres and less) yet 1 mm from its image's, closer than
    # the two radii together, was silent (two wire ends so close in free
    # space are refused).
    dipole = lambda z: _wires(tt, ((-0.24, 0, z), (0.24, 0, z), 21, 1))
    slope = lambda rise: _wires(tt, ((0, 0, 0), (0.25, 0, 0.25 * rise), 11, 1))
    vertical = lambda z: _wires(tt, ((0, 0, z), (0, 0, z + 0.25), 11, 1))
    for wires, sources, message in ((dipole(2.5e-5), [(1, 11)], IN_GROUND.format("2.5e-05", "0.025")),
                                    (dipole(0.9e-3), [(1, 11)], IN_GROUND.format("0.0009", "0.9")),
                                    (slope(0.01), [(1, 1)], IN_GROUND.format("0.000227", "0.227")),
                                    (vertical(5e-4), [(1, 1)], NEAR_GROUND)):
        with pytest.warns(UserWarning) as record:
            z = tt.solve(wires, sources, 1.0, ground)
        assert [str(w.message) for w in record] == [message]
        assert np.all(np.isfinite(z))
    # The vertical's value is nec2c's, as it was.
    assert _printed_digits(z, 54.608 - 2055.8j if ground[0] == "perfect" else 41.396 - 2327.9j), z
    quiet = [dipole(1.1e-3), slope(0.1), vertical(1.1e-3), vertical(2e-5)]
    quiet += [GROUND_CASES[case][0](tt) for case in GROUND_CASES]
    quiet.append(_wires(tt, ((0, 0, 0), (0, 0, 0.1), 5, 1), ((0, 0, 0.1), (0.3, 0, 0.1), 15, 2),
                        ((0.3, 0, 0.1), (0.3, 0, 0), 5, 3)))         # a loop grounded at both ends
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for wires in quiet:
            tt.solve(wires, [(wires[0].tag, 1)], 1.0, ground)


# --- a tag's segments ---------------------------------------------------------------------

TWO_HALVES = [((0, 0, -0.25), (0, 0, 0), 10, 1), ((0, 0, 0), (0, 0, 0.25), 11, 1)]


@pytest.mark.parametrize("wires, source, printed", [
    # A dipole given as two wires of one tag: EX's segment 11 is the first of
    # the second wire (before: the tip of the first, 1032-3191j), 15 its fifth
    # (before: an IndexError), 21 the top tip.
    (TWO_HALVES, (1, 11), 84.896 + 47.929j),
    (TWO_HALVES, (1, 15), 137.91 + 63.691j),
    (TWO_HALVES, (1, 21), 1032.4 - 3190.9j),
    # Tag 1's wires apart in the deck, another tag between them.
    (TWO_HALVES[:1] + [((0.5, 0, -0.25), (0.5, 0, 0.25), 21, 2)] + TWO_HALVES[1:], (1, 15), 135.37 + 41.789j),
    # An EX card of tag 0 counts the segments of the whole deck: segment 21 is
    # the 11th of the dipole after a 10-segment wire (before: the dipole's
    # tip, the 21st of the wires of tag 0). A negative tag is a tag.
    ([((0, 0, -0.75), (0, 0, -0.26), 10, 5), ((0, 0, -0.25), (0, 0, 0.25), 21, 0)], (0, 21), 74.833 + 40.565j),
    ([((0, 0, -0.25), (0, 0, 0.25), 21, -3)], (-3, 11), 84.823 + 48.033j),
])
def test_a_tags_segments_are_numbered_across_its_wires(tt, wires, source, printed):
    wires = _wires(tt, *wires)
    z = tt.solve(wires, [source])
    assert _printed_digits(z, [printed], units=1.0), (z, printed)
    nec = tt.nec2c_sources(wires, [source])
    if nec is not None:
        assert _printed_digits(z, nec[0], units=1.0), (z, nec[0])


def test_a_segment_beyond_the_tags_total_refused(tt):
    with pytest.raises(ValueError) as info:
        tt.solve(_wires(tt, *TWO_HALVES), [(1, 22)])
    assert str(info.value) == ("tag 1 has its source on segment 22, outside its 21 segments (1 to 21, counted across "
                               "its 2 wires in the order given, as an EX card: segments count from 1, as in NEC-2)")
    with pytest.raises(ValueError) as info:
        tt.solve(_wires(tt, *TWO_HALVES), [(0, 22)])
    assert str(info.value) == ("a source of tag 0 is on segment 22 of the model, outside its 21 segments (1 to 21: "
                               "tag 0 counts every wire's segments in the order given, as an EX card)")


def test_input_impedance_takes_the_models_segment_index(tt):
    # input_impedance's feed is a segment's index in the model, 0 at the first
    # wire's start: index 20 is the dipole's centre, EX's (0, 21), after a
    # 10-segment wire of tag 5. It was taken as the 21st segment of tag 0
    # alone, counted as the model's: the dipole's tip, 1097.0-3093.1j.
    wires = _wires(tt, ((0, 0, -0.75), (0, 0, -0.26), 10, 5), ((0, 0, -0.25), (0, 0, 0.25), 21, 0))
    st = tt.Structure(wires)
    Z = tt.fill_blocked(st)
    for feed, source in ((20, (0, 21)), (2, (5, 3)), (2, (0, 3))):
        assert st.segment(*source) == feed
        z = tt.input_impedance(st, feed, Z)
        assert abs(z - tt.solve(wires, [source])[0]) < 1e-12 * abs(z), (feed, source, z)
    assert _printed_digits(tt.input_impedance(st, 20, Z), [74.833 + 40.565j], units=1.0)


TAG = "the wire at position {} of the list has tag {}: a tag is a whole number, as on a GW card"


@pytest.mark.parametrize("tag, shown", [
    (None, "None"),             # TypeError from NumPy's sort
    ("2", "'2'"),               # "a source is on tag 1, which no wire has"
    (2.0, "2.0"),               # taken as tag 2
    (True, "True"),             # taken as tag 1: the two wires one tag
    (2**70, "1180591620717411303424"),
    (np.float64(2), repr(np.float64(2))),     # "np.float64(2.0)" on NumPy 2, "2.0" on NumPy 1
])
def test_a_tag_is_a_whole_number(tt, tag, shown):
    # A tag is a GW card's whole number (of any integer type): anything else is
    # refused naming the wire by its place in the list, since a tag that is
    # not one cannot name it. Tags of NumPy integer types are tags.
    wires = _wires(tt, ((0, 0, -0.25), (0, 0, 0.25), 21, 1), ((0.5, 0, -0.25), (0.5, 0, 0.25), 21, 2))
    wires[1].tag = tag
    with pytest.raises(ValueError) as info:
        tt.solve(wires, [(1, 11)])
    assert str(info.value) == TAG.format(2, shown)
    with pytest.raises(ValueError) as info:
        tt.dipole(tag=tag)
    assert str(info.value) == TAG.format(1, shown)
    wires[1].tag = np.uint16(2)
    assert np.array_equal(tt.solve(wires, [(np.int64(2), 11)]), tt.solve(wires, [(2, 11)]))


# --- the decks, the user's threads ---------------------------------------------------------

@needs_nec2c
def test_nec2c_runs_close_their_files(tt):
    example = load("wire_antennas")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tt.nec2c_sources(tt.dipole(), [(1, 11)])
        example.nec2c_run(example.dipole(5))
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


@needs_nec2c
def test_a_model_far_from_the_origin_reaches_nec2c_whole(tt):
    # 1234 km out, nine digits (the deck's old %.9g) moved the ends by up to
    # 5 mm and nec2c's Z_in by tens of ohms; the shortest exact decimals keep
    # nec2c's digits. A card too long for nec2c (it stops at 134 characters)
    # takes as many digits as fit.
    wires = [tt.Wire((1234567.123456, 0.0, 0.3), (1234567.123456, 0.0, 0.8), 21, 1e-3, 1),
             tt.Wire((1234567.123456, 0.17, 0.3), (1234567.123456, 0.17, 0.82), 21, 1e-3, 2)]
    z = tt.solve(wires, [(1, 11)], 1.0, LOSSY)
    assert _printed_digits(z, tt.nec2c_sources(wires, [(1, 11)], LOSSY)[0], units=1.0), z
    assert tt.wire_model.nec2c_card("GW", (1, 21), (0.1, 1234567.123456, -0.30000000000000004, 1e-3)) == \
        "GW 1 21 0.1 1234567.123456 -0.30000000000000004 0.001"
    long = tt.wire_model.nec2c_card("GW", (999999, 999999), (-1.2345678901234567e-300,) * 7)
    assert len(long) <= 133 and long.split()[3] == "-1.2345679e-300"


@pytest.mark.parametrize("ints, reals", [
    ((1, 21), (-1.2345678901234567e100,) * 6 + (1.7976931348623157e308,)),     # a radius of the largest double
    ((999999, 999999), (-1.7976931348623157e308,) * 6 + (1e-3,)),
])
def test_a_rounded_card_carries_no_inf(tt, ints, reals):
    # A card rounded to fit (to 10 and 9 digits here) rounded a number near
    # the largest double up past it, which nec2c reads as inf: such a number
    # is rounded towards zero instead, within the card's digits.
    card = tt.wire_model.nec2c_card("GW", ints, reals)
    written = [float(x) for x in card.split()[3:]]
    assert len(card) <= 133 and all(math.isfinite(x) for x in written), card
    assert all(abs(w - x) <= 1e-7 * abs(x) for w, x in zip(written, reals)), card


# nec2c's output (its end: the timing and the input parameters) for two
# dipoles of 11 segments 0.2 wavelength apart, fed at their centres with 1 V
# and 0.5 + 0.2j V, the first with tag 3e9, which nec2c prints wrapped to 32
# bits.
NEC2C_TWO_SOURCES = """\
                               FILL: 0 msec  FACTOR: 0 msec


                        --------- ANTENNA INPUT PARAMETERS ---------
  TAG   SEG       VOLTAGE (VOLTS)         CURRENT (AMPS)         IMPEDANCE (OHMS)        ADMITTANCE (MHOS)     POWER
  No:   No:     REAL      IMAGINARY     REAL      IMAGINARY     REAL      IMAGINARY    REAL       IMAGINARY   (WATTS)
 -1294967296     6  1.0000E+00  0.0000E+00  5.2945E-03 -3.4275E-03  1.3310E+02  8.6163E+01  5.2945E-03 -3.4275E-03  2.6472E-03
    2    17  5.0000E-01  2.0000E-01  5.5939E-03  3.5116E-03  8.0217E+01 -1.4603E+01  1.2066E-02  2.1966E-03  1.7496E-03


                           -------- CURRENTS AND LOCATION --------
"""


def test_one_reader_of_nec2cs_impedances(tt):
    # Both examples read nec2c's impedances with wire_model's one reader, by
    # the segment counted over all wires (the tag nec2c prints may be
    # wrapped); where nec2c is installed, each example's runner gives those
    # values for its deck of the same model, in the order of its sources.
    printed = {6: 133.10 + 86.163j, 17: 80.217 - 14.603j}
    assert tt.wire_model.nec2c_impedances(NEC2C_TWO_SOURCES) == printed
    wires = [tt.Wire((0.0, 0.0, -0.25), (0.0, 0.0, 0.25), 11, 1e-3, 3 * 10**9),
             tt.Wire((0.2, 0.0, -0.25), (0.2, 0.0, 0.25), 11, 1e-3, 2)]
    nec = tt.nec2c_sources(wires, [(3 * 10**9, 6), (2, 6, 0.5 + 0.2j)], kh=False)
    example = load("wire_antennas")
    run = example.nec2c_run([example.Wire(np.array(w.p1), np.array(w.p2), 11, True, radius=1e-3, voltage=v)
                             for w, v in zip(wires, (1.0, 0.5 + 0.2j))])
    for z in (None if nec is None else nec[0], None if run is None else run.z_in):
        assert z is None or list(z) == [printed[6], printed[17]], z


def test_a_users_openmp_limit_holds(tt, monkeypatch):
    # threadpool_limits(1, "openmp") set before the calls: every call of the
    # module in solve(), fill_blocked() and the fill timing runs on the
    # calling thread with one OpenMP thread, no lanes beside it. The
    # timing's "all cores" was the count the process started with, raised
    # back over the user's limit.
    import threading
    from threadpoolctl import threadpool_limits
    import _process
    seen, acc = set(), tt.acc

    def spy(name):
        def call(*args, **kw):
            seen.add((threading.current_thread() is threading.main_thread(), _process.openmp_threads()))
            return getattr(acc, name)(*args, **kw)
        return call
    monkeypatch.setattr(tt, "acc", types.SimpleNamespace(
        sinusoidal_field_tensor=spy("sinusoidal_field_tensor"),
        sinusoidal_field_tensor_refl=spy("sinusoidal_field_tensor_refl")))
    monkeypatch.setattr(tt, "nec2c", lambda *args, **kw: None)
    wires = tt.dipole_grid(side=2)
    over = [tt.Wire(w.p1[:2] + (w.p1[2] + 0.55,), w.p2[:2] + (w.p2[2] + 0.55,), w.n_seg, w.radius, w.tag)
            for w in wires]
    with threadpool_limits(1, "openmp"):
        tt.solve(over, [(1, 10)], 1.0, LOSSY)
        tt.fill_blocked(tt.Structure(wires), workers=_process.openmp_threads())
        with contextlib.redirect_stdout(io.StringIO()):
            tt.fill_timing(wires)
    assert seen == {(True, 1)}


def _wire_grid(tt, cells, cell=0.1, n_seg=4):
    """A square grid of cells x cells cells of `cell` wavelength, n_seg
    segments a wire: every wire end a junction of up to four wires."""
    wires, tag = [], 1
    for i in range(cells + 1):
        for j in range(cells):
            wires.append(tt.Wire((i * cell, j * cell, 0.0), (i * cell, (j + 1) * cell, 0.0), n_seg, 1e-4, tag))
            wires.append(tt.Wire((j * cell, i * cell, 0.0), ((j + 1) * cell, i * cell, 0.0), n_seg, 1e-4, tag + 1))
            tag += 2
    return wires


@pytest.mark.parametrize("model, lanes", [
    # A wire grid's near wires make 1.8 small module calls a row, whose
    # Python the lanes run one at a time: two lanes (each on half the
    # threads) took 134 ms of the fill, four 190 ms, one 180 ms, and the
    # default solve() 1.15 to 1.28 times its best under a fixed count.
    (lambda tt: _wire_grid(tt, 12), 2),
    # Dipole arrays (0.05 calls a row) fill fastest in four lanes.
    (lambda tt: tt.dipole_grid(side=8)[:62], 4),
])
def test_lanes_fit_the_fills_calls(tt, monkeypatch, model, lanes):
    st = tt.Structure(model(tt))
    made, real = [], tt.Tasks

    def tasks(workers, *args, **kw):
        made.append(workers)
        return real(workers, *args, **kw)
    monkeypatch.setattr(tt, "Tasks", tasks)
    Z = tt.fill_blocked(st, workers=8)
    assert made == [lanes]
    assert np.array_equal(Z, tt.fill_blocked(st, workers=1))
