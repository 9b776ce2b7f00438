import importlib.util
import os
import subprocess
import sys

import pytest

import _quorvane as q

DOC = "Quorvane: High-performance Causal Set Theory library"


def test_docstring_exact():
    assert q.__doc__ == DOC
    assert len(q.__doc__) == 52
    assert not hasattr(q, "__version__")


def test_memory_governor_is_a_singleton_reference():
    with pytest.raises(TypeError):
        q.MemoryGovernor()
    a = q.MemoryGovernor.instance()
    b = q.MemoryGovernor.instance()
    old = a.get_safety_margin()
    try:
        a.set_safety_margin(4096)
        assert b.get_safety_margin() == 4096
    finally:
        a.set_safety_margin(old)


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, None])
def test_memory_governor_rejects_non_uint64(bad):
    g = q.MemoryGovernor.instance()
    with pytest.raises(TypeError):
        g.can_fit_in_ram(bad)


def test_memory_governor_decisions():
    g = q.MemoryGovernor.instance()
    assert g.get_total_system_ram() >= g.get_available_system_ram() > 0
    assert g.can_fit_in_ram(2**64 - 1) is False
    assert g.should_use_direct_path(0) is True
    assert g.can_fit_in_ram(0) is True


@pytest.mark.parametrize(
    "mode, message, chained",
    [("python", "initialization failed", ValueError), ("std", "standard failure from a bind function", None)],
)
def test_failing_bind_function_becomes_import_error(mode, message, chained):
    env = dict(os.environ, QUORVANE_INITFAIL_MODE=mode)
    script = (
        "import sys\n"
        "try:\n"
        "    import _quorvane_initfail\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(type(e.__cause__).__name__); print(e.__cause__ is e.__context__)\n"
        "    sys.exit(0)\n"
        "sys.exit(1)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    text, cause, same = out.stdout.splitlines()
    assert text == message
    if chained is None:
        assert cause == "NoneType"
    else:
        assert cause == chained.__name__
        assert same == "True"


VERSION_SHIM = importlib.util.find_spec("_quorvane_versionshim").origin
MISMATCH = "Python version mismatch: module was compiled for Python 3.13, but the interpreter version is incompatible: "


@pytest.mark.parametrize("version, accepted", [
    ("3.13", True),
    ("3.13.0 (main, Oct  7 2024, 05:02:14) [GCC 12.2.0]", True),
    ("3.13.1", True),
    ("3.12.7 (main)", False),
    ("3.130", False),
    ("3.1", False),
    ("", False),
])
def test_module_entry_checks_the_interpreter_version(version, accepted):
    """The real entry, imported while the preloaded shim answers Py_GetVersion with `version`."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), VERSION_SHIM]))
    script = (
        "import os, sys\n"
        f"os.environ['QUORVANE_FAKE_PYTHON_VERSION'] = {version!r}\n"
        "try:\n"
        "    import _quorvane\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    sys.exit(0)\n"
        "print('imported', _quorvane.__doc__ is not None)\n"
    )
    env = dict(os.environ, LD_PRELOAD=preload)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.rstrip("\n") == ("imported True" if accepted else MISMATCH + version + ".")
