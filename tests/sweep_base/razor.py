"""Valid base calls of the razor-blade entries for the malformed-argument sweep."""
import numpy as np


def _segments(n_seg=3):
    t = np.array([0.0, 0.6, 0.8])
    return dict(seg_p0=np.arange(n_seg)[:, None] * 0.05 * t, seg_t=np.repeat(t[None], n_seg, 0),
                seg_h=np.full(n_seg, 0.05), a=np.full(n_seg, 1e-3))


def _moments(k):
    x, w = np.polynomial.legendre.leggauss(4)
    return dict(obs=np.array([[0.1, 0.0, 0.02], [0.0, 0.2, 0.3]]), **_segments(), xg=x, wg=w, k=k, need_m1=True,
                group_i=np.array([0, -1]), group_j=np.array([0, 0, 1]), a_ek=np.full(3, 1e-3), cancel_flag=0)


def _razor_seg_moments():
    return _moments(2.0)


def _razor_seg_moments_cplx():
    return _moments(2.0 - 0.3j)


def _t1_common():
    rng = np.random.default_rng(0)
    n_obs, n_seg = 4, 3
    return dict(M0=rng.standard_normal((n_obs, n_seg)) + 1j, M1=rng.standard_normal((n_obs, n_seg)) - 1j,
                s_a=np.array([0, 1]), s_b=np.array([1, 2]), h_a=np.full(2, 0.05), h_b=np.full(2, 0.05),
                fall_a=np.array([False, True]), fall_b=np.array([True, False]), wts=np.full(n_obs, 0.5), n_path=2)


def _razor_assemble_t1():
    return dict(_t1_common(), t_out=np.tile([0.0, 0.6, 0.8], (4, 1)), td_a=np.ones((3, 2)), td_b=np.ones((3, 2)))


def _razor_assemble_t1_weighted():
    return dict(_t1_common(), sig_a=np.ones(2), sig_b=-np.ones(2), obs_c=np.full((4, 3), 0.5),
                obs_t=np.tile([0.0, 0.6, 0.8], (4, 1)), src_c=np.array([[0.0, 0.0, 0.3], [0.1, 0, 0.3], [0.2, 0, 0.3]]),
                src_t=np.tile([1.0, 0.0, 0.0], (3, 1)), window_kind=0, eps_t=9.0 - 2j, ground_z=0.0,
                coefficient=0.5 + 0.1j)


BASE_CALLS = {
    "razor_seg_moments": _razor_seg_moments,
    "razor_seg_moments_cplx": _razor_seg_moments_cplx,
    "razor_assemble_t1": _razor_assemble_t1,
    "razor_assemble_t1_weighted": _razor_assemble_t1_weighted,
}


# Long calls of the cancellable entries: roughly 0.2-0.5 s on one thread. N
# segments along a bent wire, observers on a parallel line, half of the pairs
# in one extended-kernel group.
def _long_moments(k, n_obs, n_seg):
    rng = np.random.default_rng(4)
    t = np.array([0.0, 0.6, 0.8])
    x, w = np.polynomial.legendre.leggauss(8)
    obs = np.arange(n_obs)[:, None] * 0.01 * t + np.array([0.02, 0.0, 0.0])
    return dict(obs=obs, seg_p0=np.arange(n_seg)[:, None] * 0.01 * t, seg_t=np.repeat(t[None], n_seg, 0),
                seg_h=np.full(n_seg, 0.01), a=np.full(n_seg, 1e-3), xg=x, wg=w, k=k, need_m1=True,
                group_i=rng.integers(-1, 1, n_obs), group_j=rng.integers(-1, 1, n_seg), a_ek=np.full(n_seg, 1e-3),
                cancel_flag=0)


LONG_CALLS = {
    "razor_seg_moments": lambda: _long_moments(2.0, LN, LN),
    "razor_seg_moments_cplx": lambda: _long_moments(2.0 - 0.3j, LN, LN),
}
LN = 2000
