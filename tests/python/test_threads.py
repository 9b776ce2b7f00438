import pytest

import _quorvane as q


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


def test_every_openblas_the_module_loaded_follows_the_count():
    # The core's BLAS (scipy-openblas32's library) and the system's one under ARPACK; NumPy's
    # and SciPy's own copies are not ours to set.
    threadpoolctl = pytest.importorskip("threadpoolctl")
    q.set_num_threads(1)
    ours = [i for i in threadpoolctl.threadpool_info() if i["internal_api"] == "openblas"
            and ("scipy_openblas32" in i["filepath"] or i["filepath"].startswith("/usr/"))]
    assert any("scipy_openblas32" in i["filepath"] for i in ours)
    assert all(i["num_threads"] == 1 for i in ours), ours
