"""Independent thin-wire fields for the sinusoidal far fills.

The field of a filament current I(z') on [-H, H] (end charges included, since
the derivatives act on the kernel and the current has compact support) at axial
coordinate z and radial distance rho, with g = e^{-jkR}/R, p = eta/(4 pi k):

    Ez   = -j p  int I(z') (k^2 + d^2/dz^2) g dz'
    Erho = -j p  int I(z') d^2 g/(drho dz) dz'

integrated here by brute force (Gauss-Legendre in t, z - z' = rho sinh t, which
flattens the peak at the foot of the perpendicular), never through the closed
forms or the near-end differences of the kernel. The mpmath twin integrates the
same integrands adaptively at high precision.
"""
import numpy as np

try:
    import mpmath as mp
except ImportError:  # pragma: no cover
    mp = None


def _g_derivs(R, k):
    e = np.exp(-1j * k * R)
    g = e / R
    g1 = -e * (1 + 1j * k * R) / R**2
    g2 = e * (2 + 2j * k * R - (k * R) ** 2) / R**3
    return g, g1, g2


def currents(zp, k):
    """The three current terms at z': 1, sin k z', cos k z' - 1 (as -2 sin^2(k z'/2))."""
    return (np.ones_like(zp * k), np.sin(k * zp), -2.0 * np.sin(0.5 * k * zp) ** 2)


def filament_fields(z, rho, H, k, eta, n_t=400):
    """(Ez, Erho) arrays of shape (3, ...) for the three currents; z, rho, H broadcast."""
    z, rho, H = np.broadcast_arrays(*(np.asarray(v, float) for v in (z, rho, H)))
    x, w = np.polynomial.legendre.leggauss(n_t)
    t_lo = np.arcsinh((z - H) / rho)[..., None]
    t_hi = np.arcsinh((z + H) / rho)[..., None]
    t = 0.5 * (t_lo + t_hi) + 0.5 * (t_hi - t_lo) * x
    wt = 0.5 * (t_hi - t_lo) * w
    r = rho[..., None]
    R = r * np.cosh(t)
    zeta = r * np.sinh(t)
    zp = z[..., None] - zeta
    g, g1, g2 = _g_derivs(R, k)
    kz = k**2 * g + g2 * zeta**2 / R**2 + g1 * (1 / R - zeta**2 / R**3)
    kr = zeta * r * (g2 / R**2 - g1 / R**3)
    p = eta / (4 * np.pi * k)
    Ez, Er = [], []
    for cur in currents(zp, k):
        Ez.append(-1j * p * np.sum(cur * kz * R * wt, axis=-1))
        Er.append(-1j * p * np.sum(cur * kr * R * wt, axis=-1))
    return np.array(Ez), np.array(Er)


def pair_geometry(obs_c, obs_t, obs_a, src_c, src_t):
    """z, rho (regularised by the observer radius), t_o.t_n and (rho_vec.t_o)/rho per (row, source)."""
    v = obs_c[:, None, :] - src_c[None, :, :]
    z = np.einsum("ond,nd->on", v, src_t)
    rv = v - z[..., None] * src_t[None]
    rho = np.sqrt(np.sum(rv**2, axis=-1) + obs_a[:, None] ** 2)
    td = obs_t @ src_t.T
    rpf = np.einsum("ond,od->on", rv, obs_t) / rho
    return z, rho, td, rpf


def far_fill_reference(obs_c, obs_t, obs_a, src_c, src_t, src_hh, k, eta, w_entry, starts, n_t=400):
    """(contrib_const, contrib_sin, contrib_cos) by the brute-force field contracted with the CSR weights."""
    z, rho, td, rpf = pair_geometry(obs_c, obs_t, obs_a, src_c, src_t)
    Ez, Er = filament_fields(z, rho, src_hh[None, :], k, eta, n_t)
    phi = td * Ez + rpf * Er  # (3, rows, N)
    nnz, nq = w_entry.shape
    out = np.zeros((3, nnz, len(src_c)), complex)
    for m in range(len(starts) - 1):
        rows = slice(m * nq, (m + 1) * nq)
        for e in range(starts[m], starts[m + 1]):
            out[:, e] = np.einsum("q,xqn->xn", w_entry[e], phi[:, rows])
    return out


def ek_delta_reference_mp(z, rho, H, k, eta, a_s, dps=25):
    """The extended-kernel field correction of the three currents at (z, rho):
    the field of the kernel term (a_s^2/4) lap_perp g, lap_perp the Laplacian
    across the source axis. Off the source g solves (lap + k^2) g = 0, so
    lap_perp g = -(k^2 + d_zeta^2) g and the two field kernels are

        (k^2 + d_zeta^2) lap_perp g   = -(k^2 + d_zeta^2)^2 g
        d_rho d_zeta lap_perp g       = -d_rho d_zeta (k^2 + d_zeta^2) g,

    taken by mpmath's numerical derivatives of g itself and integrated
    adaptively over z'. Returns [(dEz, dErho)] for the currents 1, sin, cos - 1."""
    mp.mp.dps = dps
    z, rho, H, k = mp.mpf(z), mp.mpf(rho), mp.mpf(H), mp.mpf(k)
    p = mp.mpf(eta) / (4 * mp.pi * k)

    def g(zt, r):
        R = mp.sqrt(zt**2 + r**2)
        return mp.exp(-1j * k * R) / R

    def kernels(zp):
        zt = z - zp
        d0 = g(zt, rho)
        d2 = mp.diff(lambda u: g(u, rho), zt, 2)
        d4 = mp.diff(lambda u: g(u, rho), zt, 4)
        r11 = mp.diff(g, (zt, rho), (1, 1))
        r31 = mp.diff(g, (zt, rho), (3, 1))
        lz = -(k**4 * d0 + 2 * k**2 * d2 + d4)
        lr = -(k**2 * r11 + r31)
        return lz, lr

    cur = [lambda zp: 1, lambda zp: mp.sin(k * zp), lambda zp: mp.cos(k * zp) - 1]
    pts = [-H, H] if not (-H < z < H) else [-H, z, H]
    out = []
    for c in cur:
        dz = -1j * p * a_s**2 / 4 * mp.quad(lambda zp: c(zp) * kernels(zp)[0], pts)
        dr = -1j * p * a_s**2 / 4 * mp.quad(lambda zp: c(zp) * kernels(zp)[1], pts)
        out.append((complex(dz), complex(dr)))
    return out


def filament_fields_mp(z, rho, H, k, eta, dps=30):
    """mpmath twin of filament_fields for one (z, rho): adaptive quadrature in z',
    split at the foot of the perpendicular; k and eta may be complex."""
    mp.mp.dps = dps
    z, rho, H = mp.mpf(z), mp.mpf(rho), mp.mpf(H)
    k, eta = mp.mpmathify(k), mp.mpmathify(eta)
    p = eta / (4 * mp.pi * k)

    def parts(zp):
        zeta = z - zp
        R = mp.sqrt(zeta**2 + rho**2)
        e = mp.exp(-1j * k * R)
        g = e / R
        g1 = -e * (1 + 1j * k * R) / R**2
        g2 = e * (2 + 2j * k * R - (k * R) ** 2) / R**3
        kz = k**2 * g + g2 * zeta**2 / R**2 + g1 * (1 / R - zeta**2 / R**3)
        kr = zeta * rho * (g2 / R**2 - g1 / R**3)
        return kz, kr

    cur = [lambda zp: 1, lambda zp: mp.sin(k * zp), lambda zp: mp.cos(k * zp) - 1]
    pts = [-H, H] if not (-H < z < H) else [-H, z, H]
    Ez, Er = [], []
    for c in cur:
        Ez.append(complex(-1j * p * mp.quad(lambda zp: c(zp) * parts(zp)[0], pts)))
        Er.append(complex(-1j * p * mp.quad(lambda zp: c(zp) * parts(zp)[1], pts)))
    return np.array(Ez), np.array(Er)
