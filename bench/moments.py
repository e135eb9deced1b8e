"""Benchmark of the B-spline full-kernel and regular moment tensors.

Each case times the module entry and a vectorised NumPy formulation of the same
result (best of several repeats), at 1 thread and at all cores (each in a
subprocess with OMP_NUM_THREADS set, NumPy's BLAS pinned to the same count), and prints sizes,
times, the ratio and the module's nanoseconds per sub-pair (per sub-pair and
wavenumber for the swept forms) at one thread. The last line is the cost of one
4-wide vector sine + cosine per element (glibc libmvec), the floor the tile
kernels sit on.

A second table times the far tier on its own, on one thread in CPU time: the
plain entry on a two-node rule and the tiered entry on a geometry whose pairs
all take the two-node tier of the example's ladder, beside the multiply-add
floor of a pair on that rule (the products, sums and differences that one
pair's four sub-pairs take, counted by far_ops_per_pair, at the measured rate
of independent 4-wide operations, plus one 4-wide sine and cosine, also
measured; the root and quotient run on the divider beside them and are shown
apart) and the NumPy formulation. Last, the tiered entry on the
example's own geometry (100 half-wave dipoles x 20 segments, its ladder and
windows).

    .venv/bin/python bench/moments.py
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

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


def far_ops_per_pair(D):
    """4-wide operations of one pair on the 2 x 2 rule (one vector across its
    four sub-pairs): per sub-pair, the distance (3 differences, a product, 2
    fused multiply-adds, + a^2), the phase and G (3 products), the weight rows
    (wij, wij ui^p for p >= 1, (wij ui^p) uj^P for P >= 1) and the sums
    (a product and a sum per moment and part)."""
    nm = D + 1
    return 7 + 3 + (1 + D + nm * D) + 4 * nm * nm


def far_tier_child():
    import _accelerators as acc

    t2, w2 = rule(2)
    tiers = [rule(n) for n in FAR_LADDER_N_QP]
    ladder = (np.concatenate([t for t, _ in tiers]), np.concatenate([w for _, w in tiers]),
              np.array(FAR_LADDER_N_QP), np.array(FAR_LADDER_RATIO))
    n = 256
    li, ri = far_grid(n, 0.0)
    lj, rj = far_grid(n, 0.11)
    Li, Lj = np.linalg.norm(ri - li, axis=1), np.linalg.norm(rj - lj, axis=1)
    ratio = np.linalg.norm(0.5 * (li + ri)[:, None] - 0.5 * (lj + rj)[None], axis=-1) / np.maximum(Li[:, None], Lj)
    assert ratio.min() >= FAR_LADDER_RATIO[-1]
    k = 2.0 * np.pi
    reps = 20
    out = []
    for D in (1, 2, 3):
        plain = lambda: acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, k, D, t2, w2)
        tiered = lambda: acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, A2, k, D, *ladder)
        ref = lambda: np_full(li, ri, lj, rj, A2, k, D, t2, w2)
        row = {"D": D}
        for name, fn, calls in (("plain", plain, reps), ("tiered", tiered, reps), ("numpy", ref, 2)):
            fn()
            # best of nine: on a shared machine a burst of other work can cover a whole set
            row[name] = min(cpu_call(fn, calls) for _ in range(9)) / (n * n)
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


FLOOR_SRC = r"""
#include <immintrin.h>
#include <chrono>
#include <cstdio>
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
template <class F> double best_ns(F f, double n) {
    double best = 1e30;
    for (int rep = 0; rep < 25; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
        if (ns < best) best = ns;
    }
    return best;
}
int main() {
    const long IT = 1000000;
    volatile double seed = 1.0000001;
    double sink = 0;
    // products and sums rounded apart, 12 independent chains acc += x b
    double op = best_ns([&] {
        __m256d x = _mm256_set1_pd(seed), y = _mm256_set1_pd(1e-9), a[12], b[12];
        for (int c = 0; c < 12; ++c) { a[c] = _mm256_set1_pd(c); b[c] = _mm256_set1_pd(1.0 + 1e-3 * c); }
        for (long it = 0; it < IT; ++it) {
#pragma GCC unroll 12
            for (int c = 0; c < 12; ++c) a[c] = _mm256_add_pd(a[c], _mm256_mul_pd(x, b[c]));
            x = _mm256_add_pd(x, y);
        }
        double s[4]; __m256d t = a[0];
        for (int c = 1; c < 12; ++c) t = _mm256_add_pd(t, a[c]);
        _mm256_storeu_pd(s, t); sink += s[0];
    }, IT * 25.0);
    // one 4-wide root and quotient, as a sub-pair group needs them
    double root = best_ns([&] {
        __m256d x = _mm256_set1_pd(seed), s = _mm256_setzero_pd(), c4 = _mm256_set1_pd(0.0795),
                d = _mm256_set1_pd(1e-300);
        for (long it = 0; it < IT / 10; ++it) {
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c)
                s = _mm256_add_pd(s, _mm256_div_pd(c4, _mm256_sqrt_pd(_mm256_add_pd(x, _mm256_set1_pd(c))))); 
            x = _mm256_add_pd(x, d);
        }
        double o[4]; _mm256_storeu_pd(o, s); sink += o[0];
    }, IT / 10 * 4.0);
    // one 4-wide sine and cosine
    double sc = best_ns([&] {
        alignas(32) double x[64], s[64], c[64];
        for (int i = 0; i < 64; ++i) x[i] = -0.37 * i - 1.1 + seed;
        for (long it = 0; it < IT / 100; ++it) {
            for (int i = 0; i < 64; i += 4) {
                __m256d v = _mm256_load_pd(x + i);
                _mm256_store_pd(s + i, _ZGVdN4v_sin(v));
                _mm256_store_pd(c + i, _ZGVdN4v_cos(v));
            }
            x[it & 63] += 1e-9 * s[(it + 7) & 63];
        }
        sink += c[3];
    }, IT / 100 * 16.0);
    // the clock: a chain of dependent one-cycle integer additions
    double cycle = best_ns([&] {
        unsigned long x = 0, y = 3, n = IT * 10;
        for (unsigned long it = 0; it < n; it += 4)
            __asm__ volatile("add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0" : "+r"(x) : "r"(y));
        sink += static_cast<double>(x);
    }, IT * 10.0);
    std::printf("%.5f %.4f %.4f %.5f %g\n", op, root, sc, cycle, sink);
}
"""


def far_floor_parts():
    """(ns per independent 4-wide product or sum, ns per 4-wide root and
    quotient, ns per 4-wide sine and cosine, ns per clock cycle) on this CPU,
    or None."""
    with tempfile.TemporaryDirectory() as d:
        src, exe = os.path.join(d, "floor.cpp"), os.path.join(d, "floor")
        with open(src, "w") as f:
            f.write(FLOOR_SRC)
        try:
            subprocess.run(["g++", "-O3", "-mavx2", "-mfma", "-ffp-contract=off", src, "-o", exe, "-lmvec", "-lm"],
                           check=True, capture_output=True)
            return tuple(float(v) for v in subprocess.run([exe], capture_output=True, text=True,
                                                          check=True).stdout.split()[:4])
        except (OSError, subprocess.CalledProcessError):
            return None


def far_tier_report():
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--far-child"], env=thread_env(1),
                          capture_output=True, text=True, check=True)
    res = json.loads(proc.stdout)
    parts = far_floor_parts()
    print(f"\nFar tier (2 x 2 rule, 256 x 256 pairs all on it), one thread, CPU time; load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if parts is not None:
        op, root, sc, cycle = parts
        print(f"  measured: clock {1 / cycle:.2f} GHz, 4-wide product or sum {op:.3f} ns ({cycle / op:.1f} per cycle), "
              f"4-wide sine + cosine {sc:.2f} ns, 4-wide root + quotient {root:.2f} ns")
    print(f"  {'D':>2} {'entry':>7} {'ns/pair':>8} {'ns/sub-pair':>11} {'ops':>4} {'floor ns':>9} {'ratio':>6} "
          f"{'root+quot':>9} {'numpy ns/pair':>13} {'numpy/module':>12}")
    for row in res["far"]:
        D = row["D"]
        ops = far_ops_per_pair(D)
        for entry in ("plain", "tiered"):
            ns = row[entry]
            line = f"  {D:>2} {entry:>7} {ns:8.2f} {ns / 4:11.2f} {ops:4d}"
            if parts is not None:
                floor = ops * parts[0] + parts[2]
                line += f" {floor:9.2f} {ns / floor:6.2f} {parts[1]:9.2f}"
            else:
                line += f" {'':>9} {'':>6} {'':>9}"
            print(line + f" {row['numpy']:13.1f} {row['numpy'] / ns:12.1f}")
    if res["example"]:
        D, window, ns, share = res["example"][0]
        print(f"  floor = ops x (4-wide product or sum) + one 4-wide sine and cosine per pair; the root and quotient "
              f"(one 4-wide each per pair) use the divider beside them")
        print(f"\nTiered entry on the example's geometry (100 dipoles x 20 segments, its ladder; {100 * share:.1f}% "
              f"of pairs on the two-node tier), one thread, CPU time per pair of the whole fill")
        for D, window, ns, share in res["example"]:
            print(f"  D = {D}, windows of {window:4d}: {ns:6.2f} ns/pair")


SINCOS_SRC = r"""
#include <immintrin.h>
#include <chrono>
#include <cstdio>
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
int main() {
    alignas(32) double x[64], s[64], c[64];
    for (int i = 0; i < 64; ++i) x[i] = -0.37 * i - 1.1;
    double best = 1e30, sink = 0;
    for (int rep = 0; rep < 20; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        for (int it = 0; it < 20000; ++it) {
            for (int i = 0; i < 64; i += 4) {
                __m256d v = _mm256_load_pd(x + i);
                _mm256_store_pd(s + i, _ZGVdN4v_sin(v));
                _mm256_store_pd(c + i, _ZGVdN4v_cos(v));
            }
            x[it & 63] += 1e-9 * s[(it + 7) & 63];
        }
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / (20000.0 * 64);
        if (ns < best) best = ns;
        sink += c[3];
    }
    std::printf("%.3f %g\n", best, sink);
}
"""


def vector_sincos_ns():
    with tempfile.TemporaryDirectory() as d:
        src, exe = os.path.join(d, "sc.cpp"), os.path.join(d, "sc")
        with open(src, "w") as f:
            f.write(SINCOS_SRC)
        try:
            subprocess.run(["g++", "-O2", "-mavx2", "-mfma", src, "-o", exe, "-lmvec", "-lm"], check=True,
                           capture_output=True)
            return float(subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()[0])
        except (OSError, subprocess.CalledProcessError):
            return None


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
    sc = vector_sincos_ns()
    if sc is not None:
        print(f"one 4-wide vector sine + cosine (libmvec), per element: {sc:.2f} ns")
    far_tier_report()


if __name__ == "__main__":
    main()
