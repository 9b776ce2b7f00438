import importlib

import numpy as np
import pytest

import _quorvane as q
from conftest import MATRIX_CLASS_NAMES


def enable_trace_fields():
    line = q._debug_last_kernel_trace()
    assert line.startswith("enable_gpu ")
    fields = dict(item.split("=") for item in line.split()[1:])
    return (int(fields["device_id"]), int(fields["memory_limit"]), int(fields["stream_buffer_size"]),
            fields["enable_async"] == "true")


class Index:
    def __index__(self):
        return 12345


def test_cuda_submodule_is_importable_by_its_dotted_name():
    assert importlib.import_module("_quorvane.cuda") is q.cuda
    assert q.cuda.__doc__ == "CUDA acceleration controls"
    assert q.cuda.is_available() == q.is_gpu_available() is False


@pytest.mark.parametrize(
    "kwargs, recorded",
    [
        ({}, (0, 0, 67108864, True)),
        ({"memory_limit": 1 << 40, "enable_async": False, "device_id": 1, "stream_buffer_size": 0},
         (1, 1 << 40, 0, False)),
        ({"memory_limit": np.uint32(77)}, (0, 77, 67108864, True)),
        ({"memory_limit": Index()}, (0, 12345, 67108864, True)),
        ({"enable_async": None}, (0, 0, 67108864, False)),
    ],
)
def test_enable_records_its_configuration(kwargs, recorded):
    q.cuda.enable(**kwargs)
    assert enable_trace_fields() == recorded
    assert q.cuda.is_available() is False


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"memory_limit": 2.5}, RuntimeError),
        ({"memory_limit": -1}, RuntimeError),
        ({"memory_limit": "1"}, RuntimeError),
        ({"stream_buffer_size": -1}, TypeError),
        ({"device_id": 2**31}, TypeError),
        ({"device_id": 1.0}, TypeError),
    ],
)
def test_enable_refusals_change_nothing(kwargs, error):
    q._debug_clear_kernel_trace()
    with pytest.raises(error):
        q.cuda.enable(**kwargs)
    assert q._debug_last_kernel_trace() == ""


def test_backend_benchmark_device_and_pinning():
    for name in ["GPU", "cpu", "Auto", b"gpu"]:
        q.cuda.force_backend(name)
    with pytest.raises(ValueError, match="^Unknown backend preference: cuda$"):
        q.cuda.force_backend("cuda")
    assert q.cuda.benchmark() is None
    assert q.cuda.benchmark(force=True) is None
    assert q.cuda.current_device().startswith("CPU")
    q.cuda.disable()
    q.cuda.set_pinning_budget(4096)
    assert q._debug_last_kernel_trace() == "set_pinning_budget_override bytes=4096"
    with pytest.raises(TypeError):
        q.cuda.set_pinning_budget(-1)


def test_memory_hint_defaults_and_factories():
    hint = q.MemoryHint()
    fields = lambda h: (h.pattern, h.start_offset, h.length, h.stride_bytes, h.block_bytes)
    assert fields(hint) == (q.AccessPattern.Sequential, 0, 0, 0, 0)
    assert fields(q.MemoryHint.sequential(10, 20)) == (q.AccessPattern.Sequential, 10, 20, 0, 0)
    assert fields(q.MemoryHint.strided(start=0, len=100, stride=16, block=4)) == (q.AccessPattern.Strided, 0, 100, 16, 4)
    hint.pattern = q.AccessPattern.Random
    assert hint.pattern == q.AccessPattern.Random
    for field, value in [("pattern", 3), ("length", -1), ("block_bytes", 2**64)]:
        with pytest.raises(TypeError):
            setattr(hint, field, value)


def test_access_pattern_is_a_closed_enum():
    names = ["Sequential", "Reverse", "Strided", "Random", "Once"]
    assert [int(getattr(q.AccessPattern, n)) for n in names] == list(range(5))
    assert q.AccessPattern.Strided != 2
    assert q.AccessPattern.Strided.name == "Strided"
    assert not hasattr(q, "Strided")


def test_io_accelerator_has_no_constructor():
    with pytest.raises(TypeError):
        q.IOAccelerator()


def test_traces_clear():
    q.cuda.disable()
    assert q._debug_last_kernel_trace() == "disable_gpu backend=cpu"
    q._debug_clear_kernel_trace()
    assert q._debug_last_kernel_trace() == ""
    q._debug_clear_io_trace()
    assert q._debug_last_io_trace() == ""


def test_op_contract_and_registry():
    contract = q.OpContract()
    assert (contract.name, contract.supports_streaming, contract.supports_block_matrix, contract.requires_square) == (
        "", False, False, False)
    assert repr(contract) == "<OpContract name=''>"
    contract.name = "it's"
    assert repr(contract) == "<OpContract name='it's'>"

    registry = q.OpRegistry.instance()
    assert q.OpRegistry.instance() is registry
    with pytest.raises(TypeError):
        q.OpRegistry()
    assert registry.get_contract("no_such_op") is None
    assert registry.get_contract("MATMUL") is None
    with pytest.raises(TypeError):
        registry.get_contract(None)

    matmul = registry.get_contract("matmul")
    assert repr(matmul) == "<OpContract name='matmul'>"
    assert matmul.requires_square is False
    matmul.requires_square = True
    try:
        assert registry.get_contract("matmul").requires_square is True
    finally:
        matmul.requires_square = False


@pytest.mark.parametrize("function", [q.norm, q.sum])
@pytest.mark.parametrize("argument", [None, 1.5, "matrix"])
def test_norm_and_sum_refuse_other_objects(function, argument):
    with pytest.raises(TypeError):
        function(argument)


@pytest.mark.parametrize("name", [name for name in MATRIX_CLASS_NAMES if name != "IdentityMatrix"])
def test_new_matrices_reduce_to_zero(name):
    m = getattr(q, name)(4)
    total, length = q.sum(m), q.norm(m)
    assert type(total) is complex and total == 0
    assert type(length) is float and length == 0.0


def test_identity_reduces_in_closed_form_for_any_shape():
    m = q.IdentityMatrix(2**40, 2**41)
    m.set_scalar(2.0)
    assert q.sum(m) == complex(2.0**41, 0.0)
    assert q.norm(m) == 2.0**21


def test_matrix_accelerator_clamps_and_discard_keeps_ram_storage():
    m = q.FloatMatrix(8, 8)
    accelerator = m.get_accelerator()
    accelerator.prefetch(16, 2**64 - 1)
    assert q._debug_last_io_trace() == f"prefetch offset=16 size={2**64 - 1} clamped=496 storage=memory"
    accelerator.discard(0, 512)
    assert q._debug_last_io_trace().endswith("storage=memory released=0")
    accelerator.process_hint(q.MemoryHint.strided(0, 512, 64, 8))
    assert q._debug_last_io_trace().startswith("process_hint pattern=strided start=0 length=512 stride=64 block=8")
    m.hint(q.MemoryHint())
    assert q._debug_last_io_trace().startswith("process_hint pattern=sequential")
    with pytest.raises(TypeError):
        accelerator.process_hint(None)
    with pytest.raises(TypeError):
        accelerator.prefetch(-1, 1)
