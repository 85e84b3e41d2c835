// A fixture behind the station's page: one Station a slot, the one
// operator they share, and the state of them all as one JSON object.
//
// Locks: the fixture's mu_ (the slots' service) is taken before a slot's
// station lock, and the version's vmu_ last of all (a station's change
// reaches it with the station's lock held).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "run_view.h"
#include "station.h"
#include "str.h"

namespace boardrun::serve {

using nlohmann::json;

namespace {

bool refuse(Refusal& why, int status, const std::string& message, const char* code, const json& args = json::object())
{
    why.status = status;
    why.message = message;
    why.code = code;
    why.args = dump(args);
    return false;
}

// The board's verdict as the page shows it, kept until its next board.
const char* verdict_of(const Run& r)
{
    if (!r.finished)
        return "";
    if (r.outcome == "passed")
        return "pass";
    if (r.outcome == "records-failed" || r.outcome == "logs-failed")
        return "retest";
    return "fail";
}

} // namespace

Fixture::Fixture(const StationConfig& base, const std::vector<SlotSetup>& slots, RunRecorder* states)
    : base_(base), states_(states)
{
    slots_.resize(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        StationConfig c = base;
        c.via = slots[i].via;
        c.recorder = slots[i].recorder;
        c.runs_dir = base.runs_dir + "/" + slots[i].name;
        if (!base.log_dir.empty())
            c.log_dir = base.log_dir + "/" + slots[i].name;
        // Overlap within a slot as the station says: a board reached
        // through a kept real-kernel board runs one program at a time.
        c.person = &person_;
        c.slot = slots[i].name;
        c.heartbeat = nullptr;  // a slot is no station of the line's
        c.on_change = [this] { bump(); };
        slots_[i].name = slots[i].name;
        slots_[i].station = std::make_unique<Station>(c);
        stations_.push_back(slots_[i].station.get());
    }
    if (base_.heartbeat)
        beater_ = std::thread(&Fixture::beat_loop, this);
}

// What the fixture does, as the line sees a station: the question asking
// now (its slot's board), else a board under test, else idle.
StationBeat Fixture::beat_now()
{
    StationBeat b;
    b.state = "idle";
    for (Slot& s : slots_) {
        Station& st = *s.station;
        std::lock_guard<std::mutex> lock(st.mu_);
        b.operator_id = st.operator_;
        StationBeat one = st.beat_now();
        if (one.state == "asking" || (one.state == "running" && b.state == "idle")) {
            b.state = one.state;
            b.board_id = one.board_id;
            b.test = one.test;
        }
    }
    return b;
}

// A beat each time what the fixture does changes (looked at once a
// second), and every heartbeat_seconds besides.
void Fixture::beat_loop()
{
    StationBeat last;
    auto written = std::chrono::steady_clock::now() - std::chrono::seconds(heartbeat_seconds);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(vmu_);
            vcv_.wait_for(lock, std::chrono::seconds(1), [this] { return closing_; });
            if (closing_)
                break;
        }
        StationBeat b = beat_now();
        auto now = std::chrono::steady_clock::now();
        if (b == last && now - written < std::chrono::seconds(heartbeat_seconds))
            continue;
        base_.heartbeat(b);
        last = b;
        written = now;
    }
    StationBeat b = beat_now();
    b.state = "stopped";
    b.board_id.clear();
    b.test.clear();
    base_.heartbeat(b);
}

Fixture::~Fixture()
{
    shut_down();
    // The stations go while the lock their changes take is still there.
    stations_.clear();
    slots_.clear();
}

void Fixture::bump()
{
    std::lock_guard<std::mutex> lock(vmu_);
    ++version_;
    vcv_.notify_all();
}

Fixture::Slot* Fixture::find(const std::string& name)
{
    for (Slot& s : slots_)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool Fixture::testing(Slot& s)
{
    std::lock_guard<std::mutex> lock(s.station->mu_);
    return s.station->busy_;
}

bool Fixture::start(const std::string& board_id, const std::string& slot, std::string& run_id, std::string& slot_out,
                    Refusal& why)
{
    std::lock_guard<std::mutex> lock(mu_);
    Slot* s = nullptr;
    if (!slot.empty()) {
        s = find(slot);
        if (!s)
            return refuse(why, 404, "no slot " + slot + " in this fixture", "no-slot", {{"slot", slot}});
        if (s->service != "in service")
            return refuse(why, 409, "slot " + slot + " is " + s->service, "slot-not-in-service",
                          {{"slot", slot}, {"state", s->service}});
    } else {
        // The next free slot, in the fixture's order.
        for (Slot& x : slots_)
            if (x.service == "in service" && !testing(x)) {
                s = &x;
                break;
            }
        if (!s)
            return refuse(why, 409, "no free slot in the fixture", "no-free-slot");
    }
    slot_out = s->name;
    return s->station->start(board_id, run_id, why);
}

bool Fixture::answer(const std::string& slot, size_t item, bool yes, std::string& slot_out, Refusal& why)
{
    std::lock_guard<std::mutex> lock(mu_);
    Slot* s = nullptr;
    std::string run_id;
    if (slot.empty()) {
        // The question asking now: one slot at a time has the person.
        for (Slot& x : slots_) {
            std::lock_guard<std::mutex> sl(x.station->mu_);
            const auto& cur = x.station->current_;
            if (!cur || cur->finished)
                continue;
            for (size_t k = 0; k < cur->tests.size(); ++k)
                if (cur->tests[k].state == TestState::asking) {
                    s = &x;
                    item = k + 1;
                    run_id = cur->id;
                    break;
                }
            if (s)
                break;
        }
        if (!s)
            return refuse(why, 409, "no question is asking", "not-asking-any");
    } else {
        s = find(slot);
        if (!s)
            return refuse(why, 404, "no slot " + slot + " in this fixture", "no-slot", {{"slot", slot}});
        std::lock_guard<std::mutex> sl(s->station->mu_);
        if (!s->station->current_)
            return refuse(why, 409, "slot " + slot + " has no board", "no-board", {{"slot", slot}});
        run_id = s->station->current_->id;
    }
    slot_out = s->name;
    return s->station->answer(run_id, "", item, yes, why);
}

bool Fixture::set_service(const std::string& slot, const std::string& state, const std::string& why_text,
                          Refusal& why)
{
    if (state != "in service" && state != "empty" && state != "out of service")
        return refuse(why, 400, "\"state\" is \"in service\", \"empty\" or \"out of service\"", "bad-slot-state");
    std::lock_guard<std::mutex> lock(mu_);
    Slot* s = find(slot);
    if (!s)
        return refuse(why, 404, "no slot " + slot + " in this fixture", "no-slot", {{"slot", slot}});
    std::string op;
    {
        std::lock_guard<std::mutex> sl(s->station->mu_);
        if (s->station->busy_ && state != "in service")
            return refuse(why, 409, "slot " + slot + " is testing board " + s->station->current_->board_id,
                          "slot-testing", {{"slot", slot}, {"board_id", s->station->current_->board_id}});
        op = s->station->operator_;
    }
    if (states_) {
        Str error;
        states_->set_operator(Str(op.data(), op.size()));
        if (!states_->slot_state(Str(slot.data(), slot.size()), Str(state.data(), state.size()),
                                 Str(why_text.data(), why_text.size()), error))
            return refuse(why, 503, "cannot record the slot's state: " + str(error), "records-failed",
                          {{"reason", str(error)}});
    }
    s->service = state;
    s->why = state == "in service" ? "" : why_text;
    bump();
    return true;
}

bool Fixture::retest(const std::string& run_id, size_t item, std::string& new_id, Refusal& why)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (Slot& s : slots_) {
        {
            std::lock_guard<std::mutex> sl(s.station->mu_);
            if (!s.station->find(run_id))
                continue;
        }
        if (s.service != "in service")
            return refuse(why, 409, "slot " + s.name + " is " + s.service, "slot-not-in-service",
                          {{"slot", s.name}, {"state", s.service}});
        return s.station->retest(run_id, item, new_id, why);
    }
    return refuse(why, 404, "no run " + run_id, "no-run", {{"run", run_id}});
}

bool Fixture::sign_on(const std::string& id, Refusal& why)
{
    for (Station* st : stations_)
        if (!st->sign_on(id, why))
            return false;
    return true;
}

void Fixture::leave()
{
    for (Station* st : stations_)
        st->leave();
}

Station& Fixture::station_of(const std::string& run_id)
{
    for (Station* st : stations_) {
        std::lock_guard<std::mutex> lock(st->mu_);
        if (st->find(run_id))
            return *st;
    }
    return *stations_.front();
}

std::string Fixture::state_json(uint64_t* version)
{
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> vl(vmu_);
        seen = version_;
    }
    if (version)
        *version = seen;
    json slots = json::array();
    json asking = nullptr;
    bool busy = false;
    std::string op;
    // Every slot at one instant: one slot's question answered and the
    // next slot's started never show as two at once.  (No one else holds
    // two stations' locks: taken in the fixture's order, none waits.)
    std::vector<std::unique_lock<std::mutex>> held;
    for (Slot& s : slots_)
        held.emplace_back(s.station->mu_);
    for (Slot& s : slots_) {
        Station& st = *s.station;
        op = st.operator_;
        const auto& run = st.current_;
        const char* word = s.service != "in service" ? s.service.c_str()
                           : st.busy_                 ? "testing"
                           : run                      ? "done"
                                                      : "free";
        json j = {{"name", s.name}, {"state", word}, {"service", s.service}, {"why", s.why},
                  {"board_id", run ? run->board_id : ""}};
        busy = busy || st.busy_;
        if (run) {
            json r = run_json_of(*run, false, base_.answer_limit);
            j["run"] = run->id;
            j["tests"] = r["tests"];
            j["outcome"] = run->outcome;
            j["why_stopped"] = run->why_stopped;
            j["retest_of"] = run->retest_of;
            j["verdict"] = verdict_of(*run);
            if (!run->finished)
                for (size_t k = 0; k < run->tests.size(); ++k)
                    if (run->tests[k].state == TestState::asking && asking.is_null()) {
                        asking = r["tests"][k];
                        asking["slot"] = s.name;
                        asking["item"] = k + 1;
                        asking["run"] = run->id;
                        asking["board_id"] = run->board_id;
                    }
        } else {
            j["tests"] = plan_json(base_.plan, base_.answer_limit);
            j["verdict"] = "";
        }
        slots.push_back(j);
    }
    json waiting = json::array();
    for (const Str& w : person_.waiting())
        waiting.push_back(str(w));
    json j = {{"station", base_.station},
              {"busy", busy},
              {"version", seen},
              {"lang", base_.lang},
              {"answer_limit", base_.answer_limit},
              {"stop_at_first_failure", base_.stop_at_first_failure},
              {"operator", op},
              {"fixture",
               {{"slots", slots},
                {"queue", {{"holder", str(person_.holder())}, {"waiting", waiting}, {"asking", asking}}}}}};
    return dump(j);
}

uint64_t Fixture::wait_change(uint64_t seen, int ms)
{
    // While a question waits its time left goes out once a second, as at
    // a station of one board.
    auto asking = [&] {
        for (Station* st : stations_) {
            std::lock_guard<std::mutex> lock(st->mu_);
            if (st->current_ && !st->current_->finished)
                for (const TestRun& t : st->current_->tests)
                    if (t.state == TestState::asking)
                        return true;
        }
        return false;
    };
    bool ask = asking();
    std::unique_lock<std::mutex> lock(vmu_);
    int wait_ms = ask ? std::min(ms, 1000) : ms;
    if (!vcv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return version_ != seen || closing_; }) &&
        ask) {
        ++version_;
    }
    return version_;
}

void Fixture::shut_down()
{
    {
        std::lock_guard<std::mutex> lock(vmu_);
        closing_ = true;
        vcv_.notify_all();
    }
    // Every slot's run is stopped first, so that none waits for the
    // person that another, already stopped, would never give back.
    for (Station* st : stations_) {
        std::lock_guard<std::mutex> lock(st->mu_);
        st->stop_ = 1;
    }
    for (Station* st : stations_)
        st->shut_down();
    bump();
    if (beater_.joinable())
        beater_.join();
}

bool Fixture::closing()
{
    std::lock_guard<std::mutex> lock(vmu_);
    return closing_;
}

} // namespace boardrun::serve
