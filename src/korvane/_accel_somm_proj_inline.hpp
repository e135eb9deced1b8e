// Remainder grids of the half-space kernel: the region view of a call's
// flattened tables, four-point Lagrange interpolation and the tangential
// projection of one (observer point, source point) pair.
//
// The package tabulates the smooth remainder as four complex surfaces per
// region on regular (R1, theta) lattices: R1 the distance from the observer to
// the source's image, theta its elevation. Table g is a C-contiguous complex128
// array (4, n_r, n_th); entry [s, i, j] is surface s at
// R1 = reg_r0[g] + i reg_dr[g], theta = reg_th0[g] + j reg_dth[g], the surfaces
// being 0 IrhoV, 1 IzV, 2 IrhoH, 3 IphiH.
//
// Interface (namespace somm_proj):
//   GridView                 pointers into the caller's converted tables plus the
//                            per-region lattices and the zone limits; it owns
//                            nothing and must not outlive the arrays.
//   grid_view_of(r1_max, r_break, th_split, r_near,
//                reg_r0, reg_dr, reg_th0, reg_dth, reg_vals)
//                            takes the 1-D views of reg_dth, reg_th0, reg_dr,
//                            reg_r0 (in that order: rank refusals) and calls
//   build_grid_view(...)     which refuses a table count outside {4, 6, 9, 12},
//                            per table a rank other than 3 and a first extent
//                            other than 4 ("region values must have shape (4,
//                            n_r, n_th)"), then per-region arrays shorter than the
//                            table count and tables smaller than 4 x 4, all
//                            std::runtime_error except the binding layer's
//                            std::domain_error for a rank. Call it with the
//                            interpreter lock held.
//   check_grid_finite(G, r1_max, r_break, th_split, r_near, reg_r0, reg_dr,
//                     reg_th0, reg_dth)
//                            refuses a limit or a read lattice entry that is not
//                            finite (ValueError naming it), after the view.
//   lagrange4(u, w)          weights of the nodes 0..3 at u.
//   tangent_decomp(...)      horizontal unit direction, horizontal magnitude and
//                            vertical part of a source tangent.
//   interp_surfaces(G, region, R1c, thc, surf)
//                            the four surfaces of one region at clamped
//                            coordinates; a NaN coordinate (or a NaN lattice)
//                            gives NaN surfaces and every read stays inside the
//                            table.
//   proj_one(G, ground_z, k, observer point and tangent, source point and its
//            decomposition)
//                            t_m . F(r_m, r_n) . t_n of the above-ground grid (six
//                            regions, tables 0..5); a NaN point gives NaN.
// All functions but the view builders are pure, inline and allocation-free, and
// run on many threads at once against one shared view.
#pragma once

#include "_accel_common.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace somm_proj {

namespace py = pybind11;
using cd = std::complex<double>;
using tables_t = std::vector<arr_cd>;
using lattice_t = arr_d;

constexpr std::size_t MAX_REGIONS = 12;

struct GridView {
    const cd* vptr[MAX_REGIONS];
    py::ssize_t nR[MAX_REGIONS];
    py::ssize_t nTh[MAX_REGIONS];
    double rr0[MAX_REGIONS], rdr[MAX_REGIONS];
    double rth0[MAX_REGIONS], rdth[MAX_REGIONS];
    double r1_max;
    double r_break;
    double th_split;
    double r_near;
    double tiny;
    double half_pi;
    int n_tables;  // tables behind vptr; no region at or above it is ever read
};

inline GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                                const py::detail::unchecked_reference<double, 1>& r0b,
                                const py::detail::unchecked_reference<double, 1>& drb,
                                const py::detail::unchecked_reference<double, 1>& th0b,
                                const py::detail::unchecked_reference<double, 1>& dthb,
                                const tables_t& reg_vals) {
    const std::size_t n = reg_vals.size();
    if (n != 4 && n != 6 && n != 9 && n != 12)
        throw std::runtime_error("expected 4, 6, 9 or 12 region value tables");
    GridView G{};
    for (std::size_t g = 0; g < n; ++g) {
        const auto tv = reg_vals[g].unchecked<3>();
        if (tv.shape(0) != 4) throw std::runtime_error("region values must have shape (4, n_r, n_th)");
        G.vptr[g] = reg_vals[g].data();
        G.nR[g] = tv.shape(1);
        G.nTh[g] = tv.shape(2);
    }
    // The lattices are read per table and the stencil spans four nodes per
    // axis: shorter inputs would be read out of bounds.
    const py::ssize_t need = static_cast<py::ssize_t>(n);
    if (r0b.shape(0) < need || drb.shape(0) < need || th0b.shape(0) < need || dthb.shape(0) < need)
        throw std::runtime_error("reg_r0, reg_dr, reg_th0 and reg_dth must have an entry for every region table");
    for (std::size_t g = 0; g < n; ++g) {
        if (G.nR[g] < 4 || G.nTh[g] < 4)
            throw std::runtime_error("region values need n_r >= 4 and n_th >= 4 for the 4x4 stencil");
        G.rr0[g] = r0b(g);
        G.rdr[g] = drb(g);
        G.rth0[g] = th0b(g);
        G.rdth[g] = dthb(g);
    }
    G.n_tables = static_cast<int>(n);
    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    // Four tables have no far zone.
    G.r_near = (n == 4) ? r1_max : r_near;
    G.half_pi = 1.5707963267948966;
    G.tiny = r1_max * 1e-12;
    return G;
}

// The rank refusals of the four lattices in the order every entry takes them.
inline GridView grid_view_of(double r1_max, double r_break, double th_split, double r_near, const lattice_t& reg_r0,
                             const lattice_t& reg_dr, const lattice_t& reg_th0, const lattice_t& reg_dth,
                             const tables_t& reg_vals) {
    const auto dthb = reg_dth.unchecked<1>();
    const auto th0b = reg_th0.unchecked<1>();
    const auto drb = reg_dr.unchecked<1>();
    const auto r0b = reg_r0.unchecked<1>();
    return build_grid_view(r1_max, r_break, th_split, r_near, r0b, drb, th0b, dthb, reg_vals);
}

// The zone and band limits pick a pair's region and the lattices place its
// stencil: a NaN limit fails every comparison and an infinite one passes it,
// an infinite lattice step puts every query on a table's first node, each a
// finite value read from the wrong place. Called once the view is built; only
// the lattice entries of the passed tables are read, and four tables never
// read r_near.
inline void check_grid_finite(const GridView& G, double r1_max, double r_break, double th_split, double r_near,
                              const lattice_t& reg_r0, const lattice_t& reg_dr, const lattice_t& reg_th0,
                              const lattice_t& reg_dth) {
    accel::check_finite(r1_max, "r1_max");
    accel::check_finite(r_break, "r_break");
    accel::check_finite(th_split, "th_split");
    if (G.n_tables != 4) accel::check_finite(r_near, "r_near");
    const std::size_t n = static_cast<std::size_t>(G.n_tables);
    accel::check_all_finite(reg_r0.data(), n, "reg_r0");
    accel::check_all_finite(reg_dr.data(), n, "reg_dr");
    accel::check_all_finite(reg_th0.data(), n, "reg_th0");
    accel::check_all_finite(reg_dth.data(), n, "reg_dth");
}

// The point and tangent arrays of a pair projection's two sides, each (n, 3):
// the rank refusals in argument order, then the shapes, then the lengths.
inline void check_pair_sides(const lattice_t& p, const lattice_t& tp, const lattice_t& q, const lattice_t& tq,
                             const char* shape_message) {
    const auto pv = p.unchecked<2>();
    const auto tpv = tp.unchecked<2>();
    const auto qv = q.unchecked<2>();
    const auto tqv = tq.unchecked<2>();
    if (pv.shape(1) != 3 || tpv.shape(1) != 3 || qv.shape(1) != 3 || tqv.shape(1) != 3)
        throw std::runtime_error(shape_message);
    if (pv.shape(0) != tpv.shape(0) || qv.shape(0) != tqv.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
}

inline void lagrange4(double u, double w[4]) {
    const double u0 = u, u1 = u - 1.0, u2 = u - 2.0, u3 = u - 3.0;
    w[0] = -u1 * u2 * u3 / 6.0;
    w[1] = u0 * u2 * u3 / 2.0;
    w[2] = -u0 * u1 * u3 / 2.0;
    w[3] = u0 * u1 * u2 / 6.0;
}

inline void tangent_decomp(double tx, double ty, double tz, double& ux, double& uy, double& th, double& tzc) {
    th = std::hypot(tx, ty);
    if (th > 1e-12) {
        ux = tx / th;
        uy = ty / th;
    } else {
        ux = 1.0;
        uy = 0.0;
    }
    tzc = tz;
}

// First stencil node: floor(f) - 1 clamped to [0, n - 4]. The clamp runs on the
// double so that a NaN or infinite coordinate never becomes an undefined index
// (NaN lands on 0 and its weights stay NaN).
inline py::ssize_t stencil_start(double f, py::ssize_t n) {
    double s = std::floor(f) - 1.0;
    const double top = static_cast<double>(n - 4);
    if (s > top) s = top;
    if (!(s >= 0.0)) s = 0.0;
    return static_cast<py::ssize_t>(s);
}

inline void interp_surfaces(const GridView& G, int region, double R1c, double thc, cd surf[4]) {
    const double fr = (R1c - G.rr0[region]) / G.rdr[region];
    const double ft = (thc - G.rth0[region]) / G.rdth[region];
    const py::ssize_t nR = G.nR[region], nTh = G.nTh[region];
    const py::ssize_t i0 = stencil_start(fr, nR);
    const py::ssize_t j0 = stencil_start(ft, nTh);
    double wr[4], wt[4];
    lagrange4(fr - static_cast<double>(i0), wr);
    lagrange4(ft - static_cast<double>(j0), wt);
    const cd* base = G.vptr[region];
    for (int s = 0; s < 4; ++s) {
        cd acc(0.0, 0.0);
        for (int i = 0; i < 4; ++i) {
            const cd* row = base + (static_cast<py::ssize_t>(s) * nR + i0 + i) * nTh + j0;
            cd inner(0.0, 0.0);
            for (int j = 0; j < 4; ++j) inner += wt[j] * row[j];
            acc += wr[i] * inner;
        }
        surf[s] = acc;
    }
}

// Horizontal frame of a pair about the source's vertical: (dhx, dhy) is the unit
// vector towards the observer, (c, s) the horizontal vector (ux, uy) resolved
// along and across it. On the vertical the azimuth is undefined and (fx, fy)
// stands in for the direction.
struct Azimuth {
    double dhx, dhy, c, s;
};

inline Azimuth azimuth(double dx, double dy, double rho, double tiny, double ux, double uy, double fx, double fy) {
    Azimuth a;
    if (rho > tiny) {
        a.dhx = dx / rho;
        a.dhy = dy / rho;
    } else {
        a.dhx = fx;
        a.dhy = fy;
    }
    a.c = a.dhx * ux + a.dhy * uy;
    a.s = ux * a.dhy - a.dhx * uy;
    return a;
}

// t . E for a field given in cylindrical components about the source's vertical.
inline cd tangential(double tx, double ty, double tz, const Azimuth& a, const cd& e_rho, const cd& e_phi,
                     const cd& e_z) {
    return tx * (a.dhx * e_rho - a.dhy * e_phi) + ty * (a.dhy * e_rho + a.dhx * e_phi) + tz * e_z;
}

inline cd proj_one(const GridView& G, double ground_z, double k, double ox, double oy, double oz, double tox,
                   double toy, double toz, double sx, double sy, double sz, double sux, double suy, double sthsrc,
                   double stzsrc) {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (oz - ground_z) + (sz - ground_z);
    const double R1 = std::sqrt(rho * rho + hh * hh);
    const double th = std::atan2(hh, rho);
    const double thc = th < 0.0 ? 0.0 : std::min(th, G.half_pi);
    const double R1c = std::min(R1, G.r1_max);
    const int region = (thc > G.th_split ? 1 : 0) + (R1c <= G.r_break ? 0 : (R1c <= G.r_near ? 2 : 4));
    // A NaN coordinate falls through every comparison into the far zone, which
    // four tables do not have.
    if (std::isnan(R1c) || std::isnan(thc) || region >= G.n_tables) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return cd(nan, nan);
    }
    cd surf[4];
    interp_surfaces(G, region, R1c, thc, surf);
    const cd IrhoV = surf[0], IzV = surf[1], IrhoH = surf[2], IphiH = surf[3];

    double sn, cs;
    ::sincos(-k * R1, &sn, &cs);
    const cd g = cd(cs, sn) / R1;

    const Azimuth hf = azimuth(dx, dy, rho, G.tiny, sux, suy, sux, suy);
    const cd e_rho = g * (IrhoV * stzsrc + IrhoH * (hf.c * sthsrc));
    const cd e_phi = g * (IphiH * (hf.s * sthsrc));
    const cd e_z = g * (IzV * stzsrc - IrhoV * (hf.c * sthsrc));
    // Written out rather than through tangential(): inlined through the helper,
    // GCC's vectorised complex products (which fuse) fall differently and the
    // last bit of this entry's results moves.
    return tox * (e_rho * hf.dhx - e_phi * hf.dhy) + toy * (e_rho * hf.dhy + e_phi * hf.dhx) + toz * e_z;
}

}  // namespace somm_proj
