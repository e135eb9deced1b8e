// Module start-up: pybind11's multi-phase definition (create step, module
// cache and the CPython 3.10 version guard) around an exec step that registers
// AcceleratorAborted and then runs the five binding tables in a fixed order.
// The OpenMP runtime is loaded first (see _accel_openmp.cpp).
#include "_accel_common.hpp"

PYBIND11_MODULE(_accelerators, m) {
    accel::load_openmp_runtime();
    // Translator first, so that every table can rely on it. The class is made
    // once per process, but a retried import after a failed one runs on a new
    // module object, so it is stored on this module every time.
    auto& aborted = py::register_exception<AbortedError>(m, "AcceleratorAborted", PyExc_Exception);
    m.attr("AcceleratorAborted") = aborted;
    register_bspline(m);
    register_sinusoidal(m);
    register_somm(m);
    register_kv568(m);
    register_razor(m);
}
