#include "quorvane/core/op_registry.hpp"

namespace quorvane {

namespace {

// Streaming: the operation walks storage in blocks or tiles and never needs an operand whole
// in memory (element-wise work and reductions). Products and factorisations hand whole
// operands to BLAS/LAPACK. No operation takes block matrices: the library has none.
constexpr struct {
    const char* name;
    bool streaming;
    bool square;
} kContracts[] = {
    {"add", true, false},
    {"subtract", true, false},
    {"elementwise_multiply", true, false},
    {"elementwise_divide", true, false},
    {"norm", true, false},
    {"sum", true, false},
    {"matmul", false, false},
    {"inverse", false, true},
    {"solve", false, true},
    {"determinant", false, true},
    {"cholesky", false, true},
    {"qr", false, false},
    {"lu", false, false},
    {"svd", false, false},
    {"eig", false, true},
    {"eigvals", false, true},
    {"eigh", false, true},
    {"eigvalsh", false, true},
};

}  // namespace

OpRegistry::OpRegistry() {
    for (const auto& entry : kContracts)
        contracts_.emplace(entry.name, OpContract{entry.name, entry.streaming, false, entry.square});
}

OpRegistry& OpRegistry::instance() {
    static OpRegistry registry;
    return registry;
}

const OpContract* OpRegistry::get_contract(const std::string& name) const {
    const auto it = contracts_.find(name);
    return it == contracts_.end() ? nullptr : &it->second;
}

OpContract* OpRegistry::get_contract(const std::string& name) {
    const auto it = contracts_.find(name);
    return it == contracts_.end() ? nullptr : &it->second;
}

}  // namespace quorvane
