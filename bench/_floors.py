"""Measured floors for the benchmarks: what this machine does per nanosecond.

A floor stated from a nominal clock and port count is a guess; these are
measured in the same run as the figures they bound, by a small C++ probe that
the benchmark compiles with the module's own compiler flags (nothing of it is
part of the module):

- the rate of independent 4-wide double operations (multiplications and
  additions rounded apart, as -ffp-contract=off leaves them), for one kind
  alone and for any given mix of the two: twelve independent chains, so that
  neither latency nor a single port bounds the rate;
- one 4-wide sine and cosine (glibc's vector functions), one 4-wide root and
  quotient;
- the rate of 32-byte stores into a buffer of a given size that has been
  written before (as a reused moment tensor is), and into a fresh one (mapped
  by the kernel and first touched by the stores, as every array above glibc's
  32 MiB mapping threshold is).

    from _floors import Floors
    f = Floors(mixes=[(76, 50)], store_bytes=[16 << 20])
    f.rate(76, 50)      # 4-wide operations per ns at that mix
"""
import json
import math
import os
import shutil
import subprocess
import tempfile

FLAGS = ["-std=c++17", "-O3", "-mavx2", "-mfma", "-fno-math-errno", "-ffp-contract=off", "-fno-tree-slp-vectorize"]
CHAINS = 12


def _mix_function(name, n_mul, n_add):
    """A loop body of n_mul products and n_add sums spread evenly over CHAINS
    independent accumulators; returns (source, operations per iteration)."""
    n = n_mul + n_add
    ops, acc = [], 0
    for _ in range(n):                      # products spread evenly among the sums
        acc += n_mul
        if acc >= n:
            acc -= n
            ops.append("m")
        else:
            ops.append("a")
    # as many operations on every chain
    ops = ops * (CHAINS // math.gcd(len(ops), CHAINS))
    body = " ".join(f"a{i % CHAINS} = _mm256_mul_pd(a{i % CHAINS}, xm);" if o == "m" else
                    f"a{i % CHAINS} = _mm256_add_pd(a{i % CHAINS}, xa);" for i, o in enumerate(ops))
    decl = " ".join(f"__m256d a{k} = _mm256_set1_pd(1.0 + {k} * 1e-3);" for k in range(CHAINS))
    total = " + ".join(f"a{k}" for k in range(CHAINS))
    return f"""
static double {name}(long it) {{
    {decl}
    __m256d xm = _mm256_set1_pd(seed), xa = _mm256_set1_pd(1e-12 * seed);
    for (long i = 0; i < it; ++i) {{
        {body}
        __asm__ volatile("" : "+x"(xm), "+x"(xa));
    }}
    const __m256d t = {total};
    double s[4];
    _mm256_storeu_pd(s, t);
    return s[0];
}}
""", len(ops)


_MAIN = r"""
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);

template <class F> static double best_ns(F f, int reps = 15) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best;
}

static double sink = 0.0;

// Per 4-wide call pair: sine and cosine of 64 phases of the size a far pair has.
static double sincos_ns() {
    alignas(32) static double x[64], s[64], c[64];
    for (int i = 0; i < 64; ++i) x[i] = -0.37 * i - 1.1 + (seed - 1.0);
    const long it = 5000;
    const double t = best_ns([&] {
        for (long k = 0; k < it; ++k) {
            for (int i = 0; i < 64; i += 4) {
                const __m256d v = _mm256_load_pd(x + i);
                _mm256_store_pd(s + i, _ZGVdN4v_sin(v));
                _mm256_store_pd(c + i, _ZGVdN4v_cos(v));
            }
            x[k & 63] += 1e-12 * s[(k + 7) & 63];
        }
        sink += c[3];
    });
    return t / (it * 16.0);
}

// Per 4-wide root and quotient, independent of one another.
static double root_quotient_ns() {
    const long it = 200000;
    const double t = best_ns([&] {
        __m256d x = _mm256_set1_pd(seed), s = _mm256_setzero_pd();
        const __m256d c = _mm256_set1_pd(0.0795), d = _mm256_set1_pd(1e-300);
        for (long k = 0; k < it; ++k) {
            for (int j = 0; j < 4; ++j)
                s = _mm256_add_pd(s, _mm256_div_pd(c, _mm256_sqrt_pd(_mm256_add_pd(x, _mm256_set1_pd(j)))));
            x = _mm256_add_pd(x, d);
        }
        double o[4];
        _mm256_storeu_pd(o, s);
        sink += o[0];
    });
    return t / (it * 4.0);
}

// Bytes per ns of 32-byte stores through a buffer of `bytes`, written before.
static double store_rate(std::size_t bytes) {
    const std::size_t n = bytes / 8 & ~std::size_t(3);
    double* b = static_cast<double*>(aligned_alloc(64, n * 8));
    std::memset(b, 0, n * 8);
    double v = seed;
    const double t = best_ns([&] {
        const __m256d x = _mm256_set1_pd(v);
        for (std::size_t i = 0; i < n; i += 4) _mm256_store_pd(b + i, x);
        __asm__ volatile("" ::: "memory");
        v += 1.0;
    }, 9);
    sink += b[n / 2];
    free(b);
    return n * 8 / t;
}

// The same into a buffer mapped afresh each time (advised to huge pages, as
// NumPy advises its large arrays), its page faults and zeroing included.
static double fresh_store_rate(std::size_t bytes) {
    const std::size_t n = bytes / 8 & ~std::size_t(3);
    const double t = best_ns([&] {
        void* p = mmap(nullptr, n * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        madvise(p, n * 8, MADV_HUGEPAGE);
        double* b = static_cast<double*>(p);
        const __m256d x = _mm256_set1_pd(seed);
        for (std::size_t i = 0; i < n; i += 4) _mm256_storeu_pd(b + i, x);
        sink += b[n / 2];
        munmap(p, n * 8);
    }, 5);
    return n * 8 / t;
}

int main(int argc, char** argv) {
    // Let the clock settle on this work first (a core that has idled starts slow).
    for (auto t0 = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200);)
        sink += root_quotient_ns();
    std::printf("{\"mix\": {");
    MIXES
    std::printf("}, \"sincos_ns\": %.5f, \"root_quotient_ns\": %.5f, \"store\": {", sincos_ns(), root_quotient_ns());
    for (int a = 1; a < argc; ++a)
        std::printf("%s\"%s\": [%.4f, %.4f]", a > 1 ? ", " : "", argv[a], store_rate(std::strtoull(argv[a], 0, 10)),
                    fresh_store_rate(std::strtoull(argv[a], 0, 10)));
    std::printf("}, \"sink\": %g}\n", sink);
}
"""


class Floors:
    """Runs the probe once for the given mixes (products, sums) and store
    buffer sizes; every figure is the best of several repeats."""

    def __init__(self, mixes=(), store_bytes=()):
        self.mixes = sorted({(1, 0), (0, 1)} | {tuple(m) for m in mixes})
        self.store_bytes = sorted(set(int(b) for b in store_bytes))
        self.data = self._run()

    @staticmethod
    def compiler():
        return os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")

    def _run(self):
        cxx = self.compiler()
        if cxx is None:
            return None
        funcs, calls = [], []
        for k, (n_mul, n_add) in enumerate(self.mixes):
            src, n_ops = _mix_function(f"mix{k}", n_mul, n_add)
            funcs.append(src)
            it = max(1, 4_000_000 // n_ops)
            sep = '""' if k == 0 else '", "'
            calls.append(f'std::printf("%s\\"{n_mul}:{n_add}\\": %.5f", {sep}, '
                         f'{it}.0 * {n_ops} / best_ns([&] {{ sink += mix{k}({it}); }}, 40));')
        head = ("#include <immintrin.h>\n#include <sys/mman.h>\n#include <algorithm>\n#include <chrono>\n"
                "#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n"
                "static volatile double seed_v = 1.0000000001;\n#define seed (static_cast<double>(seed_v))\n")
        src = head + "".join(funcs) + _MAIN.replace("MIXES", "\n    ".join(calls))
        with tempfile.TemporaryDirectory() as d:
            path, exe = os.path.join(d, "floors.cpp"), os.path.join(d, "floors")
            with open(path, "w") as f:
                f.write(src)
            try:
                subprocess.run([cxx, *FLAGS, path, "-o", exe, "-lmvec", "-lm"], check=True, capture_output=True)
                out = subprocess.run([exe, *map(str, self.store_bytes)], check=True, capture_output=True,
                                     text=True).stdout
            except (OSError, subprocess.CalledProcessError):
                return None
        return json.loads(out)

    @property
    def ok(self):
        return self.data is not None

    def rate(self, n_mul, n_add):
        """Independent 4-wide operations per ns at this mix of products and sums."""
        return self.data["mix"][f"{n_mul}:{n_add}"]

    def one_kind(self):
        """(products alone, sums alone), 4-wide operations per ns."""
        return self.rate(1, 0), self.rate(0, 1)

    @property
    def sincos_ns(self):
        return self.data["sincos_ns"]

    @property
    def root_quotient_ns(self):
        return self.data["root_quotient_ns"]

    def store_rate(self, nbytes, fresh=False):
        """Bytes per ns of stores into a buffer of nbytes (written before, or mapped afresh)."""
        return self.data["store"][str(int(nbytes))][1 if fresh else 0]
