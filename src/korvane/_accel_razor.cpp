// Razor-blade formulation: the tiled segment-moment fill (M0, M1) of point
// observers against straight source segments, and the fused T1 assembly from
// those moments, plain or with the ground image's A-term window.
#include "_accel_common.hpp"
#include "_razor_moments_inline.hpp"
#include "_razor_t1_inline.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using MomentPair = std::pair<py::array_t<cd>, py::array_t<cd>>;

// Reads one axis length as an unsigned count, so it can be compared directly with the std::size_t
// sizes used below.
std::size_t extent(const py::array& a, py::ssize_t axis) { return static_cast<std::size_t>(a.shape(axis)); }

// Checks shapes and allocates M0 (n_obs, n_seg), plus M1 of the same shape or (0, 0). It packs raw
// pointers into one MomentCall, then fills tiles of observers in parallel with the Python lock
// released. Each thread owns its TileBuffers, and tiles are dealt to threads in contiguous static
// blocks.
template <bool COMPLEX_K>
MomentPair razor_seg_moments_impl(arr_d obs, arr_d seg_p0, arr_d seg_t, arr_d seg_h, arr_d a, arr_d xg, arr_d wg,
                                  double k_re, double k_im, bool need_m1, arr_i64 group_i, arr_i64 group_j,
                                  arr_d a_ek, std::uintptr_t cancel_flag) {
    // Taken before obs is validated, but only used after the check below passes.
    const std::size_t n_obs = extent(obs, 0);
    // seg_h sets n_seg, and every other per-segment table must match it.
    const std::size_t n_seg = extent(seg_h, 0);
    const std::size_t n_qp = extent(xg, 0);

    if (obs.ndim() != 2 || obs.shape(1) != 3) throw std::runtime_error("obs must have shape (n_obs, 3)");
    // Requires three coordinates per segment start point and one row per segment.
    if (seg_p0.ndim() != 2 || seg_p0.shape(1) != 3 || extent(seg_p0, 0) != n_seg)
        throw std::runtime_error("seg_p0 must have shape (n_seg, 3)");
    if (seg_t.ndim() != 2 || seg_t.shape(1) != 3 || extent(seg_t, 0) != n_seg)
        throw std::runtime_error("seg_t must have shape (n_seg, 3)");
    // Only the first extent is compared here; the unchecked<1> view below rejects a table of any
    // other rank.
    if (extent(a, 0) != n_seg) throw std::runtime_error("a must have shape (n_seg,)");
    if (extent(wg, 0) != n_qp) throw std::runtime_error("xg and wg must have the same length");
    // The extended kernel is on only when both label arrays are non-empty. If group_i has n_obs
    // labels but group_j is empty, the reduced kernel runs, and a_ek and both label arrays are
    // neither checked nor read.
    const bool ek_on = group_i.size() > 0 && group_j.size() > 0;
    if (ek_on) {
        if (extent(group_i, 0) != n_obs || extent(group_j, 0) != n_seg)
            throw std::runtime_error("group_i / group_j must have shapes (n_obs,) / (n_seg,)");
        // Only the first extent is compared, but n_seg radii are read: an
        // (n_seg, 0) table must not pass.
        if (extent(a_ek, 0) != n_seg || static_cast<std::size_t>(a_ek.size()) < n_seg)
            throw std::runtime_error("a_ek must have shape (n_seg,) under the EK");
    }

    // Views: a wrong rank among the one-dimensional tables fails here.
    obs.unchecked<2>();
    seg_p0.unchecked<2>();
    seg_t.unchecked<2>();
    seg_h.unchecked<1>();
    a.unchecked<1>();
    xg.unchecked<1>();
    wg.unchecked<1>();
    // The flag is handed to accel::check_cancel_flag before any result array is allocated or any
    // thread starts.
    accel::check_cancel_flag(cancel_flag);

    // Used only to label the size checks, so a failure names the public entry that was called.
    const char* name = COMPLEX_K ? "razor_seg_moments_cplx" : "razor_seg_moments";
    accel::checked_size({n_obs, n_seg}, name);
    // The node count times the segment tile width is checked too, since it sizes per-tile scratch
    // rather than the output.
    accel::checked_size({n_qp, razor::RAZOR_SEG_TILE}, name);
    const auto no = static_cast<py::ssize_t>(n_obs), ns = static_cast<py::ssize_t>(n_seg);
    py::array_t<cd> M0({no, ns});
    // When need_m1 is false, M1 stays a valid (0, 0) array so the pair can still be returned, and
    // the kernel gets a null M1 pointer instead.
    const py::ssize_t m1_rows = need_m1 ? no : 0, m1_cols = need_m1 ? ns : 0;
    py::array_t<cd> M1({m1_rows, m1_cols});

    // Everything the tiles read or write goes through these raw pointers, because no Python object
    // may be touched once the lock is released below. The arrays stay alive as this function's
    // arguments and results. The three EK pointers are null whenever the extended kernel is off.
    razor::MomentCall call{obs.data(),
                           seg_p0.data(),
                           seg_t.data(),
                           seg_h.data(),
                           a.data(),
                           xg.data(),
                           wg.data(),
                           ek_on ? group_i.data() : nullptr,
                           ek_on ? group_j.data() : nullptr,
                           ek_on ? a_ek.data() : nullptr,
                           n_obs,
                           n_seg,
                           n_qp,
                           k_re,
                           k_im,
                           need_m1,
                           M0.mutable_data(),
                           need_m1 ? M1.mutable_data() : nullptr};
    {
        // From here until the closing brace, the interpreter lock is not held.
        accel::LockReleased release;
        // Per-thread setup and each tile are run through this object, and finish is called only
        // after the parallel region has joined.
        accel::WorkLoop loop(cancel_flag);
        // Rounds up so a partial last tile is still filled. For example, 100 observers with a tile
        // of 32 gives (100 + 31) / 32 = 4 tiles.
        const std::size_t n_tiles = (n_obs + razor::RAZOR_OBS_TILE - 1) / razor::RAZOR_OBS_TILE;
        // About 40 ns of statics and 6 ns (real k) or 12 ns (complex k) per node per pair.
        const double node_ns = COMPLEX_K ? 12.0 : 6.0;
        // Rough run time in nanoseconds. With 1000 observers, 500 segments and 8 nodes at real k,
        // the estimate is 5e5 × (40 + 6 × 8) = 4.4e7 ns, about 44 ms. That figure lets
        // accel::use_threads decide whether threads are worth starting.
        const double cost = static_cast<double>(n_obs) * static_cast<double>(n_seg) *
                            (40.0 + node_ns * static_cast<double>(n_qp));
        // When false, the region below runs on one thread with the same code path.
        const bool threads = accel::use_threads(cost);
#pragma omp parallel if (threads)
        {
            // Built inside the region so each thread gets its own scratch. Construction goes
            // through loop.run, so a failure there is routed through the loop like a tile's.
            std::optional<razor::TileBuffers> buf;
            loop.run([&] { buf.emplace(n_qp, ek_on); });
#pragma omp for schedule(static)
            // Static scheduling gives each thread a contiguous run of observer tiles.
            for (std::size_t tile = 0; tile < n_tiles; ++tile)
                loop.item([&] { razor::razor_moment_tile<COMPLEX_K>(call, tile, *buf); });
        }
        // Called outside the parallel region, after every thread has finished its tiles.
        loop.finish();
    }
    return {std::move(M0), std::move(M1)};
}

// Real-k entry; the imaginary part is passed as 0.0.
MomentPair razor_seg_moments(arr_d obs, arr_d seg_p0, arr_d seg_t, arr_d seg_h, arr_d a, arr_d xg, arr_d wg,
                             double k, bool need_m1, arr_i64 group_i, arr_i64 group_j, arr_d a_ek,
                             accel::CancelWord cancel_flag) {
    return razor_seg_moments_impl<false>(obs, seg_p0, seg_t, seg_h, a, xg, wg, k, 0.0, need_m1, group_i, group_j,
                                         a_ek, cancel_flag);
}

MomentPair razor_seg_moments_cplx(arr_d obs, arr_d seg_p0, arr_d seg_t, arr_d seg_h, arr_d a, arr_d xg,
                                  arr_d wg, cd k, bool need_m1, arr_i64 group_i, arr_i64 group_j, arr_d a_ek,
                                  accel::CancelWord cancel_flag) {
    // Im k = 0 and, for example, k = 2 − 0.1j are accepted; 2 + 0.1j is rejected. pybind11 maps
    // std::invalid_argument to Python's ValueError.
    if (k.imag() > 0.0)
        throw std::invalid_argument(
            "razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 "
            "so e^{-jkR} decays. Take the other branch of k_m = k0*sqrt(eps_tilde); this kernel will not "
            "conjugate for you.");
    return razor_seg_moments_impl<true>(obs, seg_p0, seg_t, seg_h, a, xg, wg, k.real(), k.imag(), need_m1,
                                        group_i, group_j, a_ek, cancel_flag);
}

// ---------------------------------------------------------------------------
// T1 assembly.

void check_wing_indices(const long* s_a, const long* s_b, std::size_t n_basis, std::size_t n_seg,
                        const std::string& entry) {
    // The wing indices are signed, so both negatives and values at or past n_seg are rejected
    // before any moment column is read through them.
    const long upper = static_cast<long>(n_seg);
    for (std::size_t j = 0; j < n_basis; ++j)
        if (s_a[j] < 0 || s_a[j] >= upper || s_b[j] < 0 || s_b[j] >= upper)
            throw std::runtime_error(entry + ": wing segment index out of range");
}

// The relations the callers are trusted with, checked so that no read leaves
// its array: M0 indexed like M1, and one wing length and flag per basis.
void check_moment_and_wing_tables(const arr_cd& M0, const arr_cd& M1, const arr_d& h_a, const arr_d& h_b,
                                  const arr_b& fall_a, const arr_b& fall_b, std::size_t n_basis,
                                  const std::string& entry) {
    // Because T1 assembly takes n_obs and n_seg from M1, it needs moments filled with need_m1
    // true. The (0, 0) M1 returned otherwise fails this comparison against M0.
    if (M0.shape(0) != M1.shape(0) || M0.shape(1) != M1.shape(1))
        throw std::runtime_error(entry + ": M0 and M1 must have the same shape");
    if (extent(h_a, 0) != n_basis || extent(h_b, 0) != n_basis || extent(fall_a, 0) != n_basis ||
        extent(fall_b, 0) != n_basis)
        throw std::runtime_error(entry + ": h_a, h_b, fall_a and fall_b must have n_basis entries");
}

// Bundles the raw pointers and counts that both T1 cells read. The arrays stay owned by the
// calling entry for the whole assembly.
razor::T1Common t1_common(const arr_cd& M0, const arr_cd& M1, const arr_i64& s_a, const arr_i64& s_b,
                          const arr_d& h_a, const arr_d& h_b, const arr_b& fall_a, const arr_b& fall_b,
                          const arr_d& wts, std::size_t n_seg, std::size_t n_basis, std::size_t n_path) {
    return razor::T1Common{M0.data(),  M1.data(),  n_seg,       n_basis,     n_path,   s_a.data(),
                           s_b.data(), h_a.data(), h_b.data(), fall_a.data(), fall_b.data(), wts.data()};
}

// One loop over the cells, rows outer, the cells split in contiguous blocks;
// each thread keeps a State from one of its cells to the next.
template <class State, class Cell>
py::array_t<cd> run_t1(std::size_t n_rows, std::size_t n_basis, std::size_t n_path, double ns_per_point,
                       Cell cell, const char* name) {
    // The checks happen while the lock is still held, so a bad size raises before the output is
    // allocated.
    accel::checked_size({n_rows, n_basis}, name);
    py::array_t<cd> T1({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_basis)});
    cd* out = T1.mutable_data();
    {
        accel::LockReleased release;
        // Each cell costs about 5 ns plus ns_per_point per path point. For example, 300 rows, 200
        // bases, n_path 4 and 3 ns give 6e4 × 17 = 1.02e6 ns.
        const double cost = static_cast<double>(n_rows) * static_cast<double>(n_basis) *
                            (5.0 + ns_per_point * static_cast<double>(n_path));
        const bool threads = accel::use_threads(cost);
#pragma omp parallel if (threads)
        {
            // One State per thread, reused across that thread's cells. This is why the cell
            // callback takes it by reference.
            State state;
#pragma omp for collapse(2) schedule(static)
            // collapse(2) splits the combined row and basis index space, so work is shared even
            // when there are only a few rows. Each cell writes only its own slot, r × n_basis + j.
            for (std::size_t r = 0; r < n_rows; ++r)
                for (std::size_t j = 0; j < n_basis; ++j) out[r * n_basis + j] = cell(r, j, state);
        }
    }
    return T1;
}

// Empty state for the plain cell, which needs nothing carried from one cell to the next.
struct NoState {};

// Validates every table against M1's shape and s_a's length, then runs one plain T1 cell per
// output row and basis with no per-thread state.
py::array_t<cd> razor_assemble_t1(arr_cd M0, arr_cd M1, arr_i64 s_a, arr_i64 s_b, arr_d h_a, arr_d h_b,
                                  arr_b fall_a, arr_b fall_b, arr_d t_out, arr_d td_a, arr_d td_b, arr_d wts,
                                  std::size_t n_path) {
    // Built once and shared by every call; its c_str is what labels run_t1's size check.
    static const std::string entry = "razor_assemble_t1";
    M0.unchecked<2>();
    M1.unchecked<2>();
    s_a.unchecked<1>();
    s_b.unchecked<1>();
    h_a.unchecked<1>();
    h_b.unchecked<1>();
    fall_a.unchecked<1>();
    fall_b.unchecked<1>();
    t_out.unchecked<2>();
    td_a.unchecked<2>();
    td_b.unchecked<2>();
    wts.unchecked<1>();
    // Observer and segment counts come from M1, and the basis count comes from s_a.
    const std::size_t n_obs = extent(M1, 0), n_seg = extent(M1, 1), n_basis = extent(s_a, 0);

    // n_path is tested for zero first, so the modulo never divides by zero. For example, 12
    // observers with n_path 4 give 3 rows of T1; with n_path 5 the call is rejected.
    if (n_path == 0 || n_obs % n_path != 0)
        throw std::runtime_error(entry +
                                 ": n_obs must be a whole number of testing-path points (n_obs % n_path != 0)");
    if (extent(t_out, 0) != n_obs || extent(wts, 0) != n_obs)
        throw std::runtime_error(entry + ": t_out and wts must have one row per observer");
    // td_a and td_b hold the three tangent components along their first axis, one column per
    // basis.
    if (t_out.shape(1) != 3 || td_a.shape(0) != 3 || td_b.shape(0) != 3)
        throw std::runtime_error(entry + ": tangents must be 3-vectors");
    if (extent(td_a, 1) != n_basis || extent(td_b, 1) != n_basis || extent(s_b, 0) != n_basis)
        throw std::runtime_error(entry + ": per-basis arrays disagree on n_basis");
    // Every wing index must be valid before any cell runs, because the cells read moment columns
    // through them without further checks.
    check_wing_indices(s_a.data(), s_b.data(), n_basis, n_seg, entry);
    check_moment_and_wing_tables(M0, M1, h_a, h_b, fall_a, fall_b, n_basis, entry);

    const razor::T1Common c = t1_common(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, wts, n_seg, n_basis, n_path);
    const razor::T1Plain g{t_out.data(), td_a.data(), td_b.data()};
    // T1 has one row per group of n_path observers, and each point is estimated at 3 ns.
    return run_t1<NoState>(n_obs / n_path, n_basis, n_path, 3.0,
                           [&](std::size_t r, std::size_t j, NoState&) { return razor::razor_t1_cell(c, g, r, j); },
                           entry.c_str());
}

// Same checks and row grouping as the plain entry, with per-basis sig tables and observer and
// source geometry added. Each thread keeps a razor::WindowCache between its cells.
py::array_t<cd> razor_assemble_t1_weighted(arr_cd M0, arr_cd M1, arr_i64 s_a, arr_i64 s_b, arr_d h_a, arr_d h_b,
                                           arr_b fall_a, arr_b fall_b, arr_d sig_a, arr_d sig_b, arr_d obs_c,
                                           arr_d obs_t, arr_d src_c, arr_d src_t, arr_d wts, std::size_t n_path,
                                           int window_kind, cd eps_t, double ground_z, cd coefficient) {
    static const std::string entry = "razor_assemble_t1_weighted";
    M0.unchecked<2>();
    M1.unchecked<2>();
    s_a.unchecked<1>();
    s_b.unchecked<1>();
    h_a.unchecked<1>();
    h_b.unchecked<1>();
    fall_a.unchecked<1>();
    fall_b.unchecked<1>();
    sig_a.unchecked<1>();
    sig_b.unchecked<1>();
    obs_c.unchecked<2>();
    obs_t.unchecked<2>();
    src_c.unchecked<2>();
    src_t.unchecked<2>();
    wts.unchecked<1>();
    const std::size_t n_obs = extent(M1, 0), n_seg = extent(M1, 1), n_basis = extent(s_a, 0);

    // The unsigned cast turns a negative kind into a large value, so this single compare rejects
    // −1 as well as 2.
    if (static_cast<unsigned>(window_kind) > 1u)
        throw std::runtime_error(
            entry + ": window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)");
    if (n_path == 0 || n_obs % n_path != 0)
        throw std::runtime_error(entry +
                                 ": n_obs must be a whole number of testing-path points (n_obs % n_path != 0)");
    if (extent(obs_c, 0) != n_obs || extent(obs_t, 0) != n_obs || extent(wts, 0) != n_obs)
        throw std::runtime_error(entry + ": obs_c, obs_t and wts must have one row per observer");
    if (obs_c.shape(1) != 3 || obs_t.shape(1) != 3 || src_c.shape(1) != 3 || src_t.shape(1) != 3)
        throw std::runtime_error(entry + ": centres and tangents must be 3-vectors");
    // Source centres and tangents are indexed per segment, unlike the per-basis wing tables.
    if (extent(src_c, 0) != n_seg || extent(src_t, 0) != n_seg)
        throw std::runtime_error(entry + ": src_c and src_t must have one row per source segment");
    if (extent(s_b, 0) != n_basis || extent(sig_a, 0) != n_basis || extent(sig_b, 0) != n_basis)
        throw std::runtime_error(entry + ": per-basis arrays disagree on n_basis");
    check_wing_indices(s_a.data(), s_b.data(), n_basis, n_seg, entry);
    check_moment_and_wing_tables(M0, M1, h_a, h_b, fall_a, fall_b, n_basis, entry);

    const razor::T1Common c = t1_common(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, wts, n_seg, n_basis, n_path);
    const razor::T1Weighted g{sig_a.data(), sig_b.data(), obs_c.data(), obs_t.data(), src_c.data(),
                              src_t.data(), window_kind,  eps_t,        ground_z,     coefficient};
    // The Fresnel window (kind 0) is estimated at 25 ns per point and the constant-coefficient
    // window at 10 ns.
    return run_t1<razor::WindowCache>(
        n_obs / n_path, n_basis, n_path, window_kind == 0 ? 25.0 : 10.0,
        [&](std::size_t r, std::size_t j, razor::WindowCache& cache) {
            return razor::razor_t1_weighted_cell(c, g, r, j, cache);
        },
        entry.c_str());
}

}  // namespace

// Each entry is preceded by a module attribute set to True, which Python code can probe before
// relying on that function.
void register_razor(py::module_& m) {
    // Default for every cancel_flag argument, so callers may omit it.
    const py::int_ no_cancel(0);

    m.attr("razor_fill_742") = py::bool_(true);
    // M1 comes back as a (0, 0) array when need_m1 is false. The two assembly entries below reject
    // such a pair, because they compare M0's shape with M1's.
    m.def("razor_seg_moments", &razor_seg_moments,
          "Fused, tiled segment-moment fill for the razor-blade formulation (korvane#742). Returns (M0, M1), "
          "each (n_obs, n_seg) complex, with M0 = int_0^h g dtau and M1 = int_0^h tau g dtau over every source "
          "segment at every observer \u2014 the closed-form static moments of _kernel_moments plus the "
          "Gauss-Legendre smooth remainder (exp(-jkR)-1)/(4 pi R), computed together so the (n_obs, n_seg, n_qp) "
          "distance table the numpy path retains is never formed. M1 is returned as a (0, 0) array when need_m1 "
          "is false. group_i / group_j are the extended kernel's coaxial-equal-radius labels (_ek_pair_mask: "
          "pair (p, s) extends iff group_i[p] == group_j[s] >= 0); pass empty arrays for the reduced kernel. a "
          "is the axis frame's regularising radius per SOURCE segment and a_ek the EK radius, both as (n_seg,) "
          "columns.",
          py::arg("obs"), py::arg("seg_p0"), py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"),
          py::arg("wg"), py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"), py::arg("cancel_flag") = no_cancel);

    m.attr("razor_cplx_796") = py::bool_(true);
    // Same arguments as razor_seg_moments, except that k is complex.
    m.def("razor_seg_moments_cplx", &razor_seg_moments_cplx,
          "The in-medium (complex k) twin of razor_seg_moments (korvane#796). Identical in shape and meaning; k "
          "is a complex wavenumber with Im k <= 0, and exp(-jkR) is continued as the real scale factor "
          "exp(Im(k) R) on the trig part, so the reduced branch's `- 1` and the k-free statics are untouched "
          "while the EK branch's C1/C2 pick up their terms in Im(k) R. Raises ValueError on Im k > 0, the "
          "growing-exponential branch this kernel will not evaluate.",
          py::arg("obs"), py::arg("seg_p0"), py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"),
          py::arg("wg"), py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"), py::arg("cancel_flag") = no_cancel);

    m.attr("razor_assemble_780") = py::bool_(true);
    // n_path must divide the observer count exactly, or the call raises.
    m.def("razor_assemble_t1", &razor_assemble_t1,
          "Fused T1 assembly for the razor-blade formulation (korvane#780). Gathers both wings out of (M0, M1), "
          "applies the falling-wing correction, contracts each testing-path point's tangent with the source "
          "tangents, weights, and sums over the path points -- without forming the (n_obs, n_basis) complex "
          "intermediate the numpy path builds and immediately reduces. Returns T1 of shape (n_obs / n_path, "
          "n_basis). `n_path` is the only thing that differs between the two quadrature lanes (2 under "
          "nec5_quadrature, 2*n_qp_path under Gauss-Legendre), so one kernel serves both. Unweighted integrand "
          "only: free space and folding grounds, i.e. the `w_A_fn is None` branch.",
          py::arg("M0"), py::arg("M1"), py::arg("s_a"), py::arg("s_b"), py::arg("h_a"), py::arg("h_b"),
          py::arg("fall_a"), py::arg("fall_b"), py::arg("t_out"), py::arg("td_a"), py::arg("td_b"), py::arg("wts"),
          py::arg("n_path"));

    m.attr("razor_weighted_744") = py::bool_(true);
    // window_kind outside 0 and 1 raises before any table is read.
    m.def("razor_assemble_t1_weighted", &razor_assemble_t1_weighted,
          "The WEIGHTED twin of razor_assemble_t1 (korvane#744). Same gather, falling-wing correction, path "
          "weighting and path-point sum, with the real tangent contraction replaced by the complex per-pair "
          "A-term weight window -- formed inside the tile from the observer and source geometry, so the "
          "(n_obs_chunk, n_seg) window plane the numpy closure materialises is never built. `window_kind` is the "
          "ground's own answer about which window it is, carried in the FusedWindowRule that "
          "PotentialGround.fused_window_rule returns (korvane#806): 0 is the stock specular_pair_tables -> "
          "fresnel_rho -> a_term_weights chain from eps_t and ground_z, 1 is `coefficient` times the mirrored "
          "tangent dot, which is a composing (sommerfeld) ground's window. The coefficient travels in the rule "
          "rather than being read off the ground by the caller -- C2 reaches Z through the windows by design, "
          "and a fill that applies image_coefficient itself doubles the exact-image half. A ground whose "
          "weights are not the stock Fresnel pair (standard_fresnel = False) returns no rule and never arrives "
          "here. Returns T1 of shape (n_obs / n_path, n_basis).",
          py::arg("M0"), py::arg("M1"), py::arg("s_a"), py::arg("s_b"), py::arg("h_a"), py::arg("h_b"),
          py::arg("fall_a"), py::arg("fall_b"), py::arg("sig_a"), py::arg("sig_b"), py::arg("obs_c"),
          py::arg("obs_t"), py::arg("src_c"), py::arg("src_t"), py::arg("wts"), py::arg("n_path"),
          py::arg("window_kind"), py::arg("eps_t"), py::arg("ground_z"), py::arg("coefficient"));
}
