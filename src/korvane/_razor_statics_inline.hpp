// Closed-form static line moments of a straight segment seen from a point:
//
//   m0 = int_0^h K(R) dtau,   m1 = int_0^h tau K(R) dtau,
//   R(tau) = sqrt((tau - u_r)^2 + rho2),
//
// with K = 1/R (reduced kernel) or K = fac_static/R = 1/R - a^2/(2R^3) + 3a^4/(4R^5)
// (the k -> 0 limit of the extended thin-wire kernel, a the EK radius). u_r is
// the observer's coordinate along the segment's line measured from its start,
// rho2 its squared distance from that line plus the squared regularising
// radius. In the shifted variable u = tau - u_r the segment runs from
// u0 = -u_r to u1 = h - u_r, and with r_i = R at its ends
//
//   int du/R     = asinh(u1/rho) - asinh(u0/rho)
//   int u du/R   = r1 - r0
//   int du/R^3   = [u/(rho2 R)],              int u du/R^3 = -[1/R]
//   int du/R^5   = [u/(3 rho2 R^3) + 2u/(3 rho2^2 R)],   int u du/R^5 = -[1/(3R^3)]
//
// and tau = u + u_r turns the u-moments into m1. The two differences that
// cancel when the observer is far off the segment's ends go through the
// cancellation-free forms; the EK terms are exact but are left as differences:
// they fall off as a^2/R^2 against the 1/R part, so their lost digits do not
// reach the sum.
//
// No argument is checked: rho2 must be positive where a coordinate is negative.
#pragma once

#include "_stable_inline.hpp"

#include <cmath>

namespace razor {

inline void razor_statics_reduced(double u_r, double rho2, double h, double& m0, double& m1) noexcept {
    const double u0 = -u_r;
    const double u1 = h - u_r;
    const double r0 = std::sqrt(u_r * u_r + rho2);
    const double r1 = std::sqrt(u1 * u1 + rho2);
    m0 = stable_asinh_diff(u0, u1, rho2, r0, r1);
    m1 = u_r * m0 + stable_sqrt_diff(u0, u1, r0, r1);
}

inline void razor_statics_ek(double u_r, double rho2, double h, double a_ek, double& m0, double& m1) noexcept {
    const double a2 = a_ek * a_ek;
    const double a4 = a2 * a2;
    const double u0 = -u_r;
    const double u1 = h - u_r;
    const double r0 = std::sqrt(u_r * u_r + rho2);
    const double r1 = std::sqrt(u1 * u1 + rho2);
    const double r0_3 = r0 * r0 * r0;
    const double r1_3 = r1 * r1 * r1;
    // Coefficients of u/R^3 and u/R in the antiderivative of fac_static/R.
    const double c3 = (0.25 * a4) / rho2;
    const double c1 = (rho2 - a2) * (0.5 * a2) / (rho2 * rho2);
    m0 = stable_asinh_diff(u0, u1, rho2, r0, r1) + c3 * (u1 / r1_3 - u0 / r0_3) - c1 * (u1 / r1 - u0 / r0);
    m1 = u_r * m0 + stable_sqrt_diff(u0, u1, r0, r1) + (0.5 * a2) * (1.0 / r1 - 1.0 / r0) -
         (0.25 * a4) * (1.0 / r1_3 - 1.0 / r0_3);
}

}  // namespace razor
