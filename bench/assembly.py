"""Benchmark of the B-spline Z assembly entries against vectorised NumPy
formulations of the same results, at 1 thread and at all cores.

    .venv/bin/python bench/assembly.py            # both thread counts
    .venv/bin/python bench/assembly.py --worker   # one run at the inherited OMP_NUM_THREADS

One line per case: sizes, module time, NumPy time (best of several repeats)
and the ratio NumPy / module."""
import os
import subprocess
import sys
import time

import numpy as np

from _timing import best_of, blas_threads, settle

OMEGA, EPS, MU = 2.1e9, 8.854e-12, 1.2566e-6




def spline_problem(nb, D, rng, n_k=None):
    """nb bases of degree D on a straight run of nb + D segments, D+1 wings each."""
    NM = D + 1
    N = nb + D
    supp = (np.arange(nb)[:, None] + np.arange(NM)[None, :]).astype(np.int64)
    polys = rng.standard_normal((nb, NM, NM))
    shape = (NM, NM, N, N) if n_k is None else (n_k, NM, NM, N, N)
    J = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    T = rng.standard_normal((N, 3))
    T /= np.linalg.norm(T, axis=1)[:, None]
    return supp, polys, J, T


# ---------------------------------------------------------------------------
# NumPy formulations, vectorised over the basis pairs (one gather of J per
# wing pair, then the coefficient contraction).

def np_sums(J, supp, polys, wA, rows=None, cols=None, window=None):
    """zA, zPhi over bases rows x cols; J indexed (.., p, q, s, t) with any
    leading axes; window (i0, i1, j0, j1) with J window-relative."""
    rows = np.arange(len(supp)) if rows is None else rows
    cols = np.arange(len(supp)) if cols is None else cols
    NM = supp.shape[1]
    dpol = polys[..., 1:] * np.arange(1, NM)
    lead = J.shape[:-4]
    zA = np.zeros(lead + (len(rows), len(cols)), complex)
    zPhi = np.zeros_like(zA)
    i0, i1, j0, j1 = window if window is not None else (0, J.shape[-2], 0, J.shape[-1])
    for a in range(NM):
        sm = supp[rows, a]
        rin = (sm >= i0) & (sm < i1)
        u = np.where(rin, sm - i0, 0)
        for b in range(NM):
            sn = supp[cols, b]
            cin = (sn >= j0) & (sn < j1)
            v = np.where(cin, sn - j0, 0)
            keep = rin[:, None] & cin[None, :]
            Jg = J[..., u[:, None], v[None, :]]
            iA = np.einsum("mp,nq,...pqmn->...mn", polys[rows, a], polys[cols, b], Jg)
            iPhi = np.einsum("mp,nq,...pqmn->...mn", dpol[rows, a], dpol[cols, b], Jg[..., :-1, :-1, :, :])
            w = wA(sm, sn) * keep
            zA += w * iA
            zPhi += keep * iPhi
    return zA, zPhi


def np_oneshot(J, supp, polys, td):
    zA, zPhi = np_sums(J, supp, polys, lambda s, t: td[s[:, None], t[None, :]])
    return 1j * OMEGA * MU * zA + zPhi / (1j * OMEGA * EPS)


# ---------------------------------------------------------------------------

def case_oneshot(acc, D, nb, threads):
    rng = np.random.default_rng(1)
    supp, polys, J, T = spline_problem(nb, D, rng)
    td = T @ T.T
    tm = best_of(lambda: acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS, MU, D), 5)
    with blas_threads(threads):
        tr = best_of(lambda: np_oneshot(J, supp, polys, td), 2)
    Z = acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS, MU, D)
    assert np.allclose(Z, np_oneshot(J, supp, polys, td), rtol=1e-10, atol=1e-10 * np.abs(Z).max())
    report(f"assemble_Z_bspline          D={D} n_basis={nb} N={J.shape[-1]}", threads, tm, tr, nb * nb)


def window_plan(supp, N, nwin):
    cuts = np.linspace(0, N, nwin + 1).astype(int)
    plan = []
    for i0, i1 in zip(cuts[:-1], cuts[1:]):
        rows = np.nonzero(np.any((supp >= i0) & (supp < i1), axis=1))[0]
        for j0, j1 in zip(cuts[:-1], cuts[1:]):
            cols = np.nonzero(np.any((supp >= j0) & (supp < j1), axis=1))[0]
            plan.append((i0, i1, j0, j1, rows.astype(np.int64), cols.astype(np.int64)))
    return plan


def case_windowed(acc, D, nb, nwin, threads):
    rng = np.random.default_rng(2)
    supp, polys, J, T = spline_problem(nb, D, rng)
    N = J.shape[-1]
    plan = window_plan(supp, N, nwin)
    chunks = [np.ascontiguousarray(J[:, :, i0:i1, j0:j1]) for i0, i1, j0, j1, _, _ in plan]

    def module():
        Z = np.zeros((nb, nb), complex)
        for Jc, (i0, i1, j0, j1, rows, cols) in zip(chunks, plan):
            acc.assemble_Z_bspline_windowed(Jc, supp, polys, T, rows, cols, i0, i1, j0, j1, OMEGA, EPS, MU, Z)
        return Z

    def numpy():
        Z = np.zeros((nb, nb), complex)
        for Jc, (i0, i1, j0, j1, rows, cols) in zip(chunks, plan):
            zA, zPhi = np_sums(Jc, supp, polys, lambda s, t: T[s] @ T[t].T, rows, cols, (i0, i1, j0, j1))
            Z[np.ix_(rows, cols)] += 1j * OMEGA * MU * zA + zPhi / (1j * OMEGA * EPS)
        return Z

    tm = best_of(module, 5)
    with blas_threads(threads):
        tr = best_of(numpy, 2)
    Zm = module()
    assert np.allclose(Zm, numpy(), rtol=1e-10, atol=1e-10 * np.abs(Zm).max())
    report(f"assemble_Z_bspline_windowed D={D} n_basis={nb} N={N} {nwin}x{nwin} windows", threads, tm, tr, nb * nb)


def case_swept(acc, D, nb, n_k, threads):
    rng = np.random.default_rng(3)
    supp, polys, J, T = spline_problem(nb, D, rng, n_k=n_k)
    omegas = np.linspace(1e9, 3e9, n_k)
    td = T @ T.T

    def numpy():
        zA, zPhi = np_sums(J, supp, polys, lambda s, t: td[s[:, None], t[None, :]])
        w = omegas[:, None, None]
        return 1j * w * MU * zA + zPhi / (1j * w * EPS)

    run = lambda: acc.assemble_Z_bspline_swept(J, supp, polys, T, T, omegas, EPS, MU, D)  # noqa: E731
    tm = best_of(run, 5)
    with blas_threads(threads):
        tr = best_of(numpy, 2)
    Z = run()
    assert np.allclose(Z, numpy(), rtol=1e-10, atol=1e-10 * np.abs(Z).max())
    report(f"assemble_Z_bspline_swept    D={D} n_basis={nb} n_k={n_k}", threads, tm, tr, n_k * nb * nb)


def np_enrich(spec_seg, spec_origin, seg_l, seg_r, h, T, supp, polys, a2, k, t, w, proj):
    """All node pairs at once: one kernel matrix between every polynomial-wing
    node and every enrichment node, then the weighted contractions."""
    P = np.polynomial.polynomial
    ne, nq = len(spec_seg), len(t)
    npoly, nw, dp1 = polys.shape
    jwmu, inv_jwe = 1j * OMEGA * MU, 1.0 / (1j * OMEGA * EPS)

    x = np.where(spec_origin[:, None] != 0, 1.0 - t[None, :], t[None, :])            # (ne, nq)
    lg = np.log(np.maximum(x, 1e-300))
    dproj = P.polyder(proj) if dp1 > 1 else np.zeros(1)
    val = x * lg - P.polyval(x, proj)
    sgn = np.where(spec_origin != 0, -1.0, 1.0)[:, None]
    dval = (lg + 1.0 - P.polyval(x, dproj)) * sgn / h[spec_seg][:, None]
    we = w[None, :] * h[spec_seg][:, None]
    pe_pts = (1 - t)[None, :, None] * seg_l[spec_seg][:, None] + t[None, :, None] * seg_r[spec_seg][:, None]

    s = supp.reshape(-1)
    c = polys.reshape(-1, dp1)
    u = t[None, :] * h[s][:, None]                                                      # (np nw, nq)
    pv = np.einsum("ap,apq->aq", c, u[:, None, :] ** np.arange(dp1)[None, :, None])
    dc = c[:, 1:] * np.arange(1, dp1)
    pd = np.einsum("ap,apq->aq", dc, u[:, None, :] ** np.arange(dp1 - 1)[None, :, None])
    wm = w[None, :] * h[s][:, None]
    pm_pts = (1 - t)[None, :, None] * seg_l[s][:, None] + t[None, :, None] * seg_r[s][:, None]

    def G(x, y):
        d = x[:, None, :] - y[None, :, :]
        R = np.sqrt(np.einsum("ijk,ijk->ij", d, d) + a2)
        return np.exp(-1j * k * R) / (4 * np.pi * R)

    Gpe = G(pm_pts.reshape(-1, 3), pe_pts.reshape(-1, 3)).reshape(npoly * nw, nq, ne, nq)
    IA = np.einsum("aq,aqer,er->ae", wm * pv, Gpe, we * val, optimize=True)
    IPhi = np.einsum("aq,aqer,er->ae", wm * pd, Gpe, we * dval, optimize=True)
    td = T[s] @ T[spec_seg].T
    Zpe = (jwmu * td * IA + inv_jwe * IPhi).reshape(npoly, nw, ne).sum(axis=1)
    Gee = G(pe_pts.reshape(-1, 3), pe_pts.reshape(-1, 3)).reshape(ne, nq, ne, nq)
    IAe = np.einsum("eq,eqfr,fr->ef", we * val, Gee, we * val, optimize=True)
    IPe = np.einsum("eq,eqfr,fr->ef", we * dval, Gee, we * dval, optimize=True)
    Zee = jwmu * (T[spec_seg] @ T[spec_seg].T) * IAe + inv_jwe * IPe
    return Zpe, Zpe.T, Zee


def case_enrich(acc, npoly, ne, nq, threads):
    rng = np.random.default_rng(4)
    D = 3
    supp, polys, _, _ = spline_problem(npoly, D, rng, n_k=0)
    N = npoly + D
    # a meandering wire of N segments
    steps = rng.standard_normal((N, 3)) * 0.02 + np.array([0.05, 0.0, 0.0])
    pts = np.vstack([np.zeros(3), np.cumsum(steps, axis=0)])
    seg_l, seg_r = pts[:-1].copy(), pts[1:].copy()
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    T = (seg_r - seg_l) / h[:, None]
    spec_seg = rng.choice(N, ne, replace=False).astype(np.int64)
    spec_origin = rng.integers(0, 2, ne).astype(np.int64)
    x, wq = np.polynomial.legendre.leggauss(nq)
    t, w = 0.5 * (x + 1), 0.5 * wq
    proj = rng.standard_normal(D + 1) * 0.2
    args = (spec_seg, spec_origin, seg_l, seg_r, h, T, supp, polys, 1e-6, 40.0)
    run = lambda: acc.assemble_Z_enrich(*args, OMEGA, EPS, MU, t, w, proj)  # noqa: E731
    ref = lambda: np_enrich(*args, t, w, proj)  # noqa: E731
    tm = best_of(run, 5)
    with blas_threads(threads):
        tr = best_of(ref, 3)
    for a, b in zip(run(), ref()):
        assert np.allclose(a, b, rtol=1e-9, atol=1e-9 * np.abs(b).max())
    report(f"assemble_Z_enrich           n_poly={npoly} n_wings={D + 1} n_enrich={ne} n_qp={nq}", threads, tm, tr, 2 * npoly * ne + ne * ne)


def report(label, threads, tm, tr, entries):
    settle()
    print(f"{label:<68} threads={threads:<2} module {tm * 1e3:9.2f} ms  numpy {tr * 1e3:9.2f} ms  "
          f"ratio {tr / tm:7.1f}x  module {tm / entries * 1e9:7.2f} ns/entry", flush=True)


def worker():
    import _accelerators as acc
    threads = int(os.environ.get("OMP_NUM_THREADS", "0") or 0) or os.cpu_count()
    case_oneshot(acc, 3, 600, threads)
    case_oneshot(acc, 1, 600, threads)
    case_windowed(acc, 3, 600, 4, threads)
    case_swept(acc, 3, 200, 16, threads)
    case_enrich(acc, 300, 12, 8, threads)


def main():
    for threads in (1, os.cpu_count()):
        # NumPy's BLAS is pinned to the line's thread count (threadpoolctl) while
        # the NumPy side is timed, and given time to park before the module is.
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--worker"], env=env, check=True)


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
