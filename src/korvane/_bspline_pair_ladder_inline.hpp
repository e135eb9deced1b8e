// Pair-order ladder: the quadrature plan of the single-wavenumber moment
// kernels. Tiers of Gauss rules on [0, 1] stored back to back, each with a
// distance-ratio threshold; a segment pair whose centre distance over the
// longer segment length reaches ratio[c] (c >= 1, thresholds ascending) uses
// tier c, so distant pairs can get a cheaper or a different rule.
#pragma once

#include "_accel_common.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace bspline {

struct PairOrderLadder {
    std::vector<double> t;            // nodes of all tiers, tier 0 first
    std::vector<double> w;            // their weights
    std::vector<std::size_t> off;     // n_tiers + 1 prefix offsets into t and w
    std::vector<double> ratio;        // one threshold per tier; ratio[0] is never compared

    std::size_t n_tiers() const { return ratio.size(); }
    std::size_t n_qp(std::size_t tier) const { return off[tier + 1] - off[tier]; }
    const double* t_at(std::size_t tier) const { return t.data() + off[tier]; }
    const double* w_at(std::size_t tier) const { return w.data() + off[tier]; }

    // Tier of a pair at the given distance ratio: the last threshold of the
    // unbroken run from c = 1 that the ratio reaches. NaN reaches none.
    std::size_t pick(double r) const {
        std::size_t tier = 0;
        for (std::size_t c = 1; c < ratio.size(); ++c) {
            if (r >= ratio[c])
                tier = c;
            else
                break;
        }
        return tier;
    }

    // pick for four ratios at once: each lane counts the unbroken run of
    // thresholds it reaches (an ordered comparison, so NaN reaches none).
    __m256i pick4(__m256d r) const noexcept {
        __m256i tier = _mm256_setzero_si256();
        __m256d run = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        for (std::size_t c = 1; c < ratio.size(); ++c) {
            run = _mm256_and_pd(run, _mm256_cmp_pd(r, _mm256_set1_pd(ratio[c]), _CMP_GE_OQ));
            tier = _mm256_sub_epi64(tier, _mm256_castpd_si256(run));  // a reached lane holds -1
        }
        return tier;
    }
};

// One plain rule as a one-tier ladder. An empty rule is accepted (zero moments).
inline PairOrderLadder ladder_from_rule(const arr_d& gl_t, const arr_d& gl_w) {
    const auto t = gl_t.unchecked<1>();
    const auto w = gl_w.unchecked<1>();
    if (t.shape(0) != w.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    const std::size_t n = static_cast<std::size_t>(t.shape(0));
    PairOrderLadder ladder;
    ladder.t.assign(gl_t.data(), gl_t.data() + n);
    ladder.w.assign(gl_w.data(), gl_w.data() + n);
    ladder.off = {0, n};
    ladder.ratio = {0.0};
    return ladder;
}

// The tiered form. The count and threshold tests are interleaved tier by tier,
// so the first tier that breaks either rule names the refusal.
inline PairOrderLadder ladder_from_arrays(const arr_d& tier_t, const arr_d& tier_w, const arr_i64& tier_n_qp,
                                          const arr_d& tier_ratio) {
    const auto t = tier_t.unchecked<1>();
    const auto w = tier_w.unchecked<1>();
    const auto nq = tier_n_qp.unchecked<1>();
    const auto ra = tier_ratio.unchecked<1>();
    const std::size_t n_tiers = static_cast<std::size_t>(nq.shape(0));
    if (n_tiers == 0 || ra.shape(0) != nq.shape(0))
        throw std::runtime_error(
            "pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1");
    if (t.shape(0) != w.shape(0)) throw std::runtime_error("pair-order ladder: tier_t and tier_w must match");
    PairOrderLadder ladder;
    ladder.off.assign(n_tiers + 1, 0);
    const std::size_t n_t = static_cast<std::size_t>(t.shape(0));
    for (std::size_t c = 0; c < n_tiers; ++c) {
        if (nq(c) < 1) throw std::runtime_error("pair-order ladder: every tier needs n_qp >= 1");
        // A count sum beyond the node array can only end in the length refusal
        // below; saturate instead of wrapping so that no wrapped sum matches it.
        const std::size_t add = static_cast<std::size_t>(nq(c));
        ladder.off[c + 1] = (ladder.off[c] > n_t || add > n_t - ladder.off[c]) ? n_t + 1 : ladder.off[c] + add;
        if (c >= 1 && !(ra(c) > ra(c - 1)))
            throw std::runtime_error("pair-order ladder: ratio thresholds must strictly ascend");
    }
    if (ladder.off[n_tiers] != n_t)
        throw std::runtime_error("pair-order ladder: tier_n_qp must sum to the length of tier_t");
    ladder.t.assign(tier_t.data(), tier_t.data() + n_t);
    ladder.w.assign(tier_w.data(), tier_w.data() + n_t);
    ladder.ratio.assign(tier_ratio.data(), tier_ratio.data() + n_tiers);
    return ladder;
}

}  // namespace bspline
