"""Valid base calls of the sinusoidal field tensors for the malformed-argument sweep."""
import numpy as np


def _geometry(M=3, N=4):
    rng = np.random.default_rng(0)
    ot = rng.standard_normal((M, 3))
    st = rng.standard_normal((N, 3))
    t, w = np.polynomial.legendre.leggauss(4)
    return dict(obs_centers=rng.uniform(-0.3, 0.3, (M, 3)), obs_tangents=ot / np.linalg.norm(ot, axis=1)[:, None],
                src_centers=rng.uniform(-0.3, 0.3, (N, 3)), src_tangents=st / np.linalg.norm(st, axis=1)[:, None],
                seg_h=rng.uniform(0.03, 0.1, N), a=1e-3, k=3.7, eta=376.73, gl_t=t, gl_w=w)


def _refl(M=3, N=4):
    rng = np.random.default_rng(1)
    ang = rng.uniform(0, 2 * np.pi, (M, N))
    return dict(cos_th=rng.uniform(0.1, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)), eps_t=12.0 - 3.0j)


def _ek(N=4):
    if N == 4:
        return dict(src_a=np.full(4, 2e-3), ind1=np.array([0, 1, 2, 1], np.int8), ind2=np.array([1, 2, 0, 1], np.int8))
    rng = np.random.default_rng(2)
    return dict(src_a=np.full(N, 2e-3), ind1=rng.integers(0, 3, N).astype(np.int8),
                ind2=rng.integers(0, 3, N).astype(np.int8))


def _sinusoidal_field_tensor():
    return _geometry()


def _sinusoidal_field_tensor_refl():
    return dict(_geometry(), **_refl())


def _sinusoidal_field_tensor_ek():
    return dict(_geometry(), **_ek())


def _sinusoidal_field_tensor_ek_refl():
    return dict(_geometry(), **_ek(), **_refl())


BASE_CALLS = {
    "sinusoidal_field_tensor": _sinusoidal_field_tensor,
    "sinusoidal_field_tensor_refl": _sinusoidal_field_tensor_refl,
    "sinusoidal_field_tensor_ek": _sinusoidal_field_tensor_ek,
    "sinusoidal_field_tensor_ek_refl": _sinusoidal_field_tensor_ek_refl,
}


# Long calls of the cancellable entries: roughly 0.2-0.5 s on one thread.
def _long(M, N, refl=False, ek=False):
    kw = _geometry(M, N)
    if ek:
        kw.update(_ek(N))
    if refl:
        kw.update(_refl(M, N))
    return kw


LONG_CALLS = {
    "sinusoidal_field_tensor": lambda: _long(LM, LN),
    "sinusoidal_field_tensor_refl": lambda: _long(LM, LN, refl=True),
    "sinusoidal_field_tensor_ek": lambda: _long(LM, LN, ek=True),
    "sinusoidal_field_tensor_ek_refl": lambda: _long(LM, LN, refl=True, ek=True),
}
LM, LN = 1400, 1400
