"""Independent NumPy/SciPy references for the buried and transmitted family:
six-integral integrands and their contour quadrature, the below/below and
transmitted remainder projections, the below-pair extents and the
field-Galerkin accumulation. Written from the formulas, not from the kernels."""
import numpy as np
from scipy.special import jv

HALF_PI = np.pi / 2


def gauss(n):
    return np.polynomial.legendre.leggauss(n)


# ---------------------------------------------------------------------------
# Integrands


def gamma_cut(lam, k):
    """Branch-cut root of lam^2 - k^2: cuts running up from -k and down from +k."""
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def j0_j1x(x):
    x = np.asarray(x, complex)
    j0 = jv(0, x)
    with np.errstate(invalid="ignore", divide="ignore"):
        j1x = np.where(np.abs(x) < 1e-8, 0.5 - x * x / 16, jv(1, x) / np.where(x == 0, 1, x))
    return j0, j1x


def below_integrand(lam, rho, h, k_p, k_m):
    """(n, 6) below/below integrands: operators on B = lam d2 e^{-g_m h} J0(lam rho)."""
    lam = np.asarray(lam, complex)
    g1, g2 = gamma_cut(lam, k_p), gamma_cut(lam, k_m)
    k1s, k2s = k_p ** 2, k_m ** 2
    d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
    d2 = 2 / (k2s * g1 + k1s * g2) - 2 / ((k1s + k2s) * g2)
    e = np.exp(-g2 * h)
    x = rho * lam
    J0, J1x = j0_j1x(x)
    B = lam * d2 * e
    return np.stack([lam ** 2 * B * (J1x - J0), g2 ** 2 * B * J0, -lam * g2 * B * J1x * x,
                     -lam ** 2 * B * J1x, B * J0, lam * d1 * e * J0], axis=-1)


def transmitted_integrand(lam, rho, z, zp, k_p, k_m, swap=False):
    """(n, 6) transmitted integrands in the package's column order."""
    lam = np.asarray(lam, complex)
    gp, gm = gamma_cut(lam, k_p), gamma_cut(lam, k_m)
    if not swap:
        e = 2 * np.exp(-z * gp - abs(zp) * gm) * lam
        dz, dzp = -gp, gm
    else:
        e = 2 * np.exp(-abs(z) * gm - abs(zp) * gp) * lam
        dz, dzp = gm, -gp
    a = e / (k_p ** 2 * gm + k_m ** 2 * gp)
    u = e / (gp + gm)
    x = rho * lam
    J0, J1x = j0_j1x(x)
    J1 = J1x * x
    dr = -lam * J1
    return np.stack([dr * a * dz, lam ** 2 * a * J0, lam ** 2 * (J1x - J0) * a, -lam ** 2 * J1x * a,
                     dr * a * dzp, J0 * u], axis=-1)


def contour_quadrature(f, k_p, k_m, h_decay, rho, n_gl=48, tail_len=None):
    """Integral of f(lam) (n, 6) from 0 to infinity along another path than the
    engine's: a trapezoid through the upper half-plane at height 0.25 kmax, back to
    the real axis at 1.6 kmax, then the real axis in panels of at most a quarter
    of a J0 period, until the decay e^{-lam h} has fallen by 1e-18."""
    kmax = max(abs(k_p), abs(k_m))
    H = 0.25 * kmax
    pts = [0.0, 0.3 * kmax + 1j * H, 1.6 * kmax + 1j * H, 1.6 * kmax]
    x, w = gauss(n_gl)
    total = np.zeros(6, complex)
    for z0, z1 in zip(pts[:-1], pts[1:]):
        mid, half = (z0 + z1) / 2, (z1 - z0) / 2
        total += (w * half) @ f(mid + half * x)
    end = 1.6 * kmax + (tail_len if tail_len is not None else 42.0 / h_decay)
    step = min(1.0 / h_decay, np.pi / (2 * rho) if rho > 0 else np.inf, 0.5 * kmax)
    edges = np.linspace(1.6 * kmax, end, int(np.ceil((end - 1.6 * kmax) / step)) + 1)
    mids, halves = (edges[:-1] + edges[1:]) / 2, (edges[1:] - edges[:-1]) / 2
    lam = (mids[:, None] + halves[:, None] * x[None, :]).ravel()
    wts = (halves[:, None] * w[None, :]).ravel()
    total += wts @ f(lam.astype(complex))
    return total


def transmitted_closed_forms(rho, H, k, swap=False):
    """The six transmitted integrals when the two media are equal (k_m = k_p = k):
    derivatives of G = e^{-jkR}/R, R = sqrt(rho^2 + H^2), H = |z| + |zp|."""
    R = np.hypot(rho, H)
    E = np.exp(-1j * k * R)
    G = E / R
    G1 = -(1 + 1j * k * R) * E / R ** 2                      # dG/dR
    G2 = E * (2 + 2j * k * R - (k * R) ** 2) / R ** 3         # d2G/dR2
    Grho = G1 * rho / R
    Grr = G2 * rho ** 2 / R ** 2 + G1 * H ** 2 / R ** 3
    GHr = rho * H / R ** 2 * (G2 - G1 / R)                    # d2G/(dH drho)
    over_rho = G1 / R                                         # (1/rho) dG/drho
    s = 1.0 / k ** 2
    i0 = s * GHr
    return np.array([i0, -s * (Grr + over_rho), s * Grr, s * over_rho, -i0, G])


# ---------------------------------------------------------------------------
# Remainder projections


def lagrange4(u):
    u = np.asarray(u, float)
    return np.stack([-(u - 1) * (u - 2) * (u - 3) / 6, u * (u - 2) * (u - 3) / 2,
                     -u * (u - 1) * (u - 3) / 2, u * (u - 1) * (u - 2) / 6], axis=-1)


def _start(f, n):
    return np.clip(np.floor(f) - 1, 0, n - 4).astype(int)


def interp_region(table, r0, dr, th0, dth, R1c, thc):
    """Four surfaces (4, n) of one region table at clamped coordinates."""
    _, nr, nth = table.shape
    fr, ft = (R1c - r0) / dr, (thc - th0) / dth
    i0, j0 = _start(fr, nr), _start(ft, nth)
    wr, wt = lagrange4(fr - i0), lagrange4(ft - j0)
    out = np.zeros((4, len(R1c)), complex)
    for i in range(4):
        for j in range(4):
            out += wr[:, i] * wt[:, j] * table[:, i0 + i, j0 + j]
    return out


def tangent_parts(t):
    th = np.hypot(t[:, 0], t[:, 1])
    big = th > 1e-12
    ux = np.where(big, t[:, 0] / np.where(big, th, 1), 1.0)
    uy = np.where(big, t[:, 1] / np.where(big, th, 1), 0.0)
    return ux, uy, th, t[:, 2]


def below_geometry(obs, src, ground_z):
    dx = obs[:, None, 0] - src[None, :, 0]
    dy = obs[:, None, 1] - src[None, :, 1]
    rho = np.hypot(dx, dy)
    hh = (ground_z - src[None, :, 2]) + (ground_z - obs[:, None, 2])
    return dx, dy, rho, hh, np.sqrt(rho ** 2 + hh ** 2), np.arctan2(hh, rho)


def below_regions(R1c, thc, lo_hi, hi, split, r_break, r_near):
    band = np.where(thc < lo_hi, 0, np.where(thc < hi, 1, np.where(thc <= split, 2, 3)))
    zone = np.where(R1c <= r_break, 0, np.where(R1c <= r_near, 1, 2))
    return band + 4 * zone


def below_proj(obs, t_obs, src, t_src, ground_z, k_p, k_m, th_min, th_band_lo_hi, th_band_hi, r1_max, r_break,
               th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals, surfaces=None):
    """(M, S) below/below projection. `surfaces(region, R1c, thc)` -> (4, n)
    replaces the table interpolation when given (exact polynomial data)."""
    dx, dy, rho, hh, R1, th = below_geometry(obs, src, ground_z)
    thc = np.where(th < th_min, th_min, np.minimum(HALF_PI, th))
    R1c = np.minimum(r1_max, R1)
    reg = below_regions(R1c, thc, th_band_lo_hi, th_band_hi, th_split, r_break, r_near)
    M, S = R1.shape
    surf = np.zeros((4, M, S), complex)
    for r in np.unique(reg):
        sel = reg == r
        if surfaces is not None:
            surf[:, sel] = surfaces(r, R1c[sel], thc[sel])
        else:
            surf[:, sel] = interp_region(reg_vals[r], reg_r0[r], reg_dr[r], reg_th0[r], reg_dth[r], R1c[sel], thc[sel])
    IrhoV, IzV, IrhoH, IphiH = surf
    g = np.exp(-1j * (k_p * rho + k_m * hh)) / R1
    ux, uy, sth, stz = (a[None, :] for a in tangent_parts(t_src))
    tiny = 1e-12 * r1_max
    far = rho > tiny
    dhx = np.where(far, dx / np.where(far, rho, 1), ux)
    dhy = np.where(far, dy / np.where(far, rho, 1), uy)
    cphi, sphi = dhx * ux + dhy * uy, ux * dhy - dhx * uy
    e_r = g * (stz * IrhoV + cphi * sth * IrhoH)
    e_p = g * sphi * sth * IphiH
    e_z = g * (stz * IzV - cphi * sth * IrhoV)
    tx, ty, tz = (t_obs[:, None, i] for i in range(3))
    out = tx * (dhx * e_r - dhy * e_p) + ty * (dhy * e_r + dhx * e_p) + tz * e_z
    return out, np.max(R1, initial=0.0), np.min(th, initial=HALF_PI), np.max(th, initial=0.0)


def trans_proj(above, t_above, below, t_below, ground_z, k_p, k_m, transposed, lnr0, dlnr, th0, dth, lnz0, dlnz,
               r_max, grid_vals, surfaces=None):
    """(A, B) transmitted projection and its six query extremes. `surfaces(lnR,
    thc, lnz)` -> (5, n) replaces the interpolation when given."""
    z = above[:, None, 2] - ground_z
    depth = ground_z - below[None, :, 2] + 0 * z
    dx = above[:, None, 0] - below[None, :, 0]
    dy = above[:, None, 1] - below[None, :, 1]
    rho = np.hypot(dx, dy)
    R, th = np.hypot(rho, z), np.arctan2(z + 0 * rho, rho)
    thc = np.where(th < 0, 0.0, np.minimum(HALF_PI, th))
    lnR, lnz = np.log(np.maximum(1e-300, R)), np.log(np.maximum(1e-300, depth))
    if surfaces is not None:
        T = surfaces(lnR.ravel(), thc.ravel(), lnz.ravel()).reshape((5,) + R.shape)
    else:
        nzp, _, nr, nth = grid_vals.shape
        fr, ft = (lnR - lnr0) / dlnr, (thc - th0) / dth
        i0, j0 = _start(fr, nr), _start(ft, nth)
        wr, wt = lagrange4(fr - i0), lagrange4(ft - j0)
        if nzp == 1:
            k0, wz, nk = np.zeros_like(i0), np.ones(R.shape + (1,)), 1
        else:
            fz = (lnz - lnz0) / dlnz
            k0, nk = _start(fz, nzp), 4
            wz = lagrange4(fz - k0)
        T = np.zeros((5,) + R.shape, complex)
        for kk in range(nk):
            for i in range(4):
                for j in range(4):
                    w = wz[..., kk] * wr[..., i] * wt[..., j]
                    T += w * np.moveaxis(grid_vals[k0 + kk, :, i0 + i, j0 + j], -1, 0)
    TrhoV, TzV, TrhoH, TphiH, TzH = T
    rr = np.sqrt(rho ** 2 + (z + depth) ** 2)
    g = np.exp(-1j * (k_p * rr + k_m * depth)) / rr
    far = rho > 1e-12 * r_max
    dhx = np.where(far, dx / np.where(far, rho, 1), 1.0)
    dhy = np.where(far, dy / np.where(far, rho, 1), 0.0)
    to = t_below[None, :, :] if transposed else t_above[:, None, :]
    ts = t_above[:, None, :] if transposed else t_below[None, :, :]
    cph = ts[..., 0] * dhx + ts[..., 1] * dhy
    sph = ts[..., 0] * dhy - ts[..., 1] * dhx
    pz = ts[..., 2]
    if transposed:
        TrhoV, TzH = TzH, TrhoV
    e_r = g * (pz * TrhoV + cph * TrhoH)
    e_z = g * (pz * TzV + cph * TzH)
    e_p = g * sph * TphiH
    out = to[..., 0] * (dhx * e_r - dhy * e_p) + to[..., 1] * (dhy * e_r + dhx * e_p) + to[..., 2] * e_z
    mn_r = np.min(R, initial=np.inf)
    mn_z = np.min(depth, initial=np.inf)
    return (out, mn_r if np.isfinite(mn_r) else 0.0, np.max(R, initial=0.0), np.min(th, initial=HALF_PI),
            np.max(th, initial=0.0), mn_z if np.isfinite(mn_z) else 0.0, np.max(depth, initial=0.0))


# ---------------------------------------------------------------------------
# Extents and the Galerkin accumulation


def pair_extents(x, y, d):
    """(r1_max, th_min) over every pair i <= j, by the full pair matrix."""
    rho = np.hypot(x[:, None] - x[None, :], y[:, None] - y[None, :])
    hh = d[:, None] + d[None, :]
    with np.errstate(invalid="ignore"):
        th = np.arctan2(hh, rho)
    th = np.where((rho == 0) & (hh == 0), np.nan, th)
    return float(np.sqrt(np.max(rho ** 2 + hh ** 2))), float(np.nanmin(th, initial=np.pi / 2))


def field_galerkin(proj, W_obs, W_src, supp_seg, polys, pos_o, pos_s, i0, Q):
    """Q + the chunk's contribution, through the moment tensor Jc of an einsum."""
    P, nc, q = W_obs.shape
    ns = W_src.shape[1]
    Jc = np.einsum("pci,cidr,Pdr->pPcd", W_obs, proj.reshape(nc, q, ns, q), W_src)
    Q = Q.copy()
    nb, A = supp_seg.shape
    for m in range(nb):
        for a in range(A):
            ic = pos_o[supp_seg[m, a]] - i0
            if not 0 <= ic < nc:
                continue
            for n in range(nb):
                for b in range(A):
                    js = pos_s[supp_seg[n, b]]
                    if js >= 0:
                        Q[m, n] += polys[m, a] @ Jc[:, :, ic, js] @ polys[n, b]
    return Q
