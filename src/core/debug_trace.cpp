/*
 * Keeps two last-line slots, one for kernel traces and one for I/O traces. Each record replaces
 * its slot's text wholesale, so only the latest line survives, and clear sets it empty. One mutex
 * guards both slots; store and load select a slot through a pointer to member.
 */
#include "quorvane/core/debug_trace.hpp"

#include <mutex>
#include <utility>

namespace quorvane::debug_trace {

namespace {

struct Lines {
    std::mutex mutex;
    std::string kernel;
    std::string io;
};

Lines& lines() {
    static Lines state;
    return state;
}

void store(std::string Lines::*line, std::string text) {
    Lines& state = lines();
    std::lock_guard lock(state.mutex);
    state.*line = std::move(text);
}

std::string load(std::string Lines::*line) {
    Lines& state = lines();
    std::lock_guard lock(state.mutex);
    // Returns a copy taken under the lock, so a later record cannot change text a caller already
    // holds.
    return state.*line;
}

}  // namespace

void record(std::string line) { store(&Lines::kernel, std::move(line)); }
std::string get_last() { return load(&Lines::kernel); }
void clear() { store(&Lines::kernel, {}); }

void record_io(std::string line) { store(&Lines::io, std::move(line)); }
std::string get_last_io() { return load(&Lines::io); }
void clear_io() { store(&Lines::io, {}); }

}  // namespace quorvane::debug_trace
