// Razor-blade segment moments of point observers against straight source
// segments, one observer tile at a time:
//
//   M0[p, s] = int_0^h g dtau,   M1[p, s] = int_0^h tau g dtau,   g = F e^{-jkR}/(4 pi R),
//
// F the coaxial factor of the extended thin-wire kernel on eligible pairs (1
// elsewhere). Each moment is the closed-form integral of the static kernel
// (F_static/R, the k -> 0 limit) plus a Gauss-Legendre quadrature of the smooth
// remainder (F e^{-jkR} - F_static)/R, written as
//
//   f = (e^{-jkR} - 1) F + (F - F_static)
//
// so that neither part cancels when kR is small: e^{-jkR} - 1 comes from the
// cancellation-free forms and F - F_static is formed from its own terms.
//
// A tile is RAZOR_OBS_TILE observers against every source segment, taken
// RAZOR_SEG_TILE segments at a time: the segment data and the mapped node,
// weight and tau-weight tables of a segment tile are copied into per-thread
// buffers and serve the tile's observers; nothing of size
// n_obs x n_seg x n_qp is formed. Per pair the distances and the
// e^{-jkR} - 1 of all nodes are formed first (real k: four nodes per vector
// group on the 4-wide sine), then the four running sums take the nodes in
// order, so each moment is a plain sum in node order whatever the grouping.
#pragma once

#include "_accel_common.hpp"
#include "_bspline_ek_factor_inline.hpp"
#include "_razor_statics_inline.hpp"
#include "_stable_inline.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace razor {

constexpr std::size_t RAZOR_OBS_TILE = 8;
constexpr std::size_t RAZOR_SEG_TILE = 128;

// What one fill reads and writes; the group tables are null when the extended
// kernel is off.
struct MomentCall {
    const double* obs;     // (n_obs, 3)
    const double* seg_p0;  // (n_seg, 3)
    const double* seg_t;   // (n_seg, 3)
    const double* seg_h;   // (n_seg,)
    const double* a;       // (n_seg,)
    const double* xg;      // (n_qp,)
    const double* wg;      // (n_qp,)
    const long* group_i;   // first n_obs labels, or null
    const long* group_j;   // first n_seg labels, or null
    const double* a_ek;    // first n_seg radii, or null
    std::size_t n_obs, n_seg, n_qp;
    double k_re, k_im;
    bool need_m1;
    cd* M0;
    cd* M1;
};

// Per-thread staging of one segment tile, plus the per-pair node scratch.
struct TileBuffers {
    std::vector<double> sp0, stan, sh, sa, saek;
    std::vector<long> sgj;
    std::vector<double> tau, wq, twq;     // [js * n_qp + q]
    std::vector<double> tauT, wqT, twqT;  // the same, [q * RAZOR_SEG_TILE + js]
    std::vector<double> R, fr, fi;     // one pair's nodes

    TileBuffers(std::size_t n_qp, bool ek_on)
        : sp0(3 * RAZOR_SEG_TILE),
          stan(3 * RAZOR_SEG_TILE),
          sh(RAZOR_SEG_TILE),
          sa(RAZOR_SEG_TILE),
          saek(ek_on ? RAZOR_SEG_TILE : 0),
          sgj(ek_on ? RAZOR_SEG_TILE : 0),
          tau(n_qp * RAZOR_SEG_TILE),
          wq(n_qp * RAZOR_SEG_TILE),
          twq(n_qp * RAZOR_SEG_TILE),
          tauT(n_qp * RAZOR_SEG_TILE),
          wqT(n_qp * RAZOR_SEG_TILE),
          twqT(n_qp * RAZOR_SEG_TILE),
          R(n_qp),
          fr(n_qp),
          fi(n_qp) {}
};

inline void stage_segments(const MomentCall& c, std::size_t s_lo, std::size_t ns, TileBuffers& b) {
    const std::size_t n_qp = c.n_qp;
    for (std::size_t js = 0; js < ns; ++js) {
        const std::size_t s = s_lo + js;
        for (int d = 0; d < 3; ++d) {
            b.sp0[3 * js + d] = c.seg_p0[3 * s + d];
            b.stan[3 * js + d] = c.seg_t[3 * s + d];
        }
        b.sh[js] = c.seg_h[s];
        b.sa[js] = c.a[s];
        if (c.group_i != nullptr) {
            b.saek[js] = c.a_ek[s];
            b.sgj[js] = c.group_j[s];
        }
        const double half_h = 0.5 * c.seg_h[s];
        for (std::size_t q = 0; q < n_qp; ++q) {
            const double tau = half_h * (1.0 + c.xg[q]);
            const double w = half_h * c.wg[q];
            b.tau[js * n_qp + q] = tau;
            b.wq[js * n_qp + q] = w;
            b.twq[js * n_qp + q] = tau * w;
            b.tauT[q * RAZOR_SEG_TILE + js] = tau;
            b.wqT[q * RAZOR_SEG_TILE + js] = w;
            b.twqT[q * RAZOR_SEG_TILE + js] = tau * w;
        }
    }
}

// Distances and e^{-jkR} - 1 = cos(kR) - 1 - j sin(kR) at every node of one
// pair, real k: complete groups of four on the vector sine (at kR/2 for the
// cosine term, at kR for the sine), the remaining nodes on the scalar sine.
// With DIVIDE (the reduced kernel) the values leave divided by R, which is then
// the whole remainder integrand.
template <bool DIVIDE>
inline void nodes_real(const double* tau, std::size_t n_qp, double u_r, double rho2, double k, double* R,
                       double* exr, double* exi) noexcept {
    std::size_t q = 0;
    if (n_qp >= 4) {
        const __m256d vur = _mm256_set1_pd(u_r);
        const __m256d vrho2 = _mm256_set1_pd(rho2);
        const __m256d vk = _mm256_set1_pd(k);
        const __m256d vhalf = _mm256_set1_pd(0.5);
        const __m256d vm2 = _mm256_set1_pd(-2.0);
        const __m256d vzero = _mm256_setzero_pd();
        for (; q + 4 <= n_qp; q += 4) {
            const __m256d u = _mm256_sub_pd(_mm256_loadu_pd(tau + q), vur);
            const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u, u), vrho2));
            const __m256d kr = _mm256_mul_pd(vk, r);
            const __m256d sh = accel::_ZGVdN4v_sin(_mm256_mul_pd(vhalf, kr));
            const __m256d sf = accel::_ZGVdN4v_sin(kr);
            __m256d er = _mm256_mul_pd(_mm256_mul_pd(vm2, sh), sh);
            __m256d ei = _mm256_sub_pd(vzero, sf);
            if constexpr (DIVIDE) {
                er = _mm256_div_pd(er, r);
                ei = _mm256_div_pd(ei, r);
            }
            _mm256_storeu_pd(R + q, r);
            _mm256_storeu_pd(exr + q, er);
            _mm256_storeu_pd(exi + q, ei);
        }
    }
    for (; q < n_qp; ++q) {
        const double u = tau[q] - u_r;
        const double r = std::sqrt(u * u + rho2);
        const double kr = k * r;
        R[q] = r;
        exr[q] = stable_cos_minus_one(kr);
        exi[q] = -std::sin(kr);
        if constexpr (DIVIDE) {
            exr[q] = exr[q] / r;
            exi[q] = exi[q] / r;
        }
    }
}

// The same for complex k = k_re + j k_im (Im k <= 0): e^{Im(k) R} e^{-j Re(k) R} - 1,
// complete groups of four on the 4-wide form of the cancellation-free
// function, the remaining nodes on the scalar one.
template <bool DIVIDE>
inline void nodes_cplx(const double* tau, std::size_t n_qp, double u_r, double rho2, double k_re, double k_im,
                       double* R, double* exr, double* exi) noexcept {
    std::size_t q = 0;
    if (n_qp >= 4) {
        const __m256d vur = _mm256_set1_pd(u_r);
        const __m256d vrho2 = _mm256_set1_pd(rho2);
        for (; q + 4 <= n_qp; q += 4) {
            const __m256d u = _mm256_sub_pd(_mm256_loadu_pd(tau + q), vur);
            const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u, u), vrho2));
            __m256d er, ei;
            stable_expm1_neg_jkR4(k_re, k_im, r, &er, &ei);
            if constexpr (DIVIDE) {
                er = _mm256_div_pd(er, r);
                ei = _mm256_div_pd(ei, r);
            }
            _mm256_storeu_pd(R + q, r);
            _mm256_storeu_pd(exr + q, er);
            _mm256_storeu_pd(exi + q, ei);
        }
    }
    for (; q < n_qp; ++q) {
        const double u = tau[q] - u_r;
        const double r = std::sqrt(u * u + rho2);
        R[q] = r;
        stable_expm1_neg_jkR(k_re, k_im, r, exr + q, exi + q);
        if constexpr (DIVIDE) {
            exr[q] = exr[q] / r;
            exi[q] = exi[q] / r;
        }
    }
}

// The coaxial factor F = 1 + T1 C2 - T2 C1 at a complex wavenumber, with
// z = jkR = -kri + j kr (kr = Re(k) R, kri = Im(k) R):
//   C1 = 1 + z = (1 - kri) + j kr,
//   C2 = 3(1 + z) + z^2 = (3(1 - kri) - (kr^2 - kri^2)) + j (3 kr - 2 kr kri),
// and dr = Re(F - F_static) = T1 (Re C2 - 3) - T2 (Re C1 - 1) formed from its
// own terms, since F and F_static agree to O(kR).
inline void ek_fac_cplx(double kr, double kri, double t1, double t2, double& facr, double& faci,
                        double& dr) noexcept {
    const double sq = kr * kr - kri * kri;
    const double c1r = 1.0 - kri;
    const double c2r = 3.0 * c1r - sq;
    const double c2i = 3.0 * kr - 2.0 * kr * kri;
    facr = 1.0 + t1 * c2r - t2 * c1r;
    faci = t1 * c2i - t2 * kr;
    dr = t1 * (-3.0 * kri - sq) + t2 * kri;
}

// Extended-kernel remainder integrand f/R at every node of one pair, in place
// over the values of e^{-jkR} - 1.
template <bool COMPLEX_K>
inline void ek_remainder_nodes(std::size_t n_qp, const double* R, double k_re, double k_im,
                               const bspline::EkConst& ek, double* fr, double* fi) noexcept {
    for (std::size_t q = 0; q < n_qp; ++q) {
        const double r = R[q];
        double t1, t2, facr, faci, dr;
        bspline::ek_t12(r, ek, t1, t2);
        if constexpr (COMPLEX_K) {
            ek_fac_cplx(k_re * r, k_im * r, t1, t2, facr, faci, dr);
        } else {
            const double kr = k_re * r;
            bspline::ek_fac(kr, t1, t2, facr, faci);
            dr = -t1 * (kr * kr);
        }
        const double er = fr[q], ei = fi[q];
        const double re = (er * facr - ei * faci) + dr;
        const double im = (er * faci + ei * facr) + faci;
        fr[q] = re / r;
        fi[q] = im / r;
    }
}

// Four pairs of one observer at once, the lanes being the staged segments
// js .. js + 3, all four on the reduced kernel or all four on the extended
// one (EK): the same operations as the pair-by-pair path,
// lane by lane, with the nodes taken in order. A node that the pair-by-pair
// path evaluates on the vector functions (the complete groups of four) is
// evaluated on them here too, a node of its scalar tail on the scalar
// functions, so every moment keeps its bits; the one logarithm per pair of the
// statics stays scalar.
template <bool COMPLEX_K, bool EK>
inline void pairs4(const MomentCall& c, const TileBuffers& b, std::size_t js, double ox, double oy,
                           double oz, cd* m0row, cd* m1row) noexcept {
    const auto col = [](const double* a, int d) { return _mm256_setr_pd(a[d], a[3 + d], a[6 + d], a[9 + d]); };
    const double* p0 = &b.sp0[3 * js];
    const double* t = &b.stan[3 * js];
    const __m256d tx = col(t, 0), ty = col(t, 1), tz = col(t, 2);
    const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(ox), col(p0, 0));
    const __m256d dy = _mm256_sub_pd(_mm256_set1_pd(oy), col(p0, 1));
    const __m256d dz = _mm256_sub_pd(_mm256_set1_pd(oz), col(p0, 2));
    const __m256d u_r =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, tx), _mm256_mul_pd(dy, ty)), _mm256_mul_pd(dz, tz));
    const __m256d px = _mm256_sub_pd(dx, _mm256_mul_pd(u_r, tx));
    const __m256d py = _mm256_sub_pd(dy, _mm256_mul_pd(u_r, ty));
    const __m256d pz = _mm256_sub_pd(dz, _mm256_mul_pd(u_r, tz));
    const __m256d sa = _mm256_loadu_pd(&b.sa[js]);
    const __m256d rho2 = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(px, px), _mm256_mul_pd(py, py)), _mm256_mul_pd(pz, pz)),
        _mm256_mul_pd(sa, sa));

    // Statics (razor_statics_reduced with stable_asinh_diff and stable_sqrt_diff).
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d u0 = _mm256_xor_pd(u_r, sign);
    const __m256d u1 = _mm256_sub_pd(_mm256_loadu_pd(&b.sh[js]), u_r);
    const __m256d r0 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u_r, u_r), rho2));
    const __m256d r1 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u1, u1), rho2));
    const __m256d p0v = _mm256_blendv_pd(_mm256_div_pd(rho2, _mm256_add_pd(r0, _mm256_andnot_pd(sign, u0))),
                                         _mm256_add_pd(u0, r0), _mm256_cmp_pd(u0, zero, _CMP_GE_OQ));
    const __m256d p1v = _mm256_blendv_pd(_mm256_div_pd(rho2, _mm256_add_pd(r1, _mm256_andnot_pd(sign, u1))),
                                         _mm256_add_pd(u1, r1), _mm256_cmp_pd(u1, zero, _CMP_GE_OQ));
    const __m256d du = _mm256_sub_pd(u1, u0);
    const __m256d rsum = _mm256_add_pd(r0, r1);
    const __m256d arg = _mm256_div_pd(_mm256_mul_pd(du, _mm256_add_pd(p0v, p1v)), _mm256_mul_pd(rsum, p0v));
    const __m256d sqd = _mm256_div_pd(_mm256_mul_pd(du, _mm256_add_pd(u1, u0)), rsum);
    alignas(32) double lg[4];
    _mm256_store_pd(lg, arg);
    for (int l = 0; l < 4; ++l) lg[l] = std::log1p(lg[l]);
    __m256d m0s = _mm256_load_pd(lg);
    __m256d m1s;
    __m256d a2 = zero, a4 = zero;
    if constexpr (EK) {
        // razor_statics_ek's terms in a_ek^2 and a_ek^4.
        const __m256d aek = _mm256_loadu_pd(&b.saek[js]);
        a2 = _mm256_mul_pd(aek, aek);
        a4 = _mm256_mul_pd(a2, a2);
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d qa4 = _mm256_mul_pd(_mm256_set1_pd(0.25), a4);
        const __m256d ha2 = _mm256_mul_pd(_mm256_set1_pd(0.5), a2);
        const __m256d r0_3 = _mm256_mul_pd(_mm256_mul_pd(r0, r0), r0);
        const __m256d r1_3 = _mm256_mul_pd(_mm256_mul_pd(r1, r1), r1);
        const __m256d c3 = _mm256_div_pd(qa4, rho2);
        const __m256d c1 = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(rho2, a2), ha2), _mm256_mul_pd(rho2, rho2));
        m0s = _mm256_sub_pd(
            _mm256_add_pd(m0s, _mm256_mul_pd(c3, _mm256_sub_pd(_mm256_div_pd(u1, r1_3), _mm256_div_pd(u0, r0_3)))),
            _mm256_mul_pd(c1, _mm256_sub_pd(_mm256_div_pd(u1, r1), _mm256_div_pd(u0, r0))));
        m1s = _mm256_sub_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(u_r, m0s), sqd),
                          _mm256_mul_pd(ha2, _mm256_sub_pd(_mm256_div_pd(one, r1), _mm256_div_pd(one, r0)))),
            _mm256_mul_pd(qa4, _mm256_sub_pd(_mm256_div_pd(one, r1_3), _mm256_div_pd(one, r0_3))));
    } else {
        m1s = _mm256_add_pd(_mm256_mul_pd(u_r, m0s), sqd);
    }

    // Remainder sums over the nodes.
    const std::size_t n_qp = c.n_qp;
    const std::size_t n_vec = n_qp >= 4 ? n_qp - n_qp % 4 : 0;
    __m256d a0r = zero, a0i = zero, a1r = zero, a1i = zero;
    for (std::size_t q = 0; q < n_qp; ++q) {
        const std::size_t at = q * RAZOR_SEG_TILE + js;
        const __m256d u = _mm256_sub_pd(_mm256_loadu_pd(&b.tauT[at]), u_r);
        const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u, u), rho2));
        __m256d er, ei;
        if (q < n_vec) {
            if constexpr (COMPLEX_K) {
                stable_expm1_neg_jkR4(c.k_re, c.k_im, r, &er, &ei);
            } else {
                const __m256d kr = _mm256_mul_pd(_mm256_set1_pd(c.k_re), r);
                const __m256d sh = accel::_ZGVdN4v_sin(_mm256_mul_pd(_mm256_set1_pd(0.5), kr));
                er = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), sh), sh);
                ei = _mm256_sub_pd(zero, accel::_ZGVdN4v_sin(kr));
            }
        } else {
            alignas(32) double rl[4], xr[4], xi[4];
            _mm256_store_pd(rl, r);
            for (int l = 0; l < 4; ++l) {
                if constexpr (COMPLEX_K) {
                    stable_expm1_neg_jkR(c.k_re, c.k_im, rl[l], xr + l, xi + l);
                } else {
                    const double kr = c.k_re * rl[l];
                    xr[l] = stable_cos_minus_one(kr);
                    xi[l] = -std::sin(kr);
                }
            }
            er = _mm256_load_pd(xr);
            ei = _mm256_load_pd(xi);
        }
        if constexpr (EK) {
            // ek_remainder_nodes: f = (e^{-jkR} - 1) fac + (fac - fac_static).
            const __m256d r2 = _mm256_mul_pd(r, r);
            const __m256d t1 = _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(0.25), a4), _mm256_mul_pd(r2, r2));
            const __m256d t2 = _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), a2), r2);
            const __m256d kr = _mm256_mul_pd(_mm256_set1_pd(c.k_re), r);
            __m256d facr, faci, dr;
            if constexpr (COMPLEX_K) {
                const __m256d kri = _mm256_mul_pd(_mm256_set1_pd(c.k_im), r);
                const __m256d sq = _mm256_sub_pd(_mm256_mul_pd(kr, kr), _mm256_mul_pd(kri, kri));
                const __m256d c1r = _mm256_sub_pd(_mm256_set1_pd(1.0), kri);
                const __m256d c2r = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(3.0), c1r), sq);
                const __m256d c2i = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(3.0), kr),
                                                  _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), kr), kri));
                facr = _mm256_sub_pd(_mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(t1, c2r)),
                                     _mm256_mul_pd(t2, c1r));
                faci = _mm256_sub_pd(_mm256_mul_pd(t1, c2i), _mm256_mul_pd(t2, kr));
                dr = _mm256_add_pd(
                    _mm256_mul_pd(t1, _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(-3.0), kri), sq)),
                    _mm256_mul_pd(t2, kri));
            } else {
                const __m256d kk = _mm256_mul_pd(kr, kr);
                const __m256d c2r = _mm256_sub_pd(_mm256_set1_pd(3.0), kk);
                const __m256d c2i = _mm256_mul_pd(_mm256_set1_pd(3.0), kr);
                facr = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(t1, c2r), t2), _mm256_set1_pd(1.0));
                faci = _mm256_sub_pd(_mm256_mul_pd(t1, c2i), _mm256_mul_pd(t2, kr));
                dr = _mm256_mul_pd(_mm256_xor_pd(t1, sign), kk);
            }
            const __m256d re =
                _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(er, facr), _mm256_mul_pd(ei, faci)), dr);
            const __m256d im =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(er, faci), _mm256_mul_pd(ei, facr)), faci);
            er = re;
            ei = im;
        }
        er = _mm256_div_pd(er, r);
        ei = _mm256_div_pd(ei, r);
        const __m256d wq = _mm256_loadu_pd(&b.wqT[at]);
        a0r = _mm256_add_pd(a0r, _mm256_mul_pd(wq, er));
        a0i = _mm256_add_pd(a0i, _mm256_mul_pd(wq, ei));
        if (m1row != nullptr) {
            const __m256d twq = _mm256_loadu_pd(&b.twqT[at]);
            a1r = _mm256_add_pd(a1r, _mm256_mul_pd(twq, er));
            a1i = _mm256_add_pd(a1i, _mm256_mul_pd(twq, ei));
        }
    }

    // Four complex moments, real and imaginary parts interleaved.
    const __m256d inv4pi = _mm256_set1_pd(INV_4PI);
    const auto store = [&](cd* dst, __m256d re, __m256d im) {
        const __m256d lo = _mm256_unpacklo_pd(re, im);  // s0 s2
        const __m256d hi = _mm256_unpackhi_pd(re, im);  // s1 s3
        double* d = reinterpret_cast<double*>(dst);
        _mm256_storeu_pd(d, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(d + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    };
    store(m0row + js, _mm256_mul_pd(_mm256_add_pd(a0r, m0s), inv4pi), _mm256_mul_pd(a0i, inv4pi));
    if (m1row != nullptr)
        store(m1row + js, _mm256_mul_pd(_mm256_add_pd(a1r, m1s), inv4pi), _mm256_mul_pd(a1i, inv4pi));
}

// One observer tile: rows p_lo .. p_hi - 1 of M0 (and M1), every segment.
template <bool COMPLEX_K>
void razor_moment_tile(const MomentCall& c, std::size_t tile, TileBuffers& b) {
    const std::size_t n_qp = c.n_qp;
    const bool ek_on = c.group_i != nullptr;
    const std::size_t p_lo = RAZOR_OBS_TILE * tile;
    const std::size_t p_hi = std::min(c.n_obs, p_lo + RAZOR_OBS_TILE);
    double* R = b.R.data();
    double* fr = b.fr.data();
    double* fi = b.fi.data();
    for (std::size_t s_lo = 0; s_lo < c.n_seg; s_lo += RAZOR_SEG_TILE) {
        const std::size_t ns = std::min(c.n_seg, s_lo + RAZOR_SEG_TILE) - s_lo;
        stage_segments(c, s_lo, ns, b);
        for (std::size_t p = p_lo; p < p_hi; ++p) {
            const double ox = c.obs[3 * p], oy = c.obs[3 * p + 1], oz = c.obs[3 * p + 2];
            const long gip = ek_on ? c.group_i[p] : -1;
            cd* m0row = c.M0 + p * c.n_seg + s_lo;
            cd* m1row = c.need_m1 ? c.M1 + p * c.n_seg + s_lo : nullptr;
            const auto one_pair = [&](std::size_t js) {
                const double* t = &b.stan[3 * js];
                const double dx = ox - b.sp0[3 * js];
                const double dy = oy - b.sp0[3 * js + 1];
                const double dz = oz - b.sp0[3 * js + 2];
                const double u_r = dx * t[0] + dy * t[1] + dz * t[2];
                const double px = dx - u_r * t[0], py = dy - u_r * t[1], pz = dz - u_r * t[2];
                const double rho2 = (px * px + py * py + pz * pz) + b.sa[js] * b.sa[js];
                const double h = b.sh[js];
                const bool ek_pair = ek_on && bspline::ek_eligible(gip, b.sgj[js]);

                double m0s, m1s;
                if (ek_pair)
                    razor_statics_ek(u_r, rho2, h, b.saek[js], m0s, m1s);
                else
                    razor_statics_reduced(u_r, rho2, h, m0s, m1s);

                double a0r = 0.0, a0i = 0.0, a1r = 0.0, a1i = 0.0;
                if (n_qp != 0) {
                    const double* tau = &b.tau[js * n_qp];
                    const double* wq = &b.wq[js * n_qp];
                    const double* twq = &b.twq[js * n_qp];
                    if (ek_pair) {
                        if constexpr (COMPLEX_K)
                            nodes_cplx<false>(tau, n_qp, u_r, rho2, c.k_re, c.k_im, R, fr, fi);
                        else
                            nodes_real<false>(tau, n_qp, u_r, rho2, c.k_re, R, fr, fi);
                        ek_remainder_nodes<COMPLEX_K>(n_qp, R, c.k_re, c.k_im, bspline::EkConst(b.saek[js]), fr,
                                                      fi);
                    } else if constexpr (COMPLEX_K) {
                        nodes_cplx<true>(tau, n_qp, u_r, rho2, c.k_re, c.k_im, R, fr, fi);
                    } else {
                        nodes_real<true>(tau, n_qp, u_r, rho2, c.k_re, R, fr, fi);
                    }
                    if (c.need_m1) {
                        for (std::size_t q = 0; q < n_qp; ++q) {
                            a0r += wq[q] * fr[q];
                            a0i += wq[q] * fi[q];
                            a1r += twq[q] * fr[q];
                            a1i += twq[q] * fi[q];
                        }
                    } else {
                        for (std::size_t q = 0; q < n_qp; ++q) {
                            a0r += wq[q] * fr[q];
                            a0i += wq[q] * fi[q];
                        }
                    }
                }
                m0row[js] = cd((a0r + m0s) * INV_4PI, a0i * INV_4PI);
                if (m1row != nullptr) m1row[js] = cd((a1r + m1s) * INV_4PI, a1i * INV_4PI);
            };
            // Groups of four segments whose pairs share the kernel go four at
            // a time, the others and the tile's last segments pair by pair.
            std::size_t js = 0, js_end = 0;
            for (;;) {
                while (js + 4 <= ns) {
                    int n_ek = 0;
                    if (ek_on)
                        for (std::size_t l = 0; l < 4; ++l) n_ek += bspline::ek_eligible(gip, b.sgj[js + l]);
                    if (n_ek == 0)
                        pairs4<COMPLEX_K, false>(c, b, js, ox, oy, oz, m0row, m1row);
                    else if (n_ek == 4)
                        pairs4<COMPLEX_K, true>(c, b, js, ox, oy, oz, m0row, m1row);
                    else
                        break;
                    js += 4;
                }
                js_end = js + 4 <= ns ? js + 4 : ns;
                if (js == js_end) break;
                for (; js < js_end; ++js) one_pair(js);
            }
        }
    }
}

}  // namespace razor
