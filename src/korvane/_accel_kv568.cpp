// Binding table of the kv568 kernels; its rows are published as the subsystem lands.
#include "_accel_common.hpp"

void register_kv568(py::module_& m) { (void)m; }
