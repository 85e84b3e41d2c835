// The table of tests (rows in registry.def) and the routines it names.
#ifndef BOARDTEST_REGISTRY_H
#define BOARDTEST_REGISTRY_H

// Every test routine takes no arguments; the dispatcher ignores its result.
// A routine that gives up on a device error may end the process itself.
using test_routine = int (*)();

#define TEST_ROW(name, start, end, routine) int routine();
#include "registry.def"
#undef TEST_ROW

struct test_entry {
    const char* name;
    const char* start_banner;
    const char* end_banner;
    test_routine routine;
};

#define TEST_ROW(name, start, end, routine) +1
constexpr int test_count = 0
#include "registry.def"
    ;
#undef TEST_ROW

extern const test_entry test_table[test_count];

#endif
