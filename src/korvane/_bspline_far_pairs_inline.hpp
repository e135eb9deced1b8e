// Far-tier tiles: the moments of four segment pairs (i, j), (i, j + 1), ...,
// (i, j + 3) on a two-node rule, one pair per vector lane.
//
// A pair on the 2 x 2 rule has four sub-pairs, one sine/cosine group, so the
// general tile (vectors across the sub-pairs and moments of one pair) pays its
// set-up per four sub-pairs: the node loads, the lane-by-lane squared
// distances of a group that wraps a row, the weight rows and the scattered
// stores. Most pairs of a fill sit on this rule. Here the lanes hold four
// pairs instead: the observer's nodes are broadcasts, the sources' nodes come
// from columns (one row per node field, segments along it), and each moment of
// the four pairs leaves as one vector per part.
//
// Every lane performs the operations of pair_moments_real in the same order,
// so each pair keeps its bits:
//   R2 = fma(dz, dz, fma(dx, dx, dy dy)),  R = sqrt(R2 + a^2)
//   1/(4 pi R) as a quotient,  phase (-k) R,  G = (1/(4 pi R)) (cos, sin)
//   wij = (Li w_q)(Lj w_r),  row (wij ui^p) uj^P,  sum 0 + w0 G0 + ... + w3 G3
// (the factors 1 of ui^0 and uj^0 are left out: x 1 is exact). The phases are
// transposed before the sine and cosine so that a pair's four sub-pairs form
// the same vector group as in the general tile, and transposed back after.
#pragma once

#include "_accel_common.hpp"
#include "_bspline_moment_tile_inline.hpp"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

namespace bspline {

constexpr std::size_t FAR_N_QP = 2;

// One segment set's nodes on a two-node rule as columns: row (r, f) holds
// field f of node r of every segment, f = x, y, z, L w, u, u^2, u^3. Three
// copies of the last segment pad each row, so that a group of four lanes that
// starts at any segment reads finite nodes.
struct FarColumns {
    static constexpr std::size_t FIELDS = 7;
    std::vector<double> v;
    std::size_t stride = 0;

    const double* row(std::size_t r, std::size_t f) const { return v.data() + (r * FIELDS + f) * stride; }
};

// The columns of a node table built on a two-node rule (the same values, copied).
inline FarColumns far_columns(const NodeTable& nt, std::size_t n_seg) {
    FarColumns c;
    if (n_seg == 0) return c;
    c.stride = n_seg + 3;
    c.v.resize(FAR_N_QP * FarColumns::FIELDS * c.stride);
    for (std::size_t r = 0; r < FAR_N_QP; ++r) {
        double* x = c.v.data() + r * FarColumns::FIELDS * c.stride;
        for (std::size_t s = 0; s < c.stride; ++s) {
            const std::size_t node = std::min(s, n_seg - 1) * FAR_N_QP + r;
            for (std::size_t d = 0; d < 3; ++d) x[d * c.stride + s] = nt.pos[3 * node + d];
            x[3 * c.stride + s] = nt.w[node];
            for (std::size_t e = 1; e < 4; ++e) x[(3 + e) * c.stride + s] = nt.upow[4 * node + e];
        }
    }
    return c;
}

// 4 x 4 transpose: lane l of vector t becomes lane t of vector l.
inline void transpose4(__m256d& a, __m256d& b, __m256d& c, __m256d& d) noexcept {
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The lanes of (re, im) set in `lanes` (bit l for lane l) as complex values
// at out[l].
inline void store_complex4(std::complex<double>* out, __m256d re, __m256d im, unsigned lanes) noexcept {
    const __m256d lo = _mm256_unpacklo_pd(re, im);  // re0 im0 re2 im2
    const __m256d hi = _mm256_unpackhi_pd(re, im);  // re1 im1 re3 im3
    double* o = reinterpret_cast<double*>(out);
    if (lanes == 0xF) {
        _mm_storeu_pd(o, _mm256_castpd256_pd128(lo));
        _mm_storeu_pd(o + 2, _mm256_castpd256_pd128(hi));
        _mm_storeu_pd(o + 4, _mm256_extractf128_pd(lo, 1));
        _mm_storeu_pd(o + 6, _mm256_extractf128_pd(hi, 1));
        return;
    }
    if (lanes & 1) _mm_storeu_pd(o, _mm256_castpd256_pd128(lo));
    if (lanes & 2) _mm_storeu_pd(o + 2, _mm256_castpd256_pd128(hi));
    if (lanes & 4) _mm_storeu_pd(o + 4, _mm256_extractf128_pd(lo, 1));
    if (lanes & 8) _mm_storeu_pd(o + 6, _mm256_extractf128_pd(hi, 1));
}

// The observer segment of a run: its nodes as its node table holds them.
struct FarObserver {
    const double* x;    // 3 per node
    const double* w;    // Li w_q
    const double* upow; // 4 per node
};

// Everything of four pairs that comes before the sine and cosine: 1/(4 pi R)
// per sub-pair, the phases transposed to one vector per pair, and the weight
// factors wij ui^p and source powers uj^P of the rows.
template <int D>
struct FarBatch {
    __m256d inv[4];
    __m256d ph[4];
    __m256d A[D + 1][4];
    __m256d U[FAR_N_QP][D + 1];
};

template <int D>
inline void far_geometry(const FarObserver& o, const FarColumns& src, std::size_t j, double a_squared, double k,
                         FarBatch<D>& b) noexcept {
    const __m256d a2 = _mm256_set1_pd(a_squared), c = _mm256_set1_pd(INV_4PI), mk = _mm256_set1_pd(-k);
    __m256d X[FAR_N_QP], Y[FAR_N_QP], Z[FAR_N_QP], W[FAR_N_QP];
    for (std::size_t r = 0; r < FAR_N_QP; ++r) {
        X[r] = _mm256_loadu_pd(src.row(r, 0) + j);
        Y[r] = _mm256_loadu_pd(src.row(r, 1) + j);
        Z[r] = _mm256_loadu_pd(src.row(r, 2) + j);
        W[r] = _mm256_loadu_pd(src.row(r, 3) + j);
        for (int e = 1; e <= D; ++e) b.U[r][e] = _mm256_loadu_pd(src.row(r, 3 + e) + j);
    }
    // Sub-pair t = 2 q + r, observer node slow.
    for (std::size_t q = 0; q < FAR_N_QP; ++q) {
        const __m256d x = _mm256_set1_pd(o.x[3 * q]), y = _mm256_set1_pd(o.x[3 * q + 1]),
                      z = _mm256_set1_pd(o.x[3 * q + 2]), w = _mm256_set1_pd(o.w[q]);
        for (std::size_t r = 0; r < FAR_N_QP; ++r) {
            const std::size_t t = FAR_N_QP * q + r;
            const __m256d dx = _mm256_sub_pd(x, X[r]), dy = _mm256_sub_pd(y, Y[r]), dz = _mm256_sub_pd(z, Z[r]);
            const __m256d R2 = _mm256_fmadd_pd(dz, dz, _mm256_fmadd_pd(dx, dx, _mm256_mul_pd(dy, dy)));
            const __m256d R = _mm256_sqrt_pd(_mm256_add_pd(R2, a2));
            b.inv[t] = _mm256_div_pd(c, R);
            b.ph[t] = _mm256_mul_pd(mk, R);
            b.A[0][t] = _mm256_mul_pd(w, W[r]);
            for (int p = 1; p <= D; ++p) b.A[p][t] = _mm256_mul_pd(b.A[0][t], _mm256_set1_pd(o.upow[4 * q + p]));
        }
    }
    transpose4(b.ph[0], b.ph[1], b.ph[2], b.ph[3]);
}

// The sines and cosines of the pairs of a batch set in `lanes` (one group per
// pair, as in the general tile), G, the sums and the stores of those pairs:
// moment (p, P) of pair l goes to out[(p (D + 1) + P) plane + l].
template <int D>
inline void far_moments(const FarBatch<D>& b, unsigned lanes, std::complex<double>* out,
                        std::size_t plane) noexcept {
    constexpr int NM = D + 1;
    __m256d s[4], co[4];
    for (std::size_t l = 0; l < 4; ++l) {
        if (lanes >> l & 1) {
            accel::sincos4(b.ph[l], s[l], co[l]);
        } else {
            s[l] = _mm256_setzero_pd();
            co[l] = _mm256_setzero_pd();
        }
    }
    transpose4(s[0], s[1], s[2], s[3]);
    transpose4(co[0], co[1], co[2], co[3]);
    __m256d G_re[4], G_im[4];
    for (std::size_t t = 0; t < 4; ++t) {
        G_re[t] = _mm256_mul_pd(b.inv[t], co[t]);
        G_im[t] = _mm256_mul_pd(b.inv[t], s[t]);
    }
#pragma GCC unroll 4
    for (int p = 0; p < NM; ++p) {
#pragma GCC unroll 4
        for (int P = 0; P < NM; ++P) {
            __m256d sr = _mm256_setzero_pd(), si = _mm256_setzero_pd();
            for (std::size_t t = 0; t < 4; ++t) {
                const __m256d w = P == 0 ? b.A[p][t] : _mm256_mul_pd(b.A[p][t], b.U[t % FAR_N_QP][P]);
                sr = _mm256_add_pd(sr, _mm256_mul_pd(w, G_re[t]));
                si = _mm256_add_pd(si, _mm256_mul_pd(w, G_im[t]));
            }
            store_complex4(out + (p * NM + P) * plane, sr, si, lanes);
        }
    }
}

}  // namespace bspline
