// Test-only extension: throwaway entries that drive the shared frame (the
// exception mapping, the cancellation protocol, the argument checks, the
// vector sine/cosine group) without any kernel. Never part of the product.
#include "_accel_common.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <thread>

namespace {

struct PlainStdException : std::exception {
    const char* what() const noexcept override { return "some other std::exception"; }
};

void raise_cpp(const std::string& kind) {
    if (kind == "aborted") throw AbortedError();
    if (kind == "runtime_error") throw std::runtime_error("runtime text");
    if (kind == "invalid_argument") throw std::invalid_argument("invalid_argument text");
    if (kind == "domain_error") throw std::domain_error("domain_error text");
    if (kind == "length_error") throw std::length_error("length_error text");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "std_exception") throw PlainStdException();
    if (kind == "error_already_set") {
        PyErr_SetString(PyExc_KeyError, "pending key");
        throw py::error_already_set();
    }
    if (kind == "invalid_axis") {
        arr_d a(std::vector<py::ssize_t>{3});
        (void)a.shape(2);
    }
    if (kind == "rank") {
        arr_d a(std::vector<py::ssize_t>{3});
        (void)a.unchecked<2>();
    }
    throw std::logic_error("unknown kind");
}

// Each item waits usec microseconds and then writes out[i] = i + 1, so a test
// sees exactly which items ran.
void fill_slowly(arr_cd_inout out, double usec, std::uintptr_t cancel_flag) {
    accel::check_writeable(out);
    accel::check_cancel_flag(cancel_flag);
    auto o = out.mutable_unchecked<1>();
    const py::ssize_t n = o.shape(0);
    py::gil_scoped_release release;
    accel::WorkLoop loop(cancel_flag);
#pragma omp parallel for schedule(static)
    for (py::ssize_t i = 0; i < n; ++i) {
        loop.item([&] {
            if (usec > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(usec));
            o(i) = cd(static_cast<double>(i + 1), 0.0);
        });
    }
    loop.finish();
}

// Item fail_at throws inside the OpenMP region.
py::array_t<double> fail_in_loop(py::ssize_t n, py::ssize_t fail_at, const std::string& kind) {
    py::array_t<double> out(n);
    auto o = out.mutable_unchecked<1>();
    {
        py::gil_scoped_release release;
        accel::WorkLoop loop(0);
#pragma omp parallel for schedule(static)
        for (py::ssize_t i = 0; i < n; ++i) {
            loop.item([&] {
                if (i == fail_at) {
                    if (kind == "bad_alloc") throw std::bad_alloc();
                    throw std::invalid_argument("item failed");
                }
                o(i) = 1.0;
            });
        }
        loop.finish();
    }
    return out;
}

void check_flag(std::uintptr_t cancel_flag) { accel::check_cancel_flag(cancel_flag); }

void check_range(arr_i64 idx, long upper, const std::string& name) {
    accel::check_index_range(idx, upper, name.c_str());
}

void check_unique(arr_i64 idx, long upper, const std::string& name) {
    accel::check_unique_indices(idx.data(), static_cast<std::size_t>(idx.size()), upper, name.c_str());
}

std::size_t checked_size(std::vector<std::size_t> extents) {
    std::size_t n = 1;
    switch (extents.size()) {
        case 1: n = accel::checked_size({extents[0]}, "test"); break;
        case 2: n = accel::checked_size({extents[0], extents[1]}, "test"); break;
        case 3: n = accel::checked_size({extents[0], extents[1], extents[2]}, "test"); break;
        default: throw std::invalid_argument("1 to 3 extents");
    }
    return n;
}

py::tuple sincos_group(arr_d x) {
    const auto n = static_cast<std::size_t>(x.size());
    py::array_t<double> s(x.size()), c(x.size());
    accel::sincos_group(x.data(), s.mutable_data(), c.mutable_data(), n);
    return py::make_tuple(s, c);
}

}  // namespace

PYBIND11_MODULE(_accel_testhooks, m) {
    accel::load_openmp_runtime();
    m.def("raise_cpp", &raise_cpp, py::arg("kind"));
    m.def("fill_slowly", &fill_slowly, py::arg("out").noconvert(), py::arg("usec"),
          py::arg("cancel_flag") = 0);
    m.def("fail_in_loop", &fail_in_loop, py::arg("n"), py::arg("fail_at"), py::arg("kind"));
    m.def("check_flag", &check_flag, py::arg("cancel_flag"));
    m.def("check_range", &check_range, py::arg("idx"), py::arg("upper"), py::arg("name"));
    m.def("check_unique", &check_unique, py::arg("idx"), py::arg("upper"), py::arg("name"));
    m.def("checked_size", &checked_size, py::arg("extents"));
    m.def("sincos_group", &sincos_group, py::arg("x"));
}
