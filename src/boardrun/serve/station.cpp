#include "station.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "runner.h"

extern char** environ;

namespace boardrun::serve {

using nlohmann::json;

namespace {

// How many finished runs stay readable through the API (the records keep all).
constexpr size_t kept_runs = 50;
// The longest board id: a scanner's code, not a document.
constexpr size_t max_board_id = 64;

std::string random_hex(size_t bytes)
{
    std::string out;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    unsigned char b[32];
    if (fd < 0 || bytes > sizeof b || read(fd, b, bytes) != static_cast<ssize_t>(bytes)) {
        std::fputs("boardrun: serve: cannot read /dev/urandom\n", stderr);
        std::exit(2);
    }
    close(fd);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

std::string str(const Str& s)
{
    return std::string(s.c_str(), s.size());
}

const char* state_name(TestState s)
{
    switch (s) {
    case TestState::waiting: return "waiting";
    case TestState::running: return "running";
    case TestState::asking: return "asking";
    case TestState::done: return "done";
    }
    return "";
}

// A test's kind in the API: "judged", "operator" or "banners".
const char* kind_word(Kind k)
{
    return k == Kind::judged ? "judged" : k == Kind::operator_ ? "operator" : "banners";
}

// The last `lines` lines of a test's output, for the page (the whole output
// is in the run's JSON and report).
std::string tail(const Str& text, size_t lines)
{
    std::string s = str(text);
    size_t at = s.size();
    if (at && s[at - 1] == '\n')
        --at;
    for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n)
        at = s.rfind('\n', at - 1);
    std::string t = at == std::string::npos || at == 0 ? s : s.substr(at + 1);
    return t.size() > 4096 ? t.substr(t.size() - 4096) : t;
}

// The pictures a test left in the run's directory: NAME-1.png, NAME-2.png,
// ... as plain files (a link planted there is not one).
std::vector<std::string> pictures_of(const std::string& dir, const std::string& name)
{
    std::vector<std::string> found;
    for (int n = 1; n < 100; ++n) {
        std::string file = name + "-" + std::to_string(n) + ".png";
        struct stat st;
        if (lstat((dir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            break;
        found.push_back(file);
    }
    return found;
}

json test_json(const TestRun& t, bool with_output)
{
    const VerdictRow& row = *t.entry.row;
    json j = {{"name", t.entry.test->name},
              {"kind", kind_word(row.kind)},
              {"limit", t.entry.limit},
              {"state", state_name(t.state)}};
    if (*row.question)
        j["question"] = row.question;
    if (*row.prompt)
        j["prompt"] = row.prompt;
    if (t.state == TestState::running)
        j["elapsed"] = t.elapsed;
    if (t.state == TestState::asking || t.state == TestState::done) {
        const Outcome& o = t.result.outcome;
        j["seconds"] = o.seconds;
        if (o.exited)
            j["exit_status"] = o.status;
        else if (o.signal)
            j["signal"] = o.signal;
        if (with_output) {
            j["output"] = str(o.out);
            j["stderr"] = str(o.err);
        } else {
            j["output_tail"] = tail(o.out, 12);
            j["stderr_tail"] = tail(o.err, 4);
        }
        j["pictures"] = t.pictures;
    }
    if (t.state == TestState::done) {
        j["verdict"] = verdict_name(t.result.judgement.verdict);
        j["reason"] = str(t.result.judgement.reason);
        j["type"] = t.result.judgement.type;
        if (!t.result.judgement.label.empty())
            j["label"] = str(t.result.judgement.label);
        if (!t.answer.empty())
            j["answer"] = t.answer;  // yes, no, none
    }
    return j;
}

json run_json_of(const Run& r, bool with_output)
{
    json tests = json::array();
    for (const TestRun& t : r.tests)
        tests.push_back(test_json(t, with_output));
    json j = {{"id", r.id},
              {"board_id", r.board_id},
              {"station", ""},
              {"host", str(r.info.host)},
              {"boardtest", str(r.info.boardtest)},
              {"started", str(r.info.start_time)},
              {"state", r.finished ? "finished" : "running"},
              {"outcome", r.outcome},
              {"tests", tests}};
    if (r.finished)
        j["seconds"] = r.info.seconds;
    return j;
}

std::string dump(const json& j)
{
    // Test output is bytes as printed: what is not UTF-8 shows as U+FFFD.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

List<Result> results_of(const Run& r)
{
    List<Result> out;
    for (const TestRun& t : r.tests)
        if (t.state == TestState::done)
            out.push_back(t.result);
    return out;
}

} // namespace

Station::Station(StationConfig config) : config_(std::move(config)) {}

Station::~Station()
{
    shut_down();
}

void Station::changed()
{
    ++version_;
    cv_.notify_all();
}

bool Station::closing()
{
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
}

bool Station::start(const std::string& board_id, std::string& run_id, int& http_status,
                    std::string& message)
{
    if (board_id.empty() || board_id.size() > max_board_id) {
        http_status = 400;
        message = "a board id is 1 to " + std::to_string(max_board_id) + " characters";
        return false;
    }
    for (unsigned char c : board_id)
        if (c < 0x20 || c == 0x7f) {
            http_status = 400;
            message = "a board id holds no control characters";
            return false;
        }
    std::unique_lock<std::mutex> lock(mu_);
    if (closing_) {
        http_status = 503;
        message = "the station is shutting down";
        return false;
    }
    if (busy_) {
        http_status = 409;
        message = "board " + current_->board_id + " is still being tested at this station";
        return false;
    }
    auto run = std::make_shared<Run>();
    run->id = random_hex(8);
    run->board_id = board_id;
    run->info.board_id = Str(board_id.data(), board_id.size());
    run->info.host = host_name();
    run->info.start_time = utc_now();
    run->info.boardtest = config_.boardtest.c_str();
    run->dir = config_.runs_dir + "/" + run->id;
    if (mkdir(run->dir.c_str(), 0700) != 0) {
        http_status = 500;
        message = "cannot make " + run->dir + ": " + std::strerror(errno);
        return false;
    }
    if (config_.recorder) {
        std::string error;
        if (!config_.recorder->begin(board_id, str(plan_text(config_.plan)), str(run->info.start_time), error)) {
            http_status = 503;
            message = "cannot record the run: " + error;
            return false;
        }
    }
    for (const Item& e : config_.plan) {
        TestRun t;
        t.entry = e;
        run->tests.push_back(t);
    }
    run->outcome = "running";
    run->t0 = monotonic();
    if (worker_.joinable())
        worker_.join();  // the last run's thread, already done
    busy_ = true;
    answer_ = -1;
    current_ = run;
    kept_.push_back(run);
    while (kept_.size() > kept_runs)
        kept_.pop_front();
    changed();
    worker_ = std::thread(&Station::work, this, run);
    run_id = run->id;
    return true;
}

bool Station::answer(const std::string& run_id, const std::string& test, bool yes, int& http_status,
                     std::string& message)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> run;
    for (const auto& r : kept_)
        if (r->id == run_id)
            run = r;
    if (!run) {
        http_status = 404;
        message = "no run " + run_id;
        return false;
    }
    const TestRun* t = nullptr;
    for (const TestRun& x : run->tests)
        if (test == x.entry.test->name)
            t = &x;
    if (!t) {
        http_status = 404;
        message = "no test " + test + " in run " + run_id;
        return false;
    }
    if (t->entry.row->kind != Kind::operator_) {
        http_status = 400;
        message = test + " asks the operator nothing";
        return false;
    }
    if (t->state != TestState::asking) {
        http_status = 409;
        message = test + (t->state == TestState::done ? " is judged already" : " is not asking yet");
        return false;
    }
    answer_ = yes ? 1 : 0;
    cv_.notify_all();
    return true;
}

void Station::work(std::shared_ptr<Run> run)
{
    // Each test's environment: the station's, plus where the simulated
    // board puts the pictures its panel showed (a real board has none).
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "BOARDSIM_SNAPSHOTS=", 19) != 0)
            env_text.push_back(*e);
    env_text.push_back("BOARDSIM_SNAPSHOTS=" + run->dir);
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    struct Tick {
        Station* station;
        TestRun* test;
        double shown;
    };
    bool interrupted = false;
    for (size_t k = 0; k < run->tests.size(); ++k) {
        TestRun& t = run->tests[k];
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) {
                interrupted = true;
                break;
            }
            t.state = TestState::running;
            t.elapsed = 0;
            changed();
        }
        Tick tick{this, &t, 0};
        RunRequest req;
        req.exe = config_.boardtest.c_str();
        req.prefix = config_.via;
        req.name = t.entry.test->name;
        req.limit = t.entry.limit;
        req.stop = &stop_;
        req.env = env.data();
        // The running time goes out once a second; pages count between.
        req.tick = [](double seconds, void* context) {
            Tick* tk = static_cast<Tick*>(context);
            if (seconds - tk->shown < 1.0)
                return;
            tk->shown = seconds;
            std::lock_guard<std::mutex> lock(tk->station->mu_);
            tk->test->elapsed = seconds;
            tk->station->changed();
        };
        req.tick_context = &tick;
        Result r;
        r.name = t.entry.test->name;
        r.outcome = run_test(req);
        r.judgement = judge(*t.entry.row, t.entry.test->start_banner, t.entry.test->end_banner, r.outcome,
                            t.entry.banded ? &t.entry.band : nullptr);
        std::vector<std::string> pictures = pictures_of(run->dir, t.entry.test->name);
        std::unique_lock<std::mutex> lock(mu_);
        t.result = r;
        t.pictures = pictures;
        if (r.judgement.verdict == Verdict::operator_ && !stop_) {
            t.state = TestState::asking;
            answer_ = -1;
            changed();
            auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(config_.answer_limit * 1000));
            cv_.wait_until(lock, until, [&] { return answer_ >= 0 || stop_; });
            Reply reply = answer_ == 1 ? Reply::yes
                          : answer_ == 0 ? Reply::no
                          : stop_        ? Reply::interrupted
                                         : Reply::late;
            t.result.judgement = operator_judgement(t.entry.test->name, t.entry.row->question, reply,
                                                    config_.answer_limit, "interrupted: the station shut down");
            t.answer = reply_answer(reply);
            answer_ = -1;
        }
        // A reason is one line of a summary, however long the line it quotes.
        t.result.judgement.reason = clipped(t.result.judgement.reason, 400);
        t.state = TestState::done;
        if (r.outcome.interrupted)
            interrupted = true;
        changed();
        lock.unlock();
        if (config_.recorder)
            config_.recorder->result(static_cast<int>(k + 1), t.result, t.answer);
        if (interrupted)
            break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    Counts c = count(results_of(*run));
    run->info.seconds = monotonic() - run->t0;
    run->outcome = interrupted || stop_ ? "interrupted" : c.fail + c.error > 0 ? "failed" : "passed";
    run->finished = true;
    if (config_.recorder)
        config_.recorder->finish(run->outcome);
    busy_ = false;
    changed();
}

std::string Station::state_json(uint64_t* version)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (version)
        *version = version_;
    json j = {{"station", config_.station}, {"busy", busy_}, {"version", version_}};
    if (current_) {
        j["run"] = run_json_of(*current_, false);
        j["run"]["station"] = config_.station;
    } else {
        json plan = json::array();
        for (const Item& e : config_.plan) {
            TestRun t;
            t.entry = e;
            plan.push_back(test_json(t, false));
        }
        j["plan"] = plan;
    }
    return dump(j);
}

std::shared_ptr<Run> Station::find(const std::string& id)
{
    for (const auto& r : kept_)
        if (r->id == id)
            return r;
    return nullptr;
}

bool Station::run_json(const std::string& run_id, std::string& out)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> r = find(run_id);
    if (!r)
        return false;
    json j = run_json_of(*r, true);
    j["station"] = config_.station;
    out = dump(j);
    return true;
}

bool Station::run_junit(const std::string& run_id, std::string& xml)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> r = find(run_id);
    if (!r)
        return false;
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f)
        return false;
    RunInfo info = r->info;
    if (!r->finished)
        info.seconds = monotonic() - r->t0;
    write_junit(f, results_of(*r), info);
    std::fclose(f);
    xml.assign(buf, size);
    std::free(buf);
    return true;
}

std::string Station::run_dir(const std::string& run_id)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> r = find(run_id);
    return r ? r->dir : std::string();
}

uint64_t Station::wait_change(uint64_t seen, int ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return version_ != seen || closing_; });
    return version_;
}

void Station::shut_down()
{
    std::thread done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
        stop_ = 1;
        cv_.notify_all();
        done = std::move(worker_);
    }
    if (done.joinable())
        done.join();
    std::lock_guard<std::mutex> lock(mu_);
    changed();
}

} // namespace boardrun::serve
