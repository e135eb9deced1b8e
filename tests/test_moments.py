"""Full-kernel moment tensors (single, complex, tiered, swept, extended kernel)
and the same-edge swept regular moments."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads
from reference import moments as ref

A2 = 1e-4  # a_squared of the tests: a thin wire of radius 0.01

FULL_SINGLE = [
    acc.seg_seg_full_moments_bspline,
    acc.seg_seg_full_moments_bspline_cplx,
]


# ---------------------------------------------------------------------------
# Fixtures: geometries


def skew_sets(n_i=4, n_j=3, seed=1, spread=1.5, length=0.4):
    """Two segment sets in general position, some pairs close, some far."""
    rng = np.random.default_rng(seed)
    li = rng.normal(scale=spread, size=(n_i, 3))
    ri = li + rng.normal(scale=length, size=(n_i, 3))
    lj = rng.normal(scale=spread, size=(n_j, 3)) + 0.3
    rj = lj + rng.normal(scale=length, size=(n_j, 3))
    return li, ri, lj, rj


def edge(n, length=1.0, direction=(0.6, 0.0, 0.8), start=(0.1, -0.2, 0.3)):
    """n uniform segments on one straight edge."""
    d = np.asarray(direction, float)
    d /= np.linalg.norm(d)
    s = np.linspace(0.0, length, n + 1)
    pts = np.asarray(start) + s[:, None] * d
    return pts[:-1].copy(), pts[1:].copy()


def edge_tables(seg_l, seg_r, n_qp, n_d, a_squared):
    """Node-to-node distances (with a^2) and weight-folded powers of one edge."""
    t, w = ref.gauss_rule01(n_qp)
    L = np.linalg.norm(seg_r - seg_l, axis=1)
    x = seg_l[:, None, :] + t[None, :, None] * (seg_r - seg_l)[:, None, :]
    x = x.reshape(-1, 3)
    R = np.sqrt(np.sum((x[:, None, :] - x[None, :, :]) ** 2, axis=-1) + a_squared)
    wu = (L[:, None] * w)[None] * (L[:, None] * t)[None] ** np.arange(n_d)[:, None, None]
    return R, np.ascontiguousarray(wu), t, w


def assert_close_scaled(got, want, scale, rtol, why=""):
    """|got - want| <= rtol * (sum of absolute terms): the rounding of a sum is
    bounded by its terms, not by its (possibly cancelled) value."""
    err = np.abs(got - want)
    bound = rtol * scale + 1e-300
    worst = np.max(err / bound) if err.size else 0.0
    assert worst <= 1.0, f"{why}: error {worst:.3g} x tolerance"


# ---------------------------------------------------------------------------
# Against independent references


@pytest.mark.parametrize("max_d", [1, 2, 3])
@pytest.mark.parametrize("n_qp", [1, 3, 8, 9])
@pytest.mark.parametrize("k", [0.0, 2.7, 2.7 - 0.9j])
def test_single_matches_gauss_double_sum(max_d, n_qp, k):
    # The reference sums the same double sum in another order (einsum), so the
    # two agree to a few ulps of the sum of the absolute terms.
    li, ri, lj, rj = skew_sets()
    t, w = ref.gauss_rule01(n_qp)
    want, S = ref.full_moments(li, ri, lj, rj, A2, k, max_d, t, w)
    if np.iscomplexobj(k):
        got = acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, A2, k, max_d, t, w)
    else:
        got = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, k, max_d, t, w)
    assert got.shape == (max_d + 1, max_d + 1, 4, 3) and got.dtype == np.complex128
    assert got.flags.c_contiguous
    assert_close_scaled(got, want, S, 1e-13 * n_qp, "Gauss double sum")


@pytest.mark.parametrize("n_qp", [4, 9])
def test_ek_matches_gauss_double_sum(n_qp):
    # Labels: observers 0, 0, 1, -1; sources 0, -1, 1: a mixed eligibility map.
    li, ri, lj, rj = skew_sets()
    gi = np.array([0, 0, 1, -1])
    gj = np.array([0, -1, 1])
    elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
    t, w = ref.gauss_rule01(n_qp)
    a_ek, k = 0.05, 3.1
    want, S = ref.full_moments(li, ri, lj, rj, A2, k, 3, t, w, eligible=elig, a_ek=a_ek)
    got = acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, A2, k, 3, t, w, gi, gj, a_ek)
    assert_close_scaled(got, want, S, 1e-13 * n_qp, "EK double sum")
    ks = np.array([k, 0.4, 0.0])
    sw = acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, A2, ks, 3, t, w, gi, gj, a_ek)
    for kk, kv in enumerate(ks):
        want, S = ref.full_moments(li, ri, lj, rj, A2, kv, 3, t, w, eligible=elig, a_ek=a_ek)
        assert_close_scaled(sw[kk], want, S, 1e-13 * n_qp, "swept EK double sum")


def test_swept_matches_gauss_double_sum():
    li, ri, lj, rj = skew_sets()
    t, w = ref.gauss_rule01(9)  # two tiles per pair
    ks = np.array([0.0, 1.0, -2.5, 7.0])
    got = acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, 2, t, w)
    assert got.shape == (4, 3, 3, 4, 3)
    for kk, k in enumerate(ks):
        want, S = ref.full_moments(li, ri, lj, rj, A2, k, 2, t, w)
        assert_close_scaled(got[kk], want, S, 1e-12, f"k={k}")


@pytest.mark.slow
@pytest.mark.parametrize("k, a_ek", [(2.0, None), (1.5 - 0.7j, None), (2.5, 0.08)])
def test_skew_pair_against_2d_quadrature(k, a_ek):
    # A pair of skew segments at moderate distance: the 12-point Gauss sum has
    # converged far below the 1e-9 relative tolerance of the adaptive quadrature.
    xi0, xi1 = np.array([0.0, 0.0, 0.0]), np.array([0.8, 0.1, -0.2])
    xj0, xj1 = np.array([0.3, 0.7, 0.4]), np.array([0.2, 1.3, 1.1])
    t, w = ref.gauss_rule01(12)
    args = (xi0[None], xi1[None], xj0[None], xj1[None], A2)
    if a_ek is not None:
        J = acc.seg_seg_full_moments_bspline_ek(*args, k, 2, t, w, np.array([0]), np.array([0]), a_ek)
    elif np.iscomplexobj(k):
        J = acc.seg_seg_full_moments_bspline_cplx(*args, k, 2, t, w)
    else:
        J = acc.seg_seg_full_moments_bspline(*args, k, 2, t, w)
    for p, P in [(0, 0), (1, 2), (2, 1), (2, 2)]:
        want = ref.full_moment_dblquad(xi0, xi1, xj0, xj1, A2, k, p, P, a_ek=a_ek)
        assert abs(J[p, P, 0, 0] - want) <= 1e-9 * abs(want), (p, P)


@pytest.mark.parametrize("k", [0.0, 1e-7])
def test_k_to_zero_matches_collinear_static_closed_form(k):
    # Collinear separated segments, a^2 = 0: G -> 1/(4 pi R) and the moments
    # are the static polynomial moments over the distance. A 20-point rule on
    # a gap of half a length converges to ~1e-12; at k = 1e-7 the kernel
    # differs from the static one by O((kR)^2) ~ 1e-14 in the real part.
    d = np.array([0.0, 0.6, 0.8])
    Li, Lj, c = 1.0, 0.7, 1.5
    li = np.zeros((1, 3))
    ri = Li * d[None]
    lj = c * d[None]
    rj = (c + Lj) * d[None]
    t, w = ref.gauss_rule01(20)
    J = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, 0.0, k, 3, t, w)
    for p in range(4):
        for P in range(4):
            want = ref.static_moment_collinear(p, P, c, Li, Lj) * ref.INV_4PI
            assert abs(J[p, P, 0, 0].real - want) <= 1e-11 * abs(want), (p, P)
    if k == 0.0:
        assert np.all(J.imag == 0.0)


# ---------------------------------------------------------------------------
# Bit-for-bit relations


@pytest.mark.parametrize("max_d", [1, 2, 3])
@pytest.mark.parametrize("n_qp", [2, 3, 8, 9])
def test_one_tier_and_zero_imaginary_k_reproduce_plain(max_d, n_qp):
    li, ri, lj, rj = skew_sets(seed=5)
    t, w = ref.gauss_rule01(n_qp)
    args = (li, ri, lj, rj, A2)
    plain = acc.seg_seg_full_moments_bspline(*args, 3.3, max_d, t, w)
    for ratio in (0.0, np.nan, -1e300):
        tier = (t, w, np.array([n_qp]), np.array([ratio]))
        assert np.array_equal(acc.seg_seg_full_moments_bspline_tiered(*args, 3.3, max_d, *tier), plain)
        for im in (0.0, -0.0):
            kc = complex(3.3, im)
            assert np.array_equal(acc.seg_seg_full_moments_bspline_cplx_tiered(*args, kc, max_d, *tier), plain)
    for im in (0.0, -0.0):
        assert np.array_equal(acc.seg_seg_full_moments_bspline_cplx(*args, complex(3.3, im), max_d, t, w), plain)
    # complex tiered vs complex plain with a decaying k
    kc = 3.3 - 0.4j
    tier = (t, w, np.array([n_qp]), np.array([7.0]))
    assert np.array_equal(acc.seg_seg_full_moments_bspline_cplx_tiered(*args, kc, max_d, *tier),
                          acc.seg_seg_full_moments_bspline_cplx(*args, kc, max_d, t, w))


@pytest.mark.parametrize("max_d", [1, 2, 3])
def test_far_tier_tile_equals_general_tile(max_d):
    # Real k takes the pairs of the first two-node tier four to a vector; a
    # zero imaginary part sends every pair through the general tile. Rows of
    # 11 sources end in a partial four, near and far pairs alternate along a
    # row, and a second two-node tier (other nodes) stays on the general tile.
    li, ri, lj, rj = skew_sets(n_i=9, n_j=11, seed=13, spread=1.2, length=0.15)
    rules = [ref.gauss_rule01(5), ref.gauss_rule01(2), (np.array([0.3, 0.8]), np.array([0.55, 0.45]))]
    tt, tw = np.concatenate([r[0] for r in rules]), np.concatenate([r[1] for r in rules])
    for ratios in ([0.0, 2.0, 9.0], [0.0, 9.0, 1e300], [-np.inf, -1e300, 0.0]):
        lad = (tt, tw, np.array([5, 2, 2]), np.array(ratios))
        for k in (3.3, 0.0, -41.0):
            real = acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, A2, k, max_d, *lad)
            general = acc.seg_seg_full_moments_bspline_cplx_tiered(li, ri, lj, rj, A2, complex(k, 0.0), max_d, *lad)
            assert np.array_equal(real, general), (ratios, k)
    t2, w2 = rules[1]
    assert np.array_equal(acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 3.3, max_d, t2, w2),
                          acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, A2, 3.3 + 0j, max_d, t2, w2))


def far_rows(n_i, n_j):
    """Short segments on a grid 0.3 apart, every pair of the two sets far enough
    apart for the two-node tier."""
    def grid(n, offset):
        idx = np.arange(n)
        c = 0.3 * np.stack([idx % 5, (idx // 5) % 5, idx // 25], axis=1) + offset
        d = 0.004 * np.stack([np.cos(0.7 * idx), np.sin(0.7 * idx), 0.3 + 0 * idx], axis=1)
        return c - d, c + d
    return (*grid(n_i, 0.0), *grid(n_j, 0.13))


@pytest.mark.parametrize("max_d", [1, 2, 3])
def test_far_tier_groups_keep_the_general_tile_bytes(max_d):
    # The far tile takes four pairs of a row at a time from where the row
    # starts a cache line of J, so each row opens with 0 to 3 pairs of its
    # own and the runs of a row split there: rows of 69 sources pass through
    # every offset, single sources and rows of 6 through short groups.
    t2, w2 = ref.gauss_rule01(2)
    lad = (np.r_[ref.gauss_rule01(4)[0], t2], np.r_[ref.gauss_rule01(4)[1], w2], np.array([4, 2]),
           np.array([0.0, 5.0]))
    for n_i, n_j in ((7, 69), (5, 1), (3, 6), (1, 300)):
        segs = far_rows(n_i, n_j)
        general = acc.seg_seg_full_moments_bspline_cplx(*segs, A2, 2.7 + 0j, max_d, t2, w2)
        assert np.array_equal(acc.seg_seg_full_moments_bspline(*segs, A2, 2.7, max_d, t2, w2), general)
        assert np.array_equal(acc.seg_seg_full_moments_bspline_tiered(*segs, A2, 2.7, max_d, *lad), general)


@pytest.mark.parametrize("max_d", [1, 3])
@pytest.mark.parametrize("n_qp", [1, 2, 5, 8])
def test_swept_slices_equal_single_wavenumber(max_d, n_qp):
    li, ri, lj, rj = skew_sets(seed=7)
    t, w = ref.gauss_rule01(n_qp)
    ks = np.array([0.0, 2.0, -1.3, 2.0, 11.0])
    sw = acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, max_d, t, w)
    for kk, k in enumerate(ks):
        assert np.array_equal(sw[kk], acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, k, max_d, t, w))
    assert np.array_equal(sw[1], sw[3])
    assert np.all(sw[0].imag == 0.0)


# A model far from the origin. The quadrature points (1 - t) l + t r carry the
# rounding of their coordinates: a wire 1 long moved to x = 1e150 lost 1e-2 of
# its moments on the ladder (whose rules meet other roundings than the plain
# rule's), at 1e154 a fifth on every rule, and from 1e200 on its squared
# distances overflowed into NaN. The moments depend on coordinate differences
# only, and a model far out along an axis is computed from its midpoint there.
LADDER_8643 = tuple(np.concatenate(parts) for parts in zip(*[ref.gauss_rule01(n) for n in (8, 6, 4, 3)]))


def far_moment_calls(seg_l, seg_r):
    """Every moment entry that takes segment end points, on one segment set
    against itself."""
    segs = (seg_l, seg_r, seg_l, seg_r, A2)
    t, w = ref.gauss_rule01(8)
    ladder = (*LADDER_8643, np.array([8, 6, 4, 3]), np.array([0.0, 2.0, 4.0, 8.0]))
    groups = np.zeros(len(seg_l), np.int64)
    return [
        acc.seg_seg_full_moments_bspline(*segs, 6.3, 3, t, w),
        acc.seg_seg_full_moments_bspline_cplx(*segs, 6.3 - 0.5j, 3, t, w),
        acc.seg_seg_full_moments_bspline_tiered(*segs, 6.3, 3, *ladder),
        acc.seg_seg_full_moments_bspline_cplx_tiered(*segs, 6.3 - 0.5j, 3, *ladder),
        acc.seg_seg_full_moments_bspline_swept(*segs, np.array([1.0, 6.3]), 3, t, w),
        acc.seg_seg_full_moments_bspline_ek(*segs, 6.3, 3, t, w, groups, groups, 0.01),
        acc.seg_seg_full_moments_bspline_swept_ek(*segs, np.array([1.0, 6.3]), 3, t, w, groups, groups, 0.01),
    ]


@pytest.mark.parametrize("s", [1e150, 1e154, 1e200, -1e300, 3e5])
def test_wire_far_along_an_axis_gives_the_moments_at_the_origin(s):
    # A straight wire along z, 21 segments, moved along x: every coordinate
    # difference stays exact, so the moments are the origin's bit for bit.
    seg_l, seg_r = edge(21, direction=(0.0, 0.0, 1.0), start=(0.0, 0.0, -0.5))
    moved_l, moved_r = seg_l.copy(), seg_r.copy()
    moved_l[:, 0] += s
    moved_r[:, 0] += s
    for got, want in zip(far_moment_calls(moved_l, moved_r), far_moment_calls(seg_l, seg_r)):
        assert np.array_equal(got, want)


def test_model_at_large_coordinates_keeps_its_geometry():
    # Map coordinates (hundreds of km): the model's own coordinates round to
    # 1e-9 there, the geometry it was built with; the moments are those of
    # that rounded model taken back to the origin (its differences exact), up
    # to the roundings of a 2-unit model placed from another origin (a few
    # 1e-16 against distances down to a = 0.01, summed: 1e-13 of each plane's
    # largest). Placed from the origin 0 they were 7e-10 off.
    li, ri, lj, rj = skew_sets(n_i=6, n_j=5, seed=3)
    offset = np.array([4.5e5, 5.2e6, 120.0])
    far = [x + offset for x in (li, ri, lj, rj)]
    near = [x - offset for x in far]
    for got, want in zip(far_moment_calls(far[0], far[1]), far_moment_calls(near[0], near[1])):
        scale = np.abs(want).max(axis=(-2, -1), keepdims=True)
        assert np.all(np.abs(got - want) <= 1e-13 * scale)


# Digests of the single-wavenumber tensors as the tile kernel produced them
# before its real-k path was reorganised: a rewrite of the tile must keep every
# bit. They hold for this glibc's vector sine/cosine; another glibc may round
# differently, so the check is skipped there.
TILE_DIGESTS_GLIBC = ("glibc", "2.36")
TILE_DIGESTS = {
    (3, 1): "d50e83c8db34b40d", (3, 2): "a9eadb65fc5b3c35", (3, 3): "7d2b869a6b60e130",
    (8, 1): "004ef776dbd5cb60", (8, 2): "fd31971aeda26568", (8, 3): "0ec6a24614a8fb4f",
    (9, 1): "3c25fe105b1092b4", (9, 2): "024f5cc7a1a27442", (9, 3): "956f1cf0a8c795fb",
}


def test_tile_bytes_match_saved_digests():
    import hashlib
    import platform

    if platform.libc_ver() != TILE_DIGESTS_GLIBC:
        pytest.skip(f"digests recorded with {TILE_DIGESTS_GLIBC}, this is {platform.libc_ver()}")

    def segs(n, phase):  # elementwise NumPy only: the same bytes on any machine
        i = np.arange(n, dtype=float)
        l = np.stack([np.cos(0.7 * i + phase), np.sin(1.3 * i + phase), 0.05 * i], axis=1)
        r = l + 0.08 * np.stack([np.sin(0.9 * i), np.cos(0.4 * i), np.ones(n)], axis=1)
        return l, r

    li, ri = segs(17, 0.0)
    lj, rj = segs(13, 0.5)
    for (n_qp, max_d), want in TILE_DIGESTS.items():
        x, w = np.polynomial.legendre.leggauss(n_qp)
        J = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, 1e-4, 4.2, max_d, 0.5 * (x + 1), 0.5 * w)
        assert hashlib.sha256(J.tobytes()).hexdigest()[:16] == want, (n_qp, max_d)


# Digests of every single-wavenumber, swept and extended-kernel entry on
# inputs whose pairs fall on every tier of two ladders, with segment counts
# that are not multiples of four, a zero-length segment and special values.
# Recorded before the pair set-up of the far tier was vectorised across pairs.
def digest_segments(n, phase, scale=1.0):  # elementwise NumPy only
    i = np.arange(n, dtype=float)
    l = scale * np.stack([np.cos(0.7 * i + phase), np.sin(1.3 * i + phase), 0.05 * i], axis=1)
    r = l + 0.08 * np.stack([np.sin(0.9 * i), np.cos(0.4 * i), np.ones(n)], axis=1)
    return l, r


def digest_cases():
    li, ri = digest_segments(23, 0.0, 2.0)
    lj, rj = digest_segments(19, 0.5, 2.0)
    lj[4] = rj[4]  # a zero-length source segment: infinite ratio, last tier
    si, sri = digest_segments(5, 0.2, 1.5)
    sj, srj = digest_segments(7, 0.9, 1.5)
    bad_l, bad_r = sj.copy(), srj.copy()
    bad_l[2, 1] = np.nan
    bad_r[5, 0] = np.inf

    def ladder(ns, ratios):
        rules = [ref.gauss_rule01(n) for n in ns]
        return (np.concatenate([r[0] for r in rules]), np.concatenate([r[1] for r in rules]),
                np.array(ns, np.int64), np.array(ratios, float))

    example = ladder((8, 4, 2), (0.0, 3.0, 10.0))
    odd = ladder((9, 3, 2, 1), (0.0, 2.0, 5.0, 12.0))
    far_first = ladder((2, 5), (0.0, 4.0))
    big = (li, ri, lj, rj, 1e-4)
    small = (si, sri, sj, srj, 2.5e-5)
    gi, gj = np.arange(23) % 3 - 1, np.arange(19) % 4 - 1
    ks = np.array([0.0, 4.2, -1.3, 31.0])
    f = acc
    cases = {}
    for D in (1, 2, 3):
        for n in (1, 2, 3, 4, 5, 8, 9):
            t, w = ref.gauss_rule01(n)
            cases[f"plain D={D} n={n}"] = lambda D=D, t=t, w=w: f.seg_seg_full_moments_bspline(*big, 4.2, D, t, w)
        for name, lad in (("example", example), ("odd", odd), ("far_first", far_first)):
            for k in (4.2, 0.0, -27.5):
                cases[f"tiered D={D} {name} k={k}"] = lambda D=D, lad=lad, k=k: f.seg_seg_full_moments_bspline_tiered(
                    *big, k, D, *lad)
                cases[f"small tiered D={D} {name} k={k}"] = (
                    lambda D=D, lad=lad, k=k: f.seg_seg_full_moments_bspline_tiered(*small, k, D, *lad))
            cases[f"cplx_tiered D={D} {name}"] = lambda D=D, lad=lad: f.seg_seg_full_moments_bspline_cplx_tiered(
                *big, 4.2 - 0.7j, D, *lad)
            cases[f"nonfinite tiered D={D} {name}"] = lambda D=D, lad=lad: f.seg_seg_full_moments_bspline_tiered(
                si, sri, bad_l, bad_r, 2.5e-5, 4.2, D, *lad)
        for n in (2, 3, 8, 9):
            t, w = ref.gauss_rule01(n)
            cases[f"cplx D={D} n={n}"] = lambda D=D, t=t, w=w: f.seg_seg_full_moments_bspline_cplx(
                *big, 4.2 - 0.7j, D, t, w)
            cases[f"swept D={D} n={n}"] = lambda D=D, t=t, w=w: f.seg_seg_full_moments_bspline_swept(
                *big, ks, D, t, w)
            cases[f"ek D={D} n={n}"] = lambda D=D, t=t, w=w: f.seg_seg_full_moments_bspline_ek(
                *big, 4.2, D, t, w, gi, gj, 0.03)
            cases[f"swept_ek D={D} n={n}"] = lambda D=D, t=t, w=w: f.seg_seg_full_moments_bspline_swept_ek(
                *big, ks, D, t, w, gi, gj, 0.03)
    return cases


ENTRY_DIGESTS = {
    "cplx D=1 n=2": "a0bec835044f4efc",
    "cplx D=1 n=3": "30811cb6b8a0276e",
    "cplx D=1 n=8": "f65e30e2e4215628",
    "cplx D=1 n=9": "e67bce83454ce760",
    "cplx D=2 n=2": "974721f07572ed35",
    "cplx D=2 n=3": "1e2c0441d3a47b72",
    "cplx D=2 n=8": "554452ccafbd5e61",
    "cplx D=2 n=9": "dd3b516768679b15",
    "cplx D=3 n=2": "1058f18adddfc912",
    "cplx D=3 n=3": "216260193ab2e032",
    "cplx D=3 n=8": "92f068a86946ce1d",
    "cplx D=3 n=9": "d4b576f0119e6455",
    "cplx_tiered D=1 example": "cd361756adce3ade",
    "cplx_tiered D=1 far_first": "39ce29c24d4540ef",
    "cplx_tiered D=1 odd": "9b71dd6f9dbb0899",
    "cplx_tiered D=2 example": "100104e08eb20ac1",
    "cplx_tiered D=2 far_first": "e285bdae405b20c0",
    "cplx_tiered D=2 odd": "a62e34a65458ede9",
    "cplx_tiered D=3 example": "0ba9e4611fdf16f0",
    "cplx_tiered D=3 far_first": "2123e7b6f92ac2a4",
    "cplx_tiered D=3 odd": "a2c26c188e10260f",
    "ek D=1 n=2": "0c8ff0fe30548200",
    "ek D=1 n=3": "5785bc312cffd259",
    "ek D=1 n=8": "ecf9e295c3305766",
    "ek D=1 n=9": "f2e541b086f779dc",
    "ek D=2 n=2": "55d222c20e7b84d8",
    "ek D=2 n=3": "b9bba8a4851f5f56",
    "ek D=2 n=8": "bfc42de25fffff24",
    "ek D=2 n=9": "83ab0986bc6adb76",
    "ek D=3 n=2": "11f804ac4b0739eb",
    "ek D=3 n=3": "dbda8901cb55cfe1",
    "ek D=3 n=8": "ea4ba8cc325a9b18",
    "ek D=3 n=9": "090c9945a075ad6c",
    "nonfinite tiered D=1 example": "42df20b1e68a284d",
    "nonfinite tiered D=1 far_first": "d8bace3c56d69372",
    "nonfinite tiered D=1 odd": "9d9bb21b0a144eb1",
    "nonfinite tiered D=2 example": "545a436947d27df4",
    "nonfinite tiered D=2 far_first": "d304f98e514580eb",
    "nonfinite tiered D=2 odd": "b625061db92d1498",
    "nonfinite tiered D=3 example": "0ba868e7ef9bb8c4",
    "nonfinite tiered D=3 far_first": "1cb0474717a0df11",
    "nonfinite tiered D=3 odd": "291f8af5ad48d52f",
    "plain D=1 n=1": "1b21bb6a7f1e74dd",
    "plain D=1 n=2": "9d8dc9839c971a38",
    "plain D=1 n=3": "7185dcf6fa50c676",
    "plain D=1 n=4": "bc16fd355ffc1dfb",
    "plain D=1 n=5": "a1920260f0b9a97a",
    "plain D=1 n=8": "2e8259904646ea81",
    "plain D=1 n=9": "77b52544b667147b",
    "plain D=2 n=1": "fb8f3aaf3d7e371b",
    "plain D=2 n=2": "f133d146f3c221cd",
    "plain D=2 n=3": "8200ca3d50bfc71a",
    "plain D=2 n=4": "4f07e52f1cc6f574",
    "plain D=2 n=5": "d0da57414d88efb5",
    "plain D=2 n=8": "b5ac2dd13b5e1206",
    "plain D=2 n=9": "8e8a854503de7b4d",
    "plain D=3 n=1": "e90de7c2808e472b",
    "plain D=3 n=2": "a1899fdecc3b7d85",
    "plain D=3 n=3": "dc27a2d50ca6e7f7",
    "plain D=3 n=4": "45570ac2f880a75a",
    "plain D=3 n=5": "55e69377fe928a9b",
    "plain D=3 n=8": "9dc905ac4d347206",
    "plain D=3 n=9": "9e58ee258efad66f",
    "small tiered D=1 example k=-27.5": "ea7d5d5f4d8d5465",
    "small tiered D=1 example k=0.0": "ca5beeb2386a7771",
    "small tiered D=1 example k=4.2": "5aaaac0d9bb34e5b",
    "small tiered D=1 far_first k=-27.5": "328703bb48ae088a",
    "small tiered D=1 far_first k=0.0": "62158c8e9813b17c",
    "small tiered D=1 far_first k=4.2": "1da808c207f3027c",
    "small tiered D=1 odd k=-27.5": "a7462e1cf7ad6904",
    "small tiered D=1 odd k=0.0": "154659125ebb52c8",
    "small tiered D=1 odd k=4.2": "9e98bdcbda368414",
    "small tiered D=2 example k=-27.5": "f51f3ca86b1f5bca",
    "small tiered D=2 example k=0.0": "cb790a3b99d4a07a",
    "small tiered D=2 example k=4.2": "fcdb4500ea61c9ee",
    "small tiered D=2 far_first k=-27.5": "d9fe50311d4f2178",
    "small tiered D=2 far_first k=0.0": "a6da4c64e606f6c5",
    "small tiered D=2 far_first k=4.2": "a31c6d7d33a770bd",
    "small tiered D=2 odd k=-27.5": "a7f834424fda7362",
    "small tiered D=2 odd k=0.0": "c5611c865824a45d",
    "small tiered D=2 odd k=4.2": "ce995403e2b3f5af",
    "small tiered D=3 example k=-27.5": "ff6b221b0621c823",
    "small tiered D=3 example k=0.0": "c7f017375caac730",
    "small tiered D=3 example k=4.2": "2e3904760763cf6e",
    "small tiered D=3 far_first k=-27.5": "5ff05bd3bf1ea1c8",
    "small tiered D=3 far_first k=0.0": "5197d275cb26b508",
    "small tiered D=3 far_first k=4.2": "5764973f843321d9",
    "small tiered D=3 odd k=-27.5": "a166c986a27c094e",
    "small tiered D=3 odd k=0.0": "d4047accbe8ca073",
    "small tiered D=3 odd k=4.2": "6e0fcb022a0be83d",
    "swept D=1 n=2": "6ac6826c53e7e6c2",
    "swept D=1 n=3": "7cb8c943d551d45b",
    "swept D=1 n=8": "af80f5fe091d43ac",
    "swept D=1 n=9": "8a0d206903283851",
    "swept D=2 n=2": "38e895133acec3c4",
    "swept D=2 n=3": "ca75879f66c3ebb2",
    "swept D=2 n=8": "f08142f0de25ea92",
    "swept D=2 n=9": "1086f49ae4812a63",
    "swept D=3 n=2": "43f0c2f8b1cb6778",
    "swept D=3 n=3": "f714a31687003d9b",
    "swept D=3 n=8": "7e07546cf90c4af5",
    "swept D=3 n=9": "f2c5e229cce3dce3",
    "swept_ek D=1 n=2": "3652721aa141c7d2",
    "swept_ek D=1 n=3": "043645875e4d7358",
    "swept_ek D=1 n=8": "a0ce27bf7c0eb573",
    "swept_ek D=1 n=9": "0b94ae2dad73eddf",
    "swept_ek D=2 n=2": "57811d007dc835ee",
    "swept_ek D=2 n=3": "868112080ff57540",
    "swept_ek D=2 n=8": "1c59fda52a6a4230",
    "swept_ek D=2 n=9": "572da4726b4468b3",
    "swept_ek D=3 n=2": "4e69c5a698e9a290",
    "swept_ek D=3 n=3": "5fb67e83d6784f5f",
    "swept_ek D=3 n=8": "bf4a6a618e5f31d5",
    "swept_ek D=3 n=9": "e6703dac72bf2ad4",
    "tiered D=1 example k=-27.5": "881c017d80659007",
    "tiered D=1 example k=0.0": "e3d790ca325c5027",
    "tiered D=1 example k=4.2": "e027e7e9deb31c4b",
    "tiered D=1 far_first k=-27.5": "26783e6114c6e65b",
    "tiered D=1 far_first k=0.0": "46c724f5172cad20",
    "tiered D=1 far_first k=4.2": "def6ac7991a804cf",
    "tiered D=1 odd k=-27.5": "27f9289000dd172c",
    "tiered D=1 odd k=0.0": "12eccb50ce95bcec",
    "tiered D=1 odd k=4.2": "8ac57d6c3603d787",
    "tiered D=2 example k=-27.5": "494430935be32fea",
    "tiered D=2 example k=0.0": "083596a269334ad0",
    "tiered D=2 example k=4.2": "e6e9121268441126",
    "tiered D=2 far_first k=-27.5": "0184d2467e2fbfa1",
    "tiered D=2 far_first k=0.0": "4b7d421a9eab444b",
    "tiered D=2 far_first k=4.2": "f31aae89612246ce",
    "tiered D=2 odd k=-27.5": "9048d6287242ce38",
    "tiered D=2 odd k=0.0": "c0508e1e306da9de",
    "tiered D=2 odd k=4.2": "59fb461b404cf673",
    "tiered D=3 example k=-27.5": "09c581af1d9ebdc2",
    "tiered D=3 example k=0.0": "19e8ef1bae0b2322",
    "tiered D=3 example k=4.2": "8341c61d21c3ee45",
    "tiered D=3 far_first k=-27.5": "4c147635d6e2f1be",
    "tiered D=3 far_first k=0.0": "3ea2597bd9fb5329",
    "tiered D=3 far_first k=4.2": "a10b75be945b1ed3",
    "tiered D=3 odd k=-27.5": "ed4249404ea9b542",
    "tiered D=3 odd k=0.0": "c5bbc0cdb248cc7e",
    "tiered D=3 odd k=4.2": "ef40749abb762bf5",
}


def test_entry_digests_cover_every_tier():
    # The inputs reach each tier of the ladders (else a tier's path goes unchecked).
    li, ri = digest_segments(23, 0.0, 2.0)
    lj, rj = digest_segments(19, 0.5, 2.0)
    lj[4] = rj[4]
    ci, cj = 0.5 * (li + ri), 0.5 * (lj + rj)
    L = np.maximum(np.linalg.norm(ri - li, axis=1)[:, None], np.linalg.norm(rj - lj, axis=1)[None, :])
    with np.errstate(divide="ignore"):
        ratio = np.linalg.norm(ci[:, None] - cj[None, :], axis=-1) / L
    for edges in ((3.0, 10.0), (2.0, 5.0, 12.0), (4.0,)):
        counts = np.bincount(np.searchsorted(edges, ratio.ravel(), side="right"), minlength=len(edges) + 1)
        assert np.all(counts > 0), (edges, counts)


@pytest.mark.parametrize("name", sorted(digest_cases()))
def test_entry_bytes_match_saved_digests(name):
    import hashlib
    import platform

    if platform.libc_ver() != TILE_DIGESTS_GLIBC:
        pytest.skip(f"digests recorded with {TILE_DIGESTS_GLIBC}, this is {platform.libc_ver()}")
    J = digest_cases()[name]()
    assert hashlib.sha256(J.tobytes()).hexdigest()[:16] == ENTRY_DIGESTS[name]


def test_swept_with_two_tiles_agrees_to_rounding():
    # n_qp = 9: the swept form sums each tile apart and adds; the single form
    # runs one sum across tiles. Same terms, other grouping.
    li, ri, lj, rj = skew_sets(seed=7)
    t, w = ref.gauss_rule01(9)
    sw = acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, np.array([2.0]), 3, t, w)
    one = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 2.0, 3, t, w)
    _, S = ref.full_moments(li, ri, lj, rj, A2, 2.0, 3, t, w)
    assert_close_scaled(sw[0], one, S, 1e-14, "tile regrouping")


@pytest.mark.parametrize("n_qp", [2, 3, 8])
def test_ek_bitwise_relations(n_qp):
    li, ri, lj, rj = skew_sets(seed=3)
    t, w = ref.gauss_rule01(n_qp)
    args = (li, ri, lj, rj, A2)
    ks = np.array([1.7, 0.0, -4.0])
    a_ek = 0.07
    plain = acc.seg_seg_full_moments_bspline(*args, 1.7, 2, t, w)
    swept = acc.seg_seg_full_moments_bspline_swept(*args, ks, 2, t, w)
    for gi, gj in [([-1] * 4, [-1] * 3), ([0, 1, 2, 3], [4, 5, 6])]:
        gi, gj = np.array(gi), np.array(gj)
        assert np.array_equal(acc.seg_seg_full_moments_bspline_ek(*args, 1.7, 2, t, w, gi, gj, a_ek), plain)
        assert np.array_equal(acc.seg_seg_full_moments_bspline_swept_ek(*args, ks, 2, t, w, gi, gj, a_ek), swept)
    # mixed: ineligible pairs are plain bit for bit, eligible ones are not
    gi, gj = np.array([0, 0, -1, 2]), np.array([0, -1, 2])
    elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
    ek = acc.seg_seg_full_moments_bspline_ek(*args, 1.7, 2, t, w, gi, gj, a_ek)
    assert np.array_equal(ek[:, :, ~elig], plain[:, :, ~elig])
    assert not np.any(ek[:, :, elig] == plain[:, :, elig])
    # the swept EK slices equal the single EK entry
    sek = acc.seg_seg_full_moments_bspline_swept_ek(*args, ks, 2, t, w, gi, gj, a_ek)
    for kk, k in enumerate(ks):
        assert np.array_equal(sek[kk], acc.seg_seg_full_moments_bspline_ek(*args, k, 2, t, w, gi, gj, a_ek))
    # k = 0 on eligible pairs: real, 1/(4 pi R) times the static factor
    assert np.all(sek[1].imag == 0.0)


def test_ek_radius_zero_and_far_pairs_approach_plain():
    li, ri, lj, rj = skew_sets(seed=3)
    t, w = ref.gauss_rule01(4)
    g = np.zeros(4, int), np.zeros(3, int)
    plain = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 1.1, 1, t, w)
    zero = acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, A2, 1.1, 1, t, w, *g, 0.0)
    assert np.array_equal(zero, plain)  # fac = 1 exactly; -0 == +0 for array_equal
    far = acc.seg_seg_full_moments_bspline_ek(li * 1e3, ri * 1e3, lj * 1e3, rj * 1e3, A2, 1.1, 1, t, w, *g, 1e-3)
    far_plain = acc.seg_seg_full_moments_bspline(li * 1e3, ri * 1e3, lj * 1e3, rj * 1e3, A2, 1.1, 1, t, w)
    # |fac - 1| <= T2 (1 + kR) + T1 |C2| ~ 1e-9 at R ~ 1e3, a_ek = 1e-3, k = 1.1
    np.testing.assert_allclose(far, far_plain, rtol=1e-8, atol=0)
    assert not np.array_equal(far, far_plain)


# ---------------------------------------------------------------------------
# Tier picking


def tier_results(seg_l_i, seg_r_i, seg_l_j, seg_r_j, rules, ratios):
    """The tiered result and the plain result of each tier's rule."""
    tt = np.concatenate([r[0] for r in rules])
    tw = np.concatenate([r[1] for r in rules])
    nq = np.array([len(r[0]) for r in rules])
    got = acc.seg_seg_full_moments_bspline_tiered(seg_l_i, seg_r_i, seg_l_j, seg_r_j, A2, 2.0, 1, tt, tw, nq,
                                                  np.array(ratios, float))
    plains = [acc.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, A2, 2.0, 1, *r) for r in rules]
    return got, plains


def picked_tier(got, plains):
    hits = [c for c, p in enumerate(plains) if np.array_equal(got, p, equal_nan=True)]
    assert len(hits) == 1, hits
    return hits[0]


RULES3 = [ref.gauss_rule01(2), ref.gauss_rule01(3), ref.gauss_rule01(5)]


@pytest.mark.parametrize(
    "dist, Li, Lj, want",
    [
        (2.0, 1.0, 1.0, 1),  # at the threshold: reached
        (np.nextafter(2.0, 0.0), 1.0, 1.0, 0),  # just below
        (np.nextafter(2.0, 3.0), 1.0, 1.0, 1),  # just above
        (1.999, 1.0, 1.0, 0),
        (5.0, 1.0, 1.0, 2),
        (np.nextafter(5.0, 0.0), 1.0, 1.0, 1),
        (3.0, 1.0, 1.0, 1),
        (7.0, 1.0, 1.0, 2),
        (8.0, 1.0, 4.0, 1),  # the longer length divides: ratio 2
        (8.0, 4.0, 1.0, 1),
        (np.nextafter(8.0, 0.0), 4.0, 1.0, 0),
    ],
)
def test_tier_pick_on_constructed_distances(dist, Li, Lj, want):
    # Parallel segments side by side along x, centres `dist` apart along y.
    li = np.array([[-Li / 2, 0.0, 0.0]])
    ri = np.array([[Li / 2, 0.0, 0.0]])
    lj = np.array([[-Lj / 2, dist, 0.0]])
    rj = np.array([[Lj / 2, dist, 0.0]])
    got, plains = tier_results(li, ri, lj, rj, RULES3, [-np.inf, 2.0, 5.0])
    assert picked_tier(got, plains) == want


def test_tier_pick_non_finite_ratios():
    # Zero-length segments carry zero moments whatever the tier, so the last
    # tier gets a NaN weight to make it visible.
    t2, w2 = ref.gauss_rule01(2)
    nan_rule = (np.array([0.5]), np.array([np.nan]))
    pt = np.array([[0.0, 0.0, 0.0]])
    far = np.array([[0.0, 3.0, 0.0]])
    # distinct centres: infinite ratio, last tier
    got, _ = tier_results(pt, pt, far, far, [(t2, w2), nan_rule], [0.0, 1.0])
    assert np.all(np.isnan(got.real))
    # coincident centres: NaN ratio, tier 0 (zeros)
    got, _ = tier_results(pt, pt, pt, pt, [(t2, w2), nan_rule], [0.0, 1.0])
    assert np.array_equal(got, np.zeros_like(got))


def test_tier_ladder_mixed_pairs_and_layout():
    # tier_n_qp [2, 3]: nodes 0-1 are tier 0, nodes 2-4 tier 1; pairs pick
    # per pair in one call. Along x from the origin the centre distances are
    # exact integers.
    li, ri = edge(6, length=6.0, direction=(1.0, 0.0, 0.0), start=(0.0, 0.0, 0.0))
    (t0, w0), (t1, w1) = ref.gauss_rule01(2), ref.gauss_rule01(3)
    tt, tw = np.concatenate([t0, t1]), np.concatenate([w0, w1])
    got = acc.seg_seg_full_moments_bspline_tiered(li, ri, li, ri, A2, 1.0, 2, tt, tw, np.array([2, 3]),
                                                  np.array([0.0, 2.0]))
    p0 = acc.seg_seg_full_moments_bspline(li, ri, li, ri, A2, 1.0, 2, t0, w0)
    p1 = acc.seg_seg_full_moments_bspline(li, ri, li, ri, A2, 1.0, 2, t1, w1)
    far = np.abs(np.arange(6)[:, None] - np.arange(6)[None, :]) >= 2
    assert np.array_equal(got[:, :, far], p1[:, :, far])
    assert np.array_equal(got[:, :, ~far], p0[:, :, ~far])
    # a float64 tier_n_qp is cast by the binding layer
    again = acc.seg_seg_full_moments_bspline_tiered(li, ri, li, ri, A2, 1.0, 2, tt, tw, np.array([2.0, 3.0]),
                                                    np.array([0.0, 2.0]))
    assert np.array_equal(again, got)


# ---------------------------------------------------------------------------
# Symmetries


@pytest.mark.parametrize("k", [2.2, 2.2 - 0.5j])
def test_reciprocity_and_conjugate_wavenumber(k):
    li, ri, lj, rj = skew_sets(seed=11)
    t, w = ref.gauss_rule01(7)
    f = acc.seg_seg_full_moments_bspline_cplx
    J = f(li, ri, lj, rj, A2, k, 3, t, w)
    Jswap = f(lj, rj, li, ri, A2, k, 3, t, w)
    _, S = ref.full_moments(li, ri, lj, rj, A2, k, 3, t, w)
    assert_close_scaled(Jswap.transpose(1, 0, 3, 2), J, S, 1e-14, "reciprocity")
    if k.imag == 0:
        Jm = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, -k.real, 3, t, w)
        assert_close_scaled(Jm, np.conj(J), S, 1e-15, "J(-k) = conj J(k)")
    # swapping the ends of an observer segment mirrors its local coordinate
    Jr = f(ri[:1], li[:1], lj, rj, A2, k, 3, t, w)
    Li = np.linalg.norm(ri[0] - li[0])
    assert_close_scaled(Jr[0], J[0, :, :1], S[0, :, :1], 1e-14, "end swap, power 0")
    assert_close_scaled(Jr[1], Li * J[0, :, :1] - J[1, :, :1], Li * S[0, :, :1] + S[1, :, :1], 1e-14, "power 1")


# ---------------------------------------------------------------------------
# Same-edge regular moments


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("n_qp", [1, 3, 8])
def test_reg_moments_equal_full_minus_static_on_an_edge(ek, n_qp):
    # On one straight edge, with R = sqrt(d^2 + a^2) in the table, the remainder
    # moments are the full-kernel moments at k minus those at k = 0 (EK: with
    # every pair eligible). The difference cancels against |full(0)|.
    li, ri = edge(5, length=1.2)
    n_d = 4
    R, wu, t, w = edge_tables(li, ri, n_qp, n_d, A2)
    ks = np.array([0.0, 0.8, 5.0, -3.0])
    a_ek = 0.01
    if ek:
        g = np.zeros(5, int)
        reg = acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, a_ek)
        full = acc.seg_seg_full_moments_bspline_swept_ek(li, ri, li, ri, A2, ks, n_d - 1, t, w, g, g, a_ek)
        _, S = ref.full_moments(li, ri, li, ri, A2, 0.0, n_d - 1, t, w, eligible=np.ones((5, 5), bool), a_ek=a_ek)
    else:
        reg = acc.seg_seg_reg_moments_bspline_swept(R, wu, ks)
        full = acc.seg_seg_full_moments_bspline_swept(li, ri, li, ri, A2, ks, n_d - 1, t, w)
        _, S = ref.full_moments(li, ri, li, ri, A2, 0.0, n_d - 1, t, w)
    assert reg.shape == (4, n_d, n_d, 5, 5)
    assert np.array_equal(reg[0], np.zeros_like(reg[0]))  # the static limit is exactly zero
    for kk in range(1, 4):
        assert_close_scaled(reg[kk], full[kk] - full[0], S, 1e-13 * n_qp, f"k={ks[kk]}")


@pytest.mark.parametrize("ek", [False, True])
def test_reg_moments_match_reference(ek):
    rng = np.random.default_rng(4)
    n_row, n_col, n_qp, n_d = 3, 4, 5, 3
    R = rng.uniform(0.05, 2.0, size=(n_row * n_qp, n_col * n_qp))
    wr = rng.normal(size=(n_d, n_row, n_qp))
    wc = rng.normal(size=(n_d, n_col, n_qp))
    ks = np.array([0.3, 4.0, -2.0])
    if ek:
        got = acc.seg_seg_reg_moments_bspline_swept_ek_window(R, wr, wc, ks, 0.04)
        want, S = ref.reg_moments(R, wr, wc, ks, a_ek=0.04)
    else:
        got = acc.seg_seg_reg_moments_bspline_swept_window(R, wr, wc, ks)
        want, S = ref.reg_moments(R, wr, wc, ks)
    assert got.shape == (3, n_d, n_d, n_row, n_col)
    assert_close_scaled(got, want, S, 1e-13, "remainder moments")


def test_reg_moments_no_cancellation_at_tiny_k():
    # k rho = 1e-8: Re = -(k rho)^2/2 / (4 pi rho) (1 - (k rho)^2/12 ...) to full
    # precision; cos(k rho) - 1 would be 0.
    import mpmath as mp

    mp.mp.dps = 40
    rho, k, a_ek = 0.5, 2e-8, 0.3
    R = np.array([[rho]])
    wu = np.ones((1, 1, 1))
    ks = np.array([k])
    plain = acc.seg_seg_reg_moments_bspline_swept(R, wu, ks)[0, 0, 0, 0, 0]
    ekv = acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, a_ek)[0, 0, 0, 0, 0]
    e1 = mp.expm1(-1j * mp.mpf(k) * rho)
    fp = 1 / (4 * mp.pi * rho)
    T1 = mp.mpf(a_ek) ** 4 / (4 * mp.mpf(rho) ** 4)
    T2 = mp.mpf(a_ek) ** 2 / (2 * mp.mpf(rho) ** 2)
    kr = mp.mpf(k) * rho
    fac = 1 + T1 * (3 - kr**2 + 3j * kr) - T2 * (1 + 1j * kr)
    want_plain = complex(e1 * fp)
    want_ek = complex((e1 * fac + fac - (1 + 3 * T1 - T2)) * fp)
    for got, want in ((plain, want_plain), (ekv, want_ek)):
        assert abs(got.real - want.real) <= 1e-14 * abs(want.real)
        assert abs(got.imag - want.imag) <= 1e-14 * abs(want.imag)


@pytest.mark.parametrize("ek", [False, True])
def test_reg_square_equals_window_and_stitched_windows(ek):
    li, ri = edge(7)
    R, wu, _, _ = edge_tables(li, ri, 6, 3, A2)
    ks = np.array([1.0, 9.0])
    extra = (0.02,) if ek else ()
    sq_f = acc.seg_seg_reg_moments_bspline_swept_ek if ek else acc.seg_seg_reg_moments_bspline_swept
    win_f = acc.seg_seg_reg_moments_bspline_swept_ek_window if ek else acc.seg_seg_reg_moments_bspline_swept_window
    sq = sq_f(R, wu, ks, *extra)
    assert np.array_equal(win_f(R, wu, wu, ks, *extra), sq)
    parts = []
    for lo, hi in [(0, 3), (3, 4), (4, 7)]:
        parts.append(win_f(R[lo * 6:hi * 6], wu[:, lo:hi], wu, ks, *extra))
    assert np.array_equal(np.concatenate(parts, axis=3), sq)


def test_reg_ek_with_zero_radius_agrees_with_plain():
    li, ri = edge(4)
    R, wu, _, _ = edge_tables(li, ri, 4, 2, A2)
    ks = np.array([0.5, 3.0])
    plain = acc.seg_seg_reg_moments_bspline_swept(R, wu, ks)
    ek0 = acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, 0.0)
    S = ref.reg_moments(R, wu, wu, ks)[1]
    assert_close_scaled(ek0, plain, S, 1e-15, "scale formed two ways")


def test_reg_limits_and_empty_shapes():
    ks = np.array([1.0])
    # n_qp = 8 and n_d = 8 accepted
    R = np.full((8, 8), 0.3)
    out = acc.seg_seg_reg_moments_bspline_swept(R, np.ones((8, 1, 8)), ks)
    assert out.shape == (1, 8, 8, 1, 1)
    # n_d = 0, n_k = 0, n_qp = 0
    assert acc.seg_seg_reg_moments_bspline_swept(np.zeros((6, 6)), np.ones((0, 2, 3)), ks).shape == (1, 0, 0, 2, 2)
    assert acc.seg_seg_reg_moments_bspline_swept(R, np.ones((2, 1, 8)), np.array([])).shape == (0, 2, 2, 1, 1)
    z = acc.seg_seg_reg_moments_bspline_swept_ek(np.zeros((0, 0)), np.ones((2, 3, 0)), ks, 0.1)
    assert z.shape == (1, 2, 2, 3, 3) and np.array_equal(z, np.zeros_like(z))
    # a zero distance makes its entries non-finite, nothing raised
    R0 = np.array([[0.0]])
    assert not np.all(np.isfinite(acc.seg_seg_reg_moments_bspline_swept(R0, np.ones((1, 1, 1)), ks)))


# ---------------------------------------------------------------------------
# Empty rules and zero-size sets


def test_empty_rules_give_zeros_of_full_shape():
    li, ri, lj, rj = skew_sets()
    e = np.array([])
    g = np.zeros(4, int), np.zeros(3, int)
    ks = np.array([1.0, 2.0])
    outs = [
        acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 1.0, 2, e, e),
        acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, A2, 1.0 - 1j, 2, e, e),
        acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, A2, 1.0, 2, e, e, *g, 0.1),
        acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, 2, e, e)[1],
        acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, A2, ks, 2, e, e, *g, 0.1)[0],
    ]
    for o in outs:
        assert o.shape == (3, 3, 4, 3)
        assert np.array_equal(o, np.zeros_like(o))
        assert not np.any(np.signbit(o.real)) and not np.any(np.signbit(o.imag))


@pytest.mark.parametrize("n_i, n_j", [(0, 3), (4, 0), (0, 0)])
def test_zero_size_segment_sets(n_i, n_j):
    li, ri, lj, rj = skew_sets()
    li, ri, lj, rj = li[:n_i], ri[:n_i], lj[:n_j], rj[:n_j]
    t, w = ref.gauss_rule01(3)
    gi, gj = np.zeros(n_i, int), np.zeros(n_j, int)
    ks = np.array([1.0, 2.0])
    assert acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 1.0, 1, t, w).shape == (2, 2, n_i, n_j)
    assert acc.seg_seg_full_moments_bspline_tiered(
        li, ri, lj, rj, A2, 1.0, 1, np.r_[t, t], np.r_[w, w], np.array([3, 3]), np.array([0.0, 1.0])
    ).shape == (2, 2, n_i, n_j)
    assert acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, A2, 1.0, 1, t, w, gi, gj, 0.1).shape == (2, 2, n_i,
                                                                                                        n_j)
    assert acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, 3, t, w).shape == (2, 4, 4, n_i, n_j)
    assert acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, A2, ks[:0], 3, t, w, gi, gj, 0.1).shape == (
        0, 4, 4, n_i, n_j)


def test_coincident_points_without_regularisation_are_non_finite():
    li = np.array([[0.0, 0.0, 0.0]])
    ri = np.array([[1.0, 0.0, 0.0]])
    t, w = ref.gauss_rule01(3)
    J = acc.seg_seg_full_moments_bspline(li, ri, li, ri, 0.0, 1.0, 1, t, w)
    assert not np.all(np.isfinite(J))


# ---------------------------------------------------------------------------
# Refusals and their order

RANK1 = "array has incorrect number of dimensions: 2; expected 1"
RANK2_1 = "array has incorrect number of dimensions: 1; expected 2"
RANK3_2 = "array has incorrect number of dimensions: 2; expected 3"
SEG_COLS = "segment endpoint arrays must have shape (N, 3)"
SEG_ROWS = "seg_l and seg_r must have matching N"
RULE = "gl_t and gl_w must have matching length"
GROUPS = "group_i/group_j must match N_i/N_j"
LADDER_LEN = "pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1"
LADDER_TW = "pair-order ladder: tier_t and tier_w must match"
LADDER_NQP = "pair-order ladder: every tier needs n_qp >= 1"
LADDER_ASC = "pair-order ladder: ratio thresholds must strictly ascend"
LADDER_SUM = "pair-order ladder: tier_n_qp must sum to the length of tier_t"
RATIO = "tier_ratio holds a value that is not finite"


def max_d_msg(entry):
    return f"{entry}: max_d must be 1, 2 or 3 (add an explicit template instantiation in _accelerators)"


def im_k_msg(entry):
    return f"{entry}: Im k > 0 is the growing exponential branch; e^{{+jwt}} requires Im k <= 0 so e^{{-jkR}} decays"


def valid_kwargs(name):
    li, ri, lj, rj = skew_sets(3, 2)
    t, w = ref.gauss_rule01(2)
    kw = dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=A2, max_d=1)
    if "tiered" in name:
        kw.update(tier_t=np.r_[t, t], tier_w=np.r_[w, w], tier_n_qp=np.array([2, 2]), tier_ratio=np.array([0.0, 1.0]))
    else:
        kw.update(gl_t=t, gl_w=w)
    kw["k"] = 1.0 - 0.5j if "cplx" in name else 1.0
    if "swept" in name:
        del kw["k"]
        kw["k_array"] = np.array([1.0, 2.0])
    if name.endswith("_ek"):
        kw.update(group_i=np.zeros(3, int), group_j=np.zeros(2, int), a_ek=0.01)
    return kw


BAD_2COL = np.zeros((2, 2))
ROWS5 = np.zeros((5, 3))
MAT = np.zeros((2, 2))

# (entry, malformed arguments, exception, message): each row breaks several
# checks at once, so the message names the one that comes first.
REFUSALS = [
    # plain: max_d, rule, segments
    ("seg_seg_full_moments_bspline", dict(max_d=0, gl_t=MAT, seg_l_i=BAD_2COL), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline")),
    ("seg_seg_full_moments_bspline", dict(max_d=4), RuntimeError, max_d_msg("seg_seg_full_moments_bspline")),
    ("seg_seg_full_moments_bspline", dict(gl_t=MAT, gl_w=np.zeros(5), seg_r_j=np.zeros(3)), ValueError, RANK1),
    ("seg_seg_full_moments_bspline", dict(gl_w=np.zeros(5), seg_r_j=np.zeros(3)), RuntimeError, RULE),
    ("seg_seg_full_moments_bspline", dict(seg_r_j=np.zeros(3), seg_l_i=BAD_2COL), ValueError, RANK2_1),
    ("seg_seg_full_moments_bspline", dict(seg_l_j=np.zeros((2, 2)), seg_r_i=ROWS5), RuntimeError, SEG_COLS),
    ("seg_seg_full_moments_bspline", dict(seg_r_i=ROWS5), RuntimeError, SEG_ROWS),
    ("seg_seg_full_moments_bspline", dict(seg_r_j=ROWS5), RuntimeError, SEG_ROWS),
    # cplx: Im k, max_d, rule, segments
    ("seg_seg_full_moments_bspline_cplx", dict(k=1 + 0.5j, max_d=9, gl_w=np.zeros(5)), RuntimeError,
     im_k_msg("seg_seg_full_moments_bspline_cplx")),
    ("seg_seg_full_moments_bspline_cplx", dict(max_d=9, gl_w=np.zeros(5)), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_cplx")),
    ("seg_seg_full_moments_bspline_cplx", dict(gl_w=np.zeros(5), seg_r_i=ROWS5), RuntimeError, RULE),
    ("seg_seg_full_moments_bspline_cplx", dict(seg_r_i=ROWS5), RuntimeError, SEG_ROWS),
    # tiered: ladder, max_d, segments
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.zeros(3), tier_w=np.zeros(1), max_d=9),
     RuntimeError, LADDER_LEN),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([], int), tier_ratio=np.array([])),
     RuntimeError, LADDER_LEN),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_w=np.zeros(1), max_d=9), RuntimeError, LADDER_TW),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([4, 0]), tier_ratio=np.array([0.0, 0.0])),
     RuntimeError, LADDER_NQP),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([4, -3])), RuntimeError, LADDER_NQP),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([4, 4, 0]), tier_ratio=np.array([0.0, 0.0, 5.0])),
     RuntimeError, LADDER_ASC),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.array([np.nan, 1.0])), RuntimeError, LADDER_ASC),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.array([0.0, np.nan])), RuntimeError, LADDER_ASC),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([2, 3]), tier_ratio=np.array([1.0, 1.0])),
     RuntimeError, LADDER_ASC),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([2, 3])), RuntimeError, LADDER_SUM),
    # a threshold above tier 0 that is not finite: after the ladder, max_d and the segments
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.array([0.0, np.inf]), max_d=9), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_tiered")),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.array([0.0, np.inf]), seg_l_i=BAD_2COL),
     RuntimeError, SEG_COLS),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.array([0.0, np.inf])), ValueError, RATIO),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_ratio=np.array([-np.inf, np.inf])), ValueError, RATIO),
    ("seg_seg_full_moments_bspline_cplx_tiered", dict(tier_ratio=np.array([-1.0, np.inf])), ValueError, RATIO),
    # counts whose sum wraps around 2**64 to the node count must not pass
    ("seg_seg_full_moments_bspline_tiered", dict(tier_n_qp=np.array([2**62, 2**62, 2**62, 2**62 + 4]),
                                                  tier_ratio=np.array([0.0, 1.0, 2.0, 3.0])), RuntimeError, LADDER_SUM),
    ("seg_seg_full_moments_bspline_tiered", dict(tier_t=MAT, max_d=9), ValueError, RANK1),
    ("seg_seg_full_moments_bspline_tiered", dict(max_d=9, seg_l_i=BAD_2COL), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_tiered")),
    ("seg_seg_full_moments_bspline_tiered", dict(seg_l_i=BAD_2COL), RuntimeError, SEG_COLS),
    # cplx tiered: Im k, ladder, max_d, segments
    ("seg_seg_full_moments_bspline_cplx_tiered", dict(k=0.5j, tier_w=np.zeros(1)), RuntimeError,
     im_k_msg("seg_seg_full_moments_bspline_cplx_tiered")),
    ("seg_seg_full_moments_bspline_cplx_tiered", dict(tier_w=np.zeros(1), max_d=0), RuntimeError, LADDER_TW),
    ("seg_seg_full_moments_bspline_cplx_tiered", dict(max_d=0, seg_r_j=ROWS5), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_cplx_tiered")),
    ("seg_seg_full_moments_bspline_cplx_tiered", dict(seg_r_j=ROWS5), RuntimeError, SEG_ROWS),
    # swept: max_d, ranks (segments, k_array, rule), columns, rows, rule
    ("seg_seg_full_moments_bspline_swept", dict(max_d=4, seg_l_i=np.zeros(3)), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_swept")),
    ("seg_seg_full_moments_bspline_swept", dict(k_array=MAT, gl_t=MAT, seg_l_i=BAD_2COL), ValueError, RANK1),
    ("seg_seg_full_moments_bspline_swept", dict(gl_w=np.zeros(5), seg_l_i=BAD_2COL), RuntimeError, SEG_COLS),
    ("seg_seg_full_moments_bspline_swept", dict(gl_w=np.zeros(5), seg_r_i=ROWS5), RuntimeError, SEG_ROWS),
    ("seg_seg_full_moments_bspline_swept", dict(gl_w=np.zeros(5)), RuntimeError, RULE),
    # ek: max_d, ranks (segments, rule, groups), columns, rows, rule, groups
    ("seg_seg_full_moments_bspline_ek", dict(max_d=4, seg_l_i=np.zeros(3)), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_ek")),
    ("seg_seg_full_moments_bspline_ek", dict(group_i=np.zeros((3, 1), int), seg_l_i=BAD_2COL), ValueError, RANK1),
    ("seg_seg_full_moments_bspline_ek", dict(gl_w=np.zeros(5), seg_l_i=BAD_2COL), RuntimeError, SEG_COLS),
    ("seg_seg_full_moments_bspline_ek", dict(gl_w=np.zeros(5), group_j=np.zeros(7, int)), RuntimeError, RULE),
    ("seg_seg_full_moments_bspline_ek", dict(group_j=np.zeros(7, int)), RuntimeError, GROUPS),
    ("seg_seg_full_moments_bspline_ek", dict(group_i=np.zeros(2, int)), RuntimeError, GROUPS),
    # swept ek: max_d, ranks (segments, k_array, rule, groups), columns, rows, rule, groups
    ("seg_seg_full_moments_bspline_swept_ek", dict(max_d=4, group_i=MAT), RuntimeError,
     max_d_msg("seg_seg_full_moments_bspline_swept_ek")),
    ("seg_seg_full_moments_bspline_swept_ek", dict(group_j=np.zeros((2, 1), int), seg_r_j=BAD_2COL), ValueError,
     RANK1),
    ("seg_seg_full_moments_bspline_swept_ek", dict(seg_r_j=BAD_2COL, seg_r_i=ROWS5), RuntimeError, SEG_COLS),
    ("seg_seg_full_moments_bspline_swept_ek", dict(seg_r_i=ROWS5, gl_w=np.zeros(1)), RuntimeError, SEG_ROWS),
    ("seg_seg_full_moments_bspline_swept_ek", dict(gl_w=np.zeros(1), group_j=np.zeros(1, int)), RuntimeError, RULE),
    ("seg_seg_full_moments_bspline_swept_ek", dict(group_j=np.zeros(1, int)), RuntimeError, GROUPS),
]


@pytest.mark.parametrize("entry, bad, exc, msg", REFUSALS, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_full_moment_refusals_in_check_order(entry, bad, exc, msg):
    kw = valid_kwargs(entry)
    getattr(acc, entry)(**kw)  # the unbroken call is accepted
    kw.update(bad)
    with pytest.raises(exc) as ei:
        getattr(acc, entry)(**kw)
    assert str(ei.value) == msg


NQP9 = ("n_qp > 8 not supported on the same-edge reg kernel (L1-sized stack scratch, not yet tiled); "
        "the caller should have taken the numpy path")
WU_COL = "wu_col must agree with wu_row in (n_d, n_qp)"
R_SHAPE = ("R must be (n_row*n_qp, n_col*n_qp) consistent with wu_row (n_d, n_row, n_qp) and wu_col "
           "(n_d, n_col, n_qp)")
N_D = "n_d too large (max_d must be <= 7)"

REG_REFUSALS = [
    # window: ranks (R, wu_row, wu_col, k_array), wu_col, R, n_d, n_qp
    ("window", dict(R=np.zeros(4), wu_row=MAT), RANK2_1),
    ("window", dict(wu_row=MAT, wu_col=MAT), RANK3_2),
    ("window", dict(wu_col=MAT, k_array=MAT), RANK3_2),
    ("window", dict(k_array=MAT, wu_col=np.ones((3, 2, 2))), RANK1),
    ("window", dict(wu_col=np.ones((3, 2, 2)), R=np.zeros((1, 1))), WU_COL),
    ("window", dict(wu_col=np.ones((2, 2, 3)), R=np.zeros((1, 1))), WU_COL),
    ("window", dict(R=np.zeros((6, 5))), R_SHAPE),
    ("window", dict(R=np.zeros((5, 6))), R_SHAPE),
    ("window", dict(wu_row=np.ones((9, 3, 9)), wu_col=np.ones((9, 2, 9)), R=np.zeros((27, 18))), N_D),
    ("window", dict(wu_row=np.ones((2, 3, 9)), wu_col=np.ones((2, 2, 9)), R=np.zeros((27, 18))), NQP9),
    # square: ranks (R, wu_pow, k_array), R, n_d, n_qp
    ("square", dict(R=np.zeros(4), wu_pow=MAT), RANK2_1),
    ("square", dict(wu_pow=MAT, k_array=MAT), RANK3_2),
    ("square", dict(k_array=MAT, R=np.zeros((1, 1))), RANK1),
    ("square", dict(R=np.zeros((6, 7))), R_SHAPE),
    ("square", dict(wu_pow=np.ones((9, 2, 9)), R=np.zeros((18, 18))), N_D),
    ("square", dict(wu_pow=np.ones((8, 2, 9)), R=np.zeros((18, 18))), NQP9),
]


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("form, bad, msg", REG_REFUSALS)
def test_reg_refusals_in_check_order(ek, form, bad, msg):
    if form == "window":
        kw = dict(R=np.ones((6, 4)), wu_row=np.ones((2, 3, 2)), wu_col=np.ones((2, 2, 2)), k_array=np.array([1.0]))
        f = acc.seg_seg_reg_moments_bspline_swept_ek_window if ek else acc.seg_seg_reg_moments_bspline_swept_window
    else:
        kw = dict(R=np.ones((6, 6)), wu_pow=np.ones((2, 3, 2)), k_array=np.array([1.0]))
        f = acc.seg_seg_reg_moments_bspline_swept_ek if ek else acc.seg_seg_reg_moments_bspline_swept
    if ek:
        kw["a_ek"] = 0.01
    f(**kw)
    kw.update(bad)
    exc = ValueError if msg.startswith("array has") else RuntimeError
    with pytest.raises(exc) as ei:
        f(**kw)
    assert str(ei.value) == msg


def test_accepted_edge_arguments():
    kw = valid_kwargs("seg_seg_full_moments_bspline_cplx")
    # a real k, an imaginary part of -0 or NaN pass the Im k test
    for k in (1.0, complex(1.0, -0.0), complex(1.0, np.nan)):
        acc.seg_seg_full_moments_bspline_cplx(**dict(kw, k=k))
    # a single tier takes any threshold, NaN included
    kt = valid_kwargs("seg_seg_full_moments_bspline_tiered")
    kt.update(tier_t=kt["tier_t"][:2], tier_w=kt["tier_w"][:2], tier_n_qp=np.array([2]), tier_ratio=np.array([np.nan]))
    acc.seg_seg_full_moments_bspline_tiered(**kt)


def test_no_cancel_flag_and_docstrings():
    for name in ["seg_seg_reg_moments_bspline_swept", "seg_seg_reg_moments_bspline_swept_ek",
                 "seg_seg_reg_moments_bspline_swept_window", "seg_seg_reg_moments_bspline_swept_ek_window",
                 "seg_seg_full_moments_bspline", "seg_seg_full_moments_bspline_cplx",
                 "seg_seg_full_moments_bspline_tiered", "seg_seg_full_moments_bspline_cplx_tiered",
                 "seg_seg_full_moments_bspline_swept", "seg_seg_full_moments_bspline_ek",
                 "seg_seg_full_moments_bspline_swept_ek"]:
        doc = getattr(acc, name).__doc__
        assert "cancel_flag" not in doc and doc.startswith(name + "(")
    assert "One tier reproduces the plain entry bit for bit" in acc.seg_seg_full_moments_bspline_tiered.__doc__


# ---------------------------------------------------------------------------
# Threads


def test_identical_bytes_for_one_and_four_threads():
    assert_same_bytes_for_threads("""
        rng = np.random.default_rng(2)
        li = rng.normal(size=(37, 3)); ri = li + 0.3 * rng.normal(size=(37, 3))
        lj = rng.normal(size=(29, 3)); rj = lj + 0.3 * rng.normal(size=(29, 3))
        x, w = np.polynomial.legendre.leggauss(9); t = 0.5 * (x + 1); w = 0.5 * w
        gi = rng.integers(-1, 3, 37); gj = rng.integers(-1, 3, 29)
        ks = np.array([0.5, 3.0])
        R = rng.uniform(0.1, 1.0, size=(37 * 4, 37 * 4)); wu = rng.normal(size=(3, 37, 4))
        result = (
            acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, 1e-4, 2.0 - 0.3j, 3, t, w),
            acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, 1e-4, 2.0, 2, np.r_[t, t[:4]], np.r_[w, w[:4]],
                                                    np.array([9, 4]), np.array([0.0, 2.0])),
            acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, 1e-4, 2.0, 3, np.r_[t, t[:4], t[:2]],
                                                    np.r_[w, w[:4], w[:2]], np.array([9, 4, 2]),
                                                    np.array([0.0, 1.0, 2.5])),
            acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, 1e-4, ks, 2, t, w, gi, gj, 0.05),
            acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, 0.02),
            acc.seg_seg_reg_moments_bspline_swept(R, wu, ks),
        )
    """, threads=(1, 4, 8))  # 8 threads also split the rows of sources into shorter runs


@pytest.mark.parametrize("n,team", [(40, False), (200, True)])
def test_ladder_call_wakes_the_team_for_its_real_work(n, team):
    # A row of n short segments 0.1 apart, almost every pair on the two-node
    # far tier of a ladder whose near tier has 8 nodes: at 40 x 40 pairs the
    # work is about 0.1 ms, less than waking a team costs, and the call stays
    # on the calling thread (priced on the 8-node rule for every pair it would
    # wake the team and run slower than alone); at 200 x 200 it is several
    # times the threshold and takes the team. A team started once keeps its
    # threads, so the process's thread count tells.
    code = f"""
import os, numpy as np, _accelerators as acc
n = {n}
l = np.zeros((n, 3)); l[:, 0] = 0.1 * np.arange(n); r = l.copy(); r[:, 1] = 0.02
x, w = np.polynomial.legendre.leggauss(8); t8 = 0.5 * (x + 1); w8 = 0.5 * w
x, w = np.polynomial.legendre.leggauss(2); t2 = 0.5 * (x + 1); w2 = 0.5 * w
before = len(os.listdir("/proc/self/task"))
for _ in range(3):
    acc.seg_seg_full_moments_bspline_tiered(l, r, l, r, 1e-8, 2.0, 1, np.r_[t8, t2], np.r_[w8, w2],
                                            np.array([8, 2]), np.array([0.0, 2.0]))
print(len(os.listdir("/proc/self/task")) > before)
"""
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(team)]
