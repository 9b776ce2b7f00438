#pragma once
// One-dimensional NumPy arrays into new vectors and one-row matrices, and the half-precision
// and bool copies that every rank shares. Every import copies into new temporary storage on
// the calling thread, holding the interpreter lock; nothing is cast, so callers pick the
// element type from the array's dtype first.
//
// Header-only on purpose: the conversions are small, and test extensions reach the vector
// paths through it before the vector classes exist in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/matrix/numpy/numpy_copy_kernels.hpp"
#include "bindings/matrix/numpy/numpy_import.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/float16.hpp"

namespace quorvane::bindings::matrix {

// Native half precision only: a byte-swapped half dtype prints as its type code, not so.
inline bool is_float16_array(const py::array& array) {
    return py::cast<std::string>(py::str(array.dtype())) == "float16";
}

// The array's buffer (strides and format, read-only), addressable in whole elements. A field
// of a packed record has strides that are no whole number of elements; NumPy then makes a
// contiguous copy, held in `normalised` for as long as the returned buffer is used.
inline py::buffer_info request_whole_elements(const py::array& array, py::array& normalised) {
    py::buffer_info source = array.request();
    for (const auto stride : source.strides) {
        if (stride % source.itemsize == 0) continue;
        normalised = py::array::ensure(array, py::array::c_style);
        if (!normalised) throw py::error_already_set();
        return normalised.request();
    }
    return source;
}

// `n` elements of `Size` bytes from `src`, `step` elements apart (negative when reversed, zero
// when broadcast), into the packed run at `dst`: one block copy when the step is one.
template <size_t Size>
void copy_strided_run(const void* src, int64_t step, void* dst, uint64_t n) {
    using Element = numpy_copy::ElementBytes<Size>;
    numpy_copy::copy_strided_to_packed(
        numpy_copy::StridedLayout<Size>{static_cast<const Element*>(src), static_cast<int64_t>(n), step,
                                        static_cast<Element*>(dst), 1, n},
        false);
}

// A rank-1 source in whole elements of `Size` bytes, or the refusal of any other rank.
struct Run1d {
    py::array normalised;
    py::buffer_info source;
    uint64_t n = 0;
    int64_t step = 0;

    Run1d(const py::array& array, size_t size) : source(request_whole_elements(array, normalised)) {
        if (source.ndim != 1) throw py::value_error("Expected a 1D array");
        n = static_cast<uint64_t>(source.shape[0]);
        step = source.strides[0] / static_cast<int64_t>(size);
    }
};

// The raw 16-bit patterns of a float16 array (NaN payloads and signed zeros survive) into a
// new container whose element buffer is packed halves.
template <class Container>
std::shared_ptr<Container> float16_container_from_run(const Run1d& run, std::shared_ptr<Container> target) {
    copy_strided_run<sizeof(float16_t)>(run.source.ptr, run.step, target->data(), run.n);
    return target;
}

// Trusts that the array's dtype is T's; refuses any rank but 1.
template <NumpyTypedElement T>
std::shared_ptr<DenseMatrix<T>> dense_row_matrix_from_numpy_1d(const py::array_t<T, py::array::forcecast>& array) {
    const Run1d run(array, sizeof(T));
    auto matrix = std::make_shared<DenseMatrix<T>>(1, run.n, std::string());
    copy_strided_run<sizeof(T)>(run.source.ptr, run.step, matrix->data(), run.n);
    return matrix;
}

template <NumpyTypedElement T>
std::shared_ptr<DenseVector<T>> dense_vector_from_numpy_1d(const py::array_t<T, py::array::forcecast>& array) {
    const Run1d run(array, sizeof(T));
    auto vector = std::make_shared<DenseVector<T>>(run.n, std::string());
    copy_strided_run<sizeof(T)>(run.source.ptr, run.step, vector->data(), run.n);
    return vector;
}

// float32 widened exactly into a float64 vector; a contiguous run in one pass the compiler
// vectorises.
inline std::shared_ptr<DenseVector<double>> dense_vector_from_float32_numpy(
    const py::array_t<float, py::array::forcecast>& array) {
    const Run1d run(array, sizeof(float));
    auto vector = std::make_shared<DenseVector<double>>(run.n, std::string());
    double* to = vector->data();
    const auto* from = static_cast<const std::byte*>(run.source.ptr);
    if (run.step == 1 && reinterpret_cast<uintptr_t>(from) % alignof(float) == 0) {
        const auto* values = reinterpret_cast<const float*>(from);
        for (uint64_t i = 0; i < run.n; ++i) to[i] = static_cast<double>(values[i]);
    } else {
        const int64_t step_bytes = run.step * static_cast<int64_t>(sizeof(float));
        for (uint64_t i = 0; i < run.n; ++i) {
            float value;
            std::memcpy(&value, from + static_cast<int64_t>(i) * step_bytes, sizeof value);
            to[i] = static_cast<double>(value);
        }
    }
    return vector;
}

// Truth values of a rank-1 bool array, any non-zero byte counting as true.
template <class BitContainer, class SetBit>
std::shared_ptr<BitContainer> bits_from_run(const Run1d& run, std::shared_ptr<BitContainer> target, SetBit set_bit) {
    const auto* from = static_cast<const std::byte*>(run.source.ptr);
    for (uint64_t i = 0; i < run.n; ++i)
        set_bit(*target, i, from[static_cast<int64_t>(i) * run.source.strides[0]] != std::byte{0});
    return target;
}

inline std::shared_ptr<DenseVector<bool>> bit_vector_from_numpy_1d(const py::array& array) {
    const Run1d run(array, 1);
    return bits_from_run(run, std::make_shared<DenseVector<bool>>(run.n, std::string()),
                         [](DenseVector<bool>& v, uint64_t i, bool value) { v.set(i, value); });
}

inline std::shared_ptr<DenseVector<float16_t>> float16_vector_from_numpy_1d(const py::array& array) {
    const Run1d run(array, sizeof(float16_t));
    return float16_container_from_run(run, std::make_shared<DenseVector<float16_t>>(run.n, std::string()));
}

// Calls f with a typed array of the first element type whose dtype the array has exactly
// (NumPy's equivalence test, native byte order only); false when none matches.
template <NumpyTypedElement... Ts, class F>
bool dispatch_exact_dtype(const py::array& array, F&& f) {
    return ((py::isinstance<py::array_t<Ts>>(array) &&
             (f(py::reinterpret_borrow<py::array_t<Ts, py::array::forcecast>>(array)), true)) ||
            ...);
}

// The vector a rank-1 NumPy operand of a matrix product becomes.
inline std::shared_ptr<VectorBase> vector_from_numpy(const py::array& array) {
    std::shared_ptr<VectorBase> result;
    const auto import = [&](const auto& typed) { result = dense_vector_from_numpy_1d(typed); };
    if (dispatch_exact_dtype<double, int32_t, int64_t, int8_t, int16_t, uint8_t, uint16_t, uint32_t, uint64_t>(
            array, import))
        return result;
    if (py::isinstance<py::array_t<bool>>(array)) return bit_vector_from_numpy_1d(array);
    if (py::isinstance<py::array_t<float>>(array))
        return dense_vector_from_float32_numpy(py::reinterpret_borrow<py::array_t<float, py::array::forcecast>>(array));
    throw py::type_error("Unsupported NumPy dtype for vector conversion");
}

// asarray of a rank-1 array: float32 widens to float64; complex has no vector here.
inline std::shared_ptr<VectorBase> vector_for_asarray(const py::array& array) {
    if (is_float16_array(array)) return float16_vector_from_numpy_1d(array);
    std::shared_ptr<VectorBase> result;
    const auto import = [&](const auto& typed) { result = dense_vector_from_numpy_1d(typed); };
    if (dispatch_exact_dtype<double>(array, import)) return result;
    if (py::isinstance<py::array_t<float>>(array))
        return dense_vector_from_float32_numpy(py::reinterpret_borrow<py::array_t<float, py::array::forcecast>>(array));
    if (dispatch_exact_dtype<int32_t, int64_t, int8_t, int16_t, uint8_t, uint16_t, uint32_t, uint64_t>(array, import))
        return result;
    if (py::isinstance<py::array_t<bool>>(array)) return bit_vector_from_numpy_1d(array);
    throw py::type_error("Unsupported dtype for 1D asarray");
}

// A rank-1 operand of an element-wise operator as a 1 x n matrix of its own element type.
inline std::shared_ptr<MatrixBase> row_matrix_from_numpy_1d(const py::array& array) {
    if (is_float16_array(array)) {
        const Run1d run(array, sizeof(float16_t));
        return float16_container_from_run(run, std::make_shared<DenseMatrix<float16_t>>(1, run.n, std::string()));
    }
    std::shared_ptr<MatrixBase> result;
    const auto import = [&](const auto& typed) { result = dense_row_matrix_from_numpy_1d(typed); };
    if (dispatch_exact_dtype<double, float, int32_t, int64_t, int8_t, int16_t, uint8_t, uint16_t, uint32_t, uint64_t>(
            array, import))
        return result;
    if (py::isinstance<py::array_t<bool>>(array)) {
        const Run1d run(array, 1);
        return bits_from_run(run, std::make_shared<DenseMatrix<bool>>(1, run.n, std::string()),
                             [](DenseMatrix<bool>& m, uint64_t i, bool value) { m.set(0, i, value); });
    }
    if (dispatch_exact_dtype<std::complex<float>, std::complex<double>>(array, import)) return result;
    throw py::type_error("Unsupported NumPy dtype for matrix conversion");
}

}  // namespace quorvane::bindings::matrix
