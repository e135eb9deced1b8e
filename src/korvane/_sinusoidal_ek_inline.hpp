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
#pragma once

#include <cmath>

namespace sinusoidal {

// Plain two-double complex with the ordinary product: no library calls and no
// infinity or NaN recovery in the hot loop.
struct EkC {
    double re, im;
};

inline EkC operator+(EkC a, EkC b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline EkC operator-(EkC a, EkC b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline EkC operator-(EkC a) noexcept { return {-a.re, -a.im}; }
inline EkC operator+(double a, EkC b) noexcept { return {a + b.re, b.im}; }
inline EkC operator-(double a, EkC b) noexcept { return {a - b.re, -b.im}; }
inline EkC operator*(EkC a, EkC b) noexcept { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline EkC operator*(double s, EkC a) noexcept { return {s * a.re, s * a.im}; }
inline EkC operator*(EkC a, double s) noexcept { return {a.re * s, a.im * s}; }
inline EkC operator/(EkC a, double s) noexcept { return {a.re / s, a.im / s}; }
// s j x
inline EkC ek_mul_j(double s, EkC x) noexcept { return {-(s * x.im), s * x.re}; }

struct EkEnd {
    EkC g1, g1p, g2, g2p, g3, gzp;
};

// Extended end term. rh is the larger and b the smaller of the observer's
// radial distance and the source radius; want_swapped says the observer lies
// inside the source tube (rh is then the source radius).
inline EkEnd ek_end_gxx(double k, double zz, double rh, double b, double r2, double r, double cph, double sph,
                        bool want_swapped) noexcept {
    const EkC gz = EkC{cph, sph} / r;
    const double kr = k * r;
    const double kr2 = kr * kr;
    const EkC c1{1.0, kr};
    const EkC c2{3.0 - kr2, 3.0 * kr};
    const EkC c3{6.0 * kr2 - 15.0, kr2 * kr - 15.0 * kr};
    const double a2 = b * b;
    const double t1 = 0.25 * a2 * rh * rh / (r2 * r2);
    const double t2 = 0.5 * a2 / r2;
    const EkC gzr = gz / r2;
    const EkC one_t1c2 = 1.0 + t1 * c2;
    const EkC t1c3_c1 = t1 * c3 - c1;
    EkEnd e;
    e.g1 = gz * one_t1c2 - t2 * c1 * gz;
    e.g1p = zz * gzr * (t1c3_c1 + t2 * c2);
    e.gzp = -(zz * c1 * gzr);
    if (!want_swapped) {
        e.g2 = gz * one_t1c2 / rh;
        e.g2p = zz * gzr * t1c3_c1 / rh;
        e.g3 = rh * gzr * (t1c3_c1 + 2.0 * t2 * c2);
    } else {
        const double t2b = 0.5 * b;
        e.g2 = -(t2b * c1 * gzr);
        e.g2p = zz * t2b * c2 * gzr / r2;
        e.g3 = rh * rh * t2b * c2 * gzr / r2 - b * c1 * gzr;
    }
    return e;
}

// Thin-wire end term at the observer's radial distance rhx.
inline EkEnd ek_end_gx(double zz, double rhx, double r2, double r, double k, double cph, double sph) noexcept {
    const EkC gz = EkC{cph, sph} / r;
    const EkC gp = -(EkC{1.0, k * r} * gz / r2);
    EkEnd e;
    e.g1 = gz;
    e.g1p = zz * gp;
    e.g2 = gz / rhx;
    e.g2p = zz * gp / rhx;
    e.g3 = rhx * gp;
    e.gzp = EkC{0.0, 0.0};
    return e;
}

}  // namespace sinusoidal
