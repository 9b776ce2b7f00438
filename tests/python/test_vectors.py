"""Vector classes: the class table, construction by length, raw element access and scaled reads."""
import math

import numpy as np
import pytest

import _quorvane as q

STORED = ["FloatVector", "Float32Vector", "Float16Vector", "ComplexFloat16Vector", "ComplexFloat32Vector",
          "ComplexFloat64Vector", "IntegerVector", "Int16Vector", "Int8Vector", "Int64Vector", "UInt8Vector",
          "UInt16Vector", "UInt32Vector", "UInt64Vector", "BitVector"]
ALL = STORED + ["UnitVector"]
COMPLEX = {"ComplexFloat16Vector", "ComplexFloat32Vector", "ComplexFloat64Vector"}
# What a class's reads return: raw values of its element type.
READ_TYPE = {name: complex if name in COMPLEX else bool if name == "BitVector"
             else float if "Float" in name or name == "UnitVector" else int for name in ALL}


# What pybind11 puts in every class's dictionary besides the members.
# Attributes every class gets that are not members of its own: pybind11's, the __new__ with
# which the module refuses bare instances, and the buffer classes' slot wrappers.
PYBIND11_ATTRIBUTES = {"__dict__", "__doc__", "__module__", "_pybind11_conduit_v1_", "__new__", "__buffer__",
                       "__release_buffer__"}


def make(name, n=3):
    return q.UnitVector(n, 1) if name == "UnitVector" else getattr(q, name)(n)


def sample(name, n=3):
    """Values every class stores exactly, one per element."""
    if name == "BitVector":
        return [i % 2 == 0 for i in range(n)]
    if name in COMPLEX:
        return [complex(i + 1, -i) for i in range(n)]
    return [READ_TYPE[name](i + 1) for i in range(n)]


def filled(name, n=3):
    v = make(name, n)
    for i, value in enumerate(sample(name, n)):
        v[i] = value
    return v


@pytest.mark.parametrize("name", ALL)
def test_class_table(name):
    cls = getattr(q, name)
    assert cls.__bases__ == (q.VectorBase,)
    for n in (0, 3):
        if name == "UnitVector":
            v = cls(n=n, active_index=n - 1) if n else None
            with pytest.raises(IndexError, match="Active index out of bounds"):
                cls(n, n)
        else:
            v = cls(n=n)
        if v is None:
            continue
        assert type(v) is cls and len(v) == v.size() == n and v.shape == (n,)
        assert v.backing_file == v.get_backing_file() == ":memory:" and v.is_temporary
        assert v.scalar == v.get_scalar() == 1 and isinstance(v.scalar, complex)
        assert not v.is_transposed() and not v.is_conjugated() and v._get_properties_flags() == 0
        assert v.seed == (n - 1 if name == "UnitVector" else 0)
        v.note = "kept"
        assert v.note == "kept"
        assert type(v.__array_priority__) is float and v.__array_priority__ == 1000.0
    assert type(cls.__array_priority__) is float and cls.__array_priority__ == 1000.0
    with pytest.raises(TypeError):
        cls(size=3)
    with pytest.raises(TypeError):
        cls(-1)


def test_vector_base_has_no_constructor_and_members_in_order():
    with pytest.raises(TypeError):
        q.VectorBase()
    members = [name for name in vars(q.VectorBase) if name not in PYBIND11_ATTRIBUTES]
    assert members == [
        "__init__", "backing_file", "get_backing_file", "is_temporary", "set_temporary", "close", "copy_storage", "size",
        "__len__", "seed", "scalar", "get_scalar", "set_scalar", "is_transposed", "set_transposed", "is_conjugated",
        "set_conjugated", "_get_properties_flags", "_set_properties_flags", "_set_property_flag",
        "get_element_as_double", "get_element_as_complex", "__getitem__", "__repr__", "__str__", "shape", "__array__", "T", "H",
        "transpose", "conjugate", "conj", "dot", "__add__", "__radd__", "__sub__", "__mul__", "__rmul__", "__matmul__",
        "__array_priority__"]


@pytest.mark.parametrize("name", ALL)
def test_class_members_in_order(name):
    members = [m for m in vars(getattr(q, name)) if m not in PYBIND11_ATTRIBUTES]
    if name == "UnitVector":
        assert members == ["__init__", "_from_storage", "active_index", "get", "__getitem__"]
    else:
        assert members == ["__init__", "_from_storage", "get", "set", "__getitem__", "__setitem__"]


def test_unit_vector_members():
    u = q.UnitVector(5, 2)
    assert u.active_index == u.seed == 2 and u.get(2) == u[2] == 1.0 and u[0] == 0.0
    with pytest.raises(AttributeError):
        u.active_index = 3
    with pytest.raises(TypeError):
        u[0] = 1.0
    assert not hasattr(u, "set")


F16 = float(np.float16(np.float32(0.1)))
# (class, value written, value read back or the exception of the refusal)
CONVERSIONS = [
    ("Int8Vector", 127, 127), ("Int8Vector", -5, -5), ("Int8Vector", 128, TypeError), ("Int8Vector", 1.5, TypeError),
    ("UInt8Vector", -1, TypeError), ("UInt8Vector", 255, 255),
    ("IntegerVector", 2.0, TypeError), ("IntegerVector", True, 1), ("IntegerVector", np.int64(-7), -7),
    ("Int16Vector", 2**15, TypeError), ("UInt16Vector", 65535, 65535), ("UInt32Vector", 2**32, TypeError),
    ("Int64Vector", 2**63, TypeError), ("Int64Vector", -2**63, -2**63), ("UInt64Vector", 2**64 - 1, 2**64 - 1),
    ("FloatVector", 1, 1.0), ("FloatVector", 1j, TypeError), ("FloatVector", "1", TypeError),
    ("Float32Vector", 0.1, float(np.float32(0.1))), ("Float32Vector", 1e39, math.inf),
    ("Float16Vector", 0.1, 0.0999755859375), ("Float16Vector", 1e6, math.inf), ("Float16Vector", -1e6, -math.inf),
    ("Float16Vector", 1j, TypeError),
    ("ComplexFloat16Vector", 1 + 2j, 1 + 2j), ("ComplexFloat16Vector", 3.0, 3 + 0j),
    ("ComplexFloat16Vector", complex(0.1, 1e6), complex(F16, math.inf)),
    ("ComplexFloat32Vector", 0.1 - 0.2j, complex(np.complex64(0.1 - 0.2j))), ("ComplexFloat32Vector", 2, 2 + 0j),
    ("ComplexFloat64Vector", 0.1 - 0.2j, 0.1 - 0.2j), ("ComplexFloat64Vector", "1", TypeError),
    ("BitVector", 5, True), ("BitVector", 0.0, False), ("BitVector", None, False), ("BitVector", np.True_, True),
    ("BitVector", "x", TypeError), ("BitVector", [1], TypeError),
]


@pytest.mark.parametrize("write", ["set", "__setitem__"])
@pytest.mark.parametrize("name, value, expected", CONVERSIONS)
def test_value_conversions(name, value, expected, write):
    v = make(name)
    before = v[1]
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            getattr(v, write)(1, value)
        assert v[1] == before  # a refused write stores nothing
        return
    getattr(v, write)(1, value)
    for got in (v[1], v.get(1)):
        assert type(got) is READ_TYPE[name] and got == expected
    assert v[0] == v[2] == before


@pytest.mark.parametrize("name", ALL)
def test_index_refusals(name):
    v = make(name)
    readers = [v.get, v.__getitem__, v.get_element_as_complex, q.VectorBase.__getitem__.__get__(v)]
    writers = [] if name == "UnitVector" else [lambda i: v.set(i, 1), lambda i: v.__setitem__(i, 1)]
    for access in readers + writers:
        for index in (3, 2**64 - 1):
            with pytest.raises(IndexError, match="^Index out of bounds$"):
                access(index)
        for index in (-1, 1.5, slice(0, 2), 2**64, "0"):
            with pytest.raises(TypeError):
                access(index)
    # Iteration stops at the IndexError past the end, with the raw values in order.
    expected = [0.0, 1.0, 0.0] if name == "UnitVector" else sample(name)
    assert list(filled(name) if name != "UnitVector" else v) == expected


@pytest.mark.parametrize("name", COMPLEX)
def test_complex_classes_refuse_double_reads_before_the_bounds_check(name):
    for index in (0, 5):
        with pytest.raises(RuntimeError, match="Complex vector does not support get_element_as_double"):
            make(name).get_element_as_double(index)


def test_complex_half_planes():
    cv = q.ComplexFloat16Vector(2)
    cv[0] = 3 - 4j
    cv[1] = 1 + 2j
    halves = q.Float16Vector._from_storage(4, cv.copy_storage(), 0, 0, 1, False)
    assert list(halves) == [3.0, 1.0, -4.0, 2.0]


# (scalar, conjugated) against Python's complex product of the raw value.
SCALINGS = [(2, False), (2j, False), (2j, True), (1, True), (2 - 1j, True), (complex(1, math.nan), False)]


@pytest.mark.parametrize("scalar, conjugated", SCALINGS)
@pytest.mark.parametrize("name", [n for n in STORED if n != "BitVector"])
def test_scaled_reads(name, scalar, conjugated):
    v = filled(name)
    v.scalar = scalar
    v.set_conjugated(conjugated)
    for i, raw in enumerate(sample(name)):
        assert v[i] == raw  # the class's own read stays raw
        product = complex(scalar) * complex(raw)
        expected = product.conjugate() if conjugated else product
        got = v.get_element_as_complex(i)
        np.testing.assert_equal(got, expected)
        assert math.copysign(1, got.imag) == math.copysign(1, expected.imag)  # conjugation gives -0.0
        if name in COMPLEX:
            assert type(q.VectorBase.__getitem__(v, i)) is complex
            np.testing.assert_equal(q.VectorBase.__getitem__(v, i), expected)
        else:
            np.testing.assert_equal(v.get_element_as_double(i), product.real)
            np.testing.assert_equal(q.VectorBase.__getitem__(v, i), product.real)


def test_nan_imaginary_scalar_spoils_real_reads():
    v = filled("FloatVector")
    v.scalar = complex(1, math.nan)
    assert math.isnan(v.get_element_as_double(0))
    v.scalar = 1
    v.set_conjugated(True)
    assert v.get_element_as_double(0) == 1.0 and str(v.get_element_as_complex(0)) == "(1-0j)"


def test_unit_vector_scaled_reads():
    u = q.UnitVector(4, 1)
    u.scalar = 3 + 4j
    for conjugated in (False, True):
        u.set_conjugated(conjugated)
        assert u.get_element_as_double(1) == u[1] == u.get(1) == 3.0 and u.get_element_as_double(0) == 0.0
        assert u.get_element_as_complex(1) == 3 + 0j and q.VectorBase.__getitem__(u, 1) == 3.0


def test_bit_vector_scaled_reads():
    b = filled("BitVector")
    b.scalar = 2
    assert [b.get_element_as_double(i) for i in range(3)] == [2.0, 0.0, 2.0]
    assert b[0] is True


def test_shared_members():
    # Scalar, seed and property flags: test_matrix_classes runs them on vectors as well.
    v = q.FloatVector(3)
    v.set_transposed(True)
    assert len(v) == v.size() == 3 and v.is_transposed()
    v.set_temporary(False)
    assert not v.is_temporary
    with pytest.raises(TypeError):
        v.set_temporary(flag=True)
    for name in ("backing_file", "is_temporary", "shape", "T", "H"):
        with pytest.raises(AttributeError):
            setattr(v, name, None)


def test_closed_vectors_refuse_element_access():
    for name in STORED:
        v = make(name)
        v.close()
        assert v.backing_file == ""
        for access in (lambda: v[0], lambda: v.get(0), lambda: v.__setitem__(0, 1), lambda: v.set(0, 1),
                       lambda: v.get_element_as_complex(0)):
            with pytest.raises(RuntimeError):
                access()


@pytest.mark.parametrize("make_vector, error", [
    (lambda: q.FloatVector(2**61), OverflowError),
    (lambda: q.UInt16Vector(2**63), OverflowError),
    (lambda: q.ComplexFloat16Vector(2**62), OverflowError),
    (lambda: q.FloatVector(2**57), RuntimeError),  # 1 EiB: more than any disk holds
])
def test_sizes_beyond_storage_are_refused(make_vector, error):
    with pytest.raises(error):
        make_vector()


def test_unit_vector_longer_than_an_index():
    u = q.UnitVector(2**64 - 1, 0)
    assert u.size() == 2**64 - 1 and u[2**64 - 2] == 0.0 and u.shape == (2**64 - 1,)
    with pytest.raises(OverflowError):
        len(u)


def test_vectors_reach_identity_norm_and_sum():
    v = q.FloatVector(3)
    for i, x in enumerate([3.0, -4.0, 12.0]):
        v[i] = x
    assert q.IdentityMatrix(v).shape == (3, 3) and q.IdentityMatrix(v.T).shape == (3, 3)
    assert q.norm(v) == np.linalg.norm([3.0, -4.0, 12.0]) == 13.0
    assert q.sum(v) == 11.0
