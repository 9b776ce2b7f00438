"""The once-only dtype warnings of matrix arithmetic, each case in a new interpreter whose
warning keys are all unused."""
import pytest

from fresh_process import run_fresh

PRELUDE = (
    "import json, warnings, numpy as np, _quorvane as q\n"
    "def record(call):\n"
    "    with warnings.catch_warnings(record=True) as seen:\n"
    "        warnings.simplefilter('always')\n"
    "        result = call()\n"
    "    return [[w.category.__name__, str(w.message)] for w in seen] + [type(result).__name__]\n"
    "f32 = q.Float32Matrix(np.ones((2, 2), np.float32)); f64 = q.FloatMatrix(np.ones((2, 2)))\n"
    "f16 = q.Float16Matrix(np.ones((2, 2), np.float16))\n"
    "bits = q.asarray(np.ones((2, 2), bool)); more_bits = q.asarray(np.eye(2, dtype=bool))\n"
)


def under(op):
    return ["QuorvaneDTypeWarning", f"quorvane {op}: mixed float32/float64 underpromotes to float32 (compute and "
            "storage in float32). Cast inputs to float64 or use quorvane.precision_mode('highest') to promote."]


def bit(op):
    return ["QuorvaneDTypeWarning", f"quorvane {op}: bit operands promote to int32 because the result can exceed "
            "{0,1} (mathematically unavoidable). Even though int16 exists, bit-bit reductions commonly exceed int16; "
            "result is int32."]


CASES = [
    # One key per operation name, shared by both orders, the module function and arrays.
    ("[record(lambda: f32 + f64), record(lambda: f64 + f32), record(lambda: q._elementwise_add(f32, f64)),"
     " record(lambda: np.ones((2, 2), np.float32) + f64)]",
     [[under("add"), "LazyMatrix"], ["LazyMatrix"], ["Float32Matrix"], ["Float32Matrix"]]),
    ("[record(lambda: f64 - np.ones((2, 2), np.float32)), record(lambda: f32 - f64)]",
     [[under("subtract"), "Float32Matrix"], ["LazyMatrix"]]),
    ("[record(lambda: np.ones((2, 2), np.float32) * f64), record(lambda: f64 * f32),"
     " record(lambda: q._elementwise_multiply(f32, f64))]",
     [[under("elementwise_multiply"), "Float32Matrix"], ["Float32Matrix"], ["Float32Matrix"]]),
    ("[record(lambda: q._elementwise_divide(f64, f32)), record(lambda: f32 / f64)]",
     [[under("elementwise_divide"), "Float32Matrix"], ["LazyMatrix"]]),
    # The core computes in float64 when asked to: nothing to warn of.
    ("q.set_precision_mode('highest')\n"
     "out = [record(lambda: f32 + f64), record(lambda: q._elementwise_add(f64, f32))]",
     [["LazyMatrix"], ["FloatMatrix"]]),
    ("[record(lambda: f16 + f32), record(lambda: f64 + f16), record(lambda: q._elementwise_multiply(f16, f64)),"
     " record(lambda: f32 + 1.0), record(lambda: f32 * np.float64(2))]",
     [["LazyMatrix"], ["LazyMatrix"], ["FloatMatrix"], ["LazyMatrix"], ["Float32Matrix"]]),
    # Bits: sums and differences count past one, products and quotients do not warn.
    ("[record(lambda: bits * more_bits), record(lambda: bits / more_bits), record(lambda: bits + more_bits),"
     " record(lambda: q._elementwise_add(bits, bits)), record(lambda: bits - more_bits)]",
     [["DenseBitMatrix"], ["FloatMatrix"], [bit("add"), "IntegerMatrix"], ["IntegerMatrix"],
      [bit("subtract"), "IntegerMatrix"]]),
    ("[record(lambda: bits + np.ones((2, 2), bool)), record(lambda: bits + q.IntegerMatrix(2, 2))]",
     [[bit("add"), "IntegerMatrix"], ["IntegerMatrix"]]),
    # In place: the bit check only.
    ("def iadd(a, b):\n"
     "    a += b\n"
     "    return a\n"
     "out = [record(lambda: iadd(f32, f64)), record(lambda: iadd(bits, more_bits)), record(lambda: f32 + f64)]",
     [["Float32Matrix"], [bit("add"), "IntegerMatrix"], [under("add"), "LazyMatrix"]]),
]


@pytest.mark.parametrize("body, expected", CASES)
def test_warnings_once_per_operation(body, expected):
    if not body.startswith("["):
        script = PRELUDE + body + "\nprint(json.dumps(out))"
    else:
        script = PRELUDE + "print(json.dumps(" + body + "))"
    assert run_fresh(script) == expected


def test_error_filter_raises_once_then_the_sum_is_made():
    script = PRELUDE + (
        "warnings.simplefilter('error')\n"
        "out = []\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        out.append(type(f32 + f64).__name__)\n"
        "    except Exception as e:\n"
        "        out.append(type(e).__name__)\n"
        "print(json.dumps(out))\n"
    )
    assert run_fresh(script) == ["QuorvaneDTypeWarning", "LazyMatrix"]
