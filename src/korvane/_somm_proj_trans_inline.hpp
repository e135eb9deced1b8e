// Transmitted part of the half-space kernel between a point above the ground
// surface and a point below it, for one pair: cubic Lagrange interpolation of
// one pair table of five surfaces (TrhoV, TzV, TrhoH, TphiH, TzH) on a uniform
// (ln R, theta) lattice over a ladder of ln z' rungs, the transmitted factor
// g = e^{-j (k_p rr + k_m z')}/rr and the tangential projection. One kernel
// serves both directions of travel: the geometry is always in role order
// (above, below) and `transposed` picks the source and swaps TrhoV with TzH.
// Shared with the region grids: the Lagrange weights, the stencil start, the
// horizontal frame and the tangential projection; the lattice is its own.
#pragma once

#include "_accel_somm_proj_inline.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

namespace kv568_trans {

using cd = std::complex<double>;

struct TGridView {
    const cd* vals;  // [k, s, i, j] at ((k*5 + s)*n_r + i)*n_th + j
    std::ptrdiff_t n_zp, n_r, n_th;
    double lnr0, dlnr, th0, dth, lnz0, dlnz;
    double tiny;     // 1e-12 r_max: the pair counts as on one vertical below it
    double half_pi;
};

inline void tgrid_eval(const TGridView& G, double R, double theta, double azp, cd surf[5]) {
    const double fr = (std::log(std::max(1e-300, R)) - G.lnr0) / G.dlnr;
    const std::ptrdiff_t i0 = somm_proj::stencil_start(fr, G.n_r);
    double wr[4];
    somm_proj::lagrange4(fr - static_cast<double>(i0), wr);
    const double thc = theta < 0.0 ? 0.0 : std::min(G.half_pi, theta);
    const double ft = (thc - G.th0) / G.dth;
    const std::ptrdiff_t j0 = somm_proj::stencil_start(ft, G.n_th);
    double wt[4];
    somm_proj::lagrange4(ft - static_cast<double>(j0), wt);

    const std::ptrdiff_t plane = G.n_r * G.n_th;
    auto rung = [&](std::ptrdiff_t k, int s) {
        const cd* base = G.vals + (k * 5 + s) * plane + i0 * G.n_th + j0;
        cd acc(0.0, 0.0);
        for (int i = 0; i < 4; ++i) {
            const cd* row = base + i * G.n_th;
            cd inner(0.0, 0.0);
            for (int j = 0; j < 4; ++j) inner += wt[j] * row[j];
            acc += wr[i] * inner;
        }
        return acc;
    };
    if (G.n_zp == 1) {
        for (int s = 0; s < 5; ++s) surf[s] = rung(0, s);
        return;
    }
    const double fz = (std::log(std::max(1e-300, azp)) - G.lnz0) / G.dlnz;
    const std::ptrdiff_t k0 = somm_proj::stencil_start(fz, G.n_zp);
    double wz[4];
    somm_proj::lagrange4(fz - static_cast<double>(k0), wz);
    for (int s = 0; s < 5; ++s) {
        cd acc(0.0, 0.0);
        for (int k = 0; k < 4; ++k) acc += wz[k] * rung(k0 + k, s);
        surf[s] = acc;
    }
}

inline cd proj_one_transmitted(const TGridView& G, double ground_z, double k_p, const cd& k_m, double ax, double ay,
                               double az, double bx, double by, double bz, const double* to, const double* ts,
                               bool transposed, double& r_out, double& th_out, double& zp_out) {
    const double z = az - ground_z;
    const double depth = ground_z - bz;
    const double dx = ax - bx, dy = ay - by;
    const double rho = std::hypot(dx, dy);
    const double R = std::hypot(rho, z);
    const double th = std::atan2(z, rho);
    r_out = R;
    th_out = th;
    zp_out = depth;
    cd T[5];
    tgrid_eval(G, R, th, depth, T);
    const cd TrhoV = T[0], TzV = T[1], TrhoH = T[2], TphiH = T[3], TzH = T[4];

    const double zz = z + depth;
    const double rr = std::sqrt(rho * rho + zz * zz);
    // -j (k_p rr + k_m depth): the real part Im(k_m) depth damps.
    const cd arg = cd(k_p * rr, 0.0) + k_m * depth;
    const cd g = std::exp(cd(arg.imag(), -arg.real())) / rr;

    const somm_proj::Azimuth hf = somm_proj::azimuth(dx, dy, rho, G.tiny, ts[0], ts[1], 1.0, 0.0);
    const double pz = ts[2];
    cd e_rho, e_z;
    if (!transposed) {
        e_rho = g * (pz * TrhoV + hf.c * TrhoH);
        e_z = g * (pz * TzV + hf.c * TzH);
    } else {
        e_rho = g * (pz * TzH + hf.c * TrhoH);
        e_z = g * (pz * TzV + hf.c * TrhoV);
    }
    const cd e_phi = (g * hf.s) * TphiH;
    return somm_proj::tangential(to[0], to[1], to[2], hf, e_rho, e_phi, e_z);
}

}  // namespace kv568_trans
