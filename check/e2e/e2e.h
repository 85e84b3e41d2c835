// Helpers of the end-to-end tests: boardtest on the simulated board.
#ifndef CHECK_E2E_H
#define CHECK_E2E_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "boardsim.h"

namespace e2e {

// Runs boardtest with args on a fresh board of the named scenario.
inline sim::RunResult run(const std::string& scenario, const std::vector<std::string>& args)
{
    sim::Board board(scenario);
    return board.run(args);
}

// The banners of a test as boardtest prints them.
inline std::string framed(const std::string& tag, const std::string& body)
{
    return "[" + tag + "] start test\n" + body + "[" + tag + "] end test\n";
}

// The names of boardtest's tests, in table order, from its one table.
inline const std::vector<std::string>& test_names()
{
    static const std::vector<std::string> names = {
#define TEST_ROW(name, start, end, routine) #name,
#include BOARDTEST_REGISTRY
#undef TEST_ROW
    };
    return names;
}

// A text as a GoogleTest case name: letters and digits kept, the rest '_'.
inline std::string test_id(const std::string& text)
{
    std::string id;
    for (char ch : text)
        id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return id;
}

// Names parametrised cases after their scenario.
struct ByScenario {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return test_id(info.param.scenario);
    }
};

} // namespace e2e

#endif
