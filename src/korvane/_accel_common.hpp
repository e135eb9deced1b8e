// Shared frame of the _accelerators module: the cancellation exception and
// protocol, the array aliases, argument checks every entry applies, the
// vector sine/cosine group and the B-spline limits.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <immintrin.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

using cd = std::complex<double>;

// ---------------------------------------------------------------------------
// Array aliases. Inputs are converted on entry to C-contiguous arrays of the
// element type, aligned for it (a copy when the caller's object differs): a
// view at an odd byte offset is a valid NumPy array, but a kernel loading its
// doubles through typed pointers would be undefined behaviour. An aligned
// C-contiguous array of the element type is passed on as it is. Never bind an
// input with .noconvert(): pybind11's no-convert test ignores alignment.
constexpr int ACCEL_IN_FLAGS =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using arr_d = py::array_t<double, ACCEL_IN_FLAGS>;
using arr_cd = py::array_t<cd, ACCEL_IN_FLAGS>;
using arr_i64 = py::array_t<long, ACCEL_IN_FLAGS>;
using arr_i8 = py::array_t<signed char, ACCEL_IN_FLAGS>;
using arr_b = py::array_t<bool, ACCEL_IN_FLAGS>;

namespace accel {

// An in-place output is the caller's own complex128 array or nothing: a
// converted temporary would receive the update and drop it, a failure reported
// as success. Each output type carries its rule, checked when the argument is
// loaded (so before any work), and a refusal is one line naming the argument
// instead of the binding library's dump of every argument of the call.
struct OutputRule {
    const char* name;
    const char* rule;  // what a caller must pass, as the refusal states it
    bool c_order;
};

// "Z must be a writeable complex128 array, got float64"; the texts the entries
// have always given (alignment, writeability) are kept.
inline void check_inplace_output(py::handle h, const OutputRule& r) {
    const auto& api = py::detail::npy_api::get();
    const auto refuse = [&](const std::string& got) {
        throw py::type_error(std::string(r.name) + " must be " + r.rule + ", got " + got);
    };
    if (h.is_none()) refuse("None");
    if (!api.PyArray_Check_(h.ptr())) refuse(Py_TYPE(h.ptr())->tp_name);
    const auto* proxy = py::detail::array_proxy(h.ptr());
    if (!api.PyArray_EquivTypes_(proxy->descr, py::dtype::of<cd>().ptr()))
        refuse(py::str(py::reinterpret_borrow<py::object>(proxy->descr)).cast<std::string>());
    if (r.c_order && !(proxy->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_))
        refuse("one that is not C-contiguous");
    // Written through element references, an odd address is undefined behaviour.
    if (!(proxy->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::type_error(std::string(r.name) + " must be aligned to its element size");
}

// The argument type of an in-place output: the caller's array itself, never a
// copy; read-only arrays pass here and meet the entry's mutable view ("array
// is not writeable") at their place in its checks.
template <const OutputRule& R>
class InPlace : public py::array_t<cd, py::array::forcecast> {
public:
    InPlace() = default;
    explicit InPlace(py::handle h) : py::array_t<cd, py::array::forcecast>(h, py::array::borrowed_t{}) {}
};

inline constexpr OutputRule WINDOW_Z{"Z", "a writeable complex128 array", false};
inline constexpr OutputRule FIELD_GALERKIN_Q{"Q", "a writeable, C-contiguous complex128 array", true};

}  // namespace accel

// Z of the windowed accumulators (any strides) and Q of the field-Galerkin
// accumulation (C order), as entry arguments.
using arr_cd_inout = accel::InPlace<accel::WINDOW_Z>;
using arr_cd_inout_q = accel::InPlace<accel::FIELD_GALERKIN_Q>;
// A far fill's fold destination, taken from the `out` sequence item by item.
using arr_cd_inout_c = py::array_t<cd, py::array::c_style>;

namespace accel {

// The cancellation word as an entry argument: a Python int, 0 or an address.
// Anything else is refused with one line; the commonest slip, the ctypes
// integer itself instead of its address, is told how to pass it.
struct CancelWord {
    std::uintptr_t address = 0;
    operator std::uintptr_t() const noexcept { return address; }
};

inline bool is_ctypes_object(py::handle h) {
    for (py::handle t : py::reinterpret_borrow<py::tuple>(py::type::handle_of(h).attr("__mro__")))
        if (py::hasattr(t, "__module__") && py::str(t.attr("__module__")).cast<std::string>() == "_ctypes")
            return true;
    return false;
}

[[noreturn]] inline void refuse_cancel_word(py::handle h) {
    const std::string type = h.is_none() ? "None" : Py_TYPE(h.ptr())->tp_name;
    if (is_ctypes_object(h))
        throw py::type_error("cancel_flag must be an address, not a ctypes object: pass ctypes.addressof(word), got " +
                             type);
    if (PyLong_Check(h.ptr()))
        throw py::type_error("cancel_flag must be 0 or the address of a 32-bit integer, got " +
                             py::repr(h).cast<std::string>());
    throw py::type_error("cancel_flag must be an int, 0 or the address of a 32-bit integer, got " + type);
}

}  // namespace accel

namespace pybind11 {
namespace detail {

// In-place outputs: checked by their rule, refused with a one-line TypeError.
// The signature shows them as the complex128 arrays they are.
template <const accel::OutputRule& R>
struct pyobject_caster<accel::InPlace<R>> {
    bool load(handle src, bool /*convert*/) {
        accel::check_inplace_output(src, R);
        value = accel::InPlace<R>(src);
        return true;
    }
    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(accel::InPlace<R>, handle_type_name<array_t<std::complex<double>>>::name);
};

template <>
struct type_caster<accel::CancelWord> {
    bool load(handle src, bool convert) {
        make_caster<std::uintptr_t> word;
        if (!word.load(src, convert)) accel::refuse_cancel_word(src);
        value.address = cast_op<std::uintptr_t>(word);
        return true;
    }
    static handle cast(const accel::CancelWord& w, return_value_policy p, handle parent) {
        return make_caster<std::uintptr_t>::cast(w.address, p, parent);
    }
    PYBIND11_TYPE_CASTER(accel::CancelWord, make_caster<std::uintptr_t>::name);
};

}  // namespace detail
}  // namespace pybind11

// ---------------------------------------------------------------------------
// B-spline limits and tile sizes.
constexpr std::size_t BSPLINE_MAX_N_QP = std::numeric_limits<std::size_t>::max();
constexpr std::size_t BSPLINE_SAME_EDGE_MAX_N_QP = 8;
constexpr std::size_t BSPLINE_QR_TILE = 64;

// 1/(4*pi) as every kernel folds it in.
constexpr double INV_4PI = 0.07957747154594767;

// ---------------------------------------------------------------------------
// Cancellation. Python sees AbortedError as AcceleratorAborted.
struct AbortedError : std::exception {
    const char* what() const noexcept override { return "accelerator solve aborted"; }
};

// The binding tables, one per source file, called by the exec step in this order.
void register_bspline(py::module_& m);
void register_sinusoidal(py::module_& m);
void register_somm(py::module_& m);
void register_kv568(py::module_& m);
void register_razor(py::module_& m);

namespace accel {

// ---------------------------------------------------------------------------
// The interpreter lock, released for a kernel's computation and taken back when
// the scope ends, on return or while an exception unwinds. Every entry releases
// it through this class and nothing else.
//
// Not pybind11's gil_scoped_release, because of interpreter exit. CPython 3.10
// ends a thread that asks for the lock back once the interpreter is finalizing
// (a daemon thread, or a pool worker the interpreter stopped waiting for after a
// second Ctrl-C) with pthread_exit, whose forced unwind starts inside
// PyEval_RestoreThread. Out of a destructor, an implicitly noexcept frame, that
// unwind is std::terminate and the whole process aborts. Letting it go on would
// be no better: the argument casters above would drop their arrays without the
// lock. So such a thread is parked for good in the handler, as newer CPython
// parks it itself, and the process's exit ends it. The handler must never
// return (glibc aborts when a forced unwind is caught and dropped), and it
// catches `...`: the unwind is glibc's, no C++ object, to which a typed handler
// would bind a null reference. Nothing else in the module takes the lock back on
// a thread that runs a call: what pybind11 would load on a first call, and
// release the lock for, is loaded by the module start.
class LockReleased {
public:
    LockReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~LockReleased() { take_back(state_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    static void take_back(PyThreadState* state) noexcept {
        try {
            PyEval_RestoreThread(state);
        } catch (...) {  // only pthread_exit's unwind comes out of the C call
            for (;;) pause();
        }
    }

    PyThreadState* state_;
};

// A non-zero cancel_flag must be the address of a live int32; values that
// cannot be one are refused instead of dereferenced. Each entry calls this as
// its last argument check.
// x86-64 user space ends below 2^47, so larger values are no address either.
constexpr std::uintptr_t USER_SPACE_END = std::uintptr_t{1} << 47;

inline void check_cancel_flag(std::uintptr_t cancel_flag) {
    if (cancel_flag != 0 && (cancel_flag < 65536 || cancel_flag >= USER_SPACE_END ||
                             cancel_flag % alignof(std::int32_t) != 0))
        throw std::invalid_argument("cancel_flag must be 0 or the address of a 32-bit integer");
}

// The first exception thrown by any item of a parallel loop. No exception may
// leave an OpenMP region (the runtime would end the process): an item that
// fails (std::bad_alloc from its scratch, say) is recorded here, the first one
// wins, later items are skipped by their loop, and the exception is rethrown
// on the calling thread once the region has joined.
class FirstFailure {
public:
    FirstFailure() = default;
    FirstFailure(const FirstFailure&) = delete;
    FirstFailure& operator=(const FirstFailure&) = delete;

    // Runs work, recording what it throws.
    template <class F>
    void run(F&& work) noexcept {
        try {
            work();
        } catch (...) {
            bool expected = false;
            if (failed_.compare_exchange_strong(expected, true, std::memory_order_relaxed))
                error_ = std::current_exception();
        }
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

    // After the region has joined (which orders the recording thread's store
    // of the exception before this read).
    void rethrow() const {
        if (failed()) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

// One parallel loop's protocol: every item polls before its work, the loop
// always runs to its end, and one decision is made after it. A failure inside
// an item is recorded (FirstFailure), later items skip, and it is rethrown
// after the loop.
//
//   accel::WorkLoop loop(cancel_flag);
//   #pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
//   for (std::ptrdiff_t k = 0; k < n; ++k)
//       loop.item([&] { ... });
//   loop.finish();   // inside the LockReleased scope
class WorkLoop {
public:
    explicit WorkLoop(std::uintptr_t cancel_flag) noexcept
        : word_(reinterpret_cast<const volatile std::int32_t*>(cancel_flag)) {}
    WorkLoop(const WorkLoop&) = delete;
    WorkLoop& operator=(const WorkLoop&) = delete;

    // True when the item must be skipped: a stop was seen or requested.
    bool poll() noexcept {
        if (aborted_.load(std::memory_order_relaxed) || failure_.failed()) return true;
        if (word_ != nullptr && __atomic_load_n(word_, __ATOMIC_RELAXED) != 0) {
            aborted_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    template <class F>
    void item(F&& work) noexcept {
        if (poll()) return;
        run(work);
    }

    // Runs work with the failure capture only (for loops whose items do not poll).
    template <class F>
    void run(F&& work) noexcept {
        failure_.run(work);
    }

    bool aborted() const noexcept { return aborted_.load(std::memory_order_relaxed); }

    // After the loop has joined: a recorded failure first, then the stop.
    void finish() const {
        failure_.rethrow();
        if (aborted_.load(std::memory_order_relaxed)) throw AbortedError();
    }

private:
    const volatile std::int32_t* word_;
    std::atomic<bool> aborted_{false};
    FirstFailure failure_;
};

// ---------------------------------------------------------------------------
// Small work runs on the calling thread. A host calls the module between NumPy
// calls whose BLAS keeps its own pool; waking a team costs tens of
// microseconds (far more on a busy machine, where the join waits for the last
// thread to be scheduled), so a loop goes parallel only when its estimated
// serial cost is at least PARALLEL_MIN_NS:
//
//   #pragma omp parallel for schedule(static) if (accel::use_threads(cost_ns))
//
// (The other half of behaving between NumPy calls, threads that sleep rather
// than spin once a loop is done, is the runtime's wait policy: see
// _accel_openmp.cpp.) Each output is written by one item either way, so
// results do not depend on the answer.
constexpr std::size_t PARALLEL_MIN_NS = 200000;

inline bool use_threads(std::size_t work_ns) noexcept {
    return work_ns >= PARALLEL_MIN_NS && omp_get_max_threads() > 1 && !omp_in_parallel();
}

// The same for a cost formed in floating point (products of extents that may
// exceed any integer).
inline bool use_threads(double work_ns) noexcept {
    return use_threads(work_ns >= 1e18 ? std::size_t{1} << 62 : static_cast<std::size_t>(work_ns));
}

// One parallel region over items 0..n-1: f(k) for every k, each exactly once.
// Each thread of the team owns one contiguous share of the items, as
// schedule(static) splits a loop, and takes them from its front; a thread
// whose share is done takes the next item of the following shares in turn.
//
// The owned shares keep what one thread wrote in one call in its own cache
// for the same thread in the next call over the same rows (the assembly reads
// the moment chunk the moment loop has just written, row band by row band).
// Taking from the other shares pays twice in a loop of calls: a woken thread
// starts a region tens to hundreds of microseconds after the calling thread
// (far more on a busy machine), and its share would otherwise end the region
// that much later; and items of unequal cost (the near pairs of a segment
// block, far dearer than the far ones) would leave the threads with the cheap
// shares idle. Items write disjoint outputs, so no value depends on which
// thread takes which. Below the threshold the calling thread takes them all,
// in order.
//
// An exception of f: on the calling thread it simply ends the loop; inside
// the region the first one is kept (FirstFailure), no thread takes another
// item, and it is rethrown here after the region, on the calling thread.
template <class F>
void for_each_item(std::size_t n, double work_ns, const F& f) {
    struct alignas(64) Share {
        std::atomic<std::size_t> next;
        std::size_t end;
    };
    if (!use_threads(work_ns)) {
        for (std::size_t k = 0; k < n; ++k) f(k);
        return;
    }
    const std::size_t T = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<Share> shares(T);
    for (std::size_t t = 0; t < T; ++t) {
        shares[t].next.store(n / T * t + std::min(t, n % T), std::memory_order_relaxed);
        shares[t].end = n / T * (t + 1) + std::min(t + 1, n % T);
    }
    FirstFailure failure;
#pragma omp parallel num_threads(static_cast<int>(T))
    {
        const std::size_t own = static_cast<std::size_t>(omp_get_thread_num());
        for (std::size_t s = 0; s < T && !failure.failed(); ++s) {
            Share& share = shares[(own + s) % T];
            for (std::size_t k = share.next.fetch_add(1, std::memory_order_relaxed);
                 k < share.end && !failure.failed(); k = share.next.fetch_add(1, std::memory_order_relaxed))
                failure.run([&] { f(k); });
        }
    }
    failure.rethrow();
}

// Loads the OpenMP runtime with the module's default wait policy; the start-up
// of every extension built from these sources calls it before anything else.
void load_openmp_runtime();

// ---------------------------------------------------------------------------
// The degree dispatch of every entry templated on D: f(std::integral_constant<int, D>{})
// for the instantiated degrees 1, 2 and 3; any other value is refused with
// "<entry>: max_d must be 1, 2 or 3" followed by `tail`.
template <class F>
decltype(auto) with_degree(int max_d, const char* entry, F&& f, const char* tail = "") {
    switch (max_d) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        default: break;
    }
    throw std::runtime_error(std::string(entry) + ": max_d must be 1, 2 or 3" + tail);
}

// ---------------------------------------------------------------------------
// Sizes: products of extents checked before anything is allocated.
inline std::size_t checked_size(std::initializer_list<std::size_t> extents, const char* what) {
    std::size_t n = 1;
    for (std::size_t e : extents) {
        if (e != 0 && n > std::numeric_limits<std::size_t>::max() / e)
            throw std::invalid_argument(std::string(what) + ": size overflows");
        n *= e;
    }
    // NumPy's own limit on the bytes of one array.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 16)
        throw std::invalid_argument(std::string(what) + ": size overflows");
    return n;
}

// ---------------------------------------------------------------------------
// A tolerance or other quantity that only a positive finite number can mean:
// NaN, zero or a negative one makes a stop test that never passes.
// "rtol must be a positive finite number".
inline void check_positive_finite(double v, const char* name) {
    if (!(v > 0.0 && v <= std::numeric_limits<double>::max()))
        throw std::invalid_argument(std::string(name) + " must be a positive finite number");
}

// The tolerance of an adaptive engine. A bisection compares two Gauss sums of
// one panel and a tail compares a panel with the running sum: below a few
// units of rounding their differences are noise, and a tolerance under that
// floor refines every interval to its full depth and runs every tail to its
// full budget, time in which no stop is noticed where the engine takes no
// cancel word or holds the interpreter lock. An infinite one is no tolerance
// either: it accepts every first estimate.
// "rtol must be at least 4 machine epsilons (8.881784197001252e-16)".
constexpr double RTOL_FLOOR = 4.0 * DBL_EPSILON;

inline void check_rtol(double rtol, const char* name) {
    check_positive_finite(rtol, name);
    if (rtol < RTOL_FLOOR)
        throw std::invalid_argument(std::string(name) + " must be at least 4 machine epsilons (8.881784197001252e-16)");
}

// A number that steers a comparison (a region or tier threshold, a branch, a
// stop test, a node or weight whose result a convergence report vouches for):
// NaN compares false everywhere and inf passes every bound, so either would
// quietly pick a branch and give a finite answer of the wrong kind.
// "r_max must be finite", "gx holds a value that is not finite".
inline void check_finite(double v, const char* name) {
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(name) + " must be finite");
}

inline void check_finite(std::complex<double> v, const char* name) {
    if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
        throw std::invalid_argument(std::string(name) + " must be finite");
}

inline void check_all_finite(const double* p, std::size_t n, const char* name) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) throw std::invalid_argument(std::string(name) + " holds a value that is not finite");
}

inline void check_all_finite(const std::complex<double>* p, std::size_t n, const char* name) {
    check_all_finite(reinterpret_cast<const double*>(p), 2 * n, name);
}

template <class Arr>
inline void check_all_finite(const Arr& a, const char* name) {
    check_all_finite(a.data(), static_cast<std::size_t>(a.size()), name);
}

// ---------------------------------------------------------------------------
// Index tables: one pass, after an entry's own checks and before the lock is
// released. "support_seg holds a segment index outside [0, 40)".
inline void check_index_range(const long* idx, std::size_t n, long upper, const char* name,
                              const char* kind = "segment") {
    for (std::size_t i = 0; i < n; ++i) {
        if (idx[i] < 0 || idx[i] >= upper)
            throw py::index_error(std::string(name) + " holds a " + kind + " index outside [0, " +
                                  std::to_string(upper) + ")");
    }
}

template <class Arr>
inline void check_index_range(const Arr& a, long upper, const char* name, const char* kind = "segment") {
    check_index_range(a.data(), static_cast<std::size_t>(a.size()), upper, name, kind);
}

// Output positions that two work items would race on: refused when repeated.
// The range is checked first so that the marks stay in bounds.
inline void check_unique_indices(const long* idx, std::size_t n, long upper, const char* name,
                                 const char* kind = "basis") {
    check_index_range(idx, n, upper, name, kind);
    std::vector<bool> seen(static_cast<std::size_t>(upper), false);
    for (std::size_t i = 0; i < n; ++i) {
        if (seen[static_cast<std::size_t>(idx[i])])
            throw std::invalid_argument(std::string(name) + " repeats the " + kind + " index " +
                                        std::to_string(idx[i]));
        seen[static_cast<std::size_t>(idx[i])] = true;
    }
}

// The writeable complex128 array an in-place entry updates.
inline void check_writeable(const py::array& a) {
    if (!a.writeable()) throw std::domain_error("array is not writeable");
}

// ---------------------------------------------------------------------------
// Memory shared between an in-place output and the other arrays of its call.
// Work items write the output while others read the inputs (or write a second
// output), so any byte in common makes the result depend on the schedule.

// Whether an element of `a` has a byte in [lo, hi). Exact: the elements of
// each line along the last axis form one arithmetic progression, tested in
// O(1); a line's progression is inside the range where its first element at
// or past lo - itemsize + 1 starts below hi.
inline bool elements_touch(const py::array& a, std::intptr_t lo, std::intptr_t hi) {
    const py::ssize_t nd = a.ndim();
    const std::intptr_t item = static_cast<std::intptr_t>(a.itemsize());
    const auto base = reinterpret_cast<std::intptr_t>(a.data());
    if (a.size() == 0 || hi <= lo) return false;
    const auto line_touches = [&](std::intptr_t p0, std::intptr_t n, std::intptr_t s) {
        if (s < 0) {  // the same positions walked from the other end
            p0 += (n - 1) * s;
            s = -s;
        }
        const std::intptr_t first = lo - item + 1;  // an element starting here or later ends past lo
        std::intptr_t j = 0;
        if (p0 < first) {
            if (s == 0) return false;
            j = (first - p0 + s - 1) / s;
        }
        return j < n && p0 + j * s < hi;
    };
    if (nd == 0) return line_touches(base, 1, 0);
    const std::intptr_t n_last = a.shape(nd - 1), s_last = a.strides(nd - 1);
    std::vector<py::ssize_t> idx(static_cast<std::size_t>(nd - 1), 0);
    for (;;) {
        std::intptr_t p = base;
        for (py::ssize_t d = 0; d + 1 < nd; ++d) p += idx[static_cast<std::size_t>(d)] * a.strides(d);
        if (line_touches(p, n_last, s_last)) return true;
        py::ssize_t d = nd - 2;
        for (; d >= 0; --d) {
            if (++idx[static_cast<std::size_t>(d)] < a.shape(d)) break;
            idx[static_cast<std::size_t>(d)] = 0;
        }
        if (d < 0) return false;
    }
}

// [lo, hi): the bytes from the lowest element's first to the highest's last.
inline std::pair<std::intptr_t, std::intptr_t> byte_bounds(const py::array& a) {
    auto lo = reinterpret_cast<std::intptr_t>(a.data());
    auto hi = lo;
    if (a.size() == 0) return {lo, lo};
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        const std::intptr_t reach = static_cast<std::intptr_t>(a.shape(d) - 1) * a.strides(d);
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi + static_cast<std::intptr_t>(a.itemsize())};
}

// Whether `out` and `other` have a byte in common: exact when either is
// contiguous (every converted input is), else decided by the bounds alone.
inline bool shares_memory(const py::array& out, const py::array& other) {
    const auto [olo, ohi] = byte_bounds(out);
    const auto [lo, hi] = byte_bounds(other);
    if (out.size() == 0 || other.size() == 0 || ohi <= lo || hi <= olo) return false;
    const auto contiguous = [](const py::array& a) {
        return (a.flags() & (py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                             py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_)) != 0;
    };
    if (contiguous(other)) return elements_touch(out, lo, hi);
    if (contiguous(out)) return elements_touch(other, olo, ohi);
    return true;
}

// Whether two distinct elements of `a` have a byte in common, as a view made
// with a zero or short stride has (np.lib.stride_tricks.as_strided): work
// items that write different indices would then write one element. Axes of
// extent 1 take no part, and the sign of a stride only reverses its axis.
//
// Exact for up to two such axes, which is every output that may come strided
// (the windowed Z). Strides s0, s1 (magnitudes) and extents n0, n1 let two
// elements meet when |i s0 - j s1| < itemsize for some (i, j) != (0, 0) with
// i < n0, j < n1. With one stride below the item size that is an axis
// stepping into itself; otherwise i and j must both be at least 1, and for
// each i only the two j around i s0 / s1 can come closest, so one pass over
// the shorter axis decides. With three or more axes the answer is exact when
// the axes nest (sorted by stride, each stride at least the span of the
// smaller ones), and otherwise a conservative yes: telling interleaved axes
// apart is a bounded integer problem not worth solving for outputs that are
// always C-contiguous at that rank.
inline bool elements_overlap(const py::array& a) {
    constexpr int C_OR_F =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_;
    if (a.size() <= 1 || (a.flags() & C_OR_F) != 0) return false;
    using wide = __int128;  // strides times extents, whatever a view claims
    const wide item = static_cast<wide>(a.itemsize());
    std::vector<std::pair<wide, wide>> axes;  // (|stride|, extent) of the axes longer than 1
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.shape(d) < 2) continue;
        const wide s = static_cast<wide>(a.strides(d));
        axes.emplace_back(s < 0 ? -s : s, static_cast<wide>(a.shape(d)));
    }
    for (const auto& ax : axes)
        if (ax.first < item) return true;
    if (axes.size() == 2) {
        auto [s0, n0] = axes[0];
        auto [s1, n1] = axes[1];
        if (n0 > n1) {
            std::swap(s0, s1);
            std::swap(n0, n1);
        }
        for (wide i = 1; i < n0; ++i) {
            const wide j_lo = i * s0 / s1;  // i s0 - j s1 changes sign between j_lo and j_lo + 1
            for (wide j = j_lo; j <= j_lo + 1; ++j) {
                if (j < 1 || j >= n1) continue;
                const wide gap = i * s0 - j * s1;
                if ((gap < 0 ? -gap : gap) < item) return true;
            }
        }
        return false;
    }
    std::sort(axes.begin(), axes.end());
    wide span = item;
    for (const auto& [s, n] : axes) {
        if (s < span) return true;
        span += s * (n - 1);
    }
    return false;
}

// "Z has elements that overlap each other; ...": an in-place output that
// would have several work items write one element, before any work.
inline void check_no_self_overlap(const py::array& out, const std::string& out_name) {
    if (elements_overlap(out))
        throw std::invalid_argument(out_name +
                                    " has elements that overlap each other; an in-place output needs one element per "
                                    "index");
}

struct NamedArray {
    const py::array& array;
    const char* name;
};

// "Z and J_chunk share memory": the in-place output against every array it is
// computed from, before any work.
inline void check_no_shared_memory(const py::array& out, const std::string& out_name,
                                   std::initializer_list<NamedArray> others) {
    for (const NamedArray& o : others)
        if (shares_memory(out, o.array))
            throw std::invalid_argument(out_name + " and " + o.name +
                                        " share memory; an in-place output must not overlap another array of the call");
}

// ---------------------------------------------------------------------------
// Sines and cosines in complete groups of four on glibc's 4-wide AVX2 vector
// functions (libmvec), the leftover (n mod 4) on the scalar functions. Which
// element lands in which group is part of the result: entries whose results
// must agree bit for bit call this with the same grouping.
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);

inline void sincos4(__m256d x, __m256d& s, __m256d& c) noexcept {
    s = _ZGVdN4v_sin(x);
    c = _ZGVdN4v_cos(x);
}

inline void sincos_group(const double* x, double* s, double* c, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d vs, vc;
        sincos4(_mm256_loadu_pd(x + i), vs, vc);
        _mm256_storeu_pd(s + i, vs);
        _mm256_storeu_pd(c + i, vc);
    }
    for (; i < n; ++i) ::sincos(x[i], s + i, c + i);
}

// Sines alone, with the same grouping.
inline void sin_group(const double* x, double* s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(s + i, _ZGVdN4v_sin(_mm256_loadu_pd(x + i)));
    for (; i < n; ++i) s[i] = std::sin(x[i]);
}

}  // namespace accel
