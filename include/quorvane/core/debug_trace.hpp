#pragma once
// The last kernel call and the last I/O call the core made, one line each with its arguments.
// They let tests see what a pass-through control or an advisory call actually did. Each line
// is replaced by the next call of its kind; reads and writes are serialised by one mutex.
#include <string>

namespace quorvane::debug_trace {

void record(std::string line);
std::string get_last();
void clear();

void record_io(std::string line);
std::string get_last_io();
void clear_io();

}  // namespace quorvane::debug_trace
