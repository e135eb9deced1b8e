"""Timing shared by the benchmarks."""
import time
from contextlib import contextmanager


def best_of(fn, repeats):
    """Best wall time of `repeats` calls of fn."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


@contextmanager
def blas_threads(n):
    """NumPy's BLAS pinned to n threads (threadpoolctl) for the NumPy side of a line."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=n, user_api="blas"):
        yield


def settle():
    """Lets a BLAS pool that has just worked park its threads (OpenBLAS spins
    for a fraction of a second) before the module is timed next."""
    time.sleep(0.25)
