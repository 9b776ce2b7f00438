"""What several test files share: the table of matrix classes, the export messages, and the
fixtures for file-backed storage and an unlimited NumPy export. Test files import the names
they use with `from conftest import ...`."""
from typing import NamedTuple

import numpy as np
import pytest

import _quorvane as q


class MatrixClass(NamedTuple):
    name: str       # the class in _quorvane
    dtype_name: str  # its element type, as the promotion tables name it
    dtype: type     # the NumPy dtype its export produces
    format: str     # its buffer-protocol format; "" where it exports no buffer
    kind: str       # its element kind: "bit", "integer", "float" or "complex"
    shaped: bool    # has a (rows, cols) constructor besides (n)


# Every matrix class, in the order the module creates them.
MATRIX_CLASSES = [
    MatrixClass("FloatMatrix", "float64", np.float64, "d", "float", True),
    MatrixClass("Float32Matrix", "float32", np.float32, "f", "float", True),
    MatrixClass("Float16Matrix", "float16", np.float16, "e", "float", True),
    MatrixClass("ComplexFloat16Matrix", "complex_float16", np.complex64, "", "complex", True),
    MatrixClass("ComplexFloat32Matrix", "complex_float32", np.complex64, "Zf", "complex", True),
    MatrixClass("ComplexFloat64Matrix", "complex_float64", np.complex128, "Zd", "complex", True),
    MatrixClass("DiagonalMatrix", "float64", np.float64, "", "float", False),
    MatrixClass("IdentityMatrix", "float64", np.float64, "", "float", True),
    MatrixClass("IntegerMatrix", "int32", np.int32, "i", "integer", True),
    MatrixClass("Int16Matrix", "int16", np.int16, "h", "integer", True),
    MatrixClass("Int8Matrix", "int8", np.int8, "b", "integer", True),
    MatrixClass("Int64Matrix", "int64", np.int64, "q", "integer", True),
    MatrixClass("UInt8Matrix", "uint8", np.uint8, "B", "integer", True),
    MatrixClass("UInt16Matrix", "uint16", np.uint16, "H", "integer", True),
    MatrixClass("UInt32Matrix", "uint32", np.uint32, "I", "integer", True),
    MatrixClass("UInt64Matrix", "uint64", np.uint64, "Q", "integer", True),
    MatrixClass("DenseBitMatrix", "bit", np.bool_, "", "bit", True),
    MatrixClass("TriangularBitMatrix", "bit", np.bool_, "", "bit", False),
    MatrixClass("TriangularFloatMatrix", "float64", np.float64, "", "float", False),
    MatrixClass("TriangularIntegerMatrix", "int32", np.float64, "", "integer", False),
    MatrixClass("SymmetricMatrix", "float64", np.float64, "", "float", False),
    MatrixClass("AntiSymmetricMatrix", "float64", np.float64, "", "float", False),
]
MATRIX_CLASS_NAMES = [c.name for c in MATRIX_CLASSES]
SHAPED_CLASS_NAMES = [c.name for c in MATRIX_CLASSES if c.shaped]
SQUARE_ONLY_CLASS_NAMES = [c.name for c in MATRIX_CLASSES if not c.shaped]

# The fifteen dense classes, one per element type, by the element type's name: the shaped classes
# that store their elements.
DENSE_CLASSES = {c.dtype_name: c for c in MATRIX_CLASSES if c.shaped and c.name != "IdentityMatrix"}
# Every matrix class's element type name, by class name.
CLASS_DTYPE = {c.name: c.dtype_name for c in MATRIX_CLASSES}

# The thirteen dense classes whose storage is a buffer of their NumPy dtype.
BUFFER_CLASSES = [c for c in MATRIX_CLASSES if c.format]
# The twelve typed classes: arrays of their own dtype import and export through the typed
# routines; float16 has its own half-precision ones.
TYPED_CLASSES = [c for c in BUFFER_CLASSES if c.dtype is not np.float16]

EXPORT_BLOCKED = ("Export to NumPy is blocked for file-backed/out-of-core objects; "
                  "pass allow_huge=True via quorvane.to_numpy(...) to override.")
EXPORT_EXCEEDS = ("Export to NumPy exceeds configured materialization limit; "
                  "pass allow_huge=True via quorvane.to_numpy(...) to override.")


class VectorClass(NamedTuple):
    name: str        # the class in _quorvane
    dtype_name: str  # its element type, as the promotion tables name it
    dtype: type      # the NumPy dtype of its values, which it imports and exports
    format: str      # its buffer-protocol format; "" where it exports no buffer
    stored: bool     # holds its elements (UnitVector computes them)


VECTOR_CLASSES = [
    VectorClass("FloatVector", "float64", np.float64, "d", True),
    VectorClass("Float32Vector", "float32", np.float32, "f", True),
    VectorClass("Float16Vector", "float16", np.float16, "e", True),
    VectorClass("ComplexFloat16Vector", "complex_float16", np.complex64, "", True),
    VectorClass("ComplexFloat32Vector", "complex_float32", np.complex64, "Zf", True),
    VectorClass("ComplexFloat64Vector", "complex_float64", np.complex128, "Zd", True),
    VectorClass("IntegerVector", "int32", np.int32, "i", True),
    VectorClass("Int16Vector", "int16", np.int16, "h", True),
    VectorClass("Int8Vector", "int8", np.int8, "b", True),
    VectorClass("Int64Vector", "int64", np.int64, "q", True),
    VectorClass("UInt8Vector", "uint8", np.uint8, "B", True),
    VectorClass("UInt16Vector", "uint16", np.uint16, "H", True),
    VectorClass("UInt32Vector", "uint32", np.uint32, "I", True),
    VectorClass("UInt64Vector", "uint64", np.uint64, "Q", True),
    VectorClass("BitVector", "bit", np.bool_, "", True),
    VectorClass("UnitVector", "float64", np.float64, "", False),
]


def elements(m):
    """Every logical element as a scaled complex, row by row."""
    rows, cols = m.shape
    return [[m.get_element_as_complex(i, j) for j in range(cols)] for i in range(rows)]


_KIND = {c.name: c.kind for c in MATRIX_CLASSES}


def write(m, i, j, value):
    """Element (i, j) of m set to the real `value` through the class's own set, which takes an
    integer class's values as ints and a bit class's as bools (any non-zero value a set bit)."""
    value = float(np.real(value))
    kind = next(_KIND[c.__name__] for c in type(m).__mro__ if c.__name__ in _KIND)
    m.set(i, j, {"integer": int, "bit": bool}.get(kind, float)(value))


def filled(cls, values, *args):
    """A new cls(*args) holding the real parts of `values`, each non-zero one written through the
    structure's own element rules."""
    m = cls(*args)
    for (i, j), v in np.ndenumerate(values):
        if v:
            write(m, i, j, v)
    return m


# The seed of every test's own generator: a test draws the same values whichever tests ran before it.
RNG_SEED = 31


@pytest.fixture
def rng():
    return np.random.default_rng(RNG_SEED)


@pytest.fixture
def unlimited_export():
    """No export limit during the test, and none left behind."""
    q._set_numpy_export_max_bytes(None)
    yield
    q._set_numpy_export_max_bytes(None)


@pytest.fixture
def file_storage(tmp_path):
    """Every new storage of at least one byte in a file under tmp_path, for this test only."""
    threshold, root = q.get_memory_threshold(), q.get_storage_root()
    q.set_storage_root(str(tmp_path))
    q.set_memory_threshold(0)
    yield tmp_path
    q.set_memory_threshold(threshold)
    q.set_storage_root(root)


def pytest_addoption(parser):
    parser.addoption("--cpu-level", default=None,
                     help="cap the module's kernels at this CPU level (portable, sse2, popcnt, avx2, avx512, "
                          "avx512-vpopcntdq) for the whole run, the interpreters it starts included")


def pytest_configure(config):
    level = config.getoption("--cpu-level")
    if level:
        import _quorvane_cpulevel
        import fresh_process

        try:
            _quorvane_cpulevel.cap(level)
        except ValueError as e:
            raise pytest.UsageError(f"--cpu-level: {e}") from None
        fresh_process.CPU_LEVEL = level


def pytest_report_header(config):
    if config.getoption("--cpu-level"):
        import _quorvane_cpulevel

        return f"kernels capped at {config.getoption('--cpu-level')}: running at {_quorvane_cpulevel.level()}"
    return None
