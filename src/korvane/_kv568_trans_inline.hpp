// Six Sommerfeld lambda-integrands of transmission across the ground
// interface, between a point above it and a point below it, and one node of the
// transmitted batch on the shared contour engine.
//
// Every factor of the integrals is in the integrand, the 2 lam included. Read
// as operators on J0(rho lam) a: index 0 is the z- and rho-derivative, 1 is
// lam^2 times the function, 2 the second rho-derivative, 3 the rho-derivative
// over rho and 4 the zp- and rho-derivative, so 1 + 2 + 3 = 0 analytically.
// Index 1 is spelled lam*lam (never gamma^2 + k^2) and index 4 carries its own
// derivative factor (never a copy of index 0): the pointwise entry exists so
// that a caller can see both.
#pragma once

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_kv568_below_inline.hpp"

#include <cmath>
#include <complex>

namespace kv568_trans {

using cd = std::complex<double>;

struct SixTransmitted {
    double rho;
    double z;    // field point, from the interface, positive upwards
    double zp;   // source point; only its magnitude enters
    double k_p;  // upper medium, real
    cd k_m;      // lower medium
    bool swap;   // false: source below, field point above (the product's case)

    void operator()(const cd& lam, cd* out) const {
        const cd kp(k_p, 0.0);
        const cd g_p = kv_branch::gamma_cut(lam, kp);
        const cd g_m = kv_branch::gamma_cut(lam, k_m);
        const double azp = std::fabs(zp);
        cd e, d_z, d_zp;
        if (!swap) {
            e = (2.0 * std::exp((-z) * g_p - azp * g_m)) * lam;
            d_z = -g_p;
            d_zp = g_m;
        } else {
            e = (2.0 * std::exp((-std::fabs(z)) * g_m - azp * g_p)) * lam;
            d_z = g_m;
            d_zp = -g_p;
        }
        const cd zzk = lam * lam;
        const double kp2 = k_p * k_p;
        const cd a = e / (kp2 * g_m + (k_m * k_m) * g_p);
        const cd u = e / (g_p + g_m);
        const cd x = rho * lam;
        cd b0(0.0, 0.0), b1x(0.0, 0.0);
        kv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd j1 = x * b1x;
        const cd dr = -(lam * j1);
        out[0] = (dr * a) * d_z;
        out[1] = (zzk * a) * b0;
        out[2] = ((a * lam) * lam) * (b1x - b0);
        out[3] = -((lam * lam) * b1x) * a;
        out[4] = (dr * a) * d_zp;
        out[5] = b0 * u;
    }
};

// Same fields and meaning as the below/below node's result.
using SixResultT = kv568_below::SixResult;

inline void six_transmitted_one(double rho, double z, double zp, double k_p, const cd& k_m, bool swap,
                                double rtol_fine, int depth, double detour, const double* gx, const double* gw,
                                int ng, bool selfconv, double rtol_coarse, int depth_coarse, double detour_coarse,
                                const double* gxc, const double* gwc, int ngc, int max_panels, SixResultT& r) {
    const SixTransmitted f{rho, z, zp, k_p, k_m, swap};
    const double h_decay = std::fabs(zp) + std::fabs(z);
    const kv568_below::RunArgs a{rtol_fine, depth, detour, gx, gw, ng, selfconv, rtol_coarse, depth_coarse,
                                 detour_coarse, gxc, gwc, ngc, max_panels};
    kv568_below::run_protocol(f, k_p, k_m, rho, h_decay, a, r);
}

}  // namespace kv568_trans
