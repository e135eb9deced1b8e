// B-spline kernels: same-edge static moments, full-kernel and regular moment
// tensors, Z-matrix assembly, fused off-edge blocks, and their binding table.
#include "_accel_common.hpp"
#include "_bspline_static_far_inline.hpp"

#include <omp.h>

// Largest power and largest max_d of the same-edge static-moment entries.
constexpr int BSPLINE_MOMENT_MAX_D = 3;

// ===== same-edge static moments ============================================
// Static (k = 0) polynomial moments of two segments on one straight edge: one value at a
// time, and the Toeplitz tables of a uniform edge with their square gathers.
#include "_bspline_ek_moments_inline.hpp"
#include "_bspline_static_moments_inline.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The near/far decision of the whole family: the centred series where the far ratio is at
// most BSPLINE_FAR_RATIO, the closed form elsewhere (a NaN ratio included).
inline double J_static_dispatch(int p, int q, double alpha, double beta, double A, double B, double a) {
    if (static_cast<unsigned>(p | q) > 3u) bspline::bspline_unreachable_pq(p, q, "J_static");
    if (bspline::bspline_far_ratio(alpha, beta, A, B, a) <= BSPLINE_FAR_RATIO)
        return bspline::bspline_J_static_far(p, q, alpha, beta, A, B, a);
    return bspline::bspline_moment_J(p, q, alpha, beta, A, B, a);
}

// The single-value correction keeps its closed form at every separation.
inline double D_ek_dispatch(int p, int q, double alpha, double beta, double A, double B, double a) {
    return bspline::bspline_moment_D_ek(p, q, alpha, beta, A, B, a);
}

double bspline_j_static_moment_py(int p, int q, double alpha, double beta, double A, double B, double a) {
    return J_static_dispatch(p, q, alpha, beta, A, B, a);
}

double bspline_d_ek_moment_py(int p, int q, double alpha, double beta, double A, double B, double a) {
    return D_ek_dispatch(p, q, alpha, beta, A, B, a);
}

double bspline_j_static_far_py(int p, int q, double alpha, double beta, double A, double B, double a) {
    if (static_cast<unsigned>(p | q) > 3u)
        throw std::runtime_error("bspline_j_static_far: (p, q) = (" + std::to_string(p) + ", " +
                                 std::to_string(q) + ") not in [0, 3]^2");
    return bspline::bspline_J_static_far(p, q, alpha, beta, A, B, a);
}

// One uniform edge: N segments of length h, observer segment at [0, h], source delta
// segments further along at [h delta, h (delta + 1)].
struct StaticEdge {
    double h, a, a_ek;
    std::size_t N;
    int max_d;
    std::size_t n_delta;  // 2N - 1 offsets
};

// T[p, q, di] = (J_pq + D_pq) / (4 pi) (D only with EK) at delta = di - (N - 1), written to
// out in (p, q, di) order. Offsets run in tiles of BSPLINE_FAR_TILE lanes: the series'
// recurrence depends only on the offset, so a tile computes it once for all (p, q); the
// few near offsets (|delta| <= 1) are then overwritten by the closed forms. Every value
// is a function of its offset alone, whatever tile or thread computes it.
template <bool EK>
void seg_seg_static_moments_bspline_table_kernel(const StaticEdge& e, double* out) {
    constexpr int W = BSPLINE_FAR_TILE;
    const int NM = e.max_d + 1;
    const int n_pq = NM * NM;
    bspline::FarCoeffs fc[16];
    double coefD[EK ? 16 : 1][BSPLINE_FAR_TERMS + 1];
    for (int pq = 0; pq < n_pq; ++pq) {
        bspline::bspline_far_coeffs(pq / NM, pq % NM, e.h, e.h, fc[pq]);
        if (EK) bspline::bspline_far_coeffs_D(fc[pq], coefD[pq]);
    }
    // One unit for all (p, q): it depends on the lengths only.
    const double inv_unit = std::ldexp(1.0, -fc[0].unit_exp);
    const double a_s = e.a * inv_unit;
    const double a_ek_s = e.a_ek * inv_unit;
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(e.N) - 1;
    const std::ptrdiff_t n_delta = static_cast<std::ptrdiff_t>(e.n_delta);
    const std::ptrdiff_t n_tiles = (n_delta + W - 1) / W;

#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t tile = 0; tile < n_tiles; ++tile) {
        const std::ptrdiff_t di0 = tile * W;
        const int m = static_cast<int>(std::min<std::ptrdiff_t>(W, n_delta - di0));
        double A_[W], B_[W], xi_s[W];
        bool near_J[W], near_D[W];
        bool any_near_J = false, any_near_D = false;
        for (int b = 0; b < W; ++b) {
            // Lanes past the end repeat the tile's first offset and are never stored.
            const double delta = static_cast<double>((b < m ? di0 + b : di0) - centre);
            A_[b] = e.h * delta;
            B_[b] = (delta + 1.0) * e.h;
            xi_s[b] = ((0.0 + e.h) * 0.5 - (A_[b] + B_[b]) * 0.5) * inv_unit;
            near_J[b] = b < m && !(bspline::bspline_far_ratio(0.0, e.h, A_[b], B_[b], e.a) <= BSPLINE_FAR_RATIO);
            any_near_J |= near_J[b];
            if (EK) {
                // The correction's series converges on its own radius.
                near_D[b] = b < m && !(bspline::bspline_far_ratio(0.0, e.h, A_[b], B_[b], e.a_ek) <= BSPLINE_FAR_RATIO);
                any_near_D |= near_D[b];
            }
        }
        bspline::FarTile<W> tile_J;
        bspline::bspline_far_tile_prepare<W>(xi_s, a_s, tile_J);
        bspline::FarTile<W> tile_D;
        if (EK) bspline::bspline_far_tile_prepare<W>(xi_s, a_ek_s, tile_D);

        for (int pq = 0; pq < n_pq; ++pq) {
            const int p = pq / NM, q = pq % NM;
            double J[W];
            bspline::bspline_far_tile_sum_J<W>(fc[pq], tile_J, J);
            if (any_near_J)
                for (int b = 0; b < m; ++b)
                    if (near_J[b]) J[b] = bspline::bspline_moment_J(p, q, 0.0, e.h, A_[b], B_[b], e.a);
            double* o = out + static_cast<std::ptrdiff_t>(pq) * n_delta + di0;
            if (EK) {
                double D[W];
                bspline::bspline_far_tile_sum_D<W>(fc[pq], coefD[pq], a_ek_s, tile_D, D);
                if (any_near_D)
                    for (int b = 0; b < m; ++b)
                        if (near_D[b]) D[b] = D_ek_dispatch(p, q, 0.0, e.h, A_[b], B_[b], e.a_ek);
                for (int b = 0; b < m; ++b) o[b] = (D[b] + J[b]) * INV_4PI;
            } else {
                for (int b = 0; b < m; ++b) o[b] = J[b] * INV_4PI;
            }
        }
    }
}

// Argument checks shared by the four entries, in their order; the edge they describe.
StaticEdge static_edge_checked(double h, double a, std::size_t N, int max_d, double a_ek, bool square,
                               const char* name) {
    if (static_cast<unsigned>(max_d) > static_cast<unsigned>(BSPLINE_MOMENT_MAX_D))
        throw std::runtime_error("max_d out of range [0, " + std::to_string(BSPLINE_MOMENT_MAX_D) + "]");
    if (N == 0) throw std::invalid_argument(std::string(name) + ": N must be at least 1");
    if (N > (std::numeric_limits<std::size_t>::max() - 1) / 2)
        throw std::invalid_argument(std::string(name) + ": size overflows");
    const std::size_t NM = static_cast<std::size_t>(max_d) + 1;
    const std::size_t n_delta = 2 * N - 1;
    accel::checked_size({NM, NM, n_delta}, name);
    if (square) accel::checked_size({NM, NM, N, N}, name);
    return StaticEdge{h, a, a_ek, N, max_d, n_delta};
}

template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_table_impl(double h, double a, std::size_t N, int max_d,
                                                              double a_ek, const char* name) {
    const StaticEdge e = static_edge_checked(h, a, N, max_d, a_ek, false, name);
    const auto NM = static_cast<py::ssize_t>(max_d + 1);
    py::array_t<double> out({NM, NM, static_cast<py::ssize_t>(e.n_delta)});
    double* v = out.mutable_data();
    {
        py::gil_scoped_release release;
        seg_seg_static_moments_bspline_table_kernel<EK>(e, v);
    }
    return out;
}

// V[p, q, i, j] = T[p, q, N - 1 + j - i]: each row an exact copy of a slice of the table.
// One gathered row (p, q, i) is a work item of the cancellation protocol; the table is
// built in full first and does not poll.
template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_uniform_impl(double h, double a, std::size_t N, int max_d,
                                                                double a_ek, std::uintptr_t cancel_flag,
                                                                const char* name) {
    const StaticEdge e = static_edge_checked(h, a, N, max_d, a_ek, true, name);
    accel::check_cancel_flag(cancel_flag);
    const auto NM = static_cast<py::ssize_t>(max_d + 1);
    const auto n = static_cast<py::ssize_t>(N);
    py::array_t<double> out({NM, NM, n, n});
    double* v = out.mutable_data();
    {
        py::gil_scoped_release release;
        const std::size_t n_pq = static_cast<std::size_t>(NM * NM);
        std::vector<double> table(n_pq * e.n_delta);
        seg_seg_static_moments_bspline_table_kernel<EK>(e, table.data());
        accel::WorkLoop loop(cancel_flag);
        for (std::size_t pq = 0; pq < n_pq; ++pq) {
            const double* row = table.data() + pq * e.n_delta;
            for (std::size_t i = 0; i < N; ++i)
                loop.item([&] { std::memcpy(v + (pq * N + i) * N, row + (N - 1 - i), N * sizeof(double)); });
        }
        loop.finish();
    }
    return out;
}

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::size_t N, int max_d,
                                                           std::uintptr_t cancel_flag) {
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0, cancel_flag,
                                                              "seg_seg_static_moments_bspline_uniform");
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::size_t N, int max_d,
                                                              double a_ek, std::uintptr_t cancel_flag) {
    return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek, cancel_flag,
                                                             "seg_seg_static_moments_bspline_uniform_ek");
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_table(double h, double a, std::size_t N, int max_d) {
    return seg_seg_static_moments_bspline_table_impl<false>(h, a, N, max_d, 0.0,
                                                            "seg_seg_static_moments_bspline_uniform_table");
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek_table(double h, double a, std::size_t N, int max_d,
                                                                    double a_ek) {
    return seg_seg_static_moments_bspline_table_impl<true>(h, a, N, max_d, a_ek,
                                                           "seg_seg_static_moments_bspline_uniform_ek_table");
}

}  // namespace


// ===== full-kernel and regular moments =====================================

// ===== Z-matrix assembly ===================================================

// ===== fused off-edge blocks ===============================================

// ===== binding table =======================================================

void register_bspline(py::module_& m) {
    // Limits, each a Python int: the first two from size_t, the last two from int.
    m.attr("BSPLINE_MAX_N_QP") = py::int_(static_cast<unsigned long long>(BSPLINE_MAX_N_QP));
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") =
        py::int_(static_cast<unsigned long long>(BSPLINE_SAME_EDGE_MAX_N_QP));
    m.attr("BSPLINE_FAR_MAX_P") = py::int_(BSPLINE_FAR_MAX_P);
    m.attr("BSPLINE_MOMENT_MAX_D") = py::int_(BSPLINE_MOMENT_MAX_D);

    const py::int_ no_cancel(0);
    (void)no_cancel;

    // rows 1-3: one same-edge static moment
    m.def("bspline_j_static_moment", &bspline_j_static_moment_py,
          "One same-edge static moment J_pq (raw, no 1/(4 pi)) of the observer segment [alpha, beta] "
          "and the source segment [A, B] on one straight edge, regularising radius a; dispatched near "
          "or far exactly as the Toeplitz builders do. The compiled twin of the host function "
          "_bspline_static_far.J_static_stable; p and q run over 0 to 3.",
          py::arg("p"), py::arg("q"), py::arg("alpha"), py::arg("beta"), py::arg("A"), py::arg("B"),
          py::arg("a"));
    m.def("bspline_d_ek_moment", &bspline_d_ek_moment_py,
          "One same-edge extended-kernel static correction D_pq (raw, no 1/(4 pi)): the moment of "
          "-a^2/(2R^3) + 3a^4/(4R^5) with a the extended-kernel radius. The compiled twin of "
          "_bspline_ek_moments.D_ek_moment. No far branch: the correction has only the closed form.",
          py::arg("p"), py::arg("q"), py::arg("alpha"), py::arg("beta"), py::arg("A"), py::arg("B"),
          py::arg("a"));
    m.def("bspline_j_static_far", &bspline_j_static_far_py,
          "One same-edge static moment J_pq by the centred multipole series; the compiled twin of "
          "_bspline_static_far.J_static_far with the same truncation (BSPLINE_FAR_TERMS) and the same "
          "domain guard. Correct only where bspline_far_ratio is at most BSPLINE_FAR_RATIO, which the "
          "caller checks.",
          py::arg("p"), py::arg("q"), py::arg("alpha"), py::arg("beta"), py::arg("A"), py::arg("B"),
          py::arg("a"));
    // -- end rows 1-3

    // rows 4-14: full-kernel and regular moments
    // -- end rows 4-14

    // rows 15-18: same-edge static squares and tables
    m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform,
          "Closed-form same-edge static-kernel polynomial moments J_pq for a uniform edge of N segments "
          "of length h, using the Toeplitz structure (2N-1 distinct values per moment); returns J_static "
          "of shape (max_d+1, max_d+1, N, N) with the 1/(4 pi) prefactor folded in.",
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("cancel_flag") = no_cancel);
    m.def("seg_seg_static_moments_bspline_uniform_ek", &seg_seg_static_moments_bspline_uniform_ek,
          "Extended-kernel twin of seg_seg_static_moments_bspline_uniform: adds to each J_pq, before the "
          "1/(4 pi) prefactor, the correction D_pq, the moments of -a_ek^2/(2R^3) + 3a_ek^4/(4R^5) (the "
          "k -> 0 limit of the coaxial factor minus 1), which rides the same Toeplitz table; a_ek is "
          "separate from the regularising radius a, and the two are equal on every eligible pair.",
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"),
          py::arg("cancel_flag") = no_cancel);
    m.def("seg_seg_static_moments_bspline_uniform_table", &seg_seg_static_moments_bspline_uniform_table,
          "The Toeplitz table behind seg_seg_static_moments_bspline_uniform, shape (max_d+1, max_d+1, 2N-1), "
          "1/(4 pi) folded in, entry N-1+delta for the source delta segments along; the square call "
          "gathers it into (max_d+1, max_d+1, N, N), and a caller that streams one edge in observer "
          "windows gathers only the rows it needs and gets the square result's sub-block bit for bit.",
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"));
    m.def("seg_seg_static_moments_bspline_uniform_ek_table", &seg_seg_static_moments_bspline_uniform_ek_table,
          "Extended-kernel twin of seg_seg_static_moments_bspline_uniform_table: each entry carries the "
          "D_pq correction that seg_seg_static_moments_bspline_uniform_ek adds.",
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"));
    // -- end rows 15-18

    // rows 19-27: Z-matrix assembly
    // -- end rows 19-27

    // rows 28-31: fused off-edge blocks
    // -- end rows 28-31

    // row 32: singular enrichment blocks
    // -- end row 32
}
