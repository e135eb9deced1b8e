// Basis-pair entries of Z from a stored moment tensor: the wing-pair loop
// around the Galerkin combine, one body for the one-shot, windowed and swept
// assemblies. What differs between them is where the moments of a segment
// pair live (MomentPlanes), which wing pairs count (the window) and how a wing
// pair is weighted (the weight policies below).
//
//   zA   = sum_{a, b} wA(s_a, t_b)   iA(a, b)        (a outer, b inner)
//   zPhi = sum_{a, b} wPhi(s_a, t_b) iPhi(a, b)
//   Z    = j omega mu zA + c zPhi,   c = 1/(j omega eps)
//
// Four entries of one row are combined at once, one source basis per lane of
// a 4-wide double vector. Each lane performs exactly the operations of the
// scalar combine (_bspline_galerkin_inline.hpp) in the same order, with
// products and sums rounded one at a time, so an entry's bits do not depend
// on its neighbours or on where a group starts. The one liberty: a wing
// pair's sums start from their first term instead of adding it to +0. The two
// differ only in the sign of a zero sum, and a zero of either sign leaves the
// running totals (which start from +0, so are never -0) as they were; where
// the weights recover infinities (whose recovery looks at signs of zeros) the
// recovering pass starts from +0 as written.
#pragma once

#include "_bspline_galerkin_inline.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace bspline {

using v4d = __m256d;

inline v4d splat(double x) { return _mm256_set1_pd(x); }

// The lanes of a group hold its four columns in the order (0, 2, 1, 3): the
// order in which two loads of two consecutive complex numbers each leave
// their real and imaginary parts after one unpack, and which one unpack of the
// parts turns back into consecutive complex numbers.
constexpr int LANE_COLUMN[4] = {0, 2, 1, 3};

// Re and Im of the four complex numbers at p0..p3, lane l from p_l.
inline void load_cd4(const cd* p0, const cd* p1, const cd* p2, const cd* p3, v4d& re, v4d& im) {
    const v4d x = _mm256_loadu2_m128d(reinterpret_cast<const double*>(p2), reinterpret_cast<const double*>(p0));
    const v4d y = _mm256_loadu2_m128d(reinterpret_cast<const double*>(p3), reinterpret_cast<const double*>(p1));
    re = _mm256_unpacklo_pd(x, y);
    im = _mm256_unpackhi_pd(x, y);
}

// The same for four consecutive complex numbers from p, in lane order (0, 2, 1, 3).
inline void load_cd4_run(const cd* p, v4d& re, v4d& im) {
    const v4d x = _mm256_loadu_pd(reinterpret_cast<const double*>(p));
    const v4d y = _mm256_loadu_pd(reinterpret_cast<const double*>(p + 2));
    re = _mm256_unpacklo_pd(x, y);
    im = _mm256_unpackhi_pd(x, y);
}

// Four entries of a group (parts in lane order) as the complex numbers of its
// columns 0 .. 3: column k at out[2 k], out[2 k + 1].
inline void entries_of(v4d re, v4d im, double* out) {
    _mm256_storeu_pd(out, _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(out + 4, _mm256_unpackhi_pd(re, im));
}

// The same added to the four complex numbers at out, each part to its part.
inline void add_entries(v4d re, v4d im, double* out) {
    _mm256_storeu_pd(out, _mm256_loadu_pd(out) + _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(out + 4, _mm256_loadu_pd(out + 4) + _mm256_unpackhi_pd(re, im));
}

// A moment tensor (or one slice of a swept one) laid out (D+1, D+1, rows, cols);
// (u, v) index its own segment axes.
struct MomentPlanes {
    const cd* J;
    std::size_t n_col;  // extent of the source-segment axis
    std::size_t plane;  // rows * cols: the stride between two (p, q)
};

// Rectangle of segment pairs whose wing pairs count: rows [i0, i1), cols [j0, j1).
// Moments and window-relative weights are read at (s - i0, t - j0).
struct SegWindow {
    long i0 = 0, i1 = std::numeric_limits<long>::max();
    long j0 = 0, j1 = std::numeric_limits<long>::max();
};

// ---------------------------------------------------------------------------
// Four source bases side by side, gathered once and combined with every row
// of a tile, lane l holding column LANE_COLUMN[l]. Lanes past the end of a
// group repeat its first basis (computed, never stored).
template <int D>
struct ColumnGroup {
    static constexpr int NM = D + 1;
    alignas(32) double c[NM][NM][4];      // polys[n, b, q]
    alignas(32) double tx[NM][4], ty[NM][4], tz[NM][4];  // source tangents (tangent-row weights)
    alignas(32) std::int64_t t[NM][4];    // wing segments
    alignas(32) std::int64_t in[NM][4];   // all ones where the wing pair can count, else 0
    std::size_t v[NM][4];                 // column in the moment planes (0 outside the window)
    bool any[NM];                         // some lane's wing b lies in the window
    bool all[NM];                         // every lane's does
    bool run[NM];                         // and the four columns' wings b are consecutive segments
    std::size_t v_max;                    // the last column any lane reads

    // Bases basis(0) .. basis(n - 1), n in 1..4. tangents: the (n_segs, 3)
    // source-tangent table, or null when the weights do not use it; only rows
    // of wings inside the window are read.
    template <bool WINDOW, class BasisAt>
    void gather(const double* polys, const long* supp, const BasisAt& basis, int n, const SegWindow& win,
                const double* tangents) {
        for (int l = 0; l < 4; ++l) {
            const int k = LANE_COLUMN[l];
            const std::size_t m = basis(k < n ? k : 0);
            const double* cm = polys + m * NM * NM;
            const long* sm = supp + m * NM;
            for (int b = 0; b < NM; ++b) {
                for (int q = 0; q < NM; ++q) c[b][q][l] = cm[b * NM + q];
                const long s = sm[b];
                const bool inside = !WINDOW || (s >= win.j0 && s < win.j1);
                t[b][l] = s;
                in[b][l] = inside ? -1 : 0;
                v[b][l] = inside ? static_cast<std::size_t>(WINDOW ? s - win.j0 : s) : 0;
                const double* tr = (tangents != nullptr && inside) ? tangents + 3 * static_cast<std::size_t>(s)
                                                                    : nullptr;
                tx[b][l] = tr ? tr[0] : 0.0;
                ty[b][l] = tr ? tr[1] : 0.0;
                tz[b][l] = tr ? tr[2] : 0.0;
            }
        }
        v_max = 0;
        for (int b = 0; b < NM; ++b) {
            bool a = false, e = true;
            for (int l = 0; l < 4; ++l) {
                a = a || in[b][l] != 0;
                e = e && in[b][l] != 0;
                v_max = std::max(v_max, v[b][l]);
            }
            any[b] = a;
            all[b] = e;
            bool r = e;
            for (int l = 0; l < 4; ++l) r = r && v[b][l] == v[b][0] + static_cast<std::size_t>(LANE_COLUMN[l]);
            run[b] = r;
        }
    }

    v4d mask(int b) const { return _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(in[b]))); }
};

// The four running totals of a group, and the sums of one wing pair.
struct Sums4 {
    v4d A_re = _mm256_setzero_pd(), A_im = _mm256_setzero_pd();
    v4d Phi_re = _mm256_setzero_pd(), Phi_im = _mm256_setzero_pd();
};

// One wing pair of four entries: the Galerkin combine of one row wing (cm,
// D+1 coefficients) with the lanes' column wing (cn: RowMoments' coefficient
// rows, jm: its moments in RowMoments' layout). Both sums run p outer, q
// inner; with FROM_ZERO they start from +0, otherwise from their first term
// (see the top of this file).
template <int D, bool FROM_ZERO>
inline void wing_pair4(const double* cm, const double* cn, const double* jm, Sums4& s) {
    constexpr int NM = D + 1;
    v4d ar, ai, pr, pi;
    if constexpr (FROM_ZERO) ar = ai = pr = pi = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int p = 0; p < NM; ++p) {
        const v4d cp = splat(cm[p]);
#pragma GCC unroll 4
        for (int q = 0; q < NM; ++q) {
            const double* j = jm + 8 * (p * NM + q);
            const v4d prod = cp * _mm256_load_pd(cn + 4 * q);
            if (!FROM_ZERO && p == 0 && q == 0) {
                ar = prod * _mm256_load_pd(j);
                ai = prod * _mm256_load_pd(j + 4);
            } else {
                ar = ar + prod * _mm256_load_pd(j);
                ai = ai + prod * _mm256_load_pd(j + 4);
            }
            if (p >= 1 && q >= 1) {
                const double* jd = j - 8 * (NM + 1);  // J[p-1, q-1]
                const v4d pq = p * q == 1 ? prod : prod * splat(static_cast<double>(p * q));
                if (!FROM_ZERO && p == 1 && q == 1) {
                    pr = pq * _mm256_load_pd(jd);
                    pi = pq * _mm256_load_pd(jd + 4);
                } else {
                    pr = pr + pq * _mm256_load_pd(jd);
                    pi = pi + pq * _mm256_load_pd(jd + 4);
                }
            }
        }
    }
    s.A_re = ar;
    s.A_im = ai;
    s.Phi_re = pr;
    s.Phi_im = pi;
}

// ---------------------------------------------------------------------------
// Weight policies. gather() lays out the four lanes' weights of the wing pair
// (s, t_b) once per row segment (s global, u its row in the moment planes);
// add() adds one wing pair's sums of four entries to their running totals.

// The A term scaled by a real tangent dot, the charge term unweighted.
inline void add_real_weighted(Sums4& z, const Sums4& w, const double* wt) {
    const v4d d = _mm256_load_pd(wt);
    z.A_re = z.A_re + d * w.A_re;
    z.A_im = z.A_im + d * w.A_im;
    z.Phi_re = z.Phi_re + w.Phi_re;
    z.Phi_im = z.Phi_im + w.Phi_im;
}

// Real tangent dot from an (N, N) table.
struct TdTable {
    const double* td;
    std::size_t ld;
    template <int D>
    void gather(double* out, long s, std::size_t, const ColumnGroup<D>& g, int b) const {
        _mm256_store_pd(out, _mm256_i64gather_pd(td + static_cast<std::size_t>(s) * ld,
                                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(g.t[b])), 8));
    }
    void add(Sums4& z, const Sums4& w, const double* wt) const { add_real_weighted(z, w, wt); }
    static constexpr bool RECOVERS = false;
    const TdTable& plain() const { return *this; }
};

// Real tangent dot formed from the row's tangent and the lanes' source
// tangents, x x' + y y' first.
struct TdRows {
    const double* row;  // (n_segs, 3), observer tangents
    const double* col;  // (n_segs, 3), source tangents
    template <int D>
    void gather(double* out, long s, std::size_t, const ColumnGroup<D>& g, int b) const {
        const double* a = row + 3 * static_cast<std::size_t>(s);
        _mm256_store_pd(out, (splat(a[0]) * _mm256_load_pd(g.tx[b]) + splat(a[1]) * _mm256_load_pd(g.ty[b])) +
                                 splat(a[2]) * _mm256_load_pd(g.tz[b]));
    }
    void add(Sums4& z, const Sums4& w, const double* wt) const { add_real_weighted(z, w, wt); }
    static constexpr bool RECOVERS = false;
    const TdRows& plain() const { return *this; }
};

// (wr + j wi)(xr + j xi) as (wr xr - wi xi, wr xi + wi xr), the compiler's
// inline form of a complex product. Written on whole vectors of real and of
// imaginary parts: a scalar std::complex product is one GCC's vectoriser may
// turn into a fused multiply-add/subtract, whatever -ffp-contract says.
inline void cmul4(v4d wr, v4d wi, v4d xr, v4d xi, v4d& re, v4d& im) {
    re = wr * xr - wi * xi;
    im = wr * xi + wi * xr;
}

// std::complex's product redoes a result whose two parts are both NaN with
// the library's infinity/NaN recovery (C99 Annex G); lanes where that
// happened are redone the same way.
inline void cmul4_annex_g(v4d wr, v4d wi, v4d xr, v4d xi, v4d& re, v4d& im) {
    cmul4(wr, wi, xr, xi, re, im);
    const int nan = _mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(re, re, _CMP_UNORD_Q), _mm256_cmp_pd(im, im, _CMP_UNORD_Q)));
    if (__builtin_expect(nan != 0, 0)) {
        alignas(32) double a[4], b[4], c[4], d[4], r[4], i[4];
        _mm256_store_pd(a, wr);
        _mm256_store_pd(b, wi);
        _mm256_store_pd(c, xr);
        _mm256_store_pd(d, xi);
        _mm256_store_pd(r, re);
        _mm256_store_pd(i, im);
        for (int l = 0; l < 4; ++l) {
            if (nan & (1 << l)) {
                const cd x = cd(a[l], b[l]) * cd(c[l], d[l]);
                r[l] = x.real();
                i[l] = x.imag();
            }
        }
        re = _mm256_load_pd(r);
        im = _mm256_load_pd(i);
    }
}

// Complex weight tables at (u, v): plain real arithmetic (no infinity/NaN
// recovery), or with ANNEX_G the products of std::complex, weight first.
template <bool ANNEX_G>
struct PairWeights {
    const cd* wA;
    const cd* wPhi;
    std::size_t ld;
    static constexpr bool RECOVERS = ANNEX_G;
    // The same tables without the recovery, which gives the same bits unless
    // some product comes out NaN in both parts; that NaN would then reach the
    // running totals and stay there (see combine_row_group).
    PairWeights<false> plain() const { return PairWeights<false>{wA, wPhi, ld}; }
    template <int D>
    void gather(double* out, long, std::size_t u, const ColumnGroup<D>& g, int b) const {
        const cd* ra = wA + u * ld;
        const cd* rp = wPhi + u * ld;
        const std::size_t* v = g.v[b];
        v4d re, im;
        load_cd4(ra + v[0], ra + v[1], ra + v[2], ra + v[3], re, im);
        _mm256_store_pd(out, re);
        _mm256_store_pd(out + 4, im);
        load_cd4(rp + v[0], rp + v[1], rp + v[2], rp + v[3], re, im);
        _mm256_store_pd(out + 8, re);
        _mm256_store_pd(out + 12, im);
    }
    void add(Sums4& z, const Sums4& w, const double* wt) const {
        v4d xr, xi, yr, yi;
        const v4d ar = _mm256_load_pd(wt), ai = _mm256_load_pd(wt + 4);
        const v4d pr = _mm256_load_pd(wt + 8), pi = _mm256_load_pd(wt + 12);
        if constexpr (ANNEX_G) {
            cmul4_annex_g(ar, ai, w.A_re, w.A_im, xr, xi);
            cmul4_annex_g(pr, pi, w.Phi_re, w.Phi_im, yr, yi);
        } else {
            cmul4(ar, ai, w.A_re, w.A_im, xr, xi);
            cmul4(pr, pi, w.Phi_re, w.Phi_im, yr, yi);
        }
        z.A_re = z.A_re + xr;
        z.A_im = z.A_im + xi;
        z.Phi_re = z.Phi_re + yr;
        z.Phi_im = z.Phi_im + yi;
    }
};

// What a group reads from one row segment s: for each wing b of the group
// and each (p, q), Re and Im of the four lanes' J[p, q, s, t_b] side by side,
// and the four lanes' pair weights of (s, t_b) as the weight policy lays them
// out. Gathered once per row segment and kept while the rows of a tile that
// share the segment are combined (D+1 rows for consecutive bases), in slots
// mapped directly from the segment: a row of consecutive bases finds D of its
// D+1 segments gathered by the rows before it.
template <int D>
struct RowMoments {
    static constexpr int NM = D + 1;
    // Slots by segment modulo SLOTS: the D+1 consecutive segments of a row
    // (and the next row's) never share one.
    static constexpr int SLOTS = D == 1 ? 2 : 4;
    static constexpr std::size_t PREFETCH_BYTES = 64;  // one line past the last column read
    static constexpr std::size_t WING = static_cast<std::size_t>(NM * NM) * 8;  // doubles per wing b
    struct Row {
        const double* moments;  // NM * WING
        const double* weights;  // NM * 16
    };
    alignas(32) double slot[SLOTS][NM * WING];
    alignas(32) double wt[SLOTS][NM * 16];
    long tag[SLOTS];

    // Forget every slot: a new group or another moment tensor.
    void reset() {
        for (long& t : tag) t = -1;
    }

    // The slot of row segment s, whose moments are row u of the planes.
    template <class Weights>
    Row at(long s, std::size_t u, const ColumnGroup<D>& g, const MomentPlanes& J, const Weights& w) {
        const int k = static_cast<int>(static_cast<unsigned long>(s) % SLOTS);
        if (tag[k] != s) {
            fill(slot[k], J.J + u * J.n_col, g, J.plane);
            for (int b = 0; b < NM; ++b)
                if (g.any[b]) w.gather(wt[k] + 16 * b, s, u, g, b);
            tag[k] = s;
        }
        return Row{slot[k], wt[k]};
    }

private:
    static void fill(double* out, const cd* row, const ColumnGroup<D>& g, std::size_t plane) {
        for (int b = 0; b < NM; ++b) {
            if (!g.any[b]) continue;  // no lane reads it
            double* o = out + b * WING;
            if (g.run[b]) {
                const cd* p = row + g.v[b][0];
                for (int pq = 0; pq < NM * NM; ++pq) {
                    v4d re, im;
                    load_cd4_run(p + static_cast<std::size_t>(pq) * plane, re, im);
                    _mm256_store_pd(o + 8 * pq, re);
                    _mm256_store_pd(o + 8 * pq + 4, im);
                }
                continue;
            }
            const cd* p0 = row + g.v[b][0];
            const cd* p1 = row + g.v[b][1];
            const cd* p2 = row + g.v[b][2];
            const cd* p3 = row + g.v[b][3];
            for (int pq = 0; pq < NM * NM; ++pq) {
                const std::size_t off = static_cast<std::size_t>(pq) * plane;
                v4d re, im;
                load_cd4(p0 + off, p1 + off, p2 + off, p3 + off, re, im);
                _mm256_store_pd(o + 8 * pq, re);
                _mm256_store_pd(o + 8 * pq + 4, im);
            }
        }
        // The next group of consecutive bases reads the four columns after
        // these: ask for them now, one moment row per plane being too many
        // streams for the hardware to follow.
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(row + g.v_max) + PREFETCH_BYTES;
        for (int pq = 0; pq < NM * NM; ++pq)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + static_cast<std::size_t>(pq) * plane * sizeof(cd)),
                         _MM_HINT_T0);
    }
};

// ---------------------------------------------------------------------------
// zA and zPhi of one row basis (cm: its (D+1, D+1) coefficient block, sm: its
// D+1 wing segments) with the four bases of a group. With WINDOW false every
// wing pair counts and (u, v) = (s, t); otherwise a wing pair outside the
// window leaves a lane's totals as they were (a blend, not an added zero, so
// that an infinity or NaN read in its place goes nowhere).
template <int D, bool WINDOW, class Weights>
inline void add_wing_pair(Sums4& z, const Sums4& ws, const double* wt, const ColumnGroup<D>& g, int b,
                          const Weights& w) {
    if (!WINDOW || g.all[b]) {
        w.add(z, ws, wt);
    } else {
        Sums4 y = z;
        w.add(y, ws, wt);
        const v4d k = g.mask(b);
        z.A_re = _mm256_blendv_pd(z.A_re, y.A_re, k);
        z.A_im = _mm256_blendv_pd(z.A_im, y.A_im, k);
        z.Phi_re = _mm256_blendv_pd(z.Phi_re, y.Phi_re, k);
        z.Phi_im = _mm256_blendv_pd(z.Phi_im, y.Phi_im, k);
    }
}

template <int D, bool WINDOW, bool FROM_ZERO, class Weights>
inline Sums4 combine_row_group_with(const double* cm, const long* sm, const ColumnGroup<D>& g, RowMoments<D>& jm,
                                    const MomentPlanes& J, const SegWindow& win, const Weights& w) {
    constexpr int NM = D + 1;
    constexpr std::size_t WING = RowMoments<D>::WING;
    Sums4 z;
    for (int a = 0; a < NM; ++a) {
        const long s = sm[a];
        if (WINDOW && (s < win.i0 || s >= win.i1)) continue;
        const std::size_t u = static_cast<std::size_t>(WINDOW ? s - win.i0 : s);
        const typename RowMoments<D>::Row row = jm.at(s, u, g, J, w);
        for (int b = 0; b < NM; ++b) {
            if (WINDOW && !g.any[b]) continue;
            Sums4 ws;
            wing_pair4<D, FROM_ZERO>(cm + a * NM, &g.c[b][0][0], row.moments + b * WING, ws);
            add_wing_pair<D, WINDOW>(z, ws, row.weights + 16 * b, g, b, w);
        }
    }
    return z;
}

// With recovering weights the group is first combined with plain products;
// only when a lane's totals hold a NaN (where a recovery might have applied)
// is it combined again with the recovering ones.
template <int D, bool WINDOW, class Weights>
inline Sums4 combine_row_group(const double* cm, const long* sm, const ColumnGroup<D>& g, RowMoments<D>& jm,
                               const MomentPlanes& J, const SegWindow& win, const Weights& w) {
    const Sums4 z = combine_row_group_with<D, WINDOW, false>(cm, sm, g, jm, J, win, w.plain());
    if constexpr (Weights::RECOVERS) {
        const v4d nan = _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(z.A_re, z.A_re, _CMP_UNORD_Q),
                                                  _mm256_cmp_pd(z.A_im, z.A_im, _CMP_UNORD_Q)),
                                     _mm256_or_pd(_mm256_cmp_pd(z.Phi_re, z.Phi_re, _CMP_UNORD_Q),
                                                  _mm256_cmp_pd(z.Phi_im, z.Phi_im, _CMP_UNORD_Q)));
        if (__builtin_expect(_mm256_movemask_pd(nan) != 0, 0))
            return combine_row_group_with<D, WINDOW, true>(cm, sm, g, jm, J, win, w);
    }
    return z;
}

// The per-call constants of the final mixing.
struct MixConst {
    double omega_mu = 0.0;
    double inv_omega_eps = 0.0;  // real permittivity
    double c_re = 0.0, c_im = 0.0;  // complex permittivity: c = 1/(eps j omega)
};

// The four entries' values (galerkin_mix, galerkin_mix_cplx lane by lane).
template <bool COMPLEX_EPS>
inline void mix_entries(const MixConst& k, const Sums4& z, v4d& Zre, v4d& Zim) {
    if constexpr (COMPLEX_EPS) {
        Zre = splat(-k.omega_mu) * z.A_im + (splat(k.c_re) * z.Phi_re - splat(k.c_im) * z.Phi_im);
        Zim = splat(k.omega_mu) * z.A_re + (splat(k.c_re) * z.Phi_im + splat(k.c_im) * z.Phi_re);
    } else {
        Zre = splat(-k.omega_mu) * z.A_im + splat(k.inv_omega_eps) * z.Phi_im;
        Zim = splat(k.omega_mu) * z.A_re - splat(k.inv_omega_eps) * z.Phi_re;
    }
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
