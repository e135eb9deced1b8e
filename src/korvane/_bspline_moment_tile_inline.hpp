// Segment-pair moment tiles: the Gauss double sum of one segment pair,
//
//   J[p, P] = sum_q sum_r (Li w_q)(Lj w_r) (Li t_q)^p (Lj t_r)^P e^{-jkR}/(4 pi R),
//   R = sqrt(|x_i(q) - x_j(r)|^2 + a^2),
//
// over its n_qp^2 sub-pairs s = q n_qp + r (observer node slow), in tiles of
// BSPLINE_QR_TILE sub-pairs. Every moment kernel (real or complex k, tiered,
// swept, extended kernel) runs these same steps, so that the results they must
// share bit for bit come out of one evaluation:
//   geometry  R, 1/(4 pi R), the weight-power products wuwu, [T1, T2]   once per tile
//   kernel    phases -kR, sincos in groups of four, [decay], G            per k
//   [ek]      G <- G fac on eligible pairs                                per k
//   sum       acc[pP] += wuwu[pP] G, one plain running sum per moment     per k
// Each moment is the left-to-right sum of its terms in sub-pair order, every
// product rounded before it is added (the leftover sub-pair of an odd n_qp is
// fused); vectors run across the moments of one sub-pair, never across the
// terms of one moment.
#pragma once

#include "_accel_common.hpp"
#include "_bspline_ek_factor_inline.hpp"

#include <cmath>
#include <cstddef>

namespace bspline {

// Moment layout inside a tile: observer power p, source power P at
// p * STRIDE + P. D = 2 pads P to four so that each p is one 4-wide row.
template <int D>
struct MomentLayout {
    static constexpr int NM = D + 1;
    static constexpr int NMM = NM * NM;
    static constexpr int STRIDE = (D == 1) ? 2 : 4;
    static constexpr int NMMP = NM * STRIDE;
};

// One segment pair bound to the rule of its tier.
struct PairRule {
    const double* pi;  // observer points of segment i, 3 per node
    const double* pj;  // source points of segment j
    const double* gt;  // nodes on [0, 1]
    const double* gw;  // weights
    std::size_t n_qp;
    double Li, Lj, a_squared;
};

// Geometry of one tile, shared by every wavenumber.
template <int D>
struct TileGeometry {
    using L = MomentLayout<D>;
    std::size_t m = 0;
    alignas(32) double R[BSPLINE_QR_TILE];
    alignas(32) double inv_R_4pi[BSPLINE_QR_TILE];
    alignas(32) double t1v[BSPLINE_QR_TILE];  // extended kernel only
    alignas(32) double t2v[BSPLINE_QR_TILE];
    alignas(32) double wuwu[BSPLINE_QR_TILE][L::NMMP];
};

// Kernel values of one tile at one wavenumber.
struct TileKernel {
    alignas(32) double phases[BSPLINE_QR_TILE];
    alignas(32) double cos_phases[BSPLINE_QR_TILE];
    alignas(32) double sin_phases[BSPLINE_QR_TILE];
    alignas(32) double G_re[BSPLINE_QR_TILE];
    alignas(32) double G_im[BSPLINE_QR_TILE];
};

template <int D>
struct MomentSums {
    alignas(32) double re[MomentLayout<D>::NMMP];
    alignas(32) double im[MomentLayout<D>::NMMP];
    void clear() {
        for (int x = 0; x < MomentLayout<D>::NMMP; ++x) re[x] = im[x] = 0.0;
    }
};

// Distances, weights and powers of the m sub-pairs from `base`; with ek, also
// T1 and T2 (k-independent halves of the coaxial factor).
template <int D>
inline void tile_geometry(const PairRule& pr, std::size_t base, std::size_t m, const EkConst* ek,
                          TileGeometry<D>& g) {
    using L = MomentLayout<D>;
    g.m = m;
    std::size_t q = base / pr.n_qp, r = base % pr.n_qp;
    alignas(32) double R2[BSPLINE_QR_TILE];
    for (std::size_t t = 0; t < m; ++t) {
        const double* xi = pr.pi + 3 * q;
        const double* xj = pr.pj + 3 * r;
        const double dx = xi[0] - xj[0], dy = xi[1] - xj[1], dz = xi[2] - xj[2];
        R2[t] = std::fma(dz, dz, std::fma(dx, dx, dy * dy));

        const double wi = pr.Li * pr.gw[q], ui = pr.Li * pr.gt[q];
        const double wj = pr.Lj * pr.gw[r], uj = pr.Lj * pr.gt[r];
        const double wij = wi * wj;
        double ui_pow[L::NM], uj_pow[L::STRIDE];
        ui_pow[0] = 1.0;
        uj_pow[0] = 1.0;
        for (int e = 1; e < L::NM; ++e) {
            ui_pow[e] = ui_pow[e - 1] * ui;
            uj_pow[e] = uj_pow[e - 1] * uj;
        }
        for (int e = L::NM; e < L::STRIDE; ++e) uj_pow[e] = 0.0;  // padding lane
        double* row = g.wuwu[t];
        for (int p = 0; p < L::NM; ++p) {
            const double a = wij * ui_pow[p];
            for (int P = 0; P < L::STRIDE; ++P) row[p * L::STRIDE + P] = a * uj_pow[P];
        }
        if (++r == pr.n_qp) {
            r = 0;
            ++q;
        }
    }
    for (std::size_t t = 0; t < m; ++t) {
        g.R[t] = std::sqrt(R2[t] + pr.a_squared);
        g.inv_R_4pi[t] = INV_4PI / g.R[t];
    }
    if (ek != nullptr)
        for (std::size_t t = 0; t < m; ++t) ek_t12(g.R[t], *ek, g.t1v[t], g.t2v[t]);
}

// G = e^{-jkR}/(4 pi R) for k + j k_im: phase from the real part, the decay
// e^{k_im R} scaling 1/(4 pi R) before it meets the cosine and the sine.
template <bool COMPLEX_K, int D>
inline void tile_kernel(const TileGeometry<D>& g, double k, double k_im, TileKernel& v) {
    const std::size_t m = g.m;
    const double mk = -k;
    for (std::size_t t = 0; t < m; ++t) v.phases[t] = mk * g.R[t];
    accel::sincos_group(v.phases, v.sin_phases, v.cos_phases, m);
    if constexpr (COMPLEX_K) {
        alignas(32) double sc[BSPLINE_QR_TILE];
        for (std::size_t t = 0; t < m; ++t) sc[t] = g.inv_R_4pi[t] * std::exp(k_im * g.R[t]);
        for (std::size_t t = 0; t < m; ++t) {
            v.G_re[t] = sc[t] * v.cos_phases[t];
            v.G_im[t] = sc[t] * v.sin_phases[t];
        }
    } else {
        (void)k_im;
        for (std::size_t t = 0; t < m; ++t) {
            v.G_re[t] = g.inv_R_4pi[t] * v.cos_phases[t];
            v.G_im[t] = g.inv_R_4pi[t] * v.sin_phases[t];
        }
    }
}

// On an eligible pair: G <- G fac (real k).
template <int D>
inline void tile_apply_ek(const TileGeometry<D>& g, double k, TileKernel& v) {
    ek_apply_tile_t12(k, g.R, g.t1v, g.t2v, v.G_re, v.G_im, g.m);
}

// acc[pP] += wuwu[pP] * G over the tile's sub-pairs in order. The sub-pairs
// of complete sine/cosine groups add rounded products; the leftover one fuses.
template <int D>
inline void tile_accumulate(const TileGeometry<D>& g, const TileKernel& v, MomentSums<D>& acc) {
    using L = MomentLayout<D>;
    const std::size_t m = g.m;
    const std::size_t m4 = m & ~std::size_t(3);
    double sr[L::NMMP], si[L::NMMP];
    for (int x = 0; x < L::NMMP; ++x) {
        sr[x] = acc.re[x];
        si[x] = acc.im[x];
    }
    for (std::size_t t = 0; t < m4; ++t) {
        const double gre = v.G_re[t], gim = v.G_im[t];
        const double* w = g.wuwu[t];
        for (int x = 0; x < L::NMMP; ++x) {
            const double pre = w[x] * gre;
            const double pim = w[x] * gim;
            sr[x] = sr[x] + pre;
            si[x] = si[x] + pim;
        }
    }
    for (std::size_t t = m4; t < m; ++t) {
        const double gre = v.G_re[t], gim = v.G_im[t];
        const double* w = g.wuwu[t];
        for (int x = 0; x < L::NMMP; ++x) {
            sr[x] = std::fma(w[x], gre, sr[x]);
            si[x] = std::fma(w[x], gim, si[x]);
        }
    }
    for (int x = 0; x < L::NMMP; ++x) {
        acc.re[x] = sr[x];
        acc.im[x] = si[x];
    }
}

// The whole pair at one wavenumber: one running sum per moment across its
// tiles. ek non-null on an eligible pair (real k only).
template <int D, bool COMPLEX_K>
inline void pair_moments(const PairRule& pr, double k, double k_im, const EkConst* ek, MomentSums<D>& acc) {
    acc.clear();
    const std::size_t n_pairs = pr.n_qp * pr.n_qp;
    TileGeometry<D> g;
    TileKernel v;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        tile_geometry<D>(pr, base, m, ek, g);
        tile_kernel<COMPLEX_K>(g, k, k_im, v);
        if (ek != nullptr) tile_apply_ek(g, k, v);
        tile_accumulate(g, v, acc);
    }
}

// The whole pair at every wavenumber of k_array: the geometry of a tile serves
// all of them; each tile's sums start from zero and are handed to
// emit(kk, sums, first_tile), which stores the first tile and adds the rest.
template <int D, class Emit>
inline void pair_moments_swept(const PairRule& pr, const double* k_array, std::size_t n_k, const EkConst* ek,
                               Emit&& emit) {
    const std::size_t n_pairs = pr.n_qp * pr.n_qp;
    TileGeometry<D> g;
    TileKernel v;
    MomentSums<D> acc;
    bool first_chunk = true;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        tile_geometry<D>(pr, base, m, ek, g);
        for (std::size_t kk = 0; kk < n_k; ++kk) {
            tile_kernel<false>(g, k_array[kk], 0.0, v);
            if (ek != nullptr) tile_apply_ek(g, k_array[kk], v);
            acc.clear();
            tile_accumulate(g, v, acc);
            emit(kk, acc, first_chunk);
        }
        first_chunk = false;
    }
}

}  // namespace bspline
