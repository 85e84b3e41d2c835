#include "report.h"

#include <cstdio>

namespace boardrun {

namespace {

Str hex_byte(unsigned char c)
{
    return format("\\x%02x", c);
}

// A code point a YAML or XML reader takes as it is (outside ASCII).
bool plain_code_point(unsigned cp)
{
    return cp >= 0xa0 && cp != 0x2028 && cp != 0x2029 && cp != 0xfeff && cp != 0xfffe && cp != 0xffff;
}

Str yaml_quoted(const Str& s)
{
    Str out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += hex_byte(c);
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t n = utf8_at(s, i, cp);
        if (n == 0) {
            out += hex_byte(c);  // not UTF-8: the byte's value
            ++i;
        } else if (!plain_code_point(cp)) {
            out += format("\\u%04x", cp);
            i += n;
        } else {
            out.append(s.c_str() + i, n);
            i += n;
        }
    }
    return out + "\"";
}

// Whether a text can go into a plain literal block ("|") that YAML and
// the smaller YAML dialect of TAP 13 readers both read back unchanged: one
// line end at its end, no empty line (it would end the block for a TAP
// reader), no blank at its start (it would set the indentation), no line
// that reads as a YAML document marker, only printable characters.
bool literal_safe(const Str& s)
{
    if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n' || s[0] == ' ' || s[0] == '\n')
        return false;
    size_t line_start = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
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
            if (c < 0x20 || c == 0x7f)
                return false;
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t n = utf8_at(s, i, cp);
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

Str pad(const Str& s, size_t width)
{
    return s.size() >= width ? s : s + Str(width - s.size(), ' ');
}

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
        if (c == '\\' || c == '#')
            out += '\\';
        out += c == '\n' || c == '\r' ? ' ' : c;
    }
    return out;
}

Str yaml_scalar(const Str& s, int indent)
{
    if (!literal_safe(s))
        return yaml_quoted(s) + "\n";
    Str out = "|\n";
    Str margin(static_cast<size_t>(indent), ' ');
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        out += margin + s.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

Str xml_escape(const Str& s, bool attribute)
{
    Str out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\r': out += "&#13;"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            default:
                // XML 1.0 cannot carry the other control characters at all.
                if (c < 0x20 || c == 0x7f)
                    out += hex_byte(c);
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t n = utf8_at(s, i, cp);
        if (n == 0 || cp == 0xfffe || cp == 0xffff) {
            out += hex_byte(c);
            ++i;
        } else {
            out.append(s.c_str() + i, n);
            i += n;
        }
    }
    return out;
}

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

Str format_seconds(double s)
{
    if (s == static_cast<long>(s))
        return fixed(s, 0) + " s";
    return fixed(s, s < 1 ? 2 : 1) + " s";
}

Str result_line(const Result& r, size_t width)
{
    return pad(r.name, width) + "  " + pad(verdict_name(r.judgement.verdict), 8) + "  " +
           pad(format_seconds(r.outcome.seconds) + " / " + format_seconds(r.outcome.limit), 16) +
           "  " + r.judgement.reason;
}

namespace {

void put(FILE* f, const Str& s)
{
    std::fwrite(s.c_str(), 1, s.size(), f);
}

} // namespace

void write_summary(FILE* f, const List<Result>& results)
{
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

void write_tap(FILE* f, const List<Result>& results, const RunInfo& info)
{
    std::fprintf(f, "TAP version 14\n1..%zu\n", results.size());
    if (!info.board_id.empty())
        put(f, "# board " + tap_escape(info.board_id) + "\n");
    size_t n = 0;
    for (const auto& r : results) {
        ++n;
        const Judgement& j = r.judgement;
        bool ok = j.verdict == Verdict::pass || j.verdict == Verdict::skip ||
                  j.verdict == Verdict::operator_;
        put(f, format("%s %zu - ", ok ? "ok" : "not ok", n) + tap_escape(r.name));
        if (j.verdict == Verdict::skip || j.verdict == Verdict::operator_)
            put(f, " # SKIP " + tap_escape(j.reason));
        put(f, "\n");
        if (ok)
            continue;
        const Outcome& o = r.outcome;
        put(f, "  ---\n");
        put(f, "  message: " + yaml_scalar(j.reason, 4));
        put(f, format("  severity: %s\n", tap_severity(j.verdict)));
        put(f, format("  type: %s\n", j.type));
        put(f, format("  duration_ms: %ld\n", static_cast<long>(o.seconds * 1000 + 0.5)));
        put(f, format("  limit_s: %g\n", o.limit));
        if (o.exited)
            put(f, format("  exitcode: %d\n", o.status));
        else if (o.signal)
            put(f, format("  signal: %d\n", o.signal));
        put(f, "  output: " + yaml_scalar(o.out, 4));
        put(f, "  stderr: " + yaml_scalar(o.err, 4));
        put(f, "  ...\n");
    }
}

void write_junit(FILE* f, const List<Result>& results, const RunInfo& info)
{
    Counts c = count(results);
    Str totals = format(" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\"",
                        results.size(), c.fail, c.error, c.skip + c.operator_, info.seconds);
    Str stamp = info.start_time;
    if (!stamp.empty() && stamp.back() == 'Z')
        stamp.pop_back();
    auto attr = [](const Str& s) { return xml_escape(s, true); };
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
    prop("start-time", info.start_time);
    prop("host", info.host);
    prop("boardtest", info.boardtest);
    put(f, "    </properties>\n");
    for (const auto& r : results) {
        const Judgement& j = r.judgement;
        const Outcome& o = r.outcome;
        put(f, "    <testcase name=\"" + attr(r.name) + "\" classname=\"boardtest\" time=\"" +
                   fixed(o.seconds, 3) + "\">\n");
        Str detail = "limit " + format_seconds(o.limit) + ", " +
                     (o.exited ? format("exit status %d", o.status)
                               : o.signal ? format("signal %d", o.signal) : Str("not started"));
        switch (j.verdict) {
        case Verdict::fail:
        case Verdict::error: {
            const char* element = j.verdict == Verdict::fail ? "failure" : "error";
            put(f, Str("      <") + element + " message=\"" + attr(j.reason) + "\" type=\"" +
                       attr(j.type) + "\">" + xml_escape(detail, false) + "</" + element + ">\n");
            break;
        }
        case Verdict::skip:
        case Verdict::operator_:
            put(f, "      <skipped message=\"" + attr(j.reason) + "\"/>\n");
            break;
        case Verdict::pass:
            break;
        }
        put(f, "      <system-out>" + xml_escape(o.out, false) + "</system-out>\n");
        put(f, "      <system-err>" + xml_escape(o.err, false) + "</system-err>\n");
        put(f, "    </testcase>\n");
    }
    put(f, "  </testsuite>\n</testsuites>\n");
}

} // namespace boardrun
