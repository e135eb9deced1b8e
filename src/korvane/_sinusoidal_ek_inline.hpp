// End terms of NEC-2's extended thin-wire kernel (its EKSCX field evaluation):
// the source current is a tube of radius b about the axis and the field keeps
// the terms of order b^2 (and b^4 in the end terms) of the tube's expansion.
// Each segment end contributes six terms; GXX is the extended form, GX the
// thin-wire form the caller picks for ends where the tube does not continue
// smoothly.
//
//   g1, g1p   the ring-averaged kernel at the end and its axial derivative
//   g2, g2p   the same divided by the radial distance (radial field pieces)
//   g3        the radial derivative
//   gzp       the b^2 correction of the axial end term of the constant current
//
// Arguments shared by both: zz the end's axial coordinate relative to the
// observer, r2 and r the squared and plain distance to the end, cph and sph the
// cosine and sine of -k r (the caller's batched phases).
//
// Written once on a value type F, double for one pair or V4d for four sources
// side by side (see _sinusoidal_field_inline.hpp); a lane holds exactly the
// bytes of the double form. Where the double form branches on the pair, the
// four-lane form evaluates both sides and keeps each lane's own.
#pragma once

#include <cmath>
#include <type_traits>

#include "_sinusoidal_field_inline.hpp"

namespace sinusoidal {

// Plain two-double complex with the ordinary product: no library calls and no
// infinity or NaN recovery in the hot loop.
template <class F>
struct EkCT {
    F re, im;
};
using EkC = EkCT<double>;

template <class F>
inline EkCT<F> operator+(EkCT<F> a, EkCT<F> b) noexcept { return {a.re + b.re, a.im + b.im}; }
template <class F>
inline EkCT<F> operator-(EkCT<F> a, EkCT<F> b) noexcept { return {a.re - b.re, a.im - b.im}; }
template <class F>
inline EkCT<F> operator-(EkCT<F> a) noexcept { return {-a.re, -a.im}; }
template <class F>
inline EkCT<F> operator+(double a, EkCT<F> b) noexcept { return {a + b.re, b.im}; }
template <class F>
inline EkCT<F> operator-(double a, EkCT<F> b) noexcept { return {a - b.re, -b.im}; }
template <class F>
inline EkCT<F> operator*(EkCT<F> a, EkCT<F> b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <class S, class F>
inline EkCT<F> operator*(S s, EkCT<F> a) noexcept { return {s * a.re, s * a.im}; }
template <class F, class S>
inline EkCT<F> operator*(EkCT<F> a, S s) noexcept { return {a.re * s, a.im * s}; }
template <class F, class S>
inline EkCT<F> operator/(EkCT<F> a, S s) noexcept { return {a.re / s, a.im / s}; }
// s j x
template <class S, class F>
inline EkCT<F> ek_mul_j(S s, EkCT<F> x) noexcept { return {-(s * x.im), s * x.re}; }

template <class F>
struct EkEndT {
    EkCT<F> g1, g1p, g2, g2p, g3, gzp;
};
using EkEnd = EkEndT<double>;

// Lane masks: bool for one pair, a vector of 64-bit lanes for four.
typedef long long M4 __attribute__((vector_size(32)));
template <class F>
using MaskOf = std::conditional_t<std::is_same_v<F, double>, bool, M4>;

// Each lane's own of a and b.
inline double pick(bool m, double a, double b) noexcept { return m ? a : b; }
inline V4d pick(M4 m, V4d a, V4d b) noexcept { return m ? a : b; }
template <class M, class F>
inline EkCT<F> pick(M m, EkCT<F> a, EkCT<F> b) noexcept { return {pick(m, a.re, b.re), pick(m, a.im, b.im)}; }
template <class M, class F>
inline EkEndT<F> pick(M m, const EkEndT<F>& a, const EkEndT<F>& b) noexcept {
    return {pick(m, a.g1, b.g1), pick(m, a.g1p, b.g1p), pick(m, a.g2, b.g2),
            pick(m, a.g2p, b.g2p), pick(m, a.g3, b.g3), pick(m, a.gzp, b.gzp)};
}

// Extended end term. rh is the larger and b the smaller of the observer's
// radial distance and the source radius; want_swapped says the observer lies
// inside the source tube (rh is then the source radius).
template <class F>
inline EkEndT<F> ek_end_gxx(double k, F zz, F rh, F b, F r2, F r, F cph, F sph,
                            MaskOf<F> want_swapped) noexcept {
    const F one = F{} + 1.0;
    const EkCT<F> gz = EkCT<F>{cph, sph} / r;
    const F kr = k * r;
    const F kr2 = kr * kr;
    const EkCT<F> c1{one, kr};
    const EkCT<F> c2{3.0 - kr2, 3.0 * kr};
    const EkCT<F> c3{6.0 * kr2 - 15.0, kr2 * kr - 15.0 * kr};
    const F a2 = b * b;
    const F t1 = 0.25 * a2 * rh * rh / (r2 * r2);
    const F t2 = 0.5 * a2 / r2;
    const EkCT<F> gzr = gz / r2;
    const EkCT<F> one_t1c2 = 1.0 + t1 * c2;
    const EkCT<F> t1c3_c1 = t1 * c3 - c1;
    EkEndT<F> e;
    e.g1 = gz * one_t1c2 - t2 * c1 * gz;
    e.g1p = zz * gzr * (t1c3_c1 + t2 * c2);
    e.gzp = -(zz * c1 * gzr);
    auto outside = [&](EkEndT<F>& o) {
        o.g2 = gz * one_t1c2 / rh;
        o.g2p = zz * gzr * t1c3_c1 / rh;
        o.g3 = rh * gzr * (t1c3_c1 + 2.0 * t2 * c2);
    };
    auto inside = [&](EkEndT<F>& o) {
        const F t2b = 0.5 * b;
        o.g2 = -(t2b * c1 * gzr);
        o.g2p = zz * t2b * c2 * gzr / r2;
        o.g3 = rh * rh * t2b * c2 * gzr / r2 - b * c1 * gzr;
    };
    if constexpr (std::is_same_v<F, double>) {
        if (!want_swapped)
            outside(e);
        else
            inside(e);
    } else {
        EkEndT<F> in = e;
        outside(e);
        inside(in);
        e = pick(want_swapped, in, e);
    }
    return e;
}

// Thin-wire end term at the observer's radial distance rhx.
template <class F>
inline EkEndT<F> ek_end_gx(F zz, F rhx, F r2, F r, double k, F cph, F sph) noexcept {
    const F one = F{} + 1.0;
    const EkCT<F> gz = EkCT<F>{cph, sph} / r;
    const EkCT<F> gp = -(EkCT<F>{one, k * r} * gz / r2);
    EkEndT<F> e;
    e.g1 = gz;
    e.g1p = zz * gp;
    e.g2 = gz / rhx;
    e.g2p = zz * gp / rhx;
    e.g3 = rhx * gp;
    e.gzp = EkCT<F>{F{}, F{}};
    return e;
}

}  // namespace sinusoidal
