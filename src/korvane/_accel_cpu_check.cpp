// The module's init entry, the one function the interpreter calls by name.
//
// Every other translation unit is compiled for AVX2 and FMA, and the compiler
// uses them wherever it likes, so on an older CPU (Sandy and Ivy Bridge, many
// Pentium and Celeron parts, QEMU's default models) the first of them kills
// the interpreter with SIGILL. This file alone is compiled for the x86-64
// baseline: it checks the CPU and turns a missing feature into ImportError,
// and only then hands over to pybind11's init entry in _accelerators.cpp
// (renamed there to accel_pybind11_init).
//
// It includes no pybind11 or C++ library header on purpose: an inline function
// of a header is compiled into every translation unit that uses it and the
// linker keeps one of those copies, possibly one compiled for AVX2. Python.h's
// inline functions are static, so each file keeps its own. The module has no
// dynamic initialisers of its own that run earlier, at load time (the test of
// the start-up checks the shared object's .init_array).
#include <Python.h>

#if defined(__AVX__) || defined(__AVX2__) || defined(__FMA__)
#error "_accel_cpu_check.cpp must be compiled for the x86-64 baseline (-mno-avx)"
#endif

extern "C" PyObject* accel_pybind11_init();

PyMODINIT_FUNC PyInit__accelerators() {
    // libgcc reads CPUID from a constructor of its own; calling it again is
    // harmless and makes the order of constructors irrelevant here. Its AVX2
    // and FMA bits also require the OS to save the YMM registers (XGETBV).
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool fma = __builtin_cpu_supports("fma");
    if (!avx2 || !fma) {
        PyErr_Format(PyExc_ImportError,
                     "this build of _accelerators needs an x86-64 CPU with AVX2 and FMA; this one lacks %s",
                     !avx2 && !fma ? "AVX2 and FMA" : !avx2 ? "AVX2" : "FMA");
        return nullptr;
    }
    return accel_pybind11_init();
}
