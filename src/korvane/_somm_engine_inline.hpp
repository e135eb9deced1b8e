// The six Sommerfeld integrals of a source above a lossy ground at one node
// (rho, h): rho the horizontal distance, h the vertical distance entering
// through e^{-gamma2 h}. Ground wavenumber k1 = k2 sqrt(eps_t), air k2 real.
//
// With g_i = gamma_cut(lam, k_i) (the branch-cut root of lam^2 - k_i^2) the
// reflected-field kernels are
//   d1 = 2/(g1 + g2) - 2 k2^2 / ((k1^2 + k2^2) g2)
//   d2 = 2/(k1^2 g2 + k2^2 g1) - 2 / ((k1^2 + k2^2) g2)
// (their large-lam terms, the image part, removed), and with e = e^{-g2 h},
// x = lam rho, b0 = J0(x), b1x = J1(x)/x the six integrands are
//   0: lam^3 e d2 (b1x - b0)     1: lam e d2 g2^2 b0     2: lam^2 e d2 g2 x b1x
//   3: -lam^3 e d2 b1x           4: lam e d2 b0          5: lam e d1 b0.
// Since g2^2 = lam^2 - k2^2, entry 1 = -(entry 0 + entry 3) - k2^2 entry 4
// sample by sample: I0 + I1 + I3 + k2^2 I4 = 0.
//
// Two contours, same values:
//  - Bessel form: 0 -> p(1+j) -> (1.3 kmax + 3p) + jp, then parallel to the real
//    axis at height p to infinity; p = min(1/h, 1/rho).
//  - Hankel form: J0 = (H0^(1) + H0^(2))/2 and H^(1)(-x) = -H^(2)(x) fold the
//    integral over [0, inf) into one over (-inf, inf) of H^(2)/2; the path comes
//    in from infinity along the steepest-descent direction of e^{-g2 h - j lam rho}
//    below the real axis, crosses it at 0.4 k2, passes over k2 and the ground's
//    pole/branch region and leaves to infinity on the right. Used when rho is not
//    small against h, where J0 would oscillate along a slowly decaying tail.
// Far from the source (beyond ten wavelengths) the Hankel legs run low over the
// real axis, where H^(2) cannot grow enough to cancel the result away, and long
// stretches are cut into pieces the bisection can resolve; where e^{-g2 h}
// cannot end the Bessel form's tail, it is split into its H^(1) and H^(2) halves.
// Finite pieces: 24-point Gauss-Legendre with recursive bisection (each level
// reuses its parent's halves); tails: panels marched until two in a row are
// quiet. Nothing allocates, throws or reports non-convergence.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

#include "_branch_cut_inline.hpp"
#include "_somm_bessel_inline.hpp"

// A test build counts integrand samples through this hook; the product has none.
#ifndef SOMM_COUNT_SAMPLES
#define SOMM_COUNT_SAMPLES(n) ((void)0)
#endif


namespace somm {

// Which radial function the integrand carries: J0 and J1/x (Bessel form), or
// half of a Hankel function of the second kind (Hankel form) or of the first
// (the upper half of a split Bessel tail).
enum class Radial : unsigned char { bessel, hankel2, hankel1 };

struct SommCtx {
    double rho;
    double h;
    cd k1;
    cd k2;
    Radial radial;
};

struct Six {
    cd v[6] = {};
    Six& operator+=(const Six& o) {
        for (int i = 0; i < 6; ++i) v[i] += o.v[i];
        return *this;
    }
    Six& operator-=(const Six& o) {
        for (int i = 0; i < 6; ++i) v[i] -= o.v[i];
        return *this;
    }
};

inline Six operator+(Six a, const Six& b) {
    a += b;
    return a;
}

// Largest modulus; a NaN modulus never wins the comparison and is passed over.
inline double absmax(const Six& s) {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double a = std::abs(s.v[i]);
        if (a > m) m = a;
    }
    return m;
}

inline double absmax_diff(const Six& a, const Six& b) {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double d = std::abs(a.v[i] - b.v[i]);
        if (d > m) m = d;
    }
    return m;
}

// 24-point Gauss-Legendre rule on [-1, 1], nodes ascending.
constexpr double GX[24] = {
    -0.9951872199970213, -0.9747285559713095, -0.9382745520027328, -0.8864155270044011,
    -0.820001985973903,  -0.7401241915785544, -0.6480936519369755, -0.5454214713888396,
    -0.4337935076260451, -0.3150426796961634, -0.1911188674736163, -0.06405689286260563,
    0.06405689286260563, 0.1911188674736163,  0.3150426796961634,  0.4337935076260451,
    0.5454214713888396,  0.6480936519369755,  0.7401241915785544,  0.820001985973903,
    0.8864155270044011,  0.9382745520027328,  0.9747285559713095,  0.9951872199970213};
constexpr double GW[24] = {
    0.0123412297999872,  0.028531388628933663, 0.04427743881741981, 0.05929858491543678,
    0.0733464814110803,  0.08619016153195327,  0.09761865210411388, 0.10744427011596563,
    0.1155056680537256,  0.12167047292780339,  0.1258374563468283,  0.12793819534675216,
    0.12793819534675216, 0.1258374563468283,   0.12167047292780339, 0.1155056680537256,
    0.10744427011596563, 0.09761865210411388,  0.08619016153195327, 0.0733464814110803,
    0.05929858491543678, 0.04427743881741981,  0.028531388628933663, 0.0123412297999872};

constexpr int ADAPT_DEPTH = 14;
constexpr int max_panels = 800;

// The radial pairs of a panel's samples. Arguments within the series' range
// go through the four-lane series in groups (a short group padded with x = 0,
// which stops at once), the rest through the asymptotic branch; every pair
// carries the bits of the one-sample functions.
template <int N>
inline void radial_pairs(const SommCtx& c, const cd* lam, cd* b0, cd* b1x) {
    int idx[N], ida[N];
    int ns = 0, na = 0;
    for (int q = 0; q < N; ++q) {
        const cd x = lam[q] * c.rho;
        if (cnorm(x) <= BESSEL_SWITCH2)
            idx[ns++] = q;
        else
            ida[na++] = q;
    }
    // asymptotic groups padded with x = 1e100, whose first term is already negligible
    for (int g = 0; g < na; g += 4) {
        const int m = std::min(4, na - g);
        cd z[4] = {cd(1e100, 0.0), cd(1e100, 0.0), cd(1e100, 0.0), cd(1e100, 0.0)};
        for (int l = 0; l < m; ++l) z[l] = lam[ida[g + l]] * c.rho;
        AsymSums4 S;
        if (c.radial == Radial::hankel2)
            hankel_asym_sums4<false>(z, S);
        else
            hankel_asym_sums4<true>(z, S);
        for (int l = 0; l < m; ++l) {
            const int q = ida[g + l];
            const cd s0m(S.s0mr[l], S.s0mi[l]), s1m(S.s1mr[l], S.s1mi[l]);
            const cd s0p(S.s0pr[l], S.s0pi[l]), s1p(S.s1pr[l], S.s1pi[l]);
            switch (c.radial) {
                case Radial::bessel: bessel_from_sums(z[l], s0m, s1m, s0p, s1p, b0[q], b1x[q]); break;
                case Radial::hankel2: hankel2_from_sums(z[l], s0m, s1m, b0[q], b1x[q]); break;
                case Radial::hankel1: hankel1_from_sums(z[l], s0p, s1p, b0[q], b1x[q]); break;
            }
        }
    }
    for (int g = 0; g < ns; g += 4) {
        const int m = std::min(4, ns - g);
        cd z[4] = {};
        for (int l = 0; l < m; ++l) z[l] = lam[idx[g + l]] * c.rho;
        SeriesSums4 S;
        if (c.radial == Radial::bessel)
            series4<false>(z, S);
        else
            series4<true>(z, S);
        for (int l = 0; l < m; ++l) {
            const int q = idx[g + l];
            const cd s0(S.s0r[l], S.s0i[l]), s1(S.s1r[l], S.s1i[l]);
            if (c.radial == Radial::bessel) {
                b0[q] = s0;
                b1x[q] = s1;
                continue;
            }
            cd j0, j1x, y0, y1;
            jy01_finish(z[l], s0, s1, cd(S.y0r[l], S.y0i[l]), cd(S.y1r[l], S.y1i[l]), j0, j1x, y0, y1);
            if (c.radial == Radial::hankel2)
                hankel2_from_series(z[l], j0, j1x, y0, y1, b0[q], b1x[q]);
            else
                hankel1_from_series(z[l], j0, j1x, y0, y1, b0[q], b1x[q]);
        }
    }
}

// The integrand given the sample's radial pair.
inline void integrand_with_pair(const SommCtx& c, cd lam, cd b0, cd b1x, cd* out) {
    const cd g1 = kv_branch::gamma_cut(lam, c.k1);
    const cd g2 = kv_branch::gamma_cut(lam, c.k2);
    const cd k1s = c.k1 * c.k1, k2s = c.k2 * c.k2;
    const cd d1 = 2.0 / (g1 + g2) - 2.0 * k2s / ((k1s + k2s) * g2);
    const cd d2 = 2.0 / (k1s * g2 + k2s * g1) - 2.0 / ((k1s + k2s) * g2);
    const cd e = std::exp(-g2 * c.h);
    const cd x = lam * c.rho;
    const cd l2 = lam * lam, l3 = l2 * lam, common = e * d2;
    out[0] = l3 * common * (b1x - b0);
    out[1] = lam * common * g2 * g2 * b0;
    out[2] = l2 * common * g2 * (x * b1x);
    out[3] = -l3 * common * b1x;
    out[4] = lam * common * b0;
    out[5] = lam * e * d1 * b0;
}

inline void integrand_six(const SommCtx& c, cd lam, cd* out) {
    cd b0, b1x;
    switch (c.radial) {
        case Radial::bessel: bessel_j0_j1x(lam * c.rho, b0, b1x); break;
        case Radial::hankel2: hankel2_half(lam * c.rho, b0, b1x); break;
        case Radial::hankel1: hankel1_half(lam * c.rho, b0, b1x); break;
    }
    integrand_with_pair(c, lam, b0, b1x, out);
}

inline Six gauss_segment(const SommCtx& c, cd z0, cd z1) {
    SOMM_COUNT_SAMPLES(24);
    const cd mid = (z0 + z1) / 2.0, half = (z1 - z0) / 2.0;
    cd lam[24], b0[24], b1x[24];
    for (int q = 0; q < 24; ++q) lam[q] = mid + half * GX[q];
    radial_pairs<24>(c, lam, b0, b1x);
    Six r;
    cd f[6];
    for (int q = 0; q < 24; ++q) {
        const cd w = GW[q] * half;
        integrand_with_pair(c, lam[q], b0[q], b1x[q], f);
        for (int i = 0; i < 6; ++i) r.v[i] += w * f[i];
    }
    return r;
}

// floor: the smallest scale the error is measured against (a piece of a longer
// stretch passes the stretch's own scale down; alone, a segment uses its own).
inline Six adaptive_segment(const SommCtx& c, cd z0, cd z1, double rtol, int depth, const Six* whole_in,
                            double floor = 1e-300) {
    const Six whole = whole_in ? *whole_in : gauss_segment(c, z0, z1);
    const cd mid = (z0 + z1) / 2.0;
    const Six left = gauss_segment(c, z0, mid);
    const Six right = gauss_segment(c, mid, z1);
    const Six better = left + right;
    if (depth == 0) return better;
    const double err = absmax_diff(better, whole);
    const double scale = absmax(better);
    if (err <= rtol * std::max(floor, scale)) return better;
    const Six r = adaptive_segment(c, mid, z1, rtol, depth - 1, &right, floor);
    const Six l = adaptive_segment(c, z0, mid, rtol, depth - 1, &left, floor);
    return l + r;
}

// *settled (when asked) tells whether the march ended on two quiet panels
// rather than on its panel budget.
inline Six tail(const SommCtx& c, cd z0, cd direction, double panel, double rtol, double ref_scale, double panel0,
                bool* settled = nullptr) {
    Six total;
    int quiet = 0;
    cd z = z0;
    double step = panel0 > 0.0 ? std::min(panel, panel0) : panel;
    for (int n = 0; n < max_panels; ++n) {
        const cd z_next = z + step * direction;
        const Six contrib = gauss_segment(c, z, z_next);
        total += contrib;
        z = z_next;
        const double scale = std::max(ref_scale, absmax(total));
        const double cmax = absmax(contrib);
        step = std::min(panel, 2.0 * step);
        if (cmax == 0.0 || cmax < rtol * scale) {
            if (++quiet == 2) break;
        } else {
            quiet = 0;
        }
    }
    if (settled) *settled = quiet == 2;
    return total;
}

// Height of the Hankel path's legs over the real axis. Along them
// |H^(2)(lam rho)| grows like e^{Im(lam) rho}, and the legs cancel terms that
// much larger than the result: the rounding error is that growth times a few
// ulps, and since the tails stop relative to the legs' sum, their truncation
// error grows with it too. 0.2 k2 serves up to ten wavelengths (growth up to
// e^{4 pi}, ~3e5), and as long as rtol leaves room for such a growth (rtol/(8 eps)).
// Beyond, the legs run at 2/rho, where the growth is e^2.
constexpr double HANKEL_GROWTH_LOG = 12.566370614359172;  // 4 pi
constexpr double HANKEL_LOW_GROWTH_LOG = 2.0;

inline double hankel_height(double k2d, double rho, double rtol) {
    const double budget = std::min(HANKEL_GROWTH_LOG, std::log(rtol / (8.0 * DBL_EPSILON)));
    const double c = 0.2 * k2d;
    return c * rho <= budget ? c : HANKEL_LOW_GROWTH_LOG / rho;
}

// A finite stretch of the path holds about |Re(z1 - z0)| rho / 2 pi periods of
// e^{+-j lam rho}; far from the source they would outnumber what the bisection
// depth resolves, so the stretch is cut into equal pieces of at most
// PERIODS_PER_PIECE. A piece over whole periods nearly cancels, and most pieces
// lie where H^(2) has decayed by orders: measured against its own sum each would
// refine to no purpose, so all are measured against the largest first estimate
// of any piece. Every stretch of a node within about 150 wavelengths is one
// piece, refined as a segment of its own.
constexpr double PERIODS_PER_PIECE = 64.0;
// Nodes the engine takes: k2 rho up to 2 pi 1e4 (ten thousand wavelengths). There
// the longest stretch (to a ground wavenumber of 200 k2) is 32000 pieces, and the
// phase of lam rho is still held to ~1e-11 in double precision.
constexpr double MAX_K2_RHO = 62831.853071795864;
// A bound the accepted nodes never reach (see MAX_K2_RHO); it keeps the count an int.
constexpr int MAX_PIECES = 1 << 16;

inline Six adaptive_stretch(const SommCtx& c, cd z0, cd z1, double qtol) {
    const double periods = std::abs((z1 - z0).real()) * c.rho / (2.0 * SPI);
    if (!(periods > PERIODS_PER_PIECE)) return adaptive_segment(c, z0, z1, qtol, ADAPT_DEPTH, nullptr);
    const int n = static_cast<int>(std::min(std::ceil(periods / PERIODS_PER_PIECE), double(MAX_PIECES)));
    const cd step = (z1 - z0) / double(n);
    double scale = 0.0;
    for (int i = 0; i < n; ++i) scale = std::max(scale, absmax(gauss_segment(c, z0 + step * double(i),
                                                                             z0 + step * double(i + 1))));
    Six total;
    for (int i = 0; i < n; ++i) {
        const cd a = z0 + step * double(i), b = z0 + step * double(i + 1);
        const Six whole = gauss_segment(c, a, b);
        total += adaptive_segment(c, a, b, qtol, ADAPT_DEPTH, &whole, std::max(1e-300, scale));
    }
    return total;
}

// Whether the ground's branch point k1 needs the path to pass round it: a
// branch-cut contribution that is e^{-50} dead, or one of a ground so dense
// (|k1| > 200 k2) that it is negligible, is left out.
inline bool k1_live(cd k1, double k2d, double rho, double h) {
    const bool dead = h * k1.real() - rho * k1.imag() >= 50.0;
    return !dead && std::abs(k1) <= 200.0 * k2d;
}

// The Bessel form's tail along Im lam = p settles only through e^{-g2 h}; with
// h small against rho it is still loud when its panel budget runs out.
// J0 = (H^(1) + H^(2))/2 splits it: from a point right of the ground's branch
// point the H^(1) half goes straight up and the H^(2) half straight down, each
// falling like e^{-|Im lam| rho}, the horizontal stretch up to that point being
// integrated with J0 like the finite segments.
inline Six split_bessel_tail(const SommCtx& c, cd start, double panel, double rtol, double qtol, double ref) {
    const double right = k1_live(c.k1, c.k2.real(), c.rho, c.h) ? std::max(start.real(), 1.02 * c.k1.real())
                                                                 : start.real();
    const cd turn(right, start.imag());
    Six total;
    if (right > start.real()) total = adaptive_stretch(c, start, turn, qtol);
    const double scale = std::max(ref, absmax(total));
    const SommCtx up{c.rho, c.h, c.k1, c.k2, Radial::hankel1};
    const SommCtx down{c.rho, c.h, c.k1, c.k2, Radial::hankel2};
    total += tail(up, turn, cd(0.0, 1.0), panel, rtol, scale, -1.0);
    total += tail(down, turn, cd(0.0, -1.0), panel, rtol, scale, -1.0);
    return total;
}

inline void six_integrals(cd eps_t, double k2d, double rho, double h, double rtol, int form, cd* out) {
    const cd k2(k2d, 0.0);
    cd k1 = k2 * std::sqrt(eps_t);
    if (k1.imag() > 0.0) k1 = cd(k1.real(), -k1.imag());

    const double scale = std::max(rho, h);
    const double panel = 0.6283185307179586 / scale;
    const double kmax = std::max(k2d, std::abs(k1));
    const double kcap = 1.2 * k2d + 50.0 / scale;
    const double kmax_eff = std::min(kmax, kcap);
    const double qtol = std::min(1e-11, rtol);

    const bool use_bessel = (form == 1) || (form == 0 && rho < 2.0 * h);
    const SommCtx c{rho, h, k1, k2, use_bessel ? Radial::bessel : Radial::hankel2};
    Six total;
    if (use_bessel) {
        const double p = std::min(1.0 / h, rho > 0.0 ? 1.0 / rho : 1e300);
        const cd brk(p, p);
        const cd end_adapt(1.3 * kmax_eff + 3.0 * p, p);
        total = adaptive_segment(c, cd(0.0, 0.0), brk, qtol, ADAPT_DEPTH, nullptr);
        cd tail_start = brk;
        if (end_adapt.real() > p) {
            total += adaptive_stretch(c, brk, end_adapt, qtol);
            tail_start = end_adapt;
        }
        const double ref = absmax(total);
        bool settled = true;
        const Six along = tail(c, tail_start, cd(1.0, 0.0), panel, rtol, ref, -1.0, &settled);
        if (settled || !(rho > 0.0))
            total += along;
        else
            total += split_bessel_tail(c, tail_start, panel, rtol, qtol, ref);
    } else {
        const double r1 = std::hypot(rho, h);
        const cd dir_right = cd(h, -rho) / r1;
        const cd dir_left = cd(-h, -rho) / r1;
        const cd a(0.0, -0.4 * k2d);
        const double height = hankel_height(k2d, rho, rtol);
        const cd b(0.6 * k2d, height);
        const cd cc(1.02 * k2d, height);
        const double cap_d = k1_live(k1, k2d, rho, h) ? std::max(1.01 * k1.real(), kcap) : kcap;
        const double W = 1.01 * k1.real();
        cd d;
        if (cap_d >= W)
            d = cd(std::max(1.1 * k2d, W), 0.99 * std::max(-cap_d, k1.imag()));
        else
            d = cd(std::max(1.1 * k2d, cap_d), 0.0);
        total = adaptive_stretch(c, a, b, qtol);
        total += adaptive_stretch(c, b, cc, qtol);
        total += adaptive_stretch(c, cc, d, qtol);
        const double ref = absmax(total);
        const double p0 = 0.5 * kmax;
        total += tail(c, d, dir_right, panel, rtol, ref, p0);
        total -= tail(c, a, dir_left, panel, rtol, ref, p0);
    }
    for (int i = 0; i < 6; ++i) out[i] = total.v[i];
}

}  // namespace somm
