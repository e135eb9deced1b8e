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


# Long calls of the cancellable entries: roughly 0.2-0.5 s on one thread.
def _long_six(n):
    rng = np.random.default_rng(5)
    return dict(eps_t=10 - 5j, k2=2 * np.pi, rho=rng.uniform(0.05, 3.0, n), h=rng.uniform(0.05, 2.0, n), rtol=1e-6,
                form=0)


def _long_proj(m, s):
    rng = np.random.default_rng(6)
    t_o = rng.standard_normal((m, 3))
    t_s = rng.standard_normal((s, 3))
    return dict(obs=rng.uniform([-4, -4, 0.4], [4, 4, 3], (m, 3)), t_obs=t_o / np.linalg.norm(t_o, axis=1)[:, None],
                src=rng.uniform([-4, -4, 0.4], [4, 4, 3], (s, 3)), t_src=t_s / np.linalg.norm(t_s, axis=1)[:, None],
                ground_z=0.3, k=3.0, **_grid())


def _long_Q(ns):
    rng = np.random.default_rng(7)
    q, d1 = 4, 3
    t = np.array([0.6, 0.0, 0.8])
    base = np.arange(ns)[:, None, None] * 0.05 * t + (np.arange(q)[None, :, None] + 0.5) / q * 0.05 * t
    nodes = base + np.array([0.5, 0.5, 0.8])
    loc = np.stack([np.arange(ns - d1 + 1) + j for j in range(d1)], axis=1)
    nb = len(loc)
    return dict(obs_nodes=nodes, obs_tang=np.tile(t, (ns, 1)), W_obs=rng.uniform(0, 1, (d1, ns, q)),
                src_nodes=nodes.copy(), src_tang=np.tile(t, (ns, 1)), W_src=rng.uniform(0, 1, (d1, ns, q)),
                loc_I=loc, pI=rng.standard_normal((nb, d1, d1)), loc_J=loc.copy(),
                pJ=rng.standard_normal((nb, d1, d1)), ground_z=0.3, k=3.0, max_jf_bytes=0, **_grid())


LONG_CALLS = {
    "somm_six_integrals_batch": lambda: _long_six(1000),
    "remainder_field_proj_batch": lambda: _long_proj(1500, 1500),
    "sommerfeld_remainder_bspline_Q": lambda: _long_Q(450),
}
