// boardrun serve: one page and a JSON API for the station, served by
// boardrun's own HTTP server (http.h).  The page is compiled in (assets.h)
// and loads nothing from elsewhere.  Requests that change something carry
// a token; the page gets its own, made at each start.  Each route is a
// function of Api (api.h); here are the options and the set-up.
#include "serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "http.h"
#include "metrics.h"
#include "options.h"
#include "files.h"
#include "fixture.h"
#include "plan.h"
#include "station.h"
#ifdef BOARDRUN_RECORDS
#include "records/records.h"
#include "records/recorder.h"
#include "str.h"
#endif

namespace boardrun {

namespace {

using serve::Api;
using serve::loopback;
using serve::Station;
#ifdef BOARDRUN_RECORDS
using serve::Records;
#endif

struct ServeOptions {
    std::string results, listen = "127.0.0.1:8080", plan, station, token, boardtest, log_dir, via, lang, fixture;
    bool via_given = false, overlap = false, stop_at_first_failure = false;
    Str build;
    Str operator_id;  // signed on at start
    double answer_limit = 60;
    bool help = false, version = false;
};

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "boardrun: serve: %s\n", message.c_str());
    return 2;
}

bool parse(int argc, const char* const* argv, ServeOptions& o, std::string& error)
{
    auto take = [&](const OptionRow& row, const Str& v, Str& e) {
        std::string value = str(v);
        switch (row.key) {
        case k_results: o.results = value; return true;
        case k_listen: o.listen = value; return true;
        case k_plan: o.plan = value; return true;
        case k_station: o.station = value; return true;
        case k_token: o.token = value; return true;
        case k_boardtest: o.boardtest = value; return true;
        case k_log_dir: o.log_dir = value; return true;
        case k_via: o.via = value; o.via_given = true; return true;
        case k_fixture: o.fixture = value; return true;
        case k_answer_limit: return parse_seconds(v, "--answer-limit", o.answer_limit, e);
        case k_overlap: o.overlap = true; return true;
        case k_build: return build_id(v, o.build, e);
        case k_operator: return operator_id(v, o.operator_id, e);
        case k_stop_at_first_failure: o.stop_at_first_failure = true; return true;
        case k_lang:
            // The languages the page speaks; without --lang it follows the browser.
            if (value != "en" && value != "zh-CN") {
                e = "--lang: '" + printable(clipped(v, 60)) + "' is not en or zh-CN";
                return false;
            }
            o.lang = value;
            return true;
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

} // namespace

// Shared with boardrun line (serve.h).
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

namespace {

std::atomic<int> stop_signal{0};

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
    run_options.build = o.build;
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
    config.stop_at_first_failure = o.stop_at_first_failure;
    config.lang = o.lang;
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

// Serves until a stop signal (blocked in `stops` by the caller): each new
// state goes to every page that watches, and a signal ends the run first
// (its test stopped, the run kept as interrupted), then the server.
template <class Served>
bool serve_until_stopped(http::Server& server, Served& station, const sigset_t& stops)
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
    // Each slot of a fixture names its own way to its board.
    List<FixtureSlot> fixture_slots;
    if (!o.fixture.empty()) {
        Str e;
        if (o.via_given)
            return usage_error("--fixture and --via do not go together: each slot has its own prefix");
        if (!read_fixture(Str(o.fixture.data(), o.fixture.size()), fixture_slots, e))
            return usage_error(str(e));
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
    // A fixture's slots each record their own runs, side by side.
    std::vector<std::unique_ptr<records_db::RecordsSink>> slot_recorders;
    for (size_t i = 0; i < fixture_slots.size(); ++i)
        slot_recorders.push_back(std::make_unique<records_db::RecordsSink>(o.results.c_str(), o.station.c_str(),
                                                                           build, "boardrun: serve"));
    // The heartbeat through a connection of its own, made again after a
    // failure (a server restarted); a failure is said once, not each beat.
    std::unique_ptr<records_db::Store> beats;
    bool beats_failed = false;
    Str station_name = o.station.c_str();
    config.heartbeat = [&](const serve::StationBeat& b) {
        Str why;
        if (!beats)
            beats.reset(records_db::open_store(o.results.c_str(), records_db::Access::write, why));
        records_db::Beat row;
        row.station = station_name;
        row.updated = utc_now();
        row.board_id = Str(b.board_id.data(), b.board_id.size());
        row.test = b.test.c_str();
        row.state = b.state.c_str();
        row.operator_id = Str(b.operator_id.data(), b.operator_id.size());
        bool ok = beats && beats->beat(row, why);
        if (!ok) {
            beats.reset();
            if (!beats_failed)
                std::fprintf(stderr, "boardrun: serve: cannot write the station's heartbeat: %s\n", why.c_str());
        }
        beats_failed = !ok;
    };
#endif
    if (!make_dirs(o, runs_dir, error))
        return usage_error(error);
    config.runs_dir = runs_dir;
    config.operator_id = str(o.operator_id);
#ifdef BOARDRUN_RECORDS
    serve::Metrics metrics(o.station, BOARDRUN_VERSION, true);
#else
    serve::Metrics metrics(o.station, BOARDRUN_VERSION, false);
#endif
    config.metrics = &metrics;
    std::unique_ptr<serve::Fixture> fixture;
    if (!fixture_slots.empty()) {
        // RUNS_DIR/SLOT and LOG_DIR/SLOT: each slot's runs apart.
        std::vector<serve::Fixture::SlotSetup> setups;
        for (size_t i = 0; i < fixture_slots.size(); ++i) {
            serve::Fixture::SlotSetup u;
            u.name = str(fixture_slots[i].name);
            u.via = fixture_slots[i].via;
#ifdef BOARDRUN_RECORDS
            u.recorder = slot_recorders[i].get();
#endif
            for (const std::string& base : {runs_dir, o.log_dir}) {
                std::string dir = base + "/" + u.name;
                if (!base.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                    error = "cannot make " + dir + ": " + std::strerror(errno);
                    std::error_code ec;
                    std::filesystem::remove_all(runs_dir, ec);
                    return usage_error(error);
                }
            }
            setups.push_back(u);
        }
        fixture = std::make_unique<serve::Fixture>(config, setups, config.recorder);
    }
    // Without a fixture, the one station; with one, its first slot stands
    // for it where a route needs a station (a run's routes find theirs).
    std::unique_ptr<Station> single;
    if (!fixture)
        single = std::make_unique<Station>(config);
    Station& station = fixture ? fixture->first() : *single;
    http::Server server;
    bool served = false;
    if (server.listen(host, port, error)) {
#ifdef BOARDRUN_RECORDS
        Api api{station, records, o.token, new_token(), "boardrun-watch-" + std::to_string(port), new_token()};
#else
        Api api{station, o.token, new_token(), "boardrun-watch-" + std::to_string(port), new_token()};
#endif
        api.numbers = &metrics;
        api.fixture = fixture.get();
        serve::add_routes(server, api, local);
        std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::printf("boardrun serve: station %s at http://%s:%d/%s\n", o.station.c_str(), shown.c_str(), port,
                    o.token.empty() ? "" : "?token=...");
        std::fflush(stdout);
        served = fixture ? serve_until_stopped(server, *fixture, stops) : serve_until_stopped(server, station, stops);
        error = "the server stopped";
    } else {
        error = "cannot listen on " + o.listen + ": " + error;
    }
    if (fixture)
        fixture->shut_down();
    station.shut_down();
    std::error_code ec;
    std::filesystem::remove_all(runs_dir, ec);
    return served ? 0 : usage_error(error);
}

} // namespace boardrun
