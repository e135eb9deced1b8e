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


# Long calls of the cancellable entries: roughly 0.2-0.5 s on one thread. M
# test segments of two Gauss points along a line, two CSR entries each, and N
# sources on a parallel line far enough away for the far fill.
def _long_geometry(M, N):
    rng = np.random.default_rng(3)
    x = np.array([-0.5773502691896258, 0.5773502691896258])
    oc = np.zeros((2 * M, 3))
    oc[:, 0] = (np.arange(M)[:, None] * 0.05 + 0.02 * x).ravel()
    oc[:, 1] = 0.3
    ot = np.tile([1.0, 0.0, 0.0], (2 * M, 1))
    sc = np.zeros((N, 3))
    sc[:, 0] = np.arange(N) * 0.05
    st = np.tile([1.0, 0.0, 0.0], (N, 1))
    gt, gw = np.polynomial.legendre.leggauss(4)
    return dict(obs_centers=oc, obs_tangents=ot, obs_radius=np.full(2 * M, 1e-3), src_centers=sc, src_tangents=st,
                src_hh=np.full(N, 0.025), k=2 * np.pi, eta=376.73, gl_t=gt, gl_w=gw,
                w_entry=rng.standard_normal((2 * M, 2)) + 0.5j, starts=np.arange(0, 2 * M + 1, 2))


def _long_out(M, N):
    return [np.zeros((2 * M, N), complex) for _ in range(3)]


def _long(M, N, cplx=False, ek=False):
    kw = dict(_long_geometry(M, N), cancel_flag=0, out=_long_out(M, N), scale=0.5 + 0.25j)
    if cplx:
        kw.update(k=2 * np.pi - 0.3j, eta=300.0 + 20j)
    if ek:
        gx, gw = np.polynomial.legendre.leggauss(8)
        kw.update(src_a=np.full(N, 1e-3), group_obs=np.zeros(M, np.int64), group_src=np.zeros(N, np.int64),
                  ek_gx=gx, ek_gw=gw)
    return kw


LONG_CALLS = {
    "sinusoidal_galerkin_far_fill": lambda: _long(800, 800),
    "sinusoidal_galerkin_far_fill_cplx": lambda: _long(450, 450, cplx=True),
    "sinusoidal_galerkin_far_fill_ek": lambda: _long(450, 450, ek=True),
}
