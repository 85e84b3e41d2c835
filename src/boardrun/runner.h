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

// What is kept in memory of one stream of a test: its first and its last
// bytes, whatever it prints.  Between them a marked cut says how many bytes
// were left out (--log-dir keeps them all on disk).
class Capture {
public:
    static constexpr size_t head_max = 64 * 1024, tail_max = 64 * 1024;
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { std::free(ring_); }
    void add(const char* bytes, size_t n);
    // The bytes kept, with the cut marked where bytes were left out.
    Str text() const;
    unsigned long long total() const { return total_; }

private:
    Str head_;
    char* ring_ = nullptr;  // the last tail_max bytes after the head
    size_t ring_at_ = 0;    // where the next byte goes
    size_t ring_len_ = 0;
    unsigned long long total_ = 0;
};

struct RunRequest {
    Str exe;            // boardtest
    Str name;           // the test name, its first argument
    // A command that runs boardtest elsewhere (ssh, boardsim): the test
    // runs as PREFIX... EXE NAME, PREFIX's first word looked up on PATH.
    List<Str> prefix;
    double limit = 10;  // seconds
    double grace = kill_grace;
    // Called about five times a second with the running time.
    void (*tick)(double seconds, void* context) = nullptr;
    void* tick_context = nullptr;
    // Set (by a signal handler) to end the test early.
    const volatile std::sig_atomic_t* stop = nullptr;
    // Set by the run engine (an abort, a failure that ends the plan) to
    // end the test early, as `stop` does.
    const volatile std::sig_atomic_t* halt = nullptr;
    // Called with every piece of output as it comes: stream 1 standard
    // output, 2 standard error.
    void (*output)(int stream, const char* bytes, size_t n, void* context) = nullptr;
    void* output_context = nullptr;
    // The test's environment (null: boardrun's own).
    char* const* env = nullptr;
};

// Runs the test to its end, or ends it (its whole process group) after its
// limit; what it printed up to then is kept (its head and tail, see
// Capture).
Outcome run_test(RunRequest& request);

} // namespace boardrun

#endif
