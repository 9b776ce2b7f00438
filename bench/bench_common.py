"""Timing and reporting shared by the Python benchmarks (importing it runs nothing)."""
import time


def best_seconds(runs, body):
    """The fastest of `runs` calls of body(), with the last call's result."""
    best, result = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        result = body()
        best = min(best, time.perf_counter() - start)
    return best, result


def blas_kernels():
    """The BLAS libraries loaded in this process, with the kernel each chose and its threads."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    return ", ".join(f"{i['internal_api']} {i['version']} {i['architecture']} x{i['num_threads']}"
                     for i in threadpool_info() if i["user_api"] == "blas")
