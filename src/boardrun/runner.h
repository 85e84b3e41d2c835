// Runs one boardtest process: standard output on a pseudo-terminal (as on
// the board's console, so lines arrive as they are printed), standard
// error on a pipe, and a time limit.
#ifndef BOARDRUN_RUNNER_H
#define BOARDRUN_RUNNER_H

#include <csignal>

#include "verdicts.h"

namespace boardrun {

// Seconds between SIGTERM and SIGKILL for a test past its limit.
constexpr double kill_grace = 2.0;

struct RunRequest {
    Str exe;            // boardtest
    Str name;           // the test name, its first argument
    double limit = 10;  // seconds
    double grace = kill_grace;
    // Called about five times a second with the running time.
    void (*tick)(double seconds, void* context) = nullptr;
    void* tick_context = nullptr;
    // Set (by a signal handler) to end the test early.
    const volatile std::sig_atomic_t* stop = nullptr;
    // The test's environment (null: boardrun's own).
    char* const* env = nullptr;
};

// Runs the test to its end, or ends it (its whole process group) after its
// limit; everything it printed up to then is kept.
Outcome run_test(const RunRequest& request);

} // namespace boardrun

#endif
