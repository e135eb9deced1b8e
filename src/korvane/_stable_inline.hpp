// Differences of nearly equal quantities without the loss of digits of the
// direct formula. Shared by the sinusoidal kernels and the razor-blade kernels.
//
// None of them checks its arguments; the conditions under which a result is
// meaningful are stated with each function and are the caller's to meet.
#pragma once

#include <immintrin.h>

#include <cmath>

// glibc's 4-wide AVX2 vector functions (libmvec); expm1 arrived in glibc 2.35.
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
extern "C" __m256d _ZGVdN4v_exp(__m256d);
extern "C" __m256d _ZGVdN4v_expm1(__m256d);

// cos(y) - 1 = -2 sin^2(y/2): full relative precision as y -> 0, where the
// direct difference rounds to 0 for |y| below about 1e-8.
inline double stable_cos_minus_one(double y) noexcept {
    const double half = 0.5 * y;
    const double s = std::sin(half);
    return (-2.0 * s) * s;
}

// e^{-jkR} - 1 for k = k_re + j k_im, written with -jkR = a - j y as
//   (e^a - 1) cos y + (cos y - 1)   and   -e^a sin y,
// so that small |k|R keeps its relative precision. The decaying branch has
// k_im <= 0 (time convention e^{+jwt}); the sign is not tested here.
inline void stable_expm1_neg_jkR(double k_re, double k_im, double R, double* re, double* im) noexcept {
    const double a = k_im * R;
    const double y = k_re * R;
    double s, c;
    ::sincos(y, &s, &c);
    const double r = std::expm1(a);
    *re = r * c + stable_cos_minus_one(y);
    *im = -(std::exp(a) * s);
}

// The same for four distances at once, the arithmetic of each lane as above
// with the transcendental functions on libmvec's 4-wide lanes: sin and cos of
// y (for sincos), expm1 and exp of a, and sin of y/2 for the cos(y) - 1 term.
// The lanes may differ from the scalar function by the vector functions'
// rounding (a few units in the last place).
inline void stable_expm1_neg_jkR4(double k_re, double k_im, __m256d R, __m256d* re, __m256d* im) noexcept {
    const __m256d a = _mm256_mul_pd(_mm256_set1_pd(k_im), R);
    const __m256d y = _mm256_mul_pd(_mm256_set1_pd(k_re), R);
    const __m256d s = _ZGVdN4v_sin(y);
    const __m256d c = _ZGVdN4v_cos(y);
    const __m256d r = _ZGVdN4v_expm1(a);
    const __m256d e = _ZGVdN4v_exp(a);
    const __m256d sh = _ZGVdN4v_sin(_mm256_mul_pd(_mm256_set1_pd(0.5), y));
    const __m256d cm1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), sh), sh);
    *re = _mm256_add_pd(_mm256_mul_pd(r, c), cm1);
    *im = _mm256_xor_pd(_mm256_mul_pd(e, s), _mm256_set1_pd(-0.0));  // -(e s), signed zero kept
}

// r1 - r0 with r_i = sqrt(u_i^2 + rho^2), as (u1^2 - u0^2)/(r0 + r1): no
// subtraction of the two distances. u_i are the signed axial coordinates of a
// segment's ends from the foot of the perpendicular, r_i the caller's
// distances to them (the identity holds when r_i^2 = u_i^2 + rho^2).
inline double stable_sqrt_diff(double u0, double u1, double r0, double r1) noexcept {
    const double du = u1 - u0;
    const double su = u1 + u0;
    return (du * su) / (r0 + r1);
}

// asinh(u1/rho) - asinh(u0/rho) = ln(p1/p0), p_i = u_i + r_i, the exact
// integral of 1/R along a straight segment. On the negative side p_i is
// rho^2/(r_i + |u_i|), the same value without cancellation, and the ratio goes
// through log1p with
//   p1 - p0 = (u1 - u0)(p0 + p1)/(r0 + r1).
// A zero coordinate takes the first form, a NaN one the second. rho2 must be
// positive when a coordinate is negative (the kernels add the squared radius).
inline double stable_asinh_diff(double u0, double u1, double rho2, double r0, double r1) noexcept {
    const double p0 = (u0 >= 0.0) ? u0 + r0 : rho2 / (r0 + std::fabs(u0));
    const double p1 = (u1 >= 0.0) ? u1 + r1 : rho2 / (r1 + std::fabs(u1));
    const double du = u1 - u0;
    const double num = du * (p0 + p1);
    return std::log1p(num / ((r0 + r1) * p0));
}
