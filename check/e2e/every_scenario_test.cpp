// Every scenario of the simulated board with the tests it is meant for,
// under the checker that $BOARDSIM_WRAPPER names (scripts/check runs these
// under valgrind memcheck): a fault path must be as clean as the healthy
// one.  The healthy board itself is EveryName's (dispatcher_test.cpp).
//
// A scenario is meant for the tests its own "expect" lines name
// (`gsm-tool-missing` for GSM and DIAL).  The exact
// output of each scenario is the other end-to-end tests' business; the runs
// here check only what every test owes a station on any board, and that
// the checker found nothing.  Without a checker they would repeat those
// tests' runs, so they then only check that every scenario loads and names
// tests it is meant for.
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

std::vector<std::string> fault_scenarios()
{
    std::vector<std::string> names;
    for (const auto& s : sim::list_scenarios())
        if (s.name != "healthy")
            names.push_back(s.name);
    return names;
}

// The start banner line of a test, from boardtest's one table; empty for
// a name the table does not hold.
std::string start_banner(const std::string& name)
{
    for (const auto& row : e2e::table_rows())
        if (row.name == name)
            return row.start_banner + "\n";
    return std::string();
}

class EveryScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryScenario, RunsItsTestsCleanly)
{
    const std::string scenario = GetParam();
    std::vector<std::string> tests;
    ASSERT_NO_THROW(tests = sim::expected_tests(sim::load_scenario(scenario)));
    ASSERT_FALSE(tests.empty()) << scenario << ": no expect line says which test it is for";
    for (const auto& name : tests)
        ASSERT_FALSE(start_banner(name).empty()) << name << " is no test of boardtest's table";
    const char* wrapper = std::getenv("BOARDSIM_WRAPPER");
    if (!wrapper || !*wrapper)
        return;

    // What a checker says on standard error: valgrind's "==PID== ..." lines.
    const std::regex report("(^|\n)==[0-9]+== ");
    for (const auto& name : tests) {
        SCOPED_TRACE(scenario + " " + name);
        auto r = e2e::run(scenario, {name});
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.signaled);
        // 0, or the test ended the process (1 or 255); a checker's own
        // status (valgrind --error-exitcode) is none of these.
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255)
            << "exit " << r.status << "\n" << r.err;
        std::string start = start_banner(name);
        EXPECT_NE(r.out.find(start), std::string::npos) << r.out;
        EXPECT_FALSE(std::regex_search(r.err, report)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, EveryScenario, ::testing::ValuesIn(fault_scenarios()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                             return e2e::test_id(param_info.param);
                         });

} // namespace
