"""Three-term sinusoidal field tensors against a vectorised NumPy formulation of the
same closed forms, and against nec2c's matrix FILL for the same segments.

Geometry: arrays of half-wave dipoles, 20 segments each (radius 1 mm, wavelength
1 m), spaced 0.6 m: N = 500, 1000, 2000, 4000 segments, every segment an observer
(M = N) and a source, n_qp = 8. Module and NumPy at 1 thread and at all cores (one
subprocess per thread count, BLAS pinned to it). nec2c (single-threaded; exact
integration at all distances, KH 0 0 0 0 1000.) fills NEC-2's own matrix for the
same deck: the same N^2 (observer, source segment) field evaluations of the three
terms, plus NEC's basis combination. nec2c also factors the matrix after the fill,
which is why the 4000-segment deck is not run (minutes of LU).

The cost floor of a pair is its transcendental functions and roots: n_qp + 2
sine/cosine pairs (two end phases, n_qp node half-phases), one log1p (the static
integral), n_qp + 3 square roots (rho, r1, r2 and one per node) and n_qp + 5
divisions (the node reciprocals, 1/r1, 1/r2, rpf, p/rho and the static
integral's quotient; one or two more when an end lies behind the observer's
foot). Each is timed on a cache-resident block in a subprocess, as the kernel
evaluates it: the sines and cosines on the module's 4-wide vector functions
(through the test hooks when built, else NumPy's), the roots and quotients on
NumPy's 4-wide AVX2 loops and log1p on the C library's scalar function, on
arguments of distant pairs (NumPy's AVX-512 loops are switched off there). A
second table gives the kernel's one-thread CPU time per pair, and per pair and
quadrature node, at N = 2000 for the rules the three-term example uses (4 nodes
for far pairs, 16 near) and 8, beside that floor: by blocks of rows whose
results stay in cache, as the example fills, and as one call.

    .venv/bin/python bench/sinusoidal.py
"""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from _timing import best_of, cpu_seconds, thread_counts, worker_records

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
K, ETA, RADIUS, N_QP = 2 * math.pi, 376.73, 1e-3, 8
SIZES = [500, 1000, 2000, 4000]
NEC_MAX_N = 2000


def dipole_array(n_seg_total):
    """Vertical half-wave dipoles of 20 segments on a square-ish grid."""
    n_dip = n_seg_total // 20
    cols = int(math.ceil(math.sqrt(n_dip)))
    wires = [(0.6 * (i % cols), 0.6 * (i // cols)) for i in range(n_dip)]
    z = np.linspace(-0.24, 0.24, 21)
    c, t, h = [], [], []
    for x, y in wires:
        mid = 0.5 * (z[:-1] + z[1:])
        c.append(np.column_stack([np.full(20, x), np.full(20, y), mid]))
        t.append(np.tile([0.0, 0.0, 1.0], (20, 1)))
        h.append(np.diff(z))
    return wires, np.vstack(c), np.vstack(t), np.concatenate(h)


def numpy_field_tensor(oc, ot, sc, st, seg_h, a, k, eta, gl_t, gl_w, rows=200):
    """The closed forms of the constant, sine and cosine currents (end-value form,
    static 1/R integral exact, remainder on half-phases), vectorised over blocks of
    observer rows."""
    M, N = len(oc), len(sc)
    out = [np.empty((M, N), complex) for _ in range(3)]
    H = 0.5 * seg_h
    skh, ckh = np.sin(k * H), np.cos(k * H)
    p = eta / (4 * math.pi * k)
    for r0 in range(0, M, rows):
        r1 = min(M, r0 + rows)
        v = oc[r0:r1, None, :] - sc[None, :, :]
        z = np.einsum("mnk,nk->mn", v, st)
        rv = v - z[..., None] * st[None]
        rho2 = np.einsum("mnk,mnk->mn", rv, rv) + a * a
        rho = np.sqrt(rho2)
        td = ot[r0:r1] @ st.T
        rpf = np.einsum("mnk,mk->mn", rv, ot[r0:r1]) / rho
        d1, d2 = z + H, z - H
        r1d, r2d = np.sqrt(d1 * d1 + rho2), np.sqrt(d2 * d2 + rho2)
        G1, G2 = np.exp(-1j * k * r1d) / r1d, np.exp(-1j * k * r2d) / r2d
        P1, P2 = (1 + 1j * k * r1d) / r1d**2, (1 + 1j * k * r2d) / r2d**2
        T1, T2 = P1 * G1, P2 * G2
        # Static integral: asinh difference, on the side of the foot that does not cancel.
        static = np.where(z >= 0, np.arcsinh(d1 / rho) - np.arcsinh(d2 / rho),
                          np.arcsinh(-d2 / rho) - np.arcsinh(-d1 / rho))
        rq = np.sqrt((z[..., None] - H[None, :, None] * gl_t) ** 2 + rho2[..., None])
        half = -0.5 * k * rq
        s, c = np.sin(half), np.cos(half)
        rem = ((-2 * s * s + 2j * s * c) / rq) @ gl_w
        I0 = static + H * rem
        ez_c = -1j * p * (k * k * I0 + d2 * T2 - d1 * T1)
        er_c = -1j * p * rho * (T2 - T1)
        Q1, Q2 = 1 - d1 * d1 * P1, 1 - d2 * d2 * P2
        s1, s2 = -skh, skh
        er_s = -1j * (p / rho) * ((s2 * Q2 + k * d2 * ckh) * G2 - (s1 * Q1 + k * d1 * ckh) * G1)
        ez_s = 1j * p * ((k * ckh - s2 * d2 * P2) * G2 - (k * ckh - s1 * d1 * P1) * G1)
        er_o = -1j * (p / rho) * ((ckh * Q2 - k * d2 * s2) * G2 - (ckh * Q1 - k * d1 * s1) * G1)
        ez_o = 1j * p * ((-k * s2 - ckh * d2 * P2) * G2 - (-k * s1 - ckh * d1 * P1) * G1)
        for o, (ez, er) in zip(out, ((ez_c, er_c), (ez_s, er_s), (ez_o, er_o))):
            o[r0:r1] = td * ez + rpf * er
    return out


def sincos_ns():
    """ns per sine+cosine pair on the module's 4-wide vector functions, on a
    cache-resident block as the kernel evaluates them (a block of a few hundred
    bytes per four sources); a large array would time the memory instead."""
    x = np.random.default_rng(0).uniform(-40, 0, 1 << 14)
    calls = 200
    build = os.path.join(ROOT, "build")
    for d in sorted(os.listdir(build)) if os.path.isdir(build) else []:
        if d.startswith("testmods") and not d.endswith("-asan"):     # the sanitizer build needs libasan preloaded
            sys.path.insert(0, os.path.join(build, d))
    try:
        import _accel_testhooks as h
        fn, how = (lambda: h.sincos_group(x)), "libmvec 4-wide"
    except ImportError:
        fn, how = (lambda: (np.sin(x), np.cos(x))), "NumPy"

    def many():
        for _ in range(calls):
            fn()
    return best_of(many, 5) / (calls * x.size) * 1e9, how


FLOOR_RULES = [4, 8, 16]
BLOCK_ROWS = 8


def floor_parts():
    """ns per element of a sine+cosine pair, log1p, sqrt and division, each as
    the kernel evaluates it (run with NumPy's AVX-512 dispatch switched off)."""
    ns_sc, how = sincos_ns()
    rng = np.random.default_rng(1)
    x = rng.uniform(0.5, 3.0, 1 << 14)
    out = np.empty_like(x)
    parts = dict(sincos=ns_sc, sincos_how=how)
    for name, fn in (("sqrt", lambda: np.sqrt(x, out=out)), ("div", lambda: np.divide(1.0, x, out=out))):
        parts[name] = best_of(lambda: [fn() for _ in range(50)], 5) / (50 * x.size) * 1e9
    # The static integral's logarithm, on the arguments of distant pairs
    # ((p1 - p0)/p0 of about 2H/r).
    y = rng.uniform(0.005, 0.1, x.size)
    parts["log1p"] = best_of(lambda: [np.log1p(y, out=out) for _ in range(50)], 5) / (50 * x.size) * 1e9
    print(json.dumps(parts))


def floor_of(parts, n_qp):
    """ns per (observer, source) pair: what the formulas must evaluate."""
    return ((n_qp + 2) * parts["sincos"] + parts["log1p"] + (n_qp + 3) * parts["sqrt"]
            + (n_qp + 5) * parts["div"])


def per_node_records(acc):
    """One-thread CPU ns per pair of the free-space tensor at N = 2000, by rule:
    by blocks of BLOCK_ROWS observer rows, whose results stay in cache as in the
    three-term example's fill, and as one call, whose 192 MB of results go to
    fresh memory."""
    _, c, t, h = dipole_array(2000)
    recs = []
    for n_qp in FLOOR_RULES:
        gl_t, gl_w = np.polynomial.legendre.leggauss(n_qp)

        def blocks():
            for r in range(0, 2000, BLOCK_ROWS):
                acc.sinusoidal_field_tensor(c[r:r + BLOCK_ROWS], t[r:r + BLOCK_ROWS], c, t, h, RADIUS, K, ETA, gl_t,
                                            gl_w)
        cpu_b = min(cpu_seconds(blocks, calls=1) for _ in range(3))
        cpu_1 = cpu_seconds(lambda: acc.sinusoidal_field_tensor(c, t, c, t, h, RADIUS, K, ETA, gl_t, gl_w), calls=2)
        recs.append(dict(n_qp=n_qp, ns_pair=cpu_b / 2000 ** 2 * 1e9, ns_pair_one_call=cpu_1 / 2000 ** 2 * 1e9))
    return recs


def worker():
    import _accelerators as acc
    if "--per-node" in sys.argv:
        print(json.dumps(per_node_records(acc)))
        return
    gl_t, gl_w = np.polynomial.legendre.leggauss(N_QP)
    out = []
    for N in SIZES:
        _, c, t, h = dipole_array(N)
        args = (c, t, c, t, h, RADIUS, K, ETA, gl_t, gl_w)
        reps = 5 if N <= 1000 else 3
        t_mod = best_of(lambda: acc.sinusoidal_field_tensor(*args), reps)
        cpu_mod = cpu_seconds(lambda: acc.sinusoidal_field_tensor(*args), calls=3)
        ek = (np.full(N, RADIUS), np.zeros(N, np.int8), np.ones(N, np.int8))
        t_ek = best_of(lambda: acc.sinusoidal_field_tensor_ek(*args, *ek), reps)
        t_np, err = None, None
        if N <= 2000:
            ref = numpy_field_tensor(*args)
            got = acc.sinusoidal_field_tensor(*args)
            err = max(float(np.max(np.abs(g - r)) / np.max(np.abs(r))) for g, r in zip(got, ref))
            t_np = best_of(lambda: numpy_field_tensor(*args), 1 if N >= 1000 else 2)
        out.append(dict(N=N, t_mod=t_mod, cpu_mod=cpu_mod, t_ek=t_ek, t_np=t_np, err=err))
    print(json.dumps(out))


def nec2c_fill(N):
    if shutil.which("nec2c") is None or N > NEC_MAX_N:
        return None
    wires, *_ = dipole_array(N)
    lines = ["CM bench", "CE"]
    for i, (x, y) in enumerate(wires):
        lines.append(f"GW {i + 1} 20 {x:.6f} {y:.6f} -0.24 {x:.6f} {y:.6f} 0.24 {RADIUS}")
    lines += ["GE 0", "KH 0 0 0 0 1000.", "EX 0 1 10 0 1.0 0.0", "FR 0 1 0 0 299.8 0", "XQ", "EN"]
    with tempfile.TemporaryDirectory() as d:
        deck, res = os.path.join(d, "in.nec"), os.path.join(d, "out.txt")
        open(deck, "w").write("\n".join(lines) + "\n")
        subprocess.run(["nec2c", "-i", deck, "-o", res], check=True, capture_output=True, timeout=3600)
        text = open(res).read()
    return float(re.search(r"FILL:\s*([-\d.]+)\s*msec", text).group(1)) * 1e-3


def subprocess_json(args, env):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__)] + args, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(proc.stderr)
    return json.loads(proc.stdout)


def main():
    from numpy._core._multiarray_umath import __cpu_dispatch__
    no_avx512 = " ".join(f for f in __cpu_dispatch__ if "AVX512" in f)
    parts = subprocess_json(["--floor"], dict(os.environ, NPY_DISABLE_CPU_FEATURES=no_avx512))
    floor = floor_of(parts, N_QP)
    print(f"floor per pair at n_qp = {N_QP}: {N_QP + 2} sine+cosine pairs x {parts['sincos']:.2f} ns "
          f"({parts['sincos_how']}) + log1p {parts['log1p']:.2f} ns + {N_QP + 3} sqrt x {parts['sqrt']:.2f} ns "
          f"+ {N_QP + 5} div x {parts['div']:.2f} ns = {floor:.1f} ns")
    recs = subprocess_json(["--worker", "--per-node"], dict(os.environ, OMP_NUM_THREADS="1"))
    print(f"\nfree-space tensor, N = M = 2000, 1 thread, CPU time (load average {os.getloadavg()[0]:.1f}):")
    print(f"{'n_qp':>5} {'ns/pair':>8} {'ns/pair/node':>13} {'floor ns/pair':>14} {'x floor':>8} "
          f"{'one call ns/pair':>17}")
    for r in recs:
        fl = floor_of(parts, r["n_qp"])
        print(f"{r['n_qp']:>5} {r['ns_pair']:8.1f} {r['ns_pair'] / r['n_qp']:13.2f} {fl:14.1f} "
              f"{r['ns_pair'] / fl:8.2f} {r['ns_pair_one_call']:17.1f}")
    print(f"(ns/pair: by blocks of {BLOCK_ROWS} observer rows, results in cache; one call: all 2000 rows at once, "
          "48 bytes of results per pair written to fresh memory)")
    print()
    nec = {N: nec2c_fill(N) for N in SIZES}
    print("machine shared with other jobs while measured: all-core numbers are indicative, 1-thread "
          "ratios are the reliable ones")
    print(f"{'N=M':>5} {'thr':>3} {'module[s]':>9} {'ek[s]':>8} {'numpy[s]':>9} {'np/mod':>7} "
          f"{'nec2c FILL[s]':>13} {'nec/mod':>8} {'ns/pair':>8} {'cpu ns':>7} {'floor':>6} {'rel.err':>8}")
    for t in thread_counts():
        for r in worker_records(__file__, t):
            N = r["N"]
            np_s = f"{r['t_np']:9.3f} {r['t_np'] / r['t_mod']:7.1f}" if r["t_np"] else f"{'-':>9} {'-':>7}"
            nec_s = f"{nec[N]:13.3f} {nec[N] / r['t_mod']:8.1f}" if nec[N] else f"{'not run':>13} {'-':>8}"
            err = f"{r['err']:8.1e}" if r["err"] is not None else f"{'-':>8}"
            print(f"{N:>5} {t:>3} {r['t_mod']:9.4f} {r['t_ek']:8.4f} {np_s} {nec_s} "
                  f"{r['t_mod'] / N / N * 1e9 * t:8.1f} {r['cpu_mod'] / N / N * 1e9:7.1f} {floor:6.1f} {err}", flush=True)
    print(f"(load average {os.getloadavg()[0]:.1f} at the end of the table)")
    print("np/mod and nec/mod: their time over the module's (> 1: the module is faster); ns/pair: "
          "module wall time x threads per (observer, source) pair of the free-space tensor; cpu ns: the "
          "process CPU time per pair (what the threads actually got; spin-waits included); rel.err: "
          "module vs NumPy, max over the three tensors.")


if __name__ == "__main__":
    if "--floor" in sys.argv:
        floor_parts()
    elif "--worker" in sys.argv:
        worker()
    else:
        main()
