#pragma once
// Stopping long work early when its caller asks (Ctrl-C in Python).
//
// The core knows nothing of Python. A host installs a poll: a function that answers, on the
// thread that started the work, whether that work should stop (the module's poll runs the
// interpreter's pending signal handlers and keeps the exception one of them raised). Long work
// asks at block boundaries through `interruption_point`; when the answer is yes it throws
// `OperationInterrupted`, which unwinds like any other failure: results under construction are
// destroyed, temporary files with them, and the host turns the exception back into the one its
// poll kept.
//
// Only the thread that started the work polls. Pool workers never call the host: a worker
// running a chunk of a loop learns of the stop through the loop's stop flag, which the loop's
// calling thread raises (see ParallelFor). A single library call (one LAPACK routine, one BLAS
// product) is not split, so it runs to its end before the next interruption point.
#include <atomic>
#include <stdexcept>

namespace quorvane::core {

// Thrown where work stops because the host's poll asked it to. Nothing else throws it.
class OperationInterrupted : public std::runtime_error {
public:
    OperationInterrupted() : std::runtime_error("operation interrupted") {}
};

// Returns true when the work running on the calling thread should stop. Must not throw. May
// be called from any thread that is not a pool worker; it decides itself whether it can answer
// there (and answers false when not).
using InterruptionPoll = bool (*)() noexcept;

// Installs the host's poll (nullptr removes it). Meant to be set once, before work starts.
void set_interruption_poll(InterruptionPoll poll) noexcept;

// Minimum time between two calls of the poll from one thread: often enough to stop well
// within a second, rarely enough that a poll taking the interpreter lock costs nothing.
inline constexpr int kInterruptionPollMilliseconds = 50;

// Asks the poll now, on the calling thread, whatever the time since the last ask. False on a
// pool worker and when no poll is installed.
bool interruption_requested_now() noexcept;

// A block boundary. On a pool worker running a loop's chunk: throws when that loop has been
// told to stop. On any other thread: asks the poll when the last ask is at least
// kInterruptionPollMilliseconds old, and throws when it says stop. Cheap enough to call once
// per row of work.
void interruption_point();

// The stop flag of the loop whose chunk the calling worker runs (nullptr outside one). Set by
// ParallelFor's chunk tasks only.
void set_current_loop_stop(const std::atomic<bool>* stop) noexcept;

}  // namespace quorvane::core
