"""Fused sinusoidal Galerkin far fills (real k, complex k, extended kernel) and
their fold into caller arrays."""
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

import _accelerators as acc
from conftest import assert_same_bytes_for_threads, moved_and_back
from reference.sinusoidal import filament_field
from reference.sinusoidal_far_fill import (ek_delta_reference_mp, far_fill_reference, filament_fields_mp,
                                           pair_geometry)

FILL = acc.sinusoidal_galerkin_far_fill
CPLX = acc.sinusoidal_galerkin_far_fill_cplx
EK = acc.sinusoidal_galerkin_far_fill_ek

K0 = 2 * np.pi
ETA0 = 376.730313668
EM = "\u2014"


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def make_case(M=4, nq=3, N=6, n_qp=10, seed=0, k=K0, rows=(0, 4)):
    """Random test segments (nq Gauss points each) and sources, a CSR table with
    0 to 3 support entries per test segment (so some are empty)."""
    rng = np.random.default_rng(seed)
    tc = rng.uniform(-1, 1, (M, 3))
    tt = unit(rng.standard_normal((M, 3)))
    th = rng.uniform(0.02, 0.08, M)
    x, _ = np.polynomial.legendre.leggauss(nq)
    oc = (tc[:, None, :] + th[:, None, None] * x[None, :, None] * tt[:, None, :]).reshape(-1, 3)
    nrows = rng.integers(*rows, M)
    starts = np.concatenate([[0], np.cumsum(nrows)]).astype(np.int64)
    gt, gw = np.polynomial.legendre.leggauss(n_qp) if n_qp else (np.zeros(0), np.zeros(0))
    return dict(
        obs_centers=oc, obs_tangents=np.repeat(tt, nq, 0), obs_radius=np.repeat(rng.uniform(1e-3, 5e-3, M), nq),
        src_centers=rng.uniform(-1, 1, (N, 3)), src_tangents=unit(rng.standard_normal((N, 3))),
        src_hh=rng.uniform(0.02, 0.1, N), k=k, eta=ETA0, gl_t=gt, gl_w=gw,
        w_entry=rng.standard_normal((starts[-1], nq)) + 1j * rng.standard_normal((starts[-1], nq)),
        starts=starts)


def ek_args(case, labels_obs=None, labels_src=None, n_gl=24, a_s=None):
    M, N = len(case["starts"]) - 1, len(case["src_centers"])
    gx, gw = np.polynomial.legendre.leggauss(n_gl)
    return dict(src_a=np.full(N, 4e-3) if a_s is None else a_s,
                group_obs=np.zeros(M, np.int64) if labels_obs is None else np.asarray(labels_obs, np.int64),
                group_src=np.zeros(N, np.int64) if labels_src is None else np.asarray(labels_src, np.int64),
                ek_gx=gx, ek_gw=gw)


def single(obs, t_o, a_o, H, k, eta, n_qp=8, fn=FILL, **kw):
    """One observer row, one source on the z axis centred at the origin, weight 1."""
    gt, gw = np.polynomial.legendre.leggauss(n_qp)
    return fn(np.array([obs], float), np.array([t_o], float), np.array([a_o]), np.zeros((1, 3)),
              np.array([[0, 0, 1.0]]), np.array([H]), k, eta, gt, gw, np.ones((1, 1), complex),
              np.array([0, 1]), **kw)


def relerr(a, b):
    return np.max(np.abs(a - b)) / np.max(np.abs(b))


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("seed", [0, 1])
def test_reduction_matches_field_oracle(seed):
    """All three columns against a brute-force field (400-node quadrature of the
    kernel's derivatives) contracted with the CSR weights. Observers are off the
    sources, where the 10-node rule integrates the constant term's smooth
    remainder to ~1e-13; the oracle's own cancellation costs a few digits more."""
    c = make_case(seed=seed)
    res = FILL(**c)
    ref = far_fill_reference(c["obs_centers"], c["obs_tangents"], c["obs_radius"], c["src_centers"],
                             c["src_tangents"], c["src_hh"], c["k"], c["eta"], c["w_entry"], c["starts"])
    for x in range(3):
        assert res[x].shape == ref[x].shape and res[x].dtype == np.complex128
        assert relerr(res[x], ref[x]) < 1e-10


def test_reduction_matches_tensor_oracle():
    """The same reduction from the field tensors' own oracle (charge/potential
    form, scipy's adaptive quadrature in Cartesian vectors), row by row with the
    row's radius; the third column is that oracle's cos field minus its constant
    field, harmless at these kH (~0.3). 1e-9: the oracle's 1e-12 quadrature
    tolerance and the 10-node rule on the constant term's remainder."""
    c = make_case(M=3, nq=2, N=3, seed=2, rows=(1, 3))
    res = FILL(**c)
    nq = c["w_entry"].shape[1]
    phi = np.zeros((3, len(c["obs_centers"]), 3), complex)
    for o, (r, t, a) in enumerate(zip(c["obs_centers"], c["obs_tangents"], c["obs_radius"])):
        for n in range(3):
            f = [filament_field(r, c["src_centers"][n], c["src_tangents"][n], c["src_hh"][n], a, c["k"], c["eta"],
                                term, project=t) for term in ("const", "sin", "cos")]
            phi[:, o, n] = f[0], f[1], f[2] - f[0]
    st = c["starts"]
    for m in range(len(st) - 1):
        for e in range(st[m], st[m + 1]):
            want = np.einsum("q,xqn->xn", c["w_entry"][e], phi[:, m * nq:(m + 1) * nq])
            for x in range(3):
                assert np.max(np.abs(res[x][e] - want[x])) <= 1e-9 * np.max(np.abs(want[x])), (e, x)


# (observer, tangent, H): on the axis beyond an end (d1 d2 > 0), beside the
# segment, at its centre on its own surface, near an end.
SMALL_KH = [((0.0, 0.0, 0.05), (0, 0, 1.0), 1e-4 / K0),
            ((0.0, 0.0, 0.05), (0.6, 0, 0.8), 1e-4 / K0),
            ((0.01, 0.0, 1e-4), (0, 0, 1.0), 1e-4),
            ((0.0, 0.0, 0.0), (0, 0, 1.0), 1e-3),
            ((0.003, 0.002, 0.0011), (0.0, 0.6, 0.8), 1e-3)]


@pytest.mark.slow
@pytest.mark.parametrize("obs,t_o,H", SMALL_KH)
def test_cos_minus_one_column_small_kH_mpmath(obs, t_o, H):
    """The cos kz' - 1 column is (kH)^2 below the constant one; it is never
    formed as a difference, so it keeps ~1e-8 relative accuracy (the 8-node rule
    on the smooth remainder) against mpmath at 30 digits. The constant column
    meets 1e-11 everywhere."""
    a = 1e-3
    r = single(obs, t_o, a, H, K0, ETA0)
    z, rho, td, rpf = pair_geometry(np.array([obs]), np.array([t_o]), np.array([a]), np.zeros((1, 3)),
                                    np.array([[0, 0, 1.0]]))
    Ez, Er = filament_fields_mp(z[0, 0], rho[0, 0], H, K0, ETA0)
    ref = td[0, 0] * Ez + rpf[0, 0] * Er
    assert abs(r[0][0, 0] - ref[0]) <= 1e-11 * abs(ref[0])
    assert abs(r[2][0, 0] - ref[2]) <= 1e-8 * abs(ref[2])
    # Beside the naive difference of the cosine and constant fields, which
    # loses about (kH)^-2 of the constant field's precision.
    assert abs(ref[2]) < 1e-5 * abs(ref[0])


LOSSY = [(10 - 3j), (4 - 40j)]


@pytest.mark.slow
@pytest.mark.parametrize("eps_r", LOSSY)
@pytest.mark.parametrize("obs,H", [((0.002, 0.0, 0.03), 0.01), ((0.0, 0.0, 0.05), 1e-4),
                                   ((0.05, 0.02, -0.01), 0.03)])
def test_complex_k_matches_mpmath(eps_r, obs, H):
    """In-medium k = k0 sqrt(eps) (Im k < 0) and eta/sqrt(eps) against mpmath's
    adaptive quadrature of the same field integrals; 1e-8 covers the rule on
    the remainder and the small-kH sine column's closed-form cancellation."""
    k = K0 * np.sqrt(eps_r)
    eta = ETA0 / np.sqrt(eps_r)
    assert k.imag < 0
    t_o = unit([0.3, 0.0, 1.0])
    r = single(obs, t_o, 1e-3, H, k, eta, fn=CPLX, n_qp=10)
    z, rho, td, rpf = pair_geometry(np.array([obs]), np.array([t_o]), np.array([1e-3]), np.zeros((1, 3)),
                                    np.array([[0, 0, 1.0]]))
    Ez, Er = filament_fields_mp(z[0, 0], rho[0, 0], H, k, eta)
    ref = td[0, 0] * Ez + rpf[0, 0] * Er
    for x in range(3):
        assert abs(r[x][0, 0] - ref[x]) <= 1e-8 * abs(ref[x]), x


@pytest.mark.parametrize("fn", [FILL, CPLX, EK])
def test_zero_length_source_takes_the_limit(fn):
    """A source of zero length carries no current: its three columns are the
    limit 0 of a short source's, whose cosine column falls as H^3 (the current
    is -(k z')^2/2 over a length 2H); the field tensor gives the same 0 for a
    zero seg_h. The other sources' columns keep their bytes."""
    c = make_case(seed=6, N=5)
    k = K0 * (1 - 0.2j) if fn is CPLX else K0
    extra = ek_args(c) if fn is EK else {}
    c.update(k=k, **extra)
    full = fn(**c)
    zero = fn(**dict(c, src_hh=np.where(np.arange(5) == 2, 0.0, c["src_hh"])))
    for x in range(3):
        assert np.all(np.isfinite(zero[x]))
        assert np.all(zero[x][:, 2] == 0)
        assert np.array_equal(np.delete(zero[x], 2, axis=1), np.delete(full[x], 2, axis=1))
    # The approach to the limit: col(H) / H^3 settles as H -> 0, so col(H) -> 0.
    # Between H = 1e-3 and 1e-4 the ratio moves by its O((kH)^2) term (3e-6
    # relative); at H = 1e-6 (kH = 6e-6) the column keeps about 1e-4 relative.
    ratios = []
    for H in (1e-3, 1e-4, 1e-6):
        r = fn(**dict(c, src_hh=np.where(np.arange(5) == 2, H, c["src_hh"])))[2][:, 2]
        ratios.append(r / H**3)
    scale = np.max(np.abs(ratios[1]))
    assert scale > 0
    assert np.max(np.abs(ratios[1] - ratios[0])) <= 2e-5 * scale
    assert np.max(np.abs(ratios[2] - ratios[1])) <= 1e-3 * scale
    if fn is FILL:
        tensors = acc.sinusoidal_field_tensor(c["obs_centers"], c["obs_tangents"], c["src_centers"][2:3],
                                              c["src_tangents"][2:3], np.zeros(1), 2e-3, k, ETA0,
                                              c["gl_t"], c["gl_w"])
        for t in tensors:
            assert np.all(t == 0)


# Observers of a zero-length source at the origin on the z axis: in its own
# plane (where the cosine column read 0/0), at its centre, on its axis, and
# off both; a subnormal height above the plane (d1 = d2 = 5e-324, whose
# products with r1 and r2 underflow: 0/0 again).
ZERO_LENGTH_OBSERVERS = [(0.3, 0.0, 0.0), (0.0, -0.25, 0.0), (0.0, 0.0, 0.0), (0.0, 0.0, 0.4), (0.0, 0.0, -0.2),
                         (0.2, -0.1, 0.35), (0.3, 0.0, 1e-300), (0.3, 0.0, 5e-324)]


T_OBLIQUE = unit([0.6, 0.5, 0.3])


def single_oblique(obs, H, fn):
    """`single` for an observer of tangent T_OBLIQUE and radius 2e-3; the
    complex fill at a lossy k, the extended-kernel fill with the pair eligible."""
    k = K0 * (1 - 0.2j) if fn is CPLX else K0
    kw = {}
    if fn is EK:
        gx, gw = np.polynomial.legendre.leggauss(8)
        kw = dict(src_a=np.array([2e-3]), group_obs=np.zeros(1, np.int64), group_src=np.zeros(1, np.int64),
                  ek_gx=gx, ek_gw=gw)
    return single(obs, T_OBLIQUE, 2e-3, H, k, ETA0, fn=fn, **kw)


@pytest.mark.parametrize("fn", [FILL, CPLX, EK], ids=["real", "cplx", "ek"])
@pytest.mark.parametrize("obs", ZERO_LENGTH_OBSERVERS)
def test_zero_length_source_is_zero_at_every_observer(fn, obs):
    """Every column of a zero-length source is 0 wherever the observer is,
    as the field tensor's are for seg_h = 0."""
    cols = single_oblique(obs, 0.0, fn)
    gt, gw = np.polynomial.legendre.leggauss(8)
    tensors = acc.sinusoidal_field_tensor(np.array([obs], float), np.array([T_OBLIQUE]), np.zeros((1, 3)),
                                          np.array([[0, 0, 1.0]]), np.zeros(1), 2e-3, K0, ETA0, gt, gw)
    for col, t in zip(cols, tensors):
        assert np.array_equal(col, t) and np.all(col == 0)


# Half-lengths down to the smallest double: below about 1e-162 the cosine
# route's sign test d1 d2 underflowed to 0 beside the source's own plane and
# read 0/0 (NaN in the cos column).
SHORT_H = [1e-100, 1e-160, 1e-162, 1e-200, 1e-300, 5e-324]


@pytest.mark.parametrize("fn", [FILL, CPLX, EK], ids=["real", "cplx", "ek"])
@pytest.mark.parametrize("obs", [(0.3, 0.0, 0.0), (0.0, -0.25, 0.0), (0.3, 0.0, 5e-324), (0.2, -0.1, 0.35),
                                 (0.0, 0.0, 0.4)], ids=["plane", "plane2", "subnormal", "off", "axis"])
def test_short_source_columns_vanish_with_its_length(fn, obs):
    """Every column of a source of half-length H is finite and falls at least
    as H: bounded by a few times |const(H0)|/H0 * H, the constant column's own
    slope at H0 = 1e-6. (The sine and cosine columns fall faster, as H^2 and
    H^3, down to rounding floors of a few 1e-14 H. Below kH ~ 1e-16 the
    closed forms keep no digit of T2 - T1, so off the source's plane the
    constant column is only of the right size: up to 2.4 times the slope.) In
    the plane, where T2 - T1 is 0 by symmetry, the constant column is the short
    source's, const(H0)/H0 * H, to 1e-6 (its O((kH)^2) change is far below)."""
    H0 = 1e-6
    slope = complex(single_oblique(obs, H0, fn)[0][0, 0]) / H0
    for H in SHORT_H:
        cols = [complex(c[0, 0]) for c in single_oblique(obs, H, fn)]
        assert all(np.isfinite(c) for c in cols), H
        assert max(abs(c) for c in cols) <= 4 * abs(slope) * H, H
        if obs[2] == 0.0 and H >= 1e-300:  # a normal number times the slope
            assert abs(cols[0] - slope * H) <= 1e-6 * abs(slope) * H, H


def test_complex_fill_with_real_k_matches_real_fill():
    """Im k = 0: the complex body equals the real one to rounding (different
    exponential routes, same formulas)."""
    c = make_case(seed=3)
    real = FILL(**c)
    cplx = CPLX(**dict(c, k=complex(c["k"]), eta=complex(c["eta"])))
    for x in range(3):
        assert relerr(cplx[x], real[x]) < 1e-12


def test_complex_k_decays_and_nan_imaginary_passes():
    c = make_case(seed=4)
    lossy = CPLX(**dict(c, k=K0 - 0.1j))
    assert all(np.all(np.isfinite(v)) for v in lossy)
    CPLX(**dict(c, k=complex(K0, np.nan)))  # a NaN imaginary part is not refused


def test_rule_free_columns_and_empty_rule():
    """n_qp = 0 is accepted: the sine column does not depend on the source rule."""
    c = make_case(seed=5)
    full = FILL(**c)
    bare = FILL(**dict(c, gl_t=np.zeros(0), gl_w=np.zeros(0)))
    assert relerr(bare[1], full[1]) < 1e-13
    assert relerr(bare[0], full[0]) > 1e-6  # the remainder is gone


# ---------------------------------------------------------------------------
# A Galerkin dipole assembled from the fill (piecewise-sinusoidal bases, which
# lie in span{1, sin kz', cos kz' - 1} on every segment).


def pws_dipole(Ns, L, a, k, nq=8, n_qp=8, ek=False, n_gl=32):
    """Z of the Ns - 1 interior-node PWS bases of a centre-fed z-directed dipole."""
    D = L / Ns
    H = D / 2
    cz = -L / 2 + D * (np.arange(Ns) + 0.5)
    sc = np.zeros((Ns, 3))
    sc[:, 2] = cz
    st = np.tile([0, 0, 1.0], (Ns, 1))
    x, w = np.polynomial.legendre.leggauss(nq)
    oc = np.zeros((Ns * nq, 3))
    oc[:, 2] = (cz[:, None] + H * x[None, :]).ravel()
    nb = Ns - 1
    sKH, cKH, sKD = np.sin(k * H), np.cos(k * H), np.sin(k * D)
    # Basis b peaks at the node between segments b and b + 1: its rising part
    # sin(k(H + s))/sin(kD) on segment b, its falling part sin(k(H - s))/sin(kD)
    # on segment b + 1.
    parts = {"rise": lambda s: np.sin(k * (H + s)) / sKD, "fall": lambda s: np.sin(k * (H - s)) / sKD}
    coef = {"rise": (sKH / sKD, cKH / sKD, sKH / sKD), "fall": (sKH / sKD, -cKH / sKD, sKH / sKD)}
    entries, starts = [], [0]
    for s in range(Ns):
        if s >= 1:
            entries.append((s - 1, "fall"))
        if s < nb:
            entries.append((s, "rise"))
        starts.append(len(entries))
    w_entry = np.array([parts[side](H * x) * w * H for _, side in entries], complex)
    gt, gw = np.polynomial.legendre.leggauss(n_qp)
    args = (oc, np.tile([0, 0, 1.0], (Ns * nq, 1)), np.full(Ns * nq, a), sc, st, np.full(Ns, H), k, ETA0, gt,
            gw, w_entry, np.array(starts))
    if ek:
        gx, gwk = np.polynomial.legendre.leggauss(n_gl)
        C = EK(*args, src_a=np.full(Ns, a), group_obs=np.zeros(Ns, np.int64),
               group_src=np.zeros(Ns, np.int64), ek_gx=gx, ek_gw=gwk)
    else:
        C = FILL(*args)
    Z = np.zeros((nb, nb), complex)
    for e, (bm, _) in enumerate(entries):
        for n in range(Ns):
            for bn, side in ((n - 1, "fall"), (n, "rise")):
                if 0 <= bn < nb:
                    cc = coef[side]
                    Z[bm, bn] -= cc[0] * C[0][e, n] + cc[1] * C[1][e, n] + cc[2] * C[2][e, n]
    return Z


def delta_gap_impedance(Z):
    V = np.zeros(len(Z), complex)
    V[len(Z) // 2] = 1.0
    return 1.0 / np.linalg.solve(Z, V)[len(Z) // 2]


def test_galerkin_matrix_is_reciprocal():
    """Galerkin testing with the bases themselves makes Z symmetric; the fill's
    columns must give that to rounding, also with the extended kernel."""
    for ek in (False, True):
        Z = pws_dipole(16, 0.5, 2e-3, K0, ek=ek)
        assert np.max(np.abs(Z - Z.T)) <= 1e-12 * np.max(np.abs(Z))


def nec2c_input_impedance(Ns, L, a, ek=False):
    exe = shutil.which("nec2c") or ("/usr/bin/nec2c" if os.path.exists("/usr/bin/nec2c") else None)
    if exe is None:
        pytest.skip("nec2c is not installed")
    deck = (f"CM dipole\nCE\nGW 1 {Ns} 0 0 {-L / 2} 0 0 {L / 2} {a}\nGE 0\n" + ("EK 0\n" if ek else "")
            + f"EX 0 1 {Ns // 2 + 1} 0 1.0 0.0\nFR 0 1 0 0 299.792458 0\nXQ\nEN\n")
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "in.nec"), "w") as f:
            f.write(deck)
        subprocess.run([exe, "-i", os.path.join(d, "in.nec"), "-o", os.path.join(d, "out.txt")], check=True,
                       capture_output=True, timeout=60)
        text = open(os.path.join(d, "out.txt")).read()
    line = text[text.index("ANTENNA INPUT PARAMETERS"):].splitlines()[3].split()
    return complex(float(line[6]), float(line[7]))


@pytest.mark.slow
def test_galerkin_dipole_against_nec2c():
    """Half-wave dipole, a = 1e-3 wavelengths, 80 Galerkin segments beside NEC-2's 81
    (1 GHz-free units: wavelength 1 m). The resistance agrees within 1 %; the feed
    models differ (a delta gap at a node here, NEC-2's applied field over one
    segment), which moves the reactance by a few ohms, so |Z| is held to 3 %."""
    Zg = delta_gap_impedance(pws_dipole(80, 0.5, 1e-3, K0))
    Zn = nec2c_input_impedance(81, 0.5, 1e-3)
    assert abs(Zg.real - Zn.real) <= 0.01 * Zn.real, (Zg, Zn)
    assert abs(Zg - Zn) <= 0.03 * abs(Zn), (Zg, Zn)


@pytest.mark.slow
def test_extended_kernel_shift_beside_nec2c():
    """A thick dipole (a = 5e-3 wavelengths, 40 segments beside NEC-2's 41): the EK
    correction lowers the resistance by a few ohms in both codes; the shifts agree
    within 25 % in resistance and in magnitude (the two codes apply the extended
    kernel differently: NEC-2 to its end-term evaluation, the fill as an O(a^2)
    delta integrated on the caller's rule)."""
    a = 5e-3
    dg = delta_gap_impedance(pws_dipole(40, 0.5, a, K0, ek=True)) - delta_gap_impedance(pws_dipole(40, 0.5, a, K0))
    dn = nec2c_input_impedance(41, 0.5, a, ek=True) - nec2c_input_impedance(41, 0.5, a)
    assert dg.real < 0 and dn.real < 0, (dg, dn)
    assert abs(dg.real - dn.real) <= 0.25 * abs(dn.real), (dg, dn)
    assert abs(abs(dg) - abs(dn)) <= 0.25 * abs(dn), (dg, dn)


# ---------------------------------------------------------------------------
# Extended kernel


@pytest.mark.slow
@pytest.mark.parametrize("z,H,a_s", [(0.08, 0.02, 5e-3), (-0.05, 0.03, 2e-3)])
def test_ek_delta_against_mpmath(z, H, a_s):
    """A coaxial neighbour beyond the source's end: the delta added by the EK
    fill equals (a_s^2/4) lap_perp g's field, taken by mpmath through the
    Helmholtz identity lap_perp g = -(k^2 + d_zeta^2) g (an independent route
    from the kernel's Bessel polynomials); 1e-10 is the 48-node rule's error."""
    gx, gw = np.polynomial.legendre.leggauss(48)
    base = single((0, 0, z), (0, 0, 1.0), a_s, H, K0, ETA0)
    ek = single((0, 0, z), (0, 0, 1.0), a_s, H, K0, ETA0, fn=EK, src_a=np.array([a_s]),
                group_obs=np.array([2]), group_src=np.array([2]), ek_gx=gx, ek_gw=gw)
    ref = ek_delta_reference_mp(z, a_s, H, K0, ETA0, a_s)
    for x in range(3):
        d = ek[x][0, 0] - base[x][0, 0]
        assert abs(d - ref[x][0]) <= 1e-10 * abs(ref[x][0]) + 1e-14 * abs(base[x][0, 0]), x


def test_ek_labels_select_pairs():
    c = make_case(seed=6, rows=(1, 4))
    plain = FILL(**c)
    M, N = len(c["starts"]) - 1, len(c["src_centers"])
    # Negative test labels switch the delta off everywhere, bit for bit.
    off = EK(**c, **ek_args(c, labels_obs=np.full(M, -1), labels_src=np.full(N, -1)))
    for x in range(3):
        assert np.array_equal(off[x], plain[x])
    # Zero radius: gain 0, nothing added.
    zero = EK(**c, **ek_args(c, a_s=np.zeros(N)))
    for x in range(3):
        assert np.array_equal(zero[x], plain[x])
    # One labelled pair: only the rows of that test segment in that column move.
    lo, ls = np.full(M, 1), np.full(N, 2)
    lo[1], ls[4] = 3, 3
    one = EK(**c, **ek_args(c, labels_obs=lo, labels_src=ls))
    e0, e1 = c["starts"][1], c["starts"][2]
    mask = np.zeros(plain[0].shape, bool)
    mask[e0:e1, 4] = True
    for x in range(3):
        assert np.array_equal(one[x][~mask], plain[x][~mask])
        assert np.all(one[x][mask] != plain[x][mask])


# ---------------------------------------------------------------------------
# Fold


# A model far from the origin: the fills read the geometry as differences of
# the Gauss points and source centres they are given, exact far out as near,
# so a model moved by s along an axis gives the fill of the same model taken
# back (its coordinates as rounded out there) bit for bit.
@pytest.mark.parametrize("fn,axis,s", [(FILL, 0, 1e150), (FILL, 1, -3e5), (CPLX, 2, -1e200), (EK, 1, 1e300)])
def test_model_far_along_an_axis(fn, axis, s):
    case = make_case(M=3)
    extra = ek_args(case) if fn is EK else ({"k": K0 - 0.2j} if fn is CPLX else {})
    moved, back = dict(case), dict(case)
    for name in ("obs_centers", "src_centers"):
        moved[name], back[name] = moved_and_back(case[name], axis, s)
    for got, want in zip(fn(**dict(moved, **extra)), fn(**dict(back, **extra))):
        assert np.array_equal(got, want)


FOLD_CASES = [(FILL, {}), (CPLX, {"k": K0 - 0.2j}), (EK, "ek")]


def fold_call(fn, extra, c, **kw):
    if extra == "ek":
        return fn(**c, **ek_args(c), **kw)
    return fn(**dict(c, **extra), **kw)


@pytest.mark.parametrize("fn,extra", FOLD_CASES)
def test_fold_identity_bitwise_and_scales(fn, extra):
    c = make_case(seed=7)
    ref = fold_call(fn, extra, c)
    out = [np.zeros_like(r) for r in ref]
    got = fold_call(fn, extra, c, out=out)
    assert all(g is o for g, o in zip(got, out))
    for x in range(3):
        assert np.array_equal(out[x], ref[x])
    fold_call(fn, extra, c, out=out)  # twice: exactly doubled
    for x in range(3):
        assert np.array_equal(out[x], 2 * ref[x])
    for scale in (2.0, 2 + 0.5j, -0.25j):
        out = [np.zeros_like(r) for r in ref]
        fold_call(fn, extra, c, out=tuple(out), scale=scale)
        s_re, s_im = complex(scale).real, complex(scale).imag
        for x in range(3):
            # scale on the left, each part rounded once (no fused multiply-add)
            v = ref[x]
            want = (s_re * v.real - s_im * v.imag) + 1j * (s_re * v.imag + s_im * v.real)
            assert np.array_equal(out[x], want), (scale, x)
    # Without out the scale is not used.
    plain = fold_call(fn, extra, c, scale=5 - 2j)
    for x in range(3):
        assert np.array_equal(plain[x], ref[x])


def test_fold_real_scale_keeps_parts_apart():
    """A real scale multiplies each part alone: an infinite real part of the
    destination stays confined there (a complex product would spread NaN)."""
    c = make_case(seed=8, rows=(1, 3))
    ref = FILL(**c)
    out = [np.zeros_like(r) for r in ref]
    out[0][0, 0] = complex(np.inf, 1.0)
    FILL(**c, out=out, scale=2.0)
    assert out[0][0, 0].real == np.inf and out[0][0, 0].imag == 1.0 + 2 * ref[0][0, 0].imag
    assert np.array_equal(out[1], 2 * ref[1])


def test_fold_into_one_3d_array():
    c = make_case(seed=9)
    ref = FILL(**c)
    big = np.zeros((3,) + ref[0].shape, complex)
    got = FILL(**c, out=big, scale=1.0)
    for x in range(3):
        assert np.array_equal(big[x], ref[x])
        assert got[x].base is big or np.shares_memory(got[x], big)


def test_fold_cancelled_before_call_leaves_destinations(cancel_word):
    c = make_case(seed=10)
    out = [np.full((c["starts"][-1], 6), 7 + 1j) for _ in range(3)]
    cancel_word.set(1)
    with pytest.raises(acc.AcceleratorAborted):
        FILL(**c, cancel_flag=cancel_word.addr, out=out)
    assert all(np.all(o == 7 + 1j) for o in out)


def test_fold_partial_update_under_cancellation(cpu_stop):
    """Cancelled mid-call: each test segment's rows hold its whole contribution
    exactly once or nothing at all."""
    c = make_case(M=400, nq=4, N=300, n_qp=6, seed=11, rows=(1, 3))
    ref, cpu = cpu_stop.cpu_of(FILL, c)
    # the word stored at a third of the call's CPU time
    kw, _ = cpu_stop.stopped_call(FILL, lambda: dict(c, out=[np.zeros_like(r) for r in ref]), 0.3 * cpu)
    out = kw["out"]
    done = 0
    st = c["starts"]
    for m in range(len(st) - 1):
        rows = slice(st[m], st[m + 1])
        if all(np.array_equal(out[x][rows], ref[x][rows]) for x in range(3)):
            done += 1
        else:
            assert all(np.all(out[x][rows] == 0) for x in range(3)), m
    assert done < len(st) - 1


# ---------------------------------------------------------------------------
# Empty pieces, threads, bindings


def test_empty_test_segments_and_sizes():
    c = make_case(seed=12, rows=(0, 2))
    assert np.any(np.diff(c["starts"]) == 0)
    res = FILL(**c)
    assert all(np.all(np.isfinite(r)) for r in res)
    # M = 0, nnz = 0
    z = dict(c, obs_centers=np.zeros((0, 3)), obs_tangents=np.zeros((0, 3)), obs_radius=np.zeros(0),
             w_entry=np.zeros((0, 3), complex), starts=np.array([0]))
    for fn, kw in ((FILL, {}), (CPLX, {}), (EK, ek_args(z))):
        r = fn(**z, **kw)
        assert all(v.shape == (0, 6) for v in r)
    # N = 0
    n0 = dict(c, src_centers=np.zeros((0, 3)), src_tangents=np.zeros((0, 3)), src_hh=np.zeros(0))
    r = FILL(**n0)
    assert all(v.shape == (c["starts"][-1], 0) for v in r)


THREAD_SNIPPET = """
import sys
sys.path.insert(0, {tests!r})
from test_sinusoidal_far_fill import make_case, ek_args
c = make_case(M=60, nq=4, N=200, n_qp=6, seed=13, rows=(1, 4))
r1 = acc.sinusoidal_galerkin_far_fill(**c)
r2 = acc.sinusoidal_galerkin_far_fill_cplx(**dict(c, k=6.0 - 0.5j))
out = [np.zeros_like(v) for v in r1]
acc.sinusoidal_galerkin_far_fill_ek(**c, **ek_args(c), out=out, scale=0.5 + 2j)
result = tuple(r1) + tuple(r2) + tuple(out)
"""


def test_same_bytes_for_1_and_4_threads():
    assert_same_bytes_for_threads(THREAD_SNIPPET.format(tests=os.path.dirname(os.path.abspath(__file__))))


FAR_KEYWORDS = ["obs_centers", "obs_tangents", "obs_radius", "src_centers", "src_tangents", "src_hh", "k", "eta",
                "gl_t", "gl_w", "w_entry", "starts"]
EK_KEYWORDS = ["src_a", "group_obs", "group_src", "ek_gx", "ek_gw"]


@pytest.mark.parametrize("fn,extra", [(FILL, []), (CPLX, []), (EK, EK_KEYWORDS)])
def test_binding_keywords_and_defaults(fn, extra):
    import re
    sig = fn.__doc__.splitlines()[0]
    assert sig.startswith(fn.__name__ + "(")
    names = re.findall(r"[(,] (\w+): |\((\w+): ", sig)
    names = [a or b for a, b in names]
    assert names == FAR_KEYWORDS + extra + ["cancel_flag", "out", "scale"]
    assert re.search(r"cancel_flag: [^=]*= 0, out: object = None, scale: [^=]*= \(1\+0j\)\)", sig)
    assert len(fn.__doc__.splitlines()) > 2  # the row's docstring follows the signature


def test_binding_defaults_and_types():
    c = make_case(seed=14)
    args = [c[k] for k in ("obs_centers", "obs_tangents", "obs_radius", "src_centers", "src_tangents", "src_hh",
                           "k", "eta", "gl_t", "gl_w", "w_entry", "starts")]
    r = FILL(*args)
    assert isinstance(r, tuple) and len(r) == 3
    out = [np.zeros_like(v) for v in r]
    FILL(*args, 0, out)  # cancel_flag comes just before out
    assert np.array_equal(out[2], r[2])
    with pytest.raises(TypeError):
        FILL(**dict(c, k=1 + 1j))
    CPLX(**dict(c, k=float(K0), eta=float(ETA0)))
    with pytest.raises(TypeError):
        EK(**dict(c, k=1 + 1j), **ek_args(c))


# ---------------------------------------------------------------------------
# Refusals, in the entries' order


def base_call(seed=15):
    c = make_case(M=2, nq=2, N=3, seed=seed, rows=(1, 3))
    return c


def bad(**changes):
    def build(c):
        return dict(c, **{k: (v(c) if callable(v) else v) for k, v in changes.items()})
    return build


NNZ = lambda c: c["starts"][-1]  # noqa: E731
GOOD_OUT = lambda c: [np.zeros((NNZ(c), 3), complex) for _ in range(3)]  # noqa: E731


class LenFails:
    """A sequence whose length query raises."""

    def __getitem__(self, i):
        return None

    def __len__(self):
        raise ValueError("no length here")


class ItemFails:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise KeyError(i)


def ro(a):
    a.setflags(write=False)
    return a


def misaligned(a):
    # the same values one byte off the element alignment
    raw = np.zeros(a.nbytes + 1, np.uint8)
    b = raw[1:].view(a.dtype).reshape(a.shape)
    b[...] = a
    return b


COMMON_REFUSALS = [
    # (changes, exception, message)
    (bad(src_centers=np.float64(1.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (bad(w_entry=np.complex128(1.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (bad(out=3), TypeError, "Object of type 'int' is not an instance of 'sequence'"),
    (bad(out=LenFails()), ValueError, "no length here"),
    (bad(out=lambda c: GOOD_OUT(c)[:2]), RuntimeError, f"out must be (const, sin, cos) {EM} three (nnz, N) complex arrays"),
    (bad(out=ItemFails()), KeyError, "0"),
    (bad(out=lambda c: [GOOD_OUT(c)[0], np.zeros((NNZ(c), 3)), None]), RuntimeError,
     "out[sin] must be a complex128 array"),
    (bad(out=lambda c: [GOOD_OUT(c)[0], GOOD_OUT(c)[1], np.zeros((NNZ(c), 4), complex)]), RuntimeError,
     "out[cos] must have shape (nnz, N)"),
    (bad(out=lambda c: [GOOD_OUT(c)[0], GOOD_OUT(c)[1], np.asfortranarray(np.zeros((3, NNZ(c)), complex).T)]),
     RuntimeError, "out[cos] must be C-contiguous and writeable"),
    (bad(out=lambda c: [ro(GOOD_OUT(c)[0]), None, None]), RuntimeError,
     "out[const] must be C-contiguous and writeable"),
    (bad(out=lambda c: [GOOD_OUT(c)[0][:, ::-1].copy()[:, ::-1], None, None]), RuntimeError,
     "out[const] must be C-contiguous and writeable"),
    (bad(out=lambda c: [GOOD_OUT(c)[0], misaligned(GOOD_OUT(c)[1]), None]), TypeError,
     "out[sin] must be aligned to its element size"),
    # the out checks come before the views, so a bad out beats a bad rank
    (bad(out=lambda c: GOOD_OUT(c)[:2], obs_radius=np.zeros((2, 2))), RuntimeError,
     f"out must be (const, sin, cos) {EM} three (nnz, N) complex arrays"),
    (bad(obs_centers=np.zeros(3)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    (bad(obs_radius=np.zeros((4, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (bad(starts=np.zeros((3, 1), np.int64)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (bad(src_tangents=np.zeros((3, 2))), RuntimeError, "center/tangent arrays must have shape (N, 3)"),
    (bad(src_hh=np.ones(2)), RuntimeError, "src arrays must all have matching N"),
    (bad(gl_w=np.ones(3)), RuntimeError, "gl_t and gl_w must have matching length"),
    (bad(starts=np.zeros(0, np.int64), obs_radius=np.zeros(1)), RuntimeError,
     "starts must have length n_test_segments + 1"),
    (bad(obs_radius=np.zeros(3)), RuntimeError, "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
    (bad(starts=lambda c: np.array([0, 1, NNZ(c) + 1])), RuntimeError, "starts[-1] must equal w_entry's row count"),
    (bad(starts=lambda c: np.array([1, 1, NNZ(c)])), RuntimeError, "starts must begin at 0 and never decrease"),
    (bad(starts=lambda c: np.array([0, NNZ(c) + 2, NNZ(c)])), RuntimeError,
     "starts must begin at 0 and never decrease"),
    (bad(cancel_flag=3), ValueError, "cancel_flag must be 0 or the address of a 32-bit integer"),
]


def run_refusal(fn, call, exc, msg):
    with pytest.raises(exc) as info:
        fn(**call)
    assert str(info.value) == msg


@pytest.mark.parametrize("i", range(len(COMMON_REFUSALS)))
def test_refusals_plain(i):
    change, exc, msg = COMMON_REFUSALS[i]
    run_refusal(FILL, change(base_call()), exc, msg)


@pytest.mark.parametrize("i", range(len(COMMON_REFUSALS)))
def test_refusals_cplx(i):
    change, exc, msg = COMMON_REFUSALS[i]
    run_refusal(CPLX, change(base_call()), exc, msg)


# An empty starts meets the extended kernel's group_obs check first (below).
EK_COMMON = [i for i, r in enumerate(COMMON_REFUSALS) if r[2] != "starts must have length n_test_segments + 1"]


@pytest.mark.parametrize("i", EK_COMMON)
def test_refusals_ek(i):
    change, exc, msg = COMMON_REFUSALS[i]
    c = base_call()
    call = change(c)
    run_refusal(EK, dict(call, **ek_args(c)), exc, msg)


IMK = "complex k with Im k > 0: e^{+jwt} requires Im k <= 0 so that e^{-jkR} decays"


def test_cplx_im_k_refusal_order():
    c = base_call()
    run_refusal(CPLX, dict(c, k=K0 + 1e-12j), RuntimeError, IMK)
    # after the empty-starts check, before the row-count check, after out
    run_refusal(CPLX, dict(c, k=K0 + 1j, starts=np.zeros(0, np.int64)), RuntimeError,
                "starts must have length n_test_segments + 1")
    run_refusal(CPLX, dict(c, k=K0 + 1j, obs_radius=np.zeros(5)), RuntimeError, IMK)
    run_refusal(CPLX, dict(c, k=K0 + 1j, out=[1, 2]), RuntimeError,
                f"out must be (const, sin, cos) {EM} three (nnz, N) complex arrays")


EK_REFUSALS = [
    (dict(ek_gx=np.zeros((2, 2))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(src_a=np.zeros((3, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(src_centers=np.float64(0.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(src_a=np.zeros(2)), RuntimeError, "src_a must have one radius per source segment"),
    (dict(starts=np.int64(0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(group_obs=np.zeros(3, np.int64)), RuntimeError,
     "group_obs must have one label per test segment (len(starts) - 1)"),
    (dict(starts=np.zeros(0, np.int64)), RuntimeError,
     "group_obs must have one label per test segment (len(starts) - 1)"),
    (dict(group_src=np.zeros(4, np.int64)), RuntimeError, "group_src must have one label per source segment"),
    (dict(ek_gx=np.zeros(0), ek_gw=np.zeros(0)), RuntimeError, "ek_gx and ek_gw must have matching length"),
    (dict(ek_gw=np.zeros(3)), RuntimeError, "ek_gx and ek_gw must have matching length"),
]


@pytest.mark.parametrize("i", range(len(EK_REFUSALS)))
def test_ek_refusals_come_before_out(i):
    """Each extended-kernel refusal, also when out is bad too (its checks come first)."""
    change, exc, msg = EK_REFUSALS[i]
    c = base_call()
    call = dict(c, **ek_args(c))
    call.update(change)
    run_refusal(EK, call, exc, msg)
    run_refusal(EK, dict(call, out=[1, 2], obs_radius=np.zeros(1)), exc, msg)


def test_refusal_leaves_destinations_untouched():
    c = base_call()
    out = [np.full((NNZ(c), 3), 3 + 3j) for _ in range(3)]
    with pytest.raises(RuntimeError):
        FILL(**dict(c, obs_radius=np.zeros(1)), out=out)
    with pytest.raises(RuntimeError):
        FILL(**dict(c, starts=np.array([1, 1, NNZ(c)])), out=out)
    assert all(np.all(o == 3 + 3j) for o in out)
