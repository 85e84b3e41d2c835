// The tests boardtest holds, in its table order, with their banners and
// records: read from boardtest's own registry and its tests' records, so
// boardrun knows exactly the names, banners and verdict texts boardtest
// prints.
#ifndef BOARDRUN_TESTS_H
#define BOARDRUN_TESTS_H

#include <cstddef>

#include "record.h"

namespace boardrun {

struct TestInfo {
    const char* name;
    const char* start_banner;
    const char* end_banner;
    const records::TestRecord* record;
};

extern const TestInfo boardtest_tests[];
extern const size_t boardtest_test_count;

// The test of that name (exact, case-sensitive), or null.
const TestInfo* find_test(const char* name);

} // namespace boardrun

#endif
