#include "sinks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "report.h"

namespace boardrun {

namespace {

void say(int fd, const Str& s)
{
    (void)!write(fd, s.c_str(), s.size());
}

// What stops a run that was cut short, for the reports.
Str why_not_run(const RunState& run)
{
    return run.why_stopped.empty() ? Str("not reached") : run.why_stopped;
}

// The most of a test's output the terminal shows before its question:
// the operator judges what the test printed (a firmware version, the
// clock's times), and a long output keeps its last lines.
constexpr size_t shown_lines = 40;
constexpr size_t shown_line_bytes = 300;

// A test's standard output as the terminal shows it, indented: its last
// lines, each made printable and clipped, and how many went before.
Str output_block(const Str& out)
{
    List<Str> lines;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        Str l = out.substr(at, nl == Str::npos ? Str::npos : nl - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(l);
        at = nl == Str::npos ? out.size() : nl + 1;
    }
    size_t from = lines.size() > shown_lines ? lines.size() - shown_lines : 0;
    Str block = from ? format("    [%zu lines before]\n", from) : Str();
    for (size_t i = from; i < lines.size(); ++i)
        block += "    " + printable(clipped(lines[i], shown_line_bytes)) + "\n";
    return block;
}

} // namespace

// ---- the terminal ----

Str TerminalSink::counter(const RunState& run, size_t k) const
{
    Str c = format("[%2zu/%zu] ", k + 1, run.size());
    return slot_.empty() ? c : slot_ + " " + c;
}

void TerminalSink::run_started(const RunState& run)
{
    for (const Item& i : *run.items)
        if (std::strlen(i.test->name) > width_)
            width_ = std::strlen(i.test->name);
}

void TerminalSink::test_started(const RunState& run, size_t k)
{
    const Item& it = run.item(k);
    shown_ = -1;
    if (!live_ && !run.beside[k] && *it.row->prompt) {
        std::fprintf(term_, "%s%s: %s\n", counter(run, k).c_str(), it.test->name, it.row->prompt);
        std::fflush(term_);
    }
}

// On a terminal, the test in the foreground shows its running time.
void TerminalSink::tick(const RunState& run, size_t k, double seconds)
{
    if (!live_ || run.beside[k] || seconds - shown_ < 0.2)
        return;
    shown_ = seconds;
    const Item& it = run.item(k);
    Str line = "\r" + counter(run, k) + it.test->name + Str(width_ - std::strlen(it.test->name), ' ') + "  " +
               "running   " + format_seconds(seconds) + " / " + format_seconds(it.limit);
    if (*it.row->prompt)
        line += Str("  ") + it.row->prompt;
    std::fputs((line + "\033[K").c_str(), term_);
    std::fflush(term_);
}

// The question comes next: what the test printed goes first, for the
// operator to judge.
void TerminalSink::asking(const RunState& run, size_t k, const Result& r)
{
    if (live_)
        std::fputs("\r\033[K", term_);
    Str out = r.outcome.out;
    std::fprintf(term_, "%s%s printed:\n%s", counter(run, k).c_str(), run.item(k).test->name,
                 out.empty() ? "    (nothing)\n" : output_block(out).c_str());
    std::fflush(term_);
}

void TerminalSink::result(const RunState& run, size_t k, const Result& r, const Str&)
{
    Str line = (live_ ? "\r" : "") + counter(run, k) + result_line(r, width_) + (live_ ? "\033[K\n" : "\n");
    std::fputs(line.c_str(), term_);
    std::fflush(term_);
}

void TerminalSink::finished(const RunState& run)
{
    size_t not_run = run.not_run();
    flockfile(term_);  // the slots' summaries one after another, not mixed
    std::fputs("\n", term_);
    if (!slot_.empty())
        std::fprintf(term_, "%s:\n", slot_.c_str());
    write_summary(term_, run.results);
    if (not_run)
        std::fprintf(term_, "%zu %s not run: %s\n", not_run, not_run == 1 ? "test" : "tests",
                     why_not_run(run).c_str());
    std::fflush(term_);
    funlockfile(term_);
}

namespace {

// How the operator's answer came: a line, or none.
enum class Answer { line, late, end_of_input, interrupted };

// Reads a line from the terminal within `limit` seconds from t0.
Answer read_answer(int tty, const volatile std::sig_atomic_t* stop, double t0, double limit, Str& answer)
{
    for (;;) {
        if (stop && *stop)
            return Answer::interrupted;
        double left = limit - (monotonic() - t0);
        if (left <= 0)
            return Answer::late;
        pollfd p{tty, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? Answer::late : Answer::end_of_input;
        char buf[256];
        ssize_t got = read(tty, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)  // Ctrl-D, or a terminal that hung up
            return stop && *stop ? Answer::interrupted : Answer::end_of_input;
        answer.append(buf, static_cast<size_t>(got));
        if (answer.find('\n') != Str::npos)
            return Answer::line;
    }
}

} // namespace

// An interruption (Ctrl-C, a hang-up) interrupts the run, not the answer.
Reply TerminalAnswers::ask(size_t, const Item& item, double limit)
{
    tcflush(tty_, TCIFLUSH);  // keys pressed while the test ran are no answer
    Str prompt = (slot_.empty() ? Str() : "[" + slot_ + "] ") + item.test->name + ": " + item.row->question + " [y/n] ";
    double t0 = monotonic();
    for (;;) {
        say(tty_, prompt);
        Str answer;
        Answer got = read_answer(tty_, stop_, t0, limit, answer);
        if (got != Answer::line) {
            say(tty_, "\n");
            return got == Answer::interrupted ? Reply::interrupted
                   : got == Answer::end_of_input ? Reply::end_of_input
                                                 : Reply::late;
        }
        Str a;
        for (size_t i = 0; i < answer.size(); ++i) {
            char c = answer[i];
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                a += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (a == "y" || a == "yes")
            return Reply::yes;
        if (a == "n" || a == "no")
            return Reply::no;
        prompt = "please answer y or n: ";
    }
}

// ---- TAP ----

void TapSink::run_started(const RunState& run)
{
    write_tap_head(f_, run.size(), run.info);
}

void TapSink::result(const RunState&, size_t k, const Result& r, const Str&)
{
    write_tap_result(f_, k + 1, r);
    std::fflush(f_);
}

void TapSink::finished(const RunState& run)
{
    if (run.not_run())
        write_tap_bail(f_, why_not_run(run));
}

// ---- JUnit ----

void JunitSink::result(const RunState&, size_t k, const Result& r, const Str&)
{
    write_junit_case(cases_, r);
    reported_.push_back(k);
}

void JunitSink::finished(const RunState& run)
{
    Counts c = count(run.results);
    c.not_run = static_cast<int>(run.not_run());
    write_junit_head(f_, c, run.size(), run.info);
    ok_ = copy_file(cases_, f_);
    for (size_t k = 0; k < run.size(); ++k) {
        bool reported = false;
        for (size_t r : reported_)
            reported = reported || r == k;
        if (!reported)
            write_junit_not_run(f_, run.item(k).test->name, "not run: " + why_not_run(run));
    }
    write_junit_tail(f_);
}

// ---- the log directory ----

Str LogDirSink::base_of(const Str& dir, const List<Item>& items, size_t k)
{
    const TestInfo* test = items[k].test;
    int repeat = 1;
    for (size_t e = 0; e < k; ++e)
        repeat += items[e].test == test;
    return dir + "/" + test->name + (repeat > 1 ? format("-%d", repeat) : Str());
}

LogDirSink::~LogDirSink()
{
    for (size_t k = 0; k < n_; ++k)
        close_item(k);
    std::free(logs_);
}

void LogDirSink::run_started(const RunState& run)
{
    run_ = &run;
    n_ = run.size();
    logs_ = static_cast<Logs*>(grow(nullptr, sizeof(Logs) * (n_ + 1)));
    for (size_t k = 0; k < n_; ++k)
        logs_[k] = Logs();
}

void LogDirSink::test_started(const RunState&, size_t k)
{
    Logs& l = logs_[k];
    Str base = base_of(dir_, *run_->items, k);
    const char* ends[2] = {".out", ".err"};
    for (int i = 0; i < 2; ++i) {
        l.fd[i] = open_log(base + ends[i]);
        if (l.fd[i] < 0 && !l.error)
            l.error = errno;  // the reason of this open, not a later call's
    }
    l.open = true;
}

void LogDirSink::output(const RunState&, size_t k, int stream, const char* bytes, size_t n)
{
    Logs& l = logs_[k];
    int fd = l.fd[stream == 2 ? 1 : 0];
    for (size_t done = 0; fd >= 0 && done < n;) {
        ssize_t w = write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (!l.error)
                l.error = w < 0 ? errno : EIO;
            // Nothing more goes into a log that lost bytes: it would read
            // as whole.
            close(fd);
            l.fd[stream == 2 ? 1 : 0] = -1;
            return;
        }
        done += static_cast<size_t>(w);
    }
}

void LogDirSink::close_item(size_t k)
{
    Logs& l = logs_[k];
    if (!l.open)
        return;
    l.open = false;
    for (int i = 0; i < 2; ++i)
        if (l.fd[i] >= 0) {
            if (close(l.fd[i]) != 0 && !l.error)
                l.error = errno;
            l.fd[i] = -1;
        }
    if (l.error) {
        failed_ = true;
        std::fprintf(stderr, "boardrun: cannot write %s.out or .err: %s\n",
                     printable(base_of(dir_, *run_->items, k)).c_str(), std::strerror(l.error));
    }
}

void LogDirSink::result(const RunState&, size_t k, const Result&, const Str&)
{
    close_item(k);
}

void LogDirSink::finished(const RunState&)
{
    for (size_t k = 0; k < n_; ++k)
        close_item(k);
}

} // namespace boardrun
