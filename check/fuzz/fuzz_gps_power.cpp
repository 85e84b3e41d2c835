// libFuzzer target: the power read-back rule on any bytes.  The input is
// copied to a heap block of exactly its size (no terminator), so a read
// past the n bytes is caught, and the figure is checked against exact
// arithmetic: it is the true figure, or the maximum when that is larger.
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "probes/gps.h"

namespace {

// The exact figure, or 0 with `large` set when it exceeds 64 bits.
unsigned long long reference(const char* text, size_t n, bool& large)
{
    large = false;
    const void* eq = n ? std::memchr(text, '=', n) : nullptr;
    if (!eq)
        return 0;
    unsigned __int128 v = 0;
    for (const char* p = static_cast<const char*>(eq) + 1; p < text + n - 1; ++p) {
        v = v * 10 + static_cast<unsigned char>(*p - '0');
        if (v > ULLONG_MAX) {
            large = true;
            return 0;
        }
    }
    return static_cast<unsigned long long>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size)
        std::memcpy(text.get(), data, size);
    unsigned long long figure = gps_power_figure(text.get(), size);
    bool ok = gps_power_ok(text.get(), size);
    bool large = false;
    unsigned long long want = reference(text.get(), size, large);
    if (large ? figure != ULLONG_MAX : figure != want)
        __builtin_trap();
    if (ok != (size > 0 && text[0] == '1' && !large && want == 3000))
        __builtin_trap();
    return 0;
}
