// The line's answers as a table for a person, CSV for a spreadsheet and
// JSON for programs and the line's page, bytes as the records' other
// answers give them (format.cpp).
#include <algorithm>

#include "records.h"

namespace boardrun {
namespace records_db {

namespace {

// The digits alone, with no quotes or grouping, so the text fits both a bare JSON number and a CSV
// cell.
Str num(long long n) { return format("%lld", n); }

// A share from 0 to 1 with four decimals: 47 of 50 gives 0.9400. A whole of zero gives the word
// null, which JSON takes as a value, and so avoids dividing by zero.
Str ratio(long long part, long long whole)
{
    return whole ? format("%.4f", static_cast<double>(part) / static_cast<double>(whole)) : Str("null");
}

// The same division for the table: 47 of 50 gives 94.0%, and a whole of zero gives a dash.
Str percent(long long part, long long whole)
{
    return whole ? format("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole)) : Str("-");
}

// Text as long as the column or longer passes uncut and pushes the rest of its line right. The
// size test must come first: the subtraction is unsigned and would wrap to a huge count.
Str pad(const Str& s, size_t width)
{
    return s.size() >= width ? s : s + Str(width - s.size(), ' ');
}

Str json_or_null(const Str& s) { return s.empty() ? Str("null") : json_string(s); }

// The caller decides what counts as present, since the mark for a missing value differs: below
// zero for an exit status, zero or less for a signal.
Str int_or_null(int v, bool present) { return present ? format("%d", v) : Str("null"); }

Str int_or_empty(int v, bool present) { return present ? format("%d", v) : Str(); }

// By label this is not the number of runs: a run that failed two tests is counted in two buckets
// and adds 2 here. Shares are therefore parts of all counted failures and add up to 1.
long long total_of(const List<Bucket>& rows)
{
    long long total = 0;
    for (const Bucket& b : rows)
        total += b.runs;
    return total;
}

// What a station's page shows first: testing, silent, or its last run's outcome.
Str state_of(const StationNow& s)
{
    // Silence goes before the outcome, and it also applies to finished runs: one that passed
    // longer than silent_after ago reads "silent", not "passed". A station known only by its
    // heartbeat has no outcome, so its state is empty.
    if (s.silent)
        return "silent";
    return s.outcome == "running" ? Str("testing") : s.outcome;
}

} // namespace

// Any format other than json or csv falls through to the table. The parameter is named fmt because
// the name format would hide the function format() that the body calls. Cumulative shares follow
// the order of the rows, so they rely on yield_by sorting labels by falling count.
Str buckets_text(By by, const List<Bucket>& rows, const Str& fmt)
{
    Str out;
    long long total = total_of(rows), running = 0;
    if (fmt == "json") {
        out = Str("{\"by\": \"") + by_name(by) + "\", \"rows\": [";
        for (size_t i = 0; i < rows.size(); ++i) {
            const Bucket& b = rows[i];
            // The comma goes before each row except the first, because JSON allows none after the
            // last; an empty list closes as [].
            out += Str(i ? "," : "") + "\n  {\"key\": " + json_string(b.key);
            if (by == By::label) {
                // Added before the row is written, so a row's cumulative share includes itself:
                // counts 6, 3 and 1 give 0.6000, 0.9000 and 1.0000.
                running += b.runs;
                out += ", \"test\": " + json_string(b.test) + ", \"count\": " + num(b.runs) +
                       ", \"share\": " + ratio(b.runs, total) + ", \"cumulative\": " + ratio(running, total) + "}";
            } else {
                // The yield divides by boards, not by runs: 50 runs with 40 first runs, 38 of them
                // passed, give 0.9500. A bucket holding only repeat runs has no boards, and its
                // yield is null.
                out += format(", \"runs\": %lld, \"passed\": %lld, \"failed\": %lld, \"errors\": %lld, "
                              "\"boards\": %lld, \"first_pass\": %lld, \"first_pass_yield\": ",
                              b.runs, b.passed, b.failed, b.errors, b.boards, b.first_pass) +
                       ratio(b.first_pass, b.boards) + "}";
            }
        }
        return out + "]}\n";
    }
    if (fmt == "csv") {
        if (by == By::label) {
            out = csv_row({"label", "test", "count", "share", "cumulative"});
            for (const Bucket& b : rows) {
                running += b.runs;
                out += csv_row({b.key, b.test, num(b.runs), ratio(b.runs, total), ratio(running, total)});
            }
            return out;
        }
        out = csv_row({by_name(by), "runs", "passed", "failed", "errors", "boards", "first_pass", "first_pass_yield"});
        // With no boards the yield cell stays empty; ratio alone would put the word null into the
        // spreadsheet.
        for (const Bucket& b : rows)
            out += csv_row({b.key, num(b.runs), num(b.passed), num(b.failed), num(b.errors), num(b.boards),
                            num(b.first_pass), b.boards ? ratio(b.first_pass, b.boards) : Str()});
        return out;
    }
    if (by == By::label) {
        out = "failures and errors by label, most seen first:\n";
        if (rows.empty())
            out += "  none\n";
        // Only the table names an empty label; JSON and CSV keep it as empty text.
        for (const Bucket& b : rows) {
            running += b.runs;
            out += format("  %6lld  %6s  %6s  ", b.runs, percent(b.runs, total).c_str(),
                          percent(running, total).c_str()) +
                   pad(shown_text(b.test), 11) + " " + (b.key.empty() ? Str("(no label)") : shown_text(b.key)) + "\n";
        }
        return out;
    }
    // The starting width fits an hour key (13 characters) or a day key (10), and longer keys widen
    // it. Keys are measured after shown_text because that is the text the rows print.
    size_t width = by == By::hour ? 13 : by == By::day ? 10 : 11;
    for (const Bucket& b : rows)
        width = std::max(width, shown_text(b.key).size());
    // The spacing of these headings matches the widths in the row format below, such as two spaces
    // and five digits for runs. Change both together.
    out = pad(by_name(by), width) + "   runs  passed  failed  errors  first-pass yield\n";
    for (const Bucket& b : rows)
        out += pad(shown_text(b.key), width) +
               format("  %5lld  %6lld  %6lld  %6lld  ", b.runs, b.passed, b.failed, b.errors) +
               (b.boards ? percent(b.first_pass, b.boards) + format(" (%lld of %lld boards)", b.first_pass, b.boards)
                         : Str("-")) +
               "\n";
    if (rows.empty())
        out += "no runs\n";
    out += "  (errors: interrupted runs)\n";
    return out;
}

// The rows come with state already worked out by station_state and add_beats; nothing here reads
// the clock. As in buckets_text, an unknown format gives the table.
Str stations_text(const List<StationNow>& rows, const Str& fmt)
{
    Str out;
    if (fmt == "json") {
        out = "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const StationNow& s = rows[i];
            // The heartbeat is a nested object, or null when the station wrote none, so a reader
            // can tell no heartbeat from one with empty fields.
            out += Str(i ? "," : "") + "\n {\"station\": " + json_string(s.station) +
                   ", \"state\": " + json_string(state_of(s)) + ", \"silent\": " + (s.silent ? "true" : "false") +
                   format(", \"run\": %lld", s.run) + ", \"board_id\": " + json_string(s.board_id) +
                   ", \"outcome\": " + json_string(s.outcome) + ", \"started\": " + json_string(s.started) +
                   ", \"ended\": " + json_or_null(s.ended) + ", \"last_seen\": " + json_or_null(s.last_seen) +
                   format(", \"planned\": %lld, \"done\": %lld, \"bad\": %lld", s.planned, s.done, s.bad) +
                   ", \"current\": " + json_or_null(s.current) + ", \"last_test\": " + json_or_null(s.last_test) +
                   ", \"last_verdict\": " + json_or_null(s.last_verdict) + ", \"heartbeat\": " +
                   (s.beat ? "{\"updated\": " + json_string(s.beat_updated) + ", \"state\": " +
                                 json_string(s.beat_state) + ", \"board_id\": " + json_string(s.beat_board_id) +
                                 ", \"test\": " + json_string(s.beat_test) + ", \"operator\": " +
                                 json_string(s.beat_operator) + ", \"silent\": " + (s.beat_silent ? "true" : "false") +
                                 "}"
                           : Str("null")) +
                   "}";
        }
        return out + (rows.empty() ? "]\n" : "\n]\n");
    }
    if (fmt == "csv") {
        out = csv_row({"station", "state", "board_id", "outcome", "started", "ended", "last_seen", "planned", "done",
                       "failed_or_erred", "current", "last_test", "last_verdict", "heartbeat_updated",
                       "heartbeat_state", "heartbeat_board_id", "heartbeat_test", "heartbeat_operator",
                       "heartbeat_silent"});
        // Cells must keep the order of the header above. The last one stays empty without a
        // heartbeat, since "false" would claim that one had arrived in time.
        for (const StationNow& s : rows)
            out += csv_row({s.station, state_of(s), s.board_id, s.outcome, s.started, s.ended, s.last_seen,
                            num(s.planned), num(s.done), num(s.bad), s.current, s.last_test, s.last_verdict,
                            s.beat_updated, s.beat_state, s.beat_board_id, s.beat_test, s.beat_operator,
                            s.beat ? Str(s.beat_silent ? "true" : "false") : Str()});
        return out;
    }
    // Progress reads as results over planned tests, 12/40, followed by the current test if there
    // is one. After "now" comes the heartbeat, where "silent" replaces the state it last reported,
    // while its board and test are still shown.
    for (const StationNow& s : rows)
        out += pad(shown_text(s.station), 12) + " " + pad(state_of(s), 11) + " " +
               pad(s.board_id.empty() ? Str("(no board id)") : shown_text(s.board_id), 16) + " " +
               format("%lld/%lld", s.done, s.planned) + (s.current.empty() ? Str() : "  " + shown_text(s.current)) +
               (s.beat ? "  now " + Str(s.beat_silent ? "silent" : shown_text(s.beat_state)) +
                             (s.beat_board_id.empty() ? Str() : " " + shown_text(s.beat_board_id)) +
                             (s.beat_test.empty() ? Str() : " " + shown_text(s.beat_test))
                       : Str()) +
               "\n";
    return rows.empty() ? Str("no stations\n") : out;
}

// Call order is head once, run for each run, then tail: the three pieces joined make one document.
Str TraceText::head() const
{
    if (format_ == "json")
        return "[";
    if (format_ == "csv")
        return csv_row({"run", "started", "ended", "board_id", "station", "outcome", "seq", "test", "verdict", "label",
                        "reason", "seconds", "exit_status", "signal", "answer", "stdout", "stderr",
                        // Appended, so that readers of the first columns go on as they were.
                        "operator", "slot", "answered_by"});
    return Str();
}

// Uses runs_ as the count of runs written before this one, so one TraceText serves a single trace.
Str TraceText::run(const HistoryRun& h, const List<Outputs>& outputs)
{
    // Outputs are matched by seq, not by position, so a result without stored outputs gets empty
    // texts instead of its neighbour's.
    auto outputs_of = [&](int seq) {
        for (const Outputs& o : outputs)
            if (o.seq == seq)
                return o;
        return Outputs();
    };
    Str out;
    if (format_ == "json") {
        // Only a run after the first is preceded by a comma.
        out += runs_ ? ",\n {" : "\n {";
        out += format("\"id\": %lld, \"board_id\": ", h.id) + json_string(h.board_id) +
               ", \"station\": " + json_string(h.station) + ", \"started\": " + json_string(h.started) +
               ", \"ended\": " + json_or_null(h.ended) + ", \"outcome\": " + json_string(h.outcome) +
               ", \"build\": " + json_string(h.build) + ", \"operator\": " + json_string(h.operator_id) +
               ", \"slot\": " + json_string(h.slot) + ", \"results\": [";
        for (size_t i = 0; i < h.results.size(); ++i) {
            const HistoryResult& r = h.results[i];
            Outputs o = outputs_of(r.seq);
            // An exit status of 0 is a real value and is written as 0; only a negative one becomes
            // null. A signal of 0 means none and becomes null.
            out += Str(i ? "," : "") + format("\n  {\"seq\": %d, \"test\": ", r.seq) + json_string(r.test) +
                   ", \"verdict\": " + json_string(r.verdict) + ", \"label\": " + json_string(r.label) +
                   ", \"reason\": " + json_string(r.reason) + format(", \"seconds\": %.3f", r.seconds) +
                   ", \"exit_status\": " + int_or_null(r.exit_status, r.exit_status >= 0) +
                   ", \"signal\": " + int_or_null(r.signal, r.signal > 0) + ", \"answer\": " + json_string(r.answer) +
                   ", \"answered_by\": " + json_string(r.answered_by) +
                   ", \"out\": " + json_string(o.out) + ", \"err\": " + json_string(o.err) + "}";
        }
        out += "]}";
    } else if (format_ == "csv") {
        Str id = num(h.id);
        // A run without results still gets one row, with its result cells empty, or it would be
        // missing from the CSV. The blanks keep operator and slot under their headings.
        if (h.results.empty())
            out += csv_row({id, h.started, h.ended, h.board_id, h.station, h.outcome, "", "", "", "", "", "", "", "",
                            "", "", "", h.operator_id, h.slot, ""});
        for (const HistoryResult& r : h.results) {
            Outputs o = outputs_of(r.seq);
            out += csv_row({id, h.started, h.ended, h.board_id, h.station, h.outcome, format("%d", r.seq), r.test,
                            r.verdict, r.label, r.reason, format("%.3f", r.seconds),
                            int_or_empty(r.exit_status, r.exit_status >= 0), int_or_empty(r.signal, r.signal > 0),
                            r.answer, o.out, o.err, h.operator_id, h.slot, r.answered_by});
        }
    } else {
        // The table leaves out stdout and stderr; operator, slot and who answered appear only when
        // recorded.
        out += shown_text(h.started) + "  " + shown_text(h.board_id) + "  " + shown_text(h.station) + "  " +
               shown_text(h.outcome) + (h.operator_id.empty() ? Str() : "  operator " + shown_text(h.operator_id)) +
               (h.slot.empty() ? Str() : "  slot " + shown_text(h.slot)) + "\n";
        for (const HistoryResult& r : h.results)
            out += "  " + pad(shown_text(r.test), 11) + " " + pad(shown_text(r.verdict), 8) + " " +
                   shown_text(r.reason) +
                   (r.answered_by.empty() ? Str() : "  (answered by " + shown_text(r.answered_by) + ")") + "\n";
    }
    // Counted last, because the comma above depends on the runs before this one; tail reads the
    // final count.
    ++runs_;
    return out;
}

Str TraceText::tail() const
{
    // Without runs this closes head's bracket directly, giving []. An empty CSV trace is left with
    // its header row alone, and only the table says "no runs".
    if (format_ == "json")
        return runs_ ? "\n]\n" : "]\n";
    return format_ == "csv" || runs_ ? Str() : Str("no runs\n");
}

} // namespace records_db
} // namespace boardrun
