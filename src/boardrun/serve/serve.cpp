// boardrun serve: one page and a JSON API for the station, served by
// cpp-httplib.  The page is compiled in (assets.h) and loads nothing from
// elsewhere.  Requests that change something carry a token; the page gets
// its own, made at each start.
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "assets.h"
#include "options.h"
#include "plan.h"
#include "station.h"
#ifdef BOARDRUN_RECORDS
#include "records/records.h"
#endif

namespace boardrun {

namespace {

using nlohmann::json;
using serve::Station;

const char* const serve_usage =
    "usage: boardrun serve --results URL [--listen ADDR:PORT] [--plan FILE] [--via PREFIX]\n"
    "                      [--station ID] [--token T] [--boardtest PATH] [--answer-limit SECONDS]\n"
    "                      [--log-dir DIR]\n"
    "Serves the station's page and its JSON API: scan a board id, watch its tests,\n"
    "answer their questions, see PASS or FAIL, look back at the station's boards.\n"
    "  --listen ADDR:PORT     where to listen (default 127.0.0.1:8080); an address\n"
    "                         other than loopback needs --token\n"
    "  --token T              a token for the API and the page (open /?token=T)\n"
    "  --via PREFIX           run each test as PREFIX boardtest NAME (ssh, boardsim)\n"
    "  --station ID           this station's name (default: the host name)\n"
    "  --log-dir DIR          keep each run's files (pictures) in DIR/RUN\n"
#ifndef BOARDRUN_RECORDS
    "(records are not in this build: no --results, history or yield)\n"
#endif
    ;

// Streams open at once; each holds one of the server's threads.
constexpr int max_streams = 32;

struct ServeOptions {
    std::string results, listen = "127.0.0.1:8080", plan, station, token, boardtest, log_dir, via;
    bool via_given = false;
    double answer_limit = 60;
    bool help = false;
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
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i], value;
        bool has_value = false;
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        if (a == "-h" || a == "--help") {
            o.help = true;
            continue;
        }
        std::string* into = a == "--results"     ? &o.results
                             : a == "--listen"    ? &o.listen
                             : a == "--plan"      ? &o.plan
                             : a == "--station"   ? &o.station
                             : a == "--token"     ? &o.token
                             : a == "--boardtest" ? &o.boardtest
                             : a == "--log-dir"   ? &o.log_dir
                             : a == "--via"       ? &o.via
                             : nullptr;
        std::string seconds;
        if (a == "--answer-limit")
            into = &seconds;
        if (!into) {
            error = a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument '" + a + "'";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        *into = value;
        o.via_given = o.via_given || into == &o.via;
        if (into == &seconds) {
            Str e;
            if (!parse_seconds(value.c_str(), "--answer-limit", o.answer_limit, e)) {
                error = e.c_str();
                return false;
            }
        }
    }
    return true;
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

void send_json(httplib::Response& res, int status, const std::string& body)
{
    res.status = status;
    res.set_content(body, "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message)
{
    send_json(res, status,
              json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A JSON object from a request body; false (with a 400 sent) otherwise.
bool body_object(const httplib::Request& req, httplib::Response& res, json& j)
{
    j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        send_error(res, 400, "the body is not a JSON object");
        return false;
    }
    return true;
}

bool string_field(const json& j, const char* name, std::string& value, httplib::Response& res)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        send_error(res, 400, std::string("\"") + name + "\" (a string) is missing");
        return false;
    }
    value = it->get<std::string>();
    return true;
}

std::atomic<int> stop_signal{0};

#ifdef BOARDRUN_RECORDS
// The station's records: one connection that writes, used by the run's
// thread, and one that only reads, used by the requests one at a time.
class Records : public serve::Recorder {
public:
    Records(records_db::Store* store, std::string url, std::string station, std::string build)
        : store_(store), url_(std::move(url)), station_(std::move(station)), build_(std::move(build))
    {
    }
    ~Records() override
    {
        delete store_;
        delete reader_;
    }

    bool begin(const std::string& board_id, const std::string& plan, const std::string& started,
               std::string& error) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_db::Run run;
        run.board_id = Str(board_id.data(), board_id.size());
        run.station = station_.c_str();
        run.plan = plan.c_str();
        run.build = build_.c_str();
        run.started = started.c_str();
        Str e;
        lost_ = false;
        if (!store_->begin_run(run, id_, e)) {
            error = e.c_str();
            return false;
        }
        return true;
    }
    void result(int seq, const Result& r, const std::string& answer) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_db::TestRecord t = records_db::test_record(seq, r, answer.c_str());
        Str e;
        if (!lost_ && !store_->add_result(id_, t, e))
            lose(e);
    }
    void finish(const std::string& outcome) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        Str e;
        if (!lost_ && !store_->end_run(id_, outcome.c_str(), utc_now(), e))
            lose(e);
    }
    // The same JSON as `boardrun history` and `boardrun yield --format json`,
    // read through a read-only connection of their own: a long answer holds
    // up no run's records, and goes out as it is read, never whole in memory.
    // A connection that failed is opened anew for the next question (a
    // PostgreSQL server restarted).
    bool ready(std::string& error)
    {
        std::lock_guard<std::mutex> lock(read_mu_);
        return reader(error);
    }
    bool history(const records_db::Filter& f, records_db::Out& out, std::string& error)
    {
        std::lock_guard<std::mutex> lock(read_mu_);
        Str e;
        if (!reader(error))
            return false;
        if (records_db::write_history(*reader_, f, "json", out, e))
            return true;
        return failed(e, error);
    }
    bool yield(const records_db::Filter& f, std::string& json_text, std::string& error)
    {
        std::lock_guard<std::mutex> lock(read_mu_);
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
    void lose(const Str& error)
    {
        lost_ = true;
        std::fprintf(stderr, "boardrun: serve: cannot record the run any more (%s)\n", error.c_str());
    }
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
    std::mutex mu_, read_mu_;
    records_db::Store* store_;
    records_db::Store* reader_ = nullptr;
    std::string url_, station_, build_;
    long long id_ = 0;
    bool lost_ = false;
};

// A filter from a request's query: board_id, test, since (YYYY-MM-DD).
bool filter_of(const httplib::Request& req, records_db::Filter& f, std::string& error)
{
    if (req.has_param("board_id")) {
        std::string b = req.get_param_value("board_id");
        f.board_id = Str(b.data(), b.size());
        f.by_board = true;
    }
    f.test = req.get_param_value("test").c_str();
    std::string since = req.get_param_value("since");
    bool date = since.size() == 10 && since[4] == '-' && since[7] == '-';
    for (size_t i = 0; i < since.size(); ++i)
        date = date && (i == 4 || i == 7 || (since[i] >= '0' && since[i] <= '9'));
    if (!since.empty() && !date) {
        error = "since: '" + since + "' is not a date YYYY-MM-DD";
        return false;
    }
    f.since = since.c_str();
    return true;
}
#endif

} // namespace

int serve_main(int argc, const char* const* argv)
{
    ServeOptions o;
    std::string error;
    if (!parse(argc, argv, o, error))
        return usage_error(error);
    if (o.help) {
        std::fputs(serve_usage, stdout);
        return 0;
    }
    std::string host;
    int port = 0;
    if (!split_listen(o.listen, host, port, error))
        return usage_error(error);
    bool local = loopback(host);
    if (!local && o.token.empty())
        return usage_error("--listen " + o.listen + " is reachable from other machines: give --token");
    if (!o.token.empty() && o.token.size() < 12)
        return usage_error("--token: at least 12 characters");
#ifdef BOARDRUN_RECORDS
    if (o.results.empty())
        return usage_error("--results URL is needed: where the station's runs are kept");
#else
    if (!o.results.empty())
        return usage_error("--results: records are not in this build of boardrun");
#endif
    // The plan and boardtest as boardrun finds them.
    Options run_options;
    run_options.plan = Str(o.plan.data(), o.plan.size());
    run_options.boardtest = Str(o.boardtest.data(), o.boardtest.size());
    List<Item> plan;
    Str exe, e;
    if (o.via_given && !split_words(Str(o.via.data(), o.via.size()), run_options.via, e))
        return usage_error(e.c_str());
    if (!build_plan(run_options, plan, e) || !choose_boardtest(run_options, exe, e))
        return usage_error(e.c_str());
    if (o.station.empty()) {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        o.station = name;
    }

    // Each run's files: under --log-dir (kept), else in a directory of
    // this server's own, removed at the end.
    std::string runs_dir = o.log_dir;
    bool temporary = runs_dir.empty();
    if (temporary) {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/boardrun-serve.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            return usage_error("cannot make a directory in " + tmpl + ": " + std::strerror(errno));
        runs_dir = tmpl;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(runs_dir, ec);
        if (ec)
            return usage_error("cannot make --log-dir " + runs_dir + ": " + ec.message());
    }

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
    // Opened before the first request: records that cannot be reached stop
    // the station at its start (runs a killed station left open are marked
    // interrupted here).
    Str store_error;
    records_db::Store* store = records_db::open_store(o.results.c_str(), records_db::Access::write, store_error);
    if (!store)
        return usage_error(store_error.c_str());
    Records records_(store, o.results, o.station, str(build_name(run_options, exe)));
#endif

    serve::StationConfig config;
    config.plan = plan;
    config.boardtest = str(exe);
    config.via = run_options.via;
    config.station = o.station;
    config.runs_dir = runs_dir;
    config.answer_limit = o.answer_limit;
#ifdef BOARDRUN_RECORDS
    config.recorder = &records_;
#endif
    Station station(config);

    const std::string page_token = new_token();
    const std::string station_token = o.token;
    std::atomic<int> streams{0};

    httplib::Server svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(max_streams + 8); };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with
    // which a second station started on the same port would silently share
    // it (the kernel handing each request to either).
    svr.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.set_payload_max_length(64 * 1024);
    svr.set_read_timeout(10, 0);
    svr.set_write_timeout(10, 0);

    // Every answer: nothing cached, nothing sniffed, nothing framed, and
    // the page may load only its own files.
    svr.set_default_headers({{"Cache-Control", "no-store"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"}});

    // Loopback only: a page from elsewhere that renamed itself to this
    // address (DNS rebinding) is refused by the Host it sends.
    svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (!station_token.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        std::string h = req.get_header_value("Host");
        size_t colon = h.rfind(':');
        std::string name = colon == std::string::npos || h.back() == ']' ? h : h.substr(0, colon);
        if (name.size() >= 2 && name.front() == '[')
            name = name.substr(1, name.size() - 2);
        if (!loopback(name)) {
            send_error(res, 403, "this station answers on its loopback address only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // A change needs the page's token or the station's, from the same origin.
    auto allowed = [&](const httplib::Request& req, httplib::Response& res) {
        std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            send_error(res, 403, "a request from another origin");
            return false;
        }
        std::string t = req.get_header_value("X-Boardrun-Token");
        if (same_secret(t, page_token) || same_secret(t, station_token))
            return true;
        send_error(res, 403, "a change needs the page's token (header X-Boardrun-Token)");
        return false;
    };

    svr.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        // With --token, only a page opened with it may change anything:
        // others (a supervisor's) watch.
        bool may_act = station_token.empty() ||
                       (req.has_param("token") && same_secret(req.get_param_value("token"), station_token));
        std::string page(assets::page_html, assets::page_html_size);
        size_t at = page.find("@TOKEN@");
        if (at != std::string::npos)
            page.replace(at, 7, may_act ? page_token : "");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_content(page, "text/html; charset=utf-8");
    });
    svr.Get("/page.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(assets::page_css, assets::page_css_size, "text/css; charset=utf-8");
    });
    svr.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(assets::page_js, assets::page_js_size, "text/javascript; charset=utf-8");
    });

    svr.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, station.state_json());
    });

    svr.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
        if (++streams > max_streams) {
            --streams;
            send_error(res, 503, "too many pages are watching this station");
            return;
        }
        auto seen = std::make_shared<uint64_t>(0);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&station, seen](size_t, httplib::DataSink& sink) {
                if (*seen != 0 && station.wait_change(*seen, 15000) == *seen) {
                    // Nothing new: a comment keeps the connection and shows
                    // whether the page is still there.
                    static const char keep[] = ": still here\n\n";
                    return !station.closing() && sink.write(keep, sizeof keep - 1);
                }
                if (station.closing()) {
                    sink.done();
                    return true;
                }
                uint64_t version = 0;
                std::string state = station.state_json(&version);
                *seen = version;
                std::string event = "retry: 1000\nevent: state\ndata: " + state + "\n\n";
                return sink.write(event.data(), event.size());
            },
            [&streams](bool) { --streams; });
    });

    svr.Post("/api/runs", [&](const httplib::Request& req, httplib::Response& res) {
        json j;
        std::string board, id, message;
        int status = 0;
        if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "board_id", board, res))
            return;
        if (!station.start(board, id, status, message))
            return send_error(res, status, message);
        res.set_header("Location", "/api/runs/" + id);
        send_json(res, 201, json{{"id", id}}.dump());
    });

    svr.Get(R"(/api/runs/([0-9a-f]{1,32}))", [&](const httplib::Request& req, httplib::Response& res) {
        std::string body;
        if (!station.run_json(req.matches[1], body))
            return send_error(res, 404, "no run " + std::string(req.matches[1]));
        send_json(res, 200, body);
    });
    svr.Get(R"(/api/runs/([0-9a-f]{1,32})/junit)", [&](const httplib::Request& req, httplib::Response& res) {
        std::string xml;
        if (!station.run_junit(req.matches[1], xml))
            return send_error(res, 404, "no run " + std::string(req.matches[1]));
        res.set_content(xml, "application/xml; charset=utf-8");
    });

    svr.Post(R"(/api/runs/([0-9a-f]{1,32})/answers)", [&](const httplib::Request& req, httplib::Response& res) {
        json j;
        std::string test, answer, message;
        int status = 0;
        if (!allowed(req, res) || !body_object(req, res, j) || !string_field(j, "test", test, res) ||
            !string_field(j, "answer", answer, res))
            return;
        if (answer != "yes" && answer != "no")
            return send_error(res, 400, "\"answer\" is \"yes\" or \"no\"");
        if (!station.answer(req.matches[1], test, answer == "yes", status, message))
            return send_error(res, status, message);
        send_json(res, 200, json{{"test", test}, {"answer", answer}}.dump());
    });

    // The pictures a test left in its run's directory, and nothing else:
    // a plain name, a plain file, no link followed.
    svr.Get(R"(/api/runs/([0-9a-f]{1,32})/pictures/([A-Z0-9]{1,16}-[0-9]{1,2}\.png))",
            [&](const httplib::Request& req, httplib::Response& res) {
                std::string dir = station.run_dir(req.matches[1]);
                int fd = dir.empty() ? -1
                                     : open((dir + "/" + std::string(req.matches[2])).c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
                    return send_error(res, 404, "no picture " + std::string(req.matches[2]));
                res.set_content(png, "image/png");
            });

#ifdef BOARDRUN_RECORDS
    svr.Get("/api/history", [&](const httplib::Request& req, httplib::Response& res) {
        records_db::Filter f;
        std::string why;
        long limit = req.has_param("limit") ? std::strtol(req.get_param_value("limit").c_str(), nullptr, 10) : LONG_MAX;
        if (!filter_of(req, f, why) || limit <= 0)
            return send_error(res, 400, limit <= 0 ? "limit: a number of runs above 0" : why);
        f.station = req.get_param_value("station").c_str();
        f.limit = limit == LONG_MAX ? 0 : limit;
        if (!records_.ready(why))
            return send_error(res, 503, "cannot read the records: " + why);
        // Written as it is read; should the records fail midway, the answer
        // is cut short (its chunks unfinished), which the client sees.
        res.set_chunked_content_provider("application/json", [&records_, f](size_t, httplib::DataSink& sink) {
            struct ToSink : records_db::Out {
                explicit ToSink(httplib::DataSink& s) : sink(s) {}
                bool write(const Str& piece) override { return sink.write(piece.c_str(), piece.size()); }
                httplib::DataSink& sink;
            } out(sink);
            std::string failure;
            if (!records_.history(f, out, failure))
                return false;
            sink.done();
            return true;
        });
    });
    svr.Get("/api/yield", [&](const httplib::Request& req, httplib::Response& res) {
        records_db::Filter f;
        std::string text, why;
        if (!filter_of(req, f, why))
            return send_error(res, 400, why);
        if (!records_.yield(f, text, why))
            return send_error(res, 503, "cannot read the records: " + why);
        send_json(res, 200, text);
    });
#else
    for (const char* path : {"/api/history", "/api/yield"})
        svr.Get(path, [](const httplib::Request&, httplib::Response& res) {
            send_error(res, 503, "no records in this build");
        });
#endif

    // What no route took gets a message too.
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty())
            send_error(res, res.status, res.status == 404 ? "nothing at " + req.path : "request refused");
    });

    bool bound = port == 0 ? (port = svr.bind_to_any_port(host)) > 0 : svr.bind_to_port(host, port);
    if (!bound)
        return usage_error("cannot listen on " + o.listen + ": " + std::strerror(errno));

    std::thread signals([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        stop_signal = sig;
        // The run ends first (its test stopped, the run kept as
        // interrupted), then the server.
        station.shut_down();
        svr.stop();
    });

    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("boardrun serve: station %s at http://%s:%d/%s\n", o.station.c_str(), shown.c_str(),
                port, station_token.empty() ? "" : "?token=...");
    std::fflush(stdout);
    bool served = svr.listen_after_bind();
    if (stop_signal == 0) {
        // The server ended on its own: let the signal thread go.
        pthread_kill(signals.native_handle(), SIGTERM);
    }
    signals.join();
    station.shut_down();
    if (temporary) {
        std::error_code ec;
        std::filesystem::remove_all(runs_dir, ec);
    }
    if (!served && stop_signal == 0)
        return usage_error("the server stopped");
    return 0;
}

} // namespace boardrun
