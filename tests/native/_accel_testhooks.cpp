// Test-only extension: throwaway entries that drive the shared frame (the
// exception mapping, the cancellation protocol, the argument checks, the
// vector sine/cosine group) without any kernel, plus views into private pieces
// of kernels (the Sommerfeld engine's Bessel/Hankel pairs and its integrand
// sample count). Never part of the product.
#include "_accel_common.hpp"
#include "_stable_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_razor_t1_inline.hpp"
#include "_stable_inline.hpp"

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

// The Sommerfeld engine, with a count of its integrand samples.
namespace somm_count {
inline thread_local long samples = 0;
}
#define SOMM_COUNT_SAMPLES(n) (somm_count::samples += (n))
#include "_somm_engine_inline.hpp"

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
inline constexpr accel::OutputRule FILL_OUT{"out", "a writeable complex128 array", false};

void fill_slowly(accel::InPlace<FILL_OUT> out, double usec, std::uintptr_t cancel_flag) {
    accel::check_writeable(out);
    accel::check_cancel_flag(cancel_flag);
    auto o = out.mutable_unchecked<1>();
    const py::ssize_t n = o.shape(0);
    accel::LockReleased release;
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
        accel::LockReleased release;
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

// accel::for_each_item over ran.size items whose estimated cost is work_ns
// (below the small-work threshold they run on the calling thread): item k
// waits usec microseconds and sets ran[k] = 1, except item fail_at, which
// throws `kind` at once. Which items ran shows whether the loop stopped
// handing them out.
void fail_in_items(py::array_t<std::int8_t, py::array::c_style> ran, double work_ns, py::ssize_t fail_at,
                   const std::string& kind, double usec) {
    accel::check_writeable(ran);
    std::int8_t* r = ran.mutable_data();
    const auto n = static_cast<std::size_t>(ran.size());
    accel::LockReleased release;
    accel::for_each_item(n, work_ns, [&](std::size_t k) {
        if (static_cast<py::ssize_t>(k) == fail_at) {
            if (kind == "bad_alloc") throw std::bad_alloc();
            throw std::runtime_error("item " + std::to_string(k) + " failed");
        }
        if (usec > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(usec));
        r[k] = 1;
    });
}

bool uses_threads(double work_ns) { return accel::use_threads(work_ns); }

void check_flag(std::uintptr_t cancel_flag) { accel::check_cancel_flag(cancel_flag); }

// The byte comparison behind the shared-memory refusals, on the caller's own
// arrays (no conversion).
bool shares_memory(py::array out, py::array other) { return accel::shares_memory(out, other); }

// The test behind the refusal of an in-place output whose elements overlap.
bool elements_overlap(py::array a) { return accel::elements_overlap(a); }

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

// The cancellation-free helpers, element by element.
double stable_cos_minus_one_hook(double y) { return stable_cos_minus_one(y); }
std::complex<double> stable_expm1_neg_jkR_hook(double k_re, double k_im, double R) {
    double re, im;
    stable_expm1_neg_jkR(k_re, k_im, R, &re, &im);
    return {re, im};
}
double stable_sqrt_diff_hook(double u0, double u1, double r0, double r1) {
    return stable_sqrt_diff(u0, u1, r0, r1);
}
double stable_asinh_diff_hook(double u0, double u1, double rho2, double r0, double r1) {
    return stable_asinh_diff(u0, u1, rho2, r0, r1);
}

// ---------------------------------------------------------------------------
// Contour engine pieces that no entry exposes on their own.

// Wynn's epsilon step on n partial sums s (n, NC), NC = 1 or 6.
py::array_t<cd> wynn_epsilon(py::array_t<cd, py::array::c_style | py::array::forcecast> s) {
    if (s.ndim() != 2 || s.shape(0) < 1 || s.shape(0) > kv_contour::KV_TAIL_KEEP)
        throw std::invalid_argument("s must be (n, NC) with 1 <= n <= 41");
    const int n = static_cast<int>(s.shape(0));
    const int nc = static_cast<int>(s.shape(1));
    py::array_t<cd> best(nc);
    if (nc == 1)
        kv_contour::wynn_epsilon<1>(s.data(), n, best.mutable_data());
    else if (nc == 6)
        kv_contour::wynn_epsilon<6>(s.data(), n, best.mutable_data());
    else
        throw std::invalid_argument("NC must be 1 or 6");
    return best;
}

// t^-0.9 on [0, 1]: every bisection level fails next to the singularity, so
// the recursion runs as deep as it is allowed. Returns (value, smallest t
// evaluated, number of evaluations).
struct SingularWrap {
    double* tmin;
    long* count;
    void operator()(double t, cd* out) const {
        if (t < *tmin) *tmin = t;
        ++*count;
        out[0] = std::pow(t, -0.9);
    }
};

py::tuple bisect_singular(double rtol, int depth, arr_d gx, arr_d gw) {
    double tmin = HUGE_VAL;
    long count = 0;
    const SingularWrap g{&tmin, &count};
    cd out;
    kv_contour::adaptive_segment<1>(g, 0.0, 1.0, rtol, depth, gx.data(), gw.data(), static_cast<int>(gx.size()),
                                    nullptr, 0.0, &out);
    return py::make_tuple(out, tmin, count);
}

// The tail on a recorded integrand: "exp" e^{-lam}, "zero" 0, "one" 1, "nan" NaN.
// Returns (value, parts, converged, accel, the lambdas evaluated in order).
struct RecordingIntegrand {
    int kind;
    std::vector<double>* seen;
    void operator()(const cd& lam, cd* out) const {
        seen->push_back(lam.real());
        out[0] = kind == 0 ? std::exp(-lam) : kind == 1 ? cd(0.0) : kind == 3 ? cd(1.0) : cd(std::nan(""), 0.0);
    }
};

py::tuple tail_trace(double a, double rho, double h, double rtol, int max_panels, arr_d gx, arr_d gw,
                     const std::string& kind) {
    std::vector<double> seen;
    const RecordingIntegrand f{kind == "exp" ? 0 : kind == "zero" ? 1 : kind == "one" ? 3 : 2, &seen};
    cd out;
    int parts;
    bool conv, accel;
    kv_contour::tail_below<1>(f, a, rho, h, nullptr, rtol, gx.data(), gw.data(), static_cast<int>(gx.size()),
                              max_panels, &out, &parts, &conv, &accel);
    py::array_t<double> pts(static_cast<py::ssize_t>(seen.size()));
    std::copy(seen.begin(), seen.end(), pts.mutable_data());
    return py::make_tuple(out, parts, conv, accel, pts);
}

// The engine's private Bessel/Hankel pairs at each x: (b0, b1x) columns.
arr_cd somm_bessel_pairs(const arr_cd& x, bool hankel) {
    const auto xv = x.unchecked<1>();
    arr_cd out(std::vector<py::ssize_t>{xv.shape(0), 2});
    auto o = out.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < xv.shape(0); ++i) {
        cd b0, b1x;
        if (hankel)
            somm::hankel2_half(xv(i), b0, b1x);
        else
            somm::bessel_j0_j1x(xv(i), b0, b1x);
        o(i, 0) = b0;
        o(i, 1) = b1x;
    }
    return out;
}

// Six integrals per node, serially, with the integrand samples each took.
py::tuple somm_six_counted(cd eps_t, double k2, const arr_d& rho, const arr_d& h, double rtol, int form) {
    const auto rv = rho.unchecked<1>();
    const auto hv = h.unchecked<1>();
    arr_cd vals(std::vector<py::ssize_t>{rv.shape(0), 6});
    py::array_t<long> counts(rv.shape(0));
    for (py::ssize_t i = 0; i < rv.shape(0); ++i) {
        somm_count::samples = 0;
        somm::six_integrals(eps_t, k2, rv(i), hv(i), rtol, form, vals.mutable_data() + 6 * i);
        counts.mutable_at(i) = somm_count::samples;
    }
    return py::make_tuple(vals, counts);
}

// e^{-jkR} - 1 at every R, once by the scalar function and once by the 4-wide
// one (complete groups of four; a leftover takes the scalar function).
py::tuple expm1_neg_jkR(double k_re, double k_im, arr_d R) {
    const auto n = static_cast<std::size_t>(R.size());
    const double* r = R.data();
    py::array_t<double> sre(R.size()), sim(R.size()), vre(R.size()), vim(R.size());
    double *a = sre.mutable_data(), *b = sim.mutable_data(), *c = vre.mutable_data(), *d = vim.mutable_data();
    for (std::size_t i = 0; i < n; ++i) stable_expm1_neg_jkR(k_re, k_im, r[i], a + i, b + i);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d re, im;
        stable_expm1_neg_jkR4(k_re, k_im, _mm256_loadu_pd(r + i), &re, &im);
        _mm256_storeu_pd(c + i, re);
        _mm256_storeu_pd(d + i, im);
    }
    for (; i < n; ++i) stable_expm1_neg_jkR(k_re, k_im, r[i], c + i, d + i);
    return py::make_tuple(sre, sim, vre, vim);
}

// rho_v and rho_h at every cosine by fresnel_rho_s and by fresnel_rho4 (complete
// groups of four), both from the fused sin^2 the razor window forms, with the
// lanes fresnel_rho4 computed itself.
py::tuple fresnel_rho_lanes(cd eps_t, arr_d cos_th) {
    const auto n = static_cast<std::size_t>(cos_th.size());
    const double* c = cos_th.data();
    py::array_t<cd> sv(cos_th.size()), sh(cos_th.size()), gv(cos_th.size()), gh(cos_th.size());
    py::array_t<bool> ok(cos_th.size());
    cd *a = sv.mutable_data(), *b = sh.mutable_data(), *d = gv.mutable_data(), *e = gh.mutable_data();
    bool* f = ok.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
        const fresnel::Rho r = fresnel::fresnel_rho_s(eps_t, c[i], std::fma(-c[i], c[i], 1.0));
        a[i] = r.rho_v;
        b[i] = r.rho_h;
        d[i] = r.rho_v;
        e[i] = r.rho_h;
        f[i] = false;
    }
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        __m256d vr, vi, hr, hi, m;
        const __m256d ci = _mm256_loadu_pd(c + i);
        fresnel::fresnel_rho4(eps_t, ci, _mm256_fnmadd_pd(ci, ci, _mm256_set1_pd(1.0)), vr, vi, hr, hi, m);
        alignas(32) double t[5][4];
        _mm256_store_pd(t[0], vr);
        _mm256_store_pd(t[1], vi);
        _mm256_store_pd(t[2], hr);
        _mm256_store_pd(t[3], hi);
        const int bits = _mm256_movemask_pd(m);
        for (int l = 0; l < 4; ++l) {
            d[i + l] = cd(t[0][l], t[1][l]);
            e[i + l] = cd(t[2][l], t[3][l]);
            f[i + l] = (bits >> l) & 1;
        }
    }
    return py::make_tuple(sv, sh, gv, gh, ok);
}

// Fresnel windows of every path point against one source segment, by the
// scalar window and by the four-point groups (a leftover on the scalar one).
py::tuple razor_windows(arr_d obs_c, arr_d obs_t, arr_d src_c, arr_d src_t, double ground_z, cd eps_t) {
    const auto n = static_cast<std::size_t>(obs_c.shape(0));
    const double *oc = obs_c.data(), *ot = obs_t.data(), *sc = src_c.data(), *st = src_t.data();
    py::array_t<cd> ws(obs_c.shape(0)), wg(obs_c.shape(0));
    cd *a = ws.mutable_data(), *b = wg.mutable_data();
    for (std::size_t i = 0; i < n; ++i)
        a[i] = razor::razor_a_window(0, oc + 3 * i, ot + 3 * i, sc, st, ground_z, eps_t, cd(0.0, 0.0));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) razor::fresnel_windows4(oc + 3 * i, ot + 3 * i, sc, st, ground_z, eps_t, b + i);
    for (; i < n; ++i) b[i] = a[i];
    return py::make_tuple(ws, wg);
}

// A cancellation word set from a native thread once the process has used a
// given CPU time since the start: a stop that lands at the same share of a
// call's work however busy the machine is (the CPU time of a process grows
// only while its threads run), and one that also reaches an entry keeping the
// interpreter lock for its whole call, which a Python thread would wait for to
// the end. The setter reads the process's CPU clock, the one
// time.process_time reads, every 100 microseconds while it waits; the test
// compares the clock at the store with the clock when the call has returned.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::thread word_setter;
std::atomic<bool> word_setter_quit{false};
double word_set_cpu = -1.0;

double join_word_setter() {
    accel::LockReleased release;
    word_setter_quit.store(true);
    if (word_setter.joinable()) word_setter.join();
    return word_set_cpu;
}

void start_word_setter(std::uintptr_t addr, double after_cpu_s) {
    join_word_setter();
    word_setter_quit.store(false);
    word_set_cpu = -1.0;
    const double start = process_cpu_seconds();
    word_setter = std::thread([addr, after_cpu_s, start] {
        while (!word_setter_quit.load()) {
            const double now = process_cpu_seconds();
            if (now - start >= after_cpu_s) {
                word_set_cpu = now;
                __atomic_store_n(reinterpret_cast<std::int32_t*>(addr), 1, __ATOMIC_RELAXED);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
}

}  // namespace

PYBIND11_MODULE(_accel_testhooks, m) {
    m.def("start_word_setter", &start_word_setter, py::arg("addr"), py::arg("after_cpu_s"));
    m.def("join_word_setter", &join_word_setter);
    accel::load_openmp_runtime();
    m.def("raise_cpp", &raise_cpp, py::arg("kind"));
    m.def("fill_slowly", &fill_slowly, py::arg("out").noconvert(), py::arg("usec"),
          py::arg("cancel_flag") = 0);
    m.def("fail_in_loop", &fail_in_loop, py::arg("n"), py::arg("fail_at"), py::arg("kind"));
    m.def("fail_in_items", &fail_in_items, py::arg("ran").noconvert(), py::arg("work_ns"), py::arg("fail_at"),
          py::arg("kind"), py::arg("usec") = 0.0);
    m.def("uses_threads", &uses_threads, py::arg("work_ns"));
    m.def("check_flag", &check_flag, py::arg("cancel_flag"));
    m.def("shares_memory", &shares_memory, py::arg("out"), py::arg("other"));
    m.def("elements_overlap", &elements_overlap, py::arg("a"));
    m.def("check_range", &check_range, py::arg("idx"), py::arg("upper"), py::arg("name"));
    m.def("check_unique", &check_unique, py::arg("idx"), py::arg("upper"), py::arg("name"));
    m.def("checked_size", &checked_size, py::arg("extents"));
    m.def("sincos_group", &sincos_group, py::arg("x"));
    m.def("stable_cos_minus_one", py::vectorize(stable_cos_minus_one_hook), py::arg("y"));
    m.def("stable_expm1_neg_jkR", py::vectorize(stable_expm1_neg_jkR_hook), py::arg("k_re"), py::arg("k_im"),
          py::arg("R"));
    m.def("stable_sqrt_diff", py::vectorize(stable_sqrt_diff_hook), py::arg("u0"), py::arg("u1"), py::arg("r0"),
          py::arg("r1"));
    m.def("stable_asinh_diff", py::vectorize(stable_asinh_diff_hook), py::arg("u0"), py::arg("u1"),
          py::arg("rho2"), py::arg("r0"), py::arg("r1"));
    m.def("wynn_epsilon", &wynn_epsilon, py::arg("s"));
    m.def("bisect_singular", &bisect_singular, py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"));
    m.def("tail_trace", &tail_trace, py::arg("a"), py::arg("rho"), py::arg("h"), py::arg("rtol"),
          py::arg("max_panels"), py::arg("gx"), py::arg("gw"), py::arg("kind"));
    m.def("somm_bessel_pairs", &somm_bessel_pairs, py::arg("x"), py::arg("hankel"));
    m.def("somm_six_counted", &somm_six_counted, py::arg("eps_t"), py::arg("k2"), py::arg("rho"), py::arg("h"),
          py::arg("rtol") = 1e-9, py::arg("form") = 0);
    m.def("fresnel_rho_lanes", &fresnel_rho_lanes, py::arg("eps_t"), py::arg("cos_th"));
    m.def("razor_windows", &razor_windows, py::arg("obs_c"), py::arg("obs_t"), py::arg("src_c"), py::arg("src_t"),
          py::arg("ground_z"), py::arg("eps_t"));
    m.def("expm1_neg_jkR", &expm1_neg_jkR, py::arg("k_re"), py::arg("k_im"), py::arg("R"));
}
