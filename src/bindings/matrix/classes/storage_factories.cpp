// The bodies of `random` and `from_triangular`; `_from_storage` is a template in the header.
#include "bindings/matrix/classes/storage_factories.hpp"

#include <pybind11/stl.h>

#include <optional>

namespace quorvane::bindings::matrix {

namespace {

// None passes an empty optional: the core then draws a seed of its own and records it.
template <class BitMatrix>
std::shared_ptr<BitMatrix> random_bit_matrix(uint64_t n, double p, std::optional<uint64_t> seed) {
    // Each random form here passes p and seed through unchanged, with an empty result-file hint,
    // and shares the core's result.
    return share(BitMatrix::random(n, p, std::string(), seed));
}

// A plain overload, not a template: `&random_bit_matrix<T>` in def_random_square names template
// specializations only, so this rectangular form never competes there.
std::shared_ptr<DenseMatrix<bool>> random_bit_matrix(uint64_t rows, uint64_t cols, double p,
                                                     std::optional<uint64_t> seed) {
    return share(DenseMatrix<bool>::random(rows, cols, p, std::string(), seed));
}

template <class Symmetric>
std::shared_ptr<Symmetric> symmetric_from_triangular(const TriangularMatrix<double>& source) {
    // For AntiSymmetricMatrix, Symmetric is that class itself, so its own from_triangular is
    // called and the result keeps the antisymmetric class.
    return share(Symmetric::from_triangular(source, std::string()));
}

template <class Class>
void def_random_square(Class& cls) {
    cls.def_static("random", &random_bit_matrix<typename Class::type>, py::arg("n"), py::arg("p"),
                   py::arg("seed") = py::none());
}

template <class Class>
void def_symmetric_from_triangular(Class& cls) {
    cls.def_static("from_triangular", &symmetric_from_triangular<typename Class::type>, py::arg("source"));
}

}  // namespace

void def_random(MatrixClass<DenseMatrix<bool>>& cls) {
    def_random_square(cls);
    cls.def_static(
        "random",
        [](uint64_t rows, uint64_t cols, double p, std::optional<uint64_t> seed) {
            return random_bit_matrix(rows, cols, p, seed);
        },
        py::arg("rows"), py::arg("cols"), py::arg("p"), py::arg("seed") = py::none());
}

// Only the square (n, p, seed) form is bound, so a rows-and-cols call finds no overload on this
// class.
void def_random(MatrixClass<TriangularMatrix<bool>>& cls) { def_random_square(cls); }

void def_from_triangular(MatrixClass<SymmetricMatrix<double>>& cls) { def_symmetric_from_triangular(cls); }

void def_from_triangular(MatrixClass<AntiSymmetricMatrix<double>, SymmetricMatrix<double>>& cls) {
    def_symmetric_from_triangular(cls);
}

}  // namespace quorvane::bindings::matrix
