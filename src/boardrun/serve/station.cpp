/*
 * Runs one board at a time through the test engine and keeps the run's state for pages to read.
 * start() and retest() check a request and meet in launch(), which makes the Run and hands it to
 * work() on its own thread; there PageSink copies the engine's events into the Run. mu_ guards
 * what that thread and the request calls share, and changed(), called with it held, raises
 * version_ and wakes wait_change(). A second thread writes the heartbeat with mu_ released.
 * shut_down() refuses further runs, ends the current one and joins both threads.
 */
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

#include "metrics.h"
#include "options.h"
#include "runner.h"
#include "run_view.h"
#include "sinks.h"
#include "str.h"

extern char** environ;

namespace boardrun::serve {

using nlohmann::json;

namespace {

// How many finished runs stay readable through the API (the records keep all).
constexpr size_t kept_runs = 50;

// Returns false in every case, so a caller can fill `why` and fail in one statement: return
// refuse(...).
bool refuse(Refusal& why, int status, const std::string& message, const char* code, const json& args = json::object())
{
    why.status = status;
    why.message = message;
    why.code = code;
    why.args = dump(args);
    return false;
}

// Two hex digits for each byte, the high half first: byte 0xa7 gives "a7", and 8 bytes give 16
// digits. The buffer holds 32 bytes; asking for more ends the process, as does a failed or short
// read, so no id is made from partly filled bytes.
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

} // namespace

// operator_ is read from config_, not from the parameter, which has been moved from by then; this
// relies on config_ being declared first in the class. The heartbeat thread starts in the body
// because beat_cv_ and beat_due_, which it uses, are declared after beater_ and would not exist
// yet in the initializer list.
Station::Station(StationConfig config) : config_(std::move(config)), operator_(config_.operator_id)
{
    if (config_.heartbeat)
        beater_ = std::thread(&Station::beat_loop, this);
}

// Tests may overlap, so several can be under way at once. One that asks wins over any that run;
// otherwise the first running test in plan order is named. With items 1 and 2 running and item 3
// asking, the beat says "asking" and names item 3. An idle station still reports who is signed on.
StationBeat Station::beat_now()
{
    StationBeat b;
    b.operator_id = operator_;
    b.state = "idle";
    if (!busy_ || !current_)
        return b;
    b.board_id = current_->board_id;
    b.state = "running";
    for (const TestRun& t : current_->tests) {
        if (t.state == TestState::asking) {
            b.state = "asking";
            b.test = t.entry.test->name;
            break;
        }
        if (t.state == TestState::running && b.test.empty())
            b.test = t.entry.test->name;
    }
    return b;
}

// A beat when what the station does changes (not its running time), and
// every heartbeat_seconds besides, written off the run's thread so that
// slow records never hold a test up.
void Station::beat_loop()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!closing_) {
        // beat_due_ starts out true, so the first beat goes out without waiting. After that a
        // timeout falls through to a beat as well, which gives the regular one.
        beat_cv_.wait_for(lock, std::chrono::seconds(heartbeat_seconds), [this] { return beat_due_ || closing_; });
        if (closing_)
            break;
        StationBeat b = beat_now();
        // Cleared before the lock is released: a change that comes during the write sets it again
        // and the next pass writes at once. Clearing it after the write would lose that change
        // until the next timeout. Several changes during one slow write become a single beat with
        // the latest state.
        beat_due_ = false;
        lock.unlock();
        config_.heartbeat(b);
        lock.lock();
    }
    // The last beat keeps the operator but names no board or test, whatever the run was doing when
    // closing_ was seen.
    StationBeat b = beat_now();
    b.state = "stopped";
    b.board_id.clear();
    b.test.clear();
    lock.unlock();
    config_.heartbeat(b);
}

bool Station::sign_on(const std::string& id, Refusal& why)
{
    std::string sizes = "an operator id is 1 to " + std::to_string(max_operator_id) + " characters";
    // A null code means the id is usable. "too-long" gets the actual length in its values; of the
    // rest, an empty id gets the size message and what remains is taken as control characters.
    if (const char* code = operator_id_refusal(Str(id.data(), id.size()))) {
        if (std::strcmp(code, "too-long") == 0)
            return refuse(why, 400, sizes, code, {{"max", max_operator_id}, {"length", id.size()}});
        if (id.empty())
            return refuse(why, 400, sizes, code, {{"max", max_operator_id}});
        return refuse(why, 400, "an operator id holds no control characters", code);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A run keeps the operator copied into it by launch(), while answer() passes on operator_ as
    // it is at that moment. Signing on during a run therefore changes whose answers follow, not
    // whose run it is.
    operator_ = id;
    changed();
    return true;
}

void Station::leave()
{
    std::lock_guard<std::mutex> lock(mu_);
    operator_.clear();
    changed();
}

// Both threads use this object's members, and destroying a std::thread that is still joinable ends
// the process, so they are joined first.
Station::~Station()
{
    shut_down();
}

// Call with mu_ held, after the state has been altered: waiters compare version_ with the one they
// saw, so a change without this call stays unseen until something else raises it.
void Station::changed()
{
    ++version_;
    cv_.notify_all();
    // Runs under mu_, which is not recursive: a callback that calls one of this station's locking
    // methods would deadlock.
    if (config_.on_change)
        config_.on_change();
    if (config_.heartbeat) {
        // A tick raises version_ but leaves the beat equal to beat_last_, so running time alone
        // makes no beat due. beat_last_ is the beat last computed here, not the one last written.
        StationBeat b = beat_now();
        if (!(b == beat_last_)) {
            beat_last_ = b;
            beat_due_ = true;
            beat_cv_.notify_all();
        }
    }
}

bool Station::closing()
{
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
}

// The id is checked before mu_ is taken, since that needs no shared state. The limit counts bytes:
// a letter that takes two bytes in UTF-8 uses two of the 64.
bool Station::start(const std::string& board_id, std::string& run_id, Refusal& why)
{
    std::string sizes = "a board id is 1 to " + std::to_string(max_board_id) + " characters";
    if (board_id.empty())
        return refuse(why, 400, sizes, "bad-board-id", {{"max", max_board_id}});
    // Longer than the records keep: refused, nothing recorded.
    if (board_id.size() > max_board_id)
        return refuse(why, 400, sizes, "too-long", {{"max", max_board_id}, {"length", board_id.size()}});
    // Unsigned, because where char is signed the bytes of a UTF-8 letter are negative and would
    // pass for control characters below 0x20.
    for (unsigned char c : board_id)
        if (c < 0x20 || c == 0x7f)
            return refuse(why, 400, "a board id holds no control characters", "bad-board-id");
    std::lock_guard<std::mutex> lock(mu_);
    return launch(board_id, config_.plan, nullptr, run_id, why);
}

// Everything that can be refused comes before current_, kept_ and busy_ are touched, so a refused
// start leaves the previous run on the page. The directories and the record need undoing or
// reporting on the way out; the worker starts last, when the Run is complete.
bool Station::launch(const std::string& board_id, const List<Item>& plan, const std::shared_ptr<Run>& retested,
                     std::string& run_id, Refusal& why)
{
    if (closing_)
        return refuse(why, 503, "the station is shutting down", "shutting-down");
    if (busy_)
        return refuse(why, 409, "board " + current_->board_id + " is still being tested at this station", "busy",
                      {{"board_id", current_->board_id}});
    auto run = std::make_shared<Run>();
    run->id = random_hex(8);
    run->board_id = board_id;
    run->operator_id = operator_;
    run->info.board_id = Str(board_id.data(), board_id.size());
    run->info.host = host_name();
    run->info.start_time = utc_now();
    run->info.boardtest = config_.boardtest.c_str();
    run->info.slot = Str(config_.slot.data(), config_.slot.size());
    run->dir = config_.runs_dir + "/" + run->id;
    if (!config_.log_dir.empty())
        run->log_dir = config_.log_dir + "/" + run->id;
    // mkdir makes one level only, so runs_dir and log_dir must exist already. An empty log_dir
    // means no logs are wanted and is skipped.
    for (const std::string& dir : {run->dir, run->log_dir})
        if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0) {
            // Taken before forget(), whose own system calls may overwrite errno.
            std::string reason = std::strerror(errno);
            forget(run);
            return refuse(why, 500, "cannot make " + dir + ": " + reason, "failed", {{"dir", dir}, {"reason", reason}});
        }
    if (retested)
        run->retest_of = retested->id;
    // The record is opened before the run becomes visible, so a station with a recorder tests no
    // board whose run could not be begun in the records. A retest passes the earlier run's record
    // id to tie the two together; 0 means there is none.
    if (config_.recorder) {
        Str error;
        config_.recorder->set_operator(Str(operator_.data(), operator_.size()));
        config_.recorder->set_slot(run->info.slot);
        if (!config_.recorder->begin(run->info.board_id, plan, run->info.start_time,
                                     retested ? retested->record_id : 0, error)) {
            if (config_.metrics)
                config_.metrics->records(false);
            forget(run);
            return refuse(why, 503, "cannot record the run: " + str(error), "records-failed",
                          {{"reason", str(error)}});
        }
        run->record_id = config_.recorder->id();
    }
    // Filled only after the last refusal: forget() takes an empty test list as the sign of a
    // refused start and then removes the log directory too.
    for (const Item& e : plan) {
        TestRun t;
        t.entry = e;
        run->tests.push_back(t);
    }
    run->outcome = "running";
    // Starting point for the running time that run_junit() works out for a run not yet finished.
    run->t0 = monotonic();
    // Assigning to a std::thread that is still joinable ends the process. Joining with mu_ held
    // does not deadlock on work(): it clears busy_ in its last locked section, so once busy_ reads
    // false here it has let go of mu_.
    if (worker_.joinable())
        worker_.join();  // the last run's thread, already done
    busy_ = true;
    current_ = run;
    kept_.push_back(run);
    // The new run is at the back, so the front is never the one about to start. With 50 kept, the
    // 51st start drops the oldest and its pictures.
    while (kept_.size() > kept_runs) {
        forget(kept_.front());
        kept_.pop_front();
    }
    changed();
    // work() reads run->tests without the lock while setting up, so the list must be complete by
    // now.
    worker_ = std::thread(&Station::work, this, run);
    run_id = run->id;
    return true;
}

// A run no longer readable through the API: its pictures go (its logs,
// under --log-dir, stay: they are the station's to keep).
void Station::forget(std::shared_ptr<Run> run)
{
    if (run->dir.empty())
        return;
    if (DIR* d = opendir(run->dir.c_str())) {
        // rmdir removes only an empty directory, so the files go first. unlinkat with flag 0
        // removes files, not subdirectories.
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(run->dir.c_str());
    if (!run->log_dir.empty() && run->tests.empty())
        rmdir(run->log_dir.c_str());  // a start refused: nothing was logged
}

bool Station::answer(const std::string& run_id, const std::string& test, size_t item, bool yes, Refusal& why)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> run = find(run_id);
    if (!run)
        return refuse(why, 404, "no run " + run_id, "no-run", {{"run", run_id}});
    // The item named, else the occurrence of the test that asks now (a
    // plan may name a test twice), else its first.
    size_t k = run->tests.size();
    if (item > 0 && item <= run->tests.size() && (test.empty() || test == run->tests[item - 1].entry.test->name))
        k = item - 1;
    for (size_t i = 0; item == 0 && i < run->tests.size(); ++i)
        if (test == run->tests[i].entry.test->name &&
            (k == run->tests.size() || run->tests[i].state == TestState::asking))
            k = i;
    if (k == run->tests.size()) {
        if (item > 0)
            return refuse(why, 404,
                          "no item " + std::to_string(item) + (test.empty() ? "" : " " + test) + " in run " + run_id,
                          "no-item", {{"item", item}, {"test", test}, {"run", run_id}});
        return refuse(why, 404, "no test " + test + " in run " + run_id, "no-test", {{"test", test}, {"run", run_id}});
    }
    const TestRun& t = run->tests[k];
    std::string name = t.entry.test->name;
    json args = {{"test", name}};
    if (t.entry.row->kind != Kind::operator_)
        return refuse(why, 400, name + " asks the operator nothing", "asks-nothing", args);
    // A finished run's tests are done or not_run, so an answer to an old run ends here too, with
    // "judged" or "not asking yet".
    if (run != current_ || t.state != TestState::asking) {
        if (t.state == TestState::done)
            return refuse(why, 409, name + " is judged already", "judged", args);
        return refuse(why, 409, name + " is not asking yet", "not-asking", args);
    }
    // t.state follows the engine's events and may lag behind the answer box, so the box decides:
    // it can turn an answer down while the state still says asking, and the first answer taken
    // stands.
    switch (run->answers.post(k, yes, Str(operator_.data(), operator_.size()))) {
    case AnswerBox::Posted::taken:
        return true;
    case AnswerBox::Posted::answered_already:
        return refuse(why, 409, name + " is answered already", "answered", args);
    case AnswerBox::Posted::not_asking:
        break;
    }
    return refuse(why, 409, name + " is judged already", "judged", args);
}

// Returns once the abort is handed over, not when the run has ended; the end shows when work()
// sets finished.
bool Station::abort(const std::string& run_id, const std::string& reason, Refusal& why)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> run = find(run_id);
    if (!run)
        return refuse(why, 404, "no run " + run_id, "no-run", {{"run", run_id}});
    if (run != current_ || run->finished || !busy_)
        return refuse(why, 409, "run " + run_id + " is not running", "not-running", {{"run", run_id}});
    std::string text = "aborted at the station's page" + (reason.empty() ? "" : ": " + reason);
    // Between launch() and the moment work() sets engine_ there is no engine to tell, so the
    // reason waits in abort_why, where the first one given stays. work() clears engine_ under mu_
    // before the engine is destroyed, so the pointer used here is live.
    if (engine_)
        engine_->abort(Str(text.data(), text.size()));
    else if (run->abort_why.empty())
        run->abort_why = text;  // its engine takes it as it starts
    return true;
}

bool Station::retest(const std::string& run_id, size_t item, std::string& new_id, Refusal& why)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Run> run = find(run_id);
    if (!run)
        return refuse(why, 404, "no run " + run_id, "no-run", {{"run", run_id}});
    // launch() checks this as well; asked here first so that a busy station says so before
    // anything is said about the item.
    if (busy_)
        return refuse(why, 409, "board " + current_->board_id + " is still being tested at this station", "busy",
                      {{"board_id", current_->board_id}});
    if (item == 0 || item > run->tests.size())
        return refuse(why, 404, "no item " + std::to_string(item) + " in run " + run_id, "no-item",
                      {{"item", item}, {"run", run_id}});
    // Items count from 1 and the list from 0: item 3 is tests[2].
    const TestRun& t = run->tests[item - 1];
    Verdict v = t.result.judgement.verdict;
    if (t.state != TestState::done || (v != Verdict::fail && v != Verdict::error))
        return refuse(why, 400,
                      "item " + std::to_string(item) + " (" + t.entry.test->name + ") of run " + run_id +
                          " did not fail: nothing to test again",
                      "not-failed", {{"item", item}, {"test", t.entry.test->name}, {"run", run_id}});
    // The new run's plan is this one entry, so there the test is item 1. The local `run` keeps the
    // old Run, and the board id passed by reference, alive even if launch() drops it from kept_.
    List<Item> plan;
    plan.push_back(t.entry);
    return launch(run->board_id, plan, run, new_id, why);
}

// The page's view of the run, kept as the engine's events come.
class Station::PageSink : public Sink {
public:
    // Sized from the run's tests, which must all be there already. Starting at -1.0 lets the first
    // tick through even at 0 seconds: 0 - (-1) is not below 1.
    PageSink(Station& station, Run& run) : st_(station), run_(run), shown_(run.tests.size(), -1.0) {}
    void test_started(const RunState&, size_t k) override
    {
        std::lock_guard<std::mutex> lock(st_.mu_);
        run_.tests[k].state = TestState::running;
        run_.tests[k].elapsed = 0;
        st_.changed();
    }
    // The running time goes out once a second; pages count between.
    void tick(const RunState&, size_t k, double seconds) override
    {
        // Measured from the last time shown: after 1.3 goes out, 2.2 is held back and 2.3 or later
        // passes. shown_ is used by tick() alone, so it is read without the lock.
        if (seconds - shown_[k] < 1.0)
            return;
        shown_[k] = seconds;
        std::lock_guard<std::mutex> lock(st_.mu_);
        run_.tests[k].elapsed = seconds;
        st_.changed();
    }
    void asking(const RunState&, size_t k, const Result& r) override
    {
        // The directory is read before mu_ is taken, so a slow disk does not hold up the pages.
        // run_.dir and the entries do not change after launch().
        std::vector<std::string> pictures = pictures_of(run_.dir, run_.tests[k].entry.test->name);
        std::lock_guard<std::mutex> lock(st_.mu_);
        TestRun& t = run_.tests[k];
        t.result = r;
        t.pictures = pictures;
        t.state = TestState::asking;
        // The question's time starts here, when the page can first show it.
        t.asked_at = monotonic();
        st_.changed();
    }
    void result(const RunState&, size_t k, const Result& r, const Str& answer) override
    {
        // Listed afresh, as the test may have left more pictures since it asked.
        std::vector<std::string> pictures = pictures_of(run_.dir, run_.tests[k].entry.test->name);
        std::lock_guard<std::mutex> lock(st_.mu_);
        TestRun& t = run_.tests[k];
        t.result = r;
        t.pictures = pictures;
        t.answer = str(answer);
        t.state = TestState::done;
        st_.changed();
    }

private:
    Station& st_;
    Run& run_;
    std::vector<double> shown_;
};

static Str shut_down_reason(void*)
{
    return "interrupted: the station shut down";
}

// Body of the run's thread. The sinks, the environment and the engine are locals that the engine
// uses by pointer, so they must outlive engine.run(); the shared pointer keeps the Run alive even
// if it leaves kept_.
void Station::work(std::shared_ptr<Run> run)
{
    // Each test's environment: the station's, plus where the simulated
    // board puts the pictures its panel showed (a real board has none).
    std::vector<std::string> env_text;
    // The 19 characters include the "=", so only this exact variable is dropped and one with a
    // longer name stays. An inherited value would otherwise stand beside the run's own.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "BOARDSIM_SNAPSHOTS=", 19) != 0)
            env_text.push_back(*e);
    env_text.push_back("BOARDSIM_SNAPSHOTS=" + run->dir);
    // Pointers are taken only once env_text is complete: a later push_back could move the strings
    // and leave them dangling. The list must end with a null pointer, as environ does.
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    PageSink page(*this, *run);
    LogDirSink logs(run->log_dir.c_str());
    EngineSetup setup;
    for (const TestRun& t : run->tests)
        setup.items.push_back(t.entry);
    setup.exe = config_.boardtest.c_str();
    setup.via = config_.via;
    setup.overlap = config_.overlap;
    setup.stop_at_first_failure = config_.stop_at_first_failure;
    setup.answer_limit = config_.answer_limit;
    setup.env = env.data();
    setup.info = run->info;
    setup.stop = &stop_;
    setup.why = shut_down_reason;
    setup.answers = &run->answers;
    setup.person = config_.person;
    setup.slot = Str(config_.slot.data(), config_.slot.size());
    if (config_.recorder)
        setup.sinks.push_back(config_.recorder);
    if (!run->log_dir.empty())
        setup.sinks.push_back(&logs);
    setup.sinks.push_back(&page);
    // Last: it reads what the records and the logs made of the run.
    MetricsSink metered(config_.metrics, config_.recorder, run->log_dir.empty() ? nullptr : &logs);
    setup.sinks.push_back(&metered);
    Engine engine(setup);
    {
        // Publishing the engine and looking at abort_why happen in one locked step, so an abort
        // either left its reason here or finds engine_ set; none falls between.
        std::lock_guard<std::mutex> lock(mu_);
        engine_ = &engine;
        if (!run->abort_why.empty())
            engine.abort(Str(run->abort_why.data(), run->abort_why.size()));
    }
    engine.run();

    std::lock_guard<std::mutex> lock(mu_);
    // Must come before `engine` goes out of scope, or abort() could call an engine that is gone.
    engine_ = nullptr;
    run->info.seconds = engine.state().info.seconds;
    run->outcome = engine.state().outcome;
    run->why_stopped = str(engine.state().why_stopped);
    // What did not run to its end will not run now.
    for (TestRun& t : run->tests)
        if (t.state != TestState::done)
            t.state = TestState::not_run;
    if (config_.recorder && config_.recorder->failed()) {
        run->records_failed = true;
        run->records_error = str(config_.recorder->why());
    }
    run->logs_failed = !run->log_dir.empty() && logs.failed();
    // A run that could not be kept does not count under its test outcome: the failure replaces
    // "passed" or "failed", and records go before logs when both failed.
    if (run->records_failed || run->logs_failed)
        run->outcome = run->records_failed ? "records-failed" : "logs-failed";
    // finished, busy_ and the outcome change under one lock, so a page that sees the station free
    // also sees how the run ended.
    run->finished = true;
    busy_ = false;
    changed();
}

std::string Station::state_json(uint64_t* version)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (version)
        *version = version_;
    json j = {{"station", config_.station},
              {"busy", busy_},
              {"version", version_},
              {"lang", config_.lang},
              {"answer_limit", config_.answer_limit},
              {"stop_at_first_failure", config_.stop_at_first_failure},
              {"operator", operator_}};
    // current_ stays set after a run ends, so the bare plan is shown only until the first run
    // starts.
    if (current_) {
        j["run"] = run_json_of(*current_, false, config_.answer_limit);
        j["run"]["station"] = config_.station;
    } else {
        j["plan"] = plan_json(config_.plan, config_.answer_limit);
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
    json j = run_json_of(*r, true, config_.answer_limit);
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
    // A copy, so that the time so far goes into this report without altering the run, whose own
    // figure work() sets at the end.
    RunInfo info = r->info;
    if (!r->finished)
        info.seconds = monotonic() - r->t0;
    write_junit(f, results_of(*r), info);
    // buf and size are dependable only after the stream is flushed or closed, so the text is
    // copied after fclose; the buffer is then the caller's to free.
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
    // While a question waits, the state goes out once a second with the
    // time left to answer it.
    auto asking = [&] {
        if (current_ && !current_->finished)
            for (const TestRun& t : current_->tests)
                if (t.state == TestState::asking)
                    return true;
        return false;
    };
    // While a question waits, the wait is cut to a second: with ms = 25000 it lasts 1000. If
    // nothing else happened, the timeout raises the version itself, say from 7 to 8, so the caller
    // sees news. With no question, a timeout returns `seen` unchanged.
    int wait_ms = asking() ? std::min(ms, 1000) : ms;
    if (!cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return version_ != seen || closing_; }) &&
        asking())
        changed();
    return version_;
}

// Can be called again, as the destructor does: the threads are no longer joinable then, and the
// joins are skipped.
void Station::shut_down()
{
    std::thread done;
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
        stop_ = 1;
        cv_.notify_all();
        // Moved out so that the join happens without mu_, which work() and PageSink need in order
        // to finish. With closing_ set under the same lock, launch() starts no other worker after
        // this.
        done = std::move(worker_);
        run = current_;
    }
    // Closes the questions, so that the run does not go on waiting for an operator's answer.
    if (run)
        run->answers.close();
    if (done.joinable())
        done.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        changed();
        // Without this the heartbeat thread could sleep out the rest of its interval before it
        // noticed closing_, and the join below would wait for it.
        beat_cv_.notify_all();
    }
    if (beater_.joinable())
        beater_.join();
}

} // namespace boardrun::serve
