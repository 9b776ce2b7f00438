"""The same bits at every CPU level: one piece of work per kernel with builds for several
instruction sets (the pair loops of a sprinkle, the bit count, the K matrix, the float64 dot, the
sum and norm lanes, the flat element-wise kernel, the integer products, the bool packing), run in fresh processes
capped at each level by the test-only extension and without a cap, compared byte for byte. The
cap is a call, the one way to set it: the module reads no environment variable for it."""
import json
import os
import subprocess
import sys

import pytest

import _quorvane_cpulevel
from fresh_process import run_fresh

TOP = _quorvane_cpulevel.LEVELS[-1]

SCRIPT = """
import hashlib, json, warnings
import numpy as np
import _quorvane as q
import _quorvane_cpulevel

# The level this run asks for; the top one lifts any cap the test run carries over.
_quorvane_cpulevel.cap(LEVEL)

warnings.simplefilter("ignore")

def digest(a):
    return hashlib.sha256(np.ascontiguousarray(np.asarray(a)).tobytes()).hexdigest()

rng = np.random.default_rng(3)
c = q.sprinkle(q.MinkowskiDiamond(2), 1500, 7)
# Magnitudes over forty binary orders: another order of additions shows in the low bits.
x, y = (rng.standard_normal(100003) * 2.0 ** rng.integers(-20, 20, 100003) for _ in range(2))
f, g = (rng.standard_normal((300, 301)).astype(np.float32) for _ in range(2))
i, j = (rng.integers(-1000, 1000, (70, 70), dtype=np.int32) for _ in range(2))
w, v = (rng.integers(-2**28, 2**28, (40, 40), dtype=np.int64) for _ in range(2))
print(json.dumps({
    "causal matrix": digest(c), "relations": str(q.sum(c)), "K matrix": digest(q.compute_k_matrix(c, 0.5)),
    "dot": float.hex(q.FloatVector(x).dot(q.FloatVector(y))),
    "sum and norm": [float.hex(q.sum(q.FloatMatrix(x[:100000].reshape(250, 400))).real),
                     float.hex(q.norm(q.ComplexFloat64Matrix((x + 1j * y).reshape(1, -1)))),
                     float.hex(q.sum(q.Float32Matrix(f)).real), float.hex(q.norm(q.Float32Matrix(f))),
                     float.hex(q.sum(q.Float16Matrix(f.astype(np.float16))).real),
                     float.hex(q.norm(q.Float16Matrix(f.astype(np.float16)))),
                     # squares past double's range both ways, and zeros, among ordinary ones
                     float.hex(q.norm(q.FloatMatrix((x * 2.0 ** (np.arange(100003) % 1300 - 650)
                                                     * (np.arange(100003) % 7 != 0)).reshape(1, -1)))),
                     float.hex(q.norm(q.IntegerMatrix(i))), str(q.sum(q.Int64Matrix(w)))],
    "float32 sum": digest(q.Float32Matrix(f) + q.Float32Matrix(g)),
    "int32 product": digest(q.IntegerMatrix(i) @ q.IntegerMatrix(j)),
    "int64 product": digest(q.Int64Matrix(w) @ q.Int64Matrix(v)),
    "packed bools": digest(q.asarray(rng.random((100, 1000)) < 0.3)),
    "level": _quorvane_cpulevel.level(),
}))
"""


def run_at(level):
    """SCRIPT's digests in a new interpreter capped at `level`, and the level its kernels ran at."""
    result = run_fresh(f"LEVEL = {level!r}\n" + SCRIPT)
    return result, result.pop("level")


@pytest.fixture(scope="module")
def uncapped():
    return run_at(TOP)


@pytest.mark.parametrize("level", _quorvane_cpulevel.LEVELS[:-1])
def test_a_capped_level_gives_the_same_bits(level, uncapped):
    digests, ran_at = run_at(level)
    detected = uncapped[1]
    assert ran_at == min(level, detected, key=_quorvane_cpulevel.LEVELS.index)
    assert digests == uncapped[0]


LOWER_AND_LIFT = """
import json
import _quorvane_cpulevel as levels
seen = []
for name in ("PORTABLE", "avx2", levels.LEVELS[-1], "sse2"):
    levels.cap(name)
    seen.append(levels.level())
try:
    levels.cap("avx")
except ValueError as e:
    seen.append(str(e))
print(json.dumps(seen))
"""


def test_the_cap_lowers_and_lifts_the_level_at_any_time(uncapped):
    detected = uncapped[1]
    at_most = lambda level: min(level, detected, key=_quorvane_cpulevel.LEVELS.index)
    assert run_fresh(LOWER_AND_LIFT) == ["portable", at_most("avx2"), detected, at_most("sse2"), "not a CPU level: avx"]


@pytest.mark.parametrize("value", ["portable", "sse2", "no-such-level", ""])
def test_the_module_reads_no_environment_variable_for_the_level(value, uncapped):
    # A kernel first (a dot product asks for the level), then the level it ran at.
    script = ("import numpy as np, _quorvane as q\n"
              "q.FloatVector(np.ones(5)).dot(q.FloatVector(np.ones(5)))\n"
              "import _quorvane_cpulevel\n"
              "print(_quorvane_cpulevel.level())")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), QUORVANE_CPU_LEVEL=value)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert (out.stderr, out.stdout.strip()) == ("", uncapped[1])
