// boardrun line: the line supervisor's page and its JSON API, from the
// records the line's stations share.  It only reads them.  Served by the
// station's own HTTP server with serve's rules: loopback by default (and
// then only to a loopback Host), a token otherwise; the page loads only
// its own files and Debian's Chart.js, read from its package at start.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "api.h"
#include "assets.h"
#include "http.h"
#include "line_metrics.h"
#include "options.h"
#include "records/records.h"
#include "serve.h"
#include "str.h"

#ifndef BOARDRUN_CHART_JS
// This default can be replaced when the program is built, and the environment variable of the same
// name replaces it again at start (see read_chart_js).
#define BOARDRUN_CHART_JS "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace boardrun {

namespace {

using http::Request;
using http::Response;

// An empty results or token means the option was not given; line_main decides which of them it can
// do without.
struct LineOptions {
    std::string results, listen = "127.0.0.1:8080", token;
    bool help = false, version = false;
};

// Returns the exit status as well as printing, so that line_main can leave with "return
// line_error(...)" at each check.
int line_error(const std::string& message)
{
    std::fprintf(stderr, "boardrun: line: %s\n", message.c_str());
    return 2;
}

// Only the options' form is judged here. What the values must be is left to line_main, so that
// --help and --version work without --results.
bool parse(int argc, const char* const* argv, LineOptions& o, std::string& error)
{
    auto take = [&](const OptionRow& row, const Str& v, Str&) {
        std::string value(v.c_str(), v.size());
        switch (row.key) {
        case k_results: o.results = value; return true;
        case k_listen: o.listen = value; return true;
        case k_token: o.token = value; return true;
        case k_help: o.help = true; return true;
        case k_version: o.version = true; return true;
        }
        return false;
    };
    // The command takes no bare words, so this callback always fails, and its text becomes parse's
    // error.
    auto word = [&](const Str& w, Str& e) {
        e = "unexpected argument '" + printable(clipped(w, 60)) + "'";
        return false;
    };
    Str e;
    bool ok = walk_options(line_options, argc, argv, take, word, e);
    error = e.c_str();
    return ok;
}

// The routes keep a reference to one LineApi, which must therefore live until server.run() has
// returned. Its strings are const and set before the first request, so handlers in different lanes
// can read them without a lock.
struct LineApi {
    serve::Records& records;
    const std::string token;       // --token; empty: loopback only, no token
    // Browsers share cookies between all ports of a host; with the port in the name, two line
    // servers on one machine do not overwrite each other's cookie.
    const std::string cookie_name;  // boardrun-line-PORT
    const std::string cookie_key;   // made at each start: never the token itself
    const std::string chart_js;

    // With --token, every request brings it (header X-Boardrun-Token), or
    // the key of the cookie that the page opened with it got; a request
    // from a page of another origin is refused whatever it brings.
    bool allowed(const Request& req, Response& res) const
    {
        std::string origin = req.header("origin");
        if (!origin.empty() && origin != "http://" + req.header("host")) {
            res.error(403, "a request from another origin");
            return false;
        }
        // The empty token must be tested first: it ends the check before anything is compared with
        // it. The cookie is held against cookie_key, so a token put in the cookie does not pass.
        if (token.empty() || serve::same_secret(req.header("x-boardrun-token"), token) ||
            serve::same_secret(bearer(req), token) ||
            serve::same_secret(serve::Api::cookie(req, cookie_name), cookie_key))
            return true;
        res.error(403, "the line's page needs its token: open /?token=T");
        return false;
    }

    // A scraper's token: "Authorization: Bearer T" (what Prometheus sends).
    static std::string bearer(const Request& req)
    {
        // A header shorter than the scheme compares as different, so a missing one gives an empty
        // string. The match is exact, with one space: "Bearer abc" gives "abc", "bearer abc" gives
        // nothing.
        std::string a = req.header("authorization");
        const std::string scheme = "Bearer ";
        return a.compare(0, scheme.size(), scheme) == 0 ? a.substr(scheme.size()) : std::string();
    }

    // The one handler that takes the token from the query. The cookie it sets then lets the page's
    // own requests for scripts, styles and numbers through allowed() without the token in their
    // URLs.
    void page(const Request& req, Response& res) const
    {
        // On the first visit the browser has no cookie yet, so a matching query token stands in
        // for allowed(). Without --token this stays false and allowed() decides.
        bool opened_with_token = !token.empty() && req.has_param("token") &&
                                 serve::same_secret(req.param("token"), token);
        if (!opened_with_token && !allowed(req, res))
            return;
        // HttpOnly hides the key from scripts, and SameSite=Strict keeps it off requests that
        // other sites start. The key is new at each start, so after a restart the page must be
        // opened with the token again.
        if (opened_with_token)
            res.header("Set-Cookie", cookie_name + "=" + cookie_key + "; Path=/; HttpOnly; SameSite=Strict");
        // Everything is barred first and then scripts, styles, images and fetches are allowed from
        // this server alone. Inline scripts and styles in the page would not run, and a new kind
        // of resource, such as a font, stays blocked until it is named here.
        res.header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.content_type = "text/html; charset=utf-8";
        res.body.assign(assets::line_html, assets::line_html_size);
    }

    void file(const Request& req, Response& res, const char* type, const char* data, size_t size) const
    {
        if (!allowed(req, res))
            return;
        res.content_type = type;
        res.body.assign(data, size);
    }

    // The answer as JSON, or as CSV (?format=csv) to be saved as `name`.
    static bool format_of(const Request& req, Response& res, std::string& fmt)
    {
        // Only a missing format means json; an empty or differently written one, such as "CSV", is
        // refused. The code that writes the records as text thus sees just the two words.
        fmt = req.has_param("format") ? req.param("format") : "json";
        if (fmt == "json" || fmt == "csv")
            return true;
        res.error(400, "format: json or csv");
        return false;
    }

    // The name goes into the header unescaped, so callers build it from fixed words and never from
    // the request's text.
    static void answer(Response& res, const std::string& fmt, const std::string& name, std::string text)
    {
        if (fmt == "csv") {
            res.content_type = "text/csv; charset=utf-8";
            res.header("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
            res.body = std::move(text);
        } else {
            res.json(200, std::move(text));
        }
    }

    // from, until (instants or days, UTC) and station from the query.
    static bool window_of(const Request& req, Response& res, records_db::Window& w)
    {
        // A bound that is absent or empty keeps Window's default. The first bad one writes the 400
        // and ends the loop, so the caller has only to return.
        for (auto [name, into] : {std::pair<const char*, Str*>{"from", &w.from}, {"until", &w.until}}) {
            std::string v = req.param(name);
            if (!v.empty() && !records_db::window_bound(bytes(v), *into)) {
                res.error(400, std::string(name) + ": '" + v +
                                   "' is not a day YYYY-MM-DD or an instant YYYY-MM-DDTHH:MM:SSZ (UTC)");
                return false;
            }
        }
        // Both are passed on as given: a name that matches nothing is not an error here.
        w.station = bytes(req.param("station"));
        w.operator_id = bytes(req.param("operator"));
        return true;
    }

    void stations(const Request& req, Response& res)
    {
        std::string fmt, why;
        records_db::Window w;
        // Each check writes its own refusal when it fails, and the chain stops there, so one
        // answer is written. Access comes first: a caller without the token learns nothing about
        // its parameters.
        if (!allowed(req, res) || !format_of(req, res, fmt) || !window_of(req, res, w))
            return;
        List<records_db::StationNow> rows;
        // A failed question becomes a 503 with the reason, so that it can't be mistaken for a line
        // without stations.
        if (!records.ask([&](records_db::Store& s, Str& e) { return s.stations(w, rows, e); }, why))
            return res.error(503, "cannot read the records: " + why);
        answer(res, fmt, "line-stations", str(records_db::stations_text(rows, bytes(fmt))));
    }

    void yield(const Request& req, Response& res)
    {
        std::string fmt, why;
        records_db::Window w;
        records_db::By by;
        if (!allowed(req, res) || !format_of(req, res, fmt) || !window_of(req, res, w))
            return;
        // by has no value until by_named sets it, so this must come before the question to the
        // records.
        if (!records_db::by_named(bytes(req.param("by")), by))
            return res.error(400, "by: hour, day, station or label");
        List<records_db::Bucket> rows;
        if (!records.ask([&](records_db::Store& s, Str& e) { return s.yield_by(w, by, rows, e); }, why))
            return res.error(503, "cannot read the records: " + why);
        // The file's name uses by_name's word for the parsed value, not the query's text.
        answer(res, fmt, std::string("line-yield-by-") + records_db::by_name(by),
               str(records_db::buckets_text(by, rows, bytes(fmt))));
    }

    // The line's numbers, all time, asked of the records at each scrape.
    // Records that do not answer still give an answer: their health, so
    // that the monitoring sees the records down rather than the server.
    void metrics(const Request& req, Response& res)
    {
        if (!allowed(req, res))
            return;
        serve::LineNumbers n;
        std::string why;
        auto t0 = std::chrono::steady_clock::now();
        // The questions stop at the first that fails, which may leave n partly filled; answered is
        // then false and line_families leaves those numbers out. The reason in why is not sent:
        // the scrape sees only the health value.
        n.answered = records.ask(
            [&](records_db::Store& s, Str& e) {
                return s.yield(records_db::Filter(), n.yield, e) &&
                       s.yield_by(records_db::Window(), records_db::By::station, n.by_station, e) &&
                       s.yield_by(records_db::Window(), records_db::By::label, n.by_label, e) &&
                       s.stations(records_db::Window(), n.stations, e);
            },
            why);
        // Taken on failure too, so a slow failure shows in the scrape.
        n.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        res.content_type = serve::metrics_content_type;
        res.body = serve::metrics::render(serve::line_families(n, BOARDRUN_VERSION));
    }

    void trace(const Request& req, Response& res)
    {
        std::string fmt, why;
        if (!allowed(req, res) || !format_of(req, res, fmt))
            return;
        if (!req.has_param("board_id"))
            return res.error(400, "board_id is missing");
        // A limit of 0 stands for none given. Text that is no number also reads as 0, which is why
        // a limit that was sent and comes out as 0 is refused: "abc", "0" and "-5" get the 400,
        // "20" gives 20.
        long limit = req.has_param("limit") ? std::strtol(req.param("limit").c_str(), nullptr, 10) : 0;
        if (limit < 0 || (req.has_param("limit") && limit == 0))
            return res.error(400, "limit: a number of runs above 0");
        Str board = bytes(req.param("board_id"));
        Str op = bytes(req.param("operator"));
        // Sent as the records give it, however many runs the board has.
        answer(res, fmt, "line-trace", "");
        // The headers must be complete before the first piece goes out; answer() has just set
        // them, with an empty body.
        serve::SentOut out(res);
        // Writes each run as the records hand it over, so a long history is not gathered in memory
        // first. A failed write comes back as false from take().
        struct Writer : records_db::TraceSink {
            Writer(const Str& fmt, records_db::Out& o) : text(fmt), out(o) {}
            bool take(const records_db::HistoryRun& run, const List<records_db::Outputs>& outputs) override
            {
                return out.write(text.run(run, outputs));
            }
            records_db::TraceText text;
            records_db::Out& out;
        } w(bytes(fmt), out);
        // The tail is written only after the head and the runs got through, so an answer that was
        // cut off lacks it.
        bool ok = out.write(w.text.head()) &&
                  records.ask([&](records_db::Store& s, Str& e) { return s.trace(board, limit, op, w, e); }, why) &&
                  out.write(w.text.tail());
        if (ok)
            res.end();
        else if (!res.sent()) {
            // error() replaces status, type and body but leaves the headers, so the
            // Content-Disposition that answer() set for CSV has to go here. This works only while
            // nothing is sent; after that the status can't change.
            res.headers.clear();  // not a file to save
            res.error(503, "cannot read the records: " + why);
        }
        // Else it is cut off where the records failed or the client left.
    }
};

void add_line_routes(http::Server& server, LineApi& api, bool local)
{
    // An answer that sets a header of the same name itself replaces the default. no-referrer also
    // keeps an address holding ?token= from being passed on in the Referer header.
    server.default_headers({{"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"}});
    // Only a loopback server can know which Host names are right. Elsewhere the machine may go by
    // any name, and the token that line_main demands does the guarding.
    if (local)
        server.gate(&serve::Api::loopback_host);
    server.route("GET", "/", [&api](const Request& q, Response& r) { api.page(q, r); });
    server.route("GET", "/line.css", [&api](const Request& q, Response& r) {
        api.file(q, r, "text/css; charset=utf-8", assets::line_css, assets::line_css_size);
    });
    server.route("GET", "/line.js", [&api](const Request& q, Response& r) {
        api.file(q, r, "text/javascript; charset=utf-8", assets::line_js, assets::line_js_size);
    });
    // Served from the copy read at start, so an upgraded Chart.js shows only after a restart.
    server.route("GET", "/chart.js", [&api](const Request& q, Response& r) {
        api.file(q, r, "text/javascript; charset=utf-8", api.chart_js.data(), api.chart_js.size());
    });
    // The questions may take their time: a lane of their own.
    server.route("GET", "/api/line/stations", [&api](const Request& q, Response& r) { api.stations(q, r); },
                 http::Lane::slow);
    server.route("GET", "/api/line/yield", [&api](const Request& q, Response& r) { api.yield(q, r); },
                 http::Lane::slow);
    server.route("GET", "/metrics", [&api](const Request& q, Response& r) { api.metrics(q, r); },
                 http::Lane::slow);
    server.route("GET", "/api/line/trace", [&api](const Request& q, Response& r) { api.trace(q, r); },
                 http::Lane::slow);
}

// Debian's Chart.js, read whole at start: the page never reaches beyond
// this server.
bool read_chart_js(std::string& text, std::string& error)
{
    // A variable that is set but empty counts as not set.
    const char* path = std::getenv("BOARDRUN_CHART_JS");
    if (!path || !*path)
        path = BOARDRUN_CHART_JS;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream all;
    all << f.rdbuf();
    text = all.str();
    // The stream's state catches a file that can't be opened; the second test catches one with
    // nothing in it.
    if (f && !text.empty())
        return true;
    error = std::string("cannot read ") + path + " (" + std::strerror(errno ? errno : ENOENT) +
            "): the line's charts need Chart.js from Debian's package libjs-chart.js (apt-get install libjs-chart.js)";
    return false;
}

} // namespace

// What can fail is tried before serving: options, Chart.js, the records, then the port. Each such
// failure prints one line and returns 2.
int line_main(int argc, const char* const* argv)
{
    LineOptions o;
    std::string error, host, chart_js;
    int port = 0;
    if (!parse(argc, argv, o, error))
        return line_error(error);
    if (o.help || o.version) {
        // With both options given, the version wins.
        std::fputs(o.version ? "boardrun " BOARDRUN_VERSION "\n" : usage_of(line_options).c_str(), stdout);
        return 0;
    }
    if (!split_listen(o.listen, host, port, error))
        return line_error(error);
    // This decides two things: whether a token may be left out, and whether requests must name a
    // loopback Host.
    bool local = serve::loopback(host);
    if (!local && o.token.empty())
        return line_error("--listen " + o.listen + " is reachable from other machines: give --token");
    if (!o.token.empty() && o.token.size() < 12)
        return line_error("--token: at least 12 characters");
    if (o.results.empty())
        return line_error("--results URL is needed: the line's records");
    if (!read_chart_js(chart_js, error))
        return line_error(error);
    // Proved readable before the first request; never written.
    RecordsUrl named = records_url(bytes(o.results));
    struct stat st;
    // Only records in a file have a path to look at; the check gives the system's own reason for a
    // missing one.
    if (!named.server && stat(named.path.c_str(), &st) != 0)
        return line_error("no records at " + o.results + ": " + std::strerror(errno));
    Str e;
    records_db::Store* store = records_db::open_store(bytes(o.results), records_db::Access::read, e);
    if (!store)
        return line_error(str(e));
    // This store was only the proof; the requests go through serve::Records below.
    delete store;

    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, s);
    // Must come before any thread starts, since threads inherit the mask. A thread without it
    // could take the signal by its default action and end the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A client that leaves early then makes a write fail instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    serve::Records records(o.results);
    http::Server server;
    if (!server.listen(host, port, error))
        return line_error("cannot listen on " + o.listen + ": " + error);
    // The values follow the order of LineApi's fields. chart_js is moved from and must not be used
    // after this.
    LineApi api{records, o.token, "boardrun-line-" + std::to_string(port), new_token(), std::move(chart_js)};
    add_line_routes(server, api, local);
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The token itself is not printed, so it stays out of terminals and logs.
    std::printf("boardrun line: at http://%s:%d/%s\n", shown.c_str(), port, o.token.empty() ? "" : "?token=...");
    // Output to a pipe or file is buffered, and the line would otherwise not appear while the
    // server runs.
    std::fflush(stdout);
    std::atomic<int> stopped{0};
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        // Set before stop(), so that once run() returns because of a signal, the test below finds
        // it and sends no second one.
        stopped = sig;
        server.stop();
    });
    bool served = server.run();
    // Without this signal the thread would wait in sigwait for good and join() would never return.
    if (stopped == 0)
        pthread_kill(signals.native_handle(), SIGTERM);  // the server ended on its own
    signals.join();
    return served || stopped != 0 ? 0 : line_error("the server stopped");
}

} // namespace boardrun
