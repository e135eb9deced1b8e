// J0(x) and J1(x)/x at a complex x for the contour engine's Sommerfeld
// integrands (namespace kv_contour; the six-integral engine of the somm
// kernels has its own, different Bessel functions).
//
// Interface (stable):
//   kv_contour::bessel_j0_j1x(const cd& x, cd& j0, cd& j1x)
//     writes J0(x) and J1(x)/x. Pure, no allocation, no failure; safe from any
//     number of threads. A NaN or infinite x gives NaN.
//   kv_contour::bessel_j0_j1x_array(x, j0, j1x, n)
//     the same values over an array (the element-wise entry).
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
//
// Evaluation: every regime has a form on AVX2 lanes, one argument per lane,
// each lane taking exactly its own terms and stopping by its own rule. The
// array form runs the arguments of a regime four or eight at a time; the
// single-argument form runs the same lanes on copies of its argument, or the
// scalar form where the lanes repeat it product for product, so the two agree
// bit for bit. (The real series and recurrence are the scalar real values
// exactly; the asymptotic forms take cos and sin from glibc's vector
// functions.)
// The complex lanes use the plain complex product and quotient (their range
// keeps every operand finite) where the full-range library ones would test
// for NaN and rescale.
#pragma once

#include "_accel_common.hpp"

#include <immintrin.h>

#include <cmath>
#include <complex>
#include <cstddef>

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

// ---------------------------------------------------------------------------
// The asymptotic forms at four complex arguments at once, one per lane of an
// AVX2 register (real and imaginary parts in separate registers). Each lane
// takes the terms of its own two Hankel sums and stops where it would alone;
// the group runs until its last lane has stopped. Lanes never mix, so a
// value does not depend on the other arguments of its group, and the
// single-argument form runs the same code on a group of copies: the engine's
// integrands and the element-wise entry agree bit for bit.
//
// Its range: z with Re z >= 0 (reflected), 625 <= |z|^2 <= 1e300 and
// |Im z| <= 350. There every product and quotient stays finite and normal
// (|cosh Im z| < 1e153), so the plain complex formulas are exact to rounding
// where the full-range ones test for NaN and rescale. Outside it (huge
// imaginary parts, huge or non-finite z) the generic form above is used.
inline bool kv_asym4_range(double nz, double im) noexcept {
    return nz >= 625.0 && nz <= 1e300 && std::fabs(im) <= 350.0;
}

// The factors (mu - (2k-1)^2)/(8k) of the two sums (mu = 0, 4), k = 1..40.
struct KvHankelTable {
    double f0[41], f1[41];
    constexpr KvHankelTable() : f0{}, f1{} {
        for (int k = 1; k <= 40; ++k) {
            f0[k] = kv_hankel_factor(0.0, k);
            f1[k] = kv_hankel_factor(4.0, k);
        }
    }
};
constexpr KvHankelTable KV_HANKEL{};

// One Hankel sum over four lanes; act marks the lanes still adding terms.
struct KvHankel4 {
    __m256d Pr, Pi, Qr, Qi, cr, ci, prev, act;
    KvHankel4()
        : Pr(_mm256_set1_pd(1.0)), Pi(_mm256_setzero_pd()), Qr(_mm256_setzero_pd()), Qi(_mm256_setzero_pd()),
          cr(_mm256_set1_pd(1.0)), ci(_mm256_setzero_pd()), prev(_mm256_set1_pd(HUGE_VAL)),
          act(_mm256_castsi256_pd(_mm256_set1_epi64x(-1))) {}
    // c <- c (f iz), the same products in the same order as the scalar step.
    template <int PHASE>
    void step(double f, __m256d izr, __m256d izi) noexcept {
        const __m256d vf = _mm256_set1_pd(f);
        const __m256d gr = _mm256_mul_pd(vf, izr), gi = _mm256_mul_pd(vf, izi);
        const __m256d nr = _mm256_sub_pd(_mm256_mul_pd(cr, gr), _mm256_mul_pd(ci, gi));
        const __m256d ni = _mm256_add_pd(_mm256_mul_pd(cr, gi), _mm256_mul_pd(ci, gr));
        cr = nr;
        ci = ni;
        const __m256d n = _mm256_add_pd(_mm256_mul_pd(cr, cr), _mm256_mul_pd(ci, ci));
        act = _mm256_and_pd(act, _mm256_cmp_pd(n, prev, _CMP_LT_OQ));
        // A stopped lane adds +0, which leaves its sums as they are (P starts
        // at 1 and Q at +0, and neither can become -0).
        const __m256d ar = _mm256_and_pd(cr, act), ai = _mm256_and_pd(ci, act);
        if (PHASE == 1) {
            Qr = _mm256_add_pd(Qr, ar);
            Qi = _mm256_add_pd(Qi, ai);
        } else if (PHASE == 2) {
            Pr = _mm256_sub_pd(Pr, ar);
            Pi = _mm256_sub_pd(Pi, ai);
        } else if (PHASE == 3) {
            Qr = _mm256_sub_pd(Qr, ar);
            Qi = _mm256_sub_pd(Qi, ai);
        } else {
            Pr = _mm256_add_pd(Pr, ar);
            Pi = _mm256_add_pd(Pi, ai);
        }
        act = _mm256_andnot_pd(_mm256_cmp_pd(n, _mm256_set1_pd(1e-40), _CMP_LT_OQ), act);
        prev = n;
    }
};

// cosh b and sinh b share one expm1, as in kv_cos_sin: with E = e^|b| - 1,
// sinh|b| = (E + E/(E+1))/2 and cosh b = 1 + E^2/(2(E+1)). expm1 lane by lane
// (glibc's vector exponential is a few units in the last place less accurate,
// and cosh Im z scales every term of the result).
inline void kv_cosh_sinh4(__m256d b, __m256d& ch, __m256d& sh) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    alignas(32) double a[4], e[4];
    _mm256_store_pd(a, _mm256_andnot_pd(sign, b));
    // A lane equal to the one before it (the copies of a single argument or
    // of a group's padding) reuses its value.
    e[0] = std::expm1(a[0]);
    for (int l = 1; l < 4; ++l) e[l] = a[l] == a[l - 1] ? e[l - 1] : std::expm1(a[l]);
    const __m256d E = _mm256_load_pd(e);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d E1 = _mm256_add_pd(E, one);
    ch = _mm256_add_pd(one, _mm256_div_pd(_mm256_mul_pd(E, E), _mm256_add_pd(E1, E1)));
    const __m256d mag = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(E, _mm256_div_pd(E, E1)));
    sh = _mm256_or_pd(mag, _mm256_and_pd(sign, b));
}

// J0(z) and J1(z)/z at four z in the range above from their two sums.
inline void kv_asym4_close(__m256d zr, __m256d zi, __m256d nz, const KvHankel4& h0, const KvHankel4& h1,
                           __m256d& j0r, __m256d& j0i, __m256d& j1xr, __m256d& j1xi) noexcept {
    // cos z = cos a cosh b - j sin a sinh b, sin z = sin a cosh b + j cos a sinh b.
    __m256d sa, ca, chb, shb;
    accel::sincos4(zr, sa, ca);
    kv_cosh_sinh4(zi, chb, shb);
    const __m256d czr = _mm256_mul_pd(ca, chb);
    const __m256d czi = _mm256_xor_pd(_mm256_mul_pd(sa, shb), _mm256_set1_pd(-0.0));
    const __m256d szr = _mm256_mul_pd(sa, chb);
    const __m256d szi = _mm256_mul_pd(ca, shb);
    // sqrt(1/(pi z)): w = 1/(pi z) has Re w >= 0, so its principal root is
    // t + j Im w/(2t) with t = sqrt((Re w + |w|)/2), |w| = 1/(pi |z|).
    const __m256d vpi = _mm256_set1_pd(KV_PI);
    const __m256d pz2 = _mm256_mul_pd(_mm256_mul_pd(vpi, vpi), nz);
    const __m256d wr = _mm256_div_pd(_mm256_mul_pd(vpi, zr), pz2);
    const __m256d wi = _mm256_div_pd(_mm256_mul_pd(vpi, _mm256_xor_pd(zi, _mm256_set1_pd(-0.0))), pz2);
    const __m256d aw = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(vpi, _mm256_sqrt_pd(nz)));
    const __m256d t = _mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(wr, aw)));
    const __m256d pr = t;
    const __m256d pi = _mm256_div_pd(wi, _mm256_add_pd(t, t));
    auto cmul = [](__m256d ar, __m256d ai, __m256d br, __m256d bi, __m256d& rr, __m256d& ri) {
        rr = _mm256_sub_pd(_mm256_mul_pd(ar, br), _mm256_mul_pd(ai, bi));
        ri = _mm256_add_pd(_mm256_mul_pd(ar, bi), _mm256_mul_pd(ai, br));
    };
    __m256d ur, ui, vr, vi;
    // J0 = pref ((P0 + Q0) cos z + (P0 - Q0) sin z)
    cmul(_mm256_add_pd(h0.Pr, h0.Qr), _mm256_add_pd(h0.Pi, h0.Qi), czr, czi, ur, ui);
    cmul(_mm256_sub_pd(h0.Pr, h0.Qr), _mm256_sub_pd(h0.Pi, h0.Qi), szr, szi, vr, vi);
    cmul(pr, pi, _mm256_add_pd(ur, vr), _mm256_add_pd(ui, vi), j0r, j0i);
    // J1 = pref ((P1 + Q1) sin z - (P1 - Q1) cos z), then J1/z = J1 conj(z)/|z|^2.
    cmul(_mm256_add_pd(h1.Pr, h1.Qr), _mm256_add_pd(h1.Pi, h1.Qi), szr, szi, ur, ui);
    cmul(_mm256_sub_pd(h1.Pr, h1.Qr), _mm256_sub_pd(h1.Pi, h1.Qi), czr, czi, vr, vi);
    __m256d j1r, j1i;
    cmul(pr, pi, _mm256_sub_pd(ur, vr), _mm256_sub_pd(ui, vi), j1r, j1i);
    cmul(j1r, j1i, zr, _mm256_xor_pd(zi, _mm256_set1_pd(-0.0)), j1xr, j1xi);
    j1xr = _mm256_div_pd(j1xr, nz);
    j1xi = _mm256_div_pd(j1xi, nz);
}

// W registers of four lanes: the sums of the W groups advance together.
template <int W>
inline void kv_bessel_asymptotic_lanes(const __m256d* zr, const __m256d* zi, const __m256d* nz, __m256d* j0r,
                                       __m256d* j0i, __m256d* j1xr, __m256d* j1xi) noexcept {
    // 1/z = conj(z)/|z|^2.
    __m256d izr[W], izi[W];
    KvHankel4 h0[W], h1[W];
    for (int w = 0; w < W; ++w) {
        izr[w] = _mm256_div_pd(zr[w], nz[w]);
        izi[w] = _mm256_div_pd(_mm256_xor_pd(zi[w], _mm256_set1_pd(-0.0)), nz[w]);
    }
    for (int k = 1; k <= 40; k += 4) {
        int any = 0;
        for (int w = 0; w < W; ++w) {
            h0[w].template step<1>(KV_HANKEL.f0[k], izr[w], izi[w]);
            h1[w].template step<1>(KV_HANKEL.f1[k], izr[w], izi[w]);
            h0[w].template step<2>(KV_HANKEL.f0[k + 1], izr[w], izi[w]);
            h1[w].template step<2>(KV_HANKEL.f1[k + 1], izr[w], izi[w]);
            h0[w].template step<3>(KV_HANKEL.f0[k + 2], izr[w], izi[w]);
            h1[w].template step<3>(KV_HANKEL.f1[k + 2], izr[w], izi[w]);
            h0[w].template step<0>(KV_HANKEL.f0[k + 3], izr[w], izi[w]);
            h1[w].template step<0>(KV_HANKEL.f1[k + 3], izr[w], izi[w]);
            any |= _mm256_movemask_pd(_mm256_or_pd(h0[w].act, h1[w].act));
        }
        if (any == 0) break;
    }
    for (int w = 0; w < W; ++w) kv_asym4_close(zr[w], zi[w], nz[w], h0[w], h1[w], j0r[w], j0i[w], j1xr[w], j1xi[w]);
}

inline void kv_bessel_asymptotic4(__m256d zr, __m256d zi, __m256d nz, __m256d& j0r, __m256d& j0i, __m256d& j1xr,
                                  __m256d& j1xi) noexcept {
    kv_bessel_asymptotic_lanes<1>(&zr, &zi, &nz, &j0r, &j0i, &j1xr, &j1xi);
}


// The asymptotic forms at 4 W real arguments x >= 25 (|x|^2 <= 1e300), in
// the real arithmetic of the scalar form and with the same products; only
// cos x and sin x come from the vector functions.
struct KvHankel4R {
    __m256d P = _mm256_set1_pd(1.0), Q = _mm256_setzero_pd(), c = _mm256_set1_pd(1.0);
    __m256d prev = _mm256_set1_pd(HUGE_VAL);
    __m256d act = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    template <int PHASE>
    void step(double f, __m256d iz) noexcept {
        c = _mm256_mul_pd(c, _mm256_mul_pd(_mm256_set1_pd(f), iz));
        const __m256d n = _mm256_mul_pd(c, c);
        act = _mm256_and_pd(act, _mm256_cmp_pd(n, prev, _CMP_LT_OQ));
        const __m256d a = _mm256_and_pd(c, act);
        if (PHASE == 1) Q = _mm256_add_pd(Q, a);
        else if (PHASE == 2) P = _mm256_sub_pd(P, a);
        else if (PHASE == 3) Q = _mm256_sub_pd(Q, a);
        else P = _mm256_add_pd(P, a);
        act = _mm256_andnot_pd(_mm256_cmp_pd(n, _mm256_set1_pd(1e-40), _CMP_LT_OQ), act);
        prev = n;
    }
};

template <int W>
inline void kv_bessel_asymptotic_lanes_r(const __m256d* x, __m256d* j0, __m256d* j1x) noexcept {
    __m256d iz[W];
    KvHankel4R h0[W], h1[W];
    for (int w = 0; w < W; ++w) iz[w] = _mm256_div_pd(_mm256_set1_pd(1.0), x[w]);
    for (int k = 1; k <= 40; k += 4) {
        int any = 0;
        for (int w = 0; w < W; ++w) {
            h0[w].template step<1>(KV_HANKEL.f0[k], iz[w]);
            h1[w].template step<1>(KV_HANKEL.f1[k], iz[w]);
            h0[w].template step<2>(KV_HANKEL.f0[k + 1], iz[w]);
            h1[w].template step<2>(KV_HANKEL.f1[k + 1], iz[w]);
            h0[w].template step<3>(KV_HANKEL.f0[k + 2], iz[w]);
            h1[w].template step<3>(KV_HANKEL.f1[k + 2], iz[w]);
            h0[w].template step<0>(KV_HANKEL.f0[k + 3], iz[w]);
            h1[w].template step<0>(KV_HANKEL.f1[k + 3], iz[w]);
            any |= _mm256_movemask_pd(_mm256_or_pd(h0[w].act, h1[w].act));
        }
        if (any == 0) break;
    }
    for (int w = 0; w < W; ++w) {
        __m256d sz, cz;
        accel::sincos4(x[w], sz, cz);
        const __m256d pref =
            _mm256_sqrt_pd(_mm256_div_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(_mm256_set1_pd(KV_PI), x[w])));
        j0[w] = _mm256_mul_pd(pref, _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(h0[w].P, h0[w].Q), cz),
                                                  _mm256_mul_pd(_mm256_sub_pd(h0[w].P, h0[w].Q), sz)));
        const __m256d j1 = _mm256_mul_pd(pref, _mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(h1[w].P, h1[w].Q), sz),
                                                             _mm256_mul_pd(_mm256_sub_pd(h1[w].P, h1[w].Q), cz)));
        j1x[w] = _mm256_div_pd(j1, x[w]);
    }
}

// The real form as a group kernel: zi and the imaginary outputs are zero.
template <int W>
inline void kv_bessel_asymptotic_lanes_x(const __m256d* zr, const __m256d*, const __m256d*, __m256d* j0r,
                                         __m256d* j0i, __m256d* j1xr, __m256d* j1xi) noexcept {
    kv_bessel_asymptotic_lanes_r<W>(zr, j0r, j1xr);
    for (int w = 0; w < W; ++w) j0i[w] = j1xi[w] = _mm256_setzero_pd();
}

inline void kv_bessel_asymptotic4x(__m256d zr, __m256d zi, __m256d nz, __m256d& j0r, __m256d& j0i, __m256d& j1xr,
                                   __m256d& j1xi) noexcept {
    kv_bessel_asymptotic_lanes_x<1>(&zr, &zi, &nz, &j0r, &j0i, &j1xr, &j1xi);
}

// Miller's recurrence at four complex arguments with 64 <= |z|^2 < 625, one
// per lane, each lane with its own start M and its own rescaling: a lane
// joins the recurrence at its n = M and until then keeps f_M = 1e-280,
// f_{M+1} = 0, so it takes exactly the steps it would alone. The chain of
// products is the cost of this regime; four independent chains run in the
// time of one. 2/z and the closing quotients use the plain formulas (|z| in
// [8, 25); the sum s is first scaled by a power of two to modulus in [1, 4)).
inline bool kv_miller4_range(double nz) noexcept { return nz >= 64.0 && nz < 625.0; }

// W registers of four lanes each: the W chains of products are independent,
// so a core overlaps their latencies (W = 2 in the element-wise entry).
template <int W>
inline void kv_bessel_miller_lanes(const __m256d* zr, const __m256d* zi, const __m256d* nz, __m256d* j0r,
                                   __m256d* j0i, __m256d* j1xr, __m256d* j1xi) noexcept {
    alignas(32) double azs[4 * W], ms[4 * W];
    for (int w = 0; w < W; ++w) _mm256_store_pd(azs + 4 * w, _mm256_sqrt_pd(nz[w]));
    int mmax = 0;
    for (int l = 0; l < 4 * W; ++l) {
        const int M = 2 * static_cast<int>(16.0 + 0.75 * azs[l]);
        ms[l] = M;
        mmax = M > mmax ? M : mmax;
    }
    const __m256d neg = _mm256_set1_pd(-0.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d big = _mm256_set1_pd(1e250);
    const __m256d down = _mm256_set1_pd(1e-250);
    __m256d vm[W], i2r[W], i2i[W], fnr[W], fni[W], fr[W], fi[W], sr[W], si[W], j0vr[W], j0vi[W], j1vr[W], j1vi[W];
    for (int w = 0; w < W; ++w) {
        vm[w] = _mm256_load_pd(ms + 4 * w);
        i2r[w] = _mm256_div_pd(_mm256_mul_pd(two, zr[w]), nz[w]);
        i2i[w] = _mm256_div_pd(_mm256_mul_pd(two, _mm256_xor_pd(zi[w], neg)), nz[w]);
        fnr[w] = fni[w] = fi[w] = sr[w] = si[w] = _mm256_setzero_pd();
        j0vr[w] = j0vi[w] = j1vr[w] = j1vi[w] = _mm256_setzero_pd();
        fr[w] = _mm256_set1_pd(1e-280);
    }
    for (int n = mmax; n >= 1; --n) {
        const __m256d vn = _mm256_set1_pd(static_cast<double>(n));
        int any_over = 0;
        __m256d over[W];
        for (int w = 0; w < W; ++w) {
            const __m256d on = _mm256_cmp_pd(vn, vm[w], _CMP_LE_OQ);
            if ((n & 1) == 0) {
                // A lane that has not started adds +0 to its +0 sum.
                sr[w] = _mm256_add_pd(sr[w], _mm256_and_pd(_mm256_mul_pd(two, fr[w]), on));
                si[w] = _mm256_add_pd(si[w], _mm256_and_pd(_mm256_mul_pd(two, fi[w]), on));
            }
            const __m256d gr = _mm256_mul_pd(vn, i2r[w]), gi = _mm256_mul_pd(vn, i2i[w]);
            const __m256d pr =
                _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(gr, fr[w]), _mm256_mul_pd(gi, fi[w])), fnr[w]);
            const __m256d pi =
                _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(gr, fi[w]), _mm256_mul_pd(gi, fr[w])), fni[w]);
            fnr[w] = _mm256_blendv_pd(fnr[w], fr[w], on);
            fni[w] = _mm256_blendv_pd(fni[w], fi[w], on);
            fr[w] = _mm256_blendv_pd(fr[w], pr, on);
            fi[w] = _mm256_blendv_pd(fi[w], pi, on);
            if (n == 2) {
                j1vr[w] = fr[w];
                j1vi[w] = fi[w];
            }
            if (n == 1) {
                j0vr[w] = fr[w];
                j0vi[w] = fi[w];
            }
            const __m256d mag = _mm256_max_pd(_mm256_andnot_pd(neg, fr[w]), _mm256_andnot_pd(neg, fi[w]));
            over[w] = _mm256_cmp_pd(mag, big, _CMP_GT_OQ);
            any_over |= _mm256_movemask_pd(over[w]);
        }
        if (any_over) {
            for (int w = 0; w < W; ++w) {
                const __m256d sc = _mm256_blendv_pd(_mm256_set1_pd(1.0), down, over[w]);
                fr[w] = _mm256_mul_pd(fr[w], sc);
                fi[w] = _mm256_mul_pd(fi[w], sc);
                fnr[w] = _mm256_mul_pd(fnr[w], sc);
                fni[w] = _mm256_mul_pd(fni[w], sc);
                sr[w] = _mm256_mul_pd(sr[w], sc);
                si[w] = _mm256_mul_pd(si[w], sc);
                j1vr[w] = _mm256_mul_pd(j1vr[w], sc);
                j1vi[w] = _mm256_mul_pd(j1vi[w], sc);
                j0vr[w] = _mm256_mul_pd(j0vr[w], sc);
                j0vi[w] = _mm256_mul_pd(j0vi[w], sc);
            }
        }
    }
    for (int w = 0; w < W; ++w) {
        const __m256d tr = _mm256_add_pd(sr[w], j0vr[w]);
        const __m256d ti = _mm256_add_pd(si[w], j0vi[w]);
        // 1/s = p conj(s p)/|s p|^2, p = 2^-e the power of two that brings the
        // larger part of s into [1, 2): exact scalings, no overflow.
        const __m256i ebits = _mm256_and_si256(
            _mm256_castpd_si256(_mm256_max_pd(_mm256_andnot_pd(neg, tr), _mm256_andnot_pd(neg, ti))),
            _mm256_set1_epi64x(0x7ff0000000000000LL));
        const __m256d p = _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_set1_epi64x(0x7fe0000000000000LL), ebits));
        const __m256d spr = _mm256_mul_pd(tr, p), spi = _mm256_mul_pd(ti, p);
        const __m256d sn = _mm256_add_pd(_mm256_mul_pd(spr, spr), _mm256_mul_pd(spi, spi));
        const __m256d isr = _mm256_mul_pd(_mm256_div_pd(spr, sn), p);
        const __m256d isi = _mm256_mul_pd(_mm256_div_pd(_mm256_xor_pd(spi, neg), sn), p);
        j0r[w] = _mm256_sub_pd(_mm256_mul_pd(j0vr[w], isr), _mm256_mul_pd(j0vi[w], isi));
        j0i[w] = _mm256_add_pd(_mm256_mul_pd(j0vr[w], isi), _mm256_mul_pd(j0vi[w], isr));
        const __m256d j1r = _mm256_sub_pd(_mm256_mul_pd(j1vr[w], isr), _mm256_mul_pd(j1vi[w], isi));
        const __m256d j1i = _mm256_add_pd(_mm256_mul_pd(j1vr[w], isi), _mm256_mul_pd(j1vi[w], isr));
        // J1/z = J1 conj(z)/|z|^2.
        j1xr[w] = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(j1r, zr[w]), _mm256_mul_pd(j1i, zi[w])), nz[w]);
        j1xi[w] = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(j1i, zr[w]), _mm256_mul_pd(j1r, zi[w])), nz[w]);
    }
}

inline void kv_bessel_miller4(__m256d zr, __m256d zi, __m256d nz, __m256d& j0r, __m256d& j0i, __m256d& j1xr,
                              __m256d& j1xi) noexcept {
    kv_bessel_miller_lanes<1>(&zr, &zi, &nz, &j0r, &j0i, &j1xr, &j1xi);
}

// Miller's recurrence at four real arguments 8 <= x < 25: the scalar real
// form's products lane by lane (the same values), four chains at once.
template <int W>
inline void kv_bessel_miller_lanes_r(const __m256d* x, const __m256d* nz, __m256d* j0, __m256d* j1x) noexcept {
    alignas(32) double azs[4 * W], ms[4 * W];
    for (int w = 0; w < W; ++w) _mm256_store_pd(azs + 4 * w, _mm256_sqrt_pd(nz[w]));
    int mmax = 0;
    for (int l = 0; l < 4 * W; ++l) {
        const int M = 2 * static_cast<int>(16.0 + 0.75 * azs[l]);
        ms[l] = M;
        mmax = M > mmax ? M : mmax;
    }
    const __m256d neg = _mm256_set1_pd(-0.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d big = _mm256_set1_pd(1e250);
    const __m256d down = _mm256_set1_pd(1e-250);
    __m256d vm[W], inv2z[W], fn[W], f[W], s[W], j0v[W], j1v[W];
    for (int w = 0; w < W; ++w) {
        vm[w] = _mm256_load_pd(ms + 4 * w);
        inv2z[w] = _mm256_div_pd(two, x[w]);
        fn[w] = s[w] = j0v[w] = j1v[w] = _mm256_setzero_pd();
        f[w] = _mm256_set1_pd(1e-280);
    }
    for (int n = mmax; n >= 1; --n) {
        const __m256d vn = _mm256_set1_pd(static_cast<double>(n));
        int any_over = 0;
        __m256d over[W];
        for (int w = 0; w < W; ++w) {
            const __m256d on = _mm256_cmp_pd(vn, vm[w], _CMP_LE_OQ);
            if ((n & 1) == 0) s[w] = _mm256_add_pd(s[w], _mm256_and_pd(_mm256_mul_pd(two, f[w]), on));
            const __m256d fp = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(vn, inv2z[w]), f[w]), fn[w]);
            fn[w] = _mm256_blendv_pd(fn[w], f[w], on);
            f[w] = _mm256_blendv_pd(f[w], fp, on);
            if (n == 2) j1v[w] = f[w];
            if (n == 1) j0v[w] = f[w];
            over[w] = _mm256_cmp_pd(_mm256_andnot_pd(neg, f[w]), big, _CMP_GT_OQ);
            any_over |= _mm256_movemask_pd(over[w]);
        }
        if (any_over) {
            for (int w = 0; w < W; ++w) {
                const __m256d sc = _mm256_blendv_pd(_mm256_set1_pd(1.0), down, over[w]);
                f[w] = _mm256_mul_pd(f[w], sc);
                fn[w] = _mm256_mul_pd(fn[w], sc);
                s[w] = _mm256_mul_pd(s[w], sc);
                j1v[w] = _mm256_mul_pd(j1v[w], sc);
                j0v[w] = _mm256_mul_pd(j0v[w], sc);
            }
        }
    }
    for (int w = 0; w < W; ++w) {
        const __m256d inv_s = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_add_pd(s[w], j0v[w]));
        j0[w] = _mm256_mul_pd(j0v[w], inv_s);
        j1x[w] = _mm256_div_pd(_mm256_mul_pd(j1v[w], inv_s), x[w]);
    }
}

template <int W>
inline void kv_bessel_miller_lanes_x(const __m256d* zr, const __m256d*, const __m256d* nz, __m256d* j0r,
                                     __m256d* j0i, __m256d* j1xr, __m256d* j1xi) noexcept {
    kv_bessel_miller_lanes_r<W>(zr, nz, j0r, j1xr);
    for (int w = 0; w < W; ++w) j0i[w] = j1xi[w] = _mm256_setzero_pd();
}

inline void kv_bessel_miller4x(__m256d zr, __m256d zi, __m256d nz, __m256d& j0r, __m256d& j0i, __m256d& j1xr,
                               __m256d& j1xi) noexcept {
    kv_bessel_miller_lanes_x<1>(&zr, &zi, &nz, &j0r, &j0i, &j1xr, &j1xi);
}

// The ascending series at 4 W arguments with 1e-12 <= |z|^2 < 64, lane by
// lane with the scalar form's products and stop rule (W registers advance
// together, their chains of products overlapping): a lane that has
// stopped adds masked zeros (its sums start at 1 and 1/2 with imaginary
// parts +0 and never become -0, so they stay as they are).
inline bool kv_series4_range(double nz) noexcept { return nz >= 1e-12 && nz < 64.0; }

template <int W>
inline void kv_bessel_series_lanes(const __m256d* zr, const __m256d* zi, const __m256d*, __m256d* j0r,
                                   __m256d* j0i, __m256d* j1xr, __m256d* j1xi) noexcept {
    const __m256d q = _mm256_set1_pd(-0.25);
    const __m256d tiny = _mm256_set1_pd(1e-38);
    __m256d wr[W], wi[W], t0r[W], t0i[W], s0r[W], s0i[W], t1r[W], t1i[W], s1r[W], s1i[W], p0[W], p1[W], act[W];
    for (int v = 0; v < W; ++v) {
        // w = -0.25 (z z)
        wr[v] = _mm256_mul_pd(q, _mm256_sub_pd(_mm256_mul_pd(zr[v], zr[v]), _mm256_mul_pd(zi[v], zi[v])));
        wi[v] = _mm256_mul_pd(q, _mm256_add_pd(_mm256_mul_pd(zr[v], zi[v]), _mm256_mul_pd(zi[v], zr[v])));
        t0r[v] = s0r[v] = p0[v] = _mm256_set1_pd(1.0);
        t1r[v] = s1r[v] = _mm256_set1_pd(0.5);
        t0i[v] = s0i[v] = t1i[v] = s1i[v] = _mm256_setzero_pd();
        p1[v] = _mm256_set1_pd(0.25);
        act[v] = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    }
    for (int m = 1; m <= 79; ++m) {
        const __m256d d0 = _mm256_set1_pd(KV_INV[m] * KV_INV[m]);
        const __m256d d1 = _mm256_set1_pd(KV_INV[m + 1] * KV_INV[m]);
        int any = 0;
        for (int v = 0; v < W; ++v) {
            const __m256d g0r = _mm256_mul_pd(d0, wr[v]), g0i = _mm256_mul_pd(d0, wi[v]);
            const __m256d g1r = _mm256_mul_pd(d1, wr[v]), g1i = _mm256_mul_pd(d1, wi[v]);
            const __m256d n0r = _mm256_sub_pd(_mm256_mul_pd(t0r[v], g0r), _mm256_mul_pd(t0i[v], g0i));
            const __m256d n0i = _mm256_add_pd(_mm256_mul_pd(t0r[v], g0i), _mm256_mul_pd(t0i[v], g0r));
            const __m256d n1r = _mm256_sub_pd(_mm256_mul_pd(t1r[v], g1r), _mm256_mul_pd(t1i[v], g1i));
            const __m256d n1i = _mm256_add_pd(_mm256_mul_pd(t1r[v], g1i), _mm256_mul_pd(t1i[v], g1r));
            t0r[v] = n0r;
            t0i[v] = n0i;
            t1r[v] = n1r;
            t1i[v] = n1i;
            s0r[v] = _mm256_add_pd(s0r[v], _mm256_and_pd(n0r, act[v]));
            s0i[v] = _mm256_add_pd(s0i[v], _mm256_and_pd(n0i, act[v]));
            s1r[v] = _mm256_add_pd(s1r[v], _mm256_and_pd(n1r, act[v]));
            s1i[v] = _mm256_add_pd(s1i[v], _mm256_and_pd(n1i, act[v]));
            const __m256d a0 = _mm256_add_pd(_mm256_mul_pd(n0r, n0r), _mm256_mul_pd(n0i, n0i));
            const __m256d a1 = _mm256_add_pd(_mm256_mul_pd(n1r, n1r), _mm256_mul_pd(n1i, n1i));
            p0[v] = _mm256_blendv_pd(p0[v], a0, _mm256_cmp_pd(a0, p0[v], _CMP_GT_OQ));
            p1[v] = _mm256_blendv_pd(p1[v], a1, _mm256_cmp_pd(a1, p1[v], _CMP_GT_OQ));
            const __m256d stop = _mm256_and_pd(_mm256_cmp_pd(a0, _mm256_mul_pd(tiny, p0[v]), _CMP_LE_OQ),
                                               _mm256_cmp_pd(a1, _mm256_mul_pd(tiny, p1[v]), _CMP_LE_OQ));
            act[v] = _mm256_andnot_pd(stop, act[v]);
            any |= _mm256_movemask_pd(act[v]);
        }
        if (any == 0) break;
    }
    for (int v = 0; v < W; ++v) {
        j0r[v] = s0r[v];
        j0i[v] = s0i[v];
        // J1 = z s1, then J1/z = J1 conj(z)/|z|^2 (|z|^2 >= 1e-12, |J1| < 400).
        const __m256d j1r = _mm256_sub_pd(_mm256_mul_pd(zr[v], s1r[v]), _mm256_mul_pd(zi[v], s1i[v]));
        const __m256d j1i = _mm256_add_pd(_mm256_mul_pd(zr[v], s1i[v]), _mm256_mul_pd(zi[v], s1r[v]));
        const __m256d nz = _mm256_add_pd(_mm256_mul_pd(zr[v], zr[v]), _mm256_mul_pd(zi[v], zi[v]));
        j1xr[v] = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(j1r, zr[v]), _mm256_mul_pd(j1i, zi[v])), nz);
        j1xi[v] = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(j1i, zr[v]), _mm256_mul_pd(j1r, zi[v])), nz);
    }
}

// The real series at 4 W x in the same range: the scalar real form's
// products (the same values), J1/x = (x s1)/x as there.
template <int W>
inline void kv_bessel_series_lanes_x(const __m256d* x, const __m256d*, const __m256d*, __m256d* j0r, __m256d* j0i,
                                     __m256d* j1xr, __m256d* j1xi) noexcept {
    const __m256d tiny = _mm256_set1_pd(1e-38);
    __m256d w[W], t0[W], s0[W], t1[W], s1[W], p0[W], p1[W], act[W];
    for (int v = 0; v < W; ++v) {
        w[v] = _mm256_mul_pd(_mm256_set1_pd(-0.25), _mm256_mul_pd(x[v], x[v]));
        t0[v] = s0[v] = p0[v] = _mm256_set1_pd(1.0);
        t1[v] = s1[v] = _mm256_set1_pd(0.5);
        p1[v] = _mm256_set1_pd(0.25);
        act[v] = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    }
    for (int m = 1; m <= 79; ++m) {
        const __m256d d0 = _mm256_set1_pd(KV_INV[m] * KV_INV[m]);
        const __m256d d1 = _mm256_set1_pd(KV_INV[m + 1] * KV_INV[m]);
        int any = 0;
        for (int v = 0; v < W; ++v) {
            t0[v] = _mm256_mul_pd(t0[v], _mm256_mul_pd(d0, w[v]));
            t1[v] = _mm256_mul_pd(t1[v], _mm256_mul_pd(d1, w[v]));
            s0[v] = _mm256_add_pd(s0[v], _mm256_and_pd(t0[v], act[v]));
            s1[v] = _mm256_add_pd(s1[v], _mm256_and_pd(t1[v], act[v]));
            const __m256d a0 = _mm256_mul_pd(t0[v], t0[v]), a1 = _mm256_mul_pd(t1[v], t1[v]);
            p0[v] = _mm256_blendv_pd(p0[v], a0, _mm256_cmp_pd(a0, p0[v], _CMP_GT_OQ));
            p1[v] = _mm256_blendv_pd(p1[v], a1, _mm256_cmp_pd(a1, p1[v], _CMP_GT_OQ));
            const __m256d stop = _mm256_and_pd(_mm256_cmp_pd(a0, _mm256_mul_pd(tiny, p0[v]), _CMP_LE_OQ),
                                               _mm256_cmp_pd(a1, _mm256_mul_pd(tiny, p1[v]), _CMP_LE_OQ));
            act[v] = _mm256_andnot_pd(stop, act[v]);
            any |= _mm256_movemask_pd(act[v]);
        }
        if (any == 0) break;
    }
    for (int v = 0; v < W; ++v) {
        j0r[v] = s0[v];
        j1xr[v] = _mm256_div_pd(_mm256_mul_pd(x[v], s1[v]), x[v]);
        j0i[v] = j1xi[v] = _mm256_setzero_pd();
    }
}

// A four-lane form at one z (four copies): the same values as in a group.
template <void (*K)(__m256d, __m256d, __m256d, __m256d&, __m256d&, __m256d&, __m256d&)>
inline void kv_lanes1(const cd& z, double nz, cd& j0, cd& j1x) noexcept {
    __m256d j0r, j0i, j1xr, j1xi;
    K(_mm256_set1_pd(z.real()), _mm256_set1_pd(z.imag()), _mm256_set1_pd(nz), j0r, j0i, j1xr, j1xi);
    j0 = cd(_mm256_cvtsd_f64(j0r), _mm256_cvtsd_f64(j0i));
    j1x = cd(_mm256_cvtsd_f64(j1xr), _mm256_cvtsd_f64(j1xi));
    // The caller goes on in scalar code that calls glibc's SSE routines
    // (complex division, cexp, csqrt). When the lane form is not inlined it
    // returns with the upper halves dirty, and every one of those legacy-SSE
    // instructions then pays a merge (a contour integral ran 5x slower).
    _mm256_zeroupper();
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

// |x| < 1e-6: the first two terms.
inline void kv_bessel_tiny(const cd& x, cd& j0, cd& j1x) noexcept {
    const cd xx = x * x;
    j0 = 1.0 - 0.25 * xx;
    j1x = 0.5 - xx / 16.0;
}

// One argument takes the lane forms where they differ from the scalar ones
// (the asymptotic forms' vector sine and cosine, the complex recurrence's
// plain quotients) and the scalar forms where the lanes repeat them product
// for product (the real series and recurrence, the complex series with the
// lanes' closing quotient), which are quicker for a single argument.
inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) noexcept {
    const double nx = kv_norm2(x);
    if (nx < 1e-12) {
        kv_bessel_tiny(x, j0, j1x);
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        if (kv_asym4_range(nx, 0.0)) {
            kv_lanes1<kv_bessel_asymptotic4x>(cd(ax, 0.0), nx, j0, j1x);
            return;
        }
        double b0, b1;
        kv_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    const cd z = x.real() < 0.0 ? -x : x;
    if (kv_asym4_range(nx, z.imag())) {
        kv_lanes1<kv_bessel_asymptotic4>(z, nx, j0, j1x);
        return;
    }
    if (kv_miller4_range(nx)) {
        kv_lanes1<kv_bessel_miller4>(z, nx, j0, j1x);
        return;
    }
    cd b0, b1;
    kv_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    if (kv_series4_range(nx)) {
        // J1/z = J1 conj(z)/|z|^2 as in the lanes (|z|^2 >= 1e-12, |J1| < 400).
        const double zr = z.real(), zi = z.imag();
        const double n2 = zr * zr + zi * zi;
        j1x = cd((b1.real() * zr + b1.imag() * zi) / n2, (b1.imag() * zr - b1.real() * zi) / n2);
        return;
    }
    j1x = b1 / z;
}

// A form on W registers of four lanes, as the groups call it.
using KvLanesFn = void (*)(const __m256d*, const __m256d*, const __m256d*, __m256d*, __m256d*, __m256d*,
                           __m256d*);

// Up to 4 W arguments waiting for a form K on W registers.
template <KvLanesFn K, int W>
struct KvGroup {
    static constexpr int L = 4 * W;
    std::size_t idx[L];
    alignas(32) double zr[L], zi[L], nz[L];
    int m = 0;
    // Adds x (index i, |x|^2 = nx), reflected into Re z >= 0; true when full.
    bool add(std::size_t i, const cd& x, double nx) noexcept {
        // z = -x when Re x < 0, as a product (exact) so that the sign of
        // the argument costs no branch.
        const double sg = x.real() < 0.0 ? -1.0 : 1.0;
        idx[m] = i;
        zr[m] = sg * x.real();
        zi[m] = sg * x.imag();
        nz[m] = nx;
        return ++m == L;
    }
    // Runs the group and writes its results; unused lanes get copies of the
    // first argument.
    void flush(cd* j0, cd* j1x) noexcept {
        for (int l = m; l < L; ++l) {
            zr[l] = zr[0];
            zi[l] = zi[0];
            nz[l] = nz[0];
        }
        __m256d vzr[W], vzi[W], vnz[W], j0r[W], j0i[W], j1xr[W], j1xi[W];
        for (int w = 0; w < W; ++w) {
            vzr[w] = _mm256_load_pd(zr + 4 * w);
            vzi[w] = _mm256_load_pd(zi + 4 * w);
            vnz[w] = _mm256_load_pd(nz + 4 * w);
        }
        K(vzr, vzi, vnz, j0r, j0i, j1xr, j1xi);
        alignas(32) double a[L], b[L], c[L], d[L];
        for (int w = 0; w < W; ++w) {
            _mm256_store_pd(a + 4 * w, j0r[w]);
            _mm256_store_pd(b + 4 * w, j0i[w]);
            _mm256_store_pd(c + 4 * w, j1xr[w]);
            _mm256_store_pd(d + 4 * w, j1xi[w]);
        }
        for (int l = 0; l < m; ++l) {
            j0[idx[l]] = cd(a[l], b[l]);
            j1x[idx[l]] = cd(c[l], d[l]);
        }
        m = 0;
    }
};

// The Hankel sums' terms fall with |z|: three size classes.
inline int kv_asym_bucket(double nz) noexcept { return (nz >= 2500.0) + (nz >= 40000.0); }

// The series' terms grow with |z|: four size classes.
inline int kv_series_bucket(double nz) noexcept { return (nz >= 1e-2) + (nz >= 1.0) + (nz >= 16.0); }

// bessel_j0_j1x over an array, with the same values. Arguments in the range
// of a lane form are collected by regime, real or complex, and run 4 or 8 at
// a time; the rest (|x| < 1e-6, huge, non-finite, or a large imaginary part)
// one by one. A group runs until its slowest lane is done and the number of
// terms follows |z|, so each regime groups its arguments by the size of |z|.
inline void bessel_j0_j1x_array(const cd* x, cd* j0, cd* j1x, std::size_t n) noexcept {
    KvGroup<kv_bessel_asymptotic_lanes<2>, 2> g[3];
    KvGroup<kv_bessel_miller_lanes<2>, 2> gm[2];
    KvGroup<kv_bessel_asymptotic_lanes_x<2>, 2> gr[3];
    KvGroup<kv_bessel_miller_lanes_x<2>, 2> gmr[2];
    KvGroup<kv_bessel_series_lanes<2>, 2> gs[4];
    KvGroup<kv_bessel_series_lanes_x<2>, 2> gsr[4];
    for (std::size_t i = 0; i < n; ++i) {
        const cd xi = x[i];
        const double nx = kv_norm2(xi);
        if (nx < 1e-12) {
            kv_bessel_tiny(xi, j0[i], j1x[i]);
            continue;
        }
        if (xi.imag() != 0.0) {
            if (kv_asym4_range(nx, xi.imag())) {
                auto& gi = g[kv_asym_bucket(nx)];
                if (gi.add(i, xi, nx)) gi.flush(j0, j1x);
                continue;
            }
            if (kv_miller4_range(nx)) {
                auto& gi = gm[nx >= 256.0];
                if (gi.add(i, xi, nx)) gi.flush(j0, j1x);
                continue;
            }
            if (kv_series4_range(nx)) {
                auto& gi = gs[kv_series_bucket(nx)];
                if (gi.add(i, xi, nx)) gi.flush(j0, j1x);
                continue;
            }
        } else if (kv_asym4_range(nx, 0.0)) {
            auto& gi = gr[kv_asym_bucket(nx)];
            if (gi.add(i, xi, nx)) gi.flush(j0, j1x);
            continue;
        } else if (kv_miller4_range(nx)) {
            auto& gi = gmr[nx >= 256.0];
            if (gi.add(i, xi, nx)) gi.flush(j0, j1x);
            continue;
        } else if (kv_series4_range(nx)) {
            auto& gi = gsr[kv_series_bucket(nx)];
            if (gi.add(i, xi, nx)) gi.flush(j0, j1x);
            continue;
        }
        bessel_j0_j1x(xi, j0[i], j1x[i]);
    }
    for (auto& gi : g)
        if (gi.m > 0) gi.flush(j0, j1x);
    for (auto& gi : gm)
        if (gi.m > 0) gi.flush(j0, j1x);
    for (auto& gi : gr)
        if (gi.m > 0) gi.flush(j0, j1x);
    for (auto& gi : gmr)
        if (gi.m > 0) gi.flush(j0, j1x);
    for (auto& gi : gs)
        if (gi.m > 0) gi.flush(j0, j1x);
    for (auto& gi : gsr)
        if (gi.m > 0) gi.flush(j0, j1x);
}

}  // namespace kv_contour
