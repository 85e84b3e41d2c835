/*
 * Turns a fixture's text into a list of slots, stopping at the first line it cannot accept.
 * read_fixture loads the file under a size cap and hands the text to parse_fixture, which cuts
 * each line into a name, checked by usable_slot_name, and a command, cut into words by
 * split_words. After a failure the list may still hold the slots before the bad line, so use it
 * only when the result is true.
 */
#include "fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "options.h"

namespace boardrun {

namespace {

constexpr size_t max_fixture_size = 64 * 1024;

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

// The name becomes a directory under the log directory, so '/' and a leading '.' (and with it
// "..") are refused. '=' is refused too, as --board-id parts slot from id at the first one.
bool usable_slot_name(const Str& name)
{
    if (name.empty() || name.size() > max_slot_name || name[0] == '.')
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool parse_fixture(const Str& text, const Str& shown, List<FixtureSlot>& slots, Str& error)
{
    slots.clear();
    size_t line_no = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == Str::npos)
            end = text.size();
        Str line = text.substr(at, end - at);
        at = end + 1;
        // Counted before blank and comment lines are skipped, so errors give the line's number in
        // the file.
        ++line_no;
        size_t i = 0;
        while (i < line.size() && blank(line[i]))
            ++i;
        if (i == line.size() || line[i] == '#')
            continue;
        char num[24];
        std::snprintf(num, sizeof num, "%zu", line_no);
        Str where = shown + " line " + num + ": ";
        size_t name_end = i;
        while (name_end < line.size() && !blank(line[name_end]))
            ++name_end;
        FixtureSlot s;
        s.name = line.substr(i, name_end - i);
        if (!usable_slot_name(s.name)) {
            error = where + "slot name '" + printable(clipped(s.name, 60)) +
                    "' is not 1 to 32 letters, digits, '.', '_' or '-'";
            return false;
        }
        for (const FixtureSlot& o : slots)
            if (o.name == s.name) {
                error = where + "slot " + s.name + " is named twice";
                return false;
            }
        size_t v = name_end;
        while (v < line.size() && blank(line[v]))
            ++v;
        // For "slot-1  ssh b\r", name_end is 6, v is 8 and v_end drops from 14 to 13, leaving "ssh
        // b".
        size_t v_end = line.size();
        while (v_end > v && blank(line[v_end - 1]))
            --v_end;
        s.via_text = line.substr(v, v_end - v);
        if (!s.via_text.empty()) {
            Str why;
            if (!split_words(s.via_text, s.via, why)) {
                error = where + why;
                return false;
            }
        }
        // Tested before adding, so eight slots pass and the ninth is refused.
        if (slots.size() == max_slots) {
            error = where + "a fixture holds at most 8 slots";
            return false;
        }
        slots.push_back(s);
    }
    if (slots.empty()) {
        error = shown + ": no slot in the fixture";
        return false;
    }
    return true;
}

bool read_fixture(const Str& path, List<FixtureSlot>& slots, Str& error)
{
    Str text, shown = printable(path);
    bool too_large = false;
    if (!read_capped(path, max_fixture_size, text, too_large)) {
        error = too_large ? "fixture " + shown + " is larger than 64 KiB"
                          : "cannot read fixture " + shown + ": " + std::strerror(errno);
        return false;
    }
    return parse_fixture(text, "fixture " + shown, slots, error);
}

} // namespace boardrun
