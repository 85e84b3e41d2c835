// Helpers of the end-to-end tests: boardtest on the simulated board.
#ifndef CHECK_E2E_H
#define CHECK_E2E_H

#include <gtest/gtest.h>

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

} // namespace e2e

#endif
