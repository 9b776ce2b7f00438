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
