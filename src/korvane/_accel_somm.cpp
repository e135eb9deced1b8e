// Binding table of the somm kernels; its rows are published as the subsystem lands.
#include "_accel_common.hpp"
#include "_accel_somm_proj_inline.hpp"
#include "_branch_cut_inline.hpp"

void register_somm(py::module_& m) { (void)m; }
