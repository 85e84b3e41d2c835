// A captured receiver log, cut into bursts.
//
// The log is the receiver's raw output: NMEA sentences with the line ends
// they came with (CR LF or LF, kept as they are), binary UBX frames
// between them, and whatever else the port picked up.  Only two things
// are taken out:
// - comment lines: a line that starts with '#' (the header convention of
//   NMEA logs), up to and with its line end;
// - timing lines "#@ SECONDS", comments too, which say when the bytes
//   after them were sent, in seconds from the start of the log;
// - the header, comments too: "#: KEY: VALUE" lines before anything else
//   of the log, which say where it came from (receiver, where, when, who),
//   as a regression set keeps each case's source beside it.
// UBX frames (sync 0xB5 0x62, length, payload, a checksum that holds) are
// taken whole, so their bytes are never read as a comment or a sentence.
//
// Bursts: in a log with timing lines, each timing line starts a burst at
// its time (bytes before the first go out at once).  Otherwise the
// receiver's cycle decides: the first $xxRMC or $xxGGA sentence of the log
// names the sentence each cycle starts with, each cycle is one burst, and
// bursts go out one second apart (what comes before the first cycle goes
// with it).  A log without either sentence is one burst.
#include "gps_log.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "scenario.h"

namespace sim {

namespace {

using std::chrono::milliseconds;

// Seconds a timing line may name at most.
const double max_timing_seconds = 1e7;

bool address_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the UBX frame at i whose checksum holds, or 0.
size_t ubx_frame_at(const std::string& t, size_t i)
{
    if (i + 8 > t.size() || static_cast<unsigned char>(t[i]) != 0xB5 ||
        static_cast<unsigned char>(t[i + 1]) != 0x62)
        return 0;
    size_t length = static_cast<unsigned char>(t[i + 4]) | (static_cast<size_t>(static_cast<unsigned char>(t[i + 5])) << 8);
    if (t.size() - i < length + 8)
        return 0;
    unsigned char a = 0, b = 0;
    for (size_t k = i + 2; k < i + 6 + length; ++k) {
        a = static_cast<unsigned char>(a + static_cast<unsigned char>(t[k]));
        b = static_cast<unsigned char>(b + a);
    }
    bool holds = static_cast<unsigned char>(t[i + 6 + length]) == a &&
                 static_cast<unsigned char>(t[i + 7 + length]) == b;
    return holds ? length + 8 : 0;
}

// A sentence starts at i: '$', an address of three or more letters and
// digits, then a ',' or '*'.
bool sentence_at(const std::string& t, size_t i)
{
    if (t[i] != '$')
        return false;
    size_t k = i + 1;
    while (k < t.size() && address_char(t[k]))
        ++k;
    return k - i >= 4 && k < t.size() && (t[k] == ',' || t[k] == '*');
}

// "$xxRMC" or "$xxGGA" (xx a talker) when such a sentence starts at i.
std::string cycle_tag_at(const std::string& t, size_t i)
{
    if (!sentence_at(t, i) || t.size() - i < 7 || t[i + 6] != ',')
        return "";
    std::string kind = t.substr(i + 3, 3);
    return kind == "RMC" || kind == "GGA" ? t.substr(i, 6) : "";
}

// What the scan makes of the log: runs of bytes (each either starting
// with a cycle's first sentence or not), and timing marks.
struct Piece {
    bool mark = false;
    milliseconds at{0};   // mark: when what follows is due
    std::string bytes;
    std::string tag;      // the cycle tag the bytes start with, or ""
};

milliseconds timing(const std::string& comment, const std::string& shown, int line, milliseconds last)
{
    std::string rest = comment.substr(2);
    const char* s = rest.c_str();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    bool blank_after = end != s;
    for (const char* p = end; blank_after && *p; ++p)
        blank_after = *p == ' ' || *p == '\t';
    milliseconds at{blank_after && std::isfinite(v) ? std::llround(v * 1000) : -1};
    if (!blank_after || !std::isfinite(v) || v < 0 || v > max_timing_seconds || at < last)
        throw std::runtime_error("GPS log " + shown + ":" + std::to_string(line) + ": timing line '" +
                                 printable(comment) +
                                 "' wants seconds from the log's start, never fewer than before");
    return at;
}

// The text without the blanks around it.
std::string trimmed(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

} // namespace

GpsLog parse_gps_log(const std::string& t, const std::string& shown)
{
    if (t.empty())
        throw std::runtime_error("GPS log " + shown + " is empty");
    std::vector<Piece> pieces(1);
    bool timed = false, any_sentence = false, line_start = true, past_header = false;
    std::vector<std::pair<std::string, std::string>> source;
    milliseconds last{0};
    int line = 1;
    size_t i = 0;
    auto begin_piece = [&]() {
        if (!pieces.back().bytes.empty() || pieces.back().mark)
            pieces.emplace_back();
    };
    while (i < t.size()) {
        if (line_start && t[i] == '#') {
            size_t nl = t.find('\n', i);
            size_t end = nl == std::string::npos ? t.size() : nl;
            std::string comment = t.substr(i, end - i);
            if (!comment.empty() && comment.back() == '\r')
                comment.pop_back();
            if (comment.rfind("#:", 0) == 0 && !past_header) {
                std::string field = comment.substr(2);
                size_t colon = field.find(':');
                source.emplace_back(trimmed(field.substr(0, colon)),
                                    colon == std::string::npos ? "" : trimmed(field.substr(colon + 1)));
            } else if (comment.rfind("#@", 0) == 0) {
                last = timing(comment, shown, line, last);
                timed = true;
                begin_piece();
                pieces.back().mark = true;
                pieces.back().at = last;
            }
            i = nl == std::string::npos ? t.size() : nl + 1;
            ++line;
            continue;
        }
        past_header = true;
        if (size_t frame = ubx_frame_at(t, i)) {
            for (size_t k = i; k < i + frame; ++k)
                line += t[k] == '\n';
            pieces.back().bytes.append(t, i, frame);
            i += frame;
            line_start = false;
            continue;
        }
        std::string tag = cycle_tag_at(t, i);
        if (!tag.empty()) {
            begin_piece();
            pieces.back().tag = tag;
        }
        any_sentence = any_sentence || sentence_at(t, i);
        pieces.back().bytes += t[i];
        line_start = t[i] == '\n';
        line += line_start;
        ++i;
    }
    if (!any_sentence)
        throw std::runtime_error("GPS log " + shown + " holds no NMEA sentence");

    GpsLog log;
    log.source = source;
    std::string cycle;
    for (const auto& p : pieces)
        if (cycle.empty())
            cycle = p.tag;
    bool cycle_begun = false;
    for (const auto& p : pieces) {
        bool starts = timed ? p.mark : (!cycle.empty() && p.tag == cycle && cycle_begun);
        cycle_begun = cycle_begun || (!cycle.empty() && p.tag == cycle);
        if (log.bursts.empty() || starts)
            log.bursts.push_back({timed ? p.at : milliseconds(1000 * static_cast<long>(log.bursts.size())), ""});
        log.bursts.back().bytes += p.bytes;
    }
    log.period = log.bursts.back().at + milliseconds(1000);
    return log;
}

std::string gps_log_source(const GpsLog& log)
{
    std::string line;
    for (const auto& field : log.source)
        line += (line.empty() ? "" : "; ") + printable(field.first) + ": " + printable(field.second);
    return line;
}

GpsLog load_gps_log(const std::string& path)
{
    return parse_gps_log(read_regular_file(path, "GPS log", gps_log_max_size, "larger than 16 MiB"),
                         printable(path));
}

std::string gps_log_note(const std::string& path)
{
    std::string source = gps_log_source(load_gps_log(path));
    return source.empty() ? "" : "GPS log " + printable(path) + ": " + source;
}

} // namespace sim
