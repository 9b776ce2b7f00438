#pragma once
// The base of every stored object: shared storage, shape and type codes, and the metadata
// (seed, lazy scalar, flags) that element reads interpret.
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/types.hpp"

class PersistentObject;

namespace quorvane::core {

// Counts changes of logical shape of objects that a lazy expression refers to: expressions keep
// the shape they last counted only while this is unchanged. Objects are made in their shape
// (set_view and initialize_storage run while an object is being made, before anything can
// refer to it), so only a transposed flag changed on an object an expression has referred to
// counts; a result flagged while it is made, or a matrix no expression reads, costs nothing.
// Starts at 1.
uint64_t shape_generation() noexcept;
void note_shape_change() noexcept;

// Checked byte arithmetic: every size that reaches an allocation goes through these.
inline uint64_t checked_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error("Storage size does not fit in 64 bits");
    return r;
}
inline uint64_t checked_add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("Storage size does not fit in 64 bits");
    return r;
}

// The smallest byte count that storage of this structure, element type and stored shape
// needs; std::overflow_error when it does not fit in 64 bits. `element_bytes` is used only
// for element types whose width the type code does not give.
uint64_t required_storage_bytes(MatrixType type, DataType dtype, uint64_t rows, uint64_t cols,
                                uint64_t element_bytes);

class IOAccelerator;
struct MemoryHint;

// Holds an object's accelerator, made on first request and deleted with the object. A copy
// (a view, a clone) is a different object and starts without one.
class AcceleratorSlot {
public:
    AcceleratorSlot() = default;
    AcceleratorSlot(const AcceleratorSlot&) noexcept {}
    AcceleratorSlot& operator=(const AcceleratorSlot&) = delete;
    ~AcceleratorSlot();
    IOAccelerator& get(const PersistentObject& owner);

private:
    std::atomic<IOAccelerator*> accelerator_{nullptr};
};

// Set once a lazy expression refers to the object that holds it, never cleared. A copy (a
// view, a clone) is a different object and starts unset.
class ExpressionMark {
public:
    ExpressionMark() = default;
    ExpressionMark(const ExpressionMark&) noexcept {}
    ExpressionMark& operator=(const ExpressionMark&) = delete;
    void set() const noexcept { on_.store(true, std::memory_order_relaxed); }
    bool is_set() const noexcept { return on_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<bool> on_{false};
};

}  // namespace quorvane::core

class PersistentObject {
public:
    virtual ~PersistentObject();

    // Maps storage for this object. create true: new storage reading as zeros (an empty
    // backing file makes a temporary). create false: attaches to the existing file at `offset`.
    void initialize_storage(uint64_t bytes, const std::string& backing_file, const std::string& name_hint,
                            uint64_t element_bytes, quorvane::MatrixType matrix_type, quorvane::DataType data_type,
                            uint64_t rows, uint64_t cols, uint64_t offset, bool create);

    // Never null; throws std::runtime_error when the storage was closed or never made.
    MemoryMapper& require_mapper() {
        if (!mapper_) [[unlikely]] throw_no_storage();
        return *mapper_;
    }
    const MemoryMapper& require_mapper() const {
        if (!mapper_) [[unlikely]] throw_no_storage();
        return *mapper_;
    }
    bool has_mapper() const noexcept { return static_cast<bool>(mapper_); }
    std::shared_ptr<MemoryMapper> shared_mapper() const noexcept { return mapper_; }
    // Keeps the current bytes mapped for as long as it is held (not a copy-on-write sharer).
    quorvane::core::RegionPin storage_pin() const { return require_mapper().pin(); }

    // Copy-on-write: runs before every element write. Costs one reference-count test unless
    // another object shares the mapper. Then this object gets a copy of its own, except when it
    // is the object that attached or created the file the user named: it keeps that file for
    // its whole life (its writes must reach it), and the other sharers move onto the copy,
    // keeping the values they had.
    void ensure_unique() {
        if (mapper_ && mapper_.use_count() > 1) [[unlikely]] separate_for_write();
    }

    // A new copy of the whole storage. With an empty hint the result is a path that
    // MemoryMapper(path, 0, 0, false) opens (once); otherwise the file `hint`, which must not exist.
    std::string copy_storage(const std::string& hint) const;
    // ":memory:" for storage in RAM, "" once closed.
    std::string get_backing_file() const;
    // Flushes file-backed storage and releases this object's mapping.
    void close();

    // This object's I/O accelerator: the same one for the object's whole life, acting on
    // whatever storage the object holds when it is called. Never null.
    quorvane::core::IOAccelerator* get_accelerator() { return &accelerator_.get(*this); }
    // Passes an access-pattern hint for this object's storage to its accelerator.
    void hint(const quorvane::core::MemoryHint& hint);
    // Asks the kernel to read file-backed storage ahead of a pass over all of it; storage in
    // RAM (or none) needs nothing. Advisory only.
    void touch() const;

    void set_seed(uint64_t seed) noexcept { seed_ = seed; }
    void set_scalar(std::complex<double> scalar) noexcept { scalar_ = scalar; }
    // A flag change swaps the logical shape: a shape change for the expressions that read this
    // object (for a square one too, which costs them one recount, no more).
    void set_transposed(bool on) noexcept {
        if (on == transposed_) return;
        transposed_ = on;
        if (expression_mark_.is_set()) quorvane::core::note_shape_change();
    }
    // Called by every lazy expression node that refers to this object.
    void note_expression_reference() const noexcept { expression_mark_.set(); }
    void set_conjugated(bool on) noexcept { conjugated_ = on; }
    // A flag only: storage files are removed with the storage that created them, never by this flag.
    void set_temporary(bool on) noexcept { temporary_ = on; }

    quorvane::MatrixType get_matrix_type() const noexcept { return matrix_type_; }
    quorvane::DataType get_data_type() const noexcept { return data_type_; }
    uint64_t get_rows() const noexcept { return rows_; }
    uint64_t get_cols() const noexcept { return cols_; }
    uint64_t get_seed() const noexcept { return seed_; }
    std::complex<double> get_scalar() const noexcept { return scalar_; }
    bool is_transposed() const noexcept { return transposed_; }
    bool is_conjugated() const noexcept { return conjugated_; }
    bool is_temporary() const noexcept { return temporary_; }
    uint64_t get_properties_flags() const noexcept { return properties_flags_; }
    void set_properties_flags(uint64_t bits) noexcept { properties_flags_ = bits; }
    void set_property_flag(uint64_t bits, bool on) noexcept {
        properties_flags_ = on ? (properties_flags_ | bits) : (properties_flags_ & ~bits);
    }

    // What initialize_storage recorded.
    const std::string& get_storage_name() const noexcept { return storage_name_; }
    uint64_t get_element_bytes() const noexcept { return element_bytes_; }

protected:
    PersistentObject() = default;
    PersistentObject(quorvane::MatrixType matrix_type, quorvane::DataType data_type, uint64_t rows, uint64_t cols);
    PersistentObject(std::shared_ptr<MemoryMapper> mapper, quorvane::MatrixType matrix_type,
                     quorvane::DataType data_type, uint64_t rows, uint64_t cols, uint64_t seed,
                     std::complex<double> scalar, bool transposed, bool temporary);
    // Shares the storage; clone() then gives the copy storage of its own.
    PersistentObject(const PersistentObject&) = default;
    PersistentObject& operator=(const PersistentObject&) = delete;

    // Gives this object a private copy of its storage, whether shared or not.
    void detach_storage();
    // Moves this object's storage into a file: a temporary under the storage root for an empty
    // path (nothing to do if already in a file), else a new file at `path`.
    void move_storage_to_file(const std::string& path);
    // The same dynamic type over storage of its own, through the factory its class registered.
    std::unique_ptr<PersistentObject> clone_with_own_storage() const;

    std::shared_ptr<MemoryMapper> mapper_;
    quorvane::MatrixType matrix_type_ = quorvane::MatrixType::Dense;
    quorvane::DataType data_type_ = quorvane::DataType::Unknown;
    uint64_t rows_ = 0;
    uint64_t cols_ = 0;
    uint64_t seed_ = 0;
    std::complex<double> scalar_{1.0, 0.0};
    bool transposed_ = false;
    bool conjugated_ = false;
    bool temporary_ = false;
    uint64_t properties_flags_ = 0;

private:
    [[noreturn]] static void throw_no_storage();
    void separate_for_write();
    // Lets go of the current mapper (and of the file it owns through it) for `next`.
    void replace_mapper(std::shared_ptr<MemoryMapper> next);
    uint64_t element_bytes_ = 0;
    std::string storage_name_;
    quorvane::core::AcceleratorSlot accelerator_;
    quorvane::core::ExpressionMark expression_mark_;
};

namespace quorvane::core {

// clone() builds the same dynamic type through a factory registered per concrete class; the
// factory copy-constructs (sharing the storage) and clone then detaches the copy.
using CloneFactory = std::unique_ptr<PersistentObject> (*)(const PersistentObject&);
void register_clone_factory(std::type_index type, CloneFactory factory);

// Call from every constructor of a concrete storage class. After the first call it costs
// one initialised-static test.
template <class Derived>
void register_clone() {
    static const bool registered = [] {
        register_clone_factory(typeid(Derived), [](const PersistentObject& source) -> std::unique_ptr<PersistentObject> {
            return std::unique_ptr<PersistentObject>(new Derived(static_cast<const Derived&>(source)));
        });
        return true;
    }();
    (void)registered;
}

}  // namespace quorvane::core
