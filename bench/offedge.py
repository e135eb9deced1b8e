"""Fused off-edge B-spline blocks against the two-step path (unique segment-pair
moments, then the Galerkin combine), in NumPy and, where built, in the module.

Cases: a 200 x 200 block at D = 3, n_qp = 8 (plain, image, extended kernel); one
hierarchical-solver row of 1 x 2000 (D = 3, n_qp = 8); a 1000 x 1000 block at D = 1,
n_qp = 4. Each at 1 thread and at all cores (a subprocess per thread count).

The fused path evaluates the kernel nI nJ (D+1)^2 n_qp^2 times, the two-step path
nSegI nSegJ n_qp^2 times: (D+1)^2 times fewer on a full block, D+1 times fewer on a
row. The "kernel evals" columns give both counts.

    .venv/bin/python bench/offedge.py
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

from _timing import best_of, blas_threads, settle

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

K0 = 2 * math.pi / 1.3
OMEGA = 2 * math.pi * 3e8 / 1.3
EPS0, MU0 = 8.854187817e-12, 4e-7 * math.pi
REFL = dict(eps_t=12.0 - 4.5j, phi_c0=0.3 + 0.1j, phi_c1=0.8 - 0.2j)
A_EK = 0.004


def wire(start, direction, n_seg, seg_len):
    d = np.asarray(direction, float)
    d /= np.linalg.norm(d)
    s = np.arange(n_seg + 1)[:, None] * seg_len * d + np.asarray(start, float)
    return s[:-1].copy(), s[1:].copy(), np.repeat(d[None], n_seg, 0)


def make_block(D, n_qp, nI, nJ, seed=1):
    """nI bases on one wire, nJ on another (D+1 consecutive segments per basis)."""
    from reference.offedge import gauss01
    rng = np.random.default_rng(seed)
    lI, rI, tI = wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), nI + D, 0.01)
    lJ, rJ, tJ = wire((0.1, 0.35, 0.55), (0.2, -0.4, 1.0), nJ + D, 0.01)
    t, w = gauss01(n_qp)
    return dict(supp_I=np.arange(nI)[:, None] + np.arange(D + 1), polys_I=rng.standard_normal((nI, D + 1, D + 1)),
                segl_I=lI, segr_I=rI, tan_I=tI,
                supp_J=np.arange(nJ)[:, None] + np.arange(D + 1), polys_J=rng.standard_normal((nJ, D + 1, D + 1)),
                segl_J=lJ, segr_J=rJ, tan_J=tJ,
                a_squared=1e-8, k=K0, omega=OMEGA, eps=EPS0, mu=MU0, max_d=D, gl_t=t, gl_w=w)


def mirrored(case):
    f = np.array([1.0, 1.0, -1.0])
    return dict(case, segl_J=case["segl_J"] * f, segr_J=case["segr_J"] * f, tan_J=case["tan_J"] * f)




def module_two_step(acc, case, variant, grp):
    """Rectangular moment tensor of the two unions, placed in the [I, J] quadrant of a
    tensor over both unions, then assemble_Z_bspline(_weighted) on both basis sets."""
    from reference.offedge import fresnel_weights
    D = case["max_d"]
    nsI, nsJ = len(case["segl_I"]), len(case["segl_J"])
    args = (case["segl_I"], case["segr_I"], case["segl_J"], case["segr_J"], case["a_squared"], case["k"], D,
            case["gl_t"], case["gl_w"])
    Jr = (acc.seg_seg_full_moments_bspline_ek(*args, grp["group_I"], grp["group_J"], A_EK) if variant == "ek"
          else acc.seg_seg_full_moments_bspline(*args))
    J = np.zeros((D + 1, D + 1, nsI + nsJ, nsI + nsJ), complex)
    J[:, :, :nsI, nsI:] = Jr
    supp = np.vstack([case["supp_I"], case["supp_J"] + nsI])
    polys = np.concatenate([case["polys_I"], case["polys_J"]])
    tan = np.vstack([case["tan_I"], case["tan_J"]])
    nI = len(case["supp_I"])
    if variant == "refl":
        seg_l = np.vstack([case["segl_I"], case["segl_J"]])
        seg_r = np.vstack([case["segr_I"], case["segr_J"]])
        mid = 0.5 * (seg_l + seg_r)
        wA, wPhi = fresnel_weights(mid, tan, mid, tan, REFL["eps_t"], REFL["phi_c0"], REFL["phi_c1"])
        Z = acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, case["omega"], case["eps"], case["mu"], D)
    else:
        Z = acc.assemble_Z_bspline(J, supp, polys, tan @ tan.T, case["omega"], case["eps"], case["mu"], D)
    return Z[:nI, nI:]


CASES = [
    # name, D, n_qp, nI, nJ, variant, numpy repeats
    ("block", 3, 8, 200, 200, "plain", 3),
    ("block", 3, 8, 200, 200, "refl", 3),
    ("block", 3, 8, 200, 200, "ek", 3),
    ("row", 3, 8, 1, 2000, "plain", 5),
    ("block", 1, 4, 1000, 1000, "plain", 2),
]


def worker():
    import _accelerators as acc
    from reference.offedge import two_step_block
    out = []
    for name, D, n_qp, nI, nJ, variant, reps in CASES:
        case = make_block(D, n_qp, nI, nJ)
        if variant == "refl":
            case = mirrored(case)
        grp = dict(group_I=np.zeros(nI + D, int), group_J=np.zeros(nJ + D, int))
        if variant == "plain":
            fused = lambda: acc.bspline_assemble_offedge_block(**case)
            ref = lambda: two_step_block(case)
        elif variant == "refl":
            fused = lambda: acc.bspline_assemble_offedge_block_refl(**case, **REFL)
            ref = lambda: two_step_block(case, refl=(REFL["eps_t"], REFL["phi_c0"], REFL["phi_c1"]))
        else:
            fused = lambda: acc.bspline_assemble_offedge_block_ek(**case, **grp, a_ek=A_EK)
            ref = lambda: two_step_block(case, grp["group_I"], grp["group_J"], A_EK)
        Zf = fused()
        Zr = ref()
        err = float(np.max(np.abs(Zf - Zr)) / np.max(np.abs(Zr)))
        t_f = best_of(fused, 5)
        with blas_threads(int(os.environ["OMP_NUM_THREADS"])):
            t_r = best_of(ref, reps)
        settle()
        needed = ["seg_seg_full_moments_bspline" + ("_ek" if variant == "ek" else ""),
                  "assemble_Z_bspline" + ("_weighted" if variant == "refl" else "")]
        t_m = None
        if all(hasattr(acc, n) for n in needed):
            t_m = best_of(lambda: module_two_step(acc, case, variant, grp), 3)
        evals_fused = nI * nJ * (D + 1) ** 2 * n_qp ** 2
        evals_two = (nI + D) * (nJ + D) * n_qp ** 2
        out.append(dict(name=name, variant=variant, D=D, n_qp=n_qp, nI=nI, nJ=nJ, t_fused=t_f, t_numpy=t_r,
                        t_module2=t_m, err=err, evals_fused=evals_fused, evals_two=evals_two))
    print(json.dumps(out))


def main():
    threads = [1, os.cpu_count() or 1]
    print(f"{'case':>6} {'variant':>7} {'D':>2} {'n_qp':>4} {'nI x nJ':>11} {'thr':>3} "
          f"{'fused[s]':>9} {'numpy2[s]':>9} {'ratio':>6} {'module2[s]':>10} {'ratio':>6} "
          f"{'ns/eval':>7} {'evals fused/two':>15} {'rel.err':>8}")
    for t in threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(t))
        proc = subprocess.run([sys.executable, __file__, "--worker"], env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(proc.stderr)
        for r in json.loads(proc.stdout):
            m2 = f"{r['t_module2']:10.4f} {r['t_module2'] / r['t_fused']:6.2f}" if r["t_module2"] else \
                f"{'not built':>10} {'-':>6}"
            print(f"{r['name']:>6} {r['variant']:>7} {r['D']:>2} {r['n_qp']:>4} {r['nI']:>5} x {r['nJ']:<5}"
                  f"{t:>3} {r['t_fused']:9.4f} {r['t_numpy']:9.4f} {r['t_numpy'] / r['t_fused']:6.2f} {m2} "
                  f"{r['t_fused'] / r['evals_fused'] * 1e9 * t:7.2f} "
                  f"{r['evals_fused'] / r['evals_two']:15.1f} {r['err']:8.1e}", flush=True)
    print("ratio = two-step time / fused time (> 1: the fused block is faster); ns/eval = fused "
          "thread-seconds per kernel evaluation; evals fused/two = kernel evaluations of the fused "
          "path over those of the two-step path.")


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
