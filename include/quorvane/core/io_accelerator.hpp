#pragma once
// I/O hints for an object's storage. Every object owns one IOAccelerator for its whole life
// (PersistentObject::get_accelerator); it acts on whatever storage the object holds at the time
// of the call, so copy-on-write and spilling never invalidate it. All requests are advisory:
// ranges are clamped to the storage, and nothing here can change or lose element data.
#include <cstdint>

class PersistentObject;

namespace quorvane::core {

enum class AccessPattern : int32_t {
    Sequential = 0,
    Reverse = 1,
    Strided = 2,
    Random = 3,
    Once = 4,
};

// Byte offsets are relative to the start of the object's storage; a length of 0 means
// "to the end of the storage".
struct MemoryHint {
    AccessPattern pattern = AccessPattern::Sequential;
    uint64_t start_offset = 0;
    uint64_t length = 0;
    uint64_t stride_bytes = 0;
    uint64_t block_bytes = 0;

    static MemoryHint sequential(uint64_t start, uint64_t length) {
        return {AccessPattern::Sequential, start, length, 0, 0};
    }
    // Blocks of `block` bytes, one every `stride` bytes.
    static MemoryHint strided(uint64_t start, uint64_t length, uint64_t stride, uint64_t block) {
        return {AccessPattern::Strided, start, length, stride, block};
    }
};

// Read-ahead advice for `bytes` bytes of a file mapping from `data` (PersistentObject::touch).
void advise_will_need(const void* data, uint64_t bytes);

class IOAccelerator {
public:
    explicit IOAccelerator(const PersistentObject& owner) noexcept : owner_(owner) {}
    IOAccelerator(const IOAccelerator&) = delete;
    IOAccelerator& operator=(const IOAccelerator&) = delete;

    // Asks the kernel to read [offset, offset + size) ahead of use.
    void prefetch(uint64_t offset, uint64_t size);
    // Releases the whole pages inside [offset, offset + size) of file-backed storage; their
    // contents stay in the file and page cache and come back on the next read. Storage in
    // RAM has no other copy, so for it this does nothing.
    void discard(uint64_t offset, uint64_t size);
    // Tunes read-ahead for the access pattern over the hinted range.
    void process_hint(const MemoryHint& hint);

private:
    const PersistentObject& owner_;
};

}  // namespace quorvane::core
