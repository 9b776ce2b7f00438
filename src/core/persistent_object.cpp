/*
 * Manages a persistent object's storage. It sizes storage from the shape, creates or attaches a
 * MemoryMapper, and claims named files. It also separates shared storage before writes and copies
 * or moves storage into files. Every mapper swap except the write separation goes through
 * replace_mapper, which releases this object's claim on the old mapper's file. A process-wide
 * shape generation counter, a lazily made IO accelerator per object, and a per-type clone factory
 * registry round it out.
 */
#include "quorvane/core/persistent_object.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "quorvane/core/io_accelerator.hpp"
#include "quorvane/element_types.hpp"

using quorvane::DataType;
using quorvane::MatrixType;
using quorvane::core::checked_add;
using quorvane::core::checked_mul;
using quorvane::core::MappedRegion;

namespace {

// Copies exactly source.size() bytes. Callers size the destination region from that same value.
void copy_from(const MappedRegion& destination, const MemoryMapper& source) {
    quorvane::core::copy_storage_bytes(destination.data(), static_cast<const std::byte*>(source.get_data()),
                                       source.size());
}

}  // namespace

namespace quorvane::core {

namespace {
std::atomic<uint64_t> g_shape_generation{1};
}  // namespace

// A reader saves this value and compares it later; any difference means some shape changed in
// between.
uint64_t shape_generation() noexcept { return g_shape_generation.load(std::memory_order_acquire); }
void note_shape_change() noexcept { g_shape_generation.fetch_add(1, std::memory_order_acq_rel); }

// The width comes from storage_element_bytes, with complex halves forced to 4. A zero width falls
// back to the caller's element_bytes.
uint64_t required_storage_bytes(MatrixType type, DataType dtype, uint64_t rows, uint64_t cols,
                                uint64_t element_bytes) {
    uint64_t width = storage_element_bytes(dtype);
    if (dtype == DataType::ComplexFloat16) width = 4;  // two planes of halves
    if (width == 0) width = element_bytes;
    switch (type) {
        case MatrixType::Identity:
        case MatrixType::UnitVector:
            return 0;
        case MatrixType::Diagonal:
            return checked_mul(rows, width);
        case MatrixType::Triangular:
        case MatrixType::Symmetric:
        case MatrixType::AntiSymmetric: {
            // Every packed layout holds at least the strict upper triangle.
            const uint64_t n = rows;
            if (n < 2) return 0;
            // The even factor is halved before multiplying, so n(n-1)/2 is found without first
            // forming n(n-1). For n = 5: 5 x 2 = 10 pairs, which is 80 bytes as Float64 or 2 bytes
            // as bits.
            const uint64_t pairs = n % 2 == 0 ? checked_mul(n / 2, n - 1) : checked_mul(n, (n - 1) / 2);
            if (dtype == DataType::Bit) return pairs / 8 + (pairs % 8 != 0);
            return checked_mul(pairs, width);
        }
        case MatrixType::Dense:
            break;
    }
    // Each bit row is padded to whole 64-bit words. With cols = 65, a row takes 2 words, or 16
    // bytes.
    if (dtype == DataType::Bit) return checked_mul(rows, checked_mul(cols / 64 + (cols % 64 != 0), 8));
    return checked_mul(checked_mul(rows, cols), width);
}

namespace {

// Maps a dynamic type to the factory that copies it; the mutex guards lookups against
// registration.
struct CloneRegistry {
    std::mutex mutex;
    std::unordered_map<std::type_index, CloneFactory> factories;
};

CloneRegistry& clone_registry() {
    static CloneRegistry registry;
    return registry;
}

}  // namespace

AcceleratorSlot::~AcceleratorSlot() { delete accelerator_.load(std::memory_order_acquire); }

// Creation is lock-free. A failed compare_exchange loads the winner into current, which is what
// the losing caller returns.
IOAccelerator& AcceleratorSlot::get(const PersistentObject& owner) {
    IOAccelerator* current = accelerator_.load(std::memory_order_acquire);
    if (current) return *current;
    auto* made = new IOAccelerator(owner);
    // Two first callers at once: one accelerator wins, the other is dropped unseen.
    if (accelerator_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *current;
}

// emplace keeps the first factory registered for a type; a later one for the same type is ignored.
void register_clone_factory(std::type_index type, CloneFactory factory) {
    CloneRegistry& registry = clone_registry();
    std::lock_guard lock(registry.mutex);
    registry.factories.emplace(type, factory);
}

}  // namespace quorvane::core

PersistentObject::~PersistentObject() {
    if (mapper_) mapper_->release_file(this);
}

PersistentObject::PersistentObject(MatrixType matrix_type, DataType data_type, uint64_t rows, uint64_t cols)
    : matrix_type_(matrix_type), data_type_(data_type), rows_(rows), cols_(cols) {}

PersistentObject::PersistentObject(std::shared_ptr<MemoryMapper> mapper, MatrixType matrix_type, DataType data_type,
                                   uint64_t rows, uint64_t cols, uint64_t seed, std::complex<double> scalar,
                                   bool transposed, bool temporary)
    : mapper_(std::move(mapper)),
      matrix_type_(matrix_type),
      data_type_(data_type),
      rows_(rows),
      cols_(cols),
      seed_(seed),
      scalar_(scalar),
      transposed_(transposed),
      temporary_(temporary) {}

void PersistentObject::throw_no_storage() {
    throw std::runtime_error("Object has no storage: it was closed or never initialized");
}

// Every check runs before the object's fields change, so a throw leaves the object as it was. For
// example, bytes = 10 with a 3x3 Float64 dense shape throws, because 72 bytes are needed.
void PersistentObject::initialize_storage(uint64_t bytes, const std::string& backing_file,
                                          const std::string& name_hint, uint64_t element_bytes,
                                          MatrixType matrix_type, DataType data_type, uint64_t rows, uint64_t cols,
                                          uint64_t offset, bool create) {
    // The caller's byte count may have wrapped; the shape decides what must exist.
    const uint64_t required = quorvane::core::required_storage_bytes(matrix_type, data_type, rows, cols,
                                                                     element_bytes);
    if (bytes < required)
        throw std::invalid_argument("Storage of " + std::to_string(bytes) + " bytes is smaller than the " +
                                    std::to_string(required) + " its shape needs");
    std::shared_ptr<MemoryMapper> mapper;
    if (create) {
        mapper = std::make_shared<MemoryMapper>(backing_file, bytes, offset, true, name_hint);
        // New storage without a backing file is a temporary object: placed by the core, gone with its owner.
        if (backing_file.empty()) temporary_ = true;
    } else {
        if (backing_file.empty() || backing_file == quorvane::core::kInMemoryPath)
            throw std::invalid_argument("Cannot attach to storage '" + backing_file + "': a backing file is required");
        uint64_t end;
        if (__builtin_add_overflow(offset, bytes, &end))
            throw std::overflow_error("Offset plus size overflows 64 bits for backing file '" + backing_file + "'");
        // An element size of 0 or 1 skips the alignment check.
        if (element_bytes > 1 && offset % element_bytes != 0)
            throw std::invalid_argument("Offset " + std::to_string(offset) + " is not a multiple of the element size " +
                                        std::to_string(element_bytes) + " in backing file '" + backing_file + "'");
        mapper = MemoryMapper::attach(backing_file, offset, bytes, false);
    }
    // The object that attaches or creates a named file keeps it for its whole life.
    if (mapper->is_named_file()) mapper->claim_file(this);
    replace_mapper(std::move(mapper));
    matrix_type_ = matrix_type;
    data_type_ = data_type;
    rows_ = rows;
    cols_ = cols;
    element_bytes_ = element_bytes;
    storage_name_ = name_hint;
}

// The claim is released before the old mapper is dropped. Once dropped, the mapper is gone only
// when no other sharer holds it.
void PersistentObject::replace_mapper(std::shared_ptr<MemoryMapper> next) {
    if (mapper_) mapper_->release_file(this);
    mapper_ = std::move(next);
}

void PersistentObject::detach_storage() { replace_mapper(require_mapper().copy(storage_name_)); }

// mapper_ is assigned directly rather than through replace_mapper. In the hand-over,
// hand_file_to_writer clears the old mapper's owner itself, and the other sharers keep that old
// mapper, now pointing at a copy.
void PersistentObject::separate_for_write() {
    MemoryMapper& shared = require_mapper();
    const void* owner = shared.file_owner();
    // On a user's file the owner's writes must reach it: the owner keeps the file and the other
    // sharers move onto a copy. Any other writer takes the copy itself, as on temporaries; a
    // file whose owner is gone goes to whoever writes first, who then owns it.
    if (shared.is_named_file() && (owner == nullptr || owner == this))
        mapper_ = shared.hand_file_to_writer(storage_name_, this);
    else
        mapper_ = shared.copy(storage_name_);
}

// A non-empty hint creates a new file that must not already exist, flushes it and returns its
// path. An empty hint registers a temporary copy and returns its key, which MemoryMapper::attach
// later takes over. Once the pending-copy limit is passed, the oldest registered copy is dropped.
std::string PersistentObject::copy_storage(const std::string& hint) const {
    const MemoryMapper& source = require_mapper();
    std::shared_ptr<MappedRegion> region;
    {
        const quorvane::core::UnzeroedStorageScope copied_over;  // every byte is copied next
        region = hint.empty() ? MappedRegion::temporary(source.size(), storage_name_)
                              : MappedRegion::create_file(hint, source.size());
    }
    copy_from(*region, source);
    if (!hint.empty()) {
        region->flush();
        return hint;
    }
    return quorvane::core::register_pending_copy(std::move(region));
}

void PersistentObject::hint(const quorvane::core::MemoryHint& hint) { get_accelerator()->process_hint(hint); }

// Only file-backed storage gets the read-ahead advice; RAM storage is skipped.
void PersistentObject::touch() const {
    if (mapper_ && !mapper_->is_in_memory()) quorvane::core::advise_will_need(mapper_->get_data(), mapper_->size());
}

std::string PersistentObject::get_backing_file() const { return mapper_ ? mapper_->get_path() : std::string(); }

// Calling close again does nothing, since the mapper is already gone.
void PersistentObject::close() {
    if (!mapper_) return;
    mapper_->flush();
    replace_mapper(nullptr);
}

// An empty path moves in-memory storage into a temporary file whatever its size, because
// temporary_file skips the memory threshold. Storage that is already file-backed stays where it
// is.
void PersistentObject::move_storage_to_file(const std::string& path) {
    const MemoryMapper& source = require_mapper();
    if (path.empty() && !source.is_in_memory()) return;
    auto region = path.empty() ? MappedRegion::temporary_file(source.size(), storage_name_)
                               : MappedRegion::create_file(path, source.size());
    copy_from(*region, source);
    auto moved = std::make_shared<MemoryMapper>(std::move(region));
    if (moved->is_named_file()) moved->claim_file(this);
    replace_mapper(std::move(moved));
}

// The factory is looked up under the lock but called outside it. It is keyed by the dynamic type,
// so each derived class needs its own registration. The factory's copy may still share this
// object's mapper, so detach_storage gives it storage of its own.
std::unique_ptr<PersistentObject> PersistentObject::clone_with_own_storage() const {
    quorvane::core::CloneFactory factory = nullptr;
    {
        auto& registry = quorvane::core::clone_registry();
        std::lock_guard lock(registry.mutex);
        auto it = registry.factories.find(typeid(*this));
        if (it != registry.factories.end()) factory = it->second;
    }
    if (!factory) throw std::logic_error(std::string("clone is not registered for ") + typeid(*this).name());
    std::unique_ptr<PersistentObject> copy = factory(*this);
    if (copy->mapper_) copy->detach_storage();
    return copy;
}
