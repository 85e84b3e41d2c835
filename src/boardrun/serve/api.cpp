// The station's routes, one small function each, and what every request
// must bring (a loopback Host, a token, the same origin); the questions to
// the records go through a reader of their own.
#include "api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "dates.h"

namespace boardrun::serve {

using http::Request;
using http::Response;
using nlohmann::json;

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

namespace {

std::string dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An error answer: its English text, its word and the values the text names.
void fail(Response& res, int status, const std::string& message, const char* code, const json& args = json::object())
{
    res.error(status, message, code, dump(args));
}

void fail(Response& res, const Refusal& why)
{
    res.error(why.status, why.message, why.code, why.args);
}

// A JSON object from a request body; false (with a 400 sent) otherwise.
bool body_object(const Request& req, Response& res, json& j)
{
    j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        fail(res, 400, "the body is not a JSON object", "bad-json");
        return false;
    }
    return true;
}

bool string_field(const json& j, const char* name, std::string& value, Response& res)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        fail(res, 400, std::string("\"") + name + "\" (a string) is missing", "missing-field", {{"field", name}});
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// "item": a place in a run's plan, from 1; 0 with a 400 sent otherwise.
size_t item_field(const json& j, Response& res)
{
    auto it = j.find("item");
    if (it == j.end() || !it->is_number_unsigned() || it->get<size_t>() == 0) {
        fail(res, 400, "\"item\" is the test's place in the plan, from 1", "bad-item");
        return 0;
    }
    return it->get<size_t>();
}

// The longest reason an abort keeps: a line a person types.
constexpr size_t max_abort_reason = 200;

// A reason the operator typed (an abort's, a slot's): a line, short, and,
// as a board id, nothing that would drive a terminal or a report; false
// with a 400 sent.
bool usable_reason(const std::string& reason, Response& res)
{
    if (reason.size() > max_abort_reason) {
        fail(res, 400, "a reason is at most " + std::to_string(max_abort_reason) + " bytes", "too-long",
             {{"max", max_abort_reason}, {"length", reason.size()}});
        return false;
    }
    for (unsigned char c : reason)
        if (c < 0x20 || c == 0x7f) {
            fail(res, 400, "a reason holds no control characters", "bad-reason");
            return false;
        }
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

#ifdef BOARDRUN_RECORDS
// A filter from a request's query: board_id, test, station, since and
// until (a day YYYY-MM-DD or an instant YYYY-MM-DDTHH:MM:SSZ, as on the
// command line); false with a 400 sent.
bool filter_of(const Request& req, Response& res, records_db::Filter& f)
{
    if (req.has_param("board_id")) {
        std::string b = req.param("board_id");
        f.board_id = Str(b.data(), b.size());
        f.by_board = true;
    }
    f.test = req.param("test").c_str();
    std::string station = req.param("station");
    f.station = Str(station.data(), station.size());
    std::string op = req.param("operator");
    f.operator_id = Str(op.data(), op.size());
    Str bound;
    for (const char* name : {"since", "until"}) {
        std::string value = req.param(name);
        Str v(value.data(), value.size());
        if (!value.empty() && (v.size() != value.size() || !time_bound(v, false, bound))) {
            fail(res, 400, std::string(name) + ": '" + value + "' is not a date YYYY-MM-DD (or an instant YYYY-MM-DDTHH:MM:SSZ)",
                 "bad-date", {{"param", name}, {"value", value}});
            return false;
        }
        (std::string(name) == "since" ? f.since : f.until) = v;
    }
    return true;
}
#endif

} // namespace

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

#ifdef BOARDRUN_RECORDS
bool Records::ask(const std::function<bool(records_db::Store&, Str&)>& question, std::string& error)
{
    records_db::Store* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!idle_.empty()) {
            reader = idle_.back();
            idle_.pop_back();
        }
    }
    Str e;
    if (!reader && !(reader = records_db::open_store(url_.c_str(), records_db::Access::read, e))) {
        error = e.c_str();
        return false;
    }
    if (question(*reader, e)) {
        std::lock_guard<std::mutex> lock(mu_);
        idle_.push_back(reader);
        return true;
    }
    error = e.c_str();
    if (e.empty()) {  // the reader of the answer stopped, not the records
        std::lock_guard<std::mutex> lock(mu_);
        idle_.push_back(reader);
    } else {
        delete reader;
    }
    return false;
}

bool Records::history(const records_db::Filter& f, records_db::Out& out, std::string& error)
{
    return ask([&](records_db::Store& s, Str& e) { return records_db::write_history(s, f, "json", out, e); },
               error);
}

bool Records::yield(const records_db::Filter& f, std::string& json_text, std::string& error)
{
    records_db::Yield y;
    if (!ask([&](records_db::Store& s, Str& e) { return s.yield(f, y, e); }, error))
        return false;
    Str text = records_db::yield_text(y, "json");
    json_text.assign(text.c_str(), text.size());
    return true;
}
#endif

// Listening on loopback, only a request whose Host is a loopback name
// is answered, token or not: a page from elsewhere that renamed
// itself to this address (DNS rebinding) sends its own name.
bool Api::loopback_host(const Request& req, Response& res)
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
    fail(res, 403, "this station answers on its loopback address only", "not-loopback");
    return false;
}

// A change needs the page's token or the station's, from the same origin.
bool Api::allowed(const Request& req, Response& res)
{
    std::string origin = req.header("origin");
    if (!origin.empty() && origin != "http://" + req.header("host")) {
        fail(res, 403, "a request from another origin", "other-origin", {{"origin", origin}});
        return false;
    }
    std::string t = req.header("x-boardrun-token");
    if (same_secret(t, page_token) || same_secret(t, station_token))
        return true;
    fail(res, 403, "a change needs the page's token (header X-Boardrun-Token)", "no-token");
    return false;
}

void Api::page(const Request& req, Response& res)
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

void Api::css(const Request&, Response& res)
{
    res.content_type = "text/css; charset=utf-8";
    res.body.assign(assets::page_css, assets::page_css_size);
}

void Api::js(const Request&, Response& res)
{
    res.content_type = "text/javascript; charset=utf-8";
    res.body.assign(assets::page_js, assets::page_js_size);
}

void Api::texts(const Request&, Response& res)
{
    res.content_type = "text/javascript; charset=utf-8";
    res.body.assign(assets::texts_js, assets::texts_js_size);
}

void Api::state(const Request&, Response& res)
{
    res.json(200, fixture ? fixture->state_json() : station.state_json());
}

Station& Api::holder(const std::string& id)
{
    return fixture ? fixture->station_of(id) : station;
}

// The server keeps the stream and sends it each new state (publish()).
void Api::events(const Request& req, Response& res)
{
    if (station.closing())
        return fail(res, 503, "the station is shutting down", "shutting-down");
    res.stream = true;
    res.stream_first = same_secret(cookie(req, watch_cookie), watch_key);
    res.content_type = "text/event-stream";
    res.header("X-Accel-Buffering", "no");
}

void Api::start_run(const Request& req, Response& res)
{
    json j;
    std::string board, id;
    Refusal why;
    if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "board_id", board, res))
        return;
    if (fixture) {
        // A fixture's board goes to the slot named, else to the next free one.
        std::string slot, into;
        if (j.contains("slot") && !string_field(j, "slot", slot, res))
            return;
        if (!fixture->start(board, slot, id, into, why))
            return fail(res, why);
        res.header("Location", "/api/runs/" + id);
        return res.json(201, json{{"id", id}, {"slot", into}}.dump());
    }
    if (j.contains("slot"))
        return fail(res, 400, "this station has no fixture: no \"slot\"", "no-fixture");
    if (!station.start(board, id, why))
        return fail(res, why);
    res.header("Location", "/api/runs/" + id);
    res.json(201, json{{"id", id}}.dump());
}

void Api::run(const Request& req, Response& res)
{
    const std::string& id = req.parts[0];
    std::string body;
    if (!run_id(id) || !holder(id).run_json(id, body))
        return fail(res, 404, "no run " + id, "no-run", {{"run", id}});
    res.json(200, body);
}

void Api::junit(const Request& req, Response& res)
{
    const std::string& id = req.parts[0];
    std::string xml;
    if (!run_id(id) || !holder(id).run_junit(id, xml))
        return fail(res, 404, "no run " + id, "no-run", {{"run", id}});
    res.content_type = "application/xml; charset=utf-8";
    res.body = std::move(xml);
}

void Api::answer(const Request& req, Response& res)
{
    const std::string& id = req.parts[0];
    json j;
    std::string test, answer;
    Refusal why;
    if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "test", test, res) ||
        !string_field(j, "answer", answer, res))
        return;
    if (answer != "yes" && answer != "no")
        return fail(res, 400, "\"answer\" is \"yes\" or \"no\"", "bad-answer");
    if (!run_id(id))
        return fail(res, 404, "no run " + id, "no-run", {{"run", id}});
    size_t item = 0;
    if (j.contains("item") && (item = item_field(j, res)) == 0)
        return;
    if (!holder(id).answer(id, test, item, answer == "yes", why))
        return fail(res, why);
    res.json(200, json{{"test", test}, {"answer", answer}}.dump());
}

// A fixture's answer: to the question asking now (the head of the
// operator's queue), or, with "slot" and "item", to that slot's test.
void Api::fixture_answer(const Request& req, Response& res)
{
    json j;
    std::string answer, slot, into;
    Refusal why;
    if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "answer", answer, res))
        return;
    if (!fixture)
        return fail(res, 404, "this station has no fixture", "no-fixture");
    if (answer != "yes" && answer != "no")
        return fail(res, 400, "\"answer\" is \"yes\" or \"no\"", "bad-answer");
    if (j.contains("slot") && !string_field(j, "slot", slot, res))
        return;
    size_t item = 0;
    if (!slot.empty() && (item = item_field(j, res)) == 0)
        return;
    if (!fixture->answer(slot, item, answer == "yes", into, why))
        return fail(res, why);
    res.json(200, json{{"slot", into}, {"answer", answer}}.dump());
}

// A fixture's slot put in service, left empty or taken out of service.
void Api::slot_service(const Request& req, Response& res)
{
    const std::string& slot = req.parts[0];
    json j;
    std::string state, reason;
    Refusal why;
    if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "state", state, res))
        return;
    if (!fixture)
        return fail(res, 404, "this station has no fixture", "no-fixture");
    if (j.contains("why") && !string_field(j, "why", reason, res))
        return;
    if (!usable_reason(reason, res))
        return;
    if (!fixture->set_service(slot, state, reason, why))
        return fail(res, why);
    res.json(200, json{{"slot", slot}, {"state", state}}.dump());
}

// The operator signs on with a badge: the runs started from now on, and
// the answers given, are theirs, until they leave.
void Api::sign_on(const Request& req, Response& res)
{
    json j;
    std::string id;
    Refusal why;
    if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "id", id, res))
        return;
    if (fixture ? !fixture->sign_on(id, why) : !station.sign_on(id, why))
        return fail(res, why);
    res.json(200, json{{"operator", id}}.dump());
}

void Api::leave(const Request& req, Response& res)
{
    json j;
    if (!allowed(req, res) || !body_object(req, res, j))
        return;
    if (fixture)
        fixture->leave();
    else
        station.leave();
    res.json(200, json{{"operator", ""}}.dump());
}

// The operator ends the running run (a board dropped, the wrong board):
// kept as interrupted, with the reason given.
void Api::abort(const Request& req, Response& res)
{
    const std::string& id = req.parts[0];
    json j;
    std::string reason;
    Refusal why;
    if (!allowed(req, res) || !body_object(req, res, j))
        return;
    if (j.contains("reason") && !string_field(j, "reason", reason, res))
        return;
    if (!usable_reason(reason, res))
        return;
    if (!run_id(id))
        return fail(res, 404, "no run " + id, "no-run", {{"run", id}});
    if (!holder(id).abort(id, reason, why))
        return fail(res, why);
    res.json(200, json{{"ok", true}}.dump());
}

// One failed test of a finished run, tested again on the same board.
void Api::retest(const Request& req, Response& res)
{
    const std::string& id = req.parts[0];
    json j;
    std::string new_id;
    Refusal why;
    size_t item = 0;
    if (!allowed(req, res) || !body_object(req, res, j) || (item = item_field(j, res)) == 0)
        return;
    if (!run_id(id))
        return fail(res, 404, "no run " + id, "no-run", {{"run", id}});
    if (fixture ? !fixture->retest(id, item, new_id, why) : !station.retest(id, item, new_id, why))
        return fail(res, why);
    res.header("Location", "/api/runs/" + new_id);
    res.json(201, json{{"id", new_id}}.dump());
}

// The pictures a test left in its run's directory, and nothing else:
// a plain name, a plain file, no link followed.
void Api::picture(const Request& req, Response& res)
{
    const std::string &id = req.parts[0], &file = req.parts[1];
    std::string dir = run_id(id) && picture_name(file) ? holder(id).run_dir(id) : "";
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
        return fail(res, 404, "no picture " + file, "no-picture", {{"file", file}});
    res.content_type = "image/png";
    res.body = std::move(png);
}

#ifdef BOARDRUN_RECORDS
// Sent as the records give it: every run the filters let through, in a
// little memory however many there are.
void Api::history(const Request& req, Response& res)
{
    records_db::Filter f;
    std::string why;
    long limit = req.has_param("limit") ? std::strtol(req.param("limit").c_str(), nullptr, 10) : LONG_MAX;
    if (!filter_of(req, res, f))
        return;
    if (limit <= 0)
        return fail(res, 400, "limit: a number of runs above 0", "bad-limit");
    // Filters and the limit go into the query: what is read stays small.
    f.limit = limit == LONG_MAX ? 0 : limit;
    res.json(200, "");
    SentOut out(res);
    if (records.history(f, out, why)) {
        res.end();
    } else if (!res.sent()) {
        fail(res, 503, "cannot read the records: " + why, "records-failed", {{"reason", why}});
    }
    // Else it is cut off where the records failed or the client left.
}

void Api::yield(const Request& req, Response& res)
{
    records_db::Filter f;
    std::string text, why;
    if (!filter_of(req, res, f))
        return;
    if (!records.yield(f, text, why))
        return fail(res, 503, "cannot read the records: " + why, "records-failed", {{"reason", why}});
    res.json(200, text);
}

#else
void Api::history(const Request&, Response& res)
{
    fail(res, 503, "no records in this build", "no-records");
}

void Api::yield(const Request&, Response& res)
{
    fail(res, 503, "no records in this build", "no-records");
}

#endif

// The station's numbers for the plant's monitoring: a read, like the
// state (the same Host check, no token needed).
void Api::metrics(const Request&, Response& res)
{
    if (!numbers)
        return res.error(404, "no metrics at this station");
    res.content_type = metrics_content_type;
    res.body = numbers->text();
}

// A cookie's value from the request's Cookie header; empty if absent.
std::string Api::cookie(const Request& req, const std::string& name)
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
    auto to = [&api](Api::Route Api::*f) {
        return [&api, f](const Request& req, Response& res) { (api.*f)(req, res); };
    };
    server.route("GET", "/", to(&Api::page));
    server.route("GET", "/page.css", to(&Api::css));
    server.route("GET", "/page.js", to(&Api::js));
    server.route("GET", "/texts.js", to(&Api::texts));
    server.route("GET", "/api/state", to(&Api::state));
    server.route("GET", "/api/events", to(&Api::events));
    server.route("POST", "/api/runs", to(&Api::start_run));
    server.route("GET", "/api/runs/*", to(&Api::run));
    server.route("GET", "/api/runs/*/junit", to(&Api::junit));
    server.route("POST", "/api/runs/*/answers", to(&Api::answer));
    server.route("POST", "/api/runs/*/abort", to(&Api::abort));
    server.route("POST", "/api/runs/*/retest", to(&Api::retest));
    server.route("GET", "/api/runs/*/pictures/*", to(&Api::picture));
    server.route("POST", "/api/operator", to(&Api::sign_on));
    server.route("POST", "/api/operator/leave", to(&Api::leave));
    server.route("POST", "/api/fixture/answers", to(&Api::fixture_answer));
    server.route("POST", "/api/fixture/slots/*", to(&Api::slot_service));
    // The records' questions may take their time: they wait in a lane of
    // their own, never in front of the page's state.
    server.route("GET", "/api/history", to(&Api::history), http::Lane::slow);
    server.route("GET", "/api/yield", to(&Api::yield), http::Lane::slow);
    server.route("GET", "/metrics", to(&Api::metrics));
}

} // namespace boardrun::serve
