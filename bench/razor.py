"""Razor-blade moment fill and T1 assembly against their NumPy formulations.

Cases (each at 1 thread and at all cores, a subprocess per thread count):
  fill   2000 observers x 2000 segments x 8 nodes: real k, complex k, and real k
         with every pair eligible for the extended kernel;
  T1     2000 rows x 8 path points x 2000 basis functions (M0, M1 of 16000 x 2001):
         plain, weighted with the Fresnel window, weighted with the constant window.

The NumPy side is the array path of tests/reference/razor.py: closed-form statics
on (n_obs, n_seg) arrays and the remainder over an (n_obs, n_seg, n_qp) distance
table (in chunks of observers), and for T1 the gathered (n_obs, n_basis) wing
moments contracted by einsum (in chunks of rows), the windows as an
(n_obs, n_seg) plane per chunk.

Per-unit costs: the fill in ns per (pair, node) with its transcendentals (real k:
two sines per node on 4-wide lanes, one log1p and two square roots per pair;
complex k: sine, cosine, expm1, exp and a second sine per node on 4-wide lanes), T1 in ns per (cell, path point) beside the read
floor: the bytes of M0 and M1 it must stream once, at the read bandwidth this
machine gave a NumPy reduction in the same run.

    .venv/bin/python bench/razor.py

The machine is shared by several sessions while this runs: all-core lines are
noisy; ratios are best read on the 1-thread lines.
"""
import json
import math
import os
import sys

import numpy as np

from _timing import best_of, thread_counts, worker_records

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

K0 = 2 * math.pi / 1.3


def segments(n_seg, seed=0):
    """A random polyline of n_seg segments, 2-8 cm each, radii 0.5-3 mm."""
    rng = np.random.default_rng(seed)
    t = rng.standard_normal((n_seg, 3))
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    h = rng.uniform(0.02, 0.08, n_seg)
    p0 = np.cumsum(np.vstack([np.zeros(3), (t * h[:, None])[:-1]]), axis=0)
    return dict(seg_p0=p0, seg_t=t, seg_h=h, a=rng.uniform(5e-4, 3e-3, n_seg))


def fill_case(n_obs, n_seg, n_qp, ek):
    segs = segments(n_seg)
    rng = np.random.default_rng(1)
    obs = segs["seg_p0"][rng.integers(0, n_seg, n_obs)] + rng.normal(0, 0.05, (n_obs, 3))
    x, w = np.polynomial.legendre.leggauss(n_qp)
    grp = (dict(group_i=np.zeros(n_obs, np.int64), group_j=np.zeros(n_seg, np.int64), a_ek=np.full(n_seg, 2e-3))
           if ek else dict(group_i=np.zeros(0, np.int64), group_j=np.zeros(0, np.int64), a_ek=np.zeros(0)))
    return dict(obs=obs, **segs, xg=x, wg=w, need_m1=True, **grp)


def numpy_fill(case, k, chunk=64):
    from reference.razor import moments_numpy
    n_obs, n_seg = len(case["obs"]), len(case["seg_h"])
    M0 = np.empty((n_obs, n_seg), complex)
    M1 = np.empty((n_obs, n_seg), complex)
    gi = case["group_i"]
    for i in range(0, n_obs, chunk):
        sl = slice(i, i + chunk)
        M0[sl], M1[sl] = moments_numpy(case["obs"][sl], case["seg_p0"], case["seg_t"], case["seg_h"], case["a"],
                                       case["xg"], case["wg"], k, gi[sl] if len(gi) else None,
                                       case["group_j"] if len(gi) else None, case["a_ek"])
    return M0, M1


def t1_case(n_rows, n_path, n_basis, seed=0):
    rng = np.random.default_rng(seed)
    n_obs, n_seg = n_rows * n_path, n_basis + 1
    M0 = np.empty((n_obs, n_seg), complex)
    M0.real = rng.standard_normal((n_obs, n_seg))
    M0.imag = rng.standard_normal((n_obs, n_seg))
    M1 = np.empty_like(M0)
    M1.real = rng.standard_normal((n_obs, n_seg))
    M1.imag = rng.standard_normal((n_obs, n_seg))
    s_a = np.arange(n_basis)
    s_b = s_a + 1
    h = rng.uniform(0.02, 0.08, n_seg)
    t = rng.standard_normal((n_seg, 3))
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    tout = rng.standard_normal((n_obs, 3))
    tout /= np.linalg.norm(tout, axis=1, keepdims=True)
    common = dict(M0=M0, M1=M1, s_a=s_a, s_b=s_b, h_a=h[s_a], h_b=h[s_b], fall_a=np.zeros(n_basis, bool),
                  fall_b=np.ones(n_basis, bool), wts=rng.uniform(0.1, 1.0, n_obs), n_path=n_path)
    plain = dict(common, t_out=tout, td_a=np.ascontiguousarray(t[s_a].T), td_b=np.ascontiguousarray(t[s_b].T))
    weighted = dict(common, sig_a=np.ones(n_basis), sig_b=-np.ones(n_basis),
                    obs_c=rng.uniform(-1, 1, (n_obs, 3)) + [0, 0, 1.5], obs_t=tout,
                    src_c=rng.uniform(-1, 1, (n_seg, 3)) + [0, 0, 1.5], src_t=t, eps_t=12.0 - 4.5j, ground_z=0.2,
                    coefficient=0.6 - 0.3j)
    return plain, weighted


def chunked_rows(fn, case, n_rows, n_path, rows_per_chunk=100):
    """Runs a row-local NumPy formulation chunk by chunk over the rows."""
    out = []
    per_obs = ("M0", "M1", "wts", "t_out", "obs_c", "obs_t")
    for r in range(0, n_rows, rows_per_chunk):
        sl = slice(r * n_path, min(n_rows, r + rows_per_chunk) * n_path)
        out.append(fn(**{k: (v[sl] if k in per_obs else v) for k, v in case.items()}))
    return np.vstack(out)


def read_bandwidth():
    """Bytes per second a NumPy reduction streams from a 512 MB array."""
    a = np.ones(1 << 26)
    t = best_of(lambda: np.add.reduce(a), 3)
    return a.nbytes / t


FILL_CASES = [("fill real", False, False), ("fill cplx", True, False), ("fill real EK", False, True)]
T1_CASES = ["T1 plain", "T1 Fresnel", "T1 constant"]


def worker():
    import _accelerators as acc
    from reference.razor import t1_numpy, t1_weighted_numpy
    out = []
    n_obs = n_seg = 2000
    n_qp = 8
    for name, cplx, ek in FILL_CASES:
        case = fill_case(n_obs, n_seg, n_qp, ek)
        k = K0 * 3 - 0.8j if cplx else K0 * 3
        entry = acc.razor_seg_moments_cplx if cplx else acc.razor_seg_moments
        mod = lambda: entry(**case, k=k)  # noqa: E731
        ref = lambda: numpy_fill(case, k)  # noqa: E731
        M0, M1 = mod()
        R0, R1 = ref()
        err = max(np.max(np.abs(M0 - R0)) / np.max(np.abs(R0)), np.max(np.abs(M1 - R1)) / np.max(np.abs(R1)))
        t_m = best_of(mod, 3)
        t_r = best_of(ref, 2)
        out.append(dict(name=name, size=f"{n_obs}x{n_seg}x{n_qp}", units=n_obs * n_seg * n_qp, t_mod=t_m,
                        t_ref=t_r, err=float(err), floor=None))
        del M0, M1, R0, R1
    bw = read_bandwidth()
    n_rows, n_path, n_basis = 2000, 8, 2000
    plain, weighted = t1_case(n_rows, n_path, n_basis)
    read_floor = 2 * plain["M0"].nbytes / bw
    for name in T1_CASES:
        if name == "T1 plain":
            mod = lambda: acc.razor_assemble_t1(**plain)  # noqa: E731
            ref = lambda: chunked_rows(t1_numpy, plain, n_rows, n_path)  # noqa: E731
        else:
            wc = dict(weighted, window_kind=0 if name == "T1 Fresnel" else 1)
            mod = lambda: acc.razor_assemble_t1_weighted(**wc)  # noqa: E731
            ref = lambda: chunked_rows(t1_weighted_numpy, wc, n_rows, n_path)  # noqa: E731
        T = mod()
        R = ref()
        err = np.max(np.abs(T - R)) / np.max(np.abs(R))
        t_m = best_of(mod, 3)
        t_r = best_of(ref, 1)
        out.append(dict(name=name, size=f"{n_rows}x{n_path}x{n_basis}", units=n_rows * n_path * n_basis, t_mod=t_m,
                        t_ref=t_r, err=float(err), floor=read_floor))
    print(json.dumps(out))


def main():
    print(f"{'case':>13} {'size':>14} {'thr':>3} {'module[s]':>9} {'numpy[s]':>9} {'ratio':>6} "
          f"{'ns/unit':>8} {'floor ns/unit':>13} {'rel.err':>8}")
    for t in thread_counts():
        for r in worker_records(__file__, t):
            ns = r["t_mod"] / r["units"] * 1e9 * t
            floor = f"{r['floor'] / r['units'] * 1e9:13.3f}" if r["floor"] else f"{'sines':>13}"
            print(f"{r['name']:>13} {r['size']:>14} {t:>3} {r['t_mod']:9.4f} {r['t_ref']:9.3f} "
                  f"{r['t_ref'] / r['t_mod']:6.1f} {ns:8.2f} {floor} {r['err']:8.1e}", flush=True)
    print("units: fill = (observer, segment, node), T1 = (row, path point, basis function); ns/unit = module "
          "thread-seconds per unit; floor (T1) = one pass over M0 and M1 at the machine's measured read "
          "bandwidth, per unit; the fill is bound by its transcendentals, square roots and divisions (real k: "
          "2 four-wide sines, 1 four-wide square root and 2 four-wide divisions per 4 nodes; complex k: four-wide "
          "sin, cos, expm1, exp and sin per 4 nodes; per pair one scalar log1p) and by the first touch of its "
          "fresh outputs.")


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
