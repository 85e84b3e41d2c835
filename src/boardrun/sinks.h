// The sinks of boardrun's command line and the terminal's answers: the
// live lines and the summary, TAP, JUnit and the log directory.  Each
// takes the engine's events and nothing else; the front end opens and
// commits their files.
#ifndef BOARDRUN_SINKS_H
#define BOARDRUN_SINKS_H

#include <csignal>
#include <cstdio>

#include "engine.h"
#include "files.h"

namespace boardrun {

// The live lines and the summary: on a terminal the running test's line
// is rewritten in place; elsewhere each result is one line.
class TerminalSink : public Sink {
public:
    // `slot`: the fixture's slot whose board this is, named on each line
    // (several boards share the terminal); empty: no fixture.
    TerminalSink(FILE* term, bool live, const Str& slot = Str()) : term_(term), live_(live), slot_(slot) {}
    void run_started(const RunState& run) override;
    void test_started(const RunState& run, size_t k) override;
    void tick(const RunState& run, size_t k, double seconds) override;
    void asking(const RunState& run, size_t k, const Result& r) override;
    void result(const RunState& run, size_t k, const Result& r, const Str& answer) override;
    void finished(const RunState& run) override;

private:
    Str counter(const RunState& run, size_t k) const;
    FILE* term_;
    bool live_;
    Str slot_;
    size_t width_ = 4;  // of the name column
    double shown_ = -1;
};

// The operator's answers from the terminal (--ask): y or n and Enter.
class TerminalAnswers final : public AnswerSource {
public:
    // `slot`: as TerminalSink's, named with each question.
    TerminalAnswers(int tty, const volatile std::sig_atomic_t* stop, const Str& slot = Str())
        : tty_(tty), stop_(stop), slot_(slot)
    {
    }
    Reply ask(size_t k, const Item& item, double limit) override;

private:
    int tty_;
    const volatile std::sig_atomic_t* stop_;
    Str slot_;
};

// TAP version 13, written as the run goes.
class TapSink : public Sink {
public:
    explicit TapSink(FILE* f) : f_(f) {}
    void run_started(const RunState& run) override;
    void result(const RunState& run, size_t k, const Result& r, const Str& answer) override;
    void finished(const RunState& run) override;

private:
    FILE* f_;
};

// JUnit XML: its cases spooled as they come (its head carries the
// totals), the report written at the end.
class JunitSink : public Sink {
public:
    JunitSink(FILE* f, FILE* cases) : f_(f), cases_(cases) {}
    void result(const RunState& run, size_t k, const Result& r, const Str& answer) override;
    void finished(const RunState& run) override;
    // Whether the spooled cases made it into the report.
    bool ok() const { return ok_; }

private:
    FILE* f_;
    FILE* cases_;
    List<size_t> reported_;
    bool ok_ = true;
};

// Every byte each test prints, as it prints it: DIR/NAME.out and
// DIR/NAME.err (NAME-2.out for a test's second run in the plan).  A log
// that cannot be written is said at once; the run goes on and `failed`
// tells the front end.
class LogDirSink : public Sink {
public:
    explicit LogDirSink(Str dir) : dir_(static_cast<Str&&>(dir)) {}
    ~LogDirSink();
    void run_started(const RunState& run) override;
    void test_started(const RunState& run, size_t k) override;
    void output(const RunState& run, size_t k, int stream, const char* bytes, size_t n) override;
    void result(const RunState& run, size_t k, const Result& r, const Str& answer) override;
    void finished(const RunState& run) override;
    bool failed() const { return failed_; }

    // The base of item k's log files (without .out or .err).
    static Str base_of(const Str& dir, const List<Item>& items, size_t k);

private:
    struct Logs {
        int fd[2] = {-1, -1};
        int error = 0;  // the first error, errno's value
        bool open = false;
    };
    void close_item(size_t k);
    Str dir_;
    const RunState* run_ = nullptr;
    Logs* logs_ = nullptr;
    size_t n_ = 0;
    bool failed_ = false;
};

} // namespace boardrun

#endif
