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

#include <omp.h>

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

// One batch of the fused route: up to FG_BATCH bucket entries of one chunk row
// with distinct basis rows, in bucket order; g of entry k at g_off + k*q.
struct FgBatch {
    std::size_t ic;
    int nk;
    long mb[FG_BATCH];
    std::size_t g_off;
};

// Cuts every bucket into batches (a batch ends when it is full, the bucket
// ends, or the next entry's basis row is already in it) and contracts each
// entry's test polynomial: g[k, iq] = sum_p polys[m, a, p] W_obs[p, ic, iq].
inline void fg_batches(const FgCall& c, const std::vector<std::vector<FgWing>>& buckets,
                       std::vector<FgBatch>& batches, std::vector<double>& g) {
    const std::size_t q = c.q;
    std::size_t n_entries = 0;
    for (const auto& bk : buckets) n_entries += bk.size();
    g.assign(n_entries * q, 0.0);
    std::size_t off = 0;
    for (std::size_t ic = 0; ic < c.nc; ++ic) {
        const std::vector<FgWing>& bucket = buckets[ic];
        std::size_t pos = 0;
        while (pos < bucket.size()) {
            FgBatch bt{ic, 0, {0, 0, 0, 0}, off};
            while (bt.nk < FG_BATCH && pos < bucket.size()) {
                const FgWing w = bucket[pos];
                bool dup = false;
                for (int k = 0; k < bt.nk; ++k) dup = dup || (bt.mb[k] == w.m);
                if (dup) break;
                bt.mb[bt.nk] = w.m;
                const double* pm =
                    c.polys + (static_cast<std::size_t>(w.m) * c.A + static_cast<std::size_t>(w.a)) * c.P;
                for (std::size_t iq = 0; iq < q; ++iq) {
                    double s = 0.0;
                    for (std::size_t p = 0; p < c.P; ++p) s += pm[p] * c.Wo[(p * c.nc + ic) * q + iq];
                    g[off + static_cast<std::size_t>(bt.nk) * q + iq] = s;
                }
                ++bt.nk;
                ++pos;
            }
            off += static_cast<std::size_t>(bt.nk) * q;
            batches.push_back(bt);
        }
    }
}

// Per batch the route forms F[k, js*q + r] = sum_iq g[k, iq] proj[ic*q + iq, js*q + r]
// and adds s[k] = sum_b sum_r hcol[n, b, r] F[k, js_of(n, b)*q + r] to Q[mb[k], n].
//
// Each thread owns a static range of basis columns n and forms only the F
// columns its wings read (the source segments of its columns; neighbours
// overlap by a few segments on banded tables), so the whole route is one
// parallel region without a barrier: a barrier per batch stalls the call
// whenever one thread is descheduled, which on a shared machine costs
// milliseconds per batch. Every F value is formed with the same operations in
// the same order whichever thread forms it, and every Q entry receives its
// terms in batch order from its column's thread, so Q is the same for any
// number of threads.
inline void fg_fused(const FgCall& c, const std::vector<FgBatch>& batches, const double* g, const long* js_of,
                     const double* hcol) {
    const std::size_t q = c.q, nsq = c.nsq(), A = c.A, nb = c.nb, ns = c.ns;
    std::size_t n_terms = 0;
    for (const FgBatch& bt : batches) n_terms += static_cast<std::size_t>(bt.nk);
    const std::size_t cost = n_terms * (nb * A * q * 2 + nsq * q);
    accel::WorkLoop loop(0);
#pragma omp parallel if (accel::use_threads(cost))
    loop.run([&] {
        const std::size_t T = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t n0 = nb * t / T, n1 = nb * (t + 1) / T;
        if (n0 == n1) return;
        // Source segments this thread's wings read, each at its slot in Fb.
        std::vector<long> slot(ns, -1);
        std::vector<long> need;
        for (std::size_t n = n0; n < n1; ++n)
            for (std::size_t b = 0; b < A; ++b) {
                const long js = js_of[n * A + b];
                if (js >= 0 && slot[static_cast<std::size_t>(js)] < 0) {
                    slot[static_cast<std::size_t>(js)] = static_cast<long>(need.size());
                    need.push_back(js);
                }
            }
        std::vector<cd> Fb(static_cast<std::size_t>(FG_BATCH) * need.size() * q);
        const std::size_t fstride = need.size() * q;

        for (const FgBatch& bt : batches) {
            const int nk = bt.nk;
            const double* gb = g + bt.g_off;
            const cd* prow = c.proj + bt.ic * q * nsq;
            for (std::size_t sl = 0; sl < need.size(); ++sl) {
                const std::size_t c0 = static_cast<std::size_t>(need[sl]) * q;
                double re[FG_BATCH][FG_MAX_Q], im[FG_BATCH][FG_MAX_Q];
                for (int k = 0; k < nk; ++k)
                    for (std::size_t r = 0; r < q; ++r) re[k][r] = im[k][r] = 0.0;
                for (std::size_t iq = 0; iq < q; ++iq) {
                    const double* pr = reinterpret_cast<const double*>(prow + iq * nsq + c0);
                    for (int k = 0; k < nk; ++k) {
                        const double gk = gb[static_cast<std::size_t>(k) * q + iq];
                        for (std::size_t r = 0; r < q; ++r) {
                            re[k][r] += gk * pr[2 * r];
                            im[k][r] += gk * pr[2 * r + 1];
                        }
                    }
                }
                for (int k = 0; k < nk; ++k)
                    for (std::size_t r = 0; r < q; ++r)
                        Fb[static_cast<std::size_t>(k) * fstride + sl * q + r] = cd(re[k][r], im[k][r]);
            }
            for (std::size_t n = n0; n < n1; ++n) {
                cd s[FG_BATCH];
                for (int k = 0; k < nk; ++k) s[k] = cd(0.0, 0.0);
                for (std::size_t b = 0; b < A; ++b) {
                    const long js = js_of[n * A + b];
                    if (js < 0) continue;
                    const double* h = hcol + (n * A + b) * q;
                    const std::size_t sl = static_cast<std::size_t>(slot[static_cast<std::size_t>(js)]);
                    for (int k = 0; k < nk; ++k) {
                        const double* f =
                            reinterpret_cast<const double*>(Fb.data() + static_cast<std::size_t>(k) * fstride + sl * q);
                        double tr = 0.0, ti = 0.0;
                        for (std::size_t r = 0; r < q; ++r) {
                            tr += h[r] * f[2 * r];
                            ti += h[r] * f[2 * r + 1];
                        }
                        s[k] += cd(tr, ti);
                    }
                }
                for (int k = 0; k < nk; ++k) c.Q[static_cast<std::size_t>(bt.mb[k]) * nb + n] += s[k];
            }
        }
    });
    loop.finish();
}

// T holds (P, nc, nsq) zeros, Jc (P, P, nc, ns) complex values.
inline void fg_literal(const FgCall& c, const std::vector<std::vector<FgWing>>& buckets, const long* js_of, cd* T,
                       cd* Jc) {
    const std::size_t P = c.P, nc = c.nc, ns = c.ns, q = c.q, nsq = c.nsq(), A = c.A, nb = c.nb;

    // T[p, ic, col] = sum_iq W_obs[p, ic, iq] proj[ic*q + iq, col].
    const std::size_t costT = P * nc * q * nsq * 4;
#pragma omp parallel for collapse(2) schedule(static) if (accel::use_threads(costT))
    for (std::ptrdiff_t p = 0; p < static_cast<std::ptrdiff_t>(P); ++p)
        for (std::ptrdiff_t ic = 0; ic < static_cast<std::ptrdiff_t>(nc); ++ic) {
            cd* t = T + (static_cast<std::size_t>(p) * nc + static_cast<std::size_t>(ic)) * nsq;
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
                const cd* t = T + (static_cast<std::size_t>(p) * nc + ic) * nsq;
                cd* jc = Jc + ((static_cast<std::size_t>(p) * P + static_cast<std::size_t>(Pp)) * nc + ic) * ns;
                for (std::size_t j = 0; j < ns; ++j) {
                    const double* w = c.Ws + (static_cast<std::size_t>(Pp) * ns + j) * q;
                    cd s(0.0, 0.0);
                    for (std::size_t r = 0; r < q; ++r) s += t[j * q + r] * w[r];
                    jc[j] = s;
                }
            }

    // Q[m, n] += sum_b sum_p sum_P' polys[n, b, P'] polys[m, a, p] Jc[p, P', ic, js] for
    // every bucket entry in order; the columns n are split over the threads in
    // one region, each entry of Q taking its terms in bucket order.
    std::size_t n_entries = 0;
    for (const auto& bk : buckets) n_entries += bk.size();
    const std::size_t costQ = n_entries * nb * A * P * P * 4;
#pragma omp parallel for schedule(static) if (accel::use_threads(costQ))
    for (std::ptrdiff_t nn = 0; nn < static_cast<std::ptrdiff_t>(nb); ++nn) {
        const std::size_t n = static_cast<std::size_t>(nn);
        for (std::size_t ic = 0; ic < nc; ++ic)
            for (const FgWing& w : buckets[ic]) {
                const double* pm = c.polys + (static_cast<std::size_t>(w.m) * A + static_cast<std::size_t>(w.a)) * P;
                cd s(0.0, 0.0);
                for (std::size_t b = 0; b < A; ++b) {
                    const long js = js_of[n * A + b];
                    if (js < 0) continue;
                    const double* pn = c.polys + (n * A + b) * P;
                    for (std::size_t p = 0; p < P; ++p)
                        for (std::size_t Pp = 0; Pp < P; ++Pp)
                            s += (pn[Pp] * pm[p]) * Jc[((p * P + Pp) * nc + ic) * ns + static_cast<std::size_t>(js)];
                }
                c.Q[static_cast<std::size_t>(w.m) * nb + n] += s;
            }
    }
}

}  // namespace kv568
