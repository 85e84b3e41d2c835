// The test name derived from the executable's name: copied into a buffer of
// exactly its size (so ASan sees any read past it), then compared with
// every table name.  At most one entry may match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* argv0 = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(argv0, data, size);
    argv0[size] = '\0';
    auto* buf = static_cast<char(*)[test_name_size]>(std::malloc(test_name_size));
    derive_test_name(argv0, *buf);
    int matches = 0;
    for (int i = 0; i < test_count; ++i)
        matches += test_name_matches(*buf, i) ? 1 : 0;
    if (matches > 1)
        std::abort();
    // The argument path compares the caller's text itself.
    for (int i = 0; i < test_count; ++i)
        matches += test_name_matches(argv0, i) ? 1 : 0;
    std::free(buf);
    std::free(argv0);
    return 0;
}
