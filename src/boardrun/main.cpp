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

#include <pthread.h>

#include "files.h"
#include "options.h"
#include "overlap.h"
#include "plan.h"
#include "report.h"
#include "runner.h"
#include "tests.h"
#include "text.h"
#include "verdicts.h"
#ifdef BOARDRUN_SERVE
#include "serve.h"
#endif
#ifdef BOARDRUN_RECORDS
#include "records/records.h"
#endif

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
// `answer_given` says what the operator answered: "yes", "no" or "none".
Judgement ask(int tty, const char* name, const char* question, double limit, Str& answer_given)
{
    tcflush(tty, TCIFLUSH);  // keys pressed while the test ran are no answer
    Str prompt = Str(name) + ": " + question + " [y/n] ";
    double t0 = monotonic();
    for (;;) {
        say(tty, prompt);
        Str answer;
        Answer got = read_answer(tty, t0, limit, answer);
        Reply reply = got == Answer::interrupted ? Reply::interrupted
                      : got == Answer::end_of_input ? Reply::end_of_input
                                                    : Reply::late;
        if (got == Answer::line) {
            Str a;
            for (size_t i = 0; i < answer.size(); ++i) {
                char c = answer[i];
                if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                    a += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (a != "y" && a != "yes" && a != "n" && a != "no") {
                prompt = "please answer y or n: ";
                continue;
            }
            reply = a[0] == 'y' ? Reply::yes : Reply::no;
        } else {
            say(tty, "\n");
        }
        answer_given = reply_answer(reply);
        return operator_judgement(name, question, reply, limit, interrupted_by());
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

// The run's record, when --results asks for one.  The record is opened and
// the run begun before the first test, so that a database that cannot be
// reached stops the run before it starts.  Each result is written as soon
// as it is judged.  Should writing fail midway, the run goes on without
// records (one message), its reports are written, and boardrun ends with 2.
class Recorder {
public:
    ~Recorder()
    {
#ifdef BOARDRUN_RECORDS
        delete store_;
#endif
    }
    bool open(const Options& o, const RunInfo& info, const List<Item>& items, const Str& build, Str& error)
    {
        if (o.results.empty())
            return true;
#ifdef BOARDRUN_RECORDS
        store_ = records_db::open_store(o.results, records_db::Access::write, error);
        if (!store_)
            return false;
        records_db::Run run;
        run.board_id = o.board_id;
        run.station = o.station.empty() ? info.host : o.station;
        run.plan = plan_text(items);
        run.build = build;
        run.started = info.start_time;
        if (!store_->begin_run(run, id_, error)) {
            error = "cannot record the run: " + error;
            return false;
        }
        return true;
#else
        (void)info, (void)items, (void)build;
        error = "--results: records are not in this build of boardrun";
        return false;
#endif
    }
    void add(int seq, const Result& r, const Str& answer)
    {
#ifdef BOARDRUN_RECORDS
        if (!store_ || failed_)
            return;
        records_db::TestRecord t = records_db::test_record(seq, r, answer);
        Str error;
        if (!store_->add_result(id_, t, error))
            lost(error);
#else
        (void)seq, (void)r, (void)answer;
#endif
    }
    void end(const char* outcome)
    {
#ifdef BOARDRUN_RECORDS
        Str error;
        if (store_ && !failed_ && !store_->end_run(id_, outcome, utc_now(), error))
            lost(error);
#else
        (void)outcome;
#endif
    }
    bool failed() const { return failed_; }

private:
    void lost(const Str& error)
    {
        failed_ = true;
        std::fprintf(stderr, "boardrun: cannot record the run any more (%s); the run goes on in its reports\n",
                     error.c_str());
    }
#ifdef BOARDRUN_RECORDS
    records_db::Store* store_ = nullptr;
    long long id_ = 0;
#endif
    bool failed_ = false;
};

// boardrun history / yield.
int answer_query(const Query& q)
{
    if (q.help) {
        std::fputs(query_usage_text, stdout);
        return 0;
    }
#ifdef BOARDRUN_RECORDS
    Str error, text;
    // A question never makes a database: a mistyped path says so.
    if (!q.results.starts_with("postgres")) {
        Str path = q.results.starts_with("sqlite:") ? q.results.substr(7) : q.results;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return setup_error("no records at " + path + ": " + std::strerror(errno));
    }
    records_db::Store* store = records_db::open_store(q.results, records_db::Access::read, error);
    if (!store)
        return setup_error(error);
    records_db::Filter f;
    f.board_id = q.board_id;
    f.by_board = q.by_board;
    f.test = q.test;
    f.since = q.since;
    bool ok;
    records_db::FileOut out(stdout);  // history is written as it is read
    if (q.command == "history") {
        ok = records_db::write_history(*store, f, q.format, out, error);
    } else {
        records_db::Yield y;
        ok = store->yield(f, y, error);
        text = records_db::yield_text(y, q.format);
    }
    delete store;
    if (!out.error.empty())
        return setup_error("cannot write the answer: " + out.error);
    if (!ok)
        return setup_error("cannot read the records: " + error);
    if (std::fwrite(text.c_str(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return setup_error(Str("cannot write the answer: ") + std::strerror(errno));
    return 0;
#else
    return setup_error(q.command + ": records are not in this build of boardrun");
#endif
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
    Recorder record;      // --results
    List<bool> reported;  // by place in the plan: the test's result is in the reports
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

// The plan, boardtest, the log directory, the terminals, the reports and
// the run's record.
bool prepare(Station& st, Str& error)
{
    const Options& o = st.o;
    if (!build_plan(o, st.items, error))
        return false;
    if (!choose_boardtest(o, st.exe, error))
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
    for (const Item& i : st.items) {
        st.width = std::strlen(i.test->name) > st.width ? std::strlen(i.test->name) : st.width;
        st.reported.push_back(false);
    }
    // Last, so that no run is begun in the records for a run that does not
    // start; a database that cannot be reached stops it before its first test.
    return st.record.open(o, st.info, st.items, o.results.empty() ? Str() : build_name(o, st.exe), error);
}

// The test's log files under --log-dir, written as the test prints; a
// test run twice in one plan keeps both outputs.
void open_logs(const Station& st, size_t k, int logs[2], Str& base)
{
    const TestInfo* test = st.items[k].test;
    int repeat = 1;
    for (size_t e = 0; e < k; ++e)
        repeat += st.items[e].test == test;
    base = st.o.log_dir + "/" + test->name + (repeat > 1 ? format("-%d", repeat) : Str());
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

// One test of the plan, from its start to its judgement; on the main
// thread, or with --overlap its run on a thread of its own.
struct Attempt {
    RunRequest req;
    Str log_base;
    Outcome outcome;
};

// The plan's k-th test, ready to run (its log files open).
void begin_item(const Station& st, size_t k, Attempt& a)
{
    const Item& it = st.items[k];
    a.req.exe = st.exe;
    a.req.prefix = st.o.via;
    a.req.name = it.test->name;
    a.req.limit = it.limit;
    a.req.stop = &stop_requested;
    if (!st.o.log_dir.empty())
        open_logs(st, k, a.req.logs, a.log_base);
}

// The k-th test run: its logs closed, judged and, where a person has to
// judge and may, asked (`answer`: what the operator answered, if asked).
Result judge_item(Station& st, size_t k, Attempt& a, Str& answer)
{
    const Item& it = st.items[k];
    if (!st.o.log_dir.empty())
        close_logs(a.req.logs, a.log_base, a.req.log_error);
    Result r;
    r.name = it.test->name;
    r.outcome = a.outcome;
    r.judgement = judge(*it.row, it.test->start_banner, it.test->end_banner, r.outcome,
                        it.banded ? &it.band : nullptr);
    if (r.judgement.verdict == Verdict::operator_ && st.tty >= 0) {
        if (st.live) {
            std::fputs("\r\033[K", st.term);
            std::fflush(st.term);
        }
        r.judgement = ask(st.tty, it.test->name, it.row->question, st.o.answer_limit, answer);
    }
    // A reason is one line of a summary, however long the line it quotes.
    r.judgement.reason = clipped(r.judgement.reason, 400);
    return r;
}

// Runs the plan's k-th test in the foreground, its running time on the
// live line, and judges it.
Result run_item(Station& st, size_t k, Str& answer)
{
    const Item& it = st.items[k];
    Str counter = format("[%2zu/%zu] ", k + 1, st.items.size());
    Live state{st.term,
               counter + it.test->name + Str(st.width - std::strlen(it.test->name), ' ') + "  ", &it, -1};
    if (!st.live && *it.row->prompt) {
        std::fprintf(st.term, "%s%s: %s\n", counter.c_str(), it.test->name, it.row->prompt);
        std::fflush(st.term);
    }
    Attempt a;
    begin_item(st, k, a);
    if (st.live) {
        a.req.tick = show_running;
        a.req.tick_context = &state;
    }
    a.outcome = run_test(a.req);
    return judge_item(st, k, a, answer);
}

// A finished test goes into the records and the reports at once; its
// output is not kept any longer than that.
void report(Station& st, size_t k, Result& r, const Str& answer)
{
    st.record.add(static_cast<int>(k) + 1, r, answer);
    if (st.tap.file) {
        write_tap_result(st.tap.file, k + 1, r);
        std::fflush(st.tap.file);
    }
    if (st.junit_cases)
        write_junit_case(st.junit_cases, r);
    r.outcome.out = Str();
    r.outcome.err = Str();
    st.reported[k] = true;
}

void show_result(const Station& st, size_t k, const Result& r)
{
    Str counter = format("[%2zu/%zu] ", k + 1, st.items.size());
    Str line = (st.live ? "\r" : "") + counter + result_line(r, st.width) + (st.live ? "\033[K\n" : "\n");
    std::fputs(line.c_str(), st.term);
    std::fflush(st.term);
}

// The summary, the reports with the tests a cut-short run left unrun, and
// the end of the run's record; the run's exit status.
int finish(Station& st, const List<Result>& results)
{
    size_t not_run = st.items.size() - results.size();
    Str why = stop_requested ? interrupted_by() : Str("not reached");
    std::fputs("\n", st.term);
    write_summary(st.term, results);
    if (not_run)
        std::fprintf(st.term, "%zu %s not run: %s\n", not_run, not_run == 1 ? "test" : "tests", why.c_str());
    std::fflush(st.term);
    Counts c = count(results);
    st.record.end(stop_requested ? "interrupted" : c.fail + c.error > 0 ? "failed" : "passed");
    if (st.tap.file && not_run)
        write_tap_bail(st.tap.file, why);
    bool cases_ok = true;
    if (st.junit.file) {
        Counts jc = c;
        jc.not_run = static_cast<int>(not_run);
        write_junit_head(st.junit.file, jc, st.items.size(), st.info);
        cases_ok = copy_file(st.junit_cases, st.junit.file);
        for (size_t k = 0; k < st.items.size(); ++k)
            if (!st.reported[k])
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
    if (st.record.failed())
        return setup_error("the run's records are incomplete: " + printable(st.o.results));
    if (stop_requested)
        return 1;  // tests were left unrun
    return c.fail + c.error > 0 ? 1 : 0;
}

// The plan's tests, one after another; with --overlap a test that judges
// itself runs beside the others where the records allow.  Results go to
// the records, the reports and the terminal in plan order.
class Schedule {
public:
    explicit Schedule(Station& st) : st_(st), n_(st.items.size())
    {
        for (size_t k = 0; k < n_; ++k) {
            slots_.push_back(Slot());
        }
    }

    void run()
    {
        for (size_t k = 0; k < n_ && !stop_requested; ++k) {
            if (slots_[k].started)
                continue;  // ran in the background
            if (bg_running_ && !may_run_beside(st_.items[bg_].test->name, st_.items[k].test->name))
                join_background();
            if (st_.o.overlap && !bg_running_) {
                start_background(k);
                if (slots_[k].started)
                    continue;
            }
            slots_[k].started = true;
            Slot& s = slots_[k];
            s.result = run_item(st_, k, s.answer);
            s.done = true;
            deliver();
        }
        join_background();
        // Stopped: tests left unrun are not results; one that ran in the
        // background beyond them is, and is reported in its place.
        for (size_t k = shown_; k < n_; ++k)
            if (slots_[k].done)
                put_out(k);
    }

    const List<Result>& results() const { return results_; }

private:
    struct Slot {
        bool started = false, done = false;
        Result result;
        Str answer;
    };

    // At most one test in the background at a time, on a thread of its own
    // (run_test waits for its own process only).
    static void* background_main(void* self)
    {
        Attempt* a = static_cast<Attempt*>(self);
        a->outcome = run_test(a->req);
        return nullptr;
    }

    // With --overlap, a test that may run beside others starts as early as
    // every test before it in the plan may run beside it: GPS starts with
    // the first test and runs while the operator works through the keys.
    void start_background(size_t from)
    {
        size_t j = from;
        while (j < n_ && (slots_[j].started || !runs_beside_others(st_.items[j].test->name)))
            ++j;
        if (j == n_)
            return;
        for (size_t i = from; i < j; ++i)
            if (!slots_[i].started && !may_run_beside(st_.items[j].test->name, st_.items[i].test->name))
                return;
        bg_attempt_ = Attempt();
        begin_item(st_, j, bg_attempt_);
        if (pthread_create(&bg_thread_, nullptr, background_main, &bg_attempt_) != 0) {
            if (!st_.o.log_dir.empty())
                for (int& fd : bg_attempt_.req.logs)
                    if (fd >= 0)
                        close(fd);
            return;  // it runs in its turn instead
        }
        bg_ = j;
        bg_running_ = slots_[j].started = true;
    }

    void join_background()
    {
        if (!bg_running_)
            return;
        pthread_join(bg_thread_, nullptr);
        bg_running_ = false;
        Slot& s = slots_[bg_];
        s.result = judge_item(st_, bg_, bg_attempt_, s.answer);
        s.done = true;
        deliver();
    }

    // The results that are due, in plan order.
    void deliver()
    {
        for (; shown_ < n_ && slots_[shown_].done; ++shown_)
            put_out(shown_);
    }

    void put_out(size_t k)
    {
        Slot& s = slots_[k];
        report(st_, k, s.result, s.answer);
        show_result(st_, k, s.result);
        results_.push_back(s.result);
    }

    Station& st_;
    size_t n_;
    List<Slot> slots_;
    size_t shown_ = 0;
    List<Result> results_;
    Attempt bg_attempt_;
    pthread_t bg_thread_{};
    size_t bg_ = 0;
    bool bg_running_ = false;
};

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

    double t0 = monotonic();
    Schedule schedule(st);
    schedule.run();
    st.info.seconds = monotonic() - t0;
    return finish(st, schedule.results());
}

} // namespace

int main(int argc, char** argv)
{
    occupy_standard_descriptors();
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
#ifdef BOARDRUN_SERVE
        return serve_main(argc - 2, argv + 2);
#else
        return setup_error("serve: not in this build (the station's page is built on the host)");
#endif
    }
    Options o;
    Str error;
    if (is_query(argc - 1, argv + 1)) {
        Query q;
        if (!parse_query(argc - 1, argv + 1, q, error))
            return setup_error(error);
        return answer_query(q);
    }
    if (!parse_args(argc - 1, argv + 1, o, error))
        return setup_error(error);
    return run(o);
}
