// The records kept in SQL (SqlStore), shared by store.cpp (opening, the
// schema and its versions, the runs written) and questions.cpp (history
// and yield), with the little both use to pass values and read rows.
// Private to the records.
#ifndef BOARDRUN_RECORDS_SQL_STORE_H
#define BOARDRUN_RECORDS_SQL_STORE_H

#include "db.h"
#include "records.h"

namespace boardrun {
namespace records_db {

inline long long int_at(const Row& r, size_t c)
{
    return r[c].type == Value::integer ? r[c].i : r[c].type == Value::real ? static_cast<long long>(r[c].d) : 0;
}

inline double real_at(const Row& r, size_t c)
{
    return r[c].type == Value::real ? r[c].d : static_cast<double>(r[c].i);
}

inline const Str& text_at(const Row& r, size_t c)
{
    return r[c].s;
}

inline List<Value> params() { return List<Value>(); }

template <class... More>
List<Value> params(const Value& v, const More&... more)
{
    List<Value> l = params(more...);
    List<Value> out;
    out.push_back(v);
    for (const Value& x : l)
        out.push_back(x);
    return out;
}

inline Value blob(const Str& s) { return Value::of_blob(s); }
inline Value text(const Str& s) { return Value::of_text(s); }
inline Value integer(long long i) { return Value::of_int(i); }

// The window's condition on runs `table` (since, until, station), its
// values into `p`: the one reading of a window for every question.
Str window_where(const Window& w, const char* table, List<Value>& p);

// Rows of a summary table (`day`: of the days', else of the hours'), as a
// condition on them (`m`) and its values.
struct SumsPart {
    bool day = false;
    bool open = false;  // the open hours in days (`where` on their hours)
    Str where;
    List<Value> p;
};

// A statement and its values, to be run with others (exec_all).
struct Statement {
    Str sql;
    List<Value> p;
};

// Runs `all` in order, in the transaction open, as few round trips as the
// database allows; `rows`: the last one's.
bool exec_all(Db& db, const List<Statement>& all, List<Row>* rows, Str& error);

// The summaries' open hours (see sums.cpp): as a run begins, the
// finished ones before its hour closed into their days and its own
// opened; in records counted whole, those of the runs still running.
bool open_hour_of_run(Db& db, const Str& hour, const Str& station, Str& error);
bool open_running_hours(Db& db, Str& error);

// A run's place in the summaries and whether it is its board's first.
struct Place {
    Str hour, station, outcome;
    long long first_any = 0, first_station = 0, first_line = 0;
};

class SqlStore : public Store {
public:
    explicit SqlStore(Db* db) : db_(db) {}
    ~SqlStore() override { delete db_; }

    bool open(Access access, Str& error);
    bool begin_run(const Run& run, long long& id, Str& error) override;
    bool add_result(long long run, const TestRecord& r, Str& error) override;
    bool end_run(long long run, const char* outcome, const Str& ended, const Str& why_stopped,
                 Str& error) override;
    // The questions (questions.cpp).
    bool history(const Filter& f, RunSink& sink, Str& error) override;
    bool yield(const Filter& f, Yield& y, Str& error) override;
    // The line's (line.cpp).
    bool yield_by(const Window& w, By by, List<Bucket>& rows, Str& error) override;
    bool stations(const Window& w, List<StationNow>& rows, Str& error) override;
    bool trace(const Str& board_id, long long limit, const Str& operator_id, TraceSink& sink, Str& error) override;
    bool beat(const Beat& b, Str& error) override;
    bool slot_state(const SlotState& s, Str& error) override;

private:
    bool finish(bool ok, Str& error);
    bool history_pages(const Filter& f, RunSink& sink, Str& error);
    bool add_beats(List<StationNow>& out, long long now, Str& error);
    bool readable(Str& error);
    bool bounds(const Filter& f, Window& w, Str& error);
    // A window's whole days and whole hours, read from the summaries
    // (`sums`: each a condition on summary rows `m` of the days' or the
    // hours' tables; none: the summaries are not read), and the rest,
    // read from the runs (`runs`, a condition on runs `s`).
    struct Split {
        List<SumsPart> sums;
        Str runs;
        List<Value> runs_p;
    };
    // What a split reads from the summaries: nothing (the whole window
    // from the runs), hours only (answers by hour), days and hours.
    enum class Sums { none, hours, days };
    bool split(const Window& w, Split& out, Sums sums = Sums::days);
    // " UNION ALL SELECT ..." of a split's summaries: `hour_select` from
    // `table`'s hours, `day_select` from its days (table_day), their
    // values appended to `p`.
    static Str sums_union(const Split& parts, const char* table, const Str& hour_select, const Str& day_select,
                          List<Value>& p);
    bool operator_filter(const Filter& f, const char* table, Str& where, List<Value>& p) const;
    static bool not_newer(long long have, Str& error);
    bool migrate(Str& error);
    bool close_abandoned(Str& error);
    // The summaries (sums.cpp), each in the transaction that writes what
    // it counts: a run begun (after its row and its firsts), a result, a
    // run's outcome (before it is set).  Their statements are put in
    // `out`, to go with the write they count.
    void count_run(long long run, const Place& p, List<Statement>& out);
    bool count_result(long long run, const TestRecord& r, List<Statement>& out, Str& error);
    bool count_outcome(long long run, const char* outcome, List<Statement>& out, Str& error);

    bool place(long long run, Place& p, Str& error);

    Db* db_;
    long long placed_run_ = 0;  // whose place `placed_` is; 0: none
    Place placed_;
    // Its results written so far (test, verdict, label), when this store
    // wrote every one of them (`seen_all_`): then a result's counts need
    // not read them again.
    struct Seen {
        Str test, verdict, label;
    };
    List<Seen> seen_;
    bool seen_all_ = false;
    long long version_ = schema_version;  // of the records as opened (a question reads older ones as they are)
};

} // namespace records_db
} // namespace boardrun

#endif
