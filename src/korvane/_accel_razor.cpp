// Binding table of the razor kernels; its rows are published as the subsystem lands.
#include "_accel_common.hpp"

void register_razor(py::module_& m) { (void)m; }
