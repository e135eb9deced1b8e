// Fused off-edge B-spline block: one entry Z[m, n] straight from geometry.
//
// For every wing pair (a of test basis m on segment si, b of source basis n on
// segment sj) the segment-pair moments
//
//   Jc[p][P] = sum_{q,r} (Li w_q)(Lj w_r) (Li t_q)^p (Lj t_r)^P  F(R_qr) e^{-jkR_qr} / (4 pi R_qr),
//   R_qr     = sqrt(|x_q - y_r|^2 + a^2),
//
// (F the coaxial extended-kernel factor on eligible pairs, 1 otherwise) are
// quadratured over the n_qp^2 sub-pairs idx = q n_qp + r in tiles of
// BSPLINE_QR_TILE, and go straight into the Galerkin combine; no moment tensor
// is kept. A tile runs three passes: the distances, the kernel values (sines
// and cosines of the whole tile on the 4-wide vector functions, then the
// optional coaxial factor), and the weighted sums, whose weights are formed
// from per-call node tables as they are used. Every sum runs in increasing
// sub-pair index across the tiles; the (D+1)^2 sums of one segment pair sit in
// the lanes of D+1 vectors (row p, lanes P), a product and then a sum each.
//
// Each entry recomputes the moments of all its (D+1)^2 wing pairs, even where
// neighbouring entries share a segment pair: the entries stay independent, so
// any row or column subset of a block is the same bits as in the whole block.
//
// Image blocks take the J side already mirrored and weight each wing pair's
// contracted sums by the Fresnel dyad at the pair's midpoint geometry.
//
// A block reads its geometry only through differences: node to node, midpoint
// to midpoint (the image side arrives mirrored, so no entry knows where the
// ground is) and the segments' own lengths. Its points and midpoints are
// therefore measured from the call's origin (geom::model_origin), which keeps
// the differences of a model far from 0 exact.
#pragma once

#include "_accel_common.hpp"
#include "_bspline_ek_factor_inline.hpp"
#include "_bspline_galerkin_inline.hpp"
#include "_fresnel_inline.hpp"
#include "_model_origin_inline.hpp"

#include <cstddef>

namespace bspline {

// Lanes of one power row: the D+1 powers of a node's arc length padded with
// zeros to a 4-wide vector, so that a row of moment weights is one vector.
constexpr int OFFEDGE_LANES = 4;

// One side of a block: its bases and its segment union.
struct OffedgeSide {
    const long* supp;     // (n, D+1): union row of each wing
    const double* polys;  // (n, D+1, D+1): power coefficients in the arc length
    const double* tan;    // (>= nSeg, 3), never normalised
    const double* pos;    // (nSeg n_qp, 3): quadrature points
    const double* upow;   // (nSeg n_qp, 4): (L t_q)^e for e = 0..D, then zeros
    const double* wlen;   // (nSeg n_qp): L w_q
    const double* mid;    // (nSeg, 3) midpoints; image blocks only
    const long* group;    // (nSeg,) coaxial labels; extended kernel only
};

// Per-call context, shared read-only by all work items.
struct OffedgeCall {
    OffedgeSide I, J;
    std::size_t n_qp;
    double a_squared, k;
    double omega_mu, inv_omega_eps;
    EkConst ek;
    cd eps_t, phi_c0, phi_c1;
};

// The per-node tables of one segment union: points (1 - t) l + t r from the
// call's origin, powers of the arc length u = L t by repeated multiplication,
// and the scaled weights.
template <int D>
inline void offedge_node_tables(const double* segl, const double* segr, std::size_t n_seg,
                                const geom::ModelOrigin& origin, const double* gl_t, const double* gl_w,
                                std::size_t n_qp, double* pos, double* upow, double* wlen) {
    for (std::size_t s = 0; s < n_seg; ++s) {
        const double* l = segl + 3 * s;
        const double* r = segr + 3 * s;
        const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
        const double L = std::sqrt(dx * dx + dy * dy + dz * dz);
        for (std::size_t q = 0; q < n_qp; ++q) {
            const std::size_t node = s * n_qp + q;
            const double t = gl_t[q];
            for (int c = 0; c < 3; ++c) pos[node * 3 + c] = origin.point(l[c], r[c], t, c);
            const double u = L * t;
            double* up = upow + node * OFFEDGE_LANES;
            up[0] = 1.0;
            for (int e = 1; e < OFFEDGE_LANES; ++e) up[e] = e <= D ? up[e - 1] * u : 0.0;
            wlen[node] = L * gl_w[q];
        }
    }
}

// Moments of one segment pair into acc_re/acc_im[p (D+1) + P], p the power on si.
template <int D, bool EK>
inline void offedge_pair_moments(const OffedgeCall& c, long si, long sj, bool eligible, double* acc_re,
                                 double* acc_im) {
    constexpr int NM = D + 1;
    constexpr std::size_t TILE = BSPLINE_QR_TILE;
    static_assert(NM <= OFFEDGE_LANES, "one power row per vector");

    alignas(32) double R[TILE];
    alignas(32) double ph[TILE];
    alignas(32) double sn[TILE];
    alignas(32) double cs[TILE];
    alignas(32) double G_re[TILE];
    alignas(32) double G_im[TILE];

    const std::size_t n_qp = c.n_qp;
    const std::size_t n_pairs = n_qp * n_qp;
    const std::size_t node_i = static_cast<std::size_t>(si) * n_qp;
    const std::size_t node_j = static_cast<std::size_t>(sj) * n_qp;
    const double* pi = c.I.pos + node_i * 3;
    const double* pj = c.J.pos + node_j * 3;
    const double* upi = c.I.upow + node_i * OFFEDGE_LANES;
    const double* upj = c.J.upow + node_j * OFFEDGE_LANES;
    const double* wli = c.I.wlen + node_i;
    const double* wlj = c.J.wlen + node_j;
    const double a_squared = c.a_squared;
    const double k = c.k;

    __m256d sum_re[NM], sum_im[NM];
    for (int p = 0; p < NM; ++p) sum_re[p] = sum_im[p] = _mm256_setzero_pd();

    std::size_t q = 0, r = 0;
    for (std::size_t base = 0; base < n_pairs; base += TILE) {
        const std::size_t mm = n_pairs - base < TILE ? n_pairs - base : TILE;

        // Pass 1: squared distances.
        const std::size_t q0 = q, r0 = r;
        for (std::size_t tt = 0; tt < mm; ++tt) {
            const double dx = pi[3 * q] - pj[3 * r];
            const double dy = pi[3 * q + 1] - pj[3 * r + 1];
            const double dz = pi[3 * q + 2] - pj[3 * r + 2];
            R[tt] = dx * dx + dy * dy + dz * dz + a_squared;
            if (++r == n_qp) {
                r = 0;
                ++q;
            }
        }

        // Pass 2: G = e^{-jkR}/(4 pi R), optionally times the coaxial factor.
        for (std::size_t tt = 0; tt < mm; ++tt) {
            R[tt] = std::sqrt(R[tt]);
            ph[tt] = -k * R[tt];
        }
        accel::sincos_group(ph, sn, cs, mm);
        for (std::size_t tt = 0; tt < mm; ++tt) {
            const double inv = INV_4PI / R[tt];
            G_re[tt] = cs[tt] * inv;
            G_im[tt] = sn[tt] * inv;
        }
        if (EK && eligible) ek_apply_tile(k, c.ek, R, G_re, G_im, mm);

        // Pass 3: the weights ((wi wj) ui^p) uj^P times G, summed onto the
        // previous tiles' (a product, then a sum).
        std::size_t qq = q0, rr = r0;
        for (std::size_t tt = 0; tt < mm; ++tt) {
            const __m256d gr = _mm256_set1_pd(G_re[tt]);
            const __m256d gi = _mm256_set1_pd(G_im[tt]);
            const double wij = wli[qq] * wlj[rr];
            const __m256d ujp = _mm256_loadu_pd(upj + rr * OFFEDGE_LANES);
            for (int p = 0; p < NM; ++p) {
                const __m256d w = _mm256_mul_pd(_mm256_set1_pd(wij * upi[qq * OFFEDGE_LANES + p]), ujp);
                sum_re[p] = _mm256_add_pd(sum_re[p], _mm256_mul_pd(w, gr));
                sum_im[p] = _mm256_add_pd(sum_im[p], _mm256_mul_pd(w, gi));
            }
            if (++rr == n_qp) {
                rr = 0;
                ++qq;
            }
        }
    }

    for (int p = 0; p < NM; ++p) {
        alignas(32) double lre[OFFEDGE_LANES], lim[OFFEDGE_LANES];
        _mm256_store_pd(lre, sum_re[p]);
        _mm256_store_pd(lim, sum_im[p]);
        for (int P = 0; P < NM; ++P) {
            acc_re[p * NM + P] = lre[P];
            acc_im[p * NM + P] = lim[P];
        }
    }
}

// One output entry: Z[m, n] = j omega mu zA + zPhi / (j omega eps).
template <int D, bool WEIGHTED, bool EK>
inline cd offedge_entry(const OffedgeCall& c, std::size_t m, std::size_t n) {
    constexpr int NM = D + 1;
    alignas(32) double acc_re[NM * NM];
    alignas(32) double acc_im[NM * NM];
    const auto Jc = [&](int p, int q) { return cd(acc_re[p * NM + q], acc_im[p * NM + q]); };

    double zA_re = 0.0, zA_im = 0.0, zPhi_re = 0.0, zPhi_im = 0.0;
    for (int a = 0; a < NM; ++a) {
        const long si = c.I.supp[m * NM + a];
        const double* ti = c.I.tan + 3 * si;
        const double* cm = c.I.polys + (m * NM + a) * NM;
        for (int b = 0; b < NM; ++b) {
            const long sj = c.J.supp[n * NM + b];
            const double* tj = c.J.tan + 3 * sj;
            const double* cn = c.J.polys + (n * NM + b) * NM;
            const double td = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
            const bool eligible = EK && ek_eligible(c.I.group[si], c.J.group[sj]);

            offedge_pair_moments<D, EK>(c, si, sj, eligible, acc_re, acc_im);
            const WingSums w = galerkin_wing_pair<D>(cm, cn, Jc);

            if constexpr (WEIGHTED) {
                const double* mi = c.I.mid + 3 * si;
                const double* mj = c.J.mid + 3 * sj;
                const fresnel::Specular g =
                    fresnel::specular_geometry(mi[0] - mj[0], mi[1] - mj[1], mi[2] - mj[2]);
                const double tip = ti[0] * g.px + ti[1] * g.py;
                const double tjp = tj[0] * g.px + tj[1] * g.py;
                const fresnel::Rho rho = fresnel::fresnel_rho(c.eps_t, g.cos_th);
                const cd wa = fresnel::tangent_weight(rho, td, tip * tjp);
                const cd wp = fresnel::charge_weight(rho, c.phi_c0, c.phi_c1);
                zA_re += wa.real() * w.A_re - wa.imag() * w.A_im;
                zA_im += wa.real() * w.A_im + wa.imag() * w.A_re;
                zPhi_re += wp.real() * w.Phi_re - wp.imag() * w.Phi_im;
                zPhi_im += wp.real() * w.Phi_im + wp.imag() * w.Phi_re;
            } else {
                zA_re += td * w.A_re;
                zA_im += td * w.A_im;
                zPhi_re += w.Phi_re;
                zPhi_im += w.Phi_im;
            }
        }
    }
    return galerkin_mix(c.omega_mu, c.inv_omega_eps, zA_re, zA_im, zPhi_re, zPhi_im);
}

}  // namespace bspline
