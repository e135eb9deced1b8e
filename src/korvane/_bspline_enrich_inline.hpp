// Singular enrichment bases at junctions: phi_e = x log x - P(x) on one
// segment, x in [0, 1] measured from its singular end, P the projection that
// makes phi_e L2-orthogonal to the local polynomials. The kernel is integrated
// here with the caller's Gauss rule on [0, 1]; no moment tensor is involved.
//
//   G(x, x') = exp(-jkR) / (4 pi R),  R = sqrt(|x - x'|^2 + a^2)
//   Z = j omega mu (t_m . t_n) IA + IPhi / (j omega eps)
//   IA   = sum_q sum_r (w f)_r (w g)_q G,   IPhi = the same with f', g'
#pragma once

#include "_accel_common.hpp"
#include "_model_origin_inline.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace bspline_enrich {

// Floor of the logarithm's argument: the node at the singular end stays finite.
constexpr double EPS_TINY = 1e-300;

// The per-segment tables the blocks read. The kernel reads node points only
// through their differences, so they are measured from the call's origin.
struct SegTables {
    const double* seg_l;  // (N, 3)
    const double* seg_r;  // (N, 3)
    const double* h;      // (N,)
    const double* tan;    // (N, 3)
    geom::ModelOrigin origin;
};

struct Rule {
    const double* t;  // nodes on [0, 1]
    const double* w;
    std::size_t n;
};

// The point of Gauss node t on segment s, (1 - t) l + t r per coordinate.
inline void node_point(const SegTables& g, long s, double t, double* x) {
    const double* l = g.seg_l + 3 * static_cast<std::size_t>(s);
    const double* r = g.seg_r + 3 * static_cast<std::size_t>(s);
    for (int c = 0; c < 3; ++c) x[c] = g.origin.point(l[c], r[c], t, c);
}

inline double tdot(const SegTables& g, long i, long j) {
    const double* a = g.tan + 3 * static_cast<std::size_t>(i);
    const double* b = g.tan + 3 * static_cast<std::size_t>(j);
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// P(x) and P'(x) by Horner, c[0..d] with power 0 first.
inline void horner(const double* c, int d, double x, double& P, double& dP) {
    P = c[d];
    dP = c[d] * static_cast<double>(d);
    for (int p = d - 1; p >= 0; --p) {
        P = P * x + c[p];
        if (p >= 1) dP = dP * x + static_cast<double>(p) * c[p];
    }
}

// The enrichment functions at every node, tabulated once per call; index
// i = e n_qp + q. wv = w phi and wd = w phi' are the weighted value and
// derivative that the node-pair sums multiply.
struct EnrichNodes {
    std::vector<double> pos;  // 3 per node
    std::vector<double> wv, wd;
    std::vector<long> seg;    // per enrichment

    void tabulate(const SegTables& g, const long* spec_seg, const long* spec_origin, std::size_t n_enrich,
                  const Rule& rule, const double* proj, int d) {
        const std::size_t nq = rule.n;
        pos.resize(3 * n_enrich * nq);
        wv.resize(n_enrich * nq);
        wd.resize(n_enrich * nq);
        seg.resize(n_enrich);
        for (std::size_t e = 0; e < n_enrich; ++e) {
            const long s = spec_seg[e];
            // The origin is a 32-bit flag.
            const bool from_r = static_cast<std::int32_t>(spec_origin[e]) != 0;
            const double h = g.h[s];
            const double sign = from_r ? -1.0 : 1.0;
            seg[e] = s;
            for (std::size_t q = 0; q < nq; ++q) {
                const std::size_t i = e * nq + q;
                const double t = rule.t[q];
                const double x = from_r ? 1.0 - t : t;
                const double x_safe = x > EPS_TINY ? x : EPS_TINY;  // NaN -> EPS_TINY
                const double log_x = std::log(x_safe);
                double P, dP;
                horner(proj, d, x, P, dP);
                const double val = x * log_x - P;
                const double dval = ((log_x + 1.0) - dP) * sign / h;
                const double w = h * rule.w[q];
                wv[i] = w * val;
                wd[i] = w * dval;
                node_point(g, s, t, &pos[3 * i]);
            }
        }
    }
};

// G between one point x and n nodes, four at a time on the vector sine and
// cosine (the last n mod 4 on the scalar one). phase, inv_r: scratch of n.
inline void kernel_row(const double* x, const double* nodes, std::size_t n, double k, double a2,
                       double* phase, double* inv_r, double* g_re, double* g_im) {
    for (std::size_t r = 0; r < n; ++r) {
        const double dx = x[0] - nodes[3 * r];
        const double dy = x[1] - nodes[3 * r + 1];
        const double dz = x[2] - nodes[3 * r + 2];
        const double R = std::sqrt((dz * dz + (dx * dx + dy * dy)) + a2);
        phase[r] = R * (-k);
        inv_r[r] = INV_4PI / R;
    }
    accel::sincos_group(phase, g_im, g_re, n);
    for (std::size_t r = 0; r < n; ++r) {
        g_re[r] *= inv_r[r];
        g_im[r] *= inv_r[r];
    }
}

// Scratch of one kernel row, reused across rows.
struct RowScratch {
    std::vector<double> phase, inv_r, g_re, g_im;
    void resize(std::size_t n) {
        phase.resize(n);
        inv_r.resize(n);
        g_re.resize(n);
        g_im.resize(n);
    }
};

struct NodeSums {
    double A_re = 0.0, A_im = 0.0, Phi_re = 0.0, Phi_im = 0.0;
    // (fA, fPhi): real node-pair factors of the A and charge sums.
    void add(double fA, double fPhi, double gr, double gi) {
        A_re += fA * gr;
        A_im += fA * gi;
        Phi_re += fPhi * gr;
        Phi_im += fPhi * gi;
    }
};

// Z = j omega mu td IA + IPhi/(j omega eps), the tangent dot folded into IA first.
inline cd mix(double omega_mu, double inv_omega_eps, double td, const NodeSums& s) {
    const double a_re = td * s.A_re, a_im = td * s.A_im;
    return cd(-omega_mu * a_im + inv_omega_eps * s.Phi_im, omega_mu * a_re - inv_omega_eps * s.Phi_re);
}

// One enrichment pair (e test, f source): sums over nodes q of e (outer) and r of f.
inline NodeSums ee_sums(const EnrichNodes& en, std::size_t e, std::size_t f, std::size_t nq, double k,
                        double a2, RowScratch& sc) {
    NodeSums s;
    const double* pos_f = en.pos.data() + 3 * f * nq;  // no element to name when nq is 0
    for (std::size_t q = 0; q < nq; ++q) {
        const std::size_t iq = e * nq + q;
        kernel_row(&en.pos[3 * iq], pos_f, nq, k, a2, sc.phase.data(), sc.inv_r.data(), sc.g_re.data(),
                   sc.g_im.data());
        for (std::size_t r = 0; r < nq; ++r) {
            const std::size_t ir = f * nq + r;
            s.add(en.wv[ir] * en.wv[iq], en.wd[ir] * en.wd[iq], sc.g_re[r], sc.g_im[r]);
        }
    }
    return s;
}

// One polynomial wing tabulated at the nodes: points and the weighted value and
// derivative of its polynomial in the arc length from seg_l.
struct WingNodes {
    std::vector<double> pos, wv, wd;
    void resize(std::size_t nq) {
        pos.resize(3 * nq);
        wv.resize(nq);
        wd.resize(nq);
    }
    void tabulate(const SegTables& g, long s, const double* coef, int d, const Rule& rule) {
        const double h = g.h[s];
        for (std::size_t q = 0; q < rule.n; ++q) {
            const double t = rule.t[q];
            double P, dP;
            horner(coef, d, t * h, P, dP);
            const double w = h * rule.w[q];
            wv[q] = w * P;
            wd[q] = w * dP;
            node_point(g, s, t, &pos[3 * q]);
        }
    }
};

// Kernel matrix between n nodes xs and n nodes ys, row q = G(xs_q, ys_r) over r.
struct PairKernel {
    std::vector<double> re, im;
    RowScratch row;
    void resize(std::size_t n) {
        re.resize(n * n);
        im.resize(n * n);
        row.resize(n);
    }
    void fill(const double* xs, const double* ys, std::size_t n, double k, double a2) {
        for (std::size_t q = 0; q < n; ++q)
            kernel_row(xs + 3 * q, ys, n, k, a2, row.phase.data(), row.inv_r.data(), &re[q * n], &im[q * n]);
    }
};

// Both couplings of one polynomial wing with enrichment e from one kernel
// matrix: pe (polynomial node q tests enrichment node r) and ep (enrichment
// node q tests polynomial node r). R depends on the squared differences only,
// so G(e_q, m_r) is the value G(m_r, e_q) already in the matrix.
inline void pe_ep_sums(const WingNodes& wn, const EnrichNodes& en, std::size_t e, std::size_t nq, double k,
                       double a2, PairKernel& G, NodeSums& pe, NodeSums& ep) {
    G.fill(wn.pos.data(), en.pos.data() + 3 * e * nq, nq, k, a2);
    for (std::size_t q = 0; q < nq; ++q) {
        for (std::size_t r = 0; r < nq; ++r) {
            const std::size_t ir = e * nq + r;
            pe.add(en.wv[ir] * wn.wv[q], en.wd[ir] * wn.wd[q], G.re[q * nq + r], G.im[q * nq + r]);
        }
    }
    for (std::size_t q = 0; q < nq; ++q) {
        const std::size_t iq = e * nq + q;
        for (std::size_t r = 0; r < nq; ++r)
            ep.add(wn.wv[r] * en.wv[iq], wn.wd[r] * en.wd[iq], G.re[r * nq + q], G.im[r * nq + q]);
    }
}

}  // namespace bspline_enrich
