// The records in one SQLite file at the station.  Write-ahead logging lets
// several boardruns (one per board of a multi-board fixture) write at once
// and readers read meanwhile; a writer that finds the file locked waits
// for it (busy timeout) rather than failing.  A commit is in the log before
// it returns, so a boardrun killed at any point loses nothing it wrote; the
// log is synced at checkpoints, so a power cut may lose the last results
// (never the file's consistency).
#include <sqlite3.h>

#include "db.h"

namespace boardrun {
namespace records_db {

namespace {

constexpr int busy_timeout_ms = 30000;

class Sqlite : public Db {
public:
    explicit Sqlite(sqlite3* db) : db_(db) {}
    ~Sqlite() override { sqlite3_close_v2(db_); }

    const char* dialect() const override { return "sqlite"; }

    bool exec(const char* sql, const List<Value>& params, List<Row>* rows, Str& error) override
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
            return fail(error);
        int rc = SQLITE_OK;
        for (size_t k = 0; k < params.size() && rc == SQLITE_OK; ++k) {
            const Value& v = params[k];
            int at = static_cast<int>(k) + 1;
            switch (v.type) {
            case Value::null: rc = sqlite3_bind_null(st, at); break;
            case Value::integer: rc = sqlite3_bind_int64(st, at, v.i); break;
            case Value::real: rc = sqlite3_bind_double(st, at, v.d); break;
            case Value::text:
                rc = sqlite3_bind_text(st, at, v.s.c_str(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
                break;
            case Value::blob:
                // Never a null pointer: an empty blob stays a blob, not NULL.
                rc = sqlite3_bind_blob(st, at, v.s.c_str(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            return fail(error);
        }
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!rows)
                continue;
            Row row;
            int n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) {
                Value v;
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER: v = Value::of_int(sqlite3_column_int64(st, c)); break;
                case SQLITE_FLOAT: v = Value::of_real(sqlite3_column_double(st, c)); break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const void* p = sqlite3_column_blob(st, c);
                    int len = sqlite3_column_bytes(st, c);
                    v = Value::of_blob(Str(static_cast<const char*>(p), static_cast<size_t>(len)));
                    break;
                }
                default: break;
                }
                row.push_back(v);
            }
            rows->push_back(row);
        }
        bool ok = rc == SQLITE_DONE;
        if (!ok)
            fail(error);
        sqlite3_finalize(st);
        return ok;
    }

    bool begin_write(Str& error) override { return exec0(*this, "BEGIN IMMEDIATE", error); }

private:
    bool fail(Str& error)
    {
        error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3* db_;
};

} // namespace

Db* open_sqlite(const Str& path, Str& error)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    Sqlite* s = new Sqlite(db);
    // WAL is kept in the file once set.  Setting it on a file that other
    // boardruns are creating at the same moment may find the file busy
    // without the busy handler being asked: wait and try again, as long
    // as the busy timeout.
    bool wal = false;
    for (int waited = 0; !wal; waited += 10) {
        List<Row> mode;
        wal = s->exec("PRAGMA journal_mode=WAL", {}, &mode, error);
        if (wal || (sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || waited >= busy_timeout_ms)
            break;
        sqlite3_sleep(10);
    }
    if (!wal || !exec0(*s, "PRAGMA synchronous=NORMAL", error) ||
        !exec0(*s, "PRAGMA foreign_keys=ON", error)) {
        delete s;
        return nullptr;
    }
    return s;
}

} // namespace records_db
} // namespace boardrun
