// The line's questions: whole runs counted by hour, day, station or label,
// each station's latest run, a board's trace.  The same statements for
// SQLite and PostgreSQL, grouped by the database, values always as
// parameters.  Times are the records' own texts (UTC, ISO 8601), which
// sort as they read: an hour is the first 13 characters, a day the first 10.
#include <cstdio>
#include <ctime>

#include "sql_store.h"

namespace boardrun {
namespace records_db {

namespace {

Str utc_text(long long t)
{
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Reads a result's outputs for the runs of a trace, one run at a time.
struct TraceReader : RunSink {
    TraceReader(Db& d, TraceSink& s) : db(d), sink(s) {}
    bool take(const HistoryRun& run) override
    {
        List<Row> rows;
        if (!db.exec("SELECT seq, stdout, stderr FROM outputs WHERE run_id = ? ORDER BY seq",
                     params(integer(run.id)), &rows, error))
            return false;
        List<Outputs> outputs;
        for (const Row& r : rows) {
            Outputs o;
            o.seq = static_cast<int>(int_at(r, 0));
            o.out = text_at(r, 1);
            o.err = text_at(r, 2);
            outputs.push_back(o);
        }
        return sink.take(run, outputs);
    }
    Db& db;
    TraceSink& sink;
    Str error;
};

} // namespace

long long epoch_of(const Str& t)
{
    std::tm tm{};
    char z = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &z) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(timegm(&tm));
}

bool by_named(const Str& word, By& by)
{
    for (By b : {By::hour, By::day, By::station, By::label})
        if (word == by_name(b)) {
            by = b;
            return true;
        }
    return false;
}

const char* by_name(By by)
{
    switch (by) {
    case By::hour: return "hour";
    case By::day: return "day";
    case By::station: return "station";
    case By::label: return "label";
    }
    return "";
}

bool window_bound(const Str& t, Str& bound)
{
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (i >= t.size() || t[i] < '0' || t[i] > '9')
                return false;
        return true;
    };
    bool day = t.size() >= 10 && digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2);
    if (day && t.size() == 10) {
        bound = t;
        return true;
    }
    bool instant = day && t.size() >= 20 && t[10] == 'T' && digits(11, 2) && t[13] == ':' && digits(14, 2) &&
                   t[16] == ':' && digits(17, 2);
    if (instant && t.size() == 20 && t[19] == 'Z') {
        bound = t;
        return true;
    }
    if (instant && t.size() == 24 && t[19] == '.' && digits(20, 3) && t[23] == 'Z') {
        bound = t.substr(0, 19) + "Z";
        return true;
    }
    return false;
}

void station_state(StationNow& s, const Str& plan, long long last_seq, double seconds_done, long long now)
{
    // The plan as recorded: "NAME LIMIT" a line, in order.
    List<Str> names;
    for (size_t at = 0; at < plan.size();) {
        size_t end = plan.find('\n', at);
        Str line = plan.substr(at, end == Str::npos ? Str::npos : end - at);
        if (!line.empty())
            names.push_back(line.substr(0, line.find(' ')));
        if (end == Str::npos)
            break;
        at = end + 1;
    }
    s.planned = static_cast<long long>(names.size());
    // Results carry their place in the plan: while the run goes on, the
    // next place is the test running now.
    if (s.outcome == "running" && last_seq >= 0 && last_seq < s.planned)
        s.current = names[static_cast<size_t>(last_seq)];
    long long started = epoch_of(s.started);
    long long seen = s.ended.empty() ? (started < 0 ? -1 : started + static_cast<long long>(seconds_done))
                                     : epoch_of(s.ended);
    s.last_seen = seen < 0 ? Str() : utc_text(seen);
    s.silent = seen >= 0 && now - seen > silent_after;
}

bool SqlStore::yield_by(const Window& w, By by, List<Bucket>& out, Str& error)
{
    // By hour, the hours' summaries alone: a day's row has no hours.  The
    // operator is in the runs, not in the summaries: one operator's runs
    // are read from the runs alone.
    Split parts;
    split(w, parts, !w.operator_id.empty() ? Sums::none : by == By::hour ? Sums::hours : Sums::days);
    if (!w.operator_id.empty()) {
        if (version_ < 4)
            return true;  // older runs have no operator: none of them is theirs
        parts.runs += " AND s.operator = ?";
        parts.runs_p.push_back(blob(w.operator_id));
    }
    List<Value> p = parts.runs_p;
    Str sql;
    if (by == By::label) {
        // A label counts once in each run whose test failed or erred with it.
        Str counts = "m.label, m.test, m.runs";
        sql = "SELECT label, test, CAST(SUM(a1) AS BIGINT) AS n FROM ("
              "SELECT r.label AS label, r.test AS test, COUNT(DISTINCT r.run_id) AS a1"
              " FROM runs s JOIN results r ON r.run_id = s.id" +
              parts.runs + " AND r.verdict IN ('fail', 'error') GROUP BY r.test, r.label" +
              sums_union(parts, "sum_labels", counts, counts, p) + ") x GROUP BY test, label ORDER BY n DESC, test, label";
    } else {
        Str key = by == By::hour ? "substr(s.started, 1, 13)" : by == By::day ? "substr(s.started, 1, 10)" : "s.station";
        Str hour_key = by == By::hour ? "m.hour" : by == By::day ? "substr(m.hour, 1, 10)" : "m.station";
        Str day_key = by == By::day ? "m.day" : "m.station";
        Str counts = ", m.runs, m.passed, m.failed, m.interrupted, m.first_line, m.first_line_passed";
        // Whole runs as yield counts them: a board's first run is its first
        // recorded ever (the lowest id), also when it lies before the window.
        sql = "WITH u AS MATERIALIZED (SELECT " + key + " AS k, s.outcome,"
              " CASE WHEN length(s.board_id) > 0 AND NOT EXISTS"
              " (SELECT 1 FROM runs e WHERE e.board_id = s.board_id AND e.id < s.id) THEN 1 ELSE 0 END AS first"
              " FROM runs s" +
              parts.runs +
              ") SELECT k, CAST(SUM(a1) AS BIGINT), CAST(SUM(a2) AS BIGINT), CAST(SUM(a3) AS BIGINT),"
              " CAST(SUM(a4) AS BIGINT), CAST(SUM(a5) AS BIGINT), CAST(SUM(a6) AS BIGINT) FROM ("
              "SELECT k, COUNT(*) AS a1,"
              " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END) AS a2,"
              " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END) AS a3,"
              " SUM(CASE WHEN outcome = 'interrupted' THEN 1 ELSE 0 END) AS a4,"
              " SUM(first) AS a5, SUM(CASE WHEN first = 1 AND outcome = 'passed' THEN 1 ELSE 0 END) AS a6"
              " FROM u GROUP BY k" +
              sums_union(parts, "sum_runs", hour_key + counts, day_key + counts, p) + ") x GROUP BY k ORDER BY k";
    }
    List<Row> rows;
    if (!db_->begin_read(error) || !finish(db_->exec(sql.c_str(), p, &rows, error), error))
        return false;
    for (const Row& r : rows) {
        Bucket b;
        b.key = text_at(r, 0);
        if (by == By::label) {
            b.test = text_at(r, 1);
            b.runs = int_at(r, 2);
        } else {
            b.runs = int_at(r, 1);
            b.passed = int_at(r, 2);
            b.failed = int_at(r, 3);
            b.errors = int_at(r, 4);
            b.boards = int_at(r, 5);
            b.first_pass = int_at(r, 6);
        }
        out.push_back(b);
    }
    return true;
}

bool SqlStore::stations(const Window& w, List<StationNow>& out, Str& error)
{
    List<Value> p;
    Str where = window_where(w, "s", p);
    // Each station's latest run (the highest id: the last begun), and what
    // its results say so far.
    Str of = " FROM results r WHERE r.run_id = u.id";
    Str sql = "SELECT u.id, u.station, u.board_id, u.plan, u.started, u.ended, u.outcome,"
              " (SELECT COUNT(*)" + of + "),"
              " (SELECT COUNT(*)" + of + " AND r.verdict IN ('fail', 'error')),"
              " (SELECT COALESCE(SUM(r.seconds), 0)" + of + "),"
              " (SELECT r.test" + of + " ORDER BY r.seq DESC LIMIT 1),"
              " (SELECT r.verdict" + of + " ORDER BY r.seq DESC LIMIT 1),"
              " (SELECT COALESCE(MAX(r.seq), 0)" + of + ")"
              " FROM runs u WHERE u.id IN (SELECT MAX(s.id) FROM runs s" + where + " GROUP BY s.station)"
              " ORDER BY u.station";
    List<Row> rows;
    if (!db_->begin_read(error) || !finish(db_->exec(sql.c_str(), p, &rows, error), error))
        return false;
    long long now = static_cast<long long>(std::time(nullptr));
    for (const Row& r : rows) {
        StationNow s;
        s.run = int_at(r, 0);
        s.station = text_at(r, 1);
        s.board_id = text_at(r, 2);
        s.started = text_at(r, 4);
        s.ended = text_at(r, 5);
        s.outcome = text_at(r, 6);
        s.done = int_at(r, 7);
        s.bad = int_at(r, 8);
        s.last_test = text_at(r, 10);
        s.last_verdict = text_at(r, 11);
        station_state(s, text_at(r, 3), int_at(r, 12), real_at(r, 9), now);
        out.push_back(s);
    }
    return version_ < 4 || add_beats(out, now, error);
}

// The stations' heartbeats beside their latest runs; a station that beats
// and has no run in the window is there too.
bool SqlStore::add_beats(List<StationNow>& out, long long now, Str& error)
{
    List<Row> rows;
    if (!db_->begin_read(error) ||
        !finish(db_->exec("SELECT station, updated, board_id, test, state, operator FROM station_beats"
                          " ORDER BY station",
                          List<Value>(), &rows, error),
                error))
        return false;
    for (const Row& r : rows) {
        StationNow* s = nullptr;
        for (StationNow& x : out)
            if (x.station == text_at(r, 0))
                s = &x;
        if (!s) {
            StationNow fresh;
            fresh.station = text_at(r, 0);
            fresh.outcome = Str();
            out.push_back(fresh);
            s = &out[out.size() - 1];
        }
        s->beat = true;
        s->beat_updated = text_at(r, 1);
        s->beat_board_id = text_at(r, 2);
        s->beat_test = text_at(r, 3);
        s->beat_state = text_at(r, 4);
        s->beat_operator = text_at(r, 5);
        long long at = epoch_of(s->beat_updated);
        s->beat_silent = at < 0 || now - at > beat_silent_after;
    }
    return true;
}

bool SqlStore::trace(const Str& board_id, long long limit, const Str& operator_id, TraceSink& sink, Str& error)
{
    Filter f;
    f.operator_id = operator_id;
    f.board_id = board_id;
    f.by_board = true;
    f.limit = limit;
    TraceReader reader(*db_, sink);
    if (!db_->begin_read(error))
        return false;
    bool ok = history_pages(f, reader, error);
    if (!ok && !reader.error.empty())
        error = reader.error;
    return finish(ok, error);
}

} // namespace records_db
} // namespace boardrun
