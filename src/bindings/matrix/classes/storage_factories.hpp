#pragma once
// The static factories of the matrix classes (the one-length `_from_storage` serves the
// vector classes too): `_from_storage` reopens storage that already
// exists in a file, `random` draws a bit matrix in the core, `from_triangular` builds a
// symmetric or antisymmetric matrix from a float triangle. They convert, call one library
// function and hand the result on; the checks on a file, an offset and a shape (refusals as
// ValueError, overflow as OverflowError, never a read past the file) are the storage layer's.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "bindings/matrix/classes/matrix_constructors.hpp"
#include "bindings/matrix/classes/matrix_registration.hpp"

namespace quorvane::bindings::matrix {

// The attach forms that end in a structure flag the file cannot record: such storage reopens
// strictly triangular, or plainly symmetric (AntiSymmetricMatrix has its own attach form).
template <class Matrix>
inline constexpr bool attach_ends_in_structure_flag = false;
template <>
inline constexpr bool attach_ends_in_structure_flag<TriangularMatrix<double>> = true;
template <>
inline constexpr bool attach_ends_in_structure_flag<TriangularMatrix<int32_t>> = true;
template <>
inline constexpr bool attach_ends_in_structure_flag<SymmetricMatrix<double>> = true;

template <class Matrix>
std::shared_ptr<Matrix> attach_to_storage(uint64_t rows, uint64_t cols, const std::string& backing_file,
                                            uint64_t offset, uint64_t seed, std::complex<double> scalar,
                                            bool is_transposed) {
    return std::make_shared<Matrix>(rows, cols, backing_file, offset, seed, scalar, is_transposed);
}

// The one-length attach form. Vectors take it as it is: their attach constructors have
// exactly these arguments.
template <class Object>
std::shared_ptr<Object> attach_to_storage(uint64_t n, const std::string& backing_file, uint64_t offset,
                                          uint64_t seed, std::complex<double> scalar, bool is_transposed) {
    if constexpr (square_from_shape<Object>) {
        return attach_to_storage<Object>(n, n, backing_file, offset, seed, scalar, is_transposed);
    } else if constexpr (attach_ends_in_structure_flag<Object>) {
        return std::make_shared<Object>(n, backing_file, offset, seed, scalar, is_transposed, false);
    } else {
        return std::make_shared<Object>(n, backing_file, offset, seed, scalar, is_transposed);
    }
}

// `_from_storage` by one length alone: the vectors, and the matrices whose storage is square
// by structure.
template <class Class>
void def_from_storage_by_length(Class& cls) {
    using Object = typename Class::type;
    cls.def_static(
        "_from_storage",
        [](uint64_t n, const std::string& backing_file, uint64_t offset, uint64_t seed, std::complex<double> scalar,
           bool is_transposed) {
            return attach_to_storage<Object>(n, backing_file, offset, seed, scalar, is_transposed);
        },
        py::arg("n"), py::arg("backing_file"), py::arg("offset"), py::arg("seed"), py::arg("scalar"),
        py::arg("is_transposed"));
}

// The one-size form, then the rows-and-cols form: the argument count tells them apart.
template <class Class>
void def_from_storage(Class& cls) {
    using Matrix = typename Class::type;
    def_from_storage_by_length(cls);
    cls.def_static(
        "_from_storage",
        [](uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset, uint64_t seed,
           std::complex<double> scalar, bool is_transposed) {
            return attach_to_storage<Matrix>(rows, cols, backing_file, offset, seed, scalar, is_transposed);
        },
        py::arg("rows"), py::arg("cols"), py::arg("backing_file"), py::arg("offset"), py::arg("seed"),
        py::arg("scalar"), py::arg("is_transposed"));
}

// `random`: DenseBitMatrix's square form first, so (n, p[, seed]) with a float p reaches it and
// (rows, cols, p[, seed]) falls to the second; TriangularBitMatrix has the square form only.
void def_random(MatrixClass<DenseMatrix<bool>>& cls);
void def_random(MatrixClass<TriangularMatrix<bool>>& cls);

// `from_triangular` (source: TriangularFloatMatrix); None as the source matches no overload.
void def_from_triangular(MatrixClass<SymmetricMatrix<double>>& cls);
void def_from_triangular(MatrixClass<AntiSymmetricMatrix<double>, SymmetricMatrix<double>>& cls);

}  // namespace quorvane::bindings::matrix
