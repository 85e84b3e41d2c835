// The HTTP server's reading of requests: a request taken off a
// connection's bytes as they come (request line, headers, query,
// %-escapes, body), refused with the reason when it is broken, and
// handed to its route's lane.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "http_internal.h"

namespace boardrun::http {

namespace {

// Bytes gathered in Conn::in pass through parse(), parse_one(), read_head() and dispatch(), in
// that order, on the loop's thread. read_head() fills the connection's request and manner,
// parse_one() waits until the body is there too, and dispatch() either answers at once or queues a
// Job for a handler's thread. What must outlive a call (have_head, head_size, body_size) is kept
// in the Conn, so a request may come in any number of pieces. From parse(), parse_one() and
// dispatch(), false means the connection is closed, and the caller must not touch the Conn again.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A token of RFC 9110 (a method, a header's name).
bool token(const std::string& s)
{
    static const char extra[] = "!#$%&'*+-.^_`|~";
    if (s.empty())
        return false;
    // Unsigned, because std::isalnum() is undefined for the negative values a plain char may hold.
    for (unsigned char c : s)
        if (!std::isalnum(c) && !std::strchr(extra, c))
            return false;
    return true;
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// %XX decoded ('+' too, in a query); false for a broken escape.
bool decoded(const std::string& s, bool plus, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must lie inside the string: "%4" at its end gives -1 and is refused,
            // while "%2F" gives 2 * 16 + 15 = 47, a slash.
            int h = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1, l = h < 0 ? -1 : hex_digit(s[i + 2]);
            if (l < 0)
                return false;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += plus && s[i] == '+' ? ' ' : s[i];
        }
    }
    return true;
}

// The first of `list` called `name`; null when there is none.
const std::pair<std::string, std::string>* first_named(const Headers& list, const std::string& name)
{
    for (const auto& e : list)
        if (e.first == name)
            return &e;
    return nullptr;
}

} // namespace

std::string lowered(std::string s)
{
    for (char& c : s)
        c = lower(c);
    return s;
}

// Splits at every slash after the first character, which must exist: read_head() only lets through
// paths that start with '/'. Empty segments are kept, so "/" gives one empty segment and "/a//b/"
// gives "a", "", "b", "".
std::vector<std::string> segments(const std::string& path)
{
    std::vector<std::string> out;
    size_t at = 1;
    for (;;) {
        size_t slash = path.find('/', at);
        out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            return out;
        at = slash + 1;
    }
}

// The segment counts must agree, so a '*' never spans a slash. On false, `parts` may hold what the
// first segments matched; use it only after true.
bool Route::matches(const std::vector<std::string>& path, std::vector<std::string>& parts) const
{
    if (path.size() != pattern.size())
        return false;
    parts.clear();
    for (size_t i = 0; i < path.size(); ++i) {
        // An empty segment falls through to the plain comparison, where it differs from "*" and
        // the route is passed over.
        if (pattern[i] == "*" && !path[i].empty())
            parts.push_back(path[i]);
        else if (pattern[i] != path[i])
            return false;
    }
    return true;
}

std::string Request::header(const std::string& name) const
{
    const auto* h = first_named(headers, name);
    return h ? h->second : std::string();
}

bool Request::has_param(const std::string& name) const
{
    return first_named(query, name) != nullptr;
}

std::string Request::param(const std::string& name) const
{
    const auto* q = first_named(query, name);
    return q ? q->second : std::string();
}

// Takes a whole request off the connection's bytes, if one is there,
// and hands it on; false when the connection was closed.
bool Server::Loop::parse(Conn& c)
{
    if (!parse_one(c))
        return false;
    if (c.phase == Phase::reading && c.peer_done) {
        // Sent all it will, and not a whole request: nothing to answer.
        close_conn(c.id);
        return false;
    }
    return true;
}

bool Server::Loop::parse_one(Conn& c)
{
    if (!c.have_head) {
        // Blank lines before a request line are allowed (RFC 9112).
        size_t lead = c.in.find_first_not_of("\r\n");
        c.in.erase(0, lead == std::string::npos ? c.in.size() : lead);
        // The head ends at the first blank line, whether lines end in CRLF or a bare LF. npos is
        // the largest size_t, so std::min() picks the ending that was found. For "GET /
        // HTTP/1.1\r\nHost: a\r\n\r\n", `end` is 24 and `stop` 27, just past the blank line.
        size_t end = c.in.find("\n\r\n"), end2 = c.in.find("\n\n");
        size_t stop = std::min(end == std::string::npos ? end : end + 3, end2 == std::string::npos ? end2 : end2 + 2);
        if (stop == std::string::npos || stop > limits.max_head) {
            // Without an end yet, up to max_head bytes may wait for more; a head that did end gets
            // here only by being too long.
            if (c.in.size() > limits.max_head || stop != std::string::npos)
                return refuse(c, 431, "the request's headers are over " + std::to_string(limits.max_head) + " bytes");
            return true;
        }
        int status = 0;
        std::string why;
        // On a kept-alive connection these still hold the previous request's values, and
        // read_head() sets body_size only when there is a Content-Length.
        c.request = Request();
        c.manner = Manner();
        c.body_size = 0;
        if (!read_head(c.in.substr(0, stop), c, status, why))
            return refuse(c, status, why);
        c.have_head = true;
        c.head_size = stop;
        // The client may be holding its body back until told to go on; if the body is already
        // here, the interim answer is left out. have_head keeps this from being sent twice for one
        // request.
        if (lowered(c.request.header("expect")) == "100-continue" && c.body_size > 0 && c.in.size() < stop + c.body_size) {
            queue(c, "HTTP/1.1 100 Continue\r\n\r\n");
            if (!flush(c))
                return false;
        }
    }
    // Both sizes were checked against their limits by now, so the sum cannot overflow.
    if (c.in.size() < c.head_size + c.body_size)
        return true;
    c.request.body = c.in.substr(c.head_size, c.body_size);
    // Bytes after the body belong to the client's next request and stay in `in`. All this is
    // settled before dispatch(), which may close the connection.
    c.in.erase(0, c.head_size + c.body_size);
    c.have_head = false;
    return dispatch(c);
}

bool Server::Loop::read_head(const std::string& head, Conn& c, int& status, std::string& why)
{
    std::vector<std::string> lines;
    // The head ends in a newline, so `nl` is always found. parse_one() has dropped leading CR and
    // LF, so the first line is not empty and lines.front() exists.
    for (size_t at = 0; at < head.size();) {
        size_t nl = head.find('\n', at);
        std::string line = head.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        at = nl + 1;
    }
    // The status for each refusal below that sets no other; on success the caller ignores it.
    status = 400;
    Request& q = c.request;
    const std::string& first = lines.front();
    // Exactly two spaces are accepted: in "GET  / HTTP/1.1" the doubled one makes a third, and the
    // line is refused.
    size_t sp1 = first.find(' '), sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos) {
        why = "not an HTTP request line";
        return false;
    }
    q.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1), version = first.substr(sp2 + 1);
    if (!token(q.method) || version.rfind("HTTP/", 0) != 0) {
        why = "not an HTTP request line";
        return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        status = 505;
        why = "this server speaks HTTP/1.1";
        return false;
    }
    if (target.empty() || target[0] != '/') {
        why = "the request's target is not a path";
        return false;
    }
    // Split before decoding, so that an escaped "%3F" stays part of the path.
    size_t mark = target.find('?');
    std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
    if (!decoded(target.substr(0, mark), false, q.path)) {
        why = "a broken %-escape in the path";
        return false;
    }
    // Empty pairs are skipped and a name without '=' gets an empty value: "a=1&&b" gives a = "1"
    // and b = "". `at` may equal the size after a trailing '&'.
    for (size_t at = 0; !query.empty() && at <= query.size();) {
        size_t amp = query.find('&', at);
        std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t eq = pair.find('=');
        std::string name, value;
        if (!pair.empty() && (!decoded(pair.substr(0, eq), true, name) ||
                              !decoded(eq == std::string::npos ? "" : pair.substr(eq + 1), true, value))) {
            why = "a broken %-escape in the query";
            return false;
        }
        if (!pair.empty())
            q.query.emplace_back(name, value);
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    if (lines.size() - 1 > limits.max_header_count) {
        status = 431;
        why = "more than " + std::to_string(limits.max_header_count) + " headers";
        return false;
    }
    bool has_length = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        // A line without a colon has an empty name, and a folded line or a space before the colon
        // puts a blank in it; token() refuses them all. The length 2 keeps the NUL in the searched
        // set.
        if (!token(name) || line.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
            why = "a malformed header line";
            return false;
        }
        q.headers.emplace_back(lowered(name), trimmed(line.substr(colon + 1)));
        const std::string& value = q.headers.back().second;
        if (q.headers.back().first == "content-length") {
            size_t n = 0;
            // Eighteen digits fit in 64 bits, so std::stoull() cannot throw. A repeated header
            // passes only if it gives the same number.
            bool number = !value.empty() && value.size() <= 18 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
            if (number)
                n = std::stoull(value);
            if (!number || (has_length && n != c.body_size)) {
                why = "a bad Content-Length";
                return false;
            }
            has_length = true;
            c.body_size = n;
        }
    }
    if (!q.header("transfer-encoding").empty()) {
        status = 501;
        why = "a body must come with Content-Length";
        return false;
    }
    if (c.body_size > limits.max_body) {
        status = 413;
        why = "bodies are limited to " + std::to_string(limits.max_body / 1024) + " KiB";
        return false;
    }
    int hosts = 0;
    for (const auto& h : q.headers)
        hosts += h.first == "host";
    if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) {
        why = "an HTTP/1.1 request names one Host";
        return false;
    }
    // HTTP/1.0 connections are never kept, whatever their Connection header says; the loop below
    // can only turn keep_alive off.
    c.manner.keep_alive = version == "HTTP/1.1";
    c.manner.old = version == "HTTP/1.0";
    for (const auto& h : q.headers)
        if (h.first == "connection") {
            std::string v = lowered(h.second);
            for (size_t at = 0; at <= v.size();) {
                size_t comma = v.find(',', at);
                if (trimmed(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at)) == "close")
                    c.manner.keep_alive = false;
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
        }
    q.peer = c.peer;
    return true;
}

bool Server::Loop::dispatch(Conn& c)
{
    c.phase = Phase::handling;
    c.since = now_ms();
    c.first = false;
    Request& q = c.request;
    Response r;
    // Set before the gate and the outlet's copy of the manner, so every answer to a HEAD knows to
    // leave out its body. The request is then looked up among the GET routes.
    c.manner.head = q.method == "HEAD";
    if (gate && !gate(q, r))
        return answer(c, r, c.manner);
    const std::string method = c.manner.head ? "GET" : q.method;
    std::vector<std::string> path = segments(q.path), parts;
    std::string allowed;
    for (const Route& route : routes) {
        if (!route.matches(path, parts))
            continue;
        // The path is right but the method is not: the search goes on, and the methods passed over
        // make up the Allow header, such as "GET, POST".
        if (route.method != method) {
            allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        q.parts = parts;
        // The slow lane's answers may be long: their bodies may go out
        // as they are made.
        std::shared_ptr<Outlet> o;
        // The map gives the loop its share of the outlet and the Job gives the handler its own, so
        // it lives until both let go.
        if (route.lane == Lane::slow) {
            o = std::make_shared<Outlet>();
            o->loop = this;
            o->conn = c.id;
            o->manner = c.manner;
            outlets[c.id] = o;
        }
        // Held until the return, so watch() runs under `mu` and must not lock it.
        std::lock_guard<std::mutex> lock(mu);
        // The Job names the connection by id, since it may be gone when the handler ends. It also
        // points into `routes`, which must not grow while jobs are about.
        jobs[route.lane == Lane::slow].push_back(Job{c.id, std::move(q), c.manner, &route, std::move(o)});
        // Both lanes wait on one condition variable; waking a single thread could pick one of the
        // wrong lane.
        work.notify_all();
        watch(c);
        return true;
    }
    if (!allowed.empty()) {
        // A decoded path can hold bytes that are not UTF-8 ("%FF"), on which dump() would throw by
        // default; `replace` puts a substitute character there instead.
        r.error(405, q.method + " is not used at " + q.path, "method-not-allowed",
                nlohmann::json{{"method", q.method}, {"path", q.path}}.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace));
        r.header("Allow", allowed);
    } else {
        r.error(404, "nothing at " + q.path, "not-found",
                nlohmann::json{{"path", q.path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return answer(c, r, c.manner);
}
} // namespace boardrun::http
