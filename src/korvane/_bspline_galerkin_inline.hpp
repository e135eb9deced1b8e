// The B-spline Galerkin combine: one basis pair's entry of Z from the
// segment-pair moments of its wing pairs.
//
//   zA   = sum_wings w_A  * sum_{p,q}      c_m[p] c_n[q]         J[p,   q  ]
//   zPhi = sum_wings w_Phi* sum_{p,q >= 1} c_m[p] c_n[q] (p q)   J[p-1, q-1]
//   Z    = j omega mu zA + zPhi / (j omega eps)
//
// The charge term is the same integral of the basis derivatives, whose
// coefficients are p c[p] at power p-1 (u is the arc length, so no 1/L).
// Sums run p outer, q inner; every product is rounded before it is added.
#pragma once

#include "_accel_common.hpp"

namespace bspline {

struct WingSums {
    double A_re = 0.0, A_im = 0.0, Phi_re = 0.0, Phi_im = 0.0;
};

// One wing pair. cm, cn: the D+1 polynomial coefficients of the two wings;
// J(p, q) returns the segment-pair moment (observer power p, source power q).
template <int D, class JAt>
inline WingSums galerkin_wing_pair(const double* cm, const double* cn, const JAt& J) {
    WingSums s;
    for (int p = 0; p <= D; ++p) {
        for (int q = 0; q <= D; ++q) {
            const double prod = cm[p] * cn[q];
            const cd j = J(p, q);
            s.A_re += prod * j.real();
            s.A_im += prod * j.imag();
            if (p >= 1 && q >= 1) {
                const double pq = prod * static_cast<double>(p * q);
                const cd jd = J(p - 1, q - 1);
                s.Phi_re += pq * jd.real();
                s.Phi_im += pq * jd.imag();
            }
        }
    }
    return s;
}

// Z = j omega_mu zA + zPhi/(j omega eps), real permittivity, in real arithmetic.
inline cd galerkin_mix(double omega_mu, double inv_omega_eps, double zA_re, double zA_im,
                       double zPhi_re, double zPhi_im) {
    const double Zre = -omega_mu * zA_im + inv_omega_eps * zPhi_im;
    const double Zim = omega_mu * zA_re - inv_omega_eps * zPhi_re;
    return cd(Zre, Zim);
}

// Z = j omega_mu zA + c zPhi with c = 1/(eps j omega) complex.
inline cd galerkin_mix_cplx(double omega_mu, double c_re, double c_im, double zA_re, double zA_im,
                            double zPhi_re, double zPhi_im) {
    const double Zre = -omega_mu * zA_im + (c_re * zPhi_re - c_im * zPhi_im);
    const double Zim = omega_mu * zA_re + (c_re * zPhi_im + c_im * zPhi_re);
    return cd(Zre, Zim);
}

}  // namespace bspline
