"""One small valid call per B-spline entry (static, moment, assembly, off-edge)."""
import numpy as np

OMEGA, EPS, MU = 2.0e9, 8.854e-12, 1.2566e-6
D = 2
NM = D + 1


def _rule(n=3):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def _wire(start, direction, n_seg, seg_len):
    d = np.asarray(direction, float)
    d = d / np.linalg.norm(d)
    s = np.arange(n_seg + 1)[:, None] * seg_len * d + np.asarray(start, float)
    return s[:-1].copy(), s[1:].copy(), np.repeat(d[None], n_seg, 0)


def _segsets():
    li, ri, _ = _wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), 4, 0.05)
    lj, rj, _ = _wire((0.1, 0.35, 0.55), (0.2, -0.4, 1.0), 3, 0.06)
    return li, ri, lj, rj


def _scalar():
    return dict(p=2, q=1, alpha=0.0, beta=1.0, A=1.5, B=2.5, a=0.01)


def _scalar_far():
    return dict(p=1, q=2, alpha=0.0, beta=1.0, A=3.0, B=4.0, a=0.01)


def _reg(ek=False, window=False):
    rng = np.random.default_rng(1)
    n_qp = 3
    if window:
        n_row, n_col = 3, 2
        kw = dict(R=rng.uniform(0.05, 1.0, (n_row * n_qp, n_col * n_qp)),
                  wu_row=rng.normal(size=(NM, n_row, n_qp)), wu_col=rng.normal(size=(NM, n_col, n_qp)))
    else:
        n = 3
        kw = dict(R=rng.uniform(0.05, 1.0, (n * n_qp, n * n_qp)), wu_pow=rng.normal(size=(NM, n, n_qp)))
    kw["k_array"] = np.array([0.5, 3.0])
    if ek:
        kw["a_ek"] = 0.01
    return kw


def _full(cplx=False, tiered=False, swept=False, ek=False):
    li, ri, lj, rj = _segsets()
    t, w = _rule(3)
    kw = dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=1e-6)
    if swept:
        kw["k_array"] = np.array([1.0, 20.0])
    else:
        kw["k"] = complex(20.0, -1.0) if cplx else 20.0
    kw["max_d"] = D
    if tiered:
        kw.update(tier_t=np.r_[t, t[:2]], tier_w=np.r_[w, w[:2]], tier_n_qp=np.array([3, 2], np.int64),
                  tier_ratio=np.array([0.0, 2.0]))
    else:
        kw.update(gl_t=t, gl_w=w)
    if ek:
        kw.update(group_i=np.array([0, 0, -1, 1], np.int64), group_j=np.array([0, 1, 1], np.int64), a_ek=0.001)
    return kw


def _static(ek=False, table=False):
    kw = dict(h=0.05, a=0.002, N=6, max_d=D)
    if ek:
        kw["a_ek"] = 0.002
    return kw


def _problem(seed=0, N=6, nb=4):
    rng = np.random.default_rng(seed)
    supp = np.array([[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5]], np.int64)[:nb]
    polys = rng.standard_normal((nb, NM, NM))
    J = rng.standard_normal((NM, NM, N, N)) + 1j * rng.standard_normal((NM, NM, N, N))
    T = rng.standard_normal((N, 3))
    T /= np.linalg.norm(T, axis=1)[:, None]
    return rng, supp, polys, J, T


def _oneshot(weighted=False, cplx=False):
    rng, supp, polys, J, T = _problem()
    kw = dict(J=J, support_seg=supp, polys=polys)
    if weighted:
        kw["wA_all"] = (T @ T.T) * (0.5 + 0.1j)
        kw["wPhi_all"] = np.full((6, 6), 0.3 - 0.2j)
    else:
        kw["td_all"] = T @ T.T
    kw.update(omega=OMEGA, eps=complex(EPS, -EPS / 3) if cplx else EPS, mu=MU, max_d=D)
    return kw


def _windowed(weighted=False, cplx=False):
    rng, supp, polys, J, T = _problem()
    i0, i1, j0, j1 = 1, 4, 2, 6
    kw = dict(J_chunk=np.ascontiguousarray(J[:, :, i0:i1, j0:j1]), support_seg=supp, polys=polys)
    if weighted:
        kw["wA_win"] = rng.standard_normal((i1 - i0, j1 - j0)) + 0.5j
        kw["wPhi_win"] = rng.standard_normal((i1 - i0, j1 - j0)) - 0.25j
    else:
        kw["tangents"] = T
    kw.update(m_idx=np.array([0, 2, 3], np.int64), n_idx=np.array([3, 1, 2], np.int64), i0=i0, i1=i1, j0=j0, j1=j1,
              omega=OMEGA)
    if cplx:
        kw.update(eps=complex(EPS, -EPS / 4), mu=MU)
    else:
        kw.update(eps_=EPS, mu_=MU)
    if weighted:
        kw["scale"] = -1.0 + 0.5j
    kw["Z"] = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))
    return kw


def _swept():
    rng, supp, polys, J, T = _problem()
    return dict(J=np.stack([J, 0.5 * J]), support_seg=supp, polys=polys, tangents_row=T,
                tangents_col=T * np.array([1.0, 1.0, -1.0]), omega_array=np.array([OMEGA, 2 * OMEGA]), eps=EPS,
                mu=MU, max_d=D)


def _offedge(refl=False, ek=False):
    rng = np.random.default_rng(3)
    lI, rI, tI = _wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), 4, 0.05)
    lJ, rJ, tJ = _wire((0.1, 0.35, 0.55), (0.2, -0.4, 1.0), 4, 0.06)
    if refl:
        flip = np.array([1.0, 1.0, -1.0])
        lJ, rJ, tJ = lJ * flip, rJ * flip, tJ * flip
    t, w = _rule(3)
    kw = dict(supp_I=np.array([[0, 1, 2], [1, 2, 3]], np.int64), polys_I=rng.standard_normal((2, NM, NM)),
              segl_I=lI, segr_I=rI, tan_I=tI,
              supp_J=np.array([[0, 1, 2], [1, 2, 3]], np.int64), polys_J=rng.standard_normal((2, NM, NM)),
              segl_J=lJ, segr_J=rJ, tan_J=tJ,
              a_squared=1e-6, k=40.0, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=t, gl_w=w)
    if ek:
        kw.update(group_I=np.array([0, 0, 1, -1], np.int64), group_J=np.array([0, 1, 1, 2], np.int64), a_ek=0.001)
    if refl:
        kw.update(eps_t=complex(4.0, -1.0), phi_c0=complex(0.1, 0.0), phi_c1=complex(0.9, 0.1))
    return kw


def _enrich():
    rng = np.random.default_rng(5)
    dirs = np.array([[1.0, 0, 0], [0, 1.0, 0.2], [-0.6, -0.5, 0.3]])
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    seg_l, seg_r = [], []
    for wdir, (h0, h1) in zip(dirs, [(0.10, 0.10), (0.12, 0.12), (0.09, 0.09)]):
        seg_l += [0 * wdir, h0 * wdir]
        seg_r += [h0 * wdir, (h0 + h1) * wdir]
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    h = np.array([0.10, 0.10, 0.12, 0.12, 0.09, 0.09])
    T = (seg_r - seg_l) / h[:, None]
    t, w = _rule(4)
    return dict(spec_seg=np.array([0, 2, 4], np.int64), spec_origin=np.array([0, 0, 0], np.int64),
                seg_l=seg_l, seg_r=seg_r, h_per_seg=h, tangents=T,
                supp_seg_poly=np.array([[0, 1, 2], [2, 3, 4], [4, 5, 0]], np.int64),
                polys_poly=rng.standard_normal((3, 3, NM)), a_squared=1e-6, k=30.0, omega=OMEGA, eps=EPS, mu=MU,
                gl_t01=t, gl_w01=w, proj_coeffs=rng.standard_normal(NM) * 0.3)


BASE_CALLS = {
    "bspline_j_static_moment": _scalar,
    "bspline_d_ek_moment": _scalar,
    "bspline_j_static_far": _scalar_far,
    "seg_seg_reg_moments_bspline_swept": lambda: _reg(),
    "seg_seg_reg_moments_bspline_swept_ek": lambda: _reg(ek=True),
    "seg_seg_reg_moments_bspline_swept_window": lambda: _reg(window=True),
    "seg_seg_reg_moments_bspline_swept_ek_window": lambda: _reg(ek=True, window=True),
    "seg_seg_full_moments_bspline": lambda: _full(),
    "seg_seg_full_moments_bspline_cplx": lambda: _full(cplx=True),
    "seg_seg_full_moments_bspline_tiered": lambda: _full(tiered=True),
    "seg_seg_full_moments_bspline_cplx_tiered": lambda: _full(cplx=True, tiered=True),
    "seg_seg_full_moments_bspline_swept": lambda: _full(swept=True),
    "seg_seg_full_moments_bspline_ek": lambda: _full(ek=True),
    "seg_seg_full_moments_bspline_swept_ek": lambda: _full(swept=True, ek=True),
    "seg_seg_static_moments_bspline_uniform": lambda: _static(),
    "seg_seg_static_moments_bspline_uniform_ek": lambda: _static(ek=True),
    "seg_seg_static_moments_bspline_uniform_table": lambda: _static(table=True),
    "seg_seg_static_moments_bspline_uniform_ek_table": lambda: _static(ek=True, table=True),
    "assemble_Z_bspline_weighted_windowed": lambda: _windowed(weighted=True),
    "assemble_Z_bspline_windowed_cplx_eps": lambda: _windowed(cplx=True),
    "assemble_Z_bspline_weighted_windowed_cplx_eps": lambda: _windowed(weighted=True, cplx=True),
    "assemble_Z_bspline_windowed": lambda: _windowed(),
    "assemble_Z_bspline": lambda: _oneshot(),
    "assemble_Z_bspline_weighted": lambda: _oneshot(weighted=True),
    "assemble_Z_bspline_cplx_eps": lambda: _oneshot(cplx=True),
    "assemble_Z_bspline_weighted_cplx_eps": lambda: _oneshot(weighted=True, cplx=True),
    "assemble_Z_bspline_swept": _swept,
    "bspline_assemble_offedge_block": lambda: _offedge(),
    "bspline_assemble_offedge_block_refl": lambda: _offedge(refl=True),
    "bspline_assemble_offedge_block_ek": lambda: _offedge(ek=True),
    "bspline_assemble_offedge_block_refl_ek": lambda: _offedge(refl=True, ek=True),
    "assemble_Z_enrich": _enrich,
}


# ---------------------------------------------------------------------------
# Long calls of the cancellable entries (a few tenths of a second on a few
# cores), for cancellation under load.

def _long_problem(nb=1200, N=300, seed=7):
    rng = np.random.default_rng(seed)
    Dl = 3
    start = np.minimum(np.arange(nb) * (N - Dl - 1) // max(nb - 1, 1), N - Dl - 1)
    supp = (start[:, None] + np.arange(Dl + 1)[None, :]).astype(np.int64)
    supp = supp[rng.permutation(nb)]
    polys = rng.standard_normal((nb, Dl + 1, Dl + 1))
    J = rng.standard_normal((Dl + 1, Dl + 1, N, N)) + 1j * rng.standard_normal((Dl + 1, Dl + 1, N, N))
    T = rng.standard_normal((N, 3))
    T /= np.linalg.norm(T, axis=1)[:, None]
    return rng, supp, polys, J, T


def _long_oneshot(weighted=False, cplx=False):
    rng, supp, polys, J, T = _long_problem()
    kw = dict(J=J, support_seg=supp, polys=polys)
    if weighted:
        kw["wA_all"] = (T @ T.T) * (0.5 + 0.1j)
        kw["wPhi_all"] = rng.standard_normal(kw["wA_all"].shape) + 0.3j
    else:
        kw["td_all"] = T @ T.T
    kw.update(omega=OMEGA, eps=complex(EPS, -EPS / 3) if cplx else EPS, mu=MU, max_d=3)
    return kw


def _long_windowed(weighted=False, cplx=False):
    rng, supp, polys, J, T = _long_problem()
    nb, N = len(supp), J.shape[2]
    i0, i1, j0, j1 = 20, N, 0, N - 10
    kw = dict(J_chunk=np.ascontiguousarray(J[:, :, i0:i1, j0:j1]), support_seg=supp, polys=polys)
    if weighted:
        kw["wA_win"] = rng.standard_normal((i1 - i0, j1 - j0)) + 0.5j
        kw["wPhi_win"] = rng.standard_normal((i1 - i0, j1 - j0)) - 0.25j
    else:
        kw["tangents"] = T
    kw.update(m_idx=rng.permutation(nb), n_idx=np.arange(nb), i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA)
    if cplx:
        kw.update(eps=complex(EPS, -EPS / 4), mu=MU)
    else:
        kw.update(eps_=EPS, mu_=MU)
    if weighted:
        kw["scale"] = -1.0 + 0.5j
    kw["Z"] = rng.standard_normal((nb, nb)) + 1j * rng.standard_normal((nb, nb))
    return kw


def _long_offedge(refl=False, ek=False):
    rng = np.random.default_rng(9)
    nI, nJ, Dl = 200, 180, 3
    lI, rI, tI = _wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), nI + Dl, 0.01)
    lJ, rJ, tJ = _wire((0.1, 0.35, 0.55), (0.2, -0.4, 1.0), nJ + Dl, 0.012)
    if refl:
        flip = np.array([1.0, 1.0, -1.0])
        lJ, rJ, tJ = lJ * flip, rJ * flip, tJ * flip
    t, w = _rule(8)
    kw = dict(supp_I=np.arange(nI)[:, None] + np.arange(Dl + 1)[None, :], polys_I=rng.standard_normal((nI, 4, 4)),
              segl_I=lI, segr_I=rI, tan_I=tI,
              supp_J=np.arange(nJ)[:, None] + np.arange(Dl + 1)[None, :], polys_J=rng.standard_normal((nJ, 4, 4)),
              segl_J=lJ, segr_J=rJ, tan_J=tJ,
              a_squared=1e-6, k=40.0, omega=OMEGA, eps=EPS, mu=MU, max_d=Dl, gl_t=t, gl_w=w)
    if ek:
        kw.update(group_I=np.zeros(nI + Dl, np.int64), group_J=np.zeros(nJ + Dl, np.int64), a_ek=0.001)
    if refl:
        kw.update(eps_t=complex(4.0, -1.0), phi_c0=complex(0.1, 0.0), phi_c1=complex(0.9, 0.1))
    return kw


def _long_static(ek=False):
    kw = dict(h=0.01, a=0.001, N=1300, max_d=3)
    if ek:
        kw["a_ek"] = 0.001
    return kw


def _long_full(cplx=False, tiered=False, swept=False, ek=False):
    li, ri, _ = _wire((0.0, 0.0, 0.4), (1.0, 0.3, 0.2), 500, 0.01)
    lj, rj, _ = _wire((0.1, 0.35, 0.55), (0.2, -0.4, 1.0), 450, 0.012)
    t, w = _rule(6)
    kw = dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=1e-6)
    if swept:
        kw["k_array"] = np.linspace(1.0, 40.0, 4)
    else:
        kw["k"] = complex(20.0, -1.0) if cplx else 20.0
    kw["max_d"] = 3
    if tiered:
        t4, w4 = _rule(4)
        kw.update(tier_t=np.r_[t, t4], tier_w=np.r_[w, w4], tier_n_qp=np.array([6, 4], np.int64),
                  tier_ratio=np.array([0.0, 3.0]))
    else:
        kw.update(gl_t=t, gl_w=w)
    if ek:
        kw.update(group_i=np.zeros(500, np.int64), group_j=np.zeros(450, np.int64), a_ek=0.001)
    return kw


def _long_reg(ek=False, window=False):
    rng = np.random.default_rng(11)
    n, n_qp = 250, 6
    R = rng.uniform(0.05, 1.0, (n * n_qp, n * n_qp))
    if window:
        kw = dict(R=R, wu_row=rng.normal(size=(4, n, n_qp)), wu_col=rng.normal(size=(4, n, n_qp)))
    else:
        kw = dict(R=R, wu_pow=rng.normal(size=(4, n, n_qp)))
    kw["k_array"] = np.linspace(0.5, 30.0, 3)
    if ek:
        kw["a_ek"] = 0.01
    return kw


def _long_swept():
    rng, supp, polys, J, T = _long_problem(nb=500, N=150)
    return dict(J=np.stack([J, 0.5 * J, 0.25 * J]), support_seg=supp, polys=polys, tangents_row=T, tangents_col=-T,
                omega_array=np.array([OMEGA, 2 * OMEGA, 3 * OMEGA]), eps=EPS, mu=MU, max_d=3)


def _long_enrich():
    kw = _enrich()
    t, w = _rule(24)
    n_e = 400
    kw.update(gl_t01=t, gl_w01=w, spec_seg=np.tile(kw["spec_seg"], n_e // 3 + 1)[:n_e],
              spec_origin=np.zeros(n_e, np.int64))
    return kw


LONG_CALLS = {
    "seg_seg_reg_moments_bspline_swept": lambda: _long_reg(),
    "seg_seg_reg_moments_bspline_swept_ek": lambda: _long_reg(ek=True),
    "seg_seg_reg_moments_bspline_swept_window": lambda: _long_reg(window=True),
    "seg_seg_reg_moments_bspline_swept_ek_window": lambda: _long_reg(ek=True, window=True),
    "seg_seg_full_moments_bspline": lambda: _long_full(),
    "seg_seg_full_moments_bspline_cplx": lambda: _long_full(cplx=True),
    "seg_seg_full_moments_bspline_tiered": lambda: _long_full(tiered=True),
    "seg_seg_full_moments_bspline_cplx_tiered": lambda: _long_full(cplx=True, tiered=True),
    "seg_seg_full_moments_bspline_swept": lambda: _long_full(swept=True),
    "seg_seg_full_moments_bspline_ek": lambda: _long_full(ek=True),
    "seg_seg_full_moments_bspline_swept_ek": lambda: _long_full(swept=True, ek=True),
    "seg_seg_static_moments_bspline_uniform_table": lambda: dict(h=0.01, a=0.001, N=400000, max_d=3),
    "seg_seg_static_moments_bspline_uniform_ek_table": lambda: dict(h=0.01, a=0.001, N=300000, max_d=3, a_ek=0.001),
    "assemble_Z_bspline_swept": _long_swept,
    "assemble_Z_enrich": _long_enrich,
    "seg_seg_static_moments_bspline_uniform": lambda: _long_static(),
    "seg_seg_static_moments_bspline_uniform_ek": lambda: _long_static(ek=True),
    "assemble_Z_bspline": lambda: _long_oneshot(),
    "assemble_Z_bspline_weighted": lambda: _long_oneshot(weighted=True),
    "assemble_Z_bspline_cplx_eps": lambda: _long_oneshot(cplx=True),
    "assemble_Z_bspline_weighted_cplx_eps": lambda: _long_oneshot(weighted=True, cplx=True),
    "assemble_Z_bspline_windowed": lambda: _long_windowed(),
    "assemble_Z_bspline_windowed_cplx_eps": lambda: _long_windowed(cplx=True),
    "assemble_Z_bspline_weighted_windowed": lambda: _long_windowed(weighted=True),
    "assemble_Z_bspline_weighted_windowed_cplx_eps": lambda: _long_windowed(weighted=True, cplx=True),
    "bspline_assemble_offedge_block": lambda: _long_offedge(),
    "bspline_assemble_offedge_block_refl": lambda: _long_offedge(refl=True),
    "bspline_assemble_offedge_block_ek": lambda: _long_offedge(ek=True),
    "bspline_assemble_offedge_block_refl_ek": lambda: _long_offedge(refl=True, ek=True),
}
