// B-spline kernels: same-edge static moments, full-kernel and regular moment
// tensors, Z-matrix assembly, fused off-edge blocks, and their binding table.
#include "_accel_common.hpp"
#include "_bspline_static_far_inline.hpp"

#include <omp.h>

// Largest power and largest max_d of the same-edge static-moment entries.
constexpr int BSPLINE_MOMENT_MAX_D = 3;

// ===== same-edge static moments ============================================

// ===== full-kernel and regular moments =====================================

// ===== Z-matrix assembly ===================================================

// ===== fused off-edge blocks ===============================================

// ===== binding table =======================================================

void register_bspline(py::module_& m) {
    // Limits, each a Python int: the first two from size_t, the last two from int.
    m.attr("BSPLINE_MAX_N_QP") = py::int_(static_cast<unsigned long long>(BSPLINE_MAX_N_QP));
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") =
        py::int_(static_cast<unsigned long long>(BSPLINE_SAME_EDGE_MAX_N_QP));
    m.attr("BSPLINE_FAR_MAX_P") = py::int_(BSPLINE_FAR_MAX_P);
    m.attr("BSPLINE_MOMENT_MAX_D") = py::int_(BSPLINE_MOMENT_MAX_D);

    const py::int_ no_cancel(0);
    (void)no_cancel;

    // rows 1-3: one same-edge static moment
    // -- end rows 1-3

    // rows 4-14: full-kernel and regular moments
    // -- end rows 4-14

    // rows 15-18: same-edge static squares and tables
    // -- end rows 15-18

    // rows 19-27: Z-matrix assembly
    // -- end rows 19-27

    // rows 28-31: fused off-edge blocks
    // -- end rows 28-31

    // row 32: singular enrichment blocks
    // -- end row 32
}
