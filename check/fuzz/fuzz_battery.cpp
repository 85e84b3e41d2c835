// Battery attribute text: the leading-integer reading of what one read
// gives (at most 8 bytes, terminated after them) and the verdict on ten of
// them.  A reading of at most 8 characters stays within 32 bits, and the
// verdict text always fits and is terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "probes/battery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = static_cast<char*>(std::malloc(9));
    size_t n = size < 8 ? size : 8;
    std::memcpy(text, data, n);
    text[n] = '\0';
    long reading = voltage_reading(text);
    if (reading > 99999999L || reading < -9999999L)
        std::abort();
    float sum = 0;
    for (int i = 0; i < 10; ++i)
        sum += static_cast<float>(reading);
    char verdict[64];
    std::memset(verdict, 'x', sizeof verdict);
    int result = voltage_verdict(sum, verdict, sizeof verdict);
    if ((result != 0 && result != 1) || std::memchr(verdict, '\0', sizeof verdict) == nullptr)
        std::abort();
    std::free(text);
    return 0;
}
