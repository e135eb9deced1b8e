// The field of one source segment's three-term current at one observer point:
// the NEC-2 basis terms 1, sin(k s) and cos(k s) on s in [-H, H] (s measured from
// the segment centre along t_n), with the point charges their end values put on
// the two ends. Shared by the field tensors and the Galerkin far fills.
//
// Interface (namespace `sinusoidal`, everything in plain doubles, no complex
// library calls):
//
//   PairGeom g = pair_geometry(c_m, t_m, c_n, t_n, H, a_sq);
//       z      axial coordinate of the observer from the source centre (r_v . t_n)
//       rvx..  rho_vec = r_v - z t_n, rho = sqrt(|rho_vec|^2 + a_sq)
//       d1, d2 axial offsets from the start end (-H) and the far end (+H): z + H, z - H
//       r1, r2 distances to the two ends, sqrt(d_i^2 + rho^2)
//       td     t_m . t_n;  rpf = (rho_vec . t_m) / rho  (divided by the
//              regularised rho, so finite on the axis for any a > 0)
//
//   EndKernel e = end_kernel(ex_re, ex_im, r, k);
//       from e^{-jkr} (given as its real and imaginary part, however the
//       caller obtained them): G = e^{-jkr}/r, P = (1 + jkr)/r^2, T = P G.
//
//   static_integral(g), or static_integral_log1p_arg(g4) on four pairs with
//       log1p left to the caller: the exact integral of 1/R over the segment
//       (stable_asinh_diff); the caller adds the smooth remainder of int_G0
//       from its half-phases of the nodes (node_remainder)
//
//   TermField const_term(g, e1, e2, I0, k, p)         p = eta / (4 pi k)
//   TermField sin_term(g, e1, e2, sin_kH, cos_kH, k, p)
//   TermField cos_term(g, e1, e2, sin_kH, cos_kH, k, p)
//       each returns Ez (along t_n) and Erho (along rho_vec / rho); the field
//       is E = Ez t_n + Erho rho_vec/rho and the plain projection is
//       project(g, f) = td Ez + rpf Erho.
//
// End 1 is the start end at s = -H, end 2 the far end at s = +H; e1, e2 their
// end kernels.
//
// Every function but static_integral is written once on a value type F: double
// for one pair, V4d for four sources side by side (one observer). V4d is
// GCC's vector of four doubles, whose operators act lane by lane with the same
// rounding as the scalar ones, so a lane holds exactly the bytes the double
// version gives for that source. Cx, PairGeom, EndKernel and TermField are the
// double forms.
#pragma once

#include <immintrin.h>

#include <cmath>

#include "_stable_inline.hpp"

namespace sinusoidal {

// 4 pi as the kernels fold it into eta / (4 pi k).
constexpr double FOUR_PI = 12.566370614359172;

typedef double V4d __attribute__((vector_size(32)));

inline double sqrt_of(double x) noexcept { return std::sqrt(x); }
inline V4d sqrt_of(V4d x) noexcept { return (V4d)_mm256_sqrt_pd((__m256d)x); }

template <class F>
struct CxT {
    F re, im;
};
using Cx = CxT<double>;

template <class F>
inline CxT<F> cx_mul(CxT<F> a, CxT<F> b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <class F>
inline CxT<F> cx_sub(CxT<F> a, CxT<F> b) noexcept { return {a.re - b.re, a.im - b.im}; }
template <class S, class F>
inline CxT<F> cx_scale(S s, CxT<F> a) noexcept { return {s * a.re, s * a.im}; }
// -j p x and +j p x.
template <class S, class F>
inline CxT<F> mul_mjp(S p, CxT<F> x) noexcept { return {p * x.im, -(p * x.re)}; }
template <class S, class F>
inline CxT<F> mul_jp(S p, CxT<F> x) noexcept { return {-(p * x.im), p * x.re}; }

template <class F>
struct PairGeomT {
    F z;              // axial coordinate of the observer
    F rvx, rvy, rvz;  // rho_vec, the observer's offset from the source axis
    F rho;            // regularised radial distance
    F d1, d2;         // axial offsets from the two ends
    F r1, r2;         // distances to the two ends
    F td, rpf;        // projection factors onto t_m
};
using PairGeom = PairGeomT<double>;

// cn, tn: the source's centre and tangent components (x, y, z).
template <class F>
inline PairGeomT<F> pair_geometry(const double* cm, const double* tm, const F* cn, const F* tn, F H,
                                  double a_sq) noexcept {
    PairGeomT<F> g;
    const F vx = cm[0] - cn[0], vy = cm[1] - cn[1], vz = cm[2] - cn[2];
    g.z = vx * tn[0] + vy * tn[1] + vz * tn[2];
    g.rvx = vx - g.z * tn[0];
    g.rvy = vy - g.z * tn[1];
    g.rvz = vz - g.z * tn[2];
    const F rho_axis2 = g.rvx * g.rvx + g.rvy * g.rvy + g.rvz * g.rvz;
    g.rho = sqrt_of(rho_axis2 + a_sq);
    g.td = tm[0] * tn[0] + tm[1] * tn[1] + tm[2] * tn[2];
    g.rpf = (g.rvx * tm[0] + g.rvy * tm[1] + g.rvz * tm[2]) / g.rho;
    g.d1 = g.z + H;
    g.d2 = g.z - H;
    const F rho2 = g.rho * g.rho;
    g.r1 = sqrt_of(g.d1 * g.d1 + rho2);
    g.r2 = sqrt_of(g.d2 * g.d2 + rho2);
    return g;
}

// G = e^{-jkr}/r, P = (1 + jkr)/r^2, T = P G at one segment end.
template <class F>
struct EndKernelT {
    CxT<F> G, P, T;
};
using EndKernel = EndKernelT<double>;

template <class F>
inline EndKernelT<F> end_kernel(F ex_re, F ex_im, F r, double k) noexcept {
    EndKernelT<F> e;
    const F inv_r = 1.0 / r;
    const F inv_r2 = inv_r * inv_r;
    e.G = {ex_re * inv_r, ex_im * inv_r};
    e.P = {inv_r2, (k * r) * inv_r2};
    e.T = cx_mul(e.P, e.G);
    return e;
}

// The tangential-field pieces of one term: Ez along t_n, Erho along rho_vec/rho.
template <class F>
struct TermFieldT {
    CxT<F> ez, erho;
};
using TermField = TermFieldT<double>;

template <class F>
inline CxT<F> project(const PairGeomT<F>& g, const TermFieldT<F>& f) noexcept {
    return {g.td * f.ez.re + g.rpf * f.erho.re, g.td * f.ez.im + g.rpf * f.erho.im};
}

// Static part of int_G0: the exact integral of 1/R over the segment, written
// with the source-axis coordinates of the ends seen from the observer
// (-d1 at the start, -d2 at the far end).
inline double static_integral(const PairGeom& g) noexcept {
    return stable_asinh_diff(-g.d1, -g.d2, g.rho * g.rho, g.r1, g.r2);
}

// The same static part for four pairs side by side: the argument of the
// logarithm formed lane by lane with the operations of stable_asinh_diff
// (both forms of each p_i evaluated, the sign test choosing one), so that only
// log1p itself is left to the scalar library and a lane holds the bytes of
// the scalar call. u_i >= 0 is false for NaN, as in the scalar test.
inline V4d static_integral_log1p_arg(const PairGeomT<V4d>& g) noexcept {
    const V4d sign = {-0.0, -0.0, -0.0, -0.0};
    const V4d u0 = -g.d1, u1 = -g.d2;
    const V4d rho2 = g.rho * g.rho;
    const V4d abs_u0 = (V4d)_mm256_andnot_pd((__m256d)sign, (__m256d)u0);
    const V4d abs_u1 = (V4d)_mm256_andnot_pd((__m256d)sign, (__m256d)u1);
    const V4d p0 = u0 >= 0.0 ? u0 + g.r1 : rho2 / (g.r1 + abs_u0);
    const V4d p1 = u1 >= 0.0 ? u1 + g.r2 : rho2 / (g.r2 + abs_u1);
    const V4d du = u1 - u0;
    const V4d num = du * (p0 + p1);
    return num / ((g.r1 + g.r2) * p0);
}

// One node's remainder (e^{-jk r_q} - 1)/r_q from the cosine c and sine s of
// its half-phase -k r_q / 2: real part -2 s^2 / r_q, imaginary part 2 s c / r_q.
// The caller sums the weighted terms in node order.
template <class F>
inline CxT<F> node_remainder(F c, F s, F inv_rq) noexcept {
    return {(-2.0 * s) * s * inv_rq, (2.0 * s) * c * inv_rq};
}

// Constant current 1: Ez = -j p (k^2 I0 + d2 T2 - d1 T1), Erho = -j p rho (T2 - T1).
template <class F>
inline TermFieldT<F> const_term(const PairGeomT<F>& g, const EndKernelT<F>& e1, const EndKernelT<F>& e2, CxT<F> I0,
                                double k, double p) noexcept {
    const double k2 = k * k;
    const CxT<F> x = {k2 * I0.re + g.d2 * e2.T.re - g.d1 * e1.T.re, k2 * I0.im + g.d2 * e2.T.im - g.d1 * e1.T.im};
    const CxT<F> dT = cx_sub(e2.T, e1.T);
    return {mul_mjp(p, x), mul_mjp(p * g.rho, dT)};
}

// The closed forms of the sine and cosine currents, with the end values
// s_i = -/+ sin kH, c_i = cos kH and Q_i = 1 - d_i^2 P_i:
//   sine:   Erho = -j (p/rho)(B2 G2 - B1 G1), B_i = s_i Q_i + k d_i c_i
//           Ez   = +j p (U2 G2 - U1 G1),      U_i = k c_i - s_i d_i P_i
//   cosine: Erho = -j (p/rho)(C2 G2 - C1 G1), C_i = c_i Q_i - k d_i s_i
//           Ez   = +j p (V2 G2 - V1 G1),      V_i = -k s_i - c_i d_i P_i
template <class F>
inline TermFieldT<F> end_value_term(const PairGeomT<F>& g, const EndKernelT<F>& e1, const EndKernelT<F>& e2, F s1,
                                    F c1, F s2, F c2, double k, double p) noexcept {
    const F d1sq = g.d1 * g.d1, d2sq = g.d2 * g.d2;
    const CxT<F> Q1 = {1.0 - d1sq * e1.P.re, -(d1sq * e1.P.im)};
    const CxT<F> Q2 = {1.0 - d2sq * e2.P.re, -(d2sq * e2.P.im)};
    const CxT<F> B1 = {s1 * Q1.re + k * g.d1 * c1, s1 * Q1.im};
    const CxT<F> B2 = {s2 * Q2.re + k * g.d2 * c2, s2 * Q2.im};
    const CxT<F> U1 = {k * c1 - s1 * g.d1 * e1.P.re, -(s1 * g.d1 * e1.P.im)};
    const CxT<F> U2 = {k * c2 - s2 * g.d2 * e2.P.re, -(s2 * g.d2 * e2.P.im)};
    const CxT<F> rho_part = cx_sub(cx_mul(B2, e2.G), cx_mul(B1, e1.G));
    const CxT<F> z_part = cx_sub(cx_mul(U2, e2.G), cx_mul(U1, e1.G));
    return {mul_jp(p, z_part), mul_mjp(p / g.rho, rho_part)};
}

template <class F>
inline TermFieldT<F> sin_term(const PairGeomT<F>& g, const EndKernelT<F>& e1, const EndKernelT<F>& e2, F sin_kH,
                              F cos_kH, double k, double p) noexcept {
    return end_value_term(g, e1, e2, -sin_kH, cos_kH, sin_kH, cos_kH, k, p);
}

// The cosine current is the sine form with (s_i, c_i) -> (c_i, -s_i):
// B -> C and U -> V.
template <class F>
inline TermFieldT<F> cos_term(const PairGeomT<F>& g, const EndKernelT<F>& e1, const EndKernelT<F>& e2, F sin_kH,
                              F cos_kH, double k, double p) noexcept {
    return end_value_term(g, e1, e2, cos_kH, sin_kH, cos_kH, -sin_kH, k, p);
}

}  // namespace sinusoidal
