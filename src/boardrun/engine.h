// The run engine: the one place that walks a plan's items.  Every front
// end (the terminal's boardrun, the station's page, a fixture) sets one
// up with a way to start a test, a source of the operator's answers and
// a list of sinks, and the engine runs the plan one test after another,
// or with overlap, and hands every event to every sink.
//
// Events reach the sinks one at a time (never two at once, whatever
// thread a test runs on), in the order the sinks were given.  A test's
// result goes out in plan order: a test that ran in the background and
// ended early waits for the tests before it.
#ifndef BOARDRUN_ENGINE_H
#define BOARDRUN_ENGINE_H

#include <csignal>
#include <pthread.h>

#include "plan.h"
#include "results.h"
#include "runner.h"

namespace boardrun {

// The longest reason a result keeps: one line of a summary, however long
// the line it quotes.
constexpr size_t max_reason = 400;

// How long the operator's answer is awaited unless the station says.
constexpr double default_answer_limit = 60;

// How a test is started.  This one runs boardtest as a process (directly,
// or through a --via prefix, as the request says); a stand-in replays
// what a test printed, for the engine's own checks.
class Starter {
public:
    virtual Outcome run(RunRequest& request) { return run_test(request); }
};

// Where the operator's answers come from: the terminal, the page, a
// scripted list.  Without one, an operator's test is left to the operator
// (its verdict stays "operator").
class AnswerSource {
public:
    // Waits for the answer to the question of the plan's item k, at most
    // `limit` seconds and no longer than the run is not stopped.
    // Item k is about to ask (before the sinks hear it): answers for it
    // may come from now on.
    virtual void prepare(size_t /*k*/) {}
    // (No pure virtual functions: the board's build links no C++ run-time.)
    virtual Reply ask(size_t /*k*/, const Item& /*item*/, double /*limit*/) { return Reply::late; }
    // The run was aborted: a wait for an answer ends at once (as
    // Reply::interrupted), and so does every later one.  From any thread.
    virtual void cancel() {}
    // Who gave the answer that ask(k) returned last (a badge); empty: not
    // known here (the run's operator answered, or nobody did).
    virtual Str answered_by(size_t /*k*/) { return Str(); }

protected:
    ~AnswerSource() = default;
};

// The state of a run as every sink sees it.
struct RunState {
    const List<Item>* items = nullptr;
    RunInfo info;
    List<Result> results;   // delivered so far, in plan order
    List<Str> answers;      // beside each result: "yes", "no", "none" or "" (not asked)
    List<Str> answered_by;  // beside each result: who answered (AnswerSource::answered_by); empty: not known
    List<bool> beside;      // by item: it runs (or ran) in the background
    bool stopped = false;   // the run was cut short (a signal, an abort)
    // Why the tests left unrun were not run: "interrupted by SIGTERM",
    // "aborted at the station's page: board dropped", "stopped at the
    // first failure: BATTERY"; empty while every test is to run.
    Str why_stopped;
    const char* outcome = "running";  // then "passed", "failed" or "interrupted"
    size_t size() const { return items->size(); }
    const Item& item(size_t k) const { return (*items)[k]; }
    size_t not_run() const { return items->size() - results.size(); }
};

// Every event of a run.  The engine calls them one at a time; a sink
// keeps no lock of the engine's and should return soon.
class Sink {
public:
    virtual void run_started(const RunState&) {}
    virtual void test_started(const RunState&, size_t /*k*/) {}
    // The running time of item k, about five times a second.
    virtual void tick(const RunState&, size_t /*k*/, double /*seconds*/) {}
    // Bytes item k printed: stream 1 its standard output, 2 its error.
    virtual void output(const RunState&, size_t /*k*/, int /*stream*/, const char* /*bytes*/, size_t /*n*/) {}
    // Item k ended and is judged; its question goes to the operator now.
    virtual void asking(const RunState&, size_t /*k*/, const Result&) {}
    virtual void answered(const RunState&, size_t /*k*/, Reply) {}
    // Item k's result, in plan order; `answer` as RunState::answers.
    virtual void result(const RunState&, size_t /*k*/, const Result&, const Str& /*answer*/) {}
    // The run was cut short (a signal, an abort): the tests still to come
    // will not run.
    virtual void interrupted(const RunState&) {}
    // The run is over: every result delivered, its outcome set.
    virtual void finished(const RunState&) {}

protected:
    ~Sink() = default;
};

// The one operator of a fixture of several boards.  A test that needs the
// person (the operator judges it, or it waits for hands on the keys or
// eyes on the LEDs) runs on one slot at a time, from its start to its
// answer; the slots wait their turn in the order they asked for it.  A
// slot keeps the person while its next test needs them too.
// Tests that judge themselves never wait for it.
class Person {
public:
    Person();
    ~Person();
    Person(const Person&) = delete;
    Person& operator=(const Person&) = delete;

    // The person for `slot` at once, when free and nobody is waiting.
    bool try_take(const Str& slot);
    // Waits its turn for the person; false when `stop` or `halt` is set
    // first (the slot's run is stopping), and it is then nobody's turn.
    bool take(const Str& slot, const volatile std::sig_atomic_t* stop, const volatile std::sig_atomic_t* halt);
    void give_back();
    // The slot with the person (empty: none), and the slots waiting, in
    // their order.
    Str holder() const;
    List<Str> waiting() const;

private:
    mutable pthread_mutex_t mu_;
    pthread_cond_t cv_;
    bool held_ = false;
    Str holder_;
    List<Str> queue_;                 // first come, first served
    List<unsigned long long> tickets_;  // beside each slot waiting
    unsigned long long next_ticket_ = 0;
    void leave_queue(unsigned long long ticket);
};

struct EngineSetup {
    List<Item> items;
    Str exe;                 // boardtest
    List<Str> via;           // a prefix that runs it elsewhere
    bool overlap = false;    // self-judging tests run beside the others
    // No test starts after one has failed or erred (the rest are not
    // run); one running beside, later in the plan, is ended.
    bool stop_at_first_failure = false;
    double answer_limit = default_answer_limit;
    char* const* env = nullptr;  // each test's environment (null: ours)
    RunInfo info;
    // Set (by a signal handler, or by another thread) to cut the run
    // short; `why` says what cut it ("interrupted by SIGTERM").
    const volatile std::sig_atomic_t* stop = nullptr;
    Str (*why)(void* context) = nullptr;
    void* why_context = nullptr;
    Starter* starter = nullptr;        // null: boardtest as a process
    AnswerSource* answers = nullptr;   // null: nobody is asked
    // A fixture's one operator, shared by its slots' engines; null: this
    // board has the operator to itself.  `slot` names this board's slot.
    Person* person = nullptr;
    Str slot;
    List<Sink*> sinks;
};

// A sink that begins its run before the first test: the records, which
// stop a run before it starts when they cannot be reached.
class RunRecorder : public Sink {
public:
    // `retest_of`: the run (its records' id) whose failed test this run
    // tests again; 0 for none.
    virtual bool begin(const Str& /*board_id*/, const List<Item>& /*items*/, const Str& /*started*/,
                       long long /*retest_of*/, Str& /*error*/)
    {
        return true;
    }
    // Who tests the runs begun from now on (a badge; empty: nobody
    // signed on); a question answered without saying who is theirs.
    virtual void set_operator(const Str& /*id*/) {}
    // The fixture's slot the runs begun from now on test a board in
    // (RunInfo::slot; empty: no fixture).
    virtual void set_slot(const Str& /*slot*/) {}
    // A fixture's slot changed what it holds: "in service", "empty" (left
    // without a board on purpose) or "out of service" (a broken contact),
    // `why` as the operator gave it.  Recorded with the slot, the time and
    // whoever is signed on.
    virtual bool slot_state(const Str& /*slot*/, const Str& /*state*/, const Str& /*why*/, Str& /*error*/)
    {
        return true;
    }
    // The records' id of the run begun last; 0 when none.
    virtual long long id() const { return 0; }
    // The run's records are incomplete; `why` what failed.
    virtual bool failed() const { return false; }
    virtual Str why() const { return Str(); }

protected:
    ~RunRecorder() = default;
};

class Engine {
public:
    explicit Engine(EngineSetup setup);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs the plan to its end or until stopped; every sink has had its
    // `finished` when this returns.
    void run();

    // Cuts the run short as a stop signal does, saying `why` ("aborted at
    // the station's page: board dropped"): the running tests are ended,
    // a question waiting for its answer too, and the run is interrupted.
    // From any thread, a sink's event included; before run() too.
    void abort(const Str& why);

    const RunState& state() const { return state_; }
    // "passed", "failed" or "interrupted", for a run's results.
    static const char* outcome_of(const List<Result>& results, bool stopped);

private:
    struct Slot;
    struct Attempt;
    static void* background_main(void* self);
    static void on_tick(double seconds, void* context);
    static void on_output(int stream, const char* bytes, size_t n, void* context);

    bool stopped() const;
    bool failed_before(size_t k) const;
    bool background_done() const;
    void begin(size_t k, Attempt& a);
    Result finish_item(size_t k, Attempt& a, Str& answer, Str& by);
    void run_foreground(size_t k);
    bool run_with_person(size_t k);
    void give_back_person();
    size_t self_judging_after(size_t k) const;
    void start_background(size_t from);
    void join_background();
    void deliver();
    void note_stop();

    EngineSetup setup_;
    Starter default_starter_;
    RunState state_;
    Slot* slots_ = nullptr;
    size_t delivered_ = 0;
    pthread_mutex_t mu_;  // one event at a time
    Attempt* bg_ = nullptr;
    pthread_t bg_thread_{};
    size_t bg_item_ = 0;
    bool bg_running_ = false;
    int bg_done_ = 0;  // the background test's thread has returned (under abort_mu_)
    // Ends every running test (an abort), or only the one in the
    // background (a failure before it in the plan ends the run).
    volatile std::sig_atomic_t halt_all_ = 0, halt_bg_ = 0;
    mutable pthread_mutex_t abort_mu_;  // never held while a sink is called
    Str abort_why_;
    // The first item in the plan that failed or erred, with
    // stop_at_first_failure; the size of the plan while none has.
    size_t first_failure_ = 0;
    // This board has the fixture's person (EngineSetup::person), kept from
    // one of its tests to the next that needs them too.
    bool have_person_ = false;
};

// Answers read from a list: the engine's checks, and a scripted operator.
// Each entry answers one question: the plan's item it is for (or any, with
// `any`), the reply, and how long after the question it comes.
struct ScriptedAnswer {
    size_t item = 0;
    bool any = false;
    Reply reply = Reply::yes;
    double after = 0;  // seconds
};

class ScriptedAnswers : public AnswerSource {
public:
    explicit ScriptedAnswers(List<ScriptedAnswer> script) : script_(static_cast<List<ScriptedAnswer>&&>(script)) {}
    Reply ask(size_t k, const Item& item, double limit) override;
    // The items asked, in the order they were.
    const List<size_t>& asked() const { return asked_; }

private:
    List<ScriptedAnswer> script_;
    List<bool> used_;
    List<size_t> asked_;
};

// The page's answers: questions are asked by the run's thread, answers
// posted by whoever holds the page.  Only the item that is asking takes
// an answer, and only its first: a second one, early or late, is refused.
class AnswerBox : public AnswerSource {
public:
    AnswerBox();
    ~AnswerBox();
    AnswerBox(const AnswerBox&) = delete;
    AnswerBox& operator=(const AnswerBox&) = delete;

    Reply ask(size_t k, const Item& item, double limit) override;

    void prepare(size_t k) override;

    enum class Posted { taken, not_asking, answered_already };
    // An answer for item k, given by `by` (the operator signed on; empty:
    // none).
    Posted post(size_t k, bool yes, const Str& by = Str());
    Str answered_by(size_t k) override;
    // The item asking now, or false.
    bool asking(size_t& k);
    // Ends any wait (the run is stopping); later questions end at once.
    void close();
    void cancel() override { close(); }

private:
    pthread_mutex_t mu_;
    pthread_cond_t cv_;
    bool asking_ = false;
    size_t item_ = 0;
    int answer_ = -1;  // -1 none, 0 no, 1 yes
    Str by_;           // who posted answer_
    Str last_by_;      // who gave the answer ask() returned last
    size_t last_item_ = 0;
    bool closed_ = false;
};

} // namespace boardrun

#endif
