"""Independent NumPy references for the fused off-edge B-spline blocks.

Written from the formulas: the Galerkin entry of two B-spline bases is
    Z = j w mu sum_ab wA(s_a, t_b) <f_a, G g_b> + sum_ab wPhi(s_a, t_b) <f_a', G g_b'> / (j w eps)
with the segment-pair moments J[p, q, i, j] = int int u^p v^q G(R) du dv by a
product Gauss rule on [0, 1] scaled by the segment lengths, G = e^{-jkR}/(4 pi R),
R = sqrt(|x - y|^2 + a^2). The references compute every unique segment-pair
moment once (the "two-step" path), then contract.
"""
import cmath
import math

import numpy as np

from reference.rules import ek_factor, gauss01  # noqa: F401  (re-exported)




def segment_moments(segl_i, segr_i, segl_j, segr_j, a_squared, k, D, t, w,
                    group_i=None, group_j=None, a_ek=0.0, chunk=64):
    """J[p, q, i, j] for every pair of the two segment sets, 1/(4 pi) inside."""
    segl_i, segr_i = np.asarray(segl_i, float), np.asarray(segr_i, float)
    segl_j, segr_j = np.asarray(segl_j, float), np.asarray(segr_j, float)
    t, w = np.asarray(t, float), np.asarray(w, float)
    Li = np.linalg.norm(segr_i - segl_i, axis=1)
    Lj = np.linalg.norm(segr_j - segl_j, axis=1)
    xi = segl_i[:, None, :] + (segr_i - segl_i)[:, None, :] * t[None, :, None]
    xj = segl_j[:, None, :] + (segr_j - segl_j)[:, None, :] * t[None, :, None]
    pw = np.arange(D + 1)
    Wi = (Li[:, None] * w)[None] * (Li[:, None] * t)[None] ** pw[:, None, None]  # (D+1, Ni, nq)
    Wj = (Lj[:, None] * w)[None] * (Lj[:, None] * t)[None] ** pw[:, None, None]
    Ni, Nj = len(Li), len(Lj)
    J = np.zeros((D + 1, D + 1, Ni, Nj), complex)
    for i0 in range(0, Ni, chunk):
        sl = slice(i0, min(Ni, i0 + chunk))
        d = xi[sl, None, :, None, :] - xj[None, :, None, :, :]
        R = np.sqrt(np.einsum("ijabc,ijabc->ijab", d, d) + a_squared)
        G = np.exp(-1j * k * R) / (4.0 * np.pi * R)
        if group_i is not None:
            gi = np.asarray(group_i)[sl]
            elig = (gi[:, None] >= 0) & (gi[:, None] == np.asarray(group_j)[None, :])
            G = np.where(elig[:, :, None, None], G * ek_factor(R, k, a_ek), G)
        J[:, :, sl, :] = np.einsum("pia,ijab,qjb->pqij", Wi[:, sl], G, Wj, optimize=True)
    return J


def galerkin_combine(J, supp_I, polys_I, supp_J, polys_J, wA, wPhi, omega, eps, mu):
    """Contract segment-pair moments into Z[I, J]; wA, wPhi indexed [i, j] by segment."""
    D = J.shape[0] - 1
    supp_I, supp_J = np.asarray(supp_I), np.asarray(supp_J)
    polys_I, polys_J = np.asarray(polys_I, float), np.asarray(polys_J, float)
    der = np.arange(1, D + 1, dtype=float)
    zA = np.zeros((len(supp_I), len(supp_J)), complex)
    zPhi = np.zeros_like(zA)
    for a in range(D + 1):
        si = supp_I[:, a]
        cm = polys_I[:, a, :]
        for b in range(D + 1):
            sj = supp_J[:, b]
            cn = polys_J[:, b, :]
            Jab = J[:, :, si[:, None], sj[None, :]]
            iA = np.einsum("mp,nq,pqmn->mn", cm, cn, Jab)
            iPhi = np.einsum("mp,nq,pqmn->mn", cm[:, 1:] * der, cn[:, 1:] * der, Jab[:D, :D])
            zA += wA[si[:, None], sj[None, :]] * iA
            zPhi += wPhi[si[:, None], sj[None, :]] * iPhi
    return 1j * omega * mu * zA + zPhi / (1j * omega * eps)


def fresnel_rho(eps_t, cos_th):
    """rho_v, rho_h by their definition (principal root of eps_t - sin^2), vectorised."""
    eps_t = complex(eps_t)
    c = np.asarray(cos_th, float)
    root = np.sqrt(eps_t - (1.0 - c * c) + 0j)
    return (eps_t * c - root) / (eps_t * c + root), (c - root) / (c + root)


def fresnel_snell(eps_r, theta):
    """Textbook Fresnel amplitude coefficients from air onto a half-space of relative
    permittivity eps_r at incidence angle theta, through Snell's law:
    sin(th_t) = sin(th)/n, Gamma_TM = (n cos th - cos th_t)/(n cos th + cos th_t),
    Gamma_TE = (cos th - n cos th_t)/(cos th + n cos th_t)."""
    n = cmath.sqrt(eps_r)
    st = math.sin(theta) / n
    ct = cmath.sqrt(1.0 - st * st)
    ci = math.cos(theta)
    return (n * ci - ct) / (n * ci + ct), (ci - n * ct) / (ci + n * ct)


def fresnel_weights(midI, tanI, midJ, tanJ, eps_t, phi_c0, phi_c1):
    """Per segment pair A-term and charge weights of the image block; J side mirrored."""
    midI, midJ = np.asarray(midI, float), np.asarray(midJ, float)
    tanI, tanJ = np.asarray(tanI, float), np.asarray(tanJ, float)
    d = midI[:, None, :] - midJ[None, :, :]
    r = np.linalg.norm(d, axis=2)
    cos_th = d[..., 2] / np.maximum(r, 1e-30)
    hyp = np.hypot(d[..., 0], d[..., 1])
    big = hyp > 1e-30
    safe = np.where(big, hyp, 1.0)
    px = np.where(big, -d[..., 1] / safe, 1.0)
    py = np.where(big, d[..., 0] / safe, 0.0)
    tip = tanI[:, None, 0] * px + tanI[:, None, 1] * py
    tjp = tanJ[None, :, 0] * px + tanJ[None, :, 1] * py
    P = tip * tjp
    td = tanI @ tanJ.T
    rv, rh = fresnel_rho(eps_t, cos_th)
    return rv * (td - P) - rh * P, phi_c0 + phi_c1 * rv


def two_step_block(args, group_I=None, group_J=None, a_ek=0.0, refl=None, chunk=64):
    """The whole block through unique segment-pair moments then the combine.
    args: dict with the keywords of the plain block; refl: (eps_t, phi_c0, phi_c1)."""
    D = args["max_d"]
    J = segment_moments(args["segl_I"], args["segr_I"], args["segl_J"], args["segr_J"],
                        args["a_squared"], args["k"], D, args["gl_t"], args["gl_w"],
                        group_I, group_J, a_ek, chunk=chunk)
    tanI, tanJ = np.asarray(args["tan_I"], float), np.asarray(args["tan_J"], float)
    if refl is None:
        wA = tanI @ tanJ.T
        wPhi = np.ones_like(wA)
    else:
        midI = 0.5 * (np.asarray(args["segl_I"]) + np.asarray(args["segr_I"]))
        midJ = 0.5 * (np.asarray(args["segl_J"]) + np.asarray(args["segr_J"]))
        wA, wPhi = fresnel_weights(midI, tanI, midJ, tanJ, *refl)
    return galerkin_combine(J, args["supp_I"], args["polys_I"], args["supp_J"], args["polys_J"],
                            wA, wPhi, args["omega"], args["eps"], args["mu"])
