import numpy as np


def _grid():
    rng = np.random.default_rng(0)
    return dict(r1_max=12.0, r_break=2.0, th_split=0.6, r_near=6.0, reg_r0=np.zeros(6), reg_dr=np.full(6, 1.8),
                reg_th0=np.zeros(6), reg_dth=np.full(6, 0.25),
                reg_vals=[rng.standard_normal((4, 6, 6)) + 0j for _ in range(6)])


def _somm_six_integrals_batch():
    return dict(eps_t=10 - 5j, k2=2 * np.pi, rho=np.array([0.3]), h=np.array([0.4]), rtol=1e-4, form=0)


def _remainder_field_proj_batch():
    p = np.array([[0.0, 0.0, 1.0], [1.0, 0.5, 2.0]])
    t = np.array([[0.6, 0.0, 0.8], [0.0, 0.0, 1.0]])
    return dict(obs=p.copy(), t_obs=t.copy(), src=p[::-1].copy(), t_src=t.copy(), ground_z=0.3, k=3.0, **_grid())


def _sommerfeld_remainder_bspline_Q():
    rng = np.random.default_rng(1)
    nsI, nsJ, q, d1 = 3, 2, 2, 2
    nodes = lambda n: rng.uniform(0.5, 2.0, (n, q, 3))  # noqa: E731
    tang = lambda n: np.tile([0.6, 0.0, 0.8], (n, 1))  # noqa: E731
    return dict(obs_nodes=nodes(nsI), obs_tang=tang(nsI), W_obs=rng.uniform(0, 1, (d1, nsI, q)),
                src_nodes=nodes(nsJ), src_tang=tang(nsJ), W_src=rng.uniform(0, 1, (d1, nsJ, q)),
                loc_I=np.array([[0, 1], [1, 2]]), pI=rng.standard_normal((2, d1, d1)),
                loc_J=np.array([[0, 1]]), pJ=rng.standard_normal((1, d1, d1)), ground_z=0.3, k=3.0,
                max_jf_bytes=0, **_grid())


BASE_CALLS = {
    "somm_six_integrals_batch": _somm_six_integrals_batch,
    "remainder_field_proj_batch": _remainder_field_proj_batch,
    "sommerfeld_remainder_bspline_Q": _sommerfeld_remainder_bspline_Q,
}
