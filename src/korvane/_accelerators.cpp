// Module start-up: pybind11's multi-phase definition (create step, module
// cache and the version guard: the interpreter must be the CPython version the
// module was built for, 3.10 for the product) around an exec step that registers
// AcceleratorAborted and then runs the five binding tables in a fixed order.
// The OpenMP runtime is loaded first (see _accel_openmp.cpp), then NumPy.
//
// The interpreter does not call pybind11's init entry directly: this file is
// compiled for AVX2 and FMA, so the exported PyInit__accelerators lives in
// _accel_cpu_check.cpp, compiled for the x86-64 baseline, which checks the
// CPU and then calls the entry below under the name the macro gives it here.
#include "_accel_common.hpp"

#define PyInit__accelerators accel_pybind11_init
PYBIND11_MODULE(_accelerators, m) {
    accel::load_openmp_runtime();
    // What pybind11 loads the first time it is used, loaded here, where the
    // lock is held and the interpreter is not finalizing. A call would load it
    // inside gil_safe_call_once_and_store, which releases the lock and takes
    // it back in a noexcept destructor: on a daemon thread whose first call
    // meets interpreter exit, CPython 3.10's pthread_exit there aborts the
    // process. NumPy's API table serves every array argument, result and
    // dtype; the PEP 3118 parser, pybind11's other such state, a dtype made
    // from a buffer's format.
    py::detail::npy_api::get();
    py::dtype(py::buffer_info(nullptr, sizeof(double), py::format_descriptor<double>::format(), 0));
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
