import itertools
from pathlib import Path

import pytest

import _quorvane as q
from conftest import DENSE_CLASSES

DTYPES = list(DENSE_CLASSES)
OPS = ["add", "subtract", "elementwise_multiply", "divide", "matmul", "matvec", "vecmat", "outer"]


@pytest.fixture(autouse=True)
def restore_mode():
    before = q.get_precision_mode()
    yield
    q.set_precision_mode(before)


def test_default_mode_is_lowest():
    assert q.get_precision_mode() == "lowest"


@pytest.mark.parametrize(
    "name, expected",
    [("HIGH", "highest"), ("Max", "highest"), ("highest", "highest"), ("LOW", "lowest"), ("min", "lowest"), (b"high", "highest")],
)
def test_set_precision_mode_names(name, expected):
    q.set_precision_mode("lowest" if expected == "highest" else "highest")
    q.set_precision_mode(name)
    assert q.get_precision_mode() == expected


@pytest.mark.parametrize("bad, message", [("medium", "Unknown precision mode: medium"), (" high", "Unknown precision mode:  high"), ("", "Unknown precision mode: ")])
def test_unknown_precision_mode_changes_nothing(bad, message):
    q.set_precision_mode("highest")
    with pytest.raises(ValueError) as err:
        q.set_precision_mode(bad)
    assert str(err.value) == message
    assert q.get_precision_mode() == "highest"
    with pytest.raises(TypeError):
        q.set_precision_mode(1)


def test_probe_returns_ordered_decision():
    got = q._debug_resolve_promotion("add", "float32", "float64")
    assert list(got) == ["result_dtype", "float_underpromotion", "chosen_float_dtype"]
    assert got == {"result_dtype": "float32", "float_underpromotion": True, "chosen_float_dtype": "float32"}
    assert q._debug_resolve_promotion(op="ADD", a_dtype="F64", b_dtype="f32", precision_mode="highest") == {
        "result_dtype": "float64", "float_underpromotion": False, "chosen_float_dtype": "float64"}
    assert q._debug_resolve_promotion("MatMul", "bool", "BIT") == {
        "result_dtype": "int32", "float_underpromotion": False, "chosen_float_dtype": "unknown"}
    assert q._debug_resolve_promotion("mul", "bit", "bit")["result_dtype"] == "bit"
    assert q._debug_resolve_promotion("div", "bit", "bit")["result_dtype"] == "float64"
    assert q._debug_resolve_promotion("add", "complex16", "f16")["result_dtype"] == "complex_float16"


def test_probe_follows_process_mode_and_leaves_it_alone():
    q.set_precision_mode("highest")
    assert q._debug_resolve_promotion("add", "f32", "f64")["result_dtype"] == "float64"
    assert q._debug_resolve_promotion("add", "f32", "f64", "lowest")["result_dtype"] == "float32"
    assert q.get_precision_mode() == "highest"


def test_dtype_names_round_trip():
    for name in DTYPES:
        assert q._debug_resolve_promotion("mul", name, name)["result_dtype"] == name


def test_total_and_symmetric():
    for mode, op, a, b in itertools.product(["lowest", "highest"], OPS, DTYPES, DTYPES):
        ab = q._debug_resolve_promotion(op, a, b, mode)
        assert ab["result_dtype"] in DTYPES
        assert ab == q._debug_resolve_promotion(op, b, a, mode)


@pytest.mark.parametrize(
    "args, message",
    [
        (("add", "f32", "f64", "medium"), "Unknown precision mode: medium"),
        (("nop", "Bad A", "Bad B", "medium"), "Unknown precision mode: medium"),
        (("nop", "Bad A", "Bad B", None), "Unknown dtype: Bad B"),
        (("nop", "Bad A", "f64", None), "Unknown dtype: Bad A"),
        (("nop", "f32", "f64", "highest"), "Unknown op: nop"),
        (("add", "", "f64", None), "Unknown dtype: "),
        (("add", "unknown", "f64", None), "Unknown dtype: unknown"),
        (("add", "complex32", "f64", None), "Unknown dtype: complex32"),
    ],
)
def test_probe_error_precedence_restores_mode(args, message):
    for mode in ("lowest", "highest"):
        q.set_precision_mode(mode)
        with pytest.raises(ValueError) as err:
            q._debug_resolve_promotion(*args)
        assert str(err.value) == message
        assert q.get_precision_mode() == mode


def test_probe_rejects_non_text_mode():
    with pytest.raises(RuntimeError):
        q._debug_resolve_promotion("add", "f32", "f64", 1)
    assert q.get_precision_mode() == "lowest"


SHORT = {"bit": "bit", "i8": "int8", "i16": "int16", "i32": "int32", "i64": "int64", "u8": "uint8", "u16": "uint16",
         "u32": "uint32", "u64": "uint64", "f16": "float16", "f32": "float32", "f64": "float64",
         "cf16": "complex_float16", "cf32": "complex_float32", "cf64": "complex_float64"}
INTEGERS = {"bit", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"}


def documented_add_tables():
    doc = Path(__file__).resolve().parents[2] / "docs" / "promotion.md"
    tables, mode, columns = {}, None, []
    for line in doc.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("### "):
            mode = line.split('"')[1]
            tables[mode] = {}
        elif mode and line.startswith("| |"):
            columns = [SHORT[c] for c in cells[1:]]
        elif mode and line.startswith("| **"):
            row = SHORT[cells[0].strip("*")]
            for col, cell in zip(columns, cells[1:], strict=True):
                tables[mode][row, col] = (SHORT[cell.rstrip("*")], cell.endswith("*"))
    return tables


def test_documented_tables_match_every_operation():
    tables = documented_add_tables()
    assert sorted(tables) == ["highest", "lowest"]
    for mode, table in tables.items():
        assert len(table) == 15 * 15
        for (a, b), (add_result, flag) in table.items():
            expected = {op: add_result for op in OPS}
            if a == b == "bit":
                expected.update(elementwise_multiply="bit", outer="bit")
            if a in INTEGERS and b in INTEGERS:
                expected["divide"] = "float64"
                if add_result in {"int8", "int16", "uint8", "uint16"}:
                    expected.update(matmul="int32", matvec="int32", vecmat="int32")
            for op in OPS:
                got = q._debug_resolve_promotion(op, a, b, mode)
                assert (got["result_dtype"], got["float_underpromotion"]) == (expected[op], flag), (mode, op, a, b)
