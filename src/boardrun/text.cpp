#include "text.h"

#include <cstdarg>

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
    va_start(ap, fmt);
    std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    out = Str(big, static_cast<size_t>(n));
    std::free(big);
    return out;
}

} // namespace boardrun
