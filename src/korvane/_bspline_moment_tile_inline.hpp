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
#include "_model_origin_inline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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

// Per-node tables of one segment set on one rule, built once per call so that
// a pair only reads them: the point (1 - t) l + t r, its end points measured
// from the call's origin (0 but for a model far from it: exact differences,
// see geom::model_origin), the length-scaled weight L w and the powers of
// the local coordinate u = L t by repeated multiplication, (1, u, u u,
// (u u) u), zero beyond D.
struct NodeTable {
    std::vector<double> pos;   // 3 per node
    std::vector<double> xyz;   // the same points per segment as n_qp x, then y, then z
    std::vector<double> w;     // 1 per node
    std::vector<double> upow;  // 4 per node
};

template <int D>
inline NodeTable node_table(const double* len, const double* seg_l, const double* seg_r,
                            const geom::ModelOrigin& origin, std::size_t n_seg, const double* t, const double* w,
                            std::size_t n_qp) {
    NodeTable nt;
    nt.pos.resize(3 * n_seg * n_qp);
    nt.xyz.resize(3 * n_seg * n_qp);
    nt.w.resize(n_seg * n_qp);
    nt.upow.resize(4 * n_seg * n_qp);
    for (std::size_t s = 0; s < n_seg; ++s) {
        const double L = len[s];
        for (std::size_t q = 0; q < n_qp; ++q) {
            const std::size_t node = s * n_qp + q;
            for (int d = 0; d < 3; ++d) {
                nt.pos[3 * node + d] = origin.point(seg_l[3 * s + d], seg_r[3 * s + d], t[q], d);
                nt.xyz[3 * s * n_qp + d * n_qp + q] = nt.pos[3 * node + d];
            }
            nt.w[node] = L * w[q];
            const double u = L * t[q];
            double* up = &nt.upow[4 * node];
            up[0] = 1.0;
            for (int e = 1; e < 4; ++e) up[e] = (e <= D) ? up[e - 1] * u : 0.0;
        }
    }
    return nt;
}

// One segment pair bound to the rule of its tier: the nodes of segment i and
// of segment j in their tables.
struct PairRule {
    const double* pi;   // points of segment i, 3 per node
    const double* pj;   // points of segment j
    const double* wi;   // Li w_q
    const double* wj;   // Lj w_r
    const double* uip;  // powers of Li t_q, 4 per node
    const double* ujp;  // powers of Lj t_r
    const double* xyz_i;  // points of segment i as x, y, z rows of n_qp
    const double* xyz_j;
    std::size_t n_qp;
    double a_squared;

    static PairRule bind(const NodeTable& ti, const NodeTable& tj, std::size_t i, std::size_t j, std::size_t n_qp,
                         double a_squared) {
        return PairRule{ti.pos.data() + 3 * i * n_qp,  tj.pos.data() + 3 * j * n_qp,  ti.w.data() + i * n_qp,
                        tj.w.data() + j * n_qp,        ti.upow.data() + 4 * i * n_qp, tj.upow.data() + 4 * j * n_qp,
                        ti.xyz.data() + 3 * i * n_qp,  tj.xyz.data() + 3 * j * n_qp,  n_qp,
                        a_squared};
    }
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

// wuwu row of one sub-pair: (wij ui^p) uj^P at p STRIDE + P, wij = wi wj.
template <int D>
inline void weight_row(double wij, const double* uip, const double* ujp, double* row) {
    const __m256d a = _mm256_mul_pd(_mm256_set1_pd(wij), _mm256_loadu_pd(uip));  // wij ui^p
    const __m256d uj = _mm256_loadu_pd(ujp);
    if constexpr (D == 1) {
        // (a0, a0, a1, a1) (1, uj, 1, uj)
        _mm256_store_pd(row, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0x50), _mm256_permute4x64_pd(uj, 0x44)));
    } else {
        _mm256_store_pd(row + 0, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0x00), uj));
        _mm256_store_pd(row + 4, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0x55), uj));
        _mm256_store_pd(row + 8, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0xAA), uj));
        if constexpr (D == 3) _mm256_store_pd(row + 12, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0xFF), uj));
    }
}

// Distances, weights and powers of the m sub-pairs from `base`; with ek, also
// T1 and T2 (k-independent halves of the coaxial factor).
template <int D>
inline void tile_geometry(const PairRule& pr, std::size_t base, std::size_t m, const EkConst* ek,
                          TileGeometry<D>& g) {
    g.m = m;
    std::size_t q = base / pr.n_qp, r = base % pr.n_qp;
    alignas(32) double R2[BSPLINE_QR_TILE];
    for (std::size_t t = 0; t < m; ++t) {
        const double* xi = pr.pi + 3 * q;
        const double* xj = pr.pj + 3 * r;
        const double dx = xi[0] - xj[0], dy = xi[1] - xj[1], dz = xi[2] - xj[2];
        R2[t] = std::fma(dz, dz, std::fma(dx, dx, dy * dy));
        weight_row<D>(pr.wi[q] * pr.wj[r], pr.uip + 4 * q, pr.ujp + 4 * r, g.wuwu[t]);
        if (++r == pr.n_qp) {
            r = 0;
            ++q;
        }
    }
    const std::size_t m4 = (m + 3) & ~std::size_t(3);
    for (std::size_t t = m; t < m4; ++t) R2[t] = 0.0;  // lanes past the tile, never read back
    const __m256d a2 = _mm256_set1_pd(pr.a_squared), c = _mm256_set1_pd(INV_4PI);
    for (std::size_t t = 0; t < m4; t += 4) {
        const __m256d R = _mm256_sqrt_pd(_mm256_add_pd(_mm256_load_pd(R2 + t), a2));
        _mm256_store_pd(g.R + t, R);
        _mm256_store_pd(g.inv_R_4pi + t, _mm256_div_pd(c, R));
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
    constexpr int NV = MomentLayout<D>::NMMP / 4;
    const std::size_t m = g.m;
    const std::size_t m4 = m & ~std::size_t(3);
    __m256d sr[NV], si[NV];
    for (int x = 0; x < NV; ++x) {
        sr[x] = _mm256_load_pd(acc.re + 4 * x);
        si[x] = _mm256_load_pd(acc.im + 4 * x);
    }
    for (std::size_t t = 0; t < m4; ++t) {
        const __m256d gre = _mm256_set1_pd(v.G_re[t]), gim = _mm256_set1_pd(v.G_im[t]);
        for (int x = 0; x < NV; ++x) {
            const __m256d w = _mm256_load_pd(g.wuwu[t] + 4 * x);
            sr[x] = _mm256_add_pd(sr[x], _mm256_mul_pd(w, gre));
            si[x] = _mm256_add_pd(si[x], _mm256_mul_pd(w, gim));
        }
    }
    for (std::size_t t = m4; t < m; ++t) {
        const __m256d gre = _mm256_set1_pd(v.G_re[t]), gim = _mm256_set1_pd(v.G_im[t]);
        for (int x = 0; x < NV; ++x) {
            const __m256d w = _mm256_load_pd(g.wuwu[t] + 4 * x);
            sr[x] = _mm256_fmadd_pd(w, gre, sr[x]);
            si[x] = _mm256_fmadd_pd(w, gim, si[x]);
        }
    }
    for (int x = 0; x < NV; ++x) {
        _mm256_store_pd(acc.re + 4 * x, sr[x]);
        _mm256_store_pd(acc.im + 4 * x, si[x]);
    }
}

// ---------------------------------------------------------------------------
// Real k without the extended kernel, the common case, in two passes per tile
// that do the same arithmetic as tile_geometry, tile_kernel and
// tile_accumulate (so the same bits) in another order:
//   kernel  per group of four sub-pairs: R, 1/(4 pi R) and the phases, the
//           roots and divides of the next group issued before this group's
//           sine/cosine call so that they complete in its shadow; G stored
//   sum     the weight rows formed in registers where they are used and
//           never written out, one running sum per moment as before.

// R^2 of the four sub-pairs from (q, r) on, advancing (q, r); lanes past
// `left` are zero. Four nodes of one observer row take vector lanes (the same
// operations per lane as the scalar form); a group that wraps to the next row
// goes lane by lane.
inline __m256d group_r_squared(const PairRule& pr, std::size_t& q, std::size_t& r, std::size_t left) {
    const std::size_t n = pr.n_qp;
    if (left >= 4 && r + 4 <= n) {
        const double* xi = pr.xyz_i + q;
        const double* xj = pr.xyz_j + r;
        const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(xi[0]), _mm256_loadu_pd(xj));
        const __m256d dy = _mm256_sub_pd(_mm256_set1_pd(xi[n]), _mm256_loadu_pd(xj + n));
        const __m256d dz = _mm256_sub_pd(_mm256_set1_pd(xi[2 * n]), _mm256_loadu_pd(xj + 2 * n));
        if ((r += 4) == n) {
            r = 0;
            ++q;
        }
        return _mm256_fmadd_pd(dz, dz, _mm256_fmadd_pd(dx, dx, _mm256_mul_pd(dy, dy)));
    }
    alignas(32) double R2[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t l = 0; l < 4 && l < left; ++l) {
        const double* xi = pr.pi + 3 * q;
        const double* xj = pr.pj + 3 * r;
        const double dx = xi[0] - xj[0], dy = xi[1] - xj[1], dz = xi[2] - xj[2];
        R2[l] = std::fma(dz, dz, std::fma(dx, dx, dy * dy));
        if (++r == n) {
            r = 0;
            ++q;
        }
    }
    return _mm256_load_pd(R2);
}

// G = e^{-jkR}/(4 pi R) of the m sub-pairs from `base`, into G_re and G_im.
__attribute__((always_inline)) inline void tile_kernel_real(const PairRule& pr, std::size_t base, std::size_t m,
                                                            double k, double* G_re, double* G_im) {
    std::size_t q = base / pr.n_qp, r = base % pr.n_qp;
    const __m256d a2 = _mm256_set1_pd(pr.a_squared), c = _mm256_set1_pd(INV_4PI), mk = _mm256_set1_pd(-k);
    // R and 1/(4 pi R) of groups g and g + 1; group g + 2 is issued before g's
    // sine and cosine so that its root and divide have two calls to finish in.
    alignas(32) double Rq[2][4], Iq[2][4];
    for (std::size_t g = 0; g < 2 && 4 * g < m; ++g) {
        const __m256d R = _mm256_sqrt_pd(_mm256_add_pd(group_r_squared(pr, q, r, m - 4 * g), a2));
        _mm256_store_pd(Rq[g], R);
        _mm256_store_pd(Iq[g], _mm256_div_pd(c, R));
    }
    for (std::size_t t = 0; t < m; t += 4) {
        const std::size_t slot = (t / 4) & 1;
        const __m256d ph = _mm256_mul_pd(mk, _mm256_load_pd(Rq[slot]));
        const __m256d inv_g = _mm256_load_pd(Iq[slot]);
        if (t + 8 < m) {
            const __m256d R = _mm256_sqrt_pd(_mm256_add_pd(group_r_squared(pr, q, r, m - t - 8), a2));
            _mm256_store_pd(Rq[slot], R);
            _mm256_store_pd(Iq[slot], _mm256_div_pd(c, R));
        }
        if (t + 4 <= m) {
            __m256d vs, vc;
            accel::sincos4(ph, vs, vc);
            _mm256_store_pd(G_re + t, _mm256_mul_pd(inv_g, vc));
            _mm256_store_pd(G_im + t, _mm256_mul_pd(inv_g, vs));
        } else {
            // The leftover of an incomplete group on the scalar functions, as sincos_group does.
            alignas(32) double p4[4], i4[4];
            _mm256_store_pd(p4, ph);
            _mm256_store_pd(i4, inv_g);
            for (std::size_t l = 0; t + l < m; ++l) {
                double sn, cs;
                ::sincos(p4[l], &sn, &cs);
                G_re[t + l] = i4[l] * cs;
                G_im[t + l] = i4[l] * sn;
            }
        }
    }
}

// acc[pP] += wuwu[pP] G over the tile's sub-pairs in order, each weight row
// formed as weight_row forms it and kept in registers. D = 1 forms its one row
// from the factors (wij ui^0, wij ui^1) in place; for D >= 2 the factors
// wij ui^p of the tile come first (one vector per sub-pair) and each row is a
// broadcast of one of them times uj^P, which spares the lane-crossing
// permutes on the multiply ports.
template <int D>
inline void tile_accumulate_rows(const PairRule& pr, std::size_t base, std::size_t m, const double* G_re,
                                 const double* G_im, MomentSums<D>& acc) {
    constexpr int NV = MomentLayout<D>::NMMP / 4;
    alignas(32) double A[D == 1 ? 1 : BSPLINE_QR_TILE][4];
    const std::size_t q0 = base / pr.n_qp, r0 = base % pr.n_qp;
    if constexpr (D > 1) {
        std::size_t q = q0, r = r0;
        for (std::size_t t = 0; t < m; ++t) {
            _mm256_store_pd(A[t], _mm256_mul_pd(_mm256_set1_pd(pr.wi[q] * pr.wj[r]), _mm256_loadu_pd(pr.uip + 4 * q)));
            if (++r == pr.n_qp) {
                r = 0;
                ++q;
            }
        }
    }
    const std::size_t m4 = m & ~std::size_t(3);
    __m256d sr[NV], si[NV];
    for (int x = 0; x < NV; ++x) {
        sr[x] = _mm256_load_pd(acc.re + 4 * x);
        si[x] = _mm256_load_pd(acc.im + 4 * x);
    }
    std::size_t q = q0, r = r0;
    for (std::size_t t = 0; t < m; ++t) {
        const __m256d uj = _mm256_loadu_pd(pr.ujp + 4 * r);
        __m256d w[NV];
        if constexpr (D == 1) {
            // (a0, a0, a1, a1) (1, uj, 1, uj)
            const __m256d a = _mm256_mul_pd(_mm256_set1_pd(pr.wi[q] * pr.wj[r]), _mm256_loadu_pd(pr.uip + 4 * q));
            w[0] = _mm256_mul_pd(_mm256_permute4x64_pd(a, 0x50), _mm256_permute4x64_pd(uj, 0x44));
        } else {
            for (int x = 0; x < NV; ++x) w[x] = _mm256_mul_pd(_mm256_broadcast_sd(A[t] + x), uj);
        }
        const __m256d gre = _mm256_set1_pd(G_re[t]), gim = _mm256_set1_pd(G_im[t]);
        if (t < m4) {
            for (int x = 0; x < NV; ++x) {
                sr[x] = _mm256_add_pd(sr[x], _mm256_mul_pd(w[x], gre));
                si[x] = _mm256_add_pd(si[x], _mm256_mul_pd(w[x], gim));
            }
        } else {
            for (int x = 0; x < NV; ++x) {
                sr[x] = _mm256_fmadd_pd(w[x], gre, sr[x]);
                si[x] = _mm256_fmadd_pd(w[x], gim, si[x]);
            }
        }
        if (++r == pr.n_qp) {
            r = 0;
            ++q;
        }
    }
    for (int x = 0; x < NV; ++x) {
        _mm256_store_pd(acc.re + 4 * x, sr[x]);
        _mm256_store_pd(acc.im + 4 * x, si[x]);
    }
}

template <int D>
inline void pair_moments_real(const PairRule& pr, double k, MomentSums<D>& acc) {
    for (int x = 0; x < MomentLayout<D>::NMMP; x += 4) {
        _mm256_store_pd(acc.re + x, _mm256_setzero_pd());
        _mm256_store_pd(acc.im + x, _mm256_setzero_pd());
    }
    const std::size_t n_pairs = pr.n_qp * pr.n_qp;
    alignas(32) double G_re[BSPLINE_QR_TILE], G_im[BSPLINE_QR_TILE];
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        tile_kernel_real(pr, base, m, k, G_re, G_im);
        tile_accumulate_rows<D>(pr, base, m, G_re, G_im, acc);
    }
}

// The whole pair at one wavenumber: one running sum per moment across its
// tiles. ek non-null on an eligible pair (real k only).
template <int D, bool COMPLEX_K>
inline void pair_moments(const PairRule& pr, double k, double k_im, const EkConst* ek, MomentSums<D>& acc) {
    if constexpr (!COMPLEX_K) {
        if (ek == nullptr) {
            pair_moments_real<D>(pr, k, acc);
            return;
        }
    }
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
