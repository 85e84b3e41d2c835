#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace boardrun::http {

namespace {

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string s)
{
    for (char& c : s)
        c = lower(c);
    return s;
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

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    }
    return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
}

std::string address_of(const sockaddr_storage& sa)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
    } else if (sa.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);  // one peer, whichever family it came by
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

std::string chunk(const std::string& data)
{
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

struct Route {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
    Lane lane;

    bool matches(const std::vector<std::string>& path, std::vector<std::string>& parts) const
    {
        if (path.size() != pattern.size())
            return false;
        parts.clear();
        for (size_t i = 0; i < path.size(); ++i) {
            if (pattern[i] == "*" && !path[i].empty())
                parts.push_back(path[i]);
            else if (pattern[i] != path[i])
                return false;
        }
        return true;
    }
};

enum class Phase {
    reading,    // waiting for (the rest of) a request
    handling,   // its request is with a handler
    writing,    // its answer is going out
    streaming,  // an event stream
    // Its last answer is out: what the client still sends is read and
    // dropped for a moment, so that closing on unread bytes (which
    // resets the connection) does not take the answer with it.
    lingering,
};

// What a request asks of the connection besides its answer.
struct Manner {
    bool head = false;        // HEAD: the answer without its body
    bool keep_alive = true;
};

struct Conn {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    Phase phase = Phase::reading;
    int64_t since = 0;        // when this phase began
    // Reading: the bytes so far, and whether the request has begun (its
    // deadline then runs from its first byte; a new connection's from
    // its start).
    std::string in;
    bool started = false;
    bool first = true;        // its first request
    int64_t deadline = 0;
    bool have_head = false;   // the head is parsed, its body is awaited
    size_t head_size = 0, body_size = 0;
    Request request;
    Manner manner;
    // Output not yet taken by the client.
    std::string out;
    size_t out_at = 0;
    int64_t out_since = 0;
    bool close_after = false;  // once `out` is written
    bool peer_done = false;    // the client will send nothing more
    bool stream_first = false;
    int64_t last_write = 0;
    uint32_t interest = 0;
};

struct Job {
    uint64_t conn;
    Request request;
    Manner manner;
    const Route* route;
};

struct Done {
    uint64_t conn;
    Response response;
    Manner manner;
};

constexpr uint64_t listener_key = 0, wake_key = 1;

} // namespace

std::string Request::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (h.first == name)
            return h.second;
    return std::string();
}

bool Request::has_param(const std::string& name) const
{
    for (const auto& q : query)
        if (q.first == name)
            return true;
    return false;
}

std::string Request::param(const std::string& name) const
{
    for (const auto& q : query)
        if (q.first == name)
            return q.second;
    return std::string();
}

void Response::json(int code, std::string text)
{
    status = code;
    content_type = "application/json";
    body = std::move(text);
}

void Response::error(int code, const std::string& message)
{
    json(code, nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct Server::Loop {
    Limits limits;
    std::vector<Route> routes;
    Headers defaults;
    std::function<bool(const Request&, Response&)> gate;

    int listen_fd = -1, epoll_fd = -1, wake_fd = -1;
    std::map<uint64_t, Conn> conns;  // by id: oldest first
    std::map<std::string, size_t> per_peer;
    size_t streams = 0;
    uint64_t next_id = 2;
    int64_t listen_paused_until = 0;
    std::string event;  // the last published, as the loop has sent it
    uint64_t event_seq = 0;
    std::vector<uint64_t> again;  // connections with a request's bytes to parse

    // Shared with the handlers' threads and the publishers.
    std::mutex mu;
    std::condition_variable work;
    std::deque<Job> jobs[2];
    std::deque<Done> done;
    std::string published;
    uint64_t published_seq = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    explicit Loop(Limits l) : limits(l) {}

    void wake()
    {
        uint64_t one = 1;
        ssize_t n = write(wake_fd, &one, sizeof one);
        (void)n;  // a counter already above zero wakes the loop as well
    }

    // Handlers' threads -------------------------------------------------

    void worker(Lane lane)
    {
        std::deque<Job>& queue = jobs[lane == Lane::slow];
        for (;;) {
            std::unique_lock<std::mutex> lock(mu);
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            Job job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            Done d{job.conn, Response(), job.manner};
            try {
                job.route->handler(job.request, d.response);
            } catch (const std::exception& e) {
                d.response = Response();
                d.response.error(500, std::string("the request failed: ") + e.what());
            }
            lock.lock();
            done.push_back(std::move(d));
            lock.unlock();
            wake();
        }
    }

    // Connections ---------------------------------------------------------

    void watch(Conn& c)
    {
        uint32_t want = 0;
        bool pending = c.out_at < c.out.size();
        switch (c.phase) {
        case Phase::reading: want = EPOLLIN | EPOLLRDHUP; break;
        // A client that stops sending may still read its answer: its end
        // is noticed once, then the answer goes out.
        case Phase::handling: want = c.peer_done ? 0u : static_cast<uint32_t>(EPOLLRDHUP); break;
        case Phase::writing: want = 0; break;
        case Phase::lingering: want = EPOLLIN | EPOLLRDHUP; break;
        // A watcher that goes away is noticed at once, not at the next event.
        case Phase::streaming: want = EPOLLIN | EPOLLRDHUP; break;
        }
        if (pending)
            want |= EPOLLOUT;
        if (want == c.interest)
            return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = c.id;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
        c.interest = want;
    }

    void close_conn(uint64_t id)
    {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        Conn& c = it->second;
        close(c.fd);  // leaves the epoll set with it
        if (c.phase == Phase::streaming)
            --streams;
        auto p = per_peer.find(c.peer);
        if (p != per_peer.end() && --p->second == 0)
            per_peer.erase(p);
        conns.erase(it);
    }

    // A connection closed to make room for a new one, of one peer or of
    // any: the oldest that is idle or sends its request slowly, else the
    // oldest whose answer is not taken, else the oldest waiting for its
    // answer (its handler's work is then thrown away).  Streams have
    // places of their own.  False if there is none.
    bool evict(const std::string* peer)
    {
        auto rank = [](const Conn& c) {
            return c.phase == Phase::reading || c.phase == Phase::lingering ? 0
                   : c.phase == Phase::writing                             ? 1
                   : c.phase == Phase::handling                            ? 2
                                                                           : 3;
        };
        const Conn* oldest = nullptr;
        for (const auto& [id, c] : conns)
            if (rank(c) < 3 && (!peer || c.peer == *peer) &&
                (!oldest || rank(c) < rank(*oldest) || (rank(c) == rank(*oldest) && c.since < oldest->since)))
                oldest = &c;
        if (!oldest)
            return false;
        close_conn(oldest->id);
        return true;
    }

    // Writes what it can; false when the connection was closed.
    bool flush(Conn& c)
    {
        int64_t now = now_ms();
        while (c.out_at < c.out.size()) {
            ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
            if (n > 0) {
                c.out_at += static_cast<size_t>(n);
                c.last_write = now;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                close_conn(c.id);
                return false;
            }
        }
        if (c.out_at < c.out.size()) {
            if (c.out_at > (64u << 10)) {
                c.out.erase(0, c.out_at);
                c.out_at = 0;
            }
            watch(c);
            return true;
        }
        c.out.clear();
        c.out_at = 0;
        if (c.phase == Phase::writing) {
            if (c.peer_done && (c.close_after || c.in.empty())) {
                close_conn(c.id);
                return false;
            }
            if (c.close_after) {
                shutdown(c.fd, SHUT_WR);
                c.phase = Phase::lingering;
                c.deadline = now + 2000;
                watch(c);
                return true;
            }
            c.phase = Phase::reading;
            c.since = now;
            c.started = !c.in.empty();
            c.deadline = now + (c.started ? limits.request_ms : limits.idle_ms);
            watch(c);
            if (!c.in.empty())
                again.push_back(c.id);  // a request that came behind the last one
        }
        watch(c);
        return true;
    }

    void queue(Conn& c, const std::string& bytes)
    {
        if (c.out_at == c.out.size())
            c.out_since = now_ms();
        c.out += bytes;
    }

    std::string head_of(const Response& r, size_t length, bool close_after, bool chunked)
    {
        std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        h += "Content-Type: " + r.content_type + "\r\n";
        h += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
        for (const auto& [name, value] : defaults) {
            bool replaced = false;
            for (const auto& own : r.headers)
                replaced = replaced || lowered(own.first) == lowered(name);
            if (!replaced)
                h += name + ": " + value + "\r\n";
        }
        for (const auto& [name, value] : r.headers)
            h += name + ": " + value + "\r\n";
        if (close_after)
            h += "Connection: close\r\n";
        return h + "\r\n";
    }

    // An answer for a connection whose request was handled.
    bool answer(Conn& c, Response r, const Manner& m)
    {
        if (r.stream && !m.head && r.status == 200)
            return open_stream(c, r);
        c.phase = Phase::writing;
        c.since = now_ms();
        c.close_after = !m.keep_alive;
        queue(c, head_of(r, r.body.size(), c.close_after, false));
        if (!m.head)
            queue(c, r.body);
        return flush(c);
    }

    // The server's own refusal of a request it could not read; the
    // connection ends with it.
    bool refuse(Conn& c, int status, const std::string& message)
    {
        Response r;
        r.error(status, message);
        Manner m;
        m.keep_alive = false;
        return answer(c, r, m);
    }

    bool open_stream(Conn& c, Response& r)
    {
        if (streams >= limits.max_streams) {
            // Every place is taken: a stream that comes first takes the
            // oldest one's that does not.
            const Conn* oldest = nullptr;
            for (const auto& [id, s] : conns)
                if (!oldest && r.stream_first && s.phase == Phase::streaming && !s.stream_first)
                    oldest = &s;
            if (!oldest) {
                Response full;
                full.error(503, "too many pages are watching this station");
                return answer(c, full, Manner());
            }
            end_stream(oldest->id);
        }
        c.phase = Phase::streaming;
        c.since = now_ms();
        c.stream_first = r.stream_first;
        ++streams;
        queue(c, head_of(r, 0, false, true));
        if (!event.empty())
            queue(c, chunk(event));
        return flush(c);
    }

    void end_stream(uint64_t id)
    {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        queue(it->second, "0\r\n\r\n");
        if (flush(it->second))
            close_conn(id);
    }

    // Reads what has come (to a connection reading a request or a
    // stream); false when the connection was closed.
    bool receive(Conn& c)
    {
        char buf[16384];
        size_t cap = limits.max_head + limits.max_body + sizeof buf;
        // A bounded share at a time: a client that sends without end
        // does not keep the loop from the others.
        for (int k = 0; k < 64; ++k) {
            if (c.phase == Phase::reading && c.in.size() >= cap)
                break;  // more than a request may be: parse() refuses it
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) {
                if (c.phase != Phase::reading)
                    continue;  // a watcher's chatter, or after the last answer: nothing is asked
                if (!c.started) {
                    // A new connection's first request has had its time
                    // since the connection began.
                    c.started = true;
                    if (!c.first)
                        c.deadline = now_ms() + limits.request_ms;
                }
                c.in.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                // The client's end (or a reset): a watcher is gone.
                if (c.phase != Phase::reading || n < 0) {
                    close_conn(c.id);
                    return false;
                }
                c.peer_done = true;
                break;
            }
        }
        return c.phase != Phase::reading || parse(c);
    }

    // Takes a whole request off the connection's bytes, if one is there,
    // and hands it on; false when the connection was closed.
    bool parse(Conn& c)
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

    bool parse_one(Conn& c)
    {
        if (!c.have_head) {
            // Blank lines before a request line are allowed (RFC 9112).
            size_t lead = c.in.find_first_not_of("\r\n");
            c.in.erase(0, lead == std::string::npos ? c.in.size() : lead);
            size_t end = c.in.find("\n\r\n"), end2 = c.in.find("\n\n");
            size_t stop = std::min(end == std::string::npos ? end : end + 3, end2 == std::string::npos ? end2 : end2 + 2);
            if (stop == std::string::npos || stop > limits.max_head) {
                if (c.in.size() > limits.max_head || stop != std::string::npos)
                    return refuse(c, 431, "the request's headers are over " + std::to_string(limits.max_head) + " bytes");
                return true;
            }
            int status = 0;
            std::string why;
            c.request = Request();
            c.manner = Manner();
            c.body_size = 0;
            if (!read_head(c.in.substr(0, stop), c, status, why))
                return refuse(c, status, why);
            c.have_head = true;
            c.head_size = stop;
            if (lowered(c.request.header("expect")) == "100-continue" && c.body_size > 0 && c.in.size() < stop + c.body_size) {
                queue(c, "HTTP/1.1 100 Continue\r\n\r\n");
                if (!flush(c))
                    return false;
            }
        }
        if (c.in.size() < c.head_size + c.body_size)
            return true;
        c.request.body = c.in.substr(c.head_size, c.body_size);
        c.in.erase(0, c.head_size + c.body_size);
        c.have_head = false;
        return dispatch(c);
    }

    bool read_head(const std::string& head, Conn& c, int& status, std::string& why)
    {
        std::vector<std::string> lines;
        for (size_t at = 0; at < head.size();) {
            size_t nl = head.find('\n', at);
            std::string line = head.substr(at, nl - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
            at = nl + 1;
        }
        status = 400;
        Request& q = c.request;
        const std::string& first = lines.front();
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
        size_t mark = target.find('?');
        std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
        if (!decoded(target.substr(0, mark), false, q.path)) {
            why = "a broken %-escape in the path";
            return false;
        }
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
            if (!token(name) || line.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
                why = "a malformed header line";
                return false;
            }
            q.headers.emplace_back(lowered(name), trimmed(line.substr(colon + 1)));
            const std::string& value = q.headers.back().second;
            if (q.headers.back().first == "content-length") {
                size_t n = 0;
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
        c.manner.keep_alive = version == "HTTP/1.1";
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

    bool dispatch(Conn& c)
    {
        c.phase = Phase::handling;
        c.since = now_ms();
        c.first = false;
        Request& q = c.request;
        Response r;
        c.manner.head = q.method == "HEAD";
        if (gate && !gate(q, r))
            return answer(c, r, c.manner);
        const std::string method = c.manner.head ? "GET" : q.method;
        std::vector<std::string> path = segments(q.path), parts;
        std::string allowed;
        for (const Route& route : routes) {
            if (!route.matches(path, parts))
                continue;
            if (route.method != method) {
                allowed += (allowed.empty() ? "" : ", ") + route.method;
                continue;
            }
            q.parts = parts;
            std::lock_guard<std::mutex> lock(mu);
            jobs[route.lane == Lane::slow].push_back(Job{c.id, std::move(q), c.manner, &route});
            work.notify_all();
            watch(c);
            return true;
        }
        if (!allowed.empty()) {
            r.error(405, q.method + " is not used at " + q.path);
            r.header("Allow", allowed);
        } else {
            r.error(404, "nothing at " + q.path);
        }
        return answer(c, r, c.manner);
    }

    // The loop ---------------------------------------------------------

    void accept_all()
    {
        for (int k = 0; k < 64; ++k) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && evict(nullptr))
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors with nothing to close: the
                    // listener rests a moment rather than spin.
                    listen_paused_until = now_ms() + 100;
                    epoll_event ev{};
                    ev.data.u64 = listener_key;
                    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
                }
                return;
            }
            std::string peer = address_of(sa);
            // Strangers' connections never keep a new one out: one of the
            // same peer, else of all, makes room (evict()).
            if ((per_peer[peer] >= limits.max_per_peer && !evict(&peer)) ||
                (conns.size() >= limits.max_connections && !evict(nullptr))) {
                close(fd);
                if (per_peer[peer] == 0)
                    per_peer.erase(peer);
                continue;
            }
            int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            int64_t now = now_ms();
            Conn& c = conns[next_id];
            c.id = next_id++;
            c.fd = fd;
            c.peer = peer;
            c.since = now;
            c.deadline = now + limits.request_ms;
            c.interest = EPOLLIN | EPOLLRDHUP;
            ++per_peer[peer];
            epoll_event ev{};
            ev.events = c.interest;
            ev.data.u64 = c.id;
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    void on_wake()
    {
        uint64_t count;
        ssize_t n = read(wake_fd, &count, sizeof count);
        (void)n;
        std::deque<Done> finished;
        bool fresh = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            finished.swap(done);
            if (published_seq != event_seq) {
                event = published;
                event_seq = published_seq;
                fresh = true;
            }
        }
        // The streams open now get the new event; those opened below
        // start with it.
        std::vector<uint64_t> watchers;
        for (const auto& [id, c] : conns)
            if (fresh && c.phase == Phase::streaming)
                watchers.push_back(id);
        for (uint64_t id : watchers) {
            Conn& c = conns.at(id);
            queue(c, chunk(event));
            if (c.out.size() - c.out_at > limits.max_stream_backlog)
                close_conn(id);  // a watcher that does not read
            else
                flush(c);
        }
        for (Done& d : finished) {
            auto it = conns.find(d.conn);
            if (it != conns.end() && it->second.phase == Phase::handling)
                answer(it->second, std::move(d.response), d.manner);
        }
    }

    void on_event(uint64_t id, uint32_t events)
    {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        Conn& c = it->second;
        if (events & (EPOLLERR | EPOLLHUP)) {
            close_conn(id);
            return;
        }
        if (c.phase == Phase::reading || c.phase == Phase::streaming || c.phase == Phase::lingering) {
            if ((events & (EPOLLIN | EPOLLRDHUP)) && !receive(c))
                return;
        } else if ((events & EPOLLRDHUP) && !c.peer_done) {
            // Half-closed while its request is handled: the answer still
            // goes out, then the connection ends.
            c.peer_done = true;
            watch(c);
        }
        if ((events & EPOLLOUT) && conns.count(id))
            flush(conns.at(id));
    }

    // Deadlines passed: a request too slow, output not taken; and the
    // streams' heartbeats.  The time until the next one (-1: none).
    int expire()
    {
        int64_t now = now_ms(), next = -1;
        auto soon = [&](int64_t at) { next = next < 0 ? at : std::min(next, at); };
        std::vector<uint64_t> late, slow, quiet;
        for (const auto& [id, c] : conns) {
            bool pending = c.out_at < c.out.size();
            if (pending) {
                if (now >= c.out_since + limits.write_ms)
                    late.push_back(id);
                soon(c.out_since + limits.write_ms);
            }
            if (c.phase == Phase::reading || c.phase == Phase::lingering) {
                if (now >= c.deadline)
                    slow.push_back(id);
                soon(c.deadline);
            }
            if (c.phase == Phase::streaming && !pending) {
                if (now >= c.last_write + limits.heartbeat_ms)
                    quiet.push_back(id);
                soon(c.last_write + limits.heartbeat_ms);
            }
        }
        for (uint64_t id : late)
            close_conn(id);
        for (uint64_t id : slow) {
            auto it = conns.find(id);
            if (it == conns.end())
                continue;
            if (it->second.phase == Phase::reading && it->second.started) {
                // One try at saying why; the connection ends either way.
                Response r;
                r.error(408, "the request took over " + std::to_string(limits.request_ms / 1000) + " s");
                std::string text = head_of(r, r.body.size(), true, false) + r.body;
                ssize_t n = send(it->second.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
            }
            close_conn(id);
        }
        for (uint64_t id : quiet) {
            // Nothing new: a comment keeps the stream and shows whether
            // the page is still there.
            auto it = conns.find(id);
            if (it == conns.end())
                continue;
            queue(it->second, chunk(": still here\n\n"));
            flush(it->second);
        }
        if (listen_paused_until) {
            if (now >= listen_paused_until) {
                listen_paused_until = 0;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = listener_key;
                epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
            } else {
                soon(listen_paused_until);
            }
        }
        if (!late.empty() || !slow.empty() || !quiet.empty())
            return 0;  // again at once: the next deadlines
        return next < 0 ? -1 : static_cast<int>(std::max<int64_t>(1, next - now));
    }

    bool run()
    {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0 || listen_fd < 0)
            return false;
        for (auto [fd, key] : {std::pair<int, uint64_t>{listen_fd, listener_key}, {wake_fd, wake_key}}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = key;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
                return false;
        }
        for (int i = 0; i < limits.quick_threads; ++i)
            workers.emplace_back(&Loop::worker, this, Lane::quick);
        for (int i = 0; i < limits.slow_threads; ++i)
            workers.emplace_back(&Loop::worker, this, Lane::slow);
        bool ok = true;
        epoll_event evs[64];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (stopping)
                    break;
            }
            std::vector<uint64_t> ready;
            ready.swap(again);
            for (uint64_t id : ready) {
                auto it = conns.find(id);
                if (it != conns.end() && it->second.phase == Phase::reading)
                    parse(it->second);
            }
            int timeout = expire();
            int n = epoll_wait(epoll_fd, evs, 64, again.empty() ? timeout : 0);
            if (n < 0 && errno != EINTR) {
                ok = false;
                break;
            }
            for (int i = 0; i < n; ++i) {
                uint64_t key = evs[i].data.u64;
                if (key == listener_key)
                    accept_all();
                else if (key == wake_key)
                    on_wake();
                else
                    on_event(key, evs[i].events);
            }
        }
        finish();
        return ok;
    }

    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
        }
        work.notify_all();
        std::vector<uint64_t> ids;
        for (const auto& [id, c] : conns)
            ids.push_back(id);
        for (uint64_t id : ids) {
            auto it = conns.find(id);
            if (it == conns.end())
                continue;
            // A stream is told it ends (one try); the rest just close.
            if (it->second.phase == Phase::streaming) {
                std::string end = "0\r\n\r\n";
                ssize_t n = send(it->second.fd, end.data(), end.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
            }
            close_conn(id);
        }
        for (std::thread& t : workers)
            t.join();
        workers.clear();
        close(listen_fd);
        listen_fd = -1;
    }
};

Server::Server(Limits limits) : loop_(new Loop(limits))
{
    loop_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server()
{
    if (loop_->listen_fd >= 0)
        close(loop_->listen_fd);
    if (loop_->epoll_fd >= 0)
        close(loop_->epoll_fd);
    if (loop_->wake_fd >= 0)
        close(loop_->wake_fd);
}

void Server::route(const std::string& method, const std::string& pattern, Handler handler, Lane lane)
{
    loop_->routes.push_back(Route{method, segments(pattern), std::move(handler), lane});
}

void Server::default_headers(Headers headers)
{
    loop_->defaults = std::move(headers);
}

void Server::gate(std::function<bool(const Request&, Response&)> check)
{
    loop_->gate = std::move(check);
}

bool Server::listen(const std::string& host, int& port, std::string& error)
{
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return false;
    }
    int fd = -1;
    error = "no address";
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        // SO_REUSEADDR only: with SO_REUSEPORT a second station started
        // on the same port would silently share it (the kernel handing
        // each connection to either).
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        return false;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(sa).sin_port);
    loop_->listen_fd = fd;
    // Room for the records, the runs' files and the tests' pipes beside
    // the connections.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
        size_t room = nofile.rlim_cur > 128 ? nofile.rlim_cur - 64 : nofile.rlim_cur / 2;
        loop_->limits.max_connections = std::min(loop_->limits.max_connections, room);
    }
    return true;
}

bool Server::run()
{
    return loop_->run();
}

void Server::stop()
{
    {
        std::lock_guard<std::mutex> lock(loop_->mu);
        loop_->stopping = true;
    }
    loop_->wake();
}

void Server::publish(std::string event)
{
    {
        std::lock_guard<std::mutex> lock(loop_->mu);
        loop_->published = std::move(event);
        ++loop_->published_seq;
    }
    loop_->wake();
}

} // namespace boardrun::http
