"""Valid base calls of the Bessel entry and the contour engine's test entries."""
import numpy as np


def _rule():
    return np.polynomial.legendre.leggauss(8)


def _bessel_j0_j1x_complex():
    return dict(x=np.array([0.0, 1e-7, 3.0 - 1.0j, 12.0 + 2.0j, -40.0, 1.5j]))


def _contour_engine_sommerfeld_identity():
    gx, gw = _rule()
    return dict(rho=1.0, h=0.5, k_p=1.0, k_m=2.0 - 0.5j, use_k_m=True, rtol=1e-6, depth=6, detour=1.0,
                gx=gx, gw=gw, max_panels=20)


def _contour_engine_synth6():
    gx, gw = _rule()
    return dict(rho=1.0, h=0.5, k_p=1.0, k_m=2.0 - 0.5j, rtol=1e-6, depth=6, detour=1.0, gx=gx, gw=gw,
                max_panels=20)


BASE_CALLS = {
    "bessel_j0_j1x_complex": _bessel_j0_j1x_complex,
    "contour_engine_sommerfeld_identity": _contour_engine_sommerfeld_identity,
    "contour_engine_synth6": _contour_engine_synth6,
}
