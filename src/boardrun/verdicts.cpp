// Judging a run by its test's record.  The texts are boardtest's own (its
// probes print them through the same macros), compared exactly.
#include "verdicts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests.h"

namespace boardrun {

namespace {

// Turns how one finished run ended, and what it printed, into a verdict with a reason, a type and
// a label. judge() first has ran_to_its_end() sort out runs that broke off, lack a banner or
// exited with a nonzero status; that function also hands back where the body between the banners
// lies. The body is then held against the record's fail patterns, standard error, and the pass
// patterns with their bands, in that order, and the first failure decides. An operator's test
// leaves judge() still open, and operator_judgement() settles it from the reply.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks pattern and line together without backtracking: an integer conversion takes a whole run of
// digits, a space takes one or more spaces, and other characters must be equal. With the pattern
// "fix %ld ok", the line "fix   -12 ok" matches and "fix 12 ok." does not.
bool shape_match(const char* p, const char* l)
{
    while (*p) {
        if (p[0] == '%') {
            // A printf conversion of an integer: flags and width, 'l', 'd'.
            const char* c = p + 1;
            bool width = false;
            while (is_digit(*c))
                width = width || *c++ != '0';
            while (*c == 'l')
                ++c;
            // A pattern with another conversion, such as %s or %%, matches no line at all.
            if (*c != 'd')
                return false;
            // A conversion with a width, such as %5d, may have been padded with spaces; without a
            // width, a space here fails the match.
            if (width)
                while (*l == ' ')
                    ++l;
            if (*l == '-')
                ++l;
            if (!is_digit(*l))
                return false;
            while (is_digit(*l))
                ++l;
            p = c + 1;
        } else if (*p == ' ') {
            if (*l != ' ')
                return false;
            while (*l == ' ')
                ++l;
            ++p;
        } else if (*p++ != *l++) {
            // Also catches a line that ends too early: its terminator differs from the pattern's
            // character, so l is never moved beyond it and read.
            return false;
        }
    }
    // The pattern is used up; text left over in the line means no match.
    return *l == '\0';
}

// The first whole number of a line (optional '-', digits); false if none
// or too long for a long.
bool first_number(const Str& l, long& value)
{
    const char* s = l.c_str();
    for (; *s; ++s) {
        if (is_digit(*s) || (*s == '-' && is_digit(s[1]))) {
            char* end = nullptr;
            // strtol reports overflow only through errno and does not clear it on success, so an
            // old value would look like a failure.
            errno = 0;
            value = std::strtol(s, &end, 10);
            return errno == 0;
        }
    }
    return false;
}

Str expand(const char* reason, const Str& l)
{
    Str r(reason);
    size_t at = r.find("{line}");
    if (at == Str::npos)
        return r;
    // 6 is the length of "{line}". Only the first placeholder is replaced, and the inserted line
    // is not searched again.
    return r.substr(0, at) + l + r.substr(at + 6);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Str trim(const Str& s)
{
    // b and e bound a half-open range; for a text of blanks only they meet, and the result is
    // empty.
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The lines of a text: without line ends and one carriage return before
// them; a last line without a line end counts.
List<Str> split_lines(const Str& text)
{
    List<Str> lines;
    size_t at = 0;
    // Stopping at the size keeps a final line end from adding an empty line: "a\n\nb\n" gives "a",
    // "" and "b".
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        Str l = text.substr(at, nl == Str::npos ? Str::npos : nl - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(l);
        if (nl == Str::npos)
            break;
        at = nl + 1;
    }
    return lines;
}

Str first_line(const Str& text)
{
    for (const Str& l : split_lines(text))
        if (!trim(l).empty())
            return trim(l);
    return Str();
}

// Where a banner stands as a line of its own (followed by a line end, or
// ending the output); npos if nowhere.  The end banner may follow text of
// the line before it that had no line end, so only what follows is checked.
size_t find_banner(const Str& out, const char* banner, size_t from, bool last)
{
    // With `last` the search goes on and keeps the latest match; otherwise the first one ends it.
    size_t found = Str::npos;
    size_t n = std::strlen(banner);
    size_t at = from;
    while ((at = out.find(banner, at, n)) != Str::npos) {
        size_t after = at + n;
        bool ends = after == out.size() || out[after] == '\n' ||
                    (out[after] == '\r' && (after + 1 == out.size() || out[after + 1] == '\n'));
        if (ends) {
            found = at;
            if (!last)
                break;
        }
        ++at;
    }
    return found;
}

Str signal_text(int sig)
{
    // strsignal may give null, in which case the number stands alone.
    const char* d = strsignal(sig);
    return d ? format("killed by signal %d (%s)", sig, d) : format("killed by signal %d", sig);
}

} // namespace

const VerdictRow* verdict_row(const char* name)
{
    const TestInfo* t = find_test(name);
    return t ? t->record : nullptr;
}

const Band* record_band(const VerdictRow& row)
{
    for (const Pattern& p : row.pass)
        if (p.text && p.band)
            return p.band;
    return nullptr;
}

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::judged: return "its lines";
    case Kind::operator_: return "operator";
    case Kind::banners: return "nothing";
    }
    return "?";
}

Str test_label(const char* name, const char* what)
{
    Str l;
    // Lowers ASCII letters only, whatever the locale; `what` is appended unchanged, so "GPS" and
    // "timeout" give "gps.timeout".
    for (const char* c = name; *c; ++c)
        l += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    return l + "." + what;
}

const char* verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::pass: return "pass";
    case Verdict::fail: return "fail";
    case Verdict::error: return "error";
    case Verdict::skip: return "skip";
    case Verdict::operator_: return "operator";
    }
    return "?";
}

// p.text must not be null; judge() checks that before each call.
bool matches(const Pattern& p, const Str& l)
{
    switch (p.how) {
    case Match::line:
        return l == p.text;
    case Match::prefix:
        return l.starts_with(p.text);
    case Match::shape:
        // shape_match() stops at a null byte, so a line with one inside is refused here; otherwise
        // only its beginning would be compared.
        return std::strlen(l.c_str()) == l.size() && shape_match(p.text, l.c_str());
    }
    return false;
}

Str last_line(const Str& text)
{
    List<Str> lines = split_lines(text);
    // The test comes before the decrement, so the unsigned index ends at 0 and an empty list is
    // never indexed.
    for (size_t i = lines.size(); i-- > 0;)
        if (!trim(lines[i]).empty())
            return trim(lines[i]);
    return Str();
}

namespace {

Judgement failed(const Str& reason, const char* label)
{
    Judgement j;
    j.verdict = Verdict::fail;
    j.type = "fail";
    j.reason = reason;
    j.label = label;
    return j;
}

// Whether a run, from its start to its end banner, is judged at all; if
// not, the error in `j`.  `body` is where the lines between the banners lie.
bool ran_to_its_end(const VerdictRow& row, const char* start_banner, const char* end_banner,
                    const Outcome& o, Judgement& j, size_t& body_at, size_t& end)
{
    j.verdict = Verdict::error;
    // The most telling last line: failure reports go to standard error.
    Str last = last_line(o.err);
    if (last.empty())
        last = last_line(o.out);
    Str last_words = last.empty() ? Str() : ": " + last;
    Str status = format("exit status %d", o.status);
    size_t start = Str::npos;
    // The order matters: a run that boardrun itself ended may not have exited normally either, and
    // would be reported as a plain signal if that were tested first.
    if (o.start_failed) {
        j.type = "start";
        j.reason = last.empty() ? Str("boardtest could not be started") : last;
    } else if (o.interrupted) {
        j.type = "interrupted";
        j.reason = "interrupted" + last_words;
    } else if (o.timed_out) {
        j.type = "timeout";
        j.reason = format("past its limit of %g s", o.limit) + last_words;
    } else if (!o.exited) {
        j.type = "signal";
        j.reason = signal_text(o.signal) + last_words;
    } else if ((start = find_banner(o.out, start_banner, 0, false)) == Str::npos) {
        j.type = "no-start-banner";
        j.reason = last.empty() ? "no start banner (" + status + ")"
                                : last + " (" + status + ", no start banner)";
    } else {
        // The body starts after the start banner's line end, and the end banner is sought only
        // from there. For banners S and E, "S\nok\nE\n" gives body_at 2 and end 5, so the body is
        // "ok\n". If the output stops right at the start banner, the body is empty and no end
        // banner is found.
        body_at = o.out.find('\n', start);
        body_at = body_at == Str::npos ? o.out.size() : body_at + 1;
        // Taking the last end banner leaves an earlier copy inside the body, where it is judged
        // like other lines.
        end = find_banner(o.out, end_banner, body_at, true);
        if (end == Str::npos) {
            // The test ended the process: its last words say why.
            j.type = "no-end-banner";
            j.reason = last.empty() ? "no end banner (" + status + ")"
                                    : last + " (" + status + ", no end banner)";
        } else if (o.status != 0) {
            j.type = "exit";
            j.reason = status;
        } else {
            return true;
        }
    }
    j.label = test_label(row.name, j.type);
    return false;
}

} // namespace

// A fail line outranks a missing pass line, and the record's kind counts only once all these
// checks are through, so an operator's test can fail before anyone is asked.
Judgement judge(const VerdictRow& row, const char* start_banner, const char* end_banner,
                const Outcome& o, const Band* band)
{
    Judgement j;
    size_t body_at = 0, end = 0;
    if (!ran_to_its_end(row, start_banner, end_banner, o, j, body_at, end))
        return j;

    List<Str> lines = split_lines(o.out.substr(body_at, end - body_at));
    Str err_line = first_line(o.err);
    // Lines form the outer loop, so the earliest offending line decides; the record's order
    // matters only between patterns that match that same line.
    for (const Str& l : lines)
        for (const Pattern& f : row.fail)
            if (f.text && matches(f, l)) {
                Str reason = expand(f.reason, trim(l));
                if (!err_line.empty())
                    reason += " (" + err_line + ")";
                return failed(reason, f.label);
            }
    // An empty label means the record does not judge standard error; its first line then shows up
    // only beside a fail line's reason.
    if (*row.stderr_label && !err_line.empty())
        return failed("standard error: " + err_line, row.stderr_label);
    Str shown;
    // Each pattern needs a matching line, but their order in the output is not checked and one
    // line may serve several patterns. The first entry without a text ends the list.
    for (const Pattern& need : row.pass) {
        if (!need.text)
            break;
        const Str* seen = nullptr;
        for (const Str& l : lines)
            if (matches(need, l)) {
                seen = &l;
                break;
            }
        if (!seen)
            return failed(row.missing, row.missing_label);
        // Overwritten for each pattern, so a pass reports the reason of the last one.
        shown = expand(need.reason, trim(*seen));
        // The caller's band only replaces one the record has; a pattern without a band stays
        // unchecked.
        const Band* b = need.band ? (band ? band : need.band) : nullptr;
        long reading = 0;
        bool read = b && first_number(*seen, reading);
        if (read) {
            j.has_reading = true;
            j.reading = reading;
            j.band_low = b->low;
            j.band_high = b->high;
        }
        // Both limits belong to the band: with 3600-4200, 4200 passes and 4201 fails. A line whose
        // number cannot be read fails as well.
        if (b && (!read || reading < b->low || reading > b->high)) {
            Judgement f = failed(shown + format(" outside %ld-%ld %s", b->low, b->high, b->unit), b->label);
            // failed() builds a fresh judgement, so the reading and its band have to be carried
            // over from j.
            f.has_reading = j.has_reading;
            f.reading = j.reading;
            f.band_low = j.band_low;
            f.band_high = j.band_high;
            return f;
        }
    }
    j.type = "";
    switch (row.kind) {
    case Kind::judged:
        j.verdict = Verdict::pass;
        j.reason = shown;
        break;
    case Kind::operator_:
        j.verdict = Verdict::operator_;
        j.reason = Str("needs the operator: ") + row.question;
        break;
    case Kind::banners:
        j.verdict = Verdict::skip;
        j.reason = "banners only: nothing to check";
        break;
    }
    return j;
}

const char* reply_answer(Reply r)
{
    // Late, end of input and interrupted all count as "none".
    return r == Reply::yes ? "yes" : r == Reply::no ? "no" : "none";
}

Judgement operator_judgement(const char* name, const char* question, Reply reply, double limit,
                             const Str& interruption)
{
    Judgement j;
    // Only a "no" keeps this type; the other replies replace it below.
    j.type = "operator";
    switch (reply) {
    case Reply::yes:
        j.verdict = Verdict::pass;
        j.reason = "confirmed by the operator";
        j.type = "";
        break;
    case Reply::no:
        j.verdict = Verdict::fail;
        j.reason = Str("not confirmed by the operator: ") + question;
        j.label = test_label(name, "not-confirmed");
        break;
    case Reply::interrupted:
        j.verdict = Verdict::error;
        j.type = "interrupted";
        j.reason = interruption + " before the operator answered: " + question;
        j.label = test_label(name, "interrupted");
        break;
    // Nobody answered: the board was not judged, so the test did not fail
    // either; it erred, as a test that could not run to its end does.
    case Reply::end_of_input:
        j.verdict = Verdict::error;
        j.type = "no-answer";
        j.reason = Str("no answer: end of input: ") + question;
        j.label = test_label(name, j.type);
        break;
    case Reply::late:
        j.verdict = Verdict::error;
        j.type = "no-answer";
        j.reason = "no answer within " + format_seconds(limit) + ": " + question;
        j.label = test_label(name, j.type);
        break;
    }
    return j;
}

} // namespace boardrun
