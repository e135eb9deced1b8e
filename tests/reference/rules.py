"""Pieces every reference shares: the Gauss rule on [0, 1] and the coaxial
factor of the extended thin-wire kernel (NEC-2, eq. 89)."""
import numpy as np


def gauss01(n):
    """n-point Gauss-Legendre nodes and weights on [0, 1]."""
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def ek_factor(R, k, a_ek):
    """fac = 1 + T1 C2 - T2 C1, T1 = a^4/(4R^4), T2 = a^2/(2R^2), C1 = 1 + jkR, C2 = 3 - (kR)^2 + 3jkR."""
    T1 = a_ek**4 / (4.0 * R**4)
    T2 = a_ek**2 / (2.0 * R**2)
    kR = k * R
    return 1.0 + T1 * (3.0 - kR**2 + 3j * kR) - T2 * (1.0 + 1j * kR)
