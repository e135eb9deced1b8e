"""Buried and transmitted grounds: the below/below and transmitted six-integral
batches and the transmitted integrand on the contour engine, the below-ground and
transmitted remainder projections, the below-pair extents and the field-Galerkin
accumulation."""
import math

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads, moved_and_back
from reference import buried as ref

HALF_PI = math.pi / 2
GX, GW = ref.gauss(16)
GXC, GWC = ref.gauss(10)
K_P = 2 * math.pi
# Three grounds as the package derives k_m = k_p sqrt(eps_r - j sigma/(w eps0)).
GROUNDS = {"wet": K_P * np.sqrt(10 - 3j), "dry": K_P * np.sqrt(4 - 0.5j), "sea": K_P * np.sqrt(25 - 40j)}


def run_args(**kw):
    a = dict(rtol_fine=1e-10, depth=12, detour=0.5, gx=GX, gw=GW, selfconv=False, rtol_coarse=1e-6,
             depth_coarse=8, detour_coarse=0.5, gxc=GXC, gwc=GWC, max_panels=400)
    a.update(kw)
    return a


def below(rho, h, k_m, k_p=K_P, **kw):
    return acc.below_six_integrals_batch(k_p=k_p, k_m=k_m, rho=np.asarray(rho, float), h=np.asarray(h, float),
                                         **run_args(**kw))


def transmitted(rho, z, zp, k_m, swap, k_p=K_P, **kw):
    return acc.transmitted_six_integrals_batch(k_p=k_p, k_m=k_m, rho=np.asarray(rho, float),
                                               z=np.asarray(z, float), zp=np.asarray(zp, float), swap=swap,
                                               **run_args(**kw))


def rel_err(v, r):
    return np.max(np.abs(v - r)) / np.max(np.abs(r))


# ---------------------------------------------------------------------------
# Below/below six integrals


@pytest.mark.parametrize("ground", sorted(GROUNDS))
def test_below_against_independent_quadrature(ground):
    """Another contour (a trapezoid at height 0.25 kmax, then the real axis in
    quarter-period panels) with SciPy's Bessel functions. Both sides settle well
    below 1e-9 of the largest integral: the engine runs at rtol 1e-10, the
    reference at 48 Gauss points per short panel."""
    k_m = GROUNDS[ground]
    rho = np.array([0.3, 1.0, 0.05, 0.0])
    h = np.array([0.4, 0.2, 1.0, 0.3])
    vals, tail, head, conv, accel, sc = below(rho, h, k_m)
    assert conv.all() and not accel.any()
    assert (head > 0).all() and (tail > 0).all()
    for i in range(len(rho)):
        r = ref.contour_quadrature(lambda l: ref.below_integrand(l, rho[i], h[i], K_P, k_m), K_P, k_m, h[i], rho[i])
        assert rel_err(vals[i], r) < 1e-9, (i, rel_err(vals[i], r))
        # Indices 0, 1 and 3 add up to -k_m^2 times index 4 (to quadrature error).
        assert abs(vals[i, 0] + vals[i, 1] + vals[i, 3] + k_m ** 2 * vals[i, 4]) < 1e-8 * np.max(np.abs(vals[i]))
    assert np.array_equal(sc, np.full(len(rho), -1.0))


def test_below_vanishes_for_equal_media():
    """k_m = k_p: d1 and d2 vanish identically, so do all six integrals; what is
    left is the rounding of the differences in d1 and d2, relative 1e-16 of the
    terms, far below the same integrals over a real ground."""
    rho, h = [0.3, 1.0, 0.0], [0.4, 0.2, 0.5]
    same = below(rho, h, complex(K_P))[0]
    ground = below(rho, h, GROUNDS["wet"])[0]
    assert np.max(np.abs(same)) < 1e-12 * np.max(np.abs(ground))


@pytest.mark.parametrize("max_panels", [400, 9, 45])
def test_below_rho_zero_structure(max_panels):
    """At rho = 0 index 2 is exactly 0 and indices 0 and 3 are bit-for-bit equal,
    also when the budget runs out and the tail goes through the acceleration."""
    # h = 0 gives the integrands no decay, so a budget always runs out.
    h = [0.0, 0.0] if max_panels < 400 else [0.3, 0.05]
    vals, tail, head, conv, accel, sc = below([0.0, 0.0], h, GROUNDS["dry"], max_panels=max_panels, depth=3)
    if max_panels < 400:
        assert accel.all() and not conv.any()
        assert (tail == max_panels).all()
    assert np.all(vals[:, 2] == 0)
    assert np.array_equal(vals[:, 0], vals[:, 3])
    assert np.all(np.isfinite(vals))


def test_below_selfconv_measure():
    """-1 without the coarse run; exactly 0 when the coarse machine is the fine
    one; otherwise the largest componentwise relative spread between two runs,
    which the batch reproduces from its own fine and coarse values."""
    rho, h, k_m = [0.3, 0.8, 0.0], [0.4, 0.1, 0.6], GROUNDS["wet"]
    off = below(rho, h, k_m)
    assert np.array_equal(off[5], np.full(3, -1.0))
    same = below(rho, h, k_m, selfconv=True, rtol_coarse=1e-10, depth_coarse=12, gxc=GX, gwc=GW)
    assert np.array_equal(same[5], np.zeros(3))
    on = below(rho, h, k_m, selfconv=True)
    coarse = below(rho, h, k_m, rtol_fine=1e-6, depth=8, gx=GXC, gw=GWC)[0]
    fine = on[0]
    spread = np.max(np.abs(fine - coarse) / np.maximum(np.abs(fine), 1e-300), axis=1)
    np.testing.assert_allclose(on[5], spread, rtol=1e-13)
    assert (on[5] > 0).all() and (on[5] < 1e-3).all()
    # The reported health stays the fine run's.
    for a, b in zip(on[:5], off[:5]):
        assert np.array_equal(a, b)


def test_below_result_tuple_and_edges():
    vals, tail, head, conv, accel, sc = below([], [], GROUNDS["wet"])
    assert vals.shape == (0, 6) and vals.dtype == np.complex128
    assert tail.dtype == np.int32 and head.dtype == np.int32 and tail.shape == (0,)
    assert conv.dtype == np.bool_ and accel.dtype == np.bool_ and sc.dtype == np.float64
    # No tail: the values are the head integrals alone.
    vals, tail, head, conv, accel, sc = below([0.3], [0.4], GROUNDS["wet"], max_panels=0)
    assert tail[0] == 0 and not conv[0] and not accel[0] and head[0] > 0
    full = below([0.3], [0.4], GROUNDS["wet"])[0]
    assert np.all(np.isfinite(vals)) and not np.allclose(vals, full)


# The air's wavenumber at the bottom of the double range. Near lambda = 0 both
# integrands divide by k_m^2 gamma_p, gamma_p ~ j k_p: a subnormal k_p (whose
# first head panel shrinks onto lambda = 0), or one near 1e-308 / |k_m|^2,
# gave NaN nodes reported as not converged. The integrals move with k_p by
# about k_p / |k_m| relative, so these are the k_p -> 0 limit that k_p = 1e-300
# already gives: the two runs differ only in head panels narrower than 1e-270,
# whose parts lie far below one rounding of the values.
@pytest.mark.parametrize("entry", ["below", "transmitted"])
@pytest.mark.parametrize("k_p,k_m", [(5e-324, GROUNDS["wet"]), (1e-315, GROUNDS["wet"]), (5e-324, 0.1 - 0.01j),
                                     (1e-307, 0.1 - 0.01j)])
def test_batches_at_the_smallest_air_wavenumber(entry, k_p, k_m):
    def call(kp):
        if entry == "below":
            return below([0.3, 0.0], [0.4, 0.2], k_m, k_p=kp, max_panels=60)
        return transmitted([0.3, 0.0], [0.2, 0.1], [-0.3, -0.4], k_m, False, k_p=kp, max_panels=60)

    got, limit = call(k_p), call(1e-300)
    assert np.all(np.isfinite(got[0]))
    assert rel_err(got[0], limit[0]) <= 1e-15
    for a, b in zip(got[3:5], limit[3:5]):  # converged, accelerated
        assert np.array_equal(a, b)


# ---------------------------------------------------------------------------
# Transmitted integrand, pointwise


LAMS = np.array([0.0, 0.5 + 0.3j, 3.1 + 0.8j, 6.0, 7.3 - 0.0j, 15.0 + 2.0j, 40.0, 0.01j])


@pytest.mark.parametrize("swap", [False, True])
@pytest.mark.parametrize("rho,z,zp", [(0.7, 0.3, -0.2), (0.0, 0.1, -0.4), (2.5, 0.0, -0.05)])
def test_transmitted_integrand_against_numpy(swap, rho, z, zp):
    """The formulas in NumPy with SciPy's complex Bessel functions; 1e-12 of each
    row's largest value covers the Bessel routines' own differences."""
    k_m = GROUNDS["wet"]
    got = acc.transmitted_integrand_six(LAMS, rho, z, zp, K_P, k_m, swap)
    want = ref.transmitted_integrand(LAMS, rho, z, zp, K_P, k_m, swap)
    assert got.shape == (len(LAMS), 6) and got.dtype == np.complex128
    scale = np.maximum(np.max(np.abs(want), axis=1, keepdims=True), 1e-300)
    assert np.max(np.abs(got - want) / scale) < 1e-12


def test_transmitted_integrand_identities():
    k_m = GROUNDS["dry"]
    lam = LAMS[1:]
    v = acc.transmitted_integrand_six(lam, 0.7, 0.3, -0.2, K_P, k_m)
    gp, gm = ref.gamma_cut(lam, K_P), ref.gamma_cut(lam, k_m)
    # Indices 1, 2 and 3 cancel; index 4 is its own quantity, -g_m/g_p times index 0.
    assert np.max(np.abs(v[:, 1] + v[:, 2] + v[:, 3]) / np.abs(v[:, 1])) < 1e-12
    np.testing.assert_allclose(v[:, 4] / v[:, 0], -gm / gp, rtol=1e-12)
    vs = acc.transmitted_integrand_six(lam, 0.7, 0.3, -0.2, K_P, k_m, swap=True)
    np.testing.assert_allclose(vs[:, 4] / vs[:, 0], -gp / gm, rtol=1e-12)
    # Reciprocity twin: indices 1, 2, 3, 5 agree, 0 and 4 trade places.
    tw = acc.transmitted_integrand_six(lam, 0.7, -0.2, 0.3, K_P, k_m, swap=True)
    np.testing.assert_allclose(tw[:, [1, 2, 3, 5]], v[:, [1, 2, 3, 5]], rtol=1e-13)
    np.testing.assert_allclose(tw[:, [0, 4]], v[:, [4, 0]], rtol=1e-13)
    # Only |zp| enters; with swap only |z| too.
    assert np.array_equal(v, acc.transmitted_integrand_six(lam, 0.7, 0.3, 0.2, K_P, k_m))
    assert np.array_equal(tw, acc.transmitted_integrand_six(lam, 0.7, 0.2, 0.3, K_P, k_m, True))
    # lam = 0 gives zeros; rows are independent of each other.
    assert np.all(acc.transmitted_integrand_six(np.zeros(2, complex), 0.7, 0.3, -0.2, K_P, k_m) == 0)
    one = acc.transmitted_integrand_six(lam[2:3], 0.7, 0.3, -0.2, K_P, k_m)
    assert np.array_equal(one[0], v[2])
    assert acc.transmitted_integrand_six(np.zeros(0, complex), 0.7, 0.3, -0.2, K_P, k_m).shape == (0, 6)


def test_transmitted_integrand_rho_zero():
    k_m = GROUNDS["sea"]
    v = acc.transmitted_integrand_six(LAMS[1:], 0.0, 0.2, -0.3, K_P, k_m)
    assert np.all(v[:, 0] == 0) and np.all(v[:, 4] == 0)
    np.testing.assert_allclose(v[:, 2], v[:, 3], rtol=1e-14)
    np.testing.assert_allclose(v[:, 2], -0.5 * v[:, 1], rtol=1e-14)


# ---------------------------------------------------------------------------
# Transmitted six-integral batch


@pytest.mark.parametrize("swap", [False, True])
def test_transmitted_batch_equal_media_closed_forms(swap):
    """k_m = k_p = k: the six integrals are derivatives of e^{-jkR}/R with
    R = sqrt(rho^2 + (|z| + |zp|)^2). The engine runs at rtol 1e-10; the branch
    point on the real axis costs the head a few digits, so 1e-8 relative per
    component."""
    rho = np.array([0.7, 0.2, 1.5])
    up, down = np.array([0.3, 0.1, 0.05]), np.array([-0.2, -0.5, -0.1])
    z, zp = (down, up) if swap else (up, down)
    vals, tail, head, conv, accel, sc = transmitted(rho, z, zp, complex(K_P), swap)
    assert conv.all()
    for i in range(len(rho)):
        cf = ref.transmitted_closed_forms(rho[i], abs(z[i]) + abs(zp[i]), K_P)
        if swap:
            cf[[0, 4]] = -cf[[0, 4]]
        assert np.max(np.abs(vals[i] - cf) / np.abs(cf)) < 1e-8


@pytest.mark.parametrize("swap", [False, True])
def test_transmitted_batch_lossy_against_quadrature(swap):
    k_m = GROUNDS["wet"]
    rho = np.array([0.7, 0.2, 0.0])
    up, down = np.array([0.3, 0.1, 0.4]), np.array([-0.2, -0.5, -0.1])
    z, zp = (down, up) if swap else (up, down)
    vals, tail, head, conv, accel, sc = transmitted(rho, z, zp, k_m, swap, selfconv=True)
    assert conv.all() and (sc >= 0).all() and (sc < 1e-3).all()
    for i in range(len(rho)):
        r = ref.contour_quadrature(lambda l: ref.transmitted_integrand(l, rho[i], z[i], zp[i], K_P, k_m, swap),
                                   K_P, k_m, abs(z[i]) + abs(zp[i]), rho[i])
        assert rel_err(vals[i], r) < 1e-9, (i, rel_err(vals[i], r))


def test_transmitted_batch_signs_and_edges():
    k_m = GROUNDS["dry"]
    rho, z, zp = np.array([0.7, 0.2]), np.array([0.3, 0.1]), np.array([-0.2, -0.5])
    base = transmitted(rho, z, zp, k_m, False)
    for a, b in zip(base, transmitted(rho, z, -zp, k_m, False)):
        assert np.array_equal(a, b)
    sw = transmitted(rho, -zp, z, k_m, True)
    for a, b in zip(sw, transmitted(rho, zp, z, k_m, True)):
        assert np.array_equal(a, b)
    # z = zp = 0: the tail falls back to its default panel length and still ends.
    out = transmitted([0.5], [0.0], [0.0], k_m, False, max_panels=50)
    assert np.all(np.isfinite(out[0]))
    none = transmitted([0.5], [0.3], [-0.2], k_m, False, max_panels=0)
    assert none[1][0] == 0 and not none[3][0] and not none[4][0]
    empty = transmitted([], [], [], k_m, True)
    assert empty[0].shape == (0, 6) and all(len(a) == 0 for a in empty[1:])


def test_batches_split_and_threads():
    """Each node is computed on its own: any split of a batch gives the same bytes,
    and so do 1 and 4 threads."""
    k_m = GROUNDS["wet"]
    rng = np.random.default_rng(3)
    rho, h = rng.uniform(0, 1.5, 6), rng.uniform(0.05, 0.6, 6)
    whole = below(rho, h, k_m, selfconv=True)
    parts = [below(rho[s], h[s], k_m, selfconv=True) for s in (slice(0, 1), slice(1, 4), slice(4, 6))]
    for j in range(6):
        assert np.array_equal(whole[j], np.concatenate([p[j] for p in parts]))
    z = rng.uniform(0, 0.5, 6)
    whole = transmitted(rho, z, -h, k_m, False)
    parts = [transmitted(rho[s], z[s], -h[s], k_m, False) for s in (slice(0, 2), slice(2, 6))]
    for j in range(6):
        assert np.array_equal(whole[j], np.concatenate([p[j] for p in parts]))
    assert_same_bytes_for_threads("""
        gx, gw = np.polynomial.legendre.leggauss(12)
        gxc, gwc = np.polynomial.legendre.leggauss(8)
        rng = np.random.default_rng(5)
        rho, h, z = rng.uniform(0, 1.5, 24), rng.uniform(0.05, 0.6, 24), rng.uniform(0, 0.5, 24)
        k_p = 2 * np.pi; k_m = k_p * np.sqrt(10 - 3j)
        run = dict(rtol_fine=1e-9, depth=10, detour=0.5, gx=gx, gw=gw, selfconv=True, rtol_coarse=1e-5,
                   depth_coarse=6, detour_coarse=0.4, gxc=gxc, gwc=gwc, max_panels=60)
        result = (acc.below_six_integrals_batch(k_p=k_p, k_m=k_m, rho=rho, h=h, **run)
                  + acc.transmitted_six_integrals_batch(k_p=k_p, k_m=k_m, rho=rho, z=z, zp=-h, swap=False, **run))
    """)


RTOL_TEXT = " must be a positive finite number"
FLOOR_TEXT = " must be at least 4 machine epsilons (8.881784197001252e-16)"
GROW_TEXT = ": the integrand would grow along the tail"

BATCH_REFUSALS = [
    # (override, exception, message): the first violation wins. The shapes,
    # then the rules, then the tolerances (a NaN, zero, negative or infinite
    # one, or one below rounding, keeps every stop test from passing), then
    # the first node whose integrand grows along the tail.
    (dict(rho=np.zeros((2, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(h=np.zeros((2, 1)), rho=np.zeros(3)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(h=np.ones(3), gx=np.zeros(0), gw=np.zeros(0)), ValueError, "rho and h must have the same length"),
    (dict(gx=np.zeros((4, 1))), RuntimeError, "gx / gw must be 1-D"),
    (dict(gx=GX[:-1], gxc=np.zeros(0), gwc=np.zeros(0)), RuntimeError, "gx and gw must have the same length"),
    (dict(gx=np.zeros(0), gw=np.zeros(0)), RuntimeError, "empty Gauss rule"),
    (dict(gxc=np.zeros((2, 2))), RuntimeError, "gx / gw must be 1-D"),
    (dict(gxc=np.zeros(0), gwc=np.zeros(0)), RuntimeError, "empty Gauss rule"),
    (dict(gxc=np.zeros(0), gwc=np.zeros(0), rtol_fine=np.nan), RuntimeError, "empty Gauss rule"),
    (dict(rtol_fine=np.nan), ValueError, "rtol_fine" + RTOL_TEXT),
    (dict(rtol_fine=0.0, rtol_coarse=np.nan), ValueError, "rtol_fine" + RTOL_TEXT),
    (dict(rtol_fine=-1e-9), ValueError, "rtol_fine" + RTOL_TEXT),
    (dict(rtol_fine=np.inf), ValueError, "rtol_fine" + RTOL_TEXT),
    (dict(rtol_fine=1e-300, rtol_coarse=0.0), ValueError, "rtol_fine" + FLOOR_TEXT),
    (dict(rtol_coarse=0.0), ValueError, "rtol_coarse" + RTOL_TEXT),   # also without selfconv
    (dict(rtol_coarse=-np.inf), ValueError, "rtol_coarse" + RTOL_TEXT),
    (dict(rtol_coarse=1e-16), ValueError, "rtol_coarse" + FLOOR_TEXT),
    (dict(rtol_coarse=1e-16, h=np.array([1.0, -1.0])), ValueError, "rtol_coarse" + FLOOR_TEXT),
    (dict(h=np.array([1.0, -1.0])), ValueError, "h[1] must not be negative" + GROW_TEXT),
    (dict(h=np.array([-np.inf, -1.0])), ValueError, "h[0] must not be negative" + GROW_TEXT),
]


@pytest.mark.parametrize("override,exc,msg", BATCH_REFUSALS)
def test_below_batch_refusals(override, exc, msg):
    kw = dict(k_p=K_P, k_m=GROUNDS["wet"], rho=np.ones(2), h=np.ones(2), **run_args())
    kw.update(override)
    with pytest.raises(exc) as e:
        acc.below_six_integrals_batch(**kw)
    assert str(e.value) == msg


def _with(a, value, at=0):
    b = np.array(a, float)
    b[at] = value
    return b


# After the checks above, the numbers that steer the engine: the wavenumbers
# set the head's length and breakpoints, a detour its height, a rule value
# every panel. A NaN rule value made every panel NaN, which the stop tests pass
# over as quiet (all-NaN values reported converged, or a spread of 0 against a
# coarse run of NaN); a NaN detour took the largest height. The coarse run is
# only looked at when it is made.
NONFINITE_RUN = [
    (dict(k_p=np.nan, h=np.array([1.0, -1.0]), z=np.array([1.0, -2.0])), "h[1] must not be negative" + GROW_TEXT),
    (dict(k_p=np.nan, k_m=np.inf), "k_p must be a positive finite number"),
    (dict(k_p=-np.inf), "k_p must be a positive finite number"),
    # k_p is the air's real positive wavenumber: zero or a negative one took
    # the other branch of its root and gave finite numbers of no ground,
    # reported converged.
    (dict(k_p=-K_P, k_m=np.inf), "k_p must be a positive finite number"),
    (dict(k_p=0.0), "k_p must be a positive finite number"),
    (dict(k_p=-0.0, detour=np.nan), "k_p must be a positive finite number"),
    (dict(k_m=complex(np.nan, -1.0), detour=np.nan), "k_m must be finite"),
    (dict(k_m=complex(18.0, -np.inf)), "k_m must be finite"),
    (dict(detour=np.nan, gx=_with(GX, np.nan)), "detour must be finite"),
    (dict(detour=np.inf), "detour must be finite"),
    (dict(detour=-np.inf), "detour must be finite"),
    (dict(gx=_with(GX, np.nan, 7), gw=_with(GW, np.inf)), "gx holds a value that is not finite"),
    (dict(gw=_with(GW, -np.inf, 15)), "gw holds a value that is not finite"),
    (dict(selfconv=True, detour_coarse=np.nan, gxc=_with(GXC, np.nan)), "detour_coarse must be finite"),
    (dict(selfconv=True, detour_coarse=-np.inf), "detour_coarse must be finite"),
    (dict(selfconv=True, gxc=_with(GXC, np.inf, 3)), "gxc holds a value that is not finite"),
    (dict(selfconv=True, gwc=_with(GWC, np.nan, 9)), "gwc holds a value that is not finite"),
]


@pytest.mark.parametrize("entry", ["below", "transmitted"])
@pytest.mark.parametrize("override,msg", NONFINITE_RUN)
def test_batches_refuse_nonfinite_steering(entry, override, msg):
    kw = dict(k_p=K_P, k_m=GROUNDS["wet"], rho=np.ones(2), **run_args(depth=4, max_panels=6))
    if entry == "below":
        kw.update(h=np.ones(2))
        kw.update({k: v for k, v in override.items() if k != "z"})
        call = acc.below_six_integrals_batch
    else:
        kw.update(z=np.ones(2), zp=np.ones(2), swap=False)
        kw.update({k: v for k, v in override.items() if k != "h"})
        call = acc.transmitted_six_integrals_batch
        msg = msg.replace("h[1] must not be negative", "z[1] must not lie below -|zp[1]| when swap is false")
    with pytest.raises(ValueError) as e:
        call(**kw)
    assert str(e.value) == msg


def test_batches_nonfinite_nodes_are_not_converged():
    """A node coordinate that is not finite is no refusal: its row is NaN, not
    converged, with a NaN spread (it was reported converged with a spread of 0),
    and the other nodes are as without it. An infinite depth is the limit of
    no coupling: zeros, converged. Without selfconv the coarse values are never
    read."""
    k_m = GROUNDS["wet"]
    kw = dict(selfconv=True, depth=6, max_panels=60)
    good = below([0.3], [0.4], k_m, **kw)
    for rho, h in (([np.nan, 0.3], [0.2, 0.4]), ([np.inf, 0.3], [0.2, 0.4]), ([0.5, 0.3], [np.nan, 0.4])):
        vals, tail, head, conv, accel, sc = below(rho, h, k_m, **kw)
        assert np.all(np.isnan(vals[0])) and not conv[0] and np.isnan(sc[0])
        for j, part in enumerate(good):
            assert np.array_equal((vals, tail, head, conv, accel, sc)[j][1:], part)
    vals, _, _, conv, _, sc = below([0.3], [np.inf], k_m, **kw)
    assert np.array_equal(vals, np.zeros((1, 6))) and conv[0] and sc[0] == 0.0
    good = transmitted([0.3], [0.2], [-0.4], k_m, False, **kw)
    for rho, z, zp in (([np.nan, 0.3], [0.1, 0.2], [-0.3, -0.4]), ([0.5, 0.3], [0.1, 0.2], [np.nan, -0.4])):
        vals, tail, head, conv, accel, sc = transmitted(rho, z, zp, k_m, False, **kw)
        assert np.all(np.isnan(vals[0])) and not conv[0] and np.isnan(sc[0])
        for j, part in enumerate(good):
            assert np.array_equal((vals, tail, head, conv, accel, sc)[j][1:], part)
    for z, zp in ((np.inf, -0.4), (0.2, -np.inf)):
        vals, _, _, conv, _, sc = transmitted([0.3], [z], [zp], k_m, False, **kw)
        assert np.array_equal(vals, np.zeros((1, 6))) and conv[0] and sc[0] == 0.0
    unread = dict(gxc=_with(GXC, np.nan), gwc=_with(GWC, np.inf), detour_coarse=np.nan)
    assert all(np.array_equal(a, b) for a, b in zip(below([0.3], [0.4], k_m, depth=6, max_panels=60, **unread),
                                                    below([0.3], [0.4], k_m, depth=6, max_panels=60)))


def test_transmitted_batch_refusals():
    kw = dict(k_p=K_P, k_m=GROUNDS["wet"], rho=np.ones(2), z=np.ones(2), zp=np.ones(2), swap=False, **run_args())
    for bad, msg in [(dict(zp=np.ones(3)), "rho, z and zp must have the same length"),
                     (dict(z=np.ones(1), gx=np.zeros(0), gw=np.zeros(0)), "rho, z and zp must have the same length")]:
        with pytest.raises(ValueError) as e:
            acc.transmitted_six_integrals_batch(**dict(kw, **bad))
        assert str(e.value) == msg
    with pytest.raises(ValueError, match="incorrect number of dimensions: 2; expected 1"):
        acc.transmitted_six_integrals_batch(**dict(kw, zp=np.ones((2, 1)), z=np.ones(5)))
    with pytest.raises(RuntimeError) as e:
        acc.transmitted_six_integrals_batch(**dict(kw, gwc=np.ones(3)))
    assert str(e.value) == "gx and gw must have the same length"
    no_swap = {k: v for k, v in kw.items() if k != "swap"}
    with pytest.raises(TypeError):
        acc.transmitted_six_integrals_batch(**no_swap)
    with pytest.raises(TypeError):
        acc.transmitted_six_integrals_batch(**dict(kw, depth=12.0))
    for lam in (np.zeros((2, 2), complex), 1.0 + 0j):
        with pytest.raises(RuntimeError) as e:
            acc.transmitted_integrand_six(lam, 0.5, 0.1, -0.1, K_P, GROUNDS["wet"])
        assert str(e.value) == "lam must be 1-D"
    # swap defaults to False on the pointwise entry.
    lam = LAMS[1:4]
    assert np.array_equal(acc.transmitted_integrand_six(lam, 0.5, 0.1, -0.1, K_P, 3 - 1j),
                          acc.transmitted_integrand_six(lam, 0.5, 0.1, -0.1, K_P, 3 - 1j, False))


# With swap false the exponent is -z g_p - |zp| g_m: it grows along the tail
# once z < -|zp|. z = -|zp| keeps no decay (the tail runs its budget), and
# with swap true both depths enter by their magnitudes.
TRANS_GROWING = [
    (dict(z=np.array([0.3, -0.5]), zp=np.array([-0.2, -0.4])), "z[1] must not lie below -|zp[1]| when swap is false"),
    (dict(z=np.array([-0.3, -0.5]), zp=np.array([0.2, 0.4])), "z[0] must not lie below -|zp[0]| when swap is false"),
    (dict(z=np.array([-np.inf, 0.1]), zp=np.array([1.0, 0.4])), "z[0] must not lie below -|zp[0]| when swap is false"),
]


@pytest.mark.parametrize("bad, text", TRANS_GROWING)
def test_transmitted_growing_tail_refused(bad, text):
    kw = dict(k_p=K_P, k_m=GROUNDS["wet"], rho=np.ones(2), swap=False, **run_args(depth=4, max_panels=6), **bad)
    with pytest.raises(ValueError) as e:
        acc.transmitted_six_integrals_batch(**kw)
    assert str(e.value) == text + GROW_TEXT
    # The tolerances are looked at first, the rules before them.
    with pytest.raises(ValueError) as e:
        acc.transmitted_six_integrals_batch(**dict(kw, rtol_fine=0.0))
    assert str(e.value) == "rtol_fine" + RTOL_TEXT
    with pytest.raises(RuntimeError) as e:
        acc.transmitted_six_integrals_batch(**dict(kw, rtol_fine=0.0, gxc=np.zeros(0), gwc=np.zeros(0)))
    assert str(e.value) == "empty Gauss rule"
    if np.isfinite(bad["z"]).all():
        # swap true: no growth, the call runs and converges.
        assert acc.transmitted_six_integrals_batch(**dict(kw, swap=True, max_panels=400))[3].all()


def test_transmitted_edges_of_decay():
    """z = -|zp| with swap false and z = zp = 0 are no decay: the tail runs its
    whole budget; a NaN depth is no refusal."""
    k_m = GROUNDS["wet"]
    out = transmitted([0.5, 0.5, 0.5], [-0.3, 0.0, np.nan], [0.3, 0.0, 0.2], k_m, False, max_panels=12, depth=4)
    assert list(out[1][:2]) == [12, 12] and not out[3][:2].any()
    for rt in ("rtol_fine", "rtol_coarse"):
        with pytest.raises(ValueError) as e:
            transmitted([0.5], [0.3], [-0.2], k_m, False, **{rt: -1.0})
        assert str(e.value) == rt + RTOL_TEXT


# ---------------------------------------------------------------------------
# Below-ground remainder projection


TH_MIN, LO_HI, HI, SPLIT = 0.02, 0.3, 0.7, 1.1
R1_MAX, R_BREAK, R_NEAR = 6.0, 0.8, 2.5


def below_grid(rng, poly=False):
    """Twelve region tables covering their zones and bands (with margins that the
    edge stencils extrapolate over). With poly, every surface of region r is a
    cubic in R1 and theta of its own, so the interpolation is exact."""
    r_edges = [(0.0, R_BREAK), (R_BREAK, R_NEAR), (R_NEAR, R1_MAX)]
    t_edges = [(TH_MIN, LO_HI), (LO_HI, HI), (HI, SPLIT), (SPLIT, HALF_PI)]
    r0, dr, th0, dth, tabs, coefs = [], [], [], [], [], []
    for zone in range(3):
        for band in range(4):
            (ra, rb), (ta, tb) = r_edges[zone], t_edges[band]
            nr, nth = 7 + band, 6 + zone
            r0.append(ra - 0.1)
            dr.append((rb - ra + 0.2) / (nr - 1))
            th0.append(ta - 0.05)
            dth.append((tb - ta + 0.1) / (nth - 1))
            if poly:
                c = rng.standard_normal((4, 4, 4)) + 1j * rng.standard_normal((4, 4, 4))
                R = r0[-1] + dr[-1] * np.arange(nr)
                T = th0[-1] + dth[-1] * np.arange(nth)
                tabs.append(np.einsum("sab,ia,jb->sij", c, R[:, None] ** np.arange(4), T[:, None] ** np.arange(4)))
                coefs.append(c)
            else:
                tabs.append(rng.standard_normal((4, nr, nth)) + 1j * rng.standard_normal((4, nr, nth)))
    grid = dict(th_min=TH_MIN, th_band_lo_hi=LO_HI, th_band_hi=HI, r1_max=R1_MAX, r_break=R_BREAK,
                th_split=SPLIT, r_near=R_NEAR, reg_r0=np.array(r0), reg_dr=np.array(dr), reg_th0=np.array(th0),
                reg_dth=np.array(dth), reg_vals=tabs)
    return grid, coefs


def below_points(rng, n, ground_z=0.5):
    p = np.column_stack([rng.uniform(-2, 2, n), rng.uniform(-2, 2, n), ground_z - rng.uniform(0.0, 1.5, n)])
    t = rng.standard_normal((n, 3))
    return p, t


def below_call(obs, t_obs, src, t_src, grid, ground_z=0.5, k_p=K_P, k_m=GROUNDS["wet"]):
    return acc.remainder_field_proj_batch_below(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=ground_z,
                                                k_p=k_p, k_m=k_m, **grid)


def test_below_proj_against_numpy():
    """Random tables, points under the surface (some pairs past r1_max, one point
    above it for a negative theta, one source straight below an observer, one
    vertical source tangent): the same interpolation in NumPy, to rounding."""
    rng = np.random.default_rng(11)
    grid, _ = below_grid(rng)
    obs, t_obs = below_points(rng, 9)
    src, t_src = below_points(rng, 7)
    obs[0] = [8.0, 0.0, 2.0]
    src[1, :2] = obs[2, :2]
    t_src[3] = [0.0, 0.0, 1.0]
    out, mx_r1, mn_th, mx_th = below_call(obs, t_obs, src, t_src, grid)
    want, w_r1, w_lo, w_hi = ref.below_proj(obs, t_obs, src, t_src, 0.5, K_P, GROUNDS["wet"], **grid)
    assert out.shape == (9, 7)
    assert rel_err(out, want) < 1e-12
    assert mx_r1 > R1_MAX and mn_th < 0
    np.testing.assert_allclose([mx_r1, mn_th, mx_th], [w_r1, w_lo, w_hi], rtol=1e-15)


def test_below_proj_exact_on_cubic_tables():
    """Cubic data in (R1, theta) per region are reproduced by the 4x4 stencil, inside
    a table and at its edges, so the entry equals the polynomials evaluated
    directly, to rounding."""
    rng = np.random.default_rng(12)
    grid, coefs = below_grid(rng, poly=True)
    obs, t_obs = below_points(rng, 8)
    src, t_src = below_points(rng, 8)

    def surfaces(r, R1c, thc):
        return np.einsum("sab,na,nb->sn", coefs[r], R1c[:, None] ** np.arange(4), thc[:, None] ** np.arange(4))

    out = below_call(obs, t_obs, src, t_src, grid)[0]
    want = ref.below_proj(obs, t_obs, src, t_src, 0.5, K_P, GROUNDS["wet"], **grid, surfaces=surfaces)[0]
    assert rel_err(out, want) < 1e-10


def region_probe(obs, src, **limits):
    """Region of each pair read back from tables whose IzV is the region number
    (vertical tangents: the entry is g IzV)."""
    grid = dict(th_min=0.0, th_band_lo_hi=LO_HI, th_band_hi=HI, r1_max=R1_MAX, r_break=R_BREAK, th_split=SPLIT,
                r_near=R_NEAR, reg_r0=np.zeros(12), reg_dr=np.ones(12), reg_th0=np.zeros(12), reg_dth=np.ones(12))
    grid.update(limits)
    tabs = []
    for r in range(12):
        t = np.zeros((4, 5, 5), complex)
        t[1] = r
        tabs.append(t)
    grid["reg_vals"] = tabs
    vert = np.tile([0.0, 0.0, 1.0], (len(obs), 1))
    vs = np.tile([0.0, 0.0, 1.0], (len(src), 1))
    out = below_call(obs, vert, src, vs, grid, ground_z=0.0, k_p=0.0, k_m=0j)[0]
    _, _, _, _, R1, _ = ref.below_geometry(obs, src, 0.0)
    return np.rint((out * R1).real).astype(int)


def test_below_twelve_region_rule():
    # theta = pi/2 exactly (source straight below), R1 = 5 exactly (rho 3, hh 4),
    # theta = 0 exactly (both on the surface).
    straight = (np.array([[0.0, 0.0, -1.0]]), np.array([[0.0, 0.0, -1.0]]))
    r345 = (np.array([[3.0, 0.0, -2.0]]), np.array([[0.0, 0.0, -2.0]]))
    flat = (np.array([[3.0, 0.0, 0.0]]), np.array([[0.0, 0.0, 0.0]]))
    assert region_probe(*straight)[0, 0] == 3 + 4 * 1                       # R1 = 2: middle zone, top band
    assert region_probe(*straight, th_split=HALF_PI)[0, 0] == 2 + 4         # theta = th_split: band 2
    assert region_probe(*straight, th_split=HALF_PI, th_band_hi=HALF_PI)[0, 0] == 2 + 4  # = hi: next band up
    assert region_probe(*straight, th_band_lo_hi=HALF_PI, th_band_hi=2.0)[0, 0] == 1 + 4
    assert region_probe(*straight, r_break=2.0)[0, 0] == 3                  # R1 = r_break: lower zone
    assert region_probe(*r345, r_break=1.0, r_near=5.0)[0, 0] == 2 + 4 * 1  # R1 = r_near: middle zone
    assert region_probe(*r345, r_break=1.0, r_near=4.9)[0, 0] == 2 + 4 * 2
    assert region_probe(*flat, th_band_lo_hi=0.0)[0, 0] == 1 + 4 * 2       # theta = lo_hi: band 1
    assert region_probe(*flat, th_band_lo_hi=0.1)[0, 0] == 0 + 4 * 2
    # Beyond r1_max the zone is the one R1c = r1_max selects.
    assert region_probe(*r345, r1_max=2.0, r_break=1.0, r_near=2.0)[0, 0] == 2 + 4


def test_below_proj_edges():
    rng = np.random.default_rng(13)
    grid, _ = below_grid(rng)
    obs, t_obs = below_points(rng, 3)
    src, t_src = below_points(rng, 4)
    for M, S in [(0, 4), (3, 0)]:
        out, a, b, c = below_call(obs[:M], t_obs[:M], src[:S], t_src[:S], grid)
        assert out.shape == (M, S) and (a, b, c) == (0.0, HALF_PI, 0.0)
    # A NaN point gives NaN entries on its row and is passed over by the extremes.
    bad = obs.copy()
    bad[1, 2] = np.nan
    out, mx_r1, mn_th, mx_th = below_call(bad, t_obs, src, t_src, grid)
    good = below_call(obs[[0, 2]], t_obs[[0, 2]], src, t_src, grid)
    assert np.all(np.isnan(out[1])) and np.array_equal(out[[0, 2]], good[0])
    assert (mx_r1, mn_th, mx_th) == good[1:]
    # A real k_m gives a pure phase, a lossy one damps by e^{Im(k_m) hh}.
    one = (obs[:1], t_obs[:1], src[:1], t_src[:1])
    hh = 1.0 - obs[0, 2] - src[0, 2]
    ratio = below_call(*one, grid, k_m=3.0 - 0.7j)[0] / below_call(*one, grid, k_m=3.0 + 0j)[0]
    np.testing.assert_allclose(abs(ratio[0, 0]), math.exp(-0.7 * hh), rtol=1e-12)


def below_refusal_cases():
    rng = np.random.default_rng(14)
    grid, _ = below_grid(rng)
    p, t = below_points(rng, 2)
    base = dict(obs=p, t_obs=t, src=p, t_src=t, ground_z=0.5, k_p=K_P, k_m=1 - 1j, **grid)
    tabs = grid["reg_vals"]
    small = list(tabs)
    small[5] = np.zeros((4, 3, 6), complex)
    bad_lead = list(tabs)
    bad_lead[2] = np.zeros((3, 5, 5), complex)
    twelve = ("the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since korvane#935; got a "
              "different count, which means a stale _sommerfeld_below")
    dims = "array has incorrect number of dimensions: "
    return base, [
        (dict(t_obs=t[0]), ValueError, dims + "1; expected 2"),
        (dict(src=p[:, :2], t_obs=t[0]), ValueError, dims + "1; expected 2"),
        (dict(src=p[:, :2], reg_vals=tabs[:4]), RuntimeError, "obs/src/tangent arrays must have shape (*, 3)"),
        (dict(t_src=t[:1], reg_vals=tabs[:4]), RuntimeError, "points and tangents must have matching length"),
        (dict(reg_vals=tabs[:4]), RuntimeError, twelve),
        (dict(reg_vals=tabs[:9], reg_dth=np.ones((12, 1))), RuntimeError, twelve),
        (dict(reg_vals=tabs + tabs[:1]), RuntimeError, twelve),
        (dict(reg_dth=np.ones((12, 1)), reg_r0=np.ones((12, 1))), ValueError, dims + "2; expected 1"),
        (dict(reg_r0=np.ones((12, 1)), reg_vals=bad_lead), ValueError, dims + "2; expected 1"),
        (dict(reg_vals=bad_lead, reg_r0=np.ones(3)), RuntimeError, "region values must have shape (4, n_r, n_th)"),
        (dict(reg_vals=tabs[:11] + [np.zeros((4, 5))]), ValueError, dims + "2; expected 3"),
        (dict(reg_r0=np.ones(11)), RuntimeError,
         "reg_r0, reg_dr, reg_th0 and reg_dth must have an entry for every region table"),
        (dict(reg_vals=small, th_min=np.nan), RuntimeError,
         "region values need n_r >= 4 and n_th >= 4 for the 4x4 stencil"),
        # then the band and zone limits and the lattices, which pick a pair's
        # region and place its stencil: one that is not finite gave a finite
        # value of another region
        (dict(th_min=np.nan, r1_max=np.inf), ValueError, "th_min must be finite"),
        (dict(th_band_lo_hi=np.inf), ValueError, "th_band_lo_hi must be finite"),
        (dict(th_band_hi=np.nan), ValueError, "th_band_hi must be finite"),
        (dict(r1_max=np.inf, r_break=np.nan), ValueError, "r1_max must be finite"),
        (dict(r_break=np.nan), ValueError, "r_break must be finite"),
        (dict(th_split=-np.inf), ValueError, "th_split must be finite"),
        (dict(r_near=np.nan), ValueError, "r_near must be finite"),
        (dict(reg_r0=_with(grid["reg_r0"], np.nan, 11)), ValueError, "reg_r0 holds a value that is not finite"),
        (dict(reg_dr=_with(grid["reg_dr"], np.inf, 4)), ValueError, "reg_dr holds a value that is not finite"),
        (dict(reg_th0=_with(grid["reg_th0"], -np.inf)), ValueError, "reg_th0 holds a value that is not finite"),
        (dict(reg_dth=_with(grid["reg_dth"], np.nan, 6)), ValueError, "reg_dth holds a value that is not finite"),
    ]


def test_below_proj_refusals():
    base, cases = below_refusal_cases()
    below_call_ok = acc.remainder_field_proj_batch_below(**base)
    assert below_call_ok[0].shape == (2, 2)
    for override, exc, msg in cases:
        with pytest.raises(exc) as e:
            acc.remainder_field_proj_batch_below(**dict(base, **override))
        assert str(e.value) == msg, override.keys()


# ---------------------------------------------------------------------------
# Transmitted pair-table projection


LNR0, DLNR, TH0, DTH, LNZ0, DLNZ = math.log(0.05), 0.25, -0.05, 0.12, math.log(0.02), 0.4


def trans_grid(rng, n_zp, n_r=18, n_th=16, coefs=None):
    if coefs is None:
        return rng.standard_normal((n_zp, 5, n_r, n_th)) + 1j * rng.standard_normal((n_zp, 5, n_r, n_th))
    lnr = LNR0 + DLNR * np.arange(n_r)
    th = TH0 + DTH * np.arange(n_th)
    lnz = LNZ0 + DLNZ * np.arange(n_zp)
    return np.einsum("sabc,ka,ib,jc->ksij", coefs, lnz[:, None] ** np.arange(4), lnr[:, None] ** np.arange(4),
                     th[:, None] ** np.arange(4))


def trans_points(rng, A, B, ground_z=0.2):
    above = np.column_stack([rng.uniform(-1, 1, A), rng.uniform(-1, 1, A), ground_z + rng.uniform(0.01, 1.0, A)])
    below_ = np.column_stack([rng.uniform(-1, 1, B), rng.uniform(-1, 1, B), ground_z - rng.uniform(0.03, 1.0, B)])
    return above, rng.standard_normal((A, 3)), below_, rng.standard_normal((B, 3))


def trans_call(above, t_above, below_, t_below, grid_vals, transposed=False, ground_z=0.2, k_m=GROUNDS["dry"]):
    return acc.transmitted_field_proj_batch(above=above, t_above=t_above, below=below_, t_below=t_below,
                                            ground_z=ground_z, k_p=K_P, k_m=k_m, transposed=transposed, lnr0=LNR0,
                                            dlnr=DLNR, th0=TH0, dth=DTH, lnz0=LNZ0, dlnz=DLNZ, r_max=4.0,
                                            grid_vals=grid_vals)


TRANS_ARGS = dict(lnr0=LNR0, dlnr=DLNR, th0=TH0, dth=DTH, lnz0=LNZ0, dlnz=DLNZ, r_max=4.0)


@pytest.mark.parametrize("n_zp", [1, 6])
@pytest.mark.parametrize("transposed", [False, True])
def test_trans_proj_against_numpy(n_zp, transposed):
    rng = np.random.default_rng(20 + n_zp)
    G = trans_grid(rng, n_zp)
    above, ta, below_, tb = trans_points(rng, 7, 6)
    below_[0, :2] = above[1, :2]          # one pair on a vertical
    below_[1, 2] = 0.4                    # a "below" point above the surface: z' < 0
    got = trans_call(above, ta, below_, tb, G, transposed)
    want = ref.trans_proj(above, ta, below_, tb, 0.2, K_P, GROUNDS["dry"], transposed, grid_vals=G, **TRANS_ARGS)
    assert got[0].shape == (7, 6)
    assert rel_err(got[0], want[0]) < 1e-12
    np.testing.assert_allclose(got[1:], want[1:], rtol=1e-15)
    assert got[5] < 0


def test_trans_proj_exact_on_cubic_tables():
    rng = np.random.default_rng(22)
    coefs = rng.standard_normal((5, 4, 4, 4)) + 1j * rng.standard_normal((5, 4, 4, 4))
    G = trans_grid(rng, 7, coefs=coefs)
    above, ta, below_, tb = trans_points(rng, 6, 5)

    def surfaces(lnR, thc, lnz):
        return np.einsum("sabc,na,nb,nc->sn", coefs, lnz[:, None] ** np.arange(4), lnR[:, None] ** np.arange(4),
                         thc[:, None] ** np.arange(4))

    for transposed in (False, True):
        got = trans_call(above, ta, below_, tb, G, transposed)[0]
        want = ref.trans_proj(above, ta, below_, tb, 0.2, K_P, GROUNDS["dry"], transposed, grid_vals=G,
                              surfaces=surfaces, **TRANS_ARGS)[0]
        assert rel_err(got, want) < 1e-10


def test_trans_proj_tangent_cases_and_edges():
    rng = np.random.default_rng(23)
    G = trans_grid(rng, 1)
    above, _, below_, _ = trans_points(rng, 3, 2)
    vert = np.tile([0.0, 0.0, 1.0], (3, 1))
    a = trans_call(above, vert, below_, vert[:2], G, False)[0]
    b = trans_call(above, vert, below_, vert[:2], G, True)[0]
    assert np.array_equal(a, b)                            # both vertical: g TzV either way
    empty = trans_call(above[:0], vert[:0], below_, vert[:2], G)
    assert empty[0].shape == (0, 2) and empty[1:] == (0.0, 0.0, HALF_PI, 0.0, 0.0, 0.0)
    bad = below_.copy()
    bad[0, 0] = np.nan
    out = trans_call(above, vert, bad, vert[:2], G)
    assert np.all(np.isnan(out[0][:, 0])) and np.all(np.isfinite(out[0][:, 1]))
    # R and theta extremes pass the NaN pairs over; z' of that point is finite.
    ok = trans_call(above, vert, below_[1:], vert[:1], G)
    assert out[1:5] == ok[1:5]
    assert out[5:] == trans_call(above, vert, below_, vert[:2], G)[5:]


def test_trans_proj_refusals():
    rng = np.random.default_rng(24)
    above, ta, below_, tb = trans_points(rng, 2, 2)
    G = trans_grid(rng, 4, n_r=5, n_th=5)
    base = dict(above=above, t_above=ta, below=below_, t_below=tb, ground_z=0.2, k_p=K_P, k_m=1 - 1j,
                transposed=False, grid_vals=G, **TRANS_ARGS)
    dims = "array has incorrect number of dimensions: "
    cases = [
        (dict(below=below_[0], grid_vals=G[0]), ValueError, dims + "1; expected 2"),
        (dict(t_below=tb[:, :2], grid_vals=G[0]), RuntimeError, "point/tangent arrays must have shape (*, 3)"),
        (dict(t_above=ta[:1], grid_vals=G[0]), RuntimeError, "points and tangents must have matching length"),
        (dict(grid_vals=G[0]), ValueError, dims + "3; expected 4"),
        (dict(grid_vals=G[:, :4]), RuntimeError, "the transmitted grid must have five surfaces per rung"),
        (dict(grid_vals=G[:2]), RuntimeError, "the transmitted grid is too small for a cubic"),
        (dict(grid_vals=G[:, :, :3]), RuntimeError, "the transmitted grid is too small for a cubic"),
        (dict(grid_vals=G[:, :, :, :3]), RuntimeError, "the transmitted grid is too small for a cubic"),
        (dict(grid_vals=G[:0], lnr0=np.nan), RuntimeError, "the transmitted grid is too small for a cubic"),
        # then the lattice, which places every stencil (an infinite step put
        # each query on the first node), and r_max, below 1e-12 of which a pair
        # counts as on one vertical (a NaN one never, an infinite one always):
        # each gave a finite value of another place
        (dict(lnr0=np.nan, r_max=np.nan), ValueError, "lnr0 must be finite"),
        (dict(dlnr=np.inf), ValueError, "dlnr must be finite"),
        (dict(th0=-np.inf), ValueError, "th0 must be finite"),
        (dict(dth=np.inf), ValueError, "dth must be finite"),
        (dict(lnz0=np.nan), ValueError, "lnz0 must be finite"),
        (dict(dlnz=-np.inf), ValueError, "dlnz must be finite"),
        (dict(r_max=np.nan), ValueError, "r_max must be finite"),
        (dict(r_max=np.inf), ValueError, "r_max must be finite"),
    ]
    assert acc.transmitted_field_proj_batch(**base)[0].shape == (2, 2)
    single = acc.transmitted_field_proj_batch(**dict(base, grid_vals=G[:1]))
    assert single[0].shape == (2, 2)
    # A single rung has no z' axis: its lattice is never read.
    unread = acc.transmitted_field_proj_batch(**dict(base, grid_vals=G[:1], lnz0=np.nan, dlnz=np.inf))
    assert all(np.array_equal(a, b) for a, b in zip(unread, single))
    for override, exc, msg in cases:
        with pytest.raises(exc) as e:
            acc.transmitted_field_proj_batch(**dict(base, **override))
        assert str(e.value) == msg, override.keys()


def test_projections_same_bytes_for_threads():
    assert_same_bytes_for_threads("""
        rng = np.random.default_rng(30)
        tabs = [rng.standard_normal((4, 9, 8)) + 1j * rng.standard_normal((4, 9, 8)) for _ in range(12)]
        r0 = np.repeat([-0.1, 0.7, 2.4], 4); dr = np.repeat([0.12, 0.25, 0.5], 4)
        th0 = np.tile([0.0, 0.25, 0.65, 1.05], 3); dth = np.full(12, 0.08)
        obs = np.column_stack([rng.uniform(-2, 2, 300), rng.uniform(-2, 2, 300), -rng.uniform(0, 1.5, 300)])
        src = np.column_stack([rng.uniform(-2, 2, 200), rng.uniform(-2, 2, 200), -rng.uniform(0, 1.5, 200)])
        t1, t2 = rng.standard_normal((300, 3)), rng.standard_normal((200, 3))
        b = acc.remainder_field_proj_batch_below(obs=obs, t_obs=t1, src=src, t_src=t2, ground_z=0.0, k_p=6.0,
                k_m=15 - 4j, th_min=0.02, th_band_lo_hi=0.3, th_band_hi=0.7, r1_max=6.0, r_break=0.8,
                th_split=1.1, r_near=2.5, reg_r0=r0, reg_dr=dr, reg_th0=th0, reg_dth=dth, reg_vals=tabs)
        G = rng.standard_normal((6, 5, 18, 16)) + 1j * rng.standard_normal((6, 5, 18, 16))
        obs[:, 2] *= -1
        t = acc.transmitted_field_proj_batch(above=obs, t_above=t1, below=src, t_below=t2, ground_z=0.0, k_p=6.0,
                k_m=15 - 4j, transposed=True, lnr0=-3.0, dlnr=0.25, th0=-0.05, dth=0.12, lnz0=-4.0, dlnz=0.4,
                r_max=4.0, grid_vals=G)
        result = (b[0], np.array(b[1:]), t[0], np.array(t[1:]))
    """)


# ---------------------------------------------------------------------------
# Below-pair extents


def test_pair_extents_against_brute_force():
    rng = np.random.default_rng(40)
    for n in (1, 2, 7, 300):
        x, y, d = rng.uniform(-3, 3, n), rng.uniform(-3, 3, n), rng.uniform(0, 2, n)
        got = acc.pair_extents_below(x=x, y=y, d_b=d)
        want = ref.pair_extents(x, y, d)
        assert isinstance(got, tuple) and len(got) == 2
        np.testing.assert_allclose(got, want, rtol=1e-14)
        # The node order does not matter, bit for bit.
        p = rng.permutation(n)
        assert acc.pair_extents_below(x=x[p], y=y[p], d_b=d[p]) == got


# A cloud far from the origin in the ground plane: the below/below and
# transmitted projections and the pair extents read the horizontal geometry as
# differences of the points they are given, exact far out as near, so a cloud
# moved by s along x or y gives the values of the same cloud taken back (its
# coordinates as rounded out there) bit for bit. Depths are read against
# ground_z: not moved.
@pytest.mark.parametrize("axis,s", [(0, 1e150), (1, -1e300), (1, 3e5)])
def test_far_along_the_ground(axis, s):
    rng = np.random.default_rng(41)
    grid, _ = below_grid(rng)
    obs, t_obs = below_points(rng, 5)
    src, t_src = below_points(rng, 4)
    (om, ob), (sm, sb) = moved_and_back(obs, axis, s), moved_and_back(src, axis, s)
    for got, want in zip(below_call(om, t_obs, sm, t_src, grid), below_call(ob, t_obs, sb, t_src, grid)):
        assert np.array_equal(got, want)
    G = trans_grid(rng, 6)
    above, ta, below_, tb = trans_points(rng, 5, 4)
    (am, ab), (bm, bb) = moved_and_back(above, axis, s), moved_and_back(below_, axis, s)
    for got, want in zip(trans_call(am, ta, bm, tb, G), trans_call(ab, ta, bb, tb, G)):
        assert np.array_equal(got, want)
    xy, d = rng.uniform(-3, 3, (40, 3)), rng.uniform(0, 2, 40)
    m, b = moved_and_back(xy, axis, s)
    assert acc.pair_extents_below(m[:, 0], m[:, 1], d) == acc.pair_extents_below(b[:, 0], b[:, 1], d)


def test_pair_extents_edges():
    assert acc.pair_extents_below(np.array([1.0]), np.array([2.0]), np.array([0.75])) == (1.5, HALF_PI)
    same = acc.pair_extents_below(np.zeros(4), np.zeros(4), np.array([0.1, 0.5, 0.2, 0.3]))
    assert same == (1.0, HALF_PI)
    flat = acc.pair_extents_below(np.array([0.0, 3.0]), np.array([0.0, 4.0]), np.zeros(2))
    assert flat == (5.0, 0.0)
    # A coincident pair at depth 0 (0/0) adds nothing to either extreme.
    pair = acc.pair_extents_below(np.array([0.0, 0.0, 3.0]), np.array([0.0, 0.0, 0.0]), np.array([0.0, 0.0, 4.0]))
    np.testing.assert_allclose(pair, (8.0, math.atan(4.0 / 3.0)), rtol=1e-15)
    for args, msg in [((np.ones(2), np.ones(3), np.ones(2)), "x, y and d_b must have the same length"),
                      ((np.ones(2), np.ones(2), np.ones(1)), "x, y and d_b must have the same length"),
                      ((np.ones(0), np.ones(0), np.ones(0)), "pair_extents_below needs at least one node"),
                      ((np.ones(0), np.ones(0), np.full(0, np.nan)), "pair_extents_below needs at least one node"),
                      # The extents size the grid the caller builds next: a NaN
                      # pair dropped out of both extremes (all-NaN x gave
                      # (0, pi/2)), an infinite coordinate gave th_min = 0.
                      ((np.full(3, np.nan), np.ones(3), np.ones(3)), "x holds a value that is not finite"),
                      ((_with(np.ones(3), np.inf, 2), np.full(3, np.nan), np.ones(3)),
                       "x holds a value that is not finite"),
                      ((np.ones(3), _with(np.ones(3), -np.inf, 1), np.ones(3)), "y holds a value that is not finite"),
                      ((np.ones(3), np.ones(3), _with(np.ones(3), np.nan)), "d_b holds a value that is not finite"),
                      ((np.ones(1), np.ones(1), np.full(1, np.inf)), "d_b holds a value that is not finite")]:
        with pytest.raises(ValueError) as e:
            acc.pair_extents_below(*args)
        assert str(e.value) == msg
    with pytest.raises(ValueError, match="incorrect number of dimensions: 2; expected 1"):
        acc.pair_extents_below(np.ones(2), np.ones((2, 1)), np.ones(5))
    assert_same_bytes_for_threads("""
        rng = np.random.default_rng(41)
        x, y, d = rng.uniform(-3, 3, 3000), rng.uniform(-3, 3, 3000), rng.uniform(0, 2, 3000)
        result = np.array(acc.pair_extents_below(x, y, d))
    """)


# ---------------------------------------------------------------------------
# Field-Galerkin accumulation


def fg_case(rng, P=3, nc=4, ns=6, q=5, nb=9, A=3, n_seg=14, i0=3):
    """Random tables over a model of n_seg segments: chunk rows from pos_o - i0
    (some segments off the chunk, two on one row), source columns from pos_s
    (some -1)."""
    pos_o = rng.integers(i0 - 2, i0 + nc + 2, n_seg)
    pos_s = rng.integers(-1, ns, n_seg)
    return dict(proj=rng.standard_normal((nc * q, ns * q)) + 1j * rng.standard_normal((nc * q, ns * q)),
                W_obs=rng.standard_normal((P, nc, q)), W_src=rng.standard_normal((P, ns, q)),
                supp_seg=rng.integers(0, n_seg, (nb, A)), polys=rng.standard_normal((nb, A, P)),
                pos_o=pos_o, pos_s=pos_s, i0=i0)


@pytest.mark.parametrize("fused", [True, False])
def test_field_galerkin_against_einsum(fused):
    """The moment tensor by einsum and the wing loops in Python; the routes
    contract in other orders, so 1e-12 of the largest entry."""
    rng = np.random.default_rng(50)
    case = fg_case(rng)
    Q0 = rng.standard_normal((9, 9)) + 1j * rng.standard_normal((9, 9))
    Q = Q0.copy()
    assert acc.assemble_field_galerkin(**case, Q=Q, fused=fused) is None
    want = ref.field_galerkin(**case, Q=Q0)
    assert rel_err(Q - Q0, want - Q0) < 1e-12
    # The default route is the fused one.
    if fused:
        Qd = Q0.copy()
        acc.assemble_field_galerkin(**case, Q=Qd)
        assert np.array_equal(Qd, Q)


@pytest.mark.parametrize("fused", [True, False])
def test_field_galerkin_chunked_equals_one_shot(fused):
    rng = np.random.default_rng(51)
    P, ns, q, nb, A, n_seg = 4, 7, 4, 11, 4, 12
    nc_all = 9
    full = fg_case(rng, P=P, nc=nc_all, ns=ns, q=q, nb=nb, A=A, n_seg=n_seg, i0=0)
    full["pos_o"] = rng.permutation(n_seg) % nc_all
    Q1 = np.zeros((nb, nb), complex)
    acc.assemble_field_galerkin(**full, Q=Q1, fused=fused)
    Qc = np.zeros((nb, nb), complex)
    for lo, hi in [(0, 2), (2, 3), (3, 9)]:
        part = dict(full, proj=full["proj"][lo * q:hi * q], W_obs=full["W_obs"][:, lo:hi], i0=lo)
        acc.assemble_field_galerkin(**part, Q=Qc, fused=fused)
    assert np.array_equal(Q1, Qc)
    other = np.zeros((nb, nb), complex)
    acc.assemble_field_galerkin(**full, Q=other, fused=not fused)
    assert rel_err(other, Q1) < 1e-12


def test_field_galerkin_edges():
    rng = np.random.default_rng(52)
    case = fg_case(rng, q=64, ns=2, nc=2)
    Q = np.zeros((9, 9), complex)
    acc.assemble_field_galerkin(**case, Q=Q)
    assert rel_err(Q, ref.field_galerkin(**case, Q=np.zeros((9, 9), complex))) < 1e-12
    # No wing on the chunk: Q unchanged, either route.
    off = dict(case, pos_o=np.full(14, 100))
    for fused in (True, False):
        Q2 = Q.copy()
        acc.assemble_field_galerkin(**off, Q=Q2, fused=fused)
        assert np.array_equal(Q2, Q)
    # A segment that is no source column contributes to no column.
    nos = dict(case, pos_s=np.full(14, -1))
    Q3 = Q.copy()
    acc.assemble_field_galerkin(**nos, Q=Q3)
    assert np.array_equal(Q3, Q)


def test_field_galerkin_Q_must_be_the_callers_array():
    """Q is updated in place or refused: never a converted temporary."""
    rng = np.random.default_rng(53)
    case = fg_case(rng)
    for bad in (np.zeros((9, 9), complex, order="F"), np.zeros((9, 9), np.complex64), np.zeros((9, 9)),
                np.zeros((9, 18), complex)[:, ::2], [[0j] * 9] * 9):
        keep = np.array(bad, copy=True)
        with pytest.raises(TypeError):
            acc.assemble_field_galerkin(**case, Q=bad)
        assert np.array_equal(np.asarray(bad), keep)
    # a view one byte off its element alignment: written through element
    # references it would be undefined behaviour
    raw = np.zeros(81 * 16 + 1, np.uint8)
    odd = raw[1:].view(complex).reshape(9, 9)
    with pytest.raises(TypeError) as e:
        acc.assemble_field_galerkin(**case, Q=odd)
    assert str(e.value) == "Q must be aligned to its element size"
    assert not raw.any()
    ro = np.zeros((9, 9), complex)
    ro.flags.writeable = False
    with pytest.raises(ValueError) as e:
        acc.assemble_field_galerkin(**case, Q=ro)
    assert str(e.value) == "array is not writeable"
    assert np.all(ro == 0)


def fg_refusals():
    rng = np.random.default_rng(54)
    c = fg_case(rng)
    Z = np.zeros((9, 9), complex)
    ro = Z.copy()
    ro.flags.writeable = False
    deg = fg_case(rng, nc=0)
    return dict(c, Q=Z), [
        (dict(W_obs=c["W_obs"][0], polys=c["polys"][0]), "W_obs and W_src must be 3-D (P, n, q)"),
        (dict(W_src=c["W_src"][None]), "W_obs and W_src must be 3-D (P, n, q)"),
        (dict(polys=c["polys"][0], supp_seg=c["supp_seg"][0]), "polys must be 3-D"),
        (dict(supp_seg=c["supp_seg"][0], proj=c["proj"][0]), "supp_seg must be 2-D"),
        (dict(proj=c["proj"][0], Q=np.zeros(9, complex)), "proj must be 2-D"),
        (dict(Q=np.zeros(9, complex), pos_o=np.ones((14, 1), int)), "Q must be 2-D"),
        (dict(pos_s=np.ones((14, 1), int), W_src=c["W_src"][:2]), "pos_o and pos_s must be 1-D"),
        (dict(W_src=c["W_src"][:2], polys=c["polys"][:, :, :2]), "W_src must share W_obs's P and q"),
        (dict(W_src=c["W_src"][:, :, :4]), "W_src must share W_obs's P and q"),
        (dict(polys=c["polys"][:, :, :2], supp_seg=c["supp_seg"][:3]), "polys' last axis must be W_obs's P"),
        (dict(supp_seg=c["supp_seg"][:3], proj=c["proj"][1:]), "supp_seg must be (n_basis, d+1)"),
        (dict(proj=c["proj"][1:], Q=np.zeros((8, 9), complex)), "proj must be (n_chunk*q, n_src*q)"),
        (dict(proj=c["proj"][:, 1:]), "proj must be (n_chunk*q, n_src*q)"),
        (dict(Q=np.zeros((8, 9), complex), pos_s=c["pos_s"][:3]), "Q must be (n_basis, n_basis)"),
        (dict(pos_s=c["pos_s"][:3], Q=ro), "pos_o and pos_s must have one entry per segment"),
        (dict(deg, Q=ro, supp_seg=np.full((9, 3), 99)), "assemble_field_galerkin got a degenerate shape"),
        (dict(fg_case(rng, q=65, ns=1, nc=1), Q=ro), "assemble_field_galerkin: q above FG_MAX_Q"),
        (dict(Q=ro, supp_seg=np.full((9, 3), 99)), "array is not writeable"),
        (dict(supp_seg=np.full((9, 3), 14), pos_s=np.full(14, 99)), "supp_seg holds a segment id outside pos_o"),
        (dict(supp_seg=np.full((9, 3), -1)), "supp_seg holds a segment id outside pos_o"),
    ]


def test_field_galerkin_refusals():
    base, cases = fg_refusals()
    for override, msg in cases:
        kw = dict(base, **override)
        before = kw["Q"].copy()
        with pytest.raises(ValueError) as e:
            acc.assemble_field_galerkin(**kw)
        assert str(e.value) == msg, msg
        assert np.array_equal(kw["Q"], before)
    # A source column at or past n_src would be read beyond proj: refused, Q untouched.
    bad = dict(base, pos_s=np.full(14, 6))
    with pytest.raises(IndexError) as e:
        acc.assemble_field_galerkin(**bad)
    assert str(e.value) == "pos_s holds a source column index at or past n_src (6)"
    assert np.all(base["Q"] == 0)


def test_field_galerkin_same_bytes_for_threads():
    assert_same_bytes_for_threads("""
        rng = np.random.default_rng(55)
        P, nc, ns, q, nb, A, n_seg = 4, 6, 300, 8, 300, 4, 303
        kw = dict(proj=rng.standard_normal((nc * q, ns * q)) + 1j * rng.standard_normal((nc * q, ns * q)),
                  W_obs=rng.standard_normal((P, nc, q)), W_src=rng.standard_normal((P, ns, q)),
                  supp_seg=np.arange(nb)[:, None] + np.arange(A), polys=rng.standard_normal((nb, A, P)),
                  pos_o=np.arange(n_seg) - 100, pos_s=np.arange(n_seg) % ns, i0=0)
        Qf = np.zeros((nb, nb), complex); Ql = np.zeros((nb, nb), complex)
        acc.assemble_field_galerkin(**kw, Q=Qf)
        acc.assemble_field_galerkin(**kw, Q=Ql, fused=False)
        # Scattered source columns and shared chunk rows: every thread's wings
        # read segments all over the table.
        kw.update(pos_s=np.where(rng.random(n_seg) < 0.1, -1, rng.permutation(n_seg) % ns),
                  pos_o=rng.integers(-2, nc + 2, n_seg))
        Qs = np.zeros((nb, nb), complex)
        acc.assemble_field_galerkin(**kw, Q=Qs)
        result = (Qf, Ql, Qs)
    """)


def test_flags_and_row_order():
    names = list(vars(acc))
    flags = ["contour_engine_568", "below_fills_568", "transmitted_fills_568", "plan_extents_914",
             "field_galerkin_914"]
    rows = ["pair_extents_below", "assemble_field_galerkin", "bessel_j0_j1x_complex",
            "contour_engine_sommerfeld_identity", "contour_engine_synth6", "below_six_integrals_batch",
            "remainder_field_proj_batch_below", "transmitted_integrand_six", "transmitted_six_integrals_batch",
            "transmitted_field_proj_batch"]
    pos = [names.index(n) for n in flags + rows]
    assert pos == sorted(pos)
    assert all(getattr(acc, f) is True for f in flags)
