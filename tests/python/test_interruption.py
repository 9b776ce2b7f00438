"""Long native calls answer a signal between blocks of their work, and the calls that let go of
the interpreter lock let other Python threads run meanwhile."""
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

import _quorvane as q


@pytest.fixture
def alarm_interrupts():
    """Returns arm(seconds): SIGALRM after that long raises KeyboardInterrupt, as Ctrl-C would.
    The kernel delivers the signal whatever holds the interpreter lock."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)

    def arm(seconds):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def interrupted_after(arm, call):
    """Seconds from the signal to the KeyboardInterrupt out of `call`."""
    delay = 0.3
    arm(delay)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        call()
    return time.monotonic() - start - delay


# Uninterrupted, each call below runs for many seconds (the K matrix of 14,000 elements takes
# about 8 s on 8 threads and a minute on one); interrupted, it must stop in well under that.
PROMPT_SECONDS = 4.0


@pytest.fixture(scope="module")
def causet():
    return q.sprinkle(q.MinkowskiDiamond(2), 14000, 3)


@pytest.mark.parametrize("num_threads", [1, 0])
def test_k_matrix_stops_on_a_signal_and_leaves_nothing(causet, file_storage, alarm_interrupts, num_threads):
    # With file storage the result is a temporary file from its first row on.
    assert os.listdir(file_storage) == []
    late = interrupted_after(alarm_interrupts, lambda: q.compute_k_matrix(causet, 0.5, num_threads))
    assert late < PROMPT_SECONDS
    assert os.listdir(file_storage) == []
    # The pool is left whole: the next call runs to its end.
    small = q.sprinkle(q.MinkowskiDiamond(2), 300, 4)
    expected = q.compute_k_matrix(small, 0.5, 1)
    again = q.compute_k_matrix(small, 0.5, num_threads)
    assert all(again.get(i, j) == expected.get(i, j) for i in range(0, 300, 7) for j in range(0, 300, 11))


def test_arnoldi_that_never_converges_stops_on_a_signal(alarm_interrupts):
    # A cyclic shift: every eigenvalue has magnitude 1, so "largest" never settles.
    n = 3000
    shift = np.roll(np.eye(n), 1, axis=1)
    a = q.FloatMatrix(shift)
    late = interrupted_after(alarm_interrupts, lambda: q.eigvals_arnoldi(a, 6, 20, 0.0))
    assert late < PROMPT_SECONDS
    # The next call starts ARPACK afresh.
    values = q.eigvals_arnoldi(q.FloatMatrix(np.diag(np.arange(1.0, 61.0))), 3, 12)
    np.testing.assert_allclose(sorted(abs(values[i]) for i in range(3)), [58.0, 59.0, 60.0], rtol=1e-9)


def steps_during(call):
    """Steps a second Python thread makes while `call` runs. The switch interval is made so
    long that this thread never has the lock taken from it: the other thread runs only where
    this one lets the lock go."""
    steps = 0
    stop = threading.Event()

    def count():
        nonlocal steps
        while not stop.is_set():
            steps += 1
            time.sleep(0)  # lets the lock go, so this thread never keeps it from the caller

    interval = sys.getswitchinterval()
    worker = threading.Thread(target=count)
    sys.setswitchinterval(1000.0)
    try:
        worker.start()
        time.sleep(0.01)
        before = steps
        call()
        made = steps - before
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(interval)
    return made


def test_calls_that_let_the_lock_go_let_another_thread_run(unlimited_export):
    array = np.random.default_rng(5).random((4000, 4000))  # 128 MB: copied on the pool
    matrix = q.FloatMatrix(array)
    assert steps_during(lambda: q.FloatMatrix(array)) > 0
    assert steps_during(lambda: matrix.__array__()) > 0
    # The K matrix keeps the lock for the whole call.
    c = q.sprinkle(q.MinkowskiDiamond(2), 3000, 6)
    assert steps_during(lambda: q.compute_k_matrix(c, 0.5)) == 0
