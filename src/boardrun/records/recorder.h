// The run's record as a sink of the run engine: the run is begun in the
// records before its first test (so that records that cannot be reached
// stop a run before it starts), each result is written as soon as it is
// judged, and the run is ended with its outcome.  Should writing fail
// midway, the run goes on without records (one message) and `failed`
// says so; the next run reconnects.
#ifndef BOARDRUN_RECORDS_RECORDER_H
#define BOARDRUN_RECORDS_RECORDER_H

#include "engine.h"
#include "records/records.h"

namespace boardrun {
namespace records_db {

class RecordsSink final : public RunRecorder {
public:
    // `url` as --results; `who` starts each message ("boardrun",
    // "boardrun: serve").
    RecordsSink(Str url, Str station, Str build, Str who);
    ~RecordsSink();
    RecordsSink(const RecordsSink&) = delete;
    RecordsSink& operator=(const RecordsSink&) = delete;

    // Opens the records (again, after a run that lost them) and begins a
    // run of `items` for `board_id`; false with `error`.
    bool begin(const Str& board_id, const List<Item>& items, const Str& started, long long retest_of,
               Str& error) override;
    long long id() const override { return begun_ ? id_ : 0; }
    void set_operator(const Str& id) override { operator_ = id; }
    void set_slot(const Str& slot) override { slot_ = slot; }
    bool slot_state(const Str& slot, const Str& state, const Str& why, Str& error) override;
    void result(const RunState& run, size_t k, const Result& r, const Str& answer) override;
    void finished(const RunState& run) override;

    // The run's records are incomplete; `why` says what failed.
    bool failed() const override { return failed_; }
    Str why() const override { return why_; }

private:
    // Writes with `write` on the records; a connection that failed (a
    // database server restarted) is made anew: one retry, so that a
    // station recovers for its next board.  False, with `error`, when the
    // records cannot be opened (no store left) or the write fails twice.
    template <class Write> bool anew(Write write, Str& error)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (failed_ || !store_) {
                delete store_;
                store_ = open_store(url_, Access::write, error);
                failed_ = false;
                why_ = Str();
                if (!store_)
                    return false;
            }
            if (write(*store_))
                return true;
            failed_ = true;
        }
        return false;
    }
    void lost(const Str& error);
    Str url_, station_, build_, who_;
    Str operator_;     // set_operator's
    Str slot_;         // set_slot's
    Str run_operator_; // the run's, as begun
    Store* store_ = nullptr;
    long long id_ = 0;
    bool begun_ = false;
    bool failed_ = false;
    Str why_;
};

} // namespace records_db
} // namespace boardrun

#endif
