#include "report.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace boardrun {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4 bytes) and its
// code point; 0 when the bytes there are not one.
size_t utf8_at(const std::string& s, size_t i, unsigned& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? (c < 0xf0 ? 3 : 0) : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

std::string hex_byte(unsigned char c)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

// A code point a YAML or XML reader takes as it is (outside ASCII).
bool plain_code_point(unsigned cp)
{
    return cp >= 0xa0 && cp != 0x2028 && cp != 0x2029 && cp != 0xfeff && cp != 0xfffe && cp != 0xffff;
}

std::string yaml_quoted(const std::string& s)
{
    std::string out = "\"";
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
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
            i += n;
        } else {
            out.append(s, i, n);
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
bool literal_safe(const std::string& s)
{
    if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n' || s[0] == ' ' || s[0] == '\n')
        return false;
    size_t line_start = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            std::string l = s.substr(line_start, i - line_start);
            auto b = l.find_first_not_of(' ');
            if (b == std::string::npos)
                return false;
            l = l.substr(b);
            if (l.rfind("...", 0) == 0 || l.rfind("---", 0) == 0)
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

std::string fixed(double v, int digits)
{
    std::ostringstream os;
    os << std::fixed << std::setprecision(digits) << v;
    return os.str();
}

std::string pad(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

const char* tap_severity(Verdict v)
{
    return v == Verdict::error ? "error" : "fail";
}

} // namespace

std::string tap_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '#')
            out += '\\';
        if (c == '\n' || c == '\r')
            c = ' ';
        out += c;
    }
    return out;
}

std::string yaml_scalar(const std::string& s, int indent)
{
    if (!literal_safe(s))
        return yaml_quoted(s) + "\n";
    std::string out = "|\n";
    std::string margin(static_cast<size_t>(indent), ' ');
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        out += margin + s.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

std::string xml_escape(const std::string& s, bool attribute)
{
    std::string out;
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
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

Counts count(const std::vector<Result>& results)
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

std::string format_seconds(double s)
{
    if (s >= 10 || s == static_cast<long>(s))
        return fixed(s, s == static_cast<long>(s) ? 0 : 1) + " s";
    return fixed(s, s < 1 ? 2 : 1) + " s";
}

std::string result_line(const Result& r, int width)
{
    return pad(r.name, static_cast<size_t>(width)) + "  " +
           pad(verdict_name(r.judgement.verdict), 8) + "  " +
           pad(format_seconds(r.outcome.seconds) + " / " + format_seconds(r.outcome.limit), 16) +
           "  " + r.judgement.reason;
}

void write_summary(std::ostream& os, const std::vector<Result>& results)
{
    size_t w = 4;
    for (const auto& r : results)
        w = std::max(w, r.name.size());
    os << pad("test", w) << "  " << pad("verdict", 8) << "  " << pad("time / limit", 16)
       << "  reason\n";
    for (const auto& r : results)
        os << result_line(r, static_cast<int>(w)) << "\n";
    Counts c = count(results);
    os << results.size() << " tests: " << c.pass << " passed, " << c.fail << " failed, "
       << c.error << " errors, " << c.skip << " skipped, " << c.operator_
       << " for the operator\n";
}

void write_tap(std::ostream& os, const std::vector<Result>& results, const RunInfo& info)
{
    os << "TAP version 14\n";
    os << "1.." << results.size() << "\n";
    if (!info.board_id.empty())
        os << "# board " << info.board_id << "\n";
    int n = 0;
    for (const auto& r : results) {
        ++n;
        const Judgement& j = r.judgement;
        bool ok = j.verdict == Verdict::pass || j.verdict == Verdict::skip ||
                  j.verdict == Verdict::operator_;
        os << (ok ? "ok " : "not ok ") << n << " - " << r.name;
        if (j.verdict == Verdict::skip || j.verdict == Verdict::operator_)
            os << " # SKIP " << tap_escape(j.reason);
        os << "\n";
        if (ok)
            continue;
        const Outcome& o = r.outcome;
        os << "  ---\n";
        os << "  message: " << yaml_scalar(j.reason, 4);
        os << "  severity: " << tap_severity(j.verdict) << "\n";
        os << "  type: " << j.type << "\n";
        os << "  duration_ms: " << static_cast<long>(o.seconds * 1000 + 0.5) << "\n";
        os << "  limit_s: " << o.limit << "\n";
        if (o.exited)
            os << "  exitcode: " << o.status << "\n";
        else if (o.signal)
            os << "  signal: " << o.signal << "\n";
        os << "  output: " << yaml_scalar(o.out, 4);
        os << "  stderr: " << yaml_scalar(o.err, 4);
        os << "  ...\n";
    }
}

void write_junit(std::ostream& os, const std::vector<Result>& results, const RunInfo& info)
{
    Counts c = count(results);
    int skipped = c.skip + c.operator_;
    std::string totals = " tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
                         std::to_string(c.fail) + "\" errors=\"" + std::to_string(c.error) +
                         "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
                         fixed(info.seconds, 3) + "\"";
    std::string stamp = info.start_time;
    if (!stamp.empty() && stamp.back() == 'Z')
        stamp.pop_back();
    auto attr = [](const std::string& s) { return xml_escape(s, true); };
    os << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    os << "<testsuites name=\"boardrun\"" << totals << ">\n";
    os << "  <testsuite name=\"boardtest\"" << totals << " timestamp=\"" << attr(stamp)
       << "\" hostname=\"" << attr(info.host) << "\">\n";
    os << "    <properties>\n";
    auto prop = [&](const char* name, const std::string& value) {
        os << "      <property name=\"" << name << "\" value=\"" << attr(value) << "\"/>\n";
    };
    if (!info.board_id.empty())
        prop("board-id", info.board_id);
    prop("start-time", info.start_time);
    prop("host", info.host);
    prop("boardtest", info.boardtest);
    os << "    </properties>\n";
    for (const auto& r : results) {
        const Judgement& j = r.judgement;
        const Outcome& o = r.outcome;
        os << "    <testcase name=\"" << attr(r.name) << "\" classname=\"boardtest\" time=\""
           << fixed(o.seconds, 3) << "\">\n";
        std::string detail = "limit " + format_seconds(o.limit) + ", " +
                             (o.exited ? "exit status " + std::to_string(o.status)
                                       : o.signal ? "signal " + std::to_string(o.signal)
                                                  : std::string("not started"));
        switch (j.verdict) {
        case Verdict::fail:
        case Verdict::error:
            os << "      <" << (j.verdict == Verdict::fail ? "failure" : "error") << " message=\""
               << attr(j.reason) << "\" type=\"" << attr(j.type) << "\">"
               << xml_escape(detail, false) << "</"
               << (j.verdict == Verdict::fail ? "failure" : "error") << ">\n";
            break;
        case Verdict::skip:
        case Verdict::operator_:
            os << "      <skipped message=\"" << attr(j.reason) << "\"/>\n";
            break;
        case Verdict::pass:
            break;
        }
        os << "      <system-out>" << xml_escape(o.out, false) << "</system-out>\n";
        os << "      <system-err>" << xml_escape(o.err, false) << "</system-err>\n";
        os << "    </testcase>\n";
    }
    os << "  </testsuite>\n";
    os << "</testsuites>\n";
}

} // namespace boardrun
