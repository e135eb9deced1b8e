// J0(x) and J1(x)/x at a complex x for the contour engine's Sommerfeld
// integrands (namespace kv_contour; the six-integral engine of the somm
// kernels has its own, different Bessel functions).
//
// Interface (stable):
//   kv_contour::bessel_j0_j1x(const cd& x, cd& j0, cd& j1x)
//     writes J0(x) and J1(x)/x. Pure, no allocation, no failure; safe from any
//     number of threads. A NaN or infinite x gives NaN.
//
// Regimes by |x|:
//   |x| < 1e-6      J0 = 1 - x^2/4, J1/x = 1/2 - x^2/16
//   |x| < 8         ascending power series (at most 79 terms after the first)
//   |x| < 25        Miller's downward recurrence normalised by
//                   J0 + 2 (J2 + J4 + ...) = 1 (44 to 68 steps)
//   otherwise       Hankel's asymptotic P/Q sums (at most 40 terms each)
// An exactly real x (the engine's tail: lambda*rho with lambda real) runs in
// real arithmetic on |x|; otherwise x is reflected into Re x >= 0, where the
// asymptotic forms hold, since J0 and J1(x)/x are even.
//
// The normalisation sum of the recurrence cancels for a large imaginary part
// (it adds terms of size I0(|Im x|) up to 1), so in 8 <= |x| < 25 the relative
// error grows like 1e-16 e^{|Im x|}; the engine's head keeps |Im x| below its
// detour parameter, far from that.
#pragma once

#include <cmath>
#include <complex>

namespace kv_contour {

using cd = std::complex<double>;

constexpr double KV_PI = 3.141592653589793;

// Reciprocals 1/k (k = 1..81) for the series and the asymptotic coefficients,
// so that the hot loops multiply instead of dividing; KV_INV[0] = 0.
struct KvInvTable {
    double v[82];
    constexpr KvInvTable() : v{} {
        for (int k = 1; k < 82; ++k) v[k] = 1.0 / k;
    }
};
constexpr KvInvTable KV_INV_TABLE{};
constexpr const double* KV_INV = KV_INV_TABLE.v;

inline double kv_norm2(double v) noexcept { return v * v; }
inline double kv_norm2(const cd& v) noexcept { return v.real() * v.real() + v.imag() * v.imag(); }

// A cheap size for the rescaling test of the recurrence.
inline double kv_mag(double v) noexcept { return std::fabs(v); }
inline double kv_mag(const cd& v) noexcept { return std::fmax(std::fabs(v.real()), std::fabs(v.imag())); }

// J0(z) = sum w^m/(m!)^2 and J1(z) = z/2 sum w^m/(m!(m+1)!), w = -z^2/4.
// Stops once both new terms are below 1e-19 of the largest term so far.
template <class T>
inline void kv_bessel_series(const T& z, T& j0, T& j1) noexcept {
    const T w = -0.25 * (z * z);
    T t0 = 1.0, s0 = 1.0;
    T t1 = 0.5, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        t0 = t0 * ((KV_INV[m] * KV_INV[m]) * w);
        t1 = t1 * ((KV_INV[m + 1] * KV_INV[m]) * w);
        s0 += t0;
        s1 += t1;
        const double a0 = kv_norm2(t0), a1 = kv_norm2(t1);
        p0 = std::fmax(p0, a0);
        p1 = std::fmax(p1, a1);
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    j1 = z * s1;
}

// f_{n-1} = (2n/z) f_n - f_{n+1} from f_M = 1e-280, f_{M+1} = 0, normalised
// by f_0 + 2 (f_2 + f_4 + ... + f_M). Rescaled by 1e-250 before it can overflow.
template <class T>
inline void kv_bessel_miller(const T& z, double az, T& j0, T& j1) noexcept {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = T(2.0) / z;
    T f_next = 0.0, f = 1e-280, s = 0.0, j0v = 0.0, j1v = 0.0;
    for (int n = M; n >= 1; --n) {
        if ((n & 1) == 0) s += 2.0 * f;
        const T f_prev = (static_cast<double>(n) * inv2z) * f - f_next;
        f_next = f;
        f = f_prev;
        if (n == 2) j1v = f;
        if (n == 1) j0v = f;
        if (kv_mag(f) > 1e250) {
            f *= 1e-250;
            f_next *= 1e-250;
            s *= 1e-250;
            j1v *= 1e-250;
            j0v *= 1e-250;
        }
    }
    s += j0v;
    const T inv_s = T(1.0) / s;
    j0 = j0v * inv_s;
    j1 = j1v * inv_s;
}

// Hankel's sums P and Q for 4 nu^2 = mu, cut where the terms start to grow.
template <class T>
inline void kv_bessel_pq(const T& z, double mu, T& P, T& Q) noexcept {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const T iz = T(1.0) / z;
    double prev = HUGE_VAL;
    for (int k = 1; k <= 40; ++k) {
        const double kk = 2.0 * k - 1.0;
        c = c * ((mu - kk * kk) * 0.125 * KV_INV[k] * iz);
        const double n = kv_norm2(c);
        if (!(n < prev)) break;
        switch (k & 3) {
            case 1: Q += c; break;
            case 2: P -= c; break;
            case 3: Q -= c; break;
            default: P += c; break;
        }
        if (n < 1e-40) break;
        prev = n;
    }
}

// J_nu = sqrt(2/(pi z)) (P cos(z - (2nu+1)pi/4) - Q sin(z - (2nu+1)pi/4)) with
// the shifted cosines and sines expanded through cos z and sin z.
template <class T>
inline void kv_bessel_asymptotic(const T& z, T& j0, T& j1) noexcept {
    T P0, Q0, P1, Q1;
    kv_bessel_pq(z, 0.0, P0, Q0);
    kv_bessel_pq(z, 4.0, P1, Q1);
    const T cz = std::cos(z), sz = std::sin(z);
    const T pref = std::sqrt(T(1.0) / (KV_PI * z));
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz - (P1 - Q1) * cz);
}

// J0(z) and J1(z) by regime; nz = |z|^2. A NaN modulus fails both tests and
// lands in the asymptotic forms, which return NaN.
template <class T>
inline void kv_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) noexcept {
    if (nz < 64.0)
        kv_bessel_series(z, b0, b1);
    else if (nz < 625.0)
        kv_bessel_miller(z, std::sqrt(nz), b0, b1);
    else
        kv_bessel_asymptotic(z, b0, b1);
}

inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) noexcept {
    const double nx = kv_norm2(x);
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = 1.0 - 0.25 * xx;
        j1x = 0.5 - xx / 16.0;
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        double b0, b1;
        kv_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    const cd z = x.real() < 0.0 ? -x : x;
    cd b0, b1;
    kv_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

}  // namespace kv_contour
