// B-spline kernels: same-edge static moments, full-kernel and regular moment
// tensors, Z-matrix assembly, fused off-edge blocks, and their binding table.
#include "_accel_common.hpp"
#include "_bspline_static_far_inline.hpp"

#include <omp.h>

// Largest power and largest max_d of the same-edge static-moment entries.
constexpr int BSPLINE_MOMENT_MAX_D = 3;

// ===== same-edge static moments ============================================

// ===== full-kernel and regular moments =====================================

// ===== Z-matrix assembly ===================================================
//
// The impedance matrix from stored moment tensors (one-shot, weighted,
// complex permittivity, swept, window by window into a caller's Z) and the
// junction enrichment blocks. Every form goes through the one Galerkin combine
// of _bspline_galerkin_inline.hpp; the wing-pair loop around it is
// bspline::combine_basis_pair.

#include "_bspline_assemble_inline.hpp"
#include "_bspline_enrich_inline.hpp"

#include <algorithm>
#include <tuple>

namespace assembly {

using bspline::MixConst;
using bspline::MomentPlanes;
using bspline::SegWindow;
using bspline::WingSums;

[[noreturn]] inline void refuse_max_d(const char* entry) {
    throw std::runtime_error(std::string(entry) + ": max_d must be 1, 2 or 3");
}

inline void require(bool ok, const char* msg) {
    if (!ok) throw std::runtime_error(msg);
}

inline std::size_t usize(py::ssize_t n) { return static_cast<std::size_t>(n); }

// hi - lo == extent, without overflowing on extreme window bounds.
inline bool extent_is(py::ssize_t extent, std::int64_t hi, std::int64_t lo) {
    std::int64_t d;
    if (__builtin_sub_overflow(hi, lo, &d)) return false;
    return static_cast<std::int64_t>(extent) == d;
}

// The basis tables and the degree axes of a moment tensor (one-shot forms).
template <int D>
void check_basis_tables(const arr_cd& J, const arr_i64& support_seg, const arr_d& polys) {
    constexpr py::ssize_t NM = D + 1;
    require(support_seg.shape(1) == NM, "support_seg.shape(1) must equal D+1");
    require(polys.shape(0) == support_seg.shape(0) && polys.shape(1) == NM && polys.shape(2) == NM,
            "polys.shape must be (n_basis, D+1, D+1)");
    require(J.shape(0) == NM && J.shape(1) == NM, "J.shape(0:2) must be (D+1, D+1)");
}

// Every wing serves both as a row and as a column segment of a square Z.
inline void check_support_segments(const arr_i64& support_seg, py::ssize_t n_rows, py::ssize_t n_cols) {
    accel::check_index_range(support_seg, static_cast<long>(std::min(n_rows, n_cols)), "support_seg");
}

inline arr_cd new_square(std::size_t nb) {
    accel::checked_size({nb, nb}, "Z");
    return arr_cd({nb, nb});
}

// One parallel loop over the items k = r n_cols + c of an n_rows x n_cols
// grid: each thread one contiguous block, the first (n mod T) threads one item
// more, as schedule(static) splits it. (r, c) is carried along the block
// rather than divided out of k per item.
template <class F>
void for_each_cell(std::size_t n_rows, std::size_t n_cols, const F& f) {
#pragma omp parallel
    {
        const std::size_t T = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t tid = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t n = n_rows * n_cols;
        const std::size_t base = n / T, extra = n % T;
        const std::size_t k0 = tid * base + std::min(tid, extra);
        const std::size_t k1 = k0 + base + (tid < extra ? 1 : 0);
        if (k0 < k1) {
            std::size_t r = k0 / n_cols, c = k0 % n_cols;
            for (std::size_t k = k0; k < k1; ++k) {
                f(k, r, c);
                if (++c == n_cols) {
                    c = 0;
                    ++r;
                }
            }
        }
    }
}

// Every entry of a new Z, one cancellation work item each.
template <int D, bool COMPLEX_EPS, class Weights>
void fill_square(std::size_t nb, const double* polys, const long* supp, const MomentPlanes& J,
                 const Weights& w, const MixConst& mc, cd* Z, accel::WorkLoop& loop) {
    constexpr std::size_t NM = D + 1;
    for_each_cell(nb, nb, [&](std::size_t k, std::size_t m, std::size_t n) {
        loop.item([&] {
            const WingSums z = bspline::combine_basis_pair<D, false>(
                polys + m * NM * NM, polys + n * NM * NM, supp + m * NM, supp + n * NM, J, SegWindow{}, w);
            Z[k] = bspline::mix_entry<COMPLEX_EPS>(mc, z);
        });
    });
}

inline MomentPlanes planes_of(const arr_cd& J) {
    const std::size_t rows = usize(J.shape(2)), cols = usize(J.shape(3));
    return MomentPlanes{J.data(), cols, rows * cols};
}

inline MixConst mix_const(double omega, double eps, double mu, double c_re, double c_im) {
    MixConst mc;
    mc.omega_mu = omega * mu;
    mc.inv_omega_eps = 1.0 / (omega * eps);
    mc.c_re = c_re;
    mc.c_im = c_im;
    return mc;
}

template <int D, bool COMPLEX_EPS>
arr_cd assemble_Z_bspline_kernel(const arr_cd& J, const arr_i64& support_seg, const arr_d& polys,
                                 const arr_d& td_all, double omega, double eps, double mu, double c_re,
                                 double c_im, std::uintptr_t cancel_flag) {
    (void)J.unchecked<4>();
    (void)support_seg.unchecked<2>();
    (void)polys.unchecked<3>();
    (void)td_all.unchecked<2>();
    check_basis_tables<D>(J, support_seg, polys);
    require(td_all.shape(0) >= J.shape(2) && td_all.shape(1) >= J.shape(3), "td_all must cover J's segment range");
    check_support_segments(support_seg, J.shape(2), J.shape(3));
    accel::check_cancel_flag(cancel_flag);

    const std::size_t nb = usize(support_seg.shape(0));
    arr_cd Z = new_square(nb);
    cd* Zp = Z.mutable_data();
    const MomentPlanes Jv = planes_of(J);
    const bspline::TdTable w{td_all.data(), usize(td_all.shape(1))};
    accel::WorkLoop loop(cancel_flag);
    {
        py::gil_scoped_release release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        fill_square<D, COMPLEX_EPS>(nb, polys.data(), support_seg.data(), Jv, w, mc, Zp, loop);
        loop.finish();
    }
    return Z;
}

template <int D, bool COMPLEX_EPS>
arr_cd assemble_Z_bspline_weighted_kernel(const arr_cd& J, const arr_i64& support_seg, const arr_d& polys,
                                          const arr_cd& wA_all, const arr_cd& wPhi_all, double omega, double eps,
                                          double mu, double c_re, double c_im, std::uintptr_t cancel_flag) {
    (void)J.unchecked<4>();
    (void)support_seg.unchecked<2>();
    (void)polys.unchecked<3>();
    (void)wA_all.unchecked<2>();
    (void)wPhi_all.unchecked<2>();
    check_basis_tables<D>(J, support_seg, polys);
    require(wA_all.shape(0) == wPhi_all.shape(0) && wA_all.shape(1) == wPhi_all.shape(1),
            "wA_all / wPhi_all shape mismatch");
    require(wA_all.shape(0) >= J.shape(2) && wA_all.shape(1) >= J.shape(3),
            "wA_all / wPhi_all must cover J's segment range");
    check_support_segments(support_seg, J.shape(2), J.shape(3));
    accel::check_cancel_flag(cancel_flag);

    const std::size_t nb = usize(support_seg.shape(0));
    arr_cd Z = new_square(nb);
    cd* Zp = Z.mutable_data();
    const MomentPlanes Jv = planes_of(J);
    const bspline::PairWeights w{wA_all.data(), wPhi_all.data(), usize(wA_all.shape(1))};
    accel::WorkLoop loop(cancel_flag);
    {
        py::gil_scoped_release release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        fill_square<D, COMPLEX_EPS>(nb, polys.data(), support_seg.data(), Jv, w, mc, Zp, loop);
        loop.finish();
    }
    return Z;
}

// ---------------------------------------------------------------------------
// Windows into a caller's Z.

// Checks 4-6 of every windowed form: the degree's table widths and the window.
template <int D>
void check_window_tables(const arr_cd& J_chunk, const arr_i64& support_seg, const arr_d& polys,
                         std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
    constexpr py::ssize_t NM = D + 1;
    require(support_seg.shape(1) == NM, "support_seg.shape(1) must equal D+1");
    require(polys.shape(0) == support_seg.shape(0) && polys.shape(1) == NM && polys.shape(2) == NM,
            "polys.shape must be (n_basis, D+1, D+1)");
    require(J_chunk.shape(0) == NM && J_chunk.shape(1) == NM && extent_is(J_chunk.shape(2), i1, i0) &&
                extent_is(J_chunk.shape(3), j1, j0),
            "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
}

// Check 8, the view of Z (rank, writeable), then the index tables that decide
// where Z is written. The window must start at a real segment; m_idx and n_idx
// (checked after) must stay inside Z and never give two items one entry.
inline py::detail::unchecked_mutable_reference<cd, 2> check_window_output(arr_cd_inout& Z,
                                                                        const arr_i64& support_seg,
                                                                        std::int64_t i0, std::int64_t j0) {
    const py::ssize_t nb = support_seg.shape(0);
    require(Z.shape(0) == nb && Z.shape(1) == nb, "Z.shape must be (n_basis, n_basis)");
    auto Zv = Z.mutable_unchecked<2>();
    require(i0 >= 0 && j0 >= 0, "i0 and j0 must be non-negative");
    return Zv;
}

inline void check_window_indices(const arr_i64& support_seg, const arr_i64& m_idx, const arr_i64& n_idx) {
    const long nb = static_cast<long>(support_seg.shape(0));
    accel::check_unique_indices(m_idx.data(), usize(m_idx.size()), nb, "m_idx");
    accel::check_unique_indices(n_idx.data(), usize(n_idx.size()), nb, "n_idx");
}

// One parallel loop over the n_m n_n listed entries, one read-modify-write each.
template <int D, bool COMPLEX_EPS, bool SCALED, class Weights>
void accumulate_window(const arr_i64& support_seg, const arr_d& polys, const arr_i64& m_idx, const arr_i64& n_idx,
                       const MomentPlanes& J, const SegWindow& win, const Weights& w, const MixConst& mc, cd scale,
                       py::detail::unchecked_mutable_reference<cd, 2>& Zv, accel::WorkLoop& loop) {
    constexpr std::size_t NM = D + 1;
    const double* polys_p = polys.data();
    const long* supp = support_seg.data();
    const long* mi_p = m_idx.data();
    const long* ni_p = n_idx.data();
    for_each_cell(usize(m_idx.shape(0)), usize(n_idx.shape(0)), [&](std::size_t, std::size_t mi, std::size_t ni) {
        loop.item([&] {
            const std::size_t m = static_cast<std::size_t>(mi_p[mi]);
            const std::size_t n = static_cast<std::size_t>(ni_p[ni]);
            const WingSums z = bspline::combine_basis_pair<D, true>(
                polys_p + m * NM * NM, polys_p + n * NM * NM, supp + m * NM, supp + n * NM, J, win, w);
            const cd zc = bspline::mix_entry<COMPLEX_EPS>(mc, z);
            cd& out = Zv(static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n));
            if constexpr (SCALED) {
                const cd add = scale * zc;
                out = cd(out.real() + add.real(), out.imag() + add.imag());
            } else {
                out = cd(out.real() + zc.real(), out.imag() + zc.imag());
            }
        });
    });
}

inline SegWindow window_of(std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
    SegWindow win;
    win.i0 = i0;
    win.i1 = i1;
    win.j0 = j0;
    win.j1 = j1;
    return win;
}

template <int D, bool COMPLEX_EPS>
void assemble_Z_bspline_windowed_kernel(const arr_cd& J_chunk, const arr_i64& support_seg, const arr_d& polys,
                                        const arr_d& tangents, const arr_i64& m_idx, const arr_i64& n_idx,
                                        std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1,
                                        double omega, double eps, double mu, arr_cd_inout& Z, double c_re,
                                        double c_im, std::uintptr_t cancel_flag) {
    (void)J_chunk.unchecked<4>();
    (void)support_seg.unchecked<2>();
    (void)polys.unchecked<3>();
    (void)tangents.unchecked<2>();
    (void)m_idx.unchecked<1>();
    (void)n_idx.unchecked<1>();
    check_window_tables<D>(J_chunk, support_seg, polys, i0, i1, j0, j1);
    require(tangents.shape(1) == 3, "tangents.shape must be (n_segs, 3)");
    require(tangents.shape(0) >= std::max(i1, j1), "tangents.shape(0) must cover the window's segment range");
    auto Zv = check_window_output(Z, support_seg, i0, j0);
    accel::check_index_range(support_seg, static_cast<long>(tangents.shape(0)), "support_seg");
    check_window_indices(support_seg, m_idx, n_idx);
    accel::check_cancel_flag(cancel_flag);

    const MomentPlanes Jv{J_chunk.data(), usize(j1 - j0), usize(i1 - i0) * usize(j1 - j0)};
    const bspline::TdRows w{tangents.data(), tangents.data()};
    const SegWindow win = window_of(i0, i1, j0, j1);
    accel::WorkLoop loop(cancel_flag);
    {
        py::gil_scoped_release release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        accumulate_window<D, COMPLEX_EPS, false>(support_seg, polys, m_idx, n_idx, Jv, win, w, mc, cd(1.0, 0.0),
                                                 Zv, loop);
        loop.finish();
    }
}

template <int D, bool COMPLEX_EPS>
void assemble_Z_bspline_weighted_windowed_kernel(const arr_cd& J_chunk, const arr_i64& support_seg,
                                                 const arr_d& polys, const arr_cd& wA_win, const arr_cd& wPhi_win,
                                                 const arr_i64& m_idx, const arr_i64& n_idx, std::int64_t i0,
                                                 std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                                 double eps, double mu, cd scale, arr_cd_inout& Z, double c_re,
                                                 double c_im, std::uintptr_t cancel_flag) {
    (void)J_chunk.unchecked<4>();
    (void)support_seg.unchecked<2>();
    (void)polys.unchecked<3>();
    (void)wA_win.unchecked<2>();
    (void)wPhi_win.unchecked<2>();
    (void)m_idx.unchecked<1>();
    (void)n_idx.unchecked<1>();
    check_window_tables<D>(J_chunk, support_seg, polys, i0, i1, j0, j1);
    require(extent_is(wA_win.shape(0), i1, i0) && extent_is(wA_win.shape(1), j1, j0),
            "wA_win.shape must be (i1-i0, j1-j0)");
    require(extent_is(wPhi_win.shape(0), i1, i0) && extent_is(wPhi_win.shape(1), j1, j0),
            "wPhi_win.shape must be (i1-i0, j1-j0)");
    auto Zv = check_window_output(Z, support_seg, i0, j0);
    check_window_indices(support_seg, m_idx, n_idx);
    accel::check_cancel_flag(cancel_flag);

    const MomentPlanes Jv{J_chunk.data(), usize(j1 - j0), usize(i1 - i0) * usize(j1 - j0)};
    const bspline::PairWeightsAnnexG w{wA_win.data(), wPhi_win.data(), usize(j1 - j0)};
    const SegWindow win = window_of(i0, i1, j0, j1);
    accel::WorkLoop loop(cancel_flag);
    {
        py::gil_scoped_release release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        accumulate_window<D, COMPLEX_EPS, true>(support_seg, polys, m_idx, n_idx, Jv, win, w, mc, scale, Zv, loop);
        loop.finish();
    }
}

// The degree of a windowed call is the width of support_seg, read as a 32-bit int.
inline int window_degree(const arr_i64& support_seg) {
    return static_cast<std::int32_t>(support_seg.shape(1) - 1);
}

// ---------------------------------------------------------------------------
// Many frequencies in one pass over the basis pairs.

template <int D>
arr_cd assemble_Z_bspline_swept_kernel(const arr_cd& J, const arr_i64& support_seg, const arr_d& polys,
                                       const arr_d& tangents_row, const arr_d& tangents_col,
                                       const arr_d& omega_array, double eps, double mu) {
    constexpr py::ssize_t NM = D + 1;
    (void)J.unchecked<5>();
    (void)support_seg.unchecked<2>();
    (void)polys.unchecked<3>();
    (void)tangents_row.unchecked<2>();
    (void)tangents_col.unchecked<2>();
    (void)omega_array.unchecked<1>();
    require(support_seg.shape(1) == NM, "support_seg.shape(1) must equal D+1");
    require(J.shape(1) == NM && J.shape(2) == NM, "J.shape(1:3) must be (D+1, D+1)");
    require(omega_array.shape(0) == J.shape(0), "omega_array length must match J.shape(0)");
    require(tangents_row.shape(1) == 3 && tangents_col.shape(1) == 3,
            "tangents_row / tangents_col shape must be (n_segs, 3)");
    require(tangents_row.shape(0) >= J.shape(3) && tangents_col.shape(0) >= J.shape(4),
            "tangents_row / tangents_col must cover J's segment range");
    require(polys.shape(0) == support_seg.shape(0) && polys.shape(1) == NM && polys.shape(2) == NM,
            "polys.shape must be (n_basis, D+1, D+1)");
    check_support_segments(support_seg, J.shape(3), J.shape(4));

    const std::size_t n_k = usize(J.shape(0));
    const std::size_t nb = usize(support_seg.shape(0));
    accel::checked_size({n_k, nb, nb}, "Z");
    arr_cd Z({n_k, nb, nb});
    cd* Zp = Z.mutable_data();
    const std::size_t rows = usize(J.shape(3)), cols = usize(J.shape(4));
    const std::size_t slice = usize(NM * NM) * rows * cols;
    const cd* Jp = J.data();
    const double* om = omega_array.data();
    const double* polys_p = polys.data();
    const long* supp = support_seg.data();
    const bspline::TdRows w{tangents_row.data(), tangents_col.data()};
    {
        py::gil_scoped_release release;
        const std::size_t nn = nb * nb;
        for_each_cell(nb, nb, [&](std::size_t item, std::size_t m, std::size_t n) {
            for (std::size_t k = 0; k < n_k; ++k) {
                const MixConst mc = mix_const(om[k], eps, mu, 0.0, 0.0);
                const MomentPlanes Jk{Jp + k * slice, cols, rows * cols};
                const WingSums z = bspline::combine_basis_pair<D, false>(
                    polys_p + m * NM * NM, polys_p + n * NM * NM, supp + m * NM, supp + n * NM, Jk, SegWindow{}, w);
                Zp[k * nn + item] = bspline::mix_entry<false>(mc, z);
            }
        });
    }
    return Z;
}

}  // namespace assembly

// ---------------------------------------------------------------------------
// Entries.

arr_cd assemble_Z_bspline(arr_cd J, arr_i64 support_seg, arr_d polys, arr_d td_all, double omega, double eps_,
                          double mu_, int max_d, std::uintptr_t cancel_flag) {
    using namespace assembly;
    switch (max_d) {
    case 1: return assemble_Z_bspline_kernel<1, false>(J, support_seg, polys, td_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    case 2: return assemble_Z_bspline_kernel<2, false>(J, support_seg, polys, td_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    case 3: return assemble_Z_bspline_kernel<3, false>(J, support_seg, polys, td_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    default: refuse_max_d("assemble_Z_bspline");
    }
}

arr_cd assemble_Z_bspline_cplx_eps(arr_cd J, arr_i64 support_seg, arr_d polys, arr_d td_all, double omega, cd eps_,
                                   double mu_, int max_d, std::uintptr_t cancel_flag) {
    using namespace assembly;
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;  // the real 1/(omega eps) is not used
    switch (max_d) {
    case 1: return assemble_Z_bspline_kernel<1, true>(J, support_seg, polys, td_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    case 2: return assemble_Z_bspline_kernel<2, true>(J, support_seg, polys, td_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    case 3: return assemble_Z_bspline_kernel<3, true>(J, support_seg, polys, td_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_cplx_eps");
    }
}

arr_cd assemble_Z_bspline_weighted(arr_cd J, arr_i64 support_seg, arr_d polys, arr_cd wA_all, arr_cd wPhi_all,
                                   double omega, double eps_, double mu_, int max_d, std::uintptr_t cancel_flag) {
    using namespace assembly;
    switch (max_d) {
    case 1: return assemble_Z_bspline_weighted_kernel<1, false>(J, support_seg, polys, wA_all, wPhi_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    case 2: return assemble_Z_bspline_weighted_kernel<2, false>(J, support_seg, polys, wA_all, wPhi_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    case 3: return assemble_Z_bspline_weighted_kernel<3, false>(J, support_seg, polys, wA_all, wPhi_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_weighted");
    }
}

arr_cd assemble_Z_bspline_weighted_cplx_eps(arr_cd J, arr_i64 support_seg, arr_d polys, arr_cd wA_all,
                                            arr_cd wPhi_all, double omega, cd eps_, double mu_, int max_d,
                                            std::uintptr_t cancel_flag) {
    using namespace assembly;
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;
    switch (max_d) {
    case 1: return assemble_Z_bspline_weighted_kernel<1, true>(J, support_seg, polys, wA_all, wPhi_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    case 2: return assemble_Z_bspline_weighted_kernel<2, true>(J, support_seg, polys, wA_all, wPhi_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    case 3: return assemble_Z_bspline_weighted_kernel<3, true>(J, support_seg, polys, wA_all, wPhi_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_weighted_cplx_eps");
    }
}

void assemble_Z_bspline_windowed(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_d tangents, arr_i64 m_idx,
                                 arr_i64 n_idx, std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1,
                                 double omega, double eps_, double mu_, arr_cd_inout Z, std::uintptr_t cancel_flag) {
    using namespace assembly;
    switch (window_degree(support_seg)) {
    case 1: return assemble_Z_bspline_windowed_kernel<1, false>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, Z, 0.0, 0.0, cancel_flag);
    case 2: return assemble_Z_bspline_windowed_kernel<2, false>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, Z, 0.0, 0.0, cancel_flag);
    case 3: return assemble_Z_bspline_windowed_kernel<3, false>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, Z, 0.0, 0.0, cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_windowed");
    }
}

void assemble_Z_bspline_windowed_cplx_eps(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_d tangents,
                                          arr_i64 m_idx, arr_i64 n_idx, std::int64_t i0, std::int64_t i1,
                                          std::int64_t j0, std::int64_t j1, double omega, cd eps_, double mu_,
                                          arr_cd_inout Z, std::uintptr_t cancel_flag) {
    using namespace assembly;
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;
    switch (window_degree(support_seg)) {
    case 1: return assemble_Z_bspline_windowed_kernel<1, true>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, Z, c.real(), c.imag(), cancel_flag);
    case 2: return assemble_Z_bspline_windowed_kernel<2, true>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, Z, c.real(), c.imag(), cancel_flag);
    case 3: return assemble_Z_bspline_windowed_kernel<3, true>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, Z, c.real(), c.imag(), cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_windowed_cplx_eps");
    }
}

void assemble_Z_bspline_weighted_windowed(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_cd wA_win,
                                          arr_cd wPhi_win, arr_i64 m_idx, arr_i64 n_idx, std::int64_t i0,
                                          std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                          double eps_, double mu_, cd scale, arr_cd_inout Z,
                                          std::uintptr_t cancel_flag) {
    using namespace assembly;
    switch (window_degree(support_seg)) {
    case 1: return assemble_Z_bspline_weighted_windowed_kernel<1, false>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, scale, Z, 0.0, 0.0, cancel_flag);
    case 2: return assemble_Z_bspline_weighted_windowed_kernel<2, false>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, scale, Z, 0.0, 0.0, cancel_flag);
    case 3: return assemble_Z_bspline_weighted_windowed_kernel<3, false>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, scale, Z, 0.0, 0.0, cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_weighted_windowed");
    }
}

void assemble_Z_bspline_weighted_windowed_cplx_eps(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_cd wA_win,
                                                   arr_cd wPhi_win, arr_i64 m_idx, arr_i64 n_idx, std::int64_t i0,
                                                   std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                                   cd eps_, double mu_, cd scale, arr_cd_inout Z,
                                                   std::uintptr_t cancel_flag) {
    using namespace assembly;
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;
    switch (window_degree(support_seg)) {
    case 1: return assemble_Z_bspline_weighted_windowed_kernel<1, true>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, scale, Z, c.real(), c.imag(), cancel_flag);
    case 2: return assemble_Z_bspline_weighted_windowed_kernel<2, true>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, scale, Z, c.real(), c.imag(), cancel_flag);
    case 3: return assemble_Z_bspline_weighted_windowed_kernel<3, true>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, scale, Z, c.real(), c.imag(), cancel_flag);
    default: refuse_max_d("assemble_Z_bspline_weighted_windowed_cplx_eps");
    }
}

arr_cd assemble_Z_bspline_swept(arr_cd J, arr_i64 support_seg, arr_d polys, arr_d tangents_row, arr_d tangents_col,
                                arr_d omega_array, double eps_, double mu_, int max_d) {
    using namespace assembly;
    switch (max_d) {
    case 1: return assemble_Z_bspline_swept_kernel<1>(J, support_seg, polys, tangents_row, tangents_col, omega_array, eps_, mu_);
    case 2: return assemble_Z_bspline_swept_kernel<2>(J, support_seg, polys, tangents_row, tangents_col, omega_array, eps_, mu_);
    case 3: return assemble_Z_bspline_swept_kernel<3>(J, support_seg, polys, tangents_row, tangents_col, omega_array, eps_, mu_);
    default: refuse_max_d("assemble_Z_bspline_swept");
    }
}

// ---------------------------------------------------------------------------
// Junction enrichment blocks (Z_pe, Z_ep, Z_ee).

std::tuple<arr_cd, arr_cd, arr_cd> assemble_Z_enrich(arr_i64 spec_seg, arr_i64 spec_origin, arr_d seg_l, arr_d seg_r,
                                                     arr_d h_per_seg, arr_d tangents, arr_i64 supp_seg_poly,
                                                     arr_d polys_poly, double a_squared, double k, double omega,
                                                     double eps_, double mu_, arr_d gl_t01, arr_d gl_w01,
                                                     arr_d proj_coeffs) {
    using assembly::require;
    using assembly::usize;
    namespace en = bspline_enrich;
    (void)spec_seg.unchecked<1>();
    (void)spec_origin.unchecked<1>();
    (void)seg_l.unchecked<2>();
    (void)seg_r.unchecked<2>();
    (void)h_per_seg.unchecked<1>();
    require(tangents.shape(1) == 3, "tangents.shape must be (n_segs, 3)");
    (void)tangents.unchecked<2>();
    (void)supp_seg_poly.unchecked<2>();
    (void)polys_poly.unchecked<3>();
    (void)gl_t01.unchecked<1>();
    (void)gl_w01.unchecked<1>();
    (void)proj_coeffs.unchecked<1>();
    const py::ssize_t n_enrich = spec_seg.shape(0);
    const py::ssize_t n_poly = supp_seg_poly.shape(0);
    const py::ssize_t n_wings = supp_seg_poly.shape(1);
    const py::ssize_t n_qp = gl_t01.shape(0);
    const py::ssize_t d_plus_1 = polys_poly.shape(2);
    require(spec_origin.shape(0) == n_enrich, "spec_origin must match spec_seg length");
    require(polys_poly.shape(0) == n_poly && polys_poly.shape(1) == n_wings,
            "polys_poly first two dims must match supp_seg_poly");
    require(gl_w01.shape(0) == n_qp, "gl_t01 and gl_w01 must have matching length");
    require(seg_l.shape(1) == 3 && seg_r.shape(1) == 3, "seg_l/seg_r must have shape (N_seg, 3)");
    require(proj_coeffs.shape(0) == d_plus_1, "proj_coeffs length must equal d+1 (degree + 1)");
    require(d_plus_1 >= 1, "polys_poly must hold at least one coefficient per wing");

    // Segment indices are read against every per-segment table; a wing whose
    // coefficients all vanish is skipped and its segment never read.
    const long n_seg = static_cast<long>(
        std::min({seg_l.shape(0), seg_r.shape(0), h_per_seg.shape(0), tangents.shape(0)}));
    accel::check_index_range(spec_seg, n_seg, "spec_seg");
    const int d = static_cast<int>(d_plus_1 - 1);
    const double* coef = polys_poly.data();
    const long* supp = supp_seg_poly.data();
    auto wing_used = [&](std::size_t mw) {
        const double* c = coef + mw * usize(d_plus_1);
        for (int p = 0; p <= d; ++p)
            if (!(c[p] == 0.0)) return true;
        return false;
    };
    {
        std::vector<long> used;
        for (std::size_t mw = 0; mw < usize(n_poly * n_wings); ++mw)
            if (wing_used(mw)) used.push_back(supp[mw]);
        accel::check_index_range(used.data(), used.size(), n_seg, "supp_seg_poly");
    }

    const std::size_t ne = usize(n_enrich), np = usize(n_poly), nq = usize(n_qp), nw = usize(n_wings);
    accel::checked_size({ne, np}, "Z_pe");
    accel::checked_size({ne, ne}, "Z_ee");
    accel::checked_size({3, ne, nq}, "enrichment nodes");
    accel::checked_size({nq, nq}, "node-pair kernel");
    arr_cd Z_pe({np, ne}), Z_ep({ne, np}), Z_ee({ne, ne});
    if (ne == 0) return {Z_pe, Z_ep, Z_ee};

    cd* pe = Z_pe.mutable_data();
    cd* ep = Z_ep.mutable_data();
    cd* ee = Z_ee.mutable_data();
    const en::SegTables g{seg_l.data(), seg_r.data(), h_per_seg.data(), tangents.data()};
    const en::Rule rule{gl_t01.data(), gl_w01.data(), nq};
    const long* sseg = spec_seg.data();
    const long* sorg = spec_origin.data();
    const double* proj = proj_coeffs.data();
    {
        py::gil_scoped_release release;
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);

        en::EnrichNodes nodes;
        nodes.tabulate(g, sseg, sorg, ne, rule, proj, d);

        // Z_ee: symmetric by construction, the upper triangle copied down.
        en::RowScratch sc;
        sc.resize(nq);
        for (std::size_t e = 0; e < ne; ++e) {
            for (std::size_t f = e; f < ne; ++f) {
                const en::NodeSums s = en::ee_sums(nodes, e, f, nq, k, a_squared, sc);
                const cd z = en::mix(omega_mu, inv_omega_eps, en::tdot(g, nodes.seg[e], nodes.seg[f]), s);
                ee[e * ne + f] = z;
                if (f != e) ee[f * ne + e] = z;
            }
        }

        // Z_pe row m and Z_ep column m belong to the thread that owns basis m.
        accel::WorkLoop loop(0);
#pragma omp parallel
        {
            en::WingNodes wn;
            en::PairKernel G;
            loop.run([&] {
                wn.resize(nq);
                G.resize(nq);
            });
#pragma omp for schedule(static)
            for (std::ptrdiff_t mi = 0; mi < static_cast<std::ptrdiff_t>(np); ++mi) {
                loop.item([&] {
                    const std::size_t m = static_cast<std::size_t>(mi);
                    for (std::size_t e = 0; e < ne; ++e) {
                        pe[m * ne + e] = cd(0.0, 0.0);
                        ep[e * np + m] = cd(0.0, 0.0);
                    }
                    for (std::size_t w = 0; w < nw; ++w) {
                        const std::size_t mw = m * nw + w;
                        if (!wing_used(mw)) continue;
                        const long s_m = supp[mw];
                        wn.tabulate(g, s_m, coef + mw * usize(d_plus_1), d, rule);
                        for (std::size_t e = 0; e < ne; ++e) {
                            en::NodeSums spe, sep;
                            en::pe_ep_sums(wn, nodes, e, nq, k, a_squared, G, spe, sep);
                            const long s_e = nodes.seg[e];
                            const cd zpe = en::mix(omega_mu, inv_omega_eps, en::tdot(g, s_m, s_e), spe);
                            const cd zep = en::mix(omega_mu, inv_omega_eps, en::tdot(g, s_e, s_m), sep);
                            cd& a = pe[m * ne + e];
                            cd& b = ep[e * np + m];
                            a = cd(a.real() + zpe.real(), a.imag() + zpe.imag());
                            b = cd(b.real() + zep.real(), b.imag() + zep.imag());
                        }
                    }
                });
            }
        }
        loop.finish();
    }
    return {Z_pe, Z_ep, Z_ee};
}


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
    // -- end rows 1-3

    // rows 4-14: full-kernel and regular moments
    // -- end rows 4-14

    // rows 15-18: same-edge static squares and tables
    // -- end rows 15-18

    // rows 19-27: Z-matrix assembly
    m.def("assemble_Z_bspline_weighted_windowed", &assemble_Z_bspline_weighted_windowed,
          "Weighted and scaled windowed accumulator: like assemble_Z_bspline_windowed, but with complex "
          "per-pair weights wA_win and wPhi_win on the A and charge terms and a complex scale applied to the "
          "window's contribution before it is added to Z. Serves the chunked ground-image builds (PEC mirror "
          "dot, Fresnel reflection coefficient, Sommerfeld constant C2) with scale = -1 to subtract an image. "
          "The weights are windows of shape (i1-i0, j1-j0) aligned with the trailing axes of J_chunk and are "
          "looked up window-relative, not global (N, N) tables. max_d is inferred from support_seg. Z must be "
          "a writeable complex128 array of shape (n_basis, n_basis); it is updated in place.",
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"), py::arg("wPhi_win"),
          py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"),
          py::arg("omega"), py::arg("eps_"), py::arg("mu_"), py::arg("scale"), py::arg("Z").noconvert(),
          py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_windowed_cplx_eps", &assemble_Z_bspline_windowed_cplx_eps,
          "In-medium twin of assemble_Z_bspline_windowed: the same window contract with eps a complex "
          "permittivity.",
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("tangents"), py::arg("m_idx"),
          py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("Z").noconvert(), py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_weighted_windowed_cplx_eps", &assemble_Z_bspline_weighted_windowed_cplx_eps,
          "In-medium twin of assemble_Z_bspline_weighted_windowed: the same window contract with eps a "
          "complex permittivity.",
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"), py::arg("wPhi_win"),
          py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("scale"), py::arg("Z").noconvert(),
          py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_windowed", &assemble_Z_bspline_windowed,
          "Adds one rectangular segment window's contribution to a caller-provided Z from a chunked moment "
          "tensor J_chunk of shape (D+1, D+1, i1-i0, j1-j0). m_idx and n_idx select the basis rows and columns "
          "with support in the window; the (zA, zPhi) -> Z mixing is linear, so accumulating window by window "
          "equals the all-at-once assembly. tangents is the per-segment unit tangent table (n_segs, 3), from "
          "two rows of which the pair's tangent dot is formed. max_d is inferred from support_seg. Z must be a "
          "writeable complex128 array of shape (n_basis, n_basis); it is updated in place.",
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("tangents"), py::arg("m_idx"),
          py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"), py::arg("omega"),
          py::arg("eps_"), py::arg("mu_"), py::arg("Z").noconvert(), py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline", &assemble_Z_bspline,
          "Assembles the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, the per-basis "
          "polynomial coefficients, the support-segment map and the tangent-dot table; single wavenumber. The "
          "entry is a template on max_d, chosen at run time.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("td_all"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_weighted", &assemble_Z_bspline_weighted,
          "Weighted assemble_Z_bspline for the reflection-coefficient finite ground: complex per-segment-pair "
          "weight tables on both terms, wA_all (the Fresnel dyad tangent table) on the A term and wPhi_all (the "
          "image-charge weight) on the charge term; single wavenumber.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_cplx_eps", &assemble_Z_bspline_cplx_eps,
          "In-medium twin of assemble_Z_bspline: the same contract with eps a complex permittivity, for a "
          "buried fill whose charge term is divided by eps0*eps~.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("td_all"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_weighted_cplx_eps", &assemble_Z_bspline_weighted_cplx_eps,
          "In-medium twin of assemble_Z_bspline_weighted: the same contract with eps a complex permittivity, "
          "for the buried image block.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = no_cancel);
    m.def("assemble_Z_bspline_swept", &assemble_Z_bspline_swept,
          "Batched (swept-k) assembly: J is (n_k, max_d+1, max_d+1, N, N) and omega_array holds one angular "
          "frequency per slice, the basis tables being wavenumber-independent. tangents_row and tangents_col "
          "are (n_segs, 3) per-segment tangent tables from which the kernel forms each pair's dot: (tangents, "
          "tangents) for free space and (tangents, mirrored tangents) for the PEC image term. Returns "
          "(n_k, n_basis, n_basis).",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("tangents_row"),
          py::arg("tangents_col"), py::arg("omega_array"), py::arg("eps"), py::arg("mu"), py::arg("max_d"));
    // -- end rows 19-27

    // rows 28-31: fused off-edge blocks
    // -- end rows 28-31

    // row 32: singular enrichment blocks
    m.def("assemble_Z_enrich", &assemble_Z_enrich,
          "Assembles (Z_pe, Z_ep, Z_ee) for the stable singular basis enrichment at junctions of three or more "
          "segments: each enrichment basis is t*log(t) - sum_p proj_coeffs[p]*t^p with t = u/h (origin 0) or "
          "1 - u/h (origin 1), L2-orthogonal to the local polynomial space on its segment. proj_coeffs must have "
          "length degree+1 and match the third dimension of polys_poly. Z_ep is computed independently of "
          "Z_pe, not as its transpose. tangents is the (n_segs, 3) per-segment unit tangent table from which "
          "the tangent dots are formed; single wavenumber.",
          py::arg("spec_seg"), py::arg("spec_origin"), py::arg("seg_l"), py::arg("seg_r"), py::arg("h_per_seg"),
          py::arg("tangents"), py::arg("supp_seg_poly"), py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
          py::arg("proj_coeffs"));
    // -- end row 32
}
