#pragma once
// One-dimensional NumPy arrays into new vectors and one-row matrices, and the half-precision
// and bool copies that every rank shares. Every import copies into new temporary storage on
// the calling thread, holding the interpreter lock; nothing is cast, so callers pick the
// element type from the array's dtype first.
//
// Header-only on purpose: the conversions are small, and a test extension reaches the
// conversions that run inside operators, whose converted vector no public call returns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/matrix/numpy/numpy_import.hpp"
#include "quorvane/complex_half_vector.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"
#include "quorvane/float16.hpp"
#include "quorvane/kernels/bit_rows.hpp"
#include "quorvane/kernels/convert.hpp"
#include "quorvane/views.hpp"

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

// A rank-1 source in whole elements of `Size` bytes, or the refusal of any other rank.
struct Run1d {
    py::array normalised;
    py::buffer_info source;
    uint64_t n = 0;
    int64_t step = 0;

    Run1d(const py::array& array, size_t size) : source(request_whole_elements(array, normalised)) {
        if (source.ndim != 1) throw py::value_error("Expected a 1D NumPy array for vector conversion");
        n = static_cast<uint64_t>(source.shape[0]);
        step = source.strides[0] / static_cast<int64_t>(size);
    }
};

// The run's elements into the packed elements of a new container, as they are stored (raw
// 16-bit patterns for float16: NaN payloads and signed zeros survive).
template <class Container>
std::shared_ptr<Container> container_from_run(const Run1d& run, std::shared_ptr<Container> target) {
    const DataType type = target->get_data_type();
    copy_elements(outside_view(run.source.ptr, type, 1, run.n, 0, run.step), outside_view(target->data(), type, 1, run.n, 0, 1),
                  false);
    return target;
}

// Trusts that the array's dtype is T's; refuses any rank but 1.
template <DenseElement T>
std::shared_ptr<DenseMatrix<T>> dense_row_matrix_from_numpy_1d(const py::array& array) {
    const Run1d run(array, sizeof(T));
    return container_from_run(run, std::make_shared<DenseMatrix<T>>(1, run.n, std::string()));
}

template <DenseElement T>
std::shared_ptr<DenseVector<T>> dense_vector_from_numpy_1d(const py::array& array) {
    const Run1d run(array, sizeof(T));
    return container_from_run(run, std::make_shared<DenseVector<T>>(run.n, std::string()));
}

// float32 widened exactly into a float64 vector.
inline std::shared_ptr<DenseVector<double>> dense_vector_from_float32_numpy(const py::array& array) {
    const Run1d run(array, sizeof(float));
    auto vector = std::make_shared<DenseVector<double>>(run.n, std::string());
    kernels::convert_run<float>(run.source.ptr, run.step, vector->data(), run.n);
    return vector;
}

// A grid of truth values (bytes, any non-zero one true) packed into the words of a new bit
// container, rows `row_words` apart: on the calling thread with the interpreter lock held, as
// every bool and one-dimensional import runs.
template <class BitContainer>
void pack_truth_values(const std::byte* src, int64_t row_stride_bytes, int64_t col_stride_bytes, uint64_t rows,
                       uint64_t cols, BitContainer& target, uint64_t row_words) {
    kernels::pack_bit_rows(src, row_stride_bytes, col_stride_bytes, rows, cols, target.data(), row_words);
}

// Truth values of a rank-1 bool array packed into the words of a new bit container.
template <class BitContainer>
std::shared_ptr<BitContainer> bits_from_run(const Run1d& run, std::shared_ptr<BitContainer> target) {
    pack_truth_values(static_cast<const std::byte*>(run.source.ptr), 0, run.source.strides[0], 1, run.n, *target, 0);
    return target;
}

inline std::shared_ptr<DenseVector<bool>> bit_vector_from_numpy_1d(const py::array& array) {
    const Run1d run(array, 1);
    return bits_from_run(run, std::make_shared<DenseVector<bool>>(run.n, std::string()));
}

inline std::shared_ptr<DenseVector<float16_t>> float16_vector_from_numpy_1d(const py::array& array) {
    const Run1d run(array, sizeof(float16_t));
    return container_from_run(run, std::make_shared<DenseVector<float16_t>>(run.n, std::string()));
}

// Calls f(std::type_identity<T>{}) for the typed NumPy element type (float16 aside) whose dtype
// the array has exactly (NumPy's equivalence test, native byte order only). False when none
// matches or f declines the type by returning false.
template <class F>
bool visit_numpy_dtype(const py::array& array, F&& f) {
    const auto try_type = [&]<class T>(std::type_identity<T> type) {
        if constexpr (NumpyTypedElement<T>) {
            return py::isinstance<py::array_t<T>>(array) && f(type);
        } else {
            return false;
        }
    };
    return [&]<class... Ts>(TypeList<Ts...>) { return (try_type(std::type_identity<Ts>{}) || ...); }(DenseElementTypes{});
}

// Vectors of complex elements and float32 arrays (which widen) are no dense-vector import.
template <class T>
inline constexpr bool imports_as_vector = !ComplexElement<T> && !std::is_same_v<T, float>;

// The vector a rank-1 NumPy operand of a matrix product becomes.
inline std::shared_ptr<VectorBase> vector_from_numpy(const py::array& array) {
    std::shared_ptr<VectorBase> result;
    const auto import = [&]<class T>(std::type_identity<T>) {
        if constexpr (imports_as_vector<T>) result = dense_vector_from_numpy_1d<T>(array);
        return imports_as_vector<T>;
    };
    if (visit_numpy_dtype(array, import)) return result;
    if (py::isinstance<py::array_t<bool>>(array)) return bit_vector_from_numpy_1d(array);
    if (py::isinstance<py::array_t<float>>(array)) return dense_vector_from_float32_numpy(array);
    throw py::type_error("Unsupported NumPy dtype for vector conversion");
}

// The NumPy operand of vector addition: the element type follows the dtype, float32 widening
// to float64 and bool becoming bits; nothing else is cast.
inline std::shared_ptr<VectorBase> vector_operand_from_numpy(const py::array& array) {
    if (is_float16_array(array)) return float16_vector_from_numpy_1d(array);
    if (py::isinstance<py::array_t<double>>(array)) return dense_vector_from_numpy_1d<double>(array);
    if (py::isinstance<py::array_t<float>>(array)) return dense_vector_from_float32_numpy(array);
    std::shared_ptr<VectorBase> result;
    const auto import = [&]<class T>(std::type_identity<T>) {
        result = dense_vector_from_numpy_1d<T>(array);
        return true;
    };
    if (visit_numpy_dtype(array, import)) return result;
    if (py::isinstance<py::array_t<bool>>(array)) return bit_vector_from_numpy_1d(array);
    throw py::type_error("Unsupported NumPy dtype for vector conversion");
}

// The complex source of a complex half-precision import: true for complex64, false for
// complex128, else the class's `refusal`.
inline bool complex_half_source_is_single(const py::array& array, const char* refusal) {
    if (py::isinstance<py::array_t<std::complex<float>>>(array)) return true;
    if (py::isinstance<py::array_t<std::complex<double>>>(array)) return false;
    throw py::type_error(refusal);
}

// Complex elements (strides in elements of the source's type) into the two binary16 planes.
inline void narrow_to_half_planes(bool single, const void* src, int64_t row_stride, int64_t col_stride, uint64_t rows,
                                  uint64_t cols, float16_t* real, float16_t* imag) {
    const auto narrow = single ? &kernels::split_to_half_planes<std::complex<float>>
                               : &kernels::split_to_half_planes<std::complex<double>>;
    narrow(src, row_stride, col_stride, rows, cols, real, imag);
}

// ComplexFloat16Vector(array): the rank is judged before the dtype, which decides the element
// size; each part is rounded to float32 first, then to binary16.
inline std::shared_ptr<ComplexFloat16Vector> complex_half_vector_from_numpy(const py::array& array) {
    if (array.ndim() != 1) throw py::value_error("Expected a 1D NumPy array for vector conversion");
    const bool single = complex_half_source_is_single(
        array, "ComplexFloat16Vector(np_array): expected dtype complex64 or complex128 and rank-1");
    const Run1d run(array, single ? sizeof(std::complex<float>) : sizeof(std::complex<double>));
    auto vector = std::make_shared<ComplexFloat16Vector>(run.n, std::string());
    narrow_to_half_planes(single, run.source.ptr, 0, run.step, 1, run.n, vector->real_data(), vector->imag_data());
    return vector;
}

// asarray of a rank-1 array: float32 widens to float64; complex has no vector here.
inline std::shared_ptr<VectorBase> vector_for_asarray(const py::array& array) {
    if (is_float16_array(array)) return float16_vector_from_numpy_1d(array);
    std::shared_ptr<VectorBase> result;
    const auto import = [&]<class T>(std::type_identity<T>) {
        if constexpr (imports_as_vector<T>) result = dense_vector_from_numpy_1d<T>(array);
        return imports_as_vector<T>;
    };
    if (visit_numpy_dtype(array, import)) return result;
    if (py::isinstance<py::array_t<float>>(array)) return dense_vector_from_float32_numpy(array);
    if (py::isinstance<py::array_t<bool>>(array)) return bit_vector_from_numpy_1d(array);
    throw py::type_error("Unsupported dtype for 1D asarray");
}

// A rank-1 operand of an element-wise operator as a 1 x n matrix of its own element type.
inline std::shared_ptr<MatrixBase> row_matrix_from_numpy_1d(const py::array& array) {
    if (is_float16_array(array)) return dense_row_matrix_from_numpy_1d<float16_t>(array);
    std::shared_ptr<MatrixBase> result;
    const auto import = [&]<class T>(std::type_identity<T>) {
        result = dense_row_matrix_from_numpy_1d<T>(array);
        return true;
    };
    if (visit_numpy_dtype(array, import)) return result;
    if (py::isinstance<py::array_t<bool>>(array)) {
        const Run1d run(array, 1);
        return bits_from_run(run, std::make_shared<DenseMatrix<bool>>(1, run.n, std::string()));
    }
    throw py::type_error("Unsupported NumPy dtype for matrix conversion");
}

}  // namespace quorvane::bindings::matrix
