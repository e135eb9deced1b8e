"""References for the contour engine: J0 and J1(x)/x, the Sommerfeld identity
in closed form, the synthetic six-vector integrand and its integral along the
real axis, and the error scales the Bessel regimes are judged by."""
import math

import mpmath as mp
import numpy as np
import scipy.integrate as si
import scipy.special as sp


def j0_j1x_scipy(x):
    """(J0(x), J1(x)/x) from SciPy's complex Bessel functions (AMOS); 1/2 at x = 0."""
    x = np.asarray(x, complex)
    j0 = sp.jv(0, x)
    safe = np.where(x == 0, 1.0, x)
    j1x = np.where(x == 0, 0.5, sp.jv(1, safe) / safe)
    return j0, j1x


def j0_j1x_mpmath(x, dps=40):
    """The same to dps digits, for the points where double precision libraries lose digits."""
    with mp.workdps(dps):
        out0, out1 = [], []
        for v in np.asarray(x, complex):
            z = mp.mpc(v.real, v.imag)
            out0.append(complex(mp.besselj(0, z)))
            out1.append(0.5 if z == 0 else complex(mp.besselj(1, z) / z))
    return np.array(out0), np.array(out1)


def bessel_error_scales(x):
    """Size of what each regime adds up or cancels, per point, for J0 and for J1(x)/x.

    series (|x| < 8): the moduli of the terms sum to I0(|x|) and I1(|x|)/|x|;
        rounding is a few units in the last place of that sum.
    recurrence (8 <= |x| < 25): the normalisation J0 + 2 sum J_2k = 1 adds
        terms of size up to cosh(Im x); the result's relative error is that
        sum's, on top of an absolute error of order 1 ulp for real x.
    asymptotic (|x| >= 25): the Hankel forms add cos x and sin x terms of size
        sqrt(2/(pi |x|)) cosh(Im x), divided by |x| for J1/x."""
    x = np.asarray(x, complex)
    a = np.abs(x)
    y = np.abs(x.imag)
    # The regime follows |x|^2 as the sum of the squared parts, which can fall
    # on the other side of a seam than |x| itself.
    n2 = x.real**2 + x.imag**2
    ref0, ref1 = j0_j1x_scipy(x)
    s0 = np.empty(a.shape)
    s1 = np.empty(a.shape)
    ser = n2 < 64
    s0[ser] = sp.i0(a[ser])
    s1[ser] = np.where(a[ser] == 0, 0.5, sp.i1(a[ser]) / np.where(a[ser] == 0, 1, a[ser]))
    mil = (n2 >= 64) & (n2 < 625)
    s0[mil] = np.cosh(y[mil]) * np.maximum(np.abs(ref0[mil]), 1.0)
    s1[mil] = np.cosh(y[mil]) * np.maximum(np.abs(ref1[mil]), 1.0 / a[mil])
    asy = n2 >= 625
    s0[asy] = np.sqrt(2 / (np.pi * a[asy])) * np.cosh(y[asy])
    s1[asy] = s0[asy] / a[asy]
    return s0, s1


def identity_exact(rho, h, k):
    """Integral of J0(lam rho) e^{-gamma h} lam/gamma over [0, inf): e^{-jkR}/R."""
    R = math.hypot(rho, h)
    return complex(np.exp(-1j * k * R) / R)


def synth6_integrand(lam, rho, h, k_p, k_m):
    """The six synthetic integrands at real lam (array), from their closed forms."""
    lam = np.asarray(lam, float).astype(complex)
    gm = np.sqrt(lam * lam - k_m * k_m)
    e = np.exp(-gm * h)
    x = (lam * rho).real
    j0 = sp.j0(x)
    j1 = sp.j1(x)
    j1x = np.where(x == 0, 0.5, j1 / np.where(x == 0, 1.0, x))
    w = 1.0 / (lam + gm + k_p)
    return np.stack([
        lam * e * w * j0,
        lam**2 * e * w * (j1x - j0),
        -lam * gm * e * w * j1,
        -lam**2 * e * w * j1x,
        e * w * j0,
        lam * gm * e * w * (j0 + 2 * j1x),
    ])


def synth6_real_axis(rho, h, k_p, k_m, upper=None, a=None):
    """The six integrals along the real axis, [0, upper] (default: where e^{-h lam} < 1e-16),
    by adaptive Gauss-Kronrod with breakpoints at the branch-point and J0 scales.
    With a lossy k_m the integrand is smooth on the real axis and analytic between
    it and the engine's detour, so both contours give the same integral."""
    if upper is None:
        upper = 37.0 / h
    pts = sorted({p for p in (abs(k_m.real), k_p, a) if p is not None and 0 < p < upper})
    out = np.empty(6, complex)
    for c in range(6):
        def re(t, c=c):
            return synth6_integrand(np.array([t]), rho, h, k_p, k_m)[c, 0].real

        def im(t, c=c):
            return synth6_integrand(np.array([t]), rho, h, k_p, k_m)[c, 0].imag

        kw = dict(points=pts or None, limit=2000, epsabs=1e-14, epsrel=1e-12)
        out[c] = si.quad(re, 0, upper, **kw)[0] + 1j * si.quad(im, 0, upper, **kw)[0]
    return out


def head_breakpoints(k_p, k_m):
    """The head's distinct breakpoints: 0, a, the sevenths of a and the mark
    multiples that fall strictly inside (0, a)."""
    a = 1.1 * max(abs(k_p), abs(k_m))
    pts = {0.0, a} | {a * i / 7 for i in range(1, 7)}
    for m in (k_p, abs(k_m.real)):
        for w in (1.0, 0.85, 1.15, 0.6, 1.4):
            v = m * w
            if 0 < v < a:
                pts.add(v)
    return sorted(pts)
