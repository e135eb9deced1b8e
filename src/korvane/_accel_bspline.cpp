// B-spline kernels: same-edge static moments, full-kernel and regular moment
// tensors, Z-matrix assembly, fused off-edge blocks, and their binding table.
#include "_accel_common.hpp"
#include "_bspline_static_far_inline.hpp"
#include "_bspline_offedge_inline.hpp"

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

namespace {

// The arrays every off-edge block takes, as the binding layer converted them.
struct OffedgeArrays {
    arr_i64 supp_I;
    arr_d polys_I, segl_I, segr_I, tan_I;
    arr_i64 supp_J;
    arr_d polys_J, segl_J, segr_J, tan_J;
    arr_d gl_t, gl_w;
};

// nSeg n_qp per_node doubles; a product that wraps is beyond any vector as well.
std::size_t offedge_table_size(std::size_t n_seg, std::size_t n_qp, std::size_t per_node) {
    const std::size_t lim = std::numeric_limits<std::size_t>::max();
    if (n_qp != 0 && n_seg > lim / n_qp / per_node)
        throw std::length_error("cannot create std::vector larger than max_size()");
    return n_seg * n_qp * per_node;
}

void offedge_fill_mids(const double* segl, const double* segr, std::size_t n_seg, double* mid) {
    for (std::size_t i = 0; i < 3 * n_seg; ++i) mid[i] = 0.5 * (segl[i] + segr[i]);
}

// One side's tables that the kernel reads by row: refused when they could not
// hold what the support entries and the quadrature rule address.
void offedge_check_side(const arr_d& polys, const arr_d& segl, const arr_d& segr, const arr_d& tan,
                        py::ssize_t n_basis, py::ssize_t n_seg, int nm, const char* polys_msg,
                        const char* cols_msg, const char* rows_msg) {
    if (polys.shape(0) != n_basis || polys.shape(1) != nm || polys.shape(2) != nm)
        throw std::runtime_error(polys_msg);
    if (segl.shape(1) != 3 || segr.shape(1) != 3 || tan.shape(1) != 3) throw std::runtime_error(cols_msg);
    if (segr.shape(0) < n_seg || tan.shape(0) < n_seg) throw std::runtime_error(rows_msg);
}

// The common body of the four blocks: views and checks in the entries' order,
// point tables, the result, then one parallel loop over its entries.
template <int D, bool WEIGHTED, bool EK>
py::array_t<cd> offedge_block_run(const OffedgeArrays& A, double a_squared, double k, double omega,
                                  double eps_, double mu_, const arr_i64* group_I, const arr_i64* group_J,
                                  double a_ek, std::uintptr_t cancel_flag, cd eps_t, cd phi_c0, cd phi_c1) {
    constexpr int NM = D + 1;

    // Views in parameter order, each demanding its rank.
    (void)A.supp_I.unchecked<2>();
    (void)A.polys_I.unchecked<3>();
    (void)A.segl_I.unchecked<2>();
    (void)A.segr_I.unchecked<2>();
    (void)A.tan_I.unchecked<2>();
    (void)A.supp_J.unchecked<2>();
    (void)A.polys_J.unchecked<3>();
    (void)A.segl_J.unchecked<2>();
    (void)A.segr_J.unchecked<2>();
    (void)A.tan_J.unchecked<2>();
    (void)A.gl_t.unchecked<1>();
    (void)A.gl_w.unchecked<1>();
    if constexpr (EK) {
        (void)group_I->unchecked<1>();
        (void)group_J->unchecked<1>();
    }

    const py::ssize_t nI = A.supp_I.shape(0), nJ = A.supp_J.shape(0);
    const py::ssize_t nSegI = A.segl_I.shape(0), nSegJ = A.segl_J.shape(0);
    const py::ssize_t n_qp = A.gl_t.shape(0);

    if (A.supp_I.shape(1) != NM || A.supp_J.shape(1) != NM)
        throw std::runtime_error("support arrays must have shape (n, D+1)");
    if constexpr (EK) {
        if (group_I->shape(0) != nSegI || group_J->shape(0) != nSegJ)
            throw std::runtime_error(
                "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment unions");
    }

    // Tables the kernel reads by the support entries and the rule.
    offedge_check_side(A.polys_I, A.segl_I, A.segr_I, A.tan_I, nI, nSegI, NM,
                       "polys_I.shape must be (nI, D+1, D+1)", "segl_I, segr_I and tan_I must have 3 columns",
                       "segr_I and tan_I must have at least nSegI rows");
    offedge_check_side(A.polys_J, A.segl_J, A.segr_J, A.tan_J, nJ, nSegJ, NM,
                       "polys_J.shape must be (nJ, D+1, D+1)", "segl_J, segr_J and tan_J must have 3 columns",
                       "segr_J and tan_J must have at least nSegJ rows");
    if (A.gl_w.shape(0) < n_qp) throw std::runtime_error("gl_w must have at least n_qp entries");
    accel::check_index_range(A.supp_I, static_cast<long>(nSegI), "supp_I");
    accel::check_index_range(A.supp_J, static_cast<long>(nSegJ), "supp_J");
    accel::check_cancel_flag(cancel_flag);

    const auto nsI = static_cast<std::size_t>(nSegI), nsJ = static_cast<std::size_t>(nSegJ);
    const auto nq = static_cast<std::size_t>(n_qp);
    constexpr std::size_t LANES = bspline::OFFEDGE_LANES;
    std::vector<double> posI(offedge_table_size(nsI, nq, 3)), upowI(offedge_table_size(nsI, nq, LANES)),
        wlenI(offedge_table_size(nsI, nq, 1));
    std::vector<double> posJ(offedge_table_size(nsJ, nq, 3)), upowJ(offedge_table_size(nsJ, nq, LANES)),
        wlenJ(offedge_table_size(nsJ, nq, 1));
    std::vector<double> midI, midJ;
    if constexpr (WEIGHTED) {
        midI.resize(3 * nsI);
        midJ.resize(3 * nsJ);
        offedge_fill_mids(A.segl_I.data(), A.segr_I.data(), nsI, midI.data());
        offedge_fill_mids(A.segl_J.data(), A.segr_J.data(), nsJ, midJ.data());
    }
    bspline::offedge_node_tables<D>(A.segl_I.data(), A.segr_I.data(), nsI, A.gl_t.data(), A.gl_w.data(), nq,
                                    posI.data(), upowI.data(), wlenI.data());
    bspline::offedge_node_tables<D>(A.segl_J.data(), A.segr_J.data(), nsJ, A.gl_t.data(), A.gl_w.data(), nq,
                                    posJ.data(), upowJ.data(), wlenJ.data());

    accel::checked_size({static_cast<std::size_t>(nI), static_cast<std::size_t>(nJ)}, "Z");
    py::array_t<cd> Z({nI, nJ});
    cd* out = Z.mutable_data();

    bspline::OffedgeCall call{
        {A.supp_I.data(), A.polys_I.data(), A.tan_I.data(), posI.data(), upowI.data(), wlenI.data(),
         WEIGHTED ? midI.data() : nullptr, EK ? group_I->data() : nullptr},
        {A.supp_J.data(), A.polys_J.data(), A.tan_J.data(), posJ.data(), upowJ.data(), wlenJ.data(),
         WEIGHTED ? midJ.data() : nullptr, EK ? group_J->data() : nullptr},
        nq, a_squared, k, 0.0, 0.0, bspline::EkConst(0.0), eps_t, phi_c0, phi_c1};

    {
        py::gil_scoped_release release;
        call.omega_mu = omega * mu_;
        call.inv_omega_eps = 1.0 / (omega * eps_);
        if constexpr (EK) call.ek = bspline::EkConst(a_ek);
        accel::WorkLoop loop(cancel_flag);
        const auto ni = static_cast<std::size_t>(nI), nj = static_cast<std::size_t>(nJ);
#pragma omp parallel for collapse(2) schedule(static)
        for (std::size_t m = 0; m < ni; ++m)
            for (std::size_t n = 0; n < nj; ++n)
                loop.item([&] { out[m * nj + n] = bspline::offedge_entry<D, WEIGHTED, EK>(call, m, n); });
        loop.finish();
    }
    return Z;
}

}  // namespace

// Free space, or the perfect-conductor image with the J side mirrored; the
// weighted instance is the reflection-coefficient image.
template <int D, bool WEIGHTED>
py::array_t<cd> bspline_assemble_offedge_block_kernel(
    arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I, arr_d tan_I, arr_i64 supp_J, arr_d polys_J,
    arr_d segl_J, arr_d segr_J, arr_d tan_J, double a_squared, double k, double omega, double eps_, double mu_,
    arr_d gl_t, arr_d gl_w, std::uintptr_t cancel_flag, cd eps_t, cd phi_c0, cd phi_c1) {
    const OffedgeArrays A{supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J,
                          gl_t, gl_w};
    return offedge_block_run<D, WEIGHTED, false>(A, a_squared, k, omega, eps_, mu_, nullptr, nullptr, 0.0,
                                                 cancel_flag, eps_t, phi_c0, phi_c1);
}

// The extended thin-wire kernel on segment pairs of one coaxial group.
template <int D, bool WEIGHTED>
py::array_t<cd> bspline_assemble_offedge_block_kernel_ek(
    arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I, arr_d tan_I, arr_i64 supp_J, arr_d polys_J,
    arr_d segl_J, arr_d segr_J, arr_d tan_J, double a_squared, double k, double omega, double eps_, double mu_,
    arr_d gl_t, arr_d gl_w, arr_i64 group_I, arr_i64 group_J, double a_ek, std::uintptr_t cancel_flag, cd eps_t,
    cd phi_c0, cd phi_c1) {
    const OffedgeArrays A{supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J,
                          gl_t, gl_w};
    return offedge_block_run<D, WEIGHTED, true>(A, a_squared, k, omega, eps_, mu_, &group_I, &group_J, a_ek,
                                                cancel_flag, eps_t, phi_c0, phi_c1);
}

#define OFFEDGE_ARGS                                                                                       \
    supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J, a_squared, k, omega, eps_, \
        mu_, gl_t, gl_w

py::array_t<cd> bspline_assemble_offedge_block(arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I,
                                               arr_d tan_I, arr_i64 supp_J, arr_d polys_J, arr_d segl_J,
                                               arr_d segr_J, arr_d tan_J, double a_squared, double k,
                                               double omega, double eps_, double mu_, int max_d, arr_d gl_t,
                                               arr_d gl_w, std::uintptr_t cancel_flag) {
    const cd z(0.0, 0.0);
    switch (max_d) {
        case 1: return bspline_assemble_offedge_block_kernel<1, false>(OFFEDGE_ARGS, cancel_flag, z, z, z);
        case 2: return bspline_assemble_offedge_block_kernel<2, false>(OFFEDGE_ARGS, cancel_flag, z, z, z);
        case 3: return bspline_assemble_offedge_block_kernel<3, false>(OFFEDGE_ARGS, cancel_flag, z, z, z);
        default: throw std::runtime_error("bspline_assemble_offedge_block: max_d must be 1, 2 or 3");
    }
}

py::array_t<cd> bspline_assemble_offedge_block_refl(arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I,
                                                    arr_d tan_I, arr_i64 supp_J, arr_d polys_J, arr_d segl_J,
                                                    arr_d segr_J, arr_d tan_J, double a_squared, double k,
                                                    double omega, double eps_, double mu_, int max_d,
                                                    arr_d gl_t, arr_d gl_w, cd eps_t, cd phi_c0, cd phi_c1,
                                                    std::uintptr_t cancel_flag) {
    switch (max_d) {
        case 1:
            return bspline_assemble_offedge_block_kernel<1, true>(OFFEDGE_ARGS, cancel_flag, eps_t, phi_c0, phi_c1);
        case 2:
            return bspline_assemble_offedge_block_kernel<2, true>(OFFEDGE_ARGS, cancel_flag, eps_t, phi_c0, phi_c1);
        case 3:
            return bspline_assemble_offedge_block_kernel<3, true>(OFFEDGE_ARGS, cancel_flag, eps_t, phi_c0, phi_c1);
        default: throw std::runtime_error("bspline_assemble_offedge_block_refl: max_d must be 1, 2 or 3");
    }
}

py::array_t<cd> bspline_assemble_offedge_block_ek(arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I,
                                                  arr_d tan_I, arr_i64 supp_J, arr_d polys_J, arr_d segl_J,
                                                  arr_d segr_J, arr_d tan_J, double a_squared, double k,
                                                  double omega, double eps_, double mu_, int max_d, arr_d gl_t,
                                                  arr_d gl_w, arr_i64 group_I, arr_i64 group_J, double a_ek,
                                                  std::uintptr_t cancel_flag) {
    const cd z(0.0, 0.0);
    switch (max_d) {
        case 1:
            return bspline_assemble_offedge_block_kernel_ek<1, false>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                      cancel_flag, z, z, z);
        case 2:
            return bspline_assemble_offedge_block_kernel_ek<2, false>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                      cancel_flag, z, z, z);
        case 3:
            return bspline_assemble_offedge_block_kernel_ek<3, false>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                      cancel_flag, z, z, z);
        default: throw std::runtime_error("bspline_assemble_offedge_block_ek: max_d must be 1, 2 or 3");
    }
}

py::array_t<cd> bspline_assemble_offedge_block_refl_ek(arr_i64 supp_I, arr_d polys_I, arr_d segl_I,
                                                       arr_d segr_I, arr_d tan_I, arr_i64 supp_J, arr_d polys_J,
                                                       arr_d segl_J, arr_d segr_J, arr_d tan_J, double a_squared,
                                                       double k, double omega, double eps_, double mu_, int max_d,
                                                       arr_d gl_t, arr_d gl_w, arr_i64 group_I, arr_i64 group_J,
                                                       double a_ek, cd eps_t, cd phi_c0, cd phi_c1,
                                                       std::uintptr_t cancel_flag) {
    switch (max_d) {
        case 1:
            return bspline_assemble_offedge_block_kernel_ek<1, true>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                     cancel_flag, eps_t, phi_c0, phi_c1);
        case 2:
            return bspline_assemble_offedge_block_kernel_ek<2, true>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                     cancel_flag, eps_t, phi_c0, phi_c1);
        case 3:
            return bspline_assemble_offedge_block_kernel_ek<3, true>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                     cancel_flag, eps_t, phi_c0, phi_c1);
        default: throw std::runtime_error("bspline_assemble_offedge_block_refl_ek: max_d must be 1, 2 or 3");
    }
}

#undef OFFEDGE_ARGS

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
    m.def("bspline_assemble_offedge_block", &bspline_assemble_offedge_block,
          "Fused off-edge Z[I, J] block for the hierarchical-matrix (ACA) solver: quadratures the "
          "a^2-regularised full-kernel moments and performs the EFIE Galerkin combine in one pass, with no "
          "intermediate moment tensor; the segments are the per-block union referenced by the I and J bases, "
          "whose support tables index into it; single wavenumber.",
          py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),
          py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"), py::arg("tan_J"),
          py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("gl_t"), py::arg("gl_w"), py::arg("cancel_flag") = no_cancel);
    m.def("bspline_assemble_offedge_block_refl", &bspline_assemble_offedge_block_refl,
          "Reflection-coefficient finite-ground image variant of bspline_assemble_offedge_block: the J side is "
          "passed pre-mirrored, the Fresnel dyad (from eps_t) weights the A term per segment pair and "
          "w_Phi = phi_c0 + phi_c1*rho_v weights the charge term; single wavenumber.",
          py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),
          py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"), py::arg("tan_J"),
          py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("gl_t"), py::arg("gl_w"), py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"),
          py::arg("cancel_flag") = no_cancel);
    m.def("bspline_assemble_offedge_block_ek", &bspline_assemble_offedge_block_ek,
          "Extended-kernel twin of bspline_assemble_offedge_block: the same contract plus the per-segment "
          "coaxial-and-equal-radius group labels group_I (nSegI,) and group_J (nSegJ,), int64 over the same "
          "segment unions, and the plain (unsquared) radius a_ek; a segment pair is eligible iff its two labels "
          "are equal and non-negative, decided once per basis-pair wing and applied to every quadrature sub-pair "
          "inside it before the Galerkin combine; serves free space and the PEC mirror image (J-side positions "
          "and tangents pre-mirrored by the caller); the reflection-coefficient image is "
          "bspline_assemble_offedge_block_refl_ek.",
          py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),
          py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"), py::arg("tan_J"),
          py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("gl_t"), py::arg("gl_w"), py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
          py::arg("cancel_flag") = no_cancel);
    m.def("bspline_assemble_offedge_block_refl_ek", &bspline_assemble_offedge_block_refl_ek,
          "bspline_assemble_offedge_block_refl and bspline_assemble_offedge_block_ek composed: the "
          "reflection-coefficient finite-ground image block under the extended kernel; the coaxial factor "
          "multiplies G on eligible segment pairs before the Galerkin contraction, and the Fresnel dyad (from "
          "eps_t) and w_Phi = phi_c0 + phi_c1*rho_v weight the contracted A and charge terms after it; J side "
          "pre-mirrored.",
          py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),
          py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"), py::arg("tan_J"),
          py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("gl_t"), py::arg("gl_w"), py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
          py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"), py::arg("cancel_flag") = no_cancel);
    // -- end rows 28-31

    // row 32: singular enrichment blocks
    // -- end row 32
}
