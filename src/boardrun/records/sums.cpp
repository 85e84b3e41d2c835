// The summaries of the records, by hour and by day: each count is
// changed in the transaction that writes what it counts, so the
// summaries never disagree with the runs and results.  A run counts in
// its hour alone while the hour is open; once all the hour's runs have
// ended, the next run of a later hour adds the hour into its day in the
// transaction that begins it.  A count is changed by the difference
// between what the run added to it before and what it adds now: a test
// named twice in a plan, or a run's outcome set, moves a run from one
// count to another rather than adding it again.
#include <cstring>

#include "sql_store.h"

namespace boardrun {
namespace records_db {

namespace {

bool place_of(Db& db, long long run, Place& p, Str& error)
{
    List<Row> rows;
    if (!db.exec("SELECT substr(s.started, 1, 13), s.station, s.outcome,"
                 " CASE WHEN f.run_id = s.id AND s.retest_of IS NULL THEN 1 ELSE 0 END,"
                 " CASE WHEN g.run_id = s.id AND s.retest_of IS NULL THEN 1 ELSE 0 END,"
                 " CASE WHEN f.run_id = s.id THEN 1 ELSE 0 END"
                 " FROM runs s LEFT JOIN board_first f ON f.board_id = s.board_id"
                 " LEFT JOIN board_station_first g ON g.board_id = s.board_id AND g.station = s.station"
                 " WHERE s.id = ?",
                 params(integer(run)), &rows, error))
        return false;
    if (rows.empty()) {
        error = "no run " + format("%lld", run) + " in the records";
        return false;
    }
    p.hour = text_at(rows[0], 0);
    p.station = text_at(rows[0], 1);
    p.outcome = text_at(rows[0], 2);
    p.first_any = int_at(rows[0], 3);
    p.first_station = int_at(rows[0], 4);
    p.first_line = int_at(rows[0], 5);
    return true;
}

// What a run adds to its hour's whole runs, beyond being one: passed,
// failed, interrupted, then each kind of first and whether it passed.
List<long long> outcome_counts(const Place& p, const Str& outcome)
{
    long long passed = outcome == "passed";
    List<long long> c;
    c.push_back(passed);
    c.push_back(outcome == "failed");
    c.push_back(outcome == "interrupted");
    c.push_back(0);
    c.push_back(p.first_any * passed);
    c.push_back(0);
    c.push_back(p.first_station * passed);
    c.push_back(0);
    c.push_back(p.first_line * passed);
    return c;
}

// A summary: its hours' table (its days' is table_day), the keys after
// the hour or day, and its counts.
struct Summary {
    const char* table;
    const char* const* keys;
    const char* const* columns;
};

const char* const station_key[] = {"station", nullptr};
const char* const test_keys[] = {"station", "test", nullptr};
const char* const label_keys[] = {"station", "test", "label", nullptr};
const char* const run_columns[] = {"runs", "passed", "failed", "interrupted", "first_any", "first_any_passed",
                                   "first_station", "first_station_passed", "first_line", "first_line_passed",
                                   nullptr};
const char* const test_columns[] = {"runs", "passed", "failed", "errors", "first_any", "first_any_passed",
                                    "first_station", "first_station_passed", nullptr};
const char* const label_columns[] = {"runs", nullptr};

enum Which { runs_sum, tests_sum, labels_sum };
const Summary summaries[] = {
    {"sum_runs", station_key, run_columns},
    {"sum_tests", test_keys, test_columns},
    {"sum_labels", label_keys, label_columns},
};

// " ON CONFLICT (...) DO UPDATE SET ...": a row of `table` (of `s`'s
// counts) already there, keyed by `key`, has each count added to it.
Str adding_to(const Summary& s, const Str& table, const Str& key)
{
    Str set;
    for (size_t i = 0; s.columns[i]; ++i)
        set += Str(i ? ", " : "") + s.columns[i] + " = " + table + "." + s.columns[i] + " + excluded." + s.columns[i];
    return " ON CONFLICT (" + key + ") DO UPDATE SET " + set;
}

// The statement that adds to a row of `s`'s hours, its row made when it
// is the first.
Str upsert_text(const Summary& s)
{
    Str names = "hour", marks = "?";
    for (size_t i = 0; s.keys[i]; ++i) {
        names += Str(", ") + s.keys[i];
        marks += ", ?";
    }
    Str key = names;
    for (size_t i = 0; s.columns[i]; ++i) {
        names += Str(", ") + s.columns[i];
        marks += ", ?";
    }
    return Str("INSERT INTO ") + s.table + " (" + names + ") VALUES (" + marks + ")" + adding_to(s, s.table, key);
}

// An hour none of whose runs is still running (its whole runs' row `f`
// says so): none of them will change its counts again.
const char* const finished = "f.runs = f.passed + f.failed + f.interrupted";

// The statement that adds hours of `s` into their days: `closing`, the
// finished open hours before a given one (its value); else the counts
// of one closed hour (its hour and station) taken out of its day.
Str move_text(const Summary& s, bool closing)
{
    Str table = Str(s.table) + "_day", names = "day", sums = "substr(m.hour, 1, 10)", group = sums;
    for (size_t i = 0; s.keys[i]; ++i) {
        names += Str(", ") + s.keys[i];
        sums += Str(", m.") + s.keys[i];
        group += Str(", m.") + s.keys[i];
    }
    Str key = names;
    for (size_t i = 0; s.columns[i]; ++i) {
        names += Str(", ") + s.columns[i];
        sums += Str(closing ? ", SUM(m." : ", -SUM(m.") + s.columns[i] + ")";
    }
    Str from = " FROM ";
    if (closing) {
        from += "sum_open o CROSS JOIN sum_runs f CROSS JOIN ";
        from += s.table;
        from += " m WHERE o.hour < ? AND f.hour = o.hour AND f.station = o.station AND ";
        from += finished;
        from += " AND m.hour = o.hour AND m.station = o.station";
    } else {
        from += s.table;
        from += " m WHERE m.hour = ? AND m.station = ?";
    }
    return "INSERT INTO " + table + " (" + names + ") SELECT " + sums + from + " GROUP BY " + group +
           adding_to(s, table, key);
}

// Made once: a writer adds to the summaries at every result.
const Str& upsert(Which w)
{
    static const Str texts[3] = {upsert_text(summaries[runs_sum]), upsert_text(summaries[tests_sum]),
                                 upsert_text(summaries[labels_sum])};
    return texts[w];
}

// Adds `delta` to the counts of `w` in the hour `keys` begin with: the
// statement is put in `out`, to be run with the write it counts.  The
// hour is open (its run is running): its day does not hold it yet.
void add_to_hour(List<Statement>& out, Which w, const List<Value>& keys, const List<long long>& delta)
{
    bool any = false;
    for (long long d : delta)
        any = any || d != 0;
    if (!any)
        return;
    Statement st{upsert(w), keys};
    for (long long d : delta)
        st.p.push_back(integer(d));
    out.push_back(std::move(st));
}

// What a test adds in one run, from its verdicts there so far: once, as
// passed (every time passed), failed (any time failed) or erred (any
// erred, none failed), and at its board's first run as a first that
// neither failed nor erred.
List<long long> test_counts(const Place& p, long long times, long long all_passed, long long failed, long long erred)
{
    List<long long> c;
    for (int i = 0; i < 8; ++i)
        c.push_back(0);
    if (times == 0)
        return c;
    long long clean = !failed && !erred;
    c[0] = 1;
    c[1] = all_passed;
    c[2] = failed;
    c[3] = failed ? 0 : erred;
    c[4] = p.first_any;
    c[5] = p.first_any * clean;
    c[6] = p.first_station;
    c[7] = p.first_station * clean;
    return c;
}

} // namespace

// A run's place, read once for the run being written: its results and end
// are counted in the same place, and only its own writer changes its
// outcome.
bool SqlStore::place(long long run, Place& p, Str& error)
{
    if (run == placed_run_) {
        p = placed_;
        return true;
    }
    if (!place_of(*db_, run, p, error))
        return false;
    placed_run_ = run;
    placed_ = p;
    seen_.clear();
    seen_all_ = false;
    return true;
}

// Open again a closed hour of a station: its counts taken out of its day
// (a day left with none has no row), to be counted in the hour alone.
bool reopen_hour(Db& db, const Str& hour, const Str& station, Str& error)
{
    static const Str texts[3] = {move_text(summaries[runs_sum], false), move_text(summaries[tests_sum], false),
                                 move_text(summaries[labels_sum], false)};
    List<Statement> out, empty;
    for (const Str& t : texts)
        out.push_back(Statement{t, params(text(hour), blob(station))});
    out.push_back(Statement{"INSERT INTO sum_open (hour, station) VALUES (?, ?)", params(text(hour), blob(station))});
    for (const Summary& s : summaries)
        empty.push_back(Statement{Str("DELETE FROM ") + s.table + "_day WHERE day = ? AND station = ? AND runs = 0",
                                  params(text(hour.substr(0, 10)), blob(station))});
    // Apart: each sees the days the one before left.
    return exec_all(db, out, nullptr, error) && exec_all(db, empty, nullptr, error);
}

// Before a run of `station` begins in the hour `hour`: the finished open
// hours before it, of any station (a station that stopped testing, or
// whose clock runs behind another's), are added into their days and
// closed; the run's own hour is opened, or opened again if it was closed
// (a station's clock behind the line's).  So a run is counted in its
// hour alone, as long as it runs.  Most runs begin in an hour already
// open with nothing to close: asked in one short statement.
bool open_hour_of_run(Db& db, const Str& hour, const Str& station, Str& error)
{
    static const Str texts[3] = {move_text(summaries[runs_sum], true), move_text(summaries[tests_sum], true),
                                 move_text(summaries[labels_sum], true)};
    List<Row> rows;
    // The open hours first, each then found by its key (in SQLite a cross
    // join keeps that order): never every hour of the records.
    if (!db.exec((Str("SELECT CASE WHEN EXISTS (SELECT 1 FROM sum_open o CROSS JOIN sum_runs f WHERE o.hour < ?"
                      " AND f.hour = o.hour AND f.station = o.station AND ") + finished +
                  ") THEN 1 ELSE 0 END, CASE WHEN EXISTS (SELECT 1 FROM sum_open WHERE hour = ? AND station = ?)"
                  " THEN 1 ELSE 0 END").c_str(),
                 params(text(hour), text(hour), blob(station)), &rows, error) ||
        rows.empty())
        return false;
    if (int_at(rows[0], 0)) {
        List<Statement> closing;
        for (const Str& t : texts)
            closing.push_back(Statement{t, params(text(hour))});
        closing.push_back(Statement{Str("DELETE FROM sum_open WHERE hour < ? AND EXISTS (SELECT 1 FROM sum_runs f"
                                        " WHERE f.hour = sum_open.hour AND f.station = sum_open.station AND ") +
                                        finished + ")",
                                    params(text(hour))});
        if (!exec_all(db, closing, nullptr, error))
            return false;
    }
    return int_at(rows[0], 1) || reopen_hour(db, hour, station, error);
}

// Records whose hours were all in their days (of a boardrun before open
// hours, or counted anew): the hours of runs still running are opened.
bool open_running_hours(Db& db, Str& error)
{
    List<Row> rows;
    if (!db.exec("SELECT hour, station FROM sum_runs WHERE runs <> passed + failed + interrupted", List<Value>(),
                 &rows, error))
        return false;
    for (const Row& r : rows)
        if (!reopen_hour(db, text_at(r, 0), r[1].s, error))
            return false;
    return true;
}

// A run just begun (`p`: its place, its firsts known from writing them):
// no result yet, and it counts as running.
void SqlStore::count_run(long long run, const Place& p, List<Statement>& out)
{
    placed_run_ = run;
    placed_ = p;
    seen_.clear();
    seen_all_ = true;
    List<long long> c;
    c.push_back(1);
    for (long long x : outcome_counts(p, p.outcome))
        c.push_back(x);
    c[4] = p.first_any;
    c[6] = p.first_station;
    c[8] = p.first_line;
    add_to_hour(out, runs_sum, params(text(p.hour), blob(p.station)), c);
}

bool SqlStore::count_outcome(long long run, const char* outcome, List<Statement>& out, Str& error)
{
    Place p;
    if (!place(run, p, error))
        return false;
    List<long long> now = outcome_counts(p, outcome), before = outcome_counts(p, p.outcome);
    placed_.outcome = outcome;
    List<long long> c;
    c.push_back(0);
    for (size_t i = 0; i < now.size(); ++i)
        c.push_back(now[i] - before[i]);
    add_to_hour(out, runs_sum, params(text(p.hour), blob(p.station)), c);
    return true;
}

bool SqlStore::count_result(long long run, const TestRecord& r, List<Statement>& out, Str& error)
{
    Place p;
    List<Row> rows;
    if (!place(run, p, error))
        return false;
    if (seen_all_) {
        long long times = 0, all_passed = 1, failed = 0, erred = 0, labelled = 0;
        for (const Seen& x : seen_) {
            if (x.test != r.test)
                continue;
            ++times;
            all_passed = all_passed && x.verdict == "pass";
            failed = failed || x.verdict == "fail";
            erred = erred || x.verdict == "error";
            labelled += x.label == r.label && (x.verdict == "fail" || x.verdict == "error");
        }
        Row row;
        for (long long v : {times, all_passed, failed, erred, labelled})
            row.push_back(integer(v));
        rows.push_back(row);
    } else if (!db_->exec("SELECT COUNT(*), COALESCE(MIN(CASE WHEN verdict = 'pass' THEN 1 ELSE 0 END), 1),"
                   " COALESCE(MAX(CASE WHEN verdict = 'fail' THEN 1 ELSE 0 END), 0),"
                   " COALESCE(MAX(CASE WHEN verdict = 'error' THEN 1 ELSE 0 END), 0),"
                   " COALESCE(SUM(CASE WHEN label = ? AND verdict IN ('fail', 'error') THEN 1 ELSE 0 END), 0)"
                   " FROM results WHERE run_id = ? AND test = ?",
                   params(text(r.label), integer(run), text(r.test)), &rows, error)) {
        return false;
    }
    seen_.push_back(Seen{r.test, r.verdict, r.label});
    long long times = rows.empty() ? 0 : int_at(rows[0], 0);
    long long all_passed = times ? int_at(rows[0], 1) : 1, failed = times ? int_at(rows[0], 2) : 0,
              erred = times ? int_at(rows[0], 3) : 0, labelled = times ? int_at(rows[0], 4) : 0;
    List<long long> before = test_counts(p, times, all_passed, failed, erred);
    List<long long> now = test_counts(p, times + 1, all_passed && r.verdict == "pass", failed || r.verdict == "fail",
                                      erred || r.verdict == "error");
    List<long long> c;
    for (size_t i = 0; i < now.size(); ++i)
        c.push_back(now[i] - before[i]);
    add_to_hour(out, tests_sum, params(text(p.hour), blob(p.station), text(r.test)), c);
    // A label counts once in each run whose test failed or erred with it.
    if ((r.verdict == "fail" || r.verdict == "error") && labelled == 0) {
        List<long long> one;
        one.push_back(1);
        add_to_hour(out, labels_sum, params(text(p.hour), blob(p.station), text(r.test), text(r.label)), one);
    }
    return true;
}

// On PostgreSQL every statement is a round trip to the server: the
// statements go as one, each but the last a part of its WITH, all seeing
// the records as they were before it and each row changed by one of them
// only.  SQLite runs them in turn, each kept prepared.
bool exec_all(Db& db, const List<Statement>& all, List<Row>* rows, Str& error)
{
    if (all.empty())
        return true;
    if (std::strcmp(db.dialect(), "postgresql") == 0 && all.size() > 1) {
        Str sql = "WITH ";
        List<Value> p;
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            sql += format("%sw%zu AS (", i ? ", " : "", i) + all[i].sql + ")";
            for (const Value& v : all[i].p)
                p.push_back(v);
        }
        sql += " " + all[all.size() - 1].sql;
        for (const Value& v : all[all.size() - 1].p)
            p.push_back(v);
        return db.exec(sql.c_str(), p, rows, error);
    }
    for (size_t i = 0; i < all.size(); ++i)
        if (!db.exec(all[i].sql.c_str(), all[i].p, i + 1 == all.size() ? rows : nullptr, error))
            return false;
    return true;
}

} // namespace records_db
} // namespace boardrun
