// The records in a PostgreSQL database that a line's stations share,
// through libpq.  Parameters go apart from the statement (bytes as binary
// bytea, so NULs and any byte pass); results come as text and bytea is
// unescaped.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db.h"

namespace boardrun {
namespace records_db {

namespace {

// Type identifiers of PostgreSQL's built-in types (pg_type.h).
constexpr Oid bytea_oid = 17, int8_oid = 20, int2_oid = 21, int4_oid = 23, float4_oid = 700,
              float8_oid = 701, numeric_oid = 1700;

// The whole database's records share this advisory lock while their schema
// is brought up.
constexpr long long schema_lock = 0x626f61726472756eLL;  // "boardrun"

// '?' as $1, $2, ...; the statements hold no '?' of their own.  A writer
// numbers the same long statements at every result: the text between
// marks goes in whole.
Str numbered(const char* sql)
{
    Str out;
    int n = 0;
    for (const char* p = sql; *p;) {
        const char* mark = std::strchr(p, '?');
        if (!mark) {
            out += p;
            break;
        }
        out.append(p, static_cast<size_t>(mark - p));
        char number[16];
        int len = std::snprintf(number, sizeof number, "$%d", ++n);
        out.append(number, static_cast<size_t>(len));
        p = mark + 1;
    }
    return out;
}

Str one_line(const char* message)
{
    Str s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    Str out;
    for (size_t i = 0; i < s.size(); ++i)
        out += s[i] == '\n' ? ' ' : s[i];
    return out;
}

class Postgres : public Db {
public:
    explicit Postgres(PGconn* c) : conn_(c) {}
    ~Postgres() override { PQfinish(conn_); }

    const char* dialect() const override { return "postgresql"; }

    bool exec(const char* sql, const List<Value>& params, List<Row>* rows, Str& error) override
    {
        size_t n = params.size();
        List<Str> texts;
        List<Oid> types;
        List<const char*> values;
        List<int> lengths, formats;
        for (const Value& v : params) {
            Str t;
            Oid type = 0;
            if (v.type == Value::integer) {
                t = format("%lld", v.i);
                type = int8_oid;
            } else if (v.type == Value::real) {
                t = format("%.17g", v.d);
                type = float8_oid;
            } else {
                t = v.s;
                type = v.type == Value::blob ? bytea_oid : 0;
            }
            texts.push_back(t);
            types.push_back(type);
        }
        for (size_t k = 0; k < n; ++k) {
            values.push_back(params[k].type == Value::null ? nullptr : texts[k].c_str());
            lengths.push_back(static_cast<int>(texts[k].size()));
            formats.push_back(params[k].type == Value::blob ? 1 : 0);
        }
        Str q = numbered(sql);
        const char* name = prepared(q, types, error);
        if (!name)
            return false;
        PGresult* res = *name ? PQexecPrepared(conn_, name, static_cast<int>(n), n ? values.begin() : nullptr,
                                               n ? lengths.begin() : nullptr, n ? formats.begin() : nullptr, 0)
                              : PQexecParams(conn_, q.c_str(), static_cast<int>(n), n ? types.begin() : nullptr,
                                             n ? values.begin() : nullptr, n ? lengths.begin() : nullptr,
                                             n ? formats.begin() : nullptr, 0);
        ExecStatusType st = PQresultStatus(res);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            error = one_line(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
            if (error.empty())
                error = one_line(PQerrorMessage(conn_));
            PQclear(res);
            return false;
        }
        if (rows)
            collect(res, *rows);
        PQclear(res);
        return true;
    }

    bool begin_write(Str& error) override
    {
        List<Value> lock;
        lock.push_back(Value::of_int(schema_lock));
        return exec0(*this, "BEGIN", error) &&
               exec("SELECT pg_advisory_xact_lock(?)", lock, nullptr, error);
    }

    bool begin_read(Str& error) override
    {
        return exec0(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", error);
    }

private:
    // A writer's statements are the same few for every result: one met
    // again is prepared on the server, so that it is not parsed and
    // planned each time (a bounded few; statements met once, as the
    // schema's, are not).  Its name, "" to send it whole, or null on a
    // failure.
    const char* prepared(const Str& q, const List<Oid>& types, Str& error)
    {
        // The statement and its values' types, as bytes, and their hash:
        // statements are told apart by it before their texts are compared.
        Str key = q;
        key += '\0';
        if (!types.empty())
            key.append(reinterpret_cast<const char*>(types.begin()), types.size() * sizeof(Oid));
        unsigned long long hash = 14695981039346656037ULL;
        for (size_t i = 0; i < key.size(); ++i)
            hash = (hash ^ static_cast<unsigned char>(key[i])) * 1099511628211ULL;
        for (const Kept& k : kept_)
            if (k.hash == hash && k.key == key)
                return k.name.c_str();
        bool again = false;
        for (const Met& m : met_)
            again = again || (m.hash == hash && m.key == key);
        if (!again) {
            if (met_.size() < keep)
                met_.push_back(Met{key, hash});
            else
                met_[met_next_++ % keep] = Met{key, hash};
            return "";
        }
        if (kept_.size() >= keep)
            return "";
        Kept k{key, format("boardrun_%zu", kept_.size()), hash};
        PGresult* res = PQprepare(conn_, k.name.c_str(), q.c_str(), static_cast<int>(types.size()),
                                  types.empty() ? nullptr : types.begin());
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        if (!ok)
            error = one_line(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
        PQclear(res);
        if (!ok)
            return nullptr;
        kept_.push_back(k);
        return kept_[kept_.size() - 1].name.c_str();
    }

    static void collect(PGresult* res, List<Row>& rows)
    {
        int nr = PQntuples(res), nc = PQnfields(res);
        for (int r = 0; r < nr; ++r) {
            // Built in place: no value's bytes are copied twice.
            rows.push_back(Row());
            Row& row = rows[rows.size() - 1];
            for (int c = 0; c < nc; ++c) {
                row.push_back(Value());
                Value& v = row[row.size() - 1];
                if (PQgetisnull(res, r, c))
                    continue;
                const char* text = PQgetvalue(res, r, c);
                Oid type = PQftype(res, c);
                if (type == int8_oid || type == int4_oid || type == int2_oid) {
                    v.type = Value::integer;
                    v.i = std::strtoll(text, nullptr, 10);
                } else if (type == float8_oid || type == float4_oid || type == numeric_oid) {
                    v.type = Value::real;
                    v.d = std::strtod(text, nullptr);
                } else if (type == bytea_oid) {
                    size_t len = 0;
                    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &len);
                    if (!raw)
                        out_of_memory();
                    v.type = Value::blob;
                    v.s = Str(reinterpret_cast<const char*>(raw), len);
                    PQfreemem(raw);
                } else {
                    v.type = Value::blob;
                    v.s = Str(text, static_cast<size_t>(PQgetlength(res, r, c)));
                }
            }
        }
    }
    PGconn* conn_;
    struct Kept {
        Str key, name;
        unsigned long long hash;
    };
    struct Met {
        Str key;
        unsigned long long hash;
    };
    static constexpr size_t keep = 64;
    List<Kept> kept_;
    List<Met> met_;  // statements met once, the last few
    size_t met_next_ = 0;
};

// libpq says nothing on the terminal on its own.
void quiet(void*, const char*) {}

} // namespace

Db* open_postgresql(const Str& uri, bool read_only, Str& error)
{
    // A station that cannot reach the server learns it within seconds
    // (unless the URI says otherwise: its settings come after these).
    const char* keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
    const char* values[] = {"10", "UTF8", uri.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (!c)
        out_of_memory();
    if (PQstatus(c) != CONNECTION_OK) {
        error = one_line(PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    PQsetNoticeProcessor(c, quiet, nullptr);
    Postgres* p = new Postgres(c);
    // Texts are compared as bytes, timestamps written by boardrun as text.
    // A question's connection can change nothing, whatever its role may.
    if (!exec0(*p, "SET client_min_messages = warning", error) ||
        (read_only && !exec0(*p, "SET default_transaction_read_only = on", error))) {
        delete p;
        return nullptr;
    }
    return p;
}

} // namespace records_db
} // namespace boardrun
