// Galerkin reduction of one observer chunk of a projected field table into a
// B-spline matrix Q, in place. Two routes to the same sums:
//   fused   - each basis row's test polynomial is contracted into a q-vector g
//             and each basis column's wing into a q-vector hcol, so the
//             (P, P, n_chunk, n_src) moment tensor is never formed;
//   literal - forms that tensor (Jc) first, a transcription of the formula,
//             kept as an independent check of the fused route.
// Both thread the source axis (columns of proj, basis columns n of Q) and never
// split a basis row: every Q entry is written by one thread in a fixed order,
// so the result does not depend on the thread count.
#pragma once

#include "_accel_common.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv568 {

constexpr int FG_BATCH = 4;     // basis rows contracted together (accumulators per thread)
constexpr int FG_MAX_Q = 64;    // largest accepted q

struct FgWing {
    long m;  // basis row
    long a;  // its wing on this chunk row
};

// Sizes and read-only tables of one call.
struct FgCall {
    const cd* proj;      // (nc*q, ns*q)
    const double* Wo;    // (P, nc, q)
    const double* Ws;    // (P, ns, q)
    const long* supp;    // (nb, A)
    const double* polys; // (nb, A, P)
    const long* pos_o;   // (n_seg)
    const long* pos_s;   // (n_seg)
    long i0;
    cd* Q;               // (nb, nb)
    std::size_t P, nc, ns, q, nb, A;
    std::size_t nsq() const { return ns * q; }
};

// Chunk row of model row `row`, or -1 when the row is not in this chunk. The
// difference is taken in unsigned arithmetic: row >= i0 makes it exact.
inline std::ptrdiff_t fg_chunk_row(long row, long i0, std::size_t nc) {
    if (row < i0) return -1;
    const std::uint64_t d = static_cast<std::uint64_t>(row) - static_cast<std::uint64_t>(i0);
    return d < nc ? static_cast<std::ptrdiff_t>(d) : -1;
}

// One list per chunk row of the (m, a) wings on it, a outer and m inner.
inline std::vector<std::vector<FgWing>> fg_buckets(const FgCall& c) {
    std::vector<std::vector<FgWing>> buckets(c.nc);
    for (std::size_t a = 0; a < c.A; ++a)
        for (std::size_t m = 0; m < c.nb; ++m) {
            const long seg = c.supp[m * c.A + a];
            const std::ptrdiff_t ic = fg_chunk_row(c.pos_o[seg], c.i0, c.nc);
            if (ic >= 0) buckets[static_cast<std::size_t>(ic)].push_back({long(m), long(a)});
        }
    return buckets;
}

// js_of[e] and hcol[e*q + r] = sum_P' polys[e, P'] W_src[P', js, r] for every
// basis wing e = n*A + b (zero where the wing's segment is no source column).
inline void fg_wing_setup(const FgCall& c, long* js_of, double* hcol) {
    const std::size_t ne = c.nb * c.A;
    const std::size_t cost = ne * c.q * c.P * 2 + ne * 4;
#pragma omp parallel for schedule(static) if (accel::use_threads(cost))
    for (std::ptrdiff_t ee = 0; ee < static_cast<std::ptrdiff_t>(ne); ++ee) {
        const std::size_t e = static_cast<std::size_t>(ee);
        const long js = c.pos_s[c.supp[e]];
        js_of[e] = js;
        if (js < 0) continue;
        const double* pe = c.polys + e * c.P;
        double* h = hcol + e * c.q;
        for (std::size_t r = 0; r < c.q; ++r) {
            double s = 0.0;
            for (std::size_t Pp = 0; Pp < c.P; ++Pp)
                s += pe[Pp] * c.Ws[(Pp * c.ns + static_cast<std::size_t>(js)) * c.q + r];
            h[r] = s;
        }
    }
}

// Source columns of proj taken per thread in blocks of this many, so that a
// thread streams whole cache lines of each proj row.
constexpr std::size_t FG_COL_BLOCK = 64;

inline void fg_fused(const FgCall& c, const std::vector<std::vector<FgWing>>& buckets, const long* js_of,
                     const double* hcol) {
    const std::size_t q = c.q, nsq = c.nsq(), A = c.A, nb = c.nb;
    std::vector<double> g(FG_BATCH * q, 0.0);
    std::vector<cd> F(FG_BATCH * nsq, cd(0.0, 0.0));
    long mb[FG_BATCH];
    const std::size_t n_blocks = (nsq + FG_COL_BLOCK - 1) / FG_COL_BLOCK;

    for (std::size_t ic = 0; ic < c.nc; ++ic) {
        const std::vector<FgWing>& bucket = buckets[ic];
        const cd* prow = c.proj + ic * q * nsq;
        std::size_t pos = 0;
        while (pos < bucket.size()) {
            // A batch never holds one basis row twice, so stage two writes
            // every Q entry of the batch from one thread, once.
            int nk = 0;
            while (nk < FG_BATCH && pos < bucket.size()) {
                const FgWing w = bucket[pos];
                bool dup = false;
                for (int k = 0; k < nk; ++k) dup = dup || (mb[k] == w.m);
                if (dup) break;
                mb[nk] = w.m;
                const double* pm = c.polys + (static_cast<std::size_t>(w.m) * A + static_cast<std::size_t>(w.a)) * c.P;
                for (std::size_t iq = 0; iq < q; ++iq) {
                    double s = 0.0;
                    for (std::size_t p = 0; p < c.P; ++p) s += pm[p] * c.Wo[(p * c.nc + ic) * q + iq];
                    g[nk * q + iq] = s;
                }
                ++nk;
                ++pos;
            }

            // Stage one: F[k, col] = sum_iq g[k, iq] proj[ic*q + iq, col].
            const std::size_t cost1 = static_cast<std::size_t>(nk) * q * nsq * 4;
#pragma omp parallel for schedule(static) if (accel::use_threads(cost1))
            for (std::ptrdiff_t bb = 0; bb < static_cast<std::ptrdiff_t>(n_blocks); ++bb) {
                const std::size_t c0 = static_cast<std::size_t>(bb) * FG_COL_BLOCK;
                const std::size_t c1 = std::min(nsq, c0 + FG_COL_BLOCK);
                double re[FG_BATCH][FG_COL_BLOCK], im[FG_BATCH][FG_COL_BLOCK];
                for (int k = 0; k < nk; ++k)
                    for (std::size_t j = 0; j < c1 - c0; ++j) re[k][j] = im[k][j] = 0.0;
                for (std::size_t iq = 0; iq < q; ++iq) {
                    const double* pr = reinterpret_cast<const double*>(prow + iq * nsq + c0);
                    for (int k = 0; k < nk; ++k) {
                        const double gk = g[k * q + iq];
                        for (std::size_t j = 0; j < c1 - c0; ++j) {
                            re[k][j] += gk * pr[2 * j];
                            im[k][j] += gk * pr[2 * j + 1];
                        }
                    }
                }
                for (int k = 0; k < nk; ++k)
                    for (std::size_t j = 0; j < c1 - c0; ++j) F[k * nsq + c0 + j] = cd(re[k][j], im[k][j]);
            }

            // Stage two: Q[mb[k], n] += sum_b sum_r hcol[n, b, r] F[k, js*q + r].
            const std::size_t cost2 = static_cast<std::size_t>(nk) * nb * A * q * 4;
#pragma omp parallel for schedule(static) if (accel::use_threads(cost2))
            for (std::ptrdiff_t nn = 0; nn < static_cast<std::ptrdiff_t>(nb); ++nn) {
                const std::size_t n = static_cast<std::size_t>(nn);
                cd s[FG_BATCH];
                for (int k = 0; k < nk; ++k) s[k] = cd(0.0, 0.0);
                for (std::size_t b = 0; b < A; ++b) {
                    const long js = js_of[n * A + b];
                    if (js < 0) continue;
                    const double* h = hcol + (n * A + b) * q;
                    for (int k = 0; k < nk; ++k) {
                        const double* f = reinterpret_cast<const double*>(F.data() + k * nsq +
                                                                          static_cast<std::size_t>(js) * q);
                        double tr = 0.0, ti = 0.0;
                        for (std::size_t r = 0; r < q; ++r) {
                            tr += h[r] * f[2 * r];
                            ti += h[r] * f[2 * r + 1];
                        }
                        s[k] += cd(tr, ti);
                    }
                }
                for (int k = 0; k < nk; ++k) c.Q[static_cast<std::size_t>(mb[k]) * nb + n] += s[k];
            }
        }
    }
}

inline void fg_literal(const FgCall& c, const std::vector<std::vector<FgWing>>& buckets, const long* js_of) {
    const std::size_t P = c.P, nc = c.nc, ns = c.ns, q = c.q, nsq = c.nsq(), A = c.A, nb = c.nb;
    std::vector<cd> T(accel::checked_size({P, nc, nsq}, "assemble_field_galerkin T"), cd(0.0, 0.0));
    std::vector<cd> Jc(accel::checked_size({P, P, nc, ns}, "assemble_field_galerkin Jc"), cd(0.0, 0.0));

    // T[p, ic, col] = sum_iq W_obs[p, ic, iq] proj[ic*q + iq, col].
    const std::size_t costT = P * nc * q * nsq * 4;
#pragma omp parallel for collapse(2) schedule(static) if (accel::use_threads(costT))
    for (std::ptrdiff_t p = 0; p < static_cast<std::ptrdiff_t>(P); ++p)
        for (std::ptrdiff_t ic = 0; ic < static_cast<std::ptrdiff_t>(nc); ++ic) {
            cd* t = T.data() + (static_cast<std::size_t>(p) * nc + static_cast<std::size_t>(ic)) * nsq;
            for (std::size_t iq = 0; iq < q; ++iq) {
                const double w = c.Wo[(static_cast<std::size_t>(p) * nc + static_cast<std::size_t>(ic)) * q + iq];
                const cd* pr = c.proj + (static_cast<std::size_t>(ic) * q + iq) * nsq;
                for (std::size_t col = 0; col < nsq; ++col) t[col] += w * pr[col];
            }
        }

    // Jc[p, P', ic, j] = sum_r T[p, ic, j*q + r] W_src[P', j, r].
    const std::size_t costJ = P * P * nc * nsq * 4;
#pragma omp parallel for collapse(2) schedule(static) if (accel::use_threads(costJ))
    for (std::ptrdiff_t p = 0; p < static_cast<std::ptrdiff_t>(P); ++p)
        for (std::ptrdiff_t Pp = 0; Pp < static_cast<std::ptrdiff_t>(P); ++Pp)
            for (std::size_t ic = 0; ic < nc; ++ic) {
                const cd* t = T.data() + (static_cast<std::size_t>(p) * nc + ic) * nsq;
                cd* jc = Jc.data() + ((static_cast<std::size_t>(p) * P + static_cast<std::size_t>(Pp)) * nc + ic) * ns;
                for (std::size_t j = 0; j < ns; ++j) {
                    const double* w = c.Ws + (static_cast<std::size_t>(Pp) * ns + j) * q;
                    cd s(0.0, 0.0);
                    for (std::size_t r = 0; r < q; ++r) s += t[j * q + r] * w[r];
                    jc[j] = s;
                }
            }

    const std::size_t costQ = nb * A * P * P * 8;
    for (std::size_t ic = 0; ic < nc; ++ic)
        for (const FgWing& w : buckets[ic]) {
            const double* pm = c.polys + (static_cast<std::size_t>(w.m) * A + static_cast<std::size_t>(w.a)) * P;
            cd* qrow = c.Q + static_cast<std::size_t>(w.m) * nb;
#pragma omp parallel for schedule(static) if (accel::use_threads(costQ))
            for (std::ptrdiff_t nn = 0; nn < static_cast<std::ptrdiff_t>(nb); ++nn) {
                const std::size_t n = static_cast<std::size_t>(nn);
                cd s(0.0, 0.0);
                for (std::size_t b = 0; b < A; ++b) {
                    const long js = js_of[n * A + b];
                    if (js < 0) continue;
                    const double* pn = c.polys + (n * A + b) * P;
                    for (std::size_t p = 0; p < P; ++p)
                        for (std::size_t Pp = 0; Pp < P; ++Pp)
                            s += (pn[Pp] * pm[p]) *
                                 Jc[((p * P + Pp) * nc + ic) * ns + static_cast<std::size_t>(js)];
                }
                qrow[n] += s;
            }
        }
}

}  // namespace kv568
