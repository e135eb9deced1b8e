// Same-edge regular remainder: the smooth part of the same-edge moments that
// the closed-form static moments leave,
//
//   plain  G = (e^{-jk rho} - 1) / (4 pi rho)
//            = [-2 sin^2(k rho / 2) - j sin(k rho)] / (4 pi rho)
//   EK     G = [(e^{-jk rho} - 1) fac + (fac - fac_static)] / (4 pi rho),
//          fac - fac_static = -(k rho)^2 T1 + j Im fac,
//
// for one segment pair from the caller's node-to-node distance table, at every
// wavenumber of a sweep. The real part is never formed as cos - 1, which would
// cancel to nothing at small k rho, nor the EK extra as a difference of two
// factors.
#pragma once

#include "_accel_common.hpp"
#include "_bspline_ek_factor_inline.hpp"

#include <cstddef>

namespace bspline {

// Largest number of powers the kernel accepts (max_d <= 7).
constexpr std::size_t BSPLINE_REG_MAX_N_D = 8;

// 4 pi as the extended-kernel path scales by it.
constexpr double FOUR_PI = 12.566370614359172;

// Per-call context: the tables and the sizes of one call.
struct RegMomentsCtx {
    const double* R;       // (n_row n_qp, n_col n_qp)
    const double* wu_row;  // (n_d, n_row, n_qp)
    const double* wu_col;  // (n_d, n_col, n_qp)
    const double* k_array;
    std::size_t n_d, n_row, n_col, n_qp, n_k;
    EkConst ek;
};

// Distance-only factors of one pair, shared by every wavenumber.
struct RegPairGeometry {
    alignas(32) double rho[BSPLINE_QR_TILE];
    alignas(32) double inv_R_4pi[BSPLINE_QR_TILE];  // plain
    alignas(32) double t1v[BSPLINE_QR_TILE];        // EK
    alignas(32) double t2v[BSPLINE_QR_TILE];
    alignas(32) double scl[BSPLINE_QR_TILE];
};

// Remainder kernel values of one pair at wavenumber k.
template <bool EK>
inline void reg_kernel_values(const RegPairGeometry& g, std::size_t n, double k, double* Gre, double* Gim) {
    alignas(32) double phases[BSPLINE_QR_TILE], halves[BSPLINE_QR_TILE];
    alignas(32) double half_phases[BSPLINE_QR_TILE], sin_phases[BSPLINE_QR_TILE];
    const double mk = -k;
    for (std::size_t s = 0; s < n; ++s) {
        phases[s] = mk * g.rho[s];
        halves[s] = 0.5 * phases[s];
    }
    accel::sin_group(halves, half_phases, n);
    accel::sin_group(phases, sin_phases, n);
    for (std::size_t s = 0; s < n; ++s) {
        const double hp = half_phases[s];
        const double pr = (-2.0 * hp) * hp;  // cos(k rho) - 1
        if constexpr (EK) {
            const double kr = k * g.rho[s];
            const double t1 = g.t1v[s];
            double facr, faci;
            ek_fac(kr, g.t1v[s], g.t2v[s], facr, faci);
            const double exr = -(kr * kr) * t1;
            const double pim = sin_phases[s];
            const double numr = pr * facr - pim * faci;
            const double numi = pr * faci + pim * facr;
            Gre[s] = (numr + exr) * g.scl[s];
            Gim[s] = (numi + faci) * g.scl[s];
        } else {
            Gre[s] = pr * g.inv_R_4pi[s];
            Gim[s] = g.inv_R_4pi[s] * sin_phases[s];
        }
    }
}

// Pair (i, j) with ND powers: out(kk, p, P) for every wavenumber through
// put(kk, p, P, re, im). One running sum per moment over the sub-pairs,
// observer node slow; the weight product wu_row * wu_col is rounded before it
// meets G. The products are formed once per pair (they serve every k), laid
// out as rows of NDS source powers so that the sums of one sub-pair run as
// 4-wide vectors across the moments.
template <bool EK, int ND, class Put>
inline void reg_pair_moments(const RegMomentsCtx& c, std::size_t i, std::size_t j, Put&& put) {
    constexpr int NDS = ND <= 4 ? 4 : 8;
    constexpr int NV = NDS / 4;
    const std::size_t n_qp = c.n_qp, n = n_qp * n_qp;
    const std::size_t row_stride = c.n_col * n_qp;
    RegPairGeometry g;
    for (std::size_t q = 0; q < n_qp; ++q) {
        const double* Rrow = c.R + (i * n_qp + q) * row_stride + j * n_qp;
        for (std::size_t r = 0; r < n_qp; ++r) g.rho[q * n_qp + r] = Rrow[r];
    }
    if constexpr (EK) {
        for (std::size_t s = 0; s < n; ++s) {
            ek_t12(g.rho[s], c.ek, g.t1v[s], g.t2v[s]);
            g.scl[s] = 1.0 / (FOUR_PI * g.rho[s]);
        }
    } else {
        for (std::size_t s = 0; s < n; ++s) g.inv_R_4pi[s] = INV_4PI / g.rho[s];
    }
    alignas(32) double W[BSPLINE_QR_TILE][ND][NDS];
    {
        double wc[BSPLINE_SAME_EDGE_MAX_N_QP][NDS] = {};
        for (int P = 0; P < ND; ++P)
            for (std::size_t r = 0; r < n_qp; ++r) wc[r][P] = c.wu_col[(P * c.n_col + j) * n_qp + r];
        for (std::size_t q = 0; q < n_qp; ++q)
            for (int p = 0; p < ND; ++p) {
                const double wp = c.wu_row[(p * c.n_row + i) * n_qp + q];
                for (std::size_t r = 0; r < n_qp; ++r)
                    for (int P = 0; P < NDS; ++P) W[q * n_qp + r][p][P] = wp * wc[r][P];
            }
    }
    alignas(32) double Gre[BSPLINE_QR_TILE], Gim[BSPLINE_QR_TILE];
    for (std::size_t kk = 0; kk < c.n_k; ++kk) {
        reg_kernel_values<EK>(g, n, c.k_array[kk], Gre, Gim);
        __m256d mre[ND][NV], mim[ND][NV];
        for (int p = 0; p < ND; ++p)
            for (int v = 0; v < NV; ++v) mre[p][v] = mim[p][v] = _mm256_setzero_pd();
        for (std::size_t s = 0; s < n; ++s) {
            const __m256d gre = _mm256_set1_pd(Gre[s]), gim = _mm256_set1_pd(Gim[s]);
            for (int p = 0; p < ND; ++p)
                for (int v = 0; v < NV; ++v) {
                    const __m256d w = _mm256_load_pd(&W[s][p][4 * v]);
                    mre[p][v] = _mm256_add_pd(mre[p][v], _mm256_mul_pd(w, gre));
                    mim[p][v] = _mm256_add_pd(mim[p][v], _mm256_mul_pd(w, gim));
                }
        }
        for (int p = 0; p < ND; ++p) {
            alignas(32) double re[NDS], im[NDS];
            for (int v = 0; v < NV; ++v) {
                _mm256_store_pd(re + 4 * v, mre[p][v]);
                _mm256_store_pd(im + 4 * v, mim[p][v]);
            }
            for (int P = 0; P < ND; ++P) put(kk, p, P, re[P], im[P]);
        }
    }
}

}  // namespace bspline
