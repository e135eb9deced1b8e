"""The worked examples: the B-spline example's physics (a half-wave dipole's
input impedance, its convergence under refinement, the symmetry of a Galerkin
Z), its junctions of wires sharing an end point and its refusal of wires that
touch elsewhere, its sources (several, each with its own impedance; bad ones
refused) and its wavelength scaling, the three-term example at another
frequency, with several sources, and its blocked fill; agreement with NEC-2
where nec2c is installed."""
import importlib.util
import itertools
import math
import os
import shutil
import subprocess
import threading
import time
from decimal import Decimal

import numpy as np
import pytest

import _accelerators as acc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

needs_kernels = pytest.mark.skipif(
    not all(hasattr(acc, n) for n in ("seg_seg_static_moments_bspline_uniform",
                                      "seg_seg_reg_moments_bspline_swept",
                                      "seg_seg_full_moments_bspline", "assemble_Z_bspline")),
    reason="the B-spline kernels are not built")


def load(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "examples", name + ".py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def example():
    return load("wire_antennas")


@pytest.fixture(scope="module")
def threeterm():
    return load("nec2_threeterm")


needs_nec2c = pytest.mark.skipif(shutil.which("nec2c") is None, reason="nec2c is not installed")


@pytest.fixture
def idle_machine(example, monkeypatch):
    """Every core idle to the examples' choice of threads (_process.idle_cores):
    a test that sets a thread count and relies on its plan gets it on a busy
    machine too, where the count equals the process's start count."""
    import _process
    monkeypatch.setattr(_process, "idle_cores", lambda: 1 << 10)


def test_clamped_bsplines(example):
    # Per basis, its D+1 pieces on the intervals i-D..i: the clamped B-splines
    # of SciPy's own recursion on every interval (the translated interior
    # bases and the D at each end alike), a partition of unity, continuous
    # with D-1 derivatives at the interior knots, and only the first and last
    # basis nonzero at the ends. The table grows with the segment count alone.
    from scipy.interpolate import BSpline
    P = np.polynomial.polynomial
    t = np.linspace(0.0, 1.0, 7)[:-1]
    for n_seg in (1, 2, 3, 7, 12):
        for degree in (1, 2, 3):
            pieces = example.clamped_bspline_pieces(n_seg, degree)
            assert pieces.shape == (n_seg + degree, degree + 1, degree + 1)
            knots = np.r_[np.zeros(degree), np.arange(n_seg + 1), np.full(degree, n_seg)].astype(float)
            dense = np.zeros((n_seg + degree, n_seg, degree + 1))     # dense[i, j]: basis i on interval j
            for i in range(n_seg + degree):
                for r in range(degree + 1):
                    if 0 <= i - degree + r < n_seg:
                        dense[i, i - degree + r] = pieces[i, r]
                    else:
                        assert not pieces[i, r].any()
                ref = BSpline(knots, np.eye(n_seg + degree)[i], degree)
                for j in range(n_seg):
                    assert np.allclose(P.polyval(t, dense[i, j]), ref(j + t), rtol=0, atol=1e-14), (n_seg, i, j)
            assert np.allclose(dense.sum(axis=0), np.eye(1, degree + 1)[0])
            for deriv in range(degree):
                left = np.array([[P.polyval(1.0, P.polyder(c, deriv)) for c in b[:-1]] for b in dense])
                right = np.array([[P.polyval(0.0, P.polyder(c, deriv)) for c in b[1:]] for b in dense])
                assert np.allclose(left, right)
            at_ends = np.abs(dense[:, 0, 0]) + np.abs(dense[:, -1].sum(axis=1))
            assert np.flatnonzero(at_ends > 1e-12).tolist() == [0, n_seg + degree - 1]


@needs_kernels
def test_half_wave_dipole(example):
    z = {}
    for n in (11, 21, 41, 81):
        for degree in (1, 2, 3):
            z_in, _, _, Z, _ = example.solve(example.dipole(n), degree)
            assert z_in.shape == (1,)                # one source, one impedance
            z[degree, n] = z_in[0]
            # Galerkin with a symmetric kernel: Z is symmetric (not Hermitian).
            assert np.allclose(Z, Z.T, rtol=0, atol=1e-9 * np.abs(Z).max())
    # Refinement converges: the three degrees agree more closely at every step.
    spread = [max(abs(z[d1, n] - z[d2, n]) for d1 in (1, 2, 3) for d2 in (1, 2, 3))
              for n in (11, 21, 41, 81)]
    assert all(b < a for a, b in zip(spread, spread[1:])), spread
    # The thin-wire-limit value is 73 + j42.5 ohm; a radius of 1e-3 wavelength
    # raises both parts (to about 86 + j49 ohm by NEC-2).
    for value in z.values():
        assert 75 < value.real < 95 and 40 < value.imag < 55, value
    if shutil.which("nec2c"):
        z_nec = example.nec2c_input_impedance(example.dipole(81))[0]
        for degree in (1, 2, 3):
            assert abs(z[degree, 81] - z_nec) < 0.03 * abs(z_nec), (z[degree, 81], z_nec)


@needs_kernels
@needs_nec2c
def test_straight_wire_gap_as_the_readme_says(example):
    # Centre-fed dipoles beside nec2c: within 1.7 % from 41 segments and 1 %
    # from 81 with segments of 12 radii (the 0.6-wavelength dipole comes
    # closest: 1.66 and 0.92 %); with shorter segments the radius adds to the
    # gap, and a 0.1-wavelength dipole at dipole()'s default radius (2.4
    # radii a segment at 41) is 3.6 % off, as the README says.
    def gap(n, length, radius=None):
        wires = example.dipole(n, length=length, radius=radius)
        z, z_nec = example.solve(wires, 3).z_in[0], example.nec2c_input_impedance(wires)[0]
        return abs(z - z_nec) / abs(z_nec)
    for n, bound in ((41, 0.017), (81, 0.01)):
        for length in (0.01, 0.1, 0.5, 0.6):
            assert gap(n, length, length / n / 12) < bound, (n, length)
    assert 0.035 < gap(41, 0.1) < 0.037


@needs_kernels
def test_array_case(example):
    z_in, _, _, Z, _ = example.solve(example.dipole_with_parasite(41), 2)
    z_in = z_in[0]
    assert np.allclose(Z, Z.T, rtol=0, atol=1e-9 * np.abs(Z).max())
    # The parasite couples in: the driven element's impedance moves well away from the lone dipole's.
    z_alone = example.solve(example.dipole(41), 2).z_in[0]
    assert abs(z_in - z_alone) > 10
    if shutil.which("nec2c"):
        z_nec = example.nec2c_input_impedance(example.dipole_with_parasite(41))[0]
        assert abs(z_in - z_nec) < 0.03 * abs(z_nec), (z_in, z_nec)


# --- junctions -------------------------------------------------------------------

def _current_at(wires, support, polys, basis, point):
    """The current of one basis leaving `point` along each wire that ends there:
    {wire index: value of the wing on the wire's end segment at that end, times
    +1 where the wire's tangent points away from the point}, from the geometry
    alone."""
    first = np.cumsum([0] + [w.n_seg for w in wires])
    out = {}
    for iw, w in enumerate(wires):
        for end, seg in ((w.start, first[iw]), (w.end, first[iw + 1] - 1)):
            if np.linalg.norm(end - point) > 1e-12:
                continue
            h = np.linalg.norm(w.end - w.start) / w.n_seg
            u = 0.0 if end is w.start else h             # arc length from the segment's first end
            away = 1.0 if end is w.start else -1.0
            value = sum(np.polynomial.polynomial.polyval(u, polys[basis, a])
                        for a in np.flatnonzero(support[basis] == seg))
            out[iw] = out.get(iw, 0.0) + away * value
    return out


@pytest.mark.parametrize("degree", [1, 2, 3])
@pytest.mark.parametrize("case", ["l", "t", "bent", "loop"])
def test_junction_tables(example, case, degree):
    # Every basis obeys Kirchhoff's law at every junction (the currents leaving
    # it sum to zero); exactly k - 1 bases of a k-wire junction carry current
    # through it, one unit from one wire into each other wire, and all of them
    # are continuous across it; the interior bases stay as before.
    build = {"l": example.l_antenna, "t": example.t_antenna, "bent": example.bent_dipole,
             "loop": example.square_loop}[case]
    wires = build(0.05)
    junctions = example.find_junctions(wires)
    support, polys = example.basis_tables(wires, degree, junctions)
    n_interior = sum(w.n_seg + degree - 2 for w in wires)
    assert len(support) == n_interior + sum(len(j) - 1 for j in junctions)
    for members in junctions:
        iw, e = members[0]
        point = wires[iw].start if e == 0 else wires[iw].end
        carrying = []
        for m in range(len(support)):
            flows = _current_at(wires, support, polys, m, point)
            assert abs(sum(flows.values())) < 1e-12, (m, flows)
            if any(abs(v) > 1e-12 for v in flows.values()):
                carrying.append(sorted(np.round(list(flows.values()), 12)))
        assert sorted(carrying) == [[-1.0] + [0.0] * (len(members) - 2) + [1.0]] * (len(members) - 1)


def test_split_dipole_is_the_dipole(example):
    # The same dipole as one wire or as two collinear wires joined away from the
    # feed: the same input impedance. At D = 1 and 2 to 1e-6: the moments across
    # the joint come from the graded rule instead of the closed form (4e-8; the
    # fill's plain 8-point rule there would give 2e-5). At D = 3 to 5e-5: the
    # two-wire basis holds two functions more, only continuous at the joint,
    # which take a little current (1e-5).
    h = 0.025
    split = example.split_dipole(h)
    assert len(split) == 2 and len(example.find_junctions(split)) == 1
    for degree, rtol in ((1, 1e-6), (2, 1e-6), (3, 5e-5)):
        z_split = example.solve(split, degree).z_in
        z_one = example.solve(example.split_dipole(h, split=False), degree).z_in
        assert abs(z_split - z_one) < rtol * abs(z_one), (degree, z_split, z_one)


def test_graded_rule_resolves_touching_segments(example):
    # The rule of the pairs across a junction, on two adjacent segments of one
    # wire, against the closed-form static moments plus the regular remainder
    # that the fill takes there: 1e-6 of the largest moment (the rule's panels
    # shrink to 1e-3 of a segment, under the wire radius).
    w = example.dipole(21)[0]
    degree, k = 3, 2 * np.pi                         # the default wavelength, 1 m
    seg_l, seg_r, _ = example.segment_tables([w])
    t, wt = example.graded01()
    J = acc.seg_seg_full_moments_bspline(seg_l[5:6], seg_r[5:6], seg_l[6:7], seg_r[6:7], w.radius ** 2, k,
                                         degree, t, wt)[:, :, 0, 0]
    edge = example.SameEdge(w, degree)
    ref = edge.block(np.array([5]), np.array([6]), k)[:, :, 0, 0]
    assert np.abs(J - ref).max() < 1e-6 * np.abs(ref).max()


def _wire(example, a, b, n=5):
    return example.Wire(np.array(a, float), np.array(b, float), n)


@pytest.mark.parametrize("geometry, message", [
    # an end on the middle of another wire
    ([((0, 0, -0.2), (0, 0, 0.2)), ((0, 0, 0.0), (0.2, 0, 0))],
     "wires 1 and 2 touch away from a shared end point (at [0.0, 0.0, 0.0] m, 0 m apart)"),
    # crossing wires
    ([((0, 0, -0.2), (0, 0, 0.2)), ((0.3, 0, 0), (0.1, 0, 0)), ((-0.1, 0, 0.05), (0.1, 0, 0.05))],
     "wires 1 and 3 touch away from a shared end point (at [0.0, 0.0, 0.05] m, 0 m apart)"),
])
def test_touching_wires_refused(example, geometry, message):
    # (Wires that overlap and ends that nearly meet have messages of their
    # own: tests/test_wire_model.py.)
    wires = [_wire(example, a, b) for a, b in geometry]
    with pytest.raises(ValueError) as info:
        example.find_junctions(wires)
    assert str(info.value) == message + (": only wires that share an end point are joined; split a wire where "
                                         "another one meets it so that they share an end point there")


@needs_kernels
@needs_nec2c
@pytest.mark.parametrize("case", ["t", "bent", "l_arm", "l_next", "loop_mid", "v_next", "v_both_next", "v_straight"])
def test_junction_cases_agree_with_nec2c(example, case):
    # Sources off the junction segments, and on the two segments at a joint of
    # collinear wires: as the straight dipole does (1-2 % at these segment
    # counts), every source: the same current and geometry, a different
    # discretisation and thin-wire kernel.
    build = {"t": example.t_antenna, "bent": example.bent_dipole,
             "l_arm": lambda h: example.l_antenna(h, feed="middle"),
             "l_next": lambda h: example.l_antenna(h, feed="next"),
             "loop_mid": lambda h: example.square_loop(h, feed="middle"),
             "v_next": lambda h: example.v_antenna(h, feed="next"),
             "v_both_next": lambda h: example.v_antenna(h, feed="both_next"),
             "v_straight": lambda h: example.v_antenna(h, feed="both", droop=0.0)}[case]
    wires = build(0.025)
    z = example.solve(wires, 3).z_in
    z_nec = example.nec2c_input_impedance(wires)
    assert z.shape == z_nec.shape == (sum(w.feed for w in wires),)
    assert np.all(abs(z - z_nec) < 0.015 * abs(z_nec)), (z, z_nec)


# --- sources ------------------------------------------------------------------------

@needs_kernels
@needs_nec2c
def test_several_sources_beside_nec2c(example):
    # An inverted V (arms 30 degrees down, 10 segments each) with 1 V on both
    # apex segments, NEC's usual feed: one V/I per source, in the order of the
    # fed wires, as nec2c prints them (33.28+18.29j each; the sum of the two
    # currents would give half of it). On the apex segments the two
    # discretisations part by 1.7 % (the example's table says why); one
    # segment off the apex, with 1 V and 2 V, each source is nec2c's to the
    # straight dipole's 0.3 %.
    wires = example.v_antenna(0.025, feed="both")
    z = example.solve(wires, 3).z_in
    z_nec = example.nec2c_input_impedance(wires)
    assert z.shape == z_nec.shape == (2,)
    assert abs(z[0] - z[1]) < 1e-12 * abs(z[0])               # the V is symmetric
    assert np.all(abs(z - z_nec) < 0.025 * abs(z_nec)), (z, z_nec)
    assert abs(z_nec[0] - (33.28 + 18.29j)) < 0.01
    wires = example.v_antenna(0.025, feed="both_next")
    wires[1].voltage = 2.0
    z = example.solve(wires, 3).z_in
    z_nec = example.nec2c_input_impedance(wires)
    assert np.all(abs(z - z_nec) < 0.005 * abs(z_nec)), (z, z_nec)


@needs_kernels
def test_junction_source_meets_its_neighbour(example):
    # A gap on the segment at a bend and a gap one segment off it come to the
    # same point as the segments shrink: their input impedances come together
    # (1 % apart with segments of 0.0125 wavelength, under 0.5 % at 0.00625),
    # on the L and on the T.
    for h, rtol in ((0.0125, 0.012), (0.00625, 0.005)):
        on = example.l_antenna(h, feed="corner"), example.t_antenna(h, feed="junction")
        off = example.l_antenna(h, feed="next"), example.t_antenna(h, feed="junction")
        off[1][0].feed_seg -= 1
        for a, b in zip(on, off):
            z_on, z_off = example.solve(a, 3).z_in[0], example.solve(b, 3).z_in[0]
            assert abs(z_on - z_off) < rtol * abs(z_on), (h, z_on, z_off)


def _fed(example, n=5, **kw):
    return example.Wire(np.array([0.0, 0, 0]), np.array([0.0, 0, 0.5]), n, **kw)


@pytest.mark.parametrize("wires, message", [
    (lambda ex: [_fed(ex)], "no wire carries a source: set feed=True (and feed_seg) on the wire to feed"),
    (lambda ex: [_fed(ex, feed=True), _fed(ex, feed=True, feed_seg=-1)],
     "wire 2 has its source on segment -1, outside its 5 segments (0 to 4: feed_seg counts from 0 at the "
     "wire's start)"),
    (lambda ex: [_fed(ex, feed=True, feed_seg=5)],
     "wire 1 has its source on segment 5, outside its 5 segments (0 to 4: feed_seg counts from 0 at the "
     "wire's start)"),
    (lambda ex: [_fed(ex, feed=True, feed_seg=2.0)], "wire 1: feed_seg must be a segment number (an int), got 2.0"),
    # Unfed without a word, beside the fed wire.
    (lambda ex: [_fed(ex, feed=True), ex.Wire(np.array([1.0, 0, 0]), np.array([1.0, 0, 0.5]), 5, feed_seg=3)],
     "wire 2 has feed_seg 3 but no source (feed=False): set feed=True to feed it there, or leave feed_seg out"),
    (lambda ex: [ex.Wire(np.array([1.0, 0, 0]), np.array([1.0, 0, 0.5]), 5, False, 0), _fed(ex, feed=True)],
     "wire 1 has feed_seg 0 but no source (feed=False): set feed=True to feed it there, or leave feed_seg out"),
    (lambda ex: [_fed(ex, feed=True), ex.Wire(np.array([1.0, 0, 0]), np.array([1.0, 0, 0.5]), 5, radius=2e-3)],
     "wires 1 and 2 have different radii (0.001 m and 0.002 m): this example's fill takes one radius for all wires"),
    (lambda ex: [ex.Wire(np.array([0.0, 0, 0]), np.array([0.0, 0, 0.2]), 1, feed=True)],   # 0.2 wavelength
     "the wires carry no basis function at degree 1: a wire of n segments carries n + D - 2 (and junction bases "
     "join wires)"),
])
def test_bad_sources_refused(example, wires, message):
    # Refused before the fill, naming the wire (numbered from 1, as the tags of
    # the nec2c deck), instead of an infinite impedance or a wrong antenna; so
    # is a model without a basis function (its empty Z gave an infinite one).
    with pytest.raises(ValueError) as info:
        example.solve(wires(example), 1)
    assert str(info.value) == message
    if "radii" not in message and "basis" not in message:
        with pytest.raises(ValueError) as info:
            example.nec2c_run(wires(example))
        assert str(info.value) == message


@needs_kernels
@pytest.mark.parametrize("ratios, rtol", [(None, 1e-4), ((0.0, 3.3, 10.7), 1e-11)])
def test_every_junction_case_scales_with_the_wavelength(example, monkeypatch, ratios, rtol):
    # Every size a builder makes is a fraction of the wavelength, and solve()
    # takes the wavelength: at 0.37 m and at 3.7 m every junction case gives its
    # input impedances at 1 m, every source. To rounding (3e-13 measured: the
    # scaled coordinates are not exact in binary, and the solve's condition
    # number is below 500; 1e-11 allowed) when no segment pair sits exactly on
    # a threshold of the fill's pair-order ladder; with the shipped thresholds
    # (3 and 10 segment lengths, which uniform segments meet exactly) rounding
    # puts such a pair on one tier at one wavelength and on the next at the
    # other, which moves Z_in by the ladder's own accuracy (8e-6 measured).
    if ratios is not None:
        monkeypatch.setattr(example, "LADDER_RATIO", ratios)
    for name, build in example.JUNCTION_CASES:
        for degree in (1, 3):
            z = example.solve(build(0.025), degree).z_in
            for wavelength in (0.37, 3.7):
                z_scaled = example.solve(build(0.025, wavelength=wavelength), degree, wavelength=wavelength).z_in
                assert np.all(abs(z_scaled - z) < rtol * abs(z)), (name, degree, wavelength, z, z_scaled)


SCALES = [1e-300, 1e-150, 1e-50, 1e50, 1e150, 1e300, 1.7976931348623157e308]


@needs_kernels
@pytest.mark.parametrize("wavelength", SCALES)
def test_any_wavelength_gives_the_answer_at_1_m(example, wavelength):
    # The input impedance depends on the model in wavelengths alone. The
    # example solves in wavelengths, so a half-wave dipole built at any
    # wavelength gives its value at 1 m (NaN from 1e-150 to 1e150 m but at
    # 1 m; refused beyond, in wrong words: segments "0" or "inf" wavelength
    # long). To 1e-14: the builder's ends (0.25 wavelength) come back exact in
    # binary, its radius with one rounding (1e-16), which moves Z_in by 0.04
    # of it; measured bit for bit.
    z1 = example.solve(example.dipole(21), 3).z_in
    z = example.solve(example.dipole(21, wavelength=wavelength), 3, wavelength=wavelength).z_in
    assert np.all(abs(z - z1) < 1e-14 * abs(z1)), (z, z1)


@pytest.mark.parametrize("wavelength", SCALES)
@pytest.mark.parametrize("ground", [None, "lossy"])
def test_threeterm_any_wavelength_gives_the_answer_at_1_m(threeterm, wavelength, ground):
    # As the B-spline example's: a half-wave dipole built at any wavelength,
    # in free space or 0.6 wavelength over a lossy ground of the same eps_r -
    # j 59.96 lambda sigma, gives its value at 1 m (before: NaN at 1e-150 m,
    # an IndexError at 1e150 m, refused at 1e-300 m and from 1e160 m on). To
    # 1e-11: each coordinate divided by the wavelength carries one rounding,
    # which the three-term solve amplifies to 9e-13 at most on a table of
    # 1e-300 m to 1e300 m in steps of 1e50.
    def z_in(lam):
        gnd = None if ground is None else ("lossy", 13.0, 0.005 / lam)
        wires = threeterm.dipole(lam, centre=(0.0, 0.0, 0.0 if ground is None else 0.6))
        return threeterm.solve(wires, [(1, 11)], lam, gnd)
    z1, z = z_in(1.0), z_in(wavelength)
    assert np.all(abs(z - z1) < 1e-11 * abs(z1)), (z, z1)


class _Nec2cStarted(Exception):
    pass


@pytest.fixture
def nec2c_decks(monkeypatch):
    """The decks the nec2c runners would run, nec2c found but never started:
    each run records its deck and stops with _Nec2cStarted."""
    decks = []

    def run(argv, **kwargs):
        with open(argv[argv.index("-i") + 1]) as f:
            decks.append(f.read())
        raise _Nec2cStarted()
    monkeypatch.setattr(shutil, "which", lambda name: "/usr/bin/" + name)
    monkeypatch.setattr(subprocess, "run", run)
    return decks


@pytest.mark.parametrize("wavelength", [0.0, -1.0, float("nan"), float("inf"), "1"])
def test_bad_wavelength_refused(example, threeterm, wavelength, nec2c_decks):
    # solve() and the nec2c runners alike, the runners before nec2c starts:
    # they wrote a deck at -299.8 MHz for -1, on which nec2c runs without end
    # (until the runner's timeout, 600 s or 3600 s), and raised a bare
    # ZeroDivisionError for 0.
    message = f"wavelength must be a positive number of metres, got {wavelength!r}"
    for call in (lambda: example.solve(example.dipole(5), 1, wavelength=wavelength),
                 lambda: threeterm.solve(threeterm.dipole(), [(1, 11)], wavelength),
                 lambda: example.nec2c_input_impedance(example.dipole(5), wavelength),
                 lambda: threeterm.nec2c_sources(threeterm.dipole(), [(1, 11)], wavelength=wavelength)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert nec2c_decks == []


def test_nec2c_decks_take_a_decimal_wavelength(example, threeterm, nec2c_decks):
    # As solve() takes it: the double nearest, the same deck (a Decimal
    # raised TypeError from 299.8 / wavelength).
    lam = "21.112676056338028"
    for run in (lambda x: example.nec2c_input_impedance(example.dipole(5), x),
                lambda x: threeterm.nec2c_sources(threeterm.dipole(), [(1, 11)], wavelength=x)):
        for x in (float(lam), Decimal(lam)):
            with pytest.raises(_Nec2cStarted):
                run(x)
        assert nec2c_decks[-1] == nec2c_decks[-2]
        assert f"\nFR 0 1 0 0 {299.8 / float(lam)!r} 0.0\n" in nec2c_decks[-1]


FREQ = "freq_mhz must be a positive number of MHz, got "


@pytest.mark.parametrize("freq_mhz, message", [
    (-1.0, FREQ + "-1.0"),                            # nec2c ran on "FR ... -1.0" without end
    (0, FREQ + "0"),                                  # a deck at 0 MHz: nec2c gave NaN
    (float("nan"), FREQ + "nan"),
    (float("inf"), FREQ + "inf"),
    ("299.8", FREQ + "'299.8'"),                      # the card's float() took it
    (10**400, FREQ + "about 1e400"),                  # OverflowError from the card
    (1e-310, "freq_mhz 1e-310 is a wavelength of 299.8 / 1e-310 m, beyond the doubles"),
])
def test_threeterm_runner_refuses_a_frequency_as_structure_does(threeterm, nec2c_decks, freq_mhz, message):
    # One check of freq_mhz for Structure (and so solve()'s model) and the
    # nec2c runner, in the same words, before nec2c starts: the runner took
    # any freq_mhz into its deck.
    for call in (lambda: threeterm.Structure(threeterm.dipole(), freq_mhz),
                 lambda: threeterm.nec2c_sources(threeterm.dipole(), [(1, 11)], freq_mhz=freq_mhz),
                 lambda: threeterm.nec2c(threeterm.dipole(), 1, 11, freq_mhz=freq_mhz)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert nec2c_decks == []


def test_threeterm_runner_refuses_a_frequency_and_a_wavelength(threeterm, nec2c_decks):
    # As Structure: the runner took the wavelength and dropped freq_mhz.
    for call in (lambda: threeterm.Structure(threeterm.dipole(), 146.0, wavelength=2.0),
                 lambda: threeterm.nec2c_sources(threeterm.dipole(), [(1, 11)], freq_mhz=146.0, wavelength=2.0)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "give the frequency (freq_mhz) or the wavelength, not both"
    assert nec2c_decks == []


BEYOND_DECK = ("wavelength {0} m is a frequency of 299.8 / {0} MHz, beyond the doubles, which a deck for nec2c cannot "
               "carry: give nec2c the model scaled to a longer wavelength (its input impedance depends on the model "
               "in wavelengths alone)")
SCALED = ": give nec2c the model scaled to a {} wavelength (its input impedance depends on the model in wavelengths alone)"
TOO_LONG = ("{} has segments 2.38e+154 m long, beyond the 1e+154 m that nec2c is given: it runs without end on "
            "segments of about 1.34e+154 m or longer, whose square leaves the doubles" + SCALED.format("shorter"))
TOO_SHORT = ("{} has segments {} m long, below the 1e-19 m that nec2c is given: it refuses segments of about 1e-20 m "
             "or shorter (SEGMENT DATA ERROR)" + SCALED.format("longer"))


@pytest.mark.parametrize("wavelength, message", [
    # "FR 0 1 0 0 inf 0.0": nec2c ran on past 400 s (it gave NaN on a 1 m
    # dipole at that frequency).
    (1e-310, BEYOND_DECK.format("1e-310")),
    (Decimal("1e-310"), BEYOND_DECK.format("Decimal('1E-310')")),
    # Segments of 2.4e154 m: nec2c ran without end (at 1e155 m it gives the
    # answer at 1 m).
    (1e156, TOO_LONG),
    # Segments of 2.4e-21 m: nec2c stopped with SEGMENT DATA ERROR (the
    # runner's CalledProcessError); of 2.4e-302 m, it ran without end.
    (1e-19, TOO_SHORT.format("{}", "2.38e-21")),
    (1e-300, TOO_SHORT.format("{}", "2.38e-302")),
])
def test_nec2c_runners_refuse_a_model_nec2c_cannot_run(example, threeterm, nec2c_decks, wavelength, message):
    # solve() solves a half-wave dipole at any of these wavelengths (in
    # wavelengths, the answer at 1 m); the runners refuse it, naming the
    # wavelength or the wire, before nec2c starts.
    lam = float(wavelength)
    for call, name in ((lambda: example.nec2c_input_impedance(example.dipole(21, wavelength=lam), wavelength),
                        "wire 1"),
                       (lambda: threeterm.nec2c_sources(threeterm.dipole(lam), [(1, 11)], wavelength=wavelength),
                        "wire with tag 1")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message.format(name)
    assert nec2c_decks == []


@needs_nec2c
@pytest.mark.parametrize("bound", ["NEC2C_SEG_MIN", "NEC2C_SEG_MAX"])
def test_nec2c_runners_take_the_segments_nec2c_runs(example, threeterm, bound):
    # Within the runners' bounds, a decade above the segments nec2c refuses
    # (1e-20 m) and a quarter below those it runs without end on (1.34e154
    # m), a half-wave dipole gives nec2c's answer at 1 m, along an axis and
    # tilted; just beyond them the runners refuse it.
    h = getattr(example.wire_model, bound)
    one_m = example.nec2c_input_impedance(example.dipole(21))
    for n in (21, 1001):
        lam = h * (1 + 1e-9 if bound == "NEC2C_SEG_MIN" else 1 - 1e-9) * n / 0.5
        z_b = example.nec2c_input_impedance(example.dipole(n, wavelength=lam), lam)
        z_t = threeterm.nec2c_sources(threeterm.dipole(lam, n_seg=n, tilt=30.0), [(1, n // 2 + 1)], wavelength=lam)
        if n == 21:
            assert _printed_digits(z_b, one_m) and _printed_digits(z_t[0], one_m), (z_b, z_t, one_m)
        else:
            assert _printed_digits(z_t[0], z_b), (z_b, z_t)
        lam = h * (1 - 1e-9 if bound == "NEC2C_SEG_MIN" else 1 + 1e-9) * n / 0.5
        with pytest.raises(ValueError, match="^wire 1 has segments "):
            example.nec2c_input_impedance(example.dipole(n, wavelength=lam), lam)
        with pytest.raises(ValueError, match="^wire with tag 1 has segments "):
            threeterm.nec2c_sources(threeterm.dipole(lam, n_seg=n, tilt=30.0), [(1, n // 2 + 1)], wavelength=lam)


@pytest.mark.parametrize("ground, message", [
    (("lossy", float("nan"), 0.005), "ground ('lossy', nan, 0.005) has eps_r nan: a ground's relative permittivity is "
     "a finite number of at least 1"),                # nec2c gave 89+48j
    (("lossy", 13, -1.0), "ground ('lossy', 13, -1.0) has sigma -1.0: a ground's conductivity is a finite number of "
     "S/m, 0 or more"),                               # nec2c gave 82+48j
    (("wet",), 'ground must be None, ("perfect",) or ("lossy", eps_r, sigma in S/m), got (\'wet\',)'),  # a lossy card
    (5, 'ground must be None, ("perfect",) or ("lossy", eps_r, sigma in S/m), got 5'),           # TypeError
    (("lossy", 13, 10**400), "ground ('lossy', 13, about 1e400) has sigma about 1e400: a ground's conductivity is a "
     "finite number of S/m, 0 or more"),              # OverflowError
])
def test_threeterm_runner_refuses_a_ground_as_solve_does(threeterm, nec2c_decks, ground, message):
    wires = threeterm.dipole(centre=(0.0, 0.0, 0.5))
    for call in (lambda: threeterm.solve(wires, [(1, 11)], 1.0, ground),
                 lambda: threeterm.nec2c_sources(wires, [(1, 11)], ground)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert nec2c_decks == []


def test_threeterm_runner_refuses_a_wire_as_solve_does(threeterm, nec2c_decks):
    # The runner wrote the wires as given: an end of 10**400 raised
    # OverflowError from the card, one of inf wrote "inf" into the deck.
    for end, shown in (((0, 0, 10**400), "[0, 0, about 1e400]"), ((0.0, 0.0, math.inf), "[0.0, 0.0, inf]")):
        wires = [threeterm.Wire((0.0, 0.0, 0.0), end, 5, 1e-3, 1)]
        for call in (lambda: threeterm.solve(wires, [(1, 3)]), lambda: threeterm.nec2c_sources(wires, [(1, 3)])):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == (f"wire with tag 1 has its end at {shown.replace('0, 0, a', '0.0, 0.0, a')}: "
                                       "coordinates must be finite numbers of metres")
    # A wire below the ground: nec2c stopped on it with a bare exit status.
    wires = [threeterm.Wire((0.0, 0.0, -0.5), (0.0, 0.0, -0.02), 11, 1e-3, 1)]
    messages = set()
    for call in (threeterm.solve, threeterm.nec2c_sources):
        with pytest.raises(ValueError) as info:
            call(wires, [(1, 6)], ground=("perfect",))
        messages.add(str(info.value))
    assert len(messages) == 1 and "below the ground" in messages.pop()
    assert nec2c_decks == []


def test_builders_read_the_radius_when_they_run(example, monkeypatch):
    # Nothing is fixed when the example is imported: the builders take RADIUS
    # (a fraction of the wavelength) as they run.
    monkeypatch.setattr(example, "RADIUS", 2e-3)
    assert {w.radius for w in example.square_loop(0.05, wavelength=0.5)} == {1e-3}
    assert example.dipole(11, wavelength=0.5)[0].end[2] == 0.125



# --- the three-term example ------------------------------------------------------

def test_threeterm_wavenumber_follows_frequency(threeterm, monkeypatch):
    # Changing only FREQ_MHZ changes the wavelength, so the model in
    # wavelengths (the structure's tables, at k = 2 pi per wavelength, and so
    # its basis functions) and the ground's permittivity with it.
    monkeypatch.setattr(threeterm, "FREQ_MHZ", 146.0)
    st = threeterm.Structure([threeterm.Wire((0, 0, 0.5), (0, 0, 1.5), 11, 0.002, 1)], ground=("lossy", 13.0, 0.005))
    lam = 299.8 / 146.0
    assert st.wavelength == pytest.approx(lam, rel=1e-15) and st.k == 2 * np.pi
    assert st.length.sum() == pytest.approx(1.0 / lam, rel=1e-15)
    assert st.radius[0] == pytest.approx(0.002 / lam, rel=1e-15)
    assert threeterm.ground_image(st, st.ground)[2] == pytest.approx(13.0 - 59.96j * lam * 0.005, rel=1e-15)


@needs_nec2c
@pytest.mark.parametrize("freq, ground", [(146.0, None), (146.0, ("lossy", 13.0, 0.005)), (50.0, None)])
def test_threeterm_other_frequency_agrees_with_nec2c(threeterm, monkeypatch, freq, ground):
    # A user edits only the frequency and the wires: the input impedance is
    # still nec2c's to its printed five digits (half a unit in the last digit,
    # plus 1e-9 of rounding).
    monkeypatch.setattr(threeterm, "FREQ_MHZ", freq)
    lam = 299.8 / freq
    wires = [threeterm.Wire((0, 0, 0.4 * lam), (0.05 * lam, 0, 0.88 * lam), 21, 0.002, 1),
             threeterm.Wire((0.2 * lam, 0, 0.35 * lam), (0.2 * lam, 0, 0.9 * lam), 15, 0.003, 2)]
    st = threeterm.Structure(wires, ground=ground)
    z = threeterm.input_impedance(st, st.segment(1, 11), threeterm.impedance_matrix(st))
    z_nec = threeterm.nec2c(wires, 1, 11, ground)[0]
    assert _printed_digits(z, z_nec), (z, z_nec)


def _printed_digits(mine, theirs, units=0.5):
    """mine is theirs to nec2c's five printed digits per part (`units` of the
    last digit, plus 1e-9 of rounding)."""
    for z, t in zip(np.atleast_1d(mine), np.atleast_1d(theirs)):
        for a, b in ((z.real, t.real), (z.imag, t.imag)):
            unit = 10.0 ** (np.floor(np.log10(abs(b))) - 4)
            if abs(a - b) > units * unit + 1e-9 * abs(b):
                return False
    return True


@needs_nec2c
@pytest.mark.parametrize("case, feeds, wavelength", [
    ("v", [(1, 10), (2, 1, 2.0)], 1.0),               # both apex segments, 1 V and 2 V
    ("v", [(2, 1), (1, 10)], 1.0),                    # the same two in the other order
    ("loop", [(1, 1), (3, 6, 0.5j)], 1.0),            # a corner segment and mid-side, a complex voltage
    ("tilted", [(1, 11), (2, 11)], 0.37),             # two driven dipoles at 810 MHz
])
def test_threeterm_several_sources_agree_with_nec2c(threeterm, case, feeds, wavelength):
    # NEC-2's own formulation, sources on junction segments among them: every
    # source's V / I, in the order given, is nec2c's to its printed digits. One
    # unit of the last digit: the two solvers differ by up to 1.2e-5 relative
    # (45.2515 against nec2c's printed 45.251 on the second dipole), which can
    # tip the rounding of the fifth digit.
    wires = {"v": threeterm.inverted_v, "loop": threeterm.square_loop,
             "tilted": lambda lam: (threeterm.dipole(lam, tilt=20.0)
                                    + threeterm.dipole(lam, length=0.52, centre=(0.15, 0.05, 0.0), tag=2))}[case]
    z = threeterm.solve(wires(wavelength), feeds, wavelength)
    z_nec = threeterm.nec2c_sources(wires(wavelength), feeds, wavelength=wavelength)[0]
    assert z.shape == z_nec.shape == (len(feeds),)
    assert _printed_digits(z, z_nec, units=1.0), (z, z_nec)


@pytest.mark.parametrize("feeds, message", [
    ([], "no source: give at least one (tag, segment) to feed, as an EX card"),
    ([(1, 10), (3, 1)], "a source is on tag 3, which no wire has"),
    ([(1, 11)], "wire with tag 1 has its source on segment 11, outside its 10 segments (1 to 10: segments count "
               "from 1, as in NEC-2)"),
    ([(2, 0)], "wire with tag 2 has its source on segment 0, outside its 10 segments (1 to 10: segments count "
               "from 1, as in NEC-2)"),
    ([(1, 2), (1, 2, 2.0)], "two sources on segment 2 of the wire with tag 1"),
])
def test_threeterm_bad_sources_refused(threeterm, feeds, message):
    with pytest.raises(ValueError) as info:
        threeterm.solve(threeterm.inverted_v(), feeds)
    assert str(info.value) == message


def test_threeterm_scales_with_the_wavelength(threeterm):
    # The builders' sizes are fractions of the wavelength: the same input
    # impedances at 0.37 m and 3.7 m as at 1 m, to rounding (3e-12 measured:
    # the scaled coordinates are not exact in binary; 1e-10 allowed).
    for build, feeds in ((threeterm.inverted_v, [(1, 10), (2, 1, 2.0)]),
                         (threeterm.square_loop, [(1, 1), (3, 6, 0.5j)]),
                         (lambda lam: threeterm.dipole(lam, tilt=20.0, centre=(0.0, 0.0, 0.3)), [(1, 11)])):
        z = threeterm.solve(build(1.0), feeds)
        for wavelength in (0.37, 3.7):
            z_scaled = threeterm.solve(build(wavelength), feeds, wavelength)
            assert np.all(abs(z_scaled - z) < 1e-10 * abs(z)), (z, z_scaled)


def test_threeterm_combination_and_blocked_fill(threeterm, monkeypatch):
    # The banded combination (with the terms of a junction off the band) against
    # the independent dense reference of tests/reference, and the blocked fill
    # (blocks that split a wire, far pairs on fewer nodes, near pairs patched in)
    # against both: 1e-12 of the largest entry, the rounding of sums of a few
    # terms and of the far pairs' rules; its worker threads (lanes of chunks
    # that split wires too) change no bit. Over a lossy ground (the model
    # lifted above it) the blocked fill subtracts each block's image as
    # impedance_matrix subtracts the whole image: the same matrix to the
    # same 1e-12.
    from reference import nec2_threeterm as ref
    wires = [threeterm.Wire((0, 0, -0.25), (0, 0, 0), 9, 0.001, 1),
             threeterm.Wire((0, 0, 0), (-0.2, 0, 0.1), 7, 0.001, 2),
             threeterm.Wire((0, 0, 0), (0.2, 0, 0.1), 7, 0.001, 3),
             threeterm.Wire((3.0, 0, -0.25), (3.0, 0, 0.25), 11, 0.001, 4)]
    st = threeterm.Structure(wires)
    assert len(st.jseg) == 3                        # the T's point: terms off the band
    Z = threeterm.impedance_matrix(st)
    seg = ref.segments_of([ref.Wire(w.p1, w.p2, w.n_seg, w.radius, w.tag) for w in wires])
    coeffs = np.array(ref.basis_coefficients(seg, st.k))
    coeffs /= coeffs[0].diagonal() + coeffs[2].diagonal()       # as the example's: a unit current at the centre
    Z_ref = ref.interaction_matrix(seg, st.k, eta=threeterm.ETA, coeffs=coeffs)
    assert np.abs(Z - Z_ref).max() < 1e-12 * np.abs(Z_ref).max()
    monkeypatch.setattr(threeterm, "ROW_BLOCK", 5)
    monkeypatch.setattr(threeterm, "FAR_RATIO", 20.0)   # the far wire beyond, the T's wires near
    monkeypatch.setattr(threeterm, "LANE_ROWS", 6)
    Z_blocked = threeterm.fill_blocked(st)
    assert np.abs(Z_blocked - Z).max() < 1e-12 * np.abs(Z).max()
    assert np.array_equal(threeterm.fill_blocked(st, workers=3), Z_blocked)
    ground = ("lossy", 13.0, 0.005)
    lifted = [threeterm.Wire(tuple(np.add(w.p1, (0, 0, 0.3))), tuple(np.add(w.p2, (0, 0, 0.3))), w.n_seg, w.radius,
                             w.tag) for w in wires]
    st, st_free = threeterm.Structure(lifted, ground=ground), threeterm.Structure(lifted)
    Z_ground, Z_ref = threeterm.fill_blocked(st), threeterm.impedance_matrix(st)
    assert np.abs(Z_ground - Z_ref).max() < 1e-12 * np.abs(Z_ref).max()
    assert np.abs(Z_ground - threeterm.fill_blocked(st_free)).max() > 1e-4 * np.abs(Z_ref).max()   # the image counts
    assert np.array_equal(threeterm.fill_blocked(st, workers=3), Z_ground)


@needs_kernels
@pytest.mark.parametrize("degree", [1, 3])
def test_windowed_fill_is_the_one_window_fill(example, monkeypatch, idle_machine, degree):
    # Windows that cut wires, diagonal windows halved down to small squares
    # (one thread) or whole (several threads, larger windows), the same-edge
    # pairs and the junction pairs, of which only those above the diagonal
    # (and in the squares) are computed and the others mirrored: the Z of one
    # window, to rounding (1e-13 of the largest entry: the blocks only regroup
    # the sums of the assembly), on either plan; any number of threads above
    # one gives the same bytes. Blocks side by side on threads (the plan of
    # one thread) give the bytes of the blocks one after the other on one
    # thread, also for the entries that several blocks share (the bases
    # across a window's edge and the junction bases, whose wings lie in
    # windows far apart).
    from threadpoolctl import threadpool_limits
    wires = example.t_antenna(0.05) + example.dipole(9)
    wires[-1].start, wires[-1].end = wires[-1].start + [1.0, 0, 0], wires[-1].end + [1.0, 0, 0]
    monkeypatch.setattr(example, "WINDOW", 1000)
    monkeypatch.setattr(example, "DIAG_LEAF", 1000)
    with threadpool_limits(1, "openmp"):
        Z_one = example.solve(wires, degree).Z
    monkeypatch.setattr(example, "WINDOW", 7)
    monkeypatch.setattr(example, "DIAG_LEAF", 2)
    monkeypatch.setattr(example, "CHUNK_BYTES", 16 * (degree + 1) ** 2 * 11 ** 2)   # windows of 11 on threads
    monkeypatch.setattr(example, "PIPELINE_MIN_SEG", 0)     # the several-thread plan at this size too
    monkeypatch.setattr(example, "FILL_MIN_SEG", 0)         # and the threads set below at this size: a limit
    # equal to the process's start count is no limit of the user's, and the
    # size rule took a fill this small to one thread (on 3 and 4 CPUs).
    assert example.plan_shape(degree, 1) == (7, 2) and example.plan_shape(degree, 4) == (11, 11)
    pairs, squares = example.fill_plan(sum(w.n_seg for w in wires))
    assert len(squares) > len(pairs) / 8 > 1 and max(b - a for a, b, _, _ in squares) == 2
    Z_win = {}
    for threads in (1, 4):
        with threadpool_limits(threads, "openmp"):
            Z_win[threads] = example.solve(wires, degree).Z
            assert np.array_equal(example.solve(wires, degree, workers=3).Z, Z_win[1])
        assert np.abs(Z_win[threads] - Z_one).max() < 1e-13 * np.abs(Z_one).max()
    with threadpool_limits(2, "openmp"):
        assert np.array_equal(example.solve(wires, degree).Z, Z_win[4])


@pytest.mark.parametrize("n_seg", [1, 63, 64, 65, 250, 251, 1000, 2000])
def test_fill_plan_covers_every_pair_once(example, n_seg):
    # On the plan of one thread and of several at every degree: every segment
    # pair s < t in exactly one block (or square), every pair s >= t only in
    # the squares on the diagonal, which are at most `leaf` wide. Windows on
    # threads keep a chunk within CHUNK_BYTES and are never a multiple of 16
    # (the chunk's planes would fall on the same cache sets).
    for degree, threads in [(1, 1), (1, 8), (2, 8), (3, 8)]:
        window, leaf = example.plan_shape(degree, threads)
        assert window % 16 and (threads == 1 or 16 * (degree + 1) ** 2 * window ** 2 <= example.CHUNK_BYTES)
        pairs, squares = example.fill_plan(n_seg, window, leaf)
        count = np.zeros((n_seg, n_seg), int)
        for i0, i1, j0, j1 in pairs:
            assert i1 <= j0
            count[i0:i1, j0:j1] += 1
        for i0, i1, j0, j1 in squares:
            assert (i0, i1) == (j0, j1) and i1 - i0 <= leaf
            count[i0:i1, j0:j1] += 1
        diagonal = np.zeros((n_seg, n_seg), bool)
        for i0, i1, _, _ in squares:
            diagonal[i0:i1, i0:i1] = True
        assert np.array_equal(count, np.triu(np.ones_like(count)) | diagonal)


@needs_kernels
def test_solve_in_place(example):
    # keep_Z=False factors Z in its own memory: the same impedances, bit for
    # bit, and no Z returned.
    wires = example.v_antenna(0.025, feed="both_next")
    kept, in_place = example.solve(wires, 3), example.solve(wires, 3, keep_Z=False)
    assert np.array_equal(kept.z_in, in_place.z_in) and in_place.Z is None


LAMBDA_14_2 = 299.8 / 14.2            # 14.2 MHz, as nec2c's FR card gives it


def _side_by_side(example, threeterm, which, x):
    """The input impedances of 0.48-wavelength dipoles (21 segments) along z
    at x = each of `x` (metres) at 14.2 MHz, each fed at its middle."""
    half = 0.24 * LAMBDA_14_2
    if which == "threeterm":
        wires = [threeterm.Wire((xi, 0.0, -half), (xi, 0.0, half), 21, 1e-3, t + 1) for t, xi in enumerate(x)]
        return threeterm.solve(wires, [(t + 1, 11) for t in range(len(x))], LAMBDA_14_2)
    wires = [example.Wire(np.array([xi, 0.0, -half]), np.array([xi, 0.0, half]), 21, True) for xi in x]
    return example.solve(wires, 3, wavelength=LAMBDA_14_2).z_in


@needs_kernels
@pytest.mark.parametrize("which", ["bspline", "threeterm"])
@pytest.mark.parametrize("x", [(0.0, 1e15), (1e16, 0.0), (0.0, 1e16), (0.0, 1e50), (1e100, 0.0), (0.0, 1e152),
                               (-1e16, 3e16), (1e20, 1e20 + 1e16)], ids=lambda x: f"{x[0]:g},{x[1]:g}")
def test_dipoles_far_apart_give_the_lone_dipoles(example, threeterm, which, x):
    # Side by side, 1e15 to 1e152 m apart: the B-spline fill's calls holding
    # both dipoles kept the origin 0, and their quadrature points on the far
    # one carried the rounding of its coordinates: 2.8e-4 off at 1e15 m, 1.6 %
    # at 1e16 m, 14 % at 1e50 m, silently. Each gives its lone dipole's input
    # impedance, as the three-term example does (their coupling, falling as
    # 1 / distance, 5e-4 at 1e4 m, below 1e-14 here). Both 1e20 m out, the
    # model measured from its midpoint still holds two parts far apart.
    lone = _side_by_side(example, threeterm, which, (0.0,))[0]
    z = _side_by_side(example, threeterm, which, x)
    assert np.all(abs(z / lone - 1) < 1e-13), (z, lone)


@needs_kernels
@pytest.mark.parametrize("x", [1e12, 1e16])
def test_a_junction_far_out_keeps_its_enrichment(example, x):
    # A T of three wires (enrich=True: the module's enrichment at its
    # junction) x metres out beside a dipole at the origin: its blocks came
    # from one call over the whole model, measured from the origin, 1.2e-5 off
    # at 1e12 m and 3e-3 at 1e16 m. The T gives its lone value (the coupling
    # 3e-13 at 1e12 m).
    def tee(x):
        c = np.array([x, 0.0, 0.0])
        return [example.Wire(c - [0, 0, 0.25], c, 10, True), example.Wire(c, c + [0, 0, 0.25], 10),
                example.Wire(c, c + [0, 0.2, 0], 8)]
    lone = example.solve(tee(0.0), 3, enrich=True).z_in[0]
    dipole = example.Wire(np.array([0.0, 0.0, -0.25]), np.array([0.0, 0.0, 0.25]), 21, True)
    z = example.solve([dipole] + tee(x), 3, enrich=True).z_in[1]
    assert abs(z / lone - 1) < 1e-12, (z, lone)


@pytest.mark.slow
@needs_kernels
def test_dipoles_apart_sweep(example, threeterm):
    # The sweep of the B-spline fill's fault: 596 separations from 1e4 to
    # 1e152.75 m, a quarter of a decade apart, either order: 217 were more
    # than 1e-3 off (from 1e16 m on; 12 to 27 % beyond). None is now, and
    # from 1e13 m on, where the coupling is below 1e-12, each dipole gives
    # its lone value.
    lone = _side_by_side(example, threeterm, "bspline", (0.0,))[0]
    for separation in 10 ** np.arange(4, 152.75 + 1e-9, 0.25):
        for x in ((0.0, separation), (separation, 0.0)):
            off = np.max(abs(_side_by_side(example, threeterm, "bspline", x) / lone - 1))
            assert off < (1e-3 if separation < 1e13 else 1e-12), (x, off)


@needs_nec2c
@pytest.mark.skipif(shutil.which("time") is None, reason="GNU time is not installed")
def test_nec2c_peak_is_its_own(example):
    # nec2c's peak memory is its own, not this process's: a child started from
    # a large process would count that process's peak in its own.
    ballast = np.ones(40_000_000)                     # 305 MB in this process
    run = example.nec2c_run(example.dipole(21))
    assert 1 * 2 ** 20 < run.peak < 50 * 2 ** 20 and ballast[-1] == 1.0


@pytest.mark.slow
@needs_kernels
@pytest.mark.skipif(os.environ.get("ACCEL_SANITIZE") == "1", reason="the sanitizer's shadow memory counts")
@pytest.mark.parametrize("kind", ["array", "wire"])
def test_large_case_memory(example, kind):
    # The whole process of a degree-3 solve of 4000 segments (200 dipoles, or
    # one wire), in a fresh interpreter, the fill's blocks one after the other
    # and side by side on all cores: at most 1.3 times Z's size plus 100 MB
    # (basis tables linear in the segments, no second matrix for the mirrored
    # half, Z factored in place). The peak is the child's own, though this
    # process is larger than the bound (a child's getrusage peak would hold it).
    import subprocess
    import sys
    ballast = np.ones(60_000_000)                     # 458 MB in this process
    for workers in (1, len(os.sched_getaffinity(0))):
        run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "wire_antennas.py"), "--memory-case",
                              kind, "4000", "3", str(workers)], check=True, capture_output=True, text=True)
        peak, z = map(int, run.stdout.split())
        assert z > 240 * 2 ** 20 and peak <= 1.3 * z + 100 * 2 ** 20, (workers, peak / 2 ** 20, z / 2 ** 20)
    assert ballast[-1] == 1.0


@needs_kernels
def test_same_edge_work_is_shared_and_threads_keep_the_bytes(example, monkeypatch):
    # Two identical dipoles apart and one of another segment count: the twins
    # share one same-edge table (and its row of near pairs), and their Z is the Z of
    # tables built per wire; small windows (on one thread and on several) and
    # small tiles put several blocks and several tile pairs of the in-place
    # mirror on each thread, whose bytes do not depend on them.
    # A block depends on the offsets j - i alone, bit for bit, so that one
    # row of offsets serves every near pair of a wire.
    wires = example.dipole(9) + example.dipole(9) + example.dipole(23)
    for w, dx in zip(wires, (0.0, 0.3, 0.6)):
        w.start, w.end = w.start + [dx, 0, 0], w.end + [dx, 0, 0]
    edges = example.same_edges(wires, 3)
    assert edges[0][1] is edges[1][1] and edges[2][1] is not edges[0][1]
    assert [f for f, _ in edges] == [0, 9, 18]
    k = 2 * np.pi                                    # the default wavelength, 1 m
    block = edges[2][1].block(np.arange(13, 16), np.arange(14, 19), k)
    assert np.array_equal(edges[2][1].block(np.arange(3), np.arange(1, 6), k), block)
    obs, src, of, J = example.near_pairs(edges, k)
    assert len(obs) == 2 * (9 * 9 - 4 * 5) + 23 * 9 - 4 * 5 and np.all(np.diff(obs) >= 0)
    assert J.shape[2] == 2 * 9                       # one row of offsets per distinct wire
    for n, (i, j) in enumerate(zip(obs, src)):
        if 18 + 13 <= i < 18 + 16 and 18 + 14 <= j < 18 + 19 and abs(i - j) <= example.NEAR:
            assert np.array_equal(J[:, :, of[n]], block[:, :, i - 18 - 13, j - 18 - 14])
    from threadpoolctl import threadpool_limits
    monkeypatch.setattr(example, "WINDOW", 5)
    monkeypatch.setattr(example, "DIAG_LEAF", 2)
    monkeypatch.setattr(example, "CHUNK_BYTES", 0)    # windows of 5 on threads too
    monkeypatch.setattr(example, "TILE", 4)
    with threadpool_limits(1, "openmp"):
        Z1 = example.solve(wires, 3).Z
    Z8 = example.solve(wires, 3).Z
    assert np.array_equal(example.solve(wires, 3, workers=3).Z, Z1)
    with threadpool_limits(3, "openmp"):
        assert np.array_equal(example.solve(wires, 3).Z, Z8)
    monkeypatch.setattr(example, "same_edges", lambda ws, d: [
        (f, example.SameEdge(w, d)) for w, f in zip(ws, np.cumsum([0] + [w.n_seg for w in ws]))])
    assert np.array_equal(example.solve(wires, 3).Z, Z8)
    with threadpool_limits(1, "openmp"):
        assert np.array_equal(example.solve(wires, 3).Z, Z1)
        # One window: the windows only regroup the assembly's sums (rounding).
        monkeypatch.setattr(example, "WINDOW", 1000)
        monkeypatch.setattr(example, "DIAG_LEAF", 1000)
        Z_one = example.solve(wires, 3).Z
    for Z in (Z1, Z8):
        assert np.abs(Z - Z_one).max() < 1e-13 * np.abs(Z_one).max()


# --- the user's thread settings, memory, failing tasks -----------------------------

_THREAD_SETTINGS = ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OPENBLAS_NUM_THREADS")


def _example_in_a_fresh_process(name, code, setting):
    """Runs `code` in a fresh interpreter with the example `name` loaded as
    `ex` and `setting` as the only thread setting of its environment; returns
    the Python literal it prints last."""
    import ast
    import subprocess
    import sys
    path = os.path.join(ROOT, "examples", name + ".py")
    env = dict({k: v for k, v in os.environ.items() if k not in _THREAD_SETTINGS}, **setting)
    program = ("import importlib.util, io\n"
               f"spec = importlib.util.spec_from_file_location('ex', {path!r})\n"
               "ex = importlib.util.module_from_spec(spec)\n"
               "spec.loader.exec_module(ex)\n" + code)
    run = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, (setting, run.returncode, run.stderr[-3000:])
    return ast.literal_eval(run.stdout.splitlines()[-1])


@pytest.mark.slow
@needs_kernels
@pytest.mark.parametrize("name, code", [
    # Both large cases at 300 segments (315 and 300 unknowns at D = 3): the
    # fill on one thread, then on all cores as calls and as blocks side by
    # side, and the solve, its LU on SciPy's OpenBLAS.
    ("wire_antennas", "print([complex(z) for z in ex.large_cases(n_seg=300, degrees=(3,), out=io.StringIO())])"),
    # The fill timing on a 4 x 4 array (320 unknowns), its solve on SciPy's OpenBLAS.
    ("nec2_threeterm", "import contextlib\nwith contextlib.redirect_stdout(io.StringIO()):\n"
                       "    z = ex.fill_timing(ex.dipole_grid(side=4))\nprint(complex(z))"),
])
def test_examples_keep_the_users_thread_settings(name, code):
    # Under a user's OMP_NUM_THREADS=1 or OPENBLAS_NUM_THREADS=1 the all-core
    # path runs to the end with the Z_in of the unset run. Raising every pool
    # to all cores (threadpool_limits(cores)) set SciPy's OpenBLAS above the
    # one thread it started with, and its next LU died with SIGSEGV; only the
    # module's OpenMP is limited now, never above what the user allows. The
    # fill's plan differs with the thread count (blocks of one thread or of
    # several: the same Z to rounding), hence the Z_in to 1e-12.
    unset = np.array(_example_in_a_fresh_process(name, code, {}))
    for setting in ({"OMP_NUM_THREADS": "1"}, {"OPENBLAS_NUM_THREADS": "1"}):
        z = np.array(_example_in_a_fresh_process(name, code, setting))
        assert z.shape == unset.shape and np.all(abs(z - unset) <= 1e-12 * abs(unset)), (setting, z, unset)


@pytest.mark.parametrize("setting, allowed", [     # allowed(the CPUs of the process's affinity mask)
    ({}, lambda cpus: cpus), ({"OMP_NUM_THREADS": "3"}, lambda cpus: 3),
    ({"OMP_THREAD_LIMIT": "2"}, lambda cpus: min(cpus, 2)),
    ({"OMP_NUM_THREADS": "3", "OMP_THREAD_LIMIT": "2"}, lambda cpus: 2),
    ({"OPENBLAS_NUM_THREADS": "1"}, lambda cpus: cpus)])
def test_allowed_threads_are_the_users(setting, allowed):
    # "All cores" of the examples: the OpenMP count the process started with
    # (the CPUs of its affinity mask when unset), capped by OMP_THREAD_LIMIT,
    # the same when this thread has been limited since; a limit asked above
    # it is held to it and lifted afterwards; the BLAS pools stay as started.
    code = ("from threadpoolctl import threadpool_info, threadpool_limits\n"
            "import sys, os; sys.path.insert(0, os.path.dirname(spec.origin)); import _process as p\n"
            "blas = [i['num_threads'] for i in threadpool_info() if i['user_api'] == 'blas']\n"
            "with threadpool_limits(1, 'openmp'):\n"
            "    allowed, limited = p.ALLOWED, p.openmp_threads()\n"
            "with p.limit_openmp(10 ** 4):\n"
            "    above = p.openmp_threads()\n"
            "print((allowed, limited, above, p.openmp_threads(), len(os.sched_getaffinity(0)), blas,\n"
            "       [i['num_threads'] for i in threadpool_info() if i['user_api'] == 'blas']))")
    got, limited, above, after, cpus, blas, blas_after = _example_in_a_fresh_process("nec2_threeterm", code, setting)
    allowed = allowed(cpus)
    assert (got, limited, above, after, blas_after) == (allowed, 1, allowed, allowed, blas)


@pytest.mark.parametrize("n, cores, idle, threads", [
    (100, 8, 8, 1), (499, 8, 8, 1),     # small: one thread, and no spinning threads after it
    (500, 8, 8, 2), (2000, 8, 8, 8),    # a thread per 250 unknowns, up to the pool's count
    (5000, 4, 8, 4),                    # never above the pool's count (the user's ceiling)
    (2000, 8, 3, 3), (2000, 8, 0, 1),   # other work holds 5 cores, all of them
])
def test_lu_threads(threeterm, n, cores, idle, threads):
    import _process
    assert _process.lu_threads(n, cores, idle) == threads


_LU_POOLS = """
import sys, os; sys.path.insert(0, os.path.dirname(spec.origin)); import _process as p
import numpy as np, scipy.linalg
from threadpoolctl import threadpool_info, threadpool_limits
pools = lambda: [i['num_threads'] for i in threadpool_info() if i['user_api'] == 'blas']
seen, getrf = [], scipy.linalg.lapack.zgetrf
def spy(*args, **kw):
    seen.append(pools())
    return getrf(*args, **kw)
scipy.linalg.lapack.zgetrf = spy
start = pools()
def lu(n, idle):
    p.idle_cores = lambda: idle
    p.lu_solve(2 * np.eye(n, dtype=complex), np.ones(n, complex))
for n, idle in ((100, 64), (150, 4), (400, 2), (1000, 0), (1000, 64)):
    lu(n, idle)
user = max(1, min(start) - 1)
with threadpool_limits(user, 'blas'):
    lu(100, 0)
try:
    p.lu_solve(np.zeros((400, 400), complex), np.ones(400, complex))
except np.linalg.LinAlgError:
    pass
print((start, seen[:-1], user, pools()))
"""


@pytest.mark.parametrize("setting", [{}, {"OPENBLAS_NUM_THREADS": "2"}])
def test_lu_takes_threads_for_its_size_and_the_idle_cores(setting):
    # Each factorisation (zgetrf) on one of SciPy's BLAS threads below 500
    # unknowns, one per 250 at most the idle cores above; NumPy's pool never
    # touched, and the pools back at their counts after it, also when it
    # raises; the user's count (OPENBLAS_NUM_THREADS, a threadpool_limits
    # below the start) a ceiling under which the size and load choose. Every
    # LU took every core: with 8 other processes busy on 8 cores an LU of N =
    # 305 took 1.3 to 1.5 s, 0.002 s on one thread; and the user's count
    # replaced the rules: OPENBLAS_NUM_THREADS=4 in each of 4 processes
    # sweeping on 4 CPUs took 44 times as long as nothing set.
    start, seen, user, after = _example_in_a_fresh_process("nec2_threeterm", _LU_POOLS, setting)
    numpy, scipy = start                         # threadpoolctl lists NumPy's OpenBLAS first
    ours = [[numpy, 1], [numpy, 1], [numpy, 1], [numpy, 1], [numpy, min(scipy, 4)]]
    assert seen == ours + [[user, 1]], (start, seen)            # under the user's limit too
    assert after == start


@needs_kernels
@pytest.mark.parametrize("idle, lowered", [(0, False), (2, False), (1 << 10, False), (0, True), (1 << 10, True)])
def test_fill_takes_threads_for_its_size_and_the_idle_cores(example, threeterm, monkeypatch, idle, lowered):
    # Each example's solve() fills Z on as many of the module's OpenMP
    # threads (the three-term fill: in as many lanes and threads) as its
    # size pays for (B-spline: all from 60 segments, three-term: one per 100
    # from 500) and other work leaves cores idle, at least one and never more
    # than the process allows; a count its user set (threadpool_limits below
    # the start count) is a ceiling, under which they choose. The fills took every
    # core the process allowed: with 8 other processes busy on the 8 cores,
    # those of 100 to 300 unknowns took 1.3 to 1.6 times their time on one
    # thread, and a quiet one of 42 unknowns 1.7.
    from threadpoolctl import threadpool_limits
    import _process
    allowed = _process.ALLOWED
    if lowered and allowed < 3:
        pytest.skip("one core or two: no count to lower to that the load would not give")
    monkeypatch.setattr(_process, "idle_cores", lambda: idle, raising=False)
    seen = []

    def spy(ex, name, workers):
        fill = getattr(ex, name)

        def spied(*args):
            seen.append((_process.openmp_threads(), args[workers]))
            return fill(*args)
        monkeypatch.setattr(ex, name, spied)
    spy(example, "fill_Z", 10)                  # (threads, workers): the module's threads on the calling thread
    spy(threeterm, "fill_blocked", 1)           # (threads, workers): the lanes' threads in all
    cases = [(example.solve, (example.dipole_array(13, 20), 3), 1 << 10),      # 260 segments
             (threeterm.solve, (threeterm.dipole_grid(side=5)[:25], [(1, 10)]), 500 // 100),
             (threeterm.solve, (threeterm.dipole_grid(side=4), [(1, 10)]), 1)]  # 320: below 500
    with threadpool_limits(allowed - 1 if lowered else allowed, "openmp"):
        for solve, args, size in cases:
            solve(*args)
    ceiling = allowed - 1 if lowered else allowed
    bs, tt, small = (max(1, min(ceiling, size, idle)) for _, _, size in cases)
    # The three-term fill on one thread has its calling thread's count at one;
    # on several, its lanes set their own and the calling thread's is left.
    assert seen == [(bs, 1), (ceiling if tt > 1 else 1, tt), (1, 1)], (idle, seen)


def _threeterm_array(threeterm, n_seg):
    """solve()'s model of the example's memory case: n_seg / 20 dipoles."""
    n = n_seg // 20
    return threeterm.dipole_grid(side=math.isqrt(n - 1) + 1)[:n]


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("ACCEL_SANITIZE") == "1", reason="the sanitizer's shadow memory counts")
@pytest.mark.parametrize("ground", ["free", "lossy"])
def test_threeterm_solve_memory(ground):
    # The whole process of solve() on 200 dipoles (N = 4000), in free space
    # and over a lossy ground, in a fresh interpreter: at most 1.3 times Z's
    # size plus 100 MB (the blocked fill, its lanes' tables held under 50 MB,
    # and Z factored in place). The whole tensors of impedance_matrix and a
    # copy for np.linalg.solve took 4 times Z's size, over ground 8. The
    # peak is the child's own, though this process is larger than the bound.
    import subprocess
    import sys
    ballast = np.ones(60_000_000)                     # 458 MB in this process
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "nec2_threeterm.py"), "--memory-case",
                          "4000", ground], check=True, capture_output=True, text=True)
    peak, z = map(int, run.stdout.split())
    assert z == 16 * 4000 ** 2 and peak <= 1.3 * z + 100 * 2 ** 20, (peak / 2 ** 20, z / 2 ** 20)
    assert ballast[-1] == 1.0


@needs_nec2c
def test_threeterm_solve_in_place_keeps_nec2cs_digits(threeterm):
    # solve() (the blocked fill, Z factored in its own memory) on 20 dipoles
    # of the memory case, fed on element 1: nec2c's printed digits (one unit
    # of the fifth, as the other several-wire cases).
    wires = _threeterm_array(threeterm, 400)
    z = threeterm.solve(wires, [(1, 10)])
    assert _printed_digits(z, threeterm.nec2c_sources(wires, [(1, 10)])[0], units=1.0), z


class _Steps:
    """Wraps steps of a fill: logs when each call of the timed ones starts and
    how long it takes, and makes one call of one step fail."""

    def __init__(self, monkeypatch):
        self.monkeypatch, self.starts, self.lengths, self.failed = monkeypatch, [], [], None
        self.began = threading.Event()

    def time(self, owner, name):
        original = getattr(owner, name)

        def timed(*args, **kw):
            t = time.perf_counter()
            self.starts.append(t)
            self.began.set()
            try:
                return original(*args, **kw)
            finally:
                self.lengths.append(time.perf_counter() - t)
        self.monkeypatch.setattr(owner, name, timed)

    def fail(self, owner, name, nth=1, slow_first=0.0):
        """The nth call of owner.name fails; the first call of it takes
        slow_first seconds more (a long block running beside the failure)."""
        original, calls = getattr(owner, name), itertools.count(1)

        def failing(*args, **kw):
            call = next(calls)
            if call == nth:
                self.raise_now()
            if call == 1:
                time.sleep(slow_first)
            return original(*args, **kw)
        self.monkeypatch.setattr(owner, name, failing)

    def raise_now(self):
        self.failed = time.perf_counter()
        raise RuntimeError("a task failed")

    def check(self, run, concurrent, block=None):
        """Runs run(); the failure reaches the caller, no timed call starts
        after it beyond the `concurrent` - 1 that may pass their start in
        the same instant, it is raised within about one block (default: the
        longest timed call), and no thread of the fill is left."""
        before = set(threading.enumerate())
        with pytest.raises(RuntimeError) as info:
            run()
        raised = time.perf_counter()
        assert str(info.value) == "a task failed" and self.failed is not None
        after = [t for t in self.starts if t > self.failed]
        assert len(after) <= concurrent - 1, (len(after), len(self.starts))
        block = max(self.lengths) if block is None else block
        assert raised - self.failed < 2 * block + 0.05, (raised - self.failed, block)
        assert set(threading.enumerate()) <= before


@pytest.mark.serial
@needs_kernels
@pytest.mark.parametrize("step, workers", [("first touch", 1), ("mirror", 1), ("block", 2)])
def test_a_failing_task_ends_the_fill(example, monkeypatch, idle_machine, step, workers):
    # On threads: blocks one after the other beside the first touch of Z and
    # its mirror on a pool (workers = 1), or side by side (workers = 2). The
    # first task that fails stops the blocks still to come and reaches the
    # caller once the running ones are done, with no thread of the fill left
    # running. A failed touch or mirror used to be seen only when a later
    # block or the final wait came to it, every block still run, and a block
    # side by side only once the blocks before it in the queue had ended.
    wires = example.large_case("array", 600)
    monkeypatch.setattr(example, "CHUNK_BYTES", 0)    # windows of 125 segments on threads too
    monkeypatch.setattr(example, "TILE", 32)
    steps = _Steps(monkeypatch)
    if step == "first touch":
        # The last run of Z's rows fails once the blocks have begun.
        def first_touch(self, pool, parts):
            Z, rows = self.Z, self.touch_rows

            def run(part):
                if part == parts - 1:
                    steps.began.wait(5.0)
                    steps.raise_now()
                Z[part * rows:(part + 1) * rows] = 0
            self.touching = [pool.submit(run, part) for part in range(parts)]
        monkeypatch.setattr(example.Fill, "first_touch", first_touch)
    elif step == "block":
        steps.fail(example.Fill, "add_block_shared", nth=2, slow_first=0.1)
    else:
        steps.fail(example.Fill, "mirror")
    steps.time(example.Fill, "add_block_shared" if workers > 1 else "add_block")
    # The plan of four threads on any machine (a mask of one CPU gave the
    # fill one thread, and its plan no pool); the module's calls take the
    # threads there are.
    monkeypatch.setattr(example, "openmp_threads", lambda: 4)
    steps.check(lambda: example.solve(wires, 1, workers=workers), workers)


@pytest.mark.serial
def test_a_failing_lane_ends_the_threeterm_fill(threeterm, monkeypatch):
    # Four lanes of chunks of 16 rows: the chunk that fails (in its
    # combination) stops the others' chunks still to come and reaches the
    # caller once their running chunks are done, no lane left running. The
    # failure used to wait for every chunk of the first lane, the other lanes
    # running all of theirs.
    st = threeterm.Structure(_threeterm_array(threeterm, 500))
    monkeypatch.setattr(threeterm, "LANE_ROWS", 16)
    t0 = time.perf_counter()
    threeterm.fill_blocked(st, workers=4)
    chunk = (time.perf_counter() - t0) * 4 / (st.n / 16)      # a lane's share of the fill per chunk
    steps = _Steps(monkeypatch)
    steps.fail(threeterm, "combine", nth=2)
    steps.time(threeterm, "combine")
    steps.check(lambda: threeterm.fill_blocked(st, workers=4), 4, chunk)


# --- the B-spline example: inputs, a source every basis misses, the user's threads, the nec2c deck ----

@needs_kernels
def test_source_without_a_basis_refused(example):
    # At degree 1 a wire of one segment carries no basis function: its source
    # drove nothing, and its input impedance came back as inf+nanj beside the
    # dipole's 83.41+45.63j. At degree 2 the wire carries one: solved.
    wires = example.dipole(21) + [example.Wire((1.0, 0, 0), (1.0, 0, 0.2), 1, True)]
    with pytest.raises(ValueError) as info:
        example.solve(wires, 1)
    assert str(info.value) == ("wire 2 has its source on segment 0, which no basis function covers at degree 1: a "
                               "wire of n segments carries n + D - 2 (here 0), and a joined end one more; give the "
                               "wire more segments or take a higher degree")
    assert np.isfinite(example.solve(wires, 2).z_in).all()


@needs_kernels
def test_degree_of_any_integer_type(example):
    # np.uint8(3) overflowed (n + D - 2 in 8 bits); any integer type is the
    # degree it holds, a bool none. So are workers (np.int64(2) broke the
    # fill's thread pool).
    wires = example.dipole(11)
    for degree in (np.uint8(3), np.int16(3), np.int64(3)):
        assert np.array_equal(example.solve(wires, degree).z_in, example.solve(wires, 3).z_in)
    assert np.array_equal(example.solve(wires, 3, workers=np.int64(2)).z_in, example.solve(wires, 3, workers=2).z_in)
    with pytest.raises(ValueError) as info:
        example.solve(wires, True)
    assert str(info.value) == "degree must be 1, 2 or 3 (the B-splines' degree), got True"


FEED = "wire 1 has feed {}: feed is True (a source on the wire) or False"


@pytest.mark.parametrize("call, message", [
    # A TypeError from a comparison, the thread pool broken, or a hang (NaN).
    (lambda ex: ex.solve(ex.dipole(11), 3, workers=1.5), "workers must be a whole number, 1 or more, got 1.5"),
    (lambda ex: ex.solve(ex.dipole(11), 3, workers=None), "workers must be a whole number, 1 or more, got None"),
    (lambda ex: ex.solve(ex.dipole(11), 3, workers=float("nan")), "workers must be a whole number, 1 or more, got nan"),
    # Taken as True: "no" enriched the junctions.
    (lambda ex: ex.solve(ex.dipole(11), 3, enrich="no"), "enrich must be True or False, got 'no'"),
    (lambda ex: ex.solve(ex.dipole(11), 3, keep_Z=None), "keep_Z must be True or False, got None"),
    (lambda ex: ex.solve([ex.Wire((0, 0, -0.25), (0, 0, 0.25), 11, "yes")], 3), FEED.format("'yes'")),
    (lambda ex: ex.solve([ex.Wire((0, 0, -0.25), (0, 0, 0.25), 11, None)], 3), FEED.format("None")),
    # KeyError, TypeError from math.radians, and an OverflowError from the
    # segment count of a wire 1e300 wavelength long.
    (lambda ex: ex.l_antenna(0.025, feed="nope"), "feed must be one of 'corner', 'next', 'middle', got 'nope'"),
    (lambda ex: ex.t_antenna(0.025, feed="apex"), "feed must be one of 'middle', 'junction', got 'apex'"),
    (lambda ex: ex.v_antenna(0.025, droop="30"), "droop must be a finite number of degrees, got '30'"),
    (lambda ex: ex.v_antenna(0.025, droop=float("inf")), "droop must be a finite number of degrees, got inf"),
    (lambda ex: ex.dipole(21, length=10**400), "length must be a positive number, got about 1e400"),
    (lambda ex: ex.square_loop(1e-320), "seg_length 1e-320 cuts 0.25 wavelength into more segments than a double "
                                        "counts: take longer segments"),
    (lambda ex: ex.split_dipole(0.025, split="no"), "split must be True or False, got 'no'"),
])
def test_bspline_arguments_refused(example, call, message):
    with pytest.raises(ValueError) as info:
        call(example)
    assert str(info.value) == message


@needs_kernels
def test_a_users_openmp_limit_is_kept(example, monkeypatch):
    # threadpool_limits(1, "openmp") before the call: every module call of the
    # large cases runs on one thread, and "all cores" is that one; they were
    # raised back to the count the process started with (8 and 4 here).
    import io
    import types
    from threadpoolctl import threadpool_limits
    import _process
    seen = []

    def counting(name):
        def call(*args, **kw):
            seen.append(_process.openmp_threads())
            return getattr(acc, name)(*args, **kw)
        return call
    module = types.SimpleNamespace(**{n: getattr(acc, n) for n in dir(acc) if not n.startswith("_")})
    for name in ("seg_seg_full_moments_bspline_tiered", "assemble_Z_bspline_windowed"):
        setattr(module, name, counting(name))
    monkeypatch.setattr(example, "acc", module)
    monkeypatch.setattr(example, "nec2c_run", lambda *a, **kw: None)
    out = io.StringIO()
    with threadpool_limits(1, "openmp"):
        example.large_cases(n_seg=300, degrees=(1,), out=out)
        with _process.limit_openmp(64):
            assert _process.openmp_threads() == 1
    assert seen and set(seen) == {1}
    assert "on 1 core " in " ".join(out.getvalue().split())


@needs_nec2c
def test_nec2c_deck_keeps_every_digit(example):
    # A dipole 1e7 m from the origin: its deck's coordinates carried 9 digits
    # (103.13+106.01j, the segments cut to tenths of a metre); with 17 the
    # dipole at the origin's 84.823+48.033j. The runner closes its files
    # (no ResourceWarning) and refuses ends that are not three numbers before
    # it writes a deck.
    import warnings
    far = example.dipole(21)
    for w in far:
        w.start, w.end = w.start + [0, 0, 1e7 + 0.123456789], w.end + [0, 0, 1e7 + 0.123456789]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        z_far = example.nec2c_run(far).z_in
    assert not [w for w in record if issubclass(w.category, ResourceWarning)]
    assert np.array_equal(z_far, example.nec2c_run(example.dipole(21)).z_in)
    with pytest.raises(ValueError) as info:
        example.nec2c_run([example.Wire((0, 0, 0), "up", 5, True)])
    assert str(info.value) == "wire 1 has its end at 'up': an end is three coordinates (x, y, z) in metres"
