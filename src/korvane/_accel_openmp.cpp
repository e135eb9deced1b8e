// The OpenMP runtime, loaded by the module itself at import rather than as a
// link-time dependency, so that its threads sleep between calls by default.
//
// libgomp's workers busy-wait for the next parallel region (for milliseconds,
// GOMP_SPINCOUNT's default) after each one. A host calls the module between
// NumPy calls whose BLAS keeps its own thread pool; spinning workers and that
// pool then take each other's cores, and a loop of module calls and matrix
// products gets several times slower with more threads. libgomp reads its
// wait policy once, from the environment, while it loads; nothing can change
// it later. So the module does not list libgomp among its needed libraries:
// its start-up loads it (accel::load_openmp_runtime) and the few runtime
// entries the compiled loops call are forwarded below.
//
// What the host sees:
// * If its process already runs libgomp (another extension loaded it first),
//   that runtime and its settings are used as they are.
// * Otherwise libgomp is loaded with OMP_WAIT_POLICY=passive added to the
//   environment that libgomp reads, unless the host has set OMP_WAIT_POLICY
//   or GOMP_SPINCOUNT itself: then the environment is passed as it is. The
//   process's environment is never modified: libgomp reads a copy that the
//   global environ pointer designates while the library loads (under the
//   interpreter lock, at import), and the pointer is restored right after.
//   Code loaded later that uses libgomp shares this runtime and its policy.
// * All other OpenMP settings (OMP_NUM_THREADS, affinity, ...) are read by
//   libgomp as usual.
#include "_accel_common.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Runtime {
    void (*parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
    void (*barrier)() = nullptr;
    void (*critical_start)() = nullptr;
    void (*critical_end)() = nullptr;
    void (*critical_name_start)(void**) = nullptr;
    void (*critical_name_end)(void**) = nullptr;
    void (*atomic_start)() = nullptr;
    void (*atomic_end)() = nullptr;
    bool (*single_start)() = nullptr;
    void (*loop_end_nowait)() = nullptr;
    bool (*dynamic_start)(long, long, long, long, long*, long*) = nullptr;
    bool (*dynamic_next)(long*, long*) = nullptr;
    bool (*guided_start)(long, long, long, long, long*, long*) = nullptr;
    bool (*guided_next)(long*, long*) = nullptr;
    bool (*ull_dynamic_start)(bool, unsigned long long, unsigned long long, unsigned long long, unsigned long long,
                              unsigned long long*, unsigned long long*) = nullptr;
    bool (*ull_dynamic_next)(unsigned long long*, unsigned long long*) = nullptr;
    int (*get_max_threads)() = nullptr;
    int (*get_num_threads)() = nullptr;
    int (*get_thread_num)() = nullptr;
    int (*in_parallel)() = nullptr;
    void (*set_num_threads)(int) = nullptr;
    double (*get_wtime)() = nullptr;
};

Runtime rt;

bool host_chose_wait_policy() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) == 0 || std::strncmp(*e, "GOMP_SPINCOUNT=", 15) == 0)
            return true;
    return false;
}

void* open_libgomp() {
    constexpr const char* name = "libgomp.so.1";
    if (void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) return h;
    if (host_chose_wait_policy()) return dlopen(name, RTLD_NOW);
    static char passive[] = "OMP_WAIT_POLICY=passive";
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
    env.push_back(passive);
    env.push_back(nullptr);
    char** const saved = environ;
    environ = env.data();
    void* h = dlopen(name, RTLD_NOW);
    environ = saved;
    return h;
}

template <class F>
void bind(void* h, F& slot, const char* symbol) {
    void* f = dlsym(h, symbol);
    if (f == nullptr) throw std::runtime_error(std::string("the OpenMP runtime has no ") + symbol);
    slot = reinterpret_cast<F>(f);
}

}  // namespace

namespace accel {

void load_openmp_runtime() {
    if (rt.parallel != nullptr) return;
    void* h = open_libgomp();
    if (h == nullptr) throw std::runtime_error(std::string("cannot load the OpenMP runtime: ") + dlerror());
    Runtime r;
    bind(h, r.barrier, "GOMP_barrier");
    bind(h, r.critical_start, "GOMP_critical_start");
    bind(h, r.critical_end, "GOMP_critical_end");
    bind(h, r.critical_name_start, "GOMP_critical_name_start");
    bind(h, r.critical_name_end, "GOMP_critical_name_end");
    bind(h, r.atomic_start, "GOMP_atomic_start");
    bind(h, r.atomic_end, "GOMP_atomic_end");
    bind(h, r.single_start, "GOMP_single_start");
    bind(h, r.loop_end_nowait, "GOMP_loop_end_nowait");
    bind(h, r.dynamic_start, "GOMP_loop_nonmonotonic_dynamic_start");
    bind(h, r.dynamic_next, "GOMP_loop_nonmonotonic_dynamic_next");
    bind(h, r.guided_start, "GOMP_loop_nonmonotonic_guided_start");
    bind(h, r.guided_next, "GOMP_loop_nonmonotonic_guided_next");
    bind(h, r.ull_dynamic_start, "GOMP_loop_ull_nonmonotonic_dynamic_start");
    bind(h, r.ull_dynamic_next, "GOMP_loop_ull_nonmonotonic_dynamic_next");
    bind(h, r.get_max_threads, "omp_get_max_threads");
    bind(h, r.get_num_threads, "omp_get_num_threads");
    bind(h, r.get_thread_num, "omp_get_thread_num");
    bind(h, r.in_parallel, "omp_in_parallel");
    bind(h, r.set_num_threads, "omp_set_num_threads");
    bind(h, r.get_wtime, "omp_get_wtime");
    bind(h, r.parallel, "GOMP_parallel");
    rt = r;
}

}  // namespace accel

// The entries that compiled OpenMP constructs call. A construct whose entry is
// missing here leaves an undefined GOMP_/omp_ symbol, which the build refuses.
extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
    rt.parallel(fn, data, num_threads, flags);
}
void GOMP_barrier() { rt.barrier(); }
void GOMP_critical_start() { rt.critical_start(); }
void GOMP_critical_end() { rt.critical_end(); }
void GOMP_critical_name_start(void** pptr) { rt.critical_name_start(pptr); }
void GOMP_critical_name_end(void** pptr) { rt.critical_name_end(pptr); }
void GOMP_atomic_start() { rt.atomic_start(); }
void GOMP_atomic_end() { rt.atomic_end(); }
bool GOMP_single_start() { return rt.single_start(); }
// Dynamic and guided schedules (collapsed loops over unsigned counts take the ull forms).
void GOMP_loop_end_nowait() { rt.loop_end_nowait(); }
bool GOMP_loop_nonmonotonic_dynamic_start(long start, long end, long incr, long chunk, long* istart, long* iend) {
    return rt.dynamic_start(start, end, incr, chunk, istart, iend);
}
bool GOMP_loop_nonmonotonic_dynamic_next(long* istart, long* iend) { return rt.dynamic_next(istart, iend); }
bool GOMP_loop_nonmonotonic_guided_start(long start, long end, long incr, long chunk, long* istart, long* iend) {
    return rt.guided_start(start, end, incr, chunk, istart, iend);
}
bool GOMP_loop_nonmonotonic_guided_next(long* istart, long* iend) { return rt.guided_next(istart, iend); }
bool GOMP_loop_ull_nonmonotonic_dynamic_start(bool up, unsigned long long start, unsigned long long end,
                                              unsigned long long incr, unsigned long long chunk,
                                              unsigned long long* istart, unsigned long long* iend) {
    return rt.ull_dynamic_start(up, start, end, incr, chunk, istart, iend);
}
bool GOMP_loop_ull_nonmonotonic_dynamic_next(unsigned long long* istart, unsigned long long* iend) {
    return rt.ull_dynamic_next(istart, iend);
}
int omp_get_max_threads() noexcept { return rt.get_max_threads(); }
int omp_get_num_threads() noexcept { return rt.get_num_threads(); }
int omp_get_thread_num() noexcept { return rt.get_thread_num(); }
int omp_in_parallel() noexcept { return rt.in_parallel(); }
void omp_set_num_threads(int n) noexcept { rt.set_num_threads(n); }
double omp_get_wtime() noexcept { return rt.get_wtime(); }
}
