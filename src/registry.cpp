#include "registry.h"
#include "records.h"   // checks that every row has its record

const test_entry test_table[test_count] = {
#define TEST_ROW(name, start, end, routine) {#name, start, end, routine},
#include "registry.def"
#undef TEST_ROW
};
