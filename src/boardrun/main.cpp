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
#include "overlap.h"
#include "plan.h"
#include "report.h"
#include "engine.h"
#include "sinks.h"
#include "tests.h"
#include "text.h"
#include "verdicts.h"
#ifdef BOARDRUN_SERVE
#include "serve.h"
#endif
#ifdef BOARDRUN_RECORDS
#include "records/records.h"
#include "records/recorder.h"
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

// boardrun history / yield.
int answer_query(const Query& q)
{
    if (q.help) {
        std::fputs(usage_of(q.command == "history" ? history_options : yield_options).c_str(), stdout);
        return 0;
    }
    if (q.version) {
        std::puts("boardrun " BOARDRUN_VERSION);
        return 0;
    }
#ifdef BOARDRUN_RECORDS
    Str error, text;
    // A question never makes a database: a mistyped path says so.
    RecordsUrl named = records_url(q.results);
    if (!named.server) {
        const Str& path = named.path;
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
    f.until = q.until;
    f.station = q.station;
    f.operator_id = q.operator_id;
    bool ok;
    records_db::FileOut out(stdout);  // history is written as it is read
    if (q.command == "history") {
        ok = records_db::write_history(*store, f, q.format, out, error);
    } else if (!q.by.empty()) {
        // The line's charts ask the same (records/line.cpp).
        records_db::By by = records_db::By::day;
        records_db::by_named(q.by, by);
        records_db::Window w;
        // As the other questions read them: --until a day includes that day.
        if (!q.since.empty())
            time_bound(q.since, false, w.from);
        if (!q.until.empty())
            time_bound(q.until, true, w.until);
        w.station = q.station;
        w.operator_id = q.operator_id;
        List<records_db::Bucket> rows;
        ok = store->yield_by(w, by, rows, error);
        text = records_db::buckets_text(by, rows, q.format);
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
    RunInfo info;
#ifdef BOARDRUN_RECORDS
    records_db::RecordsSink* record = nullptr;  // --results
#endif
    explicit Station(const Options& options) : o(options) {}
    ~Station()
    {
#ifdef BOARDRUN_RECORDS
        delete record;
#endif
    }
};

// Two outputs that are the same file would interleave their texts or
// replace one another: the two reports, a report and the live lines, and
// any of them, or the records, and a test's log.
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
    if (o.log_dir.empty())
        return true;
    Str records = records_url(o.results).path;
    for (size_t k = 0; k < st.items.size(); ++k)
        for (const char* end : {".out", ".err"}) {
            Str log = LogDirSink::base_of(o.log_dir, st.items, k) + end;
            FileId log_id = file_id(log);
            for (auto [option, path] : {std::pair<const char*, const Str*>{"--tap", &o.tap},
                                        {"--junit", &o.junit},
                                        {"--results", &records}})
                if (!path->empty() && *path != "-" && same_file(file_id(*path), log_id)) {
                    error = Str(option) + " " + printable(*path) + " is the same file as the log " +
                            printable(log);
                    return false;
                }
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

// The run's record: opened and begun last, so that no run is begun in the
// records for a run that does not start; records that cannot be reached
// stop it before its first test.
bool open_record(Station& st, Str& error)
{
    const Options& o = st.o;
    if (o.results.empty())
        return true;
#ifdef BOARDRUN_RECORDS
    st.record = new records_db::RecordsSink(o.results, o.station.empty() ? st.info.host : o.station,
                                            build_name(o, st.exe), "boardrun");
    st.record->set_operator(o.operator_id);
    st.record->set_slot(st.info.slot);
    return st.record->begin(o.board_id, st.items, st.info.start_time, 0, error);
#else
    error = "--results: records are not in this build of boardrun";
    return false;
#endif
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
    return open_record(st, error);
}

Str why_stopped(void*)
{
    return interrupted_by();
}

// The reports put in place; the run's exit status.
int conclude(Station& st, const RunState& run, const JunitSink* junit, const LogDirSink* logs)
{
    if (st.junit_cases) {
        std::fclose(st.junit_cases);
        st.junit_cases = nullptr;
    }
    Str error;
    if (junit && !junit->ok()) {
        abandon_reports(st);
        return setup_error("cannot write " + printable(st.o.junit) + ": its test cases were lost");
    }
    if (!commit_output(st.tap, error) || !commit_output(st.junit, error)) {
        abandon_reports(st);
        return setup_error(error);
    }
#ifdef BOARDRUN_RECORDS
    if (st.record && st.record->failed())
        return setup_error("the run's records are incomplete: " + printable(st.o.results));
#endif
    // Logs lost are records lost.
    if (logs && logs->failed())
        return setup_error("the run's logs are incomplete: " + printable(st.o.log_dir));
    if (run.stopped)
        return 1;  // tests were left unrun
    Counts c = count(run.results);
    return c.fail + c.error > 0 ? 1 : 0;
}

int run(const Options& o)
{
    if (o.help) {
        std::fputs(usage_of(boardrun_options).c_str(), stdout);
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

    // The sinks in the order a result reaches them: the records first
    // (written as soon as judged), the reports, the logs, the terminal.
    TerminalSink terminal(st.term, st.live);
    TerminalAnswers answers(st.tty, &stop_requested);
    TapSink tap(st.tap.file);
    JunitSink junit(st.junit.file, st.junit_cases);
    LogDirSink logs(o.log_dir);
    EngineSetup setup;
    setup.items = st.items;
    setup.exe = st.exe;
    setup.via = o.via;
    setup.overlap = o.overlap;
    setup.stop_at_first_failure = o.stop_at_first_failure;
    setup.answer_limit = o.answer_limit;
    setup.info = st.info;
    setup.stop = &stop_requested;
    setup.why = why_stopped;
    setup.answers = st.tty >= 0 ? &answers : nullptr;
#ifdef BOARDRUN_RECORDS
    if (st.record)
        setup.sinks.push_back(st.record);
#endif
    if (st.tap.file)
        setup.sinks.push_back(&tap);
    if (st.junit.file)
        setup.sinks.push_back(&junit);
    if (!o.log_dir.empty())
        setup.sinks.push_back(&logs);
    setup.sinks.push_back(&terminal);
    Engine engine(setup);
    engine.run();
    return conclude(st, engine.state(), st.junit.file ? &junit : nullptr, o.log_dir.empty() ? nullptr : &logs);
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
    if (argc > 1 && std::strcmp(argv[1], "line") == 0) {
#if defined(BOARDRUN_SERVE) && defined(BOARDRUN_RECORDS)
        return line_main(argc - 2, argv + 2);
#else
        return setup_error("line: not in this build (the line's page is built on the host, with records)");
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
