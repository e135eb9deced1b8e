"""Valid base calls of the buried and transmitted entries for the malformed-argument sweep."""
import numpy as np


def _rule(n):
    return np.polynomial.legendre.leggauss(n)


def _run_args():
    gx, gw = _rule(8)
    gxc, gwc = _rule(6)
    return dict(rtol_fine=1e-6, depth=4, detour=0.5, gx=gx, gw=gw, selfconv=True, rtol_coarse=1e-4,
                depth_coarse=3, detour_coarse=0.5, gxc=gxc, gwc=gwc, max_panels=12)


def _pair_extents_below():
    return dict(x=np.array([0.0, 1.0, 0.5]), y=np.array([0.0, 0.5, 1.0]), d_b=np.array([0.2, 0.1, 0.4]))


def _assemble_field_galerkin():
    rng = np.random.default_rng(0)
    P, nc, ns, q, nb, A, n_seg = 2, 2, 3, 3, 4, 2, 5
    return dict(proj=rng.standard_normal((nc * q, ns * q)) + 0j, W_obs=rng.standard_normal((P, nc, q)),
                W_src=rng.standard_normal((P, ns, q)), supp_seg=np.array([[0, 1], [1, 2], [2, 3], [3, 4]]),
                polys=rng.standard_normal((nb, A, P)), pos_o=np.array([0, 1, 2, -1, 0]),
                pos_s=np.array([0, 1, 2, -1, 0]), i0=0, Q=np.zeros((nb, nb), complex), fused=True)


def _below_six_integrals_batch():
    return dict(k_p=6.0, k_m=18.0 - 5.0j, rho=np.array([0.3]), h=np.array([0.4]), **_run_args())


def _remainder_field_proj_batch_below():
    rng = np.random.default_rng(1)
    tabs = [rng.standard_normal((4, 5, 5)) + 0j for _ in range(12)]
    return dict(obs=np.array([[0.0, 0.0, -0.5], [0.3, 0.1, -0.2]]), t_obs=np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]]),
                src=np.array([[0.5, 0.2, -0.3]]), t_src=np.array([[0.0, 1.0, 0.0]]), ground_z=0.0, k_p=6.0,
                k_m=18.0 - 5.0j, th_min=0.02, th_band_lo_hi=0.3, th_band_hi=0.7, r1_max=3.0, r_break=0.5,
                th_split=1.1, r_near=1.5, reg_r0=np.zeros(12), reg_dr=np.full(12, 0.8), reg_th0=np.zeros(12),
                reg_dth=np.full(12, 0.4), reg_vals=tabs)


def _transmitted_integrand_six():
    return dict(lam=np.array([0.5 + 0.2j, 3.0, 9.0]), rho=0.4, z=0.2, zp=-0.3, k_p=6.0, k_m=18.0 - 5.0j, swap=False)


def _transmitted_six_integrals_batch():
    return dict(k_p=6.0, k_m=18.0 - 5.0j, rho=np.array([0.3]), z=np.array([0.2]), zp=np.array([-0.3]), swap=False,
                **_run_args())


def _transmitted_field_proj_batch():
    rng = np.random.default_rng(2)
    return dict(above=np.array([[0.0, 0.0, 0.5]]), t_above=np.array([[0.0, 0.0, 1.0]]),
                below=np.array([[0.3, 0.1, -0.2], [0.0, 0.4, -0.6]]), t_below=np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]),
                ground_z=0.0, k_p=6.0, k_m=18.0 - 5.0j, transposed=False, lnr0=-3.0, dlnr=0.5, th0=0.0, dth=0.3,
                lnz0=-4.0, dlnz=0.6, r_max=3.0, grid_vals=rng.standard_normal((4, 5, 8, 6)) + 0j)


BASE_CALLS = {
    "pair_extents_below": _pair_extents_below,
    "assemble_field_galerkin": _assemble_field_galerkin,
    "below_six_integrals_batch": _below_six_integrals_batch,
    "remainder_field_proj_batch_below": _remainder_field_proj_batch_below,
    "transmitted_integrand_six": _transmitted_integrand_six,
    "transmitted_six_integrals_batch": _transmitted_six_integrals_batch,
    "transmitted_field_proj_batch": _transmitted_field_proj_batch,
}


# Long calls (a few tenths of a second on one thread) for the check that other
# Python threads run while an entry works: these entries take no cancel word.
def _long_nodes(n):
    rng = np.random.default_rng(8)
    return rng.uniform(0.05, 1.5, n), rng.uniform(0.05, 1.0, n)


def _long_below_six(n):
    rho, h = _long_nodes(n)
    return dict(_below_six_integrals_batch(), rho=rho, h=h)


def _long_transmitted_six(n):
    rho, z = _long_nodes(n)
    return dict(_transmitted_six_integrals_batch(), rho=rho, z=z, zp=-z[::-1].copy())


def _long_points(n, z_lo, z_hi, seed):
    rng = np.random.default_rng(seed)
    t = rng.standard_normal((n, 3))
    return rng.uniform([-1, -1, z_lo], [1, 1, z_hi], (n, 3)), t / np.linalg.norm(t, axis=1)[:, None]


def _long_below_proj(n):
    o, to = _long_points(n, -0.9, -0.1, 9)
    s, ts = _long_points(n, -0.9, -0.1, 10)
    return dict(_remainder_field_proj_batch_below(), obs=o, t_obs=to, src=s, t_src=ts)


def _long_transmitted_proj(n):
    a, ta = _long_points(n, 0.1, 0.9, 11)
    b, tb = _long_points(n, -0.9, -0.1, 12)
    return dict(_transmitted_field_proj_batch(), above=a, t_above=ta, below=b, t_below=tb)


LONG_CALLS = {
    "below_six_integrals_batch": lambda: _long_below_six(800),
    "transmitted_six_integrals_batch": lambda: _long_transmitted_six(800),
    "remainder_field_proj_batch_below": lambda: _long_below_proj(1500),
    "transmitted_field_proj_batch": lambda: _long_transmitted_proj(1000),
}
