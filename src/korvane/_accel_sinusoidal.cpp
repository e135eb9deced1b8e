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
    // H is half of each segment length, and sin_kH, cos_kH are the sine and cosine of k times that
    // half-length; after padding each of the three holds 4 * whole_blocks(N) entries.
    std::vector<double> H, sin_kH, cos_kH;
    // After source_columns these six columns have the same padded length as H, so a 4-wide load at
    // any block start n0 stays inside the vector.
    std::vector<double> cx, cy, cz, tx, ty, tz;  // filled for the blocked rows
};

// The number of four-source blocks needed to cover N sources, rounding up: N = 5 gives 2, N = 8
// gives 2, N = 0 gives 0.
inline std::size_t whole_blocks(std::size_t N) { return (N + 3) / 4; }

// Grows v to a whole number of blocks, filling the new entries with v[N-1]: N = 5 gives size 8,
// with entries 5..7 equal to entry 4. N must be at least 1 because v[N-1] is read, so callers
// reach this only when N != 0.
inline void pad_to_blocks(std::vector<double>& v, std::size_t N) { v.resize(4 * whole_blocks(N), v[N - 1]); }

// Per source: half-length, and sin(kH), cos(kH) in 4-wide groups.
inline SourceTables source_tables(const double* seg_h, std::size_t N, double k, bool vector_trig) {
    SourceTables t;
    t.H.resize(N);
    t.sin_kH.resize(N);
    t.cos_kH.resize(N);
    // arg holds the unpadded phases k H; it is used only as input to the trig step.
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
    // Padding comes after the trig step, so the padded entries copy the last real source's values
    // rather than being computed again.
    for (auto* v : {&t.H, &t.sin_kH, &t.cos_kH}) pad_to_blocks(*v, N);
    return t;
}

// Source centres and tangents by component, for loading four sources at once.
inline void source_columns(SourceTables& t, const double* sc, const double* st, std::size_t N) {
    // Slots 0..2 are the centre components and slots 3..5 the tangent components, so component d
    // of a centre goes to cols[d] and of a tangent to cols[3 + d].
    std::vector<double>* cols[6] = {&t.cx, &t.cy, &t.cz, &t.tx, &t.ty, &t.tz};
    for (int d = 0; d < 3; ++d) {
        cols[d]->resize(N);
        cols[3 + d]->resize(N);
        // sc and st are row-major (N, 3), so sc[3 n + d] is component d of source n; this loop
        // turns them into one contiguous column per component.
        for (std::size_t n = 0; n < N; ++n) {
            (*cols[d])[n] = sc[3 * n + d];
            (*cols[3 + d])[n] = st[3 * n + d];
        }
    }
    // Padding all six columns lets the last, partial block load four lanes, with the extra lanes
    // repeating the last source.
    for (auto* v : cols) pad_to_blocks(*v, N);
}

// Unaligned load of p[0..3]; it relies on the padded tables for the reads in the last block.
inline V4d load4(const double* p) { return (V4d)_mm256_loadu_pd(p); }

// Four complex results (real and imaginary parts by lane) to out[0..3].
inline void store4(cd* out, V4d re, V4d im) {
    // The vector type is reinterpreted as __m256d for the intrinsics; unpacklo and unpackhi pair
    // the real and imaginary parts of lanes (0, 2) and (1, 3).
    const __m256d lo = _mm256_unpacklo_pd((__m256d)re, (__m256d)im);  // r0 i0 r2 i2
    const __m256d hi = _mm256_unpackhi_pd((__m256d)re, (__m256d)im);  // r1 i1 r3 i3
    // std::complex<double> is laid out as two doubles, real then imaginary, so out can be written
    // as a flat double array.
    double* o = reinterpret_cast<double*>(out);
    // Selector 0x20 joins the low halves of lo and hi into r0 i0 r1 i1 for out[0..1]. Selector
    // 0x31 joins the high halves into r2 i2 r3 i3 for out[2..3].
    _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// The image tables of a call, read through their flat data [m N + n].
struct ReflTables {
    // These point into (M, N) tables and are set only for the reflection variants; in the
    // free-space variants they stay null and are never read. eps_t is the complex value handed to
    // fresnel_rho.
    const double *cos_th, *px, *py, *tm_p, *tn_p;
    cd eps_t;
};

// Fresnel field-dyad projection of one pair, shared by its three terms.
struct ReflPair {
    // rho holds the Fresnel coefficients for the pair's cos_th. The other fields are the pair's
    // table entries tm_p and tn_p, the computed rho_p, and the plain projection weights td and
    // rho_proj from the pair geometry.
    fresnel::Rho rho;
    double tm_p, tn_p, rho_p, td, rho_proj;
};

// Built once per observer-source pair, so the Fresnel coefficients are computed once and reused by
// the constant, sine and cosine terms.
inline ReflPair refl_pair(cd eps_t, double ct, double tm_p, double tn_p, double rho_p, double td,
                          double rho_proj) {
    return {fresnel::fresnel_rho(eps_t, ct), tm_p, tn_p, rho_p, td, rho_proj};
}

// t_m.F.E for E = Ez t_n + Erho rho_vec/rho.
inline cd refl_project(const ReflPair& rp, cd Ez, cd Erho) {
    // tm_E is the plain tangential projection, the same weights td and rho_proj that the
    // free-space path applies.
    const cd tm_E = rp.td * Ez + rp.rho_proj * Erho;
    // E_p is the second projection of the same field, weighted by the table entry tn_p and the
    // computed rho_p; field_weight combines the two projections with the Fresnel coefficients.
    const cd E_p = rp.tn_p * Ez + rp.rho_p * Erho;
    return fresnel::field_weight(rp.rho, tm_E, rp.tm_p, E_p);
}

inline cd to_cd(Cx x) { return cd(x.re, x.im); }
inline cd to_cd(EkC x) { return cd(x.re, x.im); }

// ---------------------------------------------------------------------------
// Checks shared by the four entries, in their order.

struct FieldViews {
    // M counts the observer rows, N the source segments and n_qp the quadrature nodes in gl_t; the
    // three are independent, and any of them may be zero.
    std::size_t M, N, n_qp;
};

// The unchecked<k>() calls throw when an array's number of dimensions is not k, so the rank checks
// come first and the shape(1) reads below stay in range. When src_a is non-null, ind1 and ind2 are
// dereferenced too, so the extended-kernel entries must pass all three.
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
    // Each centre and tangent array must have exactly three columns; observer and source counts
    // may differ.
    if (obs_centers.shape(1) != 3 || obs_tangents.shape(1) != 3 || src_centers.shape(1) != 3 ||
        src_tangents.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    if (obs_centers.shape(0) != obs_tangents.shape(0))
        throw std::runtime_error("obs_centers and obs_tangents must have matching N");
    // The source count N is taken from src_centers; every other per-source array is compared
    // against it.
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
    // An empty rule (n_qp = 0) passes, and the node loops in the rows then run zero times.
    if (gl_t.shape(0) != gl_w.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    // A zero M or N is accepted here; the field impls then return empty result arrays without
    // running any row.
    return {static_cast<std::size_t>(obs_centers.shape(0)), static_cast<std::size_t>(N),
            static_cast<std::size_t>(gl_t.shape(0))};
}

// The ndim test comes first, so shape(1) is read only on two-dimensional tables; each table must
// match the observer and source counts exactly.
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
    // This bounds the M x N size of each result array.
    accel::checked_size({v.M, v.N}, entry);
    // This bounds the per-source node products N x n_qp.
    accel::checked_size({v.N, v.n_qp}, entry);
    // This bounds the per-source phase slots times three: N x (n_qp + 2) x 3.
    accel::checked_size({v.N, v.n_qp + 2, 3}, entry);
}

// Estimated serial cost of a call: the phases dominate (a sine and a cosine
// each), then the closed forms per pair.
inline std::size_t field_cost_ns(const FieldViews& v) {
    // The product is taken in double, so a large M x N cannot overflow an integer.
    const double pairs = static_cast<double>(v.M) * static_cast<double>(v.N);
    // Example: M = N = 100 and n_qp = 8 give 1e4 pairs times 108 ns, or 1.08e6 ns.
    const double ns = pairs * (60.0 + 6.0 * static_cast<double>(v.n_qp));
    // The clamp at 1e18 keeps the cast to size_t in range, since a double beyond the type's
    // maximum would not convert to a defined value.
    return ns > 1e18 ? static_cast<std::size_t>(1e18) : static_cast<std::size_t>(ns);
}

struct PhiOut {
    // Base pointers of the constant, sine and cosine result arrays, each (M, N) row-major, so row
    // m starts at m N.
    cd *c, *s, *o;
};

// ---------------------------------------------------------------------------
// Reduced (thin-wire) kernel.

// The sines and cosines of one block's S phase slots. The results are those of
// one 4-wide pass over the row's N S phases in source order, whose last
// (N S) mod 4 take the scalar sincos: those phases, all of the last source,
// keep the scalar path, so the bytes do not depend on the blocking.
inline void block_sincos(const V4d* ph, V4d* sph, V4d* cph, std::size_t n0, std::size_t N, std::size_t S) {
    // Each slot j holds one phase for four sources, so S slots take S vector sincos calls.
    for (std::size_t j = 0; j < S; ++j) {
        __m256d vs, vc;
        accel::sincos4((__m256d)ph[j], vs, vc);
        sph[j] = (V4d)vs;
        cph[j] = (V4d)vc;
    }
    // scalar_tail is how many of the row's last phases fall outside whole groups of four when all
    // N S phases are taken in source order.
    const std::size_t scalar_tail = (N * S) % 4;
    // Only the last block satisfies n0 + 4 >= N, since any earlier block has n0 + 4 < N. l is then
    // the lane of the last real source, between 0 and 3. Example: N = 5 and S = 10 give 50 phases
    // and scalar_tail = 2; in the block at n0 = 4, slots 8 and 9 of lane 0 are recomputed.
    if (scalar_tail != 0 && n0 + 4 >= N) {
        const int l = static_cast<int>(N - 1 - n0);
        // These slots overwrite the vector results for that lane only; the other lanes of those
        // slots keep the 4-wide values.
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
    // Slots 0 and 1 hold the two end phases and slot 2 + q holds the phase at node q, each for the
    // four sources of the current block.
    std::vector<V4d> ph, cph, sph;  // n_qp + 2
    std::vector<V4d> inv_rq;        // n_qp
    // This is called once per thread before any row. The resize calls may throw on allocation,
    // which run_rows records through its loop.
    void allocate(std::size_t n_qp) {
        ph.resize(n_qp + 2);
        cph.resize(n_qp + 2);
        sph.resize(n_qp + 2);
        inv_rq.resize(n_qp);
    }
};

// Four results (real and imaginary parts by lane) to out[n0 ..], lanes past N dropped.
inline void store_block(cd* out, int lanes, V4d re, V4d im) {
    // A full block takes the vector store. A partial last block writes only its real lanes, so
    // nothing is written past column N - 1 into the next row or past the array.
    if (lanes == 4) {
        store4(out, re, im);
    } else {
        for (int l = 0; l < lanes; ++l) out[l] = cd(re[l], im[l]);
    }
}

using PlainScratch = BlockScratch;

// One per call, shared read-only by every row. src and p are filled only after the source tables
// exist; refl is filled only for the reflection variant.
struct PlainCall {
    const double *oc, *ot;
    const SourceTables* src;
    const double *glt, *glw;
    std::size_t N, n_qp;
    // a_sq is the square of the observer-side radius and goes straight to pair_geometry. p is eta
    // / (4 pi k), the factor passed to the three term routines.
    double a_sq, k, p;
    ReflTables refl;
    PhiOut out;
};

// Fills row m of all three results. Each source block goes through these steps in order: geometry,
// phases, sincos, end kernels, the constant-term integral, the three term fields, then projection
// and store.
template <bool REFL>
void plain_row(const PlainCall& c, std::size_t m, PlainScratch& s) {
    using namespace sinusoidal;
    // S = n_qp + 2 slots: the two ends plus one per node.
    const std::size_t N = c.N, nq = c.n_qp, S = nq + 2;
    const double* cm = c.oc + 3 * m;
    const double* tm = c.ot + 3 * m;
    const SourceTables& src = *c.src;
    const double k = c.k;
    V4d *ph = s.ph.data(), *cph = s.cph.data(), *sph = s.sph.data(), *inv = s.inv_rq.data();
    // Each row writes only its own N entries of each result, so rows need no synchronisation
    // between threads.
    cd* out_c = c.out.c + m * N;
    cd* out_s = c.out.s + m * N;
    cd* out_o = c.out.o + m * N;

    for (std::size_t n0 = 0; n0 < N; n0 += 4) {
        // lanes is min(4, N - n0), so it is below 4 only in the last block.
        const int lanes = N - n0 < 4 ? static_cast<int>(N - n0) : 4;
        // Every load here reads the padded columns, so the lanes past N hold the last source's
        // finite values.
        const V4d cn[3] = {load4(&src.cx[n0]), load4(&src.cy[n0]), load4(&src.cz[n0])};
        const V4d tn[3] = {load4(&src.tx[n0]), load4(&src.ty[n0]), load4(&src.tz[n0])};
        const V4d H = load4(&src.H[n0]);
        const PairGeomT<V4d> g = pair_geometry(cm, tm, cn, tn, H, c.a_sq);
        // Slot 0 holds the phase of r2 and slot 1 that of r1; the end_kernel calls below pair
        // cph[0], sph[0] with r2 and cph[1], sph[1] with r1, so the two orders must change
        // together.
        ph[0] = -k * g.r2;
        ph[1] = -k * g.r1;
        const V4d rho2 = g.rho * g.rho;
        for (std::size_t q = 0; q < nq; ++q) {
            // dz is the axial offset from the node at H t_q on the source, and rq is the distance
            // from that node using the pair's rho.
            const V4d dz = g.z - H * c.glt[q];
            const V4d rq = sqrt_of(dz * dz + rho2);
            // The node phase is half of -k rq, and inv keeps 1 / rq for node_remainder.
            ph[2 + q] = -0.5 * k * rq;
            inv[q] = 1.0 / rq;
        }
        // After this call every slot has its sine and cosine, including the scalar-path tail of
        // the row's last source.
        block_sincos(ph, sph, cph, n0, N, S);

        const EndKernelT<V4d> e2 = end_kernel(cph[0], sph[0], g.r2, k);
        const EndKernelT<V4d> e1 = end_kernel(cph[1], sph[1], g.r1, k);

        // int_G0: exact static part, node remainder summed in node order.
        V4d sum_re = {0.0, 0.0, 0.0, 0.0}, sum_im = {0.0, 0.0, 0.0, 0.0};
        // node_remainder takes the node's cosine and sine with its 1 / rq. The sums are weighted
        // by glw and later scaled by H.
        for (std::size_t q = 0; q < nq; ++q) {
            const CxT<V4d> t = node_remainder(cph[2 + q], sph[2 + q], inv[q]);
            sum_re += c.glw[q] * t.re;
            sum_im += c.glw[q] * t.im;
        }
        // static_integral_log1p_arg returns the argument only; log1p is applied lane by lane with
        // std::log1p, padded lanes included, which hold finite repeated values.
        V4d stat = static_integral_log1p_arg(g);
        for (int l = 0; l < 4; ++l) stat[l] = std::log1p(stat[l]);
        // I0 is the static part plus H times the node sum; only the node sum has an imaginary
        // part.
        const CxT<V4d> I0{stat + H * sum_re, H * sum_im};

        // Only the constant term takes I0; the sine and cosine terms use the end kernels and the
        // block's sin(kH), cos(kH).
        const TermFieldT<V4d> fc = const_term(g, e1, e2, I0, k, c.p);
        const V4d sk = load4(&src.sin_kH[n0]), ck = load4(&src.cos_kH[n0]);
        const TermFieldT<V4d> fs = sin_term(g, e1, e2, sk, ck, k, c.p);
        const TermFieldT<V4d> fo = cos_term(g, e1, e2, sk, ck, k, c.p);
        if constexpr (!REFL) {
            // Without reflection each term is projected by project onto the observer tangent and
            // stored whole-block.
            const CxT<V4d> pc = project(g, fc), ps = project(g, fs), po = project(g, fo);
            store_block(out_c + n0, lanes, pc.re, pc.im);
            store_block(out_s + n0, lanes, ps.re, ps.im);
            store_block(out_o + n0, lanes, po.re, po.im);
        } else {
            // The reflection projection is scalar per real lane. The (M, N) tables are not padded,
            // so only indices m N + n with n < N may be read.
            for (int l = 0; l < lanes; ++l) {
                const std::size_t n = n0 + l, mn = m * N + n;
                // rho_p divides by the pair's rho, so it relies on pair_geometry returning a
                // nonzero rho for each real pair.
                const double rho_p = (g.rvx[l] * c.refl.px[mn] + g.rvy[l] * c.refl.py[mn]) / g.rho[l];
                const ReflPair rp = refl_pair(c.refl.eps_t, c.refl.cos_th[mn], c.refl.tm_p[mn], c.refl.tn_p[mn],
                                              rho_p, g.td[l], g.rpf[l]);
                // at pulls lane l out of a 4-wide complex value as a cd.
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
    // One WorkLoop serves the whole call. It carries the cancel flag, collects failures from
    // inside the parallel region, and reports them through finish.
    accel::WorkLoop loop(cancel_flag);
    // The OpenMP loop variable must be signed, so M is converted to ptrdiff_t.
    const auto n_rows = static_cast<std::ptrdiff_t>(M);
#pragma omp parallel if (accel::use_threads(cost_ns))
    {
        // Scratch is declared inside the parallel region, so each thread owns one. When
        // use_threads refuses, the region runs on one thread with one scratch.
        Scratch s;
        loop.run([&] { alloc(s); });
#pragma omp for schedule(static)
        // A static schedule hands each thread a fixed range of rows; each row goes through
        // loop.item, which handles the cancel flag and any failure.
        for (std::ptrdiff_t m = 0; m < n_rows; ++m) loop.item([&] { row(static_cast<std::size_t>(m), s); });
    }
    // finish runs after the region has joined every thread, so any failure or cancellation
    // recorded during the rows is seen here.
    loop.finish();
}

// The validation order is: common arguments, reflection tables, cancel flag, sizes. The results
// are allocated only after all four pass.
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
    // The three results are allocated without being zeroed. Every element is written by some row's
    // blocks whenever M and N are both nonzero.
    py::array_t<cd> Pc({M, N}), Ps({M, N}), Po({M, N});
    // c starts with src null and p zero; both are set inside the block below once the tables
    // exist.
    PlainCall c{obs_centers.data(), obs_tangents.data(), nullptr, gl_t.data(), gl_w.data(), v.N, v.n_qp, a * a, k, 0.0,
                ReflTables{nullptr, nullptr, nullptr, nullptr, nullptr, eps_t},
                PhiOut{Pc.mutable_data(), Ps.mutable_data(), Po.mutable_data()}};
    // The free-space variant leaves the table pointers null, so its placeholder arrays are never
    // read.
    if constexpr (REFL)
        c.refl = ReflTables{cos_th.data(), px_t.data(), py_t.data(), tm_p.data(), tn_p.data(), eps_t};
    {
        // The interpreter lock is released for the tables and rows; inside, only raw pointers
        // taken beforehand are used.
        accel::LockReleased release;
        // An empty M or N skips all work, which also keeps pad_to_blocks from reading v[N-1] with
        // N = 0.
        if (v.M != 0 && v.N != 0) {
            // The thin-wire path takes sin(kH), cos(kH) from the grouped vector routine.
            SourceTables src = source_tables(seg_h.data(), v.N, k, true);
            source_columns(src, src_centers.data(), src_tangents.data(), v.N);
            // src lives until the end of this block, which outlasts run_rows, so c.src stays valid
            // for every row.
            c.src = &src;
            // Example: eta = 376.73 and k = 2 pi give p = 376.73 / (8 pi^2), about 4.77.
            c.p = eta / (k * sinusoidal::FOUR_PI);
            run_rows<PlainScratch>(
                v.M, field_cost_ns(v), cancel_flag, [&](PlainScratch& s) { s.allocate(v.n_qp); },
                [&](std::size_t m, PlainScratch& s) { plain_row<REFL>(c, m, s); });
        }
    }
    // The arrays are moved into the tuple, so the references are not copied.
    return PhiTriple(std::move(Pc), std::move(Ps), std::move(Po));
}


// ---------------------------------------------------------------------------
// Extended thin-wire kernel.

struct EkCall {
    const double *oc, *ot;
    const SourceTables* src;
    const double *glt, *glw;
    // Each of these three arrays is a per-source copy padded like the other tables. sa holds the
    // source radius, and ext1, ext2 are 1.0 or 0.0 per end.
    const double *sa, *ext1, *ext2;  // per source, padded to whole blocks; ext: 1.0 where the end is GXX
    std::size_t N, n_qp;
    // con plays the role of p in the thin-wire call: eta / (4 pi k).
    double a_sq, k, con;
    ReflTables refl;
    PhiOut out;
};

// The extended-kernel row follows the same block steps as plain_row, except that the radii are
// ordered per lane and each end chooses between GXX and GX.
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
        // rhx is the pair's own geometric rho; sa is the radius of the source segment.
        const V4d rhx = pg.rho, sa = load4(&c.sa[n0]);
        // swapped marks lanes where rhx < sa. There rh becomes the source radius and b the
        // geometric rho; elsewhere they are the other way round. Example: rhx = 0.001 and sa =
        // 0.002 give rh = 0.002 and b = 0.001.
        const M4 swapped = rhx < sa;
        const V4d rh = swapped ? sa : rhx;
        const V4d b = swapped ? rhx : sa;
        // z2 and z1 are the signed axial offsets of the observer from the source ends at +H and
        // -H.
        const V4d z2 = H - pg.z;
        const V4d z1 = -(H + pg.z);
        const M4 ext1 = load4(&c.ext1[n0]) != 0.0, ext2 = load4(&c.ext2[n0]) != 0.0;
        // An extended end measures its distance on the larger radius rh, a thin-wire end on the
        // geometric rhx.
        const V4d R1 = ext1 ? rh : rhx;
        const V4d R2 = ext2 ? rh : rhx;
        const V4d r2_1 = z1 * z1 + R1 * R1;
        const V4d r_1 = sqrt_of(r2_1);
        const V4d r2_2 = z2 * z2 + R2 * R2;
        const V4d r_2 = sqrt_of(r2_2);
        // Unlike plain_row, slot 0 here holds end 1 and slot 1 holds end 2; the end_term calls
        // below follow this order.
        ph[0] = -k * r_1;
        ph[1] = -k * r_2;
        // The node distances use rh, the larger of the two radii, and not the pair's rho.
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
            // movemask packs the sign bit of each lane mask into four bits. The padded lanes copy
            // the last source's end flags, so padding cannot turn a uniform block into a mixed
            // one.
            const bool any_x = _mm256_movemask_pd((__m256d)ext) != 0;
            const bool all_x = _mm256_movemask_pd((__m256d)ext) == 0xF;
            // With every lane extended only GXX is computed, and with none only GX. A mixed block
            // computes both and pick takes GXX on the extended lanes.
            if (all_x) return ek_end_gxx(k, zz, rh, b, r2, r, ch, sh, swapped);
            const EkEndT<V4d> gx = ek_end_gx(zz, rhx, r2, r, k, ch, sh);
            if (!any_x) return gx;
            return pick(ext, ek_end_gxx(k, zz, rh, b, r2, r, ch, sh, swapped), gx);
        };
        // End 1 takes the ext1 mask, z1, r_1 and slot 0; end 2 takes ext2, z2, r_2 and slot 1.
        const EkEndT<V4d> e1 = end_term(ext1, z1, r2_1, r_1, cph[0], sph[0]);
        const EkEndT<V4d> e2 = end_term(ext2, z2, r2_2, r_2, cph[1], sph[1]);
        const V4d ss = load4(&src.sin_kH[n0]), cs = load4(&src.cos_kH[n0]);

        // The sine and cosine terms combine the end values at the two ends with the block's
        // sin(kH) and cos(kH). ez_cos and the erho terms take -con; ez_sin and erho_const take
        // con.
        const EkCT<V4d> ez_sin = ek_mul_j(con, (e2.g1 - e1.g1) * (k * cs) - (e2.g1p + e1.g1p) * ss);
        const EkCT<V4d> ez_cos = ek_mul_j(-con, (e2.g1 + e1.g1) * (k * ss) + (e2.g1p - e1.g1p) * cs);
        const EkCT<V4d> erho_sin = ek_mul_j(-con, (z2 * e2.g2p + z1 * e1.g2p + e2.g2 + e1.g2) * ss -
                                                      (z2 * e2.g2 - z1 * e1.g2) * (k * cs));
        const EkCT<V4d> erho_cos = ek_mul_j(-con, (z2 * e2.g2p - z1 * e1.g2p + e2.g2 - e1.g2) * cs +
                                                      (z2 * e2.g2 + z1 * e1.g2) * (k * ss));
        // The radial field of the constant term depends only on the difference of g3 at the two
        // ends.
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
        // stable_asinh_diff is computed only for real lanes. The padded lanes keep 0 and are never
        // stored.
        for (int l = 0; l < lanes; ++l) stat[l] = stable_asinh_diff(z1[l], z2[l], rh2[l], rr_1[l], rr_2[l]);
        // As in plain_row, int_G0 is the static part plus H times the node sum.
        const EkCT<V4d> int_G0{stat + H * sum_re, H * sum_im};
        const V4d bk = k * b;
        // bk2 is (k b)^2 / 4. Example: k = 2 pi and b = 0.001 give k b of about 0.00628 and bk2 of
        // about 9.87e-6.
        const V4d bk2 = 0.25 * bk * bk;
        // ez_const mixes the end derivatives, int_G0 scaled by k^2 (1 - bk2), and bk2 times the
        // difference of gzp at the two ends.
        const EkCT<V4d> ez_const = ek_mul_j(-con, (e2.g1p - e1.g1p) + (k * k * (1.0 - bk2)) * int_G0 -
                                                      bk2 * (e2.gzp - e1.gzp));

        if constexpr (!REFL) {
            // The plain projection is written out here: td weights the axial field and rpf the
            // radial one.
            const EkCT<V4d> pc = pg.td * ez_const + pg.rpf * erho_const;
            const EkCT<V4d> ps = pg.td * ez_sin + pg.rpf * erho_sin;
            const EkCT<V4d> po = pg.td * ez_cos + pg.rpf * erho_cos;
            store_block(out_c + n0, lanes, pc.re, pc.im);
            store_block(out_s + n0, lanes, ps.re, ps.im);
            store_block(out_o + n0, lanes, po.re, po.im);
        } else {
            // The reflection projection matches plain_row's, per real lane and reading the
            // unpadded (M, N) tables at m N + n.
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

// This follows the same order as the thin-wire impl, with the extended-kernel arrays added to the
// common checks.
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
        accel::LockReleased release;
        if (v.M != 0 && v.N != 0) {
            // The extended kernel takes sin(kH), cos(kH) from scalar std::sin and std::cos.
            SourceTables src = source_tables(seg_h.data(), v.N, k, false);
            source_columns(src, src_centers.data(), src_tangents.data(), v.N);
            // src_a is copied so it can be padded to whole blocks like the other per-source
            // tables.
            std::vector<double> sa_v(src_a.data(), src_a.data() + v.N), ext1_v(v.N), ext2_v(v.N);
            for (std::size_t n = 0; n < v.N; ++n) {
                // Only code 2 clears the flag. 0, 1 and any other value give 1.0 and select GXX
                // for that end.
                ext1_v[n] = ind1.data()[n] != 2 ? 1.0 : 0.0;
                ext2_v[n] = ind2.data()[n] != 2 ? 1.0 : 0.0;
            }
            for (auto* t : {&sa_v, &ext1_v, &ext2_v}) pad_to_blocks(*t, v.N);
            c.src = &src;
            c.sa = sa_v.data();
            c.ext1 = ext1_v.data();
            c.ext2 = ext2_v.data();
            // con is the same eta / (4 pi k) factor as p in the thin-wire call.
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
                                  accel::CancelWord cancel_flag) {
    // Default-constructed arrays fill the reflection-table parameters; with REFL false they are
    // neither checked nor read.
    const arr_d none;
    // The entry name reaches check_field_sizes, so a refused size names the Python entry that was
    // called.
    return sinusoidal_field_tensor_impl<false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                               eta, gl_t, gl_w, none, none, none, none, none, cd(0.0, 0.0),
                                               cancel_flag, "sinusoidal_field_tensor");
}

PhiTriple sinusoidal_field_tensor_refl(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers,
                                       arr_d src_tangents, arr_d seg_h, double a, double k, double eta, arr_d gl_t,
                                       arr_d gl_w, arr_d cos_th, arr_d px, arr_d py_, arr_d tm_p, arr_d tn_p,
                                       cd eps_t, accel::CancelWord cancel_flag) {
    // The reflection tables are passed in the same order as in the binding: cos_th, px, py, tm_p,
    // tn_p.
    return sinusoidal_field_tensor_impl<true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                              eta, gl_t, gl_w, cos_th, px, py_, tm_p, tn_p, eps_t, cancel_flag,
                                              "sinusoidal_field_tensor_refl");
}

PhiTriple sinusoidal_field_tensor_ek(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers, arr_d src_tangents,
                                     arr_d seg_h, double a, double k, double eta, arr_d gl_t, arr_d gl_w,
                                     arr_d src_a, arr_i8 ind1, arr_i8 ind2, accel::CancelWord cancel_flag) {
    const arr_d none;
    // The end-code tables are passed as they are; the impl converts them to 1.0 and 0.0 flags.
    return sinusoidal_field_tensor_ek_impl<false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                                  k, eta, gl_t, gl_w, src_a, ind1, ind2, none, none, none, none,
                                                  none, cd(0.0, 0.0), cancel_flag, "sinusoidal_field_tensor_ek");
}

PhiTriple sinusoidal_field_tensor_ek_refl(arr_d obs_centers, arr_d obs_tangents, arr_d src_centers,
                                          arr_d src_tangents, arr_d seg_h, double a, double k, double eta,
                                          arr_d gl_t, arr_d gl_w, arr_d src_a, arr_i8 ind1, arr_i8 ind2,
                                          arr_d cos_th, arr_d px, arr_d py_, arr_d tm_p, arr_d tn_p, cd eps_t,
                                          accel::CancelWord cancel_flag) {
    // This combines the extended-kernel tables and the reflection tables in one call to the EK
    // impl with REFL set.
    return sinusoidal_field_tensor_ek_impl<true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                                 k, eta, gl_t, gl_w, src_a, ind1, ind2, cos_th, px, py_, tm_p,
                                                 tn_p, eps_t, cancel_flag, "sinusoidal_field_tensor_ek_refl");
}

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
    // These are filled only when out is given; they then borrow the caller's arrays.
    arr_cd_inout_c dst_const, dst_sin, dst_cos;
    // The default scale is 1 + 0j, matching an absent fold.
    double s_re = 1.0, s_im = 0.0;
};

// Accepts h only as it is: a complex128 array of shape (nnz, N), C-contiguous
// and writeable. Anything converted would take the update in a temporary.
arr_cd_inout_c galerkin_fold_dest(py::handle h, py::ssize_t nnz, py::ssize_t N, const char* which) {
    // check_ tests the dtype and the array type without converting, so anything but complex128 is
    // refused here.
    if (!py::array_t<cd>::check_(h))
        throw std::runtime_error(std::string("out[") + which + "] must be a complex128 array");
    // reinterpret_borrow keeps the caller's own object, so updates land in it.
    auto a = py::reinterpret_borrow<py::array>(h);
    if (a.ndim() != 2 || a.shape(0) != nnz || a.shape(1) != N)
        throw std::runtime_error(std::string("out[") + which + "] must have shape (nnz, N)");
    // These are numpy's flag bits for C-contiguous and writeable arrays, read from the array
    // object's flags.
    constexpr int C_CONTIGUOUS = 0x0001, WRITEABLE = 0x0400;
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    if ((flags & C_CONTIGUOUS) == 0 || (flags & WRITEABLE) == 0)
        throw std::runtime_error(std::string("out[") + which + "] must be C-contiguous and writeable");
    const std::string name = std::string("out[") + which + "]";
    accel::check_inplace_output(h, {name.c_str(), "a C-contiguous, writeable complex128 array", true});
    // The returned handle refers to the caller's array; nothing is copied.
    return py::reinterpret_borrow<arr_cd_inout_c>(h);
}

// Returns false for None and leaves block at its defaults. Otherwise out must be a sequence of
// exactly three valid destinations, and the scale is split into parts.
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

// The three destinations must not share memory with each other or with any
// input: a work item writes its rows while others read.
void check_fold_memory(const GalerkinFoldBlock& b, std::initializer_list<accel::NamedArray> inputs) {
    // These two calls cover all three destination pairs: const with sin and cos, then sin with
    // cos.
    accel::check_no_shared_memory(b.dst_const, "out[const]", {{b.dst_sin, "out[sin]"}, {b.dst_cos, "out[cos]"}});
    accel::check_no_shared_memory(b.dst_sin, "out[sin]", {{b.dst_cos, "out[cos]"}});
    // Each destination is then checked against every input array the entry passed.
    accel::check_no_shared_memory(b.dst_const, "out[const]", inputs);
    accel::check_no_shared_memory(b.dst_sin, "out[sin]", inputs);
    accel::check_no_shared_memory(b.dst_cos, "out[cos]", inputs);
}

// ---------------------------------------------------------------------------
// Extended-kernel tables: they point into the converted arguments.
struct GalerkinEkBlock {
    const double* src_a;
    // g_obs has one label per test segment and g_src one per source segment. A pair is corrected
    // only when the labels are equal and nonnegative.
    const long* g_obs;
    const long* g_src;
    const double* gx;
    const double* gw;
    // n_gl is the length of the rule gx and gw, which the EK entry checks is nonzero.
    std::size_t n_gl;
};

// The arrays of one far-fill call after its checks.
struct FarArgs {
    // oc, ot and orad have M nq rows, test segment m owning rows m nq .. m nq + nq - 1. shh holds
    // the source half-lengths as given.
    const double *oc, *ot, *orad, *sc, *st, *shh, *gl_t, *gl_w;
    const cd* w_entry;
    const long* starts;
    // nq is the number of test Gauss points per segment, taken from w_entry's width; n_qp is the
    // length of the source-side rule.
    std::size_t M, nq, N, nnz, n_qp;
};

// Checks from the views onward, in the order callers rely on; the shapes a
// wrong CSR table would carry out of bounds are refused too.
template <class K>
FarArgs far_fill_checked(const arr_d& obs_centers, const arr_d& obs_tangents, const arr_d& obs_radius,
                         const arr_d& src_centers, const arr_d& src_tangents, const arr_d& src_hh, K k,
                         const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry, const arr_i64& starts) {
    // Each unchecked view throws on a wrong number of dimensions before any shape is compared.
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
    // An empty starts is refused, so M = len(starts) - 1 is never negative.
    if (sv.shape(0) == 0) throw std::runtime_error("starts must have length n_test_segments + 1");
    // Only the complex-k instantiation has an imaginary part to test; Im k = 0 is accepted.
    if constexpr (std::is_same<K, cd>::value) {
        if (k.imag() > 0.0)
            throw std::runtime_error(
                "complex k with Im k > 0: e^{+jwt} requires Im k <= 0 so that e^{-jkR} decays");
    }
    const py::ssize_t M = sv.shape(0) - 1, nq = we.shape(1), nnz = we.shape(0);
    py::ssize_t rows = 0;
    // The M nq product is overflow-checked before the rows are compared. Example: M = 10 and nq =
    // 4 need 40 rows in each observer array.
    if (__builtin_mul_overflow(M, nq, &rows) || oc.shape(0) != rows || ot.shape(0) != rows ||
        orad.shape(0) != rows)
        throw std::runtime_error("obs_centers/obs_tangents/obs_radius must have M*nq rows");
    const long* s = starts.data();
    // With starts[0] = 0, no decrease, and starts[M] = nnz, every range e0..e1 lies inside 0..nnz.
    // Example: starts = [0, 2, 2, 5] with nnz = 5 gives segment 1 no entries.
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
    // This bounds the three complex blocks of nnz x N used for folding.
    accel::checked_size({a.nnz, a.N, 3}, "far fill band");
    return a;
}

// Result arrays: new ones, left for the items to zero, or the fold destinations.
struct FarOut {
    // The py::array members keep the results alive; pc, ps and po are their raw data.
    py::array c, s, o;
    cd *pc, *ps, *po;
};

// With a fold the results are the caller's arrays. Otherwise three new (nnz, N) arrays are
// allocated without being zeroed. Each row e lies in exactly one segment's range, and far_loop
// zeroes it before accumulating.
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
    // Each pointer starts a block of nrows x N complex values stored as interleaved doubles, for
    // constant, sine and cosine in that order.
    double* t[3];
};

// GCC 12 turns the written-out complex product-and-add below into fused
// vfmaddsub/vfmsubadd instructions when it vectorises the loop, even under
// -ffp-contract=off, so these two loops are spelled in intrinsics: each
// product rounded on its own, then the difference or sum, then the add.

// d[0] + j d[1] += (wr + j wi)(v[0] + j v[1]).
inline void cmul_acc1(double* d, double wr, double wi, __m128d v) noexcept {
    // The shuffle swaps v to (vi, vr), and addsub subtracts in lane 0 and adds in lane 1, giving
    // (wr vr - wi vi, wr vi + wi vr). Each product is rounded on its own before the sum.
    const __m128d p = _mm_addsub_pd(_mm_mul_pd(_mm_set1_pd(wr), v), _mm_mul_pd(_mm_set1_pd(wi), _mm_shuffle_pd(v, v, 1)));
    _mm_storeu_pd(d, _mm_add_pd(_mm_loadu_pd(d), p));
}

// row (interleaved) += w * (pr + j pi), the parts of the factor in two arrays.
inline void cmul_acc_split(double* row, double wr, double wi, const double* pr, const double* pi,
                           std::size_t N) noexcept {
    // The weight parts are broadcast once per row.
    const __m256d wr4 = _mm256_set1_pd(wr), wi4 = _mm256_set1_pd(wi);
    std::size_t n = 0;
    for (; n + 4 <= N; n += 4) {
        const __m256d r = _mm256_loadu_pd(pr + n), i = _mm256_loadu_pd(pi + n);
        // Four products are formed from the split real and imaginary arrays; they are then
        // interleaved into pairs the same way store4 does.
        const __m256d re = _mm256_sub_pd(_mm256_mul_pd(wr4, r), _mm256_mul_pd(wi4, i));
        const __m256d im = _mm256_add_pd(_mm256_mul_pd(wr4, i), _mm256_mul_pd(wi4, r));
        const __m256d lo = _mm256_unpacklo_pd(re, im), hi = _mm256_unpackhi_pd(re, im);
        double* d = row + 2 * n;
        _mm256_storeu_pd(d, _mm256_add_pd(_mm256_loadu_pd(d), _mm256_permute2f128_pd(lo, hi, 0x20)));
        _mm256_storeu_pd(d + 4, _mm256_add_pd(_mm256_loadu_pd(d + 4), _mm256_permute2f128_pd(lo, hi, 0x31)));
    }
    // The remaining N mod 4 entries go one at a time. _mm_set_pd takes the high lane first, so
    // lane 0 holds pr[n].
    for (; n < N; ++n) cmul_acc1(row + 2 * n, wr, wi, _mm_set_pd(pi[n], pr[n]));
}

// target row += w * Phi for every row of the item, w = w_entry[e, qt].
inline void far_reduce(const FarArgs& a, std::size_t e0, std::size_t e1, std::size_t qt, const Target& tg,
                       const double* const phr[3], const double* const phi[3]) {
    // Each entry e of the segment gets weight w_entry[e, qt] times the fields at Gauss point qt,
    // added to target row e - e0. Over the qt loop each row sums all nq points.
    const std::size_t N = a.N;
    for (std::size_t e = e0; e < e1; ++e) {
        const cd w = a.w_entry[e * a.nq + qt];
        const double wr = w.real(), wi = w.imag();
        for (int x = 0; x < 3; ++x) cmul_acc_split(tg.t[x] + 2 * (e - e0) * N, wr, wi, phr[x], phi[x], N);
    }
}

// out rows += scale * band, scale on the left of the product; a real scale
// multiplies each part alone, so an infinity in one part stays there.
inline void far_fold(const double* band, cd* dst, std::size_t n, double s_re, double s_im, bool real_scale) {
    // The target is handled as 2n doubles.
    double* d = reinterpret_cast<double*>(dst);
    if (real_scale) {
        // The real-scale branch multiplies each of the 2n doubles alone, with no cross terms.
        for (std::size_t i = 0; i < 2 * n; ++i) d[i] += s_re * band[i];
    } else {
        // Products and sums as in d += s * v, written out for the reason above.
        const __m256d sr4 = _mm256_set1_pd(s_re), si4 = _mm256_set1_pd(s_im);
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            const __m256d v = _mm256_loadu_pd(band + 2 * i);
            // permute 0x5 swaps real and imaginary within each complex, and addsub forms s times
            // two complexes per iteration.
            const __m256d sv = _mm256_addsub_pd(_mm256_mul_pd(sr4, v), _mm256_mul_pd(si4, _mm256_permute_pd(v, 0x5)));
            _mm256_storeu_pd(d + 2 * i, _mm256_add_pd(_mm256_loadu_pd(d + 2 * i), sv));
        }
        // An odd count leaves one complex for the scalar helper.
        for (; i < n; ++i) cmul_acc1(d + 2 * i, s_re, s_im, _mm_loadu_pd(band + 2 * i));
    }
}

// Geometry of row o against source n, the row's own radius regularising rho.
inline sinusoidal::PairGeom far_geom(const FarArgs& a, std::size_t o, std::size_t n, double a2) {
    // shh[n] goes to pair_geometry as the source half-length; a2 is the squared radius of row o.
    return sinusoidal::pair_geometry(a.oc + 3 * o, a.ot + 3 * o, a.sc + 3 * n, a.st + 3 * n, a.shh[n], a2);
}

// The loop over test segments shared by both bodies: per item the target, the
// per-row work row(o, target) for each Gauss point, then the fold. Scratch and
// band belong to the item; a failure to get them is reported after the loop.
template <class RowWork>
void far_loop(const FarArgs& a, const FarOut& r, const GalerkinFoldBlock* fold, bool fold_real,
              std::uintptr_t cancel_flag, double row_cost_ns, RowWork&& row) {
    accel::WorkLoop loop(cancel_flag);
    // Without a fold the scale stays 1 + 0j, but far_fold is not reached then.
    const double s_re = fold ? fold->s_re : 1.0, s_im = fold ? fold->s_im : 0.0;
    const std::ptrdiff_t M = static_cast<std::ptrdiff_t>(a.M);
    const std::size_t N = a.N;
    // The cost is the per-row estimate times all M nq rows, clamped to 1e18 before the cast to
    // size_t.
    const double cost = row_cost_ns * static_cast<double>(a.M * a.nq);
#pragma omp parallel for schedule(static) if (accel::use_threads(static_cast<std::size_t>(std::min(cost, 1e18))))
    for (std::ptrdiff_t mi = 0; mi < M; ++mi) {
        loop.item([&] {
            const std::size_t m = static_cast<std::size_t>(mi);
            const std::size_t e0 = static_cast<std::size_t>(a.starts[m]);
            const std::size_t e1 = static_cast<std::size_t>(a.starts[m + 1]);
            // A test segment with no entries has no rows to zero or fill.
            if (e0 == e1) return;
            const std::size_t nrows = e1 - e0;
            // The band is allocated inside the item, so a failed allocation is recorded by the
            // loop like any other failure in the item.
            std::vector<double> band;
            Target tg;
            if (fold != nullptr) {
                // The band holds three zeroed blocks of 2 nrows N doubles, one per term, back to
                // back.
                band.assign(3 * 2 * nrows * N, 0.0);
                for (int x = 0; x < 3; ++x) tg.t[x] = band.data() + x * 2 * nrows * N;
            } else {
                cd* dst[3] = {r.pc, r.ps, r.po};
                for (int x = 0; x < 3; ++x) {
                    // Without a fold the item accumulates straight into the result rows e0..e1 and
                    // zeroes them first.
                    tg.t[x] = reinterpret_cast<double*>(dst[x] + e0 * N);
                    std::fill(tg.t[x], tg.t[x] + 2 * nrows * N, 0.0);
                }
            }
            row(m, e0, e1, tg);
            if (fold != nullptr) {
                cd* dst[3] = {r.pc, r.ps, r.po};
                // Each term's band is folded into the same rows of its destination only after
                // every Gauss point of the segment has been summed.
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
    // fold_real allows the per-part scaling whenever the imaginary part of the scale is exactly
    // zero.
    const bool fold_real = fold == nullptr || fold->s_im == 0.0;
    {
        accel::LockReleased release;
        // Each source has S = n_qp + 3 phase slots: two end phases, a third phase, then one per
        // node. P = N S covers the row.
        const std::size_t N = a.N, n_qp = a.n_qp, S = n_qp + 3, P = N * S;
        std::vector<sinfar::FarSrcReal> src(N);
        for (std::size_t n = 0; n < N; ++n) {
            const double H = a.shh[n];
            const double s = std::sin((0.5 * k) * H);
            // The fourth field, -2 sin^2(kH/2), equals cos(kH) - 1 without subtracting two nearly
            // equal numbers when kH is small.
            src[n] = {H, std::sin(k * H), std::cos(k * H), -2.0 * s * s, sinfar::sin_minus_arg(k * H)};
        }
        const sinfar::FarRule rule(a.gl_t, a.gl_w, n_qp);
        // p is eta / (4 pi k), with 4 pi written as a literal.
        const double p = eta / (k * 12.566370614359172);
        // The EK cost is added only when the correction is compiled in, weighted by the length of
        // its rule.
        const double row_ns = static_cast<double>(N) * (20.0 + 8.0 * static_cast<double>(n_qp)) +
                              (WITH_EK ? static_cast<double>(N * ek->n_gl) * 30.0 : 0.0);

        far_loop(a, r, fold, fold_real, cancel_flag, row_ns,
                 [&](std::size_t m, std::size_t e0, std::size_t e1, const Target& tg) {
            // One buffer holds the phases, then their cosines, then their sines, P doubles each.
            std::vector<double> ph(3 * P);
            double* cph = ph.data() + P;
            double* sph = ph.data() + 2 * P;
            // Geometry is cached per source, so the field pass does not recompute it after the
            // grouped sincos.
            std::vector<sinusoidal::PairGeom> geom(N);
            std::vector<double> node(2 * N * n_qp);  // 1/r_q, then delta_q
            double* inv_rq = node.data();
            double* delta = node.data() + N * n_qp;
            // fields holds six N-long columns: the real parts of constant, sine and cosine, then
            // their imaginary parts, in the split layout cmul_acc_split reads.
            std::vector<double> fields(6 * N);
            const double* phr[3] = {fields.data(), fields.data() + N, fields.data() + 2 * N};
            const double* phi[3] = {fields.data() + 3 * N, fields.data() + 4 * N, fields.data() + 5 * N};
            // Without EK the label is -1, so the eligibility test below never passes.
            const long g_obs_m = WITH_EK ? ek->g_obs[m] : -1;

            for (std::size_t qt = 0; qt < a.nq; ++qt) {
                const std::size_t o = m * a.nq + qt;
                // Each Gauss-point row uses its own radius from obs_radius.
                const double a2 = a.orad[o] * a.orad[o];
                for (std::size_t n = 0; n < N; ++n) {
                    const sinusoidal::PairGeom g = far_geom(a, o, n, a2);
                    geom[n] = g;
                    const double H = src[n].H;
                    double* slot = ph.data() + n * S;
                    // The two end phases are half of -k r2 and half of -k r1. Slot 2 is 2 k H z /
                    // (r1 + r2), and ph[b + 2] is also passed raw to the field routine.
                    slot[0] = -k * g.r2 * 0.5;
                    slot[1] = -k * g.r1 * 0.5;
                    slot[2] = (2.0 * k * H * g.z) / (g.r1 + g.r2);
                    double* ir = inv_rq + n * n_qp;
                    double* dl = delta + n * n_qp;
                    for (std::size_t q = 0; q < n_qp; ++q) {
                        const double dz = g.z - H * rule.t[q];
                        const double rq = std::sqrt(dz * dz + (g.rho * g.rho));
                        const bool up = rule.near2[q];
                        // near2 chooses, per node, whether distances are referred to end 2 or end
                        // 1.
                        const double d_ref = up ? g.d2 : g.d1, r_ref = up ? g.r2 : g.r1;
                        ir[q] = 1.0 / rq;
                        // delta_q is formed from the node offset and the chosen end's d and r. Its
                        // half-phase fills slot 3 + q.
                        dl[q] = H * rule.step[q] * (dz + d_ref) / (rq + r_ref);
                        slot[3 + q] = -k * dl[q] * 0.5;
                    }
                }
                // One grouped sincos covers all N S phases of the row before any field is built.
                accel::sincos_group(ph.data(), sph, cph, P);

                for (std::size_t n = 0; n < N; ++n) {
                    const sinusoidal::PairGeom& g = geom[n];
                    const std::size_t b = n * S;
                    sinfar::FarFields<Cz> f = sinfar::far_fields_real(
                        g, src[n], rule, k, p, cph[b], sph[b], cph[b + 1], sph[b + 1], ph[b + 2], cph[b + 2],
                        sph[b + 2], cph + b + 3, sph + b + 3, inv_rq + n * n_qp, delta + n * n_qp);
                    if constexpr (WITH_EK) {
                        // The EK correction applies only to pairs with equal nonnegative group
                        // labels. It is scaled by the source radius squared times p.
                        if (g_obs_m >= 0 && g_obs_m == ek->g_src[n]) {
                            const sinfar::EkSums D =
                                sinfar::ek_far_sums(g.z, g.rho, src[n].H, k, ek->gx, ek->gw, ek->n_gl);
                            sinfar::ek_far_apply(f, D, ek->src_a[n] * ek->src_a[n] * p);
                        }
                    }
                    // The three term fields are projected onto the test tangent, then split into
                    // the real and imaginary columns.
                    const Cz pc = sinusoidal::project(g, {f.ez_c, f.er_c});
                    const Cz ps = sinusoidal::project(g, {f.ez_s, f.er_s});
                    const Cz po = sinusoidal::project(g, {f.ez_o, f.er_o});
                    fields[n] = pc.re;
                    fields[N + n] = ps.re;
                    fields[2 * N + n] = po.re;
                    fields[3 * N + n] = pc.im;
                    fields[4 * N + n] = ps.im;
                    fields[5 * N + n] = po.im;
                }
                // The weighted reduction of this Gauss point runs before fields and the phase
                // buffer are refilled for the next one.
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
        accel::LockReleased release;
        // Phases are not precomputed here; far_fields_cplx takes only the node reciprocals and
        // deltas.
        const std::size_t N = a.N, n_qp = a.n_qp;
        std::vector<sinfar::FarSrcCplx> src(N);
        for (std::size_t n = 0; n < N; ++n) {
            const double H = a.shh[n];
            const cd kH = k * H;
            const cd s = std::sin(0.5 * kH);
            const cd sin_kH = std::sin(kH);
            // Below |kH| = 0.1 the series helper gives sin kH - kH; above it the direct difference
            // is used.
            const cd smarg = std::abs(kH) < 0.1 ? sinfar::sin_minus_arg(kH) : sin_kH - kH;
            src[n] = {H, sin_kH, std::cos(kH), -2.0 * s * s, smarg};
        }
        const sinfar::FarRule rule(a.gl_t, a.gl_w, n_qp);
        const cd four_pi_k = k * 12.566370614359172;
        // p_rho_const is p with eta negated.
        const cd p = eta / four_pi_k, p_rho_const = (-eta) / four_pi_k;
        // The cost estimate per row is much higher than the real body's, which affects only the
        // threading decision.
        const double row_ns = static_cast<double>(N) * (200.0 + 120.0 * static_cast<double>(n_qp));

        // No real-scale shortcut: the fold is always the complex product.
        far_loop(a, r, fold, false, cancel_flag, row_ns,
                 [&](std::size_t m, std::size_t e0, std::size_t e1, const Target& tg) {
            // The node scratch covers one source and is reused, because each source's fields are
            // built right after its nodes.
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
                    const sinusoidal::PairGeom g = far_geom(a, o, n, a2);
                    const double H = src[n].H;
                    for (std::size_t q = 0; q < n_qp; ++q) {
                        const double dz = g.z - H * rule.t[q];
                        const double rq = std::sqrt(dz * dz + (g.rho * g.rho));
                        const bool up = rule.near2[q];
                        const double d_ref = up ? g.d2 : g.d1, r_ref = up ? g.r2 : g.r1;
                        inv_rq[q] = 1.0 / rq;
                        delta[q] = H * rule.step[q] * (dz + d_ref) / (rq + r_ref);
                    }
                    const sinfar::FarFields<cd> f =
                        sinfar::far_fields_cplx(g, src[n], rule, k, p, p_rho_const, inv_rq, delta);
                    // The projection is written out in complex arithmetic: td weights the axial
                    // field and rpf the radial one.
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
                                       const arr_cd& w_entry, const arr_i64& starts, accel::CancelWord cancel_flag,
                                       const py::object& out, cd scale) {
    GalerkinFoldBlock block;
    // The fold destinations are sized from src_centers and w_entry before far_fill_checked runs
    // its own checks.
    const py::ssize_t N = src_centers.shape(0);
    const py::ssize_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, block);
    // Overlap is checked only when folding, since new result arrays cannot share memory with the
    // inputs.
    if (folding)
        check_fold_memory(block, {{obs_centers, "obs_centers"}, {obs_tangents, "obs_tangents"},
                                  {obs_radius, "obs_radius"}, {src_centers, "src_centers"},
                                  {src_tangents, "src_tangents"}, {src_hh, "src_hh"}, {gl_t, "gl_t"},
                                  {gl_w, "gl_w"}, {w_entry, "w_entry"}, {starts, "starts"}});
    // WITH_EK is false, so the EK block pointer is null and never read.
    return galerkin_far_fill_impl<false>(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                         eta, gl_t, gl_w, w_entry, starts, cancel_flag, nullptr,
                                         folding ? &block : nullptr);
}

FarResult sinusoidal_galerkin_far_fill_cplx(const arr_d& obs_centers, const arr_d& obs_tangents,
                                            const arr_d& obs_radius, const arr_d& src_centers,
                                            const arr_d& src_tangents, const arr_d& src_hh, cd k, cd eta,
                                            const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry,
                                            const arr_i64& starts, accel::CancelWord cancel_flag, const py::object& out,
                                            cd scale) {
    GalerkinFoldBlock block;
    const py::ssize_t N = src_centers.shape(0);
    const py::ssize_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, block);
    if (folding)
        check_fold_memory(block, {{obs_centers, "obs_centers"}, {obs_tangents, "obs_tangents"},
                                  {obs_radius, "obs_radius"}, {src_centers, "src_centers"},
                                  {src_tangents, "src_tangents"}, {src_hh, "src_hh"}, {gl_t, "gl_t"},
                                  {gl_w, "gl_w"}, {w_entry, "w_entry"}, {starts, "starts"}});
    // The complex body has no EK parameter.
    return galerkin_far_fill_cplx_impl(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                       eta, gl_t, gl_w, w_entry, starts, cancel_flag, folding ? &block : nullptr);
}

FarResult sinusoidal_galerkin_far_fill_ek(const arr_d& obs_centers, const arr_d& obs_tangents,
                                          const arr_d& obs_radius, const arr_d& src_centers,
                                          const arr_d& src_tangents, const arr_d& src_hh, double k, double eta,
                                          const arr_d& gl_t, const arr_d& gl_w, const arr_cd& w_entry,
                                          const arr_i64& starts, const arr_d& src_a, const arr_i64& group_obs,
                                          const arr_i64& group_src, const arr_d& ek_gx, const arr_d& ek_gw,
                                          accel::CancelWord cancel_flag, const py::object& out, cd scale) {
    // The EK tables are checked here, before the common checks run inside the impl.
    auto sa = src_a.unchecked<1>();
    auto go = group_obs.unchecked<1>();
    auto gs = group_src.unchecked<1>();
    auto gx = ek_gx.unchecked<1>();
    auto gw = ek_gw.unchecked<1>();
    const py::ssize_t N = src_centers.shape(0);
    if (sa.shape(0) != N) throw std::runtime_error("src_a must have one radius per source segment");
    // group_obs must have one label per test segment, len(starts) - 1.
    if (go.shape(0) != starts.shape(0) - 1)
        throw std::runtime_error("group_obs must have one label per test segment (len(starts) - 1)");
    if (gs.shape(0) != N) throw std::runtime_error("group_src must have one label per source segment");
    // An empty EK rule is refused along with mismatched lengths.
    if (gw.shape(0) != gx.shape(0) || gx.shape(0) == 0)
        throw std::runtime_error("ek_gx and ek_gw must have matching length");
    // The table pointers point into the caller's arrays and are used only during this call.
    const GalerkinEkBlock ek{src_a.data(), group_obs.data(), group_src.data(), ek_gx.data(), ek_gw.data(),
                             static_cast<std::size_t>(gx.shape(0))};
    GalerkinFoldBlock block;
    const py::ssize_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, block);
    // The five EK tables are added to the inputs no destination may share memory with.
    if (folding)
        check_fold_memory(block, {{obs_centers, "obs_centers"}, {obs_tangents, "obs_tangents"},
                                  {obs_radius, "obs_radius"}, {src_centers, "src_centers"},
                                  {src_tangents, "src_tangents"}, {src_hh, "src_hh"}, {gl_t, "gl_t"},
                                  {gl_w, "gl_w"}, {w_entry, "w_entry"}, {starts, "starts"},
                                  {src_a, "src_a"}, {group_obs, "group_obs"}, {group_src, "group_src"},
                                  {ek_gx, "ek_gx"}, {ek_gw, "ek_gw"}});
    return galerkin_far_fill_impl<true>(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                        eta, gl_t, gl_w, w_entry, starts, cancel_flag, &ek,
                                        folding ? &block : nullptr);
}

// Rows 5-7 of the table.
void register_far_fill_rows(py::module_& m) {
    // The defaults are a zero cancel word, meaning none, and a unit scale.
    const py::int_ no_cancel(0);
    const cd unit_scale(1.0, 0.0);
    // out defaults to None and scale to 1 + 0j, which return new arrays.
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
    // This binding has the same argument list as the real version, with k and eta taken as
    // complex.
    m.def("sinusoidal_galerkin_far_fill_cplx", &sinusoidal_galerkin_far_fill_cplx,
          "Complex-wavenumber twin of sinusoidal_galerkin_far_fill: the same three arrays for an in-medium "
          "k_m = k0*sqrt(eps_tilde) and its eta_m, both complex; requires Im k <= 0 (the e^{+jwt} convention) "
          "and raises otherwise rather than conjugating. There is no extended-kernel twin: the EK stays real-k, "
          "its Bessel-polynomial split assuming jkR purely imaginary.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"), py::arg("src_centers"),
          py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"), py::arg("eta"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("w_entry"), py::arg("starts"), py::arg("cancel_flag") = no_cancel,
          py::arg("out") = py::none(), py::arg("scale") = unit_scale);
    // The EK arguments follow starts and come before cancel_flag, out and scale.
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

// ---------------------------------------------------------------------------
// Binding table.

void register_sinusoidal(py::module_& m) {
    // This module attribute is set to true, matching the per-pair IRA resolution of the
    // extended-kernel entries.
    m.attr("ek_ira_per_pair") = py::bool_(true);
    const py::int_ no_cancel(0);
    // The four field-tensor entries share the same leading arguments and a default cancel word of
    // zero.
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
    // ind1 and ind2 are int8 end codes; only code 2 selects the thin-wire end term.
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
    // The far-fill entries are registered after the four field-tensor entries.
    register_far_fill_rows(m);
}
