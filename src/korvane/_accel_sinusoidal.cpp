// The NEC-2 three-term sinusoidal basis: tangential field tensors of the
// constant, sine and cosine terms of source segments at observer points (free
// space, reflection-coefficient image, extended thin-wire kernel), and the
// binding table.
//
// One work item is one observer row. The thin-wire rows take the sources four
// at a time in vector lanes: geometry and phases of the block, its 4-wide
// sines and cosines, then the closed-form fields, all in registers and a few
// hundred bytes of scratch. The extended-kernel rows run three passes over the
// sources: geometry and every phase, one batched 4-wide sine/cosine pass over
// all of them, then the fields. The scratch belongs to the thread and is sized
// once per call.
#include "_accel_common.hpp"
#include "_fresnel_inline.hpp"
#include "_sinusoidal_ek_inline.hpp"
#include "_sinusoidal_field_inline.hpp"
#include "_stable_inline.hpp"

#include <tuple>

namespace {

using sinusoidal::Cx;
using sinusoidal::CxT;
using sinusoidal::EkC;
using sinusoidal::V4d;
using sinusoidal::EkEnd;
using PhiTriple = std::tuple<py::array_t<cd>, py::array_t<cd>, py::array_t<cd>>;

// Per-call tables shared read-only by all rows. The per-source columns are
// padded to whole blocks of four by repeating the last source, so that a block
// loads four lanes of finite values; lanes past N are never stored.
struct SourceTables {
    std::vector<double> H, sin_kH, cos_kH;
    std::vector<double> cx, cy, cz, tx, ty, tz;  // filled for the blocked rows
};

inline std::size_t whole_blocks(std::size_t N) { return (N + 3) / 4; }

inline void pad_to_blocks(std::vector<double>& v, std::size_t N) { v.resize(4 * whole_blocks(N), v[N - 1]); }

// Per source: half-length, and sin(kH), cos(kH) in 4-wide groups.
inline SourceTables source_tables(const double* seg_h, std::size_t N, double k, bool vector_trig) {
    SourceTables t;
    t.H.resize(N);
    t.sin_kH.resize(N);
    t.cos_kH.resize(N);
    std::vector<double> arg(N);
    for (std::size_t n = 0; n < N; ++n) {
        t.H[n] = 0.5 * seg_h[n];
        arg[n] = k * t.H[n];
    }
    if (vector_trig) {
        accel::sincos_group(arg.data(), t.sin_kH.data(), t.cos_kH.data(), N);
    } else {
        for (std::size_t n = 0; n < N; ++n) {
            t.sin_kH[n] = std::sin(arg[n]);
            t.cos_kH[n] = std::cos(arg[n]);
        }
    }
    for (auto* v : {&t.H, &t.sin_kH, &t.cos_kH}) pad_to_blocks(*v, N);
    return t;
}

// Source centres and tangents by component, for loading four sources at once.
inline void source_columns(SourceTables& t, const double* sc, const double* st, std::size_t N) {
    std::vector<double>* cols[6] = {&t.cx, &t.cy, &t.cz, &t.tx, &t.ty, &t.tz};
    for (int d = 0; d < 3; ++d) {
        cols[d]->resize(N);
        cols[3 + d]->resize(N);
        for (std::size_t n = 0; n < N; ++n) {
            (*cols[d])[n] = sc[3 * n + d];
            (*cols[3 + d])[n] = st[3 * n + d];
        }
    }
    for (auto* v : cols) pad_to_blocks(*v, N);
}

inline V4d load4(const double* p) { return (V4d)_mm256_loadu_pd(p); }

// Four complex results (real and imaginary parts by lane) to out[0..3].
inline void store4(cd* out, V4d re, V4d im) {
    const __m256d lo = _mm256_unpacklo_pd((__m256d)re, (__m256d)im);  // r0 i0 r2 i2
    const __m256d hi = _mm256_unpackhi_pd((__m256d)re, (__m256d)im);  // r1 i1 r3 i3
    double* o = reinterpret_cast<double*>(out);
    _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// The image tables of a call, read through their flat data [m N + n].
struct ReflTables {
    const double *cos_th, *px, *py, *tm_p, *tn_p;
    cd eps_t;
};

// Fresnel field-dyad projection of one pair, shared by its three terms.
struct ReflPair {
    fresnel::Rho rho;
    double tm_p, tn_p, rho_p, td, rho_proj;
};

inline ReflPair refl_pair(cd eps_t, double ct, double tm_p, double tn_p, double rho_p, double td,
                          double rho_proj) {
    return {fresnel::fresnel_rho(eps_t, ct), tm_p, tn_p, rho_p, td, rho_proj};
}

// t_m.F.E for E = Ez t_n + Erho rho_vec/rho.
inline cd refl_project(const ReflPair& rp, cd Ez, cd Erho) {
    const cd tm_E = rp.td * Ez + rp.rho_proj * Erho;
    const cd E_p = rp.tn_p * Ez + rp.rho_p * Erho;
    return fresnel::field_weight(rp.rho, tm_E, rp.tm_p, E_p);
}

inline cd to_cd(Cx x) { return cd(x.re, x.im); }
inline cd to_cd(EkC x) { return cd(x.re, x.im); }

// ---------------------------------------------------------------------------
// Checks shared by the four entries, in their order.

struct FieldViews {
    std::size_t M, N, n_qp;
};

FieldViews check_field_args(const arr_d& obs_centers, const arr_d& obs_tangents, const arr_d& src_centers,
                            const arr_d& src_tangents, const arr_d& seg_h, const arr_d& gl_t, const arr_d& gl_w,
                            const arr_d* src_a, const arr_i8* ind1, const arr_i8* ind2) {
    (void)obs_centers.unchecked<2>();
    (void)obs_tangents.unchecked<2>();
    (void)src_centers.unchecked<2>();
    (void)src_tangents.unchecked<2>();
    (void)seg_h.unchecked<1>();
    (void)gl_t.unchecked<1>();
    (void)gl_w.unchecked<1>();
    const bool ek = src_a != nullptr;
    if (ek) {
        (void)src_a->unchecked<1>();
        (void)ind1->unchecked<1>();
        (void)ind2->unchecked<1>();
    }
    if (obs_centers.shape(1) != 3 || obs_tangents.shape(1) != 3 || src_centers.shape(1) != 3 ||
        src_tangents.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    if (obs_centers.shape(0) != obs_tangents.shape(0))
        throw std::runtime_error("obs_centers and obs_tangents must have matching N");
    const py::ssize_t N = src_centers.shape(0);
    if (!ek) {
        if (src_tangents.shape(0) != N || seg_h.shape(0) != N)
            throw std::runtime_error("src arrays must all have matching N");
    } else {
        if (src_tangents.shape(0) != N || seg_h.shape(0) != N || src_a->shape(0) != N || ind1->shape(0) != N ||
            ind2->shape(0) != N)
            throw std::runtime_error(
                "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N");
    }
    if (gl_t.shape(0) != gl_w.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    return {static_cast<std::size_t>(obs_centers.shape(0)), static_cast<std::size_t>(N),
            static_cast<std::size_t>(gl_t.shape(0))};
}

void check_refl_tables(std::size_t M, std::size_t N, std::initializer_list<const arr_d*> tables) {
    for (const arr_d* t : tables)
        if (t->ndim() != 2 || static_cast<std::size_t>(t->shape(0)) != M ||
            static_cast<std::size_t>(t->shape(1)) != N)
            throw std::runtime_error("refl tables must all have shape (M_obs, N_src)");
}

// The three results and every per-row scratch size must be representable
// before anything is allocated; an impossible size is refused the same way by
// all four entries.
void check_field_sizes(const FieldViews& v, const char* entry) {
    accel::checked_size({v.M, v.N}, entry);
    accel::checked_size({v.N, v.n_qp}, entry);
    accel::checked_size({v.N, v.n_qp + 2, 3}, entry);
}

// Estimated serial cost of a call: the phases dominate (a sine and a cosine
// each), then the closed forms per pair.
inline std::size_t field_cost_ns(const FieldViews& v) {
    const double pairs = static_cast<double>(v.M) * static_cast<double>(v.N);
    const double ns = pairs * (60.0 + 6.0 * static_cast<double>(v.n_qp));
    return ns > 1e18 ? static_cast<std::size_t>(1e18) : static_cast<std::size_t>(ns);
}

struct PhiOut {
    cd *c, *s, *o;
};

// ---------------------------------------------------------------------------
// Reduced (thin-wire) kernel.

// The sines and cosines of one block's S phase slots. The results are those of
// one 4-wide pass over the row's N S phases in source order, whose last
// (N S) mod 4 take the scalar sincos: those phases, all of the last source,
// keep the scalar path, so the bytes do not depend on the blocking.
inline void block_sincos(const V4d* ph, V4d* sph, V4d* cph, std::size_t n0, std::size_t N, std::size_t S) {
    for (std::size_t j = 0; j < S; ++j) {
        __m256d vs, vc;
        accel::sincos4((__m256d)ph[j], vs, vc);
        sph[j] = (V4d)vs;
        cph[j] = (V4d)vc;
    }
    const std::size_t scalar_tail = (N * S) % 4;
    if (scalar_tail != 0 && n0 + 4 >= N) {
        const int l = static_cast<int>(N - 1 - n0);
        for (std::size_t j = S - scalar_tail; j < S; ++j) {
            double sj, cj;
            ::sincos(ph[j][l], &sj, &cj);
            sph[j][l] = sj;
            cph[j][l] = cj;
        }
    }
}

// Row scratch: one block's phase slots and node reciprocals.
struct BlockScratch {
    std::vector<V4d> ph, cph, sph;  // n_qp + 2
    std::vector<V4d> inv_rq;        // n_qp
    void allocate(std::size_t n_qp) {
        ph.resize(n_qp + 2);
        cph.resize(n_qp + 2);
        sph.resize(n_qp + 2);
        inv_rq.resize(n_qp);
    }
};

// Four results (real and imaginary parts by lane) to out[n0 ..], lanes past N dropped.
inline void store_block(cd* out, int lanes, V4d re, V4d im) {
    if (lanes == 4) {
        store4(out, re, im);
    } else {
        for (int l = 0; l < lanes; ++l) out[l] = cd(re[l], im[l]);
    }
}

using PlainScratch = BlockScratch;

struct PlainCall {
    const double *oc, *ot;
    const SourceTables* src;
    const double *glt, *glw;
    std::size_t N, n_qp;
    double a_sq, k, p;
    ReflTables refl;
    PhiOut out;
};

// The scalar pair of lane l, as the static integral takes it.
inline sinusoidal::PairGeom lane_geometry(const sinusoidal::PairGeomT<V4d>& g, int l) {
    sinusoidal::PairGeom s;
    s.z = g.z[l];
    s.rvx = g.rvx[l];
    s.rvy = g.rvy[l];
    s.rvz = g.rvz[l];
    s.rho = g.rho[l];
    s.d1 = g.d1[l];
    s.d2 = g.d2[l];
    s.r1 = g.r1[l];
    s.r2 = g.r2[l];
    s.td = g.td[l];
    s.rpf = g.rpf[l];
    return s;
}

template <bool REFL>
void plain_row(const PlainCall& c, std::size_t m, PlainScratch& s) {
    using namespace sinusoidal;
    const std::size_t N = c.N, nq = c.n_qp, S = nq + 2;
    const double* cm = c.oc + 3 * m;
    const double* tm = c.ot + 3 * m;
    const SourceTables& src = *c.src;
    const double k = c.k;
    V4d *ph = s.ph.data(), *cph = s.cph.data(), *sph = s.sph.data(), *inv = s.inv_rq.data();
    cd* out_c = c.out.c + m * N;
    cd* out_s = c.out.s + m * N;
    cd* out_o = c.out.o + m * N;

    for (std::size_t n0 = 0; n0 < N; n0 += 4) {
        const int lanes = N - n0 < 4 ? static_cast<int>(N - n0) : 4;
        const V4d cn[3] = {load4(&src.cx[n0]), load4(&src.cy[n0]), load4(&src.cz[n0])};
        const V4d tn[3] = {load4(&src.tx[n0]), load4(&src.ty[n0]), load4(&src.tz[n0])};
        const V4d H = load4(&src.H[n0]);
        const PairGeomT<V4d> g = pair_geometry(cm, tm, cn, tn, H, c.a_sq);
        ph[0] = -k * g.r2;
        ph[1] = -k * g.r1;
        const V4d rho2 = g.rho * g.rho;
        for (std::size_t q = 0; q < nq; ++q) {
            const V4d dz = g.z - H * c.glt[q];
            const V4d rq = sqrt_of(dz * dz + rho2);
            ph[2 + q] = -0.5 * k * rq;
            inv[q] = 1.0 / rq;
        }
        block_sincos(ph, sph, cph, n0, N, S);

        const EndKernelT<V4d> e2 = end_kernel(cph[0], sph[0], g.r2, k);
        const EndKernelT<V4d> e1 = end_kernel(cph[1], sph[1], g.r1, k);

        // int_G0: exact static part, node remainder summed in node order.
        V4d sum_re = {0.0, 0.0, 0.0, 0.0}, sum_im = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t q = 0; q < nq; ++q) {
            const CxT<V4d> t = node_remainder(cph[2 + q], sph[2 + q], inv[q]);
            sum_re += c.glw[q] * t.re;
            sum_im += c.glw[q] * t.im;
        }
        V4d stat = {0.0, 0.0, 0.0, 0.0};
        for (int l = 0; l < lanes; ++l) stat[l] = static_integral(lane_geometry(g, l));
        const CxT<V4d> I0{stat + H * sum_re, H * sum_im};

        const TermFieldT<V4d> fc = const_term(g, e1, e2, I0, k, c.p);
        const V4d sk = load4(&src.sin_kH[n0]), ck = load4(&src.cos_kH[n0]);
        const TermFieldT<V4d> fs = sin_term(g, e1, e2, sk, ck, k, c.p);
        const TermFieldT<V4d> fo = cos_term(g, e1, e2, sk, ck, k, c.p);
        if constexpr (!REFL) {
            const CxT<V4d> pc = project(g, fc), ps = project(g, fs), po = project(g, fo);
            store_block(out_c + n0, lanes, pc.re, pc.im);
            store_block(out_s + n0, lanes, ps.re, ps.im);
            store_block(out_o + n0, lanes, po.re, po.im);
        } else {
            for (int l = 0; l < lanes; ++l) {
                const std::size_t n = n0 + l, mn = m * N + n;
                const double rho_p = (g.rvx[l] * c.refl.px[mn] + g.rvy[l] * c.refl.py[mn]) / g.rho[l];
                const ReflPair rp = refl_pair(c.refl.eps_t, c.refl.cos_th[mn], c.refl.tm_p[mn], c.refl.tn_p[mn],
                                              rho_p, g.td[l], g.rpf[l]);
                auto at = [l](const CxT<V4d>& x) { return cd(x.re[l], x.im[l]); };
                out_c[n] = refl_project(rp, at(fc.ez), at(fc.erho));
                out_s[n] = refl_project(rp, at(fs.ez), at(fs.erho));
                out_o[n] = refl_project(rp, at(fo.ez), at(fo.erho));
            }
        }
    }
}

// One parallel loop over rows; each thread sizes its scratch once. A failed
// allocation is recorded by the loop and reported after it.
template <class Scratch, class Alloc, class Row>
void run_rows(std::size_t M, std::size_t cost_ns, std::uintptr_t cancel_flag, Alloc&& alloc, Row&& row) {
    accel::WorkLoop loop(cancel_flag);
    const auto n_rows = static_cast<std::ptrdiff_t>(M);
#pragma omp parallel if (accel::use_threads(cost_ns))
    {
        Scratch s;
        loop.run([&] { alloc(s); });
#pragma omp for schedule(static)
        for (std::ptrdiff_t m = 0; m < n_rows; ++m) loop.item([&] { row(static_cast<std::size_t>(m), s); });
    }
    loop.finish();
}

template <bool REFL>
PhiTriple sinusoidal_field_tensor_impl(const arr_d& obs_centers, const arr_d& obs_tangents,
                                       const arr_d& src_centers, const arr_d& src_tangents, const arr_d& seg_h,
                                       double a, double k, double eta, const arr_d& gl_t, const arr_d& gl_w,
                                       const arr_d& cos_th, const arr_d& px_t, const arr_d& py_t,
                                       const arr_d& tm_p, const arr_d& tn_p, cd eps_t,
                                       std::uintptr_t cancel_flag, const char* entry) {
    const FieldViews v = check_field_args(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, gl_t, gl_w,
                                          nullptr, nullptr, nullptr);
    if constexpr (REFL) check_refl_tables(v.M, v.N, {&cos_th, &px_t, &py_t, &tm_p, &tn_p});
    accel::check_cancel_flag(cancel_flag);
    check_field_sizes(v, entry);

    const auto M = static_cast<py::ssize_t>(v.M), N = static_cast<py::ssize_t>(v.N);
    py::array_t<cd> Pc({M, N}), Ps({M, N}), Po({M, N});
    PlainCall c{obs_centers.data(), obs_tangents.data(), nullptr, gl_t.data(), gl_w.data(), v.N, v.n_qp, a * a, k, 0.0,
                ReflTables{nullptr, nullptr, nullptr, nullptr, nullptr, eps_t},
                PhiOut{Pc.mutable_data(), Ps.mutable_data(), Po.mutable_data()}};
    if constexpr (REFL)
        c.refl = ReflTables{cos_th.data(), px_t.data(), py_t.data(), tm_p.data(), tn_p.data(), eps_t};
    {
        py::gil_scoped_release release;
        if (v.M != 0 && v.N != 0) {
            SourceTables src = source_tables(seg_h.data(), v.N, k, true);
            source_columns(src, src_centers.data(), src_tangents.data(), v.N);
            c.src = &src;
            c.p = eta / (k * sinusoidal::FOUR_PI);
            run_rows<PlainScratch>(
                v.M, field_cost_ns(v), cancel_flag, [&](PlainScratch& s) { s.allocate(v.n_qp); },
                [&](std::size_t m, PlainScratch& s) { plain_row<REFL>(c, m, s); });
        }
    }
    return PhiTriple(std::move(Pc), std::move(Ps), std::move(Po));
}


// ---------------------------------------------------------------------------
// Extended thin-wire kernel.

struct EkCall {
    const double *oc, *ot;
    const SourceTables* src;
    const double *glt, *glw;
    const double *sa, *ext1, *ext2;  // per source, padded to whole blocks; ext: 1.0 where the end is GXX
    std::size_t N, n_qp;
    double a_sq, k, con;
    ReflTables refl;
    PhiOut out;
};

template <bool REFL>
void ek_row(const EkCall& c, std::size_t m, BlockScratch& s) {
    using namespace sinusoidal;
    const std::size_t N = c.N, nq = c.n_qp, S = nq + 2;
    const double* cm = c.oc + 3 * m;
    const double* tm = c.ot + 3 * m;
    const SourceTables& src = *c.src;
    const double k = c.k, con = c.con;
    V4d *ph = s.ph.data(), *cph = s.cph.data(), *sph = s.sph.data(), *inv = s.inv_rq.data();
    cd* out_c = c.out.c + m * N;
    cd* out_s = c.out.s + m * N;
    cd* out_o = c.out.o + m * N;

    for (std::size_t n0 = 0; n0 < N; n0 += 4) {
        const int lanes = N - n0 < 4 ? static_cast<int>(N - n0) : 4;
        // Geometry and the ordering of the two radii.
        const V4d cn[3] = {load4(&src.cx[n0]), load4(&src.cy[n0]), load4(&src.cz[n0])};
        const V4d tn[3] = {load4(&src.tx[n0]), load4(&src.ty[n0]), load4(&src.tz[n0])};
        const V4d H = load4(&src.H[n0]);
        const PairGeomT<V4d> pg = pair_geometry(cm, tm, cn, tn, H, c.a_sq);
        const V4d rhx = pg.rho, sa = load4(&c.sa[n0]);
        const M4 swapped = rhx < sa;
        const V4d rh = swapped ? sa : rhx;
        const V4d b = swapped ? rhx : sa;
        const V4d z2 = H - pg.z;
        const V4d z1 = -(H + pg.z);
        const M4 ext1 = load4(&c.ext1[n0]) != 0.0, ext2 = load4(&c.ext2[n0]) != 0.0;
        const V4d R1 = ext1 ? rh : rhx;
        const V4d R2 = ext2 ? rh : rhx;
        const V4d r2_1 = z1 * z1 + R1 * R1;
        const V4d r_1 = sqrt_of(r2_1);
        const V4d r2_2 = z2 * z2 + R2 * R2;
        const V4d r_2 = sqrt_of(r2_2);
        ph[0] = -k * r_1;
        ph[1] = -k * r_2;
        const V4d rh2 = rh * rh;
        for (std::size_t q = 0; q < nq; ++q) {
            const V4d dz = pg.z - H * c.glt[q];
            const V4d rq = sqrt_of(dz * dz + rh2);
            ph[2 + q] = -0.5 * k * rq;
            inv[q] = 1.0 / rq;
        }
        block_sincos(ph, sph, cph, n0, N, S);

        // End terms: GXX where the end code asks for it, GX elsewhere.
        auto end_term = [&](M4 ext, V4d zz, V4d r2, V4d r, V4d ch, V4d sh) {
            const bool any_x = _mm256_movemask_pd((__m256d)ext) != 0;
            const bool all_x = _mm256_movemask_pd((__m256d)ext) == 0xF;
            if (all_x) return ek_end_gxx(k, zz, rh, b, r2, r, ch, sh, swapped);
            const EkEndT<V4d> gx = ek_end_gx(zz, rhx, r2, r, k, ch, sh);
            if (!any_x) return gx;
            return pick(ext, ek_end_gxx(k, zz, rh, b, r2, r, ch, sh, swapped), gx);
        };
        const EkEndT<V4d> e1 = end_term(ext1, z1, r2_1, r_1, cph[0], sph[0]);
        const EkEndT<V4d> e2 = end_term(ext2, z2, r2_2, r_2, cph[1], sph[1]);
        const V4d ss = load4(&src.sin_kH[n0]), cs = load4(&src.cos_kH[n0]);

        const EkCT<V4d> ez_sin = ek_mul_j(con, (e2.g1 - e1.g1) * (k * cs) - (e2.g1p + e1.g1p) * ss);
        const EkCT<V4d> ez_cos = ek_mul_j(-con, (e2.g1 + e1.g1) * (k * ss) + (e2.g1p - e1.g1p) * cs);
        const EkCT<V4d> erho_sin = ek_mul_j(-con, (z2 * e2.g2p + z1 * e1.g2p + e2.g2 + e1.g2) * ss -
                                                      (z2 * e2.g2 - z1 * e1.g2) * (k * cs));
        const EkCT<V4d> erho_cos = ek_mul_j(-con, (z2 * e2.g2p - z1 * e1.g2p + e2.g2 - e1.g2) * cs +
                                                      (z2 * e2.g2 + z1 * e1.g2) * (k * ss));
        const EkCT<V4d> erho_const = ek_mul_j(con, e2.g3 - e1.g3);

        // Constant-term integral on the larger radius.
        const V4d rr_1 = sqrt_of(z1 * z1 + rh2), rr_2 = sqrt_of(z2 * z2 + rh2);
        V4d sum_re = {0.0, 0.0, 0.0, 0.0}, sum_im = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t q = 0; q < nq; ++q) {
            const CxT<V4d> t = node_remainder(cph[2 + q], sph[2 + q], inv[q]);
            sum_re += c.glw[q] * t.re;
            sum_im += c.glw[q] * t.im;
        }
        V4d stat = {0.0, 0.0, 0.0, 0.0};
        for (int l = 0; l < lanes; ++l) stat[l] = stable_asinh_diff(z1[l], z2[l], rh2[l], rr_1[l], rr_2[l]);
        const EkCT<V4d> int_G0{stat + H * sum_re, H * sum_im};
        const V4d bk = k * b;
        const V4d bk2 = 0.25 * bk * bk;
        const EkCT<V4d> ez_const = ek_mul_j(-con, (e2.g1p - e1.g1p) + (k * k * (1.0 - bk2)) * int_G0 -
                                                      bk2 * (e2.gzp - e1.gzp));

        if constexpr (!REFL) {
            const EkCT<V4d> pc = pg.td * ez_const + pg.rpf * erho_const;
            const EkCT<V4d> ps = pg.td * ez_sin + pg.rpf * erho_sin;
            const EkCT<V4d> po = pg.td * ez_cos + pg.rpf * erho_cos;
            store_block(out_c + n0, lanes, pc.re, pc.im);
            store_block(out_s + n0, lanes, ps.re, ps.im);
            store_block(out_o + n0, lanes, po.re, po.im);
        } else {
            for (int l = 0; l < lanes; ++l) {
                const std::size_t n = n0 + l, mn = m * N + n;
                const double rho_p = (pg.rvx[l] * c.refl.px[mn] + pg.rvy[l] * c.refl.py[mn]) / pg.rho[l];
                const ReflPair rp = refl_pair(c.refl.eps_t, c.refl.cos_th[mn], c.refl.tm_p[mn], c.refl.tn_p[mn],
                                              rho_p, pg.td[l], pg.rpf[l]);
                auto at = [l](const EkCT<V4d>& x) { return cd(x.re[l], x.im[l]); };
                out_c[n] = refl_project(rp, at(ez_const), at(erho_const));
                out_s[n] = refl_project(rp, at(ez_sin), at(erho_sin));
                out_o[n] = refl_project(rp, at(ez_cos), at(erho_cos));
            }
        }
    }
}

template <bool REFL>
PhiTriple sinusoidal_field_tensor_ek_impl(const arr_d& obs_centers, const arr_d& obs_tangents,
                                          const arr_d& src_centers, const arr_d& src_tangents,
                                          const arr_d& seg_h, double a, double k, double eta, const arr_d& gl_t,
                                          const arr_d& gl_w, const arr_d& src_a, const arr_i8& ind1,
                                          const arr_i8& ind2, const arr_d& cos_th, const arr_d& px_t,
                                          const arr_d& py_t, const arr_d& tm_p, const arr_d& tn_p, cd eps_t,
                                          std::uintptr_t cancel_flag, const char* entry) {
    const FieldViews v = check_field_args(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, gl_t, gl_w,
                                          &src_a, &ind1, &ind2);
    if constexpr (REFL) check_refl_tables(v.M, v.N, {&cos_th, &px_t, &py_t, &tm_p, &tn_p});
    accel::check_cancel_flag(cancel_flag);
    check_field_sizes(v, entry);

    const auto M = static_cast<py::ssize_t>(v.M), N = static_cast<py::ssize_t>(v.N);
    py::array_t<cd> Pc({M, N}), Ps({M, N}), Po({M, N});
    EkCall c{obs_centers.data(), obs_tangents.data(), nullptr, gl_t.data(), gl_w.data(), nullptr, nullptr, nullptr, v.N, v.n_qp, a * a, k, 0.0,
             ReflTables{nullptr, nullptr, nullptr, nullptr, nullptr, eps_t},
             PhiOut{Pc.mutable_data(), Ps.mutable_data(), Po.mutable_data()}};
    if constexpr (REFL)
        c.refl = ReflTables{cos_th.data(), px_t.data(), py_t.data(), tm_p.data(), tn_p.data(), eps_t};
    {
        py::gil_scoped_release release;
        if (v.M != 0 && v.N != 0) {
            SourceTables src = source_tables(seg_h.data(), v.N, k, false);
            source_columns(src, src_centers.data(), src_tangents.data(), v.N);
            std::vector<double> sa_v(src_a.data(), src_a.data() + v.N), ext1_v(v.N), ext2_v(v.N);
            for (std::size_t n = 0; n < v.N; ++n) {
                ext1_v[n] = ind1.data()[n] != 2 ? 1.0 : 0.0;
                ext2_v[n] = ind2.data()[n] != 2 ? 1.0 : 0.0;
            }
            for (auto* t : {&sa_v, &ext1_v, &ext2_v}) pad_to_blocks(*t, v.N);
            c.src = &src;
            c.sa = sa_v.data();
            c.ext1 = ext1_v.data();
            c.ext2 = ext2_v.data();
            c.con = eta / (k * sinusoidal::FOUR_PI);
            run_rows<BlockScratch>(
                v.M, field_cost_ns(v), cancel_flag, [&](BlockScratch& s) { s.allocate(v.n_qp); },
                [&](std::size_t m, BlockScratch& s) { ek_row<REFL>(c, m, s); });
        }
    }
    return PhiTriple(std::move(Pc), std::move(Ps), std::move(Po));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries.

PhiTriple sinusoidal_field_tensor(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers, arr_d src_tangents,
                                  arr_d seg_h, double a, double k, double eta, arr_d gl_t, arr_d gl_w,
                                  std::uintptr_t cancel_flag) {
    const arr_d none;
    return sinusoidal_field_tensor_impl<false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                               eta, gl_t, gl_w, none, none, none, none, none, cd(0.0, 0.0),
                                               cancel_flag, "sinusoidal_field_tensor");
}

PhiTriple sinusoidal_field_tensor_refl(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers,
                                       arr_d src_tangents, arr_d seg_h, double a, double k, double eta, arr_d gl_t,
                                       arr_d gl_w, arr_d cos_th, arr_d px, arr_d py_, arr_d tm_p, arr_d tn_p,
                                       cd eps_t, std::uintptr_t cancel_flag) {
    return sinusoidal_field_tensor_impl<true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                              eta, gl_t, gl_w, cos_th, px, py_, tm_p, tn_p, eps_t, cancel_flag,
                                              "sinusoidal_field_tensor_refl");
}

PhiTriple sinusoidal_field_tensor_ek(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers, arr_d src_tangents,
                                     arr_d seg_h, double a, double k, double eta, arr_d gl_t, arr_d gl_w,
                                     arr_d src_a, arr_i8 ind1, arr_i8 ind2, std::uintptr_t cancel_flag) {
    const arr_d none;
    return sinusoidal_field_tensor_ek_impl<false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                                  k, eta, gl_t, gl_w, src_a, ind1, ind2, none, none, none, none,
                                                  none, cd(0.0, 0.0), cancel_flag, "sinusoidal_field_tensor_ek");
}

PhiTriple sinusoidal_field_tensor_ek_refl(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers,
                                          arr_d src_tangents, arr_d seg_h, double a, double k, double eta,
                                          arr_d gl_t, arr_d gl_w, arr_d src_a, arr_i8 ind1, arr_i8 ind2,
                                          arr_d cos_th, arr_d px, arr_d py_, arr_d tm_p, arr_d tn_p, cd eps_t,
                                          std::uintptr_t cancel_flag) {
    return sinusoidal_field_tensor_ek_impl<true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                                 k, eta, gl_t, gl_w, src_a, ind1, ind2, cos_th, px, py_, tm_p,
                                                 tn_p, eps_t, cancel_flag, "sinusoidal_field_tensor_ek_refl");
}

// ---------------------------------------------------------------------------
// Binding table.

void register_sinusoidal(py::module_& m) {
    m.attr("ek_ira_per_pair") = py::bool_(true);
    const py::int_ no_cancel(0);
    m.def("sinusoidal_field_tensor", &sinusoidal_field_tensor,
          "Tangential field tensor for the NEC2 three-term basis. Returns (Phi_const, Phi_sin, Phi_cos), each "
          "(M, N) complex. obs_*/src_* can be the same arrays (free-space build) or src_* mirrored (PEC image "
          "build).",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"), py::arg("src_tangents"),
          py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("cancel_flag") = no_cancel);
    m.def("sinusoidal_field_tensor_refl", &sinusoidal_field_tensor_refl,
          "Reflection-coefficient finite-ground variant of sinusoidal_field_tensor: src_* are the MIRRORED image "
          "sources, and the tangential projection applies NEC's Fresnel field dyad, with rho_v and rho_h "
          "computed in the kernel at each pair's specular angle from eps_t and the wavenumber-free (M, N) tables "
          "cos_th, px, py, tm_p, tn_p (built by the package's SinusoidalSolver._image_refl_band). Returns the "
          "same three (M, N) complex arrays.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"), py::arg("src_tangents"),
          py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("cos_th"), py::arg("px"), py::arg("py"), py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t"),
          py::arg("cancel_flag") = no_cancel);
    m.def("sinusoidal_field_tensor_ek", &sinusoidal_field_tensor_ek,
          "Extended thin-wire kernel variant of sinusoidal_field_tensor (NEC-2's EKSCX): the same three-array "
          "contract and observer-side radius a, plus three per-SOURCE tables: src_a (NEC's BX, the source "
          "conductor radius of the O(a^2) expansion) and the int8 end codes ind1, ind2 from the package's "
          "SinusoidalSolver._ek_gating (0 or 1 selects the extended end term GXX, 2 the thin-wire GX). IRA is "
          "not an argument: it is resolved per pair from that pair's own rhx < src_a, the comparison that "
          "orders (rh, b). src_* may be the mirrored image sources, with the end-code tables unchanged.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"), py::arg("src_tangents"),
          py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("src_a"), py::arg("ind1"), py::arg("ind2"), py::arg("cancel_flag") = no_cancel);
    m.def("sinusoidal_field_tensor_ek_refl", &sinusoidal_field_tensor_ek_refl,
          "The extended-kernel tables of sinusoidal_field_tensor_ek (IRA resolved per pair) with the Fresnel "
          "field-dyad projection of sinusoidal_field_tensor_refl in place of the plain tangential one; src_* "
          "are the MIRRORED image sources. Returns the same three (M, N) complex arrays.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"), py::arg("src_tangents"),
          py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("src_a"), py::arg("ind1"), py::arg("ind2"), py::arg("cos_th"), py::arg("px"), py::arg("py"),
          py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t"), py::arg("cancel_flag") = no_cancel);
}
