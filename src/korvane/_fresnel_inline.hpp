// Reflection-coefficient image of a lossy half-space: the Fresnel dyad.
//
// With eps_t the ground's complex relative permittivity, c = cos(theta) the
// cosine of the specular angle (the ray from the image point to the observer
// against the vertical) and p the horizontal unit normal of the plane of
// incidence:
//
//   root  = sqrt(eps_t - (1 - c^2))                principal branch
//   rho_v = (eps_t c - root) / (eps_t c + root)    parallel (TM) polarisation
//   rho_h = (c - root) / (c + root)                perpendicular (TE) polarisation
//   F     = rho_v (I - p p^T) - rho_h p p^T
//
// Forms in use:
//   tangent form (A-term weight)  t_m.F.t_n = rho_v (t_m.t_n - P) - rho_h P,
//                                 P = (t_m.p)(t_n.p), t_n the mirrored tangent
//   field form                    t_m.F.E = rho_v (t_m.E) - (rho_v + rho_h)(t_m.p)(E.p)
//   charge weight                 w_Phi = phi_c0 + phi_c1 rho_v
//
// With rho_v = 1, rho_h = -1 (perfect conductor) the tangent form is t_m.t_n.
// Only the product of two projections on p enters, so the sign of p is free.
//
// The radicand keeps the imaginary part of eps_t untouched, a signed zero
// included: it picks the side of the cut when eps_t - s is negative real, so a
// lossless ground below its critical angle gets the root of the caller's sign.
// The quotients and the charge-weight product are the compiler's full-range
// complex operations (C99 Annex G): a zero denominator gives an infinity, 0/0 a
// NaN, never a silently finite weight.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>

namespace fresnel {

using cd = std::complex<double>;

// Floor of the image distance and threshold of the horizontal distance.
constexpr double FRESNEL_TINY = 1e-30;

struct Rho {
    cd rho_v, rho_h;
};

// The coefficients from the caller's s = sin^2 = 1 - cos_th^2: near normal
// incidence rho_v + rho_h is of the order of s, so how s is rounded (a product
// and a difference, or one fused multiply-add) is part of each caller's result.
inline Rho fresnel_rho_s(cd eps_t, double cos_th, double s) {
    const cd root = std::sqrt(cd(eps_t.real() - s, eps_t.imag()));
    const cd ec(eps_t.real() * cos_th, eps_t.imag() * cos_th);
    const cd rho_v = cd(ec.real() - root.real(), ec.imag() - root.imag()) /
                     cd(ec.real() + root.real(), ec.imag() + root.imag());
    const cd rho_h = cd(cos_th - root.real(), -root.imag()) / cd(cos_th + root.real(), root.imag());
    return {rho_v, rho_h};
}

inline Rho fresnel_rho(cd eps_t, double cos_th) { return fresnel_rho_s(eps_t, cos_th, 1.0 - cos_th * cos_th); }

// ---------------------------------------------------------------------------
// The coefficients for four cosines at once. Each lane repeats, operation for
// operation, what the scalar path's runtime does on its common path: glibc's
// csqrt (with its hypot, the build without fused multiply-add) and libgcc's
// full-range complex division (Smith's quotient with its rescaling tests), so
// a lane that passes the range tests below carries the scalar path's bits.
// A lane with an operand outside [2^-200, 2^200] (a zero, a subnormal, a huge
// or non-finite value, a radicand on the real axis), or with two nearly
// collinear parts, is flagged in `ok` and is the caller's to recompute with
// fresnel_rho: there the runtime's rescaling, infinity and NaN handling
// (Annex G) decide. Inside the range no intermediate is subnormal or
// overflows, so the one rescaling the runtime may still apply there (by 2^52,
// for a divisor part below 2^-52) changes no bit.
namespace lanes {

constexpr double LO = 0x1p-200;
constexpr double HI = 0x1p200;

inline __m256d abs4(__m256d x) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }

// LO <= |x| <= HI; false for NaN.
inline __m256d in_range(__m256d x) noexcept {
    const __m256d ax = abs4(x);
    return _mm256_and_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(LO), _CMP_GE_OQ),
                         _mm256_cmp_pd(ax, _mm256_set1_pd(HI), _CMP_LE_OQ));
}

inline __m256d add(__m256d a, __m256d b) noexcept { return _mm256_add_pd(a, b); }
inline __m256d sub(__m256d a, __m256d b) noexcept { return _mm256_sub_pd(a, b); }
inline __m256d mul(__m256d a, __m256d b) noexcept { return _mm256_mul_pd(a, b); }
inline __m256d div(__m256d a, __m256d b) noexcept { return _mm256_div_pd(a, b); }
inline __m256d set(double x) noexcept { return _mm256_set1_pd(x); }

// hypot: the larger part corrected by one Newton-like step of the rounding
// error of sqrt(ax^2 + ay^2). Lanes with ay <= 2^-50 ax (where the runtime
// returns ax + ay) are flagged.
inline __m256d hypot(__m256d x, __m256d y, __m256d& ok) noexcept {
    const __m256d fx = abs4(x), fy = abs4(y);
    const __m256d ax = _mm256_max_pd(fx, fy);
    const __m256d ay = _mm256_min_pd(fx, fy);
    ok = _mm256_and_pd(_mm256_and_pd(in_range(ax), in_range(ay)),
                       _mm256_cmp_pd(ay, mul(ax, set(0x1p-50)), _CMP_GT_OQ));
    const __m256d two = set(2.0);
    const __m256d h = _mm256_sqrt_pd(add(mul(ax, ax), mul(ay, ay)));
    const __m256d near = _mm256_cmp_pd(h, mul(two, ay), _CMP_LE_OQ);
    const __m256d d1 = sub(h, ay);
    const __m256d t1a = mul(ax, sub(mul(two, d1), ax));
    const __m256d t2a = mul(sub(d1, mul(two, sub(ax, ay))), d1);
    const __m256d d2 = sub(h, ax);
    const __m256d t1b = mul(mul(two, d2), sub(ax, mul(two, ay)));
    const __m256d t2b = add(mul(sub(mul(set(4.0), d2), ay), ay), mul(d2, d2));
    const __m256d t1 = _mm256_blendv_pd(t1b, t1a, near);
    const __m256d t2 = _mm256_blendv_pd(t2b, t2a, near);
    return sub(h, div(add(t1, t2), mul(two, h)));
}

// Principal square root of re + j im, both parts non-zero: the root of the
// larger of d + |re| (d = |re + j im|) first, the other part from
// 2 Re(root) Im(root) = im.
inline void csqrt(__m256d re, __m256d im, __m256d& rr, __m256d& ri, __m256d& ok) noexcept {
    const __m256d d = hypot(re, im, ok);
    ok = _mm256_and_pd(ok, _mm256_and_pd(in_range(re), in_range(im)));
    const __m256d pos = _mm256_cmp_pd(re, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d half = set(0.5);
    const __m256d g = _mm256_sqrt_pd(mul(half, add(d, abs4(re))));
    const __m256d q = mul(half, div(im, g));
    rr = _mm256_blendv_pd(abs4(q), g, pos);
    const __m256d sign = _mm256_and_pd(im, set(-0.0));
    ri = _mm256_blendv_pd(_mm256_or_pd(g, sign), q, pos);
}

// (a + j b) / (c + j d) by Smith's quotient over the larger part of the
// divisor; lanes whose operands or ratio would take the runtime's rescaling
// or subnormal branches are flagged.
inline void cdiv(__m256d a, __m256d b, __m256d c, __m256d d, __m256d& x, __m256d& y, __m256d& ok) noexcept {
    const __m256d by_d = _mm256_cmp_pd(abs4(c), abs4(d), _CMP_LT_OQ);
    const __m256d p = _mm256_blendv_pd(d, c, by_d);  // the smaller part
    const __m256d q = _mm256_blendv_pd(c, d, by_d);  // the larger part
    const __m256d ratio = div(p, q);
    const __m256d denom = add(mul(p, ratio), q);
    const __m256d m = _mm256_blendv_pd(b, a, by_d);
    const __m256d n = _mm256_blendv_pd(a, b, by_d);
    x = div(add(mul(m, ratio), n), denom);
    const __m256d y_d = sub(mul(b, ratio), a);
    const __m256d y_c = sub(b, mul(a, ratio));
    y = div(_mm256_blendv_pd(y_c, y_d, by_d), denom);
    ok = _mm256_and_pd(_mm256_and_pd(in_range(a), in_range(b)), _mm256_and_pd(in_range(q), in_range(ratio)));
}

}  // namespace lanes

// rho_v and rho_h for four cosines and their s = sin^2 (formed by the caller,
// as for fresnel_rho_s); `ok` flags the lanes computed here (all bits set)
// against those left to fresnel_rho_s.
inline void fresnel_rho4(cd eps_t, __m256d cos_th, __m256d s, __m256d& rv_re, __m256d& rv_im, __m256d& rh_re,
                         __m256d& rh_im, __m256d& ok) noexcept {
    using namespace lanes;
    const __m256d er = set(eps_t.real()), ei = set(eps_t.imag());
    __m256d root_re, root_im, ok_root, ok_v, ok_h;
    lanes::csqrt(sub(er, s), ei, root_re, root_im, ok_root);
    const __m256d ec_re = mul(er, cos_th), ec_im = mul(ei, cos_th);
    cdiv(sub(ec_re, root_re), sub(ec_im, root_im), add(ec_re, root_re), add(ec_im, root_im), rv_re, rv_im, ok_v);
    cdiv(sub(cos_th, root_re), _mm256_xor_pd(root_im, set(-0.0)), add(cos_th, root_re), root_im, rh_re, rh_im,
         ok_h);
    ok = _mm256_and_pd(ok_root, _mm256_and_pd(ok_v, ok_h));
}

// Specular geometry of one observer/image pair from the vector d that points
// from the image point to the observer point: the signed cosine against the
// vertical and the horizontal normal (px, py, 0) of the plane of incidence; a
// vertical ray has no such plane and takes p = (1, 0, 0).
struct Specular {
    double cos_th, px, py;
};

// The image distance with its floor; a NaN distance stays NaN (fmax would
// give the floor, and a NaN point a finite cosine of about 1e30).
inline double floored_distance(double r) { return r < FRESNEL_TINY ? FRESNEL_TINY : r; }

inline Specular specular_geometry(double dx, double dy, double dz) {
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    Specular g;
    g.cos_th = dz / floored_distance(r);
    const double hyp = std::sqrt(dx * dx + dy * dy);
    if (hyp > FRESNEL_TINY) {
        g.px = -dy / hyp;
        g.py = dx / hyp;
    } else {
        g.px = 1.0;
        g.py = 0.0;
    }
    return g;
}

// Tangent form; td = t_m.t_n and P = (t_m.p)(t_n.p). The coefficients scale the
// real brackets part by part.
inline cd tangent_weight(const Rho& rho, double td, double P) {
    const double par = td - P;
    return cd(rho.rho_v.real() * par - rho.rho_h.real() * P,
              rho.rho_v.imag() * par - rho.rho_h.imag() * P);
}

// Field form for a complex field E: tm_E = t_m.E, tm_p = t_m.p, E_p = E.p.
inline cd field_weight(const Rho& rho, cd tm_E, double tm_p, cd E_p) {
    const cd rvh = rho.rho_v + rho.rho_h;
    return rho.rho_v * tm_E - rvh * (tm_p * E_p);
}

// Charge weight of the image blocks.
inline cd charge_weight(const Rho& rho, cd phi_c0, cd phi_c1) { return phi_c0 + phi_c1 * rho.rho_v; }

}  // namespace fresnel
