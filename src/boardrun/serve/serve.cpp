// boardrun serve: one page and a JSON API for the station, served by
// boardrun's own HTTP server (http.h).  The page is compiled in (assets.h)
// and loads nothing from elsewhere.  Requests that change something carry
// a token; the page gets its own, made at each start.  Each route is a
// function of Api below.
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "dates.h"
#include "http.h"
#include "options.h"
#include "files.h"
#include "plan.h"
#include "station.h"
#ifdef BOARDRUN_RECORDS
#include "records/records.h"
#include "records/recorder.h"
#endif

namespace boardrun {

namespace {

using http::Request;
using http::Response;
using nlohmann::json;
using serve::Station;

struct ServeOptions {
    std::string results, listen = "127.0.0.1:8080", plan, station, token, boardtest, log_dir, via;
    bool via_given = false, overlap = false;
    double answer_limit = 60;
    bool help = false, version = false;
};

std::string str(const Str& s)
{
    return std::string(s.c_str(), s.size());
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "boardrun: serve: %s\n", message.c_str());
    return 2;
}

bool parse(int argc, const char* const* argv, ServeOptions& o, std::string& error)
{
    auto take = [&](const OptionSpec& spec, const Str& v, Str& e) {
        std::string value = str(v);
        switch (spec.key) {
        case k_results: o.results = value; return true;
        case k_listen: o.listen = value; return true;
        case k_plan: o.plan = value; return true;
        case k_station: o.station = value; return true;
        case k_token: o.token = value; return true;
        case k_boardtest: o.boardtest = value; return true;
        case k_log_dir: o.log_dir = value; return true;
        case k_via: o.via = value; o.via_given = true; return true;
        case k_answer_limit: return parse_seconds(v, "--answer-limit", o.answer_limit, e);
        case k_overlap: o.overlap = true; return true;
        case k_help: o.help = true; return true;
        case k_version: o.version = true; return true;
        }
        return false;
    };
    auto word = [&](const Str& w, Str& e) {
        e = "unexpected argument '" + printable(clipped(w, 60)) + "'";
        return false;
    };
    Str e;
    bool ok = walk_options(serve_options, argc, argv, take, word, e);
    error = str(e);
    return ok;
}

bool split_listen(const std::string& listen, std::string& host, int& port, std::string& error)
{
    size_t colon = listen.rfind(':');
    std::string p = colon == std::string::npos ? "" : listen.substr(colon + 1);
    host = colon == std::string::npos ? "" : listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long n = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
    if (host.empty() || n < 0 || n > 65535 || *end) {
        error = "--listen takes ADDR:PORT, not '" + listen + "'";
        return false;
    }
    port = static_cast<int>(n);
    return true;
}

bool loopback(const std::string& host)
{
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return host == "localhost";
}

// Equal without telling by its time how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

std::string new_token()
{
    unsigned char b[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
        std::fputs("boardrun: serve: cannot read /dev/urandom\n", stderr);
        std::exit(2);
    }
    close(fd);
    std::string t;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : b) {
        t += digits[c >> 4];
        t += digits[c & 15];
    }
    return t;
}

// A JSON object from a request body; false (with a 400 sent) otherwise.
bool body_object(const Request& req, Response& res, json& j)
{
    j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        res.error(400, "the body is not a JSON object");
        return false;
    }
    return true;
}

bool string_field(const json& j, const char* name, std::string& value, Response& res)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        res.error(400, std::string("\"") + name + "\" (a string) is missing");
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// A run's id as the station makes them: 1 to 32 hex digits.
bool run_id(const std::string& id)
{
    return !id.empty() && id.size() <= 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A picture's plain name, NAME-N.png: what a test leaves, and no path.
bool picture_name(const std::string& file)
{
    size_t dash = file.rfind('-');
    if (dash == std::string::npos || dash < 1 || dash > 16 || file.size() < dash + 6 ||
        file.compare(file.size() - 4, 4, ".png") != 0)
        return false;
    std::string test = file.substr(0, dash), n = file.substr(dash + 1, file.size() - dash - 5);
    return test.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos &&
           !n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos;
}

std::atomic<int> stop_signal{0};

#ifdef BOARDRUN_RECORDS
// The questions to the station's records (the same JSON as `boardrun
// history` and `boardrun yield --format json`), read through a read-only
// connection of their own: a long answer holds up no run's records.  A
// connection that failed is opened anew for the next question (a
// PostgreSQL server restarted).
class Records {
public:
    explicit Records(std::string url) : url_(std::move(url)) {}
    ~Records() { delete reader_; }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    bool history(const records_db::Filter& f, records_db::Out& out, std::string& error)
    {
        std::lock_guard<std::mutex> lock(mu_);
        Str e;
        if (!reader(error))
            return false;
        if (records_db::write_history(*reader_, f, "json", out, e))
            return true;
        return failed(e, error);
    }
    bool yield(const records_db::Filter& f, std::string& json_text, std::string& error)
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_db::Yield y;
        Str e;
        if (!reader(error))
            return false;
        if (!reader_->yield(f, y, e))
            return failed(e, error);
        Str text = records_db::yield_text(y, "json");
        json_text.assign(text.c_str(), text.size());
        return true;
    }

private:
    bool reader(std::string& error)
    {
        Str e;
        if (!reader_ && !(reader_ = records_db::open_store(url_.c_str(), records_db::Access::read, e)))
            error = e.c_str();
        return reader_ != nullptr;
    }
    bool failed(const Str& e, std::string& error)
    {
        error = e.c_str();
        if (!e.empty()) {  // the records failed, not the reader of the answer
            delete reader_;
            reader_ = nullptr;
        }
        return false;
    }
    std::mutex mu_;
    records_db::Store* reader_ = nullptr;
    std::string url_;
};

// An answer kept in memory up to a bound: a question that would make a
// larger one is asked to narrow itself.
class BoundedOut : public records_db::Out {
public:
    static constexpr size_t max = 32 << 20;
    bool write(const Str& piece) override
    {
        if (text.size() + piece.size() > max) {
            too_large = true;
            return false;
        }
        text.append(piece.c_str(), piece.size());
        return true;
    }
    std::string text;
    bool too_large = false;
};

// A filter from a request's query: board_id, test, since (YYYY-MM-DD, a
// day of the calendar, as on the command line).
bool filter_of(const Request& req, records_db::Filter& f, std::string& error)
{
    if (req.has_param("board_id")) {
        std::string b = req.param("board_id");
        f.board_id = Str(b.data(), b.size());
        f.by_board = true;
    }
    f.test = req.param("test").c_str();
    std::string since = req.param("since");
    if (!since.empty() && !parse_date(since.data(), since.size())) {
        error = "since: '" + since + "' is not a date YYYY-MM-DD";
        return false;
    }
    f.since = since.c_str();
    return true;
}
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

    // Listening on loopback, only a request whose Host is a loopback name
    // is answered, token or not: a page from elsewhere that renamed
    // itself to this address (DNS rebinding) sends its own name.
    static bool loopback_host(const Request& req, Response& res)
    {
        std::string h = req.header("host");
        for (char& c : h)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t colon = h.rfind(':');
        std::string name = colon == std::string::npos || h.back() == ']' ? h : h.substr(0, colon);
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        if (loopback(name))
            return true;
        res.error(403, "this station answers on its loopback address only");
        return false;
    }

    // A change needs the page's token or the station's, from the same origin.
    bool allowed(const Request& req, Response& res)
    {
        std::string origin = req.header("origin");
        if (!origin.empty() && origin != "http://" + req.header("host")) {
            res.error(403, "a request from another origin");
            return false;
        }
        std::string t = req.header("x-boardrun-token");
        if (same_secret(t, page_token) || same_secret(t, station_token))
            return true;
        res.error(403, "a change needs the page's token (header X-Boardrun-Token)");
        return false;
    }

    void page(const Request& req, Response& res)
    {
        // With --token, only a page opened with it may change anything:
        // others (a supervisor's) watch.
        bool may_act = station_token.empty() ||
                       (req.has_param("token") && same_secret(req.param("token"), station_token));
        std::string text(assets::page_html, assets::page_html_size);
        size_t at = text.find("@TOKEN@");
        if (at != std::string::npos)
            text.replace(at, 7, may_act ? page_token : "");
        res.header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        if (may_act)
            res.header("Set-Cookie", watch_cookie + "=" + watch_key + "; Path=/api/events; HttpOnly; SameSite=Strict");
        res.content_type = "text/html; charset=utf-8";
        res.body = std::move(text);
    }

    void css(const Request&, Response& res)
    {
        res.content_type = "text/css; charset=utf-8";
        res.body.assign(assets::page_css, assets::page_css_size);
    }

    void js(const Request&, Response& res)
    {
        res.content_type = "text/javascript; charset=utf-8";
        res.body.assign(assets::page_js, assets::page_js_size);
    }

    void state(const Request&, Response& res) { res.json(200, station.state_json()); }

    // The server keeps the stream and sends it each new state (publish()).
    void events(const Request& req, Response& res)
    {
        if (station.closing())
            return res.error(503, "the station is shutting down");
        res.stream = true;
        res.stream_first = same_secret(cookie(req, watch_cookie), watch_key);
        res.content_type = "text/event-stream";
        res.header("X-Accel-Buffering", "no");
    }

    void start_run(const Request& req, Response& res)
    {
        json j;
        std::string board, id, message;
        int status = 0;
        if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "board_id", board, res))
            return;
        if (!station.start(board, id, status, message))
            return res.error(status, message);
        res.header("Location", "/api/runs/" + id);
        res.json(201, json{{"id", id}}.dump());
    }

    void run(const Request& req, Response& res)
    {
        const std::string& id = req.parts[0];
        std::string body;
        if (!run_id(id) || !station.run_json(id, body))
            return res.error(404, "no run " + id);
        res.json(200, body);
    }

    void junit(const Request& req, Response& res)
    {
        const std::string& id = req.parts[0];
        std::string xml;
        if (!run_id(id) || !station.run_junit(id, xml))
            return res.error(404, "no run " + id);
        res.content_type = "application/xml; charset=utf-8";
        res.body = std::move(xml);
    }

    void answer(const Request& req, Response& res)
    {
        const std::string& id = req.parts[0];
        json j;
        std::string test, answer, message;
        int status = 0;
        if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "test", test, res) ||
            !string_field(j, "answer", answer, res))
            return;
        if (answer != "yes" && answer != "no")
            return res.error(400, "\"answer\" is \"yes\" or \"no\"");
        if (!run_id(id))
            return res.error(404, "no run " + id);
        size_t item = 0;
        if (j.contains("item")) {
            if (!j["item"].is_number_unsigned() || j["item"].get<size_t>() == 0)
                return res.error(400, "\"item\" is the test's place in the plan, from 1");
            item = j["item"].get<size_t>();
        }
        if (!station.answer(id, test, item, answer == "yes", status, message))
            return res.error(status, message);
        res.json(200, json{{"test", test}, {"answer", answer}}.dump());
    }

    // The pictures a test left in its run's directory, and nothing else:
    // a plain name, a plain file, no link followed.
    void picture(const Request& req, Response& res)
    {
        const std::string &id = req.parts[0], &file = req.parts[1];
        std::string dir = run_id(id) && picture_name(file) ? station.run_dir(id) : "";
        int fd = dir.empty() ? -1 : open((dir + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        std::string png;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (16 << 20)) {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                png.append(buf, static_cast<size_t>(n));
        }
        if (fd >= 0)
            close(fd);
        if (png.empty())
            return res.error(404, "no picture " + file);
        res.content_type = "image/png";
        res.body = std::move(png);
    }

#ifdef BOARDRUN_RECORDS
    void history(const Request& req, Response& res)
    {
        records_db::Filter f;
        std::string why;
        long limit = req.has_param("limit") ? std::strtol(req.param("limit").c_str(), nullptr, 10) : LONG_MAX;
        if (!filter_of(req, f, why) || limit <= 0)
            return res.error(400, limit <= 0 ? "limit: a number of runs above 0" : why);
        // Filters and the limit go into the query: what is read stays small.
        f.station = req.param("station").c_str();
        f.limit = limit == LONG_MAX ? 0 : limit;
        BoundedOut out;
        if (!records.history(f, out, why)) {
            if (out.too_large)
                return res.error(413, "more than " + std::to_string(BoundedOut::max >> 20) +
                                          " MiB of history: narrow it with limit, since, board_id or station "
                                          "(or ask boardrun history)");
            return res.error(503, "cannot read the records: " + why);
        }
        res.json(200, std::move(out.text));
    }

    void yield(const Request& req, Response& res)
    {
        records_db::Filter f;
        std::string text, why;
        if (!filter_of(req, f, why))
            return res.error(400, why);
        if (!records.yield(f, text, why))
            return res.error(503, "cannot read the records: " + why);
        res.json(200, text);
    }
#else
    void history(const Request&, Response& res) { res.error(503, "no records in this build"); }
    void yield(const Request&, Response& res) { res.error(503, "no records in this build"); }
#endif

    // A cookie's value from the request's Cookie header; empty if absent.
    static std::string cookie(const Request& req, const std::string& name)
    {
        std::string all = req.header("cookie");
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(';', at);
            std::string pair = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            size_t b = pair.find_first_not_of(' ');
            if (b != std::string::npos && pair.compare(b, name.size() + 1, name + "=") == 0)
                return pair.substr(b + name.size() + 1);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return std::string();
    }
};

} // namespace

namespace {

// The listen address, the token and the records as the command line gives
// them; false with a message when they do not go together.
bool check_access(const ServeOptions& o, std::string& host, int& port, bool& local, std::string& error)
{
    if (!split_listen(o.listen, host, port, error))
        return false;
    local = loopback(host);
    if (!local && o.token.empty())
        error = "--listen " + o.listen + " is reachable from other machines: give --token";
    else if (!o.token.empty() && o.token.size() < 12)
        error = "--token: at least 12 characters";
#ifdef BOARDRUN_RECORDS
    else if (o.results.empty())
        error = "--results URL is needed: where the station's runs are kept";
#else
    else if (!o.results.empty())
        error = "--results: records are not in this build of boardrun";
#endif
    return error.empty();
}

// The plan, boardtest and the station's name, as boardrun finds them;
// `build` is what the records name the boardtest run.
bool station_config(ServeOptions& o, serve::StationConfig& config, Str& build, std::string& error)
{
    Options run_options;
    run_options.plan = Str(o.plan.data(), o.plan.size());
    run_options.boardtest = Str(o.boardtest.data(), o.boardtest.size());
    Str exe, e;
    if ((o.via_given && !split_words(Str(o.via.data(), o.via.size()), run_options.via, e)) ||
        !build_plan(run_options, config.plan, e) || !choose_boardtest(run_options, exe, e)) {
        error = str(e);
        return false;
    }
    if (o.station.empty()) {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        o.station = name;
    }
    build = build_name(run_options, exe);
    config.boardtest = str(exe);
    config.via = run_options.via;
    config.station = o.station;
    config.answer_limit = o.answer_limit;
    config.overlap = o.overlap;
    config.log_dir = o.log_dir;
    return true;
}

// Each run's pictures: in a directory of this server's own, removed at the
// end; each run's logs (--log-dir): LOG_DIR/RUN, kept.
bool make_dirs(const ServeOptions& o, std::string& runs_dir, std::string& error)
{
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/boardrun-serve.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        error = "cannot make a directory in " + tmpl + ": " + std::strerror(errno);
        return false;
    }
    runs_dir = tmpl;
    Str e;
    if (!o.log_dir.empty() && !prepare_log_dir(o.log_dir.c_str(), e)) {
        rmdir(runs_dir.c_str());
        error = str(e);
        return false;
    }
    return true;
}

void add_routes(http::Server& server, Api& api, bool local)
{
    // Every answer: nothing cached, nothing sniffed, nothing framed (the
    // page also says, in its own CSP, that it loads only its own files).
    server.default_headers({{"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"}});
    if (local)
        server.gate(&Api::loopback_host);
    using Route = void (Api::*)(const Request&, Response&);
    auto to = [&api](Route f) { return [&api, f](const Request& req, Response& res) { (api.*f)(req, res); }; };
    server.route("GET", "/", to(&Api::page));
    server.route("GET", "/page.css", to(&Api::css));
    server.route("GET", "/page.js", to(&Api::js));
    server.route("GET", "/api/state", to(&Api::state));
    server.route("GET", "/api/events", to(&Api::events));
    server.route("POST", "/api/runs", to(&Api::start_run));
    server.route("GET", "/api/runs/*", to(&Api::run));
    server.route("GET", "/api/runs/*/junit", to(&Api::junit));
    server.route("POST", "/api/runs/*/answers", to(&Api::answer));
    server.route("GET", "/api/runs/*/pictures/*", to(&Api::picture));
    // The records' questions may take their time: they wait in a lane of
    // their own, never in front of the page's state.
    server.route("GET", "/api/history", to(&Api::history), http::Lane::slow);
    server.route("GET", "/api/yield", to(&Api::yield), http::Lane::slow);
}

// Serves until a stop signal (blocked in `stops` by the caller): each new
// state goes to every page that watches, and a signal ends the run first
// (its test stopped, the run kept as interrupted), then the server.
bool serve_until_stopped(http::Server& server, Station& station, const sigset_t& stops)
{
    std::thread publisher([&] {
        uint64_t seen = 0;
        for (;;) {
            uint64_t version = 0;
            std::string state = station.state_json(&version);
            if (version != seen)
                server.publish("retry: 1000\nevent: state\ndata: " + state + "\n\n");
            seen = version;
            if (station.closing())
                return;
            station.wait_change(seen, 3600 * 1000);
        }
    });
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        stop_signal = sig;
        station.shut_down();
        server.stop();
    });
    bool served = server.run();
    if (stop_signal == 0)
        pthread_kill(signals.native_handle(), SIGTERM);  // the server ended on its own
    signals.join();
    station.shut_down();
    publisher.join();
    return served || stop_signal != 0;
}

} // namespace

int serve_main(int argc, const char* const* argv)
{
    ServeOptions o;
    std::string error, host, runs_dir;
    int port = 0;
    bool local = true;
    serve::StationConfig config;
    Str build;
    if (!parse(argc, argv, o, error))
        return usage_error(error);
    if (o.help || o.version) {
        std::fputs(o.version ? "boardrun " BOARDRUN_VERSION "\n" : usage_of(serve_options).c_str(), stdout);
#ifndef BOARDRUN_RECORDS
        if (o.help)
            std::fputs("(records are not in this build: no --results, history or yield)\n", stdout);
#endif
        return 0;
    }
    if (!check_access(o, host, port, local, error) || !station_config(o, config, build, error))
        return usage_error(error);

    // The stop signals are taken by one thread of their own: blocked here,
    // before any thread starts, so every thread inherits the mask (the
    // tests get an empty one from the runner).
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

#ifdef BOARDRUN_RECORDS
    // Opened here only to prove, before the first request, that the
    // records can be reached and are brought up to date (runs a killed
    // station left open are marked interrupted); runs are written by the
    // recorder, questions read through a connection of their own.
    Str store_error;
    records_db::Store* store = records_db::open_store(o.results.c_str(), records_db::Access::write, store_error);
    if (!store)
        return usage_error(store_error.c_str());
    delete store;
    Records records(o.results);
    records_db::RecordsSink recorder(o.results.c_str(), o.station.c_str(), build, "boardrun: serve");
    config.recorder = &recorder;
#endif
    if (!make_dirs(o, runs_dir, error))
        return usage_error(error);
    config.runs_dir = runs_dir;
    Station station(config);
    http::Server server;
    bool served = false;
    if (server.listen(host, port, error)) {
#ifdef BOARDRUN_RECORDS
        Api api{station, records, o.token, new_token(), "boardrun-watch-" + std::to_string(port), new_token()};
#else
        Api api{station, o.token, new_token(), "boardrun-watch-" + std::to_string(port), new_token()};
#endif
        add_routes(server, api, local);
        std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::printf("boardrun serve: station %s at http://%s:%d/%s\n", o.station.c_str(), shown.c_str(), port,
                    o.token.empty() ? "" : "?token=...");
        std::fflush(stdout);
        served = serve_until_stopped(server, station, stops);
        error = "the server stopped";
    } else {
        error = "cannot listen on " + o.listen + ": " + error;
    }
    station.shut_down();
    std::error_code ec;
    std::filesystem::remove_all(runs_dir, ec);
    return served ? 0 : usage_error(error);
}

} // namespace boardrun
