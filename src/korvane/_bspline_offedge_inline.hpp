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
// is kept. A tile runs three passes: geometry and moment weights, the kernel
// values (sines and cosines of the whole tile on the 4-wide vector functions,
// then the optional coaxial factor), and the weighted sums. Every sum runs in
// increasing sub-pair index across the tiles.
//
// Each entry recomputes the moments of all its (D+1)^2 wing pairs, even where
// neighbouring entries share a segment pair: the entries stay independent, so
// any row or column subset of a block is the same bits as in the whole block.
//
// Image blocks take the J side already mirrored and weight each wing pair's
// contracted sums by the Fresnel dyad at the pair's midpoint geometry.
#pragma once

#include "_accel_common.hpp"
#include "_bspline_ek_factor_inline.hpp"
#include "_bspline_galerkin_inline.hpp"
#include "_fresnel_inline.hpp"

#include <cstddef>

namespace bspline {

// One side of a block: its bases and its segment union.
struct OffedgeSide {
    const long* supp;     // (n, D+1): union row of each wing
    const double* polys;  // (n, D+1, D+1): power coefficients in the arc length
    const double* tan;    // (>= nSeg, 3), never normalised
    const double* pos;    // (nSeg n_qp, 3): quadrature points
    const double* len;    // (nSeg,)
    const double* mid;    // (nSeg, 3) midpoints; image blocks only
    const long* group;    // (nSeg,) coaxial labels; extended kernel only
};

// Per-call context, shared read-only by all work items.
struct OffedgeCall {
    OffedgeSide I, J;
    const double* gl_t;
    const double* gl_w;
    std::size_t n_qp;
    double a_squared, k;
    double omega_mu, inv_omega_eps;
    EkConst ek;
    cd eps_t, phi_c0, phi_c1;
};

// Moments of one segment pair into acc_re/acc_im[p (D+1) + P], p the power on si.
template <int D, bool EK>
inline void offedge_pair_moments(const OffedgeCall& c, long si, long sj, bool eligible, double* acc_re,
                                 double* acc_im) {
    constexpr int NM = D + 1;
    constexpr int NP = NM * NM;
    constexpr std::size_t TILE = BSPLINE_QR_TILE;

    alignas(32) double R[TILE];
    alignas(32) double ph[TILE];
    alignas(32) double sn[TILE];
    alignas(32) double cs[TILE];
    alignas(32) double G_re[TILE];
    alignas(32) double G_im[TILE];
    // Moment weights element-major: each accumulator still takes its terms in
    // increasing element order, and the power pairs of one element sit side by
    // side for the vector unit.
    alignas(32) double wuwu[TILE][NP];

    for (int i = 0; i < NP; ++i) acc_re[i] = acc_im[i] = 0.0;

    const std::size_t n_qp = c.n_qp;
    const std::size_t n_pairs = n_qp * n_qp;
    const double Li = c.I.len[si];
    const double Lj = c.J.len[sj];
    const double* pi = c.I.pos + static_cast<std::size_t>(si) * n_qp * 3;
    const double* pj = c.J.pos + static_cast<std::size_t>(sj) * n_qp * 3;
    const double* gl_t = c.gl_t;
    const double* gl_w = c.gl_w;
    const double a_squared = c.a_squared;
    const double k = c.k;

    std::size_t q = 0, r = 0;
    for (std::size_t base = 0; base < n_pairs; base += TILE) {
        const std::size_t mm = n_pairs - base < TILE ? n_pairs - base : TILE;

        // Pass 1: distances and the weights (wi wj ui^p) uj^P.
        for (std::size_t tt = 0; tt < mm; ++tt) {
            const double dx = pi[3 * q] - pj[3 * r];
            const double dy = pi[3 * q + 1] - pj[3 * r + 1];
            const double dz = pi[3 * q + 2] - pj[3 * r + 2];
            R[tt] = std::sqrt(dx * dx + dy * dy + dz * dz + a_squared);
            const double ui = Li * gl_t[q], wi = Li * gl_w[q];
            const double uj = Lj * gl_t[r], wj = Lj * gl_w[r];
            double uip[NM], ujp[NM];
            uip[0] = 1.0;
            ujp[0] = 1.0;
            for (int e = 1; e < NM; ++e) {
                uip[e] = uip[e - 1] * ui;
                ujp[e] = ujp[e - 1] * uj;
            }
            const double wij = wi * wj;
            for (int p = 0; p < NM; ++p) {
                const double wp = wij * uip[p];
                for (int P = 0; P < NM; ++P) wuwu[tt][p * NM + P] = wp * ujp[P];
            }
            if (++r == n_qp) {
                r = 0;
                ++q;
            }
        }

        // Pass 2: G = e^{-jkR}/(4 pi R), optionally times the coaxial factor.
        for (std::size_t tt = 0; tt < mm; ++tt) ph[tt] = -k * R[tt];
        accel::sincos_group(ph, sn, cs, mm);
        for (std::size_t tt = 0; tt < mm; ++tt) {
            const double inv = INV_4PI / R[tt];
            G_re[tt] = cs[tt] * inv;
            G_im[tt] = sn[tt] * inv;
        }
        if (EK && eligible) ek_apply_tile(k, c.ek, R, G_re, G_im, mm);

        // Pass 3: weighted sums onto the previous tiles'.
        for (std::size_t tt = 0; tt < mm; ++tt) {
            const double gr = G_re[tt], gi = G_im[tt];
            for (int i = 0; i < NP; ++i) {
                acc_re[i] += wuwu[tt][i] * gr;
                acc_im[i] += wuwu[tt][i] * gi;
            }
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
