// The station's HTTP/1.1 server.  One thread owns every socket: it
// accepts, reads each request as its bytes come, writes the answers and
// feeds the event streams, so a client that sends slowly, stops reading
// or goes away costs a little memory and never a thread.  A whole request
// (its headers and body) must arrive within a deadline; handlers, which
// may wait on the station or on the records, run on a few threads of
// their own and never touch a socket.
#ifndef BOARDRUN_SERVE_HTTP_H
#define BOARDRUN_SERVE_HTTP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boardrun::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A body on its way to the client while its handler still makes it
// (http.cpp); the handler only sees Response::send() and end().
struct Outlet;

struct Request {
    std::string method;
    std::string path;         // percent-decoded, without the query
    Headers query;            // decoded, in order
    Headers headers;          // names in lower case, in order
    std::string body;
    std::vector<std::string> parts;  // what the route's '*' segments matched
    std::string peer;         // the client's address

    // The first value of a header (name in lower case) or query parameter;
    // empty when absent.
    std::string header(const std::string& name) const;
    bool has_param(const std::string& name) const;
    std::string param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    Headers headers;
    // The connection becomes an event stream: it gets the last published
    // event at once and every later one, until either side closes it.
    bool stream = false;
    // A stream that may take the place of the oldest one that is not, when
    // every place is taken.
    bool stream_first = false;

    void json(int code, std::string text);
    // {"error": message, "code": word, "args": {...}}: the message in
    // English, and for a page that says it in its own language a short
    // word for what went wrong and the values the message names (`args`:
    // a JSON object's text).  Without a word, the status's own.
    void error(int code, const std::string& message, const std::string& word = "",
               const std::string& args = "{}");
    void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

    // A body that grows with what it answers (the records' runs) is sent
    // as it is made, so that the server holds a little of it at a time,
    // whatever its size.  send() adds a piece; a handler of the slow lane
    // has its pieces go out as they come, the status and headers as they
    // are when the first bytes leave (from then on they cannot change),
    // and waits while the client has more than a little unread.  False:
    // the answer cannot go on (the client went away, stopped reading, or
    // the server stops), and the handler stops making it.  end() says the
    // body is whole; a handler that returns after bytes have left without
    // it leaves the answer cut off, so the client can tell (chunked: no
    // last chunk, the connection closed).  A body that ends small goes as
    // any other (with its Content-Length); elsewhere than on the slow
    // lane the pieces are simply gathered into `body`.
    bool send(const std::string& piece);
    bool end();
    // Whether bytes have left: the status can no longer say an error.
    bool sent() const;

    std::shared_ptr<Outlet> outlet;  // the slow lane's way out (the server's)
};

using Handler = std::function<void(const Request&, Response&)>;

// Handlers run in lanes of their own: a slow one (the records' questions)
// never takes the threads of the quick ones (the station's state).
enum class Lane { quick, slow };

struct Limits {
    int request_ms = 10000;      // a whole request, from its first byte (or the connection's start)
    int idle_ms = 15000;         // a kept-alive connection waiting for its next request
    int write_ms = 30000;        // output queued for a client must be taken within this
    int heartbeat_ms = 15000;    // a stream with nothing new gets a comment this often
    size_t max_head = 16 << 10;  // the request line and headers
    size_t max_header_count = 100;
    size_t max_body = 64 << 10;
    size_t max_stream_backlog = 1 << 20;  // a stream's unread output before it is closed
    size_t max_body_backlog = 64 << 10;   // a body's unread output before its handler waits
    size_t max_connections = 512;         // lowered to what the descriptor limit allows
    size_t max_per_peer = 128;
    size_t max_streams = 32;
    int quick_threads = 3;
    // Two: a body sent at the pace of a slow client still leaves a thread
    // for the page's own questions.
    int slow_threads = 2;
};

class Server {
public:
    explicit Server(Limits limits = Limits());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A route: method and path, where a segment "*" matches any one
    // non-empty segment (given to the handler in Request::parts).
    void route(const std::string& method, const std::string& pattern, Handler handler,
               Lane lane = Lane::quick);
    // Headers every answer carries.
    void default_headers(Headers headers);
    // Asked of every request before its route, on the server's own thread
    // (so it must be quick); false when it answered the request itself.
    void gate(std::function<bool(const Request&, Response&)> check);

    // Binds ADDR:PORT (port 0: any free one, put into `port`) with
    // SO_REUSEADDR only, so that a second server on the port is refused.
    bool listen(const std::string& host, int& port, std::string& error);
    // Serves until stop(); false when the loop could not go on.
    bool run();
    // Ends run() soon; from any thread.
    void stop();
    // An event for every stream open now and the first of every later one
    // (text/event-stream lines, ending in a blank line); from any thread.
    void publish(std::string event);

    struct Loop;

private:
    std::unique_ptr<Loop> loop_;
};

} // namespace boardrun::http

#endif
