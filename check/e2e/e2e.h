// Helpers of the end-to-end tests: boardtest on the simulated board.
#ifndef CHECK_E2E_H
#define CHECK_E2E_H

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boardsim.h"

namespace e2e {

// Bytes of one input event record as the program under test reads it: two
// `long` words of time stamp, then type, code (16 bits each) and value (32).
inline size_t event_record_size(const sim::Board& board)
{
    return 2 * static_cast<size_t>(board.program().word_bits / 8) + 8;
}

// On a board for a static or foreign program: why a test cannot run there
// (a device it opens, by the scenario's "uses" lines, was left out because
// it needs the preload's ioctl answers), or "".
inline std::string unavailable_for(const sim::Board& board, const std::string& test)
{
    for (const auto& u : board.unavailable())
        for (const auto& used : board.scenario().uses)
            if (used.first == test && used.second == u.first)
                return test + ": " + u.second;
    return "";
}

// A test's expected output on a scenario's board, where it is too long to
// state in the test: sim/scenarios/SCENARIO.TEST.out, byte for byte.
inline std::string expected_output(const std::string& scenario, const std::string& test)
{
    std::string path = sim::scenario_dir() + "/" + scenario + "." + test + ".out";
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    if (!f || !(text << f.rdbuf()))
        ADD_FAILURE() << "cannot read " << path;
    return text.str();
}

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

// boardtest's tests, in table order, from its one table: the name and the
// start banner each prints.
struct TableRow {
    std::string name, start_banner;
};
inline const std::vector<TableRow>& table_rows()
{
    static const std::vector<TableRow> rows = {
#define TEST_ROW(name, start, end, routine) {#name, start},
#include BOARDTEST_REGISTRY
#undef TEST_ROW
    };
    return rows;
}

// The names of boardtest's tests, in table order.
inline std::vector<std::string> test_names()
{
    std::vector<std::string> names;
    for (const auto& row : table_rows())
        names.push_back(row.name);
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
