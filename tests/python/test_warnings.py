import itertools
import sys
import warnings

import pytest

import _quorvane_warnprobe as probe
from quorvane._internal.warnings import QuorvaneDTypeWarning, QuorvaneOverflowRiskWarning, QuorvaneWarning

# The once-registry lives for the whole process, so every test draws keys of its own.
_fresh = (f"test.key.{n}" for n in itertools.count())


def caught(call, *args):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        call(*args)
    return [(w.category, str(w.message)) for w in record]


def test_once_per_key_across_both_forms():
    key = next(_fresh)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        probe.warn_once_with_category(key, "first", "QuorvaneDTypeWarning", 1)
        probe.warn_once_with_category(key, "second", "QuorvaneOverflowRiskWarning", 1)
        probe.warn_once(key, "third", 1)
        other = next(_fresh)
        probe.warn_once(other, "first", 1)
        probe.warn_once_with_category(other, "again", "QuorvaneDTypeWarning", 1)
    assert [(w.category, str(w.message)) for w in record] == [(QuorvaneDTypeWarning, "first"), (QuorvaneWarning, "first")]


@pytest.mark.parametrize(
    "category, expected",
    [
        ("QuorvaneDTypeWarning", QuorvaneDTypeWarning),
        ("QuorvaneOverflowRiskWarning", QuorvaneOverflowRiskWarning),
        ("NoSuchCategory", QuorvaneWarning),
        ("", QuorvaneWarning),
        (None, QuorvaneWarning),
    ],
)
def test_category_by_name(category, expected):
    assert caught(probe.warn_with_category, "m", category, 1) == [(expected, "m")]
    assert caught(probe.warn_once_with_category, next(_fresh), "m", category, 1) == [(expected, "m")]


def test_plain_warn_uses_default_category():
    assert caught(probe.warn, "plain \u00e9", 1) == [(QuorvaneWarning, "plain \u00e9")]


def test_missing_package_falls_back_to_user_warning(monkeypatch):
    monkeypatch.setitem(sys.modules, "quorvane._internal.warnings", None)
    assert caught(probe.warn_with_category, "m", "QuorvaneDTypeWarning", 1) == [(UserWarning, "m")]


def test_error_filter_raises_once_then_silent():
    key = next(_fresh)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(QuorvaneDTypeWarning, match="^boom$"):
            probe.warn_once_with_category(key, "boom", "QuorvaneDTypeWarning", 3)
        probe.warn_once_with_category(key, "boom", "QuorvaneDTypeWarning", 3)
        probe.warn_once(key, "boom", 3)


def test_invalid_utf8_message_raises_decode_error():
    with pytest.raises(UnicodeDecodeError):
        probe.warn_bytes(b"bad \xff", 1)


def _lineno_of(marker):
    with open(__file__) as f:
        return next(i for i, line in enumerate(f, 1) if line.rstrip().endswith(marker))


def _inner(stack_level):
    probe.warn_with_category("where", "QuorvaneWarning", stack_level)  # level-1


def _outer(stack_level):
    _inner(stack_level)  # level-2


@pytest.mark.parametrize("stack_level, marker", [(1, "# level-1"), (2, "# level-2"), (3, "# level-3")])
def test_stack_level_passed_through(stack_level, marker):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _outer(stack_level)  # level-3
    assert len(record) == 1
    assert record[0].filename == __file__
    assert record[0].lineno == _lineno_of(marker)
