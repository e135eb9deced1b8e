"""Benchmark of the B-spline Z assembly entries.

    .venv/bin/python bench/assembly.py            # both thread counts
    .venv/bin/python bench/assembly.py --worker   # one run at the inherited OMP_NUM_THREADS

First table: the windowed assembly inside the fill of examples/wire_antennas.py
(100 half-wave dipoles x 20 segments, N = 2000, the B-spline bases of degree
D = 1, 2, 3, 4 x 4 windows of 500 segments, each window's moment chunk handed
to assemble_Z_bspline_windowed), in ns per entry of the finished Z: one
thread in CPU time, all cores in wall time (with the CPU time beside it).
Beside it the floor of the combine: the multiplications and additions of one
update of Z (combine_ops) at the rate this machine sustains for that mix of
independent 4-wide operations, measured in the same run (bench/_floors.py),
and the ratio of the one-thread CPU time per update to it; nec2c's FILL of the
same geometry in ns per matrix entry (CPU time, one thread) and the NumPy
formulation (a gather of J per wing pair and einsum) on one window, in ns per
entry it updates.

Then one line per entry family on a smaller problem: sizes, module time, NumPy
time (best of several repeats) and the ratio NumPy / module, with ns per entry.
The machine is shared: the load average is printed with each table."""
import os
import subprocess
import sys
import time

import json
import math
import shutil

import numpy as np

from _floors import Floors
from _timing import best_of, blas_threads, cpu_seconds, settle

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))

OMEGA, EPS, MU = 2.1e9, 8.854e-12, 1.2566e-6
FILL_WINDOW = 500                 # segments per window of the fill case: 4 x 4 windows at N = 2000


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
    report(f"assemble_Z_enrich           n_poly={npoly} n_wings={D + 1} n_enrich={ne} n_qp={nq}", threads, tm, tr,
           2 * npoly * ne + ne * ne)


def report(label, threads, tm, tr, entries):
    settle()
    print(f"{label:<68} threads={threads:<2} module {tm * 1e3:9.2f} ms  numpy {tr * 1e3:9.2f} ms  "
          f"ratio {tr / tm:7.1f}x  module {tm / entries * 1e9:7.2f} ns/entry", flush=True)


# ---------------------------------------------------------------------------
# The example's fill.

def combine_ops(D):
    """(multiplications, additions) of one update of Z by the windowed combine
    with a real permittivity, in the order the combine fixes. Per wing pair:
    (D+1)^2 coefficient products, each times the moment (two products, two
    sums), D^2 charge terms (the p q factor unless it is 1, two products, two
    sums), the tangent-dot weighting (two products, four sums); then the
    mixing (four products, two sums) and the addition into Z (two sums). A
    wing pair's sums start from their first term: adding it to +0 first would
    change no byte, so those four additions per wing pair are not counted."""
    NM = D + 1
    pair_mul = NM * NM + 2 * NM * NM + (D * D - 1) + 2 * D * D + 2
    pair_add = 2 * (NM * NM - 1) + 2 * (D * D - 1) + 4
    return NM * NM * pair_mul + 4, NM * NM * pair_add + 4


def combine_mix(D):
    """The mix of a wing pair (products : sums), which sets the rate."""
    NM = D + 1
    m, a = 3 * NM * NM + 3 * D * D + 1, 2 * NM * NM + 2 * D * D
    g = math.gcd(m, a)
    return m // g, a // g


def combine_floors(floors):
    """ns per update of Z at the measured rate of each degree's mix."""
    return {D: sum(combine_ops(D)) / 4 / floors.rate(*combine_mix(D)) for D in (1, 2, 3)}


def fill_problem(D):
    from wire_antennas import basis_tables, dipole_array, segment_tables
    wires = dipole_array()
    seg_l, seg_r, _ = segment_tables(wires)
    T = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    supp, polys = basis_tables(wires, D)
    return supp, polys, T


def case_fill(acc, D, threads, nec_ns, floor):
    supp, polys, T = fill_problem(D)
    nb, N = len(supp), len(T)
    NM = D + 1
    cuts = list(range(0, N, FILL_WINDOW)) + [N]
    wins = list(zip(cuts[:-1], cuts[1:]))
    touching = [np.flatnonzero(np.any((supp >= a) & (supp < b), axis=1)).astype(np.int64) for a, b in wins]
    rng = np.random.default_rng(D)
    shape = (NM, NM, FILL_WINDOW, FILL_WINDOW)   # every window is this size: one chunk serves them all
    Jc = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    Z = np.zeros((nb, nb), complex)
    updates = sum(len(r) * len(c) for r in touching for c in touching)

    def fill():
        for (i0, i1), rows in zip(wins, touching):
            for (j0, j1), cols in zip(wins, touching):
                acc.assemble_Z_bspline_windowed(Jc, supp, polys, T, rows, cols, i0, i1, j0, j1, OMEGA, EPS, MU, Z)

    fill()
    cpu = min(cpu_seconds(fill, 1) for _ in range(3))
    wall = best_of(fill, 3)
    # NumPy on the first diagonal window alone (its gathers would take minutes over all sixteen).
    (i0, i1), rows = wins[0], touching[0]
    with blas_threads(threads):
        tr = best_of(lambda: np_sums(Jc, supp, polys, lambda s, t: T[s] @ T[t].T, rows, rows, (i0, i1, i0, i1)), 2)
    np_ns = tr / (len(rows) * len(rows)) * 1e9
    settle()
    mod_ns = (cpu if threads == 1 else wall) / (nb * nb) * 1e9
    upd_ns = (cpu if threads == 1 else wall) / updates * 1e9
    nec = f"{nec_ns:8.1f}" if nec_ns else f"{'-':>8}"
    # the floor is one thread's: all-core lines compare their CPU time with it
    fl = f"{floor:7.1f} {cpu / updates * 1e9 / floor:6.2f}" if floor else f"{'-':>7} {'-':>6}"
    print(f"  D={D} n_basis={nb:<5} threads={threads:<2} {mod_ns:8.1f} {cpu / (nb * nb) * 1e9:8.1f} {upd_ns:8.1f} "
          f"{fl} {nec} {np_ns:8.1f} {np_ns / upd_ns:7.1f}x", flush=True)


def nec2c_fill_ns():
    """nec2c's FILL (CPU ms, as it prints it) over N^2 matrix entries, or None."""
    if shutil.which("nec2c") is None:
        return None
    from wire_antennas import dipole_array, nec2c_run
    wires = dipole_array()
    fill = nec2c_run(wires)[1]
    n = sum(w.n_seg for w in wires)
    return None if fill is None else fill / (n * n) * 1e9


def worker():
    import _accelerators as acc
    threads = int(os.environ.get("OMP_NUM_THREADS", "0") or 0) or os.cpu_count()
    nec_ns = float(os.environ.get("ASSEMBLY_NEC_NS", "0") or 0) or None
    floors = {int(k): v for k, v in json.loads(os.environ.get("ASSEMBLY_FLOORS", "{}")).items()}
    for D in (1, 2, 3):
        case_fill(acc, D, threads, nec_ns, floors.get(D))
    print(f"  (load average {os.getloadavg()[0]:.1f})", flush=True)
    case_oneshot(acc, 3, 600, threads)
    case_oneshot(acc, 1, 600, threads)
    case_windowed(acc, 3, 600, 4, threads)
    case_swept(acc, 3, 200, 16, threads)
    case_enrich(acc, 300, 12, 8, threads)
    print(f"(load average {os.getloadavg()[0]:.1f})", flush=True)


def main():
    nec_ns = nec2c_fill_ns()
    floors = Floors(mixes=[combine_mix(D) for D in (1, 2, 3)])
    per_update = combine_floors(floors) if floors.ok else {}
    print(f"Windowed assembly in the fill of 100 dipoles x 20 segments (N = 2000, {FILL_WINDOW}-segment windows); "
          f"ns per Z entry; load average {os.getloadavg()[0]:.1f}")
    if floors.ok:
        mul, add = floors.one_kind()
        print(f"  measured: independent 4-wide products {mul:.2f} per ns, sums {add:.2f} per ns; the combine's mix "
              + ", ".join(f"D={D} ({'{}:{}'.format(*combine_mix(D))}) {floors.rate(*combine_mix(D)):.2f} per ns"
                          for D in (1, 2, 3)))
        print("  floor per update: " + ", ".join(
            f"D={D} {sum(combine_ops(D))} operations ({combine_ops(D)[0]} products, {combine_ops(D)[1]} sums) "
            f"-> {per_update[D]:.1f} ns" for D in (1, 2, 3)))
    else:
        print("  (no C++ compiler found: floors not measured)")
    print(f"  {'':<30} {'module':>8} {'cpu':>8} {'/update':>8} {'floor':>7} {'cpu/':>6} {'nec2c':>8} "
          f"{'numpy':>8} {'np/mod':>8}")
    print(f"  {'':<30} {'1 thread: cpu, all cores: wall':>35} {'floor':>6} {'FILL':>8} {'/update':>8}")
    for threads in (1, os.cpu_count()):
        # NumPy's BLAS is pinned to the line's thread count (threadpoolctl) while
        # the NumPy side is timed, and given time to park before the module is.
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), ASSEMBLY_NEC_NS=str(nec_ns or 0),
                   ASSEMBLY_FLOORS=json.dumps(per_update))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--worker"], env=env, check=True)


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
