/*
 * Records a run step by step in a store: begin opens it through anew and inserts the run, result
 * adds a row per test under the id_ that begin_run was given, and finished writes the outcome.
 * Between begin and finished, begun_ is true and slot_state shares the same store. A failed result
 * or end_run goes to lost, after which the run's further writes are skipped while testing goes on.
 */
#include "records/recorder.h"

#include <cstdio>

namespace boardrun {
namespace records_db {

RecordsSink::RecordsSink(Str url, Str station, Str build, Str who)
    : url_(static_cast<Str&&>(url)), station_(static_cast<Str&&>(station)), build_(static_cast<Str&&>(build)),
      who_(static_cast<Str&&>(who))
{
}

RecordsSink::~RecordsSink()
{
    delete store_;
}

bool RecordsSink::begin(const Str& board_id, const List<Item>& items, const Str& started, long long retest_of,
                        Str& error)
{
    Run run;
    run.board_id = board_id;
    run.station = station_;
    run.plan = plan_text(items);
    run.build = build_;
    run.started = started;
    run.retest_of = retest_of;
    run.operator_id = operator_;
    run.slot = slot_;
    // Kept apart from operator_, so that result credits answers to the operator the run began
    // with.
    run_operator_ = operator_;
    begun_ = false;
    begun_ = anew([&](Store& store) { return store.begin_run(run, id_, error); }, error);
    if (!begun_ && store_)
        error = "cannot record the run: " + error;
    return begun_;
}

bool RecordsSink::slot_state(const Str& slot, const Str& state, const Str& why, Str& error)
{
    SlotState s;
    s.station = station_;
    s.slot = slot;
    s.state = state;
    s.why = why;
    s.operator_id = operator_;
    s.at = utc_now();
    // During a run a failure here is only returned; it does not set failed_, so results are still
    // recorded.
    if (begun_) {
        if (failed_) {
            error = why_;
            return false;
        }
        return store_->slot_state(s, error);
    }
    // Between runs too: the records are opened (again) for it as for a run.
    if (anew([&](Store& store) { return store.slot_state(s, error); }, error))
        return true;
    if (store_)
        error = "cannot record the slot's state: " + error;
    return false;
}

void RecordsSink::lost(const Str& error)
{
    failed_ = true;
    why_ = error;
    std::fprintf(stderr, "%s: cannot record the run any more (%s)%s\n", who_.c_str(), error.c_str(),
                 who_ == "boardrun" ? "; the run goes on in its reports" : "");
}

void RecordsSink::result(const RunState& run, size_t k, const Result& r, const Str& answer)
{
    if (!begun_ || failed_)
        return;
    // k counts from 0 and the recorded number from 1: k = 0 is stored as 1.
    TestRecord t = test_record(static_cast<int>(k) + 1, r, answer);
    // The answer's giver as the page said; else (the terminal's) the run's operator.
    if (answer == "yes" || answer == "no") {
        t.answered_by = run.answered_by.empty() ? Str() : run.answered_by[run.answered_by.size() - 1];
        if (t.answered_by.empty())
            t.answered_by = run_operator_;
    }
    Str error;
    if (!store_->add_result(id_, t, error))
        lost(error);
}

void RecordsSink::finished(const RunState& run)
{
    Str error;
    if (begun_ && !failed_ && !store_->end_run(id_, run.outcome, utc_now(), run.why_stopped, error))
        lost(error);
    // Cleared even when end_run failed or was skipped, so the next slot_state goes through anew
    // instead of returning why_.
    begun_ = false;
}

} // namespace records_db
} // namespace boardrun
