"""What several test files share: the table of matrix classes, the export messages, and the
fixtures for file-backed storage and an unlimited NumPy export. Test files import the names
they use with `from conftest import ...`."""
from typing import NamedTuple

import numpy as np
import pytest

import _quorvane as q
import _quorvane_elementprobe as elementprobe


class MatrixClass(NamedTuple):
    name: str       # the class in _quorvane
    dtype: type     # the NumPy dtype its export produces
    format: str     # its buffer-protocol format; "" where it exports no buffer
    kind: str       # its element kind: "bit", "integer", "float" or "complex"
    shaped: bool    # has a (rows, cols) constructor besides (n)


# Every matrix class, in the order the module creates them.
MATRIX_CLASSES = [
    MatrixClass("FloatMatrix", np.float64, "d", "float", True),
    MatrixClass("Float32Matrix", np.float32, "f", "float", True),
    MatrixClass("Float16Matrix", np.float16, "e", "float", True),
    MatrixClass("ComplexFloat16Matrix", np.complex64, "", "complex", True),
    MatrixClass("ComplexFloat32Matrix", np.complex64, "Zf", "complex", True),
    MatrixClass("ComplexFloat64Matrix", np.complex128, "Zd", "complex", True),
    MatrixClass("DiagonalMatrix", np.float64, "", "float", False),
    MatrixClass("IdentityMatrix", np.float64, "", "float", True),
    MatrixClass("IntegerMatrix", np.int32, "i", "integer", True),
    MatrixClass("Int16Matrix", np.int16, "h", "integer", True),
    MatrixClass("Int8Matrix", np.int8, "b", "integer", True),
    MatrixClass("Int64Matrix", np.int64, "q", "integer", True),
    MatrixClass("UInt8Matrix", np.uint8, "B", "integer", True),
    MatrixClass("UInt16Matrix", np.uint16, "H", "integer", True),
    MatrixClass("UInt32Matrix", np.uint32, "I", "integer", True),
    MatrixClass("UInt64Matrix", np.uint64, "Q", "integer", True),
    MatrixClass("DenseBitMatrix", np.bool_, "", "bit", True),
    MatrixClass("TriangularBitMatrix", np.bool_, "", "bit", False),
    MatrixClass("TriangularFloatMatrix", np.float64, "", "float", False),
    MatrixClass("TriangularIntegerMatrix", np.float64, "", "integer", False),
    MatrixClass("SymmetricMatrix", np.float64, "", "float", False),
    MatrixClass("AntiSymmetricMatrix", np.float64, "", "float", False),
]
MATRIX_CLASS_NAMES = [c.name for c in MATRIX_CLASSES]
SHAPED_CLASS_NAMES = [c.name for c in MATRIX_CLASSES if c.shaped]
SQUARE_ONLY_CLASS_NAMES = [c.name for c in MATRIX_CLASSES if not c.shaped]

# The thirteen dense classes whose storage is a buffer of their NumPy dtype.
BUFFER_CLASSES = [c for c in MATRIX_CLASSES if c.format]
# The twelve typed classes: arrays of their own dtype import and export through the typed
# routines; float16 has its own half-precision ones.
TYPED_CLASSES = [c for c in BUFFER_CLASSES if c.dtype is not np.float16]

EXPORT_BLOCKED = ("Export to NumPy is blocked for file-backed/out-of-core objects; "
                  "pass allow_huge=True via quorvane.to_numpy(...) to override.")
EXPORT_EXCEEDS = ("Export to NumPy exceeds configured materialization limit; "
                  "pass allow_huge=True via quorvane.to_numpy(...) to override.")


def filled(cls, values, *args):
    """A new cls(*args) holding the real parts of `values`, each non-zero one written through the
    structure's own element rules."""
    m = cls(*args)
    for (i, j), v in np.ndenumerate(values):
        if v:
            elementprobe.set(m, i, j, float(np.real(v)))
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
