"""Storage under hostile use: shared writes to attached files, forks, full disks, odd paths,
bare instances and killed processes. Cases that could crash the interpreter run in a child
process, so a regression fails its test instead of ending the run."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvane as q
from fresh_process import run_fresh


def run_child(code, cwd=None, env=None, prefix=()):
    """Runs `code` in a fresh interpreter with our module importable; returns its stdout."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    result = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=full_env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"child ended with {result.returncode}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


# (class, position written, value, how Python makes objects sharing the storage; None where it
# has no view of the class yet). NumPy buffers of file-backed objects are refused by the export
# guard, so the pins they would hold are tested in C++.
ROUND_TRIPS = [
    ("FloatMatrix", (1, 2), 2.5, "slice"),
    ("Float16Matrix", (1, 2), 0.5, "slice"),
    ("ComplexFloat64Matrix", (1, 2), 1 - 2j, "slice"),
    ("IntegerMatrix", (1, 2), 7, "view of view"),
    ("FloatMatrix", (1, 2), 4.0, "transposed view"),
    ("DenseBitMatrix", (1, 2), True, "slice"),
    ("ComplexFloat16Matrix", (1, 2), 1.5, None),
    ("TriangularFloatMatrix", (1, 2), 3.5, None),
    ("SymmetricMatrix", (1, 2), 3.5, None),
    ("DiagonalMatrix", (1, 1), 3.5, None),
]


def elements(m):
    # Read one by one: NumPy export of file-backed objects is guarded.
    return [[m.get(i, j) for j in range(m.cols())] for i in range(m.rows())]


def make_sharers(m, how):
    if how == "slice":
        return [m[0:2, :]]
    if how == "view of view":
        return [m[0:3, 1:4][1:3, 0:2]]
    if how == "transposed view":
        view = m[1:3, :]
        view.set_transposed(True)
        return [view]
    return []


@pytest.mark.parametrize("cls_name,position,value,how", ROUND_TRIPS)
def test_write_through_an_attached_file_reaches_it_with_views_alive(tmp_path, cls_name, position, value, how):
    cls = getattr(q, cls_name)
    path = str(tmp_path / "m.bin")
    cls(4).copy_storage(path)
    m = cls._from_storage(4, path, 0, 0, 1.0, False)
    sharers = make_sharers(m, how)
    before = [elements(s) for s in sharers]
    m.set(*position, value)
    assert m.backing_file == path
    assert m.get(*position) == value
    for sharer, old in zip(sharers, before):
        assert elements(sharer) == old
        assert sharer.backing_file in (":memory:", "")
    m.close()
    assert cls._from_storage(4, path, 0, 0, 1.0, False).get(*position) == value


def _slice_writes(m):
    block = m[0:2, :]
    block.set(0, 0, 5.0)
    return block


def _subscript_writes(m):
    block = m[0:2, 1:]
    block[0, 0] = 5.0
    return block


def _transposed_view_fills(m):
    flipped = m.T
    flipped.fill(1.0)
    return flipped


def _inverse_into_own_transpose(m):
    flipped = m.T
    m.inverse_to(flipped)
    return flipped


# A sharer of an attached object writes before the object does, in the ways Python has.
@pytest.mark.parametrize("view_writes", [_slice_writes, _subscript_writes, _transposed_view_fills,
                                         _inverse_into_own_transpose])
def test_the_attached_object_keeps_its_file_when_a_view_writes_first(tmp_path, view_writes):
    path = str(tmp_path / "m.bin")
    np.diag([2.0, 2.0, 2.0, 2.0]).tofile(path)
    m = q.FloatMatrix._from_storage(4, path, 0, 0, 1.0, False)
    view = view_writes(m)
    assert view.backing_file == ":memory:"
    assert elements(m) == np.diag([2.0, 2.0, 2.0, 2.0]).tolist()
    m.set(3, 3, 7.0)
    assert m.backing_file == path
    m.close()
    assert np.fromfile(path).reshape(4, 4).tolist() == np.diag([2.0, 2.0, 2.0, 7.0]).tolist()


FORK_CASE = """
    import os, _quorvane as q
    q.set_memory_threshold({threshold})
    m = q.FloatMatrix(64)
    m.set(0, 0, 1.0)
    m.set(63, 63, 2.0)
    path = "{path}"
    if path:
        m.copy_storage(path)
        shared = q.FloatMatrix._from_storage(64, path, 0, 0, 1.0, False)
    pid = os.fork()
    if pid == 0:
        m.set(0, 0, 99.0)
        m.fill(5.0)
        if path:
            shared.set(0, 0, 42.0)
        os._exit(0 if m.get(63, 63) == 5.0 else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    print(m.get(0, 0), m.get(63, 63), shared.get(0, 0) if path else "-")
"""


@pytest.mark.parametrize("threshold", [0, 2**40], ids=["file-placed", "in-ram"])
def test_a_forked_child_never_changes_the_parents_temporaries(tmp_path, threshold):
    out = run_child(FORK_CASE.format(threshold=threshold, path=""), env={"TMPDIR": str(tmp_path)})
    assert out.split() == ["1.0", "2.0", "-"]


def test_an_attached_file_stays_shared_between_processes(tmp_path):
    out = run_child(FORK_CASE.format(threshold=0, path=tmp_path / "shared.bin"), env={"TMPDIR": str(tmp_path)})
    assert out.split() == ["1.0", "2.0", "42.0"]


def mount_prefix():
    """A private mount namespace in which the child can mount a small tmpfs, or None."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    for prefix in ([unshare, "--mount"], [unshare, "--mount", "--map-root-user"]):
        probe = subprocess.run(
            [*prefix, "sh", "-c", 'd=$(mktemp -d) && mount -t tmpfs -o size=1m none "$d" && umount "$d"; rmdir "$d"'],
            capture_output=True)
        if probe.returncode == 0:
            return prefix
    return None


FULL_DISK_CASE = """
    import os, subprocess, _quorvane as q
    small = "{small}"
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", small], check=True)
    source = q.FloatMatrix(2048)  # 32 MiB in RAM
    outcomes = []
    sparse = os.path.join(small, "sparse.bin")
    with open(sparse, "wb") as f:
        f.truncate(64 << 20)  # far beyond the free space, allocated on first touch
    try:
        q.FloatMatrix._from_storage(2048, sparse, 0, 0, 1.0, False).fill(1.0)
        outcomes.append("attached")
    except RuntimeError as e:
        outcomes.append("space" if "space" in str(e) else str(e))
    os.remove(sparse)
    q.set_storage_root(os.path.join(small, "root"))
    q.set_memory_threshold(0)
    try:
        q.FloatMatrix(2048)
        outcomes.append("created")
    except RuntimeError as e:
        outcomes.append("space" if "space" in str(e) else str(e))
    try:
        source.copy_storage(os.path.join(small, "copy.bin"))
        outcomes.append("copied")
    except RuntimeError as e:
        outcomes.append("space" if "space" in str(e) else str(e))
    print(*outcomes, sorted(os.listdir(small)), os.listdir(os.path.join(small, "root")))
"""


def test_a_full_file_system_is_an_error_at_creation_and_leaves_no_file(tmp_path):
    prefix = mount_prefix()
    if prefix is None:
        pytest.skip("no mount namespace here to mount a small tmpfs in")
    small = tmp_path / "small"
    small.mkdir()
    out = run_child(FULL_DISK_CASE.format(small=small), prefix=prefix)
    assert out.split() == ["space", "space", "space", "['root']", "[]"]


NUL = "a.bin\0/other"


@pytest.mark.parametrize("call", [
    lambda d: q.FloatMatrix._from_storage(2, os.path.join(d, NUL), 0, 0, 1.0, False),
    lambda d: q.DenseBitMatrix._from_storage(2, 2, os.path.join(d, NUL), 0, 0, 1.0, False),
    lambda d: q.FloatMatrix(2).copy_storage(os.path.join(d, NUL)),
    lambda d: q.set_storage_root(os.path.join(d, NUL)),
    lambda d: q.set_storage_root(os.path.join(d, NUL).encode()),
], ids=["from_storage", "bit_from_storage", "copy_storage", "set_storage_root", "set_storage_root_bytes"])
def test_paths_with_an_embedded_nul_are_refused(tmp_path, call):
    np.zeros(4).tofile(tmp_path / "a.bin")
    root = q.get_storage_root()
    try:
        with pytest.raises(ValueError, match="embedded null byte"):
            call(str(tmp_path))
        assert q.get_storage_root() == root
        assert sorted(os.listdir(tmp_path)) == ["a.bin"]
    finally:
        q.set_storage_root(root)


def test_copy_storage_onto_a_directory_says_so(tmp_path):
    with pytest.raises(ValueError, match="is a directory"):
        q.FloatMatrix(2).copy_storage(str(tmp_path))


RELATIVE_ROOT_CASE = """
    import os, _quorvane as q
    {setup}
    q.set_memory_threshold(0)
    m = q.FloatMatrix(8)
    made = m.backing_file
    os.chdir("{elsewhere}")
    os.makedirs(os.path.dirname(os.path.relpath(made, "{first}")), exist_ok=True)
    with open(os.path.relpath(made, "{first}"), "w") as decoy:  # same relative name, new directory
        decoy.write("keep")
    del m
    print(os.path.isabs(made), os.path.exists(made), open(os.path.relpath(made, "{first}")).read())
"""


@pytest.mark.parametrize("setup,env", [
    ('q.set_storage_root("rel")', {}),
    ("", {"TMPDIR": "rel"}),
], ids=["storage-root", "tmpdir"])
def test_relative_roots_survive_a_change_of_directory(tmp_path, setup, env):
    first, elsewhere = tmp_path / "first", tmp_path / "elsewhere"
    (first / "rel").mkdir(parents=True)
    (elsewhere / "rel").mkdir(parents=True)
    out = run_child(RELATIVE_ROOT_CASE.format(setup=setup, elsewhere=elsewhere, first=first), cwd=first, env=env)
    assert out.split() == ["True", "False", "keep"]
    assert not any((first / "rel").rglob("*.qvs"))


BARE_NEW_CASE = """
    import _quorvane as q
    classes = [c for c in vars(q).values() if isinstance(c, type) and c.__module__ == "_quorvane"]
    classes += [c for c in vars(q.cuda).values() if isinstance(c, type)]
    accepted = []
    for cls in classes:
        try:
            cls.__new__(cls)
            accepted.append(cls.__name__)
        except TypeError:
            pass
    class Sub(q.FloatMatrix):
        pass
    print(len(classes), accepted, Sub(3).rows(), type(Sub(2, 2)).__name__)
"""


def test_every_registered_class_refuses_bare_new():
    count, accepted, rest = run_child(BARE_NEW_CASE).split(" ", 2)
    assert int(count) > 30
    assert accepted == "[]"
    assert rest.split() == ["3", "Sub"]


@pytest.mark.parametrize("make", [
    lambda: q.FloatMatrix.__new__(q.FloatMatrix),
    lambda: q.MinkowskiDiamond.__new__(q.MinkowskiDiamond),
    lambda: q.MatrixBase.__new__(q.FloatMatrix),
    lambda: q.MemoryGovernor.__new__(q.MemoryGovernor),
])
def test_bare_new_is_a_type_error(make):
    with pytest.raises(TypeError, match="__new__"):
        make()


HUGE = 2**63


@pytest.mark.parametrize("key", [
    (slice(None, None, HUGE), 0), (0, slice(None, None, HUGE)),
    (slice(None, None, -HUGE), slice(None, None, HUGE)), (slice(1, None, HUGE), slice(None, None, -HUGE)),
])
@pytest.mark.parametrize("transposed", [False, True])
def test_huge_slice_steps_select_one_position(key, transposed):
    a = np.arange(20, dtype=np.float64).reshape(4, 5)
    m = q.FloatMatrix(a.T.copy() if transposed else a)
    m.set_transposed(transposed)
    np.testing.assert_array_equal(np.asarray(m[key]), np.atleast_2d(a[key]).reshape(np.asarray(m[key]).shape))
    m[key] = -1.0
    expected = a.copy()
    expected[key] = -1.0
    np.testing.assert_array_equal(np.asarray(m), expected)


KILLED_CASE = """
    import os, signal, sys, _quorvane as q
    {setup}
    q.set_memory_threshold(0)
    m = q.FloatMatrix(64)
    print(os.path.dirname(m.backing_file), flush=True)
    if sys.argv[-1] == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    sys.stdin.read()  # stays alive until told to go
"""


def start_child(code, tmp_path, action):
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), action], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_folders_of_killed_processes_are_swept_by_the_next_one(tmp_path):
    user_root = tmp_path / "quorvane-myroot"  # named like ours, but set by the user: never swept
    killed = start_child(KILLED_CASE.format(setup=""), tmp_path, "kill")
    dead_folder = killed.stdout.readline().strip()
    assert killed.wait() == -signal.SIGKILL
    killed_user = start_child(KILLED_CASE.format(setup=f'q.set_storage_root("{user_root}")'), tmp_path, "kill")
    killed_user.stdout.readline()
    assert killed_user.wait() == -signal.SIGKILL
    assert os.listdir(dead_folder) and os.listdir(user_root)
    alive = start_child(KILLED_CASE.format(setup=""), tmp_path, "stay")  # sweeps on its first temporary
    live_folder = alive.stdout.readline().strip()
    try:
        assert not os.path.exists(dead_folder)
        assert any(n.endswith(".qvs") for n in os.listdir(user_root))
        run_child("import _quorvane as q; q.set_memory_threshold(0); q.FloatMatrix(64)",
                  env={"TMPDIR": str(tmp_path)})
        assert any(n.endswith(".qvs") for n in os.listdir(live_folder)), "a live owner's folder stays"
    finally:
        alive.communicate("")
    assert not os.path.exists(live_folder), "a process that ends normally removes its own folder"


# Every class whose instances hold a value, each member, operator and module function called on
# an instance made by `__new__` alone with arguments that a constructed instance accepts.
UNCONSTRUCTED_CASE = """
    import copy, json, warnings, _quorvane as q
    warnings.simplefilter("ignore")
    base_new = q.MatrixBase.__mro__[-2].__new__  # pybind11's shared base
    ARGS = {"UnitVector": (2, 0), "MinkowskiDiamond": (2,), "MinkowskiCylinder": (2, 1.0, 1.0),
            "MinkowskiBox": (2, 1.0, 1.0)}
    def real(cls):
        return q.FloatMatrix(2) * 0.5 + 1.0 if cls is q.LazyMatrix else cls(*ARGS.get(cls.__name__, (2,)))
    classes = [c for c in vars(q).values() if isinstance(c, type) and c.__module__ == "_quorvane"
               and issubclass(c, (q.MatrixBase, q.VectorBase, q.CausalSpacetime, q.LazyMatrix))
               and c not in (q.MatrixBase, q.VectorBase, q.CausalSpacetime)]
    SKIP = {"__init__", "__new__", "__dict__", "__doc__", "__module__", "_pybind11_conduit_v1_", "__array_priority__",
            "__buffer__", "__release_buffer__"}
    ARGUMENTS = [(), (0,), (0, 0), (1.0,), ("other",), (0, 0, 1.0), (0, 1.0), ("other", 1.0), (4,)]
    functions = [f for f in vars(q).values() if callable(f) and not isinstance(f, type)]
    def outcome(call):
        try:
            return "declined" if call() is NotImplemented else "returned"
        except Exception as e:
            return type(e).__name__
    tried, bad = 0, []
    for cls in classes:
        class Sub(cls):
            def __getstate__(self):
                return 0
            def __setstate__(self, state):
                pass
        bares = {"base_new": lambda: base_new(cls), "subclass_new": lambda: Sub.__new__(Sub)}
        if cls is not q.LazyMatrix:
            bares["copy"] = lambda: copy.copy(Sub(*ARGS.get(cls.__name__, (2,))))
        uses = {}
        members = {n: v for k in reversed(cls.__mro__) if k.__module__ == "_quorvane" for n, v in vars(k).items()
                   if n not in SKIP and not isinstance(v, staticmethod)}
        for name, member in members.items():
            if not callable(member):
                uses[name] = lambda o, name=name: getattr(o, name)
                continue
            for args in ARGUMENTS:
                uses[f"{name}{args}"] = lambda o, name=name, args=args: getattr(o, name)(
                    *[real(cls) if a == "other" else a for a in args])
        uses.update({"o[0, 0]": lambda o: o[0, 0], "o + 1.0": lambda o: o + 1.0, "1.0 + o": lambda o: 1.0 + o,
                     "other @ o": lambda o: real(cls) @ o, "-o": lambda o: -o, "memoryview": memoryview})
        for f in functions:
            uses.update({f"{f.__name__}(o)": lambda o, f=f: f(o),
                         f"{f.__name__}(o, other)": lambda o, f=f: f(o, real(cls)),
                         f"{f.__name__}(other, o)": lambda o, f=f: f(real(cls), o),
                         f"{f.__name__}(o, 4)": lambda o, f=f: f(o, 4)})
        for name, use in uses.items():
            if outcome(lambda: use(real(cls))) != "returned":
                continue  # no use of a constructed instance either
            expected = "RuntimeError" if name == "memoryview" else "TypeError"  # the buffer procedure's type
            for kind, make in bares.items():
                tried += 1
                if (result := outcome(lambda: use(make()))) != expected:
                    bad.append([cls.__name__, kind, name, result])
    class Sub(q.FloatMatrix):
        def __getstate__(self):
            return self.shape
        def __setstate__(self, shape):
            q.FloatMatrix.__init__(self, *shape)  # the standard way to rebuild a subclass
    later = Sub.__new__(Sub)
    q.FloatMatrix.__init__(later, 3)
    print(json.dumps([tried, bad, later.shape, copy.copy(Sub(2, 3)).shape, Sub(4).shape]))
"""


def test_unconstructed_instances_refuse_every_use_with_type_error():
    """Instances made by `__new__` alone (a subclass's, pybind11's shared base's, copy's) hold no
    value: every member, operator and module function given one raises TypeError (a buffer of
    one, RuntimeError); the class's `__init__` still constructs one."""
    tried, bad, constructed, copied, called = json.loads(run_child(UNCONSTRUCTED_CASE))
    assert tried > 5000
    assert bad == []
    assert constructed == [3, 3] and copied == [2, 3] and called == [4, 4]


@pytest.mark.parametrize("step", [
    "x = x + 1",                      # integer results are eager and keep nothing alive
    "x = (x * 0.5 + 1.0) * m",        # a float product materialises and keeps nothing alive
    "x = x * 0.5 + 1.0",              # each expression keeps the one it builds on
], ids=["int32", "float-product", "lazy"])
def test_a_long_chain_of_results_is_freed_without_overflowing_the_stack(step):
    """Eager results once kept their operands alive, so dropping the last of 200,000 freed them
    all in nested calls and died of a stack overflow; expressions still keep what they read."""
    freed = run_fresh(f"""
import json
import numpy as np
import _quorvane as q
m = q.asarray(np.ones((2, 2)))
x = q.IntegerMatrix(np.eye(2, dtype=np.int32)) if {step!r} == "x = x + 1" else q.asarray(np.ones((2, 2)))
for _ in range(200_000):
    {step}
del x
print(json.dumps(True))
""")
    assert freed
