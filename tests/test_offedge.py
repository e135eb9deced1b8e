"""Fused off-edge B-spline blocks (plain, reflection-coefficient image, extended
kernel, both) and the Fresnel dyad they weight the image with."""
import math
import os

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads
from reference.offedge import (fresnel_rho, fresnel_snell, gauss01, segment_moments,
                               two_step_block)

PLAIN = acc.bspline_assemble_offedge_block
REFL = acc.bspline_assemble_offedge_block_refl
EK = acc.bspline_assemble_offedge_block_ek
REFL_EK = acc.bspline_assemble_offedge_block_refl_ek

TESTS = os.path.dirname(os.path.abspath(__file__))
K0 = 2 * math.pi / 1.3
OMEGA = 2 * math.pi * 3e8 / 1.3
EPS0, MU0 = 8.854187817e-12, 4e-7 * math.pi


def wire(start, direction, n_seg, seg_len):
    d = np.asarray(direction, float)
    d /= np.linalg.norm(d)
    s = np.arange(n_seg + 1)[:, None] * seg_len * d + np.asarray(start, float)
    return s[:-1].copy(), s[1:].copy(), np.repeat(d[None], n_seg, 0)


def make_case(D=2, n_qp=4, n_seg_I=6, n_seg_J=5, seed=0, mirrored=False):
    """Two straight wires, bases on D+1 consecutive segments with random polynomials."""
    rng = np.random.default_rng(seed)
    lI, rI, tI = wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), n_seg_I, 0.05)
    lJ, rJ, tJ = wire((0.1, 0.35, 0.55), (0.2, -0.4, 1.0), n_seg_J, 0.06)
    if mirrored:
        flip = np.array([1.0, 1.0, -1.0])
        lJ, rJ, tJ = lJ * flip, rJ * flip, tJ * flip
    nI, nJ = n_seg_I - D, n_seg_J - D
    t, w = gauss01(n_qp) if n_qp else (np.zeros(0), np.zeros(0))
    return dict(
        supp_I=np.arange(nI)[:, None] + np.arange(D + 1)[None, :],
        polys_I=rng.standard_normal((nI, D + 1, D + 1)) * 10.0 ** -np.arange(D + 1) * 20,
        segl_I=lI, segr_I=rI, tan_I=tI,
        supp_J=np.arange(nJ)[:, None] + np.arange(D + 1)[None, :],
        polys_J=rng.standard_normal((nJ, D + 1, D + 1)) * 10.0 ** -np.arange(D + 1) * 20,
        segl_J=lJ, segr_J=rJ, tan_J=tJ,
        a_squared=1e-6, k=K0, omega=OMEGA, eps=EPS0, mu=MU0, max_d=D, gl_t=t, gl_w=w)


def labels(case, eligible=True):
    """Coaxial labels: every I segment in group 3, the J side in 3 (eligible) or 4."""
    nI, nJ = len(case["segl_I"]), len(case["segl_J"])
    return dict(group_I=np.full(nI, 3), group_J=np.full(nJ, 3 if eligible else 4))


REFL_ARGS = dict(eps_t=12.0 - 4.5j, phi_c0=0.3 + 0.1j, phi_c1=0.8 - 0.2j)


def assert_close(Z, ref, rtol):
    scale = np.max(np.abs(ref))
    assert np.max(np.abs(Z - ref)) <= rtol * scale, np.max(np.abs(Z - ref)) / scale


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("D", [1, 2, 3])
def test_one_node_rule_closed_form(D):
    """One node (t = 1/2, w = 1), one basis per side whose only live wing is wing 0:
    Z = Li Lj G(R_mid) [j w mu td f(Li/2) g(Lj/2) + f'(Li/2) g'(Lj/2)/(j w eps)]."""
    rng = np.random.default_rng(D)
    lI, rI = np.array([[0.0, 0.1, 0.2]]), np.array([[0.07, 0.13, 0.25]])
    lJ, rJ = np.array([[0.5, -0.2, 0.3]]), np.array([[0.52, -0.11, 0.36]])
    tI, tJ = np.array([[0.6, 0.0, 0.8]]), np.array([[0.0, 0.28, 0.96]])
    cI = np.zeros((1, D + 1, D + 1))
    cJ = np.zeros((1, D + 1, D + 1))
    cI[0, 0] = rng.standard_normal(D + 1)
    cJ[0, 0] = rng.standard_normal(D + 1)
    a2 = 1e-5
    Z = PLAIN(np.zeros((1, D + 1), int), cI, lI, rI, tI, np.zeros((1, D + 1), int), cJ, lJ, rJ, tJ,
              a2, K0, OMEGA, EPS0, MU0, D, [0.5], [1.0])
    Li, Lj = np.linalg.norm(rI - lI), np.linalg.norm(rJ - lJ)
    R = math.sqrt(np.sum((0.5 * (lI + rI) - 0.5 * (lJ + rJ)) ** 2) + a2)
    G = np.exp(-1j * K0 * R) / (4 * math.pi * R)
    f, g = np.polynomial.Polynomial(cI[0, 0]), np.polynomial.Polynomial(cJ[0, 0])
    td = float(tI[0] @ tJ[0])
    ref = Li * Lj * G * (1j * OMEGA * MU0 * td * f(Li / 2) * g(Lj / 2)
                         + f.deriv()(Li / 2) * g.deriv()(Lj / 2) / (1j * OMEGA * EPS0))
    assert Z.shape == (1, 1) and Z.dtype == np.complex128
    # A handful of roundings on each side of the identity.
    assert abs(Z[0, 0] - ref) <= 1e-13 * abs(ref)


VARIANTS = ["plain", "refl", "ek", "refl_ek"]


def call_variant(variant, case, grp=None, a_ek=0.004, refl=REFL_ARGS, **kw):
    if variant == "plain":
        return PLAIN(**case, **kw)
    if variant == "refl":
        return REFL(**case, **refl, **kw)
    if variant == "ek":
        return EK(**case, **grp, a_ek=a_ek, **kw)
    return REFL_EK(**case, **grp, a_ek=a_ek, **refl, **kw)


def reference_variant(variant, case, grp=None, a_ek=0.004, refl=REFL_ARGS):
    g = grp or {}
    return two_step_block(case,
                          g.get("group_I") if variant in ("ek", "refl_ek") else None,
                          g.get("group_J") if variant in ("ek", "refl_ek") else None,
                          a_ek,
                          (refl["eps_t"], refl["phi_c0"], refl["phi_c1"]) if "refl" in variant else None)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("D,n_qp", [(1, 1), (2, 2), (3, 8), (1, 9), (2, 12), (3, 9)])
def test_against_numpy_two_step(variant, D, n_qp):
    """Tile boundaries: 1 sub-pair, 4, exactly one tile (64), 64 + 17, 144 = 2 tiles + 16.
    The I and J wires are a few segment lengths apart, so the kernel is smooth and the
    two paths differ only by summation order: 1e-12 of the block's scale."""
    case = make_case(D, n_qp, mirrored="refl" in variant, seed=D * 31 + n_qp)
    # Mixed labels: some pairs eligible, some not, negative labels never.
    grp = dict(group_I=np.array([0, 1, 0, -1, 1, 0]), group_J=np.array([1, 0, -1, 0, 2]))
    Z = call_variant(variant, case, grp)
    ref = reference_variant(variant, case, grp)
    assert Z.shape == ref.shape
    assert_close(Z, ref, 1e-12)


def test_extended_kernel_changes_eligible_pairs():
    """The factor matters at this radius, so the comparison above is not vacuous."""
    case = make_case(2, 4)
    grp = labels(case)
    assert not np.allclose(EK(**case, **grp, a_ek=0.02), PLAIN(**case), rtol=1e-6)


def module_two_step(case, grp=None, a_ek=0.0, refl=None):
    """Moments by seg_seg_full_moments_bspline(_ek) over the union of both sides, then
    assemble_Z_bspline(_weighted) on both basis sets; the [I, J] quadrant is the block."""
    D = case["max_d"]
    nsI = len(case["segl_I"])
    segl = np.vstack([case["segl_I"], case["segl_J"]])
    segr = np.vstack([case["segr_I"], case["segr_J"]])
    tan = np.vstack([case["tan_I"], case["tan_J"]])
    supp = np.vstack([case["supp_I"], case["supp_J"] + nsI])
    polys = np.concatenate([case["polys_I"], case["polys_J"]])
    args = (segl, segr, segl, segr, case["a_squared"], case["k"], D, case["gl_t"], case["gl_w"])
    if grp is None:
        J = acc.seg_seg_full_moments_bspline(*args)
    else:
        g = np.concatenate([grp["group_I"], grp["group_J"]])
        J = acc.seg_seg_full_moments_bspline_ek(*args, g, g, a_ek)
    nI = len(case["supp_I"])
    if refl is None:
        Z = acc.assemble_Z_bspline(J, supp, polys, tan @ tan.T, case["omega"], case["eps"], case["mu"], D)
    else:
        from reference.offedge import fresnel_weights
        mid = 0.5 * (segl + segr)
        wA, wPhi = fresnel_weights(mid, tan, mid, tan, refl["eps_t"], refl["phi_c0"], refl["phi_c1"])
        Z = acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, case["omega"], case["eps"],
                                            case["mu"], D)
    return Z[:nI, nI:]


@pytest.mark.parametrize("variant", VARIANTS)
def test_against_module_two_step(variant):
    needed = ["seg_seg_full_moments_bspline" + ("_ek" if "ek" in variant else ""),
              "assemble_Z_bspline" + ("_weighted" if "refl" in variant else "")]
    missing = [n for n in needed if not hasattr(acc, n)]
    if missing:
        pytest.skip("module two-step not built: " + ", ".join(missing))
    case = make_case(3, 9, mirrored="refl" in variant, seed=5)
    grp = dict(group_I=np.array([0, 1, 0, -1, 1, 0]), group_J=np.array([1, 0, -1, 0, 2]))
    Z = call_variant(variant, case, grp)
    ref = module_two_step(case, grp if "ek" in variant else None, 0.004,
                          REFL_ARGS if "refl" in variant else None)
    assert_close(Z, ref, 1e-12)


# ---------------------------------------------------------------------------
# The Fresnel dyad, read back out of the image block


def one_pair(cos_th, tan_i, tan_j, D=1, charge=False):
    """One I segment and one image segment whose midpoints differ by a unit vector at
    the given angle in the x-z plane (so p = (0, 1, 0) unless the ray is vertical).
    Only wing 0 lives; constant polynomials leave the A term alone, linear ones with
    mu = 0 leave the charge term alone."""
    sin_th = math.sqrt(max(0.0, 1.0 - cos_th * cos_th))
    mid_i = np.array([0.3 + sin_th, 0.2, 0.1 + cos_th])
    mid_j = np.array([0.3, 0.2, 0.1])
    h = np.array([0.01, 0.02, 0.015])
    c = np.zeros((1, D + 1, D + 1))
    c[0, 0, 0 if not charge else 1] = 1.0
    t, w = gauss01(3)
    return dict(supp_I=np.zeros((1, D + 1), int), polys_I=c, segl_I=[mid_i - h], segr_I=[mid_i + h],
                tan_I=[tan_i], supp_J=np.zeros((1, D + 1), int), polys_J=c.copy(), segl_J=[mid_j + h],
                segr_J=[mid_j - h], tan_J=[tan_j], a_squared=1e-6, k=K0, omega=OMEGA, eps=EPS0,
                mu=0.0 if charge else MU0, max_d=D, gl_t=t, gl_w=w)


def extract(eps_t, cos_th):
    """rho_v and rho_h through the A-term weight (two tangent choices) and rho_v again
    through the charge weight (phi_c0 = 0, phi_c1 = 1), each as image/plain ratio."""
    ey, ex = [0.0, 1.0, 0.0], [1.0, 0.0, 0.0]
    # t along p: td = P = 1, wa = -rho_h. t in the plane of incidence: P = 0, wa = rho_v.
    out = {}
    for name, tv in (("mh", ey), ("v", ex)):
        case = one_pair(cos_th, tv, tv)
        out[name] = (REFL(**case, eps_t=eps_t, phi_c0=0, phi_c1=0) / PLAIN(**case))[0, 0]
    case = one_pair(cos_th, ex, ex, charge=True)
    out["v_charge"] = (REFL(**case, eps_t=eps_t, phi_c0=0, phi_c1=1) / PLAIN(**case))[0, 0]
    return out["v"], -out["mh"], out["v_charge"]


BREWSTER = math.atan(math.sqrt(7.0))


@pytest.mark.parametrize("eps_t,theta", [
    (4.0, 0.0),                       # normal incidence: 1/3 and -1/3
    (7.0, BREWSTER),                  # Brewster angle: rho_v vanishes
    (7.0, math.radians(89.9)),        # near grazing
    (15.0 - 30.0j, math.radians(35)),  # lossy ground
    (5.0 - 0.8j, math.radians(70)),
    (81.0 - 900.0j, math.radians(60)),  # sea water at HF
])
def test_fresnel_against_snell(eps_t, theta):
    """Ratios image/plain carry two or three roundings: 1e-12."""
    rv_ref, rh_ref = fresnel_snell(eps_t, theta)
    rv, rh, rv_charge = extract(eps_t, math.cos(theta))
    for got, ref in ((rv, rv_ref), (rh, rh_ref), (rv_charge, rv_ref)):
        assert abs(got - ref) <= 1e-12 * max(1.0, abs(ref)), (got, ref)
    if theta == 0.0:
        assert abs(rv - 1 / 3) < 1e-14 and abs(rh + 1 / 3) < 1e-14
    if theta == BREWSTER:
        assert abs(rv) < 1e-14


def test_fresnel_grazing_and_ground_plane_pair():
    """cos_th = 0 (horizontal ray) and coincident midpoints (a segment in the ground plane
    with its own image: p = (1, 0, 0)) both give rho_v = rho_h = -1, so wa = 2P - td."""
    rv, rh, _ = extract(7.0 - 2.0j, 0.0)
    assert abs(rv + 1) < 1e-14 and abs(rh + 1) < 1e-14
    t_i, t_j = np.array([0.6, 0.0, 0.8]), np.array([0.8, 0.6, 0.0])
    case = one_pair(1.0, t_i, t_j)
    case["segl_J"], case["segr_J"] = case["segl_I"], case["segr_I"]
    P = t_i[0] * t_j[0]
    ratio = (REFL(**case, eps_t=3.0, phi_c0=0, phi_c1=0) / PLAIN(**case))[0, 0]
    td = t_i @ t_j
    assert abs(ratio - (2 * P - td) / td) < 1e-13


def test_fresnel_signed_zero_permittivity():
    """A lossless eps_t < 1 beyond the critical angle puts the radicand on the negative
    real axis: the sign of the zero imaginary part chooses the root, and both choices
    reflect totally (|rho| = 1) with conjugate coefficients."""
    c = 0.5
    got = {}
    for sgn in (+1.0, -1.0):
        eps_t = complex(0.5, sgn * 0.0)
        rv, rh, _ = extract(eps_t, c)
        root = complex(0.0, sgn * 0.5)  # sqrt(-0.25 +- 0j)
        assert abs(rv - (0.5 * c - root) / (0.5 * c + root)) < 1e-13
        assert abs(rh - (c - root) / (c + root)) < 1e-13
        assert abs(abs(rv) - 1) < 1e-13 and abs(abs(rh) - 1) < 1e-13
        got[sgn] = (rv, rh)
    assert abs(got[1.0][0] - np.conj(got[-1.0][0])) < 1e-13
    assert abs(got[1.0][0] - got[-1.0][0]) > 0.5


def test_perfect_conductor_limit():
    """|eps_t| -> infinity: rho_v -> 1, rho_h -> -1, wa -> td; with phi_c0 + phi_c1 = 1 the
    image block tends to the plain block of the same mirrored geometry (relative 1e-5 at
    |eps_t| ~ 1e11, the deviation scaling as 1/sqrt|eps_t|)."""
    rv, rh, _ = extract(1e11 * (1 - 1j), 0.6)
    assert abs(rv - 1) < 1e-5 and abs(rh + 1) < 1e-5
    case = make_case(2, 4, mirrored=True)
    Z = REFL(**case, eps_t=1e11 * (1 - 1j), phi_c0=0.25, phi_c1=0.75)
    assert_close(Z, PLAIN(**case), 1e-5)
    grp = labels(case)
    assert_close(REFL_EK(**case, **grp, a_ek=0.004, eps_t=1e11 * (1 - 1j), phi_c0=0.25, phi_c1=0.75),
                 EK(**case, **grp, a_ek=0.004), 1e-5)


def test_fresnel_no_contrast():
    """eps_t = 1: no reflection, wa = 0 and wp = phi_c0."""
    case = make_case(1, 3, mirrored=True)
    Z = REFL(**case, eps_t=1.0, phi_c0=0.0, phi_c1=5.0)
    assert np.max(np.abs(Z)) < 1e-13 * np.max(np.abs(PLAIN(**case)))


def test_fresnel_reference_definition_matches_snell():
    """The vectorised definition the two-step reference uses is the textbook one."""
    for eps_t, th in ((4.0, 0.3), (9 - 3j, 1.2), (81 - 900j, 0.7)):
        rv, rh = fresnel_rho(eps_t, math.cos(th))
        sv, sh = fresnel_snell(eps_t, th)
        assert abs(rv - sv) < 1e-13 and abs(rh - sh) < 1e-13


# ---------------------------------------------------------------------------
# Relations


def swap_sides(case):
    out = dict(case)
    for a, b in (("supp_I", "supp_J"), ("polys_I", "polys_J"), ("segl_I", "segl_J"),
                 ("segr_I", "segr_J"), ("tan_I", "tan_J")):
        out[a], out[b] = case[b], case[a]
    return out


def test_reciprocity():
    """Z[I, J] = Z[J, I]^T: the same integrals with the sub-pairs summed in another order."""
    case = make_case(3, 5)
    assert_close(PLAIN(**case), PLAIN(**swap_sides(case)).T, 1e-13)
    grp = dict(group_I=np.array([0, 1, 0, -1, 1, 0]), group_J=np.array([1, 0, -1, 0, 2]))
    Z = EK(**case, **grp, a_ek=0.004)
    Zt = EK(**swap_sides(case), group_I=grp["group_J"], group_J=grp["group_I"], a_ek=0.004)
    assert_close(Z, Zt.T, 1e-13)


def mirror(l, r, t):
    f = np.array([1.0, 1.0, -1.0])
    return np.asarray(l) * f, np.asarray(r) * f, np.asarray(t) * f


def test_mirror_reciprocity_of_image_block():
    """The image of J seen from I equals the image of I seen from J."""
    case = make_case(2, 6)
    a = dict(case)
    a["segl_J"], a["segr_J"], a["tan_J"] = mirror(case["segl_J"], case["segr_J"], case["tan_J"])
    b = swap_sides(case)
    b["segl_J"], b["segr_J"], b["tan_J"] = mirror(b["segl_J"], b["segr_J"], b["tan_J"])
    assert_close(REFL(**a, **REFL_ARGS), REFL(**b, **REFL_ARGS).T, 1e-13)
    grp = labels(case)
    assert_close(REFL_EK(**a, **grp, a_ek=0.004, **REFL_ARGS),
                 REFL_EK(**b, group_I=grp["group_J"], group_J=grp["group_I"], a_ek=0.004,
                         **REFL_ARGS).T, 1e-13)


@pytest.mark.parametrize("variant", VARIANTS)
def test_reversed_segment(variant):
    """Reversing J segment 2 (ends swapped, tangent negated) with its wings' polynomials
    re-expressed in the new arc length, g(u) = -f(L - u), describes the same currents:
    a symmetric rule maps onto itself, so only rounding changes."""
    case = make_case(2, 5, mirrored="refl" in variant)
    grp = labels(case)
    rev = {k: (np.array(v, copy=True) if isinstance(v, np.ndarray) else v) for k, v in case.items()}
    s = 2
    rev["segl_J"][s], rev["segr_J"][s] = case["segr_J"][s], case["segl_J"][s]
    rev["tan_J"][s] = -case["tan_J"][s]
    L = np.linalg.norm(case["segr_J"][s] - case["segl_J"][s])
    for n, b in zip(*np.nonzero(case["supp_J"] == s)):
        f = np.polynomial.Polynomial(case["polys_J"][n, b])
        g = -f(np.polynomial.Polynomial([L, -1.0]))
        rev["polys_J"][n, b] = np.pad(g.coef, (0, 3 - len(g.coef)))
    assert_close(call_variant(variant, rev, grp), call_variant(variant, case, grp), 1e-12)


@pytest.mark.parametrize("variant", VARIANTS)
def test_row_and_column_subsets_are_bitwise(variant):
    """What the hierarchical solver asks for: single rows and columns, and blocks built on
    a compacted union of only the referenced segments, are the same bits as the whole."""
    case = make_case(3, 9, n_seg_I=10, n_seg_J=9, mirrored="refl" in variant)
    grp = dict(group_I=np.arange(10) % 3, group_J=np.arange(9) % 4 - 1)
    Z = call_variant(variant, case, grp)
    rows = [4, 1]
    sub = dict(case, supp_I=case["supp_I"][rows], polys_I=case["polys_I"][rows])
    assert np.array_equal(call_variant(variant, sub, grp), Z[rows])
    # Column 3 on a union of just its own segments, relabelled.
    segs = case["supp_J"][3]
    col = dict(case, supp_J=(case["supp_J"][[3]] - segs[0]), polys_J=case["polys_J"][[3]],
               segl_J=case["segl_J"][segs], segr_J=case["segr_J"][segs], tan_J=case["tan_J"][segs])
    g = dict(grp, group_J=grp["group_J"][segs])
    assert np.array_equal(call_variant(variant, col, g), Z[:, [3]])


@pytest.mark.parametrize("refl", [False, True])
def test_extended_kernel_without_effect_equals_plain(refl):
    """No eligible pair (negative, equal negative or disjoint labels), or a_ek = 0: the
    same operations as the plain block, so the same bits; -a_ek gives the a_ek bits."""
    case = make_case(3, 9, mirrored=refl)
    nI, nJ = len(case["segl_I"]), len(case["segl_J"])
    base = REFL(**case, **REFL_ARGS) if refl else PLAIN(**case)
    ek = (lambda **g: REFL_EK(**case, **g, **REFL_ARGS)) if refl else (lambda **g: EK(**case, **g))
    for gI, gJ in ((np.full(nI, -1), np.full(nJ, -1)), (np.full(nI, -2), np.full(nJ, -2)),
                   (np.arange(nI), np.arange(nJ) + nI)):
        assert np.array_equal(ek(group_I=gI, group_J=gJ, a_ek=0.01), base)
    same = dict(group_I=np.zeros(nI, int), group_J=np.zeros(nJ, int))
    assert np.array_equal(ek(**same, a_ek=0.0), base)
    assert np.array_equal(ek(**same, a_ek=0.01), ek(**same, a_ek=-0.01))
    assert not np.array_equal(ek(**same, a_ek=0.01), base)


def test_static_limit_of_the_factor():
    """k = 0 on an eligible pair: the factor is the real 1 + 3 T1 - T2."""
    case = make_case(1, 3)
    case["k"] = 0.0
    grp = labels(case)
    Z = EK(**case, **grp, a_ek=0.01)
    assert_close(Z, two_step_block(case, grp["group_I"], grp["group_J"], 0.01), 1e-12)


def test_empty_and_degenerate():
    case = make_case(2, 4)
    for key in ("I", "J"):
        c = dict(case)
        c["supp_" + key] = np.zeros((0, 3), int)
        c["polys_" + key] = np.zeros((0, 3, 3))
        Z = PLAIN(**c)
        assert Z.dtype == np.complex128
        assert Z.shape == ((0, len(case["supp_J"])) if key == "I" else (len(case["supp_I"]), 0))
    # No quadrature node: every moment is 0.
    c = dict(case, gl_t=np.zeros(0), gl_w=np.zeros(0))
    for variant in VARIANTS:
        assert np.array_equal(call_variant(variant, c, labels(c)), np.zeros((4, 3), complex))
    # A zero-length segment carries nothing (a_squared > 0 keeps its kernel finite).
    c = dict(case, segr_J=case["segr_J"].copy())
    c["segr_J"][1] = c["segl_J"][1]
    ref = dict(c, polys_J=case["polys_J"].copy())
    ref["polys_J"][case["supp_J"] == 1] = 0.0
    assert np.array_equal(PLAIN(**c), PLAIN(**ref))
    # gl_w longer than gl_t: the extra weights are ignored.
    c = dict(case, gl_w=np.append(case["gl_w"], 7.0))
    assert np.array_equal(PLAIN(**c), PLAIN(**case))


# A model far from the origin. The quadrature points (1 - t) l + t r and the
# image blocks' midpoints carry the rounding of their coordinates: a model in
# the plane x = 1e150 came out half off, at map coordinates 1e-9 off. A block
# depends on coordinate differences only (node to node, midpoint to midpoint,
# the image side arriving mirrored), so a model far out along an axis is
# measured from its midpoint there. The image blocks take the J side mirrored
# in z: moving the real model along z is no common shift of what they take,
# so they are moved along x and y only.
FAR_SHIFTS = [("plain", 0, 1e150), ("plain", 2, -1e200), ("ek", 1, 1e300), ("ek", 2, 3e154),
              ("refl", 0, -1e150), ("refl", 1, 1e200), ("refl_ek", 0, 1e300), ("refl_ek", 1, -3e154)]


def planar_case(variant, axis):
    """make_case's wires flattened into the plane x[axis] = 0, tangents along
    the flattened segments; the J side mirrored for the image blocks."""
    case = make_case(2, 4)
    for side in "IJ":
        l, r = case["segl_" + side].copy(), case["segr_" + side].copy()
        l[:, axis] = r[:, axis] = 0.0
        t = (r - l) / np.linalg.norm(r - l, axis=1)[:, None]
        if side == "J" and "refl" in variant:
            l, r, t = mirror(l, r, t)
        case.update({"segl_" + side: l, "segr_" + side: r, "tan_" + side: t})
    return case


@pytest.mark.parametrize("variant,axis,s", FAR_SHIFTS)
def test_model_far_along_an_axis_gives_the_block_at_the_origin(variant, axis, s):
    # Moved along the axis it lies across, every coordinate difference of the
    # model stays exact: the block is the origin's bit for bit.
    case = planar_case(variant, axis)
    moved = dict(case)
    for name in ("segl_I", "segr_I", "segl_J", "segr_J"):
        moved[name] = case[name].copy()
        moved[name][:, axis] = s
    grp = labels(case)
    assert np.array_equal(call_variant(variant, moved, grp), call_variant(variant, case, grp))


@pytest.mark.parametrize("variant", VARIANTS)
def test_model_at_map_coordinates(variant):
    # Hundreds of km out, the model's own coordinates round to 1e-9: the block
    # is that of the rounded model taken back to the origin, up to the
    # roundings of a model placed from another origin (distances down to the
    # radius 1e-3 between the crossing wires, 1e-13 of the largest entry).
    case = make_case(3, 6, mirrored="refl" in variant)
    offset = np.array([4.5e5, 5.2e6, 0.0 if "refl" in variant else 120.0])
    far = dict(case)
    for name in ("segl_I", "segr_I", "segl_J", "segr_J"):
        far[name] = case[name] + offset
    near = dict(far)
    for name in ("segl_I", "segr_I", "segl_J", "segr_J"):
        near[name] = far[name] - offset
    grp = labels(case)
    assert_close(call_variant(variant, far, grp), call_variant(variant, near, grp), 1e-13)


# ---------------------------------------------------------------------------
# Refusals


NAMES = {"plain": "bspline_assemble_offedge_block", "refl": "bspline_assemble_offedge_block_refl",
         "ek": "bspline_assemble_offedge_block_ek", "refl_ek": "bspline_assemble_offedge_block_refl_ek"}
LABEL_MSG = "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment unions"
RANK = "array has incorrect number of dimensions: {}; expected {}"


def bad(**changes):
    return changes


# (changes to a valid D = 2 call, exception, message) in the order of the checks: each
# case also breaks everything checked after it, so the first check must win.
REFUSALS = [
    (bad(max_d=4, supp_I=np.zeros(3), polys_J=np.zeros(2)), RuntimeError, "{name}: max_d must be 1, 2 or 3"),
    (bad(max_d=0), RuntimeError, "{name}: max_d must be 1, 2 or 3"),
    (bad(supp_I=np.zeros((4, 3, 1), int), gl_w=np.zeros((2, 2))), ValueError, RANK.format(3, 2)),
    (bad(tan_J=np.zeros(3), gl_t=np.zeros((1, 1)), supp_J=np.zeros((3, 4), int)), ValueError,
     RANK.format(1, 2)),
    (bad(gl_w=np.zeros((2, 2)), supp_J=np.zeros((3, 4), int)), ValueError, RANK.format(2, 1)),
    (bad(supp_J=np.zeros((3, 4), int), polys_I=np.zeros((1, 1, 1)), group_I=np.zeros(2, int)),
     RuntimeError, "support arrays must have shape (n, D+1)"),
]
EK_REFUSALS = [
    (bad(group_J=np.zeros(4, int), supp_I=np.zeros((4, 2), int)), RuntimeError,
     "support arrays must have shape (n, D+1)"),
    (bad(group_J=np.zeros((5, 1), int), supp_I=np.zeros((4, 2), int)), ValueError, RANK.format(2, 1)),
    (bad(group_I=np.zeros((6, 1), int), gl_w=np.zeros((2, 2))), ValueError, RANK.format(2, 1)),
    (bad(group_I=np.zeros(7, int), polys_I=np.zeros((1, 1, 1))), RuntimeError, LABEL_MSG),
    (bad(group_J=np.zeros(4, int)), RuntimeError, LABEL_MSG),
]
# Tables the kernel reads by row, checked after the entries' own checks.
TABLE_REFUSALS = [
    (bad(polys_I=np.zeros((4, 3, 2)), segl_I=np.zeros((6, 2))), RuntimeError,
     "polys_I.shape must be (nI, D+1, D+1)"),
    (bad(polys_I=np.zeros((3, 3, 3))), RuntimeError, "polys_I.shape must be (nI, D+1, D+1)"),
    (bad(segl_I=np.zeros((6, 2)), segr_I=np.zeros((5, 3))), RuntimeError,
     "segl_I, segr_I and tan_I must have 3 columns"),
    (bad(tan_I=np.zeros((6, 4))), RuntimeError, "segl_I, segr_I and tan_I must have 3 columns"),
    (bad(segr_I=np.zeros((5, 3)), polys_J=np.zeros((2, 3, 3))), RuntimeError,
     "segr_I and tan_I must have at least nSegI rows"),
    (bad(tan_I=np.zeros((5, 3))), RuntimeError, "segr_I and tan_I must have at least nSegI rows"),
    (bad(polys_J=np.zeros((3, 2, 3)), gl_w=np.zeros(1)), RuntimeError, "polys_J.shape must be (nJ, D+1, D+1)"),
    (bad(segr_J=np.zeros((5, 2))), RuntimeError, "segl_J, segr_J and tan_J must have 3 columns"),
    (bad(tan_J=np.zeros((4, 3)), supp_I=np.full((4, 3), 9)), RuntimeError,
     "segr_J and tan_J must have at least nSegJ rows"),
    (bad(gl_w=np.zeros(3), supp_I=np.full((4, 3), -1)), RuntimeError, "gl_w must have at least n_qp entries"),
    (bad(supp_I=np.array([[0, 1, 2]] * 3 + [[3, 4, 6]]), supp_J=np.full((3, 3), 5)), IndexError,
     "supp_I holds a segment index outside [0, 6)"),
    (bad(supp_I=np.array([[0, 1, -1]] * 4)), IndexError, "supp_I holds a segment index outside [0, 6)"),
    (bad(supp_J=np.full((3, 3), 5), cancel_flag=3), IndexError, "supp_J holds a segment index outside [0, 5)"),
    (bad(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
    (bad(cancel_flag=65536 + 2), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
]


def refusal_cases():
    for variant in VARIANTS:
        table = REFUSALS + (EK_REFUSALS if "ek" in variant else []) + TABLE_REFUSALS
        for i, (changes, exc, msg) in enumerate(table):
            yield pytest.param(variant, changes, exc, msg, id=f"{variant}-{i}")


@pytest.mark.parametrize("variant,changes,exc,msg", list(refusal_cases()))
def test_refusals_in_order(variant, changes, exc, msg):
    case = make_case(2, 4, n_seg_I=6, n_seg_J=5)
    grp = labels(case)
    kw = dict(changes)
    for g in ("group_I", "group_J"):
        if g in kw:
            grp[g] = kw.pop(g)
    cf = kw.pop("cancel_flag", 0)
    case.update(kw)
    with pytest.raises(exc) as info:
        call_variant(variant, case, grp, cancel_flag=cf)
    assert str(info.value) == msg.format(name=NAMES[variant])


def test_conversions_and_keywords():
    case = make_case(1, 2)
    with pytest.raises(TypeError):
        PLAIN(**dict(case, max_d=1.0))
    with pytest.raises(TypeError):
        PLAIN(**case, cancel_flag=-1)
    with pytest.raises(TypeError):
        PLAIN(**{("eps_" if k == "eps" else k): v for k, v in case.items()})
    # Lists and other element types are converted on entry.
    p32 = case["polys_J"].astype(np.float32)
    conv = dict(case, supp_I=case["supp_I"].astype(np.int32).tolist(), gl_t=list(case["gl_t"]),
                polys_J=p32, tan_I=np.asfortranarray(case["tan_I"]))
    assert np.array_equal(PLAIN(**conv), PLAIN(**dict(case, polys_J=p32.astype(np.float64))))
    assert REFL(**case, eps_t=3, phi_c0=1.0, phi_c1=0).dtype == np.complex128


# ---------------------------------------------------------------------------
# Cancellation and threads


@pytest.mark.parametrize("variant", VARIANTS)
def test_cancelled_before_the_call(variant, cancel_word):
    case = make_case(2, 4)
    cancel_word.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        call_variant(variant, case, labels(case), cancel_flag=cancel_word.addr)
    cancel_word.set(0)
    assert np.array_equal(call_variant(variant, case, labels(case), cancel_flag=cancel_word.addr),
                          call_variant(variant, case, labels(case)))


def test_cancelled_from_another_thread(cpu_stop):
    """A long call (about 5 s of CPU time) notices the word set while it runs
    and stops within a small share of it."""
    case = make_case(3, 24, n_seg_I=260, n_seg_J=260)
    _, after = cpu_stop.stopped_call(lambda cancel_flag: PLAIN(**case, cancel_flag=cancel_flag), dict, 0.05)
    assert after < 0.5


@pytest.mark.parametrize("variant", VARIANTS)
def test_same_bytes_for_any_thread_count(variant):
    assert_same_bytes_for_threads(f"""
        sys.path.insert(0, {TESTS!r})
        from test_offedge import make_case, labels, call_variant
        case = make_case(3, 9, n_seg_I=40, n_seg_J=33, mirrored={"refl" in variant!r})
        result = call_variant({variant!r}, case, dict(group_I=np.arange(40) % 3, group_J=np.arange(33) % 2))
    """)
