#pragma once
// What each operation of the library can do, by operation name: whether it can work through
// storage in pieces without holding whole operands at once (streaming), whether it accepts
// block matrices, and whether it needs a square operand. Callers may adjust a contract in
// place; the registry keeps no other state.
#include <string>
#include <unordered_map>

namespace quorvane {

struct OpContract {
    std::string name;
    bool supports_streaming = false;
    bool supports_block_matrix = false;
    bool requires_square = false;
};

class OpRegistry {
public:
    // The process-wide registry, filled on first use.
    static OpRegistry& instance();

    // The contract registered under exactly `name` (no case folding), or null. The pointer
    // stays valid for the registry's life.
    const OpContract* get_contract(const std::string& name) const;
    OpContract* get_contract(const std::string& name);

    OpRegistry(const OpRegistry&) = default;
    OpRegistry(OpRegistry&&) = default;
    OpRegistry& operator=(const OpRegistry&) = default;
    OpRegistry& operator=(OpRegistry&&) = default;

private:
    OpRegistry();
    std::unordered_map<std::string, OpContract> contracts_;
};

}  // namespace quorvane
