// Sommerfeld ground above: the six integrals of a source over a lossy ground,
// batched over (rho, h) nodes, and the interpolated remainder grids projected
// on wire tangents (plain pair block and fused B-spline Galerkin block).
// Binding table at the end.
#include "_accel_common.hpp"
#include "_accel_somm_proj_inline.hpp"
#include "_somm_engine_inline.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using tables_t = somm_proj::tables_t;

// ---------------------------------------------------------------------------
// Six integrals at many nodes.

// A node costs a few thousand integrand samples; two nodes are worth a team, one
// cannot be split.
constexpr std::size_t SOMM_NODE_NS = 200000;

// Validates every node, the tolerance and k2 before allocating anything, then fills an (n, 6)
// complex array with one row per (rho[i], h[i]) node. Each row comes from somm::six_integrals,
// except when eps_t is exactly 1 + 0i: then every row is set to zero and nothing is evaluated.
arr_cd somm_six_integrals_batch(cd eps_t, double k2, const arr_d& rho, const arr_d& h, double rtol, int form,
                                accel::CancelWord cancel_flag) {
    const auto rv = rho.unchecked<1>();
    const auto hv = h.unchecked<1>();
    const py::ssize_t n = rv.shape(0);
    if (hv.shape(0) != n) throw std::invalid_argument("rho and h must have the same length");
    // Casting to unsigned folds the negative case into one test: form = -1 becomes a huge unsigned
    // value and is refused along with 3 and above, so only 0, 1 and 2 pass.
    if (static_cast<unsigned>(form) > 2u) throw std::invalid_argument("form must be 0 (auto), 1 (J) or 2 (H)");
    for (py::ssize_t i = 0; i < n; ++i) {
        // Negative rho or h is refused, and so is the single node where both are zero, since R1
        // would vanish there.
        if (rv(i) < 0.0 || hv(i) < 0.0 || (rv(i) == 0.0 && hv(i) == 0.0))
            throw std::invalid_argument("need rho, h >= 0 and R1 > 0 at every node");
    }
    // A NaN, zero or negative tolerance, or one below the rounding floor, is a
    // stop test that never passes: every segment would bisect to full depth and
    // every tail run its whole budget, with the interpreter lock held (a far
    // node at rtol = 1e-300 ran 33 s, no thread able to set the cancel word).
    accel::check_rtol(rtol, "rtol");
    // The air's wavenumber sets the path, its panels and the far limit below:
    // a negative one gives finite numbers of no ground and slips past that
    // limit, an infinite one would be reported as a far node.
    accel::check_positive_finite(k2, "k2");
    // Runs after k2 has been checked positive and finite, so the product is meaningful. For
    // example, k2 = 2 and rho = 3 compare 6 against somm::MAX_K2_RHO, and the first node over it
    // aborts the whole batch.
    for (py::ssize_t i = 0; i < n; ++i) {
        if (k2 * rv(i) > somm::MAX_K2_RHO) {
            char msg[160];
            // The fixed 160-byte buffer is filled by snprintf, which truncates rather than
            // overruns. %.17g prints rho with enough digits to identify the exact double.
            std::snprintf(msg, sizeof msg, "node %lld (rho = %.17g) lies beyond 1e4 wavelengths of the source",
                          static_cast<long long>(i), rv(i));
            throw std::invalid_argument(msg);
        }
    }
    // This is the last refusal; no output exists until every check has passed.
    accel::check_cancel_flag(cancel_flag);

    // Row-major (n, 6): node i owns op[6i] to op[6i + 5], so the parallel items below write
    // disjoint rows.
    arr_cd out(std::vector<py::ssize_t>{n, 6});
    cd* op = out.mutable_data();
    const double* rp = rho.data();
    const double* hp = h.data();
    // The comparison is exact. Only eps_t equal to 1 + 0i takes the zero shortcut; a value one ulp
    // away goes through the full evaluation.
    const bool no_contrast = (eps_t == cd(1.0, 0.0));
    // The interpreter lock stays held: the call is short against the host's
    // own work between calls, and no item touches a Python object.
    const bool team = n > 1 && accel::use_threads(static_cast<std::size_t>(n) * SOMM_NODE_NS);
    accel::WorkLoop loop(cancel_flag);
#pragma omp parallel for schedule(dynamic, 1) if (team)
    for (py::ssize_t i = 0; i < n; ++i) {
        // Each node runs through loop.item, which holds the cancel word. loop.finish is called
        // only after the parallel loop has ended, on the calling thread.
        loop.item([&] {
            cd* row = op + 6 * i;
            if (no_contrast) {
                for (int c = 0; c < 6; ++c) row[c] = cd(0.0, 0.0);
            } else {
                somm::six_integrals(eps_t, k2, rp[i], hp[i], rtol, form, row);
            }
        });
    }
    loop.finish();
    return out;
}

// ---------------------------------------------------------------------------
// Remainder projection, observer rows against source points.

constexpr std::size_t SOMM_PAIR_NS = 120;

// Per-source data laid out as separate arrays. Each source has its coordinates plus its tangent
// split by tangent_decomp into the unit horizontal direction (ux, uy), the horizontal magnitude th
// and the vertical part tz. The split is done once per source, not once per pair.
struct SourceDecomp {
    std::vector<double> x, y, z, ux, uy, th, tz;
    explicit SourceDecomp(std::size_t n) : x(n), y(n), z(n), ux(n), uy(n), th(n), tz(n) {}
};

// Returns an M x S complex matrix whose entry [m, n] is proj_one of observer point m and its
// tangent against source point n. Shapes, grid and cancel word are checked with the lock held; the
// source decomposition and the row loop run inside the released block.
arr_cd remainder_field_proj_batch(const arr_d& obs, const arr_d& t_obs, const arr_d& src, const arr_d& t_src,
                                  double ground_z, double k, double r1_max, double r_break, double th_split,
                                  double r_near, const arr_d& reg_r0, const arr_d& reg_dr, const arr_d& reg_th0,
                                  const arr_d& reg_dth, const tables_t& reg_vals, accel::CancelWord cancel_flag) {
    somm_proj::check_pair_sides(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    // grid_view_of reads Python arrays, so it must run here, before the lock is released below. G
    // holds raw pointers into reg_vals and is only valid while those arguments live.
    const somm_proj::GridView G =
        somm_proj::grid_view_of(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);
    somm_proj::check_grid_finite(G, r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth);
    accel::check_cancel_flag(cancel_flag);

    // M or S of zero gives an empty array and loops that do nothing.
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    arr_cd out(std::vector<py::ssize_t>{M, S});
    cd* op = out.mutable_data();
    const double* O = obs.data();
    const double* TO = t_obs.data();
    const double* SP = src.data();
    const double* TS = t_src.data();
    accel::WorkLoop loop(cancel_flag);
    {
        // From here on only raw pointers, sd and G are read; no Python object is touched.
        accel::LockReleased release;
        SourceDecomp sd(static_cast<std::size_t>(S));
        for (py::ssize_t n = 0; n < S; ++n) {
            sd.x[n] = SP[3 * n];
            sd.y[n] = SP[3 * n + 1];
            sd.z[n] = SP[3 * n + 2];
            somm_proj::tangent_decomp(TS[3 * n], TS[3 * n + 1], TS[3 * n + 2], sd.ux[n], sd.uy[n], sd.th[n], sd.tz[n]);
        }
        // Work estimate is M * S * SOMM_PAIR_NS: 100 observers against 50 sources give 600000.
        const std::size_t cost = static_cast<std::size_t>(M) * static_cast<std::size_t>(S) * SOMM_PAIR_NS;
#pragma omp parallel for schedule(static) if (accel::use_threads(cost))
        for (py::ssize_t m = 0; m < M; ++m) {
            loop.item([&] {
                const double ox = O[3 * m], oy = O[3 * m + 1], oz = O[3 * m + 2];
                const double tx = TO[3 * m], ty = TO[3 * m + 1], tz = TO[3 * m + 2];
                // Row m starts at op + m * S, so each thread writes only its own rows.
                cd* row = op + m * S;
                for (py::ssize_t n = 0; n < S; ++n)
                    row[n] = somm_proj::proj_one(G, ground_z, k, ox, oy, oz, tx, ty, tz, sd.x[n], sd.y[n], sd.z[n],
                                                 sd.ux[n], sd.uy[n], sd.th[n], sd.tz[n]);
            });
        }
        loop.finish();
    }
    return out;
}

// ---------------------------------------------------------------------------
// Fused B-spline remainder block Q[m, n] over an observer/source rectangle.
//
// Per (observer segment i, source segment j) the q x q node pairs are projected
// once and reduced to the d1 x d1 moments of a slab that holds a band of
// observer segments against every source segment; the basis rows touching
// the band then take their wing-pair terms from it. Bands are contiguous and
// ascending, so with ascending wing segments every Q entry sums its terms in
// the same order whatever the band size.

constexpr std::size_t MAX_JF_SLAB_BYTES = 67108864;
constexpr std::size_t SOMM_ACC_NS = 2;

// Builds the (nI, nJ) block Q. Observer segments are taken in bands. For each band, a slab of d1 x
// d1 moments against all nsJ source segments is filled in parallel over segments. Then every basis
// row with a piece in the band adds its terms into Q. Each moment is sum over qi, rj of W_obs[p,
// i, qi] * W_src[P, j, rj] * proj(node qi, node rj). Q[m, n] sums pI[m, a, p] * pJ[n, b, P] *
// moment over the pieces a, b of m and n.
arr_cd sommerfeld_remainder_bspline_Q(const arr_d& obs_nodes, const arr_d& obs_tang, const arr_d& W_obs,
                                      const arr_d& src_nodes, const arr_d& src_tang, const arr_d& W_src,
                                      const arr_i64& loc_I, const arr_d& pI, const arr_i64& loc_J, const arr_d& pJ,
                                      double ground_z, double k, double r1_max, double r_break, double th_split,
                                      double r_near, const arr_d& reg_r0, const arr_d& reg_dr, const arr_d& reg_th0,
                                      const arr_d& reg_dth, const tables_t& reg_vals, accel::CancelWord cancel_flag,
                                      std::size_t max_jf_bytes) {
    const auto onv = obs_nodes.unchecked<3>();
    const auto otv = obs_tang.unchecked<2>();
    const auto wov = W_obs.unchecked<3>();
    const auto snv = src_nodes.unchecked<3>();
    const auto stv = src_tang.unchecked<2>();
    const auto wsv = W_src.unchecked<3>();
    const auto liv = loc_I.unchecked<2>();
    const auto ljv = loc_J.unchecked<2>();
    const auto piv = pI.unchecked<3>();
    const auto pjv = pJ.unchecked<3>();
    // d1 is read from W_obs's first extent; every other degree axis must match it.
    const py::ssize_t nsI = onv.shape(0), q = onv.shape(1), nsJ = snv.shape(0), d1 = wov.shape(0);
    const py::ssize_t nI = liv.shape(0), nJ = ljv.shape(0);
    if (onv.shape(2) != 3 || snv.shape(2) != 3 || snv.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    if (wov.shape(1) != nsI || wov.shape(2) != q || wsv.shape(1) != nsJ || wsv.shape(2) != q || wsv.shape(0) != d1)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    if (liv.shape(1) != d1 || ljv.shape(1) != d1 || piv.shape(1) != d1 || piv.shape(2) != d1 ||
        pjv.shape(1) != d1 || pjv.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    const somm_proj::GridView G =
        somm_proj::grid_view_of(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);
    // Tables read by segment and basis rows that the checks above do not tie
    // to the node arrays.
    if (otv.shape(0) != nsI || otv.shape(1) != 3 || stv.shape(0) != nsJ || stv.shape(1) != 3)
        throw std::runtime_error("obs_tang/src_tang must be (n_seg, 3) like the nodes");
    if (piv.shape(0) != nI || pjv.shape(0) != nJ)
        throw std::runtime_error("pI/pJ must have a row per basis function of loc_I/loc_J");
    // Only loc_J needs a range check, because its entries index the slab directly. A loc_I entry
    // outside [0, nsI) lies in no band and is passed over during accumulation.
    accel::check_index_range(loc_J, static_cast<long>(nsJ), "loc_J");
    somm_proj::check_grid_finite(G, r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth);
    accel::check_cancel_flag(cancel_flag);

    const std::size_t ud1 = static_cast<std::size_t>(d1), unsJ = static_cast<std::size_t>(nsJ);
    // Slab bytes for one observer segment: d1 * d1 * nsJ complex values of 16 bytes each. For
    // example, d1 = 4 and nsJ = 1000 give 256000 bytes.
    const std::size_t row_bytes = accel::checked_size({ud1, ud1, unsJ, 16}, "sommerfeld_remainder_bspline_Q");

    arr_cd Q(std::vector<py::ssize_t>{nI, nJ});
    cd* Qp = Q.mutable_data();
    // Q must start at zero because every band adds into it with +=.
    std::fill(Qp, Qp + nI * nJ, cd(0.0, 0.0));

    const double* ON = obs_nodes.data();
    const double* OT = obs_tang.data();
    const double* WO = W_obs.data();
    const double* SN = src_nodes.data();
    const double* ST = src_tang.data();
    const double* WS = W_src.data();
    const long* LI = loc_I.data();
    const long* LJ = loc_J.data();
    const double* PI = pI.data();
    const double* PJ = pJ.data();

    accel::WorkLoop loop(cancel_flag);
    {
        accel::LockReleased release;
        std::vector<double> sux(unsJ), suy(unsJ), sth(unsJ), stz(unsJ);
        for (std::size_t j = 0; j < unsJ; ++j)
            somm_proj::tangent_decomp(ST[3 * j], ST[3 * j + 1], ST[3 * j + 2], sux[j], suy[j], sth[j], stz[j]);

        // A max_jf_bytes of 0 selects MAX_JF_SLAB_BYTES, 64 MiB.
        const std::size_t budget = max_jf_bytes != 0 ? max_jf_bytes : MAX_JF_SLAB_BYTES;
        const std::size_t unsI = static_cast<std::size_t>(nsI);
        // Segments per band are budget / row_bytes, capped at nsI. For example, 67108864 / 256000
        // gives 262. A single segment larger than the budget still gets a band of one, so the slab
        // can then exceed the budget. row_bytes of zero, from d1 or nsJ being zero, puts every
        // segment in one band.
        std::size_t band = row_bytes == 0 ? unsI : std::min(unsI, budget < row_bytes ? std::size_t{1} : budget / row_bytes);
        band = std::max<std::size_t>(band, 1);

        const std::size_t uq = static_cast<std::size_t>(q);
        // Allocated once at full band size and reused. The last, shorter band indexes with its own
        // ib, so it uses only the front of the buffer.
        std::vector<cd> slab(ud1 * ud1 * band * unsJ);
        std::vector<long> rows;
        rows.reserve(std::min(static_cast<std::size_t>(nI), (band + 1) * ud1));

        for (std::size_t i0 = 0; i0 < unsI; i0 += band) {
            const std::size_t i1 = std::min(i0 + band, unsI), ib = i1 - i0;
            // Estimate for one band: q * q projections plus d1 * q * q weight products for each
            // segment pair.
            const std::size_t slab_cost = ib * unsJ * (uq * uq * SOMM_PAIR_NS + ud1 * uq * uq);
#pragma omp parallel for schedule(dynamic, 1) if (accel::use_threads(slab_cost))
            for (std::size_t i = i0; i < i1; ++i) {
                loop.item([&] {
                    // q*q projected node pairs of one segment pair, then the
                    // source-side sums of every source power (d1*q).
                    std::vector<cd> block(uq * uq), rowsum(ud1 * uq);
                    const double tox = OT[3 * i], toy = OT[3 * i + 1], toz = OT[3 * i + 2];
                    const double* oi = ON + i * uq * 3;
                    const std::size_t il = i - i0;
                    for (std::size_t j = 0; j < unsJ; ++j) {
                        const double* sj = SN + j * uq * 3;
                        for (std::size_t qi = 0; qi < uq; ++qi) {
                            const double* o = oi + 3 * qi;
                            for (std::size_t rj = 0; rj < uq; ++rj) {
                                const double* s = sj + 3 * rj;
                                // block[qi, rj] holds the projection between observer node qi of
                                // segment i and source node rj of segment j.
                                block[qi * uq + rj] =
                                    somm_proj::proj_one(G, ground_z, k, o[0], o[1], o[2], tox, toy, toz, s[0], s[1],
                                                        s[2], sux[j], suy[j], sth[j], stz[j]);
                            }
                        }
                        // rowsum[P, qi] = sum over rj of W_src[P, j, rj] * block[qi, rj], which
                        // collapses the source nodes once for each source power P.
                        for (std::size_t P = 0; P < ud1; ++P) {
                            const double* ws = WS + (P * unsJ + j) * uq;
                            for (std::size_t qi = 0; qi < uq; ++qi) {
                                cd r(0.0, 0.0);
                                for (std::size_t rj = 0; rj < uq; ++rj) r += ws[rj] * block[qi * uq + rj];
                                rowsum[P * uq + qi] = r;
                            }
                        }
                        // slab[p, P, il, j] = sum over qi of W_obs[p, i, qi] * rowsum[P, qi]. Each
                        // item writes only its own il, so items never overlap.
                        for (std::size_t p = 0; p < ud1; ++p) {
                            const double* wo = WO + (p * unsI + i) * uq;
                            for (std::size_t P = 0; P < ud1; ++P) {
                                cd acc(0.0, 0.0);
                                for (std::size_t qi = 0; qi < uq; ++qi) acc += wo[qi] * rowsum[P * uq + qi];
                                slab[((p * ud1 + P) * ib + il) * unsJ + j] = acc;
                            }
                        }
                    }
                });
            }
            // Every segment of the band must be in the slab before any basis row reads it.
            loop.finish();

            rows.clear();
            // Collects each basis function m that has at least one piece in this band. The break
            // keeps m from appearing twice, and rows stays in ascending m.
            for (py::ssize_t m = 0; m < nI; ++m) {
                for (py::ssize_t a = 0; a < d1; ++a) {
                    const long si = LI[m * d1 + a];
                    if (si >= static_cast<long>(i0) && si < static_cast<long>(i1)) {
                        rows.push_back(m);
                        break;
                    }
                }
            }
            const std::size_t nrows = rows.size();
            const std::size_t acc_cost = nrows * static_cast<std::size_t>(nJ) * ud1 * ud1 * ud1 * ud1 * SOMM_ACC_NS;
#pragma omp parallel for schedule(static) if (accel::use_threads(acc_cost))
            // Each r is a distinct m, so threads update disjoint rows of Q.
            for (std::size_t r = 0; r < nrows; ++r) {
                loop.item([&] {
                    const long m = rows[r];
                    const long* lim = LI + m * d1;
                    const double* pim = PI + m * d1 * d1;
                    cd* Qm = Qp + m * nJ;
                    for (py::ssize_t n = 0; n < nJ; ++n) {
                        // Starts from what earlier bands added; Q[m, n] is read and rewritten once
                        // for every band in which m has a piece.
                        cd qmn = Qm[n];
                        const long* ljn = LJ + n * d1;
                        const double* pjn = PJ + n * d1 * d1;
                        for (py::ssize_t a = 0; a < d1; ++a) {
                            const long si = lim[a];
                            if (si < static_cast<long>(i0) || si >= static_cast<long>(i1)) continue;
                            const std::size_t il = static_cast<std::size_t>(si) - i0;
                            const double* pia = pim + a * d1;
                            for (py::ssize_t b = 0; b < d1; ++b) {
                                // Already checked to lie in [0, nsJ), so the slab index stays in
                                // range.
                                const std::size_t sj = static_cast<std::size_t>(ljn[b]);
                                const double* pjb = pjn + b * d1;
                                cd inner(0.0, 0.0);
                                // inner = sum over p of pI[m, a, p] * (sum over P of pJ[n, b, P] *
                                // slab[p, P, il, sj]), which is one wing-pair term.
                                for (std::size_t p = 0; p < ud1; ++p) {
                                    cd t(0.0, 0.0);
                                    for (std::size_t P = 0; P < ud1; ++P)
                                        t += pjb[P] * slab[((p * ud1 + P) * ib + il) * unsJ + sj];
                                    inner += pia[p] * t;
                                }
                                qmn += inner;
                            }
                        }
                        Qm[n] = qmn;
                    }
                });
            }
            // The rows must finish reading the slab before the next band's segments overwrite it.
            loop.finish();
        }
    }
    return Q;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding table.

void register_somm(py::module_& m) {
    // The defaults are rtol 1e-9, form 0 and cancel_flag 0; all validation happens inside the
    // function.
    m.def("somm_six_integrals_batch", &somm_six_integrals_batch,
          "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across nodes. form: 0 auto, "
          "1 Bessel, 2 Hankel. Returns (n, 6) complex in _six_integrals order.",
          py::arg("eps_t"), py::arg("k2"), py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-09,
          py::arg("form") = 0, py::arg("cancel_flag") = 0);
    // reg_vals binds as a list of complex arrays. The table count must be 4, 6, 9 or 12, and each
    // table (4, n_r, n_th), as grid_view_of enforces.
    m.def("remainder_field_proj_batch", &remainder_field_proj_batch,
          "Fused Sommerfeld smooth-remainder assembly: interpolate the four grid surfaces (4x4 Lagrange) and project "
          "t_m.F(r_m,r_n).t_n per (observer, source) pair; OpenMP over observer rows. Returns (M, S) complex. The "
          "grid is passed flattened: per-region r0/dr/th0/dth arrays (reg_r0, reg_dr, reg_th0, reg_dth, one entry "
          "per region) and a list reg_vals of (4, n_r, n_th) value tables (4, 6, 9 or 12 of them; surfaces IrhoV, "
          "IzV, IrhoH, IphiH).",
          py::arg("obs"), py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"),
          py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"),
          py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"), py::arg("cancel_flag") = 0);
    // max_jf_bytes defaults to 0, which selects MAX_JF_SLAB_BYTES as the band budget.
    m.def("sommerfeld_remainder_bspline_Q", &sommerfeld_remainder_bspline_Q,
          "Fully-fused b-spline Galerkin Sommerfeld remainder over an obs/src rectangle: interpolate + project + "
          "moment-quadrature + basis-assemble into the (nI, nJ) Q block directly (no Jf / einsum intermediates). "
          "Dense block = symmetric case (obs==src, loc==supp_seg); the ACA sampler passes thin segment subsets with "
          "local support maps. Grid as in remainder_field_proj_batch. The internal moment slab is banded over "
          "observer segments so its residency is bounded by `max_jf_bytes` (0 = the 64 MiB default), never the "
          "full (d+1)^2 * nsI * nsJ tensor (korvane#343); the banding is exact and order-preserving, not an "
          "approximation.",
          py::arg("obs_nodes"), py::arg("obs_tang"), py::arg("W_obs"), py::arg("src_nodes"), py::arg("src_tang"),
          py::arg("W_src"), py::arg("loc_I"), py::arg("pI"), py::arg("loc_J"), py::arg("pJ"), py::arg("ground_z"),
          py::arg("k"), py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"),
          py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"),
          py::arg("cancel_flag") = 0, py::arg("max_jf_bytes") = 0);
}
