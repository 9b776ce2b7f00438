#pragma once
// Ctrl-C during long native work: the core asks this layer, between blocks, whether the work
// should stop (core/interruption.hpp), and this layer answers by running Python's pending
// signal handlers, only where the work holds the interpreter lock; work that let it go is never
// stopped and never takes it back. An exception a handler raised (KeyboardInterrupt for Ctrl-C)
// is kept while the core unwinds and is raised in place of core::OperationInterrupted.

namespace quorvane::bindings {

// Installs the core's poll and the translation of core::OperationInterrupted. Run once, while
// the module initialises.
void install_interruption();

}  // namespace quorvane::bindings
