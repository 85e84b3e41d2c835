/*
 * Turns finished test results into three reports: a padded text table, TAP version 13 and JUnit
 * XML. Text from a test or its settings mostly passes through an escaper for its format
 * (tap_escape, yaml_scalar, xml_escape) before put writes it to the open FILE. The functions keep
 * no state between calls, so the caller keeps the order: a TAP head before its numbered results,
 * and a JUnit head, its cases, then the tail that closes the elements the head opened.
 * write_summary and write_junit take the whole list at once and derive the totals through count.
 */
#include "report.h"

#include <cstdio>

namespace boardrun {

namespace {

// A code point a YAML or XML reader takes as it is (outside ASCII).
bool plain_code_point(unsigned cp)
{
    // Left out are the control characters 0x80 to 0x9f, the line and paragraph separators 0x2028
    // and 0x2029, the byte order mark and two noncharacters.
    return cp >= 0xa0 && cp != 0x2028 && cp != 0x2029 && cp != 0xfeff && cp != 0xfffe && cp != 0xffff;
}

Str yaml_quoted(const Str& s)
{
    auto ascii = [](unsigned char c, const void*) -> const char* {
        switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        }
        return nullptr;  // other control bytes: \xNN, their value; so is a byte that is not UTF-8
    };
    return "\"" + escape_text(s, ascii, nullptr, plain_code_point, true) + "\"";
}

// Whether a text can go into a plain literal block ("|") that YAML and
// the smaller YAML dialect of TAP 13 readers both read back unchanged: one
// line end at its end, no empty line (it would end the block for a TAP
// reader), no blank at its start (it would set the indentation), no line
// that reads as a YAML document marker, only printable characters.
bool literal_safe(const Str& s)
{
    // The size test comes first because s[s.size() - 2] needs two bytes. "ok\n" goes on to the
    // line checks; "ok", "\n" and "ok\n\n" are refused here.
    if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n' || s[0] == ' ' || s[0] == '\n')
        return false;
    size_t line_start = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            // Leading blanks are skipped before both checks, so a line of blanks alone counts as
            // empty and an indented "---" still counts as a marker. The last line is checked too,
            // since the text is known to end in a line end.
            size_t b = line_start;
            while (b < i && s[b] == ' ')
                ++b;
            if (b == i)
                return false;
            Str l = s.substr(b, i - b);
            if (l.starts_with("...") || l.starts_with("---"))
                return false;
            line_start = ++i;
            continue;
        }
        if (c < 0x80) {
            // Tabs and carriage returns are refused here as well, so one tab in a test's output
            // sends the whole text to the quoted form.
            if (c < 0x20 || c == 0x7f)
                return false;
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t n = utf8_at(s, i, cp);
        // A length of 0 has to end the check: i would not move on and the loop would never finish.
        if (n == 0 || !plain_code_point(cp))
            return false;
        i += n;
    }
    return true;
}

Str fixed(double v, int digits)
{
    return format("%.*f", digits, v);
}

// Text wider than the column is kept whole and pushes the rest of its line to the right. The width
// is counted in bytes, not characters.
Str pad(const Str& s, size_t width)
{
    return s.size() >= width ? s : s + Str(width - s.size(), ' ');
}

// Only reached for fail and error: write_tap_result returns before it for the other verdicts.
const char* tap_severity(Verdict v)
{
    return v == Verdict::error ? "error" : "fail";
}

} // namespace

Str tap_escape(const Str& text)
{
    Str out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An unescaped # could start a TAP directive, so a name holding "# SKIP" would change how
        // its result is read. Line ends become blanks below to keep the text on one line.
        if (c == '\\' || c == '#')
            out += '\\';
        out += c == '\n' || c == '\r' ? ' ' : c;
    }
    // Control bytes and bytes that are not UTF-8 as \xNN: a TAP reader
    // takes the line as text.
    return printable(out);
}

// Either form ends in its own line end, so callers write only the key before it. The indent must
// be deeper than the key's: "a\nb\n" at 4 gives "|", then "a" and "b" each after four blanks.
Str yaml_scalar(const Str& s, int indent)
{
    if (!literal_safe(s))
        return yaml_quoted(s) + "\n";
    Str out = "|\n";
    Str margin(static_cast<size_t>(indent), ' ');
    size_t at = 0;
    while (at < s.size()) {
        // literal_safe has made sure of a final line end, so each search finds one and the loop
        // stops exactly at the end of the text.
        size_t nl = s.find('\n', at);
        out += margin + s.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

Str xml_escape(const Str& s, bool attribute)
{
    // XML 1.0 cannot carry the other control characters at all: they
    // become \xNN, as do bytes that are not UTF-8.
    auto ascii = [](unsigned char c, const void* context) -> const char* {
        // The lambda captures nothing; the flag reaches it through the context pointer, which
        // points at this call's own parameter.
        bool attr = *static_cast<const bool*>(context);
        switch (c) {
        case '&': return "&amp;";
        // Doubled, so that a \xNN always stands for one byte.
        case '\\': return "\\\\";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return attr ? "&quot;" : "\"";
        // An XML reader turns a bare CR into LF, and line ends and tabs inside an attribute into
        // blanks; as character references they survive.
        case '\r': return "&#13;";
        case '\n': return attr ? "&#10;" : "\n";
        case '\t': return attr ? "&#9;" : "\t";
        }
        return nullptr;
    };
    // Wider than plain_code_point: XML 1.0 allows 0x80 to 0x9f, 0x2028 and 0xfeff as they are.
    auto keep = [](unsigned cp) { return cp != 0xfffe && cp != 0xffff; };
    return escape_text(s, ascii, &attribute, keep, false);
}

// not_run stays 0, since a test left unrun has no Result; a caller that cuts a run short has to
// fill it in.
Counts count(const List<Result>& results)
{
    Counts c;
    for (const auto& r : results)
        switch (r.judgement.verdict) {
        case Verdict::pass: ++c.pass; break;
        case Verdict::fail: ++c.fail; break;
        case Verdict::error: ++c.error; break;
        case Verdict::skip: ++c.skip; break;
        case Verdict::operator_: ++c.operator_; break;
        }
    return c;
}

Str result_line(const Result& r, size_t width)
{
    return pad(r.name, width) + "  " + pad(verdict_name(r.judgement.verdict), 8) + "  " +
           pad(format_seconds(r.outcome.seconds) + " / " + format_seconds(r.outcome.limit), 16) +
           "  " + printable(r.judgement.reason);
}

namespace {

// Written by length, never as a format string, so a % in a test's output is plain text.
void put(FILE* f, const Str& s)
{
    std::fwrite(s.c_str(), 1, s.size(), f);
}

} // namespace

void write_summary(FILE* f, const List<Result>& results)
{
    // Starts at the length of the heading "test". The widths 8 and 16 below must stay the same as
    // in result_line, or the headings drift off their columns.
    size_t w = 4;
    for (const auto& r : results)
        w = r.name.size() > w ? r.name.size() : w;
    put(f, pad("test", w) + "  " + pad("verdict", 8) + "  " + pad("time / limit", 16) + "  reason\n");
    for (const auto& r : results)
        put(f, result_line(r, w) + "\n");
    Counts c = count(results);
    std::fprintf(f, "%zu tests: %d passed, %d failed, %d errors, %d skipped, %d for the operator\n",
                 results.size(), c.pass, c.fail, c.error, c.skip, c.operator_);
}

void write_tap_head(FILE* f, size_t planned, const RunInfo& info)
{
    // The plan comes before any result, so a reader can tell from it that a run stopped early.
    std::fprintf(f, "TAP version 13\n1..%zu\n", planned);
    if (!info.board_id.empty())
        put(f, "# board " + tap_escape(info.board_id) + "\n");
    if (!info.slot.empty())
        put(f, "# slot " + tap_escape(info.slot) + "\n");
}

void write_tap_result(FILE* f, size_t number, const Result& r)
{
    const Judgement& j = r.judgement;
    bool ok = j.verdict == Verdict::pass || j.verdict == Verdict::skip || j.verdict == Verdict::operator_;
    put(f, format("%s %zu - ", ok ? "ok" : "not ok", number) + tap_escape(r.name));
    // This # is written outside tap_escape because it must start the directive; the reason after
    // it is escaped.
    if (j.verdict == Verdict::skip || j.verdict == Verdict::operator_)
        put(f, " # SKIP " + tap_escape(j.reason));
    put(f, "\n");
    if (ok)
        return;
    const Outcome& o = r.outcome;
    put(f, "  ---\n");
    put(f, "  message: " + yaml_scalar(j.reason, 4));
    put(f, format("  severity: %s\n", tap_severity(j.verdict)));
    put(f, format("  type: %s\n", j.type));
    put(f, "  label: " + j.label + "\n");
    // Adding 0.5 before the cast rounds to the nearest millisecond: 0.2346 s gives 235.1, written
    // as 235.
    put(f, format("  duration_ms: %ld\n", static_cast<long>(o.seconds * 1000 + 0.5)));
    put(f, format("  limit_s: %g\n", o.limit));
    // A test that could not be started has neither an exit status nor a signal, and gets neither
    // line.
    if (o.exited)
        put(f, format("  exitcode: %d\n", o.status));
    else if (o.signal)
        put(f, format("  signal: %d\n", o.signal));
    put(f, "  output: " + yaml_scalar(o.out, 4));
    put(f, "  stderr: " + yaml_scalar(o.err, 4));
    put(f, "  ...\n");
}

void write_tap_bail(FILE* f, const Str& reason)
{
    put(f, "Bail out! " + tap_escape(reason) + "\n");
}

namespace {

Str attr(const Str& s)
{
    return xml_escape(s, true);
}

} // namespace

void write_junit_head(FILE* f, const Counts& c, size_t tests, const RunInfo& info)
{
    // The sums follow the elements the cases get: unrun tests are written as <error>, operator
    // tests as <skipped>. With 2 errors and 3 unrun, errors is 5. The one suite holds every case,
    // so both elements carry the same totals.
    Str totals = format(" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\"", tests,
                        c.fail, c.error + c.not_run, c.skip + c.operator_, info.seconds);
    Str stamp = info.start_time;
    // JUnit's timestamp carries no time zone, so "04:30:00Z" becomes "04:30:00"; the start-time
    // property keeps the Z.
    if (!stamp.empty() && stamp.back() == 'Z')
        stamp.pop_back();
    put(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    put(f, "<testsuites name=\"boardrun\"" + totals + ">\n");
    put(f, "  <testsuite name=\"boardtest\"" + totals + " timestamp=\"" + attr(stamp) +
               "\" hostname=\"" + attr(info.host) + "\">\n");
    put(f, "    <properties>\n");
    auto prop = [&](const char* name, const Str& value) {
        put(f, Str("      <property name=\"") + name + "\" value=\"" + attr(value) + "\"/>\n");
    };
    if (!info.board_id.empty())
        prop("board-id", info.board_id);
    if (!info.slot.empty())
        prop("slot", info.slot);
    prop("start-time", info.start_time);
    prop("host", info.host);
    prop("boardtest", info.boardtest);
    put(f, "    </properties>\n");
}

void write_junit_case(FILE* f, const Result& r)
{
    const Judgement& j = r.judgement;
    const Outcome& o = r.outcome;
    put(f, "    <testcase name=\"" + attr(r.name) + "\" classname=\"boardtest\" time=\"" +
               fixed(o.seconds, 3) + "\">\n");
    // Used only for fail and error. The last part reads like "exit status 3", "signal 9" or "not
    // started", in that order of choice.
    Str detail = "label " + j.label + ", limit " + format_seconds(o.limit) + ", " +
                 (o.exited ? format("exit status %d", o.status)
                           : o.signal ? format("signal %d", o.signal) : Str("not started"));
    switch (j.verdict) {
    case Verdict::fail:
    case Verdict::error: {
        const char* element = j.verdict == Verdict::fail ? "failure" : "error";
        put(f, Str("      <") + element + " message=\"" + attr(j.reason) + "\" type=\"" + attr(j.type) +
                   "\">" + xml_escape(detail, false) + "</" + element + ">\n");
        break;
    }
    case Verdict::skip:
    case Verdict::operator_:
        put(f, "      <skipped message=\"" + attr(j.reason) + "\"/>\n");
        break;
    case Verdict::pass:
        break;
    }
    // Both streams are written whatever the verdict, while the TAP report gives them only for
    // tests that failed or erred.
    put(f, "      <system-out>" + xml_escape(o.out, false) + "</system-out>\n");
    put(f, "      <system-err>" + xml_escape(o.err, false) + "</system-err>\n");
    put(f, "    </testcase>\n");
}

// The caller must also count each of these in Counts::not_run, or the head's errors total will not
// match the cases.
void write_junit_not_run(FILE* f, const Str& name, const Str& reason)
{
    put(f, "    <testcase name=\"" + attr(name) + "\" classname=\"boardtest\" time=\"0.000\">\n");
    put(f, "      <error message=\"" + attr(reason) + "\" type=\"not-run\"/>\n");
    put(f, "    </testcase>\n");
}

void write_junit_tail(FILE* f)
{
    put(f, "  </testsuite>\n</testsuites>\n");
}

// For a run whose results are all in memory. When cases are written as tests finish, they have to
// be held apart until the head, with its totals, can go before them.
void write_junit(FILE* f, const List<Result>& results, const RunInfo& info)
{
    write_junit_head(f, count(results), results.size(), info);
    for (const auto& r : results)
        write_junit_case(f, r);
    write_junit_tail(f);
}

} // namespace boardrun
