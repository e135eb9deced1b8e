// Binding table of the somm kernels; its rows are published as the subsystem lands.
#include "_accel_common.hpp"

void register_somm(py::module_& m) { (void)m; }
