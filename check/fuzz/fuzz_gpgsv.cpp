// libFuzzer target: GPGSV on any text.  The record lives on the heap at its
// exact size so that a write past it is caught; the text is a copy of the
// input with one terminating NUL, as the serial read hands it over.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "probes/gps.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The satellite lines would only slow the run down.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    std::unique_ptr<gsv_record> rec(new gsv_record());
    int result = GPGSV(text.get(), rec.get());
    if (result != 0 && result != 1)
        __builtin_trap();
    // The parser only ever shortens the text: nothing past the first NUL
    // of the input changes, and nothing but separators become NULs.
    const void* nul = std::memchr(data, 0, size);
    size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    for (size_t i = 0; i < size; ++i) {
        char was = static_cast<char>(data[i]);
        if (text[i] != was && !(i < len && text[i] == '\0' && (was == ',' || was == '*')))
            __builtin_trap();
    }
    if (GPGSV(nullptr, rec.get()) != 0)
        __builtin_trap();
    return 0;
}
