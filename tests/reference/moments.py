"""Independent references for the B-spline full-kernel and regular moments.

Written from the formulas, not from the kernels:

  J[p, P, i, j] = sum_q sum_r (Li w_q)(Lj w_r)(Li t_q)^p (Lj t_r)^P G(R_qr) f_qr
  G = e^{-jkR} / (4 pi R),  R = sqrt(|x_i(q) - x_j(r)|^2 + a^2)
  f = 1 + T1 C2 - T2 C1 on eligible pairs (T1 = a_ek^4/(4R^4), T2 = a_ek^2/(2R^2),
      C1 = 1 + jkR, C2 = 3 - (kR)^2 + 3jkR), else 1

and the same-edge remainder (e^{-jkR} - 1)/(4 pi R) (EK: ((e^{-jkR} - 1) f + f - f_static)/(4 pi R)).
"""
import numpy as np
from numpy.polynomial import Polynomial

from reference.rules import ek_factor, gauss01  # noqa: F401  (re-exported)

INV_4PI = 1.0 / (4.0 * np.pi)


gauss_rule01 = gauss01
coaxial_factor = ek_factor


def coaxial_factor_static(R, a_ek):
    return 1.0 + 3.0 * a_ek**4 / (4.0 * R**4) - a_ek**2 / (2.0 * R**2)


def full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d, t, w,
                 eligible=None, a_ek=0.0):
    """The Gauss double sum, vectorised over all sub-pairs of all pairs.

    k may be complex (Im k <= 0). `eligible` (N_i, N_j) bool applies the coaxial
    factor. Returns (J, S): J the moments and S the sum of the absolute terms,
    the scale against which rounding differences are judged."""
    seg_l_i, seg_r_i = np.asarray(seg_l_i, float), np.asarray(seg_r_i, float)
    seg_l_j, seg_r_j = np.asarray(seg_l_j, float), np.asarray(seg_r_j, float)
    t, w = np.asarray(t, float), np.asarray(w, float)
    Li = np.linalg.norm(seg_r_i - seg_l_i, axis=1)
    Lj = np.linalg.norm(seg_r_j - seg_l_j, axis=1)
    xi = seg_l_i[:, None, :] + t[None, :, None] * (seg_r_i - seg_l_i)[:, None, :]  # (N_i, n, 3)
    xj = seg_l_j[:, None, :] + t[None, :, None] * (seg_r_j - seg_l_j)[:, None, :]
    d = xi[:, None, :, None, :] - xj[None, :, None, :, :]  # (N_i, N_j, q, r, 3)
    R = np.sqrt(np.sum(d * d, axis=-1) + a_squared)
    G = np.exp(-1j * k * R) / (4.0 * np.pi * R)
    if eligible is not None:
        fac = coaxial_factor(R, k, a_ek)
        G = np.where(np.asarray(eligible)[:, :, None, None], G * fac, G)
    pw = np.arange(max_d + 1)
    wu_i = (Li[:, None] * w)[None] * (Li[:, None] * t)[None] ** pw[:, None, None]  # (NM, N_i, q)
    wu_j = (Lj[:, None] * w)[None] * (Lj[:, None] * t)[None] ** pw[:, None, None]  # (NM, N_j, r)
    J = np.einsum("piq,Pjr,ijqr->pPij", wu_i, wu_j, G)
    S = np.einsum("piq,Pjr,ijqr->pPij", np.abs(wu_i), np.abs(wu_j), np.abs(G))
    return J, S


def reg_moments(R, wu_row, wu_col, k_array, a_ek=None):
    """Same-edge remainder moments from a distance table; a_ek given: EK form."""
    R = np.asarray(R, float)
    n_d, n_row, n_qp = wu_row.shape
    n_col = wu_col.shape[1]
    Rb = R.reshape(n_row, n_qp, n_col, n_qp)
    out = np.empty((len(k_array), n_d, n_d, n_row, n_col), complex)
    S = np.empty(out.shape)
    for kk, k in enumerate(k_array):
        e1 = np.expm1(-1j * k * Rb)
        if a_ek is None:
            G = e1 / (4.0 * np.pi * Rb)
        else:
            fac = coaxial_factor(Rb, k, a_ek)
            G = (e1 * fac + (fac - coaxial_factor_static(Rb, a_ek))) / (4.0 * np.pi * Rb)
        out[kk] = np.einsum("piq,Pjr,iqjr->pPij", wu_row, wu_col, G)
        S[kk] = np.einsum("piq,Pjr,iqjr->pPij", np.abs(wu_row), np.abs(wu_col), np.abs(G))
    return out, S


def _int_poly_log(poly, lo, hi):
    """Exact integral of poly(y) * ln(y) over [lo, hi], 0 < lo < hi."""
    total = 0.0
    for n, c in enumerate(poly.coef):
        m = n + 1
        F = lambda y: y**m * (np.log(y) / m - 1.0 / m**2)  # noqa: E731
        total += c * (F(hi) - F(lo))
    return total


def static_moment_collinear(p, P, c, Li, Lj):
    """Closed form of  I = int_0^Li int_0^Lj u^p v^P / (c + v - u) dv du,  c > Li:
    observer segment [0, Li] and source segment [c, c + Lj] on one line, local
    coordinates from each segment's first end. With a = c - u,
      v^P / (a + v) = sum_{m<P} (-a)^{P-1-m} v^m + (-a)^P / (a + v),
    whose v-integral is polynomial plus (-a)^P ln((a + Lj)/a); the u-integral of
    a polynomial times a logarithm is elementary."""
    u = Polynomial([0.0, 1.0])
    a = Polynomial([c, -1.0])
    total = 0.0
    for m in range(P):
        integrand = u**p * (-a) ** (P - 1 - m) * (Lj ** (m + 1) / (m + 1))
        prim = integrand.integ()
        total += prim(Li) - prim(0.0)
    # in x = a: u = c - x, u in [0, Li] <-> x in [c - Li, c]
    x = Polynomial([0.0, 1.0])
    g = (c - x) ** p * (-x) ** P
    shifted = g(Polynomial([-Lj, 1.0]))  # g(y - Lj), y = x + Lj
    total += _int_poly_log(shifted, c - Li + Lj, c + Lj) - _int_poly_log(g, c - Li, c)
    return total


def full_moment_dblquad(xi0, xi1, xj0, xj1, a_squared, k, p, P, a_ek=None, epsabs=1e-13, epsrel=1e-11):
    """One moment of one pair by adaptive 2-D quadrature (scipy), real and
    imaginary parts separately."""
    from scipy import integrate

    xi0, xi1, xj0, xj1 = (np.asarray(v, float) for v in (xi0, xi1, xj0, xj1))
    Li = np.linalg.norm(xi1 - xi0)
    Lj = np.linalg.norm(xj1 - xj0)
    ti = (xi1 - xi0) / Li
    tj = (xj1 - xj0) / Lj

    def G(v, u):
        R = np.sqrt(np.sum((xi0 + u * ti - xj0 - v * tj) ** 2) + a_squared)
        g = np.exp(-1j * k * R) / (4.0 * np.pi * R)
        if a_ek is not None:
            g = g * coaxial_factor(R, k, a_ek)
        return u**p * v**P * g

    re = integrate.dblquad(lambda v, u: G(v, u).real, 0.0, Li, 0.0, Lj, epsabs=epsabs, epsrel=epsrel)[0]
    im = integrate.dblquad(lambda v, u: G(v, u).imag, 0.0, Li, 0.0, Lj, epsabs=epsabs, epsrel=epsrel)[0]
    return re + 1j * im
