// Extended thin-wire kernel: the coaxial equal-radius factor (NEC-2, Burke &
// Poggio, Part I eq. 89) that multiplies G = e^{-jkR}/(4 pi R) on segment pairs
// of one coaxial group.
//
//   fac = 1 + T1 C2 - T2 C1,  T1 = a^4/(4R^4), T2 = a^2/(2R^2),
//   C1 = 1 + jkR,  C2 = 3 - (kR)^2 + 3jkR;   k -> 0:  fac_static = 1 + 3T1 - T2
//
// R is the same regularised distance that enters G. No guard: where R is small
// against a_ek the factor grows without bound, as the kernel does.
#pragma once

#include <cstddef>

namespace bspline {

// Formed once per call.
struct EkConst {
    double a2_ek, a4_ek;
    explicit EkConst(double a_ek) : a2_ek(a_ek * a_ek), a4_ek(a2_ek * a2_ek) {}
};

// A pair is eligible when both segments carry the same non-negative label.
inline bool ek_eligible(long label_i, long label_j) { return label_i >= 0 && label_i == label_j; }

// T1 and T2 of one distance; they do not depend on k, so swept kernels form
// them once per distance.
inline void ek_t12(double R, const EkConst& ek, double& t1, double& t2) {
    const double r2 = R * R;
    const double r4 = r2 * r2;
    t1 = (0.25 * ek.a4_ek) / r4;
    t2 = (0.5 * ek.a2_ek) / r2;
}

// fac = facr + j faci at kr = k R. The roundings follow the grouping written
// above: (kR)^2 as kr*kr, the bracket of Re fac first and the 1 added last.
inline void ek_fac(double kr, double t1, double t2, double& facr, double& faci) {
    const double c2r = 3.0 - kr * kr;
    const double c2i = 3.0 * kr;
    facr = (t1 * c2r - t2) + 1.0;
    faci = t1 * c2i - t2 * kr;
}

// G <- G * fac over the m kernel values of a tile, in place, T1 and T2 given.
inline void ek_apply_tile_t12(double k, const double* R, const double* t1v, const double* t2v,
                              double* G_re, double* G_im, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        double facr, faci;
        ek_fac(k * R[t], t1v[t], t2v[t], facr, faci);
        const double gre = G_re[t], gim = G_im[t];
        G_re[t] = gre * facr - gim * faci;
        G_im[t] = gre * faci + gim * facr;
    }
}

// G <- G * fac over the m kernel values of a tile, in place.
inline void ek_apply_tile(double k, const EkConst& ek, const double* R, double* G_re, double* G_im,
                          std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        double t1, t2, facr, faci;
        ek_t12(R[t], ek, t1, t2);
        ek_fac(k * R[t], t1, t2, facr, faci);
        const double gre = G_re[t], gim = G_im[t];
        G_re[t] = gre * facr - gim * faci;
        G_im[t] = gre * faci + gim * facr;
    }
}

// The k -> 0 limit, real.
inline double ek_fac_static(double R, const EkConst& ek) {
    double t1, t2;
    ek_t12(R, ek, t1, t2);
    return (3.0 * t1 - t2) + 1.0;
}

}  // namespace bspline
