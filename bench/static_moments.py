"""Same-edge static moments: Toeplitz table (N = 100000) and square (N = 1000), max_d = 3,
plain and extended kernel, against a vectorised NumPy formulation of the same series
(coefficient matrix times the Taylor-coefficient matrix of all offsets, closed forms for
the three middle offsets, fancy-index gather for the square).

Run: PYTHONPATH=build/dev .venv/bin/python bench/static_moments.py
Each thread count runs in its own interpreter (OMP_NUM_THREADS, and the BLAS threads
with it); one line per case: sizes, module time, NumPy time, ratio (NumPy / module).
"""
import os
import subprocess
import sys
import time
from math import comb

import numpy as np

from _timing import best_of, blas_threads, settle

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

TERMS = 64
H, A = 0.37, 0.0037          # a = 0.01 h, a_ek = a
REPEATS = 5


# ---------------------------------------------------------------------------
# NumPy formulation.

def _chain():
    from reference.static_moments import chain_coefficients
    P, Q = chain_coefficients()
    return ({n: [(k, l, float(c)) for (k, l), c in P[n].items()] for n in P},
            {n: [(k, l, float(c)) for (k, l), c in Q[n].items()] for n in Q})


KP, KQ = _chain()


def closed_rule(p, q, h, A_, B_, a, koff):
    """Corner rule at arrays of source segments [A_, B_] against [0, h]."""
    total = np.zeros_like(A_)
    for x, y, s, t, sg in ((0.0, A_, 0.0, 0.0, 1), (h, B_, h, B_ - A_, 1), (h, A_, h, 0.0, -1), (0.0, B_, 0.0, B_ - A_, -1)):
        w = y - x
        R = np.sqrt(w * w + a * a)
        ash = np.arcsinh(w / a)
        for i in range(p + 1):
            for j in range(q + 1):
                n = i + j + koff
                c = (-1) ** (j + 1) * (np.prod(range(p - i + 1, p + 1)) * np.prod(range(q - j + 1, q + 1)))
                wgt = c * s ** (p - i) * t ** (q - j) * sg
                if n == 0:
                    total = total + wgt / R
                    continue
                pn = sum(cf * w**k * a ** (2 * l) for k, l, cf in KP[n])
                qn = sum(cf * w**k * a ** (2 * l) for k, l, cf in KQ[n])
                total = total + wgt * (pn * ash + qn * R)
    return total


def centred_moments(p, h):
    m = np.arange(TERMS + 1)[:, None]
    j = np.arange(p + 1)[None, :]
    k = m + j
    c = np.array([comb(p, jj) for jj in range(p + 1)])[None, :]
    terms = c * (h / 2) ** (p - j) * h ** (k + 1) / ((k + 1) * 2.0**k)
    return np.where(k % 2 == 0, terms, 0.0).sum(axis=1)


def coef_matrix(h, NM):
    n = np.arange(TERMS + 1)
    rows = []
    for p in range(NM):
        for q in range(NM):
            Mp, Mq = centred_moments(p, h), centred_moments(q, h)
            C = np.array([[(-1) ** (nn - mm) * comb(nn, mm) * Mp[mm] * Mq[nn - mm] if mm <= nn else 0.0
                           for mm in range(TERMS + 1)] for nn in n])
            rows.append(C.sum(axis=1))
    return np.array(rows)                       # (NM^2, 65)


def numpy_table(h, a, N, max_d, a_ek=None):
    NM = max_d + 1
    unit = 2.0 ** np.floor(np.log2(h))
    hs, as_ = h / unit, a / unit
    delta = np.arange(2 * N - 1, dtype=float) - (N - 1)
    xi = -delta * hs
    coef = coef_matrix(hs, NM)
    order = np.arange(TERMS + 3)[:, None]

    def taylor(rad):
        den = xi * xi + rad * rad
        g = np.empty((TERMS + 3, xi.size))
        g[0] = 1 / np.sqrt(den)
        g[1] = -xi * g[0] / den
        for n in range(1, TERMS + 2):
            g[n + 1] = (-(2 * n + 1) * xi * g[n] - n * g[n - 1]) / ((n + 1) * den)
        return g

    with np.errstate(all="ignore"):
        g = taylor(as_)
        T = coef @ g[:TERMS + 1]
        if a_ek is not None:
            aek = a_ek / unit
            gd = taylor(aek)
            weight = ((order[:TERMS + 1] + 1) * (order[:TERMS + 1] + 2)).T
            T = T + (-(aek * aek) / 4) * ((coef * weight) @ gd[2:TERMS + 3])
    T = T.reshape(NM, NM, -1) * (unit ** (np.add.outer(np.arange(NM), np.arange(NM)) + 1))[..., None]
    mid = slice(N - 2, N + 1) if N >= 2 else slice(0, 1)
    dm = delta[mid]
    A_, B_ = h * dm, (dm + 1.0) * h
    for p in range(NM):
        for q in range(NM):
            v = closed_rule(p, q, h, A_, B_, a, 2)
            if a_ek is not None:
                v = v + (a_ek * a_ek / 4) * -closed_rule(p, q, h, A_, B_, a_ek, 0)
            T[p, q, mid] = v
    return T * 0.07957747154594767


def numpy_square(h, a, N, max_d, a_ek=None):
    T = numpy_table(h, a, N, max_d, a_ek)
    i = np.arange(N)
    return T[:, :, (N - 1) - i[:, None] + i[None, :]]


# ---------------------------------------------------------------------------

def child():
    import _accelerators as acc
    threads = os.environ["OMP_NUM_THREADS"]
    cases = [
        ("table ", 100000, None, lambda: acc.seg_seg_static_moments_bspline_uniform_table(H, A, 100000, 3),
         lambda: numpy_table(H, A, 100000, 3)),
        ("table ", 100000, A, lambda: acc.seg_seg_static_moments_bspline_uniform_ek_table(H, A, 100000, 3, A),
         lambda: numpy_table(H, A, 100000, 3, A)),
        ("square", 1000, None, lambda: acc.seg_seg_static_moments_bspline_uniform(H, A, 1000, 3),
         lambda: numpy_square(H, A, 1000, 3)),
        ("square", 1000, A, lambda: acc.seg_seg_static_moments_bspline_uniform_ek(H, A, 1000, 3, A),
         lambda: numpy_square(H, A, 1000, 3, A)),
    ]
    for kind, N, a_ek, mod, ref in cases:
        m, r = mod(), ref()
        err = np.max(np.abs(m - r) / np.abs(r))
        tm = best_of(mod, REPEATS)
        with blas_threads(int(threads)):
            tr = best_of(ref, REPEATS)
        settle()
        label = "EK   " if a_ek is not None else "plain"
        # A square writes 8 bytes per entry into a fresh array: the floor is the memory's write rate.
        entries = m.size
        print(f"{kind} {label} N={N:6d} max_d=3 threads={threads:>2}  module {tm * 1e3:8.2f} ms  "
              f"numpy {tr * 1e3:8.2f} ms  ratio {tr / tm:6.1f}x  {tm / entries * 1e9:6.3f} ns/entry "
              f"({8 * entries / tm / 1e9:5.1f} GB/s written)  (max rel diff {err:.1e})", flush=True)


def main():
    counts = sorted({1, 2, 4, os.cpu_count() or 1})
    for t in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), STATIC_BENCH_CHILD="1")
        subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, check=True)
    print("(NumPy's BLAS pinned to each line's thread count; the machine may be shared: best of "
          f"{REPEATS})")


if __name__ == "__main__":
    child() if os.environ.get("STATIC_BENCH_CHILD") else main()
