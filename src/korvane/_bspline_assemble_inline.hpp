// Basis-pair entries of Z from a stored moment tensor: the wing-pair loop
// around the Galerkin combine, one body for the one-shot, windowed and swept
// assemblies. What differs between them is where the moments of a segment
// pair live (MomentPlanes), which wing pairs count (the window) and how a wing
// pair is weighted (the weight policies below).
//
//   zA   = sum_{a, b} wA(s_a, t_b)   iA(a, b)        (a outer, b inner)
//   zPhi = sum_{a, b} wPhi(s_a, t_b) iPhi(a, b)
//   Z    = j omega mu zA + c zPhi,   c = 1/(j omega eps)
#pragma once

#include "_bspline_galerkin_inline.hpp"

#include <cstddef>
#include <limits>

namespace bspline {

// A moment tensor (or one slice of a swept one) laid out (D+1, D+1, rows, cols);
// (u, v) index its own segment axes.
struct MomentPlanes {
    const cd* J;
    std::size_t n_col;  // extent of the source-segment axis
    std::size_t plane;  // rows * cols: the stride between two (p, q)

    template <int D>
    auto at(std::size_t u, std::size_t v) const {
        const cd* base = J + u * n_col + v;
        const std::size_t pl = plane;
        return [base, pl](int p, int q) { return base[static_cast<std::size_t>(p * (D + 1) + q) * pl]; };
    }
};

// Rectangle of segment pairs whose wing pairs count: rows [i0, i1), cols [j0, j1).
// Moments and window-relative weights are read at (s - i0, t - j0).
struct SegWindow {
    long i0 = 0, i1 = std::numeric_limits<long>::max();
    long j0 = 0, j1 = std::numeric_limits<long>::max();
};

// ---------------------------------------------------------------------------
// Weight policies: add one wing pair's sums to the running totals.
// (s, t) are global segment indices, (u, v) the window-relative ones.

// Real tangent dot from an (N, N) table; the charge term unweighted.
struct TdTable {
    const double* td;
    std::size_t ld;
    void add(WingSums& z, const WingSums& w, long s, long t, std::size_t, std::size_t) const {
        const double d = td[static_cast<std::size_t>(s) * ld + static_cast<std::size_t>(t)];
        z.A_re += d * w.A_re;
        z.A_im += d * w.A_im;
        z.Phi_re += w.Phi_re;
        z.Phi_im += w.Phi_im;
    }
};

// Real tangent dot formed from two per-segment tangent rows, x x' + y y' first.
struct TdRows {
    const double* row;  // (n_segs, 3), observer tangents
    const double* col;  // (n_segs, 3), source tangents
    void add(WingSums& z, const WingSums& w, long s, long t, std::size_t, std::size_t) const {
        const double* a = row + 3 * static_cast<std::size_t>(s);
        const double* b = col + 3 * static_cast<std::size_t>(t);
        const double d = (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
        z.A_re += d * w.A_re;
        z.A_im += d * w.A_im;
        z.Phi_re += w.Phi_re;
        z.Phi_im += w.Phi_im;
    }
};

// Complex weight tables in plain real arithmetic (no infinity/NaN recovery).
struct PairWeights {
    const cd* wA;
    const cd* wPhi;
    std::size_t ld;
    void add(WingSums& z, const WingSums& w, long, long, std::size_t u, std::size_t v) const {
        const cd a = wA[u * ld + v];
        const cd p = wPhi[u * ld + v];
        z.A_re += a.real() * w.A_re - a.imag() * w.A_im;
        z.A_im += a.real() * w.A_im + a.imag() * w.A_re;
        z.Phi_re += p.real() * w.Phi_re - p.imag() * w.Phi_im;
        z.Phi_im += p.real() * w.Phi_im + p.imag() * w.Phi_re;
    }
};

// Complex weight tables, products under C99 Annex G (std::complex keeps the
// compiler's infinity/NaN recovery), weight first.
struct PairWeightsAnnexG {
    const cd* wA;
    const cd* wPhi;
    std::size_t ld;
    void add(WingSums& z, const WingSums& w, long, long, std::size_t u, std::size_t v) const {
        const cd a = wA[u * ld + v] * cd(w.A_re, w.A_im);
        const cd p = wPhi[u * ld + v] * cd(w.Phi_re, w.Phi_im);
        z.A_re += a.real();
        z.A_im += a.imag();
        z.Phi_re += p.real();
        z.Phi_im += p.imag();
    }
};

// ---------------------------------------------------------------------------
// zA and zPhi of one basis pair. cm, cn: the (D+1, D+1) coefficient blocks of
// the two bases (wing, power); sm, sn: their D+1 wing segments. With WINDOW
// false every wing pair counts and (u, v) = (s, t).
template <int D, bool WINDOW, class Weights>
inline WingSums combine_basis_pair(const double* cm, const double* cn, const long* sm, const long* sn,
                                   const MomentPlanes& J, const SegWindow& win, const Weights& w) {
    constexpr int NM = D + 1;
    WingSums z;
    for (int a = 0; a < NM; ++a) {
        const long s = sm[a];
        if (WINDOW && (s < win.i0 || s >= win.i1)) continue;
        const std::size_t u = static_cast<std::size_t>(WINDOW ? s - win.i0 : s);
        for (int b = 0; b < NM; ++b) {
            const long t = sn[b];
            if (WINDOW && (t < win.j0 || t >= win.j1)) continue;
            const std::size_t v = static_cast<std::size_t>(WINDOW ? t - win.j0 : t);
            const WingSums ws = galerkin_wing_pair<D>(cm + a * NM, cn + b * NM, J.at<D>(u, v));
            w.add(z, ws, s, t, u, v);
        }
    }
    return z;
}

// The per-call constants of the final mixing.
struct MixConst {
    double omega_mu = 0.0;
    double inv_omega_eps = 0.0;  // real permittivity
    double c_re = 0.0, c_im = 0.0;  // complex permittivity: c = 1/(eps j omega)
};

template <bool COMPLEX_EPS>
inline cd mix_entry(const MixConst& k, const WingSums& z) {
    if constexpr (COMPLEX_EPS)
        return galerkin_mix_cplx(k.omega_mu, k.c_re, k.c_im, z.A_re, z.A_im, z.Phi_re, z.Phi_im);
    else
        return galerkin_mix(k.omega_mu, k.inv_omega_eps, z.A_re, z.A_im, z.Phi_re, z.Phi_im);
}

// c = 1/(eps j omega): the product eps (0 + j omega) by the usual formula,
// redone with infinity/NaN recovery when it yields a NaN, then 1 divided by it
// with the full recovery. std::complex does both: the compiler's inline
// product falls back to __muldc3 on NaN, and the quotient is __divdc3.
inline cd complex_eps_const(cd eps, double omega) {
    const cd prod = eps * cd(0.0, omega);
    return cd(1.0, 0.0) / prod;
}

}  // namespace bspline
