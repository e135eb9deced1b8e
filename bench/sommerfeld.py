"""Sommerfeld ground above: six-integral batch, remainder projection and fused
B-spline remainder block, each against an independent NumPy/SciPy formulation,
at 1 thread and at all cores (a subprocess per thread count).

Cases:
  batch   256 nodes of a NEC-2-like interpolation grid (R, theta: 0.02..0.2 wl x
          0..90 deg, 0.2..1 wl x 0..20 deg, 0.2..1 wl x 20..90 deg), eps_t of
          eps_r = 10, sigma = 0.01 S/m at 299.8 MHz, k2 = 2 pi; reference:
          scipy.integrate.quad_vec vectorised over the nodes of each form on other
          contours. Integrand samples per node from the test-only build of the
          engine. Beside it: nec2c's whole run of a dipole over GN 2 ground (its
          Sommerfeld grid fill included).
  proj    M = S = 2000 points against 6 region tables (NumPy: vectorised stencil
          gather in row chunks).
  fused   nsI = nsJ = 300 segments, q = 8, d1 = 4, default band budget and a 1 MiB
          budget (bands of 13 segments); NumPy: the projected node block (2400 x
          2400) by the same vectorised stencil, einsum moments, gathered contraction.

    .venv/bin/python bench/sommerfeld.py      (PYTHONPATH=build/dev for a dev build)
"""
import glob
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

from _timing import best_of, thread_counts, worker_records

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

K2 = 2 * math.pi
EPS_T = complex(10.0, -0.01 / (2 * math.pi * 299.8e6 * 8.854187817e-12))
GROUND_Z = 0.0
NEC_DECK = """CM half-wave dipole 0.5 m above a Sommerfeld ground (GN 2)
CE
GW 1 21 0 0 0.25 0 0 0.75 0.001
GE 1
GN 2 0 0 0 10 0.01
FR 0 1 0 0 299.8 0
EX 0 1 11 0 1 0
XQ
EN
"""


def nec_grid_nodes():
    """NEC-2's three (R, theta) grids in wavelengths (k2 = 2 pi: metres), R = 0 left out."""
    R, T = [], []
    for r in 0.02 * np.arange(1, 11):
        for t in range(10):
            R.append(r), T.append(10.0 * t)
    for r in 0.2 + 0.05 * np.arange(17):
        for t in range(5):
            R.append(r), T.append(5.0 * t)
    for r in 0.2 + 0.1 * np.arange(9):
        for t in range(8):
            R.append(r), T.append(20.0 + 10.0 * t)
    R, T = np.array(R[:256]), np.radians(np.array(T[:256]))
    rho, h = R * np.cos(T), R * np.sin(T)
    rho[np.abs(rho) < 1e-15] = 0.0
    return rho, h


# ---------------------------------------------------------------------------
# NumPy formulation of the remainder projection.

def make_grid(n_tables=6, nr=24, nth=16, seed=0):
    rng = np.random.default_rng(seed)
    r1_max, r_break, r_near, th_split = 12.0, 2.0, 6.0, 0.6
    zones = [(0.0, r_break), (r_break, r_near), (r_near, r1_max)]
    bands = [(0.0, th_split), (th_split, math.pi / 2)]
    r0, dr, th0, dth, tabs = [], [], [], [], []
    for g in range(n_tables):
        (ra, rb), (ta, tb) = zones[min((g % 6) // 2, 2)], bands[g % 2]
        r0.append(ra), dr.append((rb - ra) / (nr - 3)), th0.append(ta), dth.append((tb - ta) / (nth - 3))
        tabs.append(rng.standard_normal((4, nr, nth)) + 1j * rng.standard_normal((4, nr, nth)))
    return dict(r1_max=r1_max, r_break=r_break, th_split=th_split, r_near=r_near, reg_r0=np.array(r0),
                reg_dr=np.array(dr), reg_th0=np.array(th0), reg_dth=np.array(dth), reg_vals=tabs)


def _lagrange(u):
    u1, u2, u3 = u - 1, u - 2, u - 3
    return (-u1 * u2 * u3 / 6, u * u2 * u3 / 2, -u * u1 * u3 / 2, u * u1 * u2 / 6)


def proj_numpy(grid, k, obs, t_obs, src, t_src, chunk=40):
    tabs = grid["reg_vals"]
    n = len(tabs)
    r_near = grid["r1_max"] if n == 4 else grid["r_near"]
    nrm = max(t.shape[1] for t in tabs)
    ntm = max(t.shape[2] for t in tabs)
    T = np.zeros((n, nrm, ntm, 4), complex)
    for g, t in enumerate(tabs):
        T[g, :t.shape[1], :t.shape[2]] = np.moveaxis(t, 0, -1)
    nR = np.array([t.shape[1] for t in tabs])
    nTh = np.array([t.shape[2] for t in tabs])
    r0, dr, th0, dth = grid["reg_r0"], grid["reg_dr"], grid["reg_th0"], grid["reg_dth"]
    ths = np.hypot(t_src[:, 0], t_src[:, 1])
    big = ths > 1e-12
    ux = np.where(big, t_src[:, 0] / np.where(big, ths, 1), 1.0)
    uy = np.where(big, t_src[:, 1] / np.where(big, ths, 1), 0.0)
    tiny = 1e-12 * grid["r1_max"]
    out = np.empty((len(obs), len(src)), complex)
    for m0 in range(0, len(obs), chunk):
        o, to = obs[m0:m0 + chunk, None, :], t_obs[m0:m0 + chunk, None, :]
        dx, dy = o[..., 0] - src[None, :, 0], o[..., 1] - src[None, :, 1]
        rho = np.hypot(dx, dy)
        hh = (o[..., 2] - GROUND_Z) + (src[None, :, 2] - GROUND_Z)
        R1 = np.sqrt(rho * rho + hh * hh)
        thc = np.clip(np.arctan2(hh, rho), 0.0, math.pi / 2)
        R1c = np.minimum(R1, grid["r1_max"])
        reg = (thc > grid["th_split"]) + np.where(R1c <= grid["r_break"], 0, np.where(R1c <= r_near, 2, 4))
        fr, ft = (R1c - r0[reg]) / dr[reg], (thc - th0[reg]) / dth[reg]
        i0 = np.clip(np.floor(fr) - 1, 0, nR[reg] - 4).astype(np.intp)
        j0 = np.clip(np.floor(ft) - 1, 0, nTh[reg] - 4).astype(np.intp)
        wr, wt = _lagrange(fr - i0), _lagrange(ft - j0)
        surf = 0
        for a in range(4):
            row = 0
            for b in range(4):
                row = row + wt[b][..., None] * T[reg, i0 + a, j0 + b]
            surf = surf + wr[a][..., None] * row
        g = np.exp(-1j * k * R1) / R1
        far = rho > tiny
        dhx = np.where(far, dx / np.where(far, rho, 1), ux[None, :])
        dhy = np.where(far, dy / np.where(far, rho, 1), uy[None, :])
        cphi, sphi = dhx * ux + dhy * uy, ux * dhy - dhx * uy
        st, sz = ths[None, :], t_src[None, :, 2]
        e_r = g * (surf[..., 0] * sz + surf[..., 2] * (cphi * st))
        e_p = g * (surf[..., 3] * (sphi * st))
        e_z = g * (surf[..., 1] * sz - surf[..., 0] * (cphi * st))
        out[m0:m0 + chunk] = (to[..., 0] * (e_r * dhx - e_p * dhy) + to[..., 1] * (e_r * dhy + e_p * dhx)
                              + to[..., 2] * e_z)
    return out


def unit_rows(rng, n):
    t = rng.standard_normal((n, 3))
    return t / np.linalg.norm(t, axis=1)[:, None]


def fused_case(nsI=300, nsJ=300, q=8, d1=4, seed=2):
    rng = np.random.default_rng(seed)

    def wire(start, direction, n):
        d = np.asarray(direction, float) / np.linalg.norm(direction)
        ends = np.asarray(start) + 0.02 * np.arange(n + 1)[:, None] * d
        t = (np.arange(q) + 0.5) / q
        return ends[:-1, None, :] + (ends[1:] - ends[:-1])[:, None, :] * t[None, :, None], np.repeat(d[None], n, 0)

    oN, oT = wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), nsI)
    sN, sT = wire((0.5, 1.5, 0.3), (-0.2, 1.0, 0.5), nsJ)
    nI, nJ = nsI - d1 + 1, nsJ - d1 + 1
    return dict(obs_nodes=oN, obs_tang=oT, W_obs=rng.uniform(0, 1, (d1, nsI, q)), src_nodes=sN, src_tang=sT,
                W_src=rng.uniform(0, 1, (d1, nsJ, q)), loc_I=np.arange(nI)[:, None] + np.arange(d1),
                pI=rng.standard_normal((nI, d1, d1)), loc_J=np.arange(nJ)[:, None] + np.arange(d1),
                pJ=rng.standard_normal((nJ, d1, d1)), ground_z=GROUND_Z, k=K2)


def fused_numpy(case, grid):
    oN, sN = case["obs_nodes"], case["src_nodes"]
    nsI, q, _ = oN.shape
    nsJ = sN.shape[0]
    F = proj_numpy(grid, case["k"], oN.reshape(-1, 3), np.repeat(case["obs_tang"], q, 0), sN.reshape(-1, 3),
                   np.repeat(case["src_tang"], q, 0)).reshape(nsI, q, nsJ, q)
    J = np.einsum("pik,PjR,ikjR->pPij", case["W_obs"], case["W_src"], F, optimize=True)
    T1 = np.einsum("map,pPmaj->maPj", case["pI"], J[:, :, case["loc_I"]], optimize=True)
    return np.einsum("maPnb,nbP->mn", T1[:, :, :, case["loc_J"]], case["pJ"], optimize=True)


# ---------------------------------------------------------------------------


def hooks_module():
    """The test-only build (integrand sample counts), built once like the test suite does."""
    build = os.path.join(ROOT, "build", "testmods-" + os.path.basename(sys.prefix))
    if not glob.glob(os.path.join(build, "_accel_testhooks*.so")):
        v = os.path.dirname(sys.executable)
        cfg = [os.path.join(v, "cmake"), "-S", ROOT, "-B", build, "-DACCEL_TEST_MODULES=ON",
               f"-DPython_EXECUTABLE={sys.executable}", "-G", "Ninja",
               f"-DCMAKE_MAKE_PROGRAM={os.path.join(v, 'ninja')}"]
        subprocess.run(cfg, check=True, capture_output=True)
        subprocess.run([os.path.join(v, "cmake"), "--build", build, "--target", "_accel_testhooks"], check=True,
                       capture_output=True)
    sys.path.insert(0, build)
    import _accel_testhooks
    return _accel_testhooks


def worker():
    import _accelerators as acc
    from reference.sommerfeld import six_integrals_quad
    out = []
    # -- batch
    rho, h = nec_grid_nodes()
    run = lambda: acc.somm_six_integrals_batch(EPS_T, K2, rho, h)  # noqa: E731
    v = run()
    t_mod = best_of(run, 5)
    bes = rho < 2 * h

    def ref():
        return [six_integrals_quad(EPS_T, K2, rho[s], h[s], hk, epsabs=0, epsrel=1e-10)
                for hk, s in ((False, bes), (True, ~bes))]
    r = ref()
    err = max(float(np.max(np.abs(v[s].T - rr) / np.abs(rr).max(axis=0))) for rr, s in zip(r, (bes, ~bes)))
    t_ref = best_of(ref, 1)
    out.append(dict(case="batch", size=f"{len(rho)} nodes", t_mod=t_mod, t_ref=t_ref, units=len(rho), err=err))
    # -- projection
    grid = make_grid()
    rng = np.random.default_rng(1)
    M = S = 2000
    obs = rng.uniform([-4, -4, 0.05], [4, 4, 4], (M, 3))
    src = rng.uniform([-4, -4, 0.05], [4, 4, 4], (S, 3))
    t_obs, t_src = unit_rows(rng, M), unit_rows(rng, S)
    run = lambda: acc.remainder_field_proj_batch(obs, t_obs, src, t_src, GROUND_Z, K2, **grid)  # noqa: E731
    P = run()
    t_mod = best_of(run, 5)
    Pr = proj_numpy(grid, K2, obs, t_obs, src, t_src)
    t_ref = best_of(lambda: proj_numpy(grid, K2, obs, t_obs, src, t_src), 2)
    out.append(dict(case="proj", size="2000 x 2000, 6 tab", t_mod=t_mod, t_ref=t_ref, units=M * S,
                    err=float(np.max(np.abs(P - Pr)) / np.max(np.abs(Pr)))))
    # -- fused block
    case = fused_case()
    Qr = None
    t_ref = None
    for label, budget in (("default", 0), ("1 MiB", 1 << 20)):
        run = lambda: acc.sommerfeld_remainder_bspline_Q(**case, **grid, max_jf_bytes=budget)  # noqa: E731
        Q = run()
        t_mod = best_of(run, 3)
        if Qr is None:
            Qr = fused_numpy(case, grid)
            t_ref = best_of(lambda: fused_numpy(case, grid), 1)
        out.append(dict(case="fused", size=f"300x300 q8 d4 {label}", t_mod=t_mod, t_ref=t_ref,
                        units=300 * 300 * 64, err=float(np.max(np.abs(Q - Qr)) / np.max(np.abs(Qr)))))
    print(json.dumps(out))


def floors():
    """Serial NumPy cost per unit of the transcendentals each unit must evaluate."""
    x = np.random.default_rng(0).uniform(0.1, 3, 1 << 20)
    y = x[::-1].copy()
    f = {}
    f["pair"] = best_of(lambda: (np.arctan2(y, x), np.sqrt(x), np.sin(x), np.cos(x), np.hypot(x, y)), 3) / x.size
    # an integrand sample: the four square roots of the two branch-cut roots and
    # e^{-g2 h}, and the asymptotic pair's square root and exponential
    z = x * np.exp(1j * (y - 1.5))
    f["sample"] = best_of(lambda: ([np.sqrt(z) for _ in range(5)], [np.exp(z) for _ in range(2)]), 3) / z.size
    return f


def main():
    threads = thread_counts()
    print(f"machine shared with other jobs while measured (load avg {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores): prefer the 1-thread ratios")
    hooks = hooks_module()
    rho, h = nec_grid_nodes()
    _, counts = hooks.somm_six_counted(EPS_T, K2, rho, h)
    print(f"batch: integrand samples per node at rtol 1e-9: mean {counts.mean():.0f}, max {counts.max()} "
          f"(Bessel-form nodes {counts[rho < 2 * h].mean():.0f}, Hankel-form {counts[rho >= 2 * h].mean():.0f})")
    fl = floors()
    print(f"{'case':>6} {'size':>22} {'thr':>3} {'module[s]':>10} {'numpy[s]':>9} {'ratio':>7} "
          f"{'ns/unit':>9} {'unit':>10} {'rel.err':>8}")
    one = None
    for t in threads:
        for r in worker_records(__file__, t):
            if t == 1 and r["case"] == "batch":
                one = r
            unit = {"batch": "node", "proj": "pair", "fused": "node pair"}[r["case"]]
            print(f"{r['case']:>6} {r['size']:>22} {t:>3} {r['t_mod']:10.4f} {r['t_ref']:9.3f} "
                  f"{r['t_ref'] / r['t_mod']:7.1f} {r['t_mod'] / r['units'] * 1e9 * t:9.1f} {unit:>10} "
                  f"{r['err']:8.1e}", flush=True)
    print(f"ns/unit = thread-seconds per unit. Floor per pair (serial NumPy atan2 + sqrt + sin + cos + hypot): "
          f"{fl['pair'] * 1e9:.1f} ns; the result is written at 16 B per pair.")
    ns_sample = one["t_mod"] / counts.sum() * 1e9
    print(f"batch, 1 thread: {ns_sample:.0f} ns per integrand sample ({counts.sum()} samples, "
          f"{one['t_mod'] * 1e3:.1f} ms for the {len(rho)}-node grid); floor per sample (serial NumPy: 5 complex "
          f"square roots + 2 complex exponentials): {fl['sample'] * 1e9:.0f} ns")
    print(f"batch: ns/node over samples/node = {counts.mean():.0f} integrand samples (4 complex square roots, "
          f"1 complex exp, one Bessel/Hankel pair each)")
    with_nec()


def with_nec():
    import shutil
    import tempfile
    nec = shutil.which("nec2c")
    if nec is None:
        print("nec2c: not installed")
        return
    with tempfile.TemporaryDirectory() as d:
        deck = os.path.join(d, "dip.nec")
        with open(deck, "w") as f:
            f.write(NEC_DECK)
        cpu = []
        for _ in range(5):  # CPU time of the child, as the module's lines are one thread's CPU time
            t0 = os.times()
            subprocess.run([nec, "-i", deck, "-o", os.path.join(d, "dip.out")], check=True, capture_output=True)
            t1 = os.times()
            cpu.append(t1.children_user + t1.children_system - t0.children_user - t0.children_system)
        t = min(cpu)
    print(f"nec2c whole run, 21-segment dipole over GN 2 ground (eps_r 10, sigma 0.01, Sommerfeld grid of 267 "
          f"nodes included), CPU: {t * 1e3:.1f} ms (os.times resolution 10 ms)")


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
