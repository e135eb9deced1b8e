// B-spline kernels: same-edge static moments, full-kernel and regular moment
// tensors, Z-matrix assembly, fused off-edge blocks, and their binding table.
#include "_accel_common.hpp"
#include "_bspline_static_far_inline.hpp"

#include <omp.h>

// Largest power and largest max_d of the same-edge static-moment entries.
constexpr int BSPLINE_MOMENT_MAX_D = 3;

// ===== same-edge static moments ============================================

// ===== full-kernel and regular moments =====================================

#include "_bspline_moment_tile_inline.hpp"
#include "_bspline_pair_ladder_inline.hpp"
#include "_bspline_reg_moments_inline.hpp"

// Helpers of this section only.
namespace moments {
using namespace bspline;

inline std::vector<double> segment_lengths(const py::detail::unchecked_reference<double, 2>& l,
                                           const py::detail::unchecked_reference<double, 2>& r) {
    const std::size_t n = static_cast<std::size_t>(l.shape(0));
    std::vector<double> len(n);
    for (std::size_t s = 0; s < n; ++s) {
        const double dx = r(s, 0) - l(s, 0), dy = r(s, 1) - l(s, 1), dz = r(s, 2) - l(s, 2);
        len[s] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return len;
}

inline std::vector<double> segment_centres(const py::detail::unchecked_reference<double, 2>& l,
                                           const py::detail::unchecked_reference<double, 2>& r) {
    const std::size_t n = static_cast<std::size_t>(l.shape(0));
    std::vector<double> c(3 * n);
    for (std::size_t s = 0; s < n; ++s)
        for (int d = 0; d < 3; ++d) c[3 * s + d] = 0.5 * (l(s, d) + r(s, d));
    return c;
}

// The two segment sets of an entry. Taking the views refuses a wrong rank (in
// argument order); the shapes are checked separately, since some entries take
// further views in between.
struct SegmentViews {
    py::detail::unchecked_reference<double, 2> l_i, r_i, l_j, r_j;
    const double *pl_i, *pr_i, *pl_j, *pr_j;  // row-major (N, 3) data
    SegmentViews(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j, const arr_d& seg_r_j)
        : l_i(seg_l_i.unchecked<2>()), r_i(seg_r_i.unchecked<2>()), l_j(seg_l_j.unchecked<2>()),
          r_j(seg_r_j.unchecked<2>()), pl_i(seg_l_i.data()), pr_i(seg_r_i.data()), pl_j(seg_l_j.data()),
          pr_j(seg_r_j.data()) {}
    std::size_t N_i() const { return static_cast<std::size_t>(l_i.shape(0)); }
    std::size_t N_j() const { return static_cast<std::size_t>(l_j.shape(0)); }
    // The column test of all four first, then the row agreement of each side.
    void check_shapes() const {
        if (l_i.shape(1) != 3 || r_i.shape(1) != 3 || l_j.shape(1) != 3 || r_j.shape(1) != 3)
            throw std::runtime_error("segment endpoint arrays must have shape (N, 3)");
        if (l_i.shape(0) != r_i.shape(0) || l_j.shape(0) != r_j.shape(0))
            throw std::runtime_error("seg_l and seg_r must have matching N");
    }
};

inline void check_rule_lengths(const py::detail::unchecked_reference<double, 1>& t,
                               const py::detail::unchecked_reference<double, 1>& w) {
    if (t.shape(0) != w.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
}

inline void check_group_lengths(const py::detail::unchecked_reference<long, 1>& gi,
                                const py::detail::unchecked_reference<long, 1>& gj, std::size_t N_i,
                                std::size_t N_j) {
    if (static_cast<std::size_t>(gi.shape(0)) != N_i || static_cast<std::size_t>(gj.shape(0)) != N_j)
        throw std::runtime_error("group_i/group_j must match N_i/N_j");
}

[[noreturn]] inline void refuse_max_d(const char* entry) {
    throw std::runtime_error(std::string(entry) +
                             ": max_d must be 1, 2 or 3 (add an explicit template instantiation in _accelerators)");
}

// Runs f(std::integral_constant<int, D>) for D = max_d, else refuses.
template <class F>
py::array_t<cd> with_degree(int max_d, const char* entry, F&& f) {
    switch (max_d) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        default: refuse_max_d(entry);
    }
}

// e^{+jwt}: only Im k <= 0 decays. A NaN imaginary part passes.
inline void refuse_growing_k(const char* entry, cd k) {
    if (k.imag() > 0.0)
        throw std::runtime_error(std::string(entry) +
                                 ": Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 so "
                                 "e^{-jkR} decays");
}

// A new complex128 array, its size checked before anything is allocated.
inline py::array_t<cd> new_moment_array(std::initializer_list<std::size_t> shape, const char* entry) {
    accel::checked_size(shape, entry);
    return py::array_t<cd>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

// The per-node tables of both sets on a rule of n_qp nodes, and the sub-pair
// count of a pair, must be representable before anything is allocated.
inline void check_rule_sizes(std::size_t N_i, std::size_t N_j, std::size_t n_qp, const char* entry) {
    accel::checked_size({4, N_i, n_qp}, entry);
    accel::checked_size({4, N_j, n_qp}, entry);
    accel::checked_size({n_qp, n_qp}, entry);
}

// One pair's sums into out(p, P) of its (i, j).
template <int D, class Put>
inline void put_pair(const MomentSums<D>& acc, Put&& put) {
    using L = MomentLayout<D>;
    for (int p = 0; p < L::NM; ++p)
        for (int P = 0; P < L::NM; ++P) put(p, P, acc.re[p * L::STRIDE + P], acc.im[p * L::STRIDE + P]);
}

// Single wavenumber on a ladder: every tier's points once per call, then one
// work item per segment pair that picks its tier and sums its tiles. An
// eligible pair of the extended kernel (groups non-null) also takes the factor.
template <int D, bool COMPLEX_K>
py::array_t<cd> full_moments_single(const SegmentViews& s, double a_squared, double k, double k_im,
                                    const PairOrderLadder& ladder, const long* group_i, const long* group_j,
                                    double a_ek, const char* entry) {
    const std::size_t N_i = s.N_i(), N_j = s.N_j(), n_tiers = ladder.n_tiers();
    for (std::size_t tier = 0; tier < n_tiers; ++tier) check_rule_sizes(N_i, N_j, ladder.n_qp(tier), entry);
    auto J = new_moment_array({D + 1, D + 1, N_i, N_j}, entry);
    auto j_view = J.template mutable_unchecked<4>();
    if (J.size() != 0) {
        py::gil_scoped_release release;
        const EkConst ek(a_ek);
        const std::vector<double> len_i = segment_lengths(s.l_i, s.r_i);
        const std::vector<double> len_j = segment_lengths(s.l_j, s.r_j);
        std::vector<NodeTable> nodes_i, nodes_j;
        for (std::size_t tier = 0; tier < n_tiers; ++tier) {
            const std::size_t n = ladder.n_qp(tier);
            const double *t = ladder.t_at(tier), *w = ladder.w_at(tier);
            nodes_i.push_back(node_table<D>(len_i.data(), s.pl_i, s.pr_i, N_i, t, w, n));
            nodes_j.push_back(node_table<D>(len_j.data(), s.pl_j, s.pr_j, N_j, t, w, n));
        }
        std::vector<double> c_i, c_j;
        if (n_tiers > 1) {
            c_i = segment_centres(s.l_i, s.r_i);
            c_j = segment_centres(s.l_j, s.r_j);
        }
        const std::ptrdiff_t n_items = static_cast<std::ptrdiff_t>(N_i * N_j);
#pragma omp parallel for schedule(static)
        for (std::ptrdiff_t item = 0; item < n_items; ++item) {
            const std::size_t i = static_cast<std::size_t>(item) / N_j;
            const std::size_t j = static_cast<std::size_t>(item) % N_j;
            const double Li = len_i[i], Lj = len_j[j];
            std::size_t tier = 0;
            if (n_tiers > 1) {
                const double* ci = &c_i[3 * i];
                const double* cj = &c_j[3 * j];
                const double dx = ci[0] - cj[0], dy = ci[1] - cj[1], dz = ci[2] - cj[2];
                const double dist = std::sqrt(std::fma(dz, dz, std::fma(dx, dx, dy * dy)));
                tier = ladder.pick(dist / (Li < Lj ? Lj : Li));
            }
            const PairRule pr = PairRule::bind(nodes_i[tier], nodes_j[tier], i, j, ladder.n_qp(tier), a_squared);
            const bool eligible = group_i != nullptr && ek_eligible(group_i[i], group_j[j]);
            MomentSums<D> acc;
            pair_moments<D, COMPLEX_K>(pr, k, k_im, eligible ? &ek : nullptr, acc);
            put_pair<D>(acc, [&](int p, int P, double re, double im) { j_view(p, P, i, j) = cd(re, im); });
        }
    }
    return J;
}

template <int D, bool COMPLEX_K>
py::array_t<cd> seg_seg_full_moments_bspline_kernel_impl(const arr_d& seg_l_i, const arr_d& seg_r_i,
                                                         const arr_d& seg_l_j, const arr_d& seg_r_j,
                                                         double a_squared, double k, double k_im,
                                                         const PairOrderLadder& ladder, const char* entry) {
    const SegmentViews s(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    s.check_shapes();
    return full_moments_single<D, COMPLEX_K>(s, a_squared, k, k_im, ladder, nullptr, nullptr, 0.0, entry);
}

template <int D, bool COMPLEX_K>
py::array_t<cd> seg_seg_full_moments_bspline_kernel(const arr_d& seg_l_i, const arr_d& seg_r_i,
                                                    const arr_d& seg_l_j, const arr_d& seg_r_j, double a_squared,
                                                    double k, double k_im, const arr_d& gl_t, const arr_d& gl_w,
                                                    const char* entry) {
    const PairOrderLadder ladder = ladder_from_rule(gl_t, gl_w);
    return seg_seg_full_moments_bspline_kernel_impl<D, COMPLEX_K>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k,
                                                                  k_im, ladder, entry);
}

template <int D>
py::array_t<cd> seg_seg_full_moments_bspline_kernel_ek(const arr_d& seg_l_i, const arr_d& seg_r_i,
                                                       const arr_d& seg_l_j, const arr_d& seg_r_j, double a_squared,
                                                       double k, const arr_d& gl_t, const arr_d& gl_w,
                                                       const arr_i64& group_i, const arr_i64& group_j, double a_ek) {
    const SegmentViews s(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    const auto t = gl_t.unchecked<1>();
    const auto w = gl_w.unchecked<1>();
    const auto gi = group_i.unchecked<1>();
    const auto gj = group_j.unchecked<1>();
    s.check_shapes();
    check_rule_lengths(t, w);
    check_group_lengths(gi, gj, s.N_i(), s.N_j());
    const PairOrderLadder ladder = ladder_from_rule(gl_t, gl_w);
    return full_moments_single<D, false>(s, a_squared, k, 0.0, ladder, group_i.data(), group_j.data(), a_ek,
                                         "seg_seg_full_moments_bspline_ek");
}

// Many real wavenumbers, one rule: a tile's geometry serves the whole sweep;
// the first tile of a pair stores its sums, later tiles add theirs.
template <int D>
py::array_t<cd> full_moments_swept(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j,
                                   const arr_d& seg_r_j, double a_squared, const arr_d& k_array, const arr_d& gl_t,
                                   const arr_d& gl_w, const arr_i64* group_i, const arr_i64* group_j, double a_ek,
                                   const char* entry) {
    const SegmentViews s(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    const auto kv = k_array.unchecked<1>();
    const auto t = gl_t.unchecked<1>();
    const auto w = gl_w.unchecked<1>();
    const long* gi_data = nullptr;
    const long* gj_data = nullptr;
    if (group_i != nullptr) {
        const auto gi = group_i->unchecked<1>();
        const auto gj = group_j->unchecked<1>();
        s.check_shapes();
        check_rule_lengths(t, w);
        check_group_lengths(gi, gj, s.N_i(), s.N_j());
        gi_data = group_i->data();
        gj_data = group_j->data();
    } else {
        s.check_shapes();
        check_rule_lengths(t, w);
    }
    const std::size_t n_qp = static_cast<std::size_t>(t.shape(0));
    const std::size_t N_i = s.N_i(), N_j = s.N_j(), n_k = static_cast<std::size_t>(kv.shape(0));
    check_rule_sizes(N_i, N_j, n_qp, entry);
    auto J = new_moment_array({n_k, D + 1, D + 1, N_i, N_j}, entry);
    auto j_view = J.template mutable_unchecked<5>();
    if (J.size() != 0) {
        py::gil_scoped_release release;
        const EkConst ek(a_ek);
        const double* ks = k_array.data();
        const std::vector<double> len_i = segment_lengths(s.l_i, s.r_i);
        const NodeTable nodes_i = node_table<D>(len_i.data(), s.pl_i, s.pr_i, N_i, gl_t.data(), gl_w.data(), n_qp);
        const std::vector<double> len_j = segment_lengths(s.l_j, s.r_j);
        const NodeTable nodes_j = node_table<D>(len_j.data(), s.pl_j, s.pr_j, N_j, gl_t.data(), gl_w.data(), n_qp);
        const std::ptrdiff_t n_items = static_cast<std::ptrdiff_t>(N_i * N_j);
#pragma omp parallel for schedule(static)
        for (std::ptrdiff_t item = 0; item < n_items; ++item) {
            const std::size_t i = static_cast<std::size_t>(item) / N_j;
            const std::size_t j = static_cast<std::size_t>(item) % N_j;
            if (n_qp == 0) {
                for (std::size_t kk = 0; kk < n_k; ++kk)
                    for (int p = 0; p <= D; ++p)
                        for (int P = 0; P <= D; ++P) j_view(kk, p, P, i, j) = cd(0.0, 0.0);
                continue;
            }
            const PairRule pr = PairRule::bind(nodes_i, nodes_j, i, j, n_qp, a_squared);
            const bool eligible = gi_data != nullptr && ek_eligible(gi_data[i], gj_data[j]);
            pair_moments_swept<D>(pr, ks, n_k, eligible ? &ek : nullptr,
                                  [&](std::size_t kk, const MomentSums<D>& acc, bool first) {
                                      put_pair<D>(acc, [&](int p, int P, double re, double im) {
                                          cd& out = j_view(kk, p, P, i, j);
                                          if (first)
                                              out = cd(re, im);
                                          else
                                              out = cd(out.real() + re, out.imag() + im);
                                      });
                                  });
        }
    }
    return J;
}

// One work item per (i, j) of the window, each writing its own out[., ., ., i, j].
template <bool EK, int ND, class Out>
void reg_moments_loop(const RegMomentsCtx& c, Out& o) {
    const std::ptrdiff_t n_items = static_cast<std::ptrdiff_t>(c.n_row * c.n_col);
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t item = 0; item < n_items; ++item) {
        const std::size_t i = static_cast<std::size_t>(item) / c.n_col;
        const std::size_t j = static_cast<std::size_t>(item) % c.n_col;
        reg_pair_moments<EK, ND>(c, i, j, [&](std::size_t kk, int p, int P, double re, double im) {
            o(kk, p, P, i, j) = cd(re, im);
        });
    }
}

// Same-edge remainder, window form; the square entries pass one table twice.
template <bool EK>
py::array_t<cd> seg_seg_reg_moments_bspline_swept_impl(const arr_d& R, const arr_d& wu_row, const arr_d& wu_col,
                                                       const arr_d& k_array, double a_ek) {
    const auto Rv = R.unchecked<2>();
    const auto wr = wu_row.unchecked<3>();
    const auto wc = wu_col.unchecked<3>();
    const auto kv = k_array.unchecked<1>();
    const std::size_t n_d = static_cast<std::size_t>(wr.shape(0)), n_row = static_cast<std::size_t>(wr.shape(1)),
                      n_qp = static_cast<std::size_t>(wr.shape(2)), n_col = static_cast<std::size_t>(wc.shape(1)),
                      n_k = static_cast<std::size_t>(kv.shape(0));
    if (static_cast<std::size_t>(wc.shape(0)) != n_d || static_cast<std::size_t>(wc.shape(2)) != n_qp)
        throw std::runtime_error("wu_col must agree with wu_row in (n_d, n_qp)");
    // A product that does not fit can never describe R.
    std::size_t rows = 0, cols = 0;
    if (__builtin_mul_overflow(n_row, n_qp, &rows) || __builtin_mul_overflow(n_col, n_qp, &cols) ||
        static_cast<std::size_t>(Rv.shape(0)) != rows || static_cast<std::size_t>(Rv.shape(1)) != cols)
        throw std::runtime_error(
            "R must be (n_row*n_qp, n_col*n_qp) consistent with wu_row (n_d, n_row, n_qp) and wu_col (n_d, n_col, "
            "n_qp)");
    if (n_d > BSPLINE_REG_MAX_N_D) throw std::runtime_error("n_d too large (max_d must be <= 7)");
    if (n_qp > BSPLINE_SAME_EDGE_MAX_N_QP)
        throw std::runtime_error("n_qp > " + std::to_string(BSPLINE_SAME_EDGE_MAX_N_QP) +
                                 " not supported on the same-edge reg kernel (L1-sized stack scratch, not yet "
                                 "tiled); the caller should have taken the numpy path");
    const char* entry = EK ? "seg_seg_reg_moments_bspline_swept_ek" : "seg_seg_reg_moments_bspline_swept";
    auto out = new_moment_array({n_k, n_d, n_d, n_row, n_col}, entry);
    auto o = out.mutable_unchecked<5>();
    if (out.size() != 0) {
        py::gil_scoped_release release;
        const RegMomentsCtx c{R.data(), wu_row.data(), wu_col.data(), k_array.data(), n_d, n_row, n_col,
                              n_qp,     n_k,           EkConst(a_ek)};
        switch (n_d) {
            case 1: reg_moments_loop<EK, 1>(c, o); break;
            case 2: reg_moments_loop<EK, 2>(c, o); break;
            case 3: reg_moments_loop<EK, 3>(c, o); break;
            case 4: reg_moments_loop<EK, 4>(c, o); break;
            case 5: reg_moments_loop<EK, 5>(c, o); break;
            case 6: reg_moments_loop<EK, 6>(c, o); break;
            case 7: reg_moments_loop<EK, 7>(c, o); break;
            default: reg_moments_loop<EK, 8>(c, o); break;
        }
    }
    return out;
}

}  // namespace moments

// Entries. Each keeps its own order of checks.

py::array_t<cd> seg_seg_full_moments_bspline(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j,
                                             const arr_d& seg_r_j, double a_squared, double k, int max_d,
                                             const arr_d& gl_t, const arr_d& gl_w) {
    constexpr const char* entry = "seg_seg_full_moments_bspline";
    return moments::with_degree(max_d, entry, [&](auto d) {
        return moments::seg_seg_full_moments_bspline_kernel<decltype(d)::value, false>(seg_l_i, seg_r_i, seg_l_j,
            seg_r_j, a_squared, k, 0.0, gl_t, gl_w, entry);
    });
}

py::array_t<cd> seg_seg_full_moments_bspline_cplx(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j,
                                                  const arr_d& seg_r_j, double a_squared, cd k, int max_d,
                                                  const arr_d& gl_t, const arr_d& gl_w) {
    constexpr const char* entry = "seg_seg_full_moments_bspline_cplx";
    moments::refuse_growing_k(entry, k);
    return moments::with_degree(max_d, entry, [&](auto d) {
        return moments::seg_seg_full_moments_bspline_kernel<decltype(d)::value, true>(seg_l_i, seg_r_i, seg_l_j,
            seg_r_j, a_squared, k.real(), k.imag(), gl_t, gl_w, entry);
    });
}

py::array_t<cd> seg_seg_full_moments_bspline_tiered(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j,
                                                    const arr_d& seg_r_j, double a_squared, double k, int max_d,
                                                    const arr_d& tier_t, const arr_d& tier_w,
                                                    const arr_i64& tier_n_qp, const arr_d& tier_ratio) {
    constexpr const char* entry = "seg_seg_full_moments_bspline_tiered";
    const moments::PairOrderLadder ladder = moments::ladder_from_arrays(tier_t, tier_w, tier_n_qp, tier_ratio);
    return moments::with_degree(max_d, entry, [&](auto d) {
        return moments::seg_seg_full_moments_bspline_kernel_impl<decltype(d)::value, false>(seg_l_i, seg_r_i,
            seg_l_j, seg_r_j, a_squared, k, 0.0, ladder, entry);
    });
}

py::array_t<cd> seg_seg_full_moments_bspline_cplx_tiered(const arr_d& seg_l_i, const arr_d& seg_r_i,
                                                         const arr_d& seg_l_j, const arr_d& seg_r_j, double a_squared,
                                                         cd k, int max_d, const arr_d& tier_t, const arr_d& tier_w,
                                                         const arr_i64& tier_n_qp, const arr_d& tier_ratio) {
    constexpr const char* entry = "seg_seg_full_moments_bspline_cplx_tiered";
    moments::refuse_growing_k(entry, k);
    const moments::PairOrderLadder ladder = moments::ladder_from_arrays(tier_t, tier_w, tier_n_qp, tier_ratio);
    return moments::with_degree(max_d, entry, [&](auto d) {
        return moments::seg_seg_full_moments_bspline_kernel_impl<decltype(d)::value, true>(seg_l_i, seg_r_i, seg_l_j,
            seg_r_j, a_squared, k.real(), k.imag(), ladder, entry);
    });
}

py::array_t<cd> seg_seg_full_moments_bspline_swept(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j,
                                                   const arr_d& seg_r_j, double a_squared, const arr_d& k_array,
                                                   int max_d, const arr_d& gl_t, const arr_d& gl_w) {
    constexpr const char* entry = "seg_seg_full_moments_bspline_swept";
    return moments::with_degree(max_d, entry, [&](auto d) {
        return moments::full_moments_swept<decltype(d)::value>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
            k_array, gl_t, gl_w, nullptr, nullptr, 0.0, entry);
    });
}

py::array_t<cd> seg_seg_full_moments_bspline_ek(const arr_d& seg_l_i, const arr_d& seg_r_i, const arr_d& seg_l_j,
                                                const arr_d& seg_r_j, double a_squared, double k, int max_d,
                                                const arr_d& gl_t, const arr_d& gl_w, const arr_i64& group_i,
                                                const arr_i64& group_j, double a_ek) {
    return moments::with_degree(max_d, "seg_seg_full_moments_bspline_ek", [&](auto d) {
        return moments::seg_seg_full_moments_bspline_kernel_ek<decltype(d)::value>(seg_l_i, seg_r_i, seg_l_j,
            seg_r_j, a_squared, k, gl_t, gl_w, group_i, group_j, a_ek);
    });
}

py::array_t<cd> seg_seg_full_moments_bspline_swept_ek(const arr_d& seg_l_i, const arr_d& seg_r_i,
                                                      const arr_d& seg_l_j, const arr_d& seg_r_j, double a_squared,
                                                      const arr_d& k_array, int max_d, const arr_d& gl_t,
                                                      const arr_d& gl_w, const arr_i64& group_i,
                                                      const arr_i64& group_j, double a_ek) {
    constexpr const char* entry = "seg_seg_full_moments_bspline_swept_ek";
    return moments::with_degree(max_d, entry, [&](auto d) {
        return moments::full_moments_swept<decltype(d)::value>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
            k_array, gl_t, gl_w, &group_i, &group_j, a_ek, entry);
    });
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept(const arr_d& R, const arr_d& wu_pow, const arr_d& k_array) {
    return moments::seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_pow, wu_pow, k_array, 0.0);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept_ek(const arr_d& R, const arr_d& wu_pow, const arr_d& k_array,
                                                     double a_ek) {
    return moments::seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_pow, wu_pow, k_array, a_ek);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept_window(const arr_d& R, const arr_d& wu_row, const arr_d& wu_col,
                                                         const arr_d& k_array) {
    return moments::seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_row, wu_col, k_array, 0.0);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept_ek_window(const arr_d& R, const arr_d& wu_row,
                                                            const arr_d& wu_col, const arr_d& k_array, double a_ek) {
    return moments::seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_row, wu_col, k_array, a_ek);
}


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
    // -- end rows 1-3

    // rows 4-14: full-kernel and regular moments
    m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept,
          "Streaming swept regular-moment kernel of the B-spline Galerkin method: from the precomputed "
          "pair-distance table R (N*n_qp, N*n_qp) and the weight-folded local-coordinate powers wu_pow "
          "(n_d, N, n_qp) it computes J[k,p,P,i,j] = sum_{q,r} wu_pow[p,i,q] (e^{-jkR} - 1)/(4 pi R) "
          "wu_pow[P,j,r] for every k of k_array and returns (n_k, n_d, n_d, N, N) complex; the compiled "
          "replacement for the NumPy contraction in the host function _seg_seg_reg_moments_from_geometry_swept.",
          py::arg("R"), py::arg("wu_pow"), py::arg("k_array"));
    m.def("seg_seg_reg_moments_bspline_swept_ek", &seg_seg_reg_moments_bspline_swept_ek,
          "Extended-kernel twin of seg_seg_reg_moments_bspline_swept with the same (R, wu_pow, k_array) contract "
          "and the same (n_k, n_d, n_d, N, N) output, the smooth remainder being [(e^{-jkR} - 1) fac + extra]/(4 pi "
          "R), with the coaxial factor fac = 1 + T1 C2 - T2 C1 about the radius a_ek and extra = fac - fac_static; "
          "the compiled twin of _bspline_kernels._ek_reg_kernel, whose static half comes from "
          "seg_seg_static_moments_bspline_uniform_ek; a same-edge block is eligible as a whole, so there are no "
          "group labels.",
          py::arg("R"), py::arg("wu_pow"), py::arg("k_array"), py::arg("a_ek"));
    m.def("seg_seg_reg_moments_bspline_swept_window", &seg_seg_reg_moments_bspline_swept_window,
          "Rectangular twin of seg_seg_reg_moments_bspline_swept for one observer window of a same-edge block: R is "
          "(n_row*n_qp, n_col*n_qp), wu_row (n_d, n_row, n_qp) carries the window's segments and wu_col (n_d, "
          "n_col, n_qp) the whole edge's; the result is (n_k, n_d, n_d, n_row, n_col); the square call runs the "
          "same kernel with one array on both axes.",
          py::arg("R"), py::arg("wu_row"), py::arg("wu_col"), py::arg("k_array"));
    m.def("seg_seg_reg_moments_bspline_swept_ek_window", &seg_seg_reg_moments_bspline_swept_ek_window,
          "Rectangular twin of seg_seg_reg_moments_bspline_swept_ek: the window contract of "
          "seg_seg_reg_moments_bspline_swept_window with the extended-kernel remainder.",
          py::arg("R"), py::arg("wu_row"), py::arg("wu_col"), py::arg("k_array"), py::arg("a_ek"));
    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline,
          "Single-wavenumber full-kernel polynomial moment integrals of the B-spline Galerkin method; returns J of "
          "shape (max_d+1, max_d+1, N_i, N_j) complex; the entry is a template on max_d, chosen at run time.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"));
    m.def("seg_seg_full_moments_bspline_cplx", &seg_seg_full_moments_bspline_cplx,
          "In-medium (complex-wavenumber) twin of seg_seg_full_moments_bspline with the same contract and output, "
          "k = k_re + j k_im with Im k <= 0; the continuation is e^{-jkR} = e^{k_im R} e^{-j k_re R}, one extra "
          "real exponential per quadrature point.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"));
    m.def("seg_seg_full_moments_bspline_tiered", &seg_seg_full_moments_bspline_tiered,
          "Distance-adaptive twin of seg_seg_full_moments_bspline with the same contract and output, the "
          "Gauss-Legendre rule being a ladder: tier 0 (the first tier_n_qp[0] entries of tier_t and tier_w) is the "
          "base order, and tier t >= 1 serves every pair whose centre distance over the longer segment is at least "
          "tier_ratio[t] (thresholds strictly ascending). One tier reproduces the plain entry bit for bit.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"), py::arg("tier_n_qp"),
          py::arg("tier_ratio"));
    m.def("seg_seg_full_moments_bspline_cplx_tiered", &seg_seg_full_moments_bspline_cplx_tiered,
          "Complex-wavenumber twin of seg_seg_full_moments_bspline_tiered: the ladder contract with the complex-k "
          "continuation of seg_seg_full_moments_bspline_cplx, Im k <= 0.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"), py::arg("tier_n_qp"),
          py::arg("tier_ratio"));
    m.def("seg_seg_full_moments_bspline_swept", &seg_seg_full_moments_bspline_swept,
          "Batched (swept-k) off-edge full-kernel polynomial moments: the per-pair geometry (R table, moment "
          "weights) is built once and reused across k_array, only e^{-jkR} varies per wavenumber; returns (n_k, "
          "max_d+1, max_d+1, N_i, N_j) complex.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"));
    m.def("seg_seg_full_moments_bspline_ek", &seg_seg_full_moments_bspline_ek,
          "Extended-kernel twin of seg_seg_full_moments_bspline with the same contract, plus the per-segment "
          "coaxial-and-equal-radius group labels group_i (N_i,) and group_j (N_j,), int64, and the plain "
          "(unsquared) radius a_ek: a pair (i, j) is eligible iff group_i[i] == group_j[j] >= 0, decided once per "
          "segment pair, and on eligible pairs G = e^{-jkR}/(4 pi R) is multiplied by the coaxial factor fac = 1 + "
          "T1 C2 - T2 C1; the compiled twin of the extended-kernel branch of "
          "_bspline_kernels._seg_seg_full_moments_offedge.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"));
    m.def("seg_seg_full_moments_bspline_swept_ek", &seg_seg_full_moments_bspline_swept_ek,
          "Swept twin of seg_seg_full_moments_bspline_ek: the per-pair geometry hoist of "
          "seg_seg_full_moments_bspline_swept plus the eligibility mask and the wavenumber-independent T1/T2 halves "
          "of the coaxial factor hoisted out of the k loop; returns (n_k, max_d+1, max_d+1, N_i, N_j) complex.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), py::arg("group_i"),
          py::arg("group_j"), py::arg("a_ek"));
    // -- end rows 4-14

    // rows 15-18: same-edge static squares and tables
    // -- end rows 15-18

    // rows 19-27: Z-matrix assembly
    // -- end rows 19-27

    // rows 28-31: fused off-edge blocks
    // -- end rows 28-31

    // row 32: singular enrichment blocks
    // -- end row 32
}
