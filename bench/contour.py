"""Complex Bessel pair (J0(x), J1(x)/x) of the contour engine against SciPy's
complex Bessel functions (scipy.special.jv, the AMOS routines), 1e6 points per
regime; and one integral of each engine test entry against SciPy's adaptive
quadrature of the same integrand along the real axis.

The Bessel entry and the engine entries run serially on the calling thread by
design (the engine's parallelism is across nodes, in the batches), and SciPy's
jv and quad are single-threaded too, so every line is a one-thread line.

Run: PYTHONPATH=build/dev .venv/bin/python bench/contour.py
One line per case: points, module time, SciPy time, ratio (SciPy / module), ns per
point beside the floor the regime is bound by.
"""
import os

for _v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.special as sp  # noqa: E402

from _timing import best_of  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

N = 1_000_000
REPEATS = 3


def points(lo, hi, real=False, ymax=np.inf, seed=0):
    """N points with log-uniform |x| in [lo, hi); complex ones with a uniform
    argument, or with |Im x| uniform below ymax when that is smaller."""
    rng = np.random.default_rng(seed)
    r = np.exp(rng.uniform(np.log(lo), np.log(hi), N))
    if real:
        return (r * np.sign(rng.uniform(-1, 1, N))).astype(complex)
    if np.isinf(ymax):
        return r * np.exp(1j * rng.uniform(-np.pi, np.pi, N))
    im = rng.uniform(-1, 1, N) * np.minimum(ymax, r)
    re = np.sqrt(r * r - im * im) * np.sign(rng.uniform(-1, 1, N))
    return re + 1j * im


def scipy_pair(x):
    j0 = sp.jv(0, x)
    return j0, sp.jv(1, x) / x


def floor_note(name, x):
    """What each regime must at least do per point, and what bounds it here."""
    if name.startswith("asymptotic"):
        t = best_of(lambda: (np.cos(x), np.sin(x), np.sqrt(1 / x)), REPEATS) / len(x) * 1e9
        what = "2 Hankel sums of ~12 terms on 4-8 lanes + expm1 (complex) + vector sincos"
        return f"bound: {what}; NumPy's complex cos+sin+sqrt alone {t:5.1f} ns"
    if name.startswith("recurrence"):
        return "bound: 44-68 dependent multiply-adds per point, 8 chains in flight"
    if name.startswith("series"):
        return "bound: up to 2x30 dependent products per point, 8 lanes"
    return "bound: 2 complex products and the stores"


def main():
    import _accelerators as acc
    print("Bessel pair (J0, J1/x), 1 thread, 1e6 points per regime "
          "(machine shared with other jobs: ratios are the stable figure)")
    cases = [
        ("tiny      |x|<1e-6    ", points(1e-9, 1e-6)),
        ("series    1e-3<|x|<8  ", points(1e-3, 8.0)),
        ("recurrence 8<|x|<25   ", points(8.0, 25.0, ymax=5.0)),
        ("asymptotic 25<|x|<1e3 ", points(25.0, 1e3, ymax=5.0)),
        ("series    real        ", points(1e-3, 8.0, real=True)),
        ("recurrence real       ", points(8.0, 25.0, real=True)),
        ("asymptotic real       ", points(25.0, 1e3, real=True)),
    ]
    for name, x in cases:
        tm = best_of(lambda: acc.bessel_j0_j1x_complex(x), REPEATS)
        ts = best_of(lambda: scipy_pair(x), REPEATS)
        print(f"{name} n={len(x):8d}  module {tm * 1e3:8.1f} ms  scipy.jv {ts * 1e3:8.1f} ms  "
              f"ratio {ts / tm:6.1f}x  {tm / len(x) * 1e9:6.1f} ns/pt  {floor_note(name, x)}")

    from reference.contour import identity_exact, synth6_real_axis  # noqa: F401
    import scipy.integrate as si
    gx, gw = np.polynomial.legendre.leggauss(16)
    rho, h, k_p, k_m = 1.0, 0.5, 1.0, 2 - 0.5j

    def quad_identity():
        def f(t, part):
            g = np.sqrt(complex(t * t) - k_m * k_m)
            v = sp.j0(t * rho) * np.exp(-g * h) * t / g
            return v.real if part == 0 else v.imag
        kw = dict(limit=2000, epsabs=1e-14, epsrel=1e-10, points=[abs(k_m.real)])
        return si.quad(f, 0, 80, args=(0,), **kw)[0] + 1j * si.quad(f, 0, 80, args=(1,), **kw)[0]

    tm = best_of(lambda: acc.contour_engine_sommerfeld_identity(rho, h, k_p, k_m, True, 1e-10, 12, 1.0, gx, gw,
                                                                400), REPEATS)
    ts = best_of(quad_identity, REPEATS)
    print(f"identity integral (1 comp) module {tm * 1e3:8.3f} ms  scipy.quad {ts * 1e3:8.3f} ms  "
          f"ratio {ts / tm:6.1f}x")
    tm = best_of(lambda: acc.contour_engine_synth6(rho, h, k_p, k_m, 1e-10, 12, 1.0, gx, gw, 400), REPEATS)
    ts = best_of(lambda: synth6_real_axis(rho, h, k_p, k_m), 1)
    print(f"synth6 integrals (6 comp)  module {tm * 1e3:8.3f} ms  scipy.quad {ts * 1e3:8.3f} ms  "
          f"ratio {ts / tm:6.1f}x")


if __name__ == "__main__":
    main()
