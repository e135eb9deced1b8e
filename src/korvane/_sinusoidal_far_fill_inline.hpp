// Per-pair fields of the fused sinusoidal Galerkin far fill: the currents 1,
// sin k z' and cos k z' - 1 of one source segment at one observer row, and the
// extended-kernel correction of a coaxial pair.
//
// The third current is not the difference of the cosine and constant fields:
// for a short segment that difference is (kH)^2 smaller than either term and
// would lose those digits. It is built instead from near-end differences
// (each node's distance and phase relative to its nearer segment end), the
// static integral minus its end-point trapezoid, and closed forms whose series
// branches keep small arguments accurate.
#pragma once

#include "_sinusoidal_field_inline.hpp"
#include "_stable_inline.hpp"

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace sinfar {

// sin u - u: the Taylor series through u^11 below |u| = 0.1, where the direct
// difference loses up to three digits per decade of u.
template <class T>
inline T sin_minus_arg(T u) {
    using std::abs;
    using std::sin;
    if (abs(u) < 0.1) {
        const T u2 = u * u;
        return -(u * u2 / 6.0) * (1.0 - (u2 / 20.0) * (1.0 - (u2 / 42.0) * (1.0 - (u2 / 72.0) * (1.0 - u2 / 110.0))));
    }
    return sin(u) - u;
}

// t - sinh t: series through t^13 below |t| = 1.
inline double asinh_minus_arg_from_t(double t) {
    if (std::fabs(t) < 1.0) {
        const double t2 = t * t;
        return -(t * t2 / 6.0) *
               (1.0 + (t2 / 20.0) * (1.0 + (t2 / 42.0) * (1.0 + (t2 / 72.0) * (1.0 + (t2 / 110.0) * (1.0 + t2 / 156.0)))));
    }
    return t - std::sinh(t);
}

// e^{jz} for a complex z.
inline std::complex<double> cexp_i(std::complex<double> z) {
    return std::exp(std::complex<double>(-z.imag(), z.real()));
}

// The source rule on [-1, 1] seen from the segment ends: each node refers to
// the nearer end (end 2 at z' = +H for t >= 0, end 1 at -H otherwise), its
// offset from that end in units of H, and the weight each end's term carries
// once the nodes are written as differences from it.
struct FarRule {
    std::vector<double> t, w, step;
    std::vector<unsigned char> near2;
    double w_hi = -1.0, w_lo = -1.0;
    std::size_t n = 0;

    FarRule(const double* gl_t, const double* gl_w, std::size_t n_qp)
        : t(gl_t, gl_t + n_qp), w(gl_w, gl_w + n_qp), step(n_qp), near2(n_qp), n(n_qp) {
        double hi = 0.0, lo = 0.0;
        for (std::size_t i = 0; i < n_qp; ++i) {
            const bool up = t[i] >= 0.0;
            near2[i] = up;
            step[i] = up ? 1.0 - t[i] : -(1.0 + t[i]);
            (up ? hi : lo) += w[i];
        }
        w_hi = hi - 1.0;
        w_lo = lo - 1.0;
    }
};

// The shared two-double complex value (plain product formula: the real-k body
// needs no infinity recovery and no library call in its hot loop), with the
// operators the cosine route reads best with.
using Cz = sinusoidal::Cx;
using sinusoidal::PairGeom;
inline Cz operator+(Cz a, Cz b) { return {a.re + b.re, a.im + b.im}; }
inline Cz operator-(Cz a, Cz b) { return {a.re - b.re, a.im - b.im}; }
inline Cz operator*(Cz a, Cz b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cz operator*(Cz a, double s) { return {a.re * s, a.im * s}; }
inline Cz operator*(double s, Cz a) { return {s * a.re, s * a.im}; }
// -j x and +j x
inline Cz mul_mj(Cz a) { return {a.im, -a.re}; }
inline Cz mul_j(Cz a) { return {-a.im, a.re}; }

// The three fields (Ez, Erho) of the currents 1, sin k z', cos k z' - 1.
template <class C>
struct FarFields {
    C ez_c, er_c, ez_s, er_s, ez_o, er_o;
};

// The part of the cosine route that is pure geometry: X = sinh of the
// asinh difference, and the static integral minus its end-point trapezoid.
struct FarStatic {
    double X, t_sing, int_inv_r0, d_lin;
};

inline FarStatic far_static(const PairGeom& g, double H) {
    FarStatic s;
    const double d1 = g.d1, d2 = g.d2, r1 = g.r1, r2 = g.r2, rho2 = g.rho * g.rho;
    s.int_inv_r0 = sinusoidal::static_integral(g);
    // X = sinh(asinh(d1/rho) - asinh(d2/rho)), by the first form where d1 and
    // d2 have one sign. Its denominator is 0 where that form reads 0/0: for
    // the observer in the plane of a zero-length source (d1 = d2 = 0, where
    // the two asinh are equal and X is 0), and where the lengths underflow: a
    // source shorter than about 1e-162 beside its own plane, where d1 d2
    // (d1 = -d2 = H) rounds to 0 and picks this branch, or a subnormal d1 = d2.
    // The second form holds there too and stays finite (rho >= the observer's
    // radius).
    if (d1 * d2 >= 0.0) {
        const double den = d2 * r1 + d1 * r2;
        if (den != 0.0)
            s.X = 2.0 * H * (d1 + d2) / den;
        else
            s.X = (d1 == 0.0 && d2 == 0.0) ? 0.0 : (d1 * r2 - d2 * r1) / rho2;
    } else {
        s.X = (d1 * r2 - d2 * r1) / rho2;
    }
    const double t = std::asinh(s.X);
    if (std::fabs(s.X) < 1.0)
        s.t_sing = asinh_minus_arg_from_t(t) + H * rho2 * (s.X * s.X) / (r1 * (r1 + r2) * r2);
    else
        s.t_sing = t - H * (1.0 / r2 + 1.0 / r1);
    // H (d1/r1 + d2/r2) - (r1 - r2) without the two cancellations.
    s.d_lin = -8.0 * H * H * H * g.z * rho2 / ((d1 * d2 + rho2 + r1 * r2) * (r1 + r2) * r1 * r2);
    return s;
}

// Per-source constants of the real-k body.
struct FarSrcReal {
    double H, sin_kH, cos_kH, cos_kH_m1, smarg_kH;
};

// Fields of source n at one row, real k. (ch_i, sh_i) are the cosine and sine of
// the end half-phases -k r_i / 2, (cphi, sphi) those of phi = k (r1 - r2)/2, and
// (cd, sd) per node those of -k delta_q / 2; inv_rq and delta are per node.
inline FarFields<Cz> far_fields_real(const PairGeom& g, const FarSrcReal& sc, const FarRule& rule, double k,
                                     double p, double ch2, double sh2, double ch1, double sh1, double phi,
                                     double cphi, double sphi, const double* cd, const double* sd,
                                     const double* inv_rq, const double* delta) {
    const double H = sc.H, rho = g.rho, rho2 = g.rho * g.rho, d1 = g.d1, d2 = g.d2;
    // End exponentials from the half-phases by the double-angle formulas.
    const Cz e1{ch1 * ch1 - sh1 * sh1, 2.0 * ch1 * sh1};
    const Cz e2{ch2 * ch2 - sh2 * sh2, 2.0 * ch2 * sh2};
    const sinusoidal::EndKernel k1 = sinusoidal::end_kernel(e1.re, e1.im, g.r1, k);
    const sinusoidal::EndKernel k2e = sinusoidal::end_kernel(e2.re, e2.im, g.r2, k);
    const Cz G1 = k1.G, G2 = k2e.G, T1 = k1.T, T2 = k2e.T;
    const Cz g1{-2.0 * sh1 * sh1 / g.r1, G1.im}, g2{-2.0 * sh2 * sh2 / g.r2, G2.im};  // (e - 1)/r

    // Node sums: the constant term's smooth remainder and the near-end form of
    // the same nodes for the cosine route.
    double reg_re = 0.0, reg_im = 0.0;
    Cz mreg{0.0, 0.0};
    for (std::size_t q = 0; q < rule.n; ++q) {
        const bool up = rule.near2[q];
        const double chr = up ? ch2 : ch1, shr = up ? sh2 : sh1;
        const Cz eref = up ? e2 : e1, gref = up ? g2 : g1;
        // The node's half-phase by angle addition from its end's.
        const double hs = shr * cd[q] + chr * sd[q];
        const double hc = chr * cd[q] - shr * sd[q];
        const Cz rem = sinusoidal::node_remainder(hc, hs, inv_rq[q]);
        reg_re += rem.re * rule.w[q];
        reg_im += rem.im * rule.w[q];
        const Cz em1{-2.0 * sd[q] * sd[q], 2.0 * sd[q] * cd[q]};
        mreg = mreg + (rule.w[q] * inv_rq[q]) * (eref * em1 - gref * delta[q]);
    }

    FarFields<Cz> f;
    const double kk = k * k;
    const FarStatic st = far_static(g, H);
    const Cz int_G0{st.int_inv_r0 + H * reg_re, H * reg_im};
    const sinusoidal::TermField fc = sinusoidal::const_term(g, k1, k2e, int_G0, k, p);
    const sinusoidal::TermField fs = sinusoidal::sin_term(g, k1, k2e, sc.sin_kH, sc.cos_kH, k, p);
    f.ez_c = fc.ez;
    f.er_c = fc.erho;
    f.ez_s = fs.ez;
    f.er_s = fs.erho;

    // cos k z' - 1.
    const Cz dT = T2 - T1;
    const Cz ez_bnd = T2 * d2 - T1 * d1;
    const Cz m_reg = g2 * rule.w_hi + g1 * rule.w_lo + mreg;
    const Cz d_int = m_reg * H + Cz{st.t_sing, 0.0} - (G1 + G2) * (sc.smarg_kH / k);
    f.ez_o = mul_j((d_int * kk - ez_bnd * sc.cos_kH_m1) * p);
    // W = -rho^2 int sin(k z') e^{-jkr}(1 + jkr)/r^3 dz' in closed form about the
    // mean phase e^{-jk(r1 + r2)/2}. A zero-length source (kH = 0) carries no
    // current: W's limit is 0 there, where the closed form reads 0/0.
    const double kH = k * H;
    const double A_ang = phi + kH, B_ang = kH - phi;
    const double w_even = kH == 0.0 ? 0.0
                                    : (st.d_lin / H) * sc.sin_kH * cphi +
                                          (A_ang * sin_minus_arg(B_ang) - B_ang * sin_minus_arg(A_ang)) / kH;
    const double w_odd = -(st.X * rho2 / (g.r1 * g.r2)) * sc.sin_kH * sphi;
    const Cz ref{cphi * e2.re + sphi * e2.im, cphi * e2.im - sphi * e2.re};
    const Cz W = Cz{w_even, w_odd} * ref;
    f.er_o = mul_mj((dT * (sc.cos_kH_m1 * rho2) - W * k) * (p / rho));
    return f;
}

// ---------------------------------------------------------------------------
// Complex wavenumber (a lossy medium): the same fields with complex k, p and
// phases, every exponential a library call; products and quotients are the
// runtime's (infinity and NaN recovery). Geometry stays real.

using cd = std::complex<double>;

struct FarSrcCplx {
    double H;
    cd sin_kH, cos_kH, cos_kH_m1, smarg_kH;
};

inline FarFields<cd> far_fields_cplx(const PairGeom& g, const FarSrcCplx& sc, const FarRule& rule, cd k, cd p,
                                     cd p_rho_const, const double* inv_rq, const double* delta) {
    const cd J(0.0, 1.0);
    const double H = sc.H, rho = g.rho, rho2 = g.rho * g.rho, d1 = g.d1, d2 = g.d2, r1 = g.r1, r2 = g.r2;
    const double ir1 = 1.0 / r1, ir2 = 1.0 / r2;
    // Half-phases -k r_i / 2 and their exponentials; e^{-jkr} - 1 = 2j sin(th) e^{j th}.
    const cd th1 = -k * (0.5 * r1), th2 = -k * (0.5 * r2);
    const cd x1 = cexp_i(th1), x2 = cexp_i(th2);
    const cd s1h = std::sin(th1), s2h = std::sin(th2);
    const cd e1 = x1 * x1, e2 = x2 * x2;
    const cd G1 = e1 * ir1, G2 = e2 * ir2;
    const cd P1 = ir1 * ir1 + J * k * ir1, P2 = ir2 * ir2 + J * k * ir2;
    const cd T1 = G1 * P1, T2 = G2 * P2;
    const cd g1 = 2.0 * J * s1h * x1 * ir1, g2 = 2.0 * J * s2h * x2 * ir2;

    cd reg(0.0, 0.0), mreg(0.0, 0.0);
    for (std::size_t q = 0; q < rule.n; ++q) {
        const bool up = rule.near2[q];
        const cd thr = up ? th2 : th1, xr = up ? x2 : x1;
        const cd eref = up ? e2 : e1, gref = up ? g2 : g1;
        const cd thd = -k * (0.5 * delta[q]);
        const cd xd = cexp_i(thd);
        const cd em1 = 2.0 * J * std::sin(thd) * xd;
        const cd thq = thr + thd;
        reg += rule.w[q] * (2.0 * J * std::sin(thq) * (xr * xd) * inv_rq[q]);
        mreg += (rule.w[q] * inv_rq[q]) * (eref * em1 - gref * delta[q]);
    }

    FarFields<cd> f;
    const cd dT = T2 - T1;
    const cd k2 = k * k;
    const FarStatic st = far_static(g, H);
    const cd int_G0 = st.int_inv_r0 + H * reg;
    const cd ez_bnd = T2 * d2 - T1 * d1;
    f.er_c = J * p_rho_const * rho * dT;
    f.ez_c = -J * p * (k2 * int_G0 + ez_bnd);

    const cd s2 = sc.sin_kH, s1 = -sc.sin_kH, c = sc.cos_kH;
    const cd Q1 = 1.0 - (d1 * d1) * P1, Q2 = 1.0 - (d2 * d2) * P2;
    const cd B1 = s1 * Q1 + k * d1 * c, B2 = s2 * Q2 + k * d2 * c;
    const cd U1 = k * c - s1 * d1 * P1, U2 = k * c - s2 * d2 * P2;
    f.er_s = -J * (p / rho) * (B2 * G2 - B1 * G1);
    f.ez_s = J * p * (U2 * G2 - U1 * G1);

    const cd m_reg = rule.w_hi * g2 + rule.w_lo * g1 + mreg;
    const cd d_int = H * m_reg + st.t_sing - (G1 + G2) * sc.smarg_kH / k;
    f.ez_o = J * p * (k2 * d_int - sc.cos_kH_m1 * ez_bnd);
    const cd kH = k * H;
    const cd phi = k * (2.0 * H * g.z / (r1 + r2));
    const cd cphi = std::cos(phi), sphi = std::sin(phi);
    const cd A_ang = phi + kH, B_ang = kH - phi;
    // W's limit for a zero-length source, as in the real body.
    const cd w_even = kH == 0.0 ? cd(0.0, 0.0)
                                : (st.d_lin / H) * sc.sin_kH * cphi +
                                      (A_ang * sin_minus_arg(B_ang) - B_ang * sin_minus_arg(A_ang)) / kH;
    const cd w_odd = -(st.X * rho2 / (r1 * r2)) * sc.sin_kH * sphi;
    const cd ref = x1 * x2;  // e^{-jk(r1 + r2)/2} from the two end half-phases
    const cd W = (w_even + J * w_odd) * ref;
    f.er_o = -J * (p / rho) * (sc.cos_kH_m1 * rho2 * dT - k * W);
    return f;
}

// ---------------------------------------------------------------------------
// Extended-kernel correction of a coaxial pair: the field of the kernel term
// (a_s^2/4) lap_perp G, the O(a_s^2) part of G averaged over the source wire's
// circumference, integrated over the source on the caller's rule in the
// variable t of z - z' = rho sinh t (R = rho cosh t, dz' = R dt), which
// gathers the nodes where the kernel is steep. Real k only.
struct EkSums {
    Cz z_c{0.0, 0.0}, r_c{0.0, 0.0}, z_s{0.0, 0.0}, r_s{0.0, 0.0}, z_o{0.0, 0.0}, r_o{0.0, 0.0};
};

inline EkSums ek_far_sums(double z, double rho, double H, double k, const double* gx, const double* gw,
                          std::size_t n_gl) {
    EkSums D;
    const double t_lo = std::asinh((z - H) / rho);  // end z' = +H
    const double t_hi = std::asinh((z + H) / rho);  // end z' = -H
    const double t_mid = 0.5 * (t_lo + t_hi), t_half = 0.5 * (t_hi - t_lo);
    const double rho2 = rho * rho, k2 = k * k;
    for (std::size_t q = 0; q < n_gl; ++q) {
        const double t = t_mid + t_half * gx[q];
        const double R = rho * std::cosh(t);
        const double zeta = rho * std::sinh(t);
        const double w = t_half * gw[q] * R;
        const double xi = z - zeta;
        const double kR = k * R;
        double sk, ck;
        ::sincos(kR, &sk, &ck);
        const double iR = 1.0 / R, iR2 = iR * iR;
        const Cz base{ck * iR, -sk * iR};
        const double kR2 = kR * kR, kR3 = kR2 * kR;
        // c_n theta_n(jkR) base / R^{2n}, theta_n the reverse Bessel polynomials.
        const Cz gd1 = Cz{1.0, kR} * base * iR2;
        const Cz gd2 = 0.25 * (Cz{3.0 - kR2, 3.0 * kR} * base) * (iR2 * iR2);
        const Cz gd3 = -0.125 * (Cz{15.0 - 6.0 * kR2, 15.0 * kR - kR3} * base) * (iR2 * iR2 * iR2);
        const Cz gd4 = 0.0625 * (Cz{kR2 * kR2 - 45.0 * kR2 + 105.0, 105.0 * kR - 10.0 * kR3} * base) *
                       (iR2 * iR2 * iR2 * iR2);
        const Cz lz = k2 * (-0.5 * gd1 + rho2 * gd2) + 2.0 * (gd2 + rho2 * gd3) + 4.0 * zeta * zeta * (gd3 + rho2 * gd4);
        const Cz lr = (zeta * rho) * (8.0 * gd3 + 4.0 * rho2 * gd4);
        const double s = std::sin(k * xi);
        const double sh = std::sin(0.5 * k * xi);
        const double c = -2.0 * sh * sh;
        D.z_c = D.z_c + w * lz;
        D.r_c = D.r_c + w * lr;
        D.z_s = D.z_s + (w * s) * lz;
        D.r_s = D.r_s + (w * s) * lr;
        D.z_o = D.z_o + (w * c) * lz;
        D.r_o = D.r_o + (w * c) * lr;
    }
    return D;
}

// E += -j gain D for the six fields.
inline void ek_far_apply(FarFields<Cz>& f, const EkSums& D, double gain) {
    auto add = [gain](Cz& e, Cz d) {
        e.re += gain * d.im;
        e.im -= gain * d.re;
    };
    add(f.ez_c, D.z_c);
    add(f.er_c, D.r_c);
    add(f.ez_s, D.z_s);
    add(f.er_s, D.r_s);
    add(f.ez_o, D.z_o);
    add(f.er_o, D.r_o);
}

}  // namespace sinfar
