"""Sommerfeld ground above: the engine's Bessel/Hankel pairs, the six integrals
and their batch, the remainder-grid projection and the fused B-spline
remainder block."""
import math
import os

import numpy as np
import pytest
from scipy import special

import _accelerators as acc
from conftest import assert_same_bytes_for_threads, moved_and_back
from reference.sommerfeld import (ground_k1, lookup, proj_block, six_integrals_far, six_integrals_quad)

SIX = acc.somm_six_integrals_batch
PROJ = acc.remainder_field_proj_batch
QBLK = acc.sommerfeld_remainder_bspline_Q
K2 = 2 * math.pi


def six(eps_t, rho, h, **kw):
    return SIX(eps_t, K2, np.atleast_1d(np.asarray(rho, float)), np.atleast_1d(np.asarray(h, float)), **kw)


# ---------------------------------------------------------------------------
# Bessel and Hankel pairs of the engine


def _samples(rng, rmin, rmax, n, phimin=-math.pi / 2, phimax=math.pi / 2):
    return rng.uniform(rmin, rmax, n) * np.exp(1j * rng.uniform(phimin, phimax, n))


def _pair_refs(x):
    return (special.jv(0, x), special.jv(1, x) / x, special.hankel2(0, x) / 2, special.hankel2(1, x) / (2 * x))


def test_bessel_hankel_pairs_against_scipy(hooks):
    """Series (|x| <= 12): the terms grow to ~I0(|x|) before they cancel, so the
    error is bounded by a few ulps of that sum, not of the value (H^(2) deep in
    the lower half-plane, ~e^{-|x|}, keeps only ~e^{-2|x|}/eps of its digits).
    Asymptotic (|x| > 12): the divergent expansion stops at its smallest term,
    ~e^{-2|x|} of the function's own size, e^{|Im x|}/sqrt|x| for J and
    e^{Im x}/sqrt|x| for H^(2) (the 1/x pairs one power of |x| less), about
    4e-11 at the seam."""
    rng = np.random.default_rng(3)
    ser = np.concatenate([rng.uniform(0.0, 12.0, 100) + 0j, _samples(rng, 0.01, 12.0, 300),
                          [12.0, 12j, -12j, 12 * np.exp(0.3j), 1e-8 + 0j]])
    asy = np.concatenate([_samples(rng, 12.0 + 1e-9, 300.0, 300, -0.2, 0.2), _samples(rng, 12.0 + 1e-9, 60.0, 300),
                          [12.000001, 12.000001j]])
    for x, series in ((ser, True), (asy, False)):
        b = hooks.somm_bessel_pairs(x, False)
        hk = hooks.somm_bessel_pairs(x, True)
        got = (b[:, 0], b[:, 1], hk[:, 0], hk[:, 1])
        ax = np.abs(x)
        for idx, (g, r) in enumerate(zip(got, _pair_refs(x))):
            if series:
                tol = 4e-15 * (special.i0(ax) * (1 + np.abs(np.log(ax / 2))) + np.abs(r))
            else:
                grow = np.abs(x.imag) if idx < 2 else x.imag
                env = np.exp(grow) / np.sqrt(ax) / (ax if idx in (1, 3) else 1.0)
                tol = 1e-10 * env
            assert np.all(np.abs(g - r) <= tol), (series, idx, np.max(np.abs(g - r) / tol))


def test_bessel_pair_switch_and_zero(hooks):
    """x = 0 gives (1, 1/2) exactly; |x|^2 = 144 exactly is still the series,
    which at the seam agrees with the expansion just beyond it."""
    b = hooks.somm_bessel_pairs(np.array([0j, 12 + 0j, 12.000000000000002 + 0j]), False)
    assert b[0, 0] == 1 and b[0, 1] == 0.5
    assert abs(b[1, 0] - b[2, 0]) < 1e-10 and b[1, 0] != b[2, 0]
    h = hooks.somm_bessel_pairs(np.array([0j]), True)
    assert not np.all(np.isfinite(h))


# ---------------------------------------------------------------------------
# Six integrals

GROUNDS = [10 - 5j, 80 - 40j, 4 - 0.01j, 3 - 0.3j]
NODES = [  # (rho, h): both forms, rho = 0, h = 0, rho = 2h
    (0.3, 0.4), (1.0, 0.2), (0.0, 0.3), (0.7, 0.0), (0.8, 0.4), (2.5, 0.05)]


def _assert_six_close(v, ref, rtol):
    """Each integral within rtol of the node's largest (the six share one
    adaptive refinement and tail test, whose tolerance is relative to it)."""
    scale = np.max(np.abs(ref))
    assert np.max(np.abs(v - ref)) <= rtol * scale, np.abs(v - ref) / scale


@pytest.mark.parametrize("eps_t", GROUNDS)
@pytest.mark.parametrize("rho,h", NODES)
def test_six_integrals_against_quad_vec(eps_t, rho, h):
    """Default rtol 1e-9 (finite pieces at 1e-11): observed agreement ~1e-9 of
    the node's largest integral; 2e-8 leaves room for the tail test."""
    v = six(eps_t, rho, h)[0]
    ref = six_integrals_quad(eps_t, K2, rho, h, hankel=not rho < 2 * h)
    _assert_six_close(v, ref, 2e-8)


def test_six_integrals_heavy_node_near_k1():
    """A nearly lossless dense ground puts the branch point k1 (and the pole
    close to k2) next to the path; a far, low node makes the Hankel tail long."""
    for eps_t, rho, h in ((9 - 1e-4j, 6.0, 0.01), (25 - 0.05j, 3.0, 0.0), (9 - 1e-4j, 0.02, 0.2)):
        v = six(eps_t, rho, h)[0]
        ref = six_integrals_quad(eps_t, K2, rho, h, hankel=not rho < 2 * h, epsabs=1e-15)
        _assert_six_close(v, ref, 5e-8)


def test_six_identity_and_axis_relations():
    """g2^2 = lam^2 - k2^2 sample by sample: I0 + I1 + I3 + k2^2 I4 = 0 up to
    rounding of the largest term. On the axis x = 0: I2 = 0, I0 = I3 bitwise."""
    rho = np.array([0.0, 0.3, 1.0, 0.7, 0.0, 2.0])
    h = np.array([0.3, 0.4, 0.2, 0.0, 1.5, 1.0])
    for eps_t in GROUNDS:
        v = SIX(eps_t, K2, rho, h)
        resid = v[:, 0] + v[:, 1] + v[:, 3] + K2 ** 2 * v[:, 4]
        scale = np.max(np.abs(np.stack([v[:, 0], v[:, 1], v[:, 3], K2 ** 2 * v[:, 4]])), axis=0)
        assert np.all(np.abs(resid) <= 1e-12 * scale)
        axis = rho == 0
        assert np.all(v[axis, 2] == 0)
        assert np.array_equal(v[axis, 0], v[axis, 3])


def test_six_no_contrast_and_near_air_limit():
    """eps_t = 1 exactly gives zeros without work; 1 + 1e-300j is evaluated
    (k1 = k2 to the last bit: d1 and d2 vanish up to the rounding of their two
    terms); near 1 the integrals are linear in eps_t - 1."""
    assert np.array_equal(six(1 + 0j, [0.3, 0.0], [0.4, 0.3]), np.zeros((2, 6), complex))
    tiny = six(1 + 1e-300j, 0.3, 0.4)[0]
    assert np.all(np.isfinite(tiny)) and np.all(np.abs(tiny) < 1e-15)
    d = 1e-5
    a, b = six(1 + d * (1 - 1j), 0.5, 0.3)[0], six(1 + 2 * d * (1 - 1j), 0.5, 0.3)[0]
    assert np.max(np.abs(b - 2 * a)) <= 1e-4 * np.max(np.abs(a))


def test_six_perfect_conductor_limit():
    """|eps_t| -> inf: g1 -> j k1 and d1 -> 2/(j k1), so k1 I5 tends to
    (2/j) int lam e^{-g2 h} J0 dlam = (2/j)(-d/dh) e^{-jk2 R}/R, R = hypot(rho, h),
    with an O(k2/|k1|) remainder; the other five fall faster."""
    rho, h = 0.5, 0.4
    R = math.hypot(rho, h)
    limit = (2 / 1j) * (h / R) * (1j * K2 + 1 / R) * np.exp(-1j * K2 * R) / R
    errs = []
    for eps_t in (1e6 * (1 - 1j), 1e8 * (1 - 1j)):
        k1 = ground_k1(eps_t, K2)
        v = six(eps_t, rho, h)[0]
        errs.append(abs(k1 * v[5] - limit) / abs(limit))
        assert np.max(np.abs(v[:5])) < 1e-2 * abs(v[5]) * abs(k1) / K2 ** 2
    assert errs[1] < 2e-3 and errs[1] < 0.2 * errs[0]


def test_six_form_selection_bitwise():
    """form 0 takes the Bessel form exactly when rho < 2h (strict), else the
    Hankel form; forced forms agree with the quadrature either way."""
    eps_t = 10 - 5j
    for rho, h, chosen in ((0.3, 0.4, 1), (0.8, 0.4, 2), (0.7, 0.0, 2), (0.0, 0.3, 1), (0.79, 0.4, 1)):
        assert np.array_equal(six(eps_t, rho, h), six(eps_t, rho, h, form=chosen))
        other = six(eps_t, rho, h, form=3 - chosen)
        assert not np.array_equal(six(eps_t, rho, h), other)
    for rho, h, form in ((0.3, 0.4, 2), (0.8, 0.4, 1)):
        ref = six_integrals_quad(eps_t, K2, rho, h, hankel=form == 2)
        _assert_six_close(six(eps_t, rho, h, form=form)[0], ref, 2e-8)
    # the Hankel form is singular on the axis
    assert not np.all(np.isfinite(six(eps_t, 0.0, 0.3, form=2)))


def test_six_conjugate_ground_is_the_decaying_one():
    """An eps_t whose root has Im k1 > 0 is evaluated with the conjugate k1."""
    rho, h = np.array([0.3, 1.0, 0.0]), np.array([0.4, 0.2, 0.3])
    for eps_t in (10 + 5j, 4 + 0.01j):
        assert np.array_equal(SIX(eps_t, K2, rho, h), SIX(eps_t.conjugate(), K2, rho, h))


def test_six_batch_is_nodewise_and_empty():
    rho, h = np.array([0.3, 1.0, 0.0, 0.7]), np.array([0.4, 0.2, 0.3, 0.0])
    whole = SIX(10 - 5j, K2, rho, h, rtol=1e-7)
    for i in range(4):
        assert np.array_equal(whole[i], SIX(10 - 5j, K2, rho[i:i + 1], h[i:i + 1], rtol=1e-7)[0])
    assert SIX(10 - 5j, K2, np.zeros(0), np.zeros(0)).shape == (0, 6)
    # defaults: rtol 1e-9, form 0; rtol as a Python int reaches the engine as a float
    assert np.array_equal(SIX(10 - 5j, K2, rho, h), SIX(10 - 5j, K2, rho, h, 1e-9, 0, 0))
    assert np.array_equal(SIX(10 - 5j, K2, rho, h, rtol=1), SIX(10 - 5j, K2, rho, h, rtol=1.0))


SIX_BAD = [  # (kwargs overrides, exception, text): in check order
    (dict(rho=np.zeros((2, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(rho=np.ones(2), h=np.ones(3), form=-1), ValueError, "rho and h must have the same length"),
    (dict(form=-1, rho=np.array([-1.0])), ValueError, "form must be 0 (auto), 1 (J) or 2 (H)"),
    (dict(form=3), ValueError, "form must be 0 (auto), 1 (J) or 2 (H)"),
    (dict(rho=np.array([-1e-300]), cancel_flag=3), ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    (dict(rho=np.array([-0.0]), h=np.array([-0.0])), ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    (dict(h=np.array([-0.5])), ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    (dict(h=np.array([-0.5]), rtol=0.0), ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    (dict(rtol=float("nan"), cancel_flag=3), ValueError, "rtol must be a positive finite number"),
    (dict(rtol=0.0, rho=np.array([1e9])), ValueError, "rtol must be a positive finite number"),
    (dict(rtol=-1e-9), ValueError, "rtol must be a positive finite number"),
    (dict(rtol=float("inf")), ValueError, "rtol must be a positive finite number"),
    # Below the rounding floor no stop test passes: a far node at rtol = 1e-300
    # ran 33 s with the interpreter lock held.
    (dict(rtol=1e-300, k2=-K2), ValueError, "rtol must be at least 4 machine epsilons (8.881784197001252e-16)"),
    (dict(rtol=8.881784197001251e-16), ValueError, "rtol must be at least 4 machine epsilons (8.881784197001252e-16)"),
    (dict(rtol=5e-324, rho=np.array([9000.0])), ValueError,
     "rtol must be at least 4 machine epsilons (8.881784197001252e-16)"),
    # k2 is the air's real positive wavenumber: a negative one gave finite
    # numbers of no ground and slipped past the far limit (a far node then cost
    # seconds), an infinite one was called a far node.
    (dict(k2=math.nan, rtol=0.0), ValueError, "rtol must be a positive finite number"),
    (dict(k2=-K2), ValueError, "k2 must be a positive finite number"),
    (dict(k2=-K2, rho=np.array([1e300])), ValueError, "k2 must be a positive finite number"),
    (dict(k2=0.0), ValueError, "k2 must be a positive finite number"),
    (dict(k2=math.inf), ValueError, "k2 must be a positive finite number"),
    (dict(k2=-math.inf), ValueError, "k2 must be a positive finite number"),
    (dict(k2=math.nan, cancel_flag=3), ValueError, "k2 must be a positive finite number"),
    (dict(rho=np.array([0.3, 10000.5]), h=np.array([0.4, 0.0]), cancel_flag=3), ValueError,
     "node 1 (rho = 10000.5) lies beyond 1e4 wavelengths of the source"),
    (dict(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
    (dict(form=1.0), TypeError, None),
    (dict(cancel_flag=-1), TypeError, None),
]


@pytest.mark.parametrize("over,exc,text", SIX_BAD)
def test_six_refusals(over, exc, text):
    kw = dict(eps_t=10 - 5j, k2=K2, rho=np.array([0.3]), h=np.array([0.4]))
    kw.update(over)
    with pytest.raises(exc) as e:
        SIX(**kw)
    if text is not None:
        assert str(e.value) == text


def test_six_far_limit_is_ten_thousand_wavelengths():
    """k2 rho up to 2 pi 1e4 is taken (a far node costs ~0.1 s there); the
    limit scales with k2."""
    v = SIX(10 - 2j, K2, np.array([1e4]), np.array([0.0]), rtol=1e-6)
    assert np.all(np.isfinite(v))
    with pytest.raises(ValueError, match="node 0 "):
        SIX(10 - 2j, 2 * K2, np.array([1e4]), np.array([0.0]))


def test_six_accepts_zero_coordinates_and_nan():
    """A NaN or infinite node coordinate is no refusal but a row that is not
    finite, at once; an infinite rho is a node beyond the far limit. An
    infinite permittivity is the perfect conductor, whose remainder is 0."""
    v = SIX(10 - 5j, K2, np.array([-0.0, 0.5, np.nan, 0.3, np.nan]), np.array([0.3, -0.0, 0.2, np.inf, np.nan]),
            rtol=1e-6)
    assert np.all(np.isfinite(v[:2])) and not np.any(np.isfinite(v[2:]))
    with pytest.raises(ValueError) as e:
        SIX(10 - 5j, K2, np.array([0.3, np.inf]), np.array([0.4, 0.4]))
    assert str(e.value) == "node 1 (rho = inf) lies beyond 1e4 wavelengths of the source"
    assert np.array_equal(SIX(complex(math.inf, 0.0), K2, np.array([0.3]), np.array([0.4])), np.zeros((1, 6)))


# Far from the source. Nodes within ten wavelengths keep the bytes the engine
# has always given them (saved before the far-node path was built); beyond,
# both forms must agree with each other and with a path that keeps
# |H^(2)(lam rho)| bounded.

SAVED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "somm_six_saved.npz")


def test_six_bytes_within_ten_wavelengths_as_saved():
    d = np.load(SAVED)
    for i in range(5):
        re, im, rtol, form = d[f"args{i}"]
        v = SIX(complex(re, im), K2, d[f"rho{i}"], d[f"h{i}"], rtol=rtol, form=int(form))
        assert np.array_equal(v, d[f"v{i}"], equal_nan=True), i


FAR_NODES = [(12.0, 0.0), (15.0, 0.0), (20.0, 0.0), (40.0, 0.0), (40.0, 4.0), (80.0, 0.0)]
FAR_GROUNDS = [  # (eps_t, tolerance at rtol 1e-9 relative to the node's largest integral)
    # lossy ground: the tails stop at rtol of the path's own sum, a few rtol of the result
    (10 - 2j, 5e-9),
    # near-perfect ground (sea water): I5 ~ (2/jk1) int lam e Z0 falls off only as
    # the tails descend, and their quiet-panel stop leaves ~50 rtol, as at small
    # rho (2e-8 at (2, 0))
    (80 - 1e4j, 1e-7),
]


def test_six_far_forms_agree():
    """The Bessel form (finite part at height 1/rho, tail split into H^(1) up
    and H^(2) down where e^{-g2 h} cannot end it) and the Hankel form (legs at
    height 2/rho beyond ten wavelengths) share no path beyond the origin."""
    rho = np.array([n[0] for n in FAR_NODES] + [2.0, 300.0])
    h = np.array([n[1] for n in FAR_NODES] + [0.0, 1.0])
    for eps_t, tol in FAR_GROUNDS:
        bes = SIX(eps_t, K2, rho, h, form=1)
        han = SIX(eps_t, K2, rho, h, form=2)
        assert np.array_equal(SIX(eps_t, K2, rho, h), np.where((rho < 2 * h)[:, None], bes, han))
        scale = np.max(np.abs(han), axis=1)
        assert np.all(np.max(np.abs(bes - han), axis=1) <= 2 * tol * scale), np.abs(bes - han).max(1) / scale


@pytest.mark.slow
@pytest.mark.parametrize("eps_t,tol", FAR_GROUNDS)
@pytest.mark.parametrize("rho,h", FAR_NODES)
def test_six_far_nodes_against_low_path(eps_t, tol, rho, h):
    ref = six_integrals_far(eps_t, K2, rho, h)
    for form in (0, 1, 2):
        _assert_six_close(six(eps_t, rho, h, form=form)[0], ref, tol)


def test_six_bessel_form_on_the_ground():
    """h = 0 under the Bessel form: e^{-g2 h} = 1, so only the split tail ends
    (the plain tail ran its 800 panels and stopped 20% off at (2, 0))."""
    for eps_t in (10 - 2j, 4 - 0.01j):
        for rho in (0.7, 2.0):
            ref = six_integrals_quad(eps_t, K2, rho, 0.0, hankel=True)
            _assert_six_close(six(eps_t, rho, 0.0, form=1)[0], ref, 2e-8)


def test_six_small_rtol_far_from_the_source():
    """rtol 1e-12 at ten wavelengths asks more than the 0.2 k2 legs' growth
    (~e^{4 pi}) leaves: the legs go low and the result follows rtol."""
    ref = six_integrals_far(10 - 2j, K2, 10.0, 0.0, epsrel=1e-13)
    _assert_six_close(six(10 - 2j, 10.0, 0.0, rtol=1e-12)[0], ref, 1e-11)


# ---------------------------------------------------------------------------
# Remainder grids

GROUND_Z = 0.3
KP = 2 * math.pi / 1.7


def make_grid(n_tables=6, rng=None, cubic=None, nr=9, nth=7, r1_max=12.0, r_break=2.0, r_near=6.0,
              th_split=0.6):
    """Per-region lattices over their zone and band; tables random or sampled
    from cubic polynomials cubic[g][s](R1, th)."""
    rng = rng or np.random.default_rng(0)
    zones = [(0.0, r_break), (r_break, r_near), (r_near, r1_max)]
    bands = [(0.0, th_split), (th_split, math.pi / 2)]
    r0, dr, th0, dth, tabs = [], [], [], [], []
    for g in range(n_tables):
        (ra, rb), (ta, tb) = zones[min((g % 6) // 2, 2)], bands[g % 2]
        r0.append(ra - 0.1 * (rb - ra))
        dr.append(1.2 * (rb - ra) / (nr - 1))
        th0.append(ta - 0.05)
        dth.append((tb - ta + 0.1) / (nth - 1))
        R = r0[-1] + dr[-1] * np.arange(nr)[:, None]
        T = th0[-1] + dth[-1] * np.arange(nth)[None, :]
        if cubic is None:
            tab = rng.standard_normal((4, nr, nth)) + 1j * rng.standard_normal((4, nr, nth))
        else:
            tab = np.stack([cubic(g, s, R, T) for s in range(4)])
        tabs.append(np.ascontiguousarray(tab, complex))
    return (r1_max, r_break, th_split, r_near, np.array(r0), np.array(dr), np.array(th0), np.array(dth), tabs)


def cubic_family(seed):
    coef = np.random.default_rng(seed).standard_normal((12, 4, 4, 4, 2))

    def f(g, s, R, T):
        c = coef[g, s, ..., 0] + 1j * coef[g, s, ..., 1]
        return sum(c[a, b] * (R / 6.0) ** a * T ** b for a in range(4) for b in range(4))
    return f


def grid_kw(grid):
    r1_max, r_break, th_split, r_near, r0, dr, th0, dth, tabs = grid
    return dict(r1_max=r1_max, r_break=r_break, th_split=th_split, r_near=r_near, reg_r0=r0, reg_dr=dr,
                reg_th0=th0, reg_dth=dth, reg_vals=tabs)


def unit_rows(rng, n):
    t = rng.standard_normal((n, 3))
    return t / np.linalg.norm(t, axis=1)[:, None]


def pair_cloud(rng, M=9, S=8):
    obs = rng.uniform([-4, -4, GROUND_Z - 0.2], [4, 4, GROUND_Z + 5], (M, 3))
    src = rng.uniform([-4, -4, GROUND_Z], [4, 4, GROUND_Z + 5], (S, 3))
    src[0] = [obs[0, 0], obs[0, 1], GROUND_Z + 1.0]        # straight above each other
    src[1] = [30.0, 0.0, GROUND_Z + 2.0]                   # beyond r1_max
    t_src = unit_rows(rng, S)
    t_src[2] = [0.0, 0.0, 1.0]                             # vertical source
    return obs, unit_rows(rng, M), src, t_src


@pytest.mark.parametrize("n_tables", [4, 6, 9, 12])
def test_projection_against_numpy_stencil(n_tables):
    """Random tables: the stencil rule, region choice and frame re-derived in
    NumPy; rounding of a 64-term sum of O(1) values, so 1e-12 of the block."""
    rng = np.random.default_rng(n_tables)
    grid = make_grid(n_tables, rng)
    obs, t_obs, src, t_src = pair_cloud(rng)
    got = PROJ(obs, t_obs, src, t_src, GROUND_Z, KP, **grid_kw(grid))
    ref = proj_block(grid, GROUND_Z, KP, obs, t_obs, src, t_src)
    assert np.max(np.abs(got - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_projection_exact_on_cubic_data():
    """Tables sampled from bicubic surfaces: the four-point Lagrange stencil
    reproduces them anywhere (edge stencils and clamped points included), so
    the block equals the projection of the exact surfaces to rounding."""
    cubic = cubic_family(5)
    grid = make_grid(6, cubic=cubic)
    rng = np.random.default_rng(7)
    obs, t_obs, src, t_src = pair_cloud(rng, 12, 10)
    got = PROJ(obs, t_obs, src, t_src, GROUND_Z, KP, **grid_kw(grid))
    exact = proj_block(grid, GROUND_Z, KP, obs, t_obs, src, t_src,
                       surfaces=lambda g, R, T: np.array([cubic(g, s, R, T) for s in range(4)]))
    assert np.max(np.abs(got - exact)) <= 1e-11 * np.max(np.abs(exact))


def _single(grid, o, to, s, ts, k=KP):
    return PROJ(np.array([o], float), np.array([to], float), np.array([s], float), np.array([ts], float),
                GROUND_Z, k, **grid_kw(grid))[0, 0]


def test_projection_region_ties_and_clamps():
    """R1 = r_break exactly is the near zone, R1 = r_near the middle zone,
    theta = th_split the low band; theta < 0 is looked up at 0; beyond r1_max
    the surfaces are those at r1_max with the pair's own phase and 1/R1."""
    # constant surfaces per region identify the region read
    grid = make_grid(6, cubic=lambda g, s, R, T: np.full(np.broadcast(R, T).shape, (g + 1) * (1 + s)) + 0j,
                     r_break=5.0, r_near=10.0, r1_max=20.0)
    up = [0.0, 0.0, 1.0]

    def region(o, s, th_split=0.6):
        G = make_grid(6, cubic=lambda g, s_, R, T: np.full(np.broadcast(R, T).shape, g + 1.0) + 0j,
                      r_break=5.0, r_near=10.0, r1_max=20.0, th_split=th_split)
        R1 = math.hypot(o[0] - s[0], (o[2] - GROUND_Z) + (s[2] - GROUND_Z))
        # vertical tangents: result = IzV g with g = e^{-jkR1}/R1, IzV = region + 1
        v = _single(G, o, up, s, up)
        return round((v * R1 / np.exp(-1j * KP * R1)).real) - 1

    z = GROUND_Z
    assert region([3.0, 0, z + 2.0], [0, 0, z + 2.0]) == 1          # R1 = 5 = r_break, theta = atan2(4, 3)
    assert region([3.0, 0, z + 2.0], [0, 0, z + 2.0], th_split=math.atan2(4, 3)) == 0   # theta = th_split
    assert region([6.0, 0, z + 4.0], [0, 0, z + 4.0]) == 3          # R1 = 10 = r_near
    assert region([6.0, 0, z + 4.0001], [0, 0, z + 4.0]) == 5
    assert region([6.0, 0, z + 0.0], [0, 0, z + 0.0], th_split=0.0) == 2   # theta = 0 = th_split: low band
    assert region([6.0, 0, z - 0.5], [0, 0, z + 0.1], th_split=0.0) == 2   # theta < 0 clamps to 0
    assert region([0.0, 0, z + 3.0], [0, 0, z + 4.0], th_split=math.pi / 2) == 2  # straight up: theta = pi/2
    # beyond r1_max: same surfaces as at r1_max, own phase and distance
    far = [40.0, 0.0, z + 1.0]
    v = _single(grid, far, up, [0, 0, z + 1.0], up)
    R1 = math.hypot(40.0, 2.0)
    assert abs(v - 5 * 2 * np.exp(-1j * KP * R1) / R1) < 1e-15


def test_projection_four_tables_have_no_far_zone():
    """With four tables every R1 beyond r_break is the middle zone, whatever
    r_near says; tables 4 and 5 of a six-table grid are then never read."""
    rng = np.random.default_rng(11)
    g6 = make_grid(6, rng)
    g4 = g6[:8] + (g6[8][:4],)
    obs, t_obs, src, t_src = pair_cloud(rng)
    kw4 = grid_kw(g4)
    kw4.update(reg_r0=g6[4][:4], reg_dr=g6[5][:4], reg_th0=g6[6][:4], reg_dth=g6[7][:4])
    a = PROJ(obs, t_obs, src, t_src, GROUND_Z, KP, **kw4)
    kw6 = dict(grid_kw(g6), r_near=g6[0])                     # r_near = r1_max: no far zone either
    assert np.array_equal(a, PROJ(obs, t_obs, src, t_src, GROUND_Z, KP, **kw6))


def test_projection_vertical_alignment_uses_source_direction():
    """rho <= 1e-12 r1_max: the horizontal direction is the source's own; with
    a vertical source (th = 0) only IrhoV and IzV remain."""
    rng = np.random.default_rng(2)
    grid = make_grid(6, rng)
    o, s = [1.0, 2.0, GROUND_Z + 3.0], [1.0, 2.0 + 1e-12, GROUND_Z + 1.0]
    to = [0.3, -0.4, np.sqrt(0.75)]
    for ts in ([0.6, 0.0, 0.8], [0.0, 0.0, 1.0]):
        got = _single(grid, o, to, s, ts)
        ref = proj_block(grid, GROUND_Z, KP, [o], [to], [s], [ts])[0, 0]
        assert abs(got - ref) <= 1e-13 * abs(ref)
    # vertical source: IrhoV along the source's default direction (1, 0)
    R1 = 4.0
    surf = lookup(grid[8][3], grid[4][3], grid[5][3], grid[6][3], grid[7][3], R1, math.pi / 2)  # middle zone, high band
    g = np.exp(-1j * KP * R1) / R1
    want = g * (to[0] * surf[0] + to[2] * surf[1])
    assert abs(_single(grid, o, to, [1.0, 2.0, GROUND_Z + 1.0], [0, 0, 1.0]) - want) < 1e-13 * abs(want)


def test_projection_nan_point_gives_nan_entries():
    """A NaN coordinate falls through every region test into the far zone; a
    four-table grid has none, so the entry must be NaN, never a read of a
    missing table. Other entries are unaffected."""
    rng = np.random.default_rng(4)
    for n_tables in (4, 6):
        grid = make_grid(n_tables, rng)
        obs, t_obs, src, t_src = pair_cloud(rng, 3, 3)
        obs[1, 2] = np.nan
        got = PROJ(obs, t_obs, src, t_src, GROUND_Z, KP, **grid_kw(grid))
        assert np.all(np.isnan(got[1])) and np.all(np.isfinite(got[[0, 2]]))
    bad = make_grid(6, rng)
    dr = bad[5].copy()
    dr[:] = 0.0                                               # zero steps: fr infinite or NaN
    kw = dict(grid_kw(bad), reg_dr=dr)
    got = PROJ(obs[[0]], t_obs[[0]], src, t_src, GROUND_Z, KP, **kw)
    assert got.shape == (1, 3) and not np.any(np.isfinite(got))


def test_projection_empty_blocks():
    grid = make_grid(6)
    e = np.zeros((0, 3))
    one = np.array([[0.0, 0.0, 1.0]])
    assert PROJ(e, e, one, one, GROUND_Z, KP, **grid_kw(grid)).shape == (0, 1)
    assert PROJ(one, one, e, e, GROUND_Z, KP, **grid_kw(grid)).shape == (1, 0)


def _proj_base():
    grid = make_grid(6)
    a = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 2.0]])
    return dict(obs=a, t_obs=a, src=a, t_src=a, ground_z=GROUND_Z, k=KP, **grid_kw(grid))


def _with_regs(n):
    g = make_grid(n)
    return grid_kw(g)


PROJ_BAD = [  # in check order: each case also breaks every later check
    (dict(obs=np.zeros(3), t_obs=np.zeros((2, 2)), reg_vals=[]), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    (dict(obs=np.zeros((2, 2)), t_obs=np.zeros((3, 3)), reg_vals=[]), RuntimeError,
     "obs/src/tangent arrays must have shape (*, 3)"),
    (dict(t_src=np.zeros((3, 3)), reg_dth=np.zeros((6, 1)), reg_vals=[]), RuntimeError,
     "points and tangents must have matching length"),
    (dict(reg_dth=np.zeros((6, 1)), reg_r0=np.zeros((6, 1)), reg_vals=[]), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    (dict(reg_vals=[np.zeros((4, 5, 5))] * 5), RuntimeError, "expected 4, 6, 9 or 12 region value tables"),
    (dict(reg_vals=[np.zeros((4, 5, 5))] * 13), RuntimeError, "expected 4, 6, 9 or 12 region value tables"),
    (dict(reg_vals=[np.zeros((4, 5, 5))] * 5 + [np.zeros((4, 25))], reg_r0=np.zeros(2)), ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    (dict(reg_vals=[np.zeros((4, 5, 5))] * 5 + [np.zeros((3, 5, 5))], reg_r0=np.zeros(2)), RuntimeError,
     "region values must have shape (4, n_r, n_th)"),
    (dict(reg_r0=np.zeros(5), reg_vals=[np.zeros((4, 3, 5))] * 6), RuntimeError,
     "reg_r0, reg_dr, reg_th0 and reg_dth must have an entry for every region table"),
    (dict(reg_dth=np.zeros(4)), RuntimeError,
     "reg_r0, reg_dr, reg_th0 and reg_dth must have an entry for every region table"),
    (dict(reg_vals=[np.zeros((4, 5, 5))] * 5 + [np.zeros((4, 5, 3))], cancel_flag=3), RuntimeError,
     "region values need n_r >= 4 and n_th >= 4 for the 4x4 stencil"),
    (dict(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
    (dict(cancel_flag=-1), TypeError, None),
    (dict(reg_vals=[np.zeros((4, 5, 5), str)] * 6), TypeError, None),
]


@pytest.mark.parametrize("over,exc,text", PROJ_BAD)
def test_projection_refusals(over, exc, text):
    kw = _proj_base()
    kw.update(over)
    with pytest.raises(exc) as e:
        PROJ(**kw)
    if text is not None:
        assert str(e.value) == text


# A zone limit or lattice entry that is not finite sends a pair to another
# region (a NaN r_break turned -0.19+0.34j into -13.8+24.6j) or every query to
# a table's first node (an infinite step): each a finite value of the wrong
# place. Refused after the grid's own checks and before cancel_flag.
GRID_NONFINITE = [("r1_max", math.nan), ("r1_max", math.inf), ("r_break", math.nan), ("r_break", -math.inf),
                  ("th_split", math.nan), ("th_split", math.inf), ("r_near", math.nan), ("r_near", -math.inf),
                  ("reg_r0", math.nan), ("reg_dr", math.inf), ("reg_th0", -math.inf), ("reg_dth", math.nan)]


@pytest.mark.parametrize("entry", ["proj", "Q"])
@pytest.mark.parametrize("name,value", GRID_NONFINITE)
def test_grid_limits_and_lattices_must_be_finite(entry, name, value):
    kw, run = (_proj_base(), PROJ) if entry == "proj" else (_q_base(), QBLK)
    if name.startswith("reg_"):
        bad = kw[name].copy()
        bad[5] = value
        text = name + " holds a value that is not finite"
    else:
        bad, text = value, name + " must be finite"
    kw.update({name: bad, "cancel_flag": 3})
    with pytest.raises(ValueError) as e:
        run(**kw)
    assert str(e.value) == text
    with pytest.raises(RuntimeError) as e:
        run(**dict(kw, reg_vals=kw["reg_vals"][:5]))
    assert str(e.value) == "expected 4, 6, 9 or 12 region value tables"


def test_grid_entries_never_read_are_not_examined():
    """Four tables have no far zone, so r_near is never read; lattice entries
    past the last table are never read either."""
    kw = _proj_base()
    kw.update(grid_kw(make_grid(4)))
    ref = PROJ(**kw)
    assert np.array_equal(PROJ(**dict(kw, r_near=math.nan)), ref)
    assert np.array_equal(PROJ(**dict(kw, reg_dr=np.append(kw["reg_dr"], math.inf))), ref)


def test_projection_takes_tuples_and_real_tables():
    kw = _proj_base()
    ref = PROJ(**kw)
    real = [t.real.copy() for t in kw["reg_vals"]]
    assert np.array_equal(PROJ(**dict(kw, reg_vals=tuple(kw["reg_vals"]))), ref)
    assert np.array_equal(PROJ(**dict(kw, reg_vals=real)),
                          PROJ(**dict(kw, reg_vals=[t.astype(complex) for t in real])))


# ---------------------------------------------------------------------------
# Fused B-spline remainder block


def make_block(D=2, q=3, n_seg_I=7, n_seg_J=6, seed=0, overlap=False):
    """Two wires above the ground with D+1-wing bases (the outermost bases keep
    a wing off the wire: loc -1 for I, which the block skips)."""
    rng = np.random.default_rng(seed)
    d1 = D + 1

    def wire(start, direction, n):
        d = np.asarray(direction, float) / np.linalg.norm(direction)
        ends = np.asarray(start) + 0.35 * np.arange(n + 1)[:, None] * d
        t = (np.arange(q) + 0.5) / q
        nodes = ends[:-1, None, :] + (ends[1:] - ends[:-1])[:, None, :] * t[None, :, None]
        return nodes, np.repeat(d[None], n, 0)

    oN, oT = wire((0.0, 0.0, GROUND_Z + 0.5), (1.0, 0.4, 0.3), n_seg_I)
    sN, sT = (oN, oT) if overlap else wire((0.5, 1.2, GROUND_Z + 0.2), (-0.3, 1.0, 0.8), n_seg_J)
    nsJ = len(sN)
    nI, nJ = n_seg_I - D + 2, nsJ - D
    loc_I = np.arange(nI)[:, None] - 1 + np.arange(d1)[None, :]
    loc_I[loc_I >= n_seg_I] = -1
    loc_J = np.arange(nJ)[:, None] + np.arange(d1)[None, :]
    return dict(obs_nodes=oN, obs_tang=oT, W_obs=rng.uniform(0.1, 1.0, (d1, n_seg_I, q)), src_nodes=sN,
                src_tang=sT, W_src=rng.uniform(0.1, 1.0, (d1, nsJ, q)), loc_I=loc_I,
                pI=rng.standard_normal((nI, d1, d1)), loc_J=loc_J, pJ=rng.standard_normal((nJ, d1, d1)),
                ground_z=GROUND_Z, k=KP)


def q_reference(case, grid):
    """Projected node field from the plain batch, moments by einsum, then the
    wing-pair contraction with out-of-range observer wings skipped."""
    oN, sN = case["obs_nodes"], case["src_nodes"]
    nsI, q, _ = oN.shape
    nsJ = sN.shape[0]
    F = PROJ(oN.reshape(-1, 3), np.repeat(case["obs_tang"], q, 0), sN.reshape(-1, 3),
             np.repeat(case["src_tang"], q, 0), case["ground_z"], case["k"], **grid_kw(grid))
    F = F.reshape(nsI, q, nsJ, q)
    J = np.einsum("pik,PjR,ikjR->pPij", case["W_obs"], case["W_src"], F)
    loc_I, loc_J = case["loc_I"], case["loc_J"]
    valid = (loc_I >= 0) & (loc_I < nsI)
    Jm = J[:, :, np.where(valid, loc_I, 0)][:, :, :, :, loc_J]            # p P m a n b
    return np.einsum("map,nbP,pPmanb,ma->mn", case["pI"], case["pJ"], Jm, valid)


@pytest.mark.parametrize("D,q", [(0, 2), (1, 3), (3, 4)])
def test_fused_block_against_einsum(D, q):
    """Same projected values, sums regrouped: 1e-12 of the block."""
    grid = make_grid(6, np.random.default_rng(D))
    case = make_block(D=D, q=q, seed=D)
    got = QBLK(**case, **grid_kw(grid))
    ref = q_reference(case, grid)
    assert got.shape == ref.shape
    assert np.max(np.abs(got - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_fused_block_wing_order_is_free():
    """Wings listed in any order (with their polynomial rows) give the same
    block up to the order of the sums, whatever the band size."""
    grid = make_grid(6, np.random.default_rng(6))
    case = make_block(D=2, q=3, seed=6)
    ref = q_reference(case, grid)
    perm = np.array([2, 0, 1])
    shuffled = dict(case, loc_I=case["loc_I"][:, perm], pI=case["pI"][:, perm], loc_J=case["loc_J"][:, perm[::-1]],
                    pJ=case["pJ"][:, perm[::-1]])
    for budget in (0, 1):
        got = QBLK(**shuffled, **grid_kw(grid), max_jf_bytes=budget)
        assert np.max(np.abs(got - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_fused_block_band_budget_bitwise():
    """Bands of one, two and all observer segments give the same bits when
    every loc_I row lists its segments in ascending order (its -1 wing is
    never in a band)."""
    grid = make_grid(6, np.random.default_rng(1))
    case = make_block(D=2, q=3, overlap=True)
    full = QBLK(**case, **grid_kw(grid))
    row = 3 * 3 * case["src_nodes"].shape[0] * 16
    for budget in (1, row, 2 * row + 5, 3 * row, 10 ** 12):
        assert np.array_equal(QBLK(**case, **grid_kw(grid), max_jf_bytes=budget), full)


def test_fused_block_degenerate_sizes():
    grid = make_grid(6)
    case = make_block(D=1, q=2)
    for key, n in (("loc_I", "pI"), ("loc_J", "pJ")):
        c = dict(case, **{key: case[key][:0], n: case[n][:0]})
        out = QBLK(**c, **grid_kw(grid))
        assert out.size == 0
    c = dict(case, obs_nodes=case["obs_nodes"][:0], obs_tang=case["obs_tang"][:0], W_obs=case["W_obs"][:, :0])
    out = QBLK(**c, **grid_kw(grid))
    assert out.shape == (len(case["loc_I"]), len(case["loc_J"])) and not np.any(out)


# A model far from the origin in the ground plane: the projections read the
# horizontal geometry as differences of the points they are given, exact far
# out as near, so a model moved by s along x or y gives the block of the same
# model taken back (its coordinates as rounded out there) bit for bit. Heights
# are read against ground_z: not moved.
@pytest.mark.parametrize("axis,s", [(0, 1e150), (1, -1e300), (0, -3e5)])
def test_projections_far_along_the_ground(axis, s):
    grid = make_grid(6, np.random.default_rng(3))
    obs, t_obs, src, t_src = pair_cloud(np.random.default_rng(4))
    (om, ob), (sm, sb) = moved_and_back(obs, axis, s), moved_and_back(src, axis, s)
    assert np.array_equal(PROJ(om, t_obs, sm, t_src, GROUND_Z, KP, **grid_kw(grid)),
                          PROJ(ob, t_obs, sb, t_src, GROUND_Z, KP, **grid_kw(grid)))
    case = make_block(D=2, q=3)
    (om, ob), (sm, sb) = moved_and_back(case["obs_nodes"], axis, s), moved_and_back(case["src_nodes"], axis, s)
    assert np.array_equal(QBLK(**dict(case, obs_nodes=om, src_nodes=sm), **grid_kw(grid)),
                          QBLK(**dict(case, obs_nodes=ob, src_nodes=sb), **grid_kw(grid)))


def _q_base():
    return dict(make_block(D=1, q=2, n_seg_I=3, n_seg_J=3), **grid_kw(make_grid(6)))


def _q_bad(**over):
    kw = _q_base()
    for k, v in over.items():
        kw[k] = v(kw) if callable(v) else v
    return kw


Q_BAD = [  # in check order: each case also breaks a later check
    (dict(obs_nodes=np.zeros((3, 2)), loc_J=np.zeros(2, int)), ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    (dict(pJ=np.zeros((2, 2)), loc_J=np.zeros(2, int)), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    (dict(src_nodes=lambda kw: kw["src_nodes"][:, :1], W_obs=np.zeros((2, 1, 1))), RuntimeError,
     "obs/src nodes must be (n_seg, q, 3), same q"),
    (dict(W_src=np.zeros((3, 3, 2)), pI=np.zeros((1, 3, 3))), RuntimeError,
     "W_obs/W_src inconsistent with nodes/degree"),
    (dict(pI=lambda kw: kw["pI"][:, :, :1], reg_vals=[]), RuntimeError, "loc/polys inconsistent with degree"),
    (dict(reg_vals=[np.zeros((4, 5, 5))] * 5, obs_tang=np.zeros((2, 3))), RuntimeError,
     "expected 4, 6, 9 or 12 region value tables"),
    (dict(reg_vals=[np.zeros((4, 2, 5))] * 6, obs_tang=np.zeros((2, 3))), RuntimeError,
     "region values need n_r >= 4 and n_th >= 4 for the 4x4 stencil"),
    (dict(obs_tang=np.zeros((2, 3)), pJ=np.zeros((1, 2, 2))), RuntimeError,
     "obs_tang/src_tang must be (n_seg, 3) like the nodes"),
    (dict(src_tang=np.zeros((3, 2))), RuntimeError, "obs_tang/src_tang must be (n_seg, 3) like the nodes"),
    (dict(pJ=np.zeros((1, 2, 2)), loc_J=np.full((2, 2), 3)), RuntimeError,
     "pI/pJ must have a row per basis function of loc_I/loc_J"),
    (dict(loc_J=np.full((2, 2), 3), cancel_flag=3), IndexError,
     "loc_J holds a segment index outside [0, 3)"),
    (dict(loc_J=np.full((2, 2), -1)), IndexError, "loc_J holds a segment index outside [0, 3)"),
    (dict(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
    (dict(max_jf_bytes=-1), TypeError, None),
]


@pytest.mark.parametrize("over,exc,text", Q_BAD)
def test_fused_block_refusals(over, exc, text):
    with pytest.raises(exc) as e:
        QBLK(**_q_bad(**over))
    if text is not None:
        assert str(e.value) == text


def test_fused_block_observer_wing_out_of_range_is_harmless():
    kw = _q_base()
    ref = QBLK(**kw)
    far = kw["loc_I"].copy()
    far[0, 0] = 10 ** 12
    skipped = kw["loc_I"].copy()
    skipped[0, 0] = -5
    assert np.array_equal(QBLK(**dict(kw, loc_I=far)), QBLK(**dict(kw, loc_I=skipped)))
    assert np.array_equal(QBLK(**dict(kw, loc_I=far))[1:], ref[1:])


# ---------------------------------------------------------------------------
# Binding table, cancellation and threads


def test_binding_rows_in_order_with_docstrings():
    names = list(vars(acc))
    rows = ["somm_six_integrals_batch", "remainder_field_proj_batch", "sommerfeld_remainder_bspline_Q"]
    assert [names.index(n) for n in rows] == sorted(names.index(n) for n in rows)
    assert SIX.__doc__.rstrip().endswith(
        "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across nodes. form: 0 auto, "
        "1 Bessel, 2 Hankel. Returns (n, 6) complex in _six_integrals order.")
    assert ("\n\nFused Sommerfeld smooth-remainder assembly: interpolate the four grid surfaces (4x4 Lagrange) and "
            "project t_m.F(r_m,r_n).t_n per (observer, source) pair; OpenMP over observer rows. Returns (M, S) "
            "complex.") in PROJ.__doc__
    assert QBLK.__doc__.rstrip().endswith("the banding is exact and order-preserving, not an approximation.")
    assert QBLK.__doc__.splitlines()[0].split(", ")[-1].startswith("max_jf_bytes")


def test_cancellation_of_the_three_entries(cancel_word):
    cancel_word.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="accelerator solve aborted"):
        six(10 - 5j, [0.3, 0.5], [0.4, 0.1], cancel_flag=cancel_word.addr)
    with pytest.raises(acc.AcceleratorAborted):
        PROJ(**dict(_proj_base(), cancel_flag=cancel_word.addr))
    with pytest.raises(acc.AcceleratorAborted):
        QBLK(**dict(_q_base(), cancel_flag=cancel_word.addr))
    cancel_word.set(0)
    assert QBLK(**dict(_q_base(), cancel_flag=cancel_word.addr)).shape == (4, 2)


_THREAD_SETUP = """
import math
rng = np.random.default_rng(0)
def pts(n, z0):
    p = rng.uniform(-3, 3, (n, 3)); p[:, 2] = z0 + rng.uniform(0, 4, n); return p
def tan(n):
    t = rng.standard_normal((n, 3)); return t / np.sqrt((t * t).sum(1))[:, None]
nr, nt = 8, 8
tabs = [rng.standard_normal((4, nr, nt)) + 1j * rng.standard_normal((4, nr, nt)) for _ in range(6)]
grid = dict(r1_max=12.0, r_break=2.0, th_split=0.6, r_near=6.0, reg_r0=np.zeros(6), reg_dr=np.full(6, 1.8),
            reg_th0=np.zeros(6), reg_dth=np.full(6, 0.25), reg_vals=tabs)
"""


def test_same_bytes_for_threads():
    assert_same_bytes_for_threads("""
rho = np.linspace(0.0, 3.0, 24); h = np.linspace(0.05, 1.0, 24)[::-1].copy()
result = acc.somm_six_integrals_batch(10 - 5j, 2 * np.pi, rho, h, rtol=1e-7)
""")
    assert_same_bytes_for_threads(_THREAD_SETUP + """
result = acc.remainder_field_proj_batch(pts(300, 0.3), tan(300), pts(200, 0.3), tan(200), 0.3, 3.0, **grid)
""")
    assert_same_bytes_for_threads(_THREAD_SETUP + """
nsI, nsJ, q, d1 = 40, 30, 4, 3
oN = pts(nsI * q, 0.3).reshape(nsI, q, 3); sN = pts(nsJ * q, 0.3).reshape(nsJ, q, 3)
loc_I = np.clip(np.arange(nsI)[:, None] + np.arange(d1), 0, nsI - 1)
loc_J = np.clip(np.arange(nsJ)[:, None] + np.arange(d1), 0, nsJ - 1)
result = acc.sommerfeld_remainder_bspline_Q(oN, tan(nsI), rng.uniform(0, 1, (d1, nsI, q)), sN, tan(nsJ),
    rng.uniform(0, 1, (d1, nsJ, q)), loc_I, rng.standard_normal((nsI, d1, d1)), loc_J,
    rng.standard_normal((nsJ, d1, d1)), 0.3, 3.0, max_jf_bytes=5 * d1 * d1 * nsJ * 16, **grid)
""")
