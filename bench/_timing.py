"""Timing shared by the benchmarks."""
import time


def best_of(fn, repeats):
    """Best wall time of `repeats` calls of fn."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
