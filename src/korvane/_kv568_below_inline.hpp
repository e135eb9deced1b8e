// Six Sommerfeld lambda-integrals for a source and an observer both below the
// ground surface, on the shared adaptive contour engine, and the batch protocol
// (fine run, optional coarse run, self-convergence spread) that the transmitted
// batch shares.
//
// The integrand is read as operators on B = lam d2 e^{-g_m h} J0(lam rho)
// (index 4): index 0 is d2B/drho2, 1 is d2B/dh2, 2 is -d2B/(drho dh), 3 is
// (1/rho) dB/drho and 5 is B with d1 in place of d2. The above-ground engine of
// the Sommerfeld family has its own integrand with the opposite sign at index
// 2; the two share no code on purpose.
#pragma once

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace kv568_below {

using cd = std::complex<double>;

// The namespace's imaginary unit; the branch roots carry their own.
const cd KV_BJ(0.0, 1.0);

// The two branch roots at lam and the contrast combinations
//   d1 = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2)
//   d2 = 2/(k2^2 g1 + k1^2 g2) - 2/((k1^2 + k2^2) g2),
// both vanishing when the two media are equal.
inline void d12(const cd& lam, const cd& k1, const cd& k2, cd& d1, cd& d2, cd& g2) {
    const cd g1 = kv_branch::gamma_cut(lam, k1);
    g2 = kv_branch::gamma_cut(lam, k2);
    const cd k1s = k1 * k1, k2s = k2 * k2;
    const cd S = (k1s + k2s) * g2;
    const cd q1 = (2.0 * k2s) / S;
    const cd q2 = 2.0 / (g1 + g2);
    const cd q3 = 2.0 / S;
    const cd q4 = 2.0 / (k2s * g1 + k1s * g2);
    d1 = q2 - q1;
    d2 = q4 - q3;
}

struct SixBelow {
    double rho;
    double h;
    cd k_p;
    cd k_m;

    void operator()(const cd& lam, cd* out) const {
        cd d1, d2, g2;
        d12(lam, k_p, k_m, d1, d2, g2);
        const cd e = std::exp((-g2) * h);
        const cd x = rho * lam;
        cd b0(0.0, 0.0), b1x(0.0, 0.0);
        kv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd l2 = lam * lam;
        const cd l3 = l2 * lam;
        const cd common = d2 * e;
        out[0] = l3 * (common * (b1x - b0));
        out[1] = (((common * g2) * g2) * b0) * lam;
        // J1 as b1x x: exactly 0 at x = 0, where b1x = 1/2.
        out[2] = -(l2 * ((common * g2) * (b1x * x)));
        out[3] = -(l3 * (common * b1x));
        out[4] = (common * b0) * lam;
        out[5] = ((d1 * e) * b0) * lam;
    }
};

struct SixResult {
    cd val[6];
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
    double selfconv;
};

// The largest componentwise relative spread between the fine and the coarse
// machine. A NaN spread (a value of either run that is not finite) makes the
// measure NaN: passed over, it would report agreement the values do not have.
inline double selfconv_spread(const cd* fine, const cd* coarse) {
    double worst = 0.0;
    for (int c = 0; c < 6; ++c) {
        const double scale = std::max(std::abs(fine[c]), 1e-300);
        const double rel = std::abs(fine[c] - coarse[c]) / scale;
        if (std::isnan(rel)) return rel;
        if (rel > worst) worst = rel;
    }
    return worst;
}

// The run arguments both six-integral batches end their keyword lists with.
struct RunArgs {
    double rtol_fine;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
    bool selfconv;
    double rtol_coarse;
    int depth_coarse;
    double detour_coarse;
    const double* gxc;
    const double* gwc;
    int ngc;
    int max_panels;
};

// One node of either batch: the fine run with its health, then, when asked,
// the coarse run (health discarded) and the spread. `h_decay` is the tail's
// decay length.
template <class F, class R>
inline void run_protocol(const F& f, double k_p, const cd& k_m, double rho, double h_decay, const RunArgs& a,
                         R& r) {
    const kv_contour::ContourHealth hh = kv_contour::run_contour<6>(
        f, k_p, k_m, rho, h_decay, a.rtol_fine, a.depth, a.detour, a.gx, a.gw, a.ng, a.max_panels, r.val);
    r.head_panels = hh.head_panels;
    r.tail_panels = hh.tail_panels;
    r.converged = hh.converged;
    r.accel = hh.accel;
    r.selfconv = -1.0;
    if (!a.selfconv) return;
    cd coarse[6];
    (void)kv_contour::run_contour<6>(f, k_p, k_m, rho, h_decay, a.rtol_coarse, a.depth_coarse, a.detour_coarse,
                                     a.gxc, a.gwc, a.ngc, a.max_panels, coarse);
    r.selfconv = selfconv_spread(r.val, coarse);
}

inline void six_below_one(double rho, double h, double k_p, const cd& k_m, double rtol_fine, int depth,
                          double detour, const double* gx, const double* gw, int ng, bool selfconv,
                          double rtol_coarse, int depth_coarse, double detour_coarse, const double* gxc,
                          const double* gwc, int ngc, int max_panels, SixResult& r) {
    const SixBelow f{rho, h, cd(k_p, 0.0), k_m};
    const RunArgs a{rtol_fine, depth, detour, gx, gw, ng, selfconv, rtol_coarse, depth_coarse, detour_coarse,
                    gxc, gwc, ngc, max_panels};
    run_protocol(f, k_p, k_m, rho, h, a, r);
}

}  // namespace kv568_below
