// The little the records need of a database: parameterised statements
// with typed values, the same for SQLite and PostgreSQL.  Statements are
// written with '?' for their parameters; the PostgreSQL side numbers them.
#ifndef BOARDRUN_RECORDS_DB_H
#define BOARDRUN_RECORDS_DB_H

#include "text.h"

namespace boardrun {
namespace records_db {

struct Value {
    enum Type { null, integer, real, text, blob } type = null;
    long long i = 0;
    double d = 0;
    Str s;  // text (no NUL) or blob (any bytes)

    static Value of_int(long long v)
    {
        Value x;
        x.type = integer;
        x.i = v;
        return x;
    }
    static Value of_real(double v)
    {
        Value x;
        x.type = real;
        x.d = v;
        return x;
    }
    static Value of_text(const Str& v)
    {
        Value x;
        x.type = text;
        x.s = v;
        return x;
    }
    static Value of_blob(const Str& v)
    {
        Value x;
        x.type = blob;
        x.s = v;
        return x;
    }
};

using Row = List<Value>;

class Db {
public:
    virtual ~Db() {}
    // "sqlite" or "postgresql": which spelling of the schema applies.
    virtual const char* dialect() const = 0;
    // Runs one statement; its rows (if any) into `rows` when given.
    virtual bool exec(const char* sql, const List<Value>& params, List<Row>* rows, Str& error) = 0;
    // Starts a transaction that writes: it holds the database's write lock
    // (SQLite) or the records' advisory lock (PostgreSQL) from its start.
    virtual bool begin_write(Str& error) = 0;
    // Starts a transaction that only reads, all its statements seeing the
    // records as they were at its first: an answer read in parts is of one
    // moment, however many runs are written meanwhile.
    virtual bool begin_read(Str& error) = 0;
};

// `read_only`: the connection can change nothing (a question to the
// records), so a file or a role that may only be read will do.
Db* open_sqlite(const Str& path, bool read_only, Str& error);
Db* open_postgresql(const Str& uri, bool read_only, Str& error);

// Counts the records' summaries anew from their runs and results, for
// records whose runs were written by SQL rather than by boardrun (a
// bench's); records without summaries are left as they are.
bool count_summaries_again(Db& db, Str& error);

// Runs a statement without parameters or rows.
bool exec0(Db& db, const char* sql, Str& error);

} // namespace records_db
} // namespace boardrun

#endif
