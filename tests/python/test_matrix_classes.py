import gc
import os
import weakref

import numpy as np
import pytest

import _quorvane as q
import _quorvane_matrixprobe as probe
from conftest import MATRIX_CLASS_NAMES, SHAPED_CLASS_NAMES

NAMES = MATRIX_CLASS_NAMES  # in creation order
SHAPED = SHAPED_CLASS_NAMES


def test_class_hierarchy():
    with pytest.raises(TypeError):
        q.MatrixBase()
    for name in NAMES:
        cls = getattr(q, name)
        expected = q.SymmetricMatrix if name == "AntiSymmetricMatrix" else q.MatrixBase
        assert cls.__bases__ == (expected,)
        assert cls.__array_priority__ == 1000.0
    assert type(q.MatrixBase.__dict__["__array_priority__"]) is float
    assert isinstance(q.AntiSymmetricMatrix(3), q.SymmetricMatrix)
    assert not q.SymmetricMatrix(3).is_antisymmetric()
    assert q.AntiSymmetricMatrix(3).is_antisymmetric()


@pytest.mark.parametrize("name", NAMES)
def test_new_matrix_by_size(name):
    m = getattr(q, name)(3)
    assert m.shape == (3, 3) and (m.rows(), m.cols(), m.size()) == (3, 3, 9)
    assert m.backing_file == m.get_backing_file() == ":memory:"
    assert m.seed == 0 and m.scalar == m.get_scalar() == 1 + 0j
    assert not m.is_transposed() and not m.is_conjugated()
    assert m._get_properties_flags() == 0
    assert m.__array_priority__ == 1000.0
    m.note = "any attribute"
    assert m.note == "any attribute"
    assert getattr(q, name)(n=0).shape == (0, 0)


@pytest.mark.parametrize("name", SHAPED)
def test_new_matrix_by_shape(name):
    m = getattr(q, name)(2, 5)
    assert m.shape == (2, 5) and m.size() == 10
    assert getattr(q, name)(rows=4, cols=1).shape == (4, 1)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("bad", [-1, 2.0, 2**64, "3", None])
def test_sizes_must_be_unsigned_64_bit_integers(name, bad):
    # IdentityMatrix(x) takes any object and refuses an integer out of range as a cast error;
    # its other refusals are in test_identity_sizing.py.
    error = RuntimeError if name == "IdentityMatrix" and isinstance(bad, int) else TypeError
    with pytest.raises(error):
        getattr(q, name)(bad)


@pytest.mark.parametrize("make", [
    lambda: q.FloatMatrix(2**32, 2**32),
    lambda: q.ComplexFloat16Matrix(2**31, 2**32),
    lambda: q.UInt8Matrix(2**63, 2),
    lambda: q.DenseBitMatrix(2**40, 2**40),
    lambda: q.TriangularFloatMatrix(2**33),
    lambda: q.DiagonalMatrix(2**62),
])
def test_shapes_beyond_64_bit_storage_are_refused(make):
    with pytest.raises(OverflowError):
        make()


def test_identity_and_triangular_keyword_forms():
    assert q.IdentityMatrix(n=4).shape == (4, 4)
    assert q.IdentityMatrix(2, 3).shape == (2, 3)
    huge = q.IdentityMatrix(2**40, 2**40)  # no element storage: any shape
    assert huge.size() == 2**80
    for cls in (q.TriangularFloatMatrix, q.TriangularIntegerMatrix):
        assert cls(4).shape == cls(4, True).shape == cls(n=4, has_diagonal=True).shape == (4, 4)


@pytest.mark.parametrize("name", [n for n in NAMES if n not in ("DenseBitMatrix", "TriangularBitMatrix")])
def test_new_matrix_is_temporary(name):
    assert getattr(q, name)(2).is_temporary


def test_bit_matrices_are_temporary_and_the_flag_can_be_set():
    m = q.DenseBitMatrix(2)
    assert m.is_temporary
    m.set_temporary(False)
    assert not m.is_temporary
    m.set_temporary(True)
    assert m.is_temporary


def test_transposed_flag_swaps_the_logical_shape():
    m = q.FloatMatrix(2, 3)
    m.set_transposed(True)
    assert m.is_transposed()
    assert (m.shape, m.rows(), m.cols(), m.size()) == ((3, 2), 3, 2, 6)
    m.set_transposed(False)
    assert m.shape == (2, 3)
    m.set_conjugated(True)
    assert m.is_conjugated() and m.shape == (2, 3)


# The metadata members are one template for matrices and vectors: each test runs on one of both.
@pytest.mark.parametrize("make", [q.IntegerMatrix, q.UInt8Vector])
@pytest.mark.parametrize("value, expected", [(2, 2 + 0j), (2.5, 2.5 + 0j), (1j, 1j), (-3 + 4j, -3 + 4j)])
def test_scalar_round_trip(value, expected, make):
    m = make(2)
    m.scalar = value
    assert m.get_scalar() == expected and type(m.scalar) is complex
    m.set_scalar(value)
    assert m.scalar == expected


@pytest.mark.parametrize("make", [q.FloatMatrix, q.FloatVector])
def test_scalar_refuses_non_numbers(make):
    m = make(2)
    with pytest.raises(TypeError):
        m.scalar = "2"
    assert m.scalar == 1 + 0j


@pytest.mark.parametrize("make", [q.DenseBitMatrix, q.BitVector])
@pytest.mark.parametrize("seed", [0, 1, 2**63, 2**64 - 1])
def test_seed_round_trip(seed, make):
    m = make(2)
    m.seed = seed
    assert m.seed == seed


@pytest.mark.parametrize("make", [q.FloatMatrix, q.ComplexFloat16Vector])
@pytest.mark.parametrize("bad", [-1, 2**64, 1.0])
def test_seed_refuses_values_outside_unsigned_64_bits(bad, make):
    m = make(2)
    m.seed = 7
    with pytest.raises(TypeError):
        m.seed = bad
    assert m.seed == 7


@pytest.mark.parametrize("make", [q.SymmetricMatrix, lambda n: q.UnitVector(n, 0)])
def test_property_flags(make):
    m = make(2)
    m._set_property_flag(5, True)
    assert m._get_properties_flags() == 5
    m._set_property_flag(flag=4, value=False)
    assert m._get_properties_flags() == 1
    m._set_properties_flags(2**64 - 1)
    assert m._get_properties_flags() == 2**64 - 1
    m._set_properties_flags(0)
    assert m._get_properties_flags() == 0
    with pytest.raises(TypeError):
        m._set_property_flag(-1, True)


def test_int32_result_arrives_as_integer_matrix(tmp_path):
    view = q.IntegerMatrix(np.arange(6, dtype=np.int32).reshape(2, 3)).T
    assert type(view) is q.IntegerMatrix
    assert view.shape == (3, 2) and view.is_transposed()
    # The copy holds the stored bytes, row by row of the source.
    path = str(tmp_path / "copy.bin")
    assert view.copy_storage(path) == path
    np.testing.assert_array_equal(np.fromfile(path, dtype=np.int32), np.arange(6))


@pytest.mark.parametrize("name", NAMES)
def test_every_dynamic_type_arrives_as_its_class(name):
    original = getattr(q, name)(3)
    copy = probe.clone(original)
    assert type(copy) is type(original) and copy is not original


def test_copy_storage_never_overwrites_a_file(tmp_path):
    m = q.Int16Matrix(2, 3)
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"keep")
    with pytest.raises(ValueError):
        m.copy_storage(str(kept))
    assert kept.read_bytes() == b"keep"
    fresh = tmp_path / "fresh.bin"
    assert m.copy_storage(result_file_hint=str(fresh)) == str(fresh)
    assert fresh.stat().st_size == 2 * 3 * 2
    assert m.copy_storage().startswith(":memory:")  # empty hint: the core names an in-memory copy


def test_close_releases_file_backed_storage(file_storage):
    m = q.FloatMatrix(4, 4)
    path = m.backing_file
    assert os.path.dirname(path).startswith(str(file_storage)) and os.path.exists(path)
    m.close()
    assert m.backing_file == "" and m.shape == (4, 4)
    assert not os.path.exists(path)  # temporary storage goes with its last mapping
    with pytest.raises(RuntimeError):
        m.copy_storage()
    m.close()


def test_accelerator_and_hints():
    m = q.FloatMatrix(64, 64)
    alive = weakref.ref(m)
    accelerator = m.get_accelerator()
    assert isinstance(accelerator, q.IOAccelerator)
    m.hint(q.MemoryHint.sequential(0, 0))
    m.hint(hint=q.MemoryHint.strided(0, 0, 512, 64))
    with pytest.raises(TypeError):
        m.hint(None)
    del m
    gc.collect()
    assert alive() is not None  # the accelerator is the matrix's and keeps it alive
    accelerator.prefetch(0, 4096)
    del accelerator
    gc.collect()
    assert alive() is None
