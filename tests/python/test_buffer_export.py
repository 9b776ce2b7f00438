import ctypes
import gc

import numpy as np
import pytest

import _quorvane as q
from conftest import BUFFER_CLASSES, EXPORT_BLOCKED as BLOCKED, EXPORT_EXCEEDS as EXCEEDS, elements, write
from fresh_process import run_fresh

pytestmark = pytest.mark.usefixtures("unlimited_export")

SCALED = "Buffer export requires scalar==1 and not conjugated"
OFFSET = "Buffer export requires a contiguous base view"

PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_ND = 0, 0x1, 0x4, 0x8
PyBUF_STRIDES = 0x10 | PyBUF_ND
PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS, PyBUF_ANY_CONTIGUOUS = 0x20 | PyBUF_STRIDES, 0x40 | PyBUF_STRIDES, \
    0x80 | PyBUF_STRIDES
PyBUF_RECORDS = PyBUF_STRIDES | PyBUF_WRITABLE | PyBUF_FORMAT


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]


def request(obj, flags):
    """The exported view's fields as plain values; the view is released before returning."""
    view = PyBuffer()
    if get_buffer(obj, ctypes.byref(view), flags) != 0:
        raise AssertionError("unreachable: ctypes raises the pending exception")
    try:
        pair = lambda p: None if not p else (p[0], p[1])  # noqa: E731
        return dict(len=view.len, itemsize=view.itemsize, readonly=view.readonly, ndim=view.ndim,
                    format=view.format and view.format.decode(), shape=pair(view.shape),
                    strides=pair(view.strides))
    finally:
        release_buffer(ctypes.byref(view))
        assert view.internal is None


def filled(cls, a, *args):
    """A matrix of `cls` holding the real values of `a`, written through the structure's own rules."""
    m = cls(*args) if args else cls(*a.shape)
    for (i, j), v in np.ndenumerate(a):
        if v:
            write(m, i, j, v)
    return m


A34 = np.arange(12, dtype=np.float64).reshape(3, 4) - 5
UPPER = np.triu(np.arange(1, 10, dtype=np.float64).reshape(3, 3))
STRICT = np.triu(UPPER, 1)
BITS = np.random.default_rng(1).random((3, 130)) < 0.5


def scaled(m, scalar=1, conjugated=False):
    m.set_scalar(scalar)
    m.set_conjugated(conjugated)
    return m


HALF = np.array([[1.5, -2.0], [0.25, 65504.0]], dtype=np.float16)

# (matrix factory, dtype of MatrixBase.__array__, expected values)
GENERIC = [
    (lambda: filled(q.TriangularIntegerMatrix, STRICT, 3), np.float64, STRICT),
    (lambda: filled(q.TriangularFloatMatrix, STRICT, 3), np.float64, STRICT),
    (lambda: filled(q.SymmetricMatrix, UPPER, 3), np.float64, UPPER + np.triu(UPPER, 1).T),
    (lambda: filled(q.DiagonalMatrix, np.diag([1.0, 2, 3]), 3), np.float64, np.diag([1.0, 2, 3])),
    (lambda: scaled(q.IdentityMatrix(n=3), 2), np.float64, 2 * np.eye(3)),
    (lambda: scaled(filled(q.ComplexFloat16Matrix, HALF), 2j, True), np.complex64, np.conj(HALF * 2j)),
    (lambda: scaled(filled(q.Float16Matrix, HALF), 2), np.float16, HALF),
    (lambda: scaled(q.Float32Matrix(A34.astype(np.float32)), 2), np.float32, 2 * A34),
    (lambda: scaled(q.IntegerMatrix(A34.astype(np.int32)), 2), np.int32, A34),
    (lambda: scaled(q.UInt64Matrix(np.array([[2**63 + 1]], np.uint64)), 2), np.uint64, [[2**63 + 1]]),
    (lambda: scaled(q.ComplexFloat64Matrix(A34 * 1j), 2), np.complex128, A34 * 2j),
    (lambda: filled(q.DenseBitMatrix, BITS), np.bool_, BITS),
    (lambda: filled(q.TriangularBitMatrix, np.triu(BITS[:, :3], 1), 3), np.bool_, np.triu(BITS[:, :3], 1)),
]


@pytest.mark.parametrize("make,dtype,expected", GENERIC)
def test_generic_export_dtype_and_values(make, dtype, expected):
    out = q.MatrixBase.__array__(make())
    assert out.dtype == dtype and out.flags.c_contiguous
    np.testing.assert_array_equal(out, np.asarray(expected).astype(dtype))


# _to_numpy_fast: None for everything but dense float64, int32, complex128 and bit matrices.
@pytest.mark.parametrize("make", [
    lambda: q.SymmetricMatrix(3), lambda: q.DiagonalMatrix(3), lambda: q.IdentityMatrix(n=3),
    lambda: q.TriangularIntegerMatrix(3), lambda: q.TriangularBitMatrix(3), lambda: q.Float16Matrix(2, 2),
    lambda: q.Float32Matrix(2, 2), lambda: q.ComplexFloat32Matrix(2, 2), lambda: q.Int64Matrix(2, 2),
    lambda: q.Float32Matrix(0, 3),
])
def test_fast_export_declines(make):
    assert make()._to_numpy_fast() is None


@pytest.mark.parametrize("make,dtype,expected", [
    (lambda: q.FloatMatrix(A34), np.float64, A34),
    (lambda: scaled(q.FloatMatrix(A34), 0.5), np.float64, A34 / 2),
    (lambda: scaled(q.IntegerMatrix(A34.astype(np.int32)), 2), np.int32, A34),  # stored values
    (lambda: scaled(q.ComplexFloat64Matrix(A34 + 1j), 1, True), np.complex128, A34 - 1j),
    (lambda: q.ComplexFloat64Matrix(A34 + 1j), np.complex128, A34 + 1j),
    (lambda: q.FloatMatrix(A34)[:, :2], np.float64, A34[:, :2]),
    (lambda: q.FloatMatrix(A34)[1:, 2:], np.float64, A34[1:, 2:]),
    (lambda: filled(q.DenseBitMatrix, BITS), np.bool_, BITS),
    (lambda: filled(q.DenseBitMatrix, BITS[:, :128]), np.bool_, BITS[:, :128]),
    (lambda: q.FloatMatrix(0, 4), np.float64, np.zeros((0, 4))),
    (lambda: q.DenseBitMatrix(3, 0), np.bool_, np.zeros((3, 0))),
])
def test_fast_export(make, dtype, expected):
    out = make()._to_numpy_fast()
    assert out.dtype == dtype and out.flags.c_contiguous
    np.testing.assert_array_equal(out, np.asarray(expected).astype(dtype))


def test_fast_export_of_transposed_bits_reads_logical_values():
    m = filled(q.DenseBitMatrix, BITS)
    m.set_transposed(True)
    np.testing.assert_array_equal(m._to_numpy_fast(), BITS.T)


def test_file_backed_exports(file_storage):
    m = q.FloatMatrix(A34)
    for export in (m._to_numpy_fast, lambda: q.MatrixBase.__array__(m), lambda: memoryview(m)):
        with pytest.raises(RuntimeError) as info:
            export()
        assert str(info.value) == BLOCKED
    np.testing.assert_array_equal(m._to_numpy_fast(allow_huge=True), A34)


def test_export_limit():
    q._set_numpy_export_max_bytes(95)
    m = q.FloatMatrix(A34)
    for export in (m._to_numpy_fast, lambda: q.MatrixBase.__array__(m), lambda: memoryview(m)):
        with pytest.raises(RuntimeError) as info:
            export()
        assert str(info.value) == EXCEEDS
    assert m._to_numpy_fast(allow_huge=True).shape == (3, 4)
    q._set_numpy_export_max_bytes(96)
    assert memoryview(m).nbytes == 96


# --- the buffer protocol ---------------------------------------------------------------------

def test_buffer_of_a_float_matrix_is_its_storage():
    m = q.FloatMatrix(A34[:2, :3].copy())
    assert request(m, PyBUF_RECORDS) == dict(len=48, itemsize=8, readonly=0, ndim=2, format="d",
                                             shape=(2, 3), strides=(24, 8))
    a = np.asarray(m)
    a[0, 1] = 42.0
    assert elements(m)[0][1] == 42.0
    m.set_transposed(True)
    assert request(m, PyBUF_RECORDS)["shape"] == (3, 2) and request(m, PyBUF_RECORDS)["strides"] == (8, 24)
    np.testing.assert_array_equal(np.asarray(m), a.T)


@pytest.mark.parametrize("name,dtype,fmt", [(c.name, c.dtype, c.format) for c in BUFFER_CLASSES])
def test_buffer_formats(name, dtype, fmt):
    a = (np.arange(6).reshape(2, 3) % 5).astype(dtype)
    m = filled(getattr(q, name), a)
    info = request(m, PyBUF_RECORDS)
    assert info["format"] == fmt and info["itemsize"] == np.dtype(dtype).itemsize
    np.testing.assert_array_equal(np.asarray(m), a)
    assert np.asarray(m).dtype == dtype


@pytest.mark.parametrize("name,dtype", [(c.name, c.dtype) for c in BUFFER_CLASSES])
def test_python_subclasses_export_their_bases_buffer(name, dtype):
    base = getattr(q, name)
    Sub = type("Sub", (base,), {})
    a = (np.arange(6).reshape(2, 3) % 5).astype(dtype)
    m = filled(Sub, a)
    assert request(m, PyBUF_RECORDS) == request(filled(base, a), PyBUF_RECORDS)
    view = memoryview(m)
    np.asarray(view)[1, 2] = 1
    assert elements(m)[1][2] == 1
    view.release()
    Sub.__buffer__ = lambda self, flags: memoryview(b"own")  # a subclass may still define its own
    assert bytes(memoryview(filled(Sub, a))) == b"own"


def test_buffer_of_a_narrow_window_keeps_the_storage_stride():
    m = q.IntegerMatrix(np.arange(12, dtype=np.int32).reshape(3, 4))
    v = m[:, :2]
    assert request(v, PyBUF_RECORDS) == dict(len=40, itemsize=4, readonly=0, ndim=2, format="i",
                                             shape=(3, 2), strides=(16, 4))
    np.testing.assert_array_equal(np.asarray(v), np.arange(12).reshape(3, 4)[:, :2])


# Requests that assume a layout the view does not have are refused rather than handed an extent
# that covers elements outside the view (or the wrong order).
@pytest.mark.parametrize("flags", [PyBUF_SIMPLE, PyBUF_ND, PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS,
                                   PyBUF_ANY_CONTIGUOUS])
def test_contiguous_requests_of_a_window_are_refused(flags):
    v = q.IntegerMatrix(np.zeros((3, 4), np.int32))[:, :2]
    with pytest.raises(BufferError):
        request(v, flags)


@pytest.mark.parametrize("flags,transposed,allowed", [
    (PyBUF_SIMPLE, False, True), (PyBUF_C_CONTIGUOUS, False, True), (PyBUF_ANY_CONTIGUOUS, False, True),
    (PyBUF_F_CONTIGUOUS, False, False), (PyBUF_C_CONTIGUOUS, True, False), (PyBUF_F_CONTIGUOUS, True, True),
    (PyBUF_ANY_CONTIGUOUS, True, True), (PyBUF_SIMPLE, True, False),
])
def test_contiguity_requests_of_whole_matrices(flags, transposed, allowed):
    m = q.FloatMatrix(A34)
    m.set_transposed(transposed)
    if not allowed:
        with pytest.raises(BufferError):
            request(m, flags)
        return
    info = request(m, flags)
    assert info["len"] == 96 and info["readonly"] == 0
    if flags == PyBUF_SIMPLE:  # plain bytes: no shape to give the matrix's two dimensions
        assert info == dict(len=96, itemsize=1, readonly=0, ndim=1, format=None, shape=None, strides=None)
    else:
        assert info["ndim"] == 2 and info["itemsize"] == 8


# A request without PyBUF_ND gets one dimension of plain bytes, the elements in C order: the view
# has no shape to describe more. Once a two-dimensional view without a shape, which memoryview
# read through a null pointer (a crash), hence the child process.
SHAPELESS_CASE = """
import inspect, json
import numpy as np
import _quorvane as q
def row(v):
    v.set_transposed(True)
    return v
def transposed(m):
    m.set_transposed(True)
    return m
a = np.arange(6.0).reshape(2, 3)
objects = {
    "float 2x3": lambda: q.FloatMatrix(a),
    "int32 3x1": lambda: q.IntegerMatrix(np.arange(3, dtype=np.int32).reshape(3, 1)),
    "transposed 3x1": lambda: transposed(q.FloatMatrix(np.arange(3.0).reshape(3, 1))),
    "empty 0x5": lambda: q.FloatMatrix(0, 5),
    "column vector": lambda: q.Int16Vector(np.arange(3, dtype=np.int16)),
    "row vector": lambda: row(q.FloatVector(np.arange(3.0))),
}
F = inspect.BufferFlags
out = {}
for name, make in objects.items():
    for flags in (F.SIMPLE, F.WRITABLE, F.FORMAT, F.WRITABLE | F.FORMAT):
        view = make().__buffer__(flags)
        out[f"{name} {int(flags)}"] = [view.ndim, list(view.shape), view.itemsize, view.format, view.nbytes,
                                       view.tobytes().hex()]
m = q.FloatMatrix(a)
view = m.__buffer__(F.WRITABLE)
view[8:16] = np.float64(7.5).tobytes()
out["written"] = float(np.asarray(m)[0, 1])
try:
    transposed(q.FloatMatrix(a)).__buffer__(F.SIMPLE)
    out["transposed 2x3"] = "exported"
except BufferError:
    out["transposed 2x3"] = "BufferError"
print(json.dumps(out))
"""


def test_requests_without_a_shape_get_plain_bytes():
    out = run_fresh(SHAPELESS_CASE, timeout=60)
    stored = {"float 2x3": np.arange(6.0), "int32 3x1": np.arange(3, dtype=np.int32),
              "transposed 3x1": np.arange(3.0), "empty 0x5": np.zeros(0),
              "column vector": np.arange(3, dtype=np.int16), "row vector": np.arange(3.0)}
    for name, values in stored.items():
        for flags in (0, 1, 4, 5):
            bytes_hex = values.tobytes().hex()
            assert out[f"{name} {flags}"] == [1, [values.nbytes], 1, "B", values.nbytes, bytes_hex], (name, flags)
    assert out["written"] == 7.5
    assert out["transposed 2x3"] == "BufferError"  # its bytes are not its elements in C order


@pytest.mark.parametrize("make,message", [
    (lambda: q.FloatMatrix(A34)[1:, :], OFFSET),
    (lambda: q.FloatMatrix(A34)[:, 1:], OFFSET),
    (lambda: scaled(q.FloatMatrix(A34), 2), SCALED),
    (lambda: scaled(q.FloatMatrix(A34), complex(1, float("nan"))), SCALED),
    (lambda: scaled(q.ComplexFloat64Matrix(A34 + 0j), 1, True), SCALED),
])
def test_buffer_refusals(make, message):
    with pytest.raises(BufferError) as info:
        memoryview(make())
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["FloatMatrix", "IntegerMatrix", "FloatVector", "Int8Vector"])
def test_buffer_of_an_unconstructed_instance_is_a_runtime_error(name):
    Sub = type("Sub", (getattr(q, name),), {})
    for export in (memoryview, lambda o: o.__buffer__(0)):
        with pytest.raises(RuntimeError, match="made by __new__ without __init__"):
            export(Sub.__new__(Sub))


def test_empty_buffer():
    assert request(q.FloatMatrix(0, 5), PyBUF_RECORDS)["len"] == 0
    assert np.asarray(q.FloatMatrix(0, 5)).shape == (0, 5)


@pytest.mark.parametrize("make", [lambda: q.DenseBitMatrix(2, 2), lambda: q.ComplexFloat16Matrix(2, 2),
                                  lambda: q.TriangularFloatMatrix(2), lambda: q.IdentityMatrix(n=2)])
def test_other_classes_have_no_buffer(make):
    with pytest.raises(TypeError):
        memoryview(make())


# --- lifetime: the exported bytes outlive whatever happens to the matrix's own storage --------

def test_buffer_survives_copy_on_write_and_the_death_of_the_old_storage():
    m = q.FloatMatrix(A34)
    a = np.asarray(m)
    mv = memoryview(m)
    v = m[:, :]  # shares the storage: the next write gives m a copy of its own
    write(m, 0, 0, 1.0)
    del v
    gc.collect()
    np.testing.assert_array_equal(a, A34)
    assert mv[0, 1] == A34[0, 1]
    assert elements(m)[0][0] == 1.0


def test_buffer_survives_close():
    m = q.FloatMatrix(A34)
    a = np.asarray(m)
    m.close()
    np.testing.assert_array_equal(a, A34)
    a[0, 0] = 7.0  # still writable memory that belongs to the export
    del m
    gc.collect()
    assert a[0, 0] == 7.0


def data_address(buffer):
    return np.asarray(buffer).__array_interface__["data"][0]


@pytest.mark.parametrize("hold", [np.asarray, memoryview], ids=["array", "memoryview"])
@pytest.mark.parametrize("make", [lambda: q.FloatMatrix(64, 64), lambda: q.FloatVector(4096)], ids=["matrix", "vector"])
def test_an_export_keeps_its_storage_from_reuse_until_its_consumer_lets_go(make, hold):
    """While a consumer holds the export, no later result gets its memory, even once the object
    is closed and freed storage of that length waits for reuse; the consumer's own release (the
    array's end, memoryview.release()) gives the storage back to reuse like any other."""
    exporter = make()
    held = hold(exporter)
    np.asarray(held)[...] = 3.0
    address = data_address(held)
    spare = [make() for _ in range(4)]
    del spare
    exporter.close()
    del exporter
    gc.collect()
    later = [make() for _ in range(6)]
    for o in later:
        np.asarray(o)[...] = 7.0
    assert address not in {data_address(o) for o in later}
    assert (np.asarray(held) == 3.0).all()

    if hold is memoryview:
        held.release()
    del held
    gc.collect()
    assert data_address(make()) == address


def test_closed_matrix_exports_no_buffer():
    m = q.FloatMatrix(A34)
    m.close()
    with pytest.raises(RuntimeError):
        memoryview(m)


def test_closed_matrices_of_every_class_refuse_asarray():
    # Structured classes used to be read through a null base once closed (a crash), so the
    # whole table runs in a child process.
    script = """
import json
import numpy as np
import _quorvane as q
from conftest import MATRIX_CLASSES
out = {}
for c in MATRIX_CLASSES:
    cls = getattr(q, c.name)
    m = cls(4, 4) if c.shaped else cls(4)
    m.close()
    try:
        np.asarray(m)
        out[c.name] = "exported"
    except RuntimeError as e:
        out[c.name] = str(e)
print(json.dumps(out))
"""
    out = run_fresh(script)
    # An identity reads no storage: its values are its shape and scalar.
    assert out.pop("IdentityMatrix") == "exported"
    assert set(out.values()) == {"Object has no storage: it was closed or never initialized"}
