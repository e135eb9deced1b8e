"""Razor-blade formulation: the segment-moment fill (M0, M1) and the T1 assembly,
plain and with the ground image's A-term window."""
import math
import os

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads, moved_and_back
from reference.razor import (fresnel_window_mp, image_window, moments_exact_mp, moments_numpy, moments_rule_mp,
                             t1_numpy, t1_weighted_numpy)

TESTS = os.path.dirname(os.path.abspath(__file__))
RANK = "array has incorrect number of dimensions: {}; expected {}"
FILLS = {"real": acc.razor_seg_moments, "cplx": acc.razor_seg_moments_cplx}
K0 = 2 * math.pi / 1.3
NO_GROUP = np.zeros(0, dtype=np.int64)


def leggauss(n):
    return np.polynomial.legendre.leggauss(n) if n else (np.zeros(0), np.zeros(0))


def wire_segments(n_seg, start=(0.0, 0.0, 0.3), direction=(0.3, -0.2, 1.0), seg_len=0.05, radius=1e-3):
    """n_seg consecutive segments of one straight wire."""
    t = np.asarray(direction, float)
    t /= np.linalg.norm(t)
    p0 = np.asarray(start, float) + np.arange(n_seg)[:, None] * seg_len * t
    return dict(seg_p0=p0, seg_t=np.repeat(t[None], n_seg, 0), seg_h=np.full(n_seg, seg_len),
                a=np.full(n_seg, radius))


def bent_segments(n_seg, seed=0):
    """Segments of a random polyline, lengths and radii varying."""
    rng = np.random.default_rng(seed)
    t = rng.standard_normal((n_seg, 3))
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    h = rng.uniform(0.02, 0.08, n_seg)
    p0 = np.cumsum(np.vstack([np.zeros(3), (t * h[:, None])[:-1]]), axis=0)
    return dict(seg_p0=p0, seg_t=t, seg_h=h, a=rng.uniform(5e-4, 3e-3, n_seg))


def fill(kind, obs, segs, n_qp, k, need_m1=True, group_i=NO_GROUP, group_j=NO_GROUP, a_ek=None, **kw):
    xg, wg = leggauss(n_qp)
    a_ek = np.zeros(0) if a_ek is None else a_ek
    return FILLS[kind](obs=obs, xg=xg, wg=wg, k=k, need_m1=need_m1, group_i=group_i, group_j=group_j, a_ek=a_ek,
                       **segs, **kw)


def pair_args(segs, s):
    return segs["seg_p0"][s], segs["seg_t"][s], segs["seg_h"][s], segs["a"][s]


# Observers against one segment from (0, 0, 0) to (0, 0, 0.1), a = 1e-3: on its line
# (inside, at and beyond both ends) and off it (near, far, level with an end).
ONE_SEG = dict(seg_p0=np.zeros((1, 3)), seg_t=np.array([[0.0, 0.0, 1.0]]), seg_h=np.array([0.1]),
               a=np.array([1e-3]))
ON_LINE = np.array([[0, 0, 0.03], [0, 0, 0.0], [0, 0, 0.1], [0, 0, -0.07], [0, 0, 0.45], [0, 0, -3.0]])
OFF_LINE = np.array([[0.002, 0.001, 0.05], [0.05, 0.0, 0.1], [0.4, -0.3, 0.2], [3.0, 1.0, -2.0],
                     [0.0, 0.01, -0.02]])


# ---------------------------------------------------------------------------
# Moments: values


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["real", "cplx"])
@pytest.mark.parametrize("a_ek", [None, 1e-3, 2.5e-3])
def test_static_moments_against_mpmath(kind, a_ek):
    """No quadrature points: the closed forms alone, exact integrals of F_static/R.
    The cancellation-free forms keep ~1e-14 relative on and off the line; 1e-12
    leaves room for the EK terms' plain differences. M1 = u_r M0 + (r1 - r0) is a
    sum of two terms of size |u_r M0| that nearly cancel far along the line, so its
    error is measured against that size."""
    obs = np.vstack([ON_LINE, OFF_LINE])
    grp = {} if a_ek is None else dict(group_i=np.zeros(len(obs), int), group_j=np.zeros(1, int),
                                       a_ek=np.array([a_ek]))
    M0, M1 = fill(kind, obs, ONE_SEG, 0, 1.5 if kind == "real" else 1.5 - 0.3j, **grp)
    assert not np.any(M0.imag) and not np.any(M1.imag)
    for p in range(len(obs)):
        m0, m1 = moments_exact_mp(obs[p], *pair_args(ONE_SEG, 0), 0.0, a_ek)
        assert abs(M0[p, 0] - m0) <= 1e-12 * abs(m0), (p, M0[p, 0], m0)
        u_r = obs[p] @ ONE_SEG["seg_t"][0]
        assert abs(M1[p, 0] - m1) <= 1e-12 * (abs(m1) + abs(u_r * m0)), (p, M1[p, 0], m1)


@pytest.mark.slow
@pytest.mark.parametrize("kind,k", [("real", K0), ("real", 40.0), ("cplx", K0 - 0.4j), ("cplx", 30 - 12j),
                                    ("cplx", 0.8 + 0.0j)])
@pytest.mark.parametrize("ek", [False, True])
def test_full_moments_against_mpmath(kind, k, ek):
    """Full moments: against the same split in 30 digits (statics exact, the Gauss
    rule on the remainder) to 1e-12 of the moment's size (the rule's own sum of
    rounded terms), and against adaptive quadrature of the whole kernel to the
    rule's truncation error. The remainder (e^{-jkR} - 1)/R ~ -jk - k^2 R/2 has a
    kink where R does, at the foot of the perpendicular: on the segment the rule
    converges slowly (1e-3 at 12 nodes), near it moderately (1e-5 within 0.3 h),
    and off it to rounding (1e-10)."""
    segs = bent_segments(4, seed=3)
    obs = np.vstack([segs["seg_p0"][1] + 0.3 * segs["seg_h"][1] * segs["seg_t"][1],  # on segment 1
                     segs["seg_p0"][2] + [0.004, -0.002, 0.001], [0.2, 0.1, -0.15]])
    grp = {} if not ek else dict(group_i=np.array([0, 0, 1]), group_j=np.array([0, 0, 1, 1]),
                                 a_ek=np.full(4, 1.2e-3))
    n_qp = 12
    M0, M1 = fill(kind, obs, segs, n_qp, k, **grp)
    xg, wg = leggauss(n_qp)
    for p in range(len(obs)):
        for s in range(4):
            a_ek = 1.2e-3 if ek and grp["group_i"][p] == grp["group_j"][s] else None
            r0, r1 = moments_rule_mp(obs[p], *pair_args(segs, s), xg, wg, k, a_ek)
            assert abs(M0[p, s] - r0) <= 1e-12 * abs(r0), (p, s)
            assert abs(M1[p, s] - r1) <= 1e-12 * abs(r1), (p, s)
            e0, e1 = moments_exact_mp(obs[p], *pair_args(segs, s), k, a_ek)
            p0, t, h, _ = pair_args(segs, s)
            d = obs[p] - p0
            dist = np.linalg.norm(d - np.clip(d @ t, 0.0, h) * t)
            tol = 1e-3 if dist < 1e-3 * h else 1e-5 if dist < 0.3 * h else 1e-10
            assert abs(M0[p, s] - e0) <= tol * abs(e0), (p, s)
            assert abs(M1[p, s] - e1) <= tol * abs(e1), (p, s)


@pytest.mark.parametrize("kind,k", [("real", K0), ("cplx", K0 - 0.7j)])
@pytest.mark.parametrize("n_qp", [3, 5, 8])
def test_fill_against_numpy(kind, k, n_qp):
    """A mid-size fill (three segment tiles, a partial observer tile, scalar-only
    and vector-plus-tail node groups, mixed EK labels) against the array path.
    The direct asinh difference of the array path loses up to ~1e-11 of the moment
    for far observers; 1e-10 of the block's largest moment covers it."""
    segs = bent_segments(300, seed=1)
    rng = np.random.default_rng(2)
    obs = segs["seg_p0"][rng.integers(0, 300, 45)] + rng.normal(0, 0.01, (45, 3))
    grp = dict(group_i=rng.integers(-1, 3, 45), group_j=rng.integers(-1, 3, 300), a_ek=rng.uniform(1e-3, 3e-3, 300))
    M0, M1 = fill(kind, obs, segs, n_qp, k, **grp)
    R0, R1 = moments_numpy(obs, **segs, xg=leggauss(n_qp)[0], wg=leggauss(n_qp)[1], k=k, **grp)
    assert np.max(np.abs(M0 - R0)) <= 1e-10 * np.max(np.abs(R0))
    assert np.max(np.abs(M1 - R1)) <= 1e-10 * np.max(np.abs(R1))
    # The reduced kernel everywhere.
    M0, M1 = fill(kind, obs, segs, n_qp, k)
    R0, R1 = moments_numpy(obs, **segs, xg=leggauss(n_qp)[0], wg=leggauss(n_qp)[1], k=k)
    assert np.max(np.abs(M0 - R0)) <= 1e-10 * np.max(np.abs(R0))
    assert np.max(np.abs(M1 - R1)) <= 1e-10 * np.max(np.abs(R1))


def test_small_k_keeps_the_remainder():
    """At kR ~ 1e-9 the remainder is ~1e-9 of the statics: formed without
    cancellation it keeps full relative precision, where e^{-jkR} - 1 taken
    directly would lose half the digits."""
    segs = bent_segments(5, seed=4)
    obs = np.array([[0.05, 0.02, 0.01], [0.3, 0.2, 0.1]])
    k = 1e-8
    for kind, kk in (("real", k), ("cplx", k - 3e-9j)):
        M0, M1 = fill(kind, obs, segs, 6, kk)
        S0, S1 = fill(kind, obs, segs, 0, kk)
        xg, wg = leggauss(6)
        for p in range(2):
            for s in range(5):
                r0, r1 = moments_rule_mp(obs[p], *pair_args(segs, s), xg, wg, kk)
                # The imaginary part is the remainder alone (about -k h / 4 pi).
                assert abs(M0[p, s].imag - r0.imag) <= 1e-13 * abs(r0.imag)
                assert abs(M1[p, s].imag - r1.imag) <= 1e-13 * abs(r1.imag)
                assert abs((M0[p, s] - S0[p, s]).real - (r0.real - S0[p, s].real)) <= 1e-15 * abs(r0)


def test_complex_entry_with_real_k_matches_real_entry():
    segs = bent_segments(20, seed=5)
    obs = np.random.default_rng(6).normal(0, 0.2, (11, 3))
    grp = dict(group_i=np.arange(11) % 2, group_j=np.arange(20) % 3, a_ek=np.full(20, 2e-3))
    for g in ({}, grp):
        A = fill("real", obs, segs, 7, K0, **g)
        B = fill("cplx", obs, segs, 7, complex(K0, 0.0), **g)
        for x, y in zip(A, B):
            np.testing.assert_allclose(y, x, rtol=1e-14, atol=1e-15 * np.max(np.abs(x)))
    # Im k < 0 damps every remainder term: statics unchanged, the moment pulled towards them.
    M0, _ = fill("cplx", obs, segs, 7, K0 - 2j)
    S0, _ = fill("cplx", obs, segs, 0, K0 - 2j)
    R0, _ = fill("real", obs, segs, 7, K0)
    assert np.all(np.abs(M0 - S0) < np.abs(R0 - S0))


@pytest.mark.parametrize("k", [K0 - 0.4j, 30 - 12j, 1e-8 - 3e-9j, complex(K0, 0.0), 0.5 - 40j])
def test_expm1_neg_jkR_four_wide(hooks, k):
    """The complex fill's 4-wide e^{-jkR} - 1 against the scalar function and
    against mpmath. Both parts are sums of terms of either sign, so the bound is
    a few units in the last place of the larger term: (e^a - 1) cos y and
    cos y - 1 for the real part, e^a sin y for the imaginary part."""
    import mpmath
    R = np.concatenate([[0.0], np.logspace(-10, 2, 98), [1e-300, 7.0, 0.3]])  # 102 = 25 groups + 2
    sre, sim, vre, vim = hooks.expm1_neg_jkR(k.real, k.imag, R)
    a, y = k.imag * R, k.real * R
    scale_re = np.abs(np.expm1(a) * np.cos(y)) + np.abs(2 * np.sin(y / 2) ** 2)
    scale_im = np.abs(np.exp(a) * np.sin(y))
    eps = np.finfo(float).eps
    # The vector functions are within a few ulp of the scalar ones.
    assert np.all(np.abs(vre - sre) <= 4 * eps * scale_re)
    assert np.all(np.abs(vim - sim) <= 4 * eps * scale_im)
    assert np.array_equal(vre[-2:], sre[-2:]) and np.array_equal(vim[-2:], sim[-2:])  # scalar tail
    assert vre[0] == 0.0 and vim[0] == 0.0 and math.copysign(1.0, vim[0]) == -1.0  # R = 0: (0, -0)
    with mpmath.workdps(40):
        for i in range(0, len(R), 3):
            # From the rounded a = Im(k) R and y = Re(k) R the function starts from.
            ex = mpmath.expm1(mpmath.mpc(a[i], -y[i]))
            assert abs(vre[i] - float(ex.real)) <= 8 * eps * scale_re[i]
            assert abs(vim[i] - float(ex.imag)) <= 8 * eps * scale_im[i]


@pytest.mark.parametrize("kind", ["real", "cplx"])
def test_switches_and_edge_shapes(kind):
    segs = bent_segments(129, seed=7)
    obs = np.random.default_rng(8).normal(0, 0.3, (9, 3))
    k = 3.0 if kind == "real" else 3.0 - 0.5j
    M0, M1 = fill(kind, obs, segs, 4, k)
    assert M0.shape == M1.shape == (9, 129) and M0.dtype == M1.dtype == np.complex128
    # need_m1 false: an empty (0, 0) M1, M0 the same bits.
    N0, N1 = fill(kind, obs, segs, 4, k, need_m1=False)
    assert N1.shape == (0, 0) and np.array_equal(N0, M0)
    # An empty label table switches the EK off whatever a_ek holds; labels -1 never extend.
    for gi, gj in ((NO_GROUP, np.zeros(3, int)), (np.zeros(9, int), NO_GROUP)):
        A = fill(kind, obs, segs, 4, k, group_i=gi, group_j=gj, a_ek=np.full((2, 2), np.nan))
        assert np.array_equal(A[0], M0) and np.array_equal(A[1], M1)
    A = fill(kind, obs, segs, 4, k, group_i=np.full(9, -1), group_j=np.full(129, -1), a_ek=np.full(129, 1e-3))
    assert np.array_equal(A[0], M0) and np.array_equal(A[1], M1)
    # Equal labels with a_ek = 0: the factor is 1 and the moments are the reduced ones.
    A = fill(kind, obs, segs, 4, k, group_i=np.zeros(9, int), group_j=np.zeros(129, int), a_ek=np.zeros(129))
    np.testing.assert_allclose(A[0], M0, rtol=1e-15)
    np.testing.assert_allclose(A[1], M1, rtol=1e-15)
    # Labels equal and >= 0 do change them; an a_ek table with extra columns is read flat.
    A = fill(kind, obs, segs, 4, k, group_i=np.zeros(9, int), group_j=np.zeros(129, int),
             a_ek=np.full(129, 2e-3))
    assert not np.array_equal(A[0], M0)
    # A segment tile is independent of its neighbours: slices give the same bits.
    sub = {key: v[100:] for key, v in segs.items()}
    B0, B1 = fill(kind, obs[3:], sub, 4, k)
    assert np.array_equal(B0, M0[3:, 100:]) and np.array_equal(B1, M1[3:, 100:])
    # Empty extents.
    E0, E1 = fill(kind, np.zeros((0, 3)), segs, 4, k)
    assert E0.shape == E1.shape == (0, 129)
    E0, E1 = fill(kind, obs, {key: v[:0] for key, v in segs.items()}, 4, k)
    assert E0.shape == E1.shape == (9, 0)


@pytest.mark.parametrize("kind,k", [("real", 9.0), ("real", 0.0), ("cplx", 9.0 - 1.5j)])
@pytest.mark.parametrize("n_qp", [0, 3, 5, 8])
def test_segments_four_at_a_time_keep_the_pair_bits(kind, k, n_qp):
    """Segments go four to a vector group where the four pairs share a kernel
    and one at a time otherwise (a lone segment, a tile's last segments, a group
    mixing EK and reduced pairs); the moments are the same bits either way."""
    n_seg = 23
    segs = bent_segments(n_seg, seed=9)
    obs = np.random.default_rng(10).normal(0, 0.2, (5, 3))
    obs[1] = segs["seg_p0"][6] + 0.3 * segs["seg_h"][6] * segs["seg_t"][6]  # on a segment
    obs[2] = segs["seg_p0"][9] - 0.4 * segs["seg_t"][9]                     # on a line, before its segment
    rng = np.random.default_rng(11)
    for grp in ({}, dict(group_i=np.array([0, 1, -1, 0, 0]), group_j=np.where(rng.random(n_seg) < 0.7, 0, 1),
                         a_ek=rng.uniform(0, 3e-3, n_seg))):
        A0, A1 = fill(kind, obs, segs, n_qp, k, **grp)
        for s in range(n_seg):
            one = {key: v[s:s + 1] for key, v in segs.items()}
            g = dict(grp, group_j=grp["group_j"][s:s + 1], a_ek=grp["a_ek"][s:s + 1]) if grp else {}
            B0, B1 = fill(kind, obs, one, n_qp, k, **g)
            assert np.array_equal(B0[:, 0], A0[:, s]) and np.array_equal(B1[:, 0], A1[:, s])


# ---------------------------------------------------------------------------
# Moments: refusals, cancellation, threads


def moment_case():
    segs = wire_segments(4)
    return dict(obs=np.zeros((3, 3)), **segs, xg=np.zeros(2), wg=np.ones(2), k=1.0, need_m1=True,
                group_i=np.zeros(3, int), group_j=np.zeros(4, int), a_ek=np.ones(4))


CPLX_MSG = ("razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 "
            "so e^{-jkR} decays. Take the other branch of k_m = k0*sqrt(eps_tilde); this kernel will not "
            "conjugate for you.")

# Each case also breaks everything checked after it: the first check must win.
MOMENT_REFUSALS = [
    (dict(seg_h=np.float64(1.0), obs=np.zeros((3, 2))), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(obs=np.zeros((3, 2)), seg_p0=np.zeros((3, 3))), RuntimeError, "obs must have shape (n_obs, 3)"),
    (dict(obs=np.zeros(3), seg_p0=np.zeros((3, 3))), RuntimeError, "obs must have shape (n_obs, 3)"),
    (dict(seg_p0=np.zeros((3, 3)), seg_t=np.zeros(4)), RuntimeError, "seg_p0 must have shape (n_seg, 3)"),
    (dict(seg_t=np.zeros((4, 2)), a=np.zeros(3)), RuntimeError, "seg_t must have shape (n_seg, 3)"),
    (dict(a=np.zeros(3), wg=np.zeros(1)), RuntimeError, "a must have shape (n_seg,)"),
    (dict(wg=np.zeros(1), group_i=np.zeros(2, int)), RuntimeError, "xg and wg must have the same length"),
    (dict(group_i=np.zeros(2, int), a_ek=np.zeros(2)), RuntimeError,
     "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
    (dict(group_j=np.zeros(5, int), a_ek=np.zeros(2)), RuntimeError,
     "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
    (dict(a_ek=np.zeros(3), seg_h=np.zeros((4, 1))), RuntimeError, "a_ek must have shape (n_seg,) under the EK"),
    # Only the first extent is compared, but n_seg radii are read.
    (dict(a_ek=np.zeros((4, 0)), seg_h=np.zeros((4, 1))), RuntimeError,
     "a_ek must have shape (n_seg,) under the EK"),
    (dict(seg_h=np.zeros((4, 1)), wg=np.zeros((2, 1))), ValueError, RANK.format(2, 1)),
    (dict(a=np.zeros((4, 1)), cancel_flag=3), ValueError, RANK.format(2, 1)),
    (dict(xg=np.zeros((2, 1)), cancel_flag=3), ValueError, RANK.format(2, 1)),
    (dict(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
]


@pytest.mark.parametrize("kind", ["real", "cplx"])
@pytest.mark.parametrize("i", range(len(MOMENT_REFUSALS)))
def test_moment_refusals_in_order(kind, i):
    changes, exc, msg = MOMENT_REFUSALS[i]
    case = dict(moment_case(), **changes)
    with pytest.raises(exc) as info:
        FILLS[kind](**case)
    assert str(info.value) == msg


def test_growing_branch_refused_first():
    for k in (1 + 1e-300j, 0.0 + 2j):
        with pytest.raises(ValueError) as info:
            acc.razor_seg_moments_cplx(**dict(moment_case(), k=k, obs=np.zeros(3), xg=np.zeros(7), cancel_flag=3))
        assert str(info.value) == CPLX_MSG
    # Im k = 0 (of either sign) and a NaN imaginary part pass.
    for k in (complex(1, 0.0), complex(1, -0.0), complex(1, math.nan)):
        M0, _ = acc.razor_seg_moments_cplx(**dict(moment_case(), k=k))
        assert M0.shape == (3, 4)


def test_moment_keywords_and_conversions():
    case = moment_case()
    base = acc.razor_seg_moments(**case)
    # Positional with the default cancel word; lists, int32 labels and float32 arrays convert.
    args = [case[k] for k in ("obs", "seg_p0", "seg_t", "seg_h", "a", "xg", "wg", "k", "need_m1", "group_i",
                              "group_j", "a_ek")]
    assert all(np.array_equal(x, y) for x, y in zip(acc.razor_seg_moments(*args), base))
    t32 = case["seg_t"].astype(np.float32)
    conv = dict(case, obs=case["obs"].tolist(), group_i=case["group_i"].astype(np.int32), seg_t=t32)
    ref = acc.razor_seg_moments(**dict(case, seg_t=t32.astype(np.float64)))
    assert all(np.array_equal(x, y) for x, y in zip(acc.razor_seg_moments(**conv), ref))
    with pytest.raises(TypeError):
        acc.razor_seg_moments(**dict(case, k=1j))
    with pytest.raises(TypeError):
        acc.razor_seg_moments(**dict(case, cancel_flag=-1))


@pytest.mark.parametrize("kind", ["real", "cplx"])
def test_cancelled_before_the_call(kind, cancel_word):
    segs = wire_segments(30)
    obs = np.random.default_rng(0).normal(0, 0.3, (20, 3))
    cancel_word.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        fill(kind, obs, segs, 4, 2.0, cancel_flag=cancel_word.addr)
    assert cancel_word.value == 1
    cancel_word.set(0)
    A = fill(kind, obs, segs, 4, 2.0, cancel_flag=cancel_word.addr)
    B = fill(kind, obs, segs, 4, 2.0)
    assert np.array_equal(A[0], B[0]) and np.array_equal(A[1], B[1])


def test_cancelled_from_another_thread(cpu_stop):
    """A long fill (about a second of CPU time) notices the word set while it
    runs and stops early."""
    segs = bent_segments(2000, seed=9)
    obs = np.random.default_rng(1).normal(0, 0.5, (4000, 3))
    _, after = cpu_stop.stopped_call(
        lambda cancel_flag: fill("cplx", obs, segs, 16, 3.0 - 0.1j, cancel_flag=cancel_flag), dict, 0.05)
    assert after < 0.2


@pytest.mark.parametrize("kind", ["real", "cplx"])
def test_moments_same_bytes_for_any_thread_count(kind):
    assert_same_bytes_for_threads(f"""
        sys.path.insert(0, {TESTS!r})
        from test_razor import bent_segments, fill
        segs = bent_segments(300, seed=2)
        obs = np.linspace(-0.4, 0.6, 3 * 203).reshape(203, 3)
        result = fill({kind!r}, obs, segs, 6, 4.0 if {kind!r} == "real" else 4.0 - 0.3j,
                      group_i=np.arange(203) % 3 - 1, group_j=np.arange(300) % 2, a_ek=np.full(300, 2e-3))
    """)


# ---------------------------------------------------------------------------
# T1 assembly


def t1_case(n_rows, n_path, n_seg=12, n_basis=9, seed=0):
    """Random moments and basis tables; wing a on segment j, wing b on j + 1 (wrapping),
    rising and falling wings mixed."""
    rng = np.random.default_rng(seed)
    n_obs = n_rows * n_path
    M1 = rng.standard_normal((n_obs, n_seg)) + 1j * rng.standard_normal((n_obs, n_seg))
    M0 = rng.standard_normal((n_obs, n_seg)) + 1j * rng.standard_normal((n_obs, n_seg))
    s_a = rng.integers(0, n_seg, n_basis)
    s_b = (s_a + 1) % n_seg
    h = rng.uniform(0.02, 0.1, n_seg)
    td = rng.standard_normal((3, n_seg))
    return dict(M0=M0, M1=M1, s_a=s_a, s_b=s_b, h_a=h[s_a], h_b=h[s_b], fall_a=rng.random(n_basis) < 0.5,
                fall_b=rng.random(n_basis) < 0.5, t_out=rng.standard_normal((n_obs, 3)), td_a=td[:, s_a],
                td_b=td[:, s_b], wts=rng.uniform(0.1, 1.0, n_obs), n_path=n_path)


def weighted_case(n_rows, n_path, n_seg=12, n_basis=9, seed=0, kind=0):
    c = t1_case(n_rows, n_path, n_seg, n_basis, seed)
    rng = np.random.default_rng(seed + 100)
    n_obs = n_rows * n_path
    for key in ("t_out", "td_a", "td_b"):
        del c[key]
    unit = lambda v: v / np.linalg.norm(v, axis=1, keepdims=True)  # noqa: E731
    return dict(c, sig_a=rng.choice([-1.0, 1.0], n_basis), sig_b=rng.choice([-1.0, 1.0], n_basis),
                obs_c=rng.uniform(-1, 1, (n_obs, 3)) + [0, 0, 1.2], obs_t=unit(rng.standard_normal((n_obs, 3))),
                src_c=rng.uniform(-1, 1, (n_seg, 3)) + [0, 0, 1.2], src_t=unit(rng.standard_normal((n_seg, 3))),
                window_kind=kind, eps_t=9.0 - 3.5j, ground_z=0.1, coefficient=0.7 - 0.2j)


@pytest.mark.parametrize("n_path", range(1, 9))
def test_t1_against_einsum(n_path):
    """T1 against the einsum of the same gather; a sum of n_path products of
    unit-size numbers, so 1e-13 of the largest term."""
    c = t1_case(7, n_path, seed=n_path)
    T = acc.razor_assemble_t1(**c)
    ref = t1_numpy(**c)
    assert T.shape == (7, 9) and T.dtype == np.complex128
    assert np.max(np.abs(T - ref)) <= 1e-13 * np.max(np.abs(ref))


def test_t1_wing_shapes_and_edge_sizes():
    c = t1_case(3, 4, seed=11)
    o, s = 5, c["s_a"][0]
    # A falling wing with M0 = M1/h at an observer contributes nothing there.
    c["fall_a"][:] = True
    c["M0"][o, s] = c["M1"][o, s] / c["h_a"][0]
    c["td_b"][:, 0] = 0.0
    lone = dict(c, wts=np.where(np.arange(12) == o, c["wts"], 0.0))
    assert acc.razor_assemble_t1(**lone)[1, 0] == 0
    # n_path = n_obs gives a single row, the sum of the per-point rows in order.
    one = acc.razor_assemble_t1(**dict(c, n_path=12))
    assert one.shape == (1, 9)
    np.testing.assert_allclose(one[0], acc.razor_assemble_t1(**dict(c, n_path=1)).sum(axis=0), rtol=1e-13)
    # No basis functions.
    empty = dict(c, s_a=NO_GROUP, s_b=NO_GROUP, h_a=np.zeros(0), h_b=np.zeros(0), fall_a=np.zeros(0, bool),
                 fall_b=np.zeros(0, bool), td_a=np.zeros((3, 0)), td_b=np.zeros((3, 0)))
    assert acc.razor_assemble_t1(**empty).shape == (3, 0)
    # Cells are independent: a column subset is the same bits.
    full = acc.razor_assemble_t1(**c)
    sub = dict(c, **{k: c[k][2:6] for k in ("s_a", "s_b", "h_a", "h_b", "fall_a", "fall_b")},
               td_a=c["td_a"][:, 2:6], td_b=c["td_b"][:, 2:6])
    assert np.array_equal(acc.razor_assemble_t1(**sub), full[:, 2:6])


@pytest.mark.parametrize("kind", [0, 1])
@pytest.mark.parametrize("n_path", [1, 3, 8])
def test_weighted_against_textbook_fresnel(kind, n_path):
    """The weighted T1 against windows built as the full dyad from textbook
    (Snell) Fresnel coefficients: a few roundings per window, 1e-12 of the largest
    term."""
    c = weighted_case(5, n_path, seed=n_path, kind=kind)
    T = acc.razor_assemble_t1_weighted(**c)
    ref = t1_weighted_numpy(**c)
    assert T.shape == (5, 9)
    assert np.max(np.abs(T - ref)) <= 1e-12 * np.max(np.abs(ref))


@pytest.mark.parametrize("kind", [0, 1])
def test_weighted_cells_are_independent(kind):
    """Neighbouring cells share the windows of a common wing segment; every cell
    is still the same bits alone, in any column subset, and rows too long to share
    (40 path points) agree with the reference."""
    c = weighted_case(4, 5, n_seg=10, n_basis=9, seed=8, kind=kind)
    c["s_a"] = np.arange(9)
    c["s_b"] = np.r_[np.arange(1, 9), 8]
    full = acc.razor_assemble_t1_weighted(**c)
    for cols in ([3], [0, 2, 4, 6], [8, 7, 1]):
        sub = dict(c, **{k: c[k][cols] for k in ("s_a", "s_b", "h_a", "h_b", "fall_a", "fall_b", "sig_a",
                                                  "sig_b")})
        assert np.array_equal(acc.razor_assemble_t1_weighted(**sub), full[:, cols])
    long_rows = weighted_case(2, 40, seed=9, kind=kind)
    ref = t1_weighted_numpy(**long_rows)
    assert np.max(np.abs(acc.razor_assemble_t1_weighted(**long_rows) - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_weighted_window_special_geometry():
    c = weighted_case(2, 2, n_seg=3, n_basis=1, seed=3)
    c.update(s_a=np.array([0]), s_b=np.array([0]), fall_a=np.array([False]), fall_b=np.array([False]),
             sig_a=np.array([1.0]), sig_b=np.array([0.0]), h_a=np.array([1.0]), h_b=np.array([1.0]))
    c["M1"][:] = 1.0
    c["wts"] = np.array([1.0, 0.0, 0.0, 0.0])

    def window():
        return acc.razor_assemble_t1_weighted(**c)[0, 0]

    # Vertical tangents: P = 0 and the mirrored dot is -1, so the window is -rho_v.
    c["obs_t"][0] = c["src_t"][0] = [0.0, 0.0, 1.0]
    W = image_window(c["obs_c"][:1], c["obs_t"][:1], c["src_c"][:1], c["src_t"][:1], 0, c["eps_t"],
                     c["ground_z"], 0)
    assert abs(window() - W[0, 0]) <= 1e-14
    # Straight above the source centre the normal is the x axis: tm_p = t_x, tn_p = u_x.
    c["obs_c"][0] = c["src_c"][0] + [0.0, 0.0, 0.5]
    c["obs_t"][0] = [0.6, 0.0, 0.8]
    c["src_t"][0] = [0.8, 0.0, 0.6]
    rho_v = (c["eps_t"] - np.sqrt(c["eps_t"])) / (c["eps_t"] + np.sqrt(c["eps_t"]))
    rho_h = (1 - np.sqrt(c["eps_t"])) / (1 + np.sqrt(c["eps_t"]))
    td, P = 0.48 - 0.48, 0.48
    assert abs(window() - (rho_v * (td - P) - rho_h * P)) <= 1e-14
    # Kind 1 reads only the tangents and the coefficient.
    c.update(window_kind=1, eps_t=complex(math.nan, 1), ground_z=math.nan)
    c["obs_c"][:] = math.nan
    c["src_c"][:] = math.inf
    assert window() == c["coefficient"] * (0.48 - 0.48)


# (array, row, component or None for the scalar, value) of the Fresnel window's
# geometry. A NaN observer centre used to give a finite window: the image
# distance's floor took the place of the NaN distance, the cosine became about
# 1e30 and the window that of some other geometry.
# A model far from the origin: the moments read the geometry as differences of
# the observers and segment starts they are given, the weighted T1 as
# differences of its centres, exact far out as near; a model moved by s along
# an axis gives the values of the same model taken back (its coordinates as
# rounded out there) bit for bit. The weighted T1 reads heights above its
# ground plane: moved in that plane only.
@pytest.mark.parametrize("kind,axis,s", [("real", 0, 1e150), ("real", 2, -3e5), ("cplx", 1, -1e200),
                                         ("cplx", 2, 1e300)])
def test_moments_far_along_an_axis(kind, axis, s):
    segs = bent_segments(5)
    obs = np.random.default_rng(1).uniform(-0.2, 0.2, (6, 3))
    p0_moved, p0_back = moved_and_back(segs["seg_p0"], axis, s)
    obs_moved, obs_back = moved_and_back(obs, axis, s)
    moved, back = dict(segs, seg_p0=p0_moved), dict(segs, seg_p0=p0_back)
    k = 2.0 if kind == "real" else 2.0 - 0.3j
    group = np.zeros(6, np.int64), np.zeros(5, np.int64)
    got = fill(kind, obs_moved, moved, 6, k, group_i=group[0], group_j=group[1], a_ek=segs["a"])
    want = fill(kind, obs_back, back, 6, k, group_i=group[0], group_j=group[1], a_ek=segs["a"])
    for g, w in zip(got, want):
        assert np.array_equal(g, w)


@pytest.mark.parametrize("axis,s", [(0, 1e150), (1, -1e300), (0, 3e5)])
def test_weighted_far_along_the_ground(axis, s):
    c = weighted_case(4, 3)
    moved, back = dict(c), dict(c)
    for name in ("obs_c", "src_c"):
        moved[name], back[name] = moved_and_back(c[name], axis, s)
    assert np.array_equal(acc.razor_assemble_t1_weighted(**moved), acc.razor_assemble_t1_weighted(**back))


NONFINITE_GEOMETRY = [(name, row, comp, v) for name, row in (("obs_c", 5), ("src_c", 3)) for comp in range(3)
                      for v in (math.nan, math.inf, -math.inf)] + \
                     [("ground_z", None, None, v) for v in (math.nan, math.inf, -math.inf)]


@pytest.mark.parametrize("n_path", [1, 4, 40])   # scalar and four-lane windows, rows too long to share
@pytest.mark.parametrize("name,row,comp,value", NONFINITE_GEOMETRY)
def test_nonfinite_geometry_reaches_its_cells(n_path, name, row, comp, value):
    """A number of the Fresnel window's geometry that is not finite makes every
    cell whose window it enters non-finite and leaves the others' bits."""
    c = weighted_case(3, n_path, seed=4)
    base = acc.razor_assemble_t1_weighted(**c)
    reached = np.ones(base.shape, bool)
    if name == "ground_z":
        c["ground_z"] = value
    else:
        row %= len(c[name])
        c[name] = c[name].copy()
        c[name][row, comp] = value
        if name == "obs_c":
            reached[:] = (np.arange(3) == row // n_path)[:, None]
        else:
            reached[:] = ((c["s_a"] == row) | (c["s_b"] == row))[None, :]
    T = acc.razor_assemble_t1_weighted(**c)
    assert reached.any() and not np.isfinite(T[reached]).any()
    assert np.array_equal(T[~reached], base[~reached])


@pytest.mark.parametrize("n_path", [1, 4])   # the scalar window and the four-lane one
def test_window_near_normal_incidence(n_path):
    """With the mirrored tangents orthogonal (td = 0) the window is
    -(rho_v + rho_h) P, and near normal incidence both the sum and the root
    sqrt(eps_t - sin^2) of a ground with eps_t of the order of sin^2 follow
    sin^2 = 1 - cos^2 ~ 1e-7 closely. The path point lies on the Pythagorean triple
    (6001, 0, 18006000) / 18006001 from the image, so its cosine is one correctly
    rounded quotient, which the mpmath reference takes as it is. sin^2 formed
    with one rounding keeps the window to 1.2e-13 of it (the rounding of rho_v
    and rho_h, 1e-16 of each, against a window 3.7e-4 of their size); formed as
    1 - fl(cos^2), sin^2 is 2e-10 off and the window 3.4e-10."""
    eps_t = 1.7e-7 - 5.6e-8j
    c = weighted_case(1, n_path, n_seg=1, n_basis=1, seed=4)
    scale = 2.0**-24
    c.update(s_a=np.array([0]), s_b=np.array([0]), fall_a=np.array([False]), fall_b=np.array([False]),
             sig_a=np.array([1.0]), sig_b=np.array([0.0]), h_a=np.array([1.0]), h_b=np.array([1.0]),
             M0=np.zeros((n_path, 1), complex), M1=np.ones((n_path, 1), complex),
             wts=np.r_[1.0, np.zeros(n_path - 1)], obs_c=np.tile([6001 * scale, 0.0, 18006000 * scale], (n_path, 1)),
             obs_t=np.tile([0.0, 0.6, 0.8], (n_path, 1)),
             src_c=np.zeros((1, 3)), src_t=np.array([[0.0, 0.8, 0.6]]), ground_z=0.0, eps_t=eps_t)
    cos_th = 18006000.0 / 18006001.0
    want = fresnel_window_mp(cos_th, eps_t, 0.0, 0.6 * 0.8)
    got = acc.razor_assemble_t1_weighted(**c)[0, 0]
    assert abs(got - want) <= 1e-12 * abs(want), abs(got - want) / abs(want)


@pytest.mark.parametrize("eps_t", [12 - 4.5j, 80 - 300j, 1.0001 - 1e-6j, 3 - 0j, 1e-3 - 1e-3j, 1e250 - 1e250j,
                                   complex(math.nan, -1.0), -5 - 0.1j])
def test_grouped_fresnel_coefficients_match_the_scalar_ones(hooks, eps_t):
    """The four-lane coefficients repeat the runtime's square root and complex
    division lane by lane: every lane they compute themselves has the scalar
    path's bits; the lanes they leave (zeros, huge or non-finite parts, a real
    radicand) go to the scalar path, and on ordinary grounds that is none."""
    rng = np.random.default_rng(11)
    special = [0.0, -0.0, 1.0, -1.0, 1e-300, 5e-324, 1e-9, 2.0, 1e200, math.inf, math.nan, math.sqrt(1 - 1 / 3)]
    c = np.concatenate([rng.uniform(-1, 1, 4000), np.cos(rng.uniform(0, math.pi, 2000)), special * 4])
    sv, sh, gv, gh, ok = hooks.fresnel_rho_lanes(eps_t, c)
    assert sv[ok].tobytes() == gv[ok].tobytes() and sh[ok].tobytes() == gh[ok].tobytes()
    if eps_t in (12 - 4.5j, 80 - 300j, -5 - 0.1j):
        assert np.count_nonzero(ok[:6000]) >= 5990
    if eps_t.imag == 0 or math.isnan(eps_t.real):
        assert not ok.any()


@pytest.mark.parametrize("eps_t", [12 - 4.5j, 80 - 300j, 3 - 0j])
def test_grouped_fresnel_windows_match_the_scalar_ones(hooks, eps_t):
    """Four path points at a time against one source segment, bit for bit the
    scalar window, special rows included (straight above the image, on the image
    point, non-finite points)."""
    rng = np.random.default_rng(12)
    n = 2001
    obs_c = rng.uniform(-1, 1, (n, 3)) + [0, 0, 1.5]
    obs_t = rng.standard_normal((n, 3))
    obs_t /= np.linalg.norm(obs_t, axis=1, keepdims=True)
    for src_c, src_t in (([0.1, -0.2, 1.3], [0.6, 0.0, 0.8]), ([0.0, 0.0, 0.5], [0.0, 0.0, 1.0])):
        src_c, src_t = np.array(src_c), np.array(src_t)
        ground_z = 0.2
        image = src_c * [1, 1, -1] + [0, 0, 2 * ground_z]
        obs_c[5] = image + [0, 0, 0.7]        # vertical ray: p = (1, 0)
        obs_c[6] = image                      # r = 0: cos_th = 0
        obs_c[9] = [math.nan, 0.0, 1.0]
        obs_c[10] = [math.inf, 0.0, 1.0]
        obs_c[11] = image + [1e-200, 0, 0.5]  # horizontal distance below the lane range
        ws, wg = hooks.razor_windows(obs_c, obs_t, src_c, src_t, ground_z, eps_t)
        assert ws.tobytes() == wg.tobytes()


def t1_refusal_base():
    c = t1_case(2, 3, n_seg=5, n_basis=4)
    return c


T1_REFUSALS = [
    (dict(M0=np.zeros(6), n_path=0), ValueError, RANK.format(1, 2)),
    (dict(fall_b=np.zeros((4, 1), bool), n_path=0), ValueError, RANK.format(2, 1)),
    (dict(td_b=np.zeros(4), n_path=0), ValueError, RANK.format(1, 2)),
    (dict(n_path=0, wts=np.zeros(5)), RuntimeError,
     "razor_assemble_t1: n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
    (dict(n_path=4, wts=np.zeros(5)), RuntimeError,
     "razor_assemble_t1: n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
    (dict(wts=np.zeros(5), t_out=np.zeros((6, 2))), RuntimeError,
     "razor_assemble_t1: t_out and wts must have one row per observer"),
    (dict(t_out=np.zeros((7, 3)), td_a=np.zeros((2, 4))), RuntimeError,
     "razor_assemble_t1: t_out and wts must have one row per observer"),
    (dict(t_out=np.zeros((6, 2)), s_b=np.zeros(3, int)), RuntimeError, "razor_assemble_t1: tangents must be 3-vectors"),
    (dict(td_b=np.zeros((4, 4)), s_b=np.zeros(3, int)), RuntimeError, "razor_assemble_t1: tangents must be 3-vectors"),
    (dict(s_b=np.zeros(3, int), s_a=np.full(4, 9)), RuntimeError,
     "razor_assemble_t1: per-basis arrays disagree on n_basis"),
    (dict(td_a=np.zeros((3, 5)), s_a=np.full(4, 9)), RuntimeError,
     "razor_assemble_t1: per-basis arrays disagree on n_basis"),
    (dict(s_a=np.array([0, 1, 5, 2]), M0=np.zeros((6, 4))), RuntimeError,
     "razor_assemble_t1: wing segment index out of range"),
    (dict(s_b=np.array([0, -1, 2, 2]), h_a=np.zeros(3)), RuntimeError,
     "razor_assemble_t1: wing segment index out of range"),
    # Relations the callers are trusted with, checked after the entry's own.
    (dict(M0=np.zeros((6, 4)), h_a=np.zeros(3)), RuntimeError, "razor_assemble_t1: M0 and M1 must have the same shape"),
    (dict(M0=np.zeros((5, 5)), h_a=np.zeros(3)), RuntimeError, "razor_assemble_t1: M0 and M1 must have the same shape"),
    (dict(h_a=np.zeros(3)), RuntimeError, "razor_assemble_t1: h_a, h_b, fall_a and fall_b must have n_basis entries"),
    (dict(h_b=np.zeros(5)), RuntimeError, "razor_assemble_t1: h_a, h_b, fall_a and fall_b must have n_basis entries"),
    (dict(fall_a=np.zeros(0, bool)), RuntimeError,
     "razor_assemble_t1: h_a, h_b, fall_a and fall_b must have n_basis entries"),
    (dict(fall_b=np.zeros(3, bool)), RuntimeError,
     "razor_assemble_t1: h_a, h_b, fall_a and fall_b must have n_basis entries"),
]

W = "razor_assemble_t1_weighted: "
WEIGHTED_REFUSALS = [
    (dict(src_t=np.zeros(5), window_kind=2), ValueError, RANK.format(1, 2)),
    (dict(window_kind=2, n_path=0), RuntimeError,
     W + "window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
    (dict(window_kind=-1, n_path=0), RuntimeError,
     W + "window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
    (dict(n_path=0, obs_c=np.zeros((5, 3))), RuntimeError,
     W + "n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
    (dict(obs_t=np.zeros((5, 3)), obs_c=np.zeros((6, 2))), RuntimeError,
     W + "obs_c, obs_t and wts must have one row per observer"),
    (dict(wts=np.zeros(7), obs_c=np.zeros((6, 2))), RuntimeError,
     W + "obs_c, obs_t and wts must have one row per observer"),
    (dict(src_t=np.zeros((5, 4)), src_c=np.zeros((4, 3))), RuntimeError,
     W + "centres and tangents must be 3-vectors"),
    (dict(src_c=np.zeros((4, 3)), sig_b=np.zeros(3)), RuntimeError,
     W + "src_c and src_t must have one row per source segment"),
    (dict(sig_b=np.zeros(3), s_a=np.full(4, 7)), RuntimeError, W + "per-basis arrays disagree on n_basis"),
    (dict(s_a=np.full(4, 7), M0=np.zeros((1, 1))), RuntimeError, W + "wing segment index out of range"),
    (dict(M0=np.zeros((1, 1)), fall_a=np.zeros(9, bool)), RuntimeError, W + "M0 and M1 must have the same shape"),
    (dict(fall_a=np.zeros(9, bool)), RuntimeError, W + "h_a, h_b, fall_a and fall_b must have n_basis entries"),
]


@pytest.mark.parametrize("i", range(len(T1_REFUSALS)))
def test_t1_refusals_in_order(i):
    changes, exc, msg = T1_REFUSALS[i]
    with pytest.raises(exc) as info:
        acc.razor_assemble_t1(**dict(t1_refusal_base(), **changes))
    assert str(info.value) == msg


@pytest.mark.parametrize("i", range(len(WEIGHTED_REFUSALS)))
def test_weighted_refusals_in_order(i):
    changes, exc, msg = WEIGHTED_REFUSALS[i]
    with pytest.raises(exc) as info:
        acc.razor_assemble_t1_weighted(**dict(weighted_case(2, 3, n_seg=5, n_basis=4), **changes))
    assert str(info.value) == msg


def test_t1_conversions():
    c = t1_case(2, 3, seed=4)
    base = acc.razor_assemble_t1(**c)
    conv = dict(c, fall_a=c["fall_a"].astype(np.int64), M0=c["M0"].astype(np.complex64).astype(np.complex128),
                M1=c["M1"].astype(np.complex64))
    ref = acc.razor_assemble_t1(**dict(c, M1=c["M1"].astype(np.complex64).astype(np.complex128),
                                       M0=conv["M0"]))
    assert np.array_equal(acc.razor_assemble_t1(**conv), ref)
    for bad_n in (-1, 3.0):
        with pytest.raises(TypeError):
            acc.razor_assemble_t1(**dict(c, n_path=bad_n))
    with pytest.raises(TypeError):
        acc.razor_assemble_t1_weighted(**dict(weighted_case(2, 3), window_kind=1.0))
    # An M1 from a fill without M1: nothing to gather, any basis function is out of range.
    empty = dict(c, M0=np.zeros((0, 0), complex), M1=np.zeros((0, 0), complex), t_out=np.zeros((0, 3)),
                 wts=np.zeros(0))
    with pytest.raises(RuntimeError, match="wing segment index out of range"):
        acc.razor_assemble_t1(**empty)
    assert base.shape == (2, 9)


@pytest.mark.parametrize("entry", ["plain", "fresnel", "constant"])
def test_t1_same_bytes_for_any_thread_count(entry):
    assert_same_bytes_for_threads(f"""
        sys.path.insert(0, {TESTS!r})
        from test_razor import t1_case, weighted_case
        if {entry!r} == "plain":
            result = acc.razor_assemble_t1(**t1_case(150, 8, n_seg=300, n_basis=299, seed=1))
        else:
            result = acc.razor_assemble_t1_weighted(**weighted_case(60, 8, n_seg=300, n_basis=299, seed=1,
                                                                    kind=0 if {entry!r} == "fresnel" else 1))
    """)


# ---------------------------------------------------------------------------
# Binding table


def test_flags_precede_their_functions():
    names = list(vars(acc))
    for flag, fn in (("razor_fill_742", "razor_seg_moments"), ("razor_cplx_796", "razor_seg_moments_cplx"),
                     ("razor_assemble_780", "razor_assemble_t1"),
                     ("razor_weighted_744", "razor_assemble_t1_weighted")):
        assert getattr(acc, flag) is True
        assert names.index(fn) == names.index(flag) + 1
    assert names[names.index("razor_fill_742"):][:8] == [
        "razor_fill_742", "razor_seg_moments", "razor_cplx_796", "razor_seg_moments_cplx", "razor_assemble_780",
        "razor_assemble_t1", "razor_weighted_744", "razor_assemble_t1_weighted"]
    assert "korvane#742" in acc.razor_seg_moments.__doc__
    assert "korvane#744" in acc.razor_assemble_t1_weighted.__doc__
