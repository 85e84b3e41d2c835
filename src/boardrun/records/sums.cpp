// The summaries of the records (schema steps 5 and 6: by hour and by day): each count is changed in
// the transaction that writes what it counts, so the summaries never
// disagree with the runs and results.  A count is changed by the
// difference between what the run added to it before and what it adds
// now: a test named twice in a plan, or a run's outcome set, moves a run
// from one count to another rather than adding it again.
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

// The statement that adds to a row of `s` (`day`: of its days' table),
// its row made when it is the first.
Str upsert_text(const Summary& s, bool day)
{
    Str table = Str(s.table) + (day ? "_day" : "");
    Str names = day ? "day" : "hour", marks = "?", conflict = names, set;
    for (size_t i = 0; s.keys[i]; ++i) {
        names += Str(", ") + s.keys[i];
        marks += ", ?";
        conflict += Str(", ") + s.keys[i];
    }
    for (size_t i = 0; s.columns[i]; ++i) {
        names += Str(", ") + s.columns[i];
        marks += ", ?";
        set += Str(i ? ", " : "") + s.columns[i] + " = " + table + "." + s.columns[i] + " + excluded." + s.columns[i];
    }
    return "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ") ON CONFLICT (" + conflict +
           ") DO UPDATE SET " + set;
}

// Made once: a writer adds to the summaries at every result.
const Str& upsert(Which w, bool day)
{
    static const Str texts[3][2] = {
        {upsert_text(summaries[runs_sum], false), upsert_text(summaries[runs_sum], true)},
        {upsert_text(summaries[tests_sum], false), upsert_text(summaries[tests_sum], true)},
        {upsert_text(summaries[labels_sum], false), upsert_text(summaries[labels_sum], true)},
    };
    return texts[w][day];
}

// Adds `delta` to the counts of `w` in the hour `keys` begin with and in
// its day: the statements are put in `out`, to be run with the write they
// count.
void add_hour_and_day(List<Statement>& out, Which w, const List<Value>& keys, const List<long long>& delta)
{
    bool any = false;
    for (long long d : delta)
        any = any || d != 0;
    if (!any)
        return;
    for (int day = 0; day < 2; ++day) {
        Statement st{upsert(w, day), List<Value>()};
        st.p.push_back(day ? text(keys[0].s.substr(0, 10)) : keys[0]);
        for (size_t i = 1; i < keys.size(); ++i)
            st.p.push_back(keys[i]);
        for (long long d : delta)
            st.p.push_back(integer(d));
        out.push_back(std::move(st));
    }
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
    add_hour_and_day(out, runs_sum, params(text(p.hour), blob(p.station)), c);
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
    add_hour_and_day(out, runs_sum, params(text(p.hour), blob(p.station)), c);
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
    add_hour_and_day(out, tests_sum, params(text(p.hour), blob(p.station), text(r.test)), c);
    // A label counts once in each run whose test failed or erred with it.
    if ((r.verdict == "fail" || r.verdict == "error") && labelled == 0) {
        List<long long> one;
        one.push_back(1);
        add_hour_and_day(out, labels_sum, params(text(p.hour), blob(p.station), text(r.test), text(r.label)), one);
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
