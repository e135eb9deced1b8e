"""Benchmark of the sinusoidal Galerkin far fills (real k, complex k, extended
kernel) against a vectorised NumPy formulation of the same results, at 1 thread
and at all cores.

    .venv/bin/python bench/sinusoidal_far_fill.py            # both thread counts
    .venv/bin/python bench/sinusoidal_far_fill.py --worker   # one run at the inherited OMP_NUM_THREADS

One line per case: sizes, module time, NumPy time (best of several repeats),
the ratio NumPy / module, and the module's cost per (observer row, source)
pair (wall time x threads, and process CPU time) beside its floor: the transcendental functions every pair must evaluate
(n_qp + 3 sine/cosine pairs, two sines, an asinh and a log1p; with the extended
kernel per node a cosh, a sinh, a sincos and two sines), timed on NumPy's own
vectorised loops over the same count and divided by the thread count."""
import sys

import numpy as np
import scipy.sparse as sp

from _timing import best_of, cpu_seconds, run_worker, thread_counts, worker_threads

ETA = 376.730313668


# ---------------------------------------------------------------------------
# Problems: a bent wire (free-space block) and one straight thick wire (EK).

def bent_wire(N, seg=0.01):
    """N segments along a smooth 3-D curve, each test segment with nq Gauss points
    and two CSR entries (the two bases that overlap it)."""
    s = np.arange(N + 1) * seg
    pts = np.stack([0.3 * np.sin(s * 2.1), 0.25 * np.cos(s * 1.3), s * 0.6], axis=1)
    return segments(pts)


def straight_wire(N, seg=0.01):
    pts = np.zeros((N + 1, 3))
    pts[:, 2] = np.arange(N + 1) * seg
    return segments(pts)


def segments(pts):
    c = 0.5 * (pts[1:] + pts[:-1])
    d = pts[1:] - pts[:-1]
    L = np.linalg.norm(d, axis=1)
    return c, d / L[:, None], 0.5 * L


def problem(N, nq, n_qp, a, k, straight=False):
    sc, st, hh = (straight_wire if straight else bent_wire)(N)
    x, w = np.polynomial.legendre.leggauss(nq)
    oc = (sc[:, None, :] + (hh[:, None] * x[None, :])[..., None] * st[:, None, :]).reshape(-1, 3)
    ot = np.repeat(st, nq, 0)
    oa = np.full(N * nq, a)
    rng = np.random.default_rng(0)
    nrows = np.full(N, 2)
    starts = np.concatenate([[0], np.cumsum(nrows)]).astype(np.int64)
    w_entry = (rng.standard_normal((starts[-1], nq)) + 1j * rng.standard_normal((starts[-1], nq))) * w
    gt, gw = np.polynomial.legendre.leggauss(n_qp)
    return dict(obs_centers=oc, obs_tangents=ot, obs_radius=oa, src_centers=sc, src_tangents=st, src_hh=hh, k=k,
                eta=ETA, gl_t=gt, gl_w=gw, w_entry=w_entry, starts=starts)


# ---------------------------------------------------------------------------
# NumPy formulation: every pair's fields from the closed forms (the cosine
# current's field minus the constant one's for the cos kz' - 1 column), the
# constant term's remainder on the same rule, then the CSR reduction as one
# sparse-dense product. Rows in chunks to bound the memory.

def np_fields(oc, ot, oa, sc, st, hh, k, eta, gt, gw):
    v = oc[:, None, :] - sc[None]
    z = np.einsum("ond,nd->on", v, st)
    rv = v - z[..., None] * st[None]
    rho2 = np.einsum("ond,ond->on", rv, rv) + oa[:, None] ** 2
    rho = np.sqrt(rho2)
    td = ot @ st.T
    rpf = np.einsum("ond,od->on", rv, ot) / rho
    H = hh[None, :]
    d1, d2 = z + H, z - H
    r1, r2 = np.sqrt(d1**2 + rho2), np.sqrt(d2**2 + rho2)
    p = eta / (4 * np.pi * k)
    G1, G2 = np.exp(-1j * k * r1) / r1, np.exp(-1j * k * r2) / r2
    P1, P2 = (1 + 1j * k * r1) / r1**2, (1 + 1j * k * r2) / r2**2
    T1, T2 = P1 * G1, P2 * G2
    s, c = np.sin(k * H), np.cos(k * H)
    rq = np.sqrt((z[..., None] - H[..., None] * gt) ** 2 + rho2[..., None])
    I0 = (np.arcsinh(d1 / rho) - np.arcsinh(d2 / rho)) + H * np.sum(gw * (np.exp(-1j * k * rq) - 1) / rq, axis=-1)
    ez_c = -1j * p * (k**2 * I0 + d2 * T2 - d1 * T1)
    er_c = -1j * p * rho * (T2 - T1)
    Q1, Q2 = 1 - d1**2 * P1, 1 - d2**2 * P2
    er_s = -1j * (p / rho) * ((s * Q2 + k * d2 * c) * G2 - (-s * Q1 + k * d1 * c) * G1)
    ez_s = 1j * p * ((k * c - s * d2 * P2) * G2 - (k * c + s * d1 * P1) * G1)
    er_k = -1j * (p / rho) * ((c * Q2 - k * d2 * s) * G2 - (c * Q1 + k * d1 * s) * G1)
    ez_k = 1j * p * ((-k * s - c * d2 * P2) * G2 - (k * s - c * d1 * P1) * G1)
    return (td * ez_c + rpf * er_c, td * ez_s + rpf * er_s, td * (ez_k - ez_c) + rpf * (er_k - er_c)), (z, rho)


def np_ek_delta(z, rho, hh, k, eta, a_s, gx, gw):
    """-j a_s^2 p times the six accumulators, every pair eligible."""
    H = hh[None, :]
    t_lo, t_hi = np.arcsinh((z - H) / rho), np.arcsinh((z + H) / rho)
    t = 0.5 * (t_lo + t_hi)[..., None] + 0.5 * (t_hi - t_lo)[..., None] * gx
    r = rho[..., None]
    R = r * np.cosh(t)
    zeta = r * np.sinh(t)
    w = 0.5 * (t_hi - t_lo)[..., None] * gw * R
    xi = z[..., None] - zeta
    kR = k * R
    base = np.exp(-1j * kR) / R
    gd1 = (1 + 1j * kR) * base / R**2
    gd2 = 0.25 * ((3 - kR**2) + 3j * kR) * base / R**4
    gd3 = -0.125 * ((15 - 6 * kR**2) + 1j * (15 * kR - kR**3)) * base / R**6
    gd4 = 0.0625 * ((kR**4 - 45 * kR**2 + 105) + 1j * (105 * kR - 10 * kR**3)) * base / R**8
    lz = k**2 * (-0.5 * gd1 + r**2 * gd2) + 2 * (gd2 + r**2 * gd3) + 4 * zeta**2 * (gd3 + r**2 * gd4)
    lr = zeta * r * (8 * gd3 + 4 * r**2 * gd4)
    gain = -1j * a_s**2 * eta / (4 * np.pi * k)
    out = []
    for cur in (1.0, np.sin(k * xi), -2 * np.sin(0.5 * k * xi) ** 2):
        out.append((gain * np.sum(w * cur * lz, -1), gain * np.sum(w * cur * lr, -1)))
    return out


def np_far_fill(c, ek=None, chunk=400):
    nq = c["w_entry"].shape[1]
    M = len(c["starts"]) - 1
    rows = np.repeat(np.arange(M), np.diff(c["starts"]))
    cols = rows[:, None] * nq + np.arange(nq)
    W = sp.csr_matrix((c["w_entry"].ravel(), (np.repeat(np.arange(len(rows)), nq), cols.ravel())),
                      shape=(len(rows), M * nq))
    N = len(c["src_centers"])
    phi = np.empty((3, M * nq, N), complex)
    for o0 in range(0, M * nq, chunk):
        sl = slice(o0, o0 + chunk)
        f, (z, rho) = np_fields(c["obs_centers"][sl], c["obs_tangents"][sl], c["obs_radius"][sl],
                                c["src_centers"], c["src_tangents"], c["src_hh"], c["k"], c["eta"], c["gl_t"],
                                c["gl_w"])
        if ek is not None:
            v = c["obs_centers"][sl][:, None] - c["src_centers"][None]
            td = c["obs_tangents"][sl] @ c["src_tangents"].T
            rv = v - z[..., None] * c["src_tangents"][None]
            rpf = np.einsum("ond,od->on", rv, c["obs_tangents"][sl]) / rho
            d = np_ek_delta(z, rho, c["src_hh"], c["k"], c["eta"], ek["src_a"][None, :], ek["ek_gx"], ek["ek_gw"])
            f = tuple(f[x] + td * d[x][0] + rpf * d[x][1] for x in range(3))
        for x in range(3):
            phi[x, sl] = f[x]
    return tuple(W @ phi[x] for x in range(3))


# ---------------------------------------------------------------------------
# Floor: NumPy's vectorised transcendental loops over the count a call needs.

def floor_ns_per_pair(n_qp, n_gl=0, cplx=False):
    n = 1 << 20
    x = np.linspace(0.1, 3.0, n)
    t_sc = best_of(lambda: (np.sin(x), np.cos(x)), 5) / n
    t_s = best_of(lambda: np.sin(x), 5) / n
    t_as = best_of(lambda: np.arcsinh(x), 5) / n
    t_l = best_of(lambda: np.log1p(x), 5) / n
    t_ch = best_of(lambda: (np.cosh(x), np.sinh(x)), 5) / n
    per = (n_qp + 3) * t_sc + 2 * t_s + t_as + t_l
    if cplx:
        # complex exponentials and sines: roughly two real exp/sin/cos pairs each
        per = (3 * n_qp + 8) * 2 * t_sc
    if n_gl:
        per += n_gl * (t_ch + t_sc + 2 * t_s) + 2 * t_as
    return per * 1e9


def report(label, threads, tm, tr, pairs, floor, cpu):
    ns = tm * threads / pairs * 1e9
    print(f"{label:<44} threads={threads:<2} module {tm * 1e3:9.2f} ms  numpy {tr * 1e3:9.2f} ms  "
          f"ratio {tr / tm:6.1f}x  {ns:7.1f} ns/pair (wall x threads) {cpu / pairs * 1e9:7.1f} cpu ns/pair  "
          f"floor {floor:6.1f} ns/pair", flush=True)


def check(a, b, rtol):
    for x, y in zip(a, b):
        assert np.max(np.abs(x - y)) <= rtol * np.max(np.abs(y)), np.max(np.abs(x - y)) / np.max(np.abs(y))


def case_real(acc, N, threads, nq=4, n_qp=4):
    c = problem(N, nq, n_qp, 1e-3, 2 * np.pi)
    run = lambda: acc.sinusoidal_galerkin_far_fill(**c)  # noqa: E731
    check(run(), np_far_fill(c), 1e-9)
    tm = best_of(run, 5)
    tr = best_of(lambda: np_far_fill(c), 2)
    report(f"far_fill       N={N} nq={nq} n_qp={n_qp}", threads, tm, tr, N * nq * N, floor_ns_per_pair(n_qp),
           cpu_seconds(run))


def case_cplx(acc, N, threads, nq=4, n_qp=4):
    eps = 10 - 3j
    c = problem(N, nq, n_qp, 1e-3, 2 * np.pi * np.sqrt(eps))
    c["eta"] = ETA / np.sqrt(eps)
    run = lambda: acc.sinusoidal_galerkin_far_fill_cplx(**c)  # noqa: E731
    check(run(), np_far_fill(c), 1e-9)
    tm = best_of(run, 3)
    tr = best_of(lambda: np_far_fill(c), 2)
    report(f"far_fill_cplx  N={N} nq={nq} n_qp={n_qp}", threads, tm, tr, N * nq * N,
           floor_ns_per_pair(n_qp, cplx=True), cpu_seconds(run))


def case_ek(acc, N, threads, nq=4, n_qp=4, n_gl=16):
    c = problem(N, nq, n_qp, 5e-3, 2 * np.pi, straight=True)
    gx, gw = np.polynomial.legendre.leggauss(n_gl)
    ek = dict(src_a=np.full(N, 5e-3), group_obs=np.zeros(N, np.int64), group_src=np.zeros(N, np.int64),
              ek_gx=gx, ek_gw=gw)
    run = lambda: acc.sinusoidal_galerkin_far_fill_ek(**c, **ek)  # noqa: E731
    check(run(), np_far_fill(c, ek, chunk=100), 1e-9)
    tm = best_of(run, 3)
    tr = best_of(lambda: np_far_fill(c, ek, chunk=100), 1)
    report(f"far_fill_ek    N={N} nq={nq} n_qp={n_qp} n_gl={n_gl}", threads, tm, tr, N * nq * N,
           floor_ns_per_pair(n_qp, n_gl), cpu_seconds(run))


def worker():
    import _accelerators as acc
    threads = worker_threads()
    for N in (500, 1000, 2000):
        case_real(acc, N, threads)
    for N in (500, 1000):
        case_cplx(acc, N, threads)
    for N in (200, 500):
        case_ek(acc, N, threads)


def main():
    print("(shared 8-core machine: other jobs may run beside these numbers; ns/pair is per thread)")
    for threads in thread_counts():
        run_worker(__file__, threads)


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
