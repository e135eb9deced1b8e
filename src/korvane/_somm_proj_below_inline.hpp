// Below/below remainder of the half-space kernel for one (observer, source)
// pair, both under the ground surface: the image geometry of two depths, a
// theta clamp at th_min, twelve regions (3 R1 zones x 4 theta bands) and the
// two-leg factor g = e^{-j (k_p rho + k_m hh)}/R1. The grid view, the stencil,
// the Lagrange weights, the source-tangent decomposition and the tangential
// projection are the above-ground projection's own.
#pragma once

#include "_accel_somm_proj_inline.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace kv568_below {

using cd = std::complex<double>;

// region = band + 4 zone. The tests run in this order whatever the limits.
inline int below_region(const somm_proj::GridView& G, double th_band_lo_hi, double th_band_hi, double R1c,
                        double thc) {
    int band;
    if (thc < th_band_lo_hi)
        band = 0;
    else if (thc < th_band_hi)
        band = 1;
    else if (thc <= G.th_split)
        band = 2;
    else
        band = 3;
    const int zone = R1c <= G.r_break ? 0 : (R1c <= G.r_near ? 1 : 2);
    return band + 4 * zone;
}

inline cd proj_one_below(const somm_proj::GridView& G, double th_min, double th_band_lo_hi, double th_band_hi,
                         double ground_z, double k_p, const cd& k_m, double ox, double oy, double oz, double tox,
                         double toy, double toz, double sx, double sy, double sz, double sux, double suy,
                         double sthsrc, double stzsrc, double& r1_out, double& th_out) {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (ground_z - sz) + (ground_z - oz);
    const double R1 = std::sqrt(rho * rho + hh * hh);
    const double th = std::atan2(hh, rho);
    r1_out = R1;
    th_out = th;
    if (std::isnan(R1) || std::isnan(th)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return cd(nan, nan);
    }
    const double thc = th < th_min ? th_min : std::min(G.half_pi, th);
    const double R1c = std::min(G.r1_max, R1);
    const int region = below_region(G, th_band_lo_hi, th_band_hi, R1c, thc);
    cd surf[4];
    somm_proj::interp_surfaces(G, region, R1c, thc, surf);
    const cd IrhoV = surf[0], IzV = surf[1], IrhoH = surf[2], IphiH = surf[3];

    // -j (k_p rho + k_m hh): the real part Im(k_m) hh damps, the rest is phase.
    const cd arg = cd(k_p * rho, 0.0) + k_m * hh;
    const cd g = std::exp(cd(arg.imag(), -arg.real())) / R1;

    const somm_proj::Azimuth hf = somm_proj::azimuth(dx, dy, rho, G.tiny, sux, suy, sux, suy);
    const cd e_rho = g * (stzsrc * IrhoV + (hf.c * sthsrc) * IrhoH);
    const cd e_phi = (g * (hf.s * sthsrc)) * IphiH;
    const cd e_z = g * (stzsrc * IzV - (hf.c * sthsrc) * IrhoV);
    return somm_proj::tangential(tox, toy, toz, hf, e_rho, e_phi, e_z);
}

}  // namespace kv568_below
