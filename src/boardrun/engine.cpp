#include "engine.h"

#include <cerrno>
#include <ctime>

#include "overlap.h"

namespace boardrun {

// One item of the plan as the engine follows it.
struct Engine::Slot {
    bool started = false, done = false;
    Result result;
    Str answer;
    Str by;  // who answered
};

// One test from its start to its judgement; on the engine's thread, or
// with overlap on a thread of its own.
struct Engine::Attempt {
    Engine* engine = nullptr;
    size_t item = 0;
    RunRequest req;
    Outcome outcome;
    double shown = -1;  // the last tick handed on
};

namespace {

class Lock {
public:
    explicit Lock(pthread_mutex_t& mu) : mu_(mu) { pthread_mutex_lock(&mu_); }
    ~Lock() { pthread_mutex_unlock(&mu_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t& mu_;
};

// A lock and a condition whose timed waits run on the monotonic clock
// (a wait for the operator is not cut short by a change of the date).
void init_waiting(pthread_mutex_t& mu, pthread_cond_t& cv)
{
    pthread_mutex_init(&mu, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cv, &attr);
    pthread_condattr_destroy(&attr);
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

Engine::Engine(EngineSetup setup) : setup_(static_cast<EngineSetup&&>(setup))
{
    pthread_mutex_init(&mu_, nullptr);
    pthread_mutex_init(&abort_mu_, nullptr);
    first_failure_ = setup_.items.size();
    state_.items = &setup_.items;
    state_.info = setup_.info;
    slots_ = static_cast<Slot*>(grow(nullptr, sizeof(Slot) * (setup_.items.size() + 1)));
    for (size_t k = 0; k < setup_.items.size(); ++k) {
        new (&slots_[k]) Slot();
        state_.beside.push_back(false);
    }
}

Engine::~Engine()
{
    for (size_t k = 0; k < setup_.items.size(); ++k)
        slots_[k].~Slot();
    std::free(slots_);
    if (bg_) {
        bg_->~Attempt();
        std::free(bg_);
    }
    pthread_mutex_destroy(&abort_mu_);
    pthread_mutex_destroy(&mu_);
}

const char* Engine::outcome_of(const List<Result>& results, bool stopped)
{
    if (stopped)
        return "interrupted";
    Counts c = count(results);
    return c.fail + c.error > 0 ? "failed" : "passed";
}

bool Engine::stopped() const
{
    return (setup_.stop && *setup_.stop) || halt_all_;
}

// Whether a test before item k in the plan failed or erred, and the run
// is to stop at its first failure: item k does not run.
bool Engine::failed_before(size_t k) const
{
    return first_failure_ < k;
}

// Under a lock, not an atomic: the board's ARMv4T has no barrier
// instruction, and its static build no library to stand in for one.
bool Engine::background_done() const
{
    Lock lock(abort_mu_);
    return bg_done_ != 0;
}

void Engine::abort(const Str& why)
{
    {
        Lock lock(abort_mu_);
        if (halt_all_)
            return;
        abort_why_ = why;
        halt_all_ = 1;
        halt_bg_ = 1;
    }
    if (setup_.answers)
        setup_.answers->cancel();
}

// The first time the engine sees the run stopped, every sink hears why.
void Engine::note_stop()
{
    Lock lock(mu_);
    if (state_.stopped || !stopped())
        return;
    state_.stopped = true;
    Str aborted;
    {
        Lock why_lock(abort_mu_);
        aborted = halt_all_ ? abort_why_ : Str();
    }
    state_.why_stopped = !aborted.empty()  ? aborted
                         : setup_.why      ? setup_.why(setup_.why_context)
                                           : Str("interrupted");
    for (Sink* s : setup_.sinks)
        s->interrupted(state_);
}

void Engine::on_tick(double seconds, void* context)
{
    Attempt* a = static_cast<Attempt*>(context);
    Engine* e = a->engine;
    Lock lock(e->mu_);
    for (Sink* s : e->setup_.sinks)
        s->tick(e->state_, a->item, seconds);
}

void Engine::on_output(int stream, const char* bytes, size_t n, void* context)
{
    Attempt* a = static_cast<Attempt*>(context);
    Engine* e = a->engine;
    Lock lock(e->mu_);
    for (Sink* s : e->setup_.sinks)
        s->output(e->state_, a->item, stream, bytes, n);
}

// Item k, ready to run; the sinks hear that it starts.
void Engine::begin(size_t k, Attempt& a)
{
    const Item& it = setup_.items[k];
    a.engine = this;
    a.item = k;
    a.req.exe = setup_.exe;
    a.req.prefix = setup_.via;
    a.req.name = it.test->name;
    a.req.limit = it.limit;
    a.req.stop = setup_.stop;
    a.req.halt = &a == bg_ ? &halt_bg_ : &halt_all_;
    a.req.env = setup_.env;
    a.req.tick = on_tick;
    a.req.tick_context = &a;
    a.req.output = on_output;
    a.req.output_context = &a;
    slots_[k].started = true;
    Lock lock(mu_);
    for (Sink* s : setup_.sinks)
        s->test_started(state_, k);
}

// Item k has run: judged and, where a person has to judge and may,
// asked.  `answer`: what the operator answered, if asked.
Result Engine::finish_item(size_t k, Attempt& a, Str& answer, Str& by)
{
    const Item& it = setup_.items[k];
    Result r;
    r.name = it.test->name;
    r.outcome = a.outcome;
    r.judgement = judge(*it.row, it.test->start_banner, it.test->end_banner, r.outcome,
                        it.banded ? &it.band : nullptr);
    if (r.outcome.interrupted)
        note_stop();
    if (r.judgement.verdict == Verdict::operator_ && setup_.answers) {
        setup_.answers->prepare(k);
        {
            Lock lock(mu_);
            for (Sink* s : setup_.sinks)
                s->asking(state_, k, r);
        }
        Reply reply = setup_.answers->ask(k, it, setup_.answer_limit);
        if (reply == Reply::interrupted)
            note_stop();
        Str why = state_.why_stopped.empty() ? Str("interrupted") : state_.why_stopped;
        r.judgement = operator_judgement(it.test->name, it.row->question, reply, setup_.answer_limit, why);
        answer = reply_answer(reply);
        if (reply == Reply::yes || reply == Reply::no)
            by = setup_.answers->answered_by(k);
        Lock lock(mu_);
        for (Sink* s : setup_.sinks)
            s->answered(state_, k, reply);
    }
    r.judgement.reason = clipped(r.judgement.reason, max_reason);
    Verdict v = r.judgement.verdict;
    if (setup_.stop_at_first_failure && (v == Verdict::fail || v == Verdict::error) && k < first_failure_)
        first_failure_ = k;
    return r;
}

void Engine::run_foreground(size_t k)
{
    Attempt a;
    begin(k, a);
    Starter* starter = setup_.starter ? setup_.starter : &default_starter_;
    a.outcome = starter->run(a.req);
    Slot& s = slots_[k];
    s.result = finish_item(k, a, s.answer, s.by);
    s.done = true;
    deliver();
}

// The first test after item k, not yet started, that judges itself and
// may run now (beside the test in the background, if any); the plan's
// size when none is.
size_t Engine::self_judging_after(size_t k) const
{
    size_t n = setup_.items.size();
    for (size_t j = k + 1; j < n; ++j) {
        const char* name = setup_.items[j].test->name;
        if (slots_[j].started || needs_person(name))
            continue;
        if (bg_running_ && !may_run_beside(setup_.items[bg_item_].test->name, name))
            continue;
        return j;
    }
    return n;
}

// Item k needs the fixture's operator.  While another slot has them, this
// board runs the tests later in its plan that judge themselves (their
// results still go out in plan order); with none left, it waits its turn.
// False when the run stopped while waiting.
//
// The person stays with this board while its next test needs them too, and
// goes through its tests in a row.  Handed over after every test, the
// person would take the waiting boards a test each in turn, and those boards
// would keep in step: reach their long self-judging tests (a GPS search)
// together, and leave the person with nothing to do while they all run.
bool Engine::run_with_person(size_t k)
{
    size_t n = setup_.items.size();
    while (!have_person_ && !setup_.person->try_take(setup_.slot)) {
        size_t j = self_judging_after(k);
        if (j == n || stopped() || failed_before(j)) {
            if (!setup_.person->take(setup_.slot, setup_.stop, &halt_all_))
                return false;
            break;
        }
        run_foreground(j);
    }
    have_person_ = true;
    // The turn came as the run was stopped (the slot before let the person
    // go because the station is shutting down): the test is not started.
    if (stopped()) {
        give_back_person();
        return false;
    }
    run_foreground(k);
    size_t next = k + 1;
    while (next < n && slots_[next].started)
        ++next;
    // Kept only for a test that starts at once: not one that first waits
    // for the test in the background to end.
    if (next == n || !needs_person(setup_.items[next].test->name) || stopped() || failed_before(next) ||
        (bg_running_ && !may_run_beside(setup_.items[bg_item_].test->name, setup_.items[next].test->name)))
        give_back_person();
    return true;
}

void Engine::give_back_person()
{
    if (!have_person_)
        return;
    have_person_ = false;
    setup_.person->give_back();
}

void* Engine::background_main(void* self)
{
    Attempt* a = static_cast<Attempt*>(self);
    Engine* e = a->engine;
    Starter* starter = e->setup_.starter ? e->setup_.starter : &e->default_starter_;
    a->outcome = starter->run(a->req);
    Lock lock(e->abort_mu_);
    e->bg_done_ = 1;
    return nullptr;
}

// With overlap, a test that may run beside others starts as early as
// every test before it in the plan may run beside it: GPS starts with the
// first test and runs while the operator works through the keys.  At
// most one test is in the background at a time.
void Engine::start_background(size_t from)
{
    size_t n = setup_.items.size();
    size_t j = from;
    while (j < n && (slots_[j].started || !runs_beside_others(setup_.items[j].test->name)))
        ++j;
    if (j == n)
        return;
    for (size_t i = from; i < j; ++i)
        if (!slots_[i].started && !may_run_beside(setup_.items[j].test->name, setup_.items[i].test->name))
            return;
    if (!bg_)
        bg_ = new (grow(nullptr, sizeof(Attempt))) Attempt();
    else
        *bg_ = Attempt();
    state_.beside[j] = true;
    {
        Lock lock(abort_mu_);
        halt_bg_ = halt_all_;
        bg_done_ = 0;
    }
    begin(j, *bg_);
    if (pthread_create(&bg_thread_, nullptr, background_main, bg_) != 0) {
        slots_[j].started = false;  // it runs in its turn instead
        state_.beside[j] = false;
        return;
    }
    bg_item_ = j;
    bg_running_ = true;
}

void Engine::join_background()
{
    if (!bg_running_)
        return;
    // Later in the plan than a failure that ends the run: it is ended,
    // and counts as not run.
    bool discard = failed_before(bg_item_);
    if (discard)
        halt_bg_ = 1;
    pthread_join(bg_thread_, nullptr);
    bg_running_ = false;
    if (discard)
        return;
    Slot& s = slots_[bg_item_];
    s.result = finish_item(bg_item_, *bg_, s.answer, s.by);
    s.done = true;
    deliver();
}

// The results that are due, in plan order.
void Engine::deliver()
{
    Lock lock(mu_);
    for (; delivered_ < setup_.items.size() && slots_[delivered_].done; ++delivered_) {
        Slot& s = slots_[delivered_];
        state_.results.push_back(s.result);
        state_.answers.push_back(s.answer);
        state_.answered_by.push_back(s.by);
        for (Sink* sink : setup_.sinks)
            sink->result(state_, delivered_, s.result, s.answer);
        // Its output is in the sinks now; no need to keep it twice.
        s.result = Result();
    }
}

void Engine::run()
{
    double t0 = now();
    {
        Lock lock(mu_);
        for (Sink* s : setup_.sinks)
            s->run_started(state_);
    }
    size_t n = setup_.items.size();
    for (size_t k = 0; k < n; ++k) {
        if (stopped()) {
            note_stop();
            break;
        }
        // A test beside that has ended is judged now: its failure may
        // end the run before the next test starts.
        if (bg_running_ && setup_.stop_at_first_failure && background_done())
            join_background();
        if (failed_before(k))
            break;
        if (slots_[k].started)
            continue;  // ran in the background
        if (bg_running_ && !may_run_beside(setup_.items[bg_item_].test->name, setup_.items[k].test->name))
            join_background();
        if (failed_before(k))
            break;
        if (setup_.overlap && !bg_running_ && first_failure_ == n) {
            start_background(k);
            if (slots_[k].started)
                continue;
        }
        if (stopped()) {
            note_stop();
            break;
        }
        if (setup_.person && needs_person(setup_.items[k].test->name)) {
            if (!run_with_person(k)) {
                note_stop();
                break;
            }
            continue;
        }
        run_foreground(k);
    }
    if (setup_.person)
        give_back_person();
    join_background();
    if (stopped())
        note_stop();
    // Stopped: the tests left unrun are not results; one that ran in the
    // background beyond them is, and goes out in its place.
    Lock lock(mu_);
    for (size_t k = delivered_; k < n; ++k)
        if (slots_[k].done) {
            state_.results.push_back(slots_[k].result);
            state_.answers.push_back(slots_[k].answer);
            state_.answered_by.push_back(slots_[k].by);
            for (Sink* sink : setup_.sinks)
                sink->result(state_, k, slots_[k].result, slots_[k].answer);
        }
    state_.info.seconds = now() - t0;
    state_.outcome = outcome_of(state_.results, state_.stopped);
    if (!state_.stopped && first_failure_ < n && state_.not_run() > 0)
        state_.why_stopped = Str("stopped at the first failure: ") + setup_.items[first_failure_].test->name;
    for (Sink* s : setup_.sinks)
        s->finished(state_);
}

Person::Person()
{
    init_waiting(mu_, cv_);
}

Person::~Person()
{
    pthread_cond_destroy(&cv_);
    pthread_mutex_destroy(&mu_);
}

bool Person::try_take(const Str& slot)
{
    Lock lock(mu_);
    if (held_ || !queue_.empty())
        return false;
    held_ = true;
    holder_ = slot;
    return true;
}

void Person::leave_queue(unsigned long long ticket)
{
    List<Str> q;
    List<unsigned long long> t;
    for (size_t i = 0; i < tickets_.size(); ++i)
        if (tickets_[i] != ticket) {
            q.push_back(queue_[i]);
            t.push_back(tickets_[i]);
        }
    queue_ = q;
    tickets_ = t;
}

// A stop is a flag set by a signal handler or another thread: the wait
// looks at it a few times a second.
bool Person::take(const Str& slot, const volatile std::sig_atomic_t* stop, const volatile std::sig_atomic_t* halt)
{
    Lock lock(mu_);
    unsigned long long ticket = next_ticket_++;
    queue_.push_back(slot);
    tickets_.push_back(ticket);
    for (;;) {
        if ((stop && *stop) || (halt && *halt)) {
            leave_queue(ticket);
            pthread_cond_broadcast(&cv_);
            return false;
        }
        if (!held_ && tickets_[0] == ticket)
            break;
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        pthread_cond_timedwait(&cv_, &mu_, &until);
    }
    leave_queue(ticket);
    held_ = true;
    holder_ = slot;
    return true;
}

void Person::give_back()
{
    Lock lock(mu_);
    held_ = false;
    holder_ = Str();
    pthread_cond_broadcast(&cv_);
}

Str Person::holder() const
{
    Lock lock(mu_);
    return holder_;
}

List<Str> Person::waiting() const
{
    Lock lock(mu_);
    return queue_;
}

Reply ScriptedAnswers::ask(size_t k, const Item&, double limit)
{
    asked_.push_back(k);
    while (used_.size() < script_.size())
        used_.push_back(false);
    for (size_t i = 0; i < script_.size(); ++i) {
        const ScriptedAnswer& a = script_[i];
        if (used_[i] || (!a.any && a.item != k))
            continue;
        used_[i] = true;
        Reply r = a.after > limit ? Reply::late : a.reply;
        double wait = a.after > limit ? limit : a.after;
        if (wait > 0) {
            timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<long>(wait)) * 1e9)};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        return r;
    }
    return Reply::late;
}

AnswerBox::AnswerBox()
{
    init_waiting(mu_, cv_);
}

AnswerBox::~AnswerBox()
{
    pthread_cond_destroy(&cv_);
    pthread_mutex_destroy(&mu_);
}

Reply AnswerBox::ask(size_t k, const Item&, double limit)
{
    Lock lock(mu_);
    if (closed_)
        return Reply::interrupted;
    if (!asking_ || item_ != k) {
        asking_ = true;
        item_ = k;
        answer_ = -1;
        by_ = Str();
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    double end = static_cast<double>(until.tv_sec) + static_cast<double>(until.tv_nsec) / 1e9 + limit;
    until.tv_sec = static_cast<time_t>(end);
    until.tv_nsec = static_cast<long>((end - static_cast<double>(until.tv_sec)) * 1e9);
    while (answer_ < 0 && !closed_)
        if (pthread_cond_timedwait(&cv_, &mu_, &until) == ETIMEDOUT)
            break;
    asking_ = false;
    Reply r = answer_ == 1 ? Reply::yes : answer_ == 0 ? Reply::no : closed_ ? Reply::interrupted : Reply::late;
    last_item_ = k;
    last_by_ = answer_ >= 0 ? by_ : Str();
    answer_ = -1;
    by_ = Str();
    return r;
}

void AnswerBox::prepare(size_t k)
{
    Lock lock(mu_);
    asking_ = true;
    item_ = k;
    answer_ = -1;
    by_ = Str();
}

Str AnswerBox::answered_by(size_t k)
{
    Lock lock(mu_);
    return k == last_item_ ? last_by_ : Str();
}

AnswerBox::Posted AnswerBox::post(size_t k, bool yes, const Str& by)
{
    Lock lock(mu_);
    if (!asking_ || item_ != k)
        return Posted::not_asking;
    if (answer_ >= 0)
        return Posted::answered_already;  // the first answer stands
    answer_ = yes ? 1 : 0;
    by_ = by;
    pthread_cond_broadcast(&cv_);
    return Posted::taken;
}

bool AnswerBox::asking(size_t& k)
{
    Lock lock(mu_);
    k = item_;
    return asking_ && answer_ < 0;
}

void AnswerBox::close()
{
    Lock lock(mu_);
    closed_ = true;
    pthread_cond_broadcast(&cv_);
}

} // namespace boardrun
