"""Benchmark of the B-spline full-kernel and regular moment tensors.

Each case times the module entry and a vectorised NumPy formulation of the same
result (best of several repeats), at 1 thread and at all cores (each in a
subprocess with OMP_NUM_THREADS set, NumPy's BLAS pinned to the same count), and prints sizes,
times, the ratio and the module's nanoseconds per sub-pair (per sub-pair and
wavenumber for the swept forms) at one thread. The last line is the cost of one
4-wide vector sine + cosine per element (glibc libmvec), the floor the tile
kernels sit on.

A second table times the far tier on its own, on one thread in CPU time, at
windows of 250, 256, 260 and 512 segments (256 x 256 makes every plane of J a
multiple of 4 KiB; 512 puts J above glibc's 32 MiB mapping threshold at D >= 2):
the plain entry on a two-node rule and the tiered entry on a geometry whose
pairs all take the two-node tier of the example's ladder, beside the floor of a
pair and the NumPy formulation. The floor is the largest of three bounds, each
measured in the same run: the arithmetic (the products, sums and differences
that one pair's four sub-pairs take, counted by far_ops_per_pair, at the
measured rate of independent 4-wide operations in the pair's own mix) plus one
4-wide sine and cosine plus the kernel time of first touching a new J; the
stores of the pair's moments to J at the measured store rate into an array of
J's size; and the root and quotient on the divider. Last, the tiered entry on
the example's own geometry (100 half-wave dipoles x 20 segments, its ladder
and windows).

    .venv/bin/python bench/moments.py
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

from _floors import Floors
from _timing import best_of, blas_threads, settle, thread_env

INV_4PI = 1.0 / (4.0 * np.pi)
A2 = 1e-6


def rule(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def segments(n, seed):
    rng = np.random.default_rng(seed)
    l = rng.uniform(-3.0, 3.0, size=(n, 3))
    r = l + 0.1 * rng.normal(size=(n, 3))
    return l, r




# ----------------------------------------------------------------------------
# NumPy formulations


def np_points(l, r, t, w):
    L = np.linalg.norm(r - l, axis=1)
    x = (l[:, None, :] + t[None, :, None] * (r - l)[:, None, :]).reshape(-1, 3)
    return L, x


def np_powers(L, t, w, nm):
    return (L[:, None] * w)[None] * (L[:, None] * t)[None] ** np.arange(nm)[:, None, None]  # (nm, N, n)


def np_distances(xi, xj, a2):
    d2 = (xi * xi).sum(1)[:, None] + (xj * xj).sum(1)[None, :] - 2.0 * xi @ xj.T
    return np.sqrt(np.maximum(d2, 0.0) + a2)


def np_contract(G, wu_i, wu_j):
    """J[p, P, i, j] = sum_{q, r} wu_i[p, i, q] G[i q, j r] wu_j[P, j, r] by two batched matmuls."""
    nm, Ni, n = wu_i.shape
    Nj = wu_j.shape[1]
    G4 = G.reshape(Ni, n, Nj * n)
    T = np.matmul(wu_i.transpose(1, 0, 2).astype(G.dtype), G4)  # (Ni, nm, Nj n)
    T = T.reshape(Ni * nm, Nj, n).transpose(1, 0, 2)  # (Nj, Ni nm, n)
    J = np.matmul(T, wu_j.transpose(1, 2, 0).astype(G.dtype))  # (Nj, Ni nm, nm)
    return J.reshape(Nj, Ni, nm, nm).transpose(2, 3, 1, 0)


def np_full(li, ri, lj, rj, a2, k, max_d, t, w, a_ek=None):
    Li, xi = np_points(li, ri, t, w)
    Lj, xj = np_points(lj, rj, t, w)
    R = np_distances(xi, xj, a2)
    G = np.exp(-1j * k * R) * (INV_4PI / R)
    if a_ek is not None:
        T1 = a_ek**4 / (4 * R**4)
        T2 = a_ek**2 / (2 * R**2)
        kR = k * R
        G *= 1.0 + T1 * (3.0 - kR**2 + 3j * kR) - T2 * (1.0 + 1j * kR)
    return np_contract(G, np_powers(Li, t, w, max_d + 1), np_powers(Lj, t, w, max_d + 1))


def np_full_swept(li, ri, lj, rj, a2, ks, max_d, t, w):
    Li, xi = np_points(li, ri, t, w)
    Lj, xj = np_points(lj, rj, t, w)
    R = np_distances(xi, xj, a2)
    s = INV_4PI / R
    wi, wj = np_powers(Li, t, w, max_d + 1), np_powers(Lj, t, w, max_d + 1)
    return np.stack([np_contract(np.exp(-1j * k * R) * s, wi, wj) for k in ks])


def np_reg(R, wu, ks):
    s = INV_4PI / R
    return np.stack([np_contract(np.expm1(-1j * k * R) * s, wu, wu) for k in ks])


# ----------------------------------------------------------------------------
# Cases: (name, sub-pair evaluations per call, module call, NumPy call)


def cases():
    import _accelerators as acc

    t8, w8 = rule(8)
    li, ri = segments(300, 1)
    lj, rj = segments(300, 2)
    sub = 300 * 300 * 64
    g300 = np.zeros(300, np.int64)
    t4, w4 = rule(4)
    tt, tw = np.r_[t8, t4], np.r_[w8, w4]
    ladder = (tt, tw, np.array([8, 4]), np.array([0.0, 1e9]))  # every pair on tier 0 (8 nodes)
    li2, ri2 = segments(200, 3)
    lj2, rj2 = segments(200, 4)
    ks16 = np.linspace(0.5, 8.0, 16)
    # same edge: 400 segments of one straight wire
    s = np.linspace(0.0, 4.0, 401)
    el = np.c_[s[:-1], 0 * s[:-1], 0 * s[:-1]]
    er = np.c_[s[1:], 0 * s[1:], 0 * s[1:]]
    Le, xe = np_points(el, er, t8, w8)
    Re = np_distances(xe, xe, A2)
    wue = np.ascontiguousarray(np_powers(Le, t8, w8, 4))
    ks8 = np.linspace(0.5, 8.0, 8)
    return [
        ("full           Ni=Nj=300 n_qp=8 max_d=3", sub,
         lambda: acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 2.0, 3, t8, w8),
         lambda: np_full(li, ri, lj, rj, A2, 2.0, 3, t8, w8)),
        ("full_cplx      Ni=Nj=300 n_qp=8 max_d=3", sub,
         lambda: acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, A2, 2.0 - 0.3j, 3, t8, w8),
         lambda: np_full(li, ri, lj, rj, A2, 2.0 - 0.3j, 3, t8, w8)),
        ("full_tiered    Ni=Nj=300 n_qp=8 max_d=3", sub,
         lambda: acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, A2, 2.0, 3, *ladder),
         lambda: np_full(li, ri, lj, rj, A2, 2.0, 3, t8, w8)),
        ("full_ek        Ni=Nj=300 n_qp=8 max_d=3 all eligible", sub,
         lambda: acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, A2, 2.0, 3, t8, w8, g300, g300, 0.01),
         lambda: np_full(li, ri, lj, rj, A2, 2.0, 3, t8, w8, a_ek=0.01)),
        ("full_swept     Ni=Nj=200 n_qp=8 max_d=3 n_k=16", 200 * 200 * 64 * 16,
         lambda: acc.seg_seg_full_moments_bspline_swept(li2, ri2, lj2, rj2, A2, ks16, 3, t8, w8),
         lambda: np_full_swept(li2, ri2, lj2, rj2, A2, ks16, 3, t8, w8)),
        ("reg_swept      N=400 n_qp=8 n_d=4 n_k=8", 400 * 400 * 64 * 8,
         lambda: acc.seg_seg_reg_moments_bspline_swept(Re, wue, ks8),
         lambda: np_reg(Re, wue, ks8)),
    ]


def run_child():
    """Times every case in this process (thread counts come from the environment)."""
    out = []
    threads = int(os.environ["OMP_NUM_THREADS"])
    for name, n_sub, mod, ref in cases():
        mod()
        tm = best_of(mod, 5)
        with blas_threads(threads):
            tr = best_of(ref, 3)
        settle()
        out.append((name, n_sub, tm, tr))
    print(json.dumps(out))


# ----------------------------------------------------------------------------
# The far tier on its own: one thread, CPU time.

FAR_LADDER_N_QP = (8, 4, 2)          # the example's ladder
FAR_LADDER_RATIO = (0.0, 3.0, 10.0)


def far_grid(n, offset):
    """n short segments on a grid 0.25 apart, length 0.01: every pair of two
    such sets lies at least 25 lengths apart, on the two-node tier."""
    side = int(np.ceil(n ** (1 / 3)))
    idx = np.arange(n)
    c = 0.25 * np.stack([idx % side, (idx // side) % side, idx // side**2], axis=1) + offset
    d = np.stack([np.cos(0.7 * idx), np.sin(0.7 * idx), 0.3 * np.ones(n)], axis=1)
    d *= 0.005 / np.linalg.norm(d, axis=1)[:, None]
    return c - d, c + d


def far_ops(D):
    """(multiplications, additions) of one pair on the 2 x 2 rule, as 4-wide
    operations (one vector across its four sub-pairs, or one lane per pair:
    the same count). Per sub-pair: the distance (3 differences, a product, 2
    fused multiply-adds, + a^2), the phase and G (3 products), the weights
    (wij, wij ui^p for p >= 1, (wij ui^p) uj^P for P >= 1) and the sums (two
    products and two sums per moment), the fused multiply-adds counted with
    the products (they take the same ports); the root and quotient run on the
    divider and the sine and cosine are counted apart."""
    nm = D + 1
    return 7 + D + 2 * nm * nm + nm * D, 4 + 2 * nm * nm


FAR_WINDOWS = (250, 256, 260, 512)      # 256 x 256: planes a multiple of 4 KiB; 512: J above 32 MiB at D >= 2
MMAP_THRESHOLD = 32 << 20               # glibc maps larger arrays afresh (the upper limit of its threshold)


def far_j_bytes(n, D):
    return (D + 1) ** 2 * n * n * 16


def far_floor(floors, n, D, first_touch):
    """(floor, arithmetic with sine and cosine, stores, root and quotient), ns
    per pair on an n x n window. The arithmetic and the sine and cosine share
    the vector ports, and so does first_touch: the kernel time the same
    calls spent faulting in and zeroing the pages of their new J (none while
    glibc recycles memory for it, below its 32 MiB mapping threshold). The
    stores of the moments to J (bytes at the measured rate of stores into an
    array of J's size) and the divider run beside them, so the floor is the
    largest of the three."""
    mul, add = far_ops(D)
    arith = (mul + add) / floors.rate(mul, add) + floors.sincos_ns
    stores = (D + 1) ** 2 * 16 / floors.store_rate(far_j_bytes(n, D))
    divider = floors.root_quotient_ns
    return max(arith + first_touch, stores, divider), arith, stores, divider


def far_tier_child():
    import _accelerators as acc

    t2, w2 = rule(2)
    tiers = [rule(n) for n in FAR_LADDER_N_QP]
    ladder = (np.concatenate([t for t, _ in tiers]), np.concatenate([w for _, w in tiers]),
              np.array(FAR_LADDER_N_QP), np.array(FAR_LADDER_RATIO))
    k = 2.0 * np.pi
    out = []
    for n in FAR_WINDOWS:
        li, ri = far_grid(n, 0.0)
        lj, rj = far_grid(n, 0.11)
        Li, Lj = np.linalg.norm(ri - li, axis=1), np.linalg.norm(rj - lj, axis=1)
        ratio = np.linalg.norm(0.5 * (li + ri)[:, None] - 0.5 * (lj + rj)[None], axis=-1) / np.maximum(Li[:, None],
                                                                                                       Lj)
        assert ratio.min() >= FAR_LADDER_RATIO[-1]
        reps = max(2, round(20 * (256 / n) ** 2))
        for D in (1, 2, 3):
            plain = lambda: acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, k, D, t2, w2)
            tiered = lambda: acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, A2, k, D, *ladder)
            ref = lambda: np_full(li, ri, lj, rj, A2, k, D, t2, w2)
            row = {"n": n, "D": D}
            cases = [("plain", plain, reps)]
            if n == 256:
                cases += [("tiered", tiered, reps), ("numpy", ref, 2)]
            for name, fn, calls in cases:
                fn()
                # best of nine: on a shared machine a burst of other work can cover a whole set
                cpu, sys_ = min(cpu_and_sys(fn, calls) for _ in range(9))
                row[name] = cpu / (n * n)
                if name == "plain":
                    row["first_touch"] = sys_ / (n * n)
            out.append(row)
    example = []
    try:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
        import wire_antennas as ex
    except ImportError:
        ex = None
    if ex is not None:
        seg_l, seg_r, _ = ex.segment_tables(ex.dipole_array())
        lad = ex.pair_ladder()
        N = len(seg_l)
        c = 0.5 * (seg_l + seg_r)
        L = np.linalg.norm(seg_r - seg_l, axis=1)
        rat = np.linalg.norm(c[:, None] - c[None], axis=-1) / np.maximum(L[:, None], L[None])
        share = float(np.mean(rat >= ex.LADDER_RATIO[-1]))
        for D in (1, 3):
            for window in (ex.WINDOW, ex.WINDOW // 2):
                cuts = list(range(0, N, window)) + [N]
                wins = list(zip(cuts[:-1], cuts[1:]))

                def fill():
                    for i0, i1 in wins:
                        for j0, j1 in wins:
                            acc.seg_seg_full_moments_bspline_tiered(seg_l[i0:i1], seg_r[i0:i1], seg_l[j0:j1],
                                                                    seg_r[j0:j1], ex.RADIUS**2, k, D, *lad)

                fill()
                example.append((D, window, min(cpu_call(fill, 1) for _ in range(3)) / (N * N), share))
    print(json.dumps({"far": out, "example": example}))


def cpu_call(fn, calls):
    t0 = time.process_time()
    for _ in range(calls):
        fn()
    return (time.process_time() - t0) / calls * 1e9


def cpu_and_sys(fn, calls):
    """CPU ns per call (user and system) and the system part of it."""
    import resource
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(calls):
        fn()
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    user, sys_ = r1.ru_utime - r0.ru_utime, r1.ru_stime - r0.ru_stime
    return (user + sys_) / calls * 1e9, sys_ / calls * 1e9


def far_tier_report():
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--far-child"], env=thread_env(1),
                          capture_output=True, text=True, check=True)
    res = json.loads(proc.stdout)
    floors = Floors(mixes=[far_ops(D) for D in (1, 2, 3)],
                    store_bytes=[far_j_bytes(n, D) for n in FAR_WINDOWS for D in (1, 2, 3)])
    touch = {(row["n"], row["D"]): row["first_touch"] for row in res["far"]}
    print(f"\nFar tier (2 x 2 rule, n x n pairs all on it), one thread, CPU time; load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if floors.ok:
        mul, add = floors.one_kind()
        print(f"  measured: independent 4-wide products {mul:.2f} per ns, sums {add:.2f} per ns; a pair's mix "
              + ", ".join(f"D={D} ({'{}:{}'.format(*far_ops(D))}) {floors.rate(*far_ops(D)):.2f} per ns"
                          for D in (1, 2, 3))
              + f"; 4-wide sine + cosine {floors.sincos_ns:.2f} ns, root + quotient {floors.root_quotient_ns:.2f} ns")
        print("  stores into an array of J's size written before, GB/s: " + ", ".join(
            f"n={n} D={D} ({far_j_bytes(n, D) / 2**20:.1f} MiB) {floors.store_rate(far_j_bytes(n, D)):.1f}"
            for n in FAR_WINDOWS for D in (1, 2, 3)))
    print(f"  {'n':>4} {'D':>2} {'entry':>7} {'ns/pair':>8} {'floor':>6} {'ratio':>6} {'arith+sc':>8} {'stores':>7} "
          f"{'div':>5} {'touch':>6} {'numpy ns/pair':>13} {'numpy/module':>12}")
    for row in res["far"]:
        n, D = row["n"], row["D"]
        for entry in ("plain", "tiered"):
            if entry not in row:
                continue
            ns = row[entry]
            line = f"  {n:>4} {D:>2} {entry:>7} {ns:8.2f}"
            if floors.ok:
                fl, arith, stores, div = far_floor(floors, n, D, touch[n, D])
                line += f" {fl:6.2f} {ns / fl:6.2f} {arith:8.2f} {stores:7.2f} {div:5.2f} {touch[n, D]:6.2f}"
            else:
                line += f" {'':>6} {'':>6} {'':>8} {'':>7} {'':>5} {touch[n, D]:6.2f}"
            if "numpy" in row:
                line += f" {row['numpy']:13.1f} {row['numpy'] / ns:12.1f}"
            print(line)
    print("  floor = the largest of: the arithmetic at the measured rate of its mix, one 4-wide sine and cosine "
          "and the first touch of a new J (the system time of the same calls: page faults of a J above glibc's "
          f"{MMAP_THRESHOLD >> 20} MiB mapping threshold), all on the one CPU; the stores of (D+1)^2 moments to J at "
          "the measured store rate into an array of J's size; one 4-wide root and quotient (the divider)")
    if res["example"]:
        D, window, ns, share = res["example"][0]
        print(f"\nTiered entry on the example's geometry (100 dipoles x 20 segments, its ladder; {100 * share:.1f}% "
              f"of pairs on the two-node tier), one thread, CPU time per pair of the whole fill")
        for D, window, ns, share in res["example"]:
            print(f"  D = {D}, windows of {window:4d}: {ns:6.2f} ns/pair")


def main():
    if "--child" in sys.argv:
        run_child()
        return
    if "--far-child" in sys.argv:
        far_tier_child()
        return
    if "--far" in sys.argv:
        far_tier_report()
        return
    cores = os.cpu_count() or 1
    results = {}
    for threads in (1, cores):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], env=env, capture_output=True,
                              text=True, check=True)
        results[threads] = json.loads(proc.stdout)
    print(f"{'case':52s} {'thr':>3s} {'module s':>10s} {'numpy s':>10s} {'ratio':>7s} {'ns/sub-pair':>12s}")
    for threads, rows in results.items():
        for name, n_sub, tm, tr in rows:
            print(f"{name:52s} {threads:3d} {tm:10.4f} {tr:10.4f} {tr / tm:7.1f} {tm * 1e9 * threads / n_sub:12.2f}")
    one = {r[0]: r[2] for r in results[1]}
    many = {r[0]: r[2] for r in results[cores]}
    print(f"scaling 1 -> {cores} threads: " + ", ".join(f"{n.split()[0]} {one[n] / many[n]:.1f}x" for n in one))
    floors = Floors()
    if floors.ok:
        print(f"one 4-wide vector sine + cosine (libmvec), per element: {floors.sincos_ns / 4:.2f} ns")
    far_tier_report()


if __name__ == "__main__":
    main()
