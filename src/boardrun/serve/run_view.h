// A run as the page and the API show it: its tests' states, verdicts,
// outputs and pictures as JSON, and what the run's reports take from it.
#ifndef BOARDRUN_SERVE_RUN_VIEW_H
#define BOARDRUN_SERVE_RUN_VIEW_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station.h"

namespace boardrun::serve {

// The pictures a test left in the run's directory (NAME-1.png, ...), as
// plain files only.
std::vector<std::string> pictures_of(const std::string& dir, const std::string& name);
// A test of a run (with its output, or only its last lines) and a whole run.
nlohmann::json test_json(const TestRun& t, bool with_output, double answer_limit);
// The plan's tests as a board not yet started shows them: each waiting.
nlohmann::json plan_json(const List<Item>& plan, double answer_limit);
nlohmann::json run_json_of(const Run& r, bool with_output, double answer_limit);
// JSON text of `j`; output that is not UTF-8 shows as U+FFFD.
std::string dump(const nlohmann::json& j);
// The results of a run's tests that are done, in plan order.
List<Result> results_of(const Run& r);

} // namespace boardrun::serve

#endif
