// Closed-form static moments of two segments on one straight edge.
//
//   J_pq(alpha, beta, A, B, a) = int_alpha^beta du int_A^B dv (u - alpha)^p (v - A)^q / R(v - u),
//   R(w) = sqrt(w^2 + a^2),  p (observer), q (source) in 0..3, no 1/(4 pi).
//
// Integrating by parts twice per power gives the corner rule
//
//   J_pq = sum_{i<=p, j<=q} c_ij sum_corners sigma s^(p-i) t^(q-j) K_(i+j+2)(w),
//   c_ij = (-1)^(j+1) p!/(p-i)! q!/(q-j)!,
//
// over the corners (x, y), x in {alpha, beta}, y in {A, B}: w = y - x, s = x - alpha,
// t = y - A, sigma = +1 at (alpha, A), (beta, B) and -1 at (beta, A), (alpha, B).
// K_n is the chain of antiderivatives in w that starts at K_0 = 1/R, K_1 = asinh(w/a)
// and keeps the form K_n = P_n(w) asinh(w/a) + Q_n(w) R, with no free constant.
//
// Everything is written in differences of the end coordinates (w, the lengths), so a
// common shift of the four coordinates changes nothing but the rounding of those
// differences. The corner terms still cancel when the segments are far apart
// compared with their lengths: the dispatchers use the centred series there.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

namespace bspline {

// ln 2: the wide-range forms take logarithms of numbers held as powers of two apart.
constexpr double LN2 = 0.6931471805599453;

namespace kchain {

constexpr int K_MAX = 8;

// P_n(w) = sum_l KP[n][l] a^(2l) w^(n-1-2l),  Q_n(w) = sum_l KQ[n][l] a^(2l) w^(n-2-2l).
// Exact rationals of the chain (K_0 = 1/R has no such form and is kept apart).
constexpr double KP[K_MAX + 1][4] = {
    {0.0, 0.0, 0.0, 0.0},
    {1.0, 0.0, 0.0, 0.0},                                                       // 1
    {1.0, 0.0, 0.0, 0.0},                                                       // w
    {0.5, -0.25, 0.0, 0.0},                                                     // w^2/2 - a^2/4
    {0.16666666666666666, -0.25, 0.0, 0.0},                                     // 1/6, -1/4
    {0.041666666666666664, -0.125, 0.015625, 0.0},                              // 1/24, -1/8, 1/64
    {0.008333333333333333, -0.041666666666666664, 0.015625, 0.0},               // 1/120, -1/24, 1/64
    {0.001388888888888889, -0.010416666666666666, 0.0078125, -0.00043402777777777775},   // 1/720, -1/96, 1/128, -1/2304
    {0.0001984126984126984, -0.0020833333333333333, 0.0026041666666666665,
     -0.00043402777777777775},                                                  // 1/5040, -1/480, 1/384, -1/2304
};
constexpr double KQ[K_MAX + 1][4] = {
    {0.0, 0.0, 0.0, 0.0},
    {0.0, 0.0, 0.0, 0.0},
    {-1.0, 0.0, 0.0, 0.0},                                                      // -1
    {-0.75, 0.0, 0.0, 0.0},                                                     // -3/4 w
    {-0.3055555555555556, 0.1111111111111111, 0.0, 0.0},                        // -11/36, 1/9
    {-0.08680555555555555, 0.0954861111111111, 0.0, 0.0},                      // -25/288, 55/576
    {-0.01902777777777778, 0.042152777777777775, -0.0044444444444444444, 0.0},  // -137/7200, 607/14400, -1/225
    {-0.0034027777777777776, 0.012638888888888889, -0.0040104166666666665, 0.0},  // -49/14400, 91/7200, -77/19200
    {-0.0005144557823129252, 0.002881235827664399, -0.001833545918367347,
     9.070294784580499e-05},                                                    // -121/235200, 2033/705600, -23/12544, 1/11025
};

constexpr double falling(int n, int k) {
    double r = 1.0;
    for (int m = 0; m < k; ++m) r *= static_cast<double>(n - m);
    return r;
}

// The coefficients of one corner of the rule: of asinh(w/a), of R and of 1/R,
// each a polynomial in the corner's offset w, its two lengths s and t and the
// radius's square (powers a2p); shared by the plain and the wide-range rules
// so that both take the same bits from the same inputs.
struct CornerSums {
    double ash, R, invR;
};

template <int P, int Q, int KOFF>
inline CornerSums corner_sums(double w, double s, double t, const double* a2p) {
    double wp[K_MAX];
    wp[0] = 1.0;
    for (int k = 1; k < K_MAX; ++k) wp[k] = wp[k - 1] * w;
    double sp[P + 1], tp[Q + 1];
    sp[0] = 1.0;
    tp[0] = 1.0;
    for (int k = 1; k <= P; ++k) sp[k] = sp[k - 1] * s;
    for (int k = 1; k <= Q; ++k) tp[k] = tp[k - 1] * t;

    CornerSums out{0.0, 0.0, 0.0};
    for (int i = 0; i <= P; ++i) {
        for (int j = 0; j <= Q; ++j) {
            const int n = i + j + KOFF;
            const double cij = ((j + 1) % 2 ? -1.0 : 1.0) * falling(P, i) * falling(Q, j);
            const double wgt = cij * sp[P - i] * tp[Q - j];
            if (n == 0) {
                out.invR += wgt;
                continue;
            }
            double pn = 0.0, qn = 0.0;
            for (int l = 0; 2 * l <= n - 1; ++l) pn += kchain::KP[n][l] * a2p[l] * wp[n - 1 - 2 * l];
            for (int l = 0; 2 * l <= n - 2; ++l) qn += kchain::KQ[n][l] * a2p[l] * wp[n - 2 - 2 * l];
            out.ash += wgt * pn;
            out.R += wgt * qn;
        }
    }
    return out;
}

// The rectangle [alpha, beta] x [A, B] by its four corners: the offset w
// between the two points, the lengths s and t the corner's polynomial weighs,
// and the corner's sign in the rule.
struct Corners {
    double w[4], s[4], t[4];
    static constexpr double sign[4] = {1.0, 1.0, -1.0, -1.0};
    Corners(double alpha, double beta, double A, double B)
        : w{A - alpha, B - beta, A - beta, B - alpha},
          s{0.0, beta - alpha, beta - alpha, 0.0},
          t{0.0, B - A, 0.0, B - A} {}
};

// The corner rule with every K index raised by KOFF: KOFF = 2 gives J_pq, KOFF = 0 the
// bracket of the extended-kernel correction.
template <int P, int Q, int KOFF>
inline double corner_rule(double alpha, double beta, double A, double B, double a) {
    static_assert(P >= 0 && P <= 3 && Q >= 0 && Q <= 3 && P + Q + KOFF <= K_MAX, "power out of range");
    const Corners k(alpha, beta, A, B);
    const double a2 = a * a;
    const double a2p[4] = {1.0, a2, a2 * a2, a2 * a2 * a2};
    double total = 0.0;
    for (int c = 0; c < 4; ++c) {
        const double w = k.w[c];
        const double R = std::sqrt(w * w + a2);
        const double ash = std::asinh(w / a);
        const CornerSums cs = corner_sums<P, Q, KOFF>(w, k.s[c], k.t[c], a2p);
        const double c_ash = cs.ash, c_R = cs.R, c_invR = cs.invR;
        double corner = c_ash * ash + c_R * R;
        if (c_invR != 0.0) corner += c_invR / R;
        total += Corners::sign[c] * corner;
    }
    return total;
}

// asinh(w/a) where the quotient may overflow: past 2^500, asinh(q) is
// sign(q) (ln 2 + ln|q|) to the last bit, and ln|q| comes from the
// logarithms (ln_a = ln|a|, formed by the caller from the radius before any
// rescale could flush it). w = 0 gives 0 also where the radius has flushed to
// 0; at other w a zero radius keeps its non-finite value.
inline double asinh_of_ratio(double w, double a, double ln_a) {
    if (w == 0.0) return w;
    const double q = w / a;
    if (std::fabs(q) <= 0x1p500) return std::asinh(q);
    return std::copysign(LN2 + (std::log(std::fabs(w)) - ln_a), q);
}

// The corner rule for coordinates and radii of any magnitude: R by hypot (no
// square to underflow beside the corner with w = 0), the asinh above, and for
// KOFF = 0 the correction itself, -(a^2/4) times the rule, with the prefactor
// taken into each corner term (the 1/R term as (a/4)(a/R), a/R <= 1, and 1 at
// R = 0, its limit at w = 0), so that a radius whose square underflows, or
// that flushes to 0 in a coarse unit, gives its small value instead of 0 inf.
// With SPLIT (KOFF = 0) the two sums come back apart and without their
// prefactors, for a caller that scales the radius's powers itself: the rule's
// value is sum sigma (c_ash asinh + c_R R), and *inv = sum sigma c_invR (a/R),
// so that the correction is -(a^2/4) value - (a/4) *inv.
template <int P, int Q, int KOFF, bool SPLIT = false>
inline double corner_rule_wide(double alpha, double beta, double A, double B, double a, double ln_a,
                               double* inv = nullptr) {
    static_assert(!SPLIT || KOFF == 0, "only the correction has a 1/R term to split off");
    static_assert(P >= 0 && P <= 3 && Q >= 0 && Q <= 3 && P + Q + KOFF <= K_MAX, "power out of range");
    const Corners k(alpha, beta, A, B);
    const double a2 = a * a;
    const double a2p[4] = {1.0, a2, a2 * a2, a2 * a2 * a2};
    double total = 0.0, inv_total = 0.0;
    for (int c = 0; c < 4; ++c) {
        const double w = k.w[c];
        const double R = std::hypot(w, a);
        const double ash = asinh_of_ratio(w, a, ln_a);
        const CornerSums cs = corner_sums<P, Q, KOFF>(w, k.s[c], k.t[c], a2p);
        const double c_ash = cs.ash, c_R = cs.R, c_invR = cs.invR;
        double corner = c_ash * ash + c_R * R;
        if (SPLIT) {
            inv_total += Corners::sign[c] * (c_invR * (R > 0.0 ? a / R : 1.0));
        } else if (KOFF == 0) {
            corner = (a2 * 0.25) * corner;
            if (c_invR != 0.0) corner += c_invR * ((a * 0.25) * (R > 0.0 ? a / R : 1.0));
        }
        total += Corners::sign[c] * corner;
    }
    if (SPLIT) {
        *inv = inv_total;
        return total;
    }
    return KOFF == 0 ? -total : total;
}

}  // namespace kchain

// Never returns: a (p, q) outside [0, 3]^2 reached a selector.
[[noreturn]] inline void bspline_unreachable_pq(int p, int q, const char* who) {
    throw std::runtime_error(std::string(who) + ": (p, q) = (" + std::to_string(p) + ", " +
                             std::to_string(q) + ") not in [0, 3]^2");
}

#define BSPLINE_J_FORM(P, Q)                                                                      \
    inline double J_static_pq_##P##_##Q(double alpha, double beta, double A, double B, double a) { \
        return kchain::corner_rule<P, Q, 2>(alpha, beta, A, B, a);                                \
    }
BSPLINE_J_FORM(0, 0) BSPLINE_J_FORM(0, 1) BSPLINE_J_FORM(0, 2) BSPLINE_J_FORM(0, 3)
BSPLINE_J_FORM(1, 0) BSPLINE_J_FORM(1, 1) BSPLINE_J_FORM(1, 2) BSPLINE_J_FORM(1, 3)
BSPLINE_J_FORM(2, 0) BSPLINE_J_FORM(2, 1) BSPLINE_J_FORM(2, 2) BSPLINE_J_FORM(2, 3)
BSPLINE_J_FORM(3, 0) BSPLINE_J_FORM(3, 1) BSPLINE_J_FORM(3, 2) BSPLINE_J_FORM(3, 3)
#undef BSPLINE_J_FORM

// The closed form for (p, q); callers keep (p, q) in [0, 3]^2.
inline double bspline_moment_J(int p, int q, double alpha, double beta, double A, double B, double a) {
    using F = double (*)(double, double, double, double, double);
    static constexpr F forms[16] = {
        J_static_pq_0_0, J_static_pq_0_1, J_static_pq_0_2, J_static_pq_0_3,
        J_static_pq_1_0, J_static_pq_1_1, J_static_pq_1_2, J_static_pq_1_3,
        J_static_pq_2_0, J_static_pq_2_1, J_static_pq_2_2, J_static_pq_2_3,
        J_static_pq_3_0, J_static_pq_3_1, J_static_pq_3_2, J_static_pq_3_3,
    };
    if (static_cast<unsigned>(p | q) > 3u) bspline_unreachable_pq(p, q, "J_static");
    return forms[p * 4 + q](alpha, beta, A, B, a);
}

// The closed forms of J and of the correction D in their wide-range evaluation
// (kchain::corner_rule_wide), for the tables of edges whose lengths or radii
// leave the range of the plain forms; ln_a = ln|a|.
inline double bspline_moment_wide(bool correction, int p, int q, double alpha, double beta, double A, double B,
                                  double a, double ln_a) {
    using F = double (*)(double, double, double, double, double, double, double*);
#define BSPLINE_WIDE_ROW(K, P) kchain::corner_rule_wide<P, 0, K>, kchain::corner_rule_wide<P, 1, K>, \
                               kchain::corner_rule_wide<P, 2, K>, kchain::corner_rule_wide<P, 3, K>
    static constexpr F forms[2][16] = {
        {BSPLINE_WIDE_ROW(2, 0), BSPLINE_WIDE_ROW(2, 1), BSPLINE_WIDE_ROW(2, 2), BSPLINE_WIDE_ROW(2, 3)},
        {BSPLINE_WIDE_ROW(0, 0), BSPLINE_WIDE_ROW(0, 1), BSPLINE_WIDE_ROW(0, 2), BSPLINE_WIDE_ROW(0, 3)},
    };
#undef BSPLINE_WIDE_ROW
    if (static_cast<unsigned>(p | q) > 3u) bspline_unreachable_pq(p, q, correction ? "D_ek" : "J_static");
    return forms[correction ? 1 : 0][p * 4 + q](alpha, beta, A, B, a, ln_a, nullptr);
}

// The correction's two sums apart (kchain::corner_rule_wide with SPLIT): the
// correction is -(a^2/4) value - (a/4) *inv.
inline double bspline_correction_wide_parts(int p, int q, double alpha, double beta, double A, double B, double a,
                                            double ln_a, double* inv) {
    using F = double (*)(double, double, double, double, double, double, double*);
#define BSPLINE_SPLIT_ROW(P) kchain::corner_rule_wide<P, 0, 0, true>, kchain::corner_rule_wide<P, 1, 0, true>, \
                             kchain::corner_rule_wide<P, 2, 0, true>, kchain::corner_rule_wide<P, 3, 0, true>
    static constexpr F forms[16] = {BSPLINE_SPLIT_ROW(0), BSPLINE_SPLIT_ROW(1), BSPLINE_SPLIT_ROW(2),
                                    BSPLINE_SPLIT_ROW(3)};
#undef BSPLINE_SPLIT_ROW
    if (static_cast<unsigned>(p | q) > 3u) bspline_unreachable_pq(p, q, "D_ek");
    return forms[p * 4 + q](alpha, beta, A, B, a, ln_a, inv);
}

}  // namespace bspline
