// The HTTP server's answers: their status lines and headers, an answer
// queued on its connection, the server's own refusals, and the event
// streams' opening and end.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "http_internal.h"

namespace boardrun::http {

namespace {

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

} // namespace

std::string chunk(const std::string& data)
{
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

void Response::json(int code, std::string text)
{
    status = code;
    content_type = "application/json";
    body = std::move(text);
}

namespace {

// The word of an error that has none of its own: what its status says.
const char* status_word(int status)
{
    switch (status) {
    case 400: return "bad-request";
    case 403: return "forbidden";
    case 404: return "not-found";
    case 405: return "method-not-allowed";
    case 408: return "timeout";
    case 409: return "conflict";
    case 413: return "too-large";
    case 431: return "headers-too-large";
    case 501: return "not-implemented";
    case 503: return "unavailable";
    case 505: return "http-version";
    default: return status >= 500 ? "failed" : "bad-request";
    }
}

} // namespace

void Response::error(int code, const std::string& message, const std::string& word, const std::string& args)
{
    nlohmann::json a = nlohmann::json::parse(args, nullptr, false);
    if (a.is_discarded() || !a.is_object())
        a = nlohmann::json::object();
    json(code, nlohmann::json{{"error", message}, {"code", word.empty() ? status_word(code) : word}, {"args", a}}
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Server::Loop::head_of(const Response& r, size_t length, bool close_after, bool chunked)
{
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    h += "Content-Type: " + r.content_type + "\r\n";
    // A body of no known length and no chunks ends with the connection.
    if (chunked)
        h += "Transfer-Encoding: chunked\r\n";
    else if (length != std::string::npos)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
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
bool Server::Loop::answer(Conn& c, Response r, const Manner& m)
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
bool Server::Loop::refuse(Conn& c, int status, const std::string& message)
{
    Response r;
    r.error(status, message);
    Manner m;
    m.keep_alive = false;
    return answer(c, r, m);
}

bool Server::Loop::open_stream(Conn& c, Response& r)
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
            full.error(503, "too many pages are watching this station", "too-many-watchers",
                       "{\"max\": " + std::to_string(limits.max_streams) + "}");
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

void Server::Loop::end_stream(uint64_t id)
{
    auto it = conns.find(id);
    if (it == conns.end())
        return;
    queue(it->second, "0\r\n\r\n");
    if (flush(it->second))
        close_conn(id);
}
} // namespace boardrun::http
