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

// Whether the single values hold as written, in the caller's unit. The closed
// forms take powers of the corner distances, the lengths and the radius up to
// the seventh beside asinh(w/a) (up to 2^11), the correction's prefactor a^2
// with them, and the ratio w/a: all in range, exact to rounding, while the
// lengths, the distance A - alpha and the radius lie below 2^139 (every corner
// distance then below 2^141: 7 x 141 + 11 < 1023) and a non-zero radius at or
// above 2^-140; shorter distances only round into values that are as small.
// Where the series may be taken (SERIES) it forms the midpoint from sums of
// coordinates, takes the midpoint difference and the radius in the unit of
// the mean length, squares them, and raises that unit to p + q + 1 <= 7: the
// longer length at or above 2^-140 too (a ratio of units below 2^281, a unit
// whose seventh power is normal) and alpha below 2^1020 (the others then
// below 2^1021: their sums stay finite). A number that is not finite keeps
// this path and reaches the value as it always did (max passes over a NaN in
// its second place, and the test of the rest takes any other).
template <bool SERIES>
inline bool single_fast_path_holds(double alpha, double beta, double A, double B, double a) {
    const double h = std::max(std::fabs(beta - alpha), std::fabs(B - A));
    const double r = std::fabs(a);
    if (std::max({h, std::fabs(A - alpha), r}) < 0x1p139 && (r >= 0x1p-140 || r == 0.0) &&
        (!SERIES || (std::fabs(alpha) < 0x1p1020 && (h >= 0x1p-140 || h == 0.0))))
        return true;
    return !(std::isfinite(alpha) && std::isfinite(beta) && std::isfinite(A) && std::isfinite(B) && std::isfinite(a));
}

// Beyond that range the single values are computed in the unit of the longer
// length, which holds the shorter one's powers while they are at least 2^-200
// of it.
constexpr int SINGLE_LENGTH_SPREAD = 200;

enum class SingleForm { J, D, FAR };

// One value of a pair outside that range, by the mechanisms of the wide-range
// table (seg_seg_static_moments_bspline_table_wide) on one offset: in the unit
// 2^ue of the mean length (the series' unit) the lengths are about 1 and the
// radius of any size, so distances go through hypot, the closed forms through
// their wide-range evaluation with ln|a|, and the series through the wide
// tile; the value is scaled back once, which rounds into the subnormals and
// overflows to inf only as the value itself does. J and the far entry decide
// near/far as the table does, and so does the correction, on its own radius
// (its closed form far out would take corner distances past the unit's range
// and cancel them: the series is the value there). The correction carries the
// square of a radius that may be far below the lengths (a 2 mm wire 1e200
// long): its powers of the radius are taken as powers of two apart, a = am
// 2^ka in the unit with am in [1, 2), and join the unit's scale.
double single_moment_wide(SingleForm form, int p, int q, double alpha, double beta, double A, double B, double a) {
    // Coordinates past 2^1020 are quartered first (exactly), so that no sum or
    // difference of two of them overflows.
    const int pre = std::max({std::fabs(alpha), std::fabs(beta), std::fabs(A), std::fabs(B)}) >= 0x1p1020 ? 2 : 0;
    const double al = std::ldexp(alpha, -pre), be = std::ldexp(beta, -pre);
    const double Aq = std::ldexp(A, -pre), Bq = std::ldexp(B, -pre);
    const double h1 = be - al, h2 = Bq - Aq;
    if (h1 == 0.0 || h2 == 0.0) return 0.0;  // an integral over a segment of length 0
    const double h_short = std::min(std::fabs(h1), std::fabs(h2)), h_long = std::max(std::fabs(h1), std::fabs(h2));
    if (h_short < std::ldexp(h_long, -SINGLE_LENGTH_SPREAD))
        throw std::invalid_argument("alpha, beta, A, B: segment lengths more than a factor 2^200 apart, with a "
                                    "length, distance or radius outside [2^-140, 2^140]");
    const int ue = bspline::bspline_far_unit_exp(h1, h2);
    const int unit = ue + pre;
    const double hs1 = std::ldexp(h1, -ue), hs2 = std::ldexp(h2, -ue);
    const double xi0 = std::ldexp((al + be) * 0.5 - (Aq + Bq) * 0.5, -ue);
    const double a_s = std::ldexp(a, -unit);
    // Midpoints further apart than the unit's range: the moment, below
    // (mean length)^(p+q+1) 2^-1024, is no double.
    if (!std::isfinite(xi0)) return 0.0;
    const int ka = a != 0.0 ? std::ilogb(a) - unit : 0;
    const double am = a != 0.0 ? std::ldexp(a, -std::ilogb(a)) : 0.0;
    const int pq1 = p + q + 1;
    const bool far =
        form == SingleForm::FAR || bspline::bspline_far_ratio_of(hs1, hs2, xi0, a_s) <= BSPLINE_FAR_RATIO;
    if (!far) {
        // Near: every coordinate lies within a few lengths of the others, and a
        // length is at least the spacing of the doubles at its coordinates, so
        // the coordinates themselves are in range in the unit.
        const double ln_a = std::log(std::fabs(a)) - unit * bspline::LN2;
        const double as_ = std::ldexp(alpha, -unit), bs = std::ldexp(beta, -unit);
        const double As = std::ldexp(A, -unit), Bs = std::ldexp(B, -unit);
        if (form == SingleForm::J)
            return std::ldexp(bspline::bspline_moment_wide(false, p, q, as_, bs, As, Bs, a_s, ln_a), unit * pq1);
        // -(a^2/4) value - (a/4) inv = 2^ka (-(am/4) inv + 2^ka (-(am^2/4) value))
        double inv;
        const double value = bspline::bspline_correction_wide_parts(p, q, as_, bs, As, Bs, a_s, ln_a, &inv);
        const double v = -(am * 0.25) * inv + std::ldexp(-((am * am) * 0.25) * value, ka);
        return std::ldexp(v, unit * pq1 + ka);
    }
    bspline::FarCoeffs fc;
    bspline::bspline_far_coeffs(p, q, hs1, hs2, fc);  // unit_exp 0 but for rounding at the top of [1, 2)
    const int scale = (unit + fc.unit_exp) * pq1;
    const double xi = std::ldexp(xi0, -fc.unit_exp);
    double as = std::ldexp(a_s, -fc.unit_exp);
    // The far entry sums its series also over overlapping segments, where a
    // radius flushed below the smallest normal number would meet xi0 = 0 as
    // 0/0: at that floor its terms already overflow, as they do at the radius.
    if (form == SingleForm::FAR && a != 0.0 && std::fabs(as) < DBL_MIN) as = DBL_MIN;
    bspline::FarTile<1> tile;
    double alpha_D, acc;
    bspline::bspline_far_tile_prepare_wide<1>(&xi, as, tile, &alpha_D);
    if (form != SingleForm::D) {
        bspline::bspline_far_tile_horner<1>(fc.coef, 0, tile, &acc);
        return std::ldexp(tile.r[0] * acc, scale);
    }
    // -(as^2/4) r^3 acc with as = am 2^(ka - e), r = rm 2^er: each power of two
    // apart, so that neither the radius's square nor the cube of r leaves the
    // range before the value does.
    double coefD[BSPLINE_FAR_TERMS + 1];
    bspline::bspline_far_coeffs_D(fc, coefD);
    bspline::bspline_far_tile_horner<1>(coefD, 2, tile, &acc);
    int er = 0;
    const double rm = std::frexp(tile.r[0], &er);
    const double v = bspline::bspline_far_correction_wide(am * rm, acc, rm);
    return std::ldexp(v, scale + 2 * (ka - fc.unit_exp) + 3 * er);
}

// The near/far decision of the whole family: the centred series where the far ratio is at
// most BSPLINE_FAR_RATIO, the closed form elsewhere (a NaN ratio included). An infinite
// radius would send every pair to the series, whose value is then a finite 0.
inline double J_static_dispatch(int p, int q, double alpha, double beta, double A, double B, double a) {
    if (static_cast<unsigned>(p | q) > 3u) bspline::bspline_unreachable_pq(p, q, "J_static");
    accel::check_finite(a, "a");
    if (!single_fast_path_holds<true>(alpha, beta, A, B, a))
        return single_moment_wide(SingleForm::J, p, q, alpha, beta, A, B, a);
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

// Within the range of single_fast_path_holds the closed form, whatever the
// separation; beyond it the wide-range value, which takes the series far out.
double bspline_d_ek_moment_py(int p, int q, double alpha, double beta, double A, double B, double a) {
    if (single_fast_path_holds<false>(alpha, beta, A, B, a)) return D_ek_dispatch(p, q, alpha, beta, A, B, a);
    if (static_cast<unsigned>(p | q) > 3u) bspline::bspline_unreachable_pq(p, q, "D_ek");
    return single_moment_wide(SingleForm::D, p, q, alpha, beta, A, B, a);
}

double bspline_j_static_far_py(int p, int q, double alpha, double beta, double A, double B, double a) {
    if (static_cast<unsigned>(p | q) > 3u)
        throw std::runtime_error("bspline_j_static_far: (p, q) = (" + std::to_string(p) + ", " +
                                 std::to_string(q) + ") not in [0, 3]^2");
    if (!single_fast_path_holds<true>(alpha, beta, A, B, a))
        return single_moment_wide(SingleForm::FAR, p, q, alpha, beta, A, B, a);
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

// Whether the tiled kernel below holds for this edge: it forms plain squares
// of the lengths and radii and rescales by powers of two, exact to rounding
// while all of them stay in the normal range. Its unit 2^ue (ue the exponent of
// h) is inverted and raised to p + q + 1 <= 2 max_d + 1, beside closed-form
// terms of size (4h)^(p+q+1) summed in a few dozen: ue stays in [-500,
// 960 / (2 max_d + 2)]. J's radius enters the series as as^2 beside xi0^2
// (below 2^500 in the unit) and the closed forms as w/a (above 2^-1000 of h);
// with h = 0 its square alone is the series' distance. The correction's
// radius meets the cube of 1/R in the series (below 2^330 in the unit) and
// 1/R at the corner w = 0 of the closed form, where R is the radius itself
// (its square normal: above 2^-500). A non-finite length or correction
// radius keeps this path and reaches the result as it always did.
bool static_fast_path_holds(const StaticEdge& e, bool ek) {
    if (!std::isfinite(e.h) || (ek && !std::isfinite(e.a_ek))) return true;
    auto exponent = [](double x) { return std::ilogb(std::fabs(x)); };
    int ue = 0;
    if (e.h != 0.0) {
        ue = exponent(e.h);
        if (ue < -500 || ue > std::min(500, 960 / (2 * e.max_d + 2))) return false;
    }
    if (e.a != 0.0) {  // a is finite: checked first
        const int d = exponent(e.a) - ue;
        if (d > 500 || d < -1000 || (e.h == 0.0 && d < -500)) return false;
    }
    if (ek && e.a_ek != 0.0) {
        const int d = exponent(e.a_ek) - ue;
        if (d > 330 || d < -1000 || exponent(e.a_ek) < -500) return false;
    }
    return true;
}

// The table of an edge outside that range. Integrals over segments of length
// 0 are 0. Otherwise the same offsets, near/far choice, closed forms and
// series, all in the unit 2^ue of h where every length is about 1: the radii
// may be of any size there, so distances go through hypot, the closed forms
// through their wide-range evaluation and the correction's prefactor through
// the bounded ratio alpha = as/R (bspline_far_tile_prepare_wide). Each entry
// is scaled back once, by 2^(ue (p+q+1)) with ldexp, which rounds into the
// subnormals and overflows to inf only as the value itself does: J + D is
// formed in the unit, so a correction of opposite sign never meets J as
// inf - inf.
template <bool EK>
void seg_seg_static_moments_bspline_table_wide(const StaticEdge& e, double* out) {
    constexpr int W = BSPLINE_FAR_TILE;
    const int NM = e.max_d + 1;
    const int n_pq = NM * NM;
    const std::ptrdiff_t n_delta = static_cast<std::ptrdiff_t>(e.n_delta);
    if (e.h == 0.0) {
        std::fill(out, out + static_cast<std::ptrdiff_t>(n_pq) * n_delta, 0.0);
        return;
    }
    const int ue = std::ilogb(std::fabs(e.h));
    const double hs = std::ldexp(e.h, -ue);
    const double a_s = std::ldexp(e.a, -ue);
    const double a_ek_s = std::ldexp(e.a_ek, -ue);
    const double ln_a_s = std::log(std::fabs(e.a)) - ue * bspline::LN2;
    const double ln_a_ek_s = std::log(std::fabs(e.a_ek)) - ue * bspline::LN2;
    bspline::FarCoeffs fc[16];
    double coefD[EK ? 16 : 1][BSPLINE_FAR_TERMS + 1];
    for (int pq = 0; pq < n_pq; ++pq) {
        bspline::bspline_far_coeffs(pq / NM, pq % NM, hs, hs, fc[pq]);  // unit 1: |hs| is in [1, 2)
        if (EK) bspline::bspline_far_coeffs_D(fc[pq], coefD[pq]);
    }
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(e.N) - 1;
    const std::ptrdiff_t n_tiles = (n_delta + W - 1) / W;
    // About 15 ns per (p, q, offset): the tiled kernel's price and the hypot.
    const std::size_t cost_ns = static_cast<std::size_t>(n_delta) * static_cast<std::size_t>(n_pq) * 15 + 20000;

#pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
    for (std::ptrdiff_t tile = 0; tile < n_tiles; ++tile) {
        const std::ptrdiff_t di0 = tile * W;
        const int m = static_cast<int>(std::min<std::ptrdiff_t>(W, n_delta - di0));
        double A_[W], B_[W], xi_s[W], alpha_J[W], alpha_D[W];
        bool near_J[W], near_D[W];
        for (int b = 0; b < W; ++b) {
            const double delta = static_cast<double>((b < m ? di0 + b : di0) - centre);
            A_[b] = hs * delta;
            B_[b] = (delta + 1.0) * hs;
            xi_s[b] = (hs * 0.5 - (A_[b] + B_[b]) * 0.5);
            near_J[b] = b < m && !(bspline::bspline_far_ratio(0.0, hs, A_[b], B_[b], a_s) <= BSPLINE_FAR_RATIO);
            near_D[b] = EK && b < m && !(bspline::bspline_far_ratio(0.0, hs, A_[b], B_[b], a_ek_s) <= BSPLINE_FAR_RATIO);
        }
        bspline::FarTile<W> tile_J;
        bspline::bspline_far_tile_prepare_wide<W>(xi_s, a_s, tile_J, alpha_J);
        bspline::FarTile<W> tile_D;
        if (EK) bspline::bspline_far_tile_prepare_wide<W>(xi_s, a_ek_s, tile_D, alpha_D);

        for (int pq = 0; pq < n_pq; ++pq) {
            const int p = pq / NM, q = pq % NM;
            const int scale_exp = ue * (p + q + 1);
            double J[W], acc[W];
            bspline::bspline_far_tile_horner<W>(fc[pq].coef, 0, tile_J, acc);
            for (int b = 0; b < m; ++b)
                J[b] = near_J[b] ? bspline::bspline_moment_wide(false, p, q, 0.0, hs, A_[b], B_[b], a_s, ln_a_s)
                                 : tile_J.r[b] * acc[b];
            double* o = out + static_cast<std::ptrdiff_t>(pq) * n_delta + di0;
            if (EK) {
                bspline::bspline_far_tile_horner<W>(coefD[pq], 2, tile_D, acc);
                for (int b = 0; b < m; ++b) {
                    const double D =
                        near_D[b] ? bspline::bspline_moment_wide(true, p, q, 0.0, hs, A_[b], B_[b], a_ek_s, ln_a_ek_s)
                                  : bspline::bspline_far_correction_wide(alpha_D[b], acc[b], tile_D.r[b]);
                    o[b] = std::ldexp((D + J[b]) * INV_4PI, scale_exp);
                }
            } else {
                for (int b = 0; b < m; ++b) o[b] = std::ldexp(J[b] * INV_4PI, scale_exp);
            }
        }
    }
}

// T[p, q, di] = (J_pq + D_pq) / (4 pi) (D only with EK) at delta = di - (N - 1), written to
// out in (p, q, di) order. Offsets run in tiles of BSPLINE_FAR_TILE lanes: the series'
// recurrence depends only on the offset, so a tile computes it once for all (p, q); the
// few near offsets (|delta| <= 1) are then overwritten by the closed forms. Every value
// is a function of its offset alone, whatever tile or thread computes it.
template <bool EK>
void seg_seg_static_moments_bspline_table_kernel(const StaticEdge& e, double* out) {
    if (!static_fast_path_holds(e, EK)) {
        seg_seg_static_moments_bspline_table_wide<EK>(e, out);
        return;
    }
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
    // About 11 ns per (p, q, offset) on the series, a few closed forms more.
    const std::size_t cost_ns = static_cast<std::size_t>(n_delta) * static_cast<std::size_t>(n_pq) * 11 + 20000;

#pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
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
    // The radius steers the near/far decision of every offset (see J_static_dispatch).
    accel::check_finite(a, "a");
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
        accel::LockReleased release;
        seg_seg_static_moments_bspline_table_kernel<EK>(e, v);
    }
    return out;
}

// V[p, q, i, j] = T[p, q, N - 1 + j - i]: each row an exact copy of a slice of the table.
// One gathered row (p, q, i) is a work item of the cancellation protocol, the rows
// shared among the threads in order; the table is built in full first and does not poll.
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
        accel::LockReleased release;
        const std::size_t n_pq = static_cast<std::size_t>(NM * NM);
        std::vector<double> table(n_pq * e.n_delta);
        seg_seg_static_moments_bspline_table_kernel<EK>(e, table.data());
        accel::WorkLoop loop(cancel_flag);
        const std::ptrdiff_t n_rows = static_cast<std::ptrdiff_t>(n_pq * N);
        // A fresh array's pages are first written here: about 1 ns per entry.
        const std::size_t cost_ns = n_pq * N * N + 10 * n_pq * N;
#pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
        for (std::ptrdiff_t row = 0; row < n_rows; ++row) {
            const std::size_t pq = static_cast<std::size_t>(row) / N, i = static_cast<std::size_t>(row) % N;
            const double* src = table.data() + pq * e.n_delta + (N - 1 - i);
            loop.item([&] { std::memcpy(v + static_cast<std::size_t>(row) * N, src, N * sizeof(double)); });
        }
        loop.finish();
    }
    return out;
}

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::size_t N, int max_d,
                                                           accel::CancelWord cancel_flag) {
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0, cancel_flag,
                                                              "seg_seg_static_moments_bspline_uniform");
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::size_t N, int max_d,
                                                              double a_ek, accel::CancelWord cancel_flag) {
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

#include "_bspline_far_pairs_inline.hpp"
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

// Segment centres for the tier pick, from the same origin as the points.
inline std::vector<double> segment_centres(const py::detail::unchecked_reference<double, 2>& l,
                                           const py::detail::unchecked_reference<double, 2>& r,
                                           const geom::ModelOrigin& origin) {
    const std::size_t n = static_cast<std::size_t>(l.shape(0));
    std::vector<double> c(3 * n);
    for (std::size_t s = 0; s < n; ++s)
        for (int d = 0; d < 3; ++d) c[3 * s + d] = origin.mid(l(s, d), r(s, d), d);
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

// The origin of the moment entries: both segment sets are one model.
inline geom::ModelOrigin model_origin(const SegmentViews& s) {
    return geom::model_origin({{s.pl_i, s.N_i()}, {s.pr_i, s.N_i()}, {s.pl_j, s.N_j()}, {s.pr_j, s.N_j()}});
}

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

// The moment entries' degree refusal carries this hint after the common text.
constexpr const char* MAX_D_HINT = " (add an explicit template instantiation in _accelerators)";

template <class F>
py::array_t<cd> with_degree(int max_d, const char* entry, F&& f) {
    return accel::with_degree(max_d, entry, std::forward<F>(f), MAX_D_HINT);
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

// Serial cost of n_pairs segment pairs on an n_qp rule at n_k wavenumbers: a
// sub-pair's sine, cosine, root and divide (about 3 ns) and its D-dependent
// multiply-adds; the per-pair set-up beside them.
template <int D>
inline std::size_t pair_cost_ns(std::size_t n_pairs, std::size_t n_qp, std::size_t n_k) {
    return n_pairs * (n_qp * n_qp * n_k * (3 + D) + 30);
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

// Sources per work item of the single-wavenumber loop (one observer segment
// against a run of sources, taken four pairs at a time): runs of 256, long
// enough that the two-stage pipeline over the fours rarely starts afresh,
// halved down to 4 while that leaves fewer than eight items per thread. No
// value depends on the split.
inline std::size_t sources_per_item(std::size_t N_i, std::size_t N_j) {
    const std::size_t want = 8 * static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    std::size_t run = 256;
    while (run > 4 && N_i * ((N_j + run - 1) / run) < want) run /= 2;
    return run;
}

// The source centres and lengths as columns (x, y, z, L), padded by three
// copies of the last segment, for the tier pick of four pairs at once.
inline std::vector<double> centre_columns(const std::vector<double>& c, const std::vector<double>& len) {
    const std::size_t n = len.size(), stride = n + 3;
    std::vector<double> cols(4 * stride);
    for (std::size_t s = 0; s < stride; ++s) {
        const std::size_t src = std::min(s, n - 1);
        for (std::size_t d = 0; d < 3; ++d) cols[d * stride + s] = c[3 * src + d];
        cols[3 * stride + s] = len[src];
    }
    return cols;
}

// Tiers of the pairs (i, j) ... (i, j + 3): the centre distance
// sqrt(fma(dz, dz, fma(dx, dx, dy dy))) over the longer length (Li on a tie or
// NaN), the operations of the scalar ratio in each lane.
inline __m256i pair_tiers4(const PairOrderLadder& ladder, const double* ci, double Li,
                           const std::vector<double>& cols, std::size_t j) {
    const std::size_t stride = cols.size() / 4;
    const double* c = cols.data() + j;
    const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(ci[0]), _mm256_loadu_pd(c));
    const __m256d dy = _mm256_sub_pd(_mm256_set1_pd(ci[1]), _mm256_loadu_pd(c + stride));
    const __m256d dz = _mm256_sub_pd(_mm256_set1_pd(ci[2]), _mm256_loadu_pd(c + 2 * stride));
    const __m256d dist = _mm256_sqrt_pd(_mm256_fmadd_pd(dz, dz, _mm256_fmadd_pd(dx, dx, _mm256_mul_pd(dy, dy))));
    // max(Lj, Li) is Lj > Li ? Lj : Li, the second operand on NaN: Li < Lj ? Lj : Li.
    const __m256d longer = _mm256_max_pd(_mm256_loadu_pd(c + 3 * stride), _mm256_set1_pd(Li));
    return ladder.pick4(_mm256_div_pd(dist, longer));
}

// Serial cost of one pair on the far-tier tile (measured on one thread: 17,
// 21 and 26 ns at D = 1, 2 and 3), half the general tile's price on its rule.
template <int D>
constexpr std::size_t FAR_PAIR_NS = 12 + 5 * D;

// Serial cost of a call on a ladder: each pair priced on its own tier's rule
// (far_tier, the far tile's tier, -1 without it). The tiers are looked up
// only where the dearest rule for every pair would wake the team and the
// cheapest would not, by the loop's own pick (pair_tiers4): a look-up is a
// few ns, against hundreds for a pair of the finest rule, and a call of
// mostly far pairs priced on the finest rule would wake the team for a
// fraction of the work that pays for it.
template <int D>
std::size_t ladder_cost_ns(const PairOrderLadder& ladder, std::int64_t far_tier, std::size_t N_i, std::size_t N_j,
                           const std::vector<double>& len_i, const std::vector<double>& c_i,
                           const std::vector<double>& cols_j) {
    const std::size_t n_tiers = ladder.n_tiers();
    auto price = [&](std::size_t tier) {
        return static_cast<std::int64_t>(tier) == far_tier ? FAR_PAIR_NS<D> : pair_cost_ns<D>(1, ladder.n_qp(tier), 1);
    };
    std::size_t lo = price(0), hi = lo;
    for (std::size_t tier = 1; tier < n_tiers; ++tier) lo = std::min(lo, price(tier)), hi = std::max(hi, price(tier));
    const std::size_t n_pairs = N_i * N_j;
    if (n_tiers < 2 || !accel::use_threads(n_pairs * hi) || accel::use_threads(n_pairs * lo)) return n_pairs * hi;
    std::size_t cost = 0;
    alignas(32) std::int64_t tiers[4];
    for (std::size_t i = 0; i < N_i; ++i)
        for (std::size_t j = 0; j < N_j; j += 4) {
            const __m256i t = pair_tiers4(ladder, &c_i[3 * i], len_i[i], cols_j, j);
            _mm256_store_si256(reinterpret_cast<__m256i*>(tiers), t);
            for (std::size_t l = 0; l < std::min<std::size_t>(4, N_j - j); ++l)
                cost += price(static_cast<std::size_t>(tiers[l]));
        }
    return cost;
}

// Single wavenumber on a ladder: every tier's points once per call, then one
// work item per observer segment and run of sources, taken four pairs at a
// time. At real k without the extended kernel, the pairs of the first
// two-node tier among four go through the far-tier tile together
// (far_moments, the same bits as the general tile); the tiers and the
// geometry of the next four are formed before this four's sines and cosines,
// so that their roots and quotients run in the shadow. Every other pair takes
// the general tile, an eligible pair of the extended kernel (groups non-null)
// with the factor.
template <int D, bool COMPLEX_K>
py::array_t<cd> full_moments_single(const SegmentViews& s, double a_squared, double k, double k_im,
                                    const PairOrderLadder& ladder, const long* group_i, const long* group_j,
                                    double a_ek, const char* entry) {
    const std::size_t N_i = s.N_i(), N_j = s.N_j(), n_tiers = ladder.n_tiers();
    for (std::size_t tier = 0; tier < n_tiers; ++tier) check_rule_sizes(N_i, N_j, ladder.n_qp(tier), entry);
    auto J = new_moment_array({D + 1, D + 1, N_i, N_j}, entry);
    auto j_view = J.template mutable_unchecked<4>();
    if (J.size() != 0) {
        cd* const Jd = J.mutable_data();
        accel::LockReleased release;
        const EkConst ek(a_ek);
        const std::vector<double> len_i = segment_lengths(s.l_i, s.r_i);
        const std::vector<double> len_j = segment_lengths(s.l_j, s.r_j);
        const geom::ModelOrigin origin = model_origin(s);
        std::vector<NodeTable> nodes_i, nodes_j;
        for (std::size_t tier = 0; tier < n_tiers; ++tier) {
            const std::size_t n = ladder.n_qp(tier);
            const double *t = ladder.t_at(tier), *w = ladder.w_at(tier);
            nodes_i.push_back(node_table<D>(len_i.data(), s.pl_i, s.pr_i, origin, N_i, t, w, n));
            nodes_j.push_back(node_table<D>(len_j.data(), s.pl_j, s.pr_j, origin, N_j, t, w, n));
        }
        std::vector<double> c_i, cols_j;
        if (n_tiers > 1) {
            c_i = segment_centres(s.l_i, s.r_i, origin);
            cols_j = centre_columns(segment_centres(s.l_j, s.r_j, origin), len_j);
        }
        std::int64_t far_tier = -1;
        if (!COMPLEX_K && group_i == nullptr)
            for (std::size_t tier = 0; tier < n_tiers && far_tier < 0; ++tier)
                if (ladder.n_qp(tier) == FAR_N_QP) far_tier = static_cast<std::int64_t>(tier);
        FarColumns far_j;
        if (far_tier >= 0) far_j = far_columns(nodes_j[far_tier], N_j);
        const std::size_t run = sources_per_item(N_i, N_j), chunks = (N_j + run - 1) / run, plane = N_i * N_j;
        const std::size_t n_items = N_i * chunks;
        const std::size_t cost_ns = ladder_cost_ns<D>(ladder, far_tier, N_i, N_j, len_i, c_i, cols_j);
        // Items in turn: the rows that meet their near pairs cost several
        // times the others.
        accel::for_each_item(n_items, static_cast<double>(cost_ns), [&](std::size_t item) {
            const std::size_t i = item / chunks, c = item % chunks;
            // Groups of four pairs end where the row's moments in J start a
            // cache line, so that a full group fills one whole line of each
            // plane: with NumPy's usual 16-byte offset, four pairs from a
            // multiple of four would straddle two lines of every plane, and
            // when a plane is a multiple of 4 KiB (a 256 x 256 window) the
            // lines left half-written fall in one cache set, more of them
            // than it holds. The items of a row are cut at such starts too.
            const std::size_t lead = (4 - reinterpret_cast<std::uintptr_t>(Jd + i * N_j) / sizeof(cd) % 4) % 4;
            const std::size_t j0 = c == 0 ? 0 : std::min(N_j, c * run + lead);
            const std::size_t j1 = c + 1 == chunks ? N_j : std::min(N_j, (c + 1) * run + lead);
            FarObserver o{};
            if (far_tier >= 0) {
                const NodeTable& ni = nodes_i[far_tier];
                o = FarObserver{&ni.pos[3 * FAR_N_QP * i], &ni.w[FAR_N_QP * i], &ni.upow[4 * FAR_N_QP * i]};
            }
            // Two slots of one group each, alternately: the next group is formed before this one is summed.
            FarBatch<D> batch[2];
            alignas(32) std::int64_t tiers[2][4];
            unsigned far[2], rest[2];  // lanes of the far-tier tile, lanes of the general tile
            std::size_t next_j[2];
            auto prepare = [&](std::size_t j, int slot) {
                next_j[slot] = std::min(j1, j + 4 - (j + 4 - lead) % 4);
                const unsigned valid = (1u << (next_j[slot] - j)) - 1;
                if (n_tiers > 1) {
                    const __m256i t = pair_tiers4(ladder, &c_i[3 * i], len_i[i], cols_j, j);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(tiers[slot]), t);
                    far[slot] = valid & static_cast<unsigned>(_mm256_movemask_pd(
                                            _mm256_castsi256_pd(_mm256_cmpeq_epi64(t, _mm256_set1_epi64x(far_tier)))));
                } else {
                    std::fill(tiers[slot], tiers[slot] + 4, 0);
                    far[slot] = far_tier == 0 ? valid : 0u;
                }
                rest[slot] = valid & ~far[slot];
                if (far[slot] != 0) far_geometry<D>(o, far_j, j, a_squared, k, batch[slot]);
            };
            if (j0 < j1) prepare(j0, 0);
            for (std::size_t j = j0, slot = 0; j < j1; j = next_j[slot], slot ^= 1) {
                if (next_j[slot] < j1) prepare(next_j[slot], static_cast<int>(slot ^ 1));
                if (far[slot] != 0) far_moments<D>(batch[slot], far[slot], Jd + i * N_j + j, plane);
                for (unsigned left = rest[slot]; left != 0; left &= left - 1) {
                    const std::size_t jj = j + static_cast<std::size_t>(__builtin_ctz(left));
                    const std::size_t tier = static_cast<std::size_t>(tiers[slot][jj - j]);
                    const PairRule pr = PairRule::bind(nodes_i[tier], nodes_j[tier], i, jj, ladder.n_qp(tier), a_squared);
                    const bool eligible = group_i != nullptr && ek_eligible(group_i[i], group_j[jj]);
                    MomentSums<D> acc;
                    pair_moments<D, COMPLEX_K>(pr, k, k_im, eligible ? &ek : nullptr, acc);
                    put_pair<D>(acc, [&](int p, int P, double re, double im) { j_view(p, P, i, jj) = cd(re, im); });
                }
            }
        });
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
    // The thresholds above tier 0 pick each pair's rule: a NaN one is never
    // reached and an infinite one by no finite ratio, either a quiet change of
    // rule. Tier 0's is never compared (a plain rule has only that one).
    if (ladder.n_tiers() > 1)
        accel::check_all_finite(ladder.ratio.data() + 1, ladder.n_tiers() - 1, "tier_ratio");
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
        accel::LockReleased release;
        const EkConst ek(a_ek);
        const double* ks = k_array.data();
        const geom::ModelOrigin origin = model_origin(s);
        const std::vector<double> len_i = segment_lengths(s.l_i, s.r_i);
        const NodeTable nodes_i =
            node_table<D>(len_i.data(), s.pl_i, s.pr_i, origin, N_i, gl_t.data(), gl_w.data(), n_qp);
        const std::vector<double> len_j = segment_lengths(s.l_j, s.r_j);
        const NodeTable nodes_j =
            node_table<D>(len_j.data(), s.pl_j, s.pr_j, origin, N_j, gl_t.data(), gl_w.data(), n_qp);
        const std::ptrdiff_t n_items = static_cast<std::ptrdiff_t>(N_i * N_j);
        const std::size_t cost_ns = pair_cost_ns<D>(N_i * N_j, n_qp, n_k);
#pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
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
    // About 5 ns per sub-pair and wavenumber (n_d = 4), a little less below.
    const std::size_t cost_ns = c.n_row * c.n_col * (c.n_qp * c.n_qp * c.n_k * (3 + ND / 2) + 20);
#pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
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
        accel::LockReleased release;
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
//
// The impedance matrix from stored moment tensors (one-shot, weighted,
// complex permittivity, swept, window by window into a caller's Z) and the
// junction enrichment blocks. Every form goes through the one Galerkin combine
// of _bspline_galerkin_inline.hpp; the wing-pair loop around it is
// bspline::combine_row_group, four entries of a row at a time.

#include "_bspline_assemble_inline.hpp"
#include "_bspline_enrich_inline.hpp"

#include <algorithm>
#include <tuple>

namespace assembly {

using bspline::MixConst;
using bspline::MomentPlanes;
using bspline::SegWindow;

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

// Serial cost of one Z entry: (D+1)^2 wing pairs, each a contraction of
// (D+1)^2 complex moments, four entries to a vector, about 0.45 ns a term,
// and the entry's update (measured on one thread: 10, 42 and 116 ns at
// D = 1, 2 and 3).
template <int D>
constexpr std::size_t CELL_NS = std::size_t{9} * (D + 1) * (D + 1) * (D + 1) * (D + 1) / 20 + 3;

// Rows of a tile: each row segment's moments are gathered for a column group
// once and read from L1 by the D+1 rows that share it, so a tile holds as
// many rows as keep its gathered moments and its share of the moment planes
// in L1 (measured: 4 at D = 2 and 3, 8 at D = 1).
template <int D>
constexpr std::size_t TILE_ROWS = D == 1 ? 8 : 4;

// Columns of a tile: a tile's row band reads the moments of its row segments
// for these columns once, which stay in L2 while its column groups run (at
// D = 3, 16 planes x 7 rows x 128 columns of 16 bytes: 229 KiB); a long strip
// of J across thousands of columns would not.
constexpr std::size_t TILE_COLS = 128;

// Every entry of an n_rows x n_cols grid, in tiles (accel::for_each_item):
// bands of tile_rows rows, each cut into spans of equal width of at most
// TILE_COLS columns (narrower, down to about 16, when that leaves fewer than
// eight tiles per thread); a tile's columns in groups of up to four, each
// group taken with every row of the band (f(r0, r1, c0, c1), c1 - c0 <= 4,
// groups starting at multiples of four). A grid worth less than the
// threshold runs on the calling thread. Each entry is computed alone, so no
// value depends on the tiles or on who takes them.
template <class F>
void for_each_tile(std::size_t n_rows, std::size_t n_cols, std::size_t tile_rows, std::size_t cell_ns, const F& f) {
    if (n_rows == 0 || n_cols == 0) return;
    const double cost = static_cast<double>(n_rows) * static_cast<double>(n_cols) * static_cast<double>(cell_ns);
    const std::size_t bands = (n_rows + tile_rows - 1) / tile_rows;
    const std::size_t want = 8 * static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    std::size_t spans = (n_cols + TILE_COLS - 1) / TILE_COLS;
    while (bands * spans < want && (n_cols + 2 * spans - 1) / (2 * spans) >= 16) spans *= 2;
    // Spans of equal width, in whole groups of four.
    const std::size_t span = ((n_cols + spans - 1) / spans + 3) / 4 * 4;
    spans = (n_cols + span - 1) / span;
    accel::for_each_item(bands * spans, cost, [&](std::size_t item) {
        const std::size_t band = item / spans, s = item % spans;
        const std::size_t r0 = band * tile_rows, r1 = std::min(n_rows, r0 + tile_rows);
        const std::size_t c1 = std::min(n_cols, (s + 1) * span);
        for (std::size_t c = s * span; c < c1; c += 4) f(r0, r1, c, std::min(c + 4, c1));
    });
}

// The polls of a group's entries in lane order, each before its work: the
// number of leading entries to compute (a stop seen by one holds for the
// rest). Without a cancellation word nothing is polled; the combine throws
// nothing, so no failure can stop the loop either.
inline int live_lanes(accel::WorkLoop& loop, bool polls, int n) {
    if (!polls) return n;
    int live = 0;
    while (live < n && !loop.poll()) ++live;
    return live;
}

// Every entry of a new Z, one cancellation work item each.
template <int D, bool COMPLEX_EPS, class Weights>
void fill_square(std::size_t nb, const double* polys, const long* supp, const MomentPlanes& J,
                 const Weights& w, const MixConst& mc, cd* Z, accel::WorkLoop& loop, bool polls) {
    constexpr std::size_t NM = D + 1;
    const SegWindow all;
    for_each_tile(nb, nb, TILE_ROWS<D>, CELL_NS<D>, [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
        const int n = static_cast<int>(c1 - c0);
        bspline::ColumnGroup<D> g;
        g.template gather<false>(polys, supp, [c0](int l) { return c0 + static_cast<std::size_t>(l); }, n, all,
                                 nullptr);
        bspline::RowMoments<D> jm;
        jm.reset();
        for (std::size_t m = r0; m < r1; ++m) {
            const int live = live_lanes(loop, polls, n);
            if (live == 0) continue;
            const bspline::Sums4 z =
                bspline::combine_row_group<D, false>(polys + m * NM * NM, supp + m * NM, g, jm, J, all, w);
            bspline::v4d Zre, Zim;
            bspline::mix_entries<COMPLEX_EPS>(mc, z, Zre, Zim);
            double* out = reinterpret_cast<double*>(Z + m * nb + c0);
            if (live == 4) {
                bspline::entries_of(Zre, Zim, out);
            } else {
                double e[8];
                bspline::entries_of(Zre, Zim, e);
                std::copy(e, e + 2 * live, out);
            }
        }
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
        accel::LockReleased release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        fill_square<D, COMPLEX_EPS>(nb, polys.data(), support_seg.data(), Jv, w, mc, Zp, loop, cancel_flag != 0);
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
    const bspline::PairWeights<false> w{wA_all.data(), wPhi_all.data(), usize(wA_all.shape(1))};
    accel::WorkLoop loop(cancel_flag);
    {
        accel::LockReleased release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        fill_square<D, COMPLEX_EPS>(nb, polys.data(), support_seg.data(), Jv, w, mc, Zp, loop, cancel_flag != 0);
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

// Wing segments outside the window are skipped, so only a negative one is
// refused: the tangent table may cover just the rows up to the window's end.
inline void check_window_indices(const arr_i64& support_seg, const arr_i64& m_idx, const arr_i64& n_idx) {
    const long* s = support_seg.data();
    for (py::ssize_t k = 0; k < support_seg.size(); ++k)
        if (s[k] < 0) throw py::index_error("support_seg holds a negative segment index");
    const long nb = static_cast<long>(support_seg.shape(0));
    accel::check_unique_indices(m_idx.data(), usize(m_idx.size()), nb, "m_idx");
    accel::check_unique_indices(n_idx.data(), usize(n_idx.size()), nb, "n_idx");
}

// One parallel loop over the n_m n_n listed entries, one read-modify-write each.
template <int D, bool COMPLEX_EPS, bool SCALED, class Weights>
void accumulate_window(const arr_i64& support_seg, const arr_d& polys, const arr_i64& m_idx, const arr_i64& n_idx,
                       const MomentPlanes& J, const SegWindow& win, const Weights& w, const MixConst& mc, cd scale,
                       py::detail::unchecked_mutable_reference<cd, 2>& Zv, accel::WorkLoop& loop, bool polls,
                       const double* col_tangents) {
    constexpr std::size_t NM = D + 1;
    const bool unit_columns = Zv.shape(0) > 0 && Zv.shape(1) > 1 && &Zv(0, 1) == &Zv(0, 0) + 1;
    const double* polys_p = polys.data();
    const long* supp = support_seg.data();
    const long* mi_p = m_idx.data();
    const long* ni_p = n_idx.data();
    for_each_tile(usize(m_idx.shape(0)), usize(n_idx.shape(0)), TILE_ROWS<D>, CELL_NS<D>,
                  [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
        const int n_lanes = static_cast<int>(c1 - c0);
        bspline::ColumnGroup<D> g;
        g.template gather<true>(polys_p, supp,
                                [&](int l) { return static_cast<std::size_t>(ni_p[c0 + static_cast<std::size_t>(l)]); },
                                n_lanes, win, col_tangents);
        bspline::RowMoments<D> jm;
        jm.reset();
        // Four consecutive entries of a row of Z side by side take one vector
        // addition per two of them (measured: a gain at D = 1 only, where
        // the update is a good part of an entry's work).
        const long n0 = ni_p[c0];
        bool side_by_side = D == 1 && n_lanes == 4 && unit_columns;
        for (int l = 1; l < n_lanes; ++l) side_by_side = side_by_side && ni_p[c0 + static_cast<std::size_t>(l)] == n0 + l;
        for (std::size_t mi = r0; mi < r1; ++mi) {
            const int live = live_lanes(loop, polls, n_lanes);
            if (live == 0) continue;
            const std::size_t m = static_cast<std::size_t>(mi_p[mi]);
            const bspline::Sums4 z =
                bspline::combine_row_group<D, true>(polys_p + m * NM * NM, supp + m * NM, g, jm, J, win, w);
            bspline::v4d Zre, Zim;
            bspline::mix_entries<COMPLEX_EPS>(mc, z, Zre, Zim);
            if constexpr (SCALED)  // scale Zc, scale first, under Annex G
                bspline::cmul4_annex_g(bspline::splat(scale.real()), bspline::splat(scale.imag()), Zre, Zim, Zre,
                                       Zim);
            if (side_by_side && live == 4) {
                double* out = reinterpret_cast<double*>(&Zv(static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n0)));
                bspline::add_entries(Zre, Zim, out);
                continue;
            }
            double e[8];
            bspline::entries_of(Zre, Zim, e);
            for (int l = 0; l < live; ++l) {
                const long n = ni_p[c0 + static_cast<std::size_t>(l)];
                cd& out = Zv(static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n));
                out = cd(out.real() + e[2 * l], out.imag() + e[2 * l + 1]);
            }
        }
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
    check_window_indices(support_seg, m_idx, n_idx);
    accel::check_no_self_overlap(Z, "Z");
    accel::check_no_shared_memory(Z, "Z", {{J_chunk, "J_chunk"}, {support_seg, "support_seg"}, {polys, "polys"},
                                           {tangents, "tangents"}, {m_idx, "m_idx"}, {n_idx, "n_idx"}});
    accel::check_cancel_flag(cancel_flag);

    const MomentPlanes Jv{J_chunk.data(), usize(j1 - j0), usize(i1 - i0) * usize(j1 - j0)};
    const bspline::TdRows w{tangents.data(), tangents.data()};
    const SegWindow win = window_of(i0, i1, j0, j1);
    accel::WorkLoop loop(cancel_flag);
    {
        accel::LockReleased release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        accumulate_window<D, COMPLEX_EPS, false>(support_seg, polys, m_idx, n_idx, Jv, win, w, mc, cd(1.0, 0.0),
                                                 Zv, loop, cancel_flag != 0, tangents.data());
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
    accel::check_no_self_overlap(Z, "Z");
    accel::check_no_shared_memory(Z, "Z", {{J_chunk, "J_chunk"}, {support_seg, "support_seg"}, {polys, "polys"},
                                           {wA_win, "wA_win"}, {wPhi_win, "wPhi_win"}, {m_idx, "m_idx"},
                                           {n_idx, "n_idx"}});
    accel::check_cancel_flag(cancel_flag);

    const MomentPlanes Jv{J_chunk.data(), usize(j1 - j0), usize(i1 - i0) * usize(j1 - j0)};
    const bspline::PairWeights<true> w{wA_win.data(), wPhi_win.data(), usize(j1 - j0)};
    const SegWindow win = window_of(i0, i1, j0, j1);
    accel::WorkLoop loop(cancel_flag);
    {
        accel::LockReleased release;
        const MixConst mc = mix_const(omega, eps, mu, c_re, c_im);
        accumulate_window<D, COMPLEX_EPS, true>(support_seg, polys, m_idx, n_idx, Jv, win, w, mc, scale, Zv, loop,
                                                cancel_flag != 0, nullptr);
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
        accel::LockReleased release;
        const std::size_t nn = nb * nb;
        const SegWindow all;
        // Wavenumber by wavenumber, one region each: the team reads one slice
        // of J at a time.
        for (std::size_t k = 0; k < n_k; ++k) {
            const MixConst mc = mix_const(om[k], eps, mu, 0.0, 0.0);
            const MomentPlanes Jk{Jp + k * slice, cols, rows * cols};
            for_each_tile(nb, nb, TILE_ROWS<D>, CELL_NS<D>,
                          [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                const int n = static_cast<int>(c1 - c0);
                bspline::ColumnGroup<D> g;
                g.template gather<false>(polys_p, supp, [c0](int l) { return c0 + static_cast<std::size_t>(l); }, n,
                                         all, tangents_col.data());
                bspline::RowMoments<D> jm;
                jm.reset();
                for (std::size_t m = r0; m < r1; ++m) {
                    const bspline::Sums4 z = bspline::combine_row_group<D, false>(
                        polys_p + m * NM * NM, supp + m * NM, g, jm, Jk, all, w);
                    bspline::v4d Zre, Zim;
                    bspline::mix_entries<false>(mc, z, Zre, Zim);
                    double e[8];
                    bspline::entries_of(Zre, Zim, e);
                    std::copy(e, e + 2 * n, reinterpret_cast<double*>(Zp + k * nn + m * nb + c0));
                }
            });
        }
    }
    return Z;
}

}  // namespace assembly

// ---------------------------------------------------------------------------
// Entries.

arr_cd assemble_Z_bspline(arr_cd J, arr_i64 support_seg, arr_d polys, arr_d td_all, double omega, double eps_,
                          double mu_, int max_d, accel::CancelWord cancel_flag) {
    return accel::with_degree(max_d, "assemble_Z_bspline", [&](auto d) {
        return assembly::assemble_Z_bspline_kernel<decltype(d)::value, false>(J, support_seg, polys, td_all, omega,
                                                                            eps_, mu_, 0.0, 0.0, cancel_flag);
    });
}

arr_cd assemble_Z_bspline_cplx_eps(arr_cd J, arr_i64 support_seg, arr_d polys, arr_d td_all, double omega, cd eps_,
                                   double mu_, int max_d, accel::CancelWord cancel_flag) {
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;  // the real 1/(omega eps) is not used
    return accel::with_degree(max_d, "assemble_Z_bspline_cplx_eps", [&](auto d) {
        return assembly::assemble_Z_bspline_kernel<decltype(d)::value, true>(J, support_seg, polys, td_all, omega, e,
                                                                           mu_, c.real(), c.imag(), cancel_flag);
    });
}

arr_cd assemble_Z_bspline_weighted(arr_cd J, arr_i64 support_seg, arr_d polys, arr_cd wA_all, arr_cd wPhi_all,
                                   double omega, double eps_, double mu_, int max_d, accel::CancelWord cancel_flag) {
    return accel::with_degree(max_d, "assemble_Z_bspline_weighted", [&](auto d) {
        return assembly::assemble_Z_bspline_weighted_kernel<decltype(d)::value, false>(
            J, support_seg, polys, wA_all, wPhi_all, omega, eps_, mu_, 0.0, 0.0, cancel_flag);
    });
}

arr_cd assemble_Z_bspline_weighted_cplx_eps(arr_cd J, arr_i64 support_seg, arr_d polys, arr_cd wA_all,
                                            arr_cd wPhi_all, double omega, cd eps_, double mu_, int max_d,
                                            accel::CancelWord cancel_flag) {
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;
    return accel::with_degree(max_d, "assemble_Z_bspline_weighted_cplx_eps", [&](auto d) {
        return assembly::assemble_Z_bspline_weighted_kernel<decltype(d)::value, true>(
            J, support_seg, polys, wA_all, wPhi_all, omega, e, mu_, c.real(), c.imag(), cancel_flag);
    });
}

void assemble_Z_bspline_windowed(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_d tangents, arr_i64 m_idx,
                                 arr_i64 n_idx, std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1,
                                 double omega, double eps_, double mu_, arr_cd_inout Z, accel::CancelWord cancel_flag) {
    accel::with_degree(assembly::window_degree(support_seg), "assemble_Z_bspline_windowed", [&](auto d) {
        assembly::assemble_Z_bspline_windowed_kernel<decltype(d)::value, false>(
            J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, Z, 0.0, 0.0,
            cancel_flag);
    });
}

void assemble_Z_bspline_windowed_cplx_eps(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_d tangents,
                                          arr_i64 m_idx, arr_i64 n_idx, std::int64_t i0, std::int64_t i1,
                                          std::int64_t j0, std::int64_t j1, double omega, cd eps_, double mu_,
                                          arr_cd_inout Z, accel::CancelWord cancel_flag) {
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;
    accel::with_degree(assembly::window_degree(support_seg), "assemble_Z_bspline_windowed_cplx_eps", [&](auto d) {
        assembly::assemble_Z_bspline_windowed_kernel<decltype(d)::value, true>(
            J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, Z, c.real(),
            c.imag(), cancel_flag);
    });
}

void assemble_Z_bspline_weighted_windowed(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_cd wA_win,
                                          arr_cd wPhi_win, arr_i64 m_idx, arr_i64 n_idx, std::int64_t i0,
                                          std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                          double eps_, double mu_, cd scale, arr_cd_inout Z,
                                          accel::CancelWord cancel_flag) {
    accel::with_degree(assembly::window_degree(support_seg), "assemble_Z_bspline_weighted_windowed", [&](auto d) {
        assembly::assemble_Z_bspline_weighted_windowed_kernel<decltype(d)::value, false>(
            J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, eps_, mu_, scale,
            Z, 0.0, 0.0, cancel_flag);
    });
}

void assemble_Z_bspline_weighted_windowed_cplx_eps(arr_cd J_chunk, arr_i64 support_seg, arr_d polys, arr_cd wA_win,
                                                   arr_cd wPhi_win, arr_i64 m_idx, arr_i64 n_idx, std::int64_t i0,
                                                   std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                                   cd eps_, double mu_, cd scale, arr_cd_inout Z,
                                                   accel::CancelWord cancel_flag) {
    const cd c = bspline::complex_eps_const(eps_, omega);
    const double e = 0.0;
    accel::with_degree(assembly::window_degree(support_seg), "assemble_Z_bspline_weighted_windowed_cplx_eps",
                       [&](auto d) {
        assembly::assemble_Z_bspline_weighted_windowed_kernel<decltype(d)::value, true>(
            J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega, e, mu_, scale, Z,
            c.real(), c.imag(), cancel_flag);
    });
}

arr_cd assemble_Z_bspline_swept(arr_cd J, arr_i64 support_seg, arr_d polys, arr_d tangents_row, arr_d tangents_col,
                                arr_d omega_array, double eps_, double mu_, int max_d) {
    return accel::with_degree(max_d, "assemble_Z_bspline_swept", [&](auto d) {
        return assembly::assemble_Z_bspline_swept_kernel<decltype(d)::value>(J, support_seg, polys, tangents_row,
                                                                           tangents_col, omega_array, eps_, mu_);
    });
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
    const auto rows = static_cast<std::size_t>(n_seg);
    const en::SegTables g{seg_l.data(), seg_r.data(), h_per_seg.data(), tangents.data(),
                          geom::model_origin({{seg_l.data(), rows}, {seg_r.data(), rows}})};
    const en::Rule rule{gl_t01.data(), gl_w01.data(), nq};
    const long* sseg = spec_seg.data();
    const long* sorg = spec_origin.data();
    const double* proj = proj_coeffs.data();
    {
        accel::LockReleased release;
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
        // A kernel matrix of nq x nq values per wing and enrichment, ~20 ns a value.
        const double cost = 20.0 * static_cast<double>(np) * static_cast<double>(ne + 1) * static_cast<double>(nq) *
                            static_cast<double>(nq);
#pragma omp parallel if (accel::use_threads(cost))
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

void offedge_fill_mids(const double* segl, const double* segr, std::size_t n_seg, const geom::ModelOrigin& origin,
                       double* mid) {
    for (std::size_t i = 0; i < 3 * n_seg; ++i) mid[i] = origin.mid(segl[i], segr[i], static_cast<int>(i % 3));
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
    // Both unions are one model: the J side, mirrored or not, is measured from
    // the same origin as the I side.
    const geom::ModelOrigin origin =
        geom::model_origin({{A.segl_I.data(), nsI}, {A.segr_I.data(), nsI}, {A.segl_J.data(), nsJ},
                            {A.segr_J.data(), nsJ}});
    std::vector<double> midI, midJ;
    if constexpr (WEIGHTED) {
        midI.resize(3 * nsI);
        midJ.resize(3 * nsJ);
        offedge_fill_mids(A.segl_I.data(), A.segr_I.data(), nsI, origin, midI.data());
        offedge_fill_mids(A.segl_J.data(), A.segr_J.data(), nsJ, origin, midJ.data());
    }
    bspline::offedge_node_tables<D>(A.segl_I.data(), A.segr_I.data(), nsI, origin, A.gl_t.data(), A.gl_w.data(),
                                    nq, posI.data(), upowI.data(), wlenI.data());
    bspline::offedge_node_tables<D>(A.segl_J.data(), A.segr_J.data(), nsJ, origin, A.gl_t.data(), A.gl_w.data(),
                                    nq, posJ.data(), upowJ.data(), wlenJ.data());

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
        accel::LockReleased release;
        call.omega_mu = omega * mu_;
        call.inv_omega_eps = 1.0 / (omega * eps_);
        if constexpr (EK) call.ek = bspline::EkConst(a_ek);
        accel::WorkLoop loop(cancel_flag);
        const auto ni = static_cast<std::size_t>(nI), nj = static_cast<std::size_t>(nJ);
        // Each entry sums (D+1)^2 wing pairs of nq^2 sub-pairs at about 6 ns each.
        const std::size_t cost_ns = ni * nj * ((D + 1) * (D + 1) * static_cast<std::size_t>(nq) * nq * 6 + 50);
#pragma omp parallel for collapse(2) schedule(static) if (accel::use_threads(cost_ns))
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
                                               arr_d gl_w, accel::CancelWord cancel_flag) {
    const cd z(0.0, 0.0);
    return accel::with_degree(max_d, "bspline_assemble_offedge_block", [&](auto d) {
        return bspline_assemble_offedge_block_kernel<decltype(d)::value, false>(OFFEDGE_ARGS, cancel_flag, z, z, z);
    });
}

py::array_t<cd> bspline_assemble_offedge_block_refl(arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I,
                                                    arr_d tan_I, arr_i64 supp_J, arr_d polys_J, arr_d segl_J,
                                                    arr_d segr_J, arr_d tan_J, double a_squared, double k,
                                                    double omega, double eps_, double mu_, int max_d,
                                                    arr_d gl_t, arr_d gl_w, cd eps_t, cd phi_c0, cd phi_c1,
                                                    accel::CancelWord cancel_flag) {
    return accel::with_degree(max_d, "bspline_assemble_offedge_block_refl", [&](auto d) {
        return bspline_assemble_offedge_block_kernel<decltype(d)::value, true>(OFFEDGE_ARGS, cancel_flag, eps_t, phi_c0,
                                                                               phi_c1);
    });
}

py::array_t<cd> bspline_assemble_offedge_block_ek(arr_i64 supp_I, arr_d polys_I, arr_d segl_I, arr_d segr_I,
                                                  arr_d tan_I, arr_i64 supp_J, arr_d polys_J, arr_d segl_J,
                                                  arr_d segr_J, arr_d tan_J, double a_squared, double k,
                                                  double omega, double eps_, double mu_, int max_d, arr_d gl_t,
                                                  arr_d gl_w, arr_i64 group_I, arr_i64 group_J, double a_ek,
                                                  accel::CancelWord cancel_flag) {
    const cd z(0.0, 0.0);
    return accel::with_degree(max_d, "bspline_assemble_offedge_block_ek", [&](auto d) {
        return bspline_assemble_offedge_block_kernel_ek<decltype(d)::value, false>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                                   cancel_flag, z, z, z);
    });
}

py::array_t<cd> bspline_assemble_offedge_block_refl_ek(arr_i64 supp_I, arr_d polys_I, arr_d segl_I,
                                                       arr_d segr_I, arr_d tan_I, arr_i64 supp_J, arr_d polys_J,
                                                       arr_d segl_J, arr_d segr_J, arr_d tan_J, double a_squared,
                                                       double k, double omega, double eps_, double mu_, int max_d,
                                                       arr_d gl_t, arr_d gl_w, arr_i64 group_I, arr_i64 group_J,
                                                       double a_ek, cd eps_t, cd phi_c0, cd phi_c1,
                                                       accel::CancelWord cancel_flag) {
    return accel::with_degree(max_d, "bspline_assemble_offedge_block_refl_ek", [&](auto d) {
        return bspline_assemble_offedge_block_kernel_ek<decltype(d)::value, true>(OFFEDGE_ARGS, group_I, group_J, a_ek,
                                                                                  cancel_flag, eps_t, phi_c0, phi_c1);
    });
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
