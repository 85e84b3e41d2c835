// The dispatcher's pure parts, shared with the unit tests.
#ifndef BOARDTEST_DISPATCH_H
#define BOARDTEST_DISPATCH_H

#include <cstddef>

// Size of the buffer that holds a name derived from the executable's name.
constexpr std::size_t test_name_size = 64;

struct test_entry {
    const char* name;
    const char* start_banner;
    const char* end_banner;
};

constexpr int test_count = 19;
extern const test_entry test_table[test_count];

// Copies the text after the first '/' of argv0 (or all of it when it has
// none) into buf, bounded to test_name_size bytes, and returns buf.  A text
// of test_name_size bytes or more leaves buf without a terminator.
char* derive_test_name(const char* argv0, char (&buf)[test_name_size]);

// Whole-name, case-sensitive comparison of a test name with table entry i.
// Reads at most strlen(entry name) + 1 bytes of name, so a full unterminated
// name buffer is never read past.
bool test_name_matches(const char* name, int i);

#endif
