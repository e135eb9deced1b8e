// T1 term of the razor-blade formulation from the segment moments (M0, M1):
//
//   T1[r, j] = sum_p wts[o] (f_a(o, j) m_a(o, j) + f_b(o, j) m_b(o, j)),   o = r n_path + p,
//
// one row per run of n_path testing-path points, one column per basis
// function. A wing on segment s of length h is rising (tau/h) or falling
// (1 - tau/h), so its moment at observer o is
//
//   rising:  M1[o, s]/h          falling:  M0[o, s] - M1[o, s]/h.
//
// The tangent factor f is the real dot product of the path tangent with the
// wing's source tangent (plain form) or a complex A-term window of the ground
// image times a real per-wing factor (weighted form): the Fresnel dyad's
// tangent form at the specular geometry of the mirrored source centre, or a
// constant times the dot product with the mirrored source tangent.
//
// Every cell sums its path points in order of p; nothing of size
// n_obs x n_basis (or n_obs x n_seg for the windows) is formed.
#pragma once

#include "_fresnel_inline.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

namespace razor {

using cd = std::complex<double>;

// Floor of the image distance and threshold of the horizontal distance.
constexpr double RAZOR_REFL_TINY = fresnel::FRESNEL_TINY;
static_assert(RAZOR_REFL_TINY == 1e-30, "the image window's floor is 1e-30");

// One wing's moment at one observer; the moment is scaled part by part.
inline cd wing_moment(const cd* M0, const cd* M1, std::size_t idx, double inv_h, bool fall) noexcept {
    const cd m1 = M1[idx];
    const double re = m1.real() * inv_h;
    const double im = m1.imag() * inv_h;
    if (!fall) return cd(re, im);
    const cd m0 = M0[idx];
    return cd(m0.real() - re, m0.imag() - im);
}

struct T1Common {
    const cd* M0;
    const cd* M1;
    std::size_t n_seg, n_basis, n_path;
    const long* s_a;
    const long* s_b;
    const double* h_a;
    const double* h_b;
    const bool* fall_a;
    const bool* fall_b;
    const double* wts;
};

struct T1Plain {
    const double* t_out;  // (n_obs, 3)
    const double* td_a;   // (3, n_basis)
    const double* td_b;
};

inline cd razor_t1_cell(const T1Common& c, const T1Plain& g, std::size_t r, std::size_t j) noexcept {
    const std::size_t nb = c.n_basis;
    const std::size_t ja = static_cast<std::size_t>(c.s_a[j]);
    const std::size_t jb = static_cast<std::size_t>(c.s_b[j]);
    const double inv_ha = 1.0 / c.h_a[j];
    const double inv_hb = 1.0 / c.h_b[j];
    const bool fa = c.fall_a[j], fb = c.fall_b[j];
    const double a0 = g.td_a[j], a1 = g.td_a[nb + j], a2 = g.td_a[2 * nb + j];
    const double b0 = g.td_b[j], b1 = g.td_b[nb + j], b2 = g.td_b[2 * nb + j];
    double acc_r = 0.0, acc_i = 0.0;
    const std::size_t o_lo = r * c.n_path;
    for (std::size_t o = o_lo; o < o_lo + c.n_path; ++o) {
        const cd ma = wing_moment(c.M0, c.M1, o * c.n_seg + ja, inv_ha, fa);
        const cd mb = wing_moment(c.M0, c.M1, o * c.n_seg + jb, inv_hb, fb);
        const double* t = g.t_out + 3 * o;
        const double dot_a = t[0] * a0 + t[1] * a1 + t[2] * a2;
        const double dot_b = t[0] * b0 + t[1] * b1 + t[2] * b2;
        const double sr = dot_a * ma.real() + dot_b * mb.real();
        const double si = dot_a * ma.imag() + dot_b * mb.imag();
        const double w = c.wts[o];
        acc_r += w * sr;
        acc_i += w * si;
    }
    return cd(acc_r, acc_i);
}

// The A-term window of one (path point, source segment) pair: path point o with
// tangent t, source centre s with tangent u, the image in the plane z = ground_z.
inline cd razor_a_window(int kind, const double* o, const double* t, const double* s, const double* u,
                         double ground_z, cd eps_t, cd coefficient) noexcept {
    const double td_img = t[0] * u[0] + t[1] * u[1] - t[2] * u[2];
    if (kind == 1) return cd(coefficient.real() * td_img, coefficient.imag() * td_img);
    const double dx = o[0] - s[0];
    const double dy = o[1] - s[1];
    const double dz = o[2] + s[2] - 2.0 * ground_z;
    const fresnel::Specular sp = fresnel::specular_geometry(dx, dy, dz);
    const double tm_p = sp.px * t[0] + sp.py * t[1];
    const double tn_p = sp.px * u[0] + sp.py * u[1];
    // sin^2 with one rounding: near normal incidence the window is of its order.
    const double sin2 = std::fma(-sp.cos_th, sp.cos_th, 1.0);
    const fresnel::Rho rho = fresnel::fresnel_rho_s(eps_t, sp.cos_th, sin2);
    return fresnel::tangent_weight(rho, td_img, tm_p * tn_p);
}

struct T1Weighted {
    const double* sig_a;
    const double* sig_b;
    const double* obs_c;  // (n_obs, 3)
    const double* obs_t;
    const double* src_c;  // (n_seg, 3)
    const double* src_t;
    int kind;
    cd eps_t;
    double ground_z;
    cd coefficient;
};

// The windows of one wing segment at the path points of one row, kept by a
// thread from one cell to the next: a basis function's wing b usually lies on
// the segment of the next basis function's wing a, and a window depends only on
// the path point and the segment, so reuse leaves every bit unchanged. Rows
// longer than the cache are computed afresh.
constexpr std::size_t RAZOR_WINDOW_CACHE = 32;

struct WindowCache {
    std::size_t row = static_cast<std::size_t>(-1);
    long seg = -1;  // the segment whose windows w[cur] holds
    int cur = 0;
    cd w[2][RAZOR_WINDOW_CACHE];
};

// Fresnel windows of four consecutive path points o .. o + 3 (centres oc,
// tangents ot, three doubles each) against one source segment: the scalar
// window's arithmetic lane by lane, with the coefficients from fresnel_rho4; a
// lane it leaves flagged is taken by the scalar window.
inline void fresnel_windows4(const double* oc, const double* ot, const double* s, const double* u,
                             double ground_z, cd eps_t, cd* w) noexcept {
    using namespace fresnel::lanes;
    const auto col = [](const double* a, int d) {
        return _mm256_setr_pd(a[d], a[3 + d], a[6 + d], a[9 + d]);
    };
    const __m256d tx = col(ot, 0), ty = col(ot, 1), tz = col(ot, 2);
    const __m256d ux = set(u[0]), uy = set(u[1]), uz = set(u[2]);
    const __m256d td_img = sub(add(mul(tx, ux), mul(ty, uy)), mul(tz, uz));
    const __m256d dx = sub(col(oc, 0), set(s[0]));
    const __m256d dy = sub(col(oc, 1), set(s[1]));
    const __m256d dz = sub(add(col(oc, 2), set(s[2])), set(2.0 * ground_z));
    const __m256d hyp2 = add(mul(dx, dx), mul(dy, dy));
    const __m256d r = _mm256_sqrt_pd(add(hyp2, mul(dz, dz)));
    // maxpd returns its second operand when either is NaN: the floor first,
    // so that a NaN distance stays NaN as in the scalar window.
    const __m256d cos_th = div(dz, _mm256_max_pd(set(RAZOR_REFL_TINY), r));
    const __m256d hyp = _mm256_sqrt_pd(hyp2);
    const __m256d has_plane = _mm256_cmp_pd(hyp, set(RAZOR_REFL_TINY), _CMP_GT_OQ);
    const __m256d px = _mm256_blendv_pd(set(1.0), div(_mm256_xor_pd(dy, set(-0.0)), hyp), has_plane);
    const __m256d py = _mm256_and_pd(div(dx, hyp), has_plane);
    const __m256d P = mul(add(mul(px, tx), mul(py, ty)), add(mul(px, ux), mul(py, uy)));
    __m256d rv_re, rv_im, rh_re, rh_im, ok;
    const __m256d sin2 = _mm256_fnmadd_pd(cos_th, cos_th, set(1.0));  // the scalar window's fma
    fresnel::fresnel_rho4(eps_t, cos_th, sin2, rv_re, rv_im, rh_re, rh_im, ok);
    const __m256d par = sub(td_img, P);
    alignas(32) double wr[4], wi[4];
    _mm256_store_pd(wr, sub(mul(rv_re, par), mul(rh_re, P)));
    _mm256_store_pd(wi, sub(mul(rv_im, par), mul(rh_im, P)));
    const int lanes_ok = _mm256_movemask_pd(ok);
    for (int l = 0; l < 4; ++l) {
        if (lanes_ok & (1 << l))
            w[l] = cd(wr[l], wi[l]);
        else
            w[l] = razor_a_window(0, oc + 3 * l, ot + 3 * l, s, u, ground_z, eps_t, cd(0.0, 0.0));
    }
}

inline void row_windows(const T1Weighted& g, std::size_t o_lo, std::size_t n_path, std::size_t seg,
                        cd* w) noexcept {
    const double* sc = g.src_c + 3 * seg;
    const double* st = g.src_t + 3 * seg;
    std::size_t p = 0;
    if (g.kind == 0)
        for (; p + 4 <= n_path; p += 4)
            fresnel_windows4(g.obs_c + 3 * (o_lo + p), g.obs_t + 3 * (o_lo + p), sc, st, g.ground_z, g.eps_t, w + p);
    for (; p < n_path; ++p) {
        const std::size_t o = o_lo + p;
        w[p] = razor_a_window(g.kind, g.obs_c + 3 * o, g.obs_t + 3 * o, sc, st, g.ground_z, g.eps_t, g.coefficient);
    }
}

inline cd razor_t1_weighted_cell(const T1Common& c, const T1Weighted& g, std::size_t r, std::size_t j,
                                 WindowCache& cache) noexcept {
    const std::size_t n_path = c.n_path;
    const std::size_t ja = static_cast<std::size_t>(c.s_a[j]);
    const std::size_t jb = static_cast<std::size_t>(c.s_b[j]);
    const double inv_ha = 1.0 / c.h_a[j];
    const double inv_hb = 1.0 / c.h_b[j];
    const bool fa = c.fall_a[j], fb = c.fall_b[j];
    const double sg_a = g.sig_a[j], sg_b = g.sig_b[j];
    const std::size_t o_lo = r * n_path;
    cd acc(0.0, 0.0);
    if (n_path <= RAZOR_WINDOW_CACHE) {
        // Two row buffers taken in turn: wing a's row is the previous cell's
        // wing b row when they share the segment, and wing b's row goes into
        // the other buffer, so nothing is copied.
        if (cache.row != r || cache.seg != static_cast<long>(ja)) row_windows(g, o_lo, n_path, ja, cache.w[cache.cur]);
        const cd* wa_row = cache.w[cache.cur];
        if (jb != ja) {
            cache.cur ^= 1;
            row_windows(g, o_lo, n_path, jb, cache.w[cache.cur]);
        }
        const cd* wb_row = cache.w[cache.cur];
        cache.row = r;
        cache.seg = static_cast<long>(jb);
        for (std::size_t p = 0; p < n_path; ++p) {
            const std::size_t o = o_lo + p;
            const cd ma = wing_moment(c.M0, c.M1, o * c.n_seg + ja, inv_ha, fa);
            const cd mb = wing_moment(c.M0, c.M1, o * c.n_seg + jb, inv_hb, fb);
            const cd wa(wa_row[p].real() * sg_a, wa_row[p].imag() * sg_a);
            const cd wb(wb_row[p].real() * sg_b, wb_row[p].imag() * sg_b);
            const cd sum = wa * ma + wb * mb;
            const double w = c.wts[o];
            acc += cd(w * sum.real(), w * sum.imag());
        }
        return acc;
    }
    const double* ca = g.src_c + 3 * ja;
    const double* ua = g.src_t + 3 * ja;
    const double* cb = g.src_c + 3 * jb;
    const double* ub = g.src_t + 3 * jb;
    for (std::size_t o = o_lo; o < o_lo + n_path; ++o) {
        const cd ma = wing_moment(c.M0, c.M1, o * c.n_seg + ja, inv_ha, fa);
        const cd mb = wing_moment(c.M0, c.M1, o * c.n_seg + jb, inv_hb, fb);
        const double* po = g.obs_c + 3 * o;
        const double* pt = g.obs_t + 3 * o;
        const cd wa0 = razor_a_window(g.kind, po, pt, ca, ua, g.ground_z, g.eps_t, g.coefficient);
        const cd wb0 = razor_a_window(g.kind, po, pt, cb, ub, g.ground_z, g.eps_t, g.coefficient);
        const cd wa(wa0.real() * sg_a, wa0.imag() * sg_a);
        const cd wb(wb0.real() * sg_b, wb0.imag() * sg_b);
        const cd sum = wa * ma + wb * mb;
        const double w = c.wts[o];
        acc += cd(w * sum.real(), w * sum.imag());
    }
    return acc;
}

}  // namespace razor
