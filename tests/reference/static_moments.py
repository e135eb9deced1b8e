"""Exact same-edge static moments, written from the integrals.

J_pq(alpha, beta, A, B, a) = int_alpha^beta du int_A^B dv (u - alpha)^p (v - A)^q / R,
D_pq(alpha, beta, A, B, a) = the same with the kernel -a^2/(2R^3) + 3a^4/(4R^5),
R = sqrt((u - v)^2 + a^2).

Integrating by parts in u and v turns the moment into a sum over the four corners of
antiderivatives K_n of the kernel in w = v - u:

    J_pq = sum_{i<=p, j<=q} c_ij sum_corners sigma s^(p-i) t^(q-j) K_(i+j+2)(w),
    c_ij = (-1)^(j+1) p!/(p-i)! q!/(q-j)!,   D_pq = -(a^2/4) * (same with K_(i+j)),

because the extra kernel of D is -(a^2/4) d^2/dw^2 (1/R). K_0 = 1/R, K_1 = asinh(w/a), and
K_(n+1) = P_(n+1) asinh(w/a) + Q_(n+1) R with P' = P_n and
(w^2 + a^2) Q' + w Q = (w^2 + a^2) Q_n - P_(n+1), solved here with exact rationals.
Evaluated in mpmath with enough digits that the corner cancellation (up to ~25 digits
for offsets of 1000 lengths) is harmless. `quad2d` is the direct 2-D quadrature that
validates the rule once.
"""
from fractions import Fraction
from functools import lru_cache
from math import factorial

import mpmath as mp
import numpy as np

DPS = 60
K_TOP = 8


def _derive_chain():
    """P[n], Q[n]: dicts {(power of w, power of a^2): Fraction}."""
    P = {1: {(0, 0): Fraction(1)}}
    Q = {1: {}}
    for n in range(1, K_TOP):
        p_next = {(k + 1, l): c / (k + 1) for (k, l), c in P[n].items()}
        # right-hand side (w^2 + a^2) Q_n - P_(n+1), without P_(n+1)'s constant
        rhs = {}
        for (k, l), c in Q[n].items():
            rhs[(k + 2, l)] = rhs.get((k + 2, l), 0) + c
            rhs[(k, l + 1)] = rhs.get((k, l + 1), 0) + c
        for key, c in p_next.items():
            rhs[key] = rhs.get(key, 0) - c
        # coefficient of w^m on the left: m q_(m-1) + a^2 (m+1) q_(m+1); from the top down
        q = {}
        top = max((k for (k, _l) in rhs), default=0)
        for m in range(top, 0, -1):
            for l in range(0, K_TOP):
                val = rhs.get((m, l), 0) - (m + 1) * q.get((m + 1, l - 1), 0)
                if val:
                    q[(m - 1, l)] = Fraction(val) / m
        # w^0: a^2 q_1 = rhs_0 - const  fixes the one constant with a polynomial Q
        for l in range(0, K_TOP):
            const = rhs.get((0, l), 0) - q.get((1, l - 1), 0)
            if const:
                p_next[(0, l)] = p_next.get((0, l), 0) + const
        P[n + 1], Q[n + 1] = p_next, q
    return P, Q


_P, _Q = _derive_chain()


def chain_coefficients():
    return _P, _Q


@lru_cache(maxsize=None)
def _kvals(w, a, dps):
    """K_0..K_8 at w (mpf arguments, cached: tables revisit the same corners)."""
    with mp.workdps(dps):
        w = mp.mpf(w)
        a = mp.mpf(a)
        R = mp.sqrt(w * w + a * a)
        ash = mp.asinh(w / a)
        out = [1 / R]
        for n in range(1, K_TOP + 1):
            pn = sum((mp.mpf(c.numerator) / c.denominator) * w**k * a ** (2 * l) for (k, l), c in _P[n].items())
            qn = sum((mp.mpf(c.numerator) / c.denominator) * w**k * a ** (2 * l) for (k, l), c in _Q[n].items())
            out.append(pn * ash + qn * R)
        return out


def _rule(p, q, alpha, beta, A, B, a, koff, dps=DPS):
    with mp.workdps(dps):
        alpha, beta, A, B, a = (mp.mpf(x) for x in (alpha, beta, A, B, a))
        h1, h2 = beta - alpha, B - A
        total = mp.mpf(0)
        for x, y, sigma in ((alpha, A, 1), (beta, B, 1), (beta, A, -1), (alpha, B, -1)):
            s, t = x - alpha, y - A
            K = _kvals(y - x, a, dps)
            for i in range(p + 1):
                for j in range(q + 1):
                    c = (-1) ** (j + 1) * factorial(p) // factorial(p - i) * factorial(q) // factorial(q - j)
                    total += sigma * c * s ** (p - i) * t ** (q - j) * K[i + j + koff]
        return total


def J_exact(p, q, alpha, beta, A, B, a, dps=DPS):
    """J_pq as an mpf (dps digits)."""
    return _rule(p, q, alpha, beta, A, B, a, 2, dps)


def D_exact(p, q, alpha, beta, A, B, a, dps=DPS):
    """D_pq as an mpf (dps digits); a is the extended-kernel radius."""
    with mp.workdps(dps):
        return -(mp.mpf(a) ** 2 / 4) * _rule(p, q, alpha, beta, A, B, a, 0, dps)


def table_exact(h, a, N, max_d, a_ek=None):
    """(max_d+1, max_d+1, 2N-1) float64: (J + D)/(4 pi) at offset delta = di - (N - 1),
    observer [0, h], source [delta h, (delta + 1) h]; D only when a_ek is given.
    Segments much shorter than a radius make the corner terms (about a^(n-1)
    for K_n) cancel down to the moment (about h^(p+q+2)/a): some
    (p + q + 3) log10(a/h) digits, which the working precision adds."""
    NM = max_d + 1
    out = np.empty((NM, NM, 2 * N - 1))
    radius = max(abs(a), abs(a_ek) if a_ek is not None else 0.0)
    dps = DPS + (10 * int(mp.log10(mp.mpf(radius) / abs(h))) if h != 0 and radius > abs(h) else 0)
    with mp.workdps(dps):
        inv4pi = 1 / (4 * mp.pi)
        h_ = mp.mpf(h)
        for di in range(2 * N - 1):
            delta = di - (N - 1)
            A, B = delta * h_, (delta + 1) * h_
            for p in range(NM):
                for q in range(NM):
                    v = J_exact(p, q, 0, h_, A, B, a, dps)
                    if a_ek is not None:
                        v += D_exact(p, q, 0, h_, A, B, a_ek, dps)
                    out[p, q, di] = float(v * inv4pi)
    return out


def _path(x0, x1, inside):
    """x0, the points of `inside` strictly between x0 and x1 in the order met
    going from x0 to x1, then x1: the pieces of an integral from x0 to x1 in
    either direction."""
    lo, hi = min(x0, x1), max(x0, x1)
    return [x0] + sorted((x for x in inside if lo < x < hi), reverse=x1 < x0) + [x1]


def quad2d(p, q, alpha, beta, A, B, a, ek=False, dps=20):
    """Direct 2-D quadrature of the moment as written, each integral from its
    first limit to its second (either may be the larger), split where the
    kernel peaks (v = u)."""
    with mp.workdps(dps):
        alpha, beta, A, B, a = (mp.mpf(x) for x in (alpha, beta, A, B, a))

        def kern(w2):
            R2 = w2 + a * a
            if ek:
                return -a * a / (2 * R2 * mp.sqrt(R2)) + 3 * a**4 / (4 * R2 * R2 * mp.sqrt(R2))
            return 1 / mp.sqrt(R2)

        def inner(u):
            return (u - alpha) ** p * mp.quad(lambda v: (v - A) ** q * kern((u - v) ** 2), _path(A, B, [u]))

        return mp.quad(inner, _path(alpha, beta, [A, B]))
