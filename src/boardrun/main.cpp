// boardrun: the station's side of boardtest.  Runs tests one after another,
// each as its own boardtest process with a time limit, judges each by its
// verdict row, asks the operator where a person has to judge, and reports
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

#include "options.h"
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

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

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

bool make_dirs(const Str& dir, Str& error)
{
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        Str part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot make --log-dir " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool write_file(const Str& path, const Str& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(text.c_str(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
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
};

bool build_plan(const Options& o, List<Item>& items, Str& error)
{
    List<PlanItem> wanted;
    if (!o.plan.empty()) {
        Str text;
        if (!read_file(o.plan, text)) {
            error = "cannot read plan " + o.plan + ": " + std::strerror(errno);
            return false;
        }
        if (!parse_plan(text, o.plan, wanted, error))
            return false;
        if (wanted.empty()) {
            error = o.plan + ": no test in the plan";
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
            error = "--limit: unknown test name '" + l.name + "'";
            return false;
        }
    for (const PlanItem& w : wanted) {
        const TestInfo* t = find_test(w.name.c_str());
        if (!t) {
            error = (w.line ? o.plan + format(":%d: ", w.line) : Str()) + "unknown test name '" +
                    w.name + "'";
            return false;
        }
        const VerdictRow* row = verdict_row(t->name);
        if (!row) {
            error = Str("no verdict row for test ") + t->name;
            return false;
        }
        double limit = w.limit > 0 ? w.limit : row->limit;
        for (const Limit& l : o.limits)
            if (l.name == t->name)
                limit = l.seconds;
        items.push_back({t, row, limit});
    }
    return true;
}

void print_list(FILE* f)
{
    std::fputs("test        judged by   limit  what the limit is made of\n", f);
    for (size_t i = 0; i < boardtest_test_count; ++i) {
        const VerdictRow* r = verdict_row(boardtest_tests[i].name);
        if (!r)
            continue;
        const char* kind = r->kind == Kind::judged      ? "its lines"
                           : r->kind == Kind::operator_ ? "operator"
                                                        : "nothing";
        std::fprintf(f, "%-11s %-11s %5s  %s\n", r->name, kind, format_seconds(r->limit).c_str(),
                     r->waits);
        if (*r->question)
            std::fprintf(f, "%31sasks: %s\n", "", r->question);
    }
    std::fprintf(f, "A test past its limit gets SIGTERM, then SIGKILL %s later.\n",
                 format_seconds(kill_grace).c_str());
}

void say(int fd, const Str& s)
{
    (void)!write(fd, s.c_str(), s.size());
}

// Asks the operator's question on the terminal; the answer as a verdict.
// `answer` says what the operator answered: "yes", "no" or "none".
Judgement ask(int tty, const char* name, const char* question, double limit, Str& answer_given)
{
    Judgement j;
    j.type = "operator";
    tcflush(tty, TCIFLUSH);  // keys pressed while the test ran are no answer
    Str prompt = Str(name) + ": " + question + " [y/n] ";
    double t0 = monotonic();
    for (;;) {
        say(tty, prompt);
        Str answer;
        bool got_line = false;
        while (!got_line) {
            double left = limit - (monotonic() - t0);
            if (left <= 0 || stop_requested)
                break;
            pollfd p{tty, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            char buf[256];
            ssize_t got = read(tty, buf, sizeof buf);
            if (got <= 0)
                break;
            answer.append(buf, static_cast<size_t>(got));
            got_line = answer.find('\n') != Str::npos;
        }
        if (!got_line) {
            answer_given = "none";
            say(tty, "\n");
            j.verdict = Verdict::fail;
            j.reason = "no answer within " + format_seconds(limit) + ": " + question;
            return j;
        }
        Str a;
        for (size_t i = 0; i < answer.size(); ++i) {
            char c = answer[i];
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                a += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (a == "y" || a == "yes" || a == "n" || a == "no")
            answer_given = a[0] == 'y' ? "yes" : "no";
        if (a == "y" || a == "yes") {
            j.verdict = Verdict::pass;
            j.reason = "confirmed by the operator";
            j.type = "";
            return j;
        }
        if (a == "n" || a == "no") {
            j.verdict = Verdict::fail;
            j.reason = Str("not confirmed by the operator: ") + question;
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

// An identity of the boardtest build run: its size and a 64-bit FNV-1a
// hash of its bytes (two builds that differ differ here).
Str build_identity(const Str& exe)
{
    FILE* f = std::fopen(exe.c_str(), "rb");
    if (!f)
        return exe;
    unsigned long long h = 0xcbf29ce484222325ULL;
    unsigned long long size = 0;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ buf[i]) * 0x100000001b3ULL;
        size += n;
    }
    std::fclose(f);
    return exe + format(" %llu bytes fnv1a64:%016llx", size, h);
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
        store_ = records::open_store(o.results, error);
        if (!store_)
            return false;
        records::Run run;
        run.board_id = o.board_id;
        run.station = o.station.empty() ? info.host : o.station;
        for (const Item& it : items)
            run.plan += Str(it.test->name) + " " + format_seconds(it.limit) + "\n";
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
        records::TestRecord t;
        t.seq = seq;
        t.test = r.name;
        t.verdict = verdict_name(r.judgement.verdict);
        t.reason = r.judgement.reason;
        t.seconds = r.outcome.seconds;
        t.exit_status = r.outcome.exited ? r.outcome.status : -1;
        t.signal = r.outcome.exited ? 0 : r.outcome.signal;
        t.answer = answer;
        t.out = r.outcome.out;
        t.err = r.outcome.err;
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
    records::Store* store_ = nullptr;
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
    records::Store* store = records::open_store(q.results, error);
    if (!store)
        return setup_error(error);
    records::Filter f;
    f.board_id = q.board_id;
    f.by_board = q.by_board;
    f.test = q.test;
    f.since = q.since;
    bool ok;
    if (q.command == "history") {
        List<records::HistoryRun> runs;
        ok = store->history(f, runs, error);
        text = records::history_text(runs, q.format);
    } else {
        records::Yield y;
        ok = store->yield(f, y, error);
        text = records::yield_text(y, q.format);
    }
    delete store;
    if (!ok)
        return setup_error("cannot read the records: " + error);
    if (std::fwrite(text.c_str(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return setup_error(Str("cannot write the answer: ") + std::strerror(errno));
    return 0;
#else
    return setup_error(q.command + ": records are not in this build of boardrun");
#endif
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
    Str error, exe;
    List<Item> items;
    if (!build_plan(o, items, error) || !find_boardtest(o, exe, error))
        return setup_error(error);
    if (!o.log_dir.empty() && !make_dirs(o.log_dir, error))
        return setup_error(error);

    // Reports are opened before the first test, so that a bad path stops
    // the run before it starts.
    FILE* tap_file = nullptr;
    FILE* junit_file = nullptr;
    for (auto [path, file] : {std::pair<const Str*, FILE**>{&o.tap, &tap_file}, {&o.junit, &junit_file}}) {
        if (path->empty())
            continue;
        *file = *path == "-" ? stdout : std::fopen(path->c_str(), "wb");
        if (!*file)
            return setup_error("cannot write " + *path + ": " + std::strerror(errno));
    }

    int tty = -1;
    if (o.ask) {
        tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (tty < 0)
            return setup_error(Str("--ask needs a terminal: /dev/tty: ") + std::strerror(errno));
    }

    // The live lines and the summary go where no report goes.
    bool report_on_stdout = o.tap == "-" || o.junit == "-";
    FILE* term = report_on_stdout ? stderr : stdout;
    bool live = isatty(fileno(term));

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    RunInfo info;
    info.board_id = o.board_id;
    info.host = host_name();
    info.start_time = utc_now();
    info.boardtest = exe;
    Recorder record;
    if (!record.open(o, info, items, o.results.empty() ? Str() : build_identity(exe), error))
        return setup_error(error);
    size_t width = 4;
    for (const Item& i : items)
        width = std::strlen(i.test->name) > width ? std::strlen(i.test->name) : width;

    List<Result> results;
    double t0 = monotonic();
    for (size_t k = 0; k < items.size() && !stop_requested; ++k) {
        const Item& it = items[k];
        Str counter = format("[%2zu/%zu] ", k + 1, items.size());
        Live state{term, counter + it.test->name + Str(width - std::strlen(it.test->name), ' ') + "  ",
                   &it, -1};
        if (!live && *it.row->prompt) {
            std::fprintf(term, "%s%s: %s\n", counter.c_str(), it.test->name, it.row->prompt);
            std::fflush(term);
        }

        RunRequest req;
        req.exe = exe;
        req.name = it.test->name;
        req.limit = it.limit;
        req.stop = &stop_requested;
        if (live) {
            req.tick = show_running;
            req.tick_context = &state;
        }
        Result r;
        r.name = it.test->name;
        r.outcome = run_test(req);
        r.judgement = judge(*it.row, it.test->start_banner, it.test->end_banner, r.outcome);
        Str answer;
        if (r.judgement.verdict == Verdict::operator_ && tty >= 0) {
            if (live) {
                std::fputs("\r\033[K", term);
                std::fflush(term);
            }
            r.judgement = ask(tty, it.test->name, it.row->question, o.answer_limit, answer);
        }
        record.add(static_cast<int>(k) + 1, r, answer);
        if (!o.log_dir.empty()) {
            // A test run twice in one plan keeps both outputs.
            int repeat = 1;
            for (const Result& earlier : results)
                repeat += earlier.name == r.name;
            Str base = o.log_dir + "/" + r.name + (repeat > 1 ? format("-%d", repeat) : Str());
            if (!write_file(base + ".out", r.outcome.out) || !write_file(base + ".err", r.outcome.err))
                std::fprintf(stderr, "boardrun: cannot write %s.out or .err: %s\n", base.c_str(),
                             std::strerror(errno));
        }
        Str line = (live ? "\r" : "") + counter + result_line(r, width) + (live ? "\033[K\n" : "\n");
        std::fputs(line.c_str(), term);
        std::fflush(term);
        results.push_back(r);
    }
    info.seconds = monotonic() - t0;

    std::fputs("\n", term);
    write_summary(term, results);
    std::fflush(term);
    if (tap_file)
        write_tap(tap_file, results, info);
    if (junit_file)
        write_junit(junit_file, results, info);
    Counts c = count(results);
    record.end(stop_requested ? "interrupted" : c.fail + c.error > 0 ? "failed" : "passed");
    int status = 0;
    for (FILE* f : {tap_file, junit_file})
        if (f && (std::fflush(f) != 0 || std::ferror(f) || (f != stdout && std::fclose(f) != 0)))
            status = setup_error("cannot write a report");
    if (record.failed())
        status = setup_error("the run's records are incomplete: " + o.results);
    if (status)
        return status;
    if (stop_requested)
        return 1;  // tests were left unrun
    return c.fail + c.error > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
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
