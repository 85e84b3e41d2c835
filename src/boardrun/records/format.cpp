// History and yield as a table for a person, CSV for a spreadsheet and
// JSON for programs (the same JSON a web page would serve).
#include <cerrno>
#include <cstring>

#include "records.h"

namespace boardrun {
namespace records_db {

namespace {

// Well-formed UTF-8 sequences (2 to 4 bytes) whose code point `keep`
// allows pass as they are; every other byte is written by `one`.
template <class Keep, class One>
Str escaped(const Str& s, Keep keep, One one)
{
    // Each turn moves on by a whole kept sequence or by a single byte. A sequence that `keep`
    // refuses therefore reaches `one` byte by byte, and plain ASCII goes there without being
    // decoded.
    Str out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0;
        size_t n = c >= 0x80 ? utf8_at(s, i, cp) : 0;
        if (n && keep(cp)) {
            out.append(s.c_str() + i, n);
            i += n;
        } else {
            one(out, c);
            ++i;
        }
    }
    return out;
}

// The table: bytes outside printable ASCII and well-formed UTF-8 as \xHH,
// a backslash as \\, so that what is shown says exactly what is stored.
// A C1 control (U+0080 to U+009F) is well-formed UTF-8 and yet drives a
// terminal as ESC does: its bytes as \xHH too.
Str shown(const Str& s)
{
    // U+0085, stored as the bytes c2 85, comes out as \xc2\x85. Doubling the backslash keeps such
    // output apart from a stored text that happens to spell out \xc2.
    return escaped(s, [](unsigned cp) { return cp >= 0xa0; }, [](Str& out, unsigned char c) {
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f)
            out += format("\\x%02x", c);
        else
            out += static_cast<char>(c);
    });
}

// A cell that begins as a formula would be run by a spreadsheet that opens
// the file (a board id "=HYPERLINK(...)"): a leading ' makes it text, as
// spreadsheets themselves mark text.
void csv_cell(Str& out, const Str& text)
{
    // strchr() also finds the NUL that ends its list, so a cell starting with a NUL byte has to be
    // ruled out first. Only the first byte decides: a negative number such as -5 gets the mark as
    // well.
    bool formula = !text.empty() && text[0] != '\0' && std::strchr("=+-@\t\r", text[0]) != nullptr;
    bool quote = false;
    for (size_t i = 0; i < text.size() && !quote; ++i)
        quote = text[i] == ',' || text[i] == '"' || text[i] == '\n' || text[i] == '\r';
    if (quote)
        out += '"';
    // The mark goes inside the quotes, where it is part of the cell's text. The cell =A,"B" is
    // written as "'=A,""B""", with each inner quote doubled.
    if (formula)
        out += '\'';
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            out += '"';
        out += text[i];
    }
    if (quote)
        out += '"';
}

// One line of cells (texts), CRLF-ended.
template <class... Cells>
Str csv_line(const Cells&... cells)
{
    Str out;
    bool first = true;
    // The fold below calls this for the arguments from left to right, so the columns stand in the
    // order of the call. `first` drops the comma before the first cell, even when that cell is
    // empty.
    auto cell = [&](const Str& c) {
        if (!first)
            out += ',';
        first = false;
        csv_cell(out, c);
    };
    (cell(cells), ...);
    out += "\r\n";
    return out;
}

Str pad(const Str& s, size_t width)
{
    // The width counts bytes, so a name with multi-byte characters gets fewer blanks than its look
    // on screen would need. A longer text is kept whole and pushes the rest of its line to the
    // right.
    return s.size() >= width ? s : s + Str(width - s.size(), ' ');
}

Str seconds_text(double s) { return format("%.3f", s); }

Str optional_int(int v, bool present) { return present ? format("%d", v) : Str(); }

Str json_int_or_null(int v, bool present) { return present ? format("%d", v) : Str("null"); }

Str percent(long long part, long long whole)
{
    return whole ? format("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole)) : Str("-");
}

Str ratio(long long part, long long whole)
{
    // A zero whole gives the word null, which suits JSON without quotes; CSV callers that want an
    // empty cell test for zero themselves. 1 of 3 gives 0.3333.
    return whole ? format("%.4f", static_cast<double>(part) / static_cast<double>(whole)) : Str("null");
}

// The shares by label are taken of this sum, not of the number of runs, so the last cumulative
// share comes to 1 whenever the sum is not zero.
long long labelled_total(const Yield& y)
{
    long long total = 0;
    for (const LabelCount& l : y.labels)
        total += l.count;
    return total;
}

} // namespace

Str json_string(const Str& s)
{
    return "\"" + escaped(s, [](unsigned) { return true; }, [](Str& out, unsigned char c) {
               if (c >= 0x80)
                   out += format("\\udc%02x", c);  // a byte that is no UTF-8
               else if (c == '"')
                   out += "\\\"";
               else if (c == '\\')
                   out += "\\\\";
               else if (c == '\n')
                   out += "\\n";
               else if (c == '\r')
                   out += "\\r";
               else if (c == '\t')
                   out += "\\t";
               else if (c < 0x20 || c == 0x7f)
                   out += format("\\u%04x", c);
               else
                   out += static_cast<char>(c);
           }) +
           "\"";
}

// Follows the same cell rules as csv_line, for rows whose number of cells is known only at run
// time. An empty list gives a bare line end.
Str csv_row(const List<Str>& cells)
{
    Str out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i)
            out += ',';
        csv_cell(out, cells[i]);
    }
    return out + "\r\n";
}

Str shown_text(const Str& bytes)
{
    return shown(bytes);
}

Str HistoryText::head() const
{
    if (format_ == "json")
        return "[";
    // These 25 columns must match, in number and order, both csv_line calls in run(): the one for
    // a run without results and the one for each result.
    if (format_ == "csv")
        return csv_line("run", "started", "board_id", "station", "outcome", "seq", "test", "verdict", "label", "reason",
                        "seconds", "exit_status", "signal", "answer", "retest_of", "why_stopped",
                        // Appended as they came, so that readers of the first columns go on as they were.
                        "operator", "answered_by", "ended", "build", "plan", "value", "band_low", "band_high", "slot");
    return Str();
}

Str HistoryText::run(const HistoryRun& h)
{
    Str out;
    if (format_ == "json") {
        // The comma goes before every run but the first, so the writer need not know which run is
        // the last. runs_ must count from this object's first run, so one HistoryText serves one
        // answer.
        out += runs_ ? ",\n {" : "\n {";
        // Stored texts are joined on outside format(), so a percent sign in a board id is never
        // read as a conversion.
        out += format("\"id\": %lld, \"board_id\": ", h.id) + json_string(h.board_id) +
               ", \"station\": " + json_string(h.station) + ", \"started\": " + json_string(h.started) +
               ", \"ended\": " + (h.ended.empty() ? Str("null") : json_string(h.ended)) +
               ", \"outcome\": " + json_string(h.outcome) + ", \"build\": " + json_string(h.build) +
               ", \"plan\": " + json_string(h.plan) +
               ", \"retest_of\": " + (h.retest_of > 0 ? format("%lld", h.retest_of) : Str("null")) +
               ", \"why_stopped\": " + (h.why_stopped.empty() ? Str("null") : json_string(h.why_stopped)) +
               ", \"operator\": " + json_string(h.operator_id) + ", \"slot\": " + json_string(h.slot) +
               ", \"results\": [";
        for (size_t i = 0; i < h.results.size(); ++i) {
            const HistoryResult& r = h.results[i];
            // Exit status 0 is a real result, so only a negative one becomes null; for the signal,
            // 0 already counts as absent.
            out += Str(i ? "," : "") + "\n  {\"test\": " + json_string(r.test) +
                   ", \"verdict\": " + json_string(r.verdict) + ", \"reason\": " + json_string(r.reason) +
                   ", \"seconds\": " + seconds_text(r.seconds) + ", \"label\": " + json_string(r.label) +
                   ", \"exit_status\": " + json_int_or_null(r.exit_status, r.exit_status >= 0) +
                   ", \"signal\": " + json_int_or_null(r.signal, r.signal > 0) +
                   ", \"answer\": " + json_string(r.answer) + ", \"answered_by\": " + json_string(r.answered_by) +
                   // Only where a number was read: the results of a large
                   // history stay as long as they were.
                   (r.has_value ? format(", \"value\": %lld, \"band_low\": %lld, \"band_high\": %lld", r.value,
                                         r.band_low, r.band_high)
                                : Str()) +
                   "}";
        }
        out += "]}";
    } else if (format_ == "csv") {
        Str id = format("%lld", h.id);
        Str retest = h.retest_of > 0 ? format("%lld", h.retest_of) : Str();
        // A run that ended without any result still gets one line, with the nine cells from seq to
        // answer empty; the loop below would leave it out.
        if (h.results.empty())
            out += csv_line(id, h.started, h.board_id, h.station, h.outcome, "", "", "", "", "", "", "", "", "",
                            retest, h.why_stopped, h.operator_id, "", h.ended, h.build, h.plan, "", "", "", h.slot);
        // The run's own cells are repeated on each result's line, so a reader counting runs has to
        // count distinct ids, not lines.
        for (const HistoryResult& r : h.results)
            out += csv_line(id, h.started, h.board_id, h.station, h.outcome, format("%d", r.seq), r.test, r.verdict,
                            r.label, r.reason, seconds_text(r.seconds), optional_int(r.exit_status, r.exit_status >= 0),
                            optional_int(r.signal, r.signal > 0), r.answer, retest, h.why_stopped, h.operator_id,
                            r.answered_by, h.ended, h.build, h.plan, r.has_value ? format("%lld", r.value) : Str(),
                            r.has_value ? format("%lld", r.band_low) : Str(),
                            r.has_value ? format("%lld", r.band_high) : Str(), h.slot);
    } else {
        // Stored texts go through shown(), so that control bytes in an id or a reason are printed
        // as \xHH and do not act on the terminal.
        out += shown(h.started) + "  " + (h.board_id.empty() ? Str("(no board id)") : shown(h.board_id)) + "  " +
               shown(h.station) + "  " + shown(h.outcome) +
               (h.operator_id.empty() ? Str() : "  operator " + shown(h.operator_id)) +
               (h.slot.empty() ? Str() : "  slot " + shown(h.slot)) +
               (h.retest_of > 0 ? format("  (retest of run %lld)", h.retest_of) : Str()) +
               (h.why_stopped.empty() ? Str() : "  (" + shown(h.why_stopped) + ")") + "\n";
        for (const HistoryResult& r : h.results)
            out += "  " + pad(shown(r.test), 11) + " " + pad(shown(r.verdict), 8) + " " +
                   pad(format("%.1f s", r.seconds), 8) + "  " + shown(r.reason) +
                   (r.answered_by.empty() ? Str() : "  (answered by " + shown(r.answered_by) + ")") + "\n";
    }
    // Counted only after the separator above has looked at it; tail() reads the final count.
    ++runs_;
    return out;
}

Str HistoryText::tail() const
{
    // Without runs the head's "[" and this make "[]"; with runs the bracket closes on a line of
    // its own. An empty CSV answer is the header line alone.
    if (format_ == "json")
        return runs_ ? "\n]\n" : "]\n";
    if (format_ == "csv" || runs_)
        return Str();
    return "no runs\n";
}

bool FileOut::write(const Str& piece)
{
    // The first failure sticks: later pieces are refused without touching the file, and the first
    // reason is kept. Since stdio buffers, a full disk may show only when the file is flushed or
    // closed.
    if (!error.empty())
        return false;
    if (std::fwrite(piece.c_str(), 1, piece.size(), f_) != piece.size())
        error = std::strerror(errno);
    return error.empty();
}

bool write_history(Store& store, const Filter& f, const Str& fmt, Out& out, Str& error)
{
    // Formats each run as the store hands it over and passes it straight on, so the whole history
    // is never held here as one text. A refused piece is reported to the store as false from
    // take().
    struct Writer : RunSink {
        Writer(const Str& fmt, Out& o) : text(fmt), out(o) {}
        bool take(const HistoryRun& run) override { return out.write(text.run(run)); }
        HistoryText text;
        Out& out;
    } w(fmt, out);
    error.clear();
    // The order matters: head, runs, tail, each only if the one before succeeded. A history that
    // breaks off gets no tail, so its JSON array stays open and cannot pass for a complete answer.
    return out.write(w.text.head()) && store.history(f, w, error) && out.write(w.text.tail());
}

Str yield_text(const Yield& y, const Str& fmt)
{
    long long total = labelled_total(y);
    Str out;
    if (fmt == "json") {
        // Leaves out the braces, because a test's row puts its name before these fields while the
        // whole runs' row has nothing but them. With first_pass 45 and 50 boards the yield is
        // 0.9000.
        auto row = [](const YieldRow& r) {
            return format("\"runs\": %lld, \"passed\": %lld, \"failed\": %lld, \"errors\": %lld, "
                          "\"boards\": %lld, \"first_pass\": %lld, \"first_pass_yield\": ",
                          r.runs, r.passed, r.failed, r.errors, r.boards, r.first_pass) +
                   ratio(r.first_pass, r.boards);
        };
        out = "{\"tests\": [";
        for (size_t i = 0; i < y.tests.size(); ++i)
            out += Str(i ? "," : "") + "\n  {\"test\": " + json_string(y.tests[i].test) + ", " + row(y.tests[i]) + "}";
        out += "],\n \"runs\": {" + row(y.whole) + "},\n \"labels\": [";
        // Counts of 6, 3 and 1 give shares of 0.6000, 0.3000 and 0.1000 and cumulative values of
        // 0.6000, 0.9000 and 1.0000.
        long long running = 0;
        for (size_t i = 0; i < y.labels.size(); ++i) {
            const LabelCount& l = y.labels[i];
            running += l.count;
            out += Str(i ? "," : "") + "\n  {\"test\": " + json_string(l.test) + ", \"label\": " +
                   json_string(l.label) + format(", \"count\": %lld, \"share\": ", l.count) +
                   ratio(l.count, total) + ", \"cumulative\": " + ratio(running, total) + "}";
        }
        return out + "]}\n";
    }
    if (fmt == "csv") {
        // One table for a spreadsheet: the tests' rows, the whole runs'
        // (test "(runs)"), then the failures by label, each in the columns
        // of its kind and the others' left empty.
        out = csv_line("test", "runs", "passed", "failed", "errors", "boards", "first_pass", "first_pass_yield",
                       "label", "count", "share", "cumulative");
        // Fills the first eight of the twelve columns, where a label's line fills the test and the
        // last four. The check on boards leaves the yield's cell empty in place of ratio()'s null.
        auto line = [&](const Str& name, const YieldRow& r) {
            out += csv_line(name, format("%lld", r.runs), format("%lld", r.passed), format("%lld", r.failed),
                            format("%lld", r.errors), format("%lld", r.boards), format("%lld", r.first_pass),
                            r.boards ? ratio(r.first_pass, r.boards) : Str(), "", "", "", "");
        };
        for (const YieldRow& r : y.tests)
            line(r.test, r);
        line("(runs)", y.whole);
        long long running = 0;
        for (const LabelCount& l : y.labels) {
            running += l.count;
            out += csv_line(l.test, "", "", "", "", "", "", "", l.label, format("%lld", l.count), ratio(l.count, total),
                            ratio(running, total));
        }
        return out;
    }
    // Any format other than json and csv ends up here. The heading is spaced by hand to the rows
    // below: an 11-wide name, a blank and six digits end where "runs" ends, so a changed width
    // must be changed in both.
    out = "test          runs  passed  failed  errors  first-pass yield\n";
    auto line = [&](const Str& name, const YieldRow& r) {
        // The yield reads like "90.0% (45 of 50 boards)", or "-" when no board was counted.
        out += pad(shown(name), 11) + format(" %6lld  %6lld  %6lld  %6lld  ", r.runs, r.passed, r.failed, r.errors) +
               (r.boards ? percent(r.first_pass, r.boards) + format(" (%lld of %lld boards)", r.first_pass, r.boards)
                         : Str("-")) +
               "\n";
    };
    for (const YieldRow& r : y.tests)
        line(r.test, r);
    out += "\n";
    line("whole runs", y.whole);
    out += "  (errors of whole runs: interrupted runs)\n";
    // Nothing is sorted here: the heading holds, and the cumulative column makes sense, only if
    // y.labels arrives with the largest count first.
    out += "\nfailures and errors by label, most seen first:\n";
    if (y.labels.empty())
        out += "  none\n";
    long long running = 0;
    for (const LabelCount& l : y.labels) {
        running += l.count;
        // The strings percent() returns are temporaries that live until the end of this statement,
        // so their c_str() pointers are still valid inside format().
        out += format("  %6lld  %6s  %6s  ", l.count, percent(l.count, total).c_str(),
                      percent(running, total).c_str()) +
               pad(shown(l.test), 11) + " " + (l.label.empty() ? Str("(no label)") : shown(l.label)) + "\n";
    }
    return out;
}

} // namespace records_db
} // namespace boardrun
