import os
import pathlib

import numpy as np
import pytest

import _quorvane as q


@pytest.fixture
def restore_storage_settings():
    threshold = q.get_memory_threshold()
    root = q.get_storage_root()
    yield
    q.set_memory_threshold(threshold)
    q.set_storage_root(root)


@pytest.mark.parametrize("value", [0, 1, 4096, 2**64 - 1])
def test_memory_threshold_round_trip(restore_storage_settings, value):
    q.set_memory_threshold(value)
    assert q.get_memory_threshold() == value
    q.set_memory_threshold(bytes=value)
    assert q.get_memory_threshold() == value


@pytest.mark.parametrize("bad", [2**64, -1, 1.5, "10", None])
def test_memory_threshold_refuses_out_of_range_values(restore_storage_settings, bad):
    q.set_memory_threshold(123)
    with pytest.raises(TypeError):
        q.set_memory_threshold(bad)
    assert q.get_memory_threshold() == 123


def test_default_threshold_keeps_ordinary_objects_in_ram():
    assert q.get_memory_threshold() >= 64 * 2**20


@pytest.mark.parametrize(
    "given, expected",
    [("", ""), ("/tmp/qv-root", "/tmp/qv-root"), ("relative/dir", os.path.abspath("relative/dir")),
     (b"/tmp/qv-bytes", "/tmp/qv-bytes"), (bytearray(b"/tmp/qv-ba"), "/tmp/qv-ba"),
     ("/tmp/qv-\u00e9t\u00e9", "/tmp/qv-\u00e9t\u00e9")],
)
def test_storage_root_round_trip(restore_storage_settings, given, expected):
    q.set_storage_root(given)
    assert q.get_storage_root() == expected
    q.set_storage_root(path=given)
    assert q.get_storage_root() == expected


@pytest.mark.parametrize("bad", [pathlib.Path("/tmp/x"), 5, None, "/tmp/\udcff"])
def test_storage_root_refuses_other_objects(restore_storage_settings, bad):
    q.set_storage_root("/tmp/kept")
    with pytest.raises(TypeError):
        q.set_storage_root(bad)
    assert q.get_storage_root() == "/tmp/kept"


def test_non_utf8_root_set_as_bytes_fails_to_decode(restore_storage_settings):
    q.set_storage_root(b"/tmp/qv-\xff")
    with pytest.raises(UnicodeDecodeError):
        q.get_storage_root()


def written_view(a):
    view = a[:, :]
    view[0, 0] = 1.0  # the view takes a copy of the storage to write to
    return view


# Freed RAM storage is handed to the next object of its length: a new object must still read
# zeros, whatever the freed one held and whichever way it was made.
@pytest.mark.parametrize("make", [
    lambda a: q._elementwise_add(a, a),
    lambda a: (a + a).eval(),
    lambda a: written_view(a),
])
def test_new_objects_read_zeros_after_freed_results_of_their_size(make):
    a = q.FloatMatrix(300, 300)
    a.fill(-2.5)
    for _ in range(3):
        dirty = make(a)
        del dirty
    assert not np.asarray(q.FloatMatrix(300, 300)).any()
    assert not np.asarray(q.IntegerMatrix(600, 300)).any()
    assert not np.asarray(q.FloatVector(90000)).any()
