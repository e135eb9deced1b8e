"""Independent references for the razor-blade moments and the T1 assembly.

Written from the formulas: for an observer x and a straight segment from p0 along
the unit tangent t with length h and regularising radius a,
    M0 = int_0^h g dtau,   M1 = int_0^h tau g dtau,
    g = F e^{-jkR}/(4 pi R),   R = sqrt(|x - p0 - tau t|^2 + a^2),
F the coaxial factor of the extended thin-wire kernel on eligible pairs, 1
elsewhere; F_static its k -> 0 limit.

The module splits each moment into the closed-form integral of F_static/R and a
Gauss rule applied to the smooth remainder (F e^{-jkR} - F_static)/R; the
references here integrate either the whole kernel (mpmath quadrature), or the
same split in high precision, or the same split in plain NumPy arrays over an
(n_obs, n_seg, n_qp) table.
"""
import mpmath as mp
import numpy as np

INV4PI = 1.0 / (4.0 * np.pi)


# ---------------------------------------------------------------------------
# mpmath


def _pair_geometry_mp(obs, p0, t, a):
    d = [mp.mpf(obs[i]) - mp.mpf(p0[i]) for i in range(3)]
    t = [mp.mpf(v) for v in t]
    u_r = sum(d[i] * t[i] for i in range(3))
    perp = [d[i] - u_r * t[i] for i in range(3)]
    rho2 = sum(v * v for v in perp) + mp.mpf(a) ** 2
    return u_r, rho2


def _fac_mp(R, k, a_ek):
    """Coaxial factor 1 + T1 (3 - (kR)^2 + 3jkR) - T2 (1 + jkR) at complex k."""
    T1 = mp.mpf(a_ek) ** 4 / (4 * R**4)
    T2 = mp.mpf(a_ek) ** 2 / (2 * R**2)
    z = 1j * k * R
    return 1 + T1 * (3 + 3 * z + z * z) - T2 * (1 + z)


def _fac_static_mp(R, a_ek):
    return 1 + 3 * mp.mpf(a_ek) ** 4 / (4 * R**4) - mp.mpf(a_ek) ** 2 / (2 * R**2)


def moments_exact_mp(obs, p0, t, h, a, k=0.0, a_ek=None, dps=30):
    """(M0, M1) of one pair by adaptive quadrature of the whole kernel; k = 0 gives
    the static moments (with F_static under the extended kernel)."""
    with mp.workdps(dps):
        u_r, rho2 = _pair_geometry_mp(obs, p0, t, a)
        k = mp.mpc(k)

        def g(tau):
            R = mp.sqrt((tau - u_r) ** 2 + rho2)
            fac = 1 if a_ek is None else _fac_mp(R, k, a_ek)
            return fac * mp.exp(-1j * k * R) / R

        # Split at the foot of the perpendicular, where the kernel peaks.
        pts = [mp.mpf(0)] + ([u_r] if 0 < u_r < h else []) + [mp.mpf(h)]
        m0 = mp.quad(g, pts)
        m1 = mp.quad(lambda s: s * g(s), pts)
        return complex(m0 / (4 * mp.pi)), complex(m1 / (4 * mp.pi))


def moments_rule_mp(obs, p0, t, h, a, xg, wg, k, a_ek=None, dps=30):
    """The module's split in high precision: exact static integral (by quadrature)
    plus the Gauss rule (xg, wg on [-1, 1], mapped to [0, h]) of the remainder
    (F e^{-jkR} - F_static)/R. Agrees with the module to its rounding."""
    with mp.workdps(dps):
        u_r, rho2 = _pair_geometry_mp(obs, p0, t, a)
        k = mp.mpc(k)

        def fst(tau):
            R = mp.sqrt((tau - u_r) ** 2 + rho2)
            return (1 if a_ek is None else _fac_static_mp(R, a_ek)) / R

        pts = [mp.mpf(0)] + ([u_r] if 0 < u_r < h else []) + [mp.mpf(h)]
        s0 = mp.quad(fst, pts)
        s1 = mp.quad(lambda s: s * fst(s), pts)
        r0 = r1 = mp.mpc(0)
        half = mp.mpf(h) / 2
        for x, w in zip(xg, wg):
            tau = half * (1 + mp.mpf(x))
            R = mp.sqrt((tau - u_r) ** 2 + rho2)
            if a_ek is None:
                f = (mp.exp(-1j * k * R) - 1) / R
            else:
                f = (_fac_mp(R, k, a_ek) * mp.exp(-1j * k * R) - _fac_static_mp(R, a_ek)) / R
            r0 += half * mp.mpf(w) * f
            r1 += tau * half * mp.mpf(w) * f
        return complex((s0 + r0) / (4 * mp.pi)), complex((s1 + r1) / (4 * mp.pi))


# ---------------------------------------------------------------------------
# NumPy: the array path, with the (n_obs, n_seg, n_qp) distance table


def moments_numpy(obs, seg_p0, seg_t, seg_h, a, xg, wg, k, group_i=None, group_j=None, a_ek=None):
    """(M0, M1), each (n_obs, n_seg): closed-form statics by asinh and the direct
    antiderivatives, remainder by the Gauss rule over a full distance table."""
    obs, seg_p0, seg_t = (np.asarray(v, float) for v in (obs, seg_p0, seg_t))
    seg_h, a = np.asarray(seg_h, float), np.asarray(a, float)
    d = obs[:, None, :] - seg_p0[None, :, :]
    u_r = np.einsum("psc,sc->ps", d, seg_t)
    perp = d - u_r[..., None] * seg_t[None]
    rho2 = np.einsum("psc,psc->ps", perp, perp) + a[None] ** 2
    rho = np.sqrt(rho2)
    u0, u1 = -u_r, seg_h[None] - u_r
    r0, r1 = np.sqrt(u0**2 + rho2), np.sqrt(u1**2 + rho2)
    m0 = np.arcsinh(u1 / rho) - np.arcsinh(u0 / rho)
    m1 = u_r * m0 + (r1 - r0)
    ek = None
    if group_i is not None and len(group_i) and group_j is not None and len(group_j):
        gi, gj = np.asarray(group_i), np.asarray(group_j)
        ek = (gi[:, None] >= 0) & (gi[:, None] == gj[None, :])
        a2 = np.asarray(a_ek, float)[None, :] ** 2 * np.ones_like(rho2)
        # int (-a2/(2R^3) + 3 a2^2/(4R^5)) du and the same with u (see module notes).
        I3 = u1 / (rho2 * r1) - u0 / (rho2 * r0)
        I5 = (u1 / (3 * rho2 * r1**3) + 2 * u1 / (3 * rho2**2 * r1)) - (
            u0 / (3 * rho2 * r0**3) + 2 * u0 / (3 * rho2**2 * r0))
        J3 = -(1 / r1 - 1 / r0)
        J5 = -(1 / (3 * r1**3) - 1 / (3 * r0**3))
        dm0 = -a2 / 2 * I3 + 0.75 * a2**2 * I5
        dm1 = u_r * dm0 + (-a2 / 2 * J3 + 0.75 * a2**2 * J5)
        m0 = np.where(ek, m0 + dm0, m0)
        m1 = np.where(ek, m1 + dm1, m1)
    xg, wg = np.asarray(xg, float), np.asarray(wg, float)
    half = 0.5 * seg_h
    tau = half[:, None] * (1 + xg[None, :])  # (n_seg, n_qp)
    wq = half[:, None] * wg[None, :]
    R = np.sqrt((tau[None] - u_r[..., None]) ** 2 + rho2[..., None])
    f = (np.exp(-1j * k * R) - 1) / R
    if ek is not None:
        A = np.asarray(a_ek, float)[None, :, None]
        T1, T2 = A**4 / (4 * R**4), A**2 / (2 * R**2)
        fac = 1 + T1 * (3 + 3j * k * R - (k * R) ** 2) - T2 * (1 + 1j * k * R)
        fst = 1 + 3 * T1 - T2
        f = np.where(ek[..., None], (fac * np.exp(-1j * k * R) - fst) / R, f)
    M0 = (m0 + np.einsum("psq,sq->ps", f, wq)) * INV4PI
    M1 = (m1 + np.einsum("psq,sq->ps", f, wq * tau)) * INV4PI
    return M0, M1


# ---------------------------------------------------------------------------
# T1


def wing_moments(M0, M1, s, h, fall):
    """(n_obs, n_basis) wing moments: M1/h rising, M0 - M1/h falling."""
    m1 = M1[:, s] / h[None, :]
    return np.where(np.asarray(fall)[None, :], M0[:, s] - m1, m1)


def t1_numpy(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, t_out, td_a, td_b, wts, n_path):
    ma = wing_moments(M0, M1, s_a, h_a, fall_a)
    mb = wing_moments(M0, M1, s_b, h_b, fall_b)
    n_obs = M1.shape[0]
    terms = np.einsum("o,oc,cj,oj->oj", wts, t_out, td_a, ma) + np.einsum("o,oc,cj,oj->oj", wts, t_out, td_b, mb)
    return np.einsum("rpj->rj", terms.reshape(n_obs // n_path, n_path, -1))


def fresnel_textbook(eps_t, cos_i):
    """Fresnel reflection coefficients from Snell's law, n = sqrt(eps_t):
    r_TM = (n cos_i - cos_t)/(n cos_i + cos_t), r_TE = (cos_i - n cos_t)/(cos_i + n cos_t),
    with n cos_t = sqrt(eps_t - sin_i^2) on the principal branch."""
    n = np.sqrt(np.complex128(eps_t))
    n_cos_t = np.sqrt(eps_t - (1 - cos_i**2) + 0j)
    cos_t = n_cos_t / n
    r_tm = (n * cos_i - cos_t) / (n * cos_i + cos_t)
    r_te = (cos_i - n_cos_t) / (cos_i + n_cos_t)
    return r_tm, r_te


def fresnel_window_mp(cos_th, eps_t, td, P, dps=40):
    """rho_v (td - P) - rho_h P at the given cosine, in mpmath: sin^2 = 1 - cos^2
    and everything after it without rounding, so that near normal incidence,
    where the two coefficients nearly cancel, the window keeps its digits."""
    with mp.workdps(dps):
        c, eps = mp.mpf(cos_th), mp.mpc(eps_t)
        root = mp.sqrt(eps - (1 - c * c))
        rho_v = (eps * c - root) / (eps * c + root)
        rho_h = (c - root) / (c + root)
        return complex(rho_v * (mp.mpf(td) - mp.mpf(P)) - rho_h * mp.mpf(P))


def image_window(obs_c, obs_t, src_c, src_t, kind, eps_t, ground_z, coefficient):
    """(n_obs, n_seg) A-term window t_m . F . t_n' of the image of each source
    segment in the plane z = ground_z (t_n' the mirrored source tangent), with the
    dyad F = r_TM (I - p p^T) - r_TE p p^T, p the horizontal normal of the plane of
    incidence (x axis for a vertical ray); kind 1: coefficient t_m . t_n'."""
    mirror = np.array([1.0, 1.0, -1.0])
    tn = src_t * mirror
    td = obs_t @ tn.T
    if kind == 1:
        return coefficient * td
    img = src_c * mirror + np.array([0.0, 0.0, 2.0 * ground_z])
    d = obs_c[:, None, :] - img[None, :, :]
    r = np.linalg.norm(d, axis=-1)
    hyp = np.hypot(d[..., 0], d[..., 1])
    cos_i = d[..., 2] / np.maximum(r, 1e-30)
    safe = np.where(hyp > 1e-30, hyp, 1.0)
    p = np.stack([np.where(hyp > 1e-30, -d[..., 1] / safe, 1.0),
                  np.where(hyp > 1e-30, d[..., 0] / safe, 0.0), np.zeros_like(hyp)], axis=-1)
    r_tm, r_te = fresnel_textbook(eps_t, cos_i)
    tp = np.einsum("oc,osc->os", obs_t, p)
    np_ = np.einsum("sc,osc->os", tn, p)
    return r_tm * (td - tp * np_) - r_te * tp * np_


def t1_weighted_numpy(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, sig_a, sig_b, obs_c, obs_t, src_c, src_t,
                      wts, n_path, window_kind, eps_t, ground_z, coefficient):
    W = image_window(obs_c, obs_t, src_c, src_t, window_kind, eps_t, ground_z, coefficient)
    ma = wing_moments(M0, M1, s_a, h_a, fall_a)
    mb = wing_moments(M0, M1, s_b, h_b, fall_b)
    terms = wts[:, None] * (W[:, s_a] * sig_a[None] * ma + W[:, s_b] * sig_b[None] * mb)
    return terms.reshape(M1.shape[0] // n_path, n_path, -1).sum(axis=1)
