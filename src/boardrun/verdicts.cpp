// The verdict table.  Each row restates what boardtest's own lines mean for
// one test; the texts are boardtest's, compared exactly.
#include "verdicts.h"

#include <cstring>

namespace boardrun {

namespace {

void need(VerdictRow& r, Match how, const char* text, const char* reason = "{line}")
{
    r.need[r.needs++] = {how, text, reason};
}

void fail(VerdictRow& r, Match how, const char* text, const char* reason)
{
    r.fail[r.fails++] = {how, text, reason};
}

VerdictRow banners_only(const char* name)
{
    VerdictRow r;
    r.name = name;
    r.kind = Kind::banners;
    r.limit = 5;
    r.waits = "no wait: banners only";
    return r;
}

VerdictRow key_test(const char* name, const char* pass_line, const char* prompt)
{
    VerdictRow r;
    r.name = name;
    r.kind = Kind::judged;
    need(r, Match::line, pass_line);
    r.missing = "no key press reported";
    r.prompt = prompt;
    r.limit = 60;
    r.waits = "no wait of its own: waits for a person to press the key";
    return r;
}

const int max_rows = 32;
VerdictRow table[max_rows];
size_t table_size = 0;

void add(const VerdictRow& r)
{
    if (table_size < max_rows)
        table[table_size++] = r;
}

void make_table()
{
    VerdictRow r;

    r = VerdictRow();
    r.name = "BACKLIGHT";
    r.kind = Kind::operator_;
    need(r, Match::prefix, "[backlight] brightness : ");
    r.missing = "no brightness line";
    fail(r, Match::line, "error", "backlight attribute cannot be opened");
    fail(r, Match::line, "error 1", "backlight attribute cannot be read");
    r.question = "Is the backlight on, as bright as the brightness line says?";
    r.limit = 10;
    r.waits = "no wait";
    add(r);

    r = VerdictRow();
    r.name = "LED";
    r.kind = Kind::operator_;
    need(r, Match::line, "[led-aux-bar] turn on ");
    need(r, Match::prefix, "[led-aux-bar] brightness : ");
    r.missing = "no brightness line";
    fail(r, Match::line, "[led-aux-bar] error", "red LED attribute cannot be opened");
    fail(r, Match::line, "[led-aux-bar] error 1", "orange LED refused its last write");
    r.question = "Did the LEDs light red, then blue, then orange?";
    r.limit = 15;
    r.waits = "3 s: three LEDs, 1 s each";
    add(r);

    add(key_test("KEY911", "[KEY911] Key Press Down!! ", "press the 911 key"));
    add(key_test("KEYPOWER", "[KEYPOWER] Key Press Down!! ", "press the power key"));

    r = VerdictRow();
    r.name = "RTC";
    r.kind = Kind::operator_;
    need(r, Match::prefix, "[RTC] write : ");
    r.missing = "no write line";
    r.stderr_fails = true;
    r.question = "Did the clock show its write time, then a read time about 2 s later?";
    r.limit = 15;
    r.waits = "4 s: two 2 s waits, plus two cat commands";
    add(r);

    r = VerdictRow();
    r.name = "VIBRATOR";
    r.kind = Kind::operator_;
    fail(r, Match::line, "[VIBRATOR] error", "vibrator attribute cannot be opened or written");
    r.question = "Did the vibrator run for about two seconds?";
    r.limit = 10;
    r.waits = "2 s: the motor runs 2 s";
    add(r);

    add(banners_only("NORFLASH"));
    add(banners_only("SENSOR"));
    add(banners_only("SDCARD"));

    r = VerdictRow();
    r.name = "TOUCHPANEL";
    r.kind = Kind::operator_;
    // The twentieth sample: number, time stamp, x, y, pressure.
    need(r, Match::shape, "20 - %d.%d: %d %d %d");
    r.missing = "fewer than 20 touch samples";
    r.question = "Did the 20 samples follow your stroke across the panel?";
    r.prompt = "draw a stroke on the touch panel";
    r.limit = 60;
    r.waits = "no wait of its own: waits for a person to touch the panel (20 samples)";
    add(r);

    r = VerdictRow();
    r.name = "LCD";
    r.kind = Kind::operator_;
    need(r, Match::line, "[LCD] show red");
    need(r, Match::line, "[LCD] show green");
    need(r, Match::line, "[LCD] show blue");
    r.missing = "not every colour was shown";
    fail(r, Match::line, "failed to save current console", "no virtual terminal could be taken");
    fail(r, Match::line, "failed to open fb", "frame buffer cannot be used");
    r.stderr_fails = true;
    r.question = "Did the whole screen show red, then green, then blue?";
    r.limit = 20;
    r.waits = "6 s: three colours, 2 s each, plus two VT switches";
    add(r);

    add(banners_only("AUDIO"));

    r = VerdictRow();
    r.name = "GPS";
    r.kind = Kind::judged;
    // Judged by absence: a signal check that never passes prints nothing
    // of its own.
    need(r, Match::line, "[GPS] Signal testing OK");
    r.missing = "no satellite above 44 dB-Hz";
    fail(r, Match::prefix, "[GPS] Can't Open GPS sysfs power control", "GPS power attribute cannot be opened");
    fail(r, Match::prefix, "[GPS] Power on failed ; PMU ", "{line}");
    fail(r, Match::line, "[GPS] NMEA data receive failed 00", "no data from the receiver");
    fail(r, Match::line, "[GPS] Cold start testing failed 00", "receiver kept talking after the stop command");
    fail(r, Match::line, "[GPS] Cold start testing failed 01", "no known NMEA sentence after the start command");
    r.limit = 90;
    r.waits = "about 5 s of fixed waits, then up to 180 NMEA lines (about 20 s at one burst a second)";
    add(r);

    r = VerdictRow();
    r.name = "GSM";
    r.kind = Kind::operator_;
    need(r, Match::line, " print GSM firmware version: ");
    r.missing = "no firmware version line";
    r.stderr_fails = true;
    r.question = "Is the GSM firmware version shown the expected one?";
    r.limit = 30;
    r.waits = "no wait of its own: one AT command through celvotool";
    add(r);

    r = VerdictRow();
    r.name = "DIAL";
    r.kind = Kind::operator_;
    r.stderr_fails = true;
    r.question = "Did the dial-out call go through?";
    r.limit = 60;
    r.waits = "no wait of its own: a call placed through celvotool";
    add(r);

    r = VerdictRow();
    r.name = "BLUETOOTH";
    r.kind = Kind::operator_;
    fail(r, Match::line, "[BLUETOOTH] error", "Bluetooth power or reset attribute cannot be used");
    r.stderr_fails = true;
    r.question = "Did lsusb list the Bluetooth module and hcitool scan find the station's device?";
    r.limit = 30;
    r.waits = "1 s, plus lsusb and an inquiry scan (about 10 s)";
    add(r);

    add(banners_only("WIRELESS"));

    r = VerdictRow();
    r.name = "GRAPHICS";
    r.kind = Kind::judged;
    need(r, Match::line, "[GRAPHICS] VRAM => ok");
    need(r, Match::line, "[GRAPHICS] CMDQ => ok");
    r.missing = "no command queue verdict";
    fail(r, Match::line, "[GRAPHICS] VRAM => fail", "video memory read back wrong");
    fail(r, Match::line, "[GRAPHICS] CMDQ => fail", "command queue failed");
    r.limit = 30;
    r.waits = "1 MiB of video memory and 100 queue flushes of 1 ms";
    add(r);

    r = VerdictRow();
    r.name = "BATTERY";
    r.kind = Kind::judged;
    need(r, Match::shape, "[BATTERY] %d V");
    r.missing = "no voltage line";
    // These verdicts have no line end: the end banner may follow on the
    // same line, so they are matched as the start of a line.
    fail(r, Match::prefix, "[BATTERY] Fail ", "voltage attribute missing, unreadable or empty");
    fail(r, Match::prefix, "[BATTERY] 0 V : Fail", "battery voltage reads 0");
    fail(r, Match::prefix, "[BATTERY] 65536 V : Fail", "battery voltage reads 65536");
    r.limit = 10;
    r.waits = "no wait: ten reads";
    add(r);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool shape_match(const char* p, const char* l)
{
    while (*p) {
        if (p[0] == '%' && p[1] == 'd') {
            if (*l == '-')
                ++l;
            if (!is_digit(*l))
                return false;
            while (is_digit(*l))
                ++l;
            p += 2;
        } else if (*p == ' ') {
            if (*l != ' ')
                return false;
            while (*l == ' ')
                ++l;
            ++p;
        } else if (*p++ != *l++) {
            return false;
        }
    }
    return *l == '\0';
}

Str expand(const char* reason, const Str& l)
{
    Str r(reason);
    size_t at = r.find("{line}");
    if (at == Str::npos)
        return r;
    return r.substr(0, at) + l + r.substr(at + 6);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Str trim(const Str& s)
{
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
    const char* d = strsignal(sig);
    return d ? format("killed by signal %d (%s)", sig, d) : format("killed by signal %d", sig);
}

} // namespace

const VerdictRow* verdict_table(size_t* count)
{
    if (table_size == 0)
        make_table();
    *count = table_size;
    return table;
}

const VerdictRow* verdict_row(const char* name)
{
    size_t n;
    const VerdictRow* rows = verdict_table(&n);
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(rows[i].name, name) == 0)
            return &rows[i];
    return nullptr;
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

bool matches(const Pattern& p, const Str& l)
{
    switch (p.how) {
    case Match::line:
        return l == p.text;
    case Match::prefix:
        return l.starts_with(p.text);
    case Match::shape:
        return std::strlen(l.c_str()) == l.size() && shape_match(p.text, l.c_str());
    }
    return false;
}

Str last_line(const Str& text)
{
    List<Str> lines = split_lines(text);
    for (size_t i = lines.size(); i-- > 0;)
        if (!trim(lines[i]).empty())
            return trim(lines[i]);
    return Str();
}

Judgement judge(const VerdictRow& row, const char* start_banner, const char* end_banner,
                const Outcome& o)
{
    Judgement j;
    j.verdict = Verdict::error;
    // The most telling last line: failure reports go to standard error.
    Str last = last_line(o.err);
    if (last.empty())
        last = last_line(o.out);
    Str last_words = last.empty() ? Str() : ": " + last;

    if (o.start_failed) {
        j.type = "start";
        j.reason = last.empty() ? Str("boardtest could not be started") : last;
        return j;
    }
    if (o.interrupted) {
        j.type = "interrupted";
        j.reason = "interrupted" + last_words;
        return j;
    }
    if (o.timed_out) {
        j.type = "timeout";
        j.reason = format("past its limit of %g s", o.limit) + last_words;
        return j;
    }
    if (!o.exited) {
        j.type = "signal";
        j.reason = signal_text(o.signal) + last_words;
        return j;
    }
    Str status = format("exit status %d", o.status);
    size_t start = find_banner(o.out, start_banner, 0, false);
    if (start == Str::npos) {
        j.type = "no-start-banner";
        j.reason = last.empty() ? "no start banner (" + status + ")"
                                : last + " (" + status + ", no start banner)";
        return j;
    }
    size_t body_at = o.out.find('\n', start);
    body_at = body_at == Str::npos ? o.out.size() : body_at + 1;
    size_t end = find_banner(o.out, end_banner, body_at, true);
    if (end == Str::npos) {
        // The test ended the process: its last words say why.
        j.type = "no-end-banner";
        j.reason = last.empty() ? "no end banner (" + status + ")"
                                : last + " (" + status + ", no end banner)";
        return j;
    }
    if (o.status != 0) {
        j.type = "exit";
        j.reason = status;
        return j;
    }

    List<Str> lines = split_lines(o.out.substr(body_at, end - body_at));
    Str err_line = first_line(o.err);
    for (const Str& l : lines)
        for (int k = 0; k < row.fails; ++k)
            if (matches(row.fail[k], l)) {
                j.verdict = Verdict::fail;
                j.type = "fail";
                j.reason = expand(row.fail[k].reason, trim(l));
                if (!err_line.empty())
                    j.reason += " (" + err_line + ")";
                return j;
            }
    if (row.stderr_fails && !err_line.empty()) {
        j.verdict = Verdict::fail;
        j.type = "fail";
        j.reason = "standard error: " + err_line;
        return j;
    }
    Str shown;
    for (int k = 0; k < row.needs; ++k) {
        bool seen = false;
        for (const Str& l : lines)
            if (matches(row.need[k], l)) {
                seen = true;
                shown = expand(row.need[k].reason, trim(l));
                break;
            }
        if (!seen) {
            j.verdict = Verdict::fail;
            j.type = "fail";
            j.reason = row.missing;
            return j;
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

} // namespace boardrun
