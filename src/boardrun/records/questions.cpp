// The questions to the records: history, a page of runs at a time, and
// yield, counted by the database.  The same statements for SQLite and
// PostgreSQL, values always as parameters.
#include <cstdio>
#include <cstring>
#include <ctime>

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
    x.has_value = r[11].type != Value::null;
    x.value = int_at(r, 11);
    x.band_low = int_at(r, 12);
    x.band_high = int_at(r, 13);
    return x;
}

} // namespace

bool SqlStore::history(const Filter& f, RunSink& sink, Str& error)
{
    if (!db_->begin_read(error))
        return false;
    return finish(history_pages(f, sink, error), error);
}

// The runs' start between --since and --until, and the station, as the
// window the line's questions take.
bool SqlStore::bounds(const Filter& f, Window& w, Str& error)
{
    w = Window();
    if ((!f.since.empty() && !time_bound(f.since, false, w.from)) ||
        (!f.until.empty() && !time_bound(f.until, true, w.until))) {
        error = "not a date YYYY-MM-DD (or an instant YYYY-MM-DDTHH:MM:SSZ): '" + printable(f.since) + "', '" +
                printable(f.until) + "'";
        return false;
    }
    w.station = f.station;
    return true;
}

Str window_where(const Window& w, const char* table, List<Value>& p)
{
    Str where = " WHERE 1 = 1";
    if (!w.from.empty()) {
        where += Str(" AND ") + table + ".started >= ?";
        p.push_back(text(w.from));
    }
    if (!w.until.empty()) {
        where += Str(" AND ") + table + ".started < ?";
        p.push_back(text(w.until));
    }
    if (!w.station.empty()) {
        where += Str(" AND ") + table + ".station = ?";
        p.push_back(blob(w.station));
    }
    return where;
}

namespace {

// The hour ("2026-12-17T08") at or after a bound (a day or an instant
// "YYYY-MM-DDTHH:MM:SSZ"), or at or before it; false when the bound is
// neither.
bool hour_of(const Str& bound, bool after, Str& hour)
{
    if (bound.size() == 10) {
        hour = bound + "T00";
        return true;
    }
    if (bound.size() != 20 || bound[10] != 'T')
        return false;
    hour = bound.substr(0, 13);
    if (!after || bound.substr(13) == ":00:00Z")
        return true;
    std::tm tm{};
    if (std::sscanf(bound.c_str(), "%4d-%2d-%2dT%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour) != 4)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t t = timegm(&tm) + 3600;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &tm);
    hour = buf;
    return true;
}

} // namespace

namespace {

// The day after a day ("2026-12-17").
Str next_day(const Str& day)
{
    std::tm tm{};
    if (std::sscanf(day.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
        return day;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t t = timegm(&tm) + 86400;
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// A part of the summaries: rows of `column` (m.day or m.hour) in [lo, hi),
// "" for no bound, of one station or all.
SumsPart part_of(bool day, const Str& lo, const Str& hi, const Str& station)
{
    SumsPart part;
    part.day = day;
    const char* column = day ? "m.day" : "m.hour";
    part.where = " WHERE 1 = 1";
    if (!lo.empty()) {
        part.where += Str(" AND ") + column + " >= ?";
        part.p.push_back(text(lo));
    }
    if (!hi.empty()) {
        part.where += Str(" AND ") + column + " < ?";
        part.p.push_back(text(hi));
    }
    if (!station.empty()) {
        part.where += " AND m.station = ?";
        part.p.push_back(blob(station));
    }
    return part;
}

} // namespace

// A window split into the whole days and whole hours that the summaries
// answer for and the edges (parts of an hour) that are read from the runs
// themselves, through their start's index: of a month, thirty rows a
// station of days, the hours of its first and last day, and the minutes
// of its first and last hour.  Records older than the summaries are read
// from the runs whole, and older than the days' from the hours.
bool SqlStore::split(const Window& w, Split& out, Sums level)
{
    out = Split();
    Str lo, hi;
    bool sums = level != Sums::none && version_ >= 5 && (w.from.empty() || hour_of(w.from, true, lo)) &&
                (w.until.empty() || hour_of(w.until, false, hi)) && (lo.empty() || hi.empty() || std::strcmp(lo.c_str(), hi.c_str()) < 0);
    List<Str> edges;  // pairs of bounds, "" for none
    if (!sums) {
        edges.push_back(w.from);
        edges.push_back(w.until);
    } else {
        // A day, or an instant on the hour, begins its first hour.
        if (!lo.empty() && w.from != lo.substr(0, 10) && w.from != lo + ":00:00Z") {
            edges.push_back(w.from);
            edges.push_back(lo);
        }
        if (!hi.empty() && w.until != hi.substr(0, 10) && w.until != hi + ":00:00Z") {
            edges.push_back(hi);
            edges.push_back(w.until);
        }
        // The whole days between the whole hours: from the first day that
        // begins at or after `lo`, to the day `hi` is in.
        Str dlo = lo.empty() ? Str() : lo.substr(10) == "T00" ? lo.substr(0, 10) : next_day(lo.substr(0, 10));
        Str dhi = hi.empty() ? Str() : hi.substr(0, 10);
        bool days = level == Sums::days && version_ >= 6 &&
                    (dlo.empty() || dhi.empty() || std::strcmp(dlo.c_str(), dhi.c_str()) < 0);
        if (!days) {
            out.sums.push_back(part_of(false, lo, hi, w.station));
        } else {
            if (!lo.empty() && lo != dlo + "T00")
                out.sums.push_back(part_of(false, lo, dlo + "T00", w.station));
            out.sums.push_back(part_of(true, dlo, dhi, w.station));
            // A day's row holds its closed hours: its open ones are read
            // from the hours (a day sorts before its hours' texts).
            if (version_ >= 8) {
                SumsPart open = part_of(false, dlo, dhi, w.station);
                open.open = true;
                out.sums.push_back(open);
            }
            if (!hi.empty() && dhi + "T00" != hi)
                out.sums.push_back(part_of(false, dhi + "T00", hi, w.station));
        }
    }
    // A start time that begins with an hour sorts after the hour's text and
    // before the next hour's: the hours themselves are the edges' bounds.
    Str ranges;
    for (size_t i = 0; i < edges.size(); i += 2) {
        Str range = "1 = 1";
        if (!edges[i].empty()) {
            range += " AND s.started >= ?";
            out.runs_p.push_back(text(edges[i]));
        }
        if (!edges[i + 1].empty()) {
            range += " AND s.started < ?";
            out.runs_p.push_back(text(edges[i + 1]));
        }
        ranges += (i ? " OR (" : "(") + range + ")";
    }
    out.runs = " WHERE (" + (ranges.empty() ? Str("1 = 0") : ranges) + ")";
    if (!w.station.empty()) {
        out.runs += " AND s.station = ?";
        out.runs_p.push_back(blob(w.station));
    }
    return true;
}

Str SqlStore::sums_union(const Split& parts, const char* table, const Str& hour_select, const Str& day_select,
                         List<Value>& p)
{
    Str sql;
    for (const SumsPart& part : parts.sums) {
        // The few open hours first, each then found by its key (in SQLite
        // a cross join keeps that order).
        if (part.open)
            sql += " UNION ALL SELECT " + hour_select + " FROM sum_open o CROSS JOIN " + table + " m" + part.where +
                   " AND m.hour = o.hour AND m.station = o.station";
        else
            sql += " UNION ALL SELECT " + (part.day ? day_select : hour_select) + " FROM " + table +
                   (part.day ? "_day" : "") + " m" + part.where;
        for (const Value& v : part.p)
            p.push_back(v);
    }
    return sql;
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
    Window w;
    Split parts;
    // The operator is in the runs, not in the summaries: a question of
    // one operator's runs reads the runs alone.
    if (!bounds(f, w, error) || !split(w, parts, f.operator_id.empty() ? Sums::days : Sums::none))
        return false;
    if (!operator_filter(f, "s", parts.runs, parts.runs_p))
        return true;
    // Of one station, its first runs there.
    Str first = f.station.empty() ? "first_any" : "first_station";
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
               parts.runs + ") ";
    // Each statement has the runs' values, then its summaries'.
    List<Value> tests_p = parts.runs_p, whole_p = parts.runs_p, labels_p = parts.runs_p;
    Str test_counts = "m.test, m.runs, m.passed, m.failed, m.errors, m." + first + ", m." + first + "_passed";
    Str run_counts = "m.runs, m.passed, m.failed, m.interrupted, m." + first + ", m." + first + "_passed";
    Str label_counts = "m.test, m.label, m.runs";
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
                   " SELECT test, CAST(SUM(a1) AS BIGINT), CAST(SUM(a2) AS BIGINT), CAST(SUM(a3) AS BIGINT),"
                   " CAST(SUM(a4) AS BIGINT), CAST(SUM(a5) AS BIGINT), CAST(SUM(a6) AS BIGINT) FROM ("
                   "SELECT test, COUNT(*) AS a1, SUM(passed) AS a2, SUM(failed) AS a3,"
                   " SUM(CASE WHEN failed = 0 THEN erred ELSE 0 END) AS a4,"
                   " SUM(first) AS a5, SUM(CASE WHEN first = 1 AND failed = 0 AND erred = 0 THEN 1 ELSE 0 END) AS a6"
                   " FROM t GROUP BY test" +
                   sums_union(parts, "sum_tests", test_counts, test_counts, tests_p) + ") x GROUP BY test";
    Str whole_sql = with +
                    "SELECT CAST(SUM(a1) AS BIGINT), CAST(SUM(a2) AS BIGINT), CAST(SUM(a3) AS BIGINT),"
                    " CAST(SUM(a4) AS BIGINT), CAST(SUM(a5) AS BIGINT), CAST(SUM(a6) AS BIGINT) FROM ("
                    "SELECT COUNT(*) AS a1,"
                    " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END) AS a2,"
                    " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END) AS a3,"
                    " SUM(CASE WHEN outcome = 'interrupted' THEN 1 ELSE 0 END) AS a4,"
                    " SUM(first) AS a5, SUM(CASE WHEN first = 1 AND outcome = 'passed' THEN 1 ELSE 0 END) AS a6 FROM u" +
                    sums_union(parts, "sum_runs", run_counts, run_counts, whole_p) + ") x";
    // A label counts once in each run whose test failed or erred with it.
    Str labels_sql = with +
                     "SELECT test, label, CAST(SUM(a1) AS BIGINT) AS n FROM ("
                     "SELECT r.test AS test, r.label AS label, COUNT(DISTINCT r.run_id) AS a1 FROM u JOIN results r"
                     " ON r.run_id = u.id WHERE r.verdict IN ('fail', 'error') GROUP BY r.test, r.label" +
                     sums_union(parts, "sum_labels", label_counts, label_counts, labels_p) +
                     ") x GROUP BY test, label ORDER BY n DESC, test, label";
    bool ok = db_->exec(per_test.c_str(), tests_p, &counts, error) &&
              db_->exec(whole_sql.c_str(), whole_p, &whole, error) &&
              db_->exec(labels_sql.c_str(), labels_p, &labels, error);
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
    Window w;
    if (!bounds(f, w, error))
        return false;
    List<Value> p;
    Str where = window_where(w, "u", p);
    if (f.by_board) {
        where += " AND u.board_id = ?";
        p.push_back(blob(f.board_id));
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
                  (version_ >= 4 ? ", u.operator" : ", NULL") + (version_ >= 6 ? ", u.slot" : ", NULL") +
                  " FROM runs u" + where;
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
                   (version_ >= 4 ? ", answered_by" : ", NULL") +
                   (version_ >= 5 ? ", value, band_low, band_high" : ", NULL, NULL, NULL") +
                   " FROM results WHERE run_id IN (";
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
            h.slot = text_at(r, 11);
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
