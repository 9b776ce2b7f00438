"""The same bits at every CPU level: one piece of work per kernel with builds for several
instruction sets (the pair loops of a sprinkle, the bit count, the K matrix, the float64 dot, the
sum and norm lanes, the flat element-wise kernel, the integer products, the bool packing), run in fresh processes with
QUORVANE_CPU_LEVEL capping the level and without a cap, compared byte for byte."""
import pytest

from fresh_process import run_fresh

SCRIPT = """
import hashlib, json, warnings
import numpy as np
import _quorvane as q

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
}))
"""


@pytest.fixture(scope="module")
def uncapped():
    return run_fresh(SCRIPT, {"QUORVANE_CPU_LEVEL": ""})


@pytest.mark.parametrize("level", ["portable", "sse2", "popcnt", "avx2", "avx512"])
def test_a_capped_level_gives_the_same_bits(level, uncapped):
    assert run_fresh(SCRIPT, {"QUORVANE_CPU_LEVEL": level}) == uncapped
