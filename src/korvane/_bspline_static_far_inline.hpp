// Centred multipole series of the same-edge static moments (far pairs).
//
// With xi0 the observer midpoint minus the source midpoint, u - v = xi0 + x - y for the
// centred local coordinates x = s - h1/2, y = t - h2/2, and the Taylor expansion of
// f(w) = (w^2 + a^2)^(-1/2) about xi0, integrated term by term, gives
//
//   J_pq = sum_n coef[n] g[n],   g[n] = f^(n)(xi0)/n!,
//   coef[n] = sum_m (-1)^(n-m) C(n, m) Mp[m] Mq[n-m],   Mp[m] = int_0^h1 s^p (s - h1/2)^m ds.
//
// coef depends only on (p, q, h1, h2), g only on xi0 and a: tables compute coef once per
// (p, q) and g once per offset. The series converges for (h1 + h2)/2 < sqrt(xi0^2 + a^2)
// and is used where that ratio is at most BSPLINE_FAR_RATIO (error ~ 0.5^65).
//
// Scaling. coef[n] grows like length^(n+p+q+2) and g[n] like den^(-(n+1)/2), den = xi0^2 + a^2;
// in the caller's unit both leave the double range for lengths below ~1e-5 or above ~1e5.
// So the series runs in the unit L = 2^e, the power of two at or below (h1 + h2)/2 (exact
// change of unit), and g[n] = ghat[n] r^(n+1) with r = 1/sqrt(den) is summed by Horner in r:
// ghat are Legendre values P_n(-xi0 r), bounded by 1, and no power of r is ever formed,
// so nothing overflows and nothing runs into subnormals.
//
//   (n+1) ghat[n+1] = -(2n+1) t ghat[n] - n ghat[n-1],   t = xi0 r,   ghat[0] = 1, ghat[1] = -t.
//
// The extended-kernel correction has the kernel -(a^2/4) f'', whose Taylor coefficients
// are -(a^2/4) (n+1)(n+2) g[n+2]; it rides the same coef and the same recurrence.
#pragma once

#include <cmath>
#include <cstddef>

// Largest power p, q the far series serves.
constexpr int BSPLINE_FAR_MAX_P = 3;
// Highest term index: the series has BSPLINE_FAR_TERMS + 1 terms.
constexpr int BSPLINE_FAR_TERMS = 64;
// Largest far ratio for which the series is used.
constexpr double BSPLINE_FAR_RATIO = 0.5;
// Orders of ghat a tile keeps: the correction reaches two orders past the last term.
constexpr int BSPLINE_FAR_NG = BSPLINE_FAR_TERMS + 3;
// Offsets evaluated side by side in one table tile (vector lanes of the recurrence and sums).
constexpr int BSPLINE_FAR_TILE = 32;

namespace bspline {

// ((|h1| + |h2|)/2) / sqrt(xi0^2 + a^2); NaN fails every ratio test, so such pairs go
// closed-form. The largest offset of the expansion, (|h1| + |h2|)/2, must stay inside
// its radius of convergence sqrt(xi0^2 + a^2): a segment given from its far end
// (beta < alpha, B < A, a negative table length) reaches just as far, and signed
// lengths would give a ratio at or below 0 that sends overlapping pairs to the
// divergent series.
inline double bspline_far_ratio_of(double h1, double h2, double xi0, double a) {
    return ((std::fabs(h1) + std::fabs(h2)) * 0.5) / std::sqrt(xi0 * xi0 + a * a);
}

inline double bspline_far_ratio(double alpha, double beta, double A, double B, double a) {
    return bspline_far_ratio_of(beta - alpha, B - A, (alpha + beta) * 0.5 - (A + B) * 0.5, a);
}

// out[m] = int_{-h/2}^{h/2} (h/2 + x)^p x^m dx, m = 0..nmax, by the binomial expansion in
// which odd powers of x vanish.
inline void bspline_centred_moments(int nmax, int p, double h, double* out) {
    for (int m = 0; m <= nmax; ++m) {
        double acc = 0.0;
        double c_pj = 1.0;
        for (int j = 0; j <= p; ++j) {
            if (j > 0) c_pj = (static_cast<double>(p + 1 - j) * c_pj) / static_cast<double>(j);
            const int k = m + j;
            if (k % 2 == 0)
                acc += ((c_pj * std::pow(h * 0.5, p - j)) * std::pow(h, k + 1)) /
                       (static_cast<double>(k + 1) * std::pow(2.0, k));
        }
        out[m] = acc;
    }
}

// Coefficients of one (p, q) and pair of lengths, in the unit 2^unit_exp.
struct FarCoeffs {
    double coef[BSPLINE_FAR_TERMS + 1];
    int unit_exp;
    double scale;  // (2^unit_exp)^(p+q+1): a moment's value in the caller's unit
};

// e with 2^e <= (|h1| + |h2|)/2 < 2^(e+1); 0 when the mean length is 0 or not finite.
// Magnitudes, so that segments of opposite directions do not cancel into a unit far
// below their lengths.
inline int bspline_far_unit_exp(double h1, double h2) {
    const double m = (std::fabs(h1) + std::fabs(h2)) * 0.5;
    if (!(m > 0.0) || !std::isfinite(m)) return 0;
    return std::ilogb(m);
}

inline void bspline_far_coeffs(int p, int q, double h1, double h2, FarCoeffs& fc) {
    const int e = bspline_far_unit_exp(h1, h2);
    double Mp[BSPLINE_FAR_TERMS + 1], Mq[BSPLINE_FAR_TERMS + 1];
    bspline_centred_moments(BSPLINE_FAR_TERMS, p, std::ldexp(h1, -e), Mp);
    bspline_centred_moments(BSPLINE_FAR_TERMS, q, std::ldexp(h2, -e), Mq);
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n) {
        double sum = 0.0 + (n % 2 ? -(Mp[0] * Mq[n]) : Mp[0] * Mq[n]);
        double c_nm = 1.0;
        for (int m = 1; m <= n; ++m) {
            c_nm = (static_cast<double>(n + 1 - m) * c_nm) / static_cast<double>(m);
            const double term = (c_nm * Mp[m]) * Mq[n - m];
            sum += (n - m) % 2 ? -term : term;
        }
        fc.coef[n] = sum;
    }
    fc.unit_exp = e;
    fc.scale = std::ldexp(1.0, e * (p + q + 1));
}

// Taylor coefficients of the correction's kernel share coef: (n+1)(n+2) coef[n].
inline void bspline_far_coeffs_D(const FarCoeffs& fc, double* coefD) {
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n)
        coefD[n] = fc.coef[n] * static_cast<double>((n + 1) * (n + 2));
}

namespace far_detail {
struct Recurrence {
    double c1[BSPLINE_FAR_NG];  // (2n+1)/(n+1)
    double c2[BSPLINE_FAR_NG];  // n/(n+1)
    constexpr Recurrence() : c1(), c2() {
        for (int n = 0; n < BSPLINE_FAR_NG; ++n) {
            c1[n] = static_cast<double>(2 * n + 1) / static_cast<double>(n + 1);
            c2[n] = static_cast<double>(n) / static_cast<double>(n + 1);
        }
    }
};
constexpr Recurrence REC{};
}  // namespace far_detail

// W offsets side by side, in the series' unit: r = 1/sqrt(xi0^2 + a^2) and ghat[n].
template <int W>
struct FarTile {
    double r[W];
    double gh[BSPLINE_FAR_NG][W];
};

// ghat[n] of every lane from t = xi0 r, by the three-term recurrence: the
// plain and the wide-range tiles differ only in how they reach r and t.
template <int W>
inline void bspline_far_tile_recurrence(const double* t, FarTile<W>& ft) {
    for (int b = 0; b < W; ++b) {
        ft.gh[0][b] = 1.0;
        ft.gh[1][b] = -t[b];
    }
    for (int n = 1; n + 1 < BSPLINE_FAR_NG; ++n) {
        const double c1 = far_detail::REC.c1[n], c2 = far_detail::REC.c2[n];
        for (int b = 0; b < W; ++b)
            ft.gh[n + 1][b] = -(c1 * t[b]) * ft.gh[n][b] - c2 * ft.gh[n - 1][b];
    }
}

// xi0s and as in the series' unit. Every lane is evaluated; callers pad unused lanes.
template <int W>
inline void bspline_far_tile_prepare(const double* xi0s, double as, FarTile<W>& ft) {
    double t[W];
    for (int b = 0; b < W; ++b) {
        const double den = xi0s[b] * xi0s[b] + as * as;
        ft.r[b] = 1.0 / std::sqrt(den);
        t[b] = xi0s[b] * ft.r[b];
    }
    bspline_far_tile_recurrence<W>(t, ft);
}

// The same tile for a radius of any size in the unit, and the bounded ratio
// alpha = as/sqrt(xi0^2 + as^2) the correction's prefactor becomes: the
// distance by hypot, so that neither xi0^2 + as^2 overflows nor r^3 underflows
// on its way to a value that is itself in range. An infinite radius (one past
// the double range in the unit) gives r = 0, t = 0 and alpha = 1, its limit.
template <int W>
inline void bspline_far_tile_prepare_wide(const double* xi0s, double as, FarTile<W>& ft, double* alpha) {
    const bool unbounded = std::isinf(as);
    double t[W];
    for (int b = 0; b < W; ++b) {
        const double dist = std::hypot(xi0s[b], as);
        ft.r[b] = 1.0 / dist;
        t[b] = unbounded ? 0.0 : xi0s[b] / dist;
        alpha[b] = unbounded ? 1.0 : as / dist;
    }
    bspline_far_tile_recurrence<W>(t, ft);
}

// The correction's series value in the unit from the wide tile: -(as^2/4) r^3
// acc with the prefactor as the bounded ratio alpha = as r, acc the Horner sum
// of coefD on ghat[n+2].
inline double bspline_far_correction_wide(double alpha, double acc, double r) {
    return ((-0.25 * (alpha * alpha)) * acc) * r;
}

// acc[b] = sum_{n=0..64} c[n] ghat[n+goff] r^n, by Horner from the highest order.
template <int W>
inline void bspline_far_tile_horner(const double* c, int goff, const FarTile<W>& ft, double* acc) {
    for (int b = 0; b < W; ++b) acc[b] = c[BSPLINE_FAR_TERMS] * ft.gh[BSPLINE_FAR_TERMS + goff][b];
    for (int n = BSPLINE_FAR_TERMS - 1; n >= 0; --n) {
        const double cn = c[n];
        const double* g = ft.gh[n + goff];
        for (int b = 0; b < W; ++b) acc[b] = std::fma(acc[b], ft.r[b], cn * g[b]);
    }
}

// J in the caller's unit for W offsets: scale * r * sum_n coef[n] ghat[n] r^n.
template <int W>
inline void bspline_far_tile_sum_J(const FarCoeffs& fc, const FarTile<W>& ft, double* out) {
    double acc[W];
    bspline_far_tile_horner<W>(fc.coef, 0, ft, acc);
    for (int b = 0; b < W; ++b) out[b] = (ft.r[b] * acc[b]) * fc.scale;
}

// D in the caller's unit for W offsets: -(a^2/4) r^3 sum_n coefD[n] ghat[n+2] r^n, a = as in
// the series' unit (the correction's radius).
template <int W>
inline void bspline_far_tile_sum_D(const FarCoeffs& fc, const double* coefD, double as,
                                   const FarTile<W>& ft, double* out) {
    double acc[W];
    bspline_far_tile_horner<W>(coefD, 2, ft, acc);
    const double pre = -(as * as * 0.25);
    for (int b = 0; b < W; ++b) {
        const double r = ft.r[b];
        out[b] = ((pre * ((r * r) * r)) * acc[b]) * fc.scale;
    }
}

// One series value for precomputed coefficients; the lengths enter only through fc.
inline double bspline_J_static_far_with_coeffs(double alpha, double beta, double A, double B, double a,
                                               const FarCoeffs& fc) {
    const double xi0 = (alpha + beta) * 0.5 - (A + B) * 0.5;
    const double xi0s = std::ldexp(xi0, -fc.unit_exp);
    FarTile<1> ft;
    bspline_far_tile_prepare<1>(&xi0s, std::ldexp(a, -fc.unit_exp), ft);
    double out;
    bspline_far_tile_sum_J<1>(fc, ft, &out);
    return out;
}

inline double bspline_J_static_far(int p, int q, double alpha, double beta, double A, double B, double a) {
    FarCoeffs fc;
    bspline_far_coeffs(p, q, beta - alpha, B - A, fc);
    return bspline_J_static_far_with_coeffs(alpha, beta, A, B, a, fc);
}

}  // namespace bspline
