// boardtest dispatcher: picks one test by name and runs it between its
// start and end banners.
//
// The name is the first argument, or, without one, the executable's own
// file name, so one binary can be installed under a link per test.
// Nothing here flushes standard output: on a pipe, a shell command's
// output may come out ahead of the banner printed before it.
//
// Standard output's buffering is set before the first line: whole blocks
// off a terminal, lines on one.  C libraries differ in what they do when
// left to themselves (one flushes the first line on a pipe, since it learns
// only then that it holds no terminal), and the order of our lines against
// a shell command's output must not depend on which one is linked in.  The
// buffer is ours, of one size for every build (a library given none picks
// its own size).
#include <unistd.h>

#include <cstdio>

#include "dispatch.h"
#include "registry.h"

namespace {

// Lives for the whole run: the test name may point into it.
char derived_name[test_name_size];

// Standard output's buffer, used until the process ends.
char stdout_buffer[4096];

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof stdout_buffer);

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
