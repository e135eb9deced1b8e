// Bessel and Hankel functions of orders 0 and 1 at complex arguments, as the
// above-ground Sommerfeld engine needs them along its deformed contour:
//
//   bessel_j0_j1x(x)  ->  J0(x),        J1(x)/x        (Bessel form)
//   hankel2_half(x)   ->  H0^(2)(x)/2,  H1^(2)(x)/(2x)  (Hankel form)
//   hankel1_half(x)   ->  H0^(1)(x)/2,  H1^(1)(x)/(2x)  (upper half of a split Bessel tail)
//
// |x| <= 12 (|x|^2 <= 144): the ascending series (A&S 9.1.10, 9.1.11, 9.1.13 with
// psi(k+1) = H_k - gamma). Larger |x|: Hankel's expansion (A&S 9.2.7-9.2.10,
// DLMF 10.17.5-6), summed until its terms stop shrinking. Every stopping test
// compares squared moduli, so the hot path takes no square root. The series
// loses relative digits to cancellation when |Im x| is small and |x| near 12
// (terms grow to ~e^|x| before they cancel): absolute accuracy against the
// largest term is what it keeps.
//
// The engine of the buried/transmitted integrals has its own Bessel routine;
// the two are never mixed.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>


namespace somm {

using cd = std::complex<double>;

constexpr cd CI(0.0, 1.0);
constexpr double SPI = 3.141592653589793;
constexpr double EULER_GAMMA = 0.5772156649015329;
// A term is negligible when |term|^2 <= SER_EPS2 |sum|^2.
constexpr double SER_EPS2 = 1e-34;
// Series up to |x|^2 = 144, asymptotics above.
constexpr double BESSEL_SWITCH2 = 144.0;

inline double cnorm(const cd& z) { return z.real() * z.real() + z.imag() * z.imag(); }

// The next terms (k = dk) of the ascending series of J0 and J1(x)/x, added to
// their sums; q = -x^2/4.
inline void j01_series_step(const cd& q, double dk, cd& t0, cd& t1, cd& s0, cd& s1) {
    t0 = t0 * q / (dk * dk);
    t1 = t1 * q / (dk * (dk + 1.0));
    s0 += t0;
    s1 += t1;
}

inline void j01_series(cd z, cd& j0, cd& j1x) {
    const cd q = -(z * z) / 4.0;
    cd t0(1.0, 0.0), t1(0.5, 0.0);
    cd s0 = t0, s1 = t1;
    for (int k = 1; k <= 60; ++k) {
        const double dk = k;
        j01_series_step(q, dk, t0, t1, s0, s1);
        if (cnorm(t0) <= SER_EPS2 * cnorm(s0) && cnorm(t1) <= SER_EPS2 * cnorm(s1)) break;
    }
    j0 = s0;
    j1x = s1;
}

// Y0 and Y1 from the series' sums.
inline void jy01_finish(cd z, cd s0, cd s1, cd sy0, cd sy1, cd& j0, cd& j1x, cd& y0,
                                                       cd& y1) {
    const cd lg = std::log(z / 2.0) + EULER_GAMMA;
    j0 = s0;
    j1x = s1;
    const cd J1 = z * s1;
    y0 = (2.0 / SPI) * (lg * j0 + sy0);
    y1 = (2.0 / SPI) * (lg * J1 - 1.0 / z) - (z / (2.0 * SPI)) * sy1;
}

inline void jy01_series(cd z, cd& j0, cd& j1x, cd& y0, cd& y1) {
    const cd q = -(z * z) / 4.0;
    cd t0(1.0, 0.0), t1(0.5, 0.0);
    cd s0 = t0, s1 = t1;
    double hk = 0.0, hk1 = 1.0;  // harmonic numbers H_k and H_{k+1}
    cd sy0(0.0, 0.0), sy1(1.0, 0.0);
    for (int k = 1; k <= 60; ++k) {
        const double dk = k;
        j01_series_step(q, dk, t0, t1, s0, s1);
        hk += 1.0 / dk;
        hk1 += 1.0 / (dk + 1.0);
        const cd term0 = hk * t0;
        const cd term1 = (2.0 * (hk + hk1)) * t1;
        sy0 -= term0;
        sy1 += term1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(s0) && cnorm(t1) <= SER_EPS2 * cnorm(s1) &&
            cnorm(term0) <= SER_EPS2 * (cnorm(sy0) + 1.0) && cnorm(term1) <= SER_EPS2 * (cnorm(sy1) + 1.0))
            break;
    }
    jy01_finish(z, s0, s1, sy0, sy1, j0, j1x, y0, y1);
}

// The ascending series of four arguments at once, one per AVX2 lane. Each
// lane performs the scalar loop's operations in its order (complex products as
// ac - bd, ad + bc; quotients by a real part by part), so its sums carry the
// scalar loop's bits; a lane that has met its stop test keeps its sums while
// the others go on. The loop is a chain of dependent divisions, which the
// lanes share. With WithY the four sums of jy01_series, else those of j01_series.
struct SeriesSums4 {
    alignas(32) double s0r[4], s0i[4], s1r[4], s1i[4], y0r[4], y0i[4], y1r[4], y1i[4];
};

template <bool WithY>
inline void series4(const cd* z, SeriesSums4& out) {
    alignas(32) double qr_[4], qi_[4];
    for (int l = 0; l < 4; ++l) {
        const cd q = -(z[l] * z[l]) / 4.0;
        qr_[l] = q.real();
        qi_[l] = q.imag();
    }
    const __m256d qr = _mm256_load_pd(qr_), qi = _mm256_load_pd(qi_);
    const __m256d zero = _mm256_setzero_pd(), eps2 = _mm256_set1_pd(SER_EPS2), one = _mm256_set1_pd(1.0);
    __m256d t0r = one, t0i = zero, t1r = _mm256_set1_pd(0.5), t1i = zero;
    __m256d s0r = t0r, s0i = zero, s1r = t1r, s1i = zero;
    __m256d y0r = zero, y0i = zero, y1r = one, y1i = zero;
    __m256d live = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    double hk = 0.0, hk1 = 1.0;
    const auto norm = [](__m256d re, __m256d im) {
        return _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
    };
    const auto le = [](__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); };
    for (int k = 1; k <= 60; ++k) {
        const double dk = k;
        const __m256d d0 = _mm256_set1_pd(dk * dk), d1 = _mm256_set1_pd(dk * (dk + 1.0));
        const __m256d n0r = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(t0r, qr), _mm256_mul_pd(t0i, qi)), d0);
        const __m256d n0i = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(t0r, qi), _mm256_mul_pd(t0i, qr)), d0);
        const __m256d n1r = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(t1r, qr), _mm256_mul_pd(t1i, qi)), d1);
        const __m256d n1i = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(t1r, qi), _mm256_mul_pd(t1i, qr)), d1);
        t0r = _mm256_blendv_pd(t0r, n0r, live);
        t0i = _mm256_blendv_pd(t0i, n0i, live);
        t1r = _mm256_blendv_pd(t1r, n1r, live);
        t1i = _mm256_blendv_pd(t1i, n1i, live);
        s0r = _mm256_blendv_pd(s0r, _mm256_add_pd(s0r, t0r), live);
        s0i = _mm256_blendv_pd(s0i, _mm256_add_pd(s0i, t0i), live);
        s1r = _mm256_blendv_pd(s1r, _mm256_add_pd(s1r, t1r), live);
        s1i = _mm256_blendv_pd(s1i, _mm256_add_pd(s1i, t1i), live);
        __m256d stop = _mm256_and_pd(le(norm(t0r, t0i), _mm256_mul_pd(eps2, norm(s0r, s0i))),
                                     le(norm(t1r, t1i), _mm256_mul_pd(eps2, norm(s1r, s1i))));
        if constexpr (WithY) {
            hk += 1.0 / dk;
            hk1 += 1.0 / (dk + 1.0);
            const __m256d h0 = _mm256_set1_pd(hk), h1 = _mm256_set1_pd(2.0 * (hk + hk1));
            const __m256d a0r = _mm256_mul_pd(h0, t0r), a0i = _mm256_mul_pd(h0, t0i);
            const __m256d a1r = _mm256_mul_pd(h1, t1r), a1i = _mm256_mul_pd(h1, t1i);
            y0r = _mm256_blendv_pd(y0r, _mm256_sub_pd(y0r, a0r), live);
            y0i = _mm256_blendv_pd(y0i, _mm256_sub_pd(y0i, a0i), live);
            y1r = _mm256_blendv_pd(y1r, _mm256_add_pd(y1r, a1r), live);
            y1i = _mm256_blendv_pd(y1i, _mm256_add_pd(y1i, a1i), live);
            stop = _mm256_and_pd(stop, le(norm(a0r, a0i), _mm256_mul_pd(eps2, _mm256_add_pd(norm(y0r, y0i), one))));
            stop = _mm256_and_pd(stop, le(norm(a1r, a1i), _mm256_mul_pd(eps2, _mm256_add_pd(norm(y1r, y1i), one))));
        }
        live = _mm256_andnot_pd(stop, live);
        if (_mm256_movemask_pd(live) == 0) break;
    }
    _mm256_store_pd(out.s0r, s0r);
    _mm256_store_pd(out.s0i, s0i);
    _mm256_store_pd(out.s1r, s1r);
    _mm256_store_pd(out.s1i, s1i);
    _mm256_store_pd(out.y0r, y0r);
    _mm256_store_pd(out.y0i, y0i);
    _mm256_store_pd(out.y1r, y1r);
    _mm256_store_pd(out.y1i, y1i);
}

// One term of one order's Hankel sum: t takes the ratio to the next term; the
// first term that does not shrink is left out and ends the order, as does a
// negligible one.
inline void hankel_asym_step(const cd& ratio, bool want_plus, double sgn, cd& t, cd& sm, cd& sp, double& prev,
                             bool& live) {
    t = t * ratio;
    const double n = cnorm(t);
    if (n >= prev) {
        live = false;
        return;
    }
    sm += t;
    if (want_plus) sp += sgn * t;
    prev = n;
    live = n > SER_EPS2 * cnorm(sm);
}

// Sums of Hankel's expansion in powers of 1/(jz) (the H^(2) "minus" sums) and,
// when asked, of -1/(jz) (the H^(1) "plus" sums), orders 0 and 1. The
// expansion diverges: each order stops at its first term that does not shrink
// (that term is left out) or once its terms are negligible.
inline void hankel_asym_sums(cd z, bool want_plus, cd& s0m, cd& s1m, cd& s0p, cd& s1p) {
    const cd iz = cd(0.0, -1.0) / z;
    s0m = s1m = s0p = s1p = cd(1.0, 0.0);
    cd t0(1.0, 0.0), t1(1.0, 0.0);
    double prev0 = 1e300, prev1 = 1e300;
    bool live0 = true, live1 = true;
    for (int k = 0; k < 40 && (live0 || live1); ++k) {
        const double odd = 2.0 * k + 1.0;
        const double den = 8.0 * (k + 1.0);
        const double sgn = (k & 1) ? 1.0 : -1.0;
        if (live0) hankel_asym_step(iz * (-(odd * odd) / den), want_plus, sgn, t0, s0m, s0p, prev0, live0);
        if (live1) hankel_asym_step(iz * ((4.0 - odd * odd) / den), want_plus, sgn, t1, s1m, s1p, prev1, live1);
    }
}

// Hankel's sums of four arguments at once, lane by lane the operations of
// hankel_asym_sums in its order (so the same bits); each lane's order-0 and
// order-1 sums stop on their own tests, the rounds run while any goes on.
struct AsymSums4 {
    alignas(32) double s0mr[4], s0mi[4], s1mr[4], s1mi[4], s0pr[4], s0pi[4], s1pr[4], s1pi[4];
};

template <bool WantPlus>
inline void hankel_asym_sums4(const cd* z, AsymSums4& out) {
    alignas(32) double ir_[4], ii_[4];
    for (int l = 0; l < 4; ++l) {
        const cd iz = cd(0.0, -1.0) / z[l];
        ir_[l] = iz.real();
        ii_[l] = iz.imag();
    }
    const __m256d izr = _mm256_load_pd(ir_), izi = _mm256_load_pd(ii_);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), eps2 = _mm256_set1_pd(SER_EPS2);
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    struct Order {
        __m256d tr, ti, smr, smi, spr, spi, prev, live;
    };
    Order o[2];
    for (Order& q : o) q = Order{one, zero, one, zero, one, zero, _mm256_set1_pd(1e300), all};
    for (int k = 0; k < 40; ++k) {
        if (_mm256_movemask_pd(_mm256_or_pd(o[0].live, o[1].live)) == 0) break;
        const double odd = 2.0 * k + 1.0;
        const double den = 8.0 * (k + 1.0);
        const double sgn = (k & 1) ? 1.0 : -1.0;
        const double coef[2] = {-(odd * odd) / den, (4.0 - odd * odd) / den};
        for (int m = 0; m < 2; ++m) {
            Order& q = o[m];
            const __m256d c = _mm256_set1_pd(coef[m]);
            const __m256d rr = _mm256_mul_pd(izr, c), ri = _mm256_mul_pd(izi, c);
            const __m256d tr = _mm256_sub_pd(_mm256_mul_pd(q.tr, rr), _mm256_mul_pd(q.ti, ri));
            const __m256d ti = _mm256_add_pd(_mm256_mul_pd(q.tr, ri), _mm256_mul_pd(q.ti, rr));
            const __m256d n = _mm256_add_pd(_mm256_mul_pd(tr, tr), _mm256_mul_pd(ti, ti));
            // a term that does not shrink ends the order and is left out
            const __m256d take = _mm256_and_pd(q.live, _mm256_cmp_pd(n, q.prev, _CMP_NGE_UQ));
            q.tr = _mm256_blendv_pd(q.tr, tr, q.live);
            q.ti = _mm256_blendv_pd(q.ti, ti, q.live);
            q.smr = _mm256_blendv_pd(q.smr, _mm256_add_pd(q.smr, tr), take);
            q.smi = _mm256_blendv_pd(q.smi, _mm256_add_pd(q.smi, ti), take);
            if constexpr (WantPlus) {
                const __m256d sg = _mm256_set1_pd(sgn);
                q.spr = _mm256_blendv_pd(q.spr, _mm256_add_pd(q.spr, _mm256_mul_pd(sg, tr)), take);
                q.spi = _mm256_blendv_pd(q.spi, _mm256_add_pd(q.spi, _mm256_mul_pd(sg, ti)), take);
            }
            q.prev = _mm256_blendv_pd(q.prev, n, take);
            const __m256d goes_on = _mm256_cmp_pd(
                n, _mm256_mul_pd(eps2, _mm256_add_pd(_mm256_mul_pd(q.smr, q.smr), _mm256_mul_pd(q.smi, q.smi))),
                _CMP_GT_OQ);
            q.live = _mm256_and_pd(take, goes_on);
        }
    }
    _mm256_store_pd(out.s0mr, o[0].smr);
    _mm256_store_pd(out.s0mi, o[0].smi);
    _mm256_store_pd(out.s1mr, o[1].smr);
    _mm256_store_pd(out.s1mi, o[1].smi);
    _mm256_store_pd(out.s0pr, o[0].spr);
    _mm256_store_pd(out.s0pi, o[0].spi);
    _mm256_store_pd(out.s1pr, o[1].spr);
    _mm256_store_pd(out.s1pi, o[1].spi);
}

inline void bessel_from_sums(cd x, cd s0m, cd s1m, cd s0p, cd s1p, cd& b0, cd& b1x) {
    const cd w = std::sqrt(2.0 / (SPI * x));
    const cd e = std::exp(-CI * (x - SPI / 4.0));
    const cd p = w * e;
    const cd pinv = w / e;
    // J = (H^(1) + H^(2))/2; the order-1 phase e^{-+j pi/2} gives the factors +-j.
    b0 = (p * s0m + pinv * s0p) / 2.0;
    b1x = (CI / 2.0) * (p * s1m - pinv * s1p) / x;
}

inline void bessel_j0_j1x_asym(cd x, cd& b0, cd& b1x) {
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    bessel_from_sums(x, s0m, s1m, s0p, s1p, b0, b1x);
}

inline void bessel_j0_j1x(cd x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2)
        j01_series(x, b0, b1x);
    else
        bessel_j0_j1x_asym(x, b0, b1x);
}

// H0^(1)(x)/2 and H1^(1)(x)/(2x): the half of J that decays upwards, for the
// split tail of the Bessel form (H^(1) = J + jY; the plus sums with the phase
// e^{+j(x - pi/4)}, the order-1 phase e^{-j pi/2} giving the factor -j).
inline void hankel1_from_series(cd x, cd j0, cd j1x, cd y0, cd y1, cd& b0, cd& b1x) {
    b0 = (j0 + CI * y0) / 2.0;
    b1x = (x * j1x + CI * y1) / (2.0 * x);
}

inline void hankel1_from_sums(cd x, cd s0p, cd s1p, cd& b0, cd& b1x) {
    const cd p = std::sqrt(2.0 / (SPI * x)) * std::exp(CI * (x - SPI / 4.0));
    b0 = p * s0p / 2.0;
    b1x = (-CI * p * s1p / 2.0) / x;
}

inline void hankel1_half_asym(cd x, cd& b0, cd& b1x) {
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    hankel1_from_sums(x, s0p, s1p, b0, b1x);
}

inline void hankel1_half(cd x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        hankel1_from_series(x, j0, j1x, y0, y1, b0, b1x);
    } else {
        hankel1_half_asym(x, b0, b1x);
    }
}

inline void hankel2_from_series(cd x, cd j0, cd j1x, cd y0, cd y1, cd& b0, cd& b1x) {
    b0 = (j0 - CI * y0) / 2.0;
    b1x = (x * j1x - CI * y1) / (2.0 * x);
}

inline void hankel2_from_sums(cd x, cd s0m, cd s1m, cd& b0, cd& b1x) {
    const cd p = std::sqrt(2.0 / (SPI * x)) * std::exp(-CI * (x - SPI / 4.0));
    b0 = p * s0m / 2.0;
    b1x = (CI * p * s1m / 2.0) / x;
}

inline void hankel2_half_asym(cd x, cd& b0, cd& b1x) {
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, false, s0m, s1m, s0p, s1p);
    hankel2_from_sums(x, s0m, s1m, b0, b1x);
}

inline void hankel2_half(cd x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        hankel2_from_series(x, j0, j1x, y0, y1, b0, b1x);
    } else {
        hankel2_half_asym(x, b0, b1x);
    }
}

}  // namespace somm
