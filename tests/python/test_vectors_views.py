"""Vectors over existing storage, their text form, shape and transposed and conjugated views."""
import numpy as np
import pytest

import _quorvane as q
from test_vectors import ALL, COMPLEX, STORED, filled, make, sample


def scaled(v, i):
    return v.get_element_as_complex(i)


@pytest.mark.parametrize("name", STORED)
def test_round_trip_through_a_file(name, tmp_path):
    original = filled(name, 5)
    path = str(tmp_path / "stored")
    assert original.copy_storage(result_file_hint=path) == path
    cls = getattr(q, name)
    reopened = cls._from_storage(5, path, 0, 7, 2, True)
    assert type(reopened) is cls and reopened.backing_file == path
    assert reopened.seed == 7 and reopened.scalar == 2 + 0j and reopened.is_transposed()
    assert not reopened.is_conjugated() and reopened.shape == (1, 5)
    assert list(reopened) == sample(name, 5)
    assert [scaled(reopened, i) for i in range(5)] == [2 * complex(x) for x in sample(name, 5)]
    # Keywords, and through an instance; every argument is required.
    again = original._from_storage(n=5, backing_file=path, offset=0, seed=0, scalar=1, is_transposed=False)
    assert type(again) is cls and list(again) == sample(name, 5)
    with pytest.raises(TypeError):
        cls._from_storage(5, path, 0, 0, 1)


def test_reopened_vector_sees_the_file_at_its_offset(tmp_path):
    path = tmp_path / "values"
    np.arange(6, dtype=np.int16).tofile(path)
    v = q.Int16Vector._from_storage(3, str(path), 4, 0, 1, False)
    assert list(v) == [2, 3, 4]
    v[0] = -9
    v.close()
    np.testing.assert_array_equal(np.fromfile(path, dtype=np.int16), [0, 1, -9, 3, 4, 5])


def test_storage_refusals(tmp_path):
    path = tmp_path / "six"
    np.arange(6, dtype=np.float64).tofile(path)
    directory, file = str(tmp_path), str(path)
    cases = [
        ("FloatVector", (7, file, 0), ValueError, "fewer than"),
        ("FloatVector", (1, file, 48), ValueError, "fewer than"),
        ("Int8Vector", (49, file, 0), ValueError, "fewer than"),
        ("ComplexFloat16Vector", (13, file, 0), ValueError, "fewer than"),
        ("BitVector", (449, file, 0), ValueError, "fewer than"),
        ("FloatVector", (1, file, 4), ValueError, "not a multiple"),
        ("ComplexFloat64Vector", (1, file, 8), ValueError, "not a multiple"),
        ("ComplexFloat16Vector", (1, file, 1), ValueError, "not a multiple"),
        ("BitVector", (1, file, 4), ValueError, "not a multiple"),
        ("FloatVector", (1, file, 2**64 - 8), OverflowError, "overflows"),
        ("FloatVector", (2**61, file, 0), OverflowError, "64 bits"),
        ("FloatVector", (1, ":memory:", 0), ValueError, "backing file is required"),
        ("UInt8Vector", (1, "", 0), ValueError, "backing file is required"),
        ("FloatVector", (1, file + ".missing", 0), ValueError, "Cannot open"),
        ("FloatVector", (1, directory, 0), ValueError, "not a regular file"),
    ]
    for name, (n, backing_file, offset), error, message in cases:
        with pytest.raises(error, match=message):
            getattr(q, name)._from_storage(n, backing_file, offset, 0, 1, False)
    with pytest.raises(ValueError, match="Cannot open"):
        q.UnitVector._from_storage(4, 1, file + ".missing", 0, 0, 1, False)
    for bad in [(-1, file, 0, 0), (1, file, -8, 0), (1, file, 0, -1), (1, file, 0, 2**64), (1.0, file, 0, 0)]:
        with pytest.raises(TypeError):
            q.FloatVector._from_storage(*bad, 1, False)
    np.testing.assert_array_equal(np.fromfile(path), np.arange(6))  # intact after every refusal


def test_reopened_unit_vector_keeps_what_it_is_given():
    u = q.UnitVector._from_storage(4, 9, "", 0, 5, 3, False)
    assert u.active_index == 9 and u.seed == 5 and list(u) == [0.0] * 4
    # Its views keep the recorded index instead of refusing it.
    for view in (u.T, u.H, u.conj()):
        assert view.active_index == 9 and list(view) == [0.0] * 4
    assert u.T.shape == (1, 4) and u.T.T.shape == (4,)
    kept = q.UnitVector._from_storage(n=4, active_index=2, backing_file=":memory:", offset=0, seed=0, scalar=2,
                                      is_transposed=True)
    assert list(kept) == [0.0, 0.0, 2.0, 0.0] and kept.shape == (1, 4)


@pytest.mark.parametrize("name", STORED)
def test_writing_a_transpose_leaves_the_source(name):
    v = filled(name)
    t = v.T
    t[0] = sample(name)[1]
    assert list(v) == sample(name) and t[0] == sample(name)[1]
    with pytest.raises(IndexError):
        t[3] = sample(name)[0]


@pytest.mark.parametrize("name", ALL)
def test_views_and_their_flags(name):
    v = filled(name) if name != "UnitVector" else make(name)
    v.scalar = 2
    values = list(v)  # raw, but scaled for the unit vector
    for view in (v.T, v.transpose()):
        assert type(view) is type(v) and view.is_transposed() and view.shape == (1, 3) and len(view) == 3
        assert view.scalar == 2 and not view.is_conjugated() and list(view) == values
    assert v.T.T.shape == (3,) and not v.T.T.is_transposed()
    h = v.H
    assert h.is_transposed() and h.is_conjugated() and list(h) == values
    assert not v.H.H.is_transposed() and not v.H.H.is_conjugated()
    for copy in (v.conj(), v.conjugate()):
        assert type(copy) is type(v) and copy.is_conjugated() and not copy.is_transposed() and list(copy) == values
        assert not copy.conj().is_conjugated()
    assert not v.is_transposed() and not v.is_conjugated()  # views never change their source


@pytest.mark.parametrize("name", sorted(COMPLEX))
def test_conjugate_transpose_reads_conjugates(name):
    v = filled(name)
    assert [v.H.get_element_as_complex(i) for i in range(3)] == [complex(x).conjugate() for x in sample(name)]


def test_conjugate_is_a_copy():
    v = filled("FloatVector")
    c = v.conj()
    c[0] = 42.0
    v[1] = 43.0
    assert list(v) == [1.0, 43.0, 3.0] and list(c) == [42.0, 2.0, 3.0]


def test_text_form():
    assert repr(q.FloatVector(3)) == "<FloatVector shape=(3,) transposed=False>"
    assert repr(q.FloatVector(3).T) == "<FloatVector shape=(1, 3) transposed=True>"
    empty = q.IntegerVector(0)
    assert repr(empty) == str(empty) == "<IntegerVector shape=(0,) transposed=False>" and empty.shape == (0,)
    assert repr(q.UnitVector(2**64 - 1, 3).T) == f"<UnitVector shape=(1, {2**64 - 1}) transposed=True>"

    class Named(q.BitVector):
        pass

    class Custom(q.FloatVector):
        def __repr__(self):
            return "custom"

    assert repr(Named(2)) == str(Named(2)) == "<Named shape=(2,) transposed=False>"
    assert str(Custom(1)) == "custom"
    assert q.VectorBase.__repr__(Custom(1)) == "<Custom shape=(1,) transposed=False>"
    with pytest.raises(RuntimeError):
        q.VectorBase.__repr__(object())
