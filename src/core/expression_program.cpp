#include "quorvane/expression/program.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "quorvane/core/interruption.hpp"
#include "quorvane/expression/assign.hpp"
#include "quorvane/expression/nodes.hpp"

namespace quorvane {

namespace {
// The slot of a step whose value lies nowhere in the tiles: a scalar, a leaf read in place.
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
}  // namespace

// ---- writing ----------------------------------------------------------------------------------

size_t ExpressionProgram::Written::slot_of(const void* key) const noexcept {
    // Fibonacci hashing of the address, its top bits: the low bits of an address say little.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> shift_);
}

const ExpressionProgram::Value* ExpressionProgram::Written::find(const void* key) const noexcept {
    if (table_.empty()) {
        for (size_t k = 0; k < count_; ++k)
            if (row_[k].first == key) return &row_[k].second;
        return nullptr;
    }
    for (size_t slot = slot_of(key);; slot = (slot + 1) & (table_.size() - 1)) {
        if (table_[slot].first == key) return &table_[slot].second;
        if (table_[slot].first == nullptr) return nullptr;
    }
}

void ExpressionProgram::Written::grow() {
    std::vector<Entry> old = std::move(table_);
    table_.assign(old.empty() ? 4 * kRowLimit : 2 * old.size(), Entry{nullptr, 0});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(table_.size()));
    const auto place = [this](const Entry& entry) {
        size_t slot = slot_of(entry.first);
        while (table_[slot].first != nullptr) slot = (slot + 1) & (table_.size() - 1);
        table_[slot] = entry;
    };
    if (old.empty()) {
        for (const Entry& entry : row_) place(entry);
    } else {
        for (const Entry& entry : old)
            if (entry.first != nullptr) place(entry);
    }
}

void ExpressionProgram::Written::add(const void* key, Value step) {
    if (table_.empty() && count_ < kRowLimit) {
        row_[count_++] = {key, step};
        return;
    }
    if (2 * (count_ + 1) > table_.size()) grow();
    size_t slot = slot_of(key);
    while (table_[slot].first != nullptr) slot = (slot + 1) & (table_.size() - 1);
    table_[slot] = {key, step};
    ++count_;
}

// The vectors of a small expression (a node or two) without regrowing them.
ExpressionProgram::ExpressionProgram() { steps_.reserve(8); }

ExpressionProgram::Value ExpressionProgram::push(const Step& step) {
    if (steps_.size() >= std::numeric_limits<Value>::max())
        throw std::length_error("Lazy expression has too many nodes to evaluate");
    steps_.push_back(step);
    return static_cast<Value>(steps_.size() - 1);
}

ExpressionProgram::Value ExpressionProgram::matrix(const MatrixBase& m) {
    if (const Value* known = emitted_.find(&m)) return *known;
    const Value step = push({Kind::Matrix, static_cast<Value>(leaves_.size())});
    leaves_.push_back(&m);
    emitted_.add(&m, step);
    return step;
}

ExpressionProgram::Value ExpressionProgram::scalar(double value) {
    Step step{Kind::Scalar};
    step.rule.scalar = value;
    return push(step);
}

ExpressionProgram::Value ExpressionProgram::nested(const MatrixExpressionWrapper& expression) {
    // Each node written here finds its own nested expressions written: its emit calls this
    // again only to look them up.
    detail::visit_nested_first(
        expression, [this](const MatrixExpressionWrapper& e) { return emitted_.find(&e) == nullptr; },
        [this](const MatrixExpressionWrapper& e) {
            const Value root = e.emit(*this);
            emitted_.add(&e, root);
        });
    return *emitted_.find(&expression);
}

ExpressionProgram::Value ExpressionProgram::binary(const BinaryRule& rule, Value left, Value right) {
    Step step{Kind::Binary, left, right};
    step.rule.binary = &rule;
    return push(step);
}

ExpressionProgram::Value ExpressionProgram::unary(const UnaryRule& rule, Value operand) {
    Step step{Kind::Unary, operand};
    step.rule.unary = &rule;
    return push(step);
}

// ---- reading ----------------------------------------------------------------------------------

// One pass down the steps, each value from those before it: a leaf, a scalar, a unary and a
// binary rule give the element reads, the element type and the structure alike.
template <class V, class Leaf, class Scalar, class Unary, class Binary>
V ExpressionProgram::fold(Leaf&& leaf, Scalar&& scalar, Unary&& unary, Binary&& binary) const {
    std::vector<V> values(steps_.size());
    for (size_t k = 0; k < steps_.size(); ++k) {
        const Step& s = steps_[k];
        switch (s.kind) {
            case Kind::Matrix: values[k] = leaf(*leaves_[s.left]); break;
            case Kind::Scalar: values[k] = scalar(s.rule.scalar); break;
            case Kind::Unary: values[k] = unary(*s.rule.unary, values[s.left]); break;
            case Kind::Binary: values[k] = binary(*s.rule.binary, values[s.left], values[s.right]); break;
        }
    }
    return values[root_];
}

double ExpressionProgram::element(uint64_t i, uint64_t j) const {
    return fold<double>([&](const MatrixBase& m) { return m.get_element_as_double(i, j); },
                        [](double scalar) { return scalar; },
                        [](const UnaryRule& rule, double v) { return rule.apply(v); },
                        [](const BinaryRule& rule, double l, double r) { return rule.apply(l, r); });
}

DataType ExpressionProgram::dtype() const {
    return fold<DataType>([](const MatrixBase& m) { return m.get_data_type(); },
                          [](double) { return kScalarDtype; },
                          [](const UnaryRule&, DataType t) { return t; },
                          [](const BinaryRule& rule, DataType l, DataType r) { return binary_dtype(rule.code, l, r); });
}

MatrixType ExpressionProgram::structure() const {
    return fold<MatrixType>(
        [](const MatrixBase& m) { return m.get_matrix_type(); }, [](double) { return kScalarStructure; },
        [](const UnaryRule& rule, MatrixType t) { return rule.structure(t); },
        [](const BinaryRule& rule, MatrixType l, MatrixType r) { return structure::resolve_structure(rule.code, l, r); });
}

bool ExpressionProgram::aliases(const MatrixBase* m) const noexcept {
    return std::find(leaves_.begin(), leaves_.end(), m) != leaves_.end();
}

void ExpressionProgram::touch() const {
    for (const MatrixBase* leaf : leaves_) leaf->touch();
}

// ---- tiles ------------------------------------------------------------------------------------

ExpressionTiles::ExpressionTiles(const ExpressionProgram& program) : program_(program) {
    using Kind = ExpressionProgram::Kind;
    const std::vector<const MatrixBase*>& leaves = program.leaves_;
    readers_.reserve(leaves.size());
    stored_.reserve(leaves.size());
    stored_stride_.reserve(leaves.size());
    for (const MatrixBase* leaf : leaves) {
        readers_.emplace_back(*leaf);
        uint64_t stride = 0;
        stored_.push_back(readers_.back().stored_rows(stride));
        stored_stride_.push_back(stride);
        wide_ = wide_ && stored_.back() != nullptr;
    }

    // Slots by liveness: a value's slot is free again once the last step reading it has run,
    // and that step may take it for its own result (the loops run in place). The output tile
    // is taken first whenever it is free: a chain then runs in it, and the root, after which
    // nothing else is alive, always lands there.
    const std::vector<ExpressionProgram::Step>& steps = program.steps_;
    const size_t n = steps.size();
    std::vector<size_t> last_use(n);
    for (size_t k = 0; k < n; ++k) {
        last_use[k] = k;
        if (steps[k].kind == Kind::Unary || steps[k].kind == Kind::Binary) last_use[steps[k].left] = k;
        if (steps[k].kind == Kind::Binary) last_use[steps[k].right] = k;
    }
    last_use[program.root_] = n;  // the result stays where it is
    slot_.assign(n, kNoSlot);
    bool out_free = true;
    std::vector<uint32_t> free_scratch;
    uint32_t scratch_count = 0;
    const auto release = [&](size_t value) {
        const uint32_t slot = slot_[value];
        if (slot == kNoSlot) return;
        if (slot == 0) out_free = true;
        else free_scratch.push_back(slot);
    };
    for (size_t k = 0; k < n; ++k) {
        const ExpressionProgram::Step& s = steps[k];
        if (s.kind == Kind::Unary || s.kind == Kind::Binary) {
            if (last_use[s.left] == k) release(s.left);
            if (s.kind == Kind::Binary && s.right != s.left && last_use[s.right] == k) release(s.right);
        }
        const bool has_value = s.kind == Kind::Unary || s.kind == Kind::Binary ||
                               (s.kind == Kind::Matrix && stored_[s.left] == nullptr);
        if (!has_value) continue;
        if (out_free) {
            slot_[k] = 0;
            out_free = false;
        } else if (!free_scratch.empty()) {
            slot_[k] = free_scratch.back();
            free_scratch.pop_back();
        } else {
            slot_[k] = ++scratch_count;
        }
        if (last_use[k] == k) release(k);  // read by nothing
    }
    if (scratch_count > 0) scratch_ = std::make_unique<double[]>(scratch_count * kExpressionTileValues);
}

ExpressionTiles::~ExpressionTiles() = default;

ExpressionTiles::Tile ExpressionTiles::slot_tile(uint32_t slot, double* out, uint64_t ld, uint64_t nc) const noexcept {
    if (slot == 0) return {out, ld};
    return {scratch_.get() + (slot - 1) * kExpressionTileValues, nc};  // scratch rows are packed
}

ExpressionTiles::Operand ExpressionTiles::operand(ExpressionProgram::Value v, double* out, uint64_t ld, uint64_t i0,
                                                  uint64_t j0, uint64_t nc) const {
    const ExpressionProgram::Step& s = program_.steps_[v];
    if (s.kind == ExpressionProgram::Kind::Scalar) return {nullptr, 0, s.rule.scalar};
    if (s.kind == ExpressionProgram::Kind::Matrix && stored_[s.left] != nullptr) {
        const uint64_t stride = stored_stride_[s.left];
        return {stored_[s.left] + i0 * stride + j0, stride, 0.0};
    }
    const Tile tile = slot_tile(slot_[v], out, ld, nc);
    return {tile.values, tile.ld, 0.0};
}

void ExpressionTiles::fill(double* out, uint64_t ld, uint64_t i0, uint64_t j0, uint64_t nr, uint64_t nc) {
    using Kind = ExpressionProgram::Kind;
    const std::vector<ExpressionProgram::Step>& steps = program_.steps_;
    for (size_t k = 0; k < steps.size(); ++k) {
        const ExpressionProgram::Step& s = steps[k];
        if (s.kind == Kind::Scalar) continue;
        if (s.kind == Kind::Matrix) {
            const core::elementwise::DoubleTileReader& reader = readers_[s.left];
            if (i0 + nr > reader.rows() || j0 + nc > reader.cols()) throw std::out_of_range("Index out of bounds");
            if (stored_[s.left] != nullptr) continue;
            const Tile into = slot_tile(slot_[k], out, ld, nc);
            reader.load(i0, j0, nr, nc, into.values, into.ld);
            continue;
        }
        const Tile into = slot_tile(slot_[k], out, ld, nc);
        const Operand x = operand(s.left, out, ld, i0, j0, nc);
        if (s.kind == Kind::Binary) {
            const Operand y = operand(s.right, out, ld, i0, j0, nc);
            s.rule.binary->loops[x.values == nullptr][y.values == nullptr](into.values, into.ld, x.values, x.ld, y.values,
                                                                           y.ld, x.scalar, y.scalar, nr, nc);
        } else if (x.values != nullptr) {
            s.rule.unary->loop(into.values, into.ld, x.values, x.ld, nr, nc);
        } else {  // of a scalar: its value over the tile, then in place
            for (uint64_t r = 0; r < nr; ++r) std::fill_n(into.values + r * into.ld, nc, x.scalar);
            s.rule.unary->loop(into.values, into.ld, into.values, into.ld, nr, nc);
        }
    }
    // The root lies in the output tile unless it computed nothing (a leaf read in place, a scalar).
    const Operand root = operand(program_.root_, out, ld, i0, j0, nc);
    if (root.values == out) return;
    for (uint64_t r = 0; r < nr; ++r) {
        if (root.values == nullptr) std::fill_n(out + r * ld, nc, root.scalar);
        else std::copy_n(root.values + r * root.ld, nc, out + r * ld);
    }
}

// ---- assignment --------------------------------------------------------------------------------

void assign_program(MatrixBase& destination, const ExpressionProgram& program, ExpressionShape shape) {
    // The destination is one of the operands: evaluate into a copy, then copy that back, so
    // no element is read after it was overwritten.
    if (program.aliases(&destination)) {
        std::unique_ptr<PersistentObject> copy = destination.clone();
        auto* target = dynamic_cast<MatrixBase*>(copy.get());
        if (!target) throw std::runtime_error("Internal Error: Clone returned non-MatrixBase");
        assign_program(*target, program, shape);
        destination = static_cast<const MatrixBase&>(*target);
        return;
    }
    const uint64_t total_rows = destination.rows(), total_cols = destination.cols();
    if (shape.rows != total_rows || shape.cols != total_cols)
        throw std::runtime_error("Dimension mismatch in assignment");
    program.touch();
    if (total_rows == 0 || total_cols == 0) return;
    // Copy-on-write before any reader is made: the readers keep the addresses they are made
    // with, and on a file the user named the destination keeps the file while the operands
    // sharing it move onto a copy, which is where they must read. The writer claims the
    // destination then, before the first reader.
    destination.ensure_unique();
    const core::elementwise::DoubleTileWriter writer(destination);
    // A float64 destination stored in rows is computed in place, tile by tile, with no tile
    // copied out; when every leaf is read in place too, a tile is a run of one row, which the
    // hardware prefetchers follow as they do a flat loop. Any other destination gets its values
    // through one tile, reused for every tile.
    uint64_t out_stride = 0;
    double* const out_rows = writer.stored_rows(out_stride);
    ExpressionTiles evaluator(program);
    std::unique_ptr<double[]> tile;
    if (!out_rows) tile = std::make_unique<double[]>(kExpressionTileValues);
    const uint64_t bands_per_poll = std::max<uint64_t>(1, kAssignValuesPerPoll / kAssignBandRows / total_cols);
    for (uint64_t r0 = 0, band = 0; r0 < total_rows; r0 += kAssignBandRows, ++band) {
        if (band % bands_per_poll == 0) core::interruption_point();
        const uint64_t nr = std::min(kAssignBandRows, total_rows - r0);
        if (out_rows && evaluator.wide()) {
            for (uint64_t i = r0; i < r0 + nr; ++i) {
                double* row = out_rows + i * out_stride;
                for (uint64_t c0 = 0; c0 < total_cols; c0 += kAssignRunValues) {
                    const uint64_t nc = std::min(kAssignRunValues, total_cols - c0);
                    evaluator.fill(row + c0, nc, i, c0, 1, nc);
                }
            }
            continue;
        }
        for (uint64_t c0 = 0; c0 < total_cols; c0 += kExpressionTileEdge) {
            const uint64_t nc = std::min(kExpressionTileEdge, total_cols - c0);
            if (out_rows) {
                evaluator.fill(out_rows + r0 * out_stride + c0, out_stride, r0, c0, nr, nc);
            } else {
                evaluator.fill(tile.get(), kExpressionTileEdge, r0, c0, nr, nc);
                writer.store(r0, c0, nr, nc, tile.get(), kExpressionTileEdge);
            }
        }
    }
}

}  // namespace quorvane
