"""Independent references for the Sommerfeld-ground entries.

The six integrals are recomputed with SciPy's complex Bessel and Hankel
functions (AMOS) and `quad_vec` on contours other than the module's: the Bessel
form runs 0 -> (0.5 k2 + j c) -> (X + j c) -> X -> +inf on the real axis, the
Hankel form comes up the negative imaginary axis from -j inf, crosses the real
axis between 0 and k2, passes over both branch points at height c and leaves
straight down at Re lam = X beyond Re k1. Both keep the branch-cut root
sqrt(j(lam + k)) sqrt(-j(lam - k)) off its cuts (vertical half-lines up from -k
and down from +k), so they are homotopic to the real-axis Sommerfeld integral.

The remainder projection is re-derived with plain NumPy: the 4x4 Lagrange
stencil as a Vandermonde solve (exact on cubic data), the source tangent's
horizontal/vertical split and the cylindrical frame of each pair.
"""
import numpy as np
from scipy import integrate, special


def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def ground_k1(eps_t, k2):
    k1 = k2 * np.sqrt(complex(eps_t))
    return complex(k1.real, -abs(k1.imag))


def _kernels(lam, k1, k2, h):
    g1, g2 = gamma_cut(lam, k1), gamma_cut(lam, k2)
    k1s, k2s = k1 * k1, k2 * k2
    d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
    d2 = 2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2)
    return g2, d1, d2, np.exp(-g2 * h)


def six_integrand(lam, rho, h, k1, k2, hankel):
    """The six integrands at lam (array), Bessel or half-Hankel form, written
    with Z0 = J0 or H0^(2)/2 and Z1 = J1 or H1^(2)/2 at x = lam rho."""
    lam = np.asarray(lam, complex)
    g2, d1, d2, e = _kernels(lam, k1, k2, h)
    x = lam * rho
    if hankel:
        # |H^(2)(x)| ~ e^{Im x}: below Im x = -700 it underflows, where AMOS gives NaN
        dead = x.imag < -700.0
        xs = np.where(dead, 1.0, x)
        z0 = np.where(dead, 0.0, special.hankel2(0, xs) / 2)
        z1 = np.where(dead, 0.0, special.hankel2(1, xs) / 2)
    else:
        z0, z1 = special.jv(0, x), special.jv(1, x)
    with np.errstate(invalid="ignore", divide="ignore"):
        z1x = np.where(x == 0, 0.5, z1 / np.where(x == 0, 1, x))
    c = e * d2
    return np.stack([lam ** 3 * c * (z1x - z0), lam * c * g2 ** 2 * z0, lam ** 2 * c * g2 * z1,
                     -lam ** 3 * c * z1x, lam * c * z0, lam * e * d1 * z0])


def six_integrals_quad(eps_t, k2, rho, h, hankel, epsabs=1e-14, epsrel=1e-12):
    """The six integrals by quad_vec on the contours above: one node (rho, h
    scalars, result (6,)) or many nodes of one form at once (arrays, result
    (6, n); the error control is then over the whole vector)."""
    k1 = ground_k1(eps_t, k2)
    c = 0.15 * k2
    X = 1.3 * max(k2, k1.real) + 2.0 * k2
    rho_a, h_a = np.broadcast_arrays(np.atleast_1d(np.asarray(rho, float)), np.atleast_1d(np.asarray(h, float)))

    def f(lam):
        return six_integrand(np.array([lam]), rho_a, h_a, k1, k2, hankel).ravel()

    def leg(z0, z1):
        val, _ = integrate.quad_vec(lambda t: f(z0 + (z1 - z0) * t) * (z1 - z0), 0.0, 1.0,
                                    epsabs=epsabs, epsrel=epsrel, limit=4000)
        return val

    def ray(z0, direction):
        val, _ = integrate.quad_vec(lambda t: f(z0 + direction * t) * direction, 0.0, np.inf,
                                    epsabs=epsabs, epsrel=epsrel, limit=4000)
        return val

    if hankel:
        a, b, d = -0.3j * k2, 0.5 * k2 + 1j * c, X + 1j * c
        total = -ray(a, -1j) + leg(a, b) + leg(b, d) + ray(d, -1j)   # up from -j inf, over, down again
    else:
        b, d = 0.5 * k2 + 1j * c, X + 1j * c
        total = leg(0.0, b) + leg(b, d) + leg(d, complex(X)) + ray(complex(X), 1.0)
    total = total.reshape(6, -1)
    return total[:, 0] if np.ndim(rho) == 0 and np.ndim(h) == 0 else total


# ---------------------------------------------------------------------------
# Remainder grids.

def lagrange_weights(u):
    """Weights of the nodes 0..3 at u from the Vandermonde system (exact for cubics)."""
    V = np.vander(np.arange(4.0), 4, increasing=True)          # V[i, p] = i^p
    return np.linalg.solve(V.T, u ** np.arange(4.0))


def lookup(tab, r0, dr, th0, dth, R1c, thc):
    """The four surfaces of one table at (R1c, thc) on the 4x4 stencil starting
    at floor(f) - 1 clamped into the table."""
    fr, ft = (R1c - r0) / dr, (thc - th0) / dth
    nr, nt = tab.shape[1], tab.shape[2]
    i0 = int(min(max(np.floor(fr) - 1, 0), nr - 4))
    j0 = int(min(max(np.floor(ft) - 1, 0), nt - 4))
    wr, wt = lagrange_weights(fr - i0), lagrange_weights(ft - j0)
    return np.einsum("i,sij,j->s", wr, tab[:, i0:i0 + 4, j0:j0 + 4], wt)


def region_of(R1c, thc, r_break, r_near, th_split, n_tables):
    zone = 0 if R1c <= r_break else (2 if (n_tables == 4 or R1c <= r_near) else 4)
    return zone + (1 if thc > th_split else 0)


def table_surfaces(grid):
    """Surface lookup of the grid's own tables (the stencil rule)."""
    r0, dr, th0, dth, tabs = grid[4:]
    return lambda g, R1c, thc: lookup(tabs[g], r0[g], dr[g], th0[g], dth[g], R1c, thc)


def proj_pair(grid, ground_z, k, o, to, s, ts, surfaces=None):
    """t_m . F . t_n of one above-ground pair, from the cylindrical frame.
    `surfaces(region, R1c, thc)` gives (IrhoV, IzV, IrhoH, IphiH); by default
    the stencil lookup of the grid's tables."""
    r1_max, r_break, th_split, r_near = grid[:4]
    surfaces = surfaces or table_surfaces(grid)
    d = np.asarray(o, float) - np.asarray(s, float)
    rho = np.hypot(d[0], d[1])
    hh = (o[2] - ground_z) + (s[2] - ground_z)
    R1 = np.hypot(rho, hh)
    thc = min(max(np.arctan2(hh, rho), 0.0), np.pi / 2)
    R1c = min(R1, r1_max)
    g = region_of(R1c, thc, r_break, r_near, th_split, len(grid[8]))
    IrhoV, IzV, IrhoH, IphiH = surfaces(g, R1c, thc)
    th_s = np.hypot(ts[0], ts[1])
    u = np.array([ts[0], ts[1]]) / th_s if th_s > 1e-12 else np.array([1.0, 0.0])
    e_r = d[:2] / rho if rho > 1e-12 * r1_max else u
    e_phi = np.array([-e_r[1], e_r[0]])
    # the source's horizontal direction in the pair's (e_r, e_phi) frame
    cphi, sphi = u @ e_r, -(u @ e_phi)
    G = np.exp(-1j * k * R1) / R1
    E_r = G * (IrhoV * ts[2] + IrhoH * cphi * th_s)
    E_phi = G * IphiH * sphi * th_s
    E_z = G * (IzV * ts[2] - IrhoV * cphi * th_s)
    E = np.array([E_r * e_r[0] + E_phi * e_phi[0], E_r * e_r[1] + E_phi * e_phi[1], E_z])
    return np.asarray(to, float) @ E


def proj_block(grid, ground_z, k, obs, t_obs, src, t_src, surfaces=None):
    return np.array([[proj_pair(grid, ground_z, k, o, to, s, ts, surfaces) for s, ts in zip(src, t_src)]
                     for o, to in zip(obs, t_obs)], dtype=complex)


def six_integrals_far(eps_t, k2, rho, h, epsrel=1e-12):
    """The six integrals at a node far from the source (rho >= 1 wavelength or
    so), on a half-Hankel path kept low where H^(2)(lam rho) grows: up the
    imaginary axis from -j inf to -0.3j k2, over k2 at height c = min(0.15 k2,
    1/rho) (so |H^(2)| grows by at most e along it) to 1.05 k2, straight down to
    Im lam = -Y with Y half the ground's |Im k1| (where |H^(2)| has fallen by
    e^{-Y rho}), along it to Re lam = X beyond Re k1, and straight down to -j inf.
    The oscillating legs are cut into pieces of a few periods each."""
    k1 = ground_k1(eps_t, k2)
    c = min(0.15 * k2, 1.0 / rho)
    Y = 0.5 * abs(k1.imag)
    X = 1.3 * max(k2, k1.real) + 2.0 * k2

    def f(lam):
        return six_integrand(np.array([lam]), rho, h, k1, k2, True).ravel()

    def leg(z0, z1):
        n = max(1, int(abs((z1 - z0).real) * rho / (2 * np.pi) / 4))
        tot = 0
        for i in range(n):
            za, zb = z0 + (z1 - z0) * i / n, z0 + (z1 - z0) * (i + 1) / n
            val, _ = integrate.quad_vec(lambda t: f(za + (zb - za) * t) * (zb - za), 0.0, 1.0, epsabs=1e-300,
                                        epsrel=epsrel, limit=2000)
            tot = tot + val
        return tot

    def ray(z0, direction):
        # |H^(2)| falls as e^{-t rho} down either ray: e^{-80} of its start ends it
        return leg(z0, z0 + direction * (80.0 / rho))

    a, b, b2 = -0.3j * k2, 0.5 * k2 + 1j * c, 1.05 * k2 + 1j * c
    b3, d = 1.05 * k2 - 1j * Y, X - 1j * Y
    total = -ray(a, -1j) + leg(a, b) + leg(b, b2) + leg(b2, b3)
    if Y * rho < 80.0:  # beyond, the rest lies below e^{-80} of the start
        total = total + leg(b3, d) + ray(d, -1j)
    return total
