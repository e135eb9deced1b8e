// Bessel and Hankel functions of orders 0 and 1 at complex arguments, as the
// above-ground Sommerfeld engine needs them along its deformed contour:
//
//   bessel_j0_j1x(x)  ->  J0(x),        J1(x)/x        (Bessel form)
//   hankel2_half(x)   ->  H0^(2)(x)/2,  H1^(2)(x)/(2x)  (Hankel form)
//   hankel1_half(x)   ->  H0^(1)(x)/2,  H1^(1)(x)/(2x)  (upper half of a split Bessel tail)
//
// |x| <= 12 (|x|^2 <= 144): the ascending series (A&S 9.1.10, 9.1.11, 9.1.13 with
// psi(k+1) = H_k - gamma). Larger |x|: Hankel's expansion (A&S 9.2.7-9.2.10,
// DLMF 10.17.5-6), summed until its terms stop shrinking. Every stopping test
// compares squared moduli, so the hot path takes no square root. The series
// loses relative digits to cancellation when |Im x| is small and |x| near 12
// (terms grow to ~e^|x| before they cancel): absolute accuracy against the
// largest term is what it keeps.
//
// The engine of the buried/transmitted integrals has its own Bessel routine;
// the two are never mixed.
#pragma once

#include <cmath>
#include <complex>

namespace somm {

using cd = std::complex<double>;

constexpr cd CI(0.0, 1.0);
constexpr double SPI = 3.141592653589793;
constexpr double EULER_GAMMA = 0.5772156649015329;
// A term is negligible when |term|^2 <= SER_EPS2 |sum|^2.
constexpr double SER_EPS2 = 1e-34;
// Series up to |x|^2 = 144, asymptotics above.
constexpr double BESSEL_SWITCH2 = 144.0;

inline double cnorm(const cd& z) { return z.real() * z.real() + z.imag() * z.imag(); }

// The next terms (k = dk) of the ascending series of J0 and J1(x)/x, added to
// their sums; q = -x^2/4.
inline void j01_series_step(const cd& q, double dk, cd& t0, cd& t1, cd& s0, cd& s1) {
    t0 = t0 * q / (dk * dk);
    t1 = t1 * q / (dk * (dk + 1.0));
    s0 += t0;
    s1 += t1;
}

inline void j01_series(cd z, cd& j0, cd& j1x) {
    const cd q = -(z * z) / 4.0;
    cd t0(1.0, 0.0), t1(0.5, 0.0);
    cd s0 = t0, s1 = t1;
    for (int k = 1; k <= 60; ++k) {
        const double dk = k;
        j01_series_step(q, dk, t0, t1, s0, s1);
        if (cnorm(t0) <= SER_EPS2 * cnorm(s0) && cnorm(t1) <= SER_EPS2 * cnorm(s1)) break;
    }
    j0 = s0;
    j1x = s1;
}

// Kept inlined into its callers: the engine's values were fixed with it there,
// and GCC rounds the out-of-line copy's complex arithmetic differently (H^(2)
// deep in the lower half-plane keeps only a few digits, so that shows).
__attribute__((always_inline)) inline void jy01_series(cd z, cd& j0, cd& j1x, cd& y0, cd& y1) {
    const cd q = -(z * z) / 4.0;
    cd t0(1.0, 0.0), t1(0.5, 0.0);
    cd s0 = t0, s1 = t1;
    double hk = 0.0, hk1 = 1.0;  // harmonic numbers H_k and H_{k+1}
    cd sy0(0.0, 0.0), sy1(1.0, 0.0);
    for (int k = 1; k <= 60; ++k) {
        const double dk = k;
        j01_series_step(q, dk, t0, t1, s0, s1);
        hk += 1.0 / dk;
        hk1 += 1.0 / (dk + 1.0);
        const cd term0 = hk * t0;
        const cd term1 = (2.0 * (hk + hk1)) * t1;
        sy0 -= term0;
        sy1 += term1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(s0) && cnorm(t1) <= SER_EPS2 * cnorm(s1) &&
            cnorm(term0) <= SER_EPS2 * (cnorm(sy0) + 1.0) && cnorm(term1) <= SER_EPS2 * (cnorm(sy1) + 1.0))
            break;
    }
    const cd lg = std::log(z / 2.0) + EULER_GAMMA;
    j0 = s0;
    j1x = s1;
    const cd J1 = z * s1;
    y0 = (2.0 / SPI) * (lg * j0 + sy0);
    y1 = (2.0 / SPI) * (lg * J1 - 1.0 / z) - (z / (2.0 * SPI)) * sy1;
}

// One term of one order's Hankel sum: t takes the ratio to the next term; the
// first term that does not shrink is left out and ends the order, as does a
// negligible one.
inline void hankel_asym_step(const cd& ratio, bool want_plus, double sgn, cd& t, cd& sm, cd& sp, double& prev,
                             bool& live) {
    t = t * ratio;
    const double n = cnorm(t);
    if (n >= prev) {
        live = false;
        return;
    }
    sm += t;
    if (want_plus) sp += sgn * t;
    prev = n;
    live = n > SER_EPS2 * cnorm(sm);
}

// Sums of Hankel's expansion in powers of 1/(jz) (the H^(2) "minus" sums) and,
// when asked, of -1/(jz) (the H^(1) "plus" sums), orders 0 and 1. The
// expansion diverges: each order stops at its first term that does not shrink
// (that term is left out) or once its terms are negligible.
inline void hankel_asym_sums(cd z, bool want_plus, cd& s0m, cd& s1m, cd& s0p, cd& s1p) {
    const cd iz = cd(0.0, -1.0) / z;
    s0m = s1m = s0p = s1p = cd(1.0, 0.0);
    cd t0(1.0, 0.0), t1(1.0, 0.0);
    double prev0 = 1e300, prev1 = 1e300;
    bool live0 = true, live1 = true;
    for (int k = 0; k < 40 && (live0 || live1); ++k) {
        const double odd = 2.0 * k + 1.0;
        const double den = 8.0 * (k + 1.0);
        const double sgn = (k & 1) ? 1.0 : -1.0;
        if (live0) hankel_asym_step(iz * (-(odd * odd) / den), want_plus, sgn, t0, s0m, s0p, prev0, live0);
        if (live1) hankel_asym_step(iz * ((4.0 - odd * odd) / den), want_plus, sgn, t1, s1m, s1p, prev1, live1);
    }
}

inline void bessel_j0_j1x(cd x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        j01_series(x, b0, b1x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    const cd w = std::sqrt(2.0 / (SPI * x));
    const cd e = std::exp(-CI * (x - SPI / 4.0));
    const cd p = w * e;
    const cd pinv = w / e;
    // J = (H^(1) + H^(2))/2; the order-1 phase e^{-+j pi/2} gives the factors +-j.
    b0 = (p * s0m + pinv * s0p) / 2.0;
    b1x = (CI / 2.0) * (p * s1m - pinv * s1p) / x;
}

// H0^(1)(x)/2 and H1^(1)(x)/(2x): the half of J that decays upwards, for the
// split tail of the Bessel form (H^(1) = J + jY; the plus sums with the phase
// e^{+j(x - pi/4)}, the order-1 phase e^{-j pi/2} giving the factor -j).
inline void hankel1_half(cd x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        b0 = (j0 + CI * y0) / 2.0;
        b1x = (x * j1x + CI * y1) / (2.0 * x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    const cd p = std::sqrt(2.0 / (SPI * x)) * std::exp(CI * (x - SPI / 4.0));
    b0 = p * s0p / 2.0;
    b1x = (-CI * p * s1p / 2.0) / x;
}

inline void hankel2_half(cd x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        b0 = (j0 - CI * y0) / 2.0;
        b1x = (x * j1x - CI * y1) / (2.0 * x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, false, s0m, s1m, s0p, s1p);
    const cd p = std::sqrt(2.0 / (SPI * x)) * std::exp(-CI * (x - SPI / 4.0));
    b0 = p * s0m / 2.0;
    b1x = (CI * p * s1m / 2.0) / x;
}

}  // namespace somm
