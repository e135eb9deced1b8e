"""The module at a host's pace: calls interleaved with NumPy work whose BLAS runs
its own thread pool, at 1 thread and at all cores.

    .venv/bin/python bench/host_pace.py                 # every combination below
    .venv/bin/python bench/host_pace.py --worker BLAS   # one run: OMP_NUM_THREADS inherited, BLAS
                                                        # lowered to BLAS threads (never raised)

Each loop calls the module and then multiplies two 200 x 200 matrices, as a
host building tables and solving between fills does. Each combination runs in
a fresh interpreter started with OMP_NUM_THREADS (the module's threads) and
OPENBLAS_NUM_THREADS (NumPy's BLAS threads) set, as a user sets them: the
module and BLAS on 1 thread and on all cores, and either on all cores with the
other on 1 (BLAS left on all cores is a host's default). A pool is never
raised above the count it started with: SciPy's bundled OpenBLAS crashes in
its next LU after that, and the raised pool is not the pool a user gets.
Three loops:

  tiny     200 calls of seg_seg_full_moments_bspline on 2 x 2 segments (D = 1)
  medium   100 calls on 60 x 60 segments (D = 3, n_qp = 8, about 2 ms each)
  large      3 calls on 300 x 300 segments (D = 3), no NumPy work between

Beside each loop: the time of the module calls alone and of the products alone
(the same counts, back to back) and the ns per sub-pair of the module's part.
A loop that pays for idle threads shows a total well above module + products.
The machine may be shared: best of several repeats."""
import os
import subprocess
import sys

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import best_of  # noqa: E402

N_QP = 8


def straight_run(n, h=0.01, offset=(0.0, 0.0, 0.0)):
    z = np.arange(n + 1) * h
    pts = np.stack([np.zeros_like(z), np.zeros_like(z), z], axis=1) + np.asarray(offset)
    return np.ascontiguousarray(pts[:-1]), np.ascontiguousarray(pts[1:])


def worker(blas):
    import _accelerators as acc

    threads = int(os.environ.get("OMP_NUM_THREADS", "0") or 0) or os.cpu_count()
    started = min((i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"), default=blas)
    blas = min(blas, started)
    x, w = np.polynomial.legendre.leggauss(N_QP)
    t, w = 0.5 * (x + 1.0), 0.5 * w
    rng = np.random.default_rng(0)
    A = rng.standard_normal((200, 200))
    B = rng.standard_normal((200, 200))

    def case(label, n_seg, D, calls, with_products=True):
        li, ri = straight_run(n_seg)
        lj, rj = straight_run(n_seg, offset=(0.3, 0.0, 0.0))
        call = lambda: acc.seg_seg_full_moments_bspline(li, ri, lj, rj, 1e-6, 20.0, D, t, w)  # noqa: E731

        def interleaved():
            for _ in range(calls):
                call()
                if with_products:
                    A @ B

        def module_only():
            for _ in range(calls):
                call()

        def products_only():
            for _ in range(calls):
                A @ B

        tl = best_of(interleaved, 5)
        tm = best_of(module_only, 5)
        tp = best_of(products_only, 5) if with_products else 0.0
        sub_pairs = calls * n_seg * n_seg * N_QP * N_QP
        print(f"{label:<7} {calls:>3} calls {n_seg:>3}x{n_seg:<3} D={D} module threads={threads} blas={blas} "
              f"loop {tl * 1e3:8.1f} ms  module {tm * 1e3:8.1f} ms  products {tp * 1e3:7.1f} ms  "
              f"loop/(module+products) {tl / (tm + tp):5.2f}  module {tm / sub_pairs * 1e9:6.2f} ns/sub-pair",
              flush=True)

    with threadpool_limits(limits=blas, user_api="blas"):
        case("tiny", 2, 1, 200)
        case("medium", 60, 3, 100)
        case("large", 300, 3, 3, with_products=False)


def main():
    n = os.cpu_count()
    for threads, blas in ((1, 1), (n, n), (1, n), (n, 1)):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(blas))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", str(blas)], env=env, check=True)
    print(f"(the machine may be shared with other jobs: best of 5 per loop; load average "
          f"{os.getloadavg()[0]:.1f} on {n} cores at the end)")


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker(int(sys.argv[sys.argv.index("--worker") + 1]))
    else:
        main()
