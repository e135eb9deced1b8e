// Branch-cut square root of the Sommerfeld integrands.
//
//   kv_branch::gamma_cut(lam, k) = sqrt(j (lam + k)) * sqrt(-j (lam - k))
//
// Its square is lam^2 - k^2. Both factors are principal roots, so the cuts are
// the vertical half-lines running up from -k and down from +k: on the real
// lam axis beyond k (and for Im k < 0 along the whole decaying contour) the
// root has a non-negative real part, which keeps e^{-gamma h} bounded.
//
// The products with j are the compiler's full complex multiplication (C99
// Annex G), not a swap of parts: the sign of a zero part decides the side of
// the cut when lam +- k lands on it, and every integrand that shares this
// header must pick the same side. Pure, inline, no failure path; used by the
// above-ground engine and by the buried and transmitted integrands.
#pragma once

#include <complex>

namespace kv_branch {

// The imaginary unit of this header.
const std::complex<double> KV_BRANCH_J(0.0, 1.0);

inline std::complex<double> gamma_cut(const std::complex<double>& lam, const std::complex<double>& k) {
    return std::sqrt(KV_BRANCH_J * (lam + k)) * std::sqrt(-KV_BRANCH_J * (lam - k));
}

}  // namespace kv_branch
