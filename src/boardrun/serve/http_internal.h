// What the HTTP server's files share: a connection and its phases, a
// route, the handlers' jobs, and the loop itself.  http.cpp runs the loop
// (sockets, deadlines, streams, the handlers' threads); http_request.cpp
// reads requests off a connection and finds their route; http_response.cpp
// makes the answers.  Private to the server: only those three include it.
#ifndef BOARDRUN_SERVE_HTTP_INTERNAL_H
#define BOARDRUN_SERVE_HTTP_INTERNAL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http.h"

namespace boardrun::http {

int64_t now_ms();
std::string lowered(std::string s);
std::vector<std::string> segments(const std::string& path);
// One piece of a chunked body (an event stream's).
std::string chunk(const std::string& data);

struct Route {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
    Lane lane;

    bool matches(const std::vector<std::string>& path, std::vector<std::string>& parts) const;
};

enum class Phase {
    reading,    // waiting for (the rest of) a request
    handling,   // its request is with a handler
    writing,    // its answer is going out
    sending,    // its answer goes out while its handler still makes it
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
    bool old = false;         // HTTP/1.0: no chunks, a body ends with the connection
};

// A body sent as its handler makes it (Response::send()).  The handler's
// thread gathers pieces into a chunk and hands each over; the loop moves
// them onto the connection and says how much the client has not taken
// yet, which the handler waits on.
struct Outlet {
    Server::Loop* loop = nullptr;
    uint64_t conn = 0;
    Manner manner;
    // The handler's thread's own.
    std::string made;        // pieces not yet handed over
    bool committed = false;  // the head is handed over: the status is settled
    bool ended = false;      // end() was said
    bool failed = false;     // the answer cannot go on
    // Shared with the loop, under Loop::mu.
    std::string poured;      // handed over, not yet on the connection
    size_t unread = 0;       // on the connection, not yet taken by the client
    bool gone = false;       // the connection ended
    bool finished = false;   // the handler returned: whole, or cut off
    bool whole = false;
    std::condition_variable room;

    bool send(const Response& r, const std::string& piece);
    bool end(Response& r);
    bool pour(const Response& r, bool last);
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
    std::shared_ptr<Outlet> outlet;  // the slow lane's: its body may go out as it is made
};

struct Done {
    uint64_t conn;
    Response response;
    Manner manner;
};

constexpr uint64_t listener_key = 0, wake_key = 1;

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
    std::map<uint64_t, std::shared_ptr<Outlet>> outlets;  // by connection: slow lane's requests

    // Shared with the handlers' threads and the publishers.
    std::mutex mu;
    std::condition_variable work;
    std::deque<Job> jobs[2];
    std::deque<Done> done;
    std::vector<uint64_t> poured;  // connections whose outlet has news
    std::string published;
    uint64_t published_seq = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    explicit Loop(Limits l) : limits(l) {}

    void wake();

    // Handlers' threads (http.cpp).
    void worker(Lane lane);

    // Connections (http.cpp).
    void watch(Conn& c);
    void close_conn(uint64_t id);
    bool evict(const std::string* peer);
    bool flush(Conn& c);
    void queue(Conn& c, const std::string& bytes);
    bool receive(Conn& c);
    void tell_outlet(const Conn& c);
    void take_poured(uint64_t id);

    // Answers (http_response.cpp).
    // `length` npos: none said (chunks, or the connection's end).
    std::string head_of(const Response& r, size_t length, bool close_after, bool chunked);
    bool answer(Conn& c, Response r, const Manner& m);
    bool refuse(Conn& c, int status, const std::string& message);
    bool open_stream(Conn& c, Response& r);
    void end_stream(uint64_t id);

    // Requests (http_request.cpp).
    bool parse(Conn& c);
    bool parse_one(Conn& c);
    bool read_head(const std::string& head, Conn& c, int& status, std::string& why);
    bool dispatch(Conn& c);

    // The loop (http.cpp).
    void accept_all();
    void on_wake();
    void on_event(uint64_t id, uint32_t events);
    int expire();
    bool run();
    void finish();
};

} // namespace boardrun::http

#endif
