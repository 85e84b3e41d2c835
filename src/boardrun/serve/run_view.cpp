#include "run_view.h"

#include <dirent.h>
#include <sys/stat.h>

#include "str.h"

namespace boardrun::serve {

using nlohmann::json;

namespace {

const char* state_name(TestState s)
{
    switch (s) {
    case TestState::waiting: return "waiting";
    case TestState::running: return "running";
    case TestState::asking: return "asking";
    case TestState::done: return "done";
    case TestState::not_run: return "not-run";
    }
    return "";
}

// A test's kind in the API: "judged", "operator" or "banners".
const char* kind_word(Kind k)
{
    return k == Kind::judged ? "judged" : k == Kind::operator_ ? "operator" : "banners";
}

// The last `lines` lines of a test's output, for the page (the whole output
// is in the run's JSON and report).
std::string tail(const Str& text, size_t lines)
{
    std::string s = str(text);
    size_t at = s.size();
    if (at && s[at - 1] == '\n')
        --at;
    for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n)
        at = s.rfind('\n', at - 1);
    std::string t = at == std::string::npos || at == 0 ? s : s.substr(at + 1);
    return t.size() > 4096 ? t.substr(t.size() - 4096) : t;
}

} // namespace

// The pictures a test left in the run's directory: NAME-1.png, NAME-2.png,
// ... as plain files (a link planted there is not one).
std::vector<std::string> pictures_of(const std::string& dir, const std::string& name)
{
    std::vector<std::string> found;
    for (int n = 1; n < 100; ++n) {
        std::string file = name + "-" + std::to_string(n) + ".png";
        struct stat st;
        if (lstat((dir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            break;
        found.push_back(file);
    }
    return found;
}

json test_json(const TestRun& t, bool with_output, double answer_limit)
{
    const VerdictRow& row = *t.entry.row;
    json j = {{"name", t.entry.test->name},
              {"kind", kind_word(row.kind)},
              {"limit", t.entry.limit},
              {"state", state_name(t.state)}};
    if (*row.question)
        j["question"] = row.question;
    if (*row.prompt)
        j["prompt"] = row.prompt;
    if (t.state == TestState::running)
        j["elapsed"] = t.elapsed;
    // The page counts down from here until the next state.
    if (t.state == TestState::asking)
        j["answer_left"] = std::max(0.0, answer_limit - (monotonic() - t.asked_at));
    if (t.state == TestState::asking || t.state == TestState::done) {
        const Outcome& o = t.result.outcome;
        j["seconds"] = o.seconds;
        if (o.exited)
            j["exit_status"] = o.status;
        else if (o.signal)
            j["signal"] = o.signal;
        if (with_output) {
            j["output"] = str(o.out);
            j["stderr"] = str(o.err);
        } else {
            j["output_tail"] = tail(o.out, 12);
            j["stderr_tail"] = tail(o.err, 4);
        }
        j["pictures"] = t.pictures;
    }
    if (t.state == TestState::done) {
        j["verdict"] = verdict_name(t.result.judgement.verdict);
        j["reason"] = str(t.result.judgement.reason);
        j["type"] = t.result.judgement.type;
        if (!t.result.judgement.label.empty())
            j["label"] = str(t.result.judgement.label);
        if (!t.answer.empty())
            j["answer"] = t.answer;  // yes, no, none
    }
    return j;
}

json run_json_of(const Run& r, bool with_output, double answer_limit)
{
    json tests = json::array();
    for (const TestRun& t : r.tests)
        tests.push_back(test_json(t, with_output, answer_limit));
    json j = {{"id", r.id},
              {"board_id", r.board_id},
              {"operator", r.operator_id},
              {"station", ""},
              {"host", str(r.info.host)},
              {"boardtest", str(r.info.boardtest)},
              {"started", str(r.info.start_time)},
              {"state", r.finished ? "finished" : "running"},
              {"outcome", r.outcome},
              {"tests", tests}};
    if (r.finished)
        j["seconds"] = r.info.seconds;
    if (!r.retest_of.empty())
        j["retest_of"] = r.retest_of;
    if (!r.why_stopped.empty())
        j["why_stopped"] = r.why_stopped;
    // A run whose records or logs were lost did not pass, whatever its
    // tests said: the board is tested again.
    j["records"] = r.records_failed ? "failed" : "ok";
    if (r.records_failed)
        j["records_error"] = r.records_error;
    if (!r.log_dir.empty()) {
        j["log_dir"] = r.log_dir;
        j["logs"] = r.logs_failed ? "failed" : "ok";
    }
    return j;
}

std::string dump(const json& j)
{
    // Test output is bytes as printed: what is not UTF-8 shows as U+FFFD.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

List<Result> results_of(const Run& r)
{
    List<Result> out;
    for (const TestRun& t : r.tests)
        if (t.state == TestState::done)
            out.push_back(t.result);
    return out;
}

nlohmann::json plan_json(const List<Item>& plan, double answer_limit)
{
    nlohmann::json tests = nlohmann::json::array();
    for (const Item& e : plan) {
        TestRun t;
        t.entry = e;
        tests.push_back(test_json(t, false, answer_limit));
    }
    return tests;
}

} // namespace boardrun::serve
