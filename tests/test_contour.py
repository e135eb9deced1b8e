"""Adaptive contour engine: the complex Bessel pair J0, J1(x)/x, the detoured
head, the panelled tail with its acceleration, and the two test entries (the
Sommerfeld identity and the synthetic six-vector integrand)."""
import math
import re

import numpy as np
import pytest
import scipy.integrate as si
import scipy.special as sp

import _accelerators as acc
from reference.contour import (bessel_error_scales, identity_exact, j0_j1x_mpmath, j0_j1x_scipy,
                               synth6_integrand, synth6_real_axis)

EPS = np.finfo(float).eps
BES = acc.bessel_j0_j1x_complex
IDENT = acc.contour_engine_sommerfeld_identity
SYNTH = acc.contour_engine_synth6
GX16, GW16 = np.polynomial.legendre.leggauss(16)
GX4, GW4 = np.polynomial.legendre.leggauss(4)


def run_identity(rho, h, k_p, k_m, use_k_m=False, rtol=1e-10, depth=12, detour=1.0, max_panels=400,
                 gx=GX16, gw=GW16):
    return IDENT(rho=rho, h=h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, rtol=rtol, depth=depth, detour=detour,
                 gx=gx, gw=gw, max_panels=max_panels)


def run_synth(rho, h, k_p, k_m, rtol=1e-10, depth=12, detour=1.0, max_panels=400, gx=GX16, gw=GW16):
    return SYNTH(rho=rho, h=h, k_p=k_p, k_m=k_m, rtol=rtol, depth=depth, detour=detour, gx=gx, gw=gw,
                 max_panels=max_panels)


# ---------------------------------------------------------------------------
# Bessel functions

def sample(rng, lo, hi, n, ymax=np.inf):
    """n points with log-uniform modulus in [lo, hi) and uniform argument, |Im x| < ymax."""
    r = np.exp(rng.uniform(np.log(lo), np.log(hi), n))
    x = r * np.exp(1j * rng.uniform(-np.pi, np.pi, n))
    return x[np.abs(x.imag) < ymax]


def assert_bessel_close(x, j0, j1x, ref0, ref1, ulps=16):
    """Each regime is judged against the size of what it adds up or cancels
    (bessel_error_scales): 16 units of rounding of that size, where the worst
    seen over 20000 points per regime is below 6."""
    s0, s1 = bessel_error_scales(x)
    e0 = np.abs(j0 - ref0) / s0
    e1 = np.abs(j1x - ref1) / s1
    assert e0.max() <= ulps * EPS, (e0.max() / EPS, x[np.argmax(e0)])
    assert e1.max() <= ulps * EPS, (e1.max() / EPS, x[np.argmax(e1)])


# |Im x| stays below 40 in the recurrence regime and 600 in the asymptotic one,
# where cosh(Im x) is still finite and SciPy's AMOS routines keep their digits.
@pytest.mark.parametrize("lo, hi, ymax", [
    (1e-6, 1e-3, np.inf),   # series, a few terms
    (1e-3, 8.0, np.inf),    # series up to the first seam
    (8.0, 25.0, 40.0),      # downward recurrence
    (25.0, 700.0, 600.0),   # Hankel asymptotics, large imaginary parts
    (700.0, 1e5, 5.0),      # Hankel asymptotics far out
])
def test_bessel_regimes_against_scipy(lo, hi, ymax):
    x = sample(np.random.default_rng(int(lo * 1000) + 1), lo, hi, 3000, ymax)
    j0, j1x = BES(x)
    assert_bessel_close(x, j0, j1x, *j0_j1x_scipy(x))


@pytest.mark.parametrize("lo, hi, n", [(1e-6, 8.0, 2000), (8.0, 25.0, 2000), (25.0, 2e3, 300)])
def test_bessel_real_axis(lo, hi, n):
    """Real x takes the real path: zero imaginary parts, and the values to the
    regime's tolerance. SciPy's real J0 and J1 reduce x - pi/4 in double and
    lose about 1e-16 |x| of phase in the asymptotic regime (0.08 ulp-of-scale
    per unit of x), so there the reference is mpmath."""
    x = np.concatenate([np.linspace(lo, hi, 3 * n // 4, endpoint=False), -np.geomspace(lo, hi, n // 4, endpoint=False)])
    j0, j1x = BES(x)
    assert np.all(j0.imag == 0) and np.all(j1x.imag == 0)
    ax = np.abs(x)
    if lo < 25:
        ref = sp.j0(ax), sp.j1(ax) / ax
    else:
        ref = j0_j1x_mpmath(ax, dps=30)
    assert_bessel_close(x + 0j, j0, j1x, *ref)


@pytest.mark.parametrize("seam", [8.0, 25.0])
@pytest.mark.parametrize("angle", [0.0, 0.3, 1.2, np.pi / 2, 2.5])
def test_bessel_seams(seam, angle):
    """Both sides of each regime seam, within a few ulps of |x|, agree with the
    reference: no regime is used outside the range it is accurate in."""
    r = seam * (1 + np.arange(-4, 5) * EPS)
    x = r * np.exp(1j * angle)
    if angle == 0.0:
        x = x.real + 0j
    j0, j1x = BES(x)
    assert_bessel_close(x, j0, j1x, *j0_j1x_mpmath(x))


def test_bessel_exact_small_arguments():
    """x = 0 gives (1, 1/2) exactly; below |x| = 1e-6 the two-term forms
    1 - x^2/4 and 1/2 - x^2/16, bit for bit."""
    j0, j1x = BES(np.zeros(3))
    assert np.array_equal(j0, np.ones(3)) and np.array_equal(j1x, np.full(3, 0.5))
    x = np.array([9.99e-7, -7e-7 + 7e-7j, 3e-9j, 1e-300, 5e-7 - 2e-7j])
    j0, j1x = BES(x)
    xx = x * x
    assert np.array_equal(j0, 1 - 0.25 * xx)
    assert np.array_equal(j1x, 0.5 - xx / 16)


def test_bessel_symmetries():
    rng = np.random.default_rng(7)
    x = np.concatenate([sample(rng, 1e-5, 1e3, 400, 50.0)])
    x = x[x.real > 0]
    # A negative real x gives the values at |x|, imaginary parts zero.
    r = np.abs(x.real)
    assert np.array_equal(np.stack(BES(-r)), np.stack(BES(r)))
    # Re x < 0 and Im x != 0: exactly the values at -x (J0 and J1(x)/x are even).
    assert np.array_equal(np.stack(BES(-x)), np.stack(BES(x)))


def test_bessel_values_do_not_depend_on_neighbours():
    """The entry runs the arguments of one regime several at a time; a value is
    the same alone as in any array, wherever it stands, whatever stands beside
    it (every regime, real and complex, and the arguments run one by one)."""
    rng = np.random.default_rng(17)
    x = np.concatenate([sample(rng, 1e-7, 1e4, 300, 50.0), sample(rng, 1e-3, 1e3, 100).real + 0j,
                        [np.nan, 1e200 + 1j, 30 + 400j, 5e-7j, 0j]])
    ref = np.stack(BES(x))
    alone = np.stack([np.concatenate(BES(x[i:i + 1])) for i in range(len(x))], axis=1)
    assert np.array_equal(alone, ref, equal_nan=True)
    p = rng.permutation(len(x))
    assert np.array_equal(np.stack(BES(x[p])), ref[:, p], equal_nan=True)


@pytest.mark.parametrize("y", [0.5, 3.0, 7.9, 8.5, 15.0, 24.0, 30.0, 250.0, 700.0])
def test_bessel_imaginary_axis(y):
    """J0(iy) = I0(y) and J1(iy)/(iy) = I1(y)/y, on both sides of the real axis
    (the complex path without reflection)."""
    x = np.array([1j * y, -1j * y])
    j0, j1x = BES(x)
    ref0 = np.full(2, sp.i0(y) + 0j)
    ref1 = np.full(2, sp.i1(y) / y + 0j)
    assert_bessel_close(x, j0, j1x, ref0, ref1)


def test_bessel_large_imaginary_parts():
    x = np.array([30 + 200j, 1e3 - 600j, -50 - 300j, 10 + 20j, -12 + 18j, 5 + 7.5j, 0.1 + 650j])
    j0, j1x = BES(x)
    assert_bessel_close(x, j0, j1x, *j0_j1x_mpmath(x))


def test_bessel_nonfinite_and_shapes():
    j0, j1x = BES(np.array([np.nan, np.inf, -np.inf, complex(np.nan, 1.0), complex(1.0, np.inf)]))
    assert np.all(np.isnan(j0)) and np.all(np.isnan(j1x))
    out = BES(np.zeros(0))
    assert type(out) is tuple and len(out) == 2
    for a in out:
        assert a.dtype == np.complex128 and a.shape == (0,)
    # Any array-like is converted: a strided view, floats, a list.
    x = np.linspace(0.1, 30, 40)
    ref = np.stack(BES(x + 0j))
    assert np.array_equal(np.stack(BES(np.repeat(x, 2)[::2])), ref)
    assert np.array_equal(np.stack(BES(list(x))), ref)


@pytest.mark.parametrize("x", [np.zeros((3, 1), complex), np.zeros((2, 2)), 1.5 + 0j, np.zeros((0, 0))])
def test_bessel_refuses_non_vectors(x):
    with pytest.raises(RuntimeError) as info:
        BES(x)
    assert str(info.value) == "x must be 1-D"


def test_bessel_refuses_unconvertible():
    with pytest.raises(TypeError):
        BES(x="abc")


@pytest.mark.slow
def test_bessel_against_mpmath():
    """A sample over every regime against 40-digit values."""
    rng = np.random.default_rng(11)
    x = np.concatenate([sample(rng, 1e-6, 8, 150), sample(rng, 8, 25, 150, 30.0),
                        sample(rng, 25, 1e4, 150, 300.0)])
    j0, j1x = BES(x)
    assert_bessel_close(x, j0, j1x, *j0_j1x_mpmath(x))


# ---------------------------------------------------------------------------
# The Sommerfeld identity through the whole engine

# (rho, h, k_p, k_m, use_k_m). The engine's rtol 1e-10 bounds each head
# interval's and each tail panel's change per bisection against the panel's
# or the head's magnitude; over up to ~60 intervals and panels the value keeps
# about 1e-9 of e^{-jkR}/R, well above the 16-point rule's own error.
IDENTITY_CASES = [
    (1.0, 0.5, 1.0, 2 - 0.5j, False),
    (1.0, 0.5, 1.0, 2 - 0.5j, True),
    (0.3, 0.2, 2 * np.pi, 6 - 3j, False),
    (0.3, 0.2, 2 * np.pi, 6 - 3j, True),
    (5.0, 1.0, 1.0, 3 - 0.2j, False),
    (5.0, 1.0, 1.0, 3 - 0.2j, True),
    (2.0, 0.25, 0.5, 0.9 - 0.05j, True),
    (0.0, 0.7, 2.0, 4 - 1j, False),
    (0.0, 0.7, 2.0, 4 - 1j, True),
    (0.0, 1.0, 0.0, 0j, False),
    (3.0, 2.0, -1.0, 1.5 - 0.3j, True),   # a negative k_p only sets a
]


@pytest.mark.parametrize("rho, h, k_p, k_m, use_k_m", IDENTITY_CASES)
def test_identity_closed_form(rho, h, k_p, k_m, use_k_m):
    value, head, tail, converged, accel = run_identity(rho, h, k_p, k_m, use_k_m)
    exact = identity_exact(rho, h, k_m if use_k_m else k_p)
    assert converged and not accel
    assert abs(value - exact) <= 1e-9 * abs(exact), abs(value - exact) / abs(exact)
    assert 1 <= tail < 400


@pytest.mark.parametrize("k_p, k_m, head_panels", [
    (1.0, 2 + 0j, 15),          # sevenths of 2.2, five k_p marks, three of the k_m marks
    (1.0, 0.5 - 0.1j, 15),      # a = 1.1: k_p marks 1, 0.85, 0.6; all five marks of 0.5
    (1.0, 1 - 0.5j, 11),        # both marks give the same four points, stored once
    (0.0, 2 - 0.3j, 10),        # k_p = 0 adds nothing
    (-1.0, 2 - 0.3j, 10),       # nor does a negative k_p
    (1.0, -3 - 0.2j, 15),       # a negative Re k_m marks by its modulus
    (0.0, 0j, 0),               # a = 0: no head at all
])
def test_head_breakpoints(k_p, k_m, head_panels):
    """head_panels counts distinct breakpoints minus one; switching the
    integrand's wavenumber moves neither a nor the breakpoints."""
    a = run_identity(0.8, 0.6, k_p, k_m, False, max_panels=3)
    b = run_identity(0.8, 0.6, k_p, k_m, True, max_panels=3)
    c = run_synth(0.8, 0.6, k_p, k_m, max_panels=3)
    assert a[1] == b[1] == c[1] == head_panels
    if k_p != abs(k_m):
        assert a[0] != b[0]


def real_axis_identity(rho, h, k, lo, hi):
    """Integral of the identity integrand along the real axis over [lo, hi]."""
    def f(t, part):
        g = np.sqrt(complex(t * t) - k * k)
        v = sp.j0(t * rho) * np.exp(-g * h) * t / g
        return v.real if part == 0 else v.imag
    kw = dict(limit=500, epsabs=1e-14, epsrel=1e-12, points=[abs(k.real)] if lo < abs(k.real) < hi else None)
    return si.quad(f, lo, hi, args=(0,), **kw)[0] + 1j * si.quad(f, lo, hi, args=(1,), **kw)[0]


def test_identity_head_alone():
    """max_panels = 0: no tail (0 panels, neither flag); the value is the head,
    which equals the real-axis integral over [0, a] since the lossy integrand
    is analytic between the axis and the detour."""
    k_m = 2 - 0.5j
    value, head, tail, converged, accel = run_identity(1.0, 0.5, 1.0, k_m, True, rtol=1e-12, max_panels=0)
    assert (head, tail, converged, accel) == (15, 0, False, False)
    a = 1.1 * abs(k_m)
    ref = real_axis_identity(1.0, 0.5, k_m, 0.0, a)
    assert abs(value - ref) <= 1e-10 * abs(ref)
    assert run_identity(0.0, 1.0, 0.0, 0j, max_panels=0) == (0j, 0, 0, False, False)
    assert run_identity(0.0, 1.0, 0.0, 0j, max_panels=-3) == (0j, 0, 0, False, False)


def quiet_count(rtol, q):
    """Panels until two quiet ones in a row for the tail of e^{-lam} from 0 in
    panels of length L (q = e^{-L}): panel n adds q^(n-1) - q^n, the running
    sum is 1 - q^n, and a panel is quiet when it adds less than rtol times the sum."""
    quiet, n = 0, 0
    while quiet < 2:
        n += 1
        quiet = quiet + 1 if (q ** (n - 1) - q**n) < rtol * (1 - q**n) else 0
    return n


@pytest.mark.parametrize("h", [1.0, 0.5, 2.0])
@pytest.mark.parametrize("rtol", [1e-6, 1e-9])
def test_tail_quiet_panels(h, rtol):
    """rho = 0 and k = 0: the integrand is e^{-lam h} (J0 = 1, gamma = lam), no
    head, no J0 lattice, panels of 1.5/h; the march stops after two quiet panels."""
    value, head, tail, converged, accel = run_identity(0.0, h, 0.0, 0j, rtol=rtol, max_panels=1000)
    assert (head, converged, accel) == (0, True, False)
    assert tail == quiet_count(rtol, math.exp(-1.5))
    assert abs(value - 1 / h) <= 2 * rtol / h


def test_tail_budget_and_acceleration(hooks):
    """The budget used up after 7 panels gives the plain sum; after 8 the
    acceleration runs, and on these geometric partial sums it is exact."""
    q = math.exp(-1.5)
    value, head, tail, converged, accel = run_identity(0.0, 1.0, 0.0, 0j, rtol=1e-12, max_panels=7)
    assert (tail, converged, accel) == (7, False, False)
    assert abs(value - (1 - q**7)) <= 1e-14
    # rtol = 0 (which the entries refuse, so through the engine's tail itself):
    # only a panel that sums to exactly zero is quiet, and e^{-lam} underflows
    # only beyond lam = 745, so every budget below is used up.
    for budget in (8, 10, 41, 60):
        value, tail, converged, accel, pts = hooks.tail_trace(0.0, 0.0, 1.0, 0.0, budget, GX16, GW16, "exp")
        assert (tail, converged, accel) == (budget, False, True)
        assert abs(value - 1.0) <= 1e-13, (budget, value)
    # Two quiet panels that use up the budget still count as converged (h = inf:
    # zero-length panels of a vanishing integrand).
    value, head, tail, converged, accel = run_identity(0.0, float("inf"), 1.0, 1 + 0j, max_panels=2)
    assert (value, tail, converged, accel) == (0, 2, True, False)
    # With k = 0 the one node of those panels is lam = 0, where lam/gamma is
    # 0/0: the panels are NaN, quiet all the same, and the NaN is not converged.
    value, head, tail, converged, accel = run_identity(0.0, float("inf"), 0.0, 0j, max_panels=2)
    assert math.isnan(value.real) and (tail, converged, accel) == (2, False, False)


def test_acceleration_keeps_converged_tables_finite():
    """A Wynn table that has converged to rounding (the exact geometric sums at
    rho = 0, k = 0, h = 1) and a component that is identically zero (index 2 of
    the synthetic integrand at rho = 0) must not come back as the ~1e300
    entries that a zero difference would otherwise produce."""
    value, head, tail, converged, accel = run_identity(0.0, 1.0, 0.0, 0j, rtol=1e-10, max_panels=10)
    assert (tail, converged, accel) == (10, False, True)
    assert abs(value - 1.0) <= 1e-13
    values, head, tail, converged, accel = run_synth(0.0, 1.0, 1.0, 1 - 0.2j, max_panels=10)
    assert (tail, converged, accel) == (10, False, True)
    assert values[2] == 0
    ref = synth6_real_axis(0.0, 1.0, 1.0, 1 - 0.2j)
    assert np.max(np.abs(values - ref)) <= 1e-6 * np.max(np.abs(ref))


def test_head_depth_and_detour_edges():
    """depth <= 0 accepts every interval at its first bisection (negative
    behaves as 0); depths beyond the internal cap change nothing; any detour
    <= 0 gives the floor height, and at rho = 0 any positive one the ceiling."""
    base = dict(rho=1.0, h=0.5, k_p=1.0, k_m=2 - 0.5j, use_k_m=True, gx=GX4, gw=GW4)
    assert run_identity(**base, depth=0) == run_identity(**base, depth=-7)
    assert run_identity(**base, depth=0)[0] != run_identity(**base, depth=12)[0]
    assert run_identity(**base, depth=60) == run_identity(**base, depth=10**9)
    assert run_identity(**base, detour=0.0) == run_identity(**base, detour=-2.0)
    at0 = dict(base, rho=0.0)
    assert run_identity(**at0, detour=1.0) == run_identity(**at0, detour=5.0)


# ---------------------------------------------------------------------------
# The synthetic six-vector integrand

# (rho, h, k_p, k_m): lossy k_m, so that the integrand is smooth on the real
# axis and analytic between it and the detour; the reference integrates along
# the real axis with adaptive Gauss-Kronrod (epsrel 1e-12). The engine at
# rtol 1e-10 keeps about 1e-9 of the largest component (as for the identity).
SYNTH_CASES = [
    (0.5, 0.3, 1.0, 0.5 - 0.1j),
    (2.0, 0.4, 1.5, 3 - 0.5j),
    (0.0, 0.5, 1.0, 1 - 0.2j),
    (1.2, 1.5, 0.3, 2 - 1j),
]


@pytest.mark.parametrize("rho, h, k_p, k_m", SYNTH_CASES)
def test_synth6_against_real_axis(rho, h, k_p, k_m):
    values, head, tail, converged, accel = run_synth(rho, h, k_p, k_m)
    assert converged and not accel
    ref = synth6_real_axis(rho, h, k_p, k_m)
    assert np.max(np.abs(values - ref)) <= 1e-9 * np.max(np.abs(ref)), np.abs(values - ref)
    if rho == 0:
        assert values[2] == 0


def test_synth6_head_alone():
    k_p, k_m = 1.0, 0.5 - 0.1j
    values, head, tail, converged, accel = run_synth(0.5, 0.3, k_p, k_m, rtol=1e-12, max_panels=0)
    assert (head, tail, converged, accel) == (15, 0, False, False)
    a = 1.1 * max(abs(k_p), abs(k_m))
    ref = synth6_real_axis(0.5, 0.3, k_p, k_m, upper=a)
    assert np.max(np.abs(values - ref)) <= 1e-10 * np.max(np.abs(ref))


def test_result_types():
    out = run_identity(1.0, 0.5, 1.0, 2 - 0.5j)
    assert type(out) is tuple and len(out) == 5
    assert [type(v) for v in out] == [complex, int, int, bool, bool]
    out = run_synth(1.0, 0.5, 1.0, 2 - 0.5j)
    assert type(out) is tuple and len(out) == 5
    assert [type(v) for v in out[1:]] == [int, int, bool, bool]
    assert type(out[0]) is np.ndarray and out[0].dtype == np.complex128 and out[0].shape == (6,)
    # head before tail
    assert out[1] == 15 and out[2] > 0


BAD_RULES = [
    (np.zeros((8, 1)), np.ones(8), "gx / gw must be 1-D"),
    (np.zeros(8), np.ones((8, 1)), "gx / gw must be 1-D"),
    (np.zeros((7, 1)), np.ones(8), "gx / gw must be 1-D"),       # rank before length
    (np.zeros(8), np.ones(7), "gx and gw must have the same length"),
    (np.zeros(0), np.ones(3), "gx and gw must have the same length"),   # length before emptiness
    (np.zeros(0), np.zeros(0), "empty Gauss rule"),
]


@pytest.mark.parametrize("entry", ["identity", "synth"])
@pytest.mark.parametrize("gx, gw, text", BAD_RULES)
def test_gauss_rule_refusals(entry, gx, gw, text):
    with pytest.raises(RuntimeError) as info:
        if entry == "identity":
            run_identity(1.0, 0.5, 1.0, 2 - 0.5j, gx=gx, gw=gw)
        else:
            run_synth(1.0, 0.5, 1.0, 2 - 0.5j, gx=gx, gw=gw)
    assert str(info.value) == text


@pytest.mark.parametrize("bad", [dict(depth=12.0), dict(max_panels=10.0), dict(gx="abc"), dict(k_m="x")])
def test_conversion_refusals(bad):
    for run in (run_identity, run_synth):
        kw = dict(rho=1.0, h=0.5, k_p=1.0, k_m=2 - 0.5j)
        with pytest.raises(TypeError):
            run(**{**kw, **bad})


def test_no_other_argument_is_refused():
    """h = 0 (no decay along the tail), NaN inputs and odd rules run to their
    end without an error."""
    v = run_identity(1.0, 0.0, 1.0, 2 - 0.5j, max_panels=5)
    assert v[2] == 5
    v = run_synth(float("nan"), 0.5, 1.0, 2 - 0.5j, max_panels=3)
    assert v[2] <= 3
    v = run_identity(1.0, 0.5, 1.0, 2 - 0.5j, gx=np.array([0.0]), gw=np.array([2.0]), rtol=1e-4)
    assert np.isfinite(v[0])


# Arguments that can only keep a stop test from passing. The entries take no
# cancel word, so each is refused before any work: a tolerance that is not a
# positive finite number or lies below 4 machine epsilons (bisection and tail
# compare sums whose difference is then rounding), and a negative h (e^{-gamma h}
# grows along the tail, which never turns quiet). Small budgets, so that a call
# that is not refused returns at once.
RTOL_TEXT = "rtol must be a positive finite number"
RTOL_FLOOR_TEXT = "rtol must be at least 4 machine epsilons (8.881784197001252e-16)"
H_TEXT = "h must not be negative: the integrand would grow along the tail"
ENGINE_REFUSALS = [
    (dict(rtol=math.nan), ValueError, RTOL_TEXT),
    (dict(rtol=0.0), ValueError, RTOL_TEXT),
    (dict(rtol=-0.0), ValueError, RTOL_TEXT),
    (dict(rtol=-1e-6), ValueError, RTOL_TEXT),
    (dict(rtol=math.inf), ValueError, RTOL_TEXT),
    (dict(rtol=-math.inf), ValueError, RTOL_TEXT),
    (dict(rtol=1e-300), ValueError, RTOL_FLOOR_TEXT),
    (dict(rtol=np.nextafter(4 * EPS, 0)), ValueError, RTOL_FLOOR_TEXT),
    (dict(h=-1.0), ValueError, H_TEXT),
    (dict(h=-1e-300), ValueError, H_TEXT),
    (dict(h=-math.inf), ValueError, H_TEXT),
    # order: the rule first, then rtol, then h
    (dict(rtol=math.nan, h=-1.0, gx=np.zeros(0), gw=np.zeros(0)), RuntimeError, "empty Gauss rule"),
    (dict(rtol=math.nan, h=-1.0), ValueError, RTOL_TEXT),
    (dict(rtol=1e-300, h=-1.0), ValueError, RTOL_FLOOR_TEXT),
    # then the numbers that steer the engine: the wavenumbers set the head's
    # length and breakpoints, the detour its height, a rule value every panel
    # (a NaN one made every panel NaN, which the stop tests pass over as quiet:
    # NaN values reported converged)
    (dict(h=-1.0, k_p=math.nan), ValueError, H_TEXT),
    (dict(k_p=math.nan, k_m=math.inf), ValueError, "k_p must be finite"),
    (dict(k_p=math.inf), ValueError, "k_p must be finite"),
    (dict(k_m=complex(2.0, math.nan)), ValueError, "k_m must be finite"),
    (dict(k_m=complex(-math.inf, 0.0), detour=math.nan), ValueError, "k_m must be finite"),
    (dict(detour=math.nan, gx=np.full(16, math.nan)), ValueError, "detour must be finite"),
    (dict(detour=-math.inf), ValueError, "detour must be finite"),
    (dict(gx=np.where(GX16 > 0.9, math.inf, GX16), gw=np.full(16, math.nan)), ValueError,
     "gx holds a value that is not finite"),
    (dict(gw=np.where(GW16 < 0.05, math.nan, GW16)), ValueError, "gw holds a value that is not finite"),
]


@pytest.mark.parametrize("entry", ["identity", "synth"])
@pytest.mark.parametrize("bad, exc, text", ENGINE_REFUSALS)
def test_unending_arguments_are_refused(entry, bad, exc, text):
    kw = dict(dict(rho=1.0, h=0.5, k_p=1.0, k_m=2 - 0.5j, depth=4, max_panels=5), **bad)
    with pytest.raises(exc) as info:
        run_identity(**kw) if entry == "identity" else run_synth(**kw)
    assert str(info.value) == text


def test_bounds_of_what_is_accepted():
    """4 machine epsilons is a tolerance like any other; h = 0 and -0.0 are no
    decay (the tail runs its budget and accelerates), a NaN h makes every tail
    panel NaN, hence quiet: the tail stops after two, and its NaN value is not
    reported converged."""
    for run in (run_identity, run_synth):
        out = run(1.0, 0.5, 1.0, 2 - 0.5j, rtol=4 * EPS, depth=4, max_panels=60)
        assert out[2] < 60 and out[3]
        for h in (0.0, -0.0):
            assert run(1.0, h, 1.0, 2 - 0.5j, depth=4, max_panels=12)[2:] == (12, False, True)
        out = run(1.0, math.nan, 1.0, 2 - 0.5j, depth=4, max_panels=12)
        assert np.all(np.isnan(out[0])) and out[2:] == (2, False, False)


# ---------------------------------------------------------------------------
# Engine pieces through the test hooks

def alternating(n):
    return np.cumsum([(-1) ** k / (k + 1) for k in range(n)])


def test_wynn_alternating_series(hooks):
    s = alternating(41)
    best = hooks.wynn_epsilon(s[:8, None])
    assert abs(s[7] - math.log(2)) > 0.05
    assert abs(best[0] - math.log(2)) <= 1e-5
    # Longer tables converge to rounding: they stop there instead of taking
    # the 1e300-sized entries a vanishing difference would produce.
    for n in (20, 30, 41):
        best = hooks.wynn_epsilon(s[:n, None])
        assert abs(best[0] - math.log(2)) <= 1e-13, (n, best)


def test_wynn_componentwise(hooks):
    """Each component's table stops at its own first vanishing difference; the
    others go on."""
    n = 12
    s = np.zeros((n, 6), complex)
    s[:, 1] = 1.0                                         # constant
    s[:, 2] = 1 - np.exp(-1.5) ** np.arange(1, n + 1)     # geometric: exact at column 2
    s[:, 3] = alternating(n)
    s[:, 4] = alternating(n) * (1 - 2j)
    s[:, 5] = 3.0 + 1e-17 * np.arange(n)                  # constant to rounding
    best = hooks.wynn_epsilon(s)
    assert best[0] == 0 and best[1] == 1 and best[5] == s[-1, 5]
    assert abs(best[2] - 1) <= 1e-15
    # Twelve sums of the alternating series: Wynn's estimate is within ~1e-9.
    assert abs(best[3] - math.log(2)) <= 1e-8
    assert abs(best[4] - math.log(2) * (1 - 2j)) <= 1e-8 * abs(1 - 2j)


def test_wynn_nonfinite_candidate_keeps_newest_sums(hooks):
    """A candidate is taken only if it is finite in every live component."""
    s = np.zeros((9, 6), complex)
    s[:, 0] = alternating(9)
    s[:, 1] = np.nan
    best = hooks.wynn_epsilon(s)
    assert best[0] == s[-1, 0] and np.isnan(best[1])


def test_bisection_depth_is_capped(hooks):
    """t^-0.9 on [0, 1] fails every bisection next to the singularity: a huge
    depth stops at the internal cap of 60 levels instead of recursing until
    the intervals underflow."""
    gx, gw = np.polynomial.legendre.leggauss(8)
    shallow = hooks.bisect_singular(1e-8, 30, gx, gw)
    capped = hooks.bisect_singular(1e-8, 60, gx, gw)
    huge = hooks.bisect_singular(1e-8, 10**9, gx, gw)
    assert capped == huge
    assert huge[1] > 2.0**-62 * 1e-3 and huge[1] < shallow[1]


ONE = (np.array([0.0]), np.array([2.0]))


def panel_ends(points):
    """Panel ends from the one-point rule's three evaluations per accepted
    panel: the whole's midpoint m, then the halves' midpoints z0 + L/4, z0 + 3L/4."""
    p = np.asarray(points).reshape(-1, 3)
    z0 = 2 * p[:, 1] - p[:, 0]
    z1 = 2 * p[:, 0] - z0
    return z0, z1


@pytest.mark.parametrize("a, rho, h, expect", [
    # panels end at the J0 zeros (j - 1/4) pi / rho when 1.5/h is longer
    (0.5, 2.0, 0.01, lambda j: (j - 0.25) * np.pi / 2.0),
    # a start on a lattice point goes on to the next point
    ((3 - 0.25) * np.pi / 1.3, 1.3, 0.01, lambda j: (j + 3 - 0.25) * np.pi / 1.3),
    # no lattice for rho <= 0: panels of 1.5/h
    (0.5, 0.0, 0.5, lambda j: 0.5 + 3.0 * j),
    (0.5, -1.0, 0.5, lambda j: 0.5 + 3.0 * j),
    # h <= 0 or NaN: panels of max(10 a, 1)
    (0.05, 0.0, 0.0, lambda j: 0.05 + 1.0 * j),
    (0.3, 0.0, -1.0, lambda j: 0.3 + 3.0 * j),
    (0.3, 0.0, float("nan"), lambda j: 0.3 + 3.0 * j),
])
def test_tail_panel_ends(hooks, a, rho, h, expect):
    value, parts, converged, accel, pts = hooks.tail_trace(a, rho, h, 1e-9, 12, *ONE, "one")
    assert (parts, converged, accel) == (12, False, True)
    z0, z1 = panel_ends(pts)
    want = expect(np.arange(1, 13))
    assert np.allclose(z1, want, rtol=1e-12, atol=0)
    assert np.allclose(z0, np.concatenate([[a], want[:-1]]), rtol=1e-12, atol=1e-15)


def test_tail_decay_against_lattice(hooks):
    """Each panel ends at the nearer of z + 1.5/h and the next J0 zero."""
    value, parts, converged, accel, pts = hooks.tail_trace(0.2, 1.0, 3.0, 1e-9, 20, *ONE, "one")
    z0, z1 = panel_ends(pts)
    lattice = (np.arange(1, 40) - 0.25) * np.pi
    nxt = np.array([lattice[lattice > z + 1e-9 * np.pi][0] for z in z0])
    assert np.allclose(z1, np.minimum(z0 + 0.5, nxt), rtol=1e-12, atol=0)
    assert np.allclose(z0[1:], z1[:-1], rtol=1e-12, atol=0)


@pytest.mark.parametrize("kind, h, budget, expect", [
    ("zero", 1.0, 50, (0j, 2, True, False)),
    ("one", float("inf"), 50, (0j, 2, True, False)),     # zero-length panels
    ("zero", 1.0, 1, (0j, 1, False, False)),
    ("one", 1.0, 0, (0j, 0, False, False)),
    ("one", 1.0, -4, (0j, 0, False, False)),
])
def test_tail_outcomes(hooks, kind, h, budget, expect):
    value, parts, converged, accel, pts = hooks.tail_trace(0.5, 0.0, h, 1e-9, budget, *ONE, kind)
    assert (value, parts, converged, accel) == expect
    if budget <= 0:
        assert len(pts) == 0


def test_tail_nan_panels_are_quiet(hooks):
    value, parts, converged, accel, pts = hooks.tail_trace(0.5, 0.0, 1.0, 1e-9, 50, *ONE, "nan")
    assert (parts, converged, accel) == (2, True, False) and np.isnan(value)


# ---------------------------------------------------------------------------
# Binding table

def test_table_publishes_flags_then_rows():
    names = list(vars(acc))
    flags = ["contour_engine_568", "below_fills_568", "transmitted_fills_568", "plan_extents_914",
             "field_galerkin_914"]
    for f in flags:
        assert getattr(acc, f) is True
    pos = [names.index(f) for f in flags]
    assert pos == sorted(pos)
    rows = [names.index(r) for r in ("bessel_j0_j1x_complex", "contour_engine_sommerfeld_identity",
                                     "contour_engine_synth6")]
    assert pos[-1] < rows[0] < rows[1] < rows[2]


def test_docstrings():
    assert "_sommerfeld._bessel_j0_j1x" in BES.__doc__
    assert "with the same |x| < 1e-6 series switch" in BES.__doc__
    assert ("Ascending series below |x| = 8, Miller's normalized downward recurrence to |x| = 25, Hankel P/Q "
            "asymptotics above. Takes a 1-D complex array, returns two arrays of the same length.") in BES.__doc__
    assert ("Returns (value, head_panels, tail_panels, converged, accel).") in IDENT.__doc__
    assert ("Returns (values (6,), head_panels, tail_panels, converged, accel) -- the same five things "
            "_sommerfeld_below._run_contour returns.") in SYNTH.__doc__
    for f, kws in [(IDENT, "rho, h, k_p, k_m, use_k_m, rtol, depth, detour, gx, gw, max_panels"),
                   (SYNTH, "rho, h, k_p, k_m, rtol, depth, detour, gx, gw, max_panels")]:
        sig = f.__doc__.splitlines()[0]
        assert re.findall(r"(\w+): ", sig) == kws.split(", ")
