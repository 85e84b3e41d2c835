// What the station's records cost: a run's record written as boardrun
// writes it (the run, then 19 results each in its own transaction, then its
// end), against the same written without the summaries, and the
// questions a line asks (history, yield) over RUNS-ASKED runs
// (their summaries counted as boardrun keeps them), each beside its goal.
//   records_bench URL [RUNS-WRITTEN [RUNS-ASKED]]   (URL: a fresh database;
//                                   RUNS-WRITTEN with and as many without)
//   records_bench --fill URL RUNS   (URL: records a boardrun made, of any
//                                   schema: RUNS more runs, written as SQL)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "records/db.h"
#include "records/records.h"
#include "tests.h"

using namespace boardrun;
using namespace boardrun::records_db;

namespace {

// Seconds on the monotonic clock, so setting the wall clock during a run cannot stretch or shrink
// a measured span. Only differences between two calls mean something.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns 1, so that main can report a failure and leave with its exit status in a single return
// statement.
int die(const Str& what)
{
    std::fprintf(stderr, "records_bench: %s\n", what.c_str());
    return 1;
}

// Runs spread over 100 days at four stations, every 10th a retest of the
// board before, every 50th result a failure.
// Written in one statement per table, as no station would: only to have
// the rows to ask about.
bool fill(Db& db, long long first, long long runs, Str& error)
{
    // The dialect decides three things below: how text becomes bytes, how a time is formatted, and
    // whether the id sequence has to be moved on afterwards.
    bool pg = std::strcmp(db.dialect(), "postgresql") == 0;
    // i counts from 1 (for the time); ids follow the runs written before.
    Str range = format("WITH RECURSIVE n(i, id) AS (SELECT 1, %lld UNION ALL SELECT i + 1, id + 1 FROM n WHERE i < %lld) ",
                       first, runs);
    // Takes an SQL expression, not a value, so a literal arrives with its own quotes ('plan'). The
    // columns wrapped in it hold bytes, as the blob values in main's plain INSERT do.
    auto bytes = [pg](const char* text) {
        return pg ? "convert_to(" + Str(text) + ", 'UTF8')" : "CAST(" + Str(text) + " AS BLOB)";
    };
    // Run i starts i * 86 seconds after 2026-01-01, so run 100,000 falls 8,600,000 s later, on
    // 2026-04-10. Both dialects give the same text form in UTC, the form main's since filters are
    // written in.
    const char* when = pg ? "to_char(timestamp '2026-01-01' + i * interval '86 seconds', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"
                          : "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || (i * 86) || ' seconds')";
    // An id divisible by 10 takes the board of the id before it: runs 19 and 20 are both of board
    // B-19. The station is id % 4, so each of the four gets a quarter of the runs. The outcome
    // follows id % 3 alone and is not worked out from the results.
    Str runs_sql = range + "INSERT INTO runs (id, board_id, station, plan, build, started, ended, outcome, owner) "
                   "SELECT id, " + bytes("'B-' || (id - CASE WHEN id % 10 = 0 THEN 1 ELSE 0 END)") + ", " + bytes("'station ' || (id % 4)") + ", " +
                   bytes("'plan'") + ", " + bytes("'boardtest'") + ", " + when + ", " + when +
                   ", CASE WHEN id % 3 = 0 THEN 'failed' ELSE 'passed' END, 'bench' FROM n";
    // The range text ends in a blank after its closing bracket; that is cut so the WITH list can
    // go on with a second table, t, of the test numbers (from 1) and names.
    Str results_sql = range.substr(0, range.size() - 1) + ", t(k, name) AS (VALUES ";
    for (size_t k = 0; k < boardtest_test_count; ++k)
        results_sql += format("%s(%zu, '%s')", k ? ", " : "", k + 1, boardtest_tests[k].name);
    // Joining n with t without a condition gives every run one row for each test. Run 31 fails at
    // test 19, as 31 + 19 = 50, with a label ending in .fault-01 (31 % 3). Fewer than 50 tests
    // means at most one failure in a run.
    results_sql += ") INSERT INTO results (run_id, seq, test, verdict, label, reason, seconds, exit_status,"
                   " exit_signal, answer) SELECT id, k, name, CASE WHEN (id + k) % 50 = 0 THEN 'fail' ELSE 'pass' END,"
                   " CASE WHEN (id + k) % 50 = 0 THEN lower(name) || '.fault-0' || (id % 3) ELSE '' END, " +
                   bytes("'reason'") + ", 1.5, 0, NULL, '' FROM n, t";
    // Both INSERTs share one transaction, so the runs never appear without their results. These
    // statements write no summaries, so they are counted anew once the rows are committed; without
    // that the yield questions would have nothing current to read.
    if (!db.begin_write(error) || !exec0(db, runs_sql.c_str(), error) || !exec0(db, results_sql.c_str(), error) ||
        !exec0(db, "COMMIT", error) || !count_summaries_again(db, error))
        return false;
    // Rows inserted with explicit ids do not advance a PostgreSQL sequence. It is set to the
    // highest id, or the next run that lets the database choose would collide with a filled one.
    // ANALYZE then gives the planner statistics on the new rows.
    if (pg)
        return exec0(db, "SELECT setval('runs_id_seq', (SELECT MAX(id) FROM runs))", error) &&
               exec0(db, "ANALYZE", error);
    return exec0(db, "ANALYZE", error);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return die("usage: records_bench URL [RUNS-WRITTEN [RUNS-ASKED]] | --fill URL RUNS");
    if (std::strcmp(argv[1], "--fill") == 0 && argc == 4) {
        // Beside what is there, through the database alone: records of an
        // older schema stay of it, for an older boardrun to be asked.
        Str url = argv[2], error;
        // Anything starting with "postgres" goes to PostgreSQL. Otherwise it is an SQLite file,
        // with or without the seven characters of "sqlite:" in front: sqlite:r.db and r.db name
        // the same file.
        Db* db = url.starts_with("postgres") ? open_postgresql(url, false, error)
                                             : open_sqlite(url.starts_with("sqlite:") ? url.substr(7) : url, false, error);
        List<Row> top;
        // An empty table gives 0 and the fill starts at id 1; a highest id of 500 makes it start
        // at 501. A failed open stops the chain at db, leaving ok false.
        bool ok = db && db->exec("SELECT COALESCE(MAX(id), 0) FROM runs", List<Value>(), &top, error) &&
                  fill(*db, (top.empty() ? 0 : top[0][0].i) + 1, std::atoll(argv[3]), error);
        delete db;
        return ok ? 0 : die("fill: " + error);
    }
    Str url = argv[1];
    long long written = argc > 2 ? std::atoll(argv[2]) : 10000;
    long long asked = argc > 3 ? std::atoll(argv[3]) : 100000;
    Str error;
    // Opened before the bare connection, whose statements go straight into runs, results and
    // outputs and create no table themselves.
    Store* store = open_store(url, Access::write, error);
    if (!store)
        return die(error);

    // Records as boardrun writes them, and the same rows written by the
    // same statements without the summaries (as a boardrun that kept none
    // would): run by run in turn, so that both meet the same load.
    Db* bare = url.starts_with("postgres") ? open_postgresql(url, false, error)
                                           : open_sqlite(url.starts_with("sqlite:") ? url.substr(7) : url, false, error);
    if (!bare)
        return die(error);
    // One record serves all results in both ways of writing; only seq and test change, and only
    // the store's way sets them, as the plain way binds its own. The payload is thus the same on
    // both sides.
    TestRecord t;
    t.verdict = "pass";
    t.reason = "[BATTERY] 4012 V";
    t.out = Str(400, 'x');
    t.err = "";
    t.seconds = 1.5;
    t.exit_status = 0;
    // Index 0 is the store's way, with summaries, and index 1 the plain way, matching the variable
    // plain below.
    double took[2] = {0, 0}, worst[2] = {0, 0};
    long long count[2] = {0, 0};
    for (long long r = 0; r < 2 * written; ++r) {
        int plain = static_cast<int>(r % 2);  // 1: without the summaries
        double r0 = now();
        Run run;
        run.board_id = format("W-%lld", r);
        run.station = "bench";
        run.plan = "plan";
        run.build = "boardtest";
        // A day before the first filled run, so at the default sizes these runs stay outside the
        // questions with a since date. Their station and W- boards keep them out of the station
        // and board questions too.
        run.started = "2025-12-31T00:00:00Z";
        long long id = 0;
        if (!plain) {
            if (!store->begin_run(run, id, error))
                return die(error);
            for (size_t k = 0; k < boardtest_test_count; ++k) {
                t.seq = static_cast<int>(k) + 1;
                t.test = boardtest_tests[k].name;
                if (!store->add_result(id, t, error))
                    return die(error);
            }
            if (!store->end_run(id, "passed", "2025-12-31T00:01:00Z", Str(), error))
                return die(error);
        } else {
            // The helpers choose the column type of each bound value, and one() turns a braced
            // list into the List that exec takes.
            auto blob = [](const Str& x) { return Value::of_blob(x); };
            auto text = [](const Str& x) { return Value::of_text(x); };
            auto one = [](std::initializer_list<Value> v) {
                List<Value> l;
                for (const Value& x : v)
                    l.push_back(x);
                return l;
            };
            List<Row> rows;
            // The plain way keeps the same transaction boundaries: one for the run, one for each
            // result with its output, one for the end. With 19 tests that is 21 commits, so the
            // comparison is not skewed by fewer syncs.
            bool ok = bare->begin_write(error) &&
                      bare->exec("INSERT INTO runs (board_id, station, plan, build, started, outcome, owner, retest_of,"
                                 " operator) VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?) RETURNING id",
                                 one({blob(run.board_id), blob(run.station), blob(run.plan), blob(run.build),
                                      text(run.started), text("bench"), Value(), blob(Str())}),
                                 &rows, error) &&
                      exec0(*bare, "COMMIT", error);
            id = ok && !rows.empty() ? rows[0][0].i : 0;
            // Having ok in the loop condition stops at the first failed statement, so error still
            // holds that statement's reason when die prints it.
            for (size_t k = 0; ok && k < boardtest_test_count; ++k)
                ok = bare->begin_write(error) &&
                     bare->exec("INSERT INTO results (run_id, seq, test, verdict, label, reason, seconds,"
                                " exit_status, exit_signal, answer, answered_by, value, band_low, band_high)"
                                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                one({Value::of_int(id), Value::of_int(static_cast<long long>(k) + 1),
                                     text(boardtest_tests[k].name), text(t.verdict), text(t.label), blob(t.reason),
                                     Value::of_real(t.seconds), Value::of_int(t.exit_status), Value(), text(t.answer),
                                     blob(Str()), Value(), Value(), Value()}),
                                nullptr, error) &&
                     bare->exec("INSERT INTO outputs (run_id, seq, stdout, stderr) VALUES (?, ?, ?, ?)",
                                one({Value::of_int(id), Value::of_int(static_cast<long long>(k) + 1), blob(t.out),
                                     blob(t.err)}),
                                nullptr, error) &&
                     exec0(*bare, "COMMIT", error);
            ok = ok && bare->begin_write(error) &&
                 bare->exec("UPDATE runs SET outcome = ?, ended = ?, why_stopped = ? WHERE id = ?",
                            one({text("passed"), text("2025-12-31T00:01:00Z"), Value(), Value::of_int(id)}), nullptr,
                            error) &&
                 exec0(*bare, "COMMIT", error);
            if (!ok)
                return die(error);
        }
        // Reached only when the whole run was written, since both branches leave main on an error;
        // the averages hold complete runs only.
        double q = now() - r0;
        took[plain] += q;
        worst[plain] = q > worst[plain] ? q : worst[plain];
        ++count[plain];
    }
    delete bare;
    for (int plain = 0; plain < 2; ++plain)
        std::printf("write%s: %lld runs x %zu results in %.2f s: %.0f runs/s, %.2f ms a run (slowest %.2f ms)\n",
                    plain ? " without summaries" : "", count[plain], boardtest_test_count, took[plain],
                    static_cast<double>(count[plain]) / took[plain], 1000 * took[plain] / static_cast<double>(count[plain]),
                    1000 * worst[plain]);
    // The guard keeps the ratio from dividing by zero when nothing was written. With 12 s against
    // 10 s it prints +20%.
    if (written > 0)
        std::printf("the summaries add %+.0f%% to writing a run   goal: at most +20%%, each result one synced transaction\n",
                    100 * (took[0] / took[1] - 1));
    delete store;

    // The questions, over `asked` more runs.
    Db* db = url.starts_with("postgres") ? open_postgresql(url, false, error)
                                         : open_sqlite(url.starts_with("sqlite:") ? url.substr(7) : url, false, error);
    double f0 = now();
    // The writes above took ids 1 to 2 * written in the fresh database, so the fill's explicit ids
    // begin just after them. The time printed includes counting the summaries and ANALYZE.
    if (!db || !fill(*db, 2 * written + 1, asked, error))
        return die("fill: " + error);
    std::printf("filled %lld runs x %zu results in %.1f s\n", asked, boardtest_test_count, now() - f0);
    delete db;
    store = open_store(url, Access::write, error);
    if (!store)
        return die(error);
    // Each question beside its goal (the runs' last day is 2026-04-10 at
    // 100,000 runs; at other sizes "today" is the last day of the fill).
    struct Case {
        const char* what;
        const char* goal;
        int kind;  // 0 history, 1 yield, 2 yield --by station, 3 yield --by label
        Filter f;
    } cases[9];
    // A count of days, despite the name: 100,000 * 86 / 86400 is 99 after integer division, and 99
    // days after 2026-01-01 is 2026-04-10.
    long long last_day_s = asked * 86 / 86400;
    std::tm last{};
    std::time_t base = 1767225600 + static_cast<std::time_t>(last_day_s) * 86400;  // 2026-01-01 + days
    gmtime_r(&base, &last);
    char today[16], month[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &last);
    std::time_t month_ago = base - 30 * 86400;
    std::tm m{};
    gmtime_r(&month_ago, &m);
    std::strftime(month, sizeof month, "%Y-%m-%d", &m);
    cases[0] = {"history --board-id B-...", "5 ms", 0, Filter()};
    // With 10,000 runs written this is B-20019, which has run 20019 and its retest 20020. The
    // number is odd, so it is never a multiple of 10, whose run would carry another board's id.
    cases[0].f.board_id = format("B-%lld", 2 * written + 19);
    cases[0].f.by_board = true;
    cases[1] = {"history --station, last 10", "10 ms", 0, Filter()};
    cases[1].f.station = "station 2";
    cases[1].f.limit = 10;
    cases[2] = {"yield --since (today)", "100 ms", 1, Filter()};
    // At 100,000 runs the last day starts between runs 99,460 and 99,461, which leaves 540 runs to
    // count.
    cases[2].f.since = today;
    cases[3] = {"yield --since (a month)", "100 ms", 1, Filter()};
    cases[3].f.since = month;
    cases[4] = {"yield (every run)", "100 ms", 1, Filter()};
    cases[5] = {"yield --station (every run)", "100 ms", 1, Filter()};
    cases[5].f.station = "station 1";
    cases[6] = {"yield --since 10:30 (edges)", "100 ms", 1, Filter()};
    // Starts inside a day rather than at midnight, unlike the two since cases above.
    cases[6].f.since = month + Str("T10:30:00Z");
    cases[7] = {"yield --by station (all)", "100 ms", 2, Filter()};
    cases[8] = {"yield --by label (all)", "100 ms", 3, Filter()};
    for (const Case& c : cases) {
        // The fastest of three repetitions is reported, so a first one slowed by cold caches does
        // not count.
        double best = 1e9;
        size_t rows = 0;
        for (int rep = 0; rep < 3; ++rep) {
            double q0 = now();
            if (c.kind == 0) {
                // Counts runs as they stream by instead of keeping the text. It relies on each run
                // arriving as a piece that begins with its opening brace, after a comma for all
                // but the first; a change in how write_history splits its JSON would upset the
                // count, not the timing.
                struct Count : Out {
                    bool write(const Str& piece) override
                    {
                        runs += piece.starts_with(",\n {") || piece.starts_with("\n {");
                        return true;
                    }
                    size_t runs = 0;
                } out;
                if (!write_history(*store, c.f, "json", out, error))
                    return die(error);
                rows = out.runs;
            } else if (c.kind == 1) {
                Yield y;
                if (!store->yield(c.f, y, error))
                    return die(error);
                // Rendered inside the timed span so that the question's cost includes its JSON;
                // the count is taken from y, not from the text.
                Str text = yield_text(y, "json");
                rows = static_cast<size_t>(y.whole.runs);
            } else {
                Window w;
                // Only since carries over to the window; other filter fields set on a case of kind
                // 2 or 3 would have no effect.
                w.from = c.f.since;
                List<Bucket> b;
                if (!store->yield_by(w, c.kind == 2 ? By::station : By::label, b, error))
                    return die(error);
                rows = 0;
                for (const Bucket& x : b)
                    rows += static_cast<size_t>(x.runs);
            }
            double q = now() - q0;
            best = q < best ? q : best;
        }
        // The goal is printed for the reader and not compared: a missed goal leaves the exit
        // status at 0.
        std::printf("%-30s %8.1f ms  (%zu runs)   goal: under %s\n", c.what, 1000 * best, rows, c.goal);
    }
    delete store;
    return 0;
}
