/*
 * Expands each TEST_ROW of registry.def into one table entry, taking the record's address by the
 * same name, so a row without a declared record does not compile.
 */
#include "tests.h"

#include <cstring>

#include "records.h"

namespace boardrun {

const TestInfo boardtest_tests[] = {
#define TEST_ROW(NAME, START, END, ROUTINE) {#NAME, START, END, &records::NAME},
#include "registry.def"
#undef TEST_ROW
};
const size_t boardtest_test_count = sizeof boardtest_tests / sizeof boardtest_tests[0];

const TestInfo* find_test(const char* name)
{
    for (size_t i = 0; i < boardtest_test_count; ++i)
        if (std::strcmp(name, boardtest_tests[i].name) == 0)
            return &boardtest_tests[i];
    return nullptr;
}

} // namespace boardrun
