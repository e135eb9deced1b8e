"""Benchmark of the B-spline full-kernel and regular moment tensors.

Each case times the module entry and a vectorised NumPy formulation of the same
result (best of several repeats), at 1 thread and at all cores (each in a
subprocess with OMP_NUM_THREADS set, NumPy's BLAS pinned to the same count), and prints sizes,
times, the ratio and the module's nanoseconds per sub-pair (per sub-pair and
wavenumber for the swept forms) at one thread. The last line is the cost of one
4-wide vector sine + cosine per element (glibc libmvec), the floor the tile
kernels sit on.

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

from _timing import best_of, blas_threads, settle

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


if __name__ == "__main__":
    main()
