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
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "files.h"
#include "fixture.h"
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


// Everything one run needs, set up before its first test.  With a
// fixture, one for each slot: its board, its reports and logs.
struct Station {
    Options o;         // a fixture's slot: its own via
    Str slot;          // the fixture's slot; empty: no fixture
    List<Str> via;     // how its board is reached
    Str tap_path, junit_path, log_dir, board_id;  // as the options say, named for the slot
    Str exe;           // boardtest
    List<Item> items;  // the plan
    Output tap, junit;  // the reports, when asked for
    FILE* junit_cases = nullptr;  // JUnit's test cases, until its totals are known
    int tty = -1;         // the operator's terminal, with --ask
    bool asks = true;     // opens it: a fixture's first slot, for all
    FILE* term = stdout;  // the live lines and the summary
    bool live = false;    // term is a terminal: lines are rewritten in place
    RunInfo info;
#ifdef BOARDRUN_RECORDS
    records_db::RecordsSink* record = nullptr;  // --results
#endif
    explicit Station(const Options& options)
        : o(options), via(options.via), tap_path(options.tap), junit_path(options.junit), log_dir(options.log_dir),
          board_id(options.board_id)
    {
    }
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
    const Str &tap = st.tap_path, &junit = st.junit_path;
    if (!tap.empty() && !junit.empty() && same_file(id(tap), id(junit))) {
        error = "--tap " + printable(tap) + " and --junit " + printable(junit) + " are the same file";
        return false;
    }
    FileId term = descriptor_id(fileno(st.term));
    for (auto [option, path] : {std::pair<const char*, const Str*>{"--tap", &tap}, {"--junit", &junit}})
        if (!path->empty() && *path != "-" && same_file(file_id(*path), term)) {
            error = Str(option) + " " + printable(*path) + " is the same file as the live lines (" +
                    (st.term == stdout ? "standard output" : "standard error") + ")";
            return false;
        }
    if (st.log_dir.empty())
        return true;
    Str records = records_url(st.o.results).path;
    for (size_t k = 0; k < st.items.size(); ++k)
        for (const char* end : {".out", ".err"}) {
            Str log = LogDirSink::base_of(st.log_dir, st.items, k) + end;
            FileId log_id = file_id(log);
            for (auto [option, path] : {std::pair<const char*, const Str*>{"--tap", &tap},
                                        {"--junit", &junit},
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
    if (!st.tap_path.empty() && !open_output(st.tap_path, st.tap, error))
        return false;
    if (!st.junit_path.empty()) {
        if (!open_output(st.junit_path, st.junit, error))
            return false;
        st.junit_cases = scratch_file(st.junit_path, error);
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
    if (!st.o.ask || !st.asks)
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
    return st.record->begin(st.board_id, st.items, st.info.start_time, 0, error);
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
    if (!st.log_dir.empty() && !prepare_log_dir(st.log_dir, error))
        return false;
    // The live lines and the summary go where no report goes; a fixture's
    // boards share the terminal, a line each, never rewritten in place.
    bool report_on_stdout = o.tap == "-" || o.junit == "-";
    st.term = report_on_stdout ? stderr : stdout;
    st.live = st.slot.empty() && isatty(fileno(st.term));
    if (!check_outputs_apart(st, error) || !open_operator_terminal(st, error) || !open_reports(st, error))
        return false;
    st.info.board_id = st.board_id;
    st.info.slot = st.slot;
    st.info.host = host_name();
    st.info.start_time = utc_now();
    st.info.boardtest = st.exe;
    return true;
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
        return setup_error("cannot write " + printable(st.junit_path) + ": its test cases were lost");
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
        return setup_error("the run's logs are incomplete: " + printable(st.log_dir));
    if (run.stopped)
        return 1;  // tests were left unrun
    Counts c = count(run.results);
    return c.fail + c.error > 0 ? 1 : 0;
}

// One board's run through the engine, with its sinks in the order a
// result reaches them: the records first (written as soon as judged), the
// reports, the logs, the terminal.  Its exit status.
int run_station(Station& st, AnswerSource* answers, Person* person)
{
    const Options& o = st.o;
    TerminalSink terminal(st.term, st.live, st.slot);
    TapSink tap(st.tap.file);
    JunitSink junit(st.junit.file, st.junit_cases);
    LogDirSink logs(st.log_dir);
    EngineSetup setup;
    setup.items = st.items;
    setup.exe = st.exe;
    setup.via = st.via;
    setup.overlap = o.overlap;
    setup.stop_at_first_failure = o.stop_at_first_failure;
    setup.answer_limit = o.answer_limit;
    setup.info = st.info;
    setup.stop = &stop_requested;
    setup.why = why_stopped;
    setup.answers = answers;
    setup.person = person;
    setup.slot = st.slot;
#ifdef BOARDRUN_RECORDS
    if (st.record)
        setup.sinks.push_back(st.record);
#endif
    if (st.tap.file)
        setup.sinks.push_back(&tap);
    if (st.junit.file)
        setup.sinks.push_back(&junit);
    if (!st.log_dir.empty())
        setup.sinks.push_back(&logs);
    setup.sinks.push_back(&terminal);
    Engine engine(setup);
    engine.run();
    return conclude(st, engine.state(), st.junit.file ? &junit : nullptr, st.log_dir.empty() ? nullptr : &logs);
}

// A report's file for one slot: its name before the extension
// ("plan.xml" becomes "plan.slot-1.xml").
Str slotted(const Str& path, const Str& slot)
{
    size_t slash = path.rfind('/');
    size_t base = slash == Str::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == Str::npos || dot <= base)
        return path + "." + slot;
    return path.substr(0, dot) + "." + slot + path.substr(dot);
}

// The board's build links no C++ run-time (no operator new): objects are
// made in memory of our own.
template <class T, class... Args> T* make(Args&&... args)
{
    return new (grow(nullptr, sizeof(T))) T(static_cast<Args&&>(args)...);
}
template <class T> void unmake(T* p)
{
    p->~T();
    std::free(p);
}

struct SlotThread {
    Station* st = nullptr;
    TerminalAnswers* answers = nullptr;
    Person* person = nullptr;
    int status = 0;
    pthread_t thread{};
    int started = -1;  // pthread_create's answer
};

void* slot_main(void* p)
{
    SlotThread* t = static_cast<SlotThread*>(p);
    t->status = run_station(*t->st, t->st->o.ask ? t->answers : nullptr, t->person);
    return nullptr;
}

// The boards of a fixture at once, one slot each, with one operator: the
// worst of their exit statuses.
int run_fixture(const Options& o)
{
    List<FixtureSlot> slots;
    Str error;
    if (!read_fixture(o.fixture, slots, error))
        return setup_error(error);
    List<Station*> stations;
    List<Str> ids;
    for (const FixtureSlot& f : slots) {
        (void)f;
        ids.push_back(Str());
    }
    for (const Str& b : o.board_ids) {
        size_t eq = b.find('=');
        Str slot = b.substr(0, eq);
        size_t k = 0;
        while (k < slots.size() && slots[k].name != slot)
            ++k;
        if (k == slots.size())
            return setup_error("--board-id " + printable(clipped(b, 60)) + ": no slot " +
                               printable(clipped(slot, 40)) + " in the fixture");
        ids[k] = b.substr(eq + 1);
    }
    bool ok = true;
    for (size_t k = 0; k < slots.size() && ok; ++k) {
        Station* st = make<Station>(o);
        stations.push_back(st);
        st->slot = slots[k].name;
        st->via = slots[k].via;
        st->o.via = slots[k].via;
        st->asks = k == 0;
        st->board_id = ids[k];
        if (!o.tap.empty())
            st->tap_path = slotted(o.tap, st->slot);
        if (!o.junit.empty())
            st->junit_path = slotted(o.junit, st->slot);
        if (!o.log_dir.empty())
            st->log_dir = o.log_dir + "/" + st->slot;
        if (k > 0)
            st->tty = stations[0]->tty;
        ok = prepare(*st, error);
    }
    // Every slot's run is begun in the records only once all are ready.
    for (size_t k = 0; k < stations.size() && ok; ++k)
        ok = open_record(*stations[k], error);
    if (!ok) {
        for (Station* st : stations) {
            abandon_reports(*st);
            unmake(st);
        }
        return setup_error((stations.size() ? stations[stations.size() - 1]->slot + ": " : Str()) + error);
    }
    install_stop_handlers();
    Person person;
    List<TerminalAnswers*> answers;
    List<SlotThread> threads;
    for (Station* st : stations) {
        answers.push_back(make<TerminalAnswers>(stations[0]->tty, &stop_requested, st->slot));
        SlotThread t;
        t.st = st;
        t.answers = answers[answers.size() - 1];
        t.person = &person;
        threads.push_back(t);
    }
    for (SlotThread& t : threads)
        t.started = pthread_create(&t.thread, nullptr, slot_main, &t);
    int status = 0;
    for (SlotThread& t : threads) {
        if (t.started == 0)
            pthread_join(t.thread, nullptr);
        else
            t.status = setup_error(t.st->slot + ": cannot start its run: " + std::strerror(t.started));
        status = t.status > status ? t.status : status;
    }
    for (size_t k = 0; k < stations.size(); ++k) {
        unmake(answers[k]);
        unmake(stations[k]);
    }
    return status;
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
    if (!o.fixture.empty())
        return run_fixture(o);
    Station st(o);
    Str error;
    if (!prepare(st, error) || !open_record(st, error)) {
        abandon_reports(st);
        return setup_error(error);
    }
    install_stop_handlers();
    TerminalAnswers answers(st.tty, &stop_requested);
    return run_station(st, st.tty >= 0 ? &answers : nullptr, nullptr);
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
