// The verdict table.  Each row restates what boardtest's own lines mean for
// one test; the texts are boardtest's, compared exactly.
#include "verdicts.h"

#include <csignal>
#include <cstring>
#include <regex>

namespace boardrun {

namespace {

Pattern line(const char* text, const char* reason) { return {Match::line, text, reason}; }
Pattern prefix(const char* text, const char* reason) { return {Match::prefix, text, reason}; }
Pattern regex(const char* text, const char* reason) { return {Match::regex, text, reason}; }

VerdictRow banners_only(const char* name)
{
    VerdictRow r;
    r.name = name;
    r.kind = Kind::banners;
    r.limit = 5;
    r.waits = "no wait: banners only";
    return r;
}

VerdictRow key_test(const char* name, const char* key)
{
    VerdictRow r;
    r.name = name;
    r.kind = Kind::judged;
    std::string tag = std::string("[") + name + "]";
    r.need = {{Match::line, tag + " Key Press Down!! ", "{line}"}};
    r.missing = "no key press reported";
    r.prompt = std::string("press the ") + key + " key";
    r.limit = 60;
    r.waits = "no wait of its own: waits for a person to press the key";
    return r;
}

std::vector<VerdictRow> make_table()
{
    std::vector<VerdictRow> t;
    {
        VerdictRow r;
        r.name = "BACKLIGHT";
        r.kind = Kind::operator_;
        r.need = {prefix("[backlight] brightness : ", "{line}")};
        r.missing = "no brightness line";
        r.fail = {line("error", "backlight attribute cannot be opened"),
                  line("error 1", "backlight attribute cannot be read")};
        r.question = "Is the backlight on, as bright as the brightness line says?";
        r.limit = 10;
        r.waits = "no wait";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "LED";
        r.kind = Kind::operator_;
        r.need = {line("[led-aux-bar] turn on ", "{line}"),
                  prefix("[led-aux-bar] brightness : ", "{line}")};
        r.missing = "no brightness line";
        r.fail = {line("[led-aux-bar] error", "red LED attribute cannot be opened"),
                  line("[led-aux-bar] error 1", "orange LED refused its last write")};
        r.question = "Did the LEDs light red, then blue, then orange?";
        r.limit = 15;
        r.waits = "3 s: three LEDs, 1 s each";
        t.push_back(r);
    }
    t.push_back(key_test("KEY911", "911"));
    t.push_back(key_test("KEYPOWER", "power"));
    {
        VerdictRow r;
        r.name = "RTC";
        r.kind = Kind::operator_;
        r.need = {prefix("[RTC] write : ", "{line}")};
        r.missing = "no write line";
        r.stderr_fails = true;
        r.question = "Did the clock show its write time, then a read time about 2 s later?";
        r.limit = 15;
        r.waits = "4 s: two 2 s waits, plus two cat commands";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "VIBRATOR";
        r.kind = Kind::operator_;
        r.fail = {line("[VIBRATOR] error", "vibrator attribute cannot be opened or written")};
        r.question = "Did the vibrator run for about two seconds?";
        r.limit = 10;
        r.waits = "2 s: the motor runs 2 s";
        t.push_back(r);
    }
    t.push_back(banners_only("NORFLASH"));
    t.push_back(banners_only("SENSOR"));
    t.push_back(banners_only("SDCARD"));
    {
        VerdictRow r;
        r.name = "TOUCHPANEL";
        r.kind = Kind::operator_;
        // The sample line: number, time stamp, x, y, pressure.
        r.need = {regex("20 - -?[0-9]+\\.[0-9]{6}: +-?[0-9]+ +-?[0-9]+ +-?[0-9]+", "{line}")};
        r.missing = "fewer than 20 touch samples";
        r.question = "Did the 20 samples follow your stroke across the panel?";
        r.prompt = "draw a stroke on the touch panel";
        r.limit = 60;
        r.waits = "no wait of its own: waits for a person to touch the panel (20 samples)";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "LCD";
        r.kind = Kind::operator_;
        r.need = {line("[LCD] show red", "{line}"), line("[LCD] show green", "{line}"),
                  line("[LCD] show blue", "{line}")};
        r.missing = "not every colour was shown";
        r.fail = {line("failed to save current console", "no virtual terminal could be taken"),
                  line("failed to open fb", "frame buffer cannot be used")};
        r.stderr_fails = true;
        r.question = "Did the whole screen show red, then green, then blue?";
        r.limit = 20;
        r.waits = "6 s: three colours, 2 s each, plus two VT switches";
        t.push_back(r);
    }
    t.push_back(banners_only("AUDIO"));
    {
        VerdictRow r;
        r.name = "GPS";
        r.kind = Kind::judged;
        // Judged by absence: a signal check that never passes prints
        // nothing of its own.
        r.need = {line("[GPS] Signal testing OK", "{line}")};
        r.missing = "no satellite above 44 dB-Hz";
        r.fail = {prefix("[GPS] Can't Open GPS sysfs power control", "GPS power attribute cannot be opened"),
                  prefix("[GPS] Power on failed ; PMU ", "{line}"),
                  line("[GPS] NMEA data receive failed 00", "no data from the receiver"),
                  line("[GPS] Cold start testing failed 00", "receiver kept talking after the stop command"),
                  line("[GPS] Cold start testing failed 01", "no known NMEA sentence after the start command")};
        r.limit = 90;
        r.waits = "about 5 s of fixed waits, then up to 180 NMEA lines (about 20 s at one burst a second)";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "GSM";
        r.kind = Kind::operator_;
        r.need = {line(" print GSM firmware version: ", "{line}")};
        r.missing = "no firmware version line";
        r.stderr_fails = true;
        r.question = "Is the GSM firmware version shown the expected one?";
        r.limit = 30;
        r.waits = "no wait of its own: one AT command through celvotool";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "DIAL";
        r.kind = Kind::operator_;
        r.stderr_fails = true;
        r.question = "Did the dial-out call go through?";
        r.limit = 60;
        r.waits = "no wait of its own: a call placed through celvotool";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "BLUETOOTH";
        r.kind = Kind::operator_;
        r.fail = {line("[BLUETOOTH] error", "Bluetooth power or reset attribute cannot be used")};
        r.stderr_fails = true;
        r.question = "Did lsusb list the Bluetooth module and hcitool scan find the station's device?";
        r.limit = 30;
        r.waits = "1 s, plus lsusb and an inquiry scan (about 10 s)";
        t.push_back(r);
    }
    t.push_back(banners_only("WIRELESS"));
    {
        VerdictRow r;
        r.name = "GRAPHICS";
        r.kind = Kind::judged;
        r.need = {line("[GRAPHICS] VRAM => ok", "{line}"), line("[GRAPHICS] CMDQ => ok", "{line}")};
        r.missing = "no command queue verdict";
        r.fail = {line("[GRAPHICS] VRAM => fail", "video memory read back wrong"),
                  line("[GRAPHICS] CMDQ => fail", "command queue failed")};
        r.limit = 30;
        r.waits = "1 MiB of video memory and 100 queue flushes of 1 ms";
        t.push_back(r);
    }
    {
        VerdictRow r;
        r.name = "BATTERY";
        r.kind = Kind::judged;
        r.need = {regex("\\[BATTERY\\] -?[0-9]+ V", "{line}")};
        r.missing = "no voltage line";
        // These verdicts have no line end: the end banner may follow on
        // the same line, so they are matched as the start of a line.
        r.fail = {prefix("[BATTERY] Fail ", "voltage attribute missing, unreadable or empty"),
                  prefix("[BATTERY] 0 V : Fail", "battery voltage reads 0"),
                  prefix("[BATTERY] 65536 V : Fail", "battery voltage reads 65536")};
        r.limit = 10;
        r.waits = "no wait: ten reads";
        t.push_back(r);
    }
    return t;
}

bool matches(const Pattern& p, const std::string& l)
{
    switch (p.how) {
    case Match::line:
        return l == p.text;
    case Match::prefix:
        return l.compare(0, p.text.size(), p.text) == 0;
    case Match::regex:
        return std::regex_match(l, std::regex(p.text));
    }
    return false;
}

std::string expand(const std::string& reason, const std::string& l)
{
    std::string out = reason;
    auto at = out.find("{line}");
    if (at != std::string::npos)
        out.replace(at, 6, l);
    return out;
}

std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The lines of a text: without line ends and one carriage return before
// them; a last line without a line end counts.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(l);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return lines;
}

std::string first_line(const std::string& text)
{
    for (const auto& l : split_lines(text))
        if (!trim(l).empty())
            return trim(l);
    return "";
}

// Where a banner stands as a line of its own (followed by a line end, or
// ending the output); npos if nowhere.  The end banner may follow text of
// the line before it that had no line end, so only what follows is checked.
size_t find_banner(const std::string& out, const std::string& banner, size_t from, bool last)
{
    size_t found = std::string::npos;
    size_t at = from;
    while ((at = out.find(banner, at)) != std::string::npos) {
        size_t after = at + banner.size();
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

std::string signal_text(int sig)
{
    const char* d = strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (d ? std::string(" (") + d + ")" : "");
}

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

} // namespace

const std::vector<VerdictRow>& verdict_table()
{
    static const std::vector<VerdictRow> table = make_table();
    return table;
}

const VerdictRow* verdict_row(const std::string& name)
{
    for (const auto& r : verdict_table())
        if (r.name == name)
            return &r;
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

std::string last_line(const std::string& text)
{
    auto lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!trim(*it).empty())
            return trim(*it);
    return "";
}

Judgement judge(const VerdictRow& row, const std::string& start_banner,
                const std::string& end_banner, const Outcome& o)
{
    Judgement j;
    j.verdict = Verdict::error;
    // The most telling last line: failure reports go to standard error.
    std::string last = last_line(o.err);
    if (last.empty())
        last = last_line(o.out);

    if (o.start_failed) {
        j.type = "start";
        j.reason = last.empty() ? "boardtest could not be started" : last;
        return j;
    }
    if (o.interrupted) {
        j.type = "interrupted";
        j.reason = "interrupted";
        if (!last.empty())
            j.reason += ": " + last;
        return j;
    }
    if (o.timed_out) {
        j.type = "timeout";
        j.reason = "past its limit of " + seconds_text(o.limit) + " s";
        if (!last.empty())
            j.reason += ": " + last;
        return j;
    }
    if (!o.exited) {
        j.type = "signal";
        j.reason = signal_text(o.signal);
        if (!last.empty())
            j.reason += ": " + last;
        return j;
    }
    std::string status = "exit status " + std::to_string(o.status);
    size_t start = find_banner(o.out, start_banner, 0, false);
    if (start == std::string::npos) {
        j.type = "no-start-banner";
        j.reason = "no start banner (" + status + ")";
        if (!last.empty())
            j.reason = last + " (" + status + ", no start banner)";
        return j;
    }
    size_t body_at = o.out.find('\n', start);
    body_at = body_at == std::string::npos ? o.out.size() : body_at + 1;
    size_t end = find_banner(o.out, end_banner, body_at, true);
    if (end == std::string::npos) {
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

    auto lines = split_lines(o.out.substr(body_at, end - body_at));
    std::string err_line = first_line(o.err);
    for (const auto& l : lines)
        for (const auto& p : row.fail)
            if (matches(p, l)) {
                j.verdict = Verdict::fail;
                j.type = "fail";
                j.reason = expand(p.reason, trim(l));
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
    std::string shown;
    for (const auto& p : row.need) {
        bool seen = false;
        for (const auto& l : lines)
            if (matches(p, l)) {
                seen = true;
                shown = expand(p.reason, trim(l));
                break;
            }
        if (!seen) {
            j.verdict = Verdict::fail;
            j.type = "fail";
            j.reason = row.missing;
            return j;
        }
    }
    j.type.clear();
    switch (row.kind) {
    case Kind::judged:
        j.verdict = Verdict::pass;
        j.reason = shown;
        break;
    case Kind::operator_:
        j.verdict = Verdict::operator_;
        j.reason = "needs the operator: " + row.question;
        break;
    case Kind::banners:
        j.verdict = Verdict::skip;
        j.reason = "banners only: nothing to check";
        break;
    }
    return j;
}

} // namespace boardrun
