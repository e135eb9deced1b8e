// Binding table of the sinusoidal kernels; its rows are published as the subsystem lands.
#include "_accel_common.hpp"

void register_sinusoidal(py::module_& m) { (void)m; }
