"""Valid base calls of the sinusoidal Galerkin far fills for the malformed-argument sweep."""
import numpy as np


def _geometry():
    # Two test segments of two Gauss points each (entries 0-1 and 2), three sources.
    x = np.array([-0.5773502691896258, 0.5773502691896258])
    oc = np.zeros((4, 3))
    oc[:2, 0] = 0.03 * x
    oc[2:, 0] = 0.2 + 0.03 * x
    oc[:, 1] = 0.3
    ot = np.tile([1.0, 0.0, 0.0], (4, 1))
    sc = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.1], [0.1, 0.05, 0.2]])
    st = np.tile([0.0, 0.0, 1.0], (3, 1))
    gt, gw = np.polynomial.legendre.leggauss(4)
    return dict(obs_centers=oc, obs_tangents=ot, obs_radius=np.full(4, 1e-3), src_centers=sc, src_tangents=st,
                src_hh=np.full(3, 0.05), k=2 * np.pi, eta=376.73, gl_t=gt, gl_w=gw,
                w_entry=np.array([[0.5, 0.5], [0.25, 0.75], [1.0, 1.0]], complex), starts=np.array([0, 2, 3]))


def _out():
    return [np.zeros((3, 3), complex) for _ in range(3)]


def _far_fill():
    return dict(_geometry(), cancel_flag=0, out=_out(), scale=1 + 0j)


def _far_fill_cplx():
    return dict(_geometry(), k=2 * np.pi - 0.3j, eta=300.0 + 20j, cancel_flag=0, out=_out(), scale=0.5 - 1j)


def _far_fill_ek():
    gx, gw = np.polynomial.legendre.leggauss(8)
    return dict(_geometry(), src_a=np.full(3, 2e-3), group_obs=np.array([0, -1]), group_src=np.array([0, 0, 1]),
                ek_gx=gx, ek_gw=gw, cancel_flag=0, out=_out(), scale=1 + 0j)


BASE_CALLS = {
    "sinusoidal_galerkin_far_fill": _far_fill,
    "sinusoidal_galerkin_far_fill_cplx": _far_fill_cplx,
    "sinusoidal_galerkin_far_fill_ek": _far_fill_ek,
}
