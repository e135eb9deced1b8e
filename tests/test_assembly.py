"""B-spline Z assembly from moment tensors (one-shot, weighted, complex
permittivity, windowed, swept) and the junction enrichment blocks."""

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads, result_bytes_under_threads
from reference.rules import gauss01
from reference.assembly import (enrich_blocks, exact_cmul, exact_entry, exact_mix, exact_tangent_dot, galerkin_sums,
                                galerkin_Z, quadrature_moments, tangent_dots)

OMEGA, EPS, MU = 2.1e9, 8.854e-12, 1.2566e-6
EPS_C = 8.854e-12 * (4.0 - 1.5j)

# The module sums at most (D+1)^4 products per entry in another order than the
# reference's einsum: agreement to a few hundred ulps of the largest entry.
RTOL = 1e-12


def close(a, b, rtol=RTOL):
    scale = max(np.max(np.abs(b)), 1e-300) if b.size else 1.0
    np.testing.assert_allclose(a, b, rtol=0, atol=rtol * scale)


class Problem:
    """Random, deliberately non-symmetric tables: a transposed index or a
    swapped power shows up as a mismatch."""

    def __init__(self, D, nb=9, N=7, seed=0):
        rng = np.random.default_rng(seed + 10 * D)
        self.D, self.nb, self.N = D, nb, N
        NM = D + 1
        self.support_seg = rng.integers(0, N, size=(nb, NM)).astype(np.int64)
        self.polys = rng.standard_normal((nb, NM, NM))
        self.J = rng.standard_normal((NM, NM, N, N)) + 1j * rng.standard_normal((NM, NM, N, N))
        t = rng.standard_normal((N, 3))
        self.tangents = t / np.linalg.norm(t, axis=1)[:, None]
        # the tangent dot the kernels form: x x' + y y' first, then + z z'
        T = self.tangents
        self.td = (T[:, None, 0] * T[None, :, 0] + T[:, None, 1] * T[None, :, 1]) + T[:, None, 2] * T[None, :, 2]
        self.wA = rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))
        self.wPhi = rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))


def oneshot(P, variant, cancel_flag=0):
    args = (P.J, P.support_seg, P.polys)
    if variant == "plain":
        return acc.assemble_Z_bspline(*args, P.td, OMEGA, EPS, MU, P.D, cancel_flag=cancel_flag)
    if variant == "cplx":
        return acc.assemble_Z_bspline_cplx_eps(*args, P.td, OMEGA, EPS_C, MU, P.D, cancel_flag=cancel_flag)
    if variant == "weighted":
        return acc.assemble_Z_bspline_weighted(*args, P.wA, P.wPhi, OMEGA, EPS, MU, P.D, cancel_flag=cancel_flag)
    return acc.assemble_Z_bspline_weighted_cplx_eps(*args, P.wA, P.wPhi, OMEGA, EPS_C, MU, P.D,
                                                    cancel_flag=cancel_flag)


def reference(P, variant, window=None):
    eps = EPS_C if "cplx" in variant else EPS
    if variant.startswith("weighted"):
        return galerkin_Z(P.J, P.support_seg, P.polys, P.wA, OMEGA, eps, MU, wPhi=P.wPhi, window=window)
    return galerkin_Z(P.J, P.support_seg, P.polys, P.td, OMEGA, eps, MU, window=window)


def window(P, variant, i0, i1, j0, j1, Z, m_idx=None, n_idx=None, scale=1.0, cancel_flag=0):
    m_idx = np.arange(P.nb) if m_idx is None else m_idx
    n_idx = np.arange(P.nb) if n_idx is None else n_idx
    Jc = P.J[:, :, i0:i1, j0:j1]
    if variant == "plain":
        return acc.assemble_Z_bspline_windowed(Jc, P.support_seg, P.polys, P.tangents, m_idx, n_idx, i0, i1, j0, j1,
                                               OMEGA, EPS, MU, Z, cancel_flag=cancel_flag)
    if variant == "cplx":
        return acc.assemble_Z_bspline_windowed_cplx_eps(Jc, P.support_seg, P.polys, P.tangents, m_idx, n_idx,
                                                        i0, i1, j0, j1, OMEGA, EPS_C, MU, Z, cancel_flag=cancel_flag)
    wA, wPhi = P.wA[i0:i1, j0:j1], P.wPhi[i0:i1, j0:j1]
    if variant == "weighted":
        return acc.assemble_Z_bspline_weighted_windowed(Jc, P.support_seg, P.polys, wA, wPhi, m_idx, n_idx, i0, i1,
                                                        j0, j1, OMEGA, EPS, MU, scale, Z, cancel_flag=cancel_flag)
    return acc.assemble_Z_bspline_weighted_windowed_cplx_eps(Jc, P.support_seg, P.polys, wA, wPhi, m_idx, n_idx,
                                                             i0, i1, j0, j1, OMEGA, EPS_C, MU, scale, Z,
                                                             cancel_flag=cancel_flag)


VARIANTS = ["plain", "cplx", "weighted", "weighted_cplx"]


# ---------------------------------------------------------------------------
# The Galerkin combine against the independent formulation.

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("D", [1, 2, 3])
def test_oneshot_matches_reference(D, variant):
    P = Problem(D)
    Z = oneshot(P, variant)
    assert Z.dtype == np.complex128 and Z.shape == (P.nb, P.nb) and Z.flags.c_contiguous
    close(Z, reference(P, variant))


@pytest.mark.parametrize("D", [1, 2, 3])
def test_charge_term_alone_is_the_derivative_contraction(D):
    """mu = 0 leaves only zPhi/(j w eps): a wrong p q factor or a J[p, q] read
    in place of J[p-1, q-1] changes it."""
    P = Problem(D, seed=3)
    Z = acc.assemble_Z_bspline(P.J, P.support_seg, P.polys, P.td, OMEGA, EPS, 0.0, D)
    close(Z, galerkin_Z(P.J, P.support_seg, P.polys, P.td, OMEGA, EPS, 0.0))


def test_weighted_with_tangent_dots_and_unit_charge_equals_plain():
    for D in (1, 2, 3):
        P = Problem(D)
        ones = np.ones((P.N, P.N), complex)
        plain = acc.assemble_Z_bspline(P.J, P.support_seg, P.polys, P.td, OMEGA, EPS, MU, D)
        weighted = acc.assemble_Z_bspline_weighted(P.J, P.support_seg, P.polys, P.td + 0j, ones, OMEGA, EPS, MU, D)
        assert np.array_equal(weighted, plain)


def test_complex_permittivity_with_zero_imaginary_part_equals_real():
    # c = 1/(eps j w) = -j/(w eps): the same number as the real path's
    # 1/(w eps) up to the division's rounding.
    for D in (1, 2, 3):
        P = Problem(D)
        real = acc.assemble_Z_bspline(P.J, P.support_seg, P.polys, P.td, OMEGA, EPS, MU, D)
        cplx = acc.assemble_Z_bspline_cplx_eps(P.J, P.support_seg, P.polys, P.td, OMEGA, complex(EPS, 0.0), MU, D)
        close(cplx, real, rtol=1e-15)


def test_complex_permittivity_constant_recovers_infinities():
    """eps = inf + 0j: the plain product gives inf*0 = NaN parts; the recovered
    product is infinite and c = 1/(eps j w) is zero, so only the A term is left."""
    P = Problem(2)
    with np.errstate(all="ignore"):
        Z = acc.assemble_Z_bspline_cplx_eps(P.J, P.support_seg, P.polys, P.td, OMEGA, complex(np.inf, 0.0), MU, 2)
    zA, _ = galerkin_sums(P.J, P.support_seg, P.polys, P.td)
    ref = 1j * OMEGA * MU * zA
    assert np.all(np.isfinite(Z))
    close(Z, ref)


def test_empty_basis_gives_empty_matrix():
    for D in (1, 2, 3):
        P = Problem(D)
        supp = np.zeros((0, D + 1), np.int64)
        polys = np.zeros((0, D + 1, D + 1))
        Z = acc.assemble_Z_bspline(P.J, supp, polys, P.td, OMEGA, EPS, MU, D)
        assert Z.shape == (0, 0) and Z.dtype == np.complex128
        Zs = acc.assemble_Z_bspline_swept(P.J[None], supp, polys, P.tangents, P.tangents, [OMEGA], EPS, MU, D)
        assert Zs.shape == (1, 0, 0)


# ---------------------------------------------------------------------------
# Windows into a caller's Z.

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("D", [1, 2, 3])
def test_windows_partitioning_the_pairs_accumulate_to_the_oneshot_matrix(D, variant):
    P = Problem(D, N=8)
    Z = np.zeros((P.nb, P.nb), complex)
    cuts = [0, 3, 5, 8]
    for i0, i1 in zip(cuts[:-1], cuts[1:]):
        for j0, j1 in [(0, 2), (2, 7), (7, 8)]:
            assert window(P, variant, i0, i1, j0, j1, Z) is None
    close(Z, oneshot(P, variant))


@pytest.mark.parametrize("variant", VARIANTS)
def test_window_updates_listed_entries_only(variant):
    P = Problem(3, N=8, seed=5)
    rng = np.random.default_rng(1)
    Z0 = rng.standard_normal((P.nb, P.nb)) + 1j * rng.standard_normal((P.nb, P.nb))
    Z = Z0.copy()
    m_idx = np.array([4, 0, 7], np.int64)
    n_idx = np.array([2, 8, 1, 5], np.int64)
    window(P, variant, 2, 6, 1, 5, Z, m_idx, n_idx)
    listed = np.zeros(Z.shape, bool)
    listed[np.ix_(m_idx, n_idx)] = True
    assert np.array_equal(Z[~listed], Z0[~listed])
    ref = reference(P, variant, window=(2, 6, 1, 5))
    close(Z[listed] - Z0[listed], ref[listed])


@pytest.mark.parametrize("variant", ["weighted", "weighted_cplx"])
def test_scale_minus_one_then_plus_one_restores_Z(variant):
    P = Problem(2, N=8)
    Z = np.zeros((P.nb, P.nb), complex)
    window(P, variant, 1, 7, 0, 8, Z, scale=-1.0)
    window(P, variant, 1, 7, 0, 8, Z, scale=-1.0)
    close(Z, -2 * reference(P, variant, window=(1, 7, 0, 8)))
    window(P, variant, 1, 7, 0, 8, Z, scale=1.0)
    window(P, variant, 1, 7, 0, 8, Z, scale=1.0)
    assert np.array_equal(Z, np.zeros_like(Z))


def test_weighted_window_scale_is_a_complex_factor():
    P = Problem(2, N=8)
    Z1 = np.zeros((P.nb, P.nb), complex)
    Z2 = np.zeros((P.nb, P.nb), complex)
    window(P, "weighted", 0, 8, 0, 8, Z1)
    window(P, "weighted", 0, 8, 0, 8, Z2, scale=0.5 - 2j)
    close(Z2, (0.5 - 2j) * Z1)


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("variant", VARIANTS)
def test_strided_Z_view_is_updated_in_place(variant, D):
    P = Problem(D, N=8)
    big = np.zeros((2 * P.nb, 3 * P.nb), complex, order="F")
    view = big[::2, 1::3]
    assert not view.flags.c_contiguous and not view.flags.f_contiguous
    window(P, variant, 0, 8, 0, 8, view)
    close(big[::2, 1::3], oneshot(P, variant))
    mask = np.ones(big.shape, bool)
    mask[::2, 1::3] = False
    assert not big[mask].any()


def test_empty_lists_and_empty_window_change_nothing(cancel_word):
    P = Problem(2, N=8)
    Z = np.ones((P.nb, P.nb), complex)
    cancel_word.set()
    window(P, "plain", 0, 8, 0, 8, Z, m_idx=np.zeros(0, np.int64), cancel_flag=cancel_word.addr)
    assert np.array_equal(Z, np.ones_like(Z))
    window(P, "weighted", 3, 3, 0, 8, Z)
    window(P, "plain", 0, 8, 5, 5, Z)
    assert np.array_equal(Z, np.ones_like(Z))


@pytest.mark.parametrize("Z", [
    np.zeros((9, 9)),                                  # float64
    np.zeros((9, 9), np.complex64),
    np.zeros((9, 9), complex).tolist(),
], ids=["float64", "complex64", "list"])
def test_Z_that_would_be_converted_is_refused(Z):
    P = Problem(2)
    before = np.array(Z, copy=True)
    for variant in VARIANTS:
        with pytest.raises(TypeError):
            window(P, variant, 0, 7, 0, 7, Z)
    assert np.array_equal(np.asarray(Z), before)


def test_read_only_Z_is_refused_and_unchanged():
    P = Problem(2)
    Z = np.zeros((9, 9), complex)
    Z.flags.writeable = False
    for variant in VARIANTS:
        with pytest.raises(ValueError, match="^array is not writeable$"):
            window(P, variant, 0, 7, 0, 7, Z)
    assert not Z.any()


# ---------------------------------------------------------------------------
# Swept wavenumbers.

@pytest.mark.parametrize("D", [1, 2, 3])
def test_swept_slices_equal_the_oneshot_assembly(D):
    P = Problem(D)
    rng = np.random.default_rng(7)
    n_k = 4
    Js = rng.standard_normal((n_k,) + P.J.shape) + 1j * rng.standard_normal((n_k,) + P.J.shape)
    omegas = np.array([1e8, 7e8, 2.1e9, 3.3e9])
    mirrored = P.tangents * np.array([1.0, 1.0, -1.0])
    td_m = (P.tangents[:, None, 0] * mirrored[None, :, 0] + P.tangents[:, None, 1] * mirrored[None, :, 1]) \
        + P.tangents[:, None, 2] * mirrored[None, :, 2]
    for tcol, td in [(P.tangents, P.td), (mirrored, td_m)]:
        Z = acc.assemble_Z_bspline_swept(Js, P.support_seg, P.polys, P.tangents, tcol, omegas, EPS, MU, D)
        assert Z.shape == (n_k, P.nb, P.nb)
        for k in range(n_k):
            one = acc.assemble_Z_bspline(Js[k], P.support_seg, P.polys, td, omegas[k], EPS, MU, D)
            assert np.array_equal(Z[k], one)
        close(Z[2], galerkin_Z(Js[2], P.support_seg, P.polys, tangent_dots(P.tangents, tcol), omegas[2], EPS, MU))


def test_swept_with_no_wavenumbers():
    P = Problem(2)
    Z = acc.assemble_Z_bspline_swept(P.J[None][:0], P.support_seg, P.polys, P.tangents, P.tangents,
                                     np.zeros(0), EPS, MU, 2)
    assert Z.shape == (0, P.nb, P.nb)


# ---------------------------------------------------------------------------
# Refusals and their order.

def bad(shape_or_array, dtype=float):
    return np.zeros(shape_or_array, dtype)


RANK = "array has incorrect number of dimensions: {}; expected {}"


def misaligned(shape):
    """A complex128 view one byte off its natural alignment."""
    raw = np.zeros(16 * int(np.prod(shape)) + 1, np.uint8)
    return np.ndarray(shape, complex, buffer=raw, offset=1)


def oneshot_call(entry, D=2, nb=4, N=5, **over):
    NM = D + 1
    a = dict(J=bad((NM, NM, N, N), complex), support_seg=bad((nb, NM), np.int64), polys=bad((nb, NM, NM)),
             td_all=bad((N, N)), wA_all=bad((N, N), complex), wPhi_all=bad((N, N), complex),
             omega=OMEGA, eps=EPS, mu=MU, max_d=D)
    if "cplx" in entry:
        a["eps"] = EPS_C
    if "weighted" in entry:
        del a["td_all"]
    else:
        del a["wA_all"], a["wPhi_all"]
    a.update(over)
    return getattr(acc, entry)(**a)


ONESHOT_ENTRIES = ["assemble_Z_bspline", "assemble_Z_bspline_cplx_eps", "assemble_Z_bspline_weighted",
                   "assemble_Z_bspline_weighted_cplx_eps"]
ONESHOT_REFUSALS = [
    # (overrides, exception, message); each row also breaks what is checked later
    (dict(max_d=4, J=bad(3), support_seg=bad((4, 7), np.int64)), RuntimeError, "{entry}: max_d must be 1, 2 or 3"),
    (dict(J=bad((3, 3, 5), complex), support_seg=bad(4, np.int64)), ValueError, RANK.format(3, 4)),
    (dict(support_seg=bad(4, np.int64), polys=bad(2)), ValueError, RANK.format(1, 2)),
    (dict(polys=bad((4, 3)), td_all=bad(5), wA_all=bad(5, complex)), ValueError, RANK.format(2, 3)),
    (dict(support_seg=bad((4, 4), np.int64), polys=bad((3, 3, 3)), J=bad((2, 3, 5, 5), complex)), RuntimeError,
     "support_seg.shape(1) must equal D+1"),
    (dict(polys=bad((4, 3, 4)), J=bad((2, 3, 5, 5), complex)), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(polys=bad((3, 3, 3))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(J=bad((3, 2, 5, 5), complex), wPhi_all=bad((5, 6), complex), td_all=bad((2, 2))), RuntimeError,
     "J.shape(0:2) must be (D+1, D+1)"),
    (dict(support_seg=np.full((4, 3), 5, np.int64)), IndexError, "support_seg holds a segment index outside [0, 5)"),
    (dict(support_seg=np.full((4, 3), -1, np.int64)), IndexError, "support_seg holds a segment index outside [0, 5)"),
    (dict(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
]


@pytest.mark.parametrize("entry", ONESHOT_ENTRIES)
@pytest.mark.parametrize("over,exc,msg", ONESHOT_REFUSALS)
def test_oneshot_refusals_in_order(entry, over, exc, msg):
    over = {k: v for k, v in over.items() if not (k == "td_all" and "weighted" in entry)
            and not (k.startswith("w") and "weighted" not in entry)}
    with pytest.raises(exc) as ei:
        oneshot_call(entry, **over)
    assert str(ei.value) == msg.format(entry=entry)


@pytest.mark.parametrize("entry,over,msg", [
    ("assemble_Z_bspline_weighted", dict(wPhi_all=bad((5, 6), complex)), "wA_all / wPhi_all shape mismatch"),
    ("assemble_Z_bspline_weighted_cplx_eps", dict(wA_all=bad((5, 4), complex), wPhi_all=bad((5, 4), complex),
                                                  support_seg=bad((4, 3), np.int64) + 7),
     "wA_all / wPhi_all must cover J's segment range"),
    ("assemble_Z_bspline", dict(td_all=bad((5, 4)), support_seg=bad((4, 3), np.int64) + 7),
     "td_all must cover J's segment range"),
    ("assemble_Z_bspline_cplx_eps", dict(td_all=bad((4, 5))), "td_all must cover J's segment range"),
])
def test_oneshot_weight_table_refusals(entry, over, msg):
    with pytest.raises(RuntimeError) as ei:
        oneshot_call(entry, **over)
    assert str(ei.value) == msg


def window_call(entry, D=2, nb=4, N=6, **over):
    NM = D + 1
    i0, i1, j0, j1 = 1, 4, 2, 6
    a = dict(J_chunk=bad((NM, NM, 3, 4), complex), support_seg=bad((nb, NM), np.int64), polys=bad((nb, NM, NM)),
             tangents=bad((N, 3)), wA_win=bad((3, 4), complex), wPhi_win=bad((3, 4), complex),
             m_idx=np.arange(nb), n_idx=np.arange(nb), i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA,
             eps_=EPS, mu_=MU, scale=1.0, Z=np.zeros((nb, nb), complex))
    if "cplx" in entry:
        a["eps"], a["mu"] = EPS_C, a.pop("mu_")
        del a["eps_"]
    if "weighted" in entry:
        del a["tangents"]
    else:
        del a["wA_win"], a["wPhi_win"], a["scale"]
    a.update({k: v for k, v in over.items() if k in a or k == "cancel_flag"})
    return getattr(acc, entry)(**a)


WINDOW_ENTRIES = ["assemble_Z_bspline_windowed", "assemble_Z_bspline_windowed_cplx_eps",
                  "assemble_Z_bspline_weighted_windowed", "assemble_Z_bspline_weighted_windowed_cplx_eps"]
WINDOW_REFUSALS = [
    (dict(support_seg=bad(4, np.int64), J_chunk=bad(2, complex)), IndexError, "invalid axis: 1 (ndim = 1)", None),
    (dict(support_seg=bad((4, 5), np.int64), J_chunk=bad(2, complex), polys=bad(1)), RuntimeError,
     "{entry}: max_d must be 1, 2 or 3", None),
    (dict(support_seg=bad((4, 1), np.int64)), RuntimeError, "{entry}: max_d must be 1, 2 or 3", None),
    (dict(J_chunk=bad((3, 3, 3), complex), support_seg=bad((4, 3, 1), np.int64)), ValueError, RANK.format(3, 4), None),
    (dict(support_seg=bad((4, 3, 1), np.int64), polys=bad(2)), ValueError, RANK.format(3, 2), None),
    (dict(polys=bad((4, 3)), tangents=bad(3), wA_win=bad(3, complex)), ValueError, RANK.format(2, 3), None),
    (dict(tangents=bad(6), m_idx=np.zeros((2, 2), np.int64)), ValueError, RANK.format(1, 2), "plain"),
    (dict(wA_win=bad(3, complex), m_idx=np.zeros((2, 2), np.int64)), ValueError, RANK.format(1, 2), "weighted"),
    (dict(wPhi_win=bad((3, 4, 1), complex), m_idx=np.zeros((2, 2), np.int64)), ValueError, RANK.format(3, 2),
     "weighted"),
    (dict(m_idx=np.zeros((2, 2), np.int64), n_idx=np.zeros((2, 2), np.int64)), ValueError, RANK.format(2, 1), None),
    (dict(n_idx=np.zeros((2, 2), np.int64)), ValueError, RANK.format(2, 1), None),
    (dict(polys=bad((4, 3, 2)), J_chunk=bad((3, 3, 2, 4), complex)), RuntimeError,
     "polys.shape must be (n_basis, D+1, D+1)", None),
    (dict(J_chunk=bad((3, 3, 3, 5), complex), tangents=bad((6, 4)), wA_win=bad((1, 1), complex)), RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)", None),
    (dict(i0=5, i1=4, J_chunk=bad((3, 3, 1, 4), complex)), RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)", None),
    (dict(i0=-(2 ** 63), i1=2 ** 63 - 1), RuntimeError, "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)", None),
    (dict(tangents=bad((6, 4)), Z=bad((3, 3), complex)), RuntimeError, "tangents.shape must be (n_segs, 3)", "plain"),
    (dict(tangents=bad((5, 3)), Z=bad((3, 3), complex)), RuntimeError,
     "tangents.shape(0) must cover the window's segment range", "plain"),
    (dict(wA_win=bad((4, 3), complex), wPhi_win=bad((1, 1), complex), Z=bad((3, 3), complex)), RuntimeError,
     "wA_win.shape must be (i1-i0, j1-j0)", "weighted"),
    (dict(wPhi_win=bad((3, 5), complex), Z=bad((3, 3), complex)), RuntimeError, "wPhi_win.shape must be (i1-i0, j1-j0)",
     "weighted"),
    (dict(Z=bad((4, 5), complex), i0=-1, i1=2), RuntimeError, "Z.shape must be (n_basis, n_basis)", None),
    (dict(Z=bad(4, complex)), IndexError, "invalid axis: 1 (ndim = 1)", None),
    (dict(Z=bad((), complex)), IndexError, "invalid axis: 0 (ndim = 0)", None),
    (dict(Z=bad((4, 4, 1), complex), i0=-1, i1=2), ValueError, RANK.format(3, 2), None),
    (dict(Z=misaligned((4, 4)), i0=-1, i1=2), TypeError, "Z must be aligned to its element size", None),
    (dict(i0=-1, i1=2, m_idx=np.array([9])), RuntimeError, "i0 and j0 must be non-negative", None),
    (dict(j0=-3, j1=1, m_idx=np.array([9])), RuntimeError, "i0 and j0 must be non-negative", None),
    (dict(support_seg=np.full((4, 3), -1, np.int64), m_idx=np.array([9])), IndexError,
     "support_seg holds a negative segment index", None),
    (dict(m_idx=np.array([0, 4]), n_idx=np.array([1, 1])), IndexError, "m_idx holds a basis index outside [0, 4)", None),
    (dict(m_idx=np.array([-1])), IndexError, "m_idx holds a basis index outside [0, 4)", None),
    (dict(m_idx=np.array([2, 0, 2]), n_idx=np.array([7])), ValueError, "m_idx repeats the basis index 2", None),
    (dict(n_idx=np.array([3, 7])), IndexError, "n_idx holds a basis index outside [0, 4)", None),
    (dict(n_idx=np.array([1, 3, 1]), cancel_flag=5), ValueError, "n_idx repeats the basis index 1", None),
    (dict(cancel_flag=70001), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer", None),
]


@pytest.mark.parametrize("entry,over,exc,msg", [
    (entry, over, exc, msg) for over, exc, msg, only in WINDOW_REFUSALS for entry in WINDOW_ENTRIES
    if only is None or (only == "weighted") == ("weighted" in entry)])
def test_window_refusals_in_order(entry, over, exc, msg):
    Z = over.get("Z")
    before = None if Z is None else Z.copy()
    with pytest.raises(exc) as ei:
        window_call(entry, **over)
    assert str(ei.value) == msg.format(entry=entry)
    if Z is not None:
        assert np.array_equal(Z, before)


@pytest.mark.parametrize("variant", VARIANTS)
def test_window_tangents_may_end_with_the_window(variant):
    # Bases reaching past the window keep only their in-window wing pairs, so a
    # tangent table of max(i1, j1) rows serves, bit for bit like the full one.
    P = Problem(2, N=8, seed=3)
    P.support_seg[0] = [7, 1, 6]
    Z_full = np.zeros((P.nb, P.nb), complex)
    window(P, variant, 1, 4, 0, 5, Z_full)
    short = Problem(2, N=8, seed=3)
    short.support_seg = P.support_seg
    short.tangents = P.tangents[:5].copy()
    Z_short = np.zeros((P.nb, P.nb), complex)
    window(short, variant, 1, 4, 0, 5, Z_short)
    assert np.array_equal(Z_short, Z_full)
    close(Z_full, reference(P, variant, window=(1, 4, 0, 5)))


@pytest.mark.parametrize("entry", WINDOW_ENTRIES)
def test_window_negative_wing_segment_is_refused(entry):
    # outside every window, but never a segment: refused alike by all four twins
    Z = np.ones((4, 4), complex)
    supp = np.array([[0, 1, 2], [1, 2, 3], [2, 3, -4], [3, 4, 5]], np.int64)
    with pytest.raises(IndexError) as ei:
        window_call(entry, support_seg=supp, Z=Z)
    assert str(ei.value) == "support_seg holds a negative segment index"
    assert np.array_equal(Z, np.ones((4, 4)))


def test_window_refusal_leaves_Z_unchanged():
    Z = np.ones((4, 4), complex)
    with pytest.raises(ValueError):
        window_call("assemble_Z_bspline_windowed", Z=Z, n_idx=np.array([0, 0]))
    assert np.array_equal(Z, np.ones((4, 4)))


def swept_call(D=2, nb=4, N=5, n_k=2, **over):
    NM = D + 1
    a = dict(J=bad((n_k, NM, NM, N, N), complex), support_seg=bad((nb, NM), np.int64), polys=bad((nb, NM, NM)),
             tangents_row=bad((N, 3)), tangents_col=bad((N, 3)), omega_array=np.ones(n_k), eps=EPS, mu=MU, max_d=D)
    a.update(over)
    return acc.assemble_Z_bspline_swept(**a)


@pytest.mark.parametrize("over,exc,msg", [
    (dict(max_d=0, J=bad(2, complex), polys=bad(1)), RuntimeError, "assemble_Z_bspline_swept: max_d must be 1, 2 or 3"),
    (dict(J=bad((3, 3, 5, 5), complex), support_seg=bad(3, np.int64)), ValueError, RANK.format(4, 5)),
    (dict(support_seg=bad(3, np.int64), polys=bad(2)), ValueError, RANK.format(1, 2)),
    (dict(polys=bad((4, 9)), tangents_row=bad(3)), ValueError, RANK.format(2, 3)),
    (dict(tangents_row=bad(3), tangents_col=bad(3)), ValueError, RANK.format(1, 2)),
    (dict(tangents_col=bad(3), omega_array=bad((2, 1))), ValueError, RANK.format(1, 2)),
    (dict(omega_array=bad((2, 1))), ValueError, RANK.format(2, 1)),
    (dict(support_seg=bad((4, 4), np.int64), J=bad((2, 2, 3, 5, 5), complex)), RuntimeError,
     "support_seg.shape(1) must equal D+1"),
    (dict(J=bad((2, 3, 2, 5, 5), complex), omega_array=np.ones(3)), RuntimeError, "J.shape(1:3) must be (D+1, D+1)"),
    (dict(omega_array=np.ones(3), tangents_row=bad((5, 2))), RuntimeError, "omega_array length must match J.shape(0)"),
    (dict(tangents_col=bad((5, 4)), tangents_row=bad((1, 3))), RuntimeError,
     "tangents_row / tangents_col shape must be (n_segs, 3)"),
    (dict(tangents_col=bad((4, 3)), polys=bad((1, 1, 1))), RuntimeError,
     "tangents_row / tangents_col must cover J's segment range"),
    (dict(tangents_row=bad((4, 3))), RuntimeError, "tangents_row / tangents_col must cover J's segment range"),
    (dict(polys=bad((4, 3, 2)), support_seg=bad((4, 3), np.int64) + 9), RuntimeError,
     "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(polys=bad((5, 3, 3))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(support_seg=bad((4, 3), np.int64) + 5), IndexError, "support_seg holds a segment index outside [0, 5)"),
    (dict(J=bad((2, 3, 3, 5, 3), complex), support_seg=bad((4, 3), np.int64) + 3), IndexError,
     "support_seg holds a segment index outside [0, 3)"),
])
def test_swept_refusals_in_order(over, exc, msg):
    with pytest.raises(exc) as ei:
        swept_call(**over)
    assert str(ei.value) == msg


def test_published_keywords():
    P = Problem(1)
    Z = np.zeros((P.nb, P.nb), complex)
    common = dict(J_chunk=P.J, support_seg=P.support_seg, polys=P.polys, tangents=P.tangents,
                  m_idx=np.arange(P.nb), n_idx=np.arange(P.nb), i0=0, i1=P.N, j0=0, j1=P.N, omega=OMEGA, Z=Z)
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_windowed(**common, eps=EPS, mu=MU)
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_windowed_cplx_eps(**common, eps_=EPS, mu_=MU)
    acc.assemble_Z_bspline_windowed(**common, eps_=EPS, mu_=MU)
    acc.assemble_Z_bspline_windowed_cplx_eps(**common, eps=EPS, mu=MU)
    wcommon = dict(common, wA_win=P.wA, wPhi_win=P.wPhi)
    del wcommon["tangents"]
    with pytest.raises(TypeError):   # scale has no default
        acc.assemble_Z_bspline_weighted_windowed(**wcommon, eps_=EPS, mu_=MU)
    acc.assemble_Z_bspline_weighted_windowed(**wcommon, eps_=EPS, mu_=MU, scale=1)
    acc.assemble_Z_bspline_weighted_windowed_cplx_eps(**wcommon, eps=EPS, mu=MU, scale=1)
    acc.assemble_Z_bspline(J=P.J, support_seg=P.support_seg, polys=P.polys, td_all=P.td, omega=OMEGA, eps=EPS,
                           mu=MU, max_d=1, cancel_flag=0)
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_swept(P.J[None], P.support_seg, P.polys, P.tangents, P.tangents, [OMEGA], EPS, MU, 1,
                                     cancel_flag=0)
    E = enrich_case()
    with pytest.raises(TypeError):
        acc.assemble_Z_enrich(**E, cancel_flag=0)
    with pytest.raises(TypeError):
        acc.assemble_Z_enrich(**dict(E, eps_=E.pop("eps")))


# ---------------------------------------------------------------------------
# Cancellation and threads.

def test_cancel_word_set_before_the_call(cancel_word):
    P = Problem(2, N=8)
    cancel_word.set()
    for variant in VARIANTS:
        with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
            oneshot(P, variant, cancel_flag=cancel_word.addr)
        Z = np.full((P.nb, P.nb), 1 + 2j)
        with pytest.raises(acc.AcceleratorAborted):
            window(P, variant, 0, 8, 0, 8, Z, cancel_flag=cancel_word.addr)
        assert np.array_equal(Z, np.full((P.nb, P.nb), 1 + 2j))
    cancel_word.set(0)
    Z = np.zeros((P.nb, P.nb), complex)
    window(P, "plain", 0, 8, 0, 8, Z, cancel_flag=cancel_word.addr)
    close(Z, oneshot(P, "plain"))


def big_window_problem(nb=1500, N=400, D=3, seed=2):
    rng = np.random.default_rng(seed)
    NM = D + 1
    start = np.minimum(np.arange(nb) * (N - NM) // max(nb - 1, 1), N - NM)
    supp = (start[:, None] + np.arange(NM)[None, :]).astype(np.int64)
    polys = rng.standard_normal((nb, NM, NM))
    J = rng.standard_normal((NM, NM, N, N)) + 1j * rng.standard_normal((NM, NM, N, N))
    T = rng.standard_normal((N, 3))
    return supp, polys, J, T


def test_cancel_mid_call_leaves_whole_entries(cpu_stop):
    supp, polys, J, T = big_window_problem()
    nb, N = len(supp), len(T)
    rng = np.random.default_rng(0)
    Z0 = rng.standard_normal((nb, nb)) + 1j * rng.standard_normal((nb, nb))
    idx = np.arange(nb)

    def window(Z, cancel_flag=0):
        acc.assemble_Z_bspline_windowed(J, supp, polys, T, idx, idx, 0, N, 0, N, OMEGA, EPS, MU, Z,
                                        cancel_flag=cancel_flag)

    full = Z0.copy()
    _, cpu = cpu_stop.cpu_of(window, dict(Z=full))
    # the word stored at a third of the call's CPU time
    Z = cpu_stop.stopped_call(window, lambda: dict(Z=Z0.copy()), cpu / 3)[0]["Z"]
    done = Z == full
    kept = Z == Z0
    assert np.all(done | kept), "an entry holds neither its old nor its new value"
    assert done.any() and (kept & (full != Z0)).any(), "the update should be partial"


def test_oneshot_cancelled_mid_call_raises(cpu_stop):
    supp, polys, J, T = big_window_problem(nb=1200)
    td = T @ T.T

    def oneshot(cancel_flag=0):
        return acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS, MU, 3, cancel_flag=cancel_flag)

    _, cpu = cpu_stop.cpu_of(oneshot, {})
    cpu_stop.stopped_call(oneshot, dict, cpu / 3)


def test_same_bytes_for_any_thread_count():
    assert_same_bytes_for_threads("""
        rng = np.random.default_rng(4)
        nb, N, D = 120, 60, 3
        supp = rng.integers(0, N, (nb, D + 1)).astype(np.int64)
        polys = rng.standard_normal((nb, D + 1, D + 1))
        J = rng.standard_normal((D + 1, D + 1, N, N)) + 1j * rng.standard_normal((D + 1, D + 1, N, N))
        T = rng.standard_normal((N, 3))
        W = rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))
        idx = np.arange(nb)
        a = acc.assemble_Z_bspline_weighted_cplx_eps(J, supp, polys, W, W.T, 2e9, 1e-11 - 3e-12j, 1.3e-6, D)
        Z = np.zeros((nb, nb), complex)
        acc.assemble_Z_bspline_weighted_windowed(J[:, :, 10:50, 5:60], supp, polys, W[10:50, 5:60], W[:40, :55],
                                                 idx, idx, 10, 50, 5, 60, 2e9, 1e-11, 1.3e-6, -1 + 0.5j, Z)
        s = acc.assemble_Z_bspline_swept(np.stack([J, 2 * J]), supp, polys, T, -T, [1e9, 2e9], 1e-11, 1.3e-6, D)
        h = np.full(N, 0.1)
        sl = rng.standard_normal((N, 3)); sr = sl + 0.1 * rng.standard_normal((N, 3))
        e = acc.assemble_Z_enrich(np.array([0, 5, 9]), np.array([0, 1, 0]), sl, sr, h, T, supp, polys,
                                  1e-6, 40.0, 2e9, 1e-11, 1.3e-6, np.linspace(0.05, 0.95, 7),
                                  np.full(7, 1 / 7), np.array([0.1, -0.2, 0.3, 0.05]))
        result = (a, Z, s) + tuple(e)
    """)


def test_a_team_smaller_than_asked_takes_every_item():
    # Each thread of a parallel loop owns a share of the items sized for the
    # threads asked for; with OMP_THREAD_LIMIT below OMP_NUM_THREADS the
    # runtime starts fewer, and the shares that no thread owns are taken by
    # the others: the same bytes as on one thread (a share left out would
    # leave entries of the moments unwritten and of Z without their update).
    snippet = """
        rng = np.random.default_rng(5)
        nb, N, D = 160, 70, 3
        supp = np.sort(rng.integers(0, N, (nb, D + 1)), axis=1).astype(np.int64)
        polys = rng.standard_normal((nb, D + 1, D + 1))
        T = rng.standard_normal((N, 3))
        li = rng.normal(size=(N, 3)); ri = li + 0.1 * rng.normal(size=(N, 3))
        x, w = np.polynomial.legendre.leggauss(8); t = 0.5 * (x + 1); w = 0.5 * w
        J = acc.seg_seg_full_moments_bspline_tiered(li, ri, li, ri, 1e-4, 2.0, D, np.r_[t, t[:2]], np.r_[w, w[:2]],
                                                    np.array([8, 2]), np.array([0.0, 2.0]))
        Z = np.ones((nb, nb), complex)
        idx = np.arange(nb)
        acc.assemble_Z_bspline_windowed(J, supp, polys, T, idx, idx, 0, N, 0, N, 2e9, 1e-11, 1.3e-6, Z)
        result = (J, Z)
    """
    assert result_bytes_under_threads(snippet, (4,), env={"OMP_THREAD_LIMIT": "2"}) == \
        result_bytes_under_threads(snippet, (1,))


# ---------------------------------------------------------------------------
# Junction enrichment blocks.

def junction(flat_axis=None):
    """Three wires meeting at the origin, two segments each; segment 0, 2 and 4
    touch the junction with their seg_l end, so enrichments sit there. With
    flat_axis the wires lie in the plane x[flat_axis] = 0."""
    dirs = np.array([[1.0, 0, 0], [0, 1.0, 0.2], [-0.6, -0.5, 0.3]])
    if flat_axis is not None:
        dirs = dirs + 0.5 * np.roll(np.eye(3), 1, axis=1)[flat_axis]  # no wire along the removed axis alone
        dirs[:, flat_axis] = 0.0
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    h = np.array([0.10, 0.10, 0.12, 0.12, 0.09, 0.09])
    seg_l, seg_r = [], []
    for wdir, (h0, h1) in zip(dirs, [(0.10, 0.10), (0.12, 0.12), (0.09, 0.09)]):
        seg_l += [0 * wdir, h0 * wdir]
        seg_r += [h0 * wdir, (h0 + h1) * wdir]
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    # the last wire's outer segment is stored reversed: singular ends at both origins get used
    seg_l[5], seg_r[5] = seg_r[5].copy(), seg_l[5].copy()
    T = (seg_r - seg_l) / h[:, None]
    return seg_l, seg_r, h, T


def enrich_case(d=2, n_qp=6, seed=0, flat_axis=None):
    rng = np.random.default_rng(seed)
    seg_l, seg_r, h, T = junction(flat_axis)
    supp = np.array([[0, 1, 2], [2, 3, 4], [4, 5, 0], [1, 3, 5]], np.int64)
    polys = rng.standard_normal((4, 3, d + 1))
    polys[3, 1] = 0.0     # a padded wing
    t, w = gauss01(n_qp)
    return dict(spec_seg=np.array([0, 2, 4, 5], np.int64), spec_origin=np.array([0, 0, 0, 1], np.int64),
                seg_l=seg_l, seg_r=seg_r, h_per_seg=h, tangents=T, supp_seg_poly=supp, polys_poly=polys,
                a_squared=1e-6, k=30.0, omega=OMEGA, eps=EPS, mu=MU, gl_t01=t, gl_w01=w,
                proj_coeffs=rng.standard_normal(d + 1) * 0.3)


@pytest.mark.parametrize("d", [0, 1, 2, 3])
@pytest.mark.parametrize("n_qp", [3, 8])
def test_enrichment_blocks_match_reference(d, n_qp):
    E = enrich_case(d, n_qp)
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**E)
    ref = enrich_blocks(E["spec_seg"], E["spec_origin"], E["seg_l"], E["seg_r"], E["h_per_seg"], E["tangents"],
                        E["supp_seg_poly"], E["polys_poly"], E["a_squared"], E["k"], E["omega"], E["eps"], E["mu"],
                        E["gl_t01"], E["gl_w01"], E["proj_coeffs"])
    # n_qp^2 node pairs summed in another order, libmvec sin/cos within 4 ulp
    for got, want in zip((Z_pe, Z_ep, Z_ee), ref):
        assert got.dtype == np.complex128 and got.shape == want.shape
        close(got, want, rtol=1e-11)
    assert np.array_equal(Z_ee, Z_ee.T)
    close(Z_ep, Z_pe.T, rtol=1e-12)


def test_enrichment_polynomial_part_is_a_galerkin_block():
    """phi_e is linear in proj_coeffs: subtracting P from the enrichment
    subtracts the Galerkin block of the polynomial P(u/h), written as a
    B-spline wing in arc-length coefficients, against the same moments."""
    d = 2
    E = enrich_case(d, n_qp=5)
    Z_pe, Z_ep, _ = acc.assemble_Z_enrich(**E)
    Z0_pe, Z0_ep, _ = acc.assemble_Z_enrich(**dict(E, proj_coeffs=np.zeros(d + 1)))
    h, c = E["h_per_seg"], E["proj_coeffs"]
    J = quadrature_moments(E["seg_l"], E["seg_r"], h, E["gl_t01"], E["gl_w01"], E["k"], E["a_squared"], d)
    npoly, nw = E["supp_seg_poly"].shape
    assert nw == d + 1
    for e, (s, origin) in enumerate(zip(E["spec_seg"], E["spec_origin"])):
        # P(x) with x = u/h (origin 0) or 1 - u/h (origin 1), in powers of u
        x_of_u = np.polynomial.Polynomial([1.0, -1.0 / h[s]] if origin else [0.0, 1.0 / h[s]])
        arc = np.polynomial.Polynomial(c)(x_of_u).coef
        arc = np.pad(arc, (0, d + 1 - len(arc)))
        supp = np.vstack([E["supp_seg_poly"], np.full((1, nw), s)])
        polys = np.concatenate([E["polys_poly"], np.zeros((1, nw, d + 1))])
        polys[-1, 0] = arc
        Zg = acc.assemble_Z_bspline(J, supp, polys, E["tangents"] @ E["tangents"].T, E["omega"], E["eps"], E["mu"], d)
        close(Z_pe[:, e] - Z0_pe[:, e], -Zg[:npoly, -1], rtol=1e-9)
        close(Z_ep[e] - Z0_ep[e], -Zg[-1, :npoly], rtol=1e-9)


def test_enrichment_edge_cases():
    E = enrich_case()
    # a padded (all-zero) wing: its segment index is never read
    a = acc.assemble_Z_enrich(**E)
    supp = E["supp_seg_poly"].copy()
    supp[3, 1] = 10 ** 9
    b = acc.assemble_Z_enrich(**dict(E, supp_seg_poly=supp))
    for x, y in zip(a, b):
        assert np.array_equal(x, y)
    # no enrichments / no polynomial bases / no nodes
    pe, ep, ee = acc.assemble_Z_enrich(**dict(E, spec_seg=np.zeros(0, np.int64), spec_origin=np.zeros(0, np.int64)))
    assert pe.shape == (4, 0) and ep.shape == (0, 4) and ee.shape == (0, 0)
    pe, ep, ee = acc.assemble_Z_enrich(**dict(E, supp_seg_poly=np.zeros((0, 3), np.int64),
                                              polys_poly=np.zeros((0, 3, 3))))
    assert pe.shape == (0, 4) and ep.shape == (4, 0)
    assert np.array_equal(ee, a[2])
    zeros = acc.assemble_Z_enrich(**dict(E, gl_t01=np.zeros(0), gl_w01=np.zeros(0)))
    assert all(z.shape == x.shape and not z.any() for z, x in zip(zeros, a))
    # a node at the singular end: value -proj[0], finite derivative
    t = np.array([0.0, 0.5, 1.0])
    w = np.array([0.2, 0.6, 0.2])
    for origin in (0, 1):
        out = acc.assemble_Z_enrich(**dict(E, gl_t01=t, gl_w01=w, spec_origin=np.full(4, origin, np.int64)))
        assert all(np.all(np.isfinite(z)) for z in out)


def test_enrichment_origin_mirrors_the_function():
    """On a segment stored the other way round, origin 1 describes the same
    function in space: the blocks agree when the rule is symmetric."""
    E = enrich_case(n_qp=7)
    flip_l, flip_r = E["seg_r"].copy(), E["seg_l"].copy()
    T = -E["tangents"]
    polys0 = np.zeros((0, 3, 3))
    a = acc.assemble_Z_enrich(**dict(E, supp_seg_poly=np.zeros((0, 3), np.int64), polys_poly=polys0))
    b = acc.assemble_Z_enrich(**dict(E, seg_l=flip_l, seg_r=flip_r, tangents=T,
                                     spec_origin=1 - E["spec_origin"], supp_seg_poly=np.zeros((0, 3), np.int64),
                                     polys_poly=polys0))
    close(b[2], a[2], rtol=1e-12)


# A junction far from the origin: its Gauss points (1 - t) l + t r carry the
# rounding of their coordinates (in the plane x = 1e150 the blocks came out
# 1.35 off, from 1e200 on NaN). The blocks depend on coordinate differences
# only, and a model far out along an axis is measured from its midpoint there.
@pytest.mark.parametrize("axis,s", [(0, 1e150), (1, -1e200), (2, 1e300)])
def test_enrichment_far_along_an_axis_gives_the_blocks_at_the_origin(axis, s):
    E = enrich_case(n_qp=4, flat_axis=axis)  # nodes whose points (1 - t) s + t s round off s
    moved = dict(E, seg_l=E["seg_l"].copy(), seg_r=E["seg_r"].copy())
    moved["seg_l"][:, axis] = s
    moved["seg_r"][:, axis] = s
    for got, want in zip(acc.assemble_Z_enrich(**moved), acc.assemble_Z_enrich(**E)):
        assert np.array_equal(got, want)


def test_enrichment_at_map_coordinates():
    # The junction's coordinates round to 1e-9 hundreds of km out: the blocks
    # are those of the rounded junction taken back to the origin, up to the
    # roundings of a model placed from another origin (1e-13 of the largest).
    E = enrich_case()
    offset = np.array([4.5e5, 5.2e6, 120.0])
    far = dict(E, seg_l=E["seg_l"] + offset, seg_r=E["seg_r"] + offset)
    near = dict(E, seg_l=far["seg_l"] - offset, seg_r=far["seg_r"] - offset)
    for got, want in zip(acc.assemble_Z_enrich(**far), acc.assemble_Z_enrich(**near)):
        close(got, want, rtol=1e-13)


def enrich_bad(**over):
    E = enrich_case()
    E.update(over)
    return acc.assemble_Z_enrich(**E)


@pytest.mark.parametrize("over,exc,msg", [
    (dict(spec_seg=bad((2, 2), np.int64), spec_origin=bad((1, 1), np.int64)), ValueError, RANK.format(2, 1)),
    (dict(spec_origin=bad((1, 1), np.int64), seg_l=bad(3)), ValueError, RANK.format(2, 1)),
    (dict(seg_l=bad(3), seg_r=bad(3)), ValueError, RANK.format(1, 2)),
    (dict(seg_r=bad((6, 3, 1)), h_per_seg=bad((6, 1))), ValueError, RANK.format(3, 2)),
    (dict(h_per_seg=bad((6, 1)), tangents=bad(6)), ValueError, RANK.format(2, 1)),
    (dict(tangents=bad(6), supp_seg_poly=bad(3, np.int64)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(tangents=bad((6, 4)), supp_seg_poly=bad(3, np.int64)), RuntimeError, "tangents.shape must be (n_segs, 3)"),
    (dict(tangents=bad((6, 3, 2)), supp_seg_poly=bad(3, np.int64)), ValueError, RANK.format(3, 2)),
    (dict(supp_seg_poly=bad(3, np.int64), polys_poly=bad(2)), ValueError, RANK.format(1, 2)),
    (dict(polys_poly=bad((4, 3)), gl_t01=bad((2, 2))), ValueError, RANK.format(2, 3)),
    (dict(gl_t01=bad((2, 2)), gl_w01=bad((2, 2))), ValueError, RANK.format(2, 1)),
    (dict(gl_w01=bad((2, 2)), proj_coeffs=bad((2, 2))), ValueError, RANK.format(2, 1)),
    (dict(proj_coeffs=bad((3, 1)), spec_origin=bad(2, np.int64)), ValueError, RANK.format(2, 1)),
    (dict(spec_origin=bad(3, np.int64), polys_poly=bad((4, 2, 3))), RuntimeError,
     "spec_origin must match spec_seg length"),
    (dict(polys_poly=bad((4, 2, 3)), gl_w01=bad(2)), RuntimeError, "polys_poly first two dims must match supp_seg_poly"),
    (dict(polys_poly=bad((3, 3, 3)), gl_w01=bad(2)), RuntimeError, "polys_poly first two dims must match supp_seg_poly"),
    (dict(gl_w01=bad(2), seg_r=bad((6, 2))), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
    (dict(seg_r=bad((6, 2)), proj_coeffs=bad(2)), RuntimeError, "seg_l/seg_r must have shape (N_seg, 3)"),
    (dict(proj_coeffs=bad(2)), RuntimeError, "proj_coeffs length must equal d+1 (degree + 1)"),
    (dict(polys_poly=bad((4, 3, 0)), proj_coeffs=bad(0), spec_seg=np.full(4, 99)), RuntimeError,
     "polys_poly must hold at least one coefficient per wing"),
    (dict(spec_seg=np.array([0, 1, 2, 6])), IndexError, "spec_seg holds a segment index outside [0, 6)"),
    (dict(h_per_seg=np.ones(5)), IndexError, "spec_seg holds a segment index outside [0, 5)"),
    (dict(seg_l=np.ones((5, 3))), IndexError, "spec_seg holds a segment index outside [0, 5)"),
    (dict(tangents=np.ones((4, 3)), spec_seg=np.array([0, 1, 2, 3])), IndexError,
     "supp_seg_poly holds a segment index outside [0, 4)"),
    (dict(supp_seg_poly=np.array([[0, 1, 2], [2, 3, 4], [4, 5, -1], [1, 3, 5]])), IndexError,
     "supp_seg_poly holds a segment index outside [0, 6)"),
])
def test_enrichment_refusals_in_order(over, exc, msg):
    with pytest.raises(exc) as ei:
        enrich_bad(**over)
    assert str(ei.value) == msg


# ---------------------------------------------------------------------------
# Saved bytes. Every assembly entry on an example-like problem (straight wires
# whose clamped bases repeat a segment at the wire ends and share segments with
# their neighbours, a bent wire, bases listed out of order, windows that cut
# bases apart) and on scattered supports, hashed as the entries computed them
# before their kernels were vectorised. The order in which entries are
# computed may change; the operations of each entry may not.

def _hashed_values(n, salt, lo=-1.0, hi=1.0):
    """n doubles in [lo, hi) from a 64-bit integer hash: exact in any NumPy."""
    with np.errstate(over="ignore"):
        x = np.arange(n, dtype=np.uint64) + np.uint64(salt) * np.uint64(0x9E3779B97F4A7C15)
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        x ^= x >> np.uint64(31)
    return lo + (hi - lo) * ((x >> np.uint64(11)).astype(float) * 2.0 ** -53)


def _hashed_complex(shape, salt):
    n = int(np.prod(shape))
    return (_hashed_values(n, 2 * salt) + 1j * _hashed_values(n, 2 * salt + 1)).reshape(shape)


def saved_problem(D, scattered=False):
    """support_seg, polys, J, tangents, wA, wPhi of 5 wires (7, 9, 4, 6 and a
    bent 8-segment wire); scattered: the same tables with random wing segments."""
    NM = D + 1
    supp, first = [], 0
    for n_seg in (7, 9, 4, 6, 8):
        for i in range(1, n_seg + D - 1):
            supp.append(first + np.clip(np.arange(i - D, i + 1), 0, n_seg - 1))
        first += n_seg
    N = first
    supp = np.array(supp, np.int64)
    nb = len(supp)
    if scattered:
        supp = (np.floor(_hashed_values(nb * NM, 50 + D, 0.0, N))).astype(np.int64).reshape(nb, NM)
    polys = _hashed_values(nb * NM * NM, 60 + D, -3.0, 3.0).reshape(nb, NM, NM)
    polys[::5, 0] = 0.0                                   # padded wings at wire ends
    # moments of several magnitudes, so that rounding of each product shows
    mag = 2.0 ** np.floor(_hashed_values(NM * NM * N * N, 70 + D, -8.0, 8.0)).reshape(NM, NM, N, N)
    J = _hashed_complex((NM, NM, N, N), 80 + D) * mag
    T = _hashed_values(3 * N, 90 + D).reshape(N, 3)
    T /= np.linalg.norm(T, axis=1)[:, None]
    wA = _hashed_complex((N, N), 100 + D)
    wPhi = _hashed_complex((N, N), 110 + D)
    return supp, polys, J, T, wA, wPhi


def saved_outputs(D, scattered=False):
    supp, polys, J, T, wA, wPhi = saved_problem(D, scattered)
    nb, N = len(supp), len(T)
    td = (T[:, None, 0] * T[None, :, 0] + T[:, None, 1] * T[None, :, 1]) + T[:, None, 2] * T[None, :, 2]
    eps_c = EPS * (3.0 - 0.7j)
    out = {
        "plain": acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS, MU, D),
        "cplx": acc.assemble_Z_bspline_cplx_eps(J, supp, polys, td, OMEGA, eps_c, MU, D),
        "weighted": acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, OMEGA, EPS, MU, D),
        "weighted_cplx": acc.assemble_Z_bspline_weighted_cplx_eps(J, supp, polys, wA, wPhi, OMEGA, eps_c, MU, D),
    }
    mirrored = T * np.array([1.0, 1.0, -1.0])
    Js = np.stack([J, J * (0.5 - 0.25j), J[:, :, ::-1, :].copy()])
    out["swept"] = acc.assemble_Z_bspline_swept(Js, supp, polys, T, mirrored, [0.7e9, OMEGA, 3.1e9], EPS, MU, D)
    cuts = [0, 5, 13, 22, 34]
    order = np.argsort(_hashed_values(nb, 120 + D))           # bases listed out of order
    for name in ("windowed", "windowed_cplx", "weighted_windowed", "weighted_windowed_cplx"):
        Z = _hashed_complex((nb, nb), 130 + D)
        for i0, i1 in zip(cuts[:-1], cuts[1:]):
            for j0, j1 in zip(cuts[:-1], cuts[1:]):
                rows = order[np.any((supp[order] >= i0) & (supp[order] < i1), axis=1)]
                cols = order[np.any((supp[order] >= j0) & (supp[order] < j1), axis=1)][::-1].copy()
                Jc = J[:, :, i0:i1, j0:j1]
                wa, wp = wA[i0:i1, j0:j1], wPhi[i0:i1, j0:j1]
                args = (rows, cols, i0, i1, j0, j1, OMEGA)
                if name == "windowed":
                    acc.assemble_Z_bspline_windowed(Jc, supp, polys, T, *args, EPS, MU, Z)
                elif name == "windowed_cplx":
                    acc.assemble_Z_bspline_windowed_cplx_eps(Jc, supp, polys, T, *args, eps_c, MU, Z)
                elif name == "weighted_windowed":
                    acc.assemble_Z_bspline_weighted_windowed(Jc, supp, polys, wa, wp, *args, EPS, MU, -1 + 0.25j, Z)
                else:
                    acc.assemble_Z_bspline_weighted_windowed_cplx_eps(Jc, supp, polys, wa, wp, *args, eps_c, MU,
                                                                      0.5 - 2j, Z)
        out[name] = Z
    return out


def saved_special_outputs(D):
    """Infinities, NaNs and negative zeros in the moments, weights and Z: the
    weighted windows' products recover infinities (C99 Annex G), the other
    forms propagate them, and wing pairs outside a window add nothing, not
    even a NaN."""
    supp, polys, J, T, wA, wPhi = saved_problem(D)
    nb, N = len(supp), len(T)
    J = J.copy()
    J.real[0, 0, 3, 4] = np.inf
    J.imag[1, 1, 10, 12] = -np.inf
    J[D, D, 20, 21] = complex(np.nan, np.inf)
    J[:, :, 30, :] = -0.0
    wA, wPhi = wA.copy(), wPhi.copy()
    wA[2, 3] = complex(np.inf, np.nan)
    wPhi[11, 12] = complex(np.nan, -np.inf)
    wA[15, 15] = complex(np.inf, 0.0)
    pol = polys.copy()
    pol[7] = -0.0
    out = {}
    idx = np.arange(nb)
    with np.errstate(all="ignore"):
        out["oneshot"] = acc.assemble_Z_bspline_weighted(J, supp, pol, wA, wPhi, OMEGA, EPS, MU, D)
        for i0, i1, j0, j1 in [(0, N, 0, N), (2, 17, 9, 31), (28, 34, 0, 34)]:
            Z = np.full((nb, nb), complex(-0.0, -0.0))
            acc.assemble_Z_bspline_weighted_windowed(J[:, :, i0:i1, j0:j1], supp, pol, wA[i0:i1, j0:j1],
                                                     wPhi[i0:i1, j0:j1], idx, idx, i0, i1, j0, j1, OMEGA, EPS, MU,
                                                     complex(np.inf, 1.0), Z)
            out[f"weighted_windowed {i0}:{i1},{j0}:{j1}"] = Z
            Z = np.full((nb, nb), complex(-0.0, -0.0))
            acc.assemble_Z_bspline_windowed(J[:, :, i0:i1, j0:j1], supp, pol, T, idx, idx, i0, i1, j0, j1, OMEGA,
                                            EPS, MU, Z)
            out[f"windowed {i0}:{i1},{j0}:{j1}"] = Z
    return out


def digest(a):
    """sha256 of the bytes, every NaN written as the one quiet NaN (payloads
    carry no meaning and follow the operand order the compiler picks)."""
    import hashlib
    f = np.ascontiguousarray(a).view(np.float64).copy()
    f[np.isnan(f)] = np.nan
    return hashlib.sha256(f.tobytes()).hexdigest()[:16]



@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("D", [1, 2, 3])
def test_entry_bits_do_not_depend_on_its_neighbours(D, variant):
    """Entries are combined several at a time: an entry listed alone, at any
    offset of a short list, among repeated-pattern neighbours or behind
    columns whose wings leave the window keeps the bits it has in the full
    call."""
    supp, polys, J, T, wA, wPhi = saved_problem(D)
    nb, N = len(supp), len(T)
    P = Problem(D)
    P.support_seg, P.polys, P.J, P.tangents, P.wA, P.wPhi, P.nb = supp, polys, J, T, wA, wPhi, nb
    full = np.zeros((nb, nb), complex)
    rows = np.arange(nb)
    window(P, variant, 4, 30, 2, 27, full, m_idx=rows, n_idx=np.arange(nb))
    rng = np.random.default_rng(D)
    for length in (1, 2, 3, 5, 6, 7):
        for start in (0, 1, nb - length):
            cols = np.roll(np.arange(nb), -start)[:length].copy()
            part = np.zeros((nb, nb), complex)
            window(P, variant, 4, 30, 2, 27, part, m_idx=rows, n_idx=cols)
            assert np.array_equal(part[:, cols], full[:, cols]), (length, start)
    cols = rng.permutation(nb)[:9]
    part = np.zeros((nb, nb), complex)
    window(P, variant, 4, 30, 2, 27, part, m_idx=rows[::-1].copy(), n_idx=cols)
    assert np.array_equal(part[:, cols], full[:, cols])


def module_c(eps, omega):
    """The module's c = 1/(eps j omega), read back exactly: one basis whose
    charge sum is 1 + 0j, with mu = 0, gives Z = c."""
    J = np.zeros((2, 2, 1, 1), complex)
    J[0, 0, 0, 0] = 1.0
    polys = np.array([[[0.0, 1.0], [0.0, 0.0]]])
    Z = acc.assemble_Z_bspline_cplx_eps(J, np.zeros((1, 2), np.int64), polys, np.ones((1, 1)), omega, eps, 0.0, 1)
    return complex(Z[0, 0])


@pytest.mark.parametrize("scattered", [False, True], ids=["wires", "scattered"])
@pytest.mark.parametrize("D", [1, 2, 3])
def test_entries_follow_the_operation_order(D, scattered):
    """Every entry, bit for bit, against the combine done operation by
    operation in Python floats: no product fused into a sum, no sum
    reordered, in any lane of a vector or at the edge of a group."""
    supp, polys, J, T, wA, wPhi = saved_problem(D, scattered)
    nb, N = len(supp), len(T)
    rng = np.random.default_rng(D)
    picks = [(int(m), int(n)) for m, n in rng.integers(0, nb, (24, 2))] + [(nb - 1, nb - 1), (3, nb - 2)]
    td = lambda s, t: exact_tangent_dot(T[s], T[t])                          # noqa: E731
    by_td = lambda s, t, u, v, A, P: ([td(s, t) * A[0], td(s, t) * A[1]], P)  # noqa: E731
    c = module_c(EPS_C, OMEGA)
    real_mix = exact_mix(OMEGA * MU, 1.0 / (OMEGA * EPS))
    cplx_mix = exact_mix(OMEGA * MU, c=c)

    def check(Z, weight, mix, window=None, Jw=J, before=None, scale=None, what=""):
        for m, n in picks:
            re, im = exact_entry(Jw, supp, polys, m, n, weight, mix, window)
            if scale is not None:
                re, im = exact_cmul(scale, [re, im])
            if before is not None:
                re, im = before[m, n].real + re, before[m, n].imag + im
            assert Z[m, n] == complex(re, im), (what, m, n)

    tdt = (T[:, None, 0] * T[None, :, 0] + T[:, None, 1] * T[None, :, 1]) + T[:, None, 2] * T[None, :, 2]
    check(acc.assemble_Z_bspline(J, supp, polys, tdt, OMEGA, EPS, MU, D), by_td, real_mix, what="plain")
    check(acc.assemble_Z_bspline_cplx_eps(J, supp, polys, tdt, OMEGA, EPS_C, MU, D), by_td, cplx_mix, what="cplx")
    by_w = lambda s, t, u, v, A, P: (exact_cmul(complex(wA[s, t]), A), exact_cmul(complex(wPhi[s, t]), P))  # noqa
    check(acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, OMEGA, EPS, MU, D), by_w, real_mix, what="weighted")
    check(acc.assemble_Z_bspline_weighted_cplx_eps(J, supp, polys, wA, wPhi, OMEGA, EPS_C, MU, D),
          by_w, cplx_mix, what="weighted_cplx")

    mirrored = T * np.array([1.0, -1.0, 1.0])
    Js = np.stack([J, J[:, :, ::-1, ::-1].copy()])
    Zs = acc.assemble_Z_bspline_swept(Js, supp, polys, T, mirrored, [OMEGA, 0.5 * OMEGA], EPS, MU, D)
    for k, om in enumerate([OMEGA, 0.5 * OMEGA]):
        by_m = lambda s, t, u, v, A, P: ([exact_tangent_dot(T[s], mirrored[t]) * A[0],  # noqa: E731
                                          exact_tangent_dot(T[s], mirrored[t]) * A[1]], P)
        check(Zs[k], by_m, exact_mix(om * MU, 1.0 / (om * EPS)), Jw=Js[k], what="swept")

    i0, i1, j0, j1 = 5, 22, 9, N
    Jc = np.ascontiguousarray(J[:, :, i0:i1, j0:j1])
    wa, wp = wA[i0:i1, j0:j1], wPhi[i0:i1, j0:j1]
    by_ww = lambda s, t, u, v, A, P: (exact_cmul(complex(wa[u, v]), A), exact_cmul(complex(wp[u, v]), P))  # noqa
    idx = np.arange(nb)
    Z0 = _hashed_complex((nb, nb), 7)
    for name, call, weight, mix, scale in [
        ("plain", lambda Z: acc.assemble_Z_bspline_windowed(Jc, supp, polys, T, idx, idx, i0, i1, j0, j1, OMEGA,
                                                            EPS, MU, Z), by_td, real_mix, None),
        ("cplx", lambda Z: acc.assemble_Z_bspline_windowed_cplx_eps(Jc, supp, polys, T, idx, idx, i0, i1, j0, j1,
                                                                    OMEGA, EPS_C, MU, Z),
         by_td, cplx_mix, None),
        ("weighted", lambda Z: acc.assemble_Z_bspline_weighted_windowed(Jc, supp, polys, wa, wp, idx, idx, i0, i1,
                                                                        j0, j1, OMEGA, EPS, MU, -0.75 + 0.5j, Z),
         by_ww, real_mix, -0.75 + 0.5j),
        ("weighted_cplx", lambda Z: acc.assemble_Z_bspline_weighted_windowed_cplx_eps(
            Jc, supp, polys, wa, wp, idx, idx, i0, i1, j0, j1, OMEGA, EPS_C, MU, 1.5 - 0.25j, Z),
         by_ww, cplx_mix, 1.5 - 0.25j)]:
        Z = Z0.copy()
        call(Z)
        check(Z, weight, mix, window=(i0, i1, j0, j1), Jw=Jc, before=Z0, scale=scale, what=name)


# * The scalar build fused one product of the final mixing into its sum
# (GCC's vectoriser emits vfmaddsub for a complex product even under
# -ffp-contract=off); these two hold the unfused values the combine defines,
# which test_entries_follow_the_operation_order checks operation by operation.
SAVED_DIGESTS = {
    (1, False, 'plain'): 'f6e3102b2165ab34',
    (1, False, 'cplx'): '75880cab2ced8512',
    (1, False, 'weighted'): '08f76d30a0e2daaa',
    (1, False, 'weighted_cplx'): 'ed7c025cd0ed66c6',
    (1, False, 'swept'): '455b768d0d1bf299',
    (1, False, 'windowed'): '6c4556dab6480bc5',
    (1, False, 'windowed_cplx'): 'f1709950941d4935',
    (1, False, 'weighted_windowed'): 'dc60526c5d4dac94',
    (1, False, 'weighted_windowed_cplx'): 'ec09935da4d26129',
    (1, True, 'plain'): 'e77e81d25da91888',
    (1, True, 'cplx'): '5f2df15c74a9cb12',
    (1, True, 'weighted'): '0654adde300e3abb',
    (1, True, 'weighted_cplx'): 'd388760996884ce1',
    (1, True, 'swept'): 'fa48f26dfb49e20d',
    (1, True, 'windowed'): '9b9f7cfe59fb4312',
    (1, True, 'windowed_cplx'): '0bad8651240c97aa',
    (1, True, 'weighted_windowed'): '53d66c80f4014bdb',
    (1, True, 'weighted_windowed_cplx'): '5286a7b3aae28229',
    (1, 'special', 'oneshot'): '4a4f50a32172ce0a',
    (1, 'special', 'weighted_windowed 0:34,0:34'): '85f693331c0b86fd',
    (1, 'special', 'windowed 0:34,0:34'): '9e1488aa1064f225',
    (1, 'special', 'weighted_windowed 2:17,9:31'): 'ae37e1bf5d3d77b3',
    (1, 'special', 'windowed 2:17,9:31'): '9190d945a8ca6483',
    (1, 'special', 'weighted_windowed 28:34,0:34'): '4e809e6948af1fb1',
    (1, 'special', 'windowed 28:34,0:34'): '174ba181ac636d71',
    (2, False, 'plain'): 'ac4f659a872bad47',
    (2, False, 'cplx'): '1adbfd4f145bac58',
    (2, False, 'weighted'): '027c562c2decfc72',
    (2, False, 'weighted_cplx'): 'f563603cc0dbd721',
    (2, False, 'swept'): '058f6b4242a06f8e',
    (2, False, 'windowed'): '009243e1f582429d',
    (2, False, 'windowed_cplx'): 'c5b58efcddb90ebb',
    (2, False, 'weighted_windowed'): 'ae2c4fe33368f9e9',
    (2, False, 'weighted_windowed_cplx'): '996a2536dcdafe1d',
    (2, True, 'plain'): '8b56f0d250654500',
    (2, True, 'cplx'): '73b772978a56d101',
    (2, True, 'weighted'): 'fb25d655438d4831',
    (2, True, 'weighted_cplx'): 'c7302551283f3686',
    (2, True, 'swept'): '91240a101795c9bc',
    (2, True, 'windowed'): '0d1df424e6b53fd2',
    (2, True, 'windowed_cplx'): 'dbbbd8b38c694b97',
    (2, True, 'weighted_windowed'): '03af7e7845b7a769',
    (2, True, 'weighted_windowed_cplx'): '246f9e0b0a9e508a',
    (2, 'special', 'oneshot'): '5aa8299122478e1d',
    (2, 'special', 'weighted_windowed 0:34,0:34'): 'a78b037139d0bd14',
    (2, 'special', 'windowed 0:34,0:34'): '93f7aa4a50c774c9',
    (2, 'special', 'weighted_windowed 2:17,9:31'): '2067ce9ffa174879',
    (2, 'special', 'windowed 2:17,9:31'): '89e91420388d3006',
    (2, 'special', 'weighted_windowed 28:34,0:34'): '8053f0e64b0067f5',
    (2, 'special', 'windowed 28:34,0:34'): '87f8e469b249a85e',
    (3, False, 'plain'): '2552d9e027507df5',
    (3, False, 'cplx'): 'eba8c4508e25c6fa',
    (3, False, 'weighted'): 'da23e15056d8e316',
    (3, False, 'weighted_cplx'): '33cf5917d7dbb6e1',
    (3, False, 'swept'): 'b06db1811c451eb3',
    (3, False, 'windowed'): 'c1c960eaaa16b4d9',
    (3, False, 'windowed_cplx'): 'b5699dbfc3c13eeb',  # *
    (3, False, 'weighted_windowed'): 'ac31c93341123446',
    (3, False, 'weighted_windowed_cplx'): '59f10e4dc81d9e5a',
    (3, True, 'plain'): '818fa91a347c5168',
    (3, True, 'cplx'): '2dd349eb7e2e6f00',
    (3, True, 'weighted'): '1428561078dffe98',
    (3, True, 'weighted_cplx'): '20e925f9d8882aef',
    (3, True, 'swept'): '20ded3a7baccdd55',
    (3, True, 'windowed'): 'c74f83bc1fc1e4fd',
    (3, True, 'windowed_cplx'): '68b438f8e5d035b4',  # *
    (3, True, 'weighted_windowed'): 'f8c3b774fa3eb757',
    (3, True, 'weighted_windowed_cplx'): '9163d30e61b771a2',
    (3, 'special', 'oneshot'): '49f7641835051d19',
    (3, 'special', 'weighted_windowed 0:34,0:34'): 'dc985dbe97ef8ab3',
    (3, 'special', 'windowed 0:34,0:34'): '67f662865ed1808f',
    (3, 'special', 'weighted_windowed 2:17,9:31'): '1adfce442a0980f4',
    (3, 'special', 'windowed 2:17,9:31'): '5a08eb93c2f9bd8d',
    (3, 'special', 'weighted_windowed 28:34,0:34'): '027f0a8a5ee61210',
    (3, 'special', 'windowed 28:34,0:34'): 'b5b9dc98fadee0cd',
}


@pytest.mark.parametrize("D", [1, 2, 3])
def test_every_entry_keeps_its_saved_bytes(D):
    got = {}
    for scattered in (False, True):
        got.update({(D, scattered, k): digest(v) for k, v in saved_outputs(D, scattered).items()})
    got.update({(D, "special", k): digest(v) for k, v in saved_special_outputs(D).items()})
    want = {k: v for k, v in SAVED_DIGESTS.items() if k[0] == D}
    assert got.keys() == want.keys()
    assert [k for k in want if got[k] != want[k]] == []
