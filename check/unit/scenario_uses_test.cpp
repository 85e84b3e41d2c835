// The simulated board's scenarios against the records: a scenario's `uses`
// lines say which board paths each test opens (a board for a static program
// that leaves one out skips that test there), and a record's devices say
// the same for a station.  They are one fact, so they must agree.
//
// The scenario files are read here as plain data, only as far as the
// `include`, `uses` and `expect` lines go, without the simulator's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "records.h"

namespace {

const std::string scenario_dir = BOARDTEST_SCENARIOS;

// Every row of the table with its record.
struct Row {
    const char* name;
    const records::TestRecord* record;
};
const Row rows[] = {
#define TEST_ROW(NAME, START, END, ROUTINE) {#NAME, &records::NAME},
#include "registry.def"
#undef TEST_ROW
};

const records::TestRecord* record_of(const std::string& name)
{
    for (const Row& r : rows)
        if (name == r.name)
            return r.record;
    return nullptr;
}

std::vector<std::string> record_devices(const records::TestRecord& r)
{
    std::vector<std::string> out;
    for (const char* d : r.devices)
        if (d)
            out.push_back(d);
    return out;
}

// A board path in its plain form, as the simulator takes it: no ".", no
// "..", no repeated slashes.
std::string plain_path(const std::string& path)
{
    std::vector<std::string> parts;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// What the checks read of a scenario: the paths each test opens (included
// files' lines too) and the tests its own expect lines name.
struct Uses {
    std::map<std::string, std::vector<std::string>> paths;
    std::set<std::string> expected;
};

std::string file_of(const std::string& name)
{
    bool plain = name.find('/') == std::string::npos || name.rfind("parts/", 0) == 0;
    return plain ? scenario_dir + "/" + name + ".board" : name;
}

// Reads one file's lines into uses; an include reads the named file first
// in its place.  Quoted words only stand in lines these checks skip.
void read_scenario(const std::string& path, Uses& uses, bool own, std::set<std::string>& chain)
{
    if (!chain.insert(path).second) {
        ADD_FAILURE() << "include loop through " << path;
        return;
    }
    std::ifstream f(path);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word && word[0] != '#';)
            w.push_back(word);
        if (w.empty() || (w[0] != "uses" && w[0] != "include" && w[0] != "expect"))
            continue;
        const std::string where = path + ":" + std::to_string(n);
        if (w.size() < 2) {
            ADD_FAILURE() << where << ": " << w[0] << " without its words";
            continue;
        }
        if (w[0] == "expect") {
            if (own)
                uses.expected.insert(w[1]);
        } else if (w[0] == "include") {
            read_scenario(file_of(w[1]), uses, false, chain);
        } else {
            for (size_t k = 1; k < w.size(); ++k)
                EXPECT_EQ(w[k].find('"'), std::string::npos) << where << ": a quoted word in a uses line";
            auto& paths = uses.paths[w[1]];
            for (size_t k = 2; k < w.size(); ++k)
                paths.push_back(plain_path(w[k]));
        }
    }
    chain.erase(path);
}

// The scenarios: the .board files of the directory (parts/ holds pieces).
std::vector<std::string> scenario_names()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(scenario_dir, error))
        if (entry.path().extension() == ".board")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string listed(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const auto& p : paths)
        out += (out.empty() ? "" : " ") + p;
    return out.empty() ? "(none)" : out;
}

// For every test a scenario is for (its expect lines) or says anything
// about (its uses lines, included ones too): the paths it opens are its
// record's devices, each once.  The healthy board's expect lines name every
// test, so each record meets its uses lines there at least.
TEST(ScenarioUses, EqualTheRecordsDevices)
{
    const auto names = scenario_names();
    ASSERT_FALSE(names.empty()) << "no scenarios in " << scenario_dir;
    for (const auto& scenario : names) {
        Uses uses;
        std::set<std::string> chain;
        read_scenario(file_of(scenario), uses, true, chain);
        std::set<std::string> tests = uses.expected;
        for (const auto& kv : uses.paths)
            tests.insert(kv.first);
        for (const auto& test : tests) {
            const records::TestRecord* r = record_of(test);
            if (!r) {
                ADD_FAILURE() << scenario << ": " << test << " is no test of the table";
                continue;
            }
            auto it = uses.paths.find(test);
            const std::vector<std::string> used = it == uses.paths.end() ? std::vector<std::string>{} : it->second;
            EXPECT_EQ(listed(used), listed(record_devices(*r)))
                << scenario << ": the uses lines of " << test << " against its record's devices";
        }
    }
}

} // namespace
