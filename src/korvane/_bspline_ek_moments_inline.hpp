// Extended-kernel static correction of the same-edge moments.
//
// On an eligible pair the static kernel 1/R is multiplied by fac_static = 1 + 3 T1 - T2
// (T1 = a^4/(4R^4), T2 = a^2/(2R^2)), so the moment gains
//
//   D_pq = int int (u - alpha)^p (v - A)^q (-a^2/(2R^3) + 3a^4/(4R^5)) du dv,
//
// with a the extended-kernel radius, also inside R. The extra kernel is -(a^2/4) d^2/dw^2 (1/R),
// so D_pq is the corner rule of the J forms with every K index lowered by two:
//
//   D_pq = -(a^2/4) sum_{i,j} c_ij sum_corners sigma s^(p-i) t^(q-j) K_(i+j)(w).
//
// Like J, the closed form cancels when the segments are far apart compared with their
// lengths; the Toeplitz tables take the centred series of _bspline_static_far_inline there.
#pragma once

#include "_bspline_static_moments_inline.hpp"

namespace bspline {

#define BSPLINE_D_FORM(P, Q)                                                                     \
    inline double D_ek_pq_##P##_##Q(double alpha, double beta, double A, double B, double a) {    \
        return (a * a * 0.25) * -kchain::corner_rule<P, Q, 0>(alpha, beta, A, B, a);            \
    }
BSPLINE_D_FORM(0, 0) BSPLINE_D_FORM(0, 1) BSPLINE_D_FORM(0, 2) BSPLINE_D_FORM(0, 3)
BSPLINE_D_FORM(1, 0) BSPLINE_D_FORM(1, 1) BSPLINE_D_FORM(1, 2) BSPLINE_D_FORM(1, 3)
BSPLINE_D_FORM(2, 0) BSPLINE_D_FORM(2, 1) BSPLINE_D_FORM(2, 2) BSPLINE_D_FORM(2, 3)
BSPLINE_D_FORM(3, 0) BSPLINE_D_FORM(3, 1) BSPLINE_D_FORM(3, 2) BSPLINE_D_FORM(3, 3)
#undef BSPLINE_D_FORM

// The closed form for (p, q); (p, q) outside [0, 3]^2 is refused before any arithmetic.
inline double bspline_moment_D_ek(int p, int q, double alpha, double beta, double A, double B, double a) {
    using F = double (*)(double, double, double, double, double);
    static constexpr F forms[16] = {
        D_ek_pq_0_0, D_ek_pq_0_1, D_ek_pq_0_2, D_ek_pq_0_3,
        D_ek_pq_1_0, D_ek_pq_1_1, D_ek_pq_1_2, D_ek_pq_1_3,
        D_ek_pq_2_0, D_ek_pq_2_1, D_ek_pq_2_2, D_ek_pq_2_3,
        D_ek_pq_3_0, D_ek_pq_3_1, D_ek_pq_3_2, D_ek_pq_3_3,
    };
    if (static_cast<unsigned>(p | q) > 3u) bspline_unreachable_pq(p, q, "D_ek");
    return forms[p * 4 + q](alpha, beta, A, B, a);
}

}  // namespace bspline
