// The records in one SQLite file at the station.  Write-ahead logging lets
// several boardruns (one per board of a multi-board fixture) write at once
// and readers read meanwhile; a writer that finds the file locked waits
// for it (busy timeout) rather than failing.  A commit is in the log before
// it returns, so a boardrun killed at any point loses nothing it wrote; the
// log is synced at checkpoints, so a power cut may lose the last results
// (never the file's consistency).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db.h"

namespace boardrun {
namespace records_db {

namespace {

constexpr int busy_timeout_ms = 30000;

class Sqlite : public Db {
public:
    explicit Sqlite(sqlite3* db) : db_(db) {}
    ~Sqlite() override
    {
        for (Kept& k : kept_)
            sqlite3_finalize(k.st);
        sqlite3_close_v2(db_);
    }

    const char* dialect() const override { return "sqlite"; }

    bool exec(const char* sql, const List<Value>& params, List<Row>* rows, Str& error) override
    {
        sqlite3_stmt* st = prepared(sql);
        if (!st)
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
            fail(error);
            done(st);
            return false;
        }
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!rows)
                continue;
            // Built in place: no value's bytes are copied twice.
            rows->push_back(Row());
            Row& row = (*rows)[rows->size() - 1];
            int n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) {
                row.push_back(Value());
                Value& v = row[row.size() - 1];
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER:
                    v.type = Value::integer;
                    v.i = sqlite3_column_int64(st, c);
                    break;
                case SQLITE_FLOAT:
                    v.type = Value::real;
                    v.d = sqlite3_column_double(st, c);
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const void* p = sqlite3_column_blob(st, c);
                    int len = sqlite3_column_bytes(st, c);
                    v.type = Value::blob;
                    v.s = Str(static_cast<const char*>(p), static_cast<size_t>(len));
                    break;
                }
                default: break;
                }
            }
        }
        bool ok = rc == SQLITE_DONE;
        if (!ok)
            fail(error);
        done(st);
        return ok;
    }

    bool begin_write(Str& error) override { return exec0(*this, "BEGIN IMMEDIATE", error); }
    // In write-ahead logging a read transaction keeps the snapshot of its
    // first read until it ends.
    bool begin_read(Str& error) override { return exec0(*this, "BEGIN", error); }

    sqlite3* handle() const { return db_; }
    int code() const { return code_; }

private:
    // The statements a writer makes for every result are the same few:
    // the last ones prepared are kept (each reset after its use), so that
    // a result is not parsed and planned again each time.  A bounded few,
    // the oldest made room for.
    struct Kept {
        Str sql;
        sqlite3_stmt* st = nullptr;
    };
    static constexpr size_t keep = 32;

    sqlite3_stmt* prepared(const char* sql)
    {
        for (Kept& k : kept_)
            if (k.st && k.sql == sql) {
                sqlite3_stmt* st = k.st;
                k.st = nullptr;  // in use: a statement run within it is prepared anew
                return st;
            }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            return nullptr;
        }
        return st;
    }

    // A statement after its use: kept for the next, or finalized.
    void done(sqlite3_stmt* st)
    {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        const char* sql = sqlite3_sql(st);
        for (Kept& k : kept_)
            if (!k.st && k.sql == sql) {
                k.st = st;
                return;
            }
        Kept& k = kept_[next_++ % keep];
        sqlite3_finalize(k.st);
        k.sql = sql;
        k.st = st;
    }

    bool fail(Str& error)
    {
        error = sqlite3_errmsg(db_);
        code_ = sqlite3_extended_errcode(db_);
        return false;
    }
    sqlite3* db_;
    Kept kept_[keep];
    size_t next_ = 0;
    int code_ = SQLITE_OK;  // of the last failure
};

// A path that is a symbolic link to nothing: where would the records be
// made?  Wherever its target says, which may be anywhere (a link planted
// where a station keeps its records), so no file is made through it.
// A link to records that exist is followed, as SQLite follows every link
// of a path: its log and shared memory then lie beside the file itself,
// the same for a boardrun that names the link and one that names the file.
bool dangling_link(const Str& path, Str& error)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(path.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    error = "it is a symbolic link to " + printable(target) +
            ", which does not exist: no records are made through a link (make them at its target, or name "
            "a file)";
    return true;
}

// The file as an SQLite URI that opens it unchanging: every byte but the
// plainest as %HH.
Str immutable_uri(const Str& path)
{
    Str uri = path.starts_with("/") ? "file://" : "file:";
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("/._-", c))
            uri += static_cast<char>(c);
        else
            uri += format("%%%02X", c);
    }
    return uri + "?immutable=1";
}

Sqlite* connect(const char* name, int flags, Str& error)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return new Sqlite(db);
}

// Records to be read only.  In write-ahead logging a reader shares an
// index with the writers (the -shm file beside the records), made by the
// first to open them: one who may not write there (a file of another
// user's, a read-only mount) cannot make it.  Then, when no log lies
// beside the file, no writer has it open and all of it is in the file,
// which is read as it stands.  (A writer could yet open it meanwhile; it
// changes the file itself only when its log is folded in, at most at the
// end of its run, so a question read then could fail: it never harms the
// records.)
Db* open_sqlite_to_read(const Str& path, Str& error)
{
    Sqlite* s = connect(path.c_str(), SQLITE_OPEN_READONLY, error);
    if (!s)
        return nullptr;
    List<Row> probe;
    if (s->exec("SELECT COUNT(*) FROM sqlite_master", {}, &probe, error))
        return s;
    int code = s->code() & 0xff;
    delete s;
    // The log lies beside the file itself, wherever links lead.
    char* real = realpath(path.c_str(), nullptr);
    Str file = real ? real : "";
    std::free(real);
    struct stat st;
    if ((code != SQLITE_READONLY && code != SQLITE_CANTOPEN) || file.empty() ||
        lstat((file + "-wal").c_str(), &st) == 0 || errno != ENOENT)
        return nullptr;
    return connect(immutable_uri(file).c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, error);
}

} // namespace

Db* open_sqlite(const Str& path, bool read_only, Str& error)
{
    if (read_only)
        return open_sqlite_to_read(path, error);
    if (dangling_link(path, error))
        return nullptr;
    Sqlite* s = connect(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    if (!s)
        return nullptr;
    sqlite3* db = s->handle();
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
    if (!wal || !exec0(*s, "PRAGMA synchronous=FULL", error) ||
        !exec0(*s, "PRAGMA foreign_keys=ON", error)) {
        delete s;
        return nullptr;
    }
    return s;
}

} // namespace records_db
} // namespace boardrun
