// Test-only tables for a build of the module frame whose exec step fails: the
// last table throws a C++ exception on the first import, raises a Python error
// on the second, and succeeds from the third on.
#include "_accel_common.hpp"

#include <pybind11/stl.h>

static std::vector<std::string> order;

void register_bspline(py::module_& m) { order.push_back("bspline"); m.attr("partial") = true; }
void register_sinusoidal(py::module_&) { order.push_back("sinusoidal"); }
void register_somm(py::module_&) { order.push_back("somm"); }
void register_kv568(py::module_&) { order.push_back("kv568"); }
void register_razor(py::module_& m) {
    order.push_back("razor");
    static int runs = 0;
    ++runs;
    if (runs == 1) throw std::runtime_error("test table failed");
    if (runs == 2) {
        PyErr_SetString(PyExc_KeyError, "test table raised");
        throw py::error_already_set();
    }
    m.attr("table_order") = order;
}
