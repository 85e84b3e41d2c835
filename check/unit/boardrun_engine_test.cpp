// The run engine without processes: a stand-in starter replays what each
// test prints, with its times, and sinks write down every event they get.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "overlap.h"

using namespace boardrun;

namespace {

// What a stand-in test does: pieces of output at times (seconds from its
// start), then its exit.
struct Piece {
    double at;
    std::string bytes;
};
struct Script {
    std::vector<Piece> pieces;
    double ends = 0.0;
    int status = 0;
};

std::string framed(const char* name, const std::string& body)
{
    const TestInfo* t = find_test(name);
    return std::string(t->start_banner) + "\n" + body + t->end_banner + "\n";
}

// Replays each test's script in real time (short times), calling the
// request's output and tick as the runner would, and keeping when each
// test started and ended.
class ReplayStarter : public Starter {
public:
    std::map<std::string, Script> scripts;
    // Called at the first tick of a test: a check can stop the run there.
    std::function<void(const std::string&)> on_first_tick;
    std::mutex mu;
    std::vector<std::string> log;  // "start NAME", "end NAME", "halted NAME" (the engine ended it)

    Outcome run(RunRequest& r) override
    {
        std::string name = r.name.c_str();
        note("start " + name);
        Script s = scripts[name];
        auto t0 = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        Outcome o;
        o.limit = r.limit;
        std::string out;
        size_t next = 0;
        bool ticked = false;
        for (;;) {
            double now = elapsed();
            if ((r.stop && *r.stop) || (r.halt && *r.halt)) {
                if (r.halt && *r.halt)
                    note("halted " + name);
                o.interrupted = true;
                o.signal = SIGTERM;
                break;
            }
            while (next < s.pieces.size() && s.pieces[next].at <= now) {
                const std::string& b = s.pieces[next++].bytes;
                out += b;
                if (r.output)
                    r.output(1, b.data(), b.size(), r.output_context);
            }
            if (r.tick) {
                r.tick(now, r.tick_context);
                if (!ticked && on_first_tick) {
                    ticked = true;
                    on_first_tick(name);
                }
            }
            if (now >= s.ends && next == s.pieces.size()) {
                o.exited = true;
                o.status = s.status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        o.seconds = elapsed();
        o.out = Str(out.data(), out.size());
        note("end " + name);
        return o;
    }

private:
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mu);
        log.push_back(what);
    }
};

// Writes down every event, ticks once per test.
class Recording final : public Sink {
public:
    explicit Recording(std::string name, std::vector<std::string>* shared = nullptr)
        : name_(std::move(name)), shared_(shared ? shared : &own)
    {
    }
    std::vector<std::string> own;
    std::vector<std::string>& events() { return *shared_; }
    std::function<void(const char* event, size_t k)> hook;

    void run_started(const RunState&) override { add("run_started"); }
    void test_started(const RunState&, size_t k) override { add("started", k); }
    void tick(const RunState&, size_t k, double) override
    {
        if (ticked_.size() <= k)
            ticked_.resize(k + 1, false);
        if (!ticked_[k]) {
            ticked_[k] = true;
            add("tick", k);
        }
    }
    void output(const RunState&, size_t k, int, const char*, size_t) override
    {
        if (outputs_.size() <= k)
            outputs_.resize(k + 1, false);
        if (!outputs_[k]) {
            outputs_[k] = true;
            add("output", k);
        }
    }
    void asking(const RunState&, size_t k, const Result&) override { add("asking", k); }
    void answered(const RunState&, size_t k, Reply r) override
    {
        add(std::string("answered ") + reply_answer(r), k);
    }
    void result(const RunState&, size_t k, const Result& r, const Str& answer) override
    {
        add(std::string("result ") + verdict_name(r.judgement.verdict) + (answer.empty() ? "" : " ") +
                answer.c_str(),
            k);
    }
    void interrupted(const RunState& run) override { add("interrupted: " + std::string(run.why_stopped.c_str())); }
    void finished(const RunState& run) override { add(std::string("finished ") + run.outcome); }

private:
    void add(const std::string& e, size_t k = static_cast<size_t>(-1))
    {
        std::string line = k == static_cast<size_t>(-1) ? e : e + " " + std::to_string(k);
        shared_->push_back(shared_ == &own ? line : name_ + ": " + line);
        if (hook)
            hook(e.c_str(), k);
    }
    std::string name_;
    std::vector<std::string>* shared_;
    std::vector<bool> ticked_, outputs_;
};

List<Item> plan_of(std::initializer_list<const char*> names)
{
    Options o;
    for (const char* n : names)
        o.tests.push_back(n);
    List<Item> items;
    Str error;
    EXPECT_TRUE(build_plan(o, items, error)) << error.c_str();
    return items;
}

// A banners-only test that passes at once, and LED, which asks.
Script passing(const char* name, double ends = 0.02)
{
    return Script{{{0.0, framed(name, "")}}, ends, 0};
}
Script led(double ends = 0.02)
{
    return Script{{{0.0, framed("LED", "[led-aux-bar] brightness : 0\n[led-aux-bar] turn on \n")}}, ends, 0};
}

volatile std::sig_atomic_t stop_flag = 0;

Str why(void*)
{
    return "interrupted by the check";
}

EngineSetup setup_of(List<Item> items, Starter* starter, List<Sink*> sinks, AnswerSource* answers = nullptr)
{
    stop_flag = 0;
    EngineSetup s;
    s.items = items;
    s.exe = "boardtest";
    s.starter = starter;
    s.sinks = sinks;
    s.answers = answers;
    s.answer_limit = 2;
    s.stop = &stop_flag;
    s.why = why;
    return s;
}

} // namespace

// Every event reaches every sink, sink after sink in the order given,
// and a test's events come in their order: started, output, asking,
// answered, result.
TEST(Engine, EveryEventReachesEverySinkInOrder)
{
    ReplayStarter starter;
    starter.scripts["AUDIO"] = passing("AUDIO");
    starter.scripts["LED"] = led();
    std::vector<std::string> events;
    Recording first("first", &events), second("second", &events);
    ScriptedAnswers answers({{1, false, Reply::yes, 0.0}});
    Engine engine(setup_of(plan_of({"AUDIO", "LED"}), &starter, {&first, &second}, &answers));
    engine.run();
    // Sink after sink: the second hears each event right after the first.
    ASSERT_EQ(events.size() % 2, 0u);
    std::vector<std::string> heard;
    for (size_t i = 0; i < events.size(); i += 2) {
        ASSERT_EQ(events[i].rfind("first: ", 0), 0u) << events[i];
        EXPECT_EQ(events[i + 1], "second: " + events[i].substr(7));
        // A test's ticks and its output come in either order.
        if (events[i].find(": tick") == std::string::npos)
            heard.push_back(events[i].substr(7));
        else
            heard.insert(heard.end() - (heard.empty() || heard.back().rfind("output", 0) ? 0 : 1),
                         events[i].substr(7));
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"run_started", "started 0", "tick 0", "output 0", "result skip 0",
                                               "started 1", "tick 1", "output 1", "asking 1", "answered yes 1",
                                               "result pass yes 1", "finished passed"}));
    EXPECT_STREQ(engine.state().outcome, "passed");
}

// With overlap, a self-judging test (GPS) starts beside the first test and
// its result still goes out in its place in the plan.
TEST(Engine, OverlapStartsEarlyAndDeliversInPlanOrder)
{
    ReplayStarter starter;
    starter.scripts["AUDIO"] = passing("AUDIO", 0.3);
    starter.scripts["SENSOR"] = passing("SENSOR", 0.05);
    starter.scripts["GPS"] = Script{{{0.0, "[GPS] start test\n"}}, 0.1, 0};
    Recording sink("s");
    EngineSetup s = setup_of(plan_of({"AUDIO", "SENSOR", "GPS"}), &starter, {&sink});
    s.overlap = true;
    Engine engine(s);
    engine.run();
    // GPS started before AUDIO ended, and ended before it too.
    auto at = [&](const std::string& what) {
        for (size_t i = 0; i < starter.log.size(); ++i)
            if (starter.log[i] == what)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_LT(at("start GPS"), at("end AUDIO"));
    EXPECT_LT(at("end GPS"), at("end AUDIO"));
    std::vector<std::string> results;
    for (const std::string& e : sink.own)
        if (e.rfind("result", 0) == 0)
            results.push_back(e);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], "result skip 0");
    EXPECT_EQ(results[1], "result skip 1");
    EXPECT_NE(results[2].find(" 2"), std::string::npos);
    EXPECT_TRUE(engine.state().beside[2]);
    EXPECT_FALSE(engine.state().beside[0]);
}

// A stop at each kind of event, by a signal or by an abort at the
// station's page: the run ends as interrupted, every sink hears why once,
// the tests after it are not run, and what ran is kept.
TEST(Engine, InterruptedAtEachKindOfEvent)
{
    struct Case {
        const char* at;      // the event the stop comes with
        size_t item;
        size_t results;      // results delivered
        const char* last;    // the last result's verdict and answer
    };
    const Case cases[] = {
        {"started", 0, 1, "result error 0"},
        {"tick", 1, 2, "result error 1"},
        {"output", 1, 2, "result error 1"},
        {"asking", 1, 2, "result error none 1"},
        {"result", 0, 1, "result skip 0"},
    };
    for (bool abort : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + (abort ? " (abort)" : " (signal)"));
        std::string why = abort ? "aborted at the station's page: board dropped" : "interrupted by the check";
        ReplayStarter starter;
        starter.scripts["AUDIO"] = passing("AUDIO", 0.05);
        starter.scripts["LED"] = led(0.05);
        starter.scripts["SENSOR"] = passing("SENSOR");
        Recording sink("s");
        AnswerBox box;
        Engine engine(setup_of(plan_of({"AUDIO", "LED", "SENSOR"}), &starter, {&sink}, &box));
        // The abort comes from within the event, as from another thread:
        // it ends the test, or the question, on its own.
        sink.hook = [&](const char* e, size_t k) {
            if (std::string(e).rfind(c.at, 0) == 0 && k == c.item) {
                if (abort)
                    engine.abort(why.c_str());
                else
                    stop_flag = SIGTERM;
            }
        };
        std::atomic<bool> over{false};
        std::thread closer([&] {
            // The page closes its answers when the station stops.
            while (!stop_flag && !over)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            box.close();
        });
        engine.run();
        over = true;
        closer.join();
        const RunState& run = engine.state();
        EXPECT_STREQ(run.outcome, "interrupted");
        EXPECT_EQ(run.results.size(), c.results);
        EXPECT_EQ(run.not_run(), 3 - c.results);
        EXPECT_EQ(run.why_stopped, Str(why.c_str()));
        int heard = 0;
        for (const std::string& e : sink.own)
            heard += e == "interrupted: " + why;
        EXPECT_EQ(heard, 1);
        std::string last;
        for (const std::string& e : sink.own)
            if (e.rfind("result", 0) == 0)
                last = e;
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(sink.own.back(), "finished interrupted");
        for (const std::string& e : starter.log)
            EXPECT_NE(e, "start SENSOR");
    }
}

// An abort before the run starts (the page's abort came first): no test
// runs, and the run is kept as interrupted, saying why.
TEST(Engine, AbortBeforeTheRunRunsNothing)
{
    ReplayStarter starter;
    starter.scripts["AUDIO"] = passing("AUDIO");
    Recording sink("s");
    AnswerBox box;
    Engine engine(setup_of(plan_of({"AUDIO", "LED"}), &starter, {&sink}, &box));
    engine.abort("aborted at the station's page");
    engine.run();
    EXPECT_TRUE(starter.log.empty());
    EXPECT_STREQ(engine.state().outcome, "interrupted");
    EXPECT_EQ(engine.state().not_run(), 2u);
    EXPECT_EQ(sink.own, (std::vector<std::string>{"run_started", "interrupted: aborted at the station's page",
                                                  "finished interrupted"}));
}

// Stopping at the first failure: no test starts once a test before it in
// the plan failed or erred; with overlap, one running beside later in the
// plan is ended (and counts as not run), and a failure beside ends the
// plan after the tests before it.
TEST(Engine, StopAtTheFirstFailureWithAndWithoutOverlap)
{
    Script erring = Script{{{0.0, framed("SENSOR", "")}}, 0.2, 1};        // exit status 1: an error
    Script gps_long = Script{{{0.0, "[GPS] start test\n"}}, 30.0, 0};     // ended long before its end
    Script gps_erring = Script{{{0.0, "[GPS] start test\n"}}, 0.02, 0};   // no end banner: an error
    struct Case {
        const char* what;
        std::vector<const char*> plan;
        bool overlap;
        std::vector<std::string> results;  // delivered
        std::vector<std::string> started;  // the tests that started, in any order
        const char* halted;                // the test the engine ended, or ""
        const char* why;
    };
    const Case cases[] = {
        {"serial", {"AUDIO", "SENSOR", "NORFLASH"}, false, {"result skip 0", "result error 1"}, {"AUDIO", "SENSOR"}, "",
         "stopped at the first failure: SENSOR"},
        {"a failure ends the test beside, later in the plan", {"SENSOR", "AUDIO", "GPS"}, true, {"result error 0"},
         {"SENSOR", "GPS"}, "GPS", "stopped at the first failure: SENSOR"},
        {"a failure beside ends the plan after the tests before it", {"AUDIO", "GPS", "NORFLASH"}, true,
         {"result skip 0", "result error 1"}, {"AUDIO", "GPS"}, "", "stopped at the first failure: GPS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayStarter starter;
        starter.scripts["AUDIO"] = passing("AUDIO", 0.4);
        starter.scripts["NORFLASH"] = passing("NORFLASH");
        starter.scripts["SENSOR"] = erring;
        starter.scripts["GPS"] = std::string(c.what).find("beside ends") != std::string::npos ? gps_erring : gps_long;
        Recording sink("s");
        List<Item> items;
        Options o;
        for (const char* n : c.plan)
            o.tests.push_back(n);
        Str error;
        ASSERT_TRUE(build_plan(o, items, error));
        EngineSetup s = setup_of(items, &starter, {&sink});
        s.overlap = c.overlap;
        s.stop_at_first_failure = true;
        Engine engine(s);
        engine.run();
        std::vector<std::string> results, started;
        for (const std::string& e : sink.own)
            if (e.rfind("result", 0) == 0)
                results.push_back(e);
        for (const std::string& e : starter.log)
            if (e.rfind("start ", 0) == 0)
                started.push_back(e.substr(6));
        std::sort(started.begin(), started.end());
        std::vector<std::string> want(c.started.begin(), c.started.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(started, want);
        bool halted = false;
        for (const std::string& e : starter.log)
            halted = halted || e == std::string("halted ") + c.halted;
        EXPECT_EQ(halted, *c.halted != 0) << ::testing::PrintToString(starter.log);
        const RunState& run = engine.state();
        EXPECT_STREQ(run.outcome, "failed");
        EXPECT_EQ(run.not_run(), c.plan.size() - c.results.size());
        EXPECT_EQ(run.why_stopped, Str(c.why));
        EXPECT_FALSE(run.stopped);
        EXPECT_EQ(sink.own.back(), "finished failed");
        for (const std::string& e : sink.own)
            EXPECT_EQ(e.rfind("interrupted", 0), std::string::npos) << e;
    }
    // Without the option, the same plan runs to its end.
    ReplayStarter starter;
    starter.scripts["AUDIO"] = passing("AUDIO", 0.02);
    starter.scripts["NORFLASH"] = passing("NORFLASH");
    starter.scripts["SENSOR"] = erring;
    Recording sink("s");
    Engine engine(setup_of(plan_of({"AUDIO", "SENSOR", "NORFLASH"}), &starter, {&sink}));
    engine.run();
    EXPECT_EQ(engine.state().results.size(), 3u);
    EXPECT_TRUE(engine.state().why_stopped.empty());
}

// The page's answers: only the item that asks takes one, only its first;
// a test named twice in the plan is answered by its place.
TEST(Engine, AnswersEarlyLateTwiceAndForARepeatedTest)
{
    ReplayStarter starter;
    starter.scripts["LED"] = led();
    starter.scripts["AUDIO"] = passing("AUDIO");
    AnswerBox box;
    std::vector<std::string> posted;
    Recording sink("s");
    sink.hook = [&](const char* e, size_t k) {
        if (std::string(e) == "started" && k == 0)
            // Early: LED has not asked yet.
            posted.push_back(box.post(0, true) == AnswerBox::Posted::not_asking ? "early refused" : "early taken");
        if (std::string(e) == "asking") {
            size_t asking = 99;
            EXPECT_TRUE(box.asking(asking));
            EXPECT_EQ(asking, k);
            // The other LED of the plan is not the one asking.
            posted.push_back(box.post(k == 0 ? 2 : 0, true) == AnswerBox::Posted::not_asking ? "other refused"
                                                                                             : "other taken");
            if (k == 0) {
                // Two hands at once: the first answer stands.
                std::thread a([&] { box.post(k, false); });
                a.join();
                posted.push_back(box.post(k, true) == AnswerBox::Posted::answered_already ? "second refused"
                                                                                          : "second taken");
            }
            // The second LED is left unanswered: late.
        }
    };
    EngineSetup s = setup_of(plan_of({"LED", "AUDIO", "LED"}), &starter, {&sink}, &box);
    s.answer_limit = 0.2;
    Engine engine(s);
    engine.run();
    EXPECT_EQ(posted, (std::vector<std::string>{"early refused", "other refused", "second refused", "other refused"}));
    const RunState& run = engine.state();
    ASSERT_EQ(run.results.size(), 3u);
    EXPECT_EQ(run.answers[0], Str("no"));
    EXPECT_EQ(run.results[0].judgement.verdict, Verdict::fail);
    EXPECT_EQ(run.answers[2], Str("none"));
    // Nobody answered: the board was not judged, an error.
    EXPECT_EQ(run.results[2].judgement.verdict, Verdict::error);
    EXPECT_EQ(run.results[2].judgement.label, Str("led.no-answer"));
    // Late: the question is over, its answer refused.
    EXPECT_EQ(box.post(2, true), AnswerBox::Posted::not_asking);
}

namespace {

// A stand-in test that notes, across the slots of a fixture, when each
// test started and ended.
struct Timeline {
    std::mutex mu;
    std::vector<std::string> log;  // "start SLOT NAME", "end SLOT NAME", "answer SLOT"
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mu);
        log.push_back(e);
    }
    int at(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i] == e)
                return static_cast<int>(i);
        return -1;
    }
};

class SlotStarter final : public ReplayStarter {
public:
    SlotStarter(std::string slot, Timeline* t) : slot_(std::move(slot)), t_(t) {}
    Outcome run(RunRequest& r) override
    {
        t_->add("start " + slot_ + " " + r.name.c_str());
        Outcome o = ReplayStarter::run(r);
        t_->add("end " + slot_ + " " + r.name.c_str());
        return o;
    }

private:
    std::string slot_;
    Timeline* t_;
};

// The operator answers each question a little after it is asked, and the
// timeline keeps when.
class SlotAnswers final : public AnswerSource {
public:
    SlotAnswers(std::string slot, Timeline* t) : slot_(std::move(slot)), t_(t) {}
    Reply ask(size_t, const Item&, double) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        t_->add("answer " + slot_);
        return Reply::yes;
    }

private:
    std::string slot_;
    Timeline* t_;
};

// Two slots of a fixture, each running LED, LED and BATTERY (their times
// given) with the one person, on threads of their own, to the end.
struct TwoSlots {
    std::vector<std::unique_ptr<SlotStarter>> starters;
    std::vector<std::unique_ptr<SlotAnswers>> answers;
    std::vector<std::unique_ptr<Recording>> sinks;
    std::vector<std::unique_ptr<Engine>> engines;
    TwoSlots(Timeline& t, Person& person, double led_seconds, double battery_seconds)
    {
        for (const char* slot : {"slot-1", "slot-2"}) {
            starters.emplace_back(new SlotStarter(slot, &t));
            starters.back()->scripts["LED"] = led(led_seconds);
            starters.back()->scripts["BATTERY"] = passing("BATTERY", battery_seconds);
            answers.emplace_back(new SlotAnswers(slot, &t));
            sinks.emplace_back(new Recording(slot));
            EngineSetup s = setup_of(plan_of({"LED", "LED", "BATTERY"}), starters.back().get(),
                                     {sinks.back().get()}, answers.back().get());
            s.person = &person;
            s.slot = slot;
            engines.emplace_back(new Engine(s));
        }
        std::thread second([&] { engines[1]->run(); });
        engines[0]->run();
        second.join();
    }
};

} // namespace

// Two boards in a fixture with one operator: the tests that need the
// person (LED, twice) run on one slot at a time, each from its start to its
// answer; a slot waiting for the person runs its self-judging tests
// meanwhile; both boards' results go out in plan order.
TEST(Engine, AFixtureSharesOneOperatorAndKeepsTheBoardsMoving)
{
    Timeline t;
    Person person;
    TwoSlots two(t, person, 0.25, 0.2);
    auto& engines = two.engines;
    // Whoever took the person first, the other slot ran its BATTERY while
    // it waited for them.
    std::string first = t.at("start slot-1 LED") < t.at("start slot-2 LED") ? "slot-1" : "slot-2";
    std::string other = first == "slot-1" ? "slot-2" : "slot-1";
    EXPECT_LT(t.at("start " + other + " BATTERY"), t.at("start " + other + " LED")) << testing::PrintToString(t.log);
    // One person test at a time: between a person test's start and its
    // answer, no other slot's person test starts.
    std::string holder;
    for (const std::string& e : t.log) {
        bool person_test = e.rfind("start ", 0) == 0 && e.find(" LED") != std::string::npos;
        std::string slot = e.substr(e.find(' ') + 1, 6);
        if (person_test) {
            EXPECT_TRUE(holder.empty() || holder == slot) << testing::PrintToString(t.log);
            holder = slot;
        } else if (e.rfind("answer ", 0) == 0) {
            holder.clear();
        }
    }
    for (auto& e : engines) {
        EXPECT_STRNE(e->state().outcome, "interrupted");
        ASSERT_EQ(e->state().results.size(), 3u);
        EXPECT_STREQ(e->state().answers[0].c_str(), "yes");
        EXPECT_STREQ(e->state().answers[1].c_str(), "yes");
        EXPECT_STREQ(e->state().results[2].name.c_str(), "BATTERY");
    }
    EXPECT_TRUE(person.holder().empty());
    EXPECT_EQ(person.waiting().size(), 0u);
}

// A slot whose run is stopped while it waits for the person leaves the
// queue at once, and its run is interrupted; the other slot goes on.
TEST(Engine, AFixtureSlotStoppedWhileWaitingForThePersonLeavesTheQueue)
{
    Person person;
    ASSERT_TRUE(person.try_take("slot-1"));
    ReplayStarter starter;
    starter.scripts["LED"] = led();
    Recording sink("s");
    ScriptedAnswers answers({{0, false, Reply::yes, 0.0}});
    EngineSetup s = setup_of(plan_of({"LED"}), &starter, {&sink}, &answers);
    s.person = &person;
    s.slot = "slot-2";
    Engine engine(s);
    std::thread run([&] { engine.run(); });
    for (int i = 0; i < 200 && person.waiting().size() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(person.waiting().size(), 1u);
    EXPECT_STREQ(person.waiting()[0].c_str(), "slot-2");
    engine.abort("aborted at the station's page: board dropped");
    run.join();
    EXPECT_STREQ(engine.state().outcome, "interrupted");
    EXPECT_TRUE(starter.log.empty());
    EXPECT_EQ(person.waiting().size(), 0u);
    EXPECT_STREQ(person.holder().c_str(), "slot-1");
    person.give_back();
    EXPECT_TRUE(person.try_take("slot-3"));
}

// The person stays with a board through its tests in a row that need them
// (LED, LED), and only then goes to the next board waiting: handed over
// after each test, they would take the waiting boards a test each in turn,
// and boards kept in step reach their long self-judging tests together
// while the person waits.
TEST(Engine, AFixtureSlotKeepsThePersonThroughItsTestsInARow)
{
    Timeline t;
    Person person;
    TwoSlots two(t, person, 0.3, 0.02);
    auto& engines = two.engines;
    // The slots whose LEDs started, in order: one slot's two, then the
    // other's (which ran its BATTERY while it waited).
    std::vector<std::string> leds;
    for (const std::string& e : t.log)
        if (e.rfind("start ", 0) == 0 && e.find(" LED") != std::string::npos)
            leds.push_back(e.substr(6, 6));
    ASSERT_EQ(leds.size(), 4u) << testing::PrintToString(t.log);
    EXPECT_EQ(leds[0], leds[1]) << testing::PrintToString(t.log);
    EXPECT_EQ(leds[2], leds[3]) << testing::PrintToString(t.log);
    EXPECT_NE(leds[1], leds[2]) << testing::PrintToString(t.log);
    for (auto& e : engines) {
        EXPECT_STRNE(e->state().outcome, "interrupted");
        ASSERT_EQ(e->state().results.size(), 3u);
        EXPECT_STREQ(e->state().answers[0].c_str(), "yes");
        EXPECT_STREQ(e->state().answers[1].c_str(), "yes");
    }
    EXPECT_TRUE(person.holder().empty());
    EXPECT_EQ(person.waiting().size(), 0u);
}

// Who needs the fixture's operator: a question, a prompt for hands or eyes;
// a test that judges itself or only prints its banners does not.
TEST(Engine, WhichTestsNeedThePerson)
{
    for (const char* t : {"LED", "KEY911", "TOUCHPANEL", "LCD", "VIBRATOR"})
        EXPECT_TRUE(needs_person(t)) << t;
    for (const char* t : {"GPS", "BATTERY", "AUDIO", "NORFLASH", "SENSOR"})
        EXPECT_FALSE(needs_person(t)) << t;
}

// The station stops while a slot runs a self-judging test waiting for the
// person, and the slot holding them lets them go as it stops: the waiting
// slot gets its turn, but starts nothing more.
TEST(Engine, AFixtureSlotStartsNothingWhenItsTurnComesAsTheStationStops)
{
    Person person;
    ASSERT_TRUE(person.try_take("slot-1"));
    ReplayStarter starter;
    starter.scripts["LED"] = led();
    starter.scripts["BATTERY"] = passing("BATTERY", 0.5);
    starter.on_first_tick = [&](const std::string& name) {
        if (name == "BATTERY") {
            stop_flag = 1;
            person.give_back();
        }
    };
    Recording sink("s");
    ScriptedAnswers answers({{0, false, Reply::yes, 0.0}});
    EngineSetup s = setup_of(plan_of({"LED", "BATTERY"}), &starter, {&sink}, &answers);
    s.person = &person;
    s.slot = "slot-2";
    Engine engine(s);
    engine.run();
    EXPECT_STREQ(engine.state().outcome, "interrupted");
    EXPECT_EQ(std::count(starter.log.begin(), starter.log.end(), "start LED"), 0) << testing::PrintToString(starter.log);
    EXPECT_TRUE(person.holder().empty());
    EXPECT_TRUE(person.try_take("slot-3"));
}
