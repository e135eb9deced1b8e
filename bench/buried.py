"""Buried and transmitted grounds: the below/below and transmitted six-integral
batches against a fixed-grid NumPy quadrature of the same integrands, the
below-ground and transmitted remainder projections against their NumPy
interpolation, and the field-Galerkin accumulation against its einsum. Each case
at 1 thread and at all cores (a subprocess per thread count).

The fixed grid is what a vectorised NumPy code would do instead of the adaptive
engine: one trapezoid path through the upper half-plane and a real-axis tail,
the same lambda nodes for every node, enough of them for about 1e-9 on the
deepest node. Its cost is (nodes x lambda points) integrand evaluations; the
engine's is adaptive per node.

The machine is shared with other work while these numbers are taken: take the
1-thread ratios as the comparison, the all-core lines as an indication.

    .venv/bin/python bench/buried.py
"""
import math
import os
import sys

import numpy as np

from _timing import best_of, run_worker, thread_counts, worker_threads

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

K_P = 2 * math.pi
K_M = K_P * np.sqrt(10 - 3j)
GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(10)
RUN = dict(rtol_fine=1e-9, depth=12, detour=0.5, gx=GX, gw=GW, selfconv=False, rtol_coarse=1e-6, depth_coarse=8,
           detour_coarse=0.5, gxc=GXC, gwc=GWC, max_panels=400)


def report(name, threads, tm, tr, units, unit_name, floor=""):
    print(f"{name:<58} thr={threads:<2} module {tm * 1e3:9.2f} ms  numpy {tr * 1e3:10.2f} ms  "
          f"ratio {tr / tm:7.1f}x  {tm / units * 1e9:9.1f} ns/{unit_name}  {floor}", flush=True)


# ---------------------------------------------------------------------------
# Six-integral batches


def fixed_grid(h_min, rho_max, n_gl=16):
    """Lambda nodes and weights of one path for all nodes: a trapezoid at height
    0.25 kmax to 1.6 kmax, then the real axis to 1.6 kmax + 36/h_min in panels of
    at most a quarter J0 period and 1/h_min."""
    from reference.buried import gauss
    kmax = max(K_P, abs(K_M))
    x, w = gauss(n_gl)
    H = 0.25 * kmax
    pts = [0.0, 0.3 * kmax + 1j * H, 1.6 * kmax + 1j * H, 1.6 * kmax]
    lam, wt = [], []
    for z0, z1 in zip(pts[:-1], pts[1:]):
        for t0, t1 in zip(np.linspace(0, 1, 5)[:-1], np.linspace(0, 1, 5)[1:]):
            a, b = z0 + (z1 - z0) * t0, z0 + (z1 - z0) * t1
            lam.append((a + b) / 2 + (b - a) / 2 * x)
            wt.append(w * (b - a) / 2)
    end = 1.6 * kmax + 36.0 / h_min
    step = min(1.0 / h_min, np.pi / (2 * rho_max), 0.5 * kmax)
    edges = np.linspace(1.6 * kmax, end, int(np.ceil((end - 1.6 * kmax) / step)) + 1)
    for a, b in zip(edges[:-1], edges[1:]):
        lam.append((a + b) / 2 + (b - a) / 2 * x + 0j)
        wt.append(w * (b - a) / 2 + 0j)
    return np.concatenate(lam), np.concatenate(wt)


def numpy_batch(integrand, lam, wt, nodes, block=64):
    out = np.empty((len(nodes[0]), 6), complex)
    for s in range(0, len(nodes[0]), block):
        args = [a[s:s + block, None] for a in nodes]
        out[s:s + block] = np.einsum("l,nlc->nc", wt, integrand(lam[None, :], *args))
    return out


def below_nodes(n, rng):
    return rng.uniform(0.0, 1.5, n), rng.uniform(0.1, 0.8, n)


def case_below(acc, n, threads):
    from reference.buried import below_integrand
    rng = np.random.default_rng(1)
    rho, h = below_nodes(n, rng)
    lam, wt = fixed_grid(h.min(), max(rho.max(), 0.1))

    def integrand(l, r, hh):
        return below_integrand(l, r, hh, K_P, K_M)

    reps = 3 if n <= 1024 else 1
    tm = best_of(lambda: acc.below_six_integrals_batch(k_p=K_P, k_m=K_M, rho=rho, h=h, **RUN), reps)
    m = min(n, 256)
    tr = best_of(lambda: numpy_batch(integrand, lam, wt, (rho[:m], h[:m])), 1) * n / m
    v = acc.below_six_integrals_batch(k_p=K_P, k_m=K_M, rho=rho[:8], h=h[:8], **RUN)[0]
    r = numpy_batch(integrand, lam, wt, (rho[:8], h[:8]))
    err = np.max(np.abs(v - r)) / np.max(np.abs(r))
    report(f"below_six_integrals_batch n={n}", threads, tm, tr, n, "node",
           f"(numpy grid {len(lam)} lam/node, max rel diff {err:.1e})")


def case_transmitted(acc, n, threads):
    from reference.buried import transmitted_integrand
    rng = np.random.default_rng(2)
    rho, d = below_nodes(n, rng)
    z = rng.uniform(0.0, 0.6, n)
    zp = -d
    lam, wt = fixed_grid((np.abs(z) + np.abs(zp)).min(), max(rho.max(), 0.1))

    def integrand(l, r, zz, zzp):
        return transmitted_integrand(l, r, zz, zzp, K_P, K_M)

    reps = 3 if n <= 1024 else 1
    tm = best_of(lambda: acc.transmitted_six_integrals_batch(k_p=K_P, k_m=K_M, rho=rho, z=z, zp=zp, swap=False,
                                                             **RUN), reps)
    m = min(n, 256)
    tr = best_of(lambda: numpy_batch(integrand, lam, wt, (rho[:m], z[:m], zp[:m])), 1) * n / m
    v = acc.transmitted_six_integrals_batch(k_p=K_P, k_m=K_M, rho=rho[:8], z=z[:8], zp=zp[:8], swap=False, **RUN)[0]
    r = numpy_batch(integrand, lam, wt, (rho[:8], z[:8], zp[:8]))
    err = np.max(np.abs(v - r)) / np.max(np.abs(r))
    report(f"transmitted_six_integrals_batch n={n}", threads, tm, tr, n, "node",
           f"(numpy grid {len(lam)} lam/node, max rel diff {err:.1e})")


# ---------------------------------------------------------------------------
# Projections


def case_below_proj(acc, M, S, threads):
    from reference.buried import below_proj
    rng = np.random.default_rng(3)
    tabs = [rng.standard_normal((4, 24, 20)) + 1j * rng.standard_normal((4, 24, 20)) for _ in range(12)]
    grid = dict(th_min=0.02, th_band_lo_hi=0.3, th_band_hi=0.7, r1_max=6.0, r_break=0.8, th_split=1.1, r_near=2.5,
                reg_r0=np.repeat([-0.1, 0.7, 2.4], 4), reg_dr=np.repeat([0.05, 0.1, 0.2], 4),
                reg_th0=np.tile([0.0, 0.25, 0.65, 1.05], 3), reg_dth=np.full(12, 0.05), reg_vals=tabs)

    def pts(n):
        return (np.column_stack([rng.uniform(-2, 2, n), rng.uniform(-2, 2, n), -rng.uniform(0, 1.5, n)]),
                rng.standard_normal((n, 3)))

    obs, to = pts(M)
    src, ts = pts(S)
    call = dict(obs=obs, t_obs=to, src=src, t_src=ts, ground_z=0.0, k_p=K_P, k_m=K_M, **grid)
    tm = best_of(lambda: acc.remainder_field_proj_batch_below(**call), 3)
    blk = 100

    def numpy():
        return [below_proj(obs[s:s + blk], to[s:s + blk], src, ts, 0.0, K_P, K_M, **grid)[0]
                for s in range(0, M, blk)]

    tr = best_of(numpy, 1)
    assert np.allclose(acc.remainder_field_proj_batch_below(**call)[0][:blk], numpy()[0], rtol=1e-10, atol=1e-10)
    report(f"remainder_field_proj_batch_below M={M} S={S}", threads, tm, tr, M * S, "pair",
           "(floor: 16 B written, 4x16 table reads, 1 cexp, 1 atan2 per pair)")


def case_trans_proj(acc, A, B, threads):
    from reference.buried import trans_proj
    rng = np.random.default_rng(4)
    G = rng.standard_normal((8, 5, 30, 16)) + 1j * rng.standard_normal((8, 5, 30, 16))
    above = np.column_stack([rng.uniform(-2, 2, A), rng.uniform(-2, 2, A), rng.uniform(0.01, 1.5, A)])
    below = np.column_stack([rng.uniform(-2, 2, B), rng.uniform(-2, 2, B), -rng.uniform(0.02, 1.5, B)])
    ta, tb = rng.standard_normal((A, 3)), rng.standard_normal((B, 3))
    grid = dict(lnr0=-4.0, dlnr=0.2, th0=-0.05, dth=0.11, lnz0=-4.0, dlnz=0.6, r_max=4.0)
    call = dict(above=above, t_above=ta, below=below, t_below=tb, ground_z=0.0, k_p=K_P, k_m=K_M, transposed=False,
                grid_vals=G, **grid)
    tm = best_of(lambda: acc.transmitted_field_proj_batch(**call), 3)
    blk = 100

    def numpy():
        return [trans_proj(above[s:s + blk], ta[s:s + blk], below, tb, 0.0, K_P, K_M, False, grid_vals=G, **grid)[0]
                for s in range(0, A, blk)]

    tr = best_of(numpy, 1)
    assert np.allclose(acc.transmitted_field_proj_batch(**call)[0][:blk], numpy()[0], rtol=1e-10, atol=1e-10)
    report(f"transmitted_field_proj_batch A={A} B={B} n_zp=8", threads, tm, tr, A * B, "pair",
           "(floor: 16 B written, 4x4x4x5 table reads, 1 cexp, 2 log per pair)")


# ---------------------------------------------------------------------------
# Field-Galerkin accumulation


def fg_einsum(proj, W_obs, W_src, supp_seg, polys, pos_o, pos_s, i0, Q):
    """Jc by einsum, the row wings contracted into it, the column wings gathered."""
    supp = supp_seg
    P, nc, q = W_obs.shape
    ns = W_src.shape[1]
    nb, A = supp.shape
    Jc = np.einsum("pci,cidr,Pdr->pPcd", W_obs, proj.reshape(nc, q, ns, q), W_src, optimize=True)
    js = pos_s[supp]                                   # (nb, A)
    for a in range(A):
        ic = pos_o[supp[:, a]] - i0
        rows = np.nonzero((ic >= 0) & (ic < nc))[0]
        if len(rows) == 0:
            continue
        X = np.einsum("mp,pPmj->mPj", polys[rows, a], Jc[:, :, ic[rows], :])      # (r, P, ns)
        for b in range(A):
            live = js[:, b] >= 0
            Y = np.einsum("mPn,nP->mn", X[:, :, js[live, b]], polys[live, b])
            Q[np.ix_(rows, np.nonzero(live)[0])] += Y


def case_field_galerkin(acc, nb, nc, threads):
    rng = np.random.default_rng(5)
    P, A, q = 4, 4, 8
    n_seg = nb + A - 1
    ns = n_seg
    kw = dict(proj=rng.standard_normal((nc * q, ns * q)) + 1j * rng.standard_normal((nc * q, ns * q)),
              W_obs=rng.standard_normal((P, nc, q)), W_src=rng.standard_normal((P, ns, q)),
              supp_seg=np.arange(nb)[:, None] + np.arange(A), polys=rng.standard_normal((nb, A, P)),
              pos_o=np.arange(n_seg), pos_s=np.arange(n_seg), i0=nb // 2)
    Q = np.zeros((nb, nb), complex)
    tf = best_of(lambda: acc.assemble_field_galerkin(**kw, Q=Q), 3)
    tl = best_of(lambda: acc.assemble_field_galerkin(**kw, Q=Q, fused=False), 3)
    Qr = np.zeros((nb, nb), complex)
    tr = best_of(lambda: fg_einsum(**kw, Q=Qr), 1)
    Q1, Q2 = np.zeros((nb, nb), complex), np.zeros((nb, nb), complex)
    acc.assemble_field_galerkin(**kw, Q=Q1)
    fg_einsum(**kw, Q=Q2)
    assert np.allclose(Q1, Q2, rtol=1e-9, atol=1e-9 * np.abs(Q2).max())
    work = (nc + A - 1) * nb   # (row wing, column) terms
    floor = f"(floor: read proj {kw['proj'].nbytes / 1e6:.0f} MB)"
    report(f"assemble_field_galerkin fused nb={nb} n_chunk={nc} q={q}", threads, tf, tr, work, "term", floor)
    report(f"assemble_field_galerkin literal nb={nb} n_chunk={nc} q={q}", threads, tl, tr, work, "term", floor)


def worker():
    import _accelerators as acc
    threads = worker_threads()
    for n in (64, 1024, 8192):
        case_below(acc, n, threads)
    for n in (64, 1024, 8192):
        case_transmitted(acc, n, threads)
    case_below_proj(acc, 2000, 2000, threads)
    case_trans_proj(acc, 2000, 2000, threads)
    case_field_galerkin(acc, 2000, 64, threads)


def main():
    for threads in thread_counts():
        # NumPy's side is elementwise and einsum: its BLAS pinned to the line's count.
        run_worker(__file__, threads)


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
