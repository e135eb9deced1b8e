// Binding table of the sinusoidal kernels; its rows are published as the subsystem lands.
#include "_accel_common.hpp"

// ===== Galerkin far fills ===================================================
// The fields of the currents 1, sin k z' and cos k z' - 1 of every source
// segment at the Gauss points of every test segment, reduced on the fly
// against the test side's CSR weights, so that nothing of size (M nq, N) is
// stored. Optionally folded into three caller arrays as out += scale * value.
#include "_sinusoidal_far_fill_inline.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

namespace {

using sinfar::Cz;
using FarResult = std::tuple<py::array, py::array, py::array>;

// ---------------------------------------------------------------------------
// Fold destination.

struct GalerkinFoldBlock {
    arr_cd_inout_c dst_const, dst_sin, dst_cos;
    double s_re = 1.0, s_im = 0.0;
};

// Accepts h only as it is: a complex128 array of shape (nnz, N), C-contiguous
// and writeable. Anything converted would take the update in a temporary.
arr_cd_inout_c galerkin_fold_dest(py::handle h, py::ssize_t nnz, py::ssize_t N, const char* which) {
    if (!py::array_t<cd>::check_(h))
        throw std::runtime_error(std::string("out[") + which + "] must be a complex128 array");
    auto a = py::reinterpret_borrow<py::array>(h);
    if (a.ndim() != 2 || a.shape(0) != nnz || a.shape(1) != N)
        throw std::runtime_error(std::string("out[") + which + "] must have shape (nnz, N)");
    constexpr int C_CONTIGUOUS = 0x0001, WRITEABLE = 0x0400;
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    if ((flags & C_CONTIGUOUS) == 0 || (flags & WRITEABLE) == 0)
        throw std::runtime_error(std::string("out[") + which + "] must be C-contiguous and writeable");
    return py::reinterpret_borrow<arr_cd_inout_c>(h);
}

bool galerkin_fold_block(const py::object& out, cd scale, py::ssize_t nnz, py::ssize_t N, GalerkinFoldBlock& block) {
    if (out.is_none()) return false;
    py::sequence seq = out;
    if (seq.size() != 3)
        throw std::runtime_error("out must be (const, sin, cos) \u2014 three (nnz, N) complex arrays");
    block.dst_const = galerkin_fold_dest(seq[0], nnz, N, "const");
    block.dst_sin = galerkin_fold_dest(seq[1], nnz, N, "sin");
    block.dst_cos = galerkin_fold_dest(seq[2], nnz, N, "cos");
    block.s_re = scale.real();
    block.s_im = scale.imag();
    return true;
}

// ---------------------------------------------------------------------------
// Extended-kernel tables: they point into the converted arguments.
struct GalerkinEkBlock {
    const double* src_a;
    const long* g_obs;
    const long* g_src;
    const double* gx;
    const double* gw;
    std::size_t n_gl;
};

// The arrays of one far-fill call after its checks.
struct FarArgs {
    const double *oc, *ot, *orad, *sc, *st, *shh, *gl_t, *gl_w;
    const cd* w_entry;
    const long* starts;
    std::size_t M, nq, N, nnz, n_qp;
};

// Checks from the views onward, in the order callers rely on; the shapes a
// wrong CSR table would carry out of bounds are refused too.
template <class K>
FarArgs far_fill_checked(const arr_d& obs_centers, const arr_d& obs_tangents, const arr_d& obs_radius,
                         const arr_d& src_centers, const arr_d& src_tangents, const arr_d& src_hh, K k,
                         const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry, const arr_i64& starts) {
    auto oc = obs_centers.unchecked<2>();
    auto ot = obs_tangents.unchecked<2>();
    auto orad = obs_radius.unchecked<1>();
    auto sc = src_centers.unchecked<2>();
    auto st = src_tangents.unchecked<2>();
    auto shh = src_hh.unchecked<1>();
    auto glt = gl_t.unchecked<1>();
    auto glw = gl_w.unchecked<1>();
    auto we = w_entry.unchecked<2>();
    auto sv = starts.unchecked<1>();
    if (oc.shape(1) != 3 || ot.shape(1) != 3 || sc.shape(1) != 3 || st.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    const py::ssize_t N = sc.shape(0);
    if (st.shape(0) != N || shh.shape(0) != N) throw std::runtime_error("src arrays must all have matching N");
    if (glt.shape(0) != glw.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    if (sv.shape(0) == 0) throw std::runtime_error("starts must have length n_test_segments + 1");
    if constexpr (std::is_same<K, cd>::value) {
        if (k.imag() > 0.0)
            throw std::runtime_error(
                "complex k with Im k > 0: e^{+jwt} requires Im k <= 0 so that e^{-jkR} decays");
    }
    const py::ssize_t M = sv.shape(0) - 1, nq = we.shape(1), nnz = we.shape(0);
    py::ssize_t rows = 0;
    if (__builtin_mul_overflow(M, nq, &rows) || oc.shape(0) != rows || ot.shape(0) != rows ||
        orad.shape(0) != rows)
        throw std::runtime_error("obs_centers/obs_tangents/obs_radius must have M*nq rows");
    const long* s = starts.data();
    if (s[M] != nnz) throw std::runtime_error("starts[-1] must equal w_entry's row count");
    bool csr_ok = s[0] == 0;
    for (py::ssize_t m = 0; csr_ok && m < M; ++m) csr_ok = s[m] <= s[m + 1];
    if (!csr_ok) throw std::runtime_error("starts must begin at 0 and never decrease");
    FarArgs a{obs_centers.data(), obs_tangents.data(), obs_radius.data(), src_centers.data(), src_tangents.data(),
              src_hh.data(), gl_t.data(), gl_w.data(), w_entry.data(), s,
              static_cast<std::size_t>(M), static_cast<std::size_t>(nq), static_cast<std::size_t>(N),
              static_cast<std::size_t>(nnz), static_cast<std::size_t>(glt.shape(0))};
    // Per-item scratch and band, sized before any work.
    accel::checked_size({a.N, a.n_qp + 3, 3}, "far fill scratch");
    accel::checked_size({a.nnz, a.N, 3}, "far fill band");
    return a;
}

// Result arrays: new ones, left for the items to zero, or the fold destinations.
struct FarOut {
    py::array c, s, o;
    cd *pc, *ps, *po;
};

FarOut far_outputs(const FarArgs& a, const GalerkinFoldBlock* fold) {
    FarOut r;
    if (fold != nullptr) {
        r.c = fold->dst_const;
        r.s = fold->dst_sin;
        r.o = fold->dst_cos;
    } else {
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(a.nnz), static_cast<py::ssize_t>(a.N)};
        r.c = py::array_t<cd>(shape);
        r.s = py::array_t<cd>(shape);
        r.o = py::array_t<cd>(shape);
    }
    r.pc = static_cast<cd*>(r.c.mutable_data());
    r.ps = static_cast<cd*>(r.s.mutable_data());
    r.po = static_cast<cd*>(r.o.mutable_data());
    return r;
}

// The item's accumulation target: three blocks of nrows x N, either the band
// (with a fold) or the result rows themselves.
struct Target {
    double* t[3];
};

// target row += w * Phi for every row of the item, w = w_entry[e, qt].
inline void far_reduce(const FarArgs& a, std::size_t e0, std::size_t e1, std::size_t qt, const Target& tg,
                       const double* const phr[3], const double* const phi[3]) {
    const std::size_t N = a.N;
    for (std::size_t e = e0; e < e1; ++e) {
        const cd w = a.w_entry[e * a.nq + qt];
        const double wr = w.real(), wi = w.imag();
        for (int x = 0; x < 3; ++x) {
            double* row = tg.t[x] + 2 * (e - e0) * N;
            const double* pr = phr[x];
            const double* pi = phi[x];
            for (std::size_t n = 0; n < N; ++n) {
                row[2 * n] += wr * pr[n] - wi * pi[n];
                row[2 * n + 1] += wr * pi[n] + wi * pr[n];
            }
        }
    }
}

// out rows += scale * band, scale on the left of the product; a real scale
// multiplies each part alone, so an infinity in one part stays there.
inline void far_fold(const double* band, cd* dst, std::size_t n, double s_re, double s_im, bool real_scale) {
    double* d = reinterpret_cast<double*>(dst);
    if (real_scale) {
        for (std::size_t i = 0; i < 2 * n; ++i) d[i] += s_re * band[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double vr = band[2 * i], vi = band[2 * i + 1];
            d[2 * i] += s_re * vr - s_im * vi;
            d[2 * i + 1] += s_re * vi + s_im * vr;
        }
    }
}

// Geometry of row o against source n.
inline sinfar::FarGeom far_geom(const FarArgs& a, std::size_t o, std::size_t n, double a2) {
    const double* c = a.oc + 3 * o;
    const double* to = a.ot + 3 * o;
    const double* cn = a.sc + 3 * n;
    const double* tn = a.st + 3 * n;
    const double vx = c[0] - cn[0], vy = c[1] - cn[1], vz = c[2] - cn[2];
    const double z = vx * tn[0] + vy * tn[1] + vz * tn[2];
    const double px = vx - z * tn[0], py = vy - z * tn[1], pz = vz - z * tn[2];
    sinfar::FarGeom g;
    g.rho2 = (px * px + py * py + pz * pz) + a2;
    g.rho = std::sqrt(g.rho2);
    g.z = z;
    g.td = to[0] * tn[0] + to[1] * tn[1] + to[2] * tn[2];
    g.rpf = (px * to[0] + py * to[1] + pz * to[2]) / g.rho;
    const double H = a.shh[n];
    g.d1 = z + H;
    g.d2 = z - H;
    g.r1 = std::sqrt(g.d1 * g.d1 + g.rho2);
    g.r2 = std::sqrt(g.d2 * g.d2 + g.rho2);
    return g;
}

// The loop over test segments shared by both bodies: per item the target, the
// per-row work row(o, target) for each Gauss point, then the fold. Scratch and
// band belong to the item; a failure to get them is reported after the loop.
template <class RowWork>
void far_loop(const FarArgs& a, const FarOut& r, const GalerkinFoldBlock* fold, bool fold_real,
              std::uintptr_t cancel_flag, double row_cost_ns, RowWork&& row) {
    accel::WorkLoop loop(cancel_flag);
    const double s_re = fold ? fold->s_re : 1.0, s_im = fold ? fold->s_im : 0.0;
    const std::ptrdiff_t M = static_cast<std::ptrdiff_t>(a.M);
    const std::size_t N = a.N;
    const double cost = row_cost_ns * static_cast<double>(a.M * a.nq);
#pragma omp parallel for schedule(static) if (accel::use_threads(static_cast<std::size_t>(std::min(cost, 1e18))))
    for (std::ptrdiff_t mi = 0; mi < M; ++mi) {
        loop.item([&] {
            const std::size_t m = static_cast<std::size_t>(mi);
            const std::size_t e0 = static_cast<std::size_t>(a.starts[m]);
            const std::size_t e1 = static_cast<std::size_t>(a.starts[m + 1]);
            if (e0 == e1) return;
            const std::size_t nrows = e1 - e0;
            std::vector<double> band;
            Target tg;
            if (fold != nullptr) {
                band.assign(3 * 2 * nrows * N, 0.0);
                for (int x = 0; x < 3; ++x) tg.t[x] = band.data() + x * 2 * nrows * N;
            } else {
                cd* dst[3] = {r.pc, r.ps, r.po};
                for (int x = 0; x < 3; ++x) {
                    tg.t[x] = reinterpret_cast<double*>(dst[x] + e0 * N);
                    std::fill(tg.t[x], tg.t[x] + 2 * nrows * N, 0.0);
                }
            }
            row(m, e0, e1, tg);
            if (fold != nullptr) {
                cd* dst[3] = {r.pc, r.ps, r.po};
                for (int x = 0; x < 3; ++x) far_fold(tg.t[x], dst[x] + e0 * N, nrows * N, s_re, s_im, fold_real);
            }
        });
    }
    loop.finish();
}

// ---------------------------------------------------------------------------
// Real wavenumber, optionally with the extended-kernel correction.

template <bool WITH_EK>
FarResult galerkin_far_fill_impl(const arr_d& obs_centers, const arr_d& obs_tangents, const arr_d& obs_radius,
                                 const arr_d& src_centers, const arr_d& src_tangents, const arr_d& src_hh,
                                 double k, double eta, const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry,
                                 const arr_i64& starts, std::uintptr_t cancel_flag, const GalerkinEkBlock* ek,
                                 const GalerkinFoldBlock* fold) {
    const FarArgs a = far_fill_checked(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                       gl_t, gl_w, w_entry, starts);
    accel::check_cancel_flag(cancel_flag);
    FarOut r = far_outputs(a, fold);
    const bool fold_real = fold == nullptr || fold->s_im == 0.0;
    {
        py::gil_scoped_release release;
        const std::size_t N = a.N, n_qp = a.n_qp, S = n_qp + 3, P = N * S;
        std::vector<sinfar::FarSrcReal> src(N);
        for (std::size_t n = 0; n < N; ++n) {
            const double H = a.shh[n];
            const double s = std::sin((0.5 * k) * H);
            src[n] = {H, std::sin(k * H), std::cos(k * H), -2.0 * s * s, sinfar::sin_minus_arg(k * H)};
        }
        const sinfar::FarRule rule(a.gl_t, a.gl_w, n_qp);
        const double p = eta / (k * 12.566370614359172);
        const double row_ns = static_cast<double>(N) * (20.0 + 8.0 * static_cast<double>(n_qp)) +
                              (WITH_EK ? static_cast<double>(N * ek->n_gl) * 30.0 : 0.0);

        far_loop(a, r, fold, fold_real, cancel_flag, row_ns,
                 [&](std::size_t m, std::size_t e0, std::size_t e1, const Target& tg) {
            std::vector<double> ph(3 * P);
            double* cph = ph.data() + P;
            double* sph = ph.data() + 2 * P;
            std::vector<sinfar::FarGeom> geom(N);
            std::vector<double> node(2 * N * n_qp);  // 1/r_q, then delta_q
            double* inv_rq = node.data();
            double* delta = node.data() + N * n_qp;
            std::vector<double> fields(6 * N);
            const double* phr[3] = {fields.data(), fields.data() + N, fields.data() + 2 * N};
            const double* phi[3] = {fields.data() + 3 * N, fields.data() + 4 * N, fields.data() + 5 * N};
            const long g_obs_m = WITH_EK ? ek->g_obs[m] : -1;

            for (std::size_t qt = 0; qt < a.nq; ++qt) {
                const std::size_t o = m * a.nq + qt;
                const double a2 = a.orad[o] * a.orad[o];
                for (std::size_t n = 0; n < N; ++n) {
                    const sinfar::FarGeom g = far_geom(a, o, n, a2);
                    geom[n] = g;
                    const double H = src[n].H;
                    double* slot = ph.data() + n * S;
                    slot[0] = -k * g.r2 * 0.5;
                    slot[1] = -k * g.r1 * 0.5;
                    slot[2] = (2.0 * k * H * g.z) / (g.r1 + g.r2);
                    double* ir = inv_rq + n * n_qp;
                    double* dl = delta + n * n_qp;
                    for (std::size_t q = 0; q < n_qp; ++q) {
                        const double dz = g.z - H * rule.t[q];
                        const double rq = std::sqrt(dz * dz + g.rho2);
                        const bool up = rule.near2[q];
                        const double d_ref = up ? g.d2 : g.d1, r_ref = up ? g.r2 : g.r1;
                        ir[q] = 1.0 / rq;
                        dl[q] = H * rule.step[q] * (dz + d_ref) / (rq + r_ref);
                        slot[3 + q] = -k * dl[q] * 0.5;
                    }
                }
                accel::sincos_group(ph.data(), sph, cph, P);

                for (std::size_t n = 0; n < N; ++n) {
                    const sinfar::FarGeom& g = geom[n];
                    const std::size_t b = n * S;
                    sinfar::FarFields<Cz> f = sinfar::far_fields_real(
                        g, src[n], rule, k, p, cph[b], sph[b], cph[b + 1], sph[b + 1], ph[b + 2], cph[b + 2],
                        sph[b + 2], cph + b + 3, sph + b + 3, inv_rq + n * n_qp, delta + n * n_qp);
                    if constexpr (WITH_EK) {
                        if (g_obs_m >= 0 && g_obs_m == ek->g_src[n]) {
                            const sinfar::EkSums D =
                                sinfar::ek_far_sums(g.z, g.rho, src[n].H, k, ek->gx, ek->gw, ek->n_gl);
                            sinfar::ek_far_apply(f, D, ek->src_a[n] * ek->src_a[n] * p);
                        }
                    }
                    const Cz pc = f.ez_c * g.td + f.er_c * g.rpf;
                    const Cz ps = f.ez_s * g.td + f.er_s * g.rpf;
                    const Cz po = f.ez_o * g.td + f.er_o * g.rpf;
                    fields[n] = pc.re;
                    fields[N + n] = ps.re;
                    fields[2 * N + n] = po.re;
                    fields[3 * N + n] = pc.im;
                    fields[4 * N + n] = ps.im;
                    fields[5 * N + n] = po.im;
                }
                far_reduce(a, e0, e1, qt, tg, phr, phi);
            }
        });
    }
    return FarResult(r.c, r.s, r.o);
}

// ---------------------------------------------------------------------------
// Complex wavenumber: its own body, so that the real one does not change with it.

FarResult galerkin_far_fill_cplx_impl(const arr_d& obs_centers, const arr_d& obs_tangents, const arr_d& obs_radius,
                                      const arr_d& src_centers, const arr_d& src_tangents, const arr_d& src_hh, cd k,
                                      cd eta, const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry,
                                      const arr_i64& starts, std::uintptr_t cancel_flag,
                                      const GalerkinFoldBlock* fold) {
    const FarArgs a = far_fill_checked(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                       gl_t, gl_w, w_entry, starts);
    accel::check_cancel_flag(cancel_flag);
    FarOut r = far_outputs(a, fold);
    {
        py::gil_scoped_release release;
        const std::size_t N = a.N, n_qp = a.n_qp;
        std::vector<sinfar::FarSrcCplx> src(N);
        for (std::size_t n = 0; n < N; ++n) {
            const double H = a.shh[n];
            const cd kH = k * H;
            const cd s = std::sin(0.5 * kH);
            const cd sin_kH = std::sin(kH);
            const cd smarg = std::abs(kH) < 0.1 ? sinfar::sin_minus_arg(kH) : sin_kH - kH;
            src[n] = {H, sin_kH, std::cos(kH), -2.0 * s * s, smarg};
        }
        const sinfar::FarRule rule(a.gl_t, a.gl_w, n_qp);
        const cd four_pi_k = k * 12.566370614359172;
        const cd p = eta / four_pi_k, p_rho_const = (-eta) / four_pi_k;
        const double row_ns = static_cast<double>(N) * (200.0 + 120.0 * static_cast<double>(n_qp));

        // No real-scale shortcut: the fold is always the complex product.
        far_loop(a, r, fold, false, cancel_flag, row_ns,
                 [&](std::size_t m, std::size_t e0, std::size_t e1, const Target& tg) {
            std::vector<double> node(2 * n_qp);
            double* inv_rq = node.data();
            double* delta = node.data() + n_qp;
            std::vector<double> fields(6 * N);
            const double* phr[3] = {fields.data(), fields.data() + N, fields.data() + 2 * N};
            const double* phi[3] = {fields.data() + 3 * N, fields.data() + 4 * N, fields.data() + 5 * N};
            for (std::size_t qt = 0; qt < a.nq; ++qt) {
                const std::size_t o = m * a.nq + qt;
                const double a2 = a.orad[o] * a.orad[o];
                for (std::size_t n = 0; n < N; ++n) {
                    const sinfar::FarGeom g = far_geom(a, o, n, a2);
                    const double H = src[n].H;
                    for (std::size_t q = 0; q < n_qp; ++q) {
                        const double dz = g.z - H * rule.t[q];
                        const double rq = std::sqrt(dz * dz + g.rho2);
                        const bool up = rule.near2[q];
                        const double d_ref = up ? g.d2 : g.d1, r_ref = up ? g.r2 : g.r1;
                        inv_rq[q] = 1.0 / rq;
                        delta[q] = H * rule.step[q] * (dz + d_ref) / (rq + r_ref);
                    }
                    const sinfar::FarFields<cd> f =
                        sinfar::far_fields_cplx(g, src[n], rule, k, p, p_rho_const, inv_rq, delta);
                    const cd pc = g.td * f.ez_c + g.rpf * f.er_c;
                    const cd ps = g.td * f.ez_s + g.rpf * f.er_s;
                    const cd po = g.td * f.ez_o + g.rpf * f.er_o;
                    fields[n] = pc.real();
                    fields[N + n] = ps.real();
                    fields[2 * N + n] = po.real();
                    fields[3 * N + n] = pc.imag();
                    fields[4 * N + n] = ps.imag();
                    fields[5 * N + n] = po.imag();
                }
                far_reduce(a, e0, e1, qt, tg, phr, phi);
            }
        });
    }
    return FarResult(r.c, r.s, r.o);
}

// ---------------------------------------------------------------------------
// Entries.

FarResult sinusoidal_galerkin_far_fill(const arr_d& obs_centers, const arr_d& obs_tangents, const arr_d& obs_radius,
                                       const arr_d& src_centers, const arr_d& src_tangents, const arr_d& src_hh,
                                       double k, double eta, const arr_d& gl_t, const arr_d& gl_w,
                                       const arr_cd& w_entry, const arr_i64& starts, std::uintptr_t cancel_flag,
                                       const py::object& out, cd scale) {
    GalerkinFoldBlock block;
    const py::ssize_t N = src_centers.shape(0);
    const py::ssize_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, block);
    return galerkin_far_fill_impl<false>(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                         eta, gl_t, gl_w, w_entry, starts, cancel_flag, nullptr,
                                         folding ? &block : nullptr);
}

FarResult sinusoidal_galerkin_far_fill_cplx(const arr_d& obs_centers, const arr_d& obs_tangents,
                                            const arr_d& obs_radius, const arr_d& src_centers,
                                            const arr_d& src_tangents, const arr_d& src_hh, cd k, cd eta,
                                            const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry,
                                            const arr_i64& starts, std::uintptr_t cancel_flag, const py::object& out,
                                            cd scale) {
    GalerkinFoldBlock block;
    const py::ssize_t N = src_centers.shape(0);
    const py::ssize_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, block);
    return galerkin_far_fill_cplx_impl(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                       eta, gl_t, gl_w, w_entry, starts, cancel_flag, folding ? &block : nullptr);
}

FarResult sinusoidal_galerkin_far_fill_ek(const arr_d& obs_centers, const arr_d& obs_tangents,
                                          const arr_d& obs_radius, const arr_d& src_centers,
                                          const arr_d& src_tangents, const arr_d& src_hh, double k, double eta,
                                          const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry,
                                          const arr_i64& starts, const arr_d& src_a, const arr_i64& group_obs,
                                          const arr_i64& group_src, const arr_d& ek_gx, const arr_d& ek_gw,
                                          std::uintptr_t cancel_flag, const py::object& out, cd scale) {
    auto sa = src_a.unchecked<1>();
    auto go = group_obs.unchecked<1>();
    auto gs = group_src.unchecked<1>();
    auto gx = ek_gx.unchecked<1>();
    auto gw = ek_gw.unchecked<1>();
    const py::ssize_t N = src_centers.shape(0);
    if (sa.shape(0) != N) throw std::runtime_error("src_a must have one radius per source segment");
    if (go.shape(0) != starts.shape(0) - 1)
        throw std::runtime_error("group_obs must have one label per test segment (len(starts) - 1)");
    if (gs.shape(0) != N) throw std::runtime_error("group_src must have one label per source segment");
    if (gw.shape(0) != gx.shape(0) || gx.shape(0) == 0)
        throw std::runtime_error("ek_gx and ek_gw must have matching length");
    const GalerkinEkBlock ek{src_a.data(), group_obs.data(), group_src.data(), ek_gx.data(), ek_gw.data(),
                             static_cast<std::size_t>(gx.shape(0))};
    GalerkinFoldBlock block;
    const py::ssize_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, block);
    return galerkin_far_fill_impl<true>(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                        eta, gl_t, gl_w, w_entry, starts, cancel_flag, &ek,
                                        folding ? &block : nullptr);
}

// Rows 5-7 of the table.
void register_far_fill_rows(py::module_& m) {
    const std::uintptr_t no_cancel = 0;
    const cd unit_scale(1.0, 0.0);
    m.def("sinusoidal_galerkin_far_fill", &sinusoidal_galerkin_far_fill,
          "Fused far fill for the package's SinusoidalGalerkinSolver: the plainly projected Eqs 76-79 field of "
          "the currents 1, sin kz' and cos kz' - 1 of every source segment at each test segment's nq Gauss "
          "points, reduced on the fly against the test weights; returns (contrib_const, contrib_sin, "
          "contrib_cos), each (nnz, N) complex, nnz the CSR support-entry count and `starts` that CSR's "
          "per-test-segment row index. src_* are the segments (free-space block) or the mirrored ones (PEC "
          "image block). With `out` (three (nnz, N) complex128 C-contiguous writeable arrays) no result arrays "
          "are allocated: each entry is folded as \"out += scale * value\" with scale on the left of the "
          "complex product, and the same three arrays come back; out = None with scale = 1 gives the unfolded "
          "result bit for bit.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"), py::arg("src_centers"),
          py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"), py::arg("eta"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("w_entry"), py::arg("starts"), py::arg("cancel_flag") = no_cancel,
          py::arg("out") = py::none(), py::arg("scale") = unit_scale);
    m.def("sinusoidal_galerkin_far_fill_cplx", &sinusoidal_galerkin_far_fill_cplx,
          "Complex-wavenumber twin of sinusoidal_galerkin_far_fill: the same three arrays for an in-medium "
          "k_m = k0*sqrt(eps_tilde) and its eta_m, both complex; requires Im k <= 0 (the e^{+jwt} convention) "
          "and raises otherwise rather than conjugating. There is no extended-kernel twin: the EK stays real-k, "
          "its Bessel-polynomial split assuming jkR purely imaginary.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"), py::arg("src_centers"),
          py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"), py::arg("eta"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("w_entry"), py::arg("starts"), py::arg("cancel_flag") = no_cancel,
          py::arg("out") = py::none(), py::arg("scale") = unit_scale);
    m.def("sinusoidal_galerkin_far_fill_ek", &sinusoidal_galerkin_far_fill_ek,
          "Extended-kernel twin of sinusoidal_galerkin_far_fill: the same fused far fill plus the EK delta on "
          "the pairs the group labels select. src_a is one radius per SOURCE segment; group_obs (one label per "
          "TEST segment, len(starts) - 1) and group_src (one per source segment) are the coaxial-and-equal-"
          "radius labels, a pair being eligible when g_obs[m] >= 0 and g_obs[m] == g_src[n]; ek_gx, ek_gw are "
          "the composite sinh-mapped rule built by the package's SinusoidalSolver._ek_delta_rule, passed in and "
          "not rebuilt, so that both backends integrate the delta on the same nodes. The same three (nnz, N) "
          "arrays and the same out/scale fold.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"), py::arg("src_centers"),
          py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"), py::arg("eta"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("w_entry"), py::arg("starts"), py::arg("src_a"), py::arg("group_obs"),
          py::arg("group_src"), py::arg("ek_gx"), py::arg("ek_gw"), py::arg("cancel_flag") = no_cancel,
          py::arg("out") = py::none(), py::arg("scale") = unit_scale);
}

}  // namespace
// ===== end Galerkin far fills ===============================================

void register_sinusoidal(py::module_& m) {
    m.attr("ek_ira_per_pair") = py::bool_(true);
    register_far_fill_rows(m);
}
