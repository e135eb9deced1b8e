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

#include <cmath>
#include <complex>

namespace fresnel {

using cd = std::complex<double>;

// Floor of the image distance and threshold of the horizontal distance.
constexpr double FRESNEL_TINY = 1e-30;

struct Rho {
    cd rho_v, rho_h;
};

inline Rho fresnel_rho(cd eps_t, double cos_th) {
    const double s = 1.0 - cos_th * cos_th;
    const cd root = std::sqrt(cd(eps_t.real() - s, eps_t.imag()));
    const cd ec(eps_t.real() * cos_th, eps_t.imag() * cos_th);
    const cd rho_v = cd(ec.real() - root.real(), ec.imag() - root.imag()) /
                     cd(ec.real() + root.real(), ec.imag() + root.imag());
    const cd rho_h = cd(cos_th - root.real(), -root.imag()) / cd(cos_th + root.real(), root.imag());
    return {rho_v, rho_h};
}

// Specular geometry of one observer/image pair from the vector d that points
// from the image point to the observer point: the signed cosine against the
// vertical and the horizontal normal (px, py, 0) of the plane of incidence; a
// vertical ray has no such plane and takes p = (1, 0, 0).
struct Specular {
    double cos_th, px, py;
};

inline Specular specular_geometry(double dx, double dy, double dz) {
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    Specular g;
    g.cos_th = dz / std::fmax(r, FRESNEL_TINY);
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
