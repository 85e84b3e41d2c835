// The HTTP server's loop: it accepts, keeps each connection's deadlines,
// reads and writes its bytes, feeds the event streams and runs the
// handlers' threads.  A request's reading is http_request.cpp's, an
// answer's making http_response.cpp's.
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
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "http_internal.h"

namespace boardrun::http {

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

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

} // namespace

void Server::Loop::wake()
{
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;  // a counter already above zero wakes the loop as well
}

void Server::Loop::worker(Lane lane)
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
        std::shared_ptr<Outlet> o = job.outlet;
        d.response.outlet = o;
        try {
            job.route->handler(job.request, d.response);
        } catch (const std::exception& e) {
            if (!o || !o->committed) {
                d.response = Response();
                d.response.error(500, std::string("the request failed: ") + e.what());
            }
        }
        lock.lock();
        if (o && o->committed) {
            // Its bytes have left: the loop ends the answer, whole (its
            // last chunk is poured already) or cut off.
            o->finished = true;
            o->whole = o->ended || o->manner.head;
            poured.push_back(job.conn);
        } else {
            d.response.outlet.reset();
            done.push_back(std::move(d));
        }
        lock.unlock();
        wake();
    }
}

namespace {

// What a body's handler gathers before handing it over: a chunk.
constexpr size_t chunk_size = 16 << 10;

} // namespace

bool Response::send(const std::string& piece)
{
    if (!outlet) {
        body += piece;
        return true;
    }
    return outlet->send(*this, piece);
}

bool Response::end()
{
    return !outlet || outlet->end(*this);
}

bool Response::sent() const
{
    return outlet && outlet->committed;
}

bool Outlet::send(const Response& r, const std::string& piece)
{
    if (failed)
        return false;
    made += piece;
    return made.size() < chunk_size || pour(r, false);
}

bool Outlet::end(Response& r)
{
    if (failed)
        return false;
    ended = true;
    if (!committed) {
        // All of it is here, and small: an answer as any other.
        r.body = std::move(made);
        made = std::string();
        return true;
    }
    return pour(r, true);
}

// Hands what is made over to the loop (the head before the first bytes,
// the last chunk after the last when `last`), once the client has taken
// all but a little of what went before: a client that takes nothing for
// write_ms, goes away, or a server that stops, ends the answer.
bool Outlet::pour(const Response& r, bool last)
{
    std::string bytes;
    bool chunked = !manner.old;
    if (!committed) {
        committed = true;
        bytes = loop->head_of(r, std::string::npos, !manner.keep_alive, chunked);
    }
    if (!manner.head) {
        if (!chunked)
            bytes += made;
        else if (!made.empty())
            bytes += chunk(made);
        if (chunked && last)
            bytes += "0\r\n\r\n";
    }
    made.clear();
    std::unique_lock<std::mutex> lock(loop->mu);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(loop->limits.write_ms);
    auto full = [&] { return unread + poured.size() > loop->limits.max_body_backlog; };
    while (!gone && !loop->stopping && full() && room.wait_until(lock, until) != std::cv_status::timeout) {
    }
    if (gone || loop->stopping || full()) {
        failed = true;
        return false;
    }
    poured += bytes;
    loop->poured.push_back(conn);
    lock.unlock();
    loop->wake();
    if (manner.head) {
        failed = true;  // the head was all that was asked
        return false;
    }
    return true;
}

void Server::Loop::watch(Conn& c)
{
    uint32_t want = 0;
    bool pending = c.out_at < c.out.size();
    switch (c.phase) {
    case Phase::reading: want = EPOLLIN | EPOLLRDHUP; break;
    // A client that stops sending may still read its answer: its end
    // is noticed once, then the answer goes out.
    case Phase::handling:
    case Phase::sending: want = c.peer_done ? 0u : static_cast<uint32_t>(EPOLLRDHUP); break;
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

void Server::Loop::close_conn(uint64_t id)
{
    auto it = conns.find(id);
    if (it == conns.end())
        return;
    Conn& c = it->second;
    auto o = outlets.find(id);
    if (o != outlets.end()) {
        // Its handler stops at its next piece, or now if it waits.
        {
            std::lock_guard<std::mutex> lock(mu);
            o->second->gone = true;
        }
        o->second->room.notify_all();
        outlets.erase(o);
    }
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
bool Server::Loop::evict(const std::string* peer)
{
    auto rank = [](const Conn& c) {
        return c.phase == Phase::reading || c.phase == Phase::lingering ? 0
               : c.phase == Phase::writing                             ? 1
               : c.phase == Phase::handling || c.phase == Phase::sending ? 2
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
bool Server::Loop::flush(Conn& c)
{
    int64_t now = now_ms();
    while (c.out_at < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_at += static_cast<size_t>(n);
            c.last_write = now;
            // A body made as it goes is as long as it is: a client that
            // keeps taking it keeps it going.
            if (c.phase == Phase::sending)
                c.out_since = now;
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
        tell_outlet(c);
        return true;
    }
    c.out.clear();
    c.out_at = 0;
    tell_outlet(c);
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

void Server::Loop::queue(Conn& c, const std::string& bytes)
{
    if (c.out_at == c.out.size())
        c.out_since = now_ms();
    c.out += bytes;
}

// A body's handler learns how much its client has not taken yet.
void Server::Loop::tell_outlet(const Conn& c)
{
    auto o = outlets.find(c.id);
    if (o == outlets.end())
        return;
    {
        std::lock_guard<std::mutex> lock(mu);
        o->second->unread = c.out.size() - c.out_at;
    }
    o->second->room.notify_all();
}

// What a body's handler handed over goes onto its connection; once the
// handler returned, the answer ends there: whole, the connection then
// kept as after any answer, or cut off, the connection then closed.
void Server::Loop::take_poured(uint64_t id)
{
    auto o = outlets.find(id);
    auto it = conns.find(id);
    if (o == outlets.end() || it == conns.end())
        return;
    std::string bytes;
    bool finished, whole;
    bool keep_alive = o->second->manner.keep_alive;
    {
        std::lock_guard<std::mutex> lock(mu);
        bytes.swap(o->second->poured);
        finished = o->second->finished;
        whole = o->second->whole;
    }
    Conn& c = it->second;
    if (c.phase == Phase::handling) {
        c.phase = Phase::sending;
        c.since = now_ms();
        c.close_after = !keep_alive;
        // The kernel's own buffer kept small too: it would hold megabytes
        // for a slow client, and the loop would see its reading only once
        // they are taken, too late to tell it from a client that stopped.
        int size = static_cast<int>(limits.max_body_backlog * 2);
        setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (!bytes.empty())
        queue(c, bytes);
    if (finished) {
        outlets.erase(o);
        c.phase = Phase::writing;
        c.close_after = c.close_after || !whole;
    }
    flush(c);
}

// Reads what has come (to a connection reading a request or a
// stream); false when the connection was closed.
bool Server::Loop::receive(Conn& c)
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

void Server::Loop::accept_all()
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

void Server::Loop::on_wake()
{
    uint64_t count;
    ssize_t n = read(wake_fd, &count, sizeof count);
    (void)n;
    std::deque<Done> finished;
    std::vector<uint64_t> pours;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        finished.swap(done);
        pours.swap(poured);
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
        outlets.erase(d.conn);  // its handler answered as any other
        auto it = conns.find(d.conn);
        if (it != conns.end() && it->second.phase == Phase::handling)
            answer(it->second, std::move(d.response), d.manner);
    }
    for (uint64_t id : pours)
        take_poured(id);
}

void Server::Loop::on_event(uint64_t id, uint32_t events)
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
int Server::Loop::expire()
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
            r.error(408, "the request took over " + std::to_string(limits.request_ms / 1000) + " s", "timeout",
                    "{\"seconds\": " + std::to_string(limits.request_ms / 1000) + "}");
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

bool Server::Loop::run()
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

void Server::Loop::finish()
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
