// The test name derived from the executable's name: copied into a buffer of
// exactly its size (so ASan sees any read past it), then compared with
// every table name.  The comparison must agree with a plain reading of the
// rule: a table name selects the buffer when the buffer holds exactly that
// name and its terminator within its 64 bytes, and at most one name does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"

namespace {

const char* const table_names[] = {
#define TEST_ROW(name, start, end, routine) #name,
#include "registry.def"
#undef TEST_ROW
};

// The expected answer, from the text alone: a terminated name within the
// first size bytes that equals want.
bool equal_within(const char* text, std::size_t size, const char* want)
{
    const void* nul = std::memchr(text, '\0', size);
    return nul != nullptr && std::strcmp(text, want) == 0;
}

int matches(const char* text, std::size_t size)
{
    int count = 0;
    for (const char* want : table_names) {
        bool got = test_name_matches(text, want);
        if (got != equal_within(text, size, want))
            std::abort();
        count += got ? 1 : 0;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* argv0 = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(argv0, data, size);
    argv0[size] = '\0';
    auto* buf = static_cast<char(*)[test_name_size]>(std::malloc(test_name_size));
    derive_test_name(argv0, *buf);

    // The derived name is the file name: nothing of it holds a '/'.
    const char* base = std::strrchr(argv0, '/');
    base = base ? base + 1 : argv0;
    if (std::strncmp(*buf, base, test_name_size) != 0)
        std::abort();

    if (matches(*buf, test_name_size) > 1)
        std::abort();
    // The argument path compares the caller's whole text.
    if (matches(argv0, size + 1) > 1)
        std::abort();
    std::free(buf);
    std::free(argv0);
    return 0;
}
