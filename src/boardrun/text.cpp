/*
 * Formats, escapes and shortens text for terminals and reports. Escaping walks a string one
 * character at a time: utf8_at decides whether the bytes form a character, and the caller's two
 * callbacks decide what is kept or replaced. printable is that walk with terminal rules.
 */
#include "text.h"

#include <cstdarg>
#include <ctime>

namespace boardrun {

Str format(const char* fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return Str();
    if (static_cast<size_t>(n) < sizeof small)
        return Str(small, static_cast<size_t>(n));
    Str out(static_cast<size_t>(n), ' ');
    char* big = static_cast<char*>(grow(nullptr, static_cast<size_t>(n) + 1));
    // The first vsnprintf used up the argument list, so it is started again for the second pass.
    va_start(ap, fmt);
    std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    out = Str(big, static_cast<size_t>(n));
    std::free(big);
    return out;
}

size_t utf8_at(const Str& s, size_t i, unsigned& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 would pass
    // U+10FFFF, so both give 0.
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? (c < 0xf0 ? 3 : 0) : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // Refuses overlong forms and surrogates: e0 80 80 decodes to 0, below 0x800, and ed a0 80 to
    // 0xd800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

Str escape_text(const Str& s, const char* (*ascii)(unsigned char c, const void* context), const void* context,
                bool (*keep)(unsigned cp), bool as_code_point)
{
    Str out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* instead = c < 0x80 ? ascii(c, context) : nullptr;
        unsigned cp = 0;
        size_t n = c < 0x80 ? 1 : utf8_at(s, i, cp);
        if (instead) {
            out += instead;
        } else if (c < 0x80 ? c >= 0x20 && c != 0x7f : n > 0 && keep(cp)) {
            out.append(s.c_str() + i, n);
        } else if (n > 1 && as_code_point) {
            out += format("\\u%04x", cp);
        } else {
            out += format("\\x%02x", c);
            n = 1;
        }
        i += n;
    }
    return out;
}

Str printable(const Str& s)
{
    auto ascii = [](unsigned char c, const void*) -> const char* { return c == '\t' ? "\t" : nullptr; };
    // C1 controls (U+0080 to U+009F) drive terminals too.
    auto keep = [](unsigned cp) { return cp >= 0xa0; };
    return escape_text(s, ascii, nullptr, keep, true);
}

namespace {

// Whether s[i] starts a character (is no UTF-8 continuation byte).
bool starts_char(const Str& s, size_t i)
{
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
}

} // namespace

Str clipped(const Str& s, size_t max)
{
    if (s.size() <= max)
        return s;
    // With max 300 the tail gets 75 bytes and the head 225; the marker comes on top. Both cuts
    // then move outward, dropping a split character whole.
    size_t tail = max / 4, head = max - tail;
    while (head > 0 && !starts_char(s, head))
        --head;
    size_t from = s.size() - tail;
    while (from < s.size() && !starts_char(s, from))
        ++from;
    return s.substr(0, head) + " [...] " + s.substr(from);
}

Str utc_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Str format_seconds(double s)
{
    if (s == static_cast<long>(s))
        return format("%.0f s", s);
    return format("%.*f s", s < 1 ? 2 : 1, s);
}

} // namespace boardrun
