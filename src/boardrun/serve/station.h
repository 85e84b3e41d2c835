// The station behind the operator's page: one run at a time, driven by the
// run engine, the operator's answers taken from the page, and every event
// published as a new version of the state for the pages that watch it.
#ifndef BOARDRUN_SERVE_STATION_H
#define BOARDRUN_SERVE_STATION_H

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "plan.h"
#include "report.h"
#include "tests.h"
#include "verdicts.h"

namespace boardrun::serve {

class Metrics;

// not_run: the run ended before it (aborted, interrupted, or stopped at
// the first failure).
enum class TestState { waiting, running, asking, done, not_run };

struct TestRun {
    Item entry;
    TestState state = TestState::waiting;
    double elapsed = 0;        // while running
    double asked_at = 0;       // monotonic time the question went out
    Result result;             // once done (or asking: judged, not yet answered)
    std::string answer;        // "yes", "no", "none" (asked, no answer) or "" (not asked)
    std::vector<std::string> pictures;  // file names in the run's directory
};

struct Run {
    std::string id;
    std::string board_id;
    std::string operator_id;   // who tests it; empty: nobody signed on
    RunInfo info;
    std::string dir;           // the pictures its tests left
    std::string log_dir;       // each test's output as printed (--log-dir), or empty
    std::vector<TestRun> tests;
    std::string retest_of;     // the run whose failed test this one tests again; empty: none
    long long record_id = 0;   // its id in the records (0: not recorded)
    std::string abort_why;     // an abort that came before its engine did
    std::string why_stopped;   // why tests were left unrun
    AnswerBox answers;         // the operator's answers to its questions
    bool finished = false;
    std::string outcome;       // "running", then "passed", "failed" or "interrupted"
    bool records_failed = false;  // its records could not all be written
    std::string records_error;
    bool logs_failed = false;     // nor its logs
    double t0 = 0;
};

// What the station is doing, for the line: written now and then to the
// records (StationConfig::heartbeat).
struct StationBeat {
    std::string board_id;     // the board under test; empty: none
    std::string test;         // the test asking, else the one running; empty: none
    std::string state;        // idle, running, asking; stopped as the station ends
    std::string operator_id;  // signed on; empty: nobody
    bool operator==(const StationBeat& o) const
    {
        return board_id == o.board_id && test == o.test && state == o.state && operator_id == o.operator_id;
    }
};

// How often the station says it is there while nothing changes.
constexpr int heartbeat_seconds = 10;

struct StationConfig {
    List<Item> plan;
    std::string boardtest;     // what each test runs
    List<Str> via;             // a command that runs boardtest elsewhere (--via)
    std::string station;
    std::string runs_dir;      // each run's pictures go to RUNS_DIR/ID, removed when it is forgotten
    std::string log_dir;       // each run's test logs go to LOG_DIR/ID (--log-dir), if given
    bool overlap = false;      // self-judging tests run beside the others
    bool stop_at_first_failure = false;
    std::string lang;          // the page's language (--lang); empty: the browser's
    double answer_limit = default_answer_limit;
    RunRecorder* recorder = nullptr;  // may be null
    Metrics* metrics = nullptr;  // the numbers for monitoring; may be null
    std::string operator_id;   // signed on at start (--operator); empty: the page asks for a badge
    // Writes the station's heartbeat (its own thread calls it: on each
    // change of what it does, and every heartbeat_seconds); may be empty.
    std::function<void(const StationBeat&)> heartbeat;
    // A slot of a fixture: the fixture's one operator, shared with the
    // other slots (null: this station's board has them to itself), the
    // slot's name (recorded with each run), and who hears of each change
    // (called with the station's lock held: it must take no other).
    Person* person = nullptr;
    std::string slot;
    std::function<void()> on_change;
};

// Why a request was refused: an HTTP status, the message in English, and
// for a page in another language a short word and the values the message
// names (a JSON object's text).
struct Refusal {
    int status = 0;
    std::string message;
    std::string code;
    std::string args = "{}";
};

// The longest board id the station keeps: a scanner's code, not a document.
constexpr size_t max_board_id = 64;

class Station {
public:
    explicit Station(StationConfig config);
    ~Station();

    // Starts a run for a board; false, saying why, when one is running or
    // the board id is unusable.
    bool start(const std::string& board_id, std::string& run_id, Refusal& why);
    // An answer for the test now asking in run `run_id`: `item` its place
    // in the plan from 1, or 0 for the occurrence of `test` that asks.
    bool answer(const std::string& run_id, const std::string& test, size_t item, bool yes, Refusal& why);
    // Ends the running run `run_id` as interrupted, "aborted at the
    // station's page" and the operator's reason; false when it is not
    // running.
    bool abort(const std::string& run_id, const std::string& reason, Refusal& why);
    // The operator signs on with a badge (replacing whoever was), or
    // leaves; false, saying why, for an id that is no badge's.  Runs
    // started from then on are theirs, and so are the answers given.
    bool sign_on(const std::string& id, Refusal& why);
    void leave();
    // A new run of the board of run `run_id` with its item `item` (from 1),
    // a test that failed or erred there: its second attempt.
    bool retest(const std::string& run_id, size_t item, std::string& new_id, Refusal& why);

    // The state every page shows, as JSON (current or last run, no raw output).
    std::string state_json(uint64_t* version = nullptr);
    // A run with its results and raw output (the JUnit report's content), as
    // JSON or as the JUnit report itself; false for an unknown run.
    bool run_json(const std::string& run_id, std::string& json);
    bool run_junit(const std::string& run_id, std::string& xml);
    // The directory of a run's files, for its pictures; empty if unknown.
    std::string run_dir(const std::string& run_id);

    // Waits until the state changes past `seen`, up to `ms`; the new version.
    uint64_t wait_change(uint64_t seen, int ms);
    // Ends a running run (its test is stopped and the run kept as
    // interrupted) and wakes every waiter; returns when the run has ended.
    void shut_down();
    bool closing();

private:
    friend class Fixture;
    class PageSink;
    bool launch(const std::string& board_id, const List<Item>& plan, const std::shared_ptr<Run>& retested,
                std::string& run_id, Refusal& why);  // with mu_ held
    void work(std::shared_ptr<Run> run);
    void forget(std::shared_ptr<Run> run);
    void changed();  // with mu_ held
    StationBeat beat_now();  // with mu_ held
    void beat_loop();
    std::shared_ptr<Run> find(const std::string& id);

    StationConfig config_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t version_ = 1;
    std::shared_ptr<Run> current_;              // running, or the last one
    std::deque<std::shared_ptr<Run>> kept_;     // recent runs, newest last
    std::thread worker_;
    bool busy_ = false;
    bool closing_ = false;
    volatile std::sig_atomic_t stop_ = 0;
    Engine* engine_ = nullptr;  // the running run's
    std::string operator_;      // signed on; empty: nobody
    std::thread beater_;        // writes the heartbeat
    std::condition_variable beat_cv_;
    StationBeat beat_last_;     // as last computed
    bool beat_due_ = true;      // what the station does changed since the last beat
};

// A fixture of several boards behind one page: a Station for each slot,
// each with its own runs, logs and records, and the one operator they
// share (Person): a test that needs the person runs on one slot at a time.
class Fixture {
public:
    struct SlotSetup {
        std::string name;
        List<Str> via;
        RunRecorder* recorder = nullptr;  // the slot's runs; may be null
    };
    // `base` as for one station: each slot's runs go to RUNS_DIR/SLOT and
    // its logs to LOG_DIR/SLOT (both made already); `states` records the
    // slots' changes of service (may be null).
    Fixture(const StationConfig& base, const std::vector<SlotSetup>& slots, RunRecorder* states);
    ~Fixture();

    // A board into slot `slot`, or (empty) into the first slot in service
    // that is not testing; `slot_out` the slot it went to.
    bool start(const std::string& board_id, const std::string& slot, std::string& run_id, std::string& slot_out,
               Refusal& why);
    // The answer to the question asking now (`slot` empty), or to item
    // `item` (from 1) of the board in `slot`.
    bool answer(const std::string& slot, size_t item, bool yes, std::string& slot_out, Refusal& why);
    // A slot put in service, left empty or taken out of service, `why` as
    // the operator says; refused while it tests a board.
    bool set_service(const std::string& slot, const std::string& state, const std::string& why_text, Refusal& why);
    // A failed test of run `run_id` tested again in the slot that holds
    // the run, while it is in service.
    bool retest(const std::string& run_id, size_t item, std::string& new_id, Refusal& why);
    bool sign_on(const std::string& id, Refusal& why);
    void leave();
    // The slot's station that holds run `run_id`; the first slot's when
    // none does (it then answers "no run").
    Station& station_of(const std::string& run_id);
    Station& first() { return *stations_.front(); }

    std::string state_json(uint64_t* version = nullptr);
    uint64_t wait_change(uint64_t seen, int ms);
    void shut_down();
    bool closing();

private:
    struct Slot {
        std::string name;
        std::string service = "in service";  // "empty", "out of service"
        std::string why;
        std::unique_ptr<Station> station;
    };
    void bump();
    StationBeat beat_now();
    void beat_loop();
    Slot* find(const std::string& name);
    bool testing(Slot& s);

    StationConfig base_;
    Person person_;
    RunRecorder* states_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<Station*> stations_;
    std::mutex mu_;   // the slots' service; taken before any station's lock
    std::mutex vmu_;  // the version: taken last, under a station's lock
    std::condition_variable vcv_;
    uint64_t version_ = 1;
    bool closing_ = false;
    std::thread beater_;  // the station's heartbeat, for the line
};

} // namespace boardrun::serve

#endif
