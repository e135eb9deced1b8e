// Adaptive lambda-contour engine of the half-space Sommerfeld integrals:
// integral over lambda from 0 to infinity of NC complex integrands F(lambda).
//
// Interface (stable; everything in namespace kv_contour):
//
//   struct F { void operator()(const cd& lam, cd* out) const; };   // writes out[0..NC)
//
//   ContourHealth run_contour<NC>(const F& f, double k_p, const cd& k_m,
//                                 double rho, double h, double rtol, int depth,
//                                 double detour, const double* gx,
//                                 const double* gw, int ng, int max_panels,
//                                 cd* out);
//     out[0..NC) = the integral. k_p, k_m set the head's end a and its
//     breakpoints whatever wavenumber F is built on; rho sets the detour height
//     and the tail's J0-zero lattice; h is the tail's decay length (F falls off
//     like e^{-lambda h}); depth is the head's bisection depth (the tail's is
//     fixed at KV_TAIL_DEPTH); max_panels the tail's panel budget; (gx, gw, ng)
//     a Gauss rule on [-1, 1] used unchanged for every panel.
//   ContourHealth {head_panels, tail_panels, converged, accel}: the only report
//     of trouble. converged: the tail ended on two quiet panels in a row and
//     every value is finite;
//     accel: the budget ran out after more than 7 panels and the last partial
//     sums (at most KV_TAIL_KEEP) went through Wynn's epsilon algorithm.
//
// No state, no heap, no exceptions, no locks: callable from many OpenMP threads
// at once, each with its own integrand and output. The integrand is held by
// const reference and never copied.
//
// Path: a head from 0 to a = 1.1 max(|k_p|, |k_m|) on the sine-shaped detour
// lambda = t + j H sin(pi t / a) into the upper half-plane, cut at fixed
// sevenths of a and around the two branch-point marks; then a real-axis tail
// whose panels end at the next zero of J0(lambda rho) (large-argument form) or
// after 1.5/h, each bisected adaptively.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

#include "_kv_bessel_inline.hpp"

namespace kv_contour {

struct ContourHealth {
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
};

// Partial sums kept for the acceleration (the ring's capacity).
constexpr int KV_TAIL_KEEP = 41;
// Bisection depth of every tail panel.
constexpr int KV_TAIL_DEPTH = 6;
// Deepest bisection ever run: a [0, a] interval halved 60 times is far below
// one unit in the last place, so a deeper request (or a tolerance that never
// accepts) cannot change the result, only exhaust a worker's stack.
constexpr int KV_MAX_DEPTH = 60;
// Breakpoint slots of the head: the fixed eight plus five per mark.
constexpr int KV_MAXE = 28;
// A difference in the epsilon table at or below this fraction of its operands
// is rounding: the entries built from it carry no information.
constexpr double KV_WYNN_ROUND = 4.0 * DBL_EPSILON;

inline bool kv_finite(const cd& v) noexcept {
    return std::fabs(v.real()) <= DBL_MAX && std::fabs(v.imag()) <= DBL_MAX;
}

// max(|Re v|, |Im v|), NaN when either part is: a NaN difference in the epsilon
// table is neither vanishing nor rounding.
inline double kv_wynn_mag(const cd& v) noexcept {
    const double r = std::fabs(v.real()), i = std::fabs(v.imag());
    return (r > i || r != r) ? r : i;
}

// One Gauss panel of the path wrapper g over [z0, z1] of its real parameter.
template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx, const double* gw, int ng,
                          cd* out) noexcept {
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    if (ng <= 0) return;
    const double mid = 0.5 * (z0 + z1);
    const double half = 0.5 * (z1 - z0);
    cd fv[NC];
    for (int i = 0; i < ng; ++i) {
        g(mid + half * gx[i], fv);
        const double w = half * gw[i];
        for (int c = 0; c < NC; ++c) out[c] += w * fv[c];
    }
}

// Recursive bisection of [z0, z1]: a panel is accepted when its two halves
// change no component by more than rtol times the largest of the halves' own
// magnitude, ref and 1e-300, or when depth is used up; it then returns the
// two-half sum. `whole` is the caller's panel sum over [z0, z1] or null.
template <int NC, class G>
inline void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth, const double* gx,
                             const double* gw, int ng, const cd* whole, double ref, cd* out) noexcept {
    if (depth > KV_MAX_DEPTH) depth = KV_MAX_DEPTH;
    cd own[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, own);
        whole = own;
    }
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        const cd better = left[c] + right[c];
        const double e = std::abs(better - whole[c]);
        const double b = std::abs(better);
        if (e > err) err = e;
        if (b > bmax) bmax = b;
    }
    const double scale = std::fmax(std::fmax(1e-300, bmax), ref);
    if (depth <= 0 || err <= rtol * scale) {
        for (int c = 0; c < NC; ++c) out[c] = left[c] + right[c];
        return;
    }
    cd lres[NC], rres[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, lres);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rres);
    for (int c = 0; c < NC; ++c) out[c] = lres[c] + rres[c];
}

// The head path over t in [0, a]: lambda = t + j H sin(pi t/a), values
// returned times dlambda/dt.
template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;
    HeadWrap(const F& f_, double a_, double H_) : f(f_), a(a_), H(H_) {}
    void operator()(double t, cd* out) const {
        double s, c;
        ::sincos((t * KV_PI) / a, &s, &c);
        const cd lam(t, H * s);
        const cd dlam(1.0, ((KV_PI / a) * H) * c);
        f(lam, out);
        for (int i = 0; i < NC; ++i) out[i] *= dlam;
    }
};

// The tail path: lambda = z on the real axis.
template <int NC, class F>
struct TailWrap {
    const F& f;
    explicit TailWrap(const F& f_) : f(f_) {}
    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }
};

// Integrates the head over [0, a] interval by interval; returns the number of
// intervals. The detour height shrinks as 1/rho within [1e-6 a, 0.35 a].
template <int NC, class F>
inline int head_contour(const F& f, double a, double rho, const double* marks, int nmarks, double rtol, int depth,
                        double detour, const double* gx, const double* gw, int ng, cd* out) noexcept {
    double H = std::min(0.35 * a, detour / std::max(rho, 1e-12));
    H = std::max(H, 1e-6 * a);
    const HeadWrap<NC, F> g(f, a, H);

    static constexpr double ws[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    double e[KV_MAXE];
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = (a * i) / 7.0;
    for (int k = 0; k < nmarks; ++k) {
        for (double w : ws) {
            const double v = marks[k] * w;
            if (v > 0.0 && v < a && ne < KV_MAXE) e[ne++] = v;
        }
    }
    // Insertion sort: a handful of values, and no ordering assumption that a
    // NaN end point could break.
    for (int i = 1; i < ne; ++i) {
        const double v = e[i];
        int j = i;
        while (j > 0 && v < e[j - 1]) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = v;
    }
    int nd = ne > 0 ? 1 : 0;
    for (int i = 1; i < ne; ++i)
        if (!(e[i] == e[nd - 1])) e[nd++] = e[i];
    ne = nd;

    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    cd part[NC];
    for (int i = 1; i < ne; ++i) {
        adaptive_segment<NC>(g, e[i - 1], e[i], rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        for (int c = 0; c < NC; ++c) out[c] += part[c];
    }
    return ne - 1;
}

// Wynn's epsilon algorithm on n partial sums s (oldest first, NC values each),
// componentwise; best receives the newest entry of the highest even column that
// is finite in every live component (the newest sum when there is none). A
// component's table stops at the first column where a difference vanishes or
// falls to rounding relative to its operands: the entries built from such a
// difference are of the order of 1/eps or 1e300 and carry nothing, so the
// component keeps its last estimate.
template <int NC>
inline void wynn_epsilon(const cd* s, int n, cd* best) noexcept {
    if (n <= 0) return;
    for (int c = 0; c < NC; ++c) best[c] = s[(n - 1) * NC + c];
    cd prev[KV_TAIL_KEEP * NC], cur[KV_TAIL_KEEP * NC], nxt[KV_TAIL_KEEP * NC];
    for (int i = 0; i < KV_TAIL_KEEP * NC; ++i) prev[i] = nxt[i] = 0.0;
    for (int i = 0; i < n * NC; ++i) cur[i] = s[i];
    bool live[NC];
    for (int c = 0; c < NC; ++c) live[c] = true;
    int m = n;
    for (int k = 1; m > 1; ++k) {
        for (int c = 0; c < NC; ++c) {
            if (!live[c]) continue;
            for (int i = 0; i + 1 < m; ++i) {
                const cd lo = cur[i * NC + c], hi = cur[(i + 1) * NC + c];
                cd d = hi - lo;
                // Largest-part sizes: cheap, and free of the overflow that
                // squared moduli of 1e300-sized odd-column entries would hit.
                const double md = kv_wynn_mag(d);
                if (md == 0.0 || md <= KV_WYNN_ROUND * std::fmax(kv_wynn_mag(lo), kv_wynn_mag(hi))) {
                    live[c] = false;
                    break;
                }
                if (md < 1e-300 && std::abs(d) < 1e-300) d = cd(1e-300, 0.0);
                nxt[i * NC + c] = prev[(i + 1) * NC + c] + cd(1.0, 0.0) / d;
            }
        }
        const int mm = m - 1;
        for (int i = 0; i < mm * NC; ++i) {
            prev[i] = cur[i];
            cur[i] = nxt[i];
        }
        if ((k & 1) == 0) {
            bool ok = true, any = false;
            for (int c = 0; c < NC; ++c)
                if (live[c]) {
                    any = true;
                    ok = ok && kv_finite(cur[(mm - 1) * NC + c]);
                }
            if (ok && any)
                for (int c = 0; c < NC; ++c)
                    if (live[c]) best[c] = cur[(mm - 1) * NC + c];
        }
        m = mm;
        bool any_live = false;
        for (int c = 0; c < NC; ++c) any_live = any_live || live[c];
        if (!any_live) break;
    }
}

// The real-axis tail from a to infinity: panels to the next J0(lambda rho)
// zero or 1.5/h long, each bisected at depth KV_TAIL_DEPTH against the head's
// magnitude; stops after two quiet panels in a row or when max_panels is used
// up, in which case more than 7 partial sums go through the acceleration.
template <int NC, class F>
inline void tail_below(const F& f, double a, double rho, double h, const cd* ref, double rtol, const double* gx,
                       const double* gw, int ng, int max_panels, cd* out, int* parts_out, bool* converged_out,
                       bool* accel_out) noexcept {
    const double INF = HUGE_VAL;
    double dl_decay;
    if (h > 0.0 && 1.5 / h <= DBL_MAX) {
        dl_decay = 1.5 / h;
    } else {
        const double t = 10.0 * a;
        dl_decay = t > 1.0 ? t : 1.0;
    }
    double lat = INF, off = 0.0;
    if (rho > 0.0) {
        lat = KV_PI / rho;
        off = -0.7853981633974483 / rho;
    }
    const TailWrap<NC, F> g(f);
    double ref_scale = 0.0;
    if (ref != nullptr)
        for (int c = 0; c < NC; ++c) {
            const double r = std::abs(ref[c]);
            if (r > ref_scale) ref_scale = r;
        }

    cd acc[NC], contrib[NC];
    cd ring[KV_TAIL_KEEP * NC];
    for (int c = 0; c < NC; ++c) acc[c] = 0.0;
    for (int i = 0; i < KV_TAIL_KEEP * NC; ++i) ring[i] = 0.0;
    double z = a;
    int parts = 0, quiet = 0;
    bool converged = false;

    while (parts < max_panels) {
        double nz = INF;
        if (std::isfinite(lat)) {
            const double n = std::floor((z - off) / lat + 1e-9) + 1.0;
            nz = off + n * lat;
        }
        const double znext = std::min(z + dl_decay, nz);
        adaptive_segment<NC>(g, z, znext, rtol, KV_TAIL_DEPTH, gx, gw, ng, nullptr, ref_scale, contrib);
        for (int c = 0; c < NC; ++c) acc[c] += contrib[c];
        const int slot = parts % KV_TAIL_KEEP;
        for (int c = 0; c < NC; ++c) ring[slot * NC + c] = acc[c];
        ++parts;
        double cmax = 0.0, smax = 0.0;
        for (int c = 0; c < NC; ++c) {
            const double cm = std::abs(contrib[c]);
            const double sm = std::abs(acc[c]);
            if (cm > cmax) cmax = cm;
            if (sm > smax) smax = sm;
        }
        if (cmax == 0.0 || cmax < rtol * std::fmax(std::fmax(1e-300, ref_scale), smax)) {
            if (++quiet >= 2) {
                converged = true;
                break;
            }
        } else {
            quiet = 0;
        }
        z = znext;
    }

    bool accel = false;
    if (!converged && parts > 7) {
        const int keep = parts < KV_TAIL_KEEP ? parts : KV_TAIL_KEEP;
        cd hist[KV_TAIL_KEEP * NC];
        for (int i = 0; i < KV_TAIL_KEEP * NC; ++i) hist[i] = 0.0;
        for (int i = 0; i < keep; ++i) {
            const int slot = (parts - keep + i) % KV_TAIL_KEEP;
            for (int c = 0; c < NC; ++c) hist[i * NC + c] = ring[slot * NC + c];
        }
        wynn_epsilon<NC>(hist, keep, acc);
        accel = true;
    }
    for (int c = 0; c < NC; ++c) out[c] = acc[c];
    *parts_out = parts;
    *converged_out = converged;
    *accel_out = accel;
}

// The whole integral: detoured head on [0, a], real tail beyond, added.
template <int NC, class F>
inline ContourHealth run_contour(const F& f, double k_p, const cd& k_m, double rho, double h, double rtol, int depth,
                                 double detour, const double* gx, const double* gw, int ng, int max_panels,
                                 cd* out) noexcept {
    const double a = 1.1 * std::max(std::fabs(k_p), std::abs(k_m));
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    cd head[NC], tail[NC];
    for (int c = 0; c < NC; ++c) head[c] = tail[c] = 0.0;
    ContourHealth hh{0, 0, false, false};
    hh.head_panels = head_contour<NC>(f, a, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);
    tail_below<NC>(f, a, rho, h, head, rtol, gx, gw, ng, max_panels, tail, &hh.tail_panels, &hh.converged,
                   &hh.accel);
    // The flag vouches for the values: a NaN or infinite one was never
    // converged, whatever the tail's quiet panels said (a NaN panel is quiet).
    for (int c = 0; c < NC; ++c) {
        out[c] = head[c] + tail[c];
        if (!kv_finite(out[c])) hh.converged = false;
    }
    return hh;
}

}  // namespace kv_contour
