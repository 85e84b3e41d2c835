// How the dispatcher turns its command line into a test name.
#ifndef BOARDTEST_DISPATCH_H
#define BOARDTEST_DISPATCH_H

#include <cstddef>

// Size of the buffer that holds a name derived from the executable's name.
constexpr std::size_t test_name_size = 64;

// Copies the executable's file name, the text after the last '/' of argv0
// (all of it when it has none), into buf, bounded to test_name_size bytes,
// and returns buf.  A text of test_name_size bytes or more leaves buf
// without a terminator.
char* derive_test_name(const char* argv0, char (&buf)[test_name_size]);

// Whole-name, case-sensitive comparison of a test name with a table name.
// Reads at most strlen(table_name) + 1 bytes of name, so a full
// unterminated name buffer is never read past.
bool test_name_matches(const char* name, const char* table_name);

#endif
