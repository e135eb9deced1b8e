// Half-space contour kernels: the adaptive contour engine's entries, the
// below/below and transmitted six-integral batches and integrand, the
// below-ground and transmitted remainder projections, the below-pair extents
// and the field-Galerkin accumulation, and their binding table.
#include "_accel_common.hpp"
#include "_kv568_field_galerkin_inline.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

inline std::size_t usz(py::ssize_t v) { return static_cast<std::size_t>(v); }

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

    const double* px = x.data();
    const double* py_ = y.data();
    const double* pd = d_b.data();
    double r1sq_max = 0.0;
    double q_min = std::numeric_limits<double>::infinity();
    {
        py::gil_scoped_release release;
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
                             arr_i64 pos_s, py::ssize_t i0, arr_cd_inout_c Q, bool fused) {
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

    kv568::FgCall c{proj.data(), W_obs.data(), W_src.data(), supp, polys.data(), pos_o.data(), ps,
                    static_cast<long>(i0), Q.mutable_data(), P, nc, ns, q, nb, A};
    accel::checked_size({nb, A, q}, "assemble_field_galerkin hcol");
    accel::checked_size({static_cast<std::size_t>(kv568::FG_BATCH), ns, q}, "assemble_field_galerkin F");
    std::vector<std::vector<kv568::FgWing>> buckets = kv568::fg_buckets(c);
    std::vector<long> js_of(nb * A, 0);
    std::vector<double> hcol(nb * A * q, 0.0);

    py::gil_scoped_release release;
    kv568::fg_wing_setup(c, js_of.data(), hcol.data());
    if (fused)
        kv568::fg_fused(c, buckets, js_of.data(), hcol.data());
    else
        kv568::fg_literal(c, buckets, js_of.data());
}

}  // namespace

// ===== binding table =======================================================

void register_kv568(py::module_& m) {
    m.attr("contour_engine_568") = py::bool_(true);
    m.attr("below_fills_568") = py::bool_(true);
    m.attr("transmitted_fills_568") = py::bool_(true);
    m.attr("plan_extents_914") = py::bool_(true);
    m.attr("field_galerkin_914") = py::bool_(true);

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
}
