import pytest

import _quorvane as q
from fresh_process import run_fresh


@pytest.fixture(autouse=True)
def default_threads():
    q.set_num_threads(0)
    yield
    q.set_num_threads(0)


def test_set_then_get():
    q.set_num_threads(3)
    assert q.get_num_threads() == 3
    q.set_num_threads(n=1)
    assert q.get_num_threads() == 1


def test_zero_restores_the_default():
    default = q.get_num_threads()
    assert default >= 1
    q.set_num_threads(2)
    q.set_num_threads(0)
    assert q.get_num_threads() == default


@pytest.mark.parametrize(
    "bad, error",
    [(-1, TypeError), (2**64, TypeError), (1.5, TypeError), (None, TypeError), (1025, ValueError), (2**62, ValueError)],
)
def test_refused_counts_change_nothing(bad, error):
    q.set_num_threads(2)
    with pytest.raises(error):
        q.set_num_threads(bad)
    assert q.get_num_threads() == 2


def test_the_process_holds_no_system_blas_and_ours_follows_the_count():
    # ARPACK runs on the core's scipy-openblas32: after a solve no BLAS, LAPACK or ARPACK of the
    # system is mapped, and our OpenBLAS has the count set (ARPACK's one thread is given back).
    pytest.importorskip("threadpoolctl")
    found = run_fresh(
        "import json, numpy as np, threadpoolctl, _quorvane as q\n"
        "q.set_num_threads(3)\n"
        "q.eigvals_arnoldi(q.FloatMatrix(np.random.default_rng(0).standard_normal((60, 60))), 3, 12)\n"
        "blas = [(i['filepath'], i['num_threads']) for i in threadpoolctl.threadpool_info() if i['user_api'] == 'blas']\n"
        "maps = sorted({l.split()[-1] for l in open('/proc/self/maps') if l.rstrip().endswith(('.so', '.a')) or '.so.' in l})\n"
        "print(json.dumps({'blas': blas, 'maps': maps}))\n"
    )
    system = [path for path in found["maps"]
              if path.startswith("/usr/") and any(name in path for name in ("blas", "lapack", "arpack"))]
    assert system == []
    assert not any(path.startswith("/usr/") for path, _ in found["blas"]), found["blas"]
    ours = [threads for path, threads in found["blas"] if "scipy_openblas32" in path]
    assert ours == [3], found["blas"]


# A signal handler sets the thread count while eigvals_arnoldi runs at 2 threads. How the
# handler sets it and how the solve ends vary; "blas during" is OpenBLAS's count when the
# handler is done, while the solve still runs.
COUNT_SET_DURING_A_SOLVE = """
import json, signal, threading, threadpoolctl
import numpy as np
import _quorvane as q

def blas_threads():
    return [i["num_threads"] for i in threadpoolctl.threadpool_info() if "scipy_openblas32" in i["filepath"]]

seen = {{}}

def handler(signum, frame):
    {set_count}
    seen["blas during"] = blas_threads()
    if {interrupt}:
        raise KeyboardInterrupt

q.set_num_threads(2)
# A cycle's eigenvalues all have magnitude 1: with tol 0 the solve never converges and runs
# until its iteration limit, long after the handler.
a = q.FloatMatrix(np.roll(np.eye(400), 1, axis=1))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    q.eigvals_arnoldi(a, 6, 20, 0.0)
    seen["solve"] = "returned"
except (KeyboardInterrupt, RuntimeError) as error:
    seen["solve"] = type(error).__name__
signal.setitimer(signal.ITIMER_REAL, 0)
seen["pool after"] = q.get_num_threads()
seen["blas after"] = blas_threads()
print(json.dumps(seen))
"""


@pytest.mark.parametrize(
    "set_count, interrupt, solve",
    [
        ("q.set_num_threads(4)", False, "RuntimeError"),  # the iteration limit
        ("q.set_num_threads(4)", True, "KeyboardInterrupt"),
        # From another thread, which runs while the handler lets the interpreter lock go.
        ("t = threading.Thread(target=q.set_num_threads, args=(4,)); t.start(); t.join()", False, "RuntimeError"),
    ],
    ids=["handler", "handler that interrupts", "thread the handler waits for"],
)
def test_a_count_set_during_a_solve_reaches_the_blas_when_it_ends(set_count, interrupt, solve):
    pytest.importorskip("threadpoolctl")
    found = run_fresh(COUNT_SET_DURING_A_SOLVE.format(set_count=set_count, interrupt=interrupt), timeout=120)
    # OpenBLAS stays on the solve's one thread until the solve is over, then takes the pool's count.
    assert found == {"blas during": [1], "solve": solve, "pool after": 4, "blas after": [4]}


# While eigvals_arnoldi runs at 2 threads its signal handler waits for a plain thread, letting
# the interpreter lock go, and that thread forks. The child has that thread alone: the solve
# and its one-thread hold on OpenBLAS belong to a thread it does not have.
FORK_DURING_A_SOLVE = """
import json, os, signal, threading, warnings
import numpy as np
import threadpoolctl
import _quorvane as q
warnings.simplefilter("ignore")  # fork() of a multi-threaded process

def blas_threads():
    return [i["num_threads"] for i in threadpoolctl.threadpool_info() if "scipy_openblas32" in i["filepath"]]

def in_the_child():
    # The first call that uses threaded BLAS finds it at the pool's count.
    seen = {"determinant": q.FloatMatrix(np.diag([2.0] * 300)).determinant() == 2.0 ** 300,
            "blas": blas_threads(), "pool": q.get_num_threads()}
    try:
        diagonal = q.FloatMatrix(np.diag(np.arange(1.0, 41.0)))
        seen["solves"] = [sorted(round(abs(complex(v)), 9) for v in q.eigvals_arnoldi(diagonal, 2, 10))
                          for _ in range(2)]
    except RuntimeError as error:
        seen["solves"] = str(error)
    seen["blas after"] = blas_threads()
    return seen

read_end, write_end = os.pipe()
report = {}

def fork():
    child = os.fork()
    if child == 0:
        try:
            os.write(write_end, json.dumps(in_the_child()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    os.waitpid(child, 0)
    report.update(json.loads(os.read(read_end, 65536) or b'{"child": "said nothing"}'))

def handler(signum, frame):
    forker = threading.Thread(target=fork)
    forker.start()
    forker.join()
    raise KeyboardInterrupt

q.set_num_threads(2)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    # A cycle never converges at tol 0: the solve is still running when the handler comes.
    q.eigvals_arnoldi(q.FloatMatrix(np.roll(np.eye(400), 1, axis=1)), 6, 20, 0.0)
except KeyboardInterrupt:
    pass
print(json.dumps(report))
"""


def test_a_child_forked_during_a_solve_starts_with_no_solver_held():
    pytest.importorskip("threadpoolctl")
    found = run_fresh(FORK_DURING_A_SOLVE, timeout=120)
    assert found == {"determinant": True, "blas": [2], "pool": 2, "solves": [[39.0, 40.0]] * 2, "blas after": [2]}
