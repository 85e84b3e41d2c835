// boardrun: the station's side of boardtest.  Runs tests one after another,
// each as its own boardtest process with a time limit, judges each by its
// verdict row, asks the operator where a person has to judge, and reports
// (terminal, TAP, JUnit).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "options.h"
#include "report.h"
#include "runner.h"
#include "tests.h"
#include "verdicts.h"

using namespace boardrun;

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

bool executable(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string own_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

// boardtest: --boardtest, else beside boardrun, else on PATH.
std::string find_boardtest(const Options& o)
{
    if (!o.boardtest.empty()) {
        if (!executable(o.boardtest))
            throw UsageError("boardtest not found: " + o.boardtest);
        return o.boardtest;
    }
    std::string dir = own_dir();
    if (!dir.empty() && executable(dir + "/boardtest"))
        return dir + "/boardtest";
    const char* path = std::getenv("PATH");
    std::istringstream parts(path ? path : "");
    for (std::string d; std::getline(parts, d, ':');)
        if (!d.empty() && executable(d + "/boardtest"))
            return d + "/boardtest";
    throw UsageError("boardtest not found beside " + (dir.empty() ? "boardrun" : dir) +
                     " or on PATH (use --boardtest PATH)");
}

void make_dirs(const std::string& dir)
{
    std::string at;
    std::istringstream parts(dir);
    if (!dir.empty() && dir[0] == '/')
        at = "/";
    for (std::string p; std::getline(parts, p, '/');) {
        if (p.empty())
            continue;
        at += p + "/";
        if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            throw UsageError("cannot make --log-dir " + dir + ": " + std::strerror(errno));
    }
}

std::string utc_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string host_name()
{
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

struct Item {
    const TestInfo* test;
    const VerdictRow* row;
    double limit;
};

std::vector<Item> build_plan(const Options& o)
{
    std::vector<PlanItem> wanted;
    std::string where = "test name";
    if (!o.plan.empty()) {
        std::ifstream in(o.plan);
        if (!in)
            throw UsageError("cannot read plan " + o.plan + ": " + std::strerror(errno));
        std::stringstream text;
        text << in.rdbuf();
        wanted = parse_plan(text.str(), o.plan);
        if (wanted.empty())
            throw UsageError(o.plan + ": no test in the plan");
    } else if (!o.tests.empty()) {
        for (const auto& n : o.tests)
            wanted.push_back({n, 0, 0});
    } else {
        for (const auto& t : boardtest_tests())
            wanted.push_back({t.name, 0, 0});
    }
    for (const auto& kv : o.limits)
        if (!find_test(kv.first))
            throw UsageError("--limit: unknown test name '" + kv.first + "'");
    std::vector<Item> items;
    for (const auto& w : wanted) {
        const TestInfo* t = find_test(w.name);
        if (!t)
            throw UsageError((w.line ? o.plan + ":" + std::to_string(w.line) + ": " : std::string()) +
                             "unknown test name '" + w.name + "'");
        const VerdictRow* row = verdict_row(w.name);
        if (!row)
            throw UsageError("no verdict row for test " + w.name);
        double limit = row->limit;
        if (w.limit > 0)
            limit = w.limit;
        auto l = o.limits.find(w.name);
        if (l != o.limits.end())
            limit = l->second;
        items.push_back({t, row, limit});
    }
    return items;
}

void print_list(std::ostream& os)
{
    os << "test        judged by   limit  what the limit is made of\n";
    for (const auto& t : boardtest_tests()) {
        const VerdictRow* r = verdict_row(t.name);
        if (!r)
            continue;
        const char* kind = r->kind == Kind::judged ? "its lines" : r->kind == Kind::operator_ ? "operator" : "nothing";
        char line[64];
        std::snprintf(line, sizeof line, "%-11s %-11s %5s  ", t.name, kind, format_seconds(r->limit).c_str());
        os << line << r->waits << "\n";
        if (!r->question.empty())
            os << std::string(31, ' ') << "asks: " << r->question << "\n";
    }
    os << "A test past its limit gets SIGTERM, then SIGKILL " << format_seconds(kill_grace)
       << " later.\n";
}

// Asks the operator's question on the terminal; the answer as a verdict.
Judgement ask(int tty, const std::string& name, const std::string& question, double limit)
{
    Judgement j;
    j.type = "operator";
    tcflush(tty, TCIFLUSH);  // keys pressed while the test ran are no answer
    std::string prompt = name + ": " + question + " [y/n] ";
    auto t0 = std::time(nullptr);
    for (;;) {
        (void)!write(tty, prompt.data(), prompt.size());
        std::string answer;
        bool got_line = false, closed = false;
        while (!got_line && !closed) {
            double left = limit - static_cast<double>(std::time(nullptr) - t0);
            if (left <= 0 || stop_requested)
                break;
            pollfd p{tty, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left * 1000));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            char buf[256];
            ssize_t got = read(tty, buf, sizeof buf);
            if (got <= 0) {
                closed = true;
                break;
            }
            answer.append(buf, static_cast<size_t>(got));
            got_line = answer.find('\n') != std::string::npos;
        }
        if (!got_line) {
            (void)!write(tty, "\n", 1);
            j.verdict = Verdict::fail;
            j.reason = "no answer within " + format_seconds(limit) + ": " + question;
            return j;
        }
        std::string a;
        for (char c : answer)
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (a == "y" || a == "yes") {
            j.verdict = Verdict::pass;
            j.reason = "confirmed by the operator";
            j.type.clear();
            return j;
        }
        if (a == "n" || a == "no") {
            j.verdict = Verdict::fail;
            j.reason = "not confirmed by the operator: " + question;
            return j;
        }
        prompt = "please answer y or n: ";
    }
}

void write_log(const std::string& dir, const std::string& name, int repeat, const Outcome& o)
{
    std::string base = dir + "/" + name + (repeat > 1 ? "-" + std::to_string(repeat) : "");
    std::ofstream(base + ".out", std::ios::binary) << o.out;
    std::ofstream(base + ".err", std::ios::binary) << o.err;
}

int run(const Options& o)
{
    if (o.help) {
        std::cout << usage_text;
        return 0;
    }
    if (o.version) {
        std::cout << "boardrun " BOARDRUN_VERSION "\n";
        return 0;
    }
    if (o.list) {
        print_list(std::cout);
        return 0;
    }
    std::vector<Item> items = build_plan(o);
    std::string exe = find_boardtest(o);
    if (!o.log_dir.empty())
        make_dirs(o.log_dir);

    // Reports are opened before the first test, so that a bad path stops
    // the run before it starts.
    std::unique_ptr<std::ofstream> tap_file, junit_file;
    auto open_report = [](const std::string& path, std::unique_ptr<std::ofstream>& f) {
        if (path.empty() || path == "-")
            return;
        f = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
        if (!*f)
            throw UsageError("cannot write " + path + ": " + std::strerror(errno));
    };
    open_report(o.tap, tap_file);
    open_report(o.junit, junit_file);

    int tty = -1;
    if (o.ask) {
        tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (tty < 0)
            throw UsageError(std::string("--ask needs a terminal: /dev/tty: ") + std::strerror(errno));
    }

    // The live lines and the summary go where no report goes.
    bool report_on_stdout = o.tap == "-" || o.junit == "-";
    std::ostream& term = report_on_stdout ? std::cerr : std::cout;
    bool live = isatty(report_on_stdout ? 2 : 1);

    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    RunInfo info;
    info.board_id = o.board_id;
    info.host = host_name();
    info.start_time = utc_now();
    info.boardtest = exe;
    size_t width = 4;
    for (const auto& i : items)
        width = std::max(width, std::strlen(i.test->name));
    std::map<std::string, int> repeats;

    std::vector<Result> results;
    struct timespec ts0;
    clock_gettime(CLOCK_MONOTONIC, &ts0);
    for (size_t k = 0; k < items.size() && !stop_requested; ++k) {
        const Item& it = items[k];
        char counter[32];
        std::snprintf(counter, sizeof counter, "[%2zu/%zu] ", k + 1, items.size());
        std::string head = std::string(counter) + it.test->name +
                           std::string(width - std::strlen(it.test->name), ' ') + "  ";
        if (!live && !it.row->prompt.empty())
            term << counter << it.test->name << ": " << it.row->prompt << std::endl;

        RunRequest req;
        req.exe = exe;
        req.name = it.test->name;
        req.limit = it.limit;
        req.stop = &stop_requested;
        double shown = -1;
        if (live)
            req.tick = [&](double s) {
                if (s - shown < 0.2)
                    return;
                shown = s;
                term << "\r" << head << "running   " << format_seconds(s) << " / "
                     << format_seconds(it.limit)
                     << (it.row->prompt.empty() ? "" : "  " + it.row->prompt) << "\033[K"
                     << std::flush;
            };
        Result r;
        r.name = it.test->name;
        r.outcome = run_test(req);
        r.judgement = judge(*it.row, it.test->start_banner, it.test->end_banner, r.outcome);
        if (r.judgement.verdict == Verdict::operator_ && tty >= 0) {
            if (live)
                term << "\r\033[K" << std::flush;
            r.judgement = ask(tty, r.name, it.row->question, o.answer_limit);
        }
        if (!o.log_dir.empty())
            write_log(o.log_dir, r.name, ++repeats[r.name], r.outcome);
        term << (live ? "\r" : "") << counter << result_line(r, static_cast<int>(width))
             << (live ? "\033[K" : "") << std::endl;
        results.push_back(r);
    }
    struct timespec ts1;
    clock_gettime(CLOCK_MONOTONIC, &ts1);
    info.seconds = static_cast<double>(ts1.tv_sec - ts0.tv_sec) +
                   static_cast<double>(ts1.tv_nsec - ts0.tv_nsec) / 1e9;

    term << "\n";
    write_summary(term, results);
    term.flush();
    if (!o.tap.empty())
        write_tap(tap_file ? *tap_file : std::cout, results, info);
    if (!o.junit.empty())
        write_junit(junit_file ? *junit_file : std::cout, results, info);
    std::cout.flush();
    for (auto* f : {tap_file.get(), junit_file.get()})
        if (f) {
            f->flush();
            if (!*f) {
                std::cerr << "boardrun: cannot write a report\n";
                return 2;
            }
        }
    Counts c = count(results);
    if (stop_requested)
        return 1;  // tests were left unrun
    return c.fail + c.error > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        Options o = parse_args(std::vector<std::string>(argv + 1, argv + argc));
        return run(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "boardrun: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardrun: %s\n", e.what());
        return 2;
    }
}
