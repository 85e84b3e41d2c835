// boardrun: the station's side of boardtest.  Runs tests one after another,
// each as its own boardtest process with a time limit, judges each by its
// record, asks the operator where a person has to judge, and reports
// (terminal, TAP, JUnit).
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "files.h"
#include "options.h"
#include "report.h"
#include "runner.h"
#include "tests.h"
#include "text.h"
#include "verdicts.h"

using namespace boardrun;

namespace {

// The signal that cut the run short (SIGINT, SIGTERM, SIGHUP), or 0.
volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int sig)
{
    if (!stop_requested)
        stop_requested = sig;
}

const char* signal_name(int sig)
{
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
}

Str interrupted_by()
{
    return Str("interrupted by ") + signal_name(stop_requested);
}

// A usage or set-up error: one line, exit status 2.
int setup_error(const Str& message)
{
    std::fprintf(stderr, "boardrun: %s\n", message.c_str());
    return 2;
}

bool executable(const Str& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Str own_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return Str();
    Str p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == Str::npos ? Str() : p.substr(0, slash);
}

// boardtest: --boardtest, else beside boardrun, else on PATH.
bool find_boardtest(const Options& o, Str& exe, Str& error)
{
    if (!o.boardtest.empty()) {
        exe = o.boardtest;
        if (!executable(exe))
            error = "boardtest not found: " + exe;
        return executable(exe);
    }
    Str dir = own_dir();
    if (!dir.empty() && executable(dir + "/boardtest")) {
        exe = dir + "/boardtest";
        return true;
    }
    const char* path = std::getenv("PATH");
    Str rest = path ? path : "";
    size_t at = 0;
    while (at <= rest.size()) {
        size_t colon = rest.find(':', at);
        Str d = rest.substr(at, colon == Str::npos ? Str::npos : colon - at);
        if (!d.empty() && executable(d + "/boardtest")) {
            exe = d + "/boardtest";
            return true;
        }
        if (colon == Str::npos)
            break;
        at = colon + 1;
    }
    error = "boardtest not found beside " + (dir.empty() ? Str("boardrun") : dir) +
            " or on PATH (use --boardtest PATH)";
    return false;
}

Str utc_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Str host_name()
{
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return Str();
    return buf;
}

double monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Item {
    const TestInfo* test;
    const VerdictRow* row;
    double limit;
    bool banded;  // the plan sets its reading's band (else the record's holds)
    Band band;
};

bool build_plan(const Options& o, List<Item>& items, Str& error)
{
    List<PlanItem> wanted;
    if (!o.plan.empty()) {
        Str text, shown = printable(o.plan);
        bool too_large = false;
        if (!read_capped(o.plan, max_plan_size, text, too_large)) {
            error = too_large ? "plan " + shown + " is larger than 1 MiB"
                              : "cannot read plan " + shown + ": " + std::strerror(errno);
            return false;
        }
        if (!parse_plan(text, shown, wanted, error))
            return false;
        if (wanted.empty()) {
            error = shown + ": no test in the plan";
            return false;
        }
    } else if (!o.tests.empty()) {
        for (const Str& n : o.tests) {
            PlanItem p;
            p.name = n;
            wanted.push_back(p);
        }
    } else {
        for (size_t i = 0; i < boardtest_test_count; ++i) {
            PlanItem p;
            p.name = boardtest_tests[i].name;
            wanted.push_back(p);
        }
    }
    for (const Limit& l : o.limits)
        if (!find_test(l.name.c_str())) {
            error = "--limit: unknown test name '" + printable(clipped(l.name, 60)) + "'";
            return false;
        }
    for (const PlanItem& w : wanted) {
        const TestInfo* t = find_test(w.name.c_str());
        if (!t) {
            error = (w.line ? printable(o.plan) + format(":%d: ", w.line) : Str()) +
                    "unknown test name '" + printable(clipped(w.name, 60)) + "'";
            return false;
        }
        const VerdictRow* row = t->record;
        const Band* band = record_band(*row);
        if (w.banded && !band) {
            error = o.plan + format(":%d: ", w.line) + t->name + " has no reading to hold to a band";
            return false;
        }
        double limit = w.limit > 0 ? w.limit : row->limit;
        for (const Limit& l : o.limits)
            if (l.name == t->name)
                limit = l.seconds;
        Item item{t, row, limit, w.banded, {}};
        if (w.banded)
            item.band = {w.band_low, w.band_high, band->unit, band->label};
        items.push_back(item);
    }
    return true;
}

void print_list(FILE* f)
{
    std::fputs("test        judged by   limit  what the limit is made of\n", f);
    for (size_t i = 0; i < boardtest_test_count; ++i) {
        const VerdictRow* r = boardtest_tests[i].record;
        std::fprintf(f, "%-11s %-11s %5s  %s\n", r->name, kind_name(r->kind),
                     format_seconds(r->limit).c_str(), r->waits);
        if (*r->question)
            std::fprintf(f, "%31sasks: %s\n", "", r->question);
        if (const Band* b = record_band(*r))
            std::fprintf(f, "%31sband: %ld-%ld %s\n", "", b->low, b->high, b->unit);
        if (r->apart[0]) {
            Str apart = r->apart[0];
            for (int k = 1; k < records::max_apart && r->apart[k]; ++k)
                apart += Str(", ") + r->apart[k];
            std::fprintf(f, "%31snot beside: %s\n", "", apart.c_str());
        }
    }
    std::fprintf(f, "A test past its limit gets SIGTERM, then SIGKILL %s later.\n",
                 format_seconds(kill_grace).c_str());
}

void say(int fd, const Str& s)
{
    (void)!write(fd, s.c_str(), s.size());
}

// How the operator's answer came: a line, or none.
enum class Answer { line, late, end_of_input, interrupted };

// Reads a line from the terminal within `limit` seconds from t0.
Answer read_answer(int tty, double t0, double limit, Str& answer)
{
    for (;;) {
        if (stop_requested)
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
            return stop_requested ? Answer::interrupted : Answer::end_of_input;
        answer.append(buf, static_cast<size_t>(got));
        if (answer.find('\n') != Str::npos)
            return Answer::line;
    }
}

// Asks the operator's question on the terminal; the answer as a verdict.
// An interruption (Ctrl-C, a hang-up) interrupts the run, not the answer.
Judgement ask(int tty, const char* name, const char* question, double limit)
{
    Judgement j;
    j.type = "operator";
    tcflush(tty, TCIFLUSH);  // keys pressed while the test ran are no answer
    Str prompt = Str(name) + ": " + question + " [y/n] ";
    double t0 = monotonic();
    for (;;) {
        say(tty, prompt);
        Str answer;
        Answer got = read_answer(tty, t0, limit, answer);
        if (got != Answer::line) {
            say(tty, "\n");
            j.verdict = got == Answer::interrupted ? Verdict::error : Verdict::fail;
            if (got == Answer::interrupted) {
                j.type = "interrupted";
                j.reason = interrupted_by() + " before the operator answered: " + question;
                j.label = test_label(name, "interrupted");
            } else if (got == Answer::end_of_input) {
                j.reason = Str("no answer: end of input: ") + question;
                j.label = test_label(name, "no-answer");
            } else {
                j.reason = "no answer within " + format_seconds(limit) + ": " + question;
                j.label = test_label(name, "no-answer");
            }
            return j;
        }
        Str a;
        for (size_t i = 0; i < answer.size(); ++i) {
            char c = answer[i];
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                a += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (a == "y" || a == "yes") {
            j.verdict = Verdict::pass;
            j.reason = "confirmed by the operator";
            j.type = "";
            return j;
        }
        if (a == "n" || a == "no") {
            j.verdict = Verdict::fail;
            j.reason = Str("not confirmed by the operator: ") + question;
            j.label = test_label(name, "not-confirmed");
            return j;
        }
        prompt = "please answer y or n: ";
    }
}

struct Live {
    FILE* term;
    Str head;
    const Item* item;
    double shown;
};

void show_running(double seconds, void* context)
{
    Live* l = static_cast<Live*>(context);
    if (seconds - l->shown < 0.2)
        return;
    l->shown = seconds;
    Str line = "\r" + l->head + "running   " + format_seconds(seconds) + " / " +
               format_seconds(l->item->limit);
    if (*l->item->row->prompt)
        line += Str("  ") + l->item->row->prompt;
    std::fputs((line + "\033[K").c_str(), l->term);
    std::fflush(l->term);
}

// Everything one run needs, set up before its first test.
struct Station {
    const Options& o;
    Str exe;           // boardtest
    List<Item> items;  // the plan
    Output tap, junit;  // the reports, when asked for
    FILE* junit_cases = nullptr;  // JUnit's test cases, until its totals are known
    int tty = -1;         // the operator's terminal, with --ask
    FILE* term = stdout;  // the live lines and the summary
    bool live = false;    // term is a terminal: lines are rewritten in place
    size_t width = 4;     // of the name column
    RunInfo info;
    explicit Station(const Options& options) : o(options) {}
};

// Two outputs that are the same file would interleave their texts: the
// two reports, or a report and the live lines.
bool check_outputs_apart(const Station& st, Str& error)
{
    auto id = [](const Str& path) { return path == "-" ? descriptor_id(1) : file_id(path); };
    const Options& o = st.o;
    if (!o.tap.empty() && !o.junit.empty() && same_file(id(o.tap), id(o.junit))) {
        error = "--tap " + printable(o.tap) + " and --junit " + printable(o.junit) + " are the same file";
        return false;
    }
    FileId term = descriptor_id(fileno(st.term));
    for (auto [option, path] : {std::pair<const char*, const Str*>{"--tap", &o.tap}, {"--junit", &o.junit}})
        if (!path->empty() && *path != "-" && same_file(file_id(*path), term)) {
            error = Str(option) + " " + printable(*path) + " is the same file as the live lines (" +
                    (st.term == stdout ? "standard output" : "standard error") + ")";
            return false;
        }
    return true;
}

// Reports are opened before the first test, so that a bad path stops the
// run before it starts.
bool open_reports(Station& st, Str& error)
{
    if (!st.o.tap.empty() && !open_output(st.o.tap, st.tap, error))
        return false;
    if (!st.o.junit.empty()) {
        if (!open_output(st.o.junit, st.junit, error))
            return false;
        st.junit_cases = scratch_file(st.o.junit, error);
        if (!st.junit_cases)
            return false;
    }
    return true;
}

void abandon_reports(Station& st)
{
    abandon_output(st.tap);
    abandon_output(st.junit);
    if (st.junit_cases)
        std::fclose(st.junit_cases);
    st.junit_cases = nullptr;
}

bool open_operator_terminal(Station& st, Str& error)
{
    if (!st.o.ask)
        return true;
    st.tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (st.tty < 0)
        error = Str("--ask needs a terminal: /dev/tty: ") + std::strerror(errno);
    return st.tty >= 0;
}

// A signal that was ignored when boardrun started (nohup, a background
// job) stays ignored.
void install_stop_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

// The plan, boardtest, the log directory, the terminals and the reports.
bool prepare(Station& st, Str& error)
{
    const Options& o = st.o;
    if (!build_plan(o, st.items, error) || !find_boardtest(o, st.exe, error))
        return false;
    if (!o.log_dir.empty() && !prepare_log_dir(o.log_dir, error))
        return false;
    // The live lines and the summary go where no report goes.
    bool report_on_stdout = o.tap == "-" || o.junit == "-";
    st.term = report_on_stdout ? stderr : stdout;
    st.live = isatty(fileno(st.term));
    if (!check_outputs_apart(st, error) || !open_operator_terminal(st, error) || !open_reports(st, error))
        return false;
    st.info.board_id = o.board_id;
    st.info.host = host_name();
    st.info.start_time = utc_now();
    st.info.boardtest = st.exe;
    for (const Item& i : st.items)
        st.width = std::strlen(i.test->name) > st.width ? std::strlen(i.test->name) : st.width;
    return true;
}

// The test's log files under --log-dir, written as the test prints; a
// test run twice in one plan keeps both outputs.
void open_logs(const Station& st, const char* name, const List<Result>& earlier, int logs[2], Str& base)
{
    int repeat = 1;
    for (const Result& e : earlier)
        repeat += e.name == name;
    base = st.o.log_dir + "/" + name + (repeat > 1 ? format("-%d", repeat) : Str());
    logs[0] = open_log(base + ".out");
    logs[1] = open_log(base + ".err");
}

void close_logs(int logs[2], const Str& base, int write_error)
{
    int error = logs[0] < 0 || logs[1] < 0 ? errno : write_error;
    for (int i = 0; i < 2; ++i)
        if (logs[i] >= 0 && close(logs[i]) != 0 && !error)
            error = errno;
    if (error)
        std::fprintf(stderr, "boardrun: cannot write %s.out or .err: %s\n", printable(base).c_str(),
                     std::strerror(error));
}

// Runs the plan's k-th test, judges it and, where a person has to judge
// and may, asks.
Result run_item(Station& st, size_t k, const List<Result>& earlier)
{
    const Item& it = st.items[k];
    Str counter = format("[%2zu/%zu] ", k + 1, st.items.size());
    Live state{st.term,
               counter + it.test->name + Str(st.width - std::strlen(it.test->name), ' ') + "  ", &it, -1};
    if (!st.live && *it.row->prompt) {
        std::fprintf(st.term, "%s%s: %s\n", counter.c_str(), it.test->name, it.row->prompt);
        std::fflush(st.term);
    }
    RunRequest req;
    req.exe = st.exe;
    req.name = it.test->name;
    req.limit = it.limit;
    req.stop = &stop_requested;
    if (st.live) {
        req.tick = show_running;
        req.tick_context = &state;
    }
    Str log_base;
    if (!st.o.log_dir.empty())
        open_logs(st, it.test->name, earlier, req.logs, log_base);
    Result r;
    r.name = it.test->name;
    r.outcome = run_test(req);
    if (!st.o.log_dir.empty())
        close_logs(req.logs, log_base, req.log_error);
    r.judgement = judge(*it.row, it.test->start_banner, it.test->end_banner, r.outcome,
                        it.banded ? &it.band : nullptr);
    if (r.judgement.verdict == Verdict::operator_ && st.tty >= 0) {
        if (st.live) {
            std::fputs("\r\033[K", st.term);
            std::fflush(st.term);
        }
        r.judgement = ask(st.tty, it.test->name, it.row->question, st.o.answer_limit);
    }
    // A reason is one line of a summary, however long the line it quotes.
    r.judgement.reason = clipped(r.judgement.reason, 400);
    return r;
}

// A finished test goes into the reports at once; its output is not kept
// any longer than that.
void report(Station& st, size_t k, Result& r)
{
    if (st.tap.file) {
        write_tap_result(st.tap.file, k + 1, r);
        std::fflush(st.tap.file);
    }
    if (st.junit_cases)
        write_junit_case(st.junit_cases, r);
    r.outcome.out = Str();
    r.outcome.err = Str();
}

void show_result(const Station& st, size_t k, const Result& r)
{
    Str counter = format("[%2zu/%zu] ", k + 1, st.items.size());
    Str line = (st.live ? "\r" : "") + counter + result_line(r, st.width) + (st.live ? "\033[K\n" : "\n");
    std::fputs(line.c_str(), st.term);
    std::fflush(st.term);
}

// The summary and the reports, with the tests a cut-short run left unrun;
// the run's exit status.
int finish(Station& st, const List<Result>& results)
{
    size_t not_run = st.items.size() - results.size();
    Str why = stop_requested ? interrupted_by() : Str("not reached");
    std::fputs("\n", st.term);
    write_summary(st.term, results);
    if (not_run)
        std::fprintf(st.term, "%zu %s not run: %s\n", not_run, not_run == 1 ? "test" : "tests", why.c_str());
    std::fflush(st.term);
    if (st.tap.file && not_run)
        write_tap_bail(st.tap.file, why);
    bool cases_ok = true;
    if (st.junit.file) {
        Counts c = count(results);
        c.not_run = static_cast<int>(not_run);
        write_junit_head(st.junit.file, c, st.items.size(), st.info);
        cases_ok = copy_file(st.junit_cases, st.junit.file);
        for (size_t k = results.size(); k < st.items.size(); ++k)
            write_junit_not_run(st.junit.file, st.items[k].test->name, "not run: " + why);
        write_junit_tail(st.junit.file);
        std::fclose(st.junit_cases);
        st.junit_cases = nullptr;
    }
    Str error;
    if (!cases_ok) {
        abandon_reports(st);
        return setup_error("cannot write " + printable(st.o.junit) + ": its test cases were lost");
    }
    if (!commit_output(st.tap, error) || !commit_output(st.junit, error)) {
        abandon_reports(st);
        return setup_error(error);
    }
    Counts c = count(results);
    if (stop_requested)
        return 1;  // tests were left unrun
    return c.fail + c.error > 0 ? 1 : 0;
}

int run(const Options& o)
{
    if (o.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (o.version) {
        std::puts("boardrun " BOARDRUN_VERSION);
        return 0;
    }
    if (o.list) {
        print_list(stdout);
        return 0;
    }
    Station st(o);
    Str error;
    if (!prepare(st, error)) {
        abandon_reports(st);
        return setup_error(error);
    }
    install_stop_handlers();
    if (st.tap.file)
        write_tap_head(st.tap.file, st.items.size(), st.info);

    List<Result> results;
    double t0 = monotonic();
    for (size_t k = 0; k < st.items.size() && !stop_requested; ++k) {
        Result r = run_item(st, k, results);
        report(st, k, r);
        show_result(st, k, r);
        results.push_back(r);
    }
    st.info.seconds = monotonic() - t0;
    return finish(st, results);
}

} // namespace

int main(int argc, char** argv)
{
    occupy_standard_descriptors();
    Options o;
    Str error;
    if (!parse_args(argc - 1, argv + 1, o, error))
        return setup_error(error);
    return run(o);
}
