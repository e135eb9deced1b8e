"""Same-edge static moments: single values, Toeplitz tables and square gathers."""
import math

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads
from reference import static_moments as ref

INV_4PI = 0.07957747154594767
PQ = [(p, q) for p in range(4) for q in range(4)]
SINGLE = (acc.bspline_j_static_moment, acc.bspline_d_ek_moment, acc.bspline_j_static_far)
SQUARE = (acc.seg_seg_static_moments_bspline_uniform, acc.seg_seg_static_moments_bspline_uniform_ek)
TABLE = (acc.seg_seg_static_moments_bspline_uniform_table, acc.seg_seg_static_moments_bspline_uniform_ek_table)


def table(h, a, N, max_d, a_ek=None):
    if a_ek is None:
        return acc.seg_seg_static_moments_bspline_uniform_table(h, a, N, max_d)
    return acc.seg_seg_static_moments_bspline_uniform_ek_table(h, a, N, max_d, a_ek)


def square(h, a, N, max_d, a_ek=None, **kw):
    if a_ek is None:
        return acc.seg_seg_static_moments_bspline_uniform(h, a, N, max_d, **kw)
    return acc.seg_seg_static_moments_bspline_uniform_ek(h, a, N, max_d, a_ek, **kw)


def source(h, delta):
    """The source segment of offset delta, rounded as a table places it."""
    return h * float(delta), (float(delta) + 1.0) * h


def relerr(got, exact):
    return abs(got - float(exact)) / abs(float(exact))


# ---------------------------------------------------------------------------
# The reference itself, once against direct 2-D quadrature of the integrals.

@pytest.mark.slow
@pytest.mark.reference
@pytest.mark.parametrize("geom", [(0, 1, 0, 1, 0.5), (0, 1, 1, 2, 0.25), (0.2, 1.1, -0.7, 0.5, 0.4), (0, 1, 2, 3, 0.1),
                                  (1, 0, 1.2, 0.2, 0.3)])  # both integrals from their larger limit
@pytest.mark.parametrize("pq", [(0, 0), (0, 3), (3, 0), (1, 2), (2, 2), (3, 3)])
@pytest.mark.parametrize("ek", [False, True])
def test_reference_rule_matches_2d_quadrature(geom, pq, ek):
    exact = (ref.D_exact if ek else ref.J_exact)(*pq, *geom)
    quad = ref.quad2d(*pq, *geom, ek=ek, dps=20)
    # 20-digit quadrature against the 60-digit rule: they must agree far below double rounding.
    assert abs(exact - quad) <= 1e-17 * abs(exact)


# ---------------------------------------------------------------------------
# Single moments against the exact rule.

NEAR = [
    (0, 1, 0, 1, 0.05),          # the segment with itself, thin
    (0, 1, 0, 1, 1.0),           # ... and thick
    (0, 1, 1, 2, 0.25),          # touching
    (0.2, 1.1, -0.7, 0.5, 0.4),  # partly overlapping, unequal lengths
    (100, 101, 101, 102, 0.25),  # touching, far from the origin
]
FAR = [
    (0, 1, 2, 3, 0.1),            # ratio just under 0.5
    (0, 1, -7.5, -5, 0.01),       # unequal lengths, source behind
    (3, 3.5, 40, 42, 2.0),        # thick, far
]


@pytest.mark.parametrize("geom", NEAR + FAR)
def test_j_static_moment_matches_exact(geom):
    # Near pairs: the corner terms cancel by up to ~2-3 digits for p + q = 6, so a few 1e-14;
    # far pairs go through the series, accurate to a few roundings.
    tol = 1e-13 if geom in NEAR else 4e-15
    for p, q in PQ:
        assert relerr(acc.bspline_j_static_moment(p, q, *geom), ref.J_exact(p, q, *geom)) < tol, (p, q)


@pytest.mark.parametrize("geom", NEAR)
def test_d_ek_moment_matches_exact(geom):
    # Same closed-form cancellation as J, one integration order lower.
    for p, q in PQ:
        assert relerr(acc.bspline_d_ek_moment(p, q, *geom), ref.D_exact(p, q, *geom)) < 2e-13, (p, q)


@pytest.mark.parametrize("h,a", [(1.0, 0.1), (0.37, 0.011), (2.0, 3.0)])
def test_d_ek_self_term(h, a):
    want = (a * a / 2) * (1 / a - 1 / np.sqrt(h * h + a * a))
    assert acc.bspline_d_ek_moment(0, 0, 0, h, 0, h, a) == pytest.approx(want, rel=1e-14)


def test_far_entry_is_the_dispatchers_far_branch():
    for geom in FAR + [(0, 1, 2, 3, 0.0)]:          # ratio exactly 0.5 takes the series
        for p, q in PQ:
            assert acc.bspline_j_static_far(p, q, *geom) == acc.bspline_j_static_moment(p, q, *geom)
    # Just above 0.5 the closed form is used: with a = 0 it is not finite, the series is.
    geom = (0, 1, 1.999999, 2.999999, 0.0)
    assert np.isnan(acc.bspline_j_static_moment(0, 0, *geom))
    assert np.isfinite(acc.bspline_j_static_far(0, 0, *geom))
    # The far entry never tests the ratio: overlapping segments still get the series.
    geom = (0, 1, 0.5, 1.5, 0.3)
    assert acc.bspline_j_static_far(1, 1, *geom) != acc.bspline_j_static_moment(1, 1, *geom)


# Limits in either order: the integrals as written, from the first limit to the
# second. Signed lengths gave a far ratio at or below 0, which sent overlapping
# pairs to the divergent series (the segment with itself reversed gave 6e79).
REVERSED = [
    (1, 0, 1, 0, 0.05),           # the segment with itself, both reversed
    (1, 0, 1.2, 0.2, 0.3),        # overlapping, both reversed
    (0, 1, 1.2, 0.2, 0.3),        # overlapping, the source reversed
    (1.1, 0.2, 0.5, -0.7, 0.4),   # partly overlapping, unequal lengths, both reversed
    (0, -1, -1, -2, 0.05),        # touching, both running towards -x
    (1, 0, 3, 2, 0.1),            # far (|ratio| just under 0.5): the series
    (0, 1, -5, -7.5, 0.01),       # far, the source reversed
]


@pytest.mark.parametrize("geom", REVERSED)
def test_reversed_segments_give_the_integral_as_written(geom):
    # Near pairs: the closed form's corner cancellation, a few 1e-14 up to 1e-13
    # with coordinates out to 2 lengths; far pairs: the series' few roundings.
    # The correction keeps its closed form at every separation, whose far pairs
    # lose digits to cancellation in either orientation; only its near pairs here.
    far = geom in REVERSED[-2:]
    for p, q in PQ:
        assert relerr(acc.bspline_j_static_moment(p, q, *geom), ref.J_exact(p, q, *geom)) < (
            4e-15 if far else 2e-13), (p, q)
        if not far:
            assert relerr(acc.bspline_d_ek_moment(p, q, *geom), ref.D_exact(p, q, *geom)) < 2e-13, (p, q)


@pytest.mark.parametrize("h", [1e-7, 3e-6, 1e5, 1e8])
def test_far_series_at_every_length_scale(h):
    # Far pair scaled from lengths 1: the moments of degree p + q + 1 scale as h^(p+q+1).
    for p, q in PQ:
        unit = acc.bspline_j_static_far(p, q, 0, 1, 3, 4, 0.01)
        got = acc.bspline_j_static_far(p, q, 0, h, 3 * h, 4 * h, 0.01 * h)
        assert np.isfinite(got)
        assert got == pytest.approx(unit * h ** (p + q + 1), rel=1e-14)


# Single values at the ends of the range. The forms evaluate in the caller's
# unit, with powers of the lengths and the radius up to the seventh: the
# segment with itself 1e200 long gave J_00 = -inf and NaN in the correction
# and the far entry, a subnormal radius J_00 = inf (it is 1473), a radius
# 1e160 at length 1 J_00 = 0 (it is 1e-160) and NaN in the correction. The
# moments are continuous in the scale: in range they keep their value, past it
# they overflow to inf or underflow to 0.
SINGLE_EXTREME = [
    (0, 1e200, 0, 1e200, 0.002),              # the segment with itself, 1e200 long
    (0, 1e100, 1.5e100, 2.5e100, 0.002),       # near, a gap between them
    (0, 1e150, -3e150, -2e150, 0.002),         # far
    (0, 2e-200, 2e-200, 4e-200, 1e-202),       # short, touching
    (0, 1.0, 0, 1.0, 1e-320),                  # a subnormal radius
    (0, 1.0, 0.5, 1.5, 1e160),                 # a radius far beyond the lengths
    (1e300, 1e300 + 2.0**980, 1e300, 1e300 + 2.0**980, 1e293),  # coordinates near the top of the range
]


def value_or_limit(x):
    """The double an exact value rounds to: +-inf past the range."""
    return float(x) if abs(x) < 2**1024 else math.copysign(math.inf, x)


def assert_single_matches(got, exact, rtol):
    # Past the range the value is the infinity of its sign; within it the
    # closed forms' corner cancellation (a few 1e-13, as at lengths 1) or the
    # series' roundings; subnormal values to the rounding of their last place.
    want = value_or_limit(exact)
    if math.isinf(want) or abs(want) < 2.0**-1022:
        assert got == want or abs(got - want) <= 2.0**-1073, (got, want)
    else:
        assert abs(got - want) <= rtol * abs(want), (got, want)


def bspline_far_ratio(alpha, beta, A, B, a):
    return (abs(beta - alpha) + abs(B - A)) / 2 / math.hypot((alpha + beta) / 2 - (A + B) / 2, a)


@pytest.mark.parametrize("geom", SINGLE_EXTREME)
def test_single_values_at_the_ends_of_the_range(geom):
    # Near pairs: the corner cancellation of the closed forms, which for the
    # pair with a gap and a radius 1e-103 of its lengths (asinh about 237 at
    # each corner) reaches 3e-12 at lengths 1 as well; far pairs: the series'
    # roundings. The correction takes its series too where its radius makes
    # the pair far. The exact rule needs the digits its own cancellation takes
    # where the radius exceeds the lengths.
    alpha, beta, A, B, a = geom
    dps = 60 + (10 * int(math.log10(a / abs(beta - alpha))) if a > abs(beta - alpha) else 0)
    far = bspline_far_ratio(*geom) <= 0.5
    for p, q in PQ:
        J = ref.J_exact(p, q, *geom, dps=dps)
        assert_single_matches(acc.bspline_j_static_moment(p, q, *geom), J, 4e-15 if far else 2e-11)
        if far:
            assert_single_matches(acc.bspline_j_static_far(p, q, *geom), J, 4e-15)
        assert_single_matches(acc.bspline_d_ek_moment(p, q, *geom), ref.D_exact(p, q, *geom, dps=dps),
                              4e-15 if far else 2e-11)


def test_far_entry_over_overlapping_long_segments():
    # The truncated series of the segment with itself (ratio 5e202) exceeds the
    # range: its value overflows, as at lengths 1 with a radius 2e-203; it was NaN.
    for p, q in PQ:
        assert acc.bspline_j_static_far(p, q, 0, 1e200, 0, 1e200, 0.002) == math.inf
        assert acc.bspline_j_static_far(p, q, 0, 1.0, 0, 1.0, 2e-203) == math.inf


SPREAD_MSG = ("alpha, beta, A, B: segment lengths more than a factor 2^200 apart, with a length, distance or "
              "radius outside [2^-140, 2^140]")


@pytest.mark.parametrize("geom", [(0.0, 1e308, 1.5, 2.5, 0.01), (0.0, 1.0, 2.5, 1e300, 0.01),
                                  (0.0, 1e-300, 0.0, 1e-50, 1e-320)])
def test_single_values_of_lengths_too_far_apart_are_refused(geom):
    # Past the range the forms hold as written the values are computed in the
    # unit of the longer segment, where the shorter one's powers underflow: a
    # segment 1e308 long against one of 1 m gave NaN, and in that unit its
    # moment would come out 0 where it is inf. The power test and the radius
    # test come first.
    for entry in SINGLE:
        with pytest.raises(ValueError) as e:
            entry(2, 1, *geom)
        assert str(e.value) == SPREAD_MSG
        with pytest.raises(RuntimeError):
            entry(4, 1, *geom)
    with pytest.raises(ValueError, match="^a must be finite$"):
        acc.bspline_j_static_moment(2, 1, *geom[:4], math.inf)


@pytest.mark.parametrize("k", [-700, -200, 400])
@pytest.mark.parametrize("geom", [(0, 1, 1, 2, 0.25), (0.2, 1.1, -0.7, 0.5, 0.4), (0, 1, 2, 3, 0.1),
                                  (0, 1, -7.5, -5, 0.01), (0, 1, 0, 1, 1e-30)])
def test_single_values_scale_with_the_geometry(k, geom):
    # Scaled by 2^k past the range the forms hold as written, a moment scales
    # as 2^(k (p+q+1)): the value scaled back agrees with the unscaled one to
    # the roundings of another evaluation of the same form (the corner
    # cancellation near, the series far). The correction's far pairs take its
    # series there, not the closed form: only near ones are compared.
    s = 2.0**k
    sg = tuple(x * s for x in geom)
    d_near = bspline_far_ratio(*geom) > 0.5
    for p, q in PQ:
        n = p + q + 1
        pairs = [(acc.bspline_j_static_moment, 1e-13)]
        if d_near:
            pairs.append((acc.bspline_d_ek_moment, 1e-13))
        if bspline_far_ratio(*geom) <= 0.5:
            pairs.append((acc.bspline_j_static_far, 1e-15))
        for entry, rtol in pairs:
            with np.errstate(over="ignore"):
                want = float(np.ldexp(entry(p, q, *geom), k * n))
            got = entry(p, q, *sg)
            if math.isinf(want) or abs(want) < 2.0**-1000:
                continue  # the scaled value leaves the range: the table above has those
            assert abs(got - want) <= rtol * abs(want), (entry.__name__, p, q, got, want)


# ---------------------------------------------------------------------------
# Toeplitz tables against the exact rule.

@pytest.mark.parametrize("h,a,a_ek", [
    (0.37, 0.0037, None),
    (0.37, 0.0037, 0.0037),
    (1.0, 0.4, 0.4),
    (1.0, 2.5, 2.5),         # a >= sqrt(3) h: only the segment with itself is closed-form
    (1.0, 0.01, 0.3),        # the correction's radius differs from J's ...
    (1.0, 0.01, 2.5),        # ... so far that the correction takes the series where J does not
])
def test_table_matches_exact(h, a, a_ek):
    assert_table_exact(h, a, 40, a_ek)


def assert_table_exact(h, a, N, a_ek):
    got = table(h, a, N, 3, a_ek)
    want = ref.table_exact(h, a, N, 3, a_ek)
    err = np.abs(got / want - 1)
    near = np.zeros(2 * N - 1, bool)
    near[N - 2:N + 1] = True
    # Series entries: a few roundings. Closed-form entries: corner cancellation, a few 1e-14.
    assert err[..., ~near].max() < 4e-15
    assert err[..., near].max() < 1e-13


@pytest.mark.parametrize("h,a,a_ek", [(0.05, 0.01, None), (0.05, 0.01, 0.01), (1.0, 0.01, 2.5), (1.0, 2.5, 2.5)])
def test_negative_length_runs_the_edge_backwards(h, a, a_ek):
    """A negative h places the observer at [0, h] and source delta at
    [delta h, (delta + 1) h], all run towards -x: each moment is the integral
    as written, (-1)^(p+q) times that of |h| bit for bit (the series and the
    closed forms are odd or even in the lengths term by term). Signed lengths
    sent the overlapping offsets to the divergent series (values up to 1e38)."""
    N = 12
    sign = (-1.0) ** np.add.outer(np.arange(4), np.arange(4))
    T = table(-h, a, N, 3, a_ek)
    assert np.array_equal(T, table(h, a, N, 3, a_ek) * sign[..., None])
    assert np.array_equal(square(-h, a, N, 3, a_ek), square(h, a, N, 3, a_ek) * sign[..., None, None])
    assert_table_exact(-h, a, N, a_ek)


@pytest.mark.slow
def test_ek_table_along_a_long_edge_matches_exact():
    # a = 0.01 h over ~1000 segments: a closed-form correction would be off by tens of
    # percent of the whole entry at the far offsets; the series keeps every entry exact.
    assert_table_exact(h=0.37, a=0.0037, N=1000, a_ek=0.0037)


# Lengths and radii at the ends of the double range. The tiled tables form
# plain squares of them and rescale by 2^(e (p+q+1)), e the exponent of h:
# subnormal lengths gave NaN everywhere, lengths below 1e-160 NaN in the
# correction, lengths up to 1e-106 a correction flushed to 0 (the entries 20 %
# low), lengths beyond 1e44 NaN where a value only overflows, and radii of
# extreme size NaN. The moments are continuous there: 0 as h -> 0 (h^(p+q+2)/a
# underflows), inf where they exceed the double range.
EXTREME_EDGES = [
    (5e-324, 0.002, None), (-5e-324, 0.002, 0.002), (1e-310, 0.002, 0.002), (2.2e-308, 0.002, 0.002),
    (1e-200, 0.002, 0.002), (1e-160, 0.002, None), (1e-160, 0.002, 0.002), (-1e-160, 0.002, 0.002),
    (1e-155, 0.002, 0.002), (1e-150, 0.002, 0.002), (1e-120, 0.002, 0.002),
    (1e-310, 4e-312, 4e-312),   # the radius as short as the segments: subnormal closed forms
    (1e44, 4e42, 4e42), (1e100, 4e98, 4e98), (1e300, 4e298, 4e298), (-1e300, 4e298, 4e298),
    (1e100, 1e250, 1e250),      # every offset far: h^(p+q+2)/a, finite for low powers only
    (0.05, 0.002, 1e-200), (0.05, 0.002, 5e-324), (0.05, 0.002, 1e300),
]


@pytest.mark.parametrize("h,a,a_ek", EXTREME_EDGES)
def test_table_at_the_ends_of_the_range(h, a, a_ek):
    N = 4
    got = table(h, a, N, 3, a_ek)
    want = ref.table_exact(h, a, N, 3, a_ek)
    # Overflowed moments are infinite with their sign; the rest agree to a few
    # roundings (the closed forms' corner cancellation, 1e-13 as above), or,
    # where they are subnormal, to the rounding of the last subnormal place.
    finite = np.isfinite(want)
    assert np.array_equal(got[~finite], want[~finite])
    assert np.all(np.abs(got[finite] - want[finite]) <= 2e-13 * np.abs(want[finite]) + 2.0**-1073)
    i, j = np.indices((N, N))
    assert np.array_equal(square(h, a, N, 3, a_ek), got[:, :, N - 1 + j - i])


@pytest.mark.parametrize("a_ek", [None, 0.002])
def test_zero_length_gives_zero_moments(a_ek):
    for h in (0.0, -0.0, 5e-324):
        assert np.all(table(h, 0.002, 5, 3, a_ek) == 0.0)


# ---------------------------------------------------------------------------
# Bitwise relations.

@pytest.mark.parametrize("N", [1, 2, 7, 70])
@pytest.mark.parametrize("max_d", [0, 1, 3])
@pytest.mark.parametrize("a_ek", [None, 0.02])
def test_square_is_the_gather_of_the_table(N, max_d, a_ek):
    h, a = 0.3, 0.02
    T = table(h, a, N, max_d, a_ek)
    V = square(h, a, N, max_d, a_ek)
    NM = max_d + 1
    assert T.shape == (NM, NM, 2 * N - 1) and T.dtype == np.float64
    assert V.shape == (NM, NM, N, N) and V.dtype == np.float64 and V.flags.c_contiguous
    i, j = np.indices((N, N))
    assert np.array_equal(V, T[:, :, N - 1 + j - i])


@pytest.mark.parametrize("h,a,n_closed", [(0.3, 0.1, 3), (0.3, 0.55, 1)])
def test_table_offsets_against_single_moments(h, a, n_closed):
    N = 9
    T = table(h, a, N, 3)
    Tek = table(h, a, N, 3, a)
    for delta in range(-(N - 1), N):
        A, B = source(h, delta)
        for p, q in PQ:
            J = acc.bspline_j_static_moment(p, q, 0.0, h, A, B, a)
            if abs(delta) <= n_closed // 2:
                # Closed-form offsets: the same form with the same arguments.
                D = acc.bspline_d_ek_moment(p, q, 0.0, h, A, B, a)
                assert T[p, q, N - 1 + delta] == J * INV_4PI
                assert Tek[p, q, N - 1 + delta] == (D + J) * INV_4PI
            else:
                # Series offsets: the table's coefficients use h, the entry B - A, which differs
                # from h by a rounding of h delta: J moves by up to (p + q + 2) |delta| eps.
                assert T[p, q, N - 1 + delta] == pytest.approx(J * INV_4PI, rel=2e-14, abs=0)


def test_table_max_d_zero_and_one_segment():
    T = table(0.5, 0.05, 1, 0)
    V = square(0.5, 0.05, 1, 0)
    J00 = acc.bspline_j_static_moment(0, 0, 0.0, 0.5, 0.0, 0.5, 0.05) * INV_4PI
    assert T.shape == (1, 1, 1) and V.shape == (1, 1, 1, 1)
    assert T[0, 0, 0] == J00 and V[0, 0, 0, 0] == J00
    # The lower powers of a max_d = 3 table are the max_d = 0 table.
    assert np.array_equal(table(0.5, 0.05, 30, 3)[:1, :1], table(0.5, 0.05, 30, 0))


@pytest.mark.parametrize("a_ek_ratio", [None, 1.0])
@pytest.mark.parametrize("k", [20, -20])
def test_tables_scale_exactly_with_length(a_ek_ratio, k):
    # Lengths multiplied by 2^k: every entry is finite and scales exactly as h^(p+q+1)
    # (the series runs in a power-of-two unit, the closed forms are homogeneous).
    h, a, N, s = 0.37, 0.0037, 300, 2.0 ** k
    a_ek = None if a_ek_ratio is None else a * a_ek_ratio
    T = table(h, a, N, 3, a_ek)
    Ts = table(h * s, a * s, N, 3, None if a_ek is None else a_ek * s)
    power = np.add.outer(np.arange(4), np.arange(4)) + 1
    assert np.isfinite(Ts).all()
    assert np.array_equal(Ts, T * (s ** power)[..., None])


# ---------------------------------------------------------------------------
# Refusals and their order.

@pytest.mark.parametrize("entry,who", [
    (acc.bspline_j_static_moment, "J_static"),
    (acc.bspline_d_ek_moment, "D_ek"),
    (acc.bspline_j_static_far, "bspline_j_static_far"),
])
@pytest.mark.parametrize("p,q", [(4, 0), (-1, 2), (0, 7), (2, -3)])
def test_single_entries_refuse_powers(entry, who, p, q):
    with pytest.raises(RuntimeError) as e:
        entry(p, q, 0.0, 1.0, 2.0, 3.0, 0.1)
    assert str(e.value) == f"{who}: (p, q) = ({p}, {q}) not in [0, 3]^2"


NONFINITE_SINGLE = [  # (entry, argument, value, refusal or None: a result that is not finite)
    (acc.bspline_j_static_moment, "a", v, "a must be finite") for v in (math.nan, math.inf, -math.inf)] + [
    (entry, name, v, None) for entry in SINGLE for name in ("alpha", "beta", "A", "B")
    for v in (math.nan, math.inf, -math.inf)] + [
    (acc.bspline_j_static_far, "a", math.nan, None), (acc.bspline_d_ek_moment, "a", math.nan, None),
    (acc.bspline_d_ek_moment, "a", math.inf, None), (acc.bspline_d_ek_moment, "a", -math.inf, None),
]


@pytest.mark.parametrize("entry,name,value,refusal", NONFINITE_SINGLE,
                         ids=lambda x: getattr(x, "__name__", str(x)))
def test_single_entries_nonfinite_numbers(entry, name, value, refusal):
    """The radius steers the near/far decision: an infinite one sent every pair
    to the series, whose value was a finite 0, so it is refused (after the power
    test). Every other number reaches the value as NaN or inf. (The far entry
    makes no decision: for an infinite radius it gives the series' limit 0.)"""
    kw = dict(dict(p=2, q=1, alpha=0.0, beta=1.0, A=1.5, B=2.5, a=0.01), **{name: value})
    if refusal is None:
        assert not math.isfinite(entry(**kw))
        return
    with pytest.raises(ValueError) as e:
        entry(**kw)
    assert str(e.value) == refusal
    with pytest.raises(RuntimeError):
        entry(**dict(kw, p=4))


def test_single_entries_argument_types():
    for entry in SINGLE:
        with pytest.raises(TypeError):
            entry(3.0, 0, 0.0, 1.0, 2.0, 3.0, 0.1)
        assert entry(np.int64(3), 0, 0.0, 1.0, 2.0, 3.0, 0.1) == entry(3, 0, 0.0, 1.0, 2.0, 3.0, 0.1)


MAX_D = "max_d out of range [0, 3]"
BAD_FLAG = "cancel_flag must be 0 or the address of a 32-bit integer"


REFUSALS = [
    (dict(max_d=4), RuntimeError, MAX_D),
    (dict(max_d=-1), RuntimeError, MAX_D),
    (dict(max_d=7, N=0), RuntimeError, MAX_D),                     # max_d before N
    (dict(N=0), ValueError, "{name}: N must be at least 1"),
    (dict(N=2**63), ValueError, "{name}: size overflows"),        # 2N - 1 overflows
    (dict(N=2**62), ValueError, "{name}: size overflows"),        # (max_d+1)^2 (2N - 1) overflows
    (dict(N=0, a=math.nan), ValueError, "{name}: N must be at least 1"),  # the sizes before the radius
    (dict(a=math.nan), ValueError, "a must be finite"),
    (dict(a=math.inf), ValueError, "a must be finite"),
    (dict(a=-math.inf), ValueError, "a must be finite"),
]
WORD_REFUSALS = [
    (dict(N=0, cancel_flag=3), ValueError, "{name}: N must be at least 1"),  # N before the word
    (dict(N=2**62, cancel_flag=3), ValueError, "{name}: size overflows"),
    (dict(a=math.inf, cancel_flag=3), ValueError, "a must be finite"),      # the radius before the word
    (dict(cancel_flag=3), ValueError, BAD_FLAG),
    (dict(cancel_flag=65532), ValueError, BAD_FLAG),
]


@pytest.mark.parametrize("entry,call,exc,text",
                         [(e, *c) for e in SQUARE + TABLE for c in REFUSALS] +
                         [(e, *c) for e in SQUARE for c in WORD_REFUSALS])
def test_square_and_table_refusals(entry, call, exc, text):
    kw = dict(h=0.3, a=0.01, N=5, max_d=3)
    if "ek" in entry.__name__:
        kw["a_ek"] = 0.01
    kw.update(call)
    with pytest.raises(exc) as e:
        entry(**kw)
    assert str(e.value) == text.format(name=entry.__name__)


@pytest.mark.parametrize("entry", SQUARE)
def test_square_refuses_an_overflowing_square(entry):
    # 2N - 1 fits, (max_d+1)^2 N^2 does not.
    kw = dict(h=0.3, a=0.01, N=2**31, max_d=3)
    if "ek" in entry.__name__:
        kw["a_ek"] = 0.01
    with pytest.raises(ValueError, match="^" + entry.__name__ + ": size overflows$"):
        entry(**kw)


def test_binding_layer_conversions():
    with pytest.raises(TypeError):
        acc.seg_seg_static_moments_bspline_uniform(0.3, 0.01, -1, 3)
    with pytest.raises(TypeError):
        acc.seg_seg_static_moments_bspline_uniform(0.3, 0.01, 5, 3, cancel_flag=-1)
    for entry in TABLE:
        with pytest.raises(TypeError):
            entry(0.3, 0.01, 5, 3, **({"a_ek": 0.01} if "ek" in entry.__name__ else {}), cancel_flag=0)
    pos = acc.seg_seg_static_moments_bspline_uniform_ek(0.3, 0.01, 6, 2, 0.02)
    kw = acc.seg_seg_static_moments_bspline_uniform_ek(max_d=2, a_ek=0.02, N=6, h=0.3, a=0.01)
    assert np.array_equal(pos, kw)


# ---------------------------------------------------------------------------
# Cancellation and threads.

@pytest.mark.parametrize("a_ek", [None, 0.02])
def test_square_entries_cancel(cancel_word, a_ek):
    args = (0.3, 0.02, 200, 3, a_ek)
    plain = square(*args)
    assert np.array_equal(square(*args, cancel_flag=cancel_word.addr), plain)   # word 0: no effect
    cancel_word.set()
    with pytest.raises(acc.AcceleratorAborted) as e:
        square(*args, cancel_flag=cancel_word.addr)
    assert str(e.value) == "accelerator solve aborted"
    assert not isinstance(e.value, RuntimeError)
    assert cancel_word.value == 1                              # read, never written
    # The tables take no word and are unaffected.
    assert np.array_equal(table(*args), table(*args))


def test_results_do_not_depend_on_thread_count():
    assert_same_bytes_for_threads("""
        h, a, N = 0.37, 0.0037, 2001
        result = (acc.seg_seg_static_moments_bspline_uniform_table(h, a, N, 3),
                  acc.seg_seg_static_moments_bspline_uniform_ek_table(h, a, N, 3, 0.01),
                  acc.seg_seg_static_moments_bspline_uniform_ek(h, a, 97, 2, a),
                  # a correction radius 1e120: the wide-range table
                  acc.seg_seg_static_moments_bspline_uniform_ek_table(h, a, N, 3, 1e120))
    """)
