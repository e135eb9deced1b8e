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

// A cheap size for the rescaling test of the recurrence. (Plain comparisons:
// std::fmax is a library call under these flags.)
inline double kv_max(double a, double b) noexcept { return b > a ? b : a; }
inline double kv_mag(double v) noexcept { return std::fabs(v); }
inline double kv_mag(const cd& v) noexcept { return kv_max(std::fabs(v.real()), std::fabs(v.imag())); }

// Products inside the three regimes' loops. Their operands are finite and so
// are their results (the loops run only for finite |z| in their ranges, and the
// recurrence rescales before 1e250), and for such operands the plain formula is
// bit for bit what the full-range (C99 Annex G) product returns; it skips that
// product's NaN test and slow path, which cost more than the product itself.
inline double kv_mul(double a, double b) noexcept { return a * b; }
inline cd kv_mul(const cd& a, const cd& b) noexcept {
    const double ac = a.real() * b.real(), bd = a.imag() * b.imag();
    const double ad = a.real() * b.imag(), bc = a.imag() * b.real();
    return cd(ac - bd, ad + bc);
}

// J0(z) = sum w^m/(m!)^2 and J1(z) = z/2 sum w^m/(m!(m+1)!), w = -z^2/4.
// Stops once both new terms are below 1e-19 of the largest term so far.
template <class T>
inline void kv_bessel_series(const T& z, T& j0, T& j1) noexcept {
    const T w = -0.25 * (z * z);
    T t0 = 1.0, s0 = 1.0;
    T t1 = 0.5, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        t0 = kv_mul(t0, (KV_INV[m] * KV_INV[m]) * w);
        t1 = kv_mul(t1, (KV_INV[m + 1] * KV_INV[m]) * w);
        s0 += t0;
        s1 += t1;
        const double a0 = kv_norm2(t0), a1 = kv_norm2(t1);
        p0 = kv_max(p0, a0);
        p1 = kv_max(p1, a1);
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
        const T f_prev = kv_mul(static_cast<double>(n) * inv2z, f) - f_next;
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

// Hankel's sums P and Q for 4 nu^2 = mu, cut where the terms start to grow:
// c_k = prod_{i<=k} (mu - (2i-1)^2)/(8 i z), added to Q, P, Q, P with the
// signs +, -, -, + (k = 1, 2, 3, 4 mod 4). One term per step(), so that the
// asymptotic forms can run the sums of J0 and J1 side by side.
constexpr double kv_hankel_factor(double mu, int k) {
    return (mu - (2.0 * k - 1.0) * (2.0 * k - 1.0)) * 0.125 * KV_INV[k];
}

template <class T>
struct KvHankelSum {
    T P = 1.0, Q = 0.0, c = 1.0;
    double mu;
    double prev = HUGE_VAL;
    bool done = false;
    explicit KvHankelSum(double mu_) : mu(mu_) {}
    template <int PHASE>
    void step(int k, const T& iz) noexcept {
        if (done) return;
        c = kv_mul(c, kv_hankel_factor(mu, k) * iz);
        const double n = kv_norm2(c);
        if (!(n < prev)) {
            done = true;
            return;
        }
        if (PHASE == 1) Q += c;
        if (PHASE == 2) P -= c;
        if (PHASE == 3) Q -= c;
        if (PHASE == 0) P += c;
        if (n < 1e-40) done = true;
        prev = n;
    }
    // Terms k .. k+3, k = 1 mod 4.
    void step4(int k, const T& iz) noexcept {
        step<1>(k, iz);
        step<2>(k + 1, iz);
        step<3>(k + 2, iz);
        step<0>(k + 3, iz);
    }
};

template <class T>
inline void kv_bessel_pq(const T& z, double mu, T& P, T& Q) noexcept {
    const T iz = T(1.0) / z;
    KvHankelSum<T> h(mu);
    for (int k = 1; k <= 40 && !h.done; k += 4) h.step4(k, iz);
    P = h.P;
    Q = h.Q;
}

// cos z and sin z together. For a complex z = a + jb both share sin a, cos a,
// cosh b and sinh b, the last two from one expm1: with E = e^|b| - 1,
// sinh|b| = (E + E/(E+1))/2 and cosh b = 1 + E^2/(2(E+1)), both to a unit or
// two in the last place. Beyond |b| = 350 (where E^2 would overflow) and for
// non-finite parts the library's own complex functions are called.
inline void kv_cos_sin(double z, double& c, double& s) noexcept { ::sincos(z, &s, &c); }
inline void kv_cos_sin(const cd& z, cd& c, cd& s) noexcept {
    const double b = z.imag();
    const double ab = std::fabs(b);
    if (ab <= 350.0 && std::isfinite(z.real())) {
        double sa, ca;
        ::sincos(z.real(), &sa, &ca);
        const double E = std::expm1(ab);
        const double E1 = E + 1.0;
        const double chb = 1.0 + (E * E) / (E1 + E1);
        const double shb = std::copysign(0.5 * (E + E / E1), b);
        c = cd(ca * chb, -(sa * shb));
        s = cd(sa * chb, ca * shb);
    } else {
        c = std::cos(z);
        s = std::sin(z);
    }
}

// J_nu = sqrt(2/(pi z)) (P cos(z - (2nu+1)pi/4) - Q sin(z - (2nu+1)pi/4)) with
// the shifted cosines and sines expanded through cos z and sin z.
template <class T>
inline void kv_bessel_asymptotic(const T& z, T& j0, T& j1) noexcept {
    // The two sums are independent chains of products: stepping them together
    // overlaps their latencies. Each takes exactly the terms it would alone.
    const T iz = T(1.0) / z;
    KvHankelSum<T> h0(0.0), h1(4.0);
    for (int k = 1; k <= 40 && !(h0.done && h1.done); k += 4) {
        h0.step4(k, iz);
        h1.step4(k, iz);
    }
    const T P0 = h0.P, Q0 = h0.Q, P1 = h1.P, Q1 = h1.Q;
    T cz, sz;
    kv_cos_sin(z, cz, sz);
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
