// The questions to the records: history, a page of runs at a time, and
// yield, counted by the database.  The same statements for SQLite and
// PostgreSQL, values always as parameters.
#include "options.h"
#include "sql_store.h"
#include "tests.h"

namespace boardrun {
namespace records_db {

namespace {

// A yield row's counts, from column `c` on: runs, passed, failed,
// errors, boards, first_pass.
YieldRow counts_at(const Row& r, size_t c)
{
    YieldRow row;
    row.runs = int_at(r, c);
    row.passed = int_at(r, c + 1);
    row.failed = int_at(r, c + 2);
    row.errors = int_at(r, c + 3);
    row.boards = int_at(r, c + 4);
    row.first_pass = int_at(r, c + 5);
    return row;
}

// The first of `rows` (ordered by their first column) for run `id`.
size_t first_of(const List<Row>& rows, long long id)
{
    size_t lo = 0, hi = rows.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (int_at(rows[mid], 0) < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

HistoryResult result_of(const Row& r)
{
    HistoryResult x;
    x.seq = static_cast<int>(int_at(r, 1));
    x.test = text_at(r, 2);
    x.verdict = text_at(r, 3);
    x.label = text_at(r, 4);
    x.reason = text_at(r, 5);
    x.seconds = real_at(r, 6);
    x.exit_status = r[7].type == Value::null ? -1 : static_cast<int>(int_at(r, 7));
    x.signal = r[8].type == Value::null ? 0 : static_cast<int>(int_at(r, 8));
    x.answer = text_at(r, 9);
    x.answered_by = text_at(r, 10);
    return x;
}

} // namespace

bool SqlStore::history(const Filter& f, RunSink& sink, Str& error)
{
    if (!db_->begin_read(error))
        return false;
    return finish(history_pages(f, sink, error), error);
}

// The runs' start between --since and --until, as a condition on `table`
// and its parameters.
bool SqlStore::bounds(const Filter& f, Str& where, List<Value>& p, const char* table, Str& error)
{
    Str since, until;
    if ((!f.since.empty() && !time_bound(f.since, false, since)) ||
        (!f.until.empty() && !time_bound(f.until, true, until))) {
        error = "not a date YYYY-MM-DD (or an instant YYYY-MM-DDTHH:MM:SSZ): '" + printable(f.since) + "', '" +
                printable(f.until) + "'";
        return false;
    }
    where = Str(" WHERE ") + table + ".started >= ?";
    p = params(text(since));
    if (!until.empty()) {
        where += Str(" AND ") + table + ".started < ?";
        p.push_back(text(until));
    }
    return true;
}

// Only --operator's runs, as a condition on `table`; false when no run
// can be (records older than operators: none of their runs has one).
bool SqlStore::operator_filter(const Filter& f, const char* table, Str& where, List<Value>& p) const
{
    if (f.operator_id.empty())
        return true;
    if (version_ < 4)
        return false;
    where += Str(" AND ") + table + ".operator = ?";
    p.push_back(blob(f.operator_id));
    return true;
}

bool SqlStore::yield(const Filter& f, Yield& y, Str& error)
{
    List<Row> counts, whole, labels;
    List<Value> p;
    Str where;
    if (!bounds(f, where, p, "s", error))
        return false;
    if (!f.station.empty()) {
        where += " AND s.station = ?";
        p.push_back(blob(f.station));
    }
    if (!operator_filter(f, "s", where, p))
        return true;
    // A board's first run is its first recorded ever (the lowest id: the
    // first begun), also when it lies before --since: a board retested
    // today did not pass at its first run.  Of one station, its first run
    // there (a line's later station sees boards the earlier ones passed).
    // A run that tests a failed test again is never a first.  Runs
    // without a board id count for no board.
    // Made once (MATERIALIZED), so that whether a run is its board's
    // first is asked once a run, not once a result.
    Str with = Str("WITH u AS MATERIALIZED (SELECT s.id, s.outcome, CASE WHEN length(s.board_id) > 0") +
               (version_ >= 3 ? " AND s.retest_of IS NULL" : "") +
               " AND NOT EXISTS (SELECT 1 FROM runs e WHERE e.board_id = s.board_id AND e.id < s.id" +
               (f.station.empty() ? "" : " AND e.station = s.station") + ") THEN 1 ELSE 0 END AS first FROM runs s" +
               where + ") ";
    // A test counts once in each run that ran it, however often the plan
    // names it: it passed there when every time it ran passed, failed
    // when any time failed, and erred when any erred and none failed.
    // At a board's first run it counts for the first-pass yield when it
    // neither failed nor erred (as for boardrun's exit status).
    Str per_test = with +
                   ", t AS (SELECT r.test AS test, MAX(u.first) AS first,"
                   " MIN(CASE WHEN r.verdict = 'pass' THEN 1 ELSE 0 END) AS passed,"
                   " MAX(CASE WHEN r.verdict = 'fail' THEN 1 ELSE 0 END) AS failed,"
                   " MAX(CASE WHEN r.verdict = 'error' THEN 1 ELSE 0 END) AS erred"
                   " FROM u JOIN results r ON r.run_id = u.id GROUP BY u.id, r.test)"
                   " SELECT test, COUNT(*), SUM(passed), SUM(failed), SUM(CASE WHEN failed = 0 THEN erred ELSE 0 END),"
                   " SUM(first), SUM(CASE WHEN first = 1 AND failed = 0 AND erred = 0 THEN 1 ELSE 0 END)"
                   " FROM t GROUP BY test";
    bool ok =
        db_->exec(per_test.c_str(), p, &counts, error) &&
        db_->exec((with + "SELECT COUNT(*),"
                          " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END),"
                          " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END),"
                          " SUM(CASE WHEN outcome = 'interrupted' THEN 1 ELSE 0 END),"
                          " SUM(first), SUM(CASE WHEN first = 1 AND outcome = 'passed' THEN 1 ELSE 0 END) FROM u")
                      .c_str(),
                  p, &whole, error) &&
        // A label counts once in each run whose test failed or erred with it.
        db_->exec((with + "SELECT r.test, r.label, COUNT(DISTINCT r.run_id) AS n FROM u JOIN results r"
                          " ON r.run_id = u.id WHERE r.verdict IN ('fail', 'error')"
                          " GROUP BY r.test, r.label ORDER BY n DESC, r.test, r.label")
                      .c_str(),
                  p, &labels, error);
    if (!ok)
        return false;
    // Tests in boardtest's table order, then any the table no longer has.
    List<Str> order;
    for (size_t i = 0; i < boardtest_test_count; ++i)
        order.push_back(boardtest_tests[i].name);
    for (const Row& r : counts)
        if (!find_test(text_at(r, 0).c_str()))
            order.push_back(text_at(r, 0));
    for (const Str& name : order) {
        for (const Row& r : counts) {
            if (text_at(r, 0) != name)
                continue;
            YieldRow row = counts_at(r, 1);
            row.test = name;
            y.tests.push_back(row);
        }
    }
    if (!whole.empty())
        y.whole = counts_at(whole[0], 0);
    for (const Row& r : labels) {
        LabelCount l;
        l.test = text_at(r, 0);
        l.label = text_at(r, 1);
        l.count = int_at(r, 2);
        y.labels.push_back(l);
    }
    return true;
}

// History a page of runs at a time, each page the next older than the
// last (by start and id, through the index), its results read in one
// statement: the runs are never joined with their results, so no run's
// texts are read again for each result.
bool SqlStore::history_pages(const Filter& f, RunSink& sink, Str& error)
{
    const long long page = 100;
    Str where;
    List<Value> p;
    if (!bounds(f, where, p, "u", error))
        return false;
    if (f.by_board) {
        where += " AND u.board_id = ?";
        p.push_back(blob(f.board_id));
    }
    if (!f.station.empty()) {
        where += " AND u.station = ?";
        p.push_back(blob(f.station));
    }
    if (!operator_filter(f, "u", where, p))
        return true;
    if (!f.test.empty()) {
        where += " AND EXISTS (SELECT 1 FROM results r WHERE r.run_id = u.id AND r.test = ?)";
        p.push_back(text(f.test));
    }
    long long left = f.limit > 0 ? f.limit : -1;
    Str after_started;
    long long after_id = -1;
    while (left != 0) {
        long long n = left < 0 || left > page ? page : left;
        // Records older than retests and reasons are read as they are.
        Str sql = Str("SELECT u.id, u.board_id, u.station, u.plan, u.build, u.started, u.ended, u.outcome, ") +
                  (version_ >= 3 ? "u.retest_of, u.why_stopped" : "NULL, NULL") +
                  (version_ >= 4 ? ", u.operator" : ", NULL") + " FROM runs u" + where;
        List<Value> q = p;
        if (after_id >= 0) {
            sql += " AND (u.started, u.id) < (?, ?)";
            q.push_back(text(after_started));
            q.push_back(integer(after_id));
        }
        sql += format(" ORDER BY u.started DESC, u.id DESC LIMIT %lld", n);
        List<Row> runs, results;
        if (!db_->exec(sql.c_str(), q, &runs, error))
            return false;
        if (runs.empty())
            break;
        Str rsql = Str("SELECT run_id, seq, test, verdict, label, reason, seconds, exit_status, exit_signal, answer") +
                   (version_ >= 4 ? ", answered_by" : ", NULL") + " FROM results WHERE run_id IN (";
        List<Value> ids;
        for (size_t k = 0; k < runs.size(); ++k) {
            rsql += k ? ", ?" : "?";
            ids.push_back(integer(int_at(runs[k], 0)));
        }
        rsql += ")";
        if (!f.test.empty()) {
            rsql += " AND test = ?";
            ids.push_back(text(f.test));
        }
        rsql += " ORDER BY run_id, seq";
        if (!db_->exec(rsql.c_str(), ids, &results, error))
            return false;
        for (const Row& r : runs) {
            HistoryRun h;
            h.id = int_at(r, 0);
            h.board_id = text_at(r, 1);
            h.station = text_at(r, 2);
            h.plan = text_at(r, 3);
            h.build = text_at(r, 4);
            h.started = text_at(r, 5);
            h.ended = text_at(r, 6);
            h.outcome = text_at(r, 7);
            h.retest_of = r[8].type == Value::null ? 0 : int_at(r, 8);
            h.why_stopped = text_at(r, 9);
            h.operator_id = text_at(r, 10);
            for (size_t k = first_of(results, h.id); k < results.size() && int_at(results[k], 0) == h.id; ++k)
                h.results.push_back(result_of(results[k]));
            if (!sink.take(h)) {
                error.clear();
                return false;
            }
        }
        after_started = text_at(runs[runs.size() - 1], 5);
        after_id = int_at(runs[runs.size() - 1], 0);
        if (left > 0)
            left -= static_cast<long long>(runs.size());
        if (static_cast<long long>(runs.size()) < n)
            break;
    }
    return true;
}
} // namespace records_db
} // namespace boardrun
