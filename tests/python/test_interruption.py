"""Long native calls answer a signal between blocks of their work, and the calls that let go of
the interpreter lock let other Python threads run meanwhile."""
import collections
import itertools
import os
import signal
import sys
import threading
import time

import textwrap

import numpy as np
import pytest

import _quorvane as q
from fresh_process import run_fresh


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


def typed_view_exports(array, matrix):
    """Of the typed exports only the plain stored window (narrower than its storage included) lets
    the lock go: a scaled, transposed, offset or conjugated view copies on the calling thread
    with the lock held, however large."""
    scaled = q.FloatMatrix(array)
    scaled.set_scalar(2.0)
    conjugated = q.ComplexFloat64Matrix(array[:2000, :2000] + 1j)  # 64 MB
    conjugated.set_conjugated(True)
    transposed, window, narrower = matrix.T, matrix[1:, 1:], matrix[:, :3000]
    return [
        ("typed export, window without offsets", lambda: narrower.__array__(), True),
        ("typed export, scaled", lambda: scaled.__array__(), False),
        ("typed export, transposed", lambda: transposed.__array__(), False),
        ("typed export, offset window", lambda: window.__array__(), False),
        ("typed export, conjugated", lambda: conjugated.__array__(), False),
    ]


def lock_cases():
    """(name, call, whether it lets the lock go): the typed import and the typed export of a plain
    matrix of 1 MiB and more do; the typed export of any other view, the generic exports of
    matrices and vectors, the bool packing and subscript writes, however large, the tiled
    evaluation of a LazyMatrix and the long work keep it."""
    array = np.random.default_rng(5).random((4000, 4000))  # 128 MB
    matrix = q.FloatMatrix(array)
    symmetric = (q.SymmetricMatrix(4000) + 1.5).eval()
    halves = q.Float16Matrix(array.astype(np.float16))
    vector = q.FloatVector(array.ravel())
    scaled_vector = q.FloatVector(array.ravel())
    scaled_vector.set_scalar(2.0)
    c = q.sprinkle(q.MinkowskiDiamond(2), 3000, 6)
    bits = array > 0.5
    return [
        ("typed import", lambda: q.FloatMatrix(array), True),
        ("typed export", lambda: matrix.__array__(), True),
        *typed_view_exports(array, matrix),
        ("generic export, structured", lambda: np.asarray(symmetric), False),
        ("generic export, stored halves", lambda: q.MatrixBase.__array__(halves), False),
        ("generic export, float64", lambda: q.MatrixBase.__array__(matrix), False),
        ("vector export", lambda: vector.__array__(), False),
        ("vector export, scaled", lambda: scaled_vector.__array__(), False),
        ("K matrix", lambda: q.compute_k_matrix(c, 0.5), False),
        ("bool import", lambda: q.asarray(bits), False),
        ("block assignment", lambda: matrix.__setitem__((slice(None), slice(None)), array), False),
        ("LazyMatrix eval, tiled", lambda: (q.lazy_mul_scalar(matrix, 2.0) + matrix).eval(), False),
    ]


def test_only_the_typed_copies_let_the_lock_go(unlimited_export):
    cases = lock_cases()
    assert {name: steps_during(call) > 0 for name, call, _ in cases} == {name: lets_go for name, _, lets_go in cases}


# A signal handler that calls back into the call it interrupts. Each case sets up `outer`, a call
# that runs for seconds (the never-converging Arnoldi solve for ever) with the pool or ARPACK
# busy, and `inner`, a small call of the same kind whose result is compared with its value
# outside the handler.
NESTED_CALLS = {
    "eigvals_arnoldi": """
        a = q.FloatMatrix(np.roll(np.eye(3000), 1, axis=1))
        outer = lambda: q.eigvals_arnoldi(a, 6, 20, 0.0)
        inner = lambda: sorted(abs(x) for x in q.eigvals_arnoldi(q.FloatMatrix(np.diag(np.arange(1.0, 61.0))), 3, 12))
    """,
    "compute_k_matrix": """
        c = q.sprinkle(q.MinkowskiDiamond(2), 8000, 3)
        small = q.sprinkle(q.MinkowskiDiamond(2), 300, 4)
        outer = lambda: q.compute_k_matrix(c, 0.5)
        inner = lambda: np.asarray(q.compute_k_matrix(small, 0.5)).tolist()
    """,
    "sprinkle": """
        outer = lambda: q.sprinkle(q.MinkowskiDiamond(2), 60000, 3)
        inner = lambda: np.asarray(q.sprinkle(q.MinkowskiDiamond(2), 300, 4)).tolist()
    """,
    "@": """
        a = q.IntegerMatrix(np.ones((3000, 3000), dtype=np.int32))
        b = q.IntegerMatrix(np.arange(40000, dtype=np.int32).reshape(200, 200) % 7)
        outer = lambda: a @ a
        inner = lambda: np.asarray(b @ b).tolist()
    """,
    "np.asarray": """
        big = q.FloatMatrix(np.ones((6000, 6000)))
        big.set_scalar(2.0)
        symmetric = (q.SymmetricMatrix(4000) + 1.5).eval()
        def outer():
            for _ in range(20):
                np.asarray(big)
                np.asarray(symmetric)
        inner = lambda: (np.asarray(big)[::997, ::997].tolist(), np.asarray(symmetric)[::999, ::999].tolist())
    """,
}

NESTED_SCRIPT = """
import json, signal, warnings
import numpy as np
import _quorvane as q
warnings.simplefilter("ignore")
{setup}
expected = inner()
outcomes = []

def handler(signum, frame):
    try:
        outcomes.append("same" if inner() == expected else "different")
    except RuntimeError as error:
        outcomes.append(f"RuntimeError: {{error}}")
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    outer()
    ended = "returned"
except KeyboardInterrupt:
    ended = "interrupted"
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({{"outcomes": outcomes, "outer": ended}}))
"""


@pytest.mark.parametrize("name", list(NESTED_CALLS))
def test_a_handler_calling_back_into_a_running_call_never_waits_for_ever(name):
    script = NESTED_SCRIPT.format(setup=textwrap.dedent(NESTED_CALLS[name]))
    found = run_fresh(script, timeout=180)
    # The one solve ARPACK's state allows is taken; everything else runs to its end.
    expected = "RuntimeError: eigvals_arnoldi cannot run inside itself" if name == "eigvals_arnoldi" else "same"
    assert found == {"outcomes": [expected], "outer": "interrupted"}


SOLVER_HELD_ELSEWHERE_SCRIPT = """
import json, signal, threading, time
import numpy as np
import _quorvane as q
outer_matrix = q.FloatMatrix(np.roll(np.eye(1500), 1, axis=1))
small = q.FloatMatrix(np.diag(np.arange(1.0, 61.0)))
outcomes = []

def second_thread():
    try:
        outcomes.append(sorted(round(abs(x), 6) for x in q.eigvals_arnoldi(small, 3, 30)))
    except RuntimeError as error:
        outcomes.append(f"RuntimeError: {error}")

def handler(signum, frame):
    # The sleep lets the interpreter lock go in the middle of the main thread's solve.
    thread = threading.Thread(target=second_thread)
    thread.start()
    time.sleep(0.5)
    thread.join(3)
    outcomes.append("still running" if thread.is_alive() else "joined")
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.1)
try:
    q.eigvals_arnoldi(outer_matrix, 3, 30, 0.0)
    ended = "returned"
except KeyboardInterrupt:
    ended = "interrupted"
signal.setitimer(signal.ITIMER_REAL, 0)
outcomes.append(sorted(round(abs(x), 6) for x in q.eigvals_arnoldi(small, 3, 30)))
print(json.dumps({"outcomes": outcomes, "outer": ended}))
"""


def test_a_solve_held_by_another_thread_is_refused_not_waited_for():
    # Waiting for the solver while holding the interpreter lock would keep the main thread's
    # handler, and so its solve, from ever going on.
    found = run_fresh(SOLVER_HELD_ELSEWHERE_SCRIPT, timeout=60)
    assert found == {
        "outcomes": ["RuntimeError: eigvals_arnoldi is in use on another thread", "joined", [58.0, 59.0, 60.0]],
        "outer": "interrupted",
    }


def test_threads_taking_turns_at_the_solver_all_get_their_values():
    rng = np.random.default_rng(8)
    # Well-separated spectra, a different one per thread, so a mix-up shows.
    normals = [v / np.linalg.norm(v) for v in rng.standard_normal((4, 200))]
    reflectors = [np.eye(200) - 2.0 * np.outer(v, v) for v in normals]
    arrays = [h @ np.diag(np.arange(1.0, 201.0) * (i + 1)) @ h for i, h in enumerate(reflectors)]
    expected = [np.arange(200.0, 196.0, -1.0) * (i + 1) for i in range(len(arrays))]
    found = [None] * len(arrays)

    def solve(i):
        values = q.eigvals_arnoldi(q.FloatMatrix(arrays[i]), 4, 40)
        found[i] = np.sort(np.abs(np.asarray(values)))[::-1]

    threads = [threading.Thread(target=solve, args=(i,)) for i in range(len(arrays))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for values, oracle in zip(found, expected):
        np.testing.assert_allclose(values, oracle, rtol=1e-8)


def test_copies_that_let_the_lock_go_run_no_handler_inside(alarm_interrupts, unlimited_export):
    # Both copies run on one thread, so they look for signals between rows all along. Called by
    # map, no bytecode runs between two copies: a handler can only run inside one, which it
    # would stop, or after the last, which leaves every copy made.
    array = np.random.default_rng(6).random((4000, 4000))  # 128 MB
    scaled = q.FloatMatrix(array)
    scaled.set_scalar(2.0)
    q.set_num_threads(1)
    try:
        for call, argument in ((q.FloatMatrix, array), (q.FloatMatrix.__array__, scaled)):
            made = collections.deque(maxlen=1)
            alarm_interrupts(0.05)
            with pytest.raises(KeyboardInterrupt):
                made.extend(zip(itertools.count(1), map(call, [argument] * 12)))
            assert made[0][0] == 12
    finally:
        q.set_num_threads(0)


# A signal handler forks while `compute_k_matrix` waits for its pool tasks. The child has only
# the forking thread, so the tasks it waited for do not exist there; the child's handler then
# returns, or raises as Ctrl-C would. The parent's call goes on to its value; the child's call
# must end and the child exit.
FORK_IN_LOOP_SCRIPT = """
import hashlib, json, os, signal, time, warnings
import _quorvane as q
warnings.simplefilter("ignore")  # fork() of a multi-threaded process

def digest(k):
    n = k.rows()
    values = [k.get(i, j) for i in range(0, n, 97) for j in range(i + 1, n, 89)]
    return hashlib.sha256(json.dumps(values).encode()).hexdigest()

c = q.sprinkle(q.MinkowskiDiamond(2), 5000, 3)
small = q.sprinkle(q.MinkowskiDiamond(2), 300, 4)
small_expected = digest(q.compute_k_matrix(small, 0.5, 1))
read_end, write_end = os.pipe()
child = None

def handler(signum, frame):
    global child
    child = os.fork()
    if child == 0 and {child_raises}:
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.1)
try:
    outcome = digest(q.compute_k_matrix(c, 0.5, {threads}))
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except RuntimeError as error:
    outcome = f"RuntimeError: {{error}}"
if child == 0:
    try:
        # The child's pool serves the next call.
        after = digest(q.compute_k_matrix(small, 0.5, 2)) == small_expected
        os.write(write_end, json.dumps({{"outcome": outcome, "pool after": after}}).encode())
    finally:
        os._exit(0)
os.close(write_end)
deadline = time.monotonic() + 60
while os.waitpid(child, os.WNOHANG) == (0, 0) and time.monotonic() < deadline:
    time.sleep(0.05)
if time.monotonic() >= deadline:
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
report = json.loads(os.read(read_end, 65536) or b'{{"outcome": "hung"}}')
if report["outcome"] == outcome:
    report["outcome"] = "the parent's value"
print(json.dumps(report))
"""

FORKED_LOOP_MESSAGE = ("RuntimeError: the process forked while this call waited for its worker threads, "
                       "which the child does not have")


@pytest.mark.parametrize(
    "threads, child_raises, expected",
    [
        (2, False, {"outcome": FORKED_LOOP_MESSAGE, "pool after": True}),
        (2, True, {"outcome": "KeyboardInterrupt", "pool after": True}),
        # An inline loop has nothing on the pool: the child finishes the call.
        (1, False, {"outcome": "the parent's value", "pool after": True}),
    ],
)
def test_a_handler_forking_during_a_parallel_loop_leaves_a_child_that_ends(threads, child_raises, expected):
    script = FORK_IN_LOOP_SCRIPT.format(threads=threads, child_raises=child_raises)
    assert run_fresh(script, timeout=180) == expected
