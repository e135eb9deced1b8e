"""Three-term sinusoidal field tensors (free space, reflection-coefficient image,
extended thin-wire kernel, both) and the cancellation-free helpers they use."""
import math
import os

import mpmath
import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads, moved_and_back
from reference.sinusoidal import (filament_field, field_tensor, fresnel_rho, hertzian_dipole_field,
                                  tube_field)

PLAIN = acc.sinusoidal_field_tensor
REFL = acc.sinusoidal_field_tensor_refl
EK = acc.sinusoidal_field_tensor_ek
EK_REFL = acc.sinusoidal_field_tensor_ek_refl

K = 2 * math.pi / 1.7
ETA = 376.730313668
EPS_T = 13.0 - 6.5j


def rule(n):
    if n == 0:
        return np.zeros(0), np.zeros(0)
    return np.polynomial.legendre.leggauss(n)


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def random_case(M=4, N=5, seed=0, n_qp=16, a=1.5e-3):
    rng = np.random.default_rng(seed)
    t, w = rule(n_qp)
    return dict(obs_centers=rng.uniform(-0.3, 0.3, (M, 3)), obs_tangents=unit(rng.standard_normal((M, 3))),
                src_centers=rng.uniform(-0.3, 0.3, (N, 3)), src_tangents=unit(rng.standard_normal((N, 3))),
                seg_h=rng.uniform(0.03, 0.12, N), a=a, k=K, eta=ETA, gl_t=t, gl_w=w)


def refl_tables(case, seed=1):
    """Per-pair tables consistent with one horizontal p per pair."""
    rng = np.random.default_rng(seed)
    M, N = len(case["obs_centers"]), len(case["src_centers"])
    ang = rng.uniform(0, 2 * math.pi, (M, N))
    px, py = np.cos(ang), np.sin(ang)
    tm, tn = case["obs_tangents"], case["src_tangents"]
    return dict(cos_th=rng.uniform(0.05, 1.0, (M, N)), px=px, py=py,
                tm_p=tm[:, None, 0] * px + tm[:, None, 1] * py, tn_p=tn[None, :, 0] * px + tn[None, :, 1] * py,
                eps_t=EPS_T)


def ek_tables(N, src_a=2e-3, codes=(1, 1)):
    return dict(src_a=np.full(N, src_a), ind1=np.full(N, codes[0], np.int8), ind2=np.full(N, codes[1], np.int8))


def rel_err(x, ref):
    return np.max(np.abs(np.asarray(x) - ref)) / np.max(np.abs(ref))


# ---------------------------------------------------------------------------
# Cancellation-free helpers against mpmath at 50 digits


def _mp(x):
    return mpmath.mpf(float(x))


def test_stable_cos_minus_one(hooks):
    y = np.concatenate([np.geomspace(1e-12, 30.0, 60), -np.geomspace(1e-9, 3.0, 10), [0.0]])
    got = hooks.stable_cos_minus_one(y)
    with mpmath.workdps(50):
        ref = np.array([float(mpmath.cos(_mp(v)) - 1) for v in y])
    # -2 sin^2(y/2): a few ulps relative, including |y| ~ 1e-8 where cos(y) - 1 rounds to 0.
    nz = ref != 0
    assert np.all(np.abs(got[nz] - ref[nz]) <= 4e-16 * np.abs(ref[nz]) + 1e-300)
    assert got[-1] == 0.0
    assert np.cos(1e-8) - 1.0 == 0.0 and got[0] != 0.0


def test_stable_expm1_neg_jkR(hooks):
    rng = np.random.default_rng(3)
    k_re = np.concatenate([rng.uniform(0.1, 30, 20), [5.0, 5.0, 2.0]])
    k_im = np.concatenate([-rng.uniform(0, 3, 20) * (rng.random(20) < 0.7), [0.0, -1.0, 0.0]])
    R = np.concatenate([np.geomspace(1e-9, 2.0, 20), [0.0, 1e-10, 0.3]])
    got = hooks.stable_expm1_neg_jkR(k_re, k_im, R)
    with mpmath.workdps(50):
        ref = np.array([complex(mpmath.expm1(-1j * mpmath.mpc(_mp(a), _mp(b)) * _mp(r)))
                        for a, b, r in zip(k_re, k_im, R)])
    # Each part to a few ulps of its own size, also when |k|R is tiny.
    for part in (np.real, np.imag):
        g, r = part(got), part(ref)
        assert np.all(np.abs(g - r) <= 1e-15 * np.abs(r) + 1e-300)
    z = hooks.stable_expm1_neg_jkR(5.0, 0.0, 0.0)
    assert z.real == 0.0 and z.imag == 0.0 and math.copysign(1.0, z.imag) == -1.0
    assert hooks.stable_expm1_neg_jkR(3.0, 0.0, 0.7) == pytest.approx(complex(math.cos(2.1) - 1, -math.sin(2.1)),
                                                                      rel=1e-15)


def test_stable_sqrt_diff(hooks):
    rho = 0.37
    u0 = np.array([1.0, -2.0, 5.0, 1e8, -3e-3, 0.5])
    u1 = u0 + np.array([1e-12, 1e-9, -1e-13, 1e-4, 6e-3, 0.0])
    r0, r1 = np.hypot(u0, rho), np.hypot(u1, rho)
    got = hooks.stable_sqrt_diff(u0, u1, r0, r1)
    with mpmath.workdps(50):
        ref = [float(mpmath.sqrt(_mp(b) ** 2 + _mp(rho) ** 2) - mpmath.sqrt(_mp(a) ** 2 + _mp(rho) ** 2))
               for a, b in zip(u0, u1)]
    # Full relative precision although r0 and r1 agree in all but a few digits; the
    # caller's r_i carry their own rounding, hence a few ulps.
    np.testing.assert_allclose(got, ref, rtol=1e-14, atol=0)


def _asinh_ref(u0, u1, rho2):
    with mpmath.workdps(60):
        rho = mpmath.sqrt(_mp(rho2))
        return float(mpmath.asinh(_mp(u1) / rho) - mpmath.asinh(_mp(u0) / rho))


@pytest.mark.parametrize("u0,u1,rho2", [
    (-5.0, -4.9, 1e-10),          # both ends far on the negative side, rho tiny
    (-1e3, -999.0, 1e-6),
    (-0.4, -0.1, 1e-4),
    (-0.2, 0.3, 1e-6),            # straddling the foot
    (0.0, 0.3, 1e-6),             # a zero coordinate takes the positive form
    (-0.3, 0.0, 1e-6),
    (4.9, 5.0, 1e-10),
    (100.0, 100.01, 2500.0),      # far field point: about (u1 - u0)/r
    (-100.01, -100.0, 2500.0),
    (-1e-5, 1e-5, 1e-14),         # switch-over at the foot, rho ~ |u|
    (-3e-8, -1e-8, 4e-16),
])
def test_stable_asinh_diff(hooks, u0, u1, rho2):
    r0, r1 = math.sqrt(u0 * u0 + rho2), math.sqrt(u1 * u1 + rho2)
    got = float(hooks.stable_asinh_diff(u0, u1, rho2, r0, r1))
    # The caller's distances are rounded once each; the result keeps their ~1e-16.
    assert got == pytest.approx(_asinh_ref(u0, u1, rho2), rel=2e-15)
    mirrored = float(hooks.stable_asinh_diff(-u1, -u0, rho2, r1, r0))
    assert got == pytest.approx(mirrored, rel=2e-15)


def test_stable_asinh_diff_beats_the_direct_log_on_the_negative_side(hooks):
    u0, u1, rho2 = -5.0, -4.9, 1e-10
    r0, r1 = math.sqrt(u0 * u0 + rho2), math.sqrt(u1 * u1 + rho2)
    ref = _asinh_ref(u0, u1, rho2)
    direct = math.log((u1 + r1) / (u0 + r0))
    assert abs(direct - ref) > 1e-6 * abs(ref)
    assert float(hooks.stable_asinh_diff(u0, u1, rho2, r0, r1)) == pytest.approx(ref, rel=2e-15)
    assert float(hooks.stable_asinh_diff(0.7, 0.7, 1e-6, 0.7, 0.7)) == 0.0


# ---------------------------------------------------------------------------
# Values against the quadrature oracle


def test_plain_tensor_against_quadrature_random_geometry():
    case = random_case()
    got = PLAIN(**case)
    ref = field_tensor(case["obs_centers"], case["obs_tangents"], case["src_centers"], case["src_tangents"],
                       case["seg_h"], case["a"], K, ETA)
    # Sine and cosine are closed forms: rounding only. The constant column's
    # remainder is smooth and 16 nodes integrate it to near rounding here.
    for g, r in zip(got, ref):
        assert rel_err(g, r) < 1e-12


# The constant column integrates (e^{-jkR} - 1)/R on the rule; on or near the
# axis R = sqrt(d^2 + a^2) bends on the scale a, which a Gauss rule resolves
# slowly: the tolerances are the rule's error there (16 nodes halve to quarter it).
@pytest.mark.parametrize("z,rho_axis,n_qp,tol_const", [
    (0.0, 0.0, 8, 1e-5),         # self term: observer at the centre, on the axis
    (0.0, 0.0, 16, 2e-6),
    (0.04, 0.0, 8, 5e-7),        # on the axis inside the segment
    (0.051, 0.0, 8, 1e-10),      # on the axis just beyond the end
    (0.02, 0.004, 8, 5e-6),      # near, beside the segment
    (0.0, 0.0, 0, 2e-2),         # empty rule: static part alone (k^2 H^2 sized error)
])
def test_near_and_self_pairs(z, rho_axis, n_qp, tol_const):
    H, a = 0.05, 1e-3
    tn = unit([0.3, -0.2, 0.9])
    perp = unit(np.cross(tn, [1.0, 0.0, 0.0]))
    c_n = np.array([0.1, 0.2, 0.3])
    obs = c_n + z * tn + rho_axis * perp
    tm = unit(tn + 0.5 * perp) if rho_axis else tn
    t, w = rule(n_qp)
    got = PLAIN(obs[None], tm[None], c_n[None], tn[None], np.array([2 * H]), a, K, ETA, t, w)
    refs = [filament_field(obs, c_n, tn, H, a, K, ETA, term, project=tm) for term in ("const", "sin", "cos")]
    scale = max(abs(r) for r in refs)
    assert abs(got[0][0, 0] - refs[0]) <= tol_const * abs(refs[0])
    # Closed forms: rounding, on the scale of the pair's largest term (the sine
    # field vanishes at the self point).
    for i in (1, 2):
        assert abs(got[i][0, 0] - refs[i]) <= 1e-13 * scale


def test_self_term_is_the_axial_field():
    """On the axis rpf = 0: the result is td*Ez; reversing t_m negates it."""
    c = np.zeros((1, 3))
    tn = unit([[0.0, 0.6, 0.8]])
    t, w = rule(8)
    a = PLAIN(c, tn, c, tn, np.array([0.1]), 1e-3, K, ETA, t, w)
    b = PLAIN(c, -tn, c, tn, np.array([0.1]), 1e-3, K, ETA, t, w)
    for x, y in zip(a, b):
        assert np.array_equal(x, -y)
    # The symmetric cosine/constant currents have an axial field at the centre, the
    # odd sine current none.
    assert abs(a[1][0, 0]) < 1e-12 * abs(a[0][0, 0])


def test_hertzian_dipole_limit():
    """A short segment with a constant current radiates like a dipole of moment 2H."""
    c_n, tn = np.array([0.0, 0.0, 0.0]), unit([0.2, 0.1, 1.0])
    obs = np.array([[0.4, -0.3, 0.5], [1.5, 0.2, -0.7], [0.05, 0.3, 0.0]])
    tm = unit([[1.0, 0.0, 0.3], [0.0, 1.0, 0.0], [0.5, 0.5, 0.5]])
    t, w = rule(4)
    errs = []
    for H in (1e-2, 5e-3, 2.5e-3):
        got = PLAIN(obs, tm, c_n[None], tn[None], np.array([2 * H]), 0.0, K, ETA, t, w)[0][:, 0]
        ref = np.array([hertzian_dipole_field(o, c_n, tn, 2 * H, K, ETA) @ u for o, u in zip(obs, tm)])
        errs.append(rel_err(got, ref))
    # The finite length is an O((H/R)^2) correction: the error falls by 4 per halving.
    assert errs[0] < 1e-3
    assert errs[1] < errs[0] / 3.5 and errs[2] < errs[1] / 3.5


def test_tangent_reversal():
    case = random_case(seed=4)
    flipped = dict(case, src_tangents=case["src_tangents"].copy())
    flipped["src_tangents"][2] *= -1
    a, b = PLAIN(**case), PLAIN(**flipped)
    # Column 2: the constant and cosine (even) currents change sign, the sine
    # current (odd) keeps it; other columns are untouched.
    np.testing.assert_allclose(b[0][:, 2], -a[0][:, 2], rtol=1e-12)
    np.testing.assert_allclose(b[1][:, 2], a[1][:, 2], rtol=1e-12)
    np.testing.assert_allclose(b[2][:, 2], -a[2][:, 2], rtol=1e-12)
    for x, y in zip(a, b):
        assert np.array_equal(np.delete(x, 2, axis=1), np.delete(y, 2, axis=1))
    ek = ek_tables(len(case["seg_h"]), codes=(1, 1))
    a, b = EK(**case, **ek), EK(**flipped, **ek)
    np.testing.assert_allclose(b[0][:, 2], -a[0][:, 2], rtol=1e-12)
    np.testing.assert_allclose(b[1][:, 2], a[1][:, 2], rtol=1e-12)
    np.testing.assert_allclose(b[2][:, 2], -a[2][:, 2], rtol=1e-12)


def test_refl_against_the_field_dyad_of_the_quadrature_field():
    case = random_case(M=3, N=3, seed=5)
    tabs = refl_tables(case)
    got = REFL(**case, **tabs)
    M, N = 3, 3
    for m in range(M):
        for n in range(N):
            rv, rh = fresnel_rho(EPS_T, tabs["cos_th"][m, n])
            p = np.array([tabs["px"][m, n], tabs["py"][m, n], 0.0])
            tm = case["obs_tangents"][m]
            for i, term in enumerate(("const", "sin", "cos")):
                E = filament_field(case["obs_centers"][m], case["src_centers"][n], case["src_tangents"][n],
                                   0.5 * case["seg_h"][n], case["a"], K, ETA, term)
                ref = rv * (tm @ E) - (rv + rh) * (tm @ p) * (E @ p)
                # Quadrature field and closed-form Fresnel coefficients: rounding-level.
                assert abs(got[i][m, n] - ref) <= 1e-11 * np.max(np.abs(E)), (m, n, term)


def test_refl_perfect_ground_limit():
    case = random_case(M=3, N=4, seed=6)
    tabs = dict(refl_tables(case), eps_t=1e14 - 1e14j)
    got = REFL(**case, **tabs)
    plain = PLAIN(**case)
    # rho_v -> 1, rho_h -> -1 as 1/sqrt(|eps_t|).
    for g, p in zip(got, plain):
        assert rel_err(g, p) < 1e-6


def test_refl_and_ek_refl_share_the_plain_fields():
    """With identical tables, the image variants differ from the free-space ones
    only by the dyad: rho_v = 1, rho_h = -1 (eps_t = inf-like) is checked above;
    here the EK image variant with codes 2 and src_a = 0 reproduces the plain image."""
    case = random_case(M=3, N=4, seed=7)
    tabs = refl_tables(case)
    a = REFL(**case, **tabs)
    b = EK_REFL(**case, **ek_tables(4, src_a=0.0, codes=(2, 2)), **tabs)
    for x, y in zip(a, b):
        assert rel_err(y, x) < 1e-13


# ---------------------------------------------------------------------------
# Extended kernel


def test_ek_refl_is_the_field_dyad_of_the_ek_field():
    """The EK image variant projects the EK field E = Ez t_n + Erho rho_vec/rho with
    the Fresnel dyad. Ez and Erho come from the plain EK entry itself, probed
    with observer tangents along t_n (Ez) and along rho_vec (Erho |rho_vec|/rho)."""
    case = random_case(M=3, N=4, seed=12)
    N = 4
    ek = dict(src_a=np.array([2e-3, 5e-2, 1e-3, 3e-2]), ind1=np.array([0, 1, 2, 1], np.int8),
              ind2=np.array([2, 0, 1, 1], np.int8))
    tabs = refl_tables(case)
    got = EK_REFL(**case, **ek, **tabs)
    for m in range(3):
        for n in range(N):
            tn = case["src_tangents"][n]
            v = case["obs_centers"][m] - case["src_centers"][n]
            rv = v - (v @ tn) * tn
            rho = math.sqrt(rv @ rv + case["a"] ** 2)
            probe = dict(case, obs_centers=case["obs_centers"][m:m + 1], src_centers=case["src_centers"][n:n + 1],
                         src_tangents=tn[None], seg_h=case["seg_h"][n:n + 1],
                         **{key: val[n:n + 1] for key, val in ek.items()})
            ez = EK(**dict(probe, obs_tangents=tn[None]))
            er = EK(**dict(probe, obs_tangents=unit(rv)[None]))
            rv_dir = rv / rho                          # rho_vec / rho
            rv_fac = np.linalg.norm(rv) / rho          # what the probe measures per unit Erho
            p = np.array([tabs["px"][m, n], tabs["py"][m, n], 0.0])
            tm = case["obs_tangents"][m]
            r_v, r_h = fresnel_rho(EPS_T, tabs["cos_th"][m, n])
            for i in range(3):
                Ez, Erho = ez[i][0, 0], er[i][0, 0] / rv_fac
                E = Ez * tn + Erho * rv_dir
                ref = r_v * (tm @ E) - (r_v + r_h) * (tm @ p) * (E @ p)
                # Same fields, the dyad in complex arithmetic both ways: rounding.
                assert abs(got[i][m, n] - ref) <= 1e-12 * (abs(Ez) + abs(Erho)), (m, n, i)


def test_ek_thin_wire_codes_reduce_to_the_plain_tensor():
    case = random_case(seed=8)
    N = len(case["seg_h"])
    plain = PLAIN(**case)
    zero = EK(**case, **ek_tables(N, src_a=0.0, codes=(2, 2)))
    for x, y in zip(plain, zero):
        assert rel_err(y, x) < 1e-13
    # A radius below every observer distance: sine and cosine unchanged, and the
    # constant column moves only by the factor (1 - (k a)^2/4) on its integral
    # term, so the change grows exactly as the radius squared.
    small = EK(**case, **ek_tables(N, src_a=1e-4, codes=(2, 2)))
    double = EK(**case, **ek_tables(N, src_a=2e-4, codes=(2, 2)))
    assert rel_err(small[1], plain[1]) < 1e-13 and rel_err(small[2], plain[2]) < 1e-13
    d1, d2 = small[0] - plain[0], double[0] - plain[0]
    np.testing.assert_allclose(d2, 4.0 * d1, rtol=1e-6)


def test_ek_zero_radius_gxx_equals_gx():
    case = random_case(seed=9)
    N = len(case["seg_h"])
    gxx = EK(**case, **ek_tables(N, src_a=0.0, codes=(0, 1)))
    gx = EK(**case, **ek_tables(N, src_a=0.0, codes=(2, 2)))
    for x, y in zip(gxx, gx):
        assert rel_err(x, y) < 1e-13


def test_ek_every_code_but_two_selects_gxx():
    case = random_case(seed=10)
    N = len(case["seg_h"])
    base = EK(**case, **ek_tables(N, codes=(0, 0)))
    for codes in ((1, 1), (-1, 7), (127, -128)):
        other = EK(**case, **ek_tables(N, codes=codes))
        for x, y in zip(base, other):
            assert np.array_equal(x, y)
    thin = EK(**case, **ek_tables(N, codes=(2, 0)))
    assert not np.array_equal(thin[0], base[0])


def _single(obs, tm, c_n, tn, H, b, a=0.0, codes=(1, 1)):
    t, w = rule(16)
    return EK(obs[None], tm[None], c_n[None], tn[None], np.array([2 * H]), a, K, ETA, t, w, np.array([b]),
              np.array([codes[0]], np.int8), np.array([codes[1]], np.int8))


def test_ek_approaches_the_tube_field():
    """Observer outside a tube of radius b carrying the current: the extended
    kernel misses the tube's field at fourth order in b (error / 16 per halving),
    the thin-wire kernel at second order (/ 4)."""
    c_n, tn, H = np.zeros(3), np.array([0.0, 0.0, 1.0]), 0.05
    obs, tm = np.array([0.03, 0.0, 0.02]), unit([0.6, 0.0, 0.8])
    t, w = rule(16)
    for i, term in enumerate(("const", "sin", "cos")):
        e_ek, e_tw = [], []
        for b in (0.01, 0.005, 0.0025):
            exact = tube_field(obs, c_n, tn, H, b, K, ETA, term, tm)
            e_ek.append(abs(_single(obs, tm, c_n, tn, H, b)[i][0, 0] - exact) / abs(exact))
            thin = PLAIN(obs[None], tm[None], c_n[None], tn[None], np.array([2 * H]), 0.0, K, ETA, t, w)
            e_tw.append(abs(thin[i][0, 0] - exact) / abs(exact))
        assert e_ek[1] < e_ek[0] / 12 and e_ek[2] < e_ek[1] / 12, (term, e_ek)
        assert 3 < e_tw[0] / e_tw[1] < 5, (term, e_tw)
        assert e_ek[2] < e_tw[2] / 100


def test_ek_observer_inside_the_tube():
    """rhx < src_a: the radii swap (rh = src_a, b = rhx). Along the tube (t_m = t_n,
    rpf = 0) only the axial terms enter, and those agree with the tube field at
    fourth order in the observer's radius."""
    c_n, tn, H, tube = np.zeros(3), np.array([0.0, 0.0, 1.0]), 0.05, 0.01
    errs = []
    for r_obs in (0.004, 0.002, 0.001):
        obs = np.array([r_obs, 0.0, 0.07])
        exact = tube_field(obs, c_n, tn, H, tube, K, ETA, "const", tn)
        errs.append(abs(_single(obs, tn, c_n, tn, H, tube)[0][0, 0] - exact) / abs(exact))
    assert errs[0] < 1e-3
    assert errs[1] < errs[0] / 8 and errs[2] < errs[1] / 8, errs
    # Equal radii are not swapped; the observer radius a regularises rhx.
    obs = np.array([0.0, 0.0, 0.07])
    x = _single(obs, tn, c_n, tn, H, tube, a=tube)
    y = _single(obs, tn, c_n, tn, H, tube, a=tube * (1 + 1e-15))
    assert np.isfinite(x[0][0, 0]) and abs(x[0][0, 0] - y[0][0, 0]) < 1e-9 * abs(x[0][0, 0])


# ---------------------------------------------------------------------------
# Shapes, empty sets, refusals


# A model far from the origin: the tensors read the geometry as differences of
# the points they are given (observer minus source centre), exact far out as
# near, so a model moved by s along an axis gives the tensors of the same
# model taken back (its coordinates as rounded out there) bit for bit. The
# image variants take the ground through per-pair tables: moved in the ground
# plane only.
@pytest.mark.parametrize("entry,axis,s", [(PLAIN, 0, 1e150), (PLAIN, 2, -3e5), (EK, 2, -1e200),
                                          (REFL, 1, 1e300), (EK_REFL, 0, -1e154)])
def test_model_far_along_an_axis(entry, axis, s):
    case = random_case(M=3, N=4, n_qp=8)
    extra = {REFL: refl_tables(case), EK: ek_tables(4), EK_REFL: dict(ek_tables(4), **refl_tables(case))}
    moved, back = dict(case), dict(case)
    for name in ("obs_centers", "src_centers"):
        moved[name], back[name] = moved_and_back(case[name], axis, s)
    for got, want in zip(entry(**moved, **extra.get(entry, {})), entry(**back, **extra.get(entry, {}))):
        assert np.array_equal(got, want)


@pytest.mark.parametrize("M,N,n_qp", [(0, 4, 3), (3, 0, 3), (0, 0, 3), (2, 3, 0)])
def test_empty_sets(M, N, n_qp, cancel_word):
    case = random_case(M=M, N=N, n_qp=n_qp)
    cancel_word.set(1)
    tabs = refl_tables(case)
    for fn, extra in ((PLAIN, {}), (REFL, tabs), (EK, ek_tables(N)), (EK_REFL, dict(tabs, **ek_tables(N)))):
        if M and N:
            out = fn(**case, **extra)
            assert all(np.all(np.isfinite(x)) for x in out)
        else:
            out = fn(**case, **extra, cancel_flag=cancel_word.addr)   # no rows: nothing to cancel
        assert all(x.shape == (M, N) and x.dtype == np.complex128 for x in out)


def _args(fn, **over):
    case = random_case(M=3, N=4, n_qp=3)
    tabs = refl_tables(case)
    extra = {PLAIN: {}, REFL: tabs, EK: ek_tables(4), EK_REFL: dict(tabs, **ek_tables(4))}[fn]
    kw = dict(case, **extra)
    kw.update(over)
    return kw


DIM = "array has incorrect number of dimensions: "
SHAPE = "center/tangent arrays must have shape (N, 3)"
OBS_N = "obs_centers and obs_tangents must have matching N"
SRC_N = "src arrays must all have matching N"
SRC_N_EK = "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"
RULE = "gl_t and gl_w must have matching length"
REFL_T = "refl tables must all have shape (M_obs, N_src)"
CANCEL = "cancel_flag must be 0 or the address of a 32-bit integer"

BAD_CALLS = [
    # (entries, overrides, exception, message); each later row also breaks everything
    # checked after it, so only the first violation may be reported.
    ("all", dict(obs_centers=np.zeros(3), src_centers=np.zeros((4, 2)), seg_h=np.zeros(5)), ValueError,
     DIM + "1; expected 2"),
    ("all", dict(obs_tangents=np.zeros((3, 3, 1)), src_centers=np.zeros((4, 2))), ValueError,
     DIM + "3; expected 2"),
    ("all", dict(src_tangents=np.zeros(4), seg_h=np.zeros((4, 1))), ValueError, DIM + "1; expected 2"),
    ("all", dict(seg_h=np.zeros((4, 1)), gl_t=np.zeros((3, 1)), obs_centers=np.zeros((2, 3))), ValueError,
     DIM + "2; expected 1"),
    ("all", dict(gl_w=np.zeros((3, 1)), obs_centers=np.zeros((3, 2))), ValueError, DIM + "2; expected 1"),
    ("ek", dict(src_a=np.zeros((4, 1)), ind1=np.zeros((4, 1), np.int8), obs_centers=np.zeros((2, 3))),
     ValueError, DIM + "2; expected 1"),
    ("ek", dict(ind1=np.zeros((4, 1), np.int8), obs_centers=np.zeros((2, 3))), ValueError, DIM + "2; expected 1"),
    ("ek", dict(ind2=np.zeros(()), obs_centers=np.zeros((2, 3))), ValueError, DIM + "0; expected 1"),
    ("all", dict(src_tangents=np.zeros((4, 4)), obs_centers=np.zeros((2, 3)), gl_w=np.zeros(1)), RuntimeError,
     SHAPE),
    ("all", dict(obs_centers=np.zeros((2, 3)), seg_h=np.zeros(5), gl_w=np.zeros(1)), RuntimeError, OBS_N),
    ("plain", dict(seg_h=np.zeros(5), gl_w=np.zeros(1)), RuntimeError, SRC_N),
    ("plain", dict(src_tangents=np.zeros((3, 3)), gl_w=np.zeros(1)), RuntimeError, SRC_N),
    ("ek", dict(seg_h=np.zeros(5), gl_w=np.zeros(1)), RuntimeError, SRC_N_EK),
    ("ek", dict(ind1=np.zeros(3, np.int8), gl_w=np.zeros(1)), RuntimeError, SRC_N_EK),
    ("ek", dict(src_a=np.zeros(5), gl_w=np.zeros(1)), RuntimeError, SRC_N_EK),
    ("ek", dict(ind2=np.zeros(3, np.int8), gl_w=np.zeros(1)), RuntimeError, SRC_N_EK),
    ("all", dict(gl_w=np.zeros(1), cos_th=np.zeros((4, 3)), cancel_flag=3), RuntimeError, RULE),
    ("refl", dict(cos_th=np.zeros((4, 3)), cancel_flag=3), RuntimeError, REFL_T),
    ("refl", dict(tn_p=np.zeros(12), cancel_flag=3), RuntimeError, REFL_T),
    ("refl", dict(px=np.zeros((3, 4, 1)), cancel_flag=3), RuntimeError, REFL_T),
    ("refl", dict(py=np.zeros((3, 5)), cancel_flag=3), RuntimeError, REFL_T),
    ("all", dict(cancel_flag=3), ValueError, CANCEL),
    ("all", dict(cancel_flag=1 << 50), ValueError, CANCEL),
]


def _entries(which):
    return {"all": (PLAIN, REFL, EK, EK_REFL), "plain": (PLAIN, REFL), "ek": (EK, EK_REFL),
            "refl": (REFL, EK_REFL)}[which]


@pytest.mark.parametrize("which,over,exc,msg", BAD_CALLS)
def test_refusals_in_order(which, over, exc, msg):
    for fn in _entries(which):
        kw = _args(fn, **{k: v for k, v in over.items() if k in _args(fn) or k == "cancel_flag"})
        with pytest.raises(exc) as info:
            fn(**kw)
        assert str(info.value) == msg, fn.__name__


def test_binding_rows():
    names = [k for k in vars(acc) if not k.startswith("__")]
    i = names.index("ek_ira_per_pair")
    assert names[i + 1:i + 5] == ["sinusoidal_field_tensor", "sinusoidal_field_tensor_refl",
                                  "sinusoidal_field_tensor_ek", "sinusoidal_field_tensor_ek_refl"]
    assert acc.ek_ira_per_pair is True
    assert names.index("bspline_assemble_offedge_block_refl_ek") < i
    # The image rows publish `py`; `py_` is not a keyword.
    kw = _args(REFL)
    kw["py_"] = kw.pop("py")
    with pytest.raises(TypeError):
        REFL(**kw)
    # int64 end codes are cast by the binding layer.
    kw = _args(EK)
    a = EK(**kw)
    b = EK(**dict(kw, ind1=kw["ind1"].astype(np.int64), ind2=kw["ind2"].astype(np.int64)))
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    with pytest.raises(TypeError):
        PLAIN(**_args(PLAIN, k=1 + 0.5j))
    for fn in (PLAIN, REFL, EK, EK_REFL):
        assert fn.__doc__.splitlines()[0].startswith(fn.__name__ + "(")
        sig = fn.__doc__.splitlines()[0]
        assert sig.split("cancel_flag")[1].split(")")[0].endswith("= 0")


def test_cancelled_before_the_call(cancel_word):
    cancel_word.set(7)
    for fn in (PLAIN, REFL, EK, EK_REFL):
        with pytest.raises(acc.AcceleratorAborted):
            fn(**_args(fn), cancel_flag=cancel_word.addr)
    assert cancel_word.value == 7
    cancel_word.set(0)
    for fn in (PLAIN, EK):
        a = fn(**_args(fn), cancel_flag=cancel_word.addr)
        b = fn(**_args(fn))
        assert all(np.array_equal(x, y) for x, y in zip(a, b))


# Digests of the tensors as the kernels produced them before their rows were
# reorganised for speed: every rewrite of a row must keep every bit. The
# geometry holds self pairs, an observer on a source axis, observers on both
# sides of source ends, blocks of four sources with one to three lanes left
# over, and rules whose phase counts leave a scalar tail. They hold for this
# glibc's vector sine/cosine and log1p; elsewhere the check is skipped.
TENSOR_DIGESTS_GLIBC = ("glibc", "2.36")
TENSOR_DIGESTS = {
    'plain N=13 n_qp=0': '412ac5e6892c636c',
    'refl N=13 n_qp=0': '68266a9482079848',
    'ek N=13 n_qp=0': 'a748d63aa61af9bc',
    'plain N=13 n_qp=3': '233e179802ad622a',
    'refl N=13 n_qp=3': 'bebefa725a526081',
    'ek N=13 n_qp=3': 'd4dbfb2e17c2582a',
    'plain N=13 n_qp=4': 'd7b8308357c407aa',
    'refl N=13 n_qp=4': '9afe6cd58ce28935',
    'ek N=13 n_qp=4': '75048874e173727e',
    'plain N=13 n_qp=16': 'b152d01a12fa142b',
    'refl N=13 n_qp=16': '3469d0789179a3aa',
    'ek N=13 n_qp=16': '3f9ba70c5fa22740',
    'plain N=17 n_qp=0': '0253f96723ece7cd',
    'refl N=17 n_qp=0': '6b121720c832261f',
    'ek N=17 n_qp=0': 'deb51d04b8a4e772',
    'plain N=17 n_qp=3': 'f8a7ddc705a82ea3',
    'refl N=17 n_qp=3': 'b2fe64bc82de4167',
    'ek N=17 n_qp=3': 'ee0287c30dac9eea',
    'plain N=17 n_qp=4': '9835aaa368c600d2',
    'refl N=17 n_qp=4': 'ee88fe349bfbda57',
    'ek N=17 n_qp=4': 'a3d73a03d664a626',
    'plain N=17 n_qp=16': '368a6c7bf4d7f5bc',
    'refl N=17 n_qp=16': 'cef12e37db530728',
    'ek N=17 n_qp=16': 'bdb726983bcf90b9',
}


def _digest_geometry(M, N, phase):
    """Elementwise NumPy only: the same bytes on any machine."""
    i, j = np.arange(M, dtype=float), np.arange(N, dtype=float)
    oc = np.stack([0.3 * np.cos(0.7 * i + phase), 0.3 * np.sin(1.3 * i), 0.05 * i - 0.2], axis=1)
    ot = np.stack([np.sin(0.9 * i), np.cos(0.4 * i), np.ones(M)], axis=1)
    ot /= np.sqrt(np.sum(ot * ot, axis=1))[:, None]
    sc = np.stack([0.3 * np.cos(0.5 * j), 0.3 * np.sin(1.1 * j + phase), 0.04 * j - 0.3], axis=1)
    st = np.stack([np.cos(0.3 * j), np.sin(0.8 * j), 0.5 + np.cos(j)], axis=1)
    st /= np.sqrt(np.sum(st * st, axis=1))[:, None]
    sc[:3], st[:3] = oc[:3], ot[:3]                               # self pairs
    sc[3], st[3] = oc[4] + 0.02 * ot[4], ot[4]                    # observer on a source axis
    return oc, ot, sc, st, 0.02 + 0.1 * (0.5 + 0.5 * np.sin(2.3 * j))


def test_tensor_bytes_match_saved_digests():
    import hashlib
    import platform

    if platform.libc_ver() != TENSOR_DIGESTS_GLIBC:
        pytest.skip(f"digests recorded with {TENSOR_DIGESTS_GLIBC}, this is {platform.libc_ver()}")
    got = {}
    for N in (13, 17):
        oc, ot, sc, st, h = _digest_geometry(7, N, 0.1 * N)
        ang = 0.37 * np.arange(7 * N, dtype=float).reshape(7, N)
        px, py = np.cos(ang), np.sin(ang)
        tabs = (0.05 + 0.9 * (0.5 + 0.5 * np.sin(ang)), px, py, ot[:, None, 0] * px + ot[:, None, 1] * py,
                st[None, :, 0] * px + st[None, :, 1] * py)
        ek = (np.full(N, 4e-3), (np.arange(N) % 3).astype(np.int8), ((np.arange(N) + 1) % 3).astype(np.int8))
        for n_qp in (0, 3, 4, 16):
            args = (oc, ot, sc, st, h, 1e-3, 2 * math.pi, 376.73, *rule(n_qp))
            got[f"plain N={N} n_qp={n_qp}"] = PLAIN(*args)
            got[f"refl N={N} n_qp={n_qp}"] = REFL(*args, *tabs, 10 - 3j)
            got[f"ek N={N} n_qp={n_qp}"] = EK(*args, *ek)
    got = {k: hashlib.sha256(b"".join(a.tobytes() for a in v)).hexdigest()[:16] for k, v in got.items()}
    assert got == TENSOR_DIGESTS


THREAD_CASE = """
rng = np.random.default_rng(11)
M, N = 160, 150
oc = rng.uniform(-1, 1, (M, 3)); ot = rng.standard_normal((M, 3))
ot /= np.sqrt((ot * ot).sum(1))[:, None]
sc = rng.uniform(-1, 1, (N, 3)); st = rng.standard_normal((N, 3))
st /= np.sqrt((st * st).sum(1))[:, None]
h = rng.uniform(0.02, 0.1, N)
t, w = np.polynomial.legendre.leggauss(7)
tabs = [rng.uniform(0.1, 1, (M, N)) for _ in range(5)]
ek = (rng.uniform(1e-4, 3e-2, N), rng.integers(0, 3, N).astype(np.int8), rng.integers(0, 3, N).astype(np.int8))
result = (acc.sinusoidal_field_tensor(oc, ot, sc, st, h, 1e-3, 3.7, 377.0, t, w)
          + acc.sinusoidal_field_tensor_refl(oc, ot, sc, st, h, 1e-3, 3.7, 377.0, t, w, *tabs, 10 - 3j)
          + acc.sinusoidal_field_tensor_ek(oc, ot, sc, st, h, 1e-3, 3.7, 377.0, t, w, *ek)
          + acc.sinusoidal_field_tensor_ek_refl(oc, ot, sc, st, h, 1e-3, 3.7, 377.0, t, w, *ek, *tabs, 10 - 3j))
"""


def test_same_bytes_for_one_and_four_threads():
    assert_same_bytes_for_threads(THREAD_CASE)


# ---------------------------------------------------------------------------
# NEC-2 cross-check: the three-term collocation solve built from these tensors
# reproduces nec2c's input impedance to the digits it prints.

from reference import nec2_threeterm as nec  # noqa: E402

NEC_CASES = {
    "dipole": ([nec.Wire((0, 0, -0.25), (0, 0, 0.25), 21, 0.001)], 1, 11, {}),
    "parallel_wires": ([nec.Wire((0, 0, -0.25), (0, 0, 0.25), 21, 0.001, 1),
                        nec.Wire((0.15, 0.05, -0.24), (0.15, 0.05, 0.26), 15, 0.002, 2)], 1, 11, {}),
    "vee": ([nec.Wire((-0.18, 0, 0.18), (0, 0, 0), 11, 0.001, 1),
             nec.Wire((0, 0, 0), (0.18, 0, 0.18), 11, 0.001, 2)], 1, 11, {}),
    "three_wire_junction": ([nec.Wire((0, 0, 0), (0.18, 0, 0.18), 9, 0.001, 1),
                             nec.Wire((0, 0, 0), (-0.18, 0, 0.18), 9, 0.001, 2),
                             nec.Wire((0, 0, 0), (0, 0, -0.2), 9, 0.001, 3)], 3, 5, {}),
    "thick_wire_extended_kernel": ([nec.Wire((0, 0, -0.25), (0, 0, 0.25), 15, 0.04)], 1, 8, dict(ek=True)),
    "perfect_ground": ([nec.Wire((0, 0, 0.3), (0, 0, 0.8), 21, 0.001)], 1, 11, dict(ground="perfect")),
    "lossy_ground": ([nec.Wire((0, 0, 0.3), (0, 0, 0.8), 21, 0.001)], 1, 11, dict(ground=(13.0, 0.005))),
    "lossy_ground_slanted": ([nec.Wire((-0.25, 0, 0.2), (0.25, 0.1, 0.25), 21, 0.001)], 1, 11,
                             dict(ground=(13.0, 0.005))),
}


def _agrees_to_printed_digits(mine, printed):
    """Each part within 0.6 units of the last of nec2c's five printed digits
    (0.5 for the rounding, 0.1 for nec2c's own adaptive integration)."""
    for m, p in ((mine.real, printed.real), (mine.imag, printed.imag)):
        unit = 10.0 ** (math.floor(math.log10(abs(p))) - 4)
        if abs(m - p) > 0.6 * unit:
            return False
    return True


@pytest.mark.skipif(not nec.have_nec2c(), reason="nec2c is not installed")
@pytest.mark.parametrize("name", list(NEC_CASES))
def test_three_term_solve_reproduces_nec2c(name):
    wires, tag, seg_no, opt = NEC_CASES[name]
    seg = nec.segments_of(wires)
    k = 2 * math.pi                                    # 299.8 MHz: one metre in nec2c's units
    kw = dict(opt)
    if isinstance(kw.get("ground"), tuple):
        epsr, sig = kw["ground"]
        kw.update(ground="lossy", eps_t=complex(epsr, -59.96 * sig))
    mine = nec.input_impedance(seg, seg.index(tag, seg_no), k, n_qp=16, **kw)
    theirs, _, _ = nec.run_nec2c(nec.nec_deck(wires, tag, seg_no, nec.NEC_CVEL, kh=1000.0, **opt))
    assert _agrees_to_printed_digits(mine, theirs), (mine, theirs)


@pytest.mark.skipif(not nec.have_nec2c(), reason="nec2c is not installed")
def test_worked_example_agrees_with_nec2c():
    """The example's own solver (examples/nec2_threeterm.py) on its dipole, its
    two-element array and its lossy-ground case: nec2c's printed digits."""
    import importlib.util
    import os
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                        "nec2_threeterm.py")
    spec = importlib.util.spec_from_file_location("nec2_threeterm_example", path)
    ex = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(ex)
    dipole = [ex.Wire((0, 0, -0.25), (0, 0, 0.25), 21, 0.001, 1)]
    array2 = dipole + [ex.Wire((0.15, 0, -0.26), (0.15, 0, 0.26), 21, 0.001, 2)]
    over = [ex.Wire((0, 0, 0.3), (0, 0, 0.8), 21, 0.001, 1)]
    ground = ("lossy", 13.0, 0.005)
    for wires, gnd in ((dipole, None), (array2, None), (over, ground)):
        st = ex.Structure(wires, ground=gnd)
        z = ex.input_impedance(st, st.segment(1, 11), ex.impedance_matrix(st))
        theirs = ex.nec2c(wires, 1, 11, gnd)[0]
        assert _agrees_to_printed_digits(z, theirs), (z, theirs)
