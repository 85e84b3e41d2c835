// boardtest dispatcher: picks one test by name and runs it between its
// start and end banners.
//
// The name is the first argument, or, without one, the executable's own
// file name, so one binary can be installed under a link per test.
// Nothing here flushes standard output: on a pipe, a shell command's
// output may come out ahead of the banner printed before it.
#include <cstdio>

#include "dispatch.h"
#include "registry.h"

namespace {

// Lives for the whole run: the test name may point into it.
char derived_name[test_name_size];

} // namespace

int main(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return 0;   // no name to derive a test from

    const char* name = argc > 1 ? argv[1] : derive_test_name(argv[0], derived_name);

    // Every row is compared, even after a match: the names differ, so at
    // most one test runs.
    for (const test_entry& test : test_table) {
        if (!test_name_matches(name, test.name))
            continue;
        std::puts(test.start_banner);
        test.routine();
        std::puts(test.end_banner);
    }
    return 0;
}
