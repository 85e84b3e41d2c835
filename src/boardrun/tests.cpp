#include "tests.h"

namespace boardrun {

const std::vector<TestInfo>& boardtest_tests()
{
    static const std::vector<TestInfo> tests = {
#define TEST_ROW(NAME, START, END, ROUTINE) {#NAME, START, END},
#include "registry.def"
#undef TEST_ROW
    };
    return tests;
}

const TestInfo* find_test(const std::string& name)
{
    for (const auto& t : boardtest_tests())
        if (name == t.name)
            return &t;
    return nullptr;
}

} // namespace boardrun
