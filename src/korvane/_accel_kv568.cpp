// Half-space contour kernels: the complex Bessel entry, the Gauss-rule view
// shared by every entry that takes a rule, the two test instantiations of the
// adaptive contour engine, the below/below and transmitted six-integral
// batches and integrand, the below-ground and transmitted remainder
// projections, the below-pair extents and the field-Galerkin accumulation; the
// binding table ends the file.
#include "_accel_common.hpp"
#include "_contour_engine_inline.hpp"
#include "_kv568_below_inline.hpp"
#include "_kv568_field_galerkin_inline.hpp"
#include "_kv568_trans_inline.hpp"
#include "_somm_proj_below_inline.hpp"
#include "_somm_proj_trans_inline.hpp"

#include <pybind11/stl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kv568 {

// A caller's Gauss rule on [-1, 1], checked before the lock is released; the
// engine uses it unchanged for every panel.
inline void gauss_view(const arr_d& gx, const arr_d& gw, const double** gxp, const double** gwp, int* ng) {
    if (gx.ndim() != 1 || gw.ndim() != 1) throw std::runtime_error("gx / gw must be 1-D");
    if (gx.shape(0) != gw.shape(0)) throw std::runtime_error("gx and gw must have the same length");
    if (gx.shape(0) == 0) throw std::runtime_error("empty Gauss rule");
    *gxp = gx.data();
    *gwp = gw.data();
    *ng = static_cast<int>(gx.shape(0));
}

// e^{-gamma h} with Re gamma > 0 on the real axis: a negative h makes the
// integrand grow along the tail, whose panels then never turn quiet. h = 0
// (no decay) keeps its meaning: the tail runs its budget and accelerates.
inline void check_height(double h) {
    if (h < 0.0) throw std::invalid_argument("h must not be negative: the integrand would grow along the tail");
}

// The same for a batch, naming the first node that breaks it.
inline void check_heights(const double* h, py::ssize_t n) {
    for (py::ssize_t i = 0; i < n; ++i)
        if (h[i] < 0.0)
            throw std::invalid_argument("h[" + std::to_string(i) +
                                        "] must not be negative: the integrand would grow along the tail");
}

// A transmitted node's exponent is -z g_p - |zp| g_m with swap false, which
// grows along the tail once z < -|zp|; with swap true both depths enter by
// their magnitudes. z = -|zp| is no decay, like h = 0.
inline void check_transmitted_depths(const double* z, const double* zp, py::ssize_t n, bool swap) {
    if (swap) return;
    for (py::ssize_t i = 0; i < n; ++i)
        if (z[i] < -std::fabs(zp[i])) {
            const std::string at = std::to_string(i);
            throw std::invalid_argument("z[" + at + "] must not lie below -|zp[" + at +
                                        "]| when swap is false: the integrand would grow along the tail");
        }
}

// The wavenumbers set the head's length and place its breakpoints: a NaN one
// fails the comparisons that place them and an infinite one gives a head that
// no panel can cover. Where k_p is the air's wavenumber (the buried and
// transmitted batches) it is real and positive by its physics: zero or a
// negative one takes the other branch of its root in every integrand and gives
// finite numbers of no ground, reported converged. The engine's test entries
// keep the finiteness rule alone.
inline void check_wavenumbers(double k_p, const cd& k_m, bool k_p_is_air = false) {
    if (k_p_is_air)
        accel::check_positive_finite(k_p, "k_p");
    else
        accel::check_finite(k_p, "k_p");
    accel::check_finite(k_m, "k_m");
}

// The air's wavenumber a node is computed with. Near lambda = 0 the air's
// branch root is gamma_p ~ j k_p, and both integrands divide by k_m^2 gamma_p:
// once |k_m|^2 k_p nears the smallest normal number that quotient overflows
// (below/below) or its denominator flushes to 0 (transmitted), and a node
// whose first head panel shrinks onto lambda = 0 (a subnormal k_p) meets
// 0 inf and turns NaN. The integrals move with k_p only by about k_p/|k_m|
// relative, so below the floor 2^-900/|k_m|^2 they are their k_p -> 0 limit
// to every digit, and the node is computed at the floor. (Where the floor
// would not lie far below |k_m|, k_p is used as given.)
inline double air_wavenumber(double k_p, const cd& k_m) {
    const double m = std::abs(k_m);
    const double floor = 0x1p-900 / (m * m);
    return (k_p < floor && floor < m * 0x1p-60) ? floor : k_p;
}

// One run's detour height and Gauss rule: a NaN detour takes the largest height
// (min and max pass it over) and an infinite one a bound, either a finite head
// of another path; a rule value that is not finite makes every panel NaN, which
// the stop tests pass over as quiet.
inline void check_run_finite(double detour, const char* detour_name, const arr_d& gx, const char* gx_name,
                             const arr_d& gw, const char* gw_name) {
    accel::check_finite(detour, detour_name);
    accel::check_all_finite(gx, gx_name);
    accel::check_all_finite(gw, gw_name);
}

// J0(lam rho) e^{-gamma h} lam/gamma, gamma = sqrt(lam^2 - k^2) (principal root):
// its integral over [0, inf) is e^{-jkR}/R, R = sqrt(rho^2 + h^2).
struct SommIdentity {
    double rho;
    double h;
    cd k;
    void operator()(const cd& lam, cd* out) const {
        const cd gm = std::sqrt(lam * lam - k * k);
        cd b0, b1x;
        kv_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        out[0] = ((std::exp(-gm * h) * b0) * lam) / gm;
    }
};

// Six products of J0, J1 and the powers of lam and gamma that the production
// integrands carry, over a common w = 1/(lam + gamma + k_p); the package keeps
// a twin so that the two engines can be compared on the same mathematics.
// gamma is the plain principal root, not the branch-cut root.
struct Synth6 {
    double rho;
    double h;
    double k_p;
    cd k_m;
    void operator()(const cd& lam, cd* out) const {
        const cd l2 = lam * lam;
        const cd gm = std::sqrt(l2 - k_m * k_m);
        const cd e = std::exp(-gm * h);
        const cd x = lam * rho;
        cd b0, b1x;
        kv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd w = 1.0 / ((lam + gm) + k_p);
        const cd ew = e * w;
        out[0] = lam * (ew * b0);
        out[1] = l2 * (ew * (b1x - b0));
        out[2] = -(lam * (gm * ((ew * b1x) * x)));
        out[3] = -(l2 * (ew * b1x));
        out[4] = ew * b0;
        out[5] = gm * (lam * (ew * (b0 + 2.0 * b1x)));
    }
};

}  // namespace kv568

namespace {

py::tuple bessel_j0_j1x_complex(const arr_cd& x) {
    if (x.ndim() != 1) throw std::runtime_error("x must be 1-D");
    const py::ssize_t n = x.shape(0);
    py::array_t<cd> j0(n), j1x(n);
    const cd* xp = x.data();
    cd* p0 = j0.mutable_data();
    cd* p1 = j1x.mutable_data();
    {
        accel::LockReleased release;
        kv_contour::bessel_j0_j1x_array(xp, p0, p1, static_cast<std::size_t>(n));
    }
    return py::make_tuple(j0, j1x);
}

py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m, bool use_k_m, double rtol,
                                             int depth, double detour, const arr_d& gx, const arr_d& gw,
                                             int max_panels) {
    const double *gxp, *gwp;
    int ng;
    kv568::gauss_view(gx, gw, &gxp, &gwp, &ng);
    accel::check_rtol(rtol, "rtol");
    kv568::check_height(h);
    kv568::check_wavenumbers(k_p, k_m);
    kv568::check_run_finite(detour, "detour", gx, "gx", gw, "gw");
    cd value;
    kv_contour::ContourHealth hh;
    {
        accel::LockReleased release;
        const kv568::SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        hh = kv_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng, max_panels, &value);
    }
    return py::make_tuple(value, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol, int depth, double detour,
                                const arr_d& gx, const arr_d& gw, int max_panels) {
    const double *gxp, *gwp;
    int ng;
    kv568::gauss_view(gx, gw, &gxp, &gwp, &ng);
    accel::check_rtol(rtol, "rtol");
    kv568::check_height(h);
    kv568::check_wavenumbers(k_p, k_m);
    kv568::check_run_finite(detour, "detour", gx, "gx", gw, "gw");
    py::array_t<cd> values(6);
    cd* out = values.mutable_data();
    kv_contour::ContourHealth hh;
    {
        accel::LockReleased release;
        const kv568::Synth6 f{rho, h, k_p, k_m};
        hh = kv_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng, max_panels, out);
    }
    return py::make_tuple(values, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

}  // namespace

// ===== buried and transmitted entries ======================================

namespace {

inline std::size_t usz(py::ssize_t v) { return static_cast<std::size_t>(v); }

// Running extremes of one query coordinate of a projection, returned so that the
// caller can refuse queries outside its grid in its own words. A NaN never
// enters: both comparisons are false.
struct Extent {
    double lo, hi;
    void take(double v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    void merge(const Extent& e) {
        if (e.lo < lo) lo = e.lo;
        if (e.hi > hi) hi = e.hi;
    }
};

// ===== below-pair extents ==================================================
// Extent of the below/below remainder grid a cloud of buried nodes needs: the
// largest image distance R1 and the smallest image elevation over every pair.

py::tuple pair_extents_below(arr_d x, arr_d y, arr_d d_b) {
    auto xv = x.unchecked<1>();
    auto yv = y.unchecked<1>();
    auto dv = d_b.unchecked<1>();
    const py::ssize_t n = xv.shape(0);
    if (yv.shape(0) != n || dv.shape(0) != n)
        throw std::invalid_argument("x, y and d_b must have the same length");
    if (n == 0) throw std::invalid_argument("pair_extents_below needs at least one node");
    // The extents size the grid the caller builds next; a NaN pair would drop
    // out of both comparisons and leave finite extents of the other nodes.
    accel::check_all_finite(x, "x");
    accel::check_all_finite(y, "y");
    accel::check_all_finite(d_b, "d_b");

    const double* px = x.data();
    const double* py_ = y.data();
    const double* pd = d_b.data();
    double r1sq_max = 0.0;
    double q_min = std::numeric_limits<double>::infinity();
    {
        accel::LockReleased release;
        const std::size_t cost = usz(n) * usz(n) * 3;
#pragma omp parallel if (accel::use_threads(cost))
        {
            // max and min are exact, so neither the split nor the merge order
            // changes the result.
            double r1_t = -std::numeric_limits<double>::infinity();
            double q_t = std::numeric_limits<double>::infinity();
#pragma omp for schedule(guided, 1) nowait
            for (py::ssize_t i = 0; i < n; ++i) {
                double r1_row = 0.0;
                double q_row = std::numeric_limits<double>::infinity();
                const double xi = px[i], yi = py_[i], di = pd[i];
                for (py::ssize_t j = i; j < n; ++j) {
                    const double dx = xi - px[j], dy = yi - py_[j];
                    const double rho2 = dx * dx + dy * dy;
                    const double hh = di + pd[j];
                    const double hh2 = hh * hh;
                    const double r1sq = rho2 + hh2;
                    const double q = hh2 / rho2;
                    // A NaN fails both comparisons: the 0/0 pair is dropped.
                    if (r1sq > r1_row) r1_row = r1sq;
                    if (q < q_row) q_row = q;
                }
                if (r1_row > r1_t) r1_t = r1_row;
                if (q_row < q_t) q_t = q_row;
            }
#pragma omp critical(kv568_pair_extents)
            {
                if (r1_t > r1sq_max) r1sq_max = r1_t;
                if (q_t < q_min) q_min = q_t;
            }
        }
    }
    return py::make_tuple(std::sqrt(r1sq_max), std::atan(std::sqrt(q_min)));
}

// ===== field-Galerkin accumulation =========================================

void assemble_field_galerkin(arr_cd proj, arr_d W_obs, arr_d W_src, arr_i64 supp_seg, arr_d polys, arr_i64 pos_o,
                             arr_i64 pos_s, py::ssize_t i0, arr_cd_inout_q Q, bool fused) {
    auto fail = [](const char* msg) { throw std::invalid_argument(msg); };
    if (W_obs.ndim() != 3 || W_src.ndim() != 3) fail("W_obs and W_src must be 3-D (P, n, q)");
    if (polys.ndim() != 3) fail("polys must be 3-D");
    if (supp_seg.ndim() != 2) fail("supp_seg must be 2-D");
    if (proj.ndim() != 2) fail("proj must be 2-D");
    if (Q.ndim() != 2) fail("Q must be 2-D");
    if (pos_o.ndim() != 1 || pos_s.ndim() != 1) fail("pos_o and pos_s must be 1-D");
    const std::size_t P = usz(W_obs.shape(0)), nc = usz(W_obs.shape(1)), q = usz(W_obs.shape(2));
    const std::size_t ns = usz(W_src.shape(1));
    if (usz(W_src.shape(0)) != P || usz(W_src.shape(2)) != q) fail("W_src must share W_obs's P and q");
    if (usz(polys.shape(2)) != P) fail("polys' last axis must be W_obs's P");
    const std::size_t nb = usz(polys.shape(0)), A = usz(polys.shape(1));
    if (usz(supp_seg.shape(0)) != nb || usz(supp_seg.shape(1)) != A) fail("supp_seg must be (n_basis, d+1)");
    {
        // Products compared without overflow: an impossible shape never matches.
        const std::size_t r = usz(proj.shape(0)), c = usz(proj.shape(1));
        const bool rows_ok = (q == 0) ? r == 0 : (r % q == 0 && r / q == nc);
        const bool cols_ok = (q == 0) ? c == 0 : (c % q == 0 && c / q == ns);
        if (!rows_ok || !cols_ok) fail("proj must be (n_chunk*q, n_src*q)");
    }
    if (usz(Q.shape(0)) != nb || usz(Q.shape(1)) != nb) fail("Q must be (n_basis, n_basis)");
    if (pos_s.shape(0) != pos_o.shape(0)) fail("pos_o and pos_s must have one entry per segment");
    if (q == 0 || nc == 0 || ns == 0 || nb == 0 || A == 0 || P == 0)
        fail("assemble_field_galerkin got a degenerate shape");
    if (q > static_cast<std::size_t>(kv568::FG_MAX_Q)) fail("assemble_field_galerkin: q above FG_MAX_Q");
    accel::check_writeable(Q);

    const long n_seg = static_cast<long>(pos_o.shape(0));
    const long* supp = supp_seg.data();
    for (std::size_t e = 0; e < nb * A; ++e)
        if (supp[e] < 0 || supp[e] >= n_seg) fail("supp_seg holds a segment id outside pos_o");
    // A source column at or past n_src would be read past the end of proj.
    const long* ps = pos_s.data();
    for (long s = 0; s < n_seg; ++s)
        if (ps[s] >= static_cast<long>(ns))
            throw py::index_error("pos_s holds a source column index at or past n_src (" + std::to_string(ns) +
                                  ")");
    accel::check_no_shared_memory(Q, "Q", {{proj, "proj"}, {W_obs, "W_obs"}, {W_src, "W_src"}, {supp_seg, "supp_seg"},
                                           {polys, "polys"}, {pos_o, "pos_o"}, {pos_s, "pos_s"}});

    kv568::FgCall c{proj.data(), W_obs.data(), W_src.data(), supp, polys.data(), pos_o.data(), ps,
                    static_cast<long>(i0), Q.mutable_data(), P, nc, ns, q, nb, A};
    accel::checked_size({nb, A, q}, "assemble_field_galerkin hcol");
    std::vector<std::vector<kv568::FgWing>> buckets = kv568::fg_buckets(c);
    std::vector<long> js_of(nb * A, 0);
    std::vector<double> hcol(nb * A * q, 0.0);
    // The working arrays of the chosen route, all before the lock is released.
    std::vector<kv568::FgBatch> batches;
    std::vector<double> g;
    std::vector<cd> T, Jc;
    if (fused) {
        kv568::fg_batches(c, buckets, batches, g);
    } else {
        T.assign(accel::checked_size({P, nc, ns, q}, "assemble_field_galerkin T"), cd(0.0, 0.0));
        Jc.assign(accel::checked_size({P, P, nc, ns}, "assemble_field_galerkin Jc"), cd(0.0, 0.0));
    }

    accel::LockReleased release;
    kv568::fg_wing_setup(c, js_of.data(), hcol.data());
    if (fused)
        kv568::fg_fused(c, batches, g.data(), js_of.data(), hcol.data());
    else
        kv568::fg_literal(c, buckets, js_of.data(), T.data(), Jc.data());
}

// ===== below-ground remainder projection ===================================

py::tuple remainder_field_proj_batch_below(arr_d obs, arr_d t_obs, arr_d src, arr_d t_src, double ground_z,
                                           double k_p, cd k_m, double th_min, double th_band_lo_hi,
                                           double th_band_hi, double r1_max, double r_break, double th_split,
                                           double r_near, arr_d reg_r0, arr_d reg_dr, arr_d reg_th0, arr_d reg_dth,
                                           somm_proj::tables_t reg_vals) {
    somm_proj::check_pair_sides(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    if (reg_vals.size() != 12)
        throw std::runtime_error(
            "the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since korvane#935; got a "
            "different count, which means a stale _sommerfeld_below");
    const somm_proj::GridView G = somm_proj::grid_view_of(r1_max, r_break, th_split, r_near, reg_r0, reg_dr,
                                                          reg_th0, reg_dth, reg_vals);
    // The theta floor and band limits pick the band as the zone limits pick the zone.
    accel::check_finite(th_min, "th_min");
    accel::check_finite(th_band_lo_hi, "th_band_lo_hi");
    accel::check_finite(th_band_hi, "th_band_hi");
    somm_proj::check_grid_finite(G, r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth);
    const std::size_t M = usz(obs.shape(0)), S = usz(src.shape(0));
    accel::checked_size({M, S}, "remainder_field_proj_batch_below");
    const double half_pi = G.half_pi;
    const double inf = std::numeric_limits<double>::infinity();
    py::array_t<cd> out({M, S});
    std::vector<Extent> row_r1(M, Extent{inf, 0.0}), row_th(M, Extent{half_pi, 0.0});
    cd* po = out.mutable_data();
    const double* O = obs.data();
    const double* TO = t_obs.data();
    const double* SP = src.data();
    const double* TS = t_src.data();
    Extent r1_all{inf, 0.0}, th_all{half_pi, 0.0};
    {
        accel::LockReleased release;
        std::vector<double> sdec(4 * S);  // ux, uy, th, tz per source
        for (std::size_t n = 0; n < S; ++n)
            somm_proj::tangent_decomp(TS[3 * n], TS[3 * n + 1], TS[3 * n + 2], sdec[4 * n], sdec[4 * n + 1],
                                      sdec[4 * n + 2], sdec[4 * n + 3]);
        const std::size_t cost = M * S * 150;
#pragma omp parallel for schedule(static) if (accel::use_threads(cost))
        for (std::ptrdiff_t mm = 0; mm < static_cast<std::ptrdiff_t>(M); ++mm) {
            const std::size_t m = static_cast<std::size_t>(mm);
            const double* o = O + 3 * m;
            const double* t = TO + 3 * m;
            Extent r1x{inf, 0.0}, thx{half_pi, 0.0};
            cd* orow = po + m * S;
            for (std::size_t n = 0; n < S; ++n) {
                double r1, th;
                const double* s = SP + 3 * n;
                const double* d = sdec.data() + 4 * n;
                orow[n] = kv568_below::proj_one_below(G, th_min, th_band_lo_hi, th_band_hi, ground_z, k_p, k_m,
                                                      o[0], o[1], o[2], t[0], t[1], t[2], s[0], s[1], s[2], d[0],
                                                      d[1], d[2], d[3], r1, th);
                r1x.take(r1);
                thx.take(th);
            }
            row_r1[m] = r1x;
            row_th[m] = thx;
        }
        for (std::size_t m = 0; m < M; ++m) {
            r1_all.merge(row_r1[m]);
            th_all.merge(row_th[m]);
        }
    }
    return py::make_tuple(out, r1_all.hi, th_all.lo, th_all.hi);
}

// ===== transmitted pair-table projection ===================================

py::tuple transmitted_field_proj_batch(arr_d above, arr_d t_above, arr_d below, arr_d t_below, double ground_z,
                                       double k_p, cd k_m, bool transposed, double lnr0, double dlnr, double th0,
                                       double dth, double lnz0, double dlnz, double r_max, arr_cd grid_vals) {
    somm_proj::check_pair_sides(above, t_above, below, t_below, "point/tangent arrays must have shape (*, 3)");
    auto gv = grid_vals.unchecked<4>();
    if (gv.shape(1) != 5) throw std::runtime_error("the transmitted grid must have five surfaces per rung");
    if (gv.shape(2) <= 3 || gv.shape(3) <= 3 || !(gv.shape(0) == 1 || gv.shape(0) >= 4))
        throw std::runtime_error("the transmitted grid is too small for a cubic");
    // The lattice places every stencil (an infinite step puts each query on the
    // first node) and r_max sets the distance below which a pair counts as on
    // one vertical (a NaN one never, an infinite one always): either way a
    // finite value of another place. A single rung has no z' axis to read.
    accel::check_finite(lnr0, "lnr0");
    accel::check_finite(dlnr, "dlnr");
    accel::check_finite(th0, "th0");
    accel::check_finite(dth, "dth");
    if (gv.shape(0) != 1) {
        accel::check_finite(lnz0, "lnz0");
        accel::check_finite(dlnz, "dlnz");
    }
    accel::check_finite(r_max, "r_max");

    const double half_pi = 1.5707963267948966;
    const double inf = std::numeric_limits<double>::infinity();
    const kv568_trans::TGridView G{grid_vals.data(), gv.shape(0), gv.shape(2), gv.shape(3), lnr0, dlnr, th0, dth,
                                   lnz0, dlnz, 1e-12 * r_max, half_pi};
    const std::size_t A = usz(above.shape(0)), B = usz(below.shape(0));
    accel::checked_size({A, B}, "transmitted_field_proj_batch");
    py::array_t<cd> out({A, B});
    std::vector<Extent> row_r(A, Extent{inf, 0.0}), row_th(A, Extent{half_pi, 0.0}), row_z(A, Extent{inf, 0.0});
    cd* po = out.mutable_data();
    const double* PA = above.data();
    const double* TA = t_above.data();
    const double* PB = below.data();
    const double* TB = t_below.data();
    Extent r_all{inf, 0.0}, th_all{half_pi, 0.0}, z_all{inf, 0.0};
    {
        accel::LockReleased release;
        const std::size_t cost = A * B * (G.n_zp == 1 ? 200 : 600);
#pragma omp parallel for schedule(static) if (accel::use_threads(cost))
        for (std::ptrdiff_t aa = 0; aa < static_cast<std::ptrdiff_t>(A); ++aa) {
            const std::size_t a = static_cast<std::size_t>(aa);
            const double* pa = PA + 3 * a;
            const double* ta = TA + 3 * a;
            Extent rx{inf, 0.0}, thx{half_pi, 0.0}, zx{inf, 0.0};
            cd* orow = po + a * B;
            for (std::size_t b = 0; b < B; ++b) {
                const double* pb = PB + 3 * b;
                const double* tb = TB + 3 * b;
                const double* to = transposed ? tb : ta;
                const double* ts = transposed ? ta : tb;
                double r, th, zp;
                orow[b] = kv568_trans::proj_one_transmitted(G, ground_z, k_p, k_m, pa[0], pa[1], pa[2], pb[0], pb[1],
                                                            pb[2], to, ts, transposed, r, th, zp);
                rx.take(r);
                thx.take(th);
                zx.take(zp);
            }
            row_r[a] = rx;
            row_th[a] = thx;
            row_z[a] = zx;
        }
        for (std::size_t a = 0; a < A; ++a) {
            r_all.merge(row_r[a]);
            th_all.merge(row_th[a]);
            z_all.merge(row_z[a]);
        }
        if (!std::isfinite(r_all.lo)) r_all.lo = 0.0;
        if (!std::isfinite(z_all.lo)) z_all.lo = 0.0;
    }
    return py::make_tuple(out, r_all.lo, r_all.hi, th_all.lo, th_all.hi, z_all.lo, z_all.hi);
}

// ===== six-integral batches ================================================
// One node per work item, dynamically scheduled: a node's cost depends on its
// refinement and tail length. Each item writes only cell or row i.

// Both rules are checked on every call, whatever `selfconv` says.
kv568_below::RunArgs run_args(double rtol_fine, int depth, double detour, const arr_d& gx, const arr_d& gw,
                              bool selfconv, double rtol_coarse, int depth_coarse, double detour_coarse,
                              const arr_d& gxc, const arr_d& gwc, int max_panels) {
    kv568_below::RunArgs a{rtol_fine, depth, detour, nullptr, nullptr, 0, selfconv, rtol_coarse, depth_coarse,
                           detour_coarse, nullptr, nullptr, 0, max_panels};
    kv568::gauss_view(gx, gw, &a.gx, &a.gw, &a.ng);
    kv568::gauss_view(gxc, gwc, &a.gxc, &a.gwc, &a.ngc);
    // The engine takes no cancel word, so every tolerance it accepts must let
    // its stop tests pass: none below the rounding floor.
    accel::check_rtol(rtol_fine, "rtol_fine");
    accel::check_rtol(rtol_coarse, "rtol_coarse");
    return a;
}

// Without `selfconv` the coarse run is never made and its values are not read.
void check_runs_finite(double k_p, cd k_m, const kv568_below::RunArgs& a, const arr_d& gx, const arr_d& gw,
                       const arr_d& gxc, const arr_d& gwc) {
    kv568::check_wavenumbers(k_p, k_m, true);
    kv568::check_run_finite(a.detour, "detour", gx, "gx", gw, "gw");
    if (a.selfconv) kv568::check_run_finite(a.detour_coarse, "detour_coarse", gxc, "gxc", gwc, "gwc");
}

// (values, tail_panels, head_panels, converged, accelerated, selfconv): tail
// count first. node(i, r) fills the SixResult of node i.
template <class Node>
py::tuple six_batch(py::ssize_t n, Node&& node) {
    const std::size_t nn = usz(n);
    py::array_t<cd> values({nn, std::size_t{6}});
    py::array_t<std::int32_t> tail(nn), head(nn);
    py::array_t<bool> conv(nn), acc(nn);
    py::array_t<double> sc(nn);
    cd* pv = values.mutable_data();
    std::int32_t* pt = tail.mutable_data();
    std::int32_t* ph = head.mutable_data();
    bool* pc = conv.mutable_data();
    bool* pa = acc.mutable_data();
    double* ps = sc.mutable_data();
    {
        accel::LockReleased release;
        // A node is tens of microseconds at the least: two nodes already pay
        // for the team.
        accel::WorkLoop loop(0);
#pragma omp parallel for schedule(dynamic, 1) if (accel::use_threads(nn * 50000))
        for (py::ssize_t i = 0; i < n; ++i) {
            loop.run([&] {
                kv568_below::SixResult r;
                node(i, r);
                for (int c = 0; c < 6; ++c) pv[6 * i + c] = r.val[c];
                pt[i] = r.tail_panels;
                ph[i] = r.head_panels;
                pc[i] = r.converged;
                pa[i] = r.accel;
                ps[i] = r.selfconv;
            });
        }
        loop.finish();
    }
    return py::make_tuple(values, tail, head, conv, acc, sc);
}

py::tuple below_six_integrals_batch(double k_p, cd k_m, arr_d rho, arr_d h, double rtol_fine, int depth,
                                    double detour, arr_d gx, arr_d gw, bool selfconv, double rtol_coarse,
                                    int depth_coarse, double detour_coarse, arr_d gxc, arr_d gwc, int max_panels) {
    auto rv = rho.unchecked<1>();
    auto hv = h.unchecked<1>();
    const py::ssize_t n = rv.shape(0);
    if (hv.shape(0) != n) throw std::invalid_argument("rho and h must have the same length");
    const kv568_below::RunArgs a = run_args(rtol_fine, depth, detour, gx, gw, selfconv, rtol_coarse, depth_coarse,
                                            detour_coarse, gxc, gwc, max_panels);
    kv568::check_heights(h.data(), n);
    check_runs_finite(k_p, k_m, a, gx, gw, gxc, gwc);
    const cd km = k_m;
    const double kp = kv568::air_wavenumber(k_p, k_m);
    const double* pr = rho.data();
    const double* ph = h.data();
    return six_batch(n, [&](py::ssize_t i, kv568_below::SixResult& r) {
        kv568_below::six_below_one(pr[i], ph[i], kp, km, a.rtol_fine, a.depth, a.detour, a.gx, a.gw, a.ng,
                                   a.selfconv, a.rtol_coarse, a.depth_coarse, a.detour_coarse, a.gxc, a.gwc, a.ngc,
                                   a.max_panels, r);
    });
}

py::tuple transmitted_six_integrals_batch(double k_p, cd k_m, arr_d rho, arr_d z, arr_d zp, bool swap,
                                          double rtol_fine, int depth, double detour, arr_d gx, arr_d gw,
                                          bool selfconv, double rtol_coarse, int depth_coarse, double detour_coarse,
                                          arr_d gxc, arr_d gwc, int max_panels) {
    auto rv = rho.unchecked<1>();
    auto zv = z.unchecked<1>();
    auto zpv = zp.unchecked<1>();
    const py::ssize_t n = rv.shape(0);
    if (zv.shape(0) != n || zpv.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    const kv568_below::RunArgs a = run_args(rtol_fine, depth, detour, gx, gw, selfconv, rtol_coarse, depth_coarse,
                                            detour_coarse, gxc, gwc, max_panels);
    kv568::check_transmitted_depths(z.data(), zp.data(), n, swap);
    check_runs_finite(k_p, k_m, a, gx, gw, gxc, gwc);
    const cd km = k_m;
    const double kp = kv568::air_wavenumber(k_p, k_m);
    const double* pr = rho.data();
    const double* pz = z.data();
    const double* pzp = zp.data();
    return six_batch(n, [&](py::ssize_t i, kv568_trans::SixResultT& r) {
        kv568_trans::six_transmitted_one(pr[i], pz[i], pzp[i], kp, km, swap, a.rtol_fine, a.depth, a.detour, a.gx,
                                         a.gw, a.ng, a.selfconv, a.rtol_coarse, a.depth_coarse, a.detour_coarse,
                                         a.gxc, a.gwc, a.ngc, a.max_panels, r);
    });
}

// ===== transmitted integrand, pointwise ====================================

py::array_t<cd> transmitted_integrand_six(arr_cd lam, double rho, double z, double zp, double k_p, cd k_m,
                                          bool swap) {
    if (lam.ndim() != 1) throw std::runtime_error("lam must be 1-D");
    const py::ssize_t n = lam.shape(0);
    py::array_t<cd> out({usz(n), std::size_t{6}});
    cd* po = out.mutable_data();
    const cd* pl = lam.data();
    {
        accel::LockReleased release;
        const kv568_trans::SixTransmitted f{rho, z, zp, k_p, k_m, swap};
        for (py::ssize_t i = 0; i < n; ++i) {
            cd v[6];
            f(pl[i], v);
            for (int c = 0; c < 6; ++c) po[6 * i + c] = v[c];
        }
    }
    return out;
}

// -- end buried and transmitted entries

}  // namespace

void register_kv568(py::module_& m) {
    m.attr("contour_engine_568") = py::bool_(true);
    m.attr("below_fills_568") = py::bool_(true);
    m.attr("transmitted_fills_568") = py::bool_(true);
    m.attr("plan_extents_914") = py::bool_(true);
    m.attr("field_galerkin_914") = py::bool_(true);

    // rows 1-2: pair extents and field-Galerkin accumulation
    // row 1
    m.def("pair_extents_below", &pair_extents_below,
          "(r1_max, th_min) over every below/below node pair, compiled twin of the package's "
          "bspline._pair_extents_below. Walks the upper triangle only (the pair matrix is exactly "
          "symmetric, the diagonal included) and minimises hh^2/rho^2 rather than hh/rho -- the same argmin "
          "on the non-negative quadrant -- leaving one sqrt and one atan for the whole cloud. A pair with "
          "rho == hh == 0 yields 0/0 and is dropped from the minimum, as the Python reference's min does "
          "with the same NaN.",
          py::arg("x"), py::arg("y"), py::arg("d_b"));
    // row 2
    m.def("assemble_field_galerkin", &assemble_field_galerkin,
          "Accumulates one observer chunk of the package's bspline._field_galerkin_block assembly into Q, in "
          "place. The fused route (default) contracts the two moment sums into a q-vector per row-wing and per "
          "column-wing, so that the (d+1, d+1, n_chunk, n_src) Jc and its per-wing-pair gather are never "
          "materialised; fused=False runs the literal Jc transcription instead, an independent second route to "
          "the same numbers, kept because the choice between them was measured. Both stages thread the source "
          "axis, never the row-wings: a basis row owns its whole Q row across every wing. Q must be a "
          "writeable, C-contiguous complex128 array.",
          py::arg("proj"), py::arg("W_obs"), py::arg("W_src"), py::arg("supp_seg"), py::arg("polys"),
          py::arg("pos_o"), py::arg("pos_s"), py::arg("i0"), py::arg("Q").noconvert(), py::arg("fused") = true);

    // -- end rows 1-2

    // rows 3-5: complex Bessel functions and the engine's test entries
    m.def("bessel_j0_j1x_complex", &bessel_j0_j1x_complex,
          "(J0(x), J1(x)/x) at complex x, compiled twin of the package's _sommerfeld._bessel_j0_j1x "
          "with the same |x| < 1e-6 series switch. Ascending series below |x| = 8, Miller's normalized "
          "downward recurrence to |x| = 25, Hankel P/Q asymptotics above. Takes a 1-D complex array, "
          "returns two arrays of the same length.",
          py::arg("x"));
    m.def("contour_engine_sommerfeld_identity", &contour_engine_sommerfeld_identity,
          "Test instantiation of the shared adaptive-contour engine (NC = 1) on the Sommerfeld-identity "
          "integrand J0(lam rho) e^{-gamma h} lam/gamma, whose contour integral is exactly e^{-jkR}/R with "
          "R = sqrt(rho^2 + h^2). `use_k_m` selects which wavenumber the integrand is built on; the head's "
          "`a` and branch-point marks always come from the (k_p, k_m) pair as _run_contour computes them. "
          "Returns (value, head_panels, tail_panels, converged, accel).",
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"), py::arg("rtol"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("max_panels"));
    m.def("contour_engine_synth6", &contour_engine_synth6,
          "Test instantiation of the shared adaptive-contour engine at NC = 6 on a synthetic vector integrand "
          "whose Python twin the package keeps, so that the package's NumPy engine and this one can be run on "
          "the same mathematics and compared. Returns (values (6,), head_panels, tail_panels, converged, "
          "accel) -- the same five things _sommerfeld_below._run_contour returns.",
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("rtol"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("max_panels"));
    // -- end rows 3-5

    // rows 6-10: six-integral batches, below/below and transmitted projections
    // row 6
    m.def("below_six_integrals_batch", &below_six_integrals_batch,
          "The six below/below lambda-integrals at each (rho[i], h[i]), compiled twin of the package's "
          "_sommerfeld_below._six_integrals_below, on the shared contour engine, OpenMP across nodes with the GIL "
          "released. k_p is the free-space wavenumber (real) and k_m the in-medium one (complex, Im <= 0), both "
          "derived by the caller so that the branch choice stays in the package's k_medium. `selfconv` also runs "
          "the coarse machine and reports the componentwise relative spread. Returns (values (n, 6), tail_panels, "
          "head_panels, converged, accelerated, selfconv), the last -1.0 where the coarse machine was not run.",
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("h"), py::arg("rtol_fine"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("selfconv"), py::arg("rtol_coarse"),
          py::arg("depth_coarse"), py::arg("detour_coarse"), py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"));
    // row 7
    m.def("remainder_field_proj_batch_below", &remainder_field_proj_batch_below,
          "Interpolated and projected below/below remainder table, the complex-wavenumber twin of "
          "remainder_field_proj_batch (which carries a real k and a divide-out that depends on R1 alone). The "
          "same grid flattening follows (ground_z, k_p, k_m, th_min, th_band_lo_hi, th_band_hi); hh is the two "
          "depths added, the grid has twelve regions (3 R1 zones x 4 theta bands) and g is the package's "
          "divide_out_below two-leg blend exp(-j (k_p rho + k_m hh))/R1. Returns ((M, S) complex, max R1, "
          "min theta, max theta): the raw query extremes, so that the caller's SommerfeldGridBelow.eval can "
          "raise its refusals in its own words.",
          py::arg("obs"), py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k_p"),
          py::arg("k_m"), py::arg("th_min"), py::arg("th_band_lo_hi"), py::arg("th_band_hi"), py::arg("r1_max"),
          py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"), py::arg("reg_dr"),
          py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"));
    // row 8
    m.def("transmitted_integrand_six", &transmitted_integrand_six,
          "The six transmitted lambda-integrands pointwise at complex lam, compiled twin of the package's "
          "_sommerfeld_transmitted._integrand_six_transmitted, stacked (n, 6) in that function's order: "
          "J0-derivative products z-rho, lam^2, rho-rho, rho/rho, zp-rho over a = e/(k_p^2 g_m + k_m^2 g_p), "
          "then J0 e/(g_p + g_m). Not on any product path: it lets a caller read at chosen lam that index 1 is "
          "spelled lam^2 (not gamma^2 + k^2) and that index 4 is not collapsed onto index 0.",
          py::arg("lam"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"),
          py::arg("swap") = false);
    // row 9
    m.def("transmitted_six_integrals_batch", &transmitted_six_integrals_batch,
          "The six transmitted lambda-integrals at each (rho[i], z[i], zp[i]), compiled twin of the package's "
          "_sommerfeld_transmitted._integrand_six_transmitted under its _six_integrals_transmitted driver, on the "
          "shared contour engine, OpenMP across nodes with the GIL released. k_p and k_m as in "
          "below_six_integrals_batch; `swap` builds the above-to-below twin (not the product path); the tail's "
          "decay length is |zp| + |z|; `selfconv` as in below_six_integrals_batch. Returns the same six-tuple. "
          "`converged` is contract, not decoration: a truncated transmitted tail was measured 4.5e+3 relative "
          "wrong, so a caller must tally it.",
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("swap"),
          py::arg("rtol_fine"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("selfconv"), py::arg("rtol_coarse"), py::arg("depth_coarse"), py::arg("detour_coarse"),
          py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"));
    // row 10
    m.def("transmitted_field_proj_batch", &transmitted_field_proj_batch,
          "Interpolated and projected transmitted pair table, compiled twin of the two projection entry points of "
          "the package's _sommerfeld_transmitted, one kernel for both directions of travel: the geometry is "
          "always in role order (above, below) and `transposed` swaps T_rho^V with T_z^H, the whole content of "
          "the reciprocity transpose; the caller transposes the (A, B) table into its own (n_obs, n_src) when the "
          "observer is the below point. The grid is one (n_zp, 5, n_r, n_th) table plus its three axis origins "
          "and steps, a single uniform (ln R, theta) lattice over a log|z'| ladder, not the region model of the "
          "remainder families. Returns ((A, B) complex, min R, max R, min theta, max theta, min |z'|, max |z'|), "
          "the query extremes, so that the caller's TransmittedGrid.eval raises its four refusals in its own "
          "words.",
          py::arg("above"), py::arg("t_above"), py::arg("below"), py::arg("t_below"), py::arg("ground_z"),
          py::arg("k_p"), py::arg("k_m"), py::arg("transposed"), py::arg("lnr0"), py::arg("dlnr"), py::arg("th0"),
          py::arg("dth"), py::arg("lnz0"), py::arg("dlnz"), py::arg("r_max"), py::arg("grid_vals"));
    // -- end rows 6-10
}
