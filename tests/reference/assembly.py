"""Independent NumPy formulations of the B-spline Z assembly and of the
junction enrichment blocks, written from the Galerkin formulas:

    Z[m, n] = j w mu  sum_{a,b} wA(s_a, t_b)   sum_{p,q} c_m,a[p] c_n,b[q] J[p, q, s_a, t_b]
            + 1/(j w eps) sum_{a,b} wPhi(s_a, t_b) sum_{p,q} (p c_m,a[p]) (q c_n,b[q]) J[p-1, q-1, s_a, t_b]

vectorised over all basis pairs at once (one gather of J per wing pair)."""
import numpy as np

INV_4PI = 1.0 / (4.0 * np.pi)


def derivative_coeffs(polys):
    """Coefficients of d/du of each wing polynomial: power p-1 gets p c[p]."""
    D = polys.shape[-1] - 1
    return polys[..., 1:] * np.arange(1, D + 1)


def galerkin_sums(J, support_seg, polys, wA, wPhi=None, window=None):
    """zA and zPhi (n_basis, n_basis) for weight tables wA, wPhi indexed by
    global segments (wPhi None: unweighted charge term). window = (i0, i1, j0,
    j1) keeps only wing pairs inside it; J is then indexed globally."""
    nb, NM = support_seg.shape
    dpol = derivative_coeffs(polys)
    zA = np.zeros((nb, nb), complex)
    zPhi = np.zeros((nb, nb), complex)
    for a in range(NM):
        sm = support_seg[:, a]
        for b in range(NM):
            sn = support_seg[:, b]
            Jg = J[:, :, sm[:, None], sn[None, :]]           # (NM, NM, nb, nb)
            iA = np.einsum("mp,nq,pqmn->mn", polys[:, a, :], polys[:, b, :], Jg)
            iPhi = np.einsum("mp,nq,pqmn->mn", dpol[:, a, :], dpol[:, b, :], Jg[:-1, :-1])
            wa = wA[sm[:, None], sn[None, :]]
            wp = 1.0 if wPhi is None else wPhi[sm[:, None], sn[None, :]]
            keep = 1.0
            if window is not None:
                i0, i1, j0, j1 = window
                keep = (((sm >= i0) & (sm < i1))[:, None] & ((sn >= j0) & (sn < j1))[None, :]).astype(float)
            zA += keep * wa * iA
            zPhi += keep * wp * iPhi
    return zA, zPhi


def galerkin_Z(J, support_seg, polys, wA, omega, eps, mu, wPhi=None, window=None):
    zA, zPhi = galerkin_sums(J, support_seg, polys, wA, wPhi, window)
    return 1j * omega * mu * zA + zPhi / (1j * omega * eps)


def tangent_dots(t_row, t_col):
    return t_row @ t_col.T


# ---------------------------------------------------------------------------
# Enrichment blocks by direct Gauss quadrature.

def kernel(x, y, k, a2):
    """G between point sets x (n, 3) and y (m, 3): exp(-jkR)/(4 pi R)."""
    d = x[:, None, :] - y[None, :, :]
    R = np.sqrt(np.sum(d * d, axis=-1) + a2)
    return np.exp(-1j * k * R) / (4 * np.pi * R)


def enrichment_nodes(seg, origin, seg_l, seg_r, h, t, w, proj):
    """Points, value and arc-length derivative (from seg_l) of x log x - P(x)."""
    x = 1.0 - t if origin else t
    P = np.polynomial.polynomial.polyval(x, proj)
    dP = np.polynomial.polynomial.polyval(x, np.polynomial.polynomial.polyder(proj)) if len(proj) > 1 else 0 * x
    with np.errstate(divide="ignore", invalid="ignore"):
        logx = np.log(np.maximum(x, 1e-300))
    val = x * logx - P
    dval = (logx + 1.0 - dP) * (-1.0 if origin else 1.0) / h[seg]
    pts = (1 - t)[:, None] * seg_l[seg] + t[:, None] * seg_r[seg]
    return pts, val, dval, w * h[seg]


def wing_nodes(seg, coef, seg_l, seg_r, h, t, w):
    u = t * h[seg]
    P = np.polynomial.polynomial.polyval(u, coef)
    dP = np.polynomial.polynomial.polyval(u, np.polynomial.polynomial.polyder(coef)) if len(coef) > 1 else 0 * u
    pts = (1 - t)[:, None] * seg_l[seg] + t[:, None] * seg_r[seg]
    return pts, P, dP, w * h[seg]


def enrich_blocks(spec_seg, spec_origin, seg_l, seg_r, h, tangents, supp, polys, a2, k, omega, eps, mu, t, w, proj):
    ne, npoly = len(spec_seg), len(supp)
    jwmu, inv_jwe = 1j * omega * mu, 1.0 / (1j * omega * eps)
    E = [enrichment_nodes(spec_seg[e], spec_origin[e], seg_l, seg_r, h, t, w, proj) for e in range(ne)]

    def block(X, Y, sx, sy):
        px, vx, dx, wx = X
        py, vy, dy, wy = Y
        G = kernel(px, py, k, a2)
        IA = (wx * vx) @ G @ (wy * vy)
        IPhi = (wx * dx) @ G @ (wy * dy)
        return jwmu * (tangents[sx] @ tangents[sy]) * IA + inv_jwe * IPhi

    Z_ee = np.zeros((ne, ne), complex)
    for e in range(ne):
        for f in range(ne):
            Z_ee[e, f] = block(E[e], E[f], spec_seg[e], spec_seg[f])
    Z_pe = np.zeros((npoly, ne), complex)
    Z_ep = np.zeros((ne, npoly), complex)
    for m in range(npoly):
        for wi in range(supp.shape[1]):
            if np.all(polys[m, wi] == 0):
                continue
            W = wing_nodes(supp[m, wi], polys[m, wi], seg_l, seg_r, h, t, w)
            for e in range(ne):
                Z_pe[m, e] += block(W, E[e], supp[m, wi], spec_seg[e])
                Z_ep[e, m] += block(E[e], W, spec_seg[e], supp[m, wi])
    return Z_pe, Z_ep, Z_ee


def quadrature_moments(seg_l, seg_r, h, t, w, k, a2, D):
    """J[p, q, s, t] = int int u^p v^q G over every segment pair by the Gauss rule."""
    N = len(h)
    pts = (1 - t)[None, :, None] * seg_l[:, None, :] + t[None, :, None] * seg_r[:, None, :]   # (N, nq, 3)
    u = t[None, :] * h[:, None]                                                              # (N, nq)
    wt = w[None, :] * h[:, None]
    flat = pts.reshape(-1, 3)
    G = kernel(flat, flat, k, a2).reshape(N, len(t), N, len(t))
    J = np.empty((D + 1, D + 1, N, N), complex)
    for p in range(D + 1):
        for q in range(D + 1):
            J[p, q] = np.einsum("sa,tb,satb->st", wt * u ** p, wt * u ** q, G)
    return J


# ---------------------------------------------------------------------------
# One entry operation by operation, in Python floats (IEEE doubles, every
# product and sum rounded on its own): the order the Galerkin combine fixes.
# Complex weights multiply in plain arithmetic, so inputs must stay finite.

def exact_entry(J, supp, polys, m, n, weight, mix, window=None):
    """Z[m, n] of one basis pair. weight(s, t, u, v, iA, iPhi) -> (zA part, zPhi
    part) as complex pairs of floats; mix(zA, zPhi) -> (Re, Im). J is indexed
    window-relative when a window (i0, i1, j0, j1) is given."""
    D = supp.shape[1] - 1
    i0, i1, j0, j1 = window if window is not None else (0, 1 << 62, 0, 1 << 62)
    zA = [0.0, 0.0]
    zPhi = [0.0, 0.0]
    for a in range(D + 1):
        s = int(supp[m, a])
        if not i0 <= s < i1:
            continue
        for b in range(D + 1):
            t = int(supp[n, b])
            if not j0 <= t < j1:
                continue
            u, v = s - (i0 if window else 0), t - (j0 if window else 0)
            A = [0.0, 0.0]
            P = [0.0, 0.0]
            for p in range(D + 1):
                for q in range(D + 1):
                    prod = float(polys[m, a, p]) * float(polys[n, b, q])
                    j = J[p, q, u, v]
                    A[0] += prod * float(j.real)
                    A[1] += prod * float(j.imag)
                    if p >= 1 and q >= 1:
                        pq = prod * float(p * q)
                        jd = J[p - 1, q - 1, u, v]
                        P[0] += pq * float(jd.real)
                        P[1] += pq * float(jd.imag)
            wa, wp = weight(s, t, u, v, A, P)
            zA = [zA[0] + wa[0], zA[1] + wa[1]]
            zPhi = [zPhi[0] + wp[0], zPhi[1] + wp[1]]
    return mix(zA, zPhi)


def exact_tangent_dot(x, y):
    return (float(x[0]) * float(y[0]) + float(x[1]) * float(y[1])) + float(x[2]) * float(y[2])


def exact_cmul(w, x):
    """(wr + j wi)(xr + j xi) as (wr xr - wi xi, wr xi + wi xr)."""
    wr, wi = float(w.real) if isinstance(w, complex) else w[0], float(w.imag) if isinstance(w, complex) else w[1]
    return [wr * x[0] - wi * x[1], wr * x[1] + wi * x[0]]


def exact_mix(omega_mu, inv_omega_eps=None, c=None):
    """Z = j omega mu zA + zPhi/(j omega eps) (real eps) or + c zPhi (complex)."""
    if c is None:
        return lambda zA, zPhi: (-omega_mu * zA[1] + inv_omega_eps * zPhi[1],
                                 omega_mu * zA[0] - inv_omega_eps * zPhi[0])
    return lambda zA, zPhi: (-omega_mu * zA[1] + (c.real * zPhi[0] - c.imag * zPhi[1]),
                             omega_mu * zA[0] + (c.real * zPhi[1] + c.imag * zPhi[0]))
