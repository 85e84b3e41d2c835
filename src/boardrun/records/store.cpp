// The records' schema, its versions, and the runs boardrun writes, the
// same statements for SQLite and PostgreSQL (the questions are in
// questions.cpp).  Values always travel as parameters: nothing a board or
// a test printed becomes part of a statement.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "options.h"
#include "sql_store.h"
#include "tests.h"

namespace boardrun {
namespace records_db {

bool exec0(Db& db, const char* sql, Str& error)
{
    return db.exec(sql, List<Value>(), nullptr, error);
}

namespace {

// The schema, step by step: step N brings a database from version N-1 to
// N.  A step is never changed once released; a change is a new step.
// In the statements {id}, {blob}, {real} and {int} stand for the two
// databases' spellings of a row id, bytes, a real and a 64-bit integer.
const char* const step_1[] = {
    // Texts a board or a test gives (ids, plans, reasons, outputs) are kept
    // as bytes: they need not be UTF-8 and may hold NULs.
    "CREATE TABLE runs ("
    " id {id},"
    " board_id {blob} NOT NULL,"
    " station {blob} NOT NULL,"
    " plan {blob} NOT NULL,"
    " build {blob} NOT NULL,"
    " started TEXT NOT NULL,"       // UTC, ISO 8601: sorts as it reads
    " ended TEXT,"
    " outcome TEXT NOT NULL,"       // running, passed, failed, interrupted
    " owner TEXT NOT NULL)",        // the boardrun process writing it: host, boot, pid, start
    "CREATE INDEX runs_started ON runs (started)",
    "CREATE INDEX runs_board ON runs (board_id, id)",
    "CREATE INDEX runs_outcome ON runs (outcome)",
    "CREATE TABLE results ("
    " run_id {int} NOT NULL REFERENCES runs (id),"
    " seq INTEGER NOT NULL,"        // place in the plan, from 1
    " test TEXT NOT NULL,"
    " verdict TEXT NOT NULL,"       // pass, fail, error, skip, operator
    " label TEXT NOT NULL,"
    " reason {blob} NOT NULL,"
    " seconds {real} NOT NULL,"
    " exit_status INTEGER,"         // NULL: did not exit
    " exit_signal INTEGER,"         // NULL: not ended by a signal
    " answer TEXT NOT NULL,"        // yes, no, none; empty: not asked
    " PRIMARY KEY (run_id, seq))",
    "CREATE INDEX results_test ON results (test, verdict)",
    // The outputs apart, so that questions about verdicts never read them.
    "CREATE TABLE outputs ("
    " run_id {int} NOT NULL,"
    " seq INTEGER NOT NULL,"
    " stdout {blob} NOT NULL,"
    " stderr {blob} NOT NULL,"
    " PRIMARY KEY (run_id, seq),"
    " FOREIGN KEY (run_id, seq) REFERENCES results (run_id, seq))",
    nullptr,
};
// Questions page through runs newest first (by start, then id), of one
// station or all, and find a board's runs through runs_board.  The owner
// of a run written from this version on names its machine (see own_owner):
// older boardruns could not read it, so they are refused these records.
const char* const step_2[] = {
    "DROP INDEX runs_started",
    "CREATE INDEX runs_started ON runs (started, id)",
    "CREATE INDEX runs_station ON runs (station, started, id)",
    nullptr,
};
// A run may test again one failed test of an earlier run (the station's
// page: its board's second attempt), and says why tests were left unrun
// (a signal, an abort and who gave it, a failure that ended the plan).
const char* const step_3[] = {
    "ALTER TABLE runs ADD COLUMN retest_of {int} REFERENCES runs (id)",
    "ALTER TABLE runs ADD COLUMN why_stopped {blob}",
    nullptr,
};
// Who tested what: a run's operator and who answered each question (a
// badge, bytes as scanned; NULL in runs older than this, read as none),
// and each station's heartbeat, one row a station, replaced as it goes,
// so that the line sees what every station is doing now.
const char* const step_4[] = {
    "ALTER TABLE runs ADD COLUMN operator {blob}",
    "ALTER TABLE results ADD COLUMN answered_by {blob}",
    "CREATE INDEX runs_operator ON runs (operator, started, id)",
    "CREATE TABLE station_beats ("
    " station {blob} PRIMARY KEY,"
    " updated TEXT NOT NULL,"       // UTC, ISO 8601
    " board_id {blob} NOT NULL,"    // empty: none
    " test TEXT NOT NULL,"          // empty: none
    " state TEXT NOT NULL,"         // idle, running, asking
    " operator {blob} NOT NULL)",   // empty: none signed on
    nullptr,
};
// Counts kept beside the results, in the same transaction as what they
// count, so that yield over any number of runs reads a few rows an hour
// (sums.cpp keeps them; questions.cpp and line.cpp read them).  A board's
// first run, of all and at each station: first-pass yield counts boards
// by them.  Per hour (the first 13 characters of a run's start) and
// station: whole runs (sum_runs), each test once a run (sum_tests), each
// test's failure label once a run (sum_labels).  "first_any" counts as
// yield does (no retest is a first), "first_station" as yield of one
// station does, "first_line" as the line's charts do (its board's first
// run ever).  Records of older versions are counted here as they are.
const char* const step_5[] = {
    "CREATE TABLE board_first ("
    " board_id {blob} PRIMARY KEY,"
    " run_id {int} NOT NULL)",
    "CREATE TABLE board_station_first ("
    " board_id {blob} NOT NULL,"
    " station {blob} NOT NULL,"
    " run_id {int} NOT NULL,"
    " PRIMARY KEY (board_id, station))",
    "CREATE TABLE sum_runs ("
    " hour TEXT NOT NULL,"
    " station {blob} NOT NULL,"
    " runs INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL, interrupted INTEGER NOT NULL,"
    " first_any INTEGER NOT NULL, first_any_passed INTEGER NOT NULL,"
    " first_station INTEGER NOT NULL, first_station_passed INTEGER NOT NULL,"
    " first_line INTEGER NOT NULL, first_line_passed INTEGER NOT NULL,"
    " PRIMARY KEY (hour, station))",
    "CREATE TABLE sum_tests ("
    " hour TEXT NOT NULL,"
    " station {blob} NOT NULL,"
    " test TEXT NOT NULL,"
    " runs INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL, errors INTEGER NOT NULL,"
    " first_any INTEGER NOT NULL, first_any_passed INTEGER NOT NULL,"
    " first_station INTEGER NOT NULL, first_station_passed INTEGER NOT NULL,"
    " PRIMARY KEY (hour, station, test))",
    "CREATE TABLE sum_labels ("
    " hour TEXT NOT NULL,"
    " station {blob} NOT NULL,"
    " test TEXT NOT NULL,"
    " label TEXT NOT NULL,"
    " runs INTEGER NOT NULL,"
    " PRIMARY KEY (hour, station, test, label))",
    "INSERT INTO board_first (board_id, run_id)"
    " SELECT board_id, MIN(id) FROM runs WHERE length(board_id) > 0 GROUP BY board_id",
    "INSERT INTO board_station_first (board_id, station, run_id)"
    " SELECT board_id, station, MIN(id) FROM runs WHERE length(board_id) > 0 GROUP BY board_id, station",
    "INSERT INTO sum_runs (hour, station, runs, passed, failed, interrupted, first_any, first_any_passed,"
    " first_station, first_station_passed, first_line, first_line_passed)"
    " SELECT hour, station, COUNT(*),"
    " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END),"
    " SUM(CASE WHEN outcome = 'interrupted' THEN 1 ELSE 0 END),"
    " SUM(fa), SUM(CASE WHEN outcome = 'passed' THEN fa ELSE 0 END),"
    " SUM(fs), SUM(CASE WHEN outcome = 'passed' THEN fs ELSE 0 END),"
    " SUM(fl), SUM(CASE WHEN outcome = 'passed' THEN fl ELSE 0 END)"
    " FROM (SELECT substr(s.started, 1, 13) AS hour, s.station AS station, s.outcome AS outcome,"
    " CASE WHEN f.run_id = s.id AND s.retest_of IS NULL THEN 1 ELSE 0 END AS fa,"
    " CASE WHEN g.run_id = s.id AND s.retest_of IS NULL THEN 1 ELSE 0 END AS fs,"
    " CASE WHEN f.run_id = s.id THEN 1 ELSE 0 END AS fl"
    " FROM runs s LEFT JOIN board_first f ON f.board_id = s.board_id"
    " LEFT JOIN board_station_first g ON g.board_id = s.board_id AND g.station = s.station) x"
    " GROUP BY hour, station",
    "INSERT INTO sum_tests (hour, station, test, runs, passed, failed, errors, first_any, first_any_passed,"
    " first_station, first_station_passed)"
    " SELECT hour, station, test, COUNT(*), SUM(passed), SUM(failed),"
    " SUM(CASE WHEN failed = 0 THEN erred ELSE 0 END),"
    " SUM(fa), SUM(CASE WHEN failed = 0 AND erred = 0 THEN fa ELSE 0 END),"
    " SUM(fs), SUM(CASE WHEN failed = 0 AND erred = 0 THEN fs ELSE 0 END)"
    " FROM (SELECT substr(s.started, 1, 13) AS hour, s.station AS station, r.test AS test,"
    " MAX(CASE WHEN f.run_id = s.id AND s.retest_of IS NULL THEN 1 ELSE 0 END) AS fa,"
    " MAX(CASE WHEN g.run_id = s.id AND s.retest_of IS NULL THEN 1 ELSE 0 END) AS fs,"
    " MIN(CASE WHEN r.verdict = 'pass' THEN 1 ELSE 0 END) AS passed,"
    " MAX(CASE WHEN r.verdict = 'fail' THEN 1 ELSE 0 END) AS failed,"
    " MAX(CASE WHEN r.verdict = 'error' THEN 1 ELSE 0 END) AS erred"
    " FROM runs s JOIN results r ON r.run_id = s.id LEFT JOIN board_first f ON f.board_id = s.board_id"
    " LEFT JOIN board_station_first g ON g.board_id = s.board_id AND g.station = s.station"
    " GROUP BY s.id, r.test) x"
    " GROUP BY hour, station, test",
    "INSERT INTO sum_labels (hour, station, test, label, runs)"
    " SELECT substr(s.started, 1, 13), s.station, r.test, r.label, COUNT(DISTINCT r.run_id)"
    " FROM runs s JOIN results r ON r.run_id = s.id WHERE r.verdict IN ('fail', 'error')"
    " GROUP BY substr(s.started, 1, 13), s.station, r.test, r.label",
    // The number a test was judged by, as a number (BATTERY's millivolts),
    // with the band it was held to: NULL where none was read.
    "ALTER TABLE results ADD COLUMN value {int}",
    "ALTER TABLE results ADD COLUMN band_low {int}",
    "ALTER TABLE results ADD COLUMN band_high {int}",
    nullptr,
};
// The same counts by day (the first 10 characters of a run's start) and
// station, kept beside the hourly ones in the same transactions: a window
// of many days reads a row a day, its edges an hour's rows or the runs.
// Counted here from the hours as they are.
const char* const step_6[] = {
    "CREATE TABLE sum_runs_day ("
    " day TEXT NOT NULL,"
    " station {blob} NOT NULL,"
    " runs INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL, interrupted INTEGER NOT NULL,"
    " first_any INTEGER NOT NULL, first_any_passed INTEGER NOT NULL,"
    " first_station INTEGER NOT NULL, first_station_passed INTEGER NOT NULL,"
    " first_line INTEGER NOT NULL, first_line_passed INTEGER NOT NULL,"
    " PRIMARY KEY (day, station))",
    "CREATE TABLE sum_tests_day ("
    " day TEXT NOT NULL,"
    " station {blob} NOT NULL,"
    " test TEXT NOT NULL,"
    " runs INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL, errors INTEGER NOT NULL,"
    " first_any INTEGER NOT NULL, first_any_passed INTEGER NOT NULL,"
    " first_station INTEGER NOT NULL, first_station_passed INTEGER NOT NULL,"
    " PRIMARY KEY (day, station, test))",
    "CREATE TABLE sum_labels_day ("
    " day TEXT NOT NULL,"
    " station {blob} NOT NULL,"
    " test TEXT NOT NULL,"
    " label TEXT NOT NULL,"
    " runs INTEGER NOT NULL,"
    " PRIMARY KEY (day, station, test, label))",
    "INSERT INTO sum_runs_day (day, station, runs, passed, failed, interrupted, first_any, first_any_passed,"
    " first_station, first_station_passed, first_line, first_line_passed)"
    " SELECT substr(hour, 1, 10), station, SUM(runs), SUM(passed), SUM(failed), SUM(interrupted),"
    " SUM(first_any), SUM(first_any_passed), SUM(first_station), SUM(first_station_passed),"
    " SUM(first_line), SUM(first_line_passed) FROM sum_runs GROUP BY substr(hour, 1, 10), station",
    "INSERT INTO sum_tests_day (day, station, test, runs, passed, failed, errors, first_any, first_any_passed,"
    " first_station, first_station_passed)"
    " SELECT substr(hour, 1, 10), station, test, SUM(runs), SUM(passed), SUM(failed), SUM(errors),"
    " SUM(first_any), SUM(first_any_passed), SUM(first_station), SUM(first_station_passed)"
    " FROM sum_tests GROUP BY substr(hour, 1, 10), station, test",
    "INSERT INTO sum_labels_day (day, station, test, label, runs)"
    " SELECT substr(hour, 1, 10), station, test, label, SUM(runs) FROM sum_labels"
    " GROUP BY substr(hour, 1, 10), station, test, label",
    // The fixture's slot a run's board sat in (NULL or empty: none), and
    // what each slot was set to hold: a slot left empty or out of service
    // on purpose is told from one that lost its boards.
    "ALTER TABLE runs ADD COLUMN slot {blob}",
    "CREATE TABLE slot_states ("
    " station {blob} NOT NULL,"
    " slot {blob} NOT NULL,"
    " state TEXT NOT NULL,"         // in service, empty, out of service
    " why {blob} NOT NULL,"         // empty: none given
    " operator {blob} NOT NULL,"    // empty: nobody signed on
    " at TEXT NOT NULL)",           // UTC, ISO 8601
    "CREATE INDEX slot_states_slot ON slot_states (station, slot, at)",
    nullptr,
};
// The summaries are rewritten at every result, a board's firsts at every
// run.  In SQLite a table keyed by its primary key alone, with no row id
// beside it, changes one page of the log where a table and the index of
// its key change two: the same rows and counts, moved into such tables.
// PostgreSQL's stay as they are.
#define RUN_COUNTS                                                                                                 \
    " runs INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL, interrupted INTEGER NOT NULL,"     \
    " first_any INTEGER NOT NULL, first_any_passed INTEGER NOT NULL,"                                             \
    " first_station INTEGER NOT NULL, first_station_passed INTEGER NOT NULL,"                                     \
    " first_line INTEGER NOT NULL, first_line_passed INTEGER NOT NULL,"
#define TEST_COUNTS                                                                                                \
    " runs INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL, errors INTEGER NOT NULL,"          \
    " first_any INTEGER NOT NULL, first_any_passed INTEGER NOT NULL,"                                             \
    " first_station INTEGER NOT NULL, first_station_passed INTEGER NOT NULL,"
#define KEYED_ALONE(table, columns, key)                                                                           \
    "{sqlite}CREATE TABLE " table "_7 (" columns " PRIMARY KEY (" key ")) WITHOUT ROWID",                          \
        "{sqlite}INSERT INTO " table "_7 SELECT * FROM " table, "{sqlite}DROP TABLE " table,                       \
        "{sqlite}ALTER TABLE " table "_7 RENAME TO " table
const char* const step_7[] = {
    KEYED_ALONE("board_first", "board_id BLOB NOT NULL, run_id INTEGER NOT NULL,", "board_id"),
    KEYED_ALONE("board_station_first", "board_id BLOB NOT NULL, station BLOB NOT NULL, run_id INTEGER NOT NULL,",
                "board_id, station"),
    KEYED_ALONE("sum_runs", "hour TEXT NOT NULL, station BLOB NOT NULL," RUN_COUNTS, "hour, station"),
    KEYED_ALONE("sum_tests", "hour TEXT NOT NULL, station BLOB NOT NULL, test TEXT NOT NULL," TEST_COUNTS,
                "hour, station, test"),
    KEYED_ALONE("sum_labels",
                "hour TEXT NOT NULL, station BLOB NOT NULL, test TEXT NOT NULL, label TEXT NOT NULL,"
                " runs INTEGER NOT NULL,",
                "hour, station, test, label"),
    KEYED_ALONE("sum_runs_day", "day TEXT NOT NULL, station BLOB NOT NULL," RUN_COUNTS, "day, station"),
    KEYED_ALONE("sum_tests_day", "day TEXT NOT NULL, station BLOB NOT NULL, test TEXT NOT NULL," TEST_COUNTS,
                "day, station, test"),
    KEYED_ALONE("sum_labels_day",
                "day TEXT NOT NULL, station BLOB NOT NULL, test TEXT NOT NULL, label TEXT NOT NULL,"
                " runs INTEGER NOT NULL,",
                "day, station, test, label"),
    nullptr,
};
#undef KEYED_ALONE
#undef TEST_COUNTS
#undef RUN_COUNTS
// A result changes its hour's counts alone, one row: its hour is open,
// its counts not yet in its day.  A run that begins in a later hour adds
// the open hours whose runs have all ended into their days and closes
// them.  A question reads whole days from the days and the open hours in
// them.  The records before this step hold every hour in its day: the
// hours of runs still running are opened as the step is taken.
const char* const step_8[] = {
    "{sqlite}CREATE TABLE sum_open (hour TEXT NOT NULL, station BLOB NOT NULL, PRIMARY KEY (hour, station))"
    " WITHOUT ROWID",
    "{postgresql}CREATE TABLE sum_open (hour TEXT NOT NULL, station BYTEA NOT NULL, PRIMARY KEY (hour, station))",
    nullptr,
};
const char* const* const steps[] = {step_1, step_2, step_3, step_4, step_5, step_6, step_7, step_8};
static_assert(sizeof steps / sizeof steps[0] == schema_version, "one step per schema version");

Str spelled(const Db& db, const char* sql)
{
    bool pg = std::strcmp(db.dialect(), "postgresql") == 0;
    struct {
        const char* word;
        const char* sqlite;
        const char* postgresql;
    } const words[] = {
        {"{id}", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY"},
        {"{blob}", "BLOB", "BYTEA"},
        {"{real}", "REAL", "DOUBLE PRECISION"},
        {"{int}", "INTEGER", "BIGINT"},
    };
    Str out;
    for (const char* p = sql; *p;) {
        bool done = false;
        for (const auto& w : words) {
            size_t n = std::strlen(w.word);
            if (std::strncmp(p, w.word, n) == 0) {
                out += pg ? w.postgresql : w.sqlite;
                p += n;
                done = true;
                break;
            }
        }
        if (!done)
            out += *p++;
    }
    return out;
}

// A step's statement as this database runs it, or null: one that begins
// with "{sqlite}" or "{postgresql}" is for that database alone.
const char* for_this(const Db& db, const char* sql)
{
    for (const char* only : {"sqlite", "postgresql"}) {
        size_t n = std::strlen(only);
        if (sql[0] == '{' && std::strncmp(sql + 1, only, n) == 0 && sql[n + 1] == '}')
            return std::strcmp(db.dialect(), only) == 0 ? sql + n + 2 : nullptr;
    }
    return sql;
}

bool read_small(const Str& path, Str& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    out = Str(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return true;
}

// When a process started, in clock ticks after boot ("" if it is gone):
// with the boot, it tells a live boardrun from a later process that got
// the same pid.
Str process_start(long pid)
{
    Str stat;
    if (!read_small(format("/proc/%ld/stat", pid), stat))
        return Str();
    size_t paren = stat.rfind(')');
    if (paren == Str::npos)
        return Str();
    // Fields after the name: state is the 3rd field, starttime the 22nd.
    int field = 2;
    size_t at = paren + 1;
    while (at < stat.size()) {
        while (at < stat.size() && stat[at] == ' ')
            ++at;
        size_t b = at;
        while (at < stat.size() && stat[at] != ' ')
            ++at;
        if (++field == 22)
            return stat.substr(b, at - b);
    }
    return Str();
}

Str host_name()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

Str boot_id()
{
    Str boot;
    read_small("/proc/sys/kernel/random/boot_id", boot);
    return boot;
}

// The machine, whatever it is called: two stations may share a host name
// (and a PostgreSQL server).  A machine without a machine id is told by
// its host name alone.
Str machine_id()
{
    Str id;
    if ((read_small("/etc/machine-id", id) || read_small("/var/lib/dbus/machine-id", id)) && !id.empty() &&
        id.find(' ') == Str::npos)
        return id;
    return "host:" + host_name();
}

// The process id space: containers on one kernel share its boot id, and
// each has pids of its own.
Str pid_space()
{
    char link[128] = {};
    ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    Str s(link, n > 0 ? static_cast<size_t>(n) : 0);
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == ' ')
            return Str();
    return s;
}

// Who writes a run, so that a later boardrun can tell whether it is gone:
// "machine=ID boot=ID pids=NS pid=N start=TICKS host=NAME" (the host
// name last, only for a person reading it).
// Read once a process (the slots of a fixture write from threads of
// their own): every run a station writes names it.
Str own_owner()
{
    static std::mutex lock;
    static long pid = 0;
    static Str owner;
    std::lock_guard<std::mutex> hold(lock);
    long now = static_cast<long>(getpid());
    if (now != pid) {
        pid = now;
        owner = "machine=" + machine_id() + " boot=" + boot_id() + " pids=" + pid_space() + format(" pid=%ld", pid) +
                " start=" + process_start(pid) + " host=" + host_name();
    }
    return owner;
}

// A field of an owner: the word after "NAME=", up to a space.
Str owner_field(const Str& owner, const char* name)
{
    Str key = Str(" ") + name + "=";
    size_t at = (" " + owner).find(key);
    if (at == Str::npos)
        return Str();
    size_t b = at + key.size() - 1, e = owner.find(' ', b);
    return owner.substr(b, e == Str::npos ? Str::npos : e - b);
}

// An owner written before runs named their machine: "host boot pid
// start", which told machines apart by host name alone.
bool old_owner_gone(const Str& owner)
{
    Str here = host_name() + " " + boot_id();
    size_t host_end = here.find(' ');
    if (owner.substr(0, host_end + 1) != here.substr(0, host_end + 1))
        return false;  // another machine's: its own boardrun will tell
    if (!owner.starts_with(here.c_str()) || owner.size() <= here.size() || owner[here.size()] != ' ')
        return true;  // this machine has booted since
    Str rest = owner.substr(here.size() + 1);
    size_t sp = rest.find(' ');
    long pid = std::strtol(rest.substr(0, sp).c_str(), nullptr, 10);
    Str started = sp == Str::npos ? Str() : rest.substr(sp + 1);
    if (pid <= 0)
        return true;
    return process_start(pid) != started || started.empty();
}

// A run's writer is known gone: it ran on this machine, and the machine
// has booted since or its process is no more.  Another machine's runs,
// whatever its host name, and those of another process id space of this
// machine (a container) are left to their own boardruns.
bool owner_gone(const Str& owner)
{
    if (!owner.starts_with("machine="))
        return old_owner_gone(owner);
    if (owner_field(owner, "machine") != machine_id())
        return false;
    if (owner_field(owner, "boot") != boot_id())
        return true;
    if (owner_field(owner, "pids") != pid_space())
        return false;
    long pid = std::strtol(owner_field(owner, "pid").c_str(), nullptr, 10);
    Str started = owner_field(owner, "start");
    if (pid <= 0)
        return true;
    return process_start(pid) != started || started.empty();
}

} // namespace

bool count_summaries_again(Db& db, Str& error)
{
    List<Row> rows;
    if (!db.begin_write(error))
        return false;
    bool ok = db.exec("SELECT MAX(version) FROM schema_version", List<Value>(), &rows, error);
    bool open_hours = ok && !rows.empty() && int_at(rows[0], 0) >= 8;
    if (ok && !rows.empty() && int_at(rows[0], 0) >= 6) {
        for (const char* table : {"sum_runs", "sum_tests", "sum_labels", "sum_runs_day", "sum_tests_day",
                                  "sum_labels_day", "board_first", "board_station_first"})
            ok = ok && exec0(db, (Str("DELETE FROM ") + table).c_str(), error);
        ok = ok && (!open_hours || exec0(db, "DELETE FROM sum_open", error));
        // The hours from the runs, then the days from the hours.
        for (const char* const* step : {step_5, step_6})
            for (const char* const* s = step; ok && *s; ++s)
                if (std::strncmp(*s, "INSERT INTO ", 12) == 0)
                    ok = exec0(db, spelled(db, *s).c_str(), error);
        ok = ok && (!open_hours || open_running_hours(db, error));
    }
    if (ok)
        return exec0(db, "COMMIT", error);
    Str ignored;
    exec0(db, "ROLLBACK", ignored);
    return false;
}

bool SqlStore::open(Access access, Str& error)
{
    if (access == Access::read)
        return readable(error);
    return migrate(error) && close_abandoned(error);
}

bool SqlStore::begin_run(const Run& run, long long& id, Str& error)
{
    // Under the write lock: the run's id is then the highest, and whether
    // it is its board's first is known as it begins, from whether its
    // first rows were written now.
    if (!db_->begin_write(error))
        return false;
    bool pg = std::strcmp(db_->dialect(), "postgresql") == 0, named = !run.board_id.empty();
    if (!open_hour_of_run(*db_, run.started.substr(0, 13), run.station, error))
        return finish(false, error);
    Str insert_run = "INSERT INTO runs (board_id, station, plan, build, started, outcome, owner, retest_of,"
                     " operator, slot) VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?, ?) RETURNING id, substr(started, 1, 13)";
    List<Value> run_p = params(blob(run.board_id), blob(run.station), blob(run.plan), blob(run.build),
                               text(run.started), text(own_owner()),
                               run.retest_of > 0 ? integer(run.retest_of) : Value(), blob(run.operator_id),
                               run.slot.empty() ? Value() : blob(run.slot));
    const char* first_sql = "INSERT INTO board_first (board_id, run_id) VALUES (?, ?) ON CONFLICT (board_id) DO NOTHING"
                            " RETURNING run_id";
    const char* station_first_sql = "INSERT INTO board_station_first (board_id, station, run_id) VALUES (?, ?, ?)"
                                    " ON CONFLICT (board_id, station) DO NOTHING RETURNING run_id";
    List<Row> rows;
    bool ok;
    Place p;
    p.station = run.station;
    p.outcome = "running";
    if (pg) {
        // One round trip: the run, its firsts, whether they were.
        Str sql = "WITH r AS (" + insert_run + " AS hour)";
        if (named) {
            sql += ", f AS (INSERT INTO board_first (board_id, run_id) SELECT ?, id FROM r"
                   " ON CONFLICT (board_id) DO NOTHING RETURNING run_id),"
                   " g AS (INSERT INTO board_station_first (board_id, station, run_id) SELECT ?, ?, id FROM r"
                   " ON CONFLICT (board_id, station) DO NOTHING RETURNING run_id)";
            run_p.push_back(blob(run.board_id));
            run_p.push_back(blob(run.board_id));
            run_p.push_back(blob(run.station));
        }
        sql += named ? " SELECT id, hour, (SELECT COUNT(*) FROM f), (SELECT COUNT(*) FROM g) FROM r"
                     : " SELECT id, hour, 0, 0 FROM r";
        ok = db_->exec(sql.c_str(), run_p, &rows, error) && !rows.empty();
        id = ok ? int_at(rows[0], 0) : 0;
        p.first_line = ok ? int_at(rows[0], 2) : 0;
        p.first_station = ok ? int_at(rows[0], 3) : 0;
    } else {
        ok = db_->exec(insert_run.c_str(), run_p, &rows, error) && !rows.empty();
        id = ok ? int_at(rows[0], 0) : 0;
        List<Row> first, station_first;
        ok = ok && (!named || (db_->exec(first_sql, params(blob(run.board_id), integer(id)), &first, error) &&
                               db_->exec(station_first_sql, params(blob(run.board_id), blob(run.station), integer(id)),
                                         &station_first, error)));
        p.first_line = !first.empty();
        p.first_station = !station_first.empty();
    }
    if (ok) {
        p.hour = text_at(rows[0], 1);
        // A retest is no board's first try.
        p.first_any = run.retest_of > 0 ? 0 : p.first_line;
        p.first_station = run.retest_of > 0 ? 0 : p.first_station;
        List<Statement> sums;
        count_run(id, p, sums);
        ok = exec_all(*db_, sums, nullptr, error);
    }
    return finish(ok, error);
}

bool SqlStore::add_result(long long run, const TestRecord& r, Str& error)
{
    Value status = r.exit_status >= 0 ? integer(r.exit_status) : Value();
    Value sig = r.signal > 0 ? integer(r.signal) : Value();
    if (!db_->begin_write(error))
        return false;
    // The result and its counts go as one.
    List<Statement> all;
    bool ok = count_result(run, r, all, error);
    all.push_back(Statement{"INSERT INTO results (run_id, seq, test, verdict, label, reason, seconds,"
                            " exit_status, exit_signal, answer, answered_by, value, band_low, band_high)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            params(integer(run), integer(r.seq), text(r.test), text(r.verdict), text(r.label),
                                   blob(r.reason), Value::of_real(r.seconds), status, sig, text(r.answer),
                                   blob(r.answered_by), r.has_value ? integer(r.value) : Value(),
                                   r.has_value ? integer(r.band_low) : Value(),
                                   r.has_value ? integer(r.band_high) : Value())});
    ok = ok && exec_all(*db_, all, nullptr, error) &&
         db_->exec("INSERT INTO outputs (run_id, seq, stdout, stderr) VALUES (?, ?, ?, ?)",
                   params(integer(run), integer(r.seq), blob(r.out), blob(r.err)), nullptr, error);
    return finish(ok, error);
}

bool SqlStore::end_run(long long run, const char* outcome, const Str& ended, const Str& why_stopped, Str& error)
{
    if (!db_->begin_write(error))
        return false;
    List<Statement> all;
    bool ok = count_outcome(run, outcome, all, error);
    all.push_back(Statement{"UPDATE runs SET outcome = ?, ended = ?, why_stopped = ? WHERE id = ?",
                            params(text(outcome), text(ended), why_stopped.empty() ? Value() : blob(why_stopped),
                                   integer(run))});
    ok = ok && exec_all(*db_, all, nullptr, error);
    return finish(ok, error);
}

bool SqlStore::beat(const Beat& b, Str& error)
{
    return db_->exec("INSERT INTO station_beats (station, updated, board_id, test, state, operator)"
                     " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (station) DO UPDATE SET updated = excluded.updated,"
                     " board_id = excluded.board_id, test = excluded.test, state = excluded.state,"
                     " operator = excluded.operator",
                     params(blob(b.station), text(b.updated), blob(b.board_id), text(b.test), text(b.state),
                            blob(b.operator_id)),
                     nullptr, error);
}

bool SqlStore::slot_state(const SlotState& s, Str& error)
{
    return db_->exec("INSERT INTO slot_states (station, slot, state, why, operator, at) VALUES (?, ?, ?, ?, ?, ?)",
                     params(blob(s.station), blob(s.slot), text(s.state), blob(s.why), blob(s.operator_id),
                            text(s.at)),
                     nullptr, error);
}

bool SqlStore::finish(bool ok, Str& error)
{
    if (ok && exec0(*db_, "COMMIT", error))
        return true;
    placed_run_ = 0;  // what was read in it may not stand
    if (!ok) {
        Str ignored;
        exec0(*db_, "ROLLBACK", ignored);
    }
    return false;
}

// Records to be read as they are: a question brings no schema up (the
// indexes of later versions only make it quicker), and refuses what
// is no boardrun's records or is newer than this boardrun knows.
bool SqlStore::readable(Str& error)
{
    bool pg = std::strcmp(db_->dialect(), "postgresql") == 0;
    List<Row> rows;
    if (!db_->exec(pg ? "SELECT CASE WHEN to_regclass('schema_version') IS NULL THEN 0 ELSE 1 END"
                      : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'",
                   List<Value>(), &rows, error))
        return false;
    if (!rows.empty() && int_at(rows[0], 0) > 0) {
        rows.clear();
        if (!db_->exec("SELECT MAX(version) FROM schema_version", List<Value>(), &rows, error))
            return false;
    } else {
        rows.clear();
    }
    long long have = rows.empty() ? 0 : int_at(rows[0], 0);
    if (have <= 0) {
        error = "no boardrun records there (no schema_version)";
        return false;
    }
    version_ = have;
    return not_newer(have, error);
}

bool SqlStore::not_newer(long long have, Str& error)
{
    if (have <= schema_version)
        return true;
    error = format("the records are of schema version %lld, newer than this boardrun's (%d)", have,
                   schema_version);
    return false;
}

// Brings the schema up to this boardrun's version, in one transaction
// that holds the write lock, so that boardruns started together do it
// once.
bool SqlStore::migrate(Str& error)
{
    if (!db_->begin_write(error))
        return false;
    List<Row> rows;
    bool ok = exec0(*db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error) &&
              db_->exec("SELECT MAX(version) FROM schema_version", List<Value>(), &rows, error);
    long long have = ok && !rows.empty() ? int_at(rows[0], 0) : 0;
    ok = ok && not_newer(have, error);
    for (long long v = have + 1; ok && v <= schema_version; ++v) {
        for (const char* const* s = steps[v - 1]; ok && *s; ++s) {
            const char* sql = for_this(*db_, *s);
            ok = !sql || exec0(*db_, spelled(*db_, sql).c_str(), error);
        }
        ok = ok && db_->exec("DELETE FROM schema_version", List<Value>(), nullptr, error) &&
             db_->exec("INSERT INTO schema_version (version) VALUES (?)", params(integer(v)), nullptr, error);
    }
    if (have < 8)
        ok = ok && open_running_hours(*db_, error);
    return finish(ok, error);
}

// Runs this machine's boardruns left "running" and that are gone (killed,
// or the station lost power) are interrupted: what they wrote stays.
bool SqlStore::close_abandoned(Str& error)
{
    List<Row> rows;
    if (!db_->exec("SELECT id, owner, started FROM runs WHERE outcome = 'running'", List<Value>(), &rows,
                   error))
        return false;
    for (const Row& r : rows) {
        if (!owner_gone(text_at(r, 1)))
            continue;
        // The end of a cut run is not known: its start stands for it.
        // Another boardrun may have closed it meanwhile: counted once.
        List<Row> still;
        if (!db_->begin_write(error))
            return false;
        bool ok = db_->exec("SELECT 1 FROM runs WHERE id = ? AND outcome = 'running'", params(integer(int_at(r, 0))),
                            &still, error);
        List<Statement> all;
        if (ok && !still.empty()) {
            ok = count_outcome(int_at(r, 0), "interrupted", all, error);
            all.push_back(Statement{"UPDATE runs SET outcome = 'interrupted', ended = ? WHERE id = ?",
                                    params(text(text_at(r, 2)), integer(int_at(r, 0)))});
            ok = ok && exec_all(*db_, all, nullptr, error);
        }
        if (!finish(ok, error))
            return false;
    }
    return true;
}
Store* open_store(const Str& url, Access access, Str& error)
{
    Db* db = nullptr;
    Str where;
    RecordsUrl named = records_url(url);
    if (named.server) {
        db = open_postgresql(url, access == Access::read, error);
        where = "PostgreSQL";
    } else {
        Str path = named.path;
        if (path.empty()) {
            error = "--results: no file named in '" + url + "'";
            return nullptr;
        }
        db = open_sqlite(path, access == Access::read, error);
        where = path;
    }
    if (!db) {
        error = "cannot open the records (" + where + "): " + error;
        return nullptr;
    }
    SqlStore* s = new SqlStore(db);
    if (!s->open(access, error)) {
        error = "cannot use the records (" + where + "): " + error;
        delete s;
        return nullptr;
    }
    return s;
}

TestRecord test_record(int seq, const Result& r, const Str& answer)
{
    TestRecord t;
    t.seq = seq;
    t.test = r.name;
    t.verdict = verdict_name(r.judgement.verdict);
    t.reason = r.judgement.reason;
    t.label = r.judgement.label;
    t.seconds = r.outcome.seconds;
    t.exit_status = r.outcome.exited ? r.outcome.status : -1;
    t.signal = r.outcome.exited ? 0 : r.outcome.signal;
    t.answer = answer;
    t.out = r.outcome.out;
    t.err = r.outcome.err;
    t.has_value = r.judgement.has_reading;
    t.value = r.judgement.reading;
    t.band_low = r.judgement.band_low;
    t.band_high = r.judgement.band_high;
    return t;
}

} // namespace records_db
} // namespace boardrun
