// Module start-up: pybind11's multi-phase definition (create step, module
// cache and the CPython 3.10 version guard) around an exec step that registers
// AcceleratorAborted and then runs the five binding tables in a fixed order.
#include "_accel_common.hpp"

#ifdef ACCEL_TEST_FAILING_TABLE
// Test-only build: a sixth table that fails the first two imports, once with a
// C++ exception and once with a pending Python error, and succeeds afterwards.
static void register_failing_for_tests(py::module_& m) {
    static int runs = 0;
    ++runs;
    m.attr("_test_exec_runs") = runs;
    if (runs == 1) throw std::runtime_error("test table failed");
    if (runs == 2) {
        PyErr_SetString(PyExc_KeyError, "test table raised");
        throw py::error_already_set();
    }
}
#endif

PYBIND11_MODULE(_accelerators, m) {
    // Translator first, so that every table can rely on it.
    py::register_exception<AbortedError>(m, "AcceleratorAborted", PyExc_Exception);
    register_bspline(m);
    register_sinusoidal(m);
    register_somm(m);
    register_kv568(m);
    register_razor(m);
#ifdef ACCEL_TEST_FAILING_TABLE
    register_failing_for_tests(m);
#endif
}
