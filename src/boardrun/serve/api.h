// The station's routes, one small function each (Api), what every request
// must bring, and the reader of the records that the questions go through.
// Private to boardrun serve: serve.cpp sets them up.
#ifndef BOARDRUN_SERVE_API_H
#define BOARDRUN_SERVE_API_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http.h"
#include "metrics.h"
#include "station.h"
#ifdef BOARDRUN_RECORDS
#include "records/records.h"
#endif

namespace boardrun::serve {

// A loopback address, or the name localhost.
bool loopback(const std::string& host);

// Equal secrets (tokens, keys), compared in a time that tells nothing.
bool same_secret(const std::string& a, const std::string& b);

#ifdef BOARDRUN_RECORDS
// The questions to the station's records (the same JSON as `boardrun
// history` and `boardrun yield --format json`), read through read-only
// connections of their own: a long answer holds up no run's records.  A
// question asked while another is read gets a connection of its own, kept
// for the next (as many as questions are asked at once: the slow lane's
// threads); a connection that failed is opened anew for the next question
// (a PostgreSQL server restarted).
class Records {
public:
    explicit Records(std::string url) : url_(std::move(url)) {}
    ~Records()
    {
        for (records_db::Store* s : idle_)
            delete s;
    }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    bool history(const records_db::Filter& f, records_db::Out& out, std::string& error);
    bool yield(const records_db::Filter& f, std::string& json_text, std::string& error);
    // Any question: `question` asks the store, false with its error set
    // when the records failed (empty: the reader of the answer stopped).
    bool ask(const std::function<bool(records_db::Store&, Str&)>& question, std::string& error);

private:
    std::mutex mu_;
    std::vector<records_db::Store*> idle_;
    std::string url_;
};

// An answer's body sent as the records give it (Response::send()).
class SentOut : public records_db::Out {
public:
    explicit SentOut(http::Response& res) : res_(res) {}
    bool write(const Str& piece) override { return res_.send(std::string(piece.c_str(), piece.size())); }

private:
    http::Response& res_;
};
#endif

// The station's routes, one function each, and what every request must
// bring.
struct Api {
    Station& station;
#ifdef BOARDRUN_RECORDS
    Records& records;
#endif
    const std::string station_token;  // --token: may change anything
    const std::string page_token;     // the page's own, made at each start
    // The operator's page also gets a cookie of its own, so that its event
    // stream is never refused for strangers' streams.  Not its token: a
    // cookie goes to every port of the host, and so to other servers.
    const std::string watch_cookie;   // boardrun-watch-PORT: one a station of the host
    const std::string watch_key;
    Metrics* numbers = nullptr;       // what GET /metrics shows
    // A fixture of several boards (--fixture): `station` is then its first
    // slot's, and a run's routes go to the slot that holds the run.
    Fixture* fixture = nullptr;

    static bool loopback_host(const http::Request& req, http::Response& res);
    bool allowed(const http::Request& req, http::Response& res);

    // The routes, as add_routes() puts them on the server.
    using Route = void(const http::Request&, http::Response&);
    Route page, css, js, texts, state, events, start_run, run, junit, answer, abort, retest, picture, history, yield;
    Route metrics, sign_on, leave, fixture_answer, slot_service;

    // The station that holds run `id` (a fixture's slot, else the one).
    Station& holder(const std::string& id);

    static std::string cookie(const http::Request& req, const std::string& name);
};

// The routes on the server, with the headers every answer carries; `local`:
// listening on loopback (loopback_host() then guards every request).
void add_routes(http::Server& server, Api& api, bool local);

} // namespace boardrun::serve

#endif
