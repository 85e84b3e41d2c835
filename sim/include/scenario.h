// A scenario: the text file under sim/scenarios/ that describes a board
// (see sim/scenarios/README.md), read into the items a board is built of,
// and the file utilities its reading rests on.
#ifndef BOARDSIM_SCENARIO_H
#define BOARDSIM_SCENARIO_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// key=value words given to a model on its "node" line.
struct Params {
    std::map<std::string, std::string> values;
    // The directory of the scenario file the line is in: a file a model
    // is given by name is taken from there (see file_beside()).
    std::string dir;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    std::string get(const std::string& key, const std::string& fallback = "") const;
    long get_int(const std::string& key, long fallback) const;  // accepts 0x...
    // The words in the order of their keys, each followed by a blank.
    std::string words() const;
};

// One resolved item of a scenario.  `key` identifies what a later line of
// an including scenario replaces or removes: a path, a program or file
// name, or an environment variable name.
struct Item {
    enum Kind { attr, attr_write_fails, node, program, file, env, unsetenv };
    Kind kind;
    std::string key;
    std::string text;     // attr/file contents, env value
    std::string model;    // node: model name
    Params params;        // node: parameters
    std::string where;    // FILE:LINE of the line that made it
};

// What a station gives a test on this board, in the scenario's own words
// (an "expect" line): the verdict and the start of its reason.
struct Expect {
    std::string test;
    std::string verdict;   // pass, fail, error, skip or operator
    std::string reason;
    std::string where;     // FILE:LINE
};

struct Scenario {
    std::string name;
    std::string description;
    std::vector<Item> items;   // in order; each key at most once
    // The file's own expect lines (an included scenario's are its own);
    // building the board ignores them.
    std::vector<Expect> expects;
    // The board paths each test opens ("uses" lines, included ones too):
    // what a test loses when a path is left out of a plain board.
    std::vector<std::pair<std::string, std::string>> uses;   // (test, path)
};

// The tests a scenario's expect lines name, in order, each once.
std::vector<std::string> expected_tests(const Scenario& scenario);

// Directory of the scenario files and of the stand-in programs.
std::string scenario_dir();
std::string program_dir();

// Loads sim/scenarios/NAME.board (or a path holding a '/').  Throws
// std::runtime_error with file and line on a bad file.
Scenario load_scenario(const std::string& name);

// Parses scenario text given inline (tests use this for small fixtures);
// "include NAME" lines load from scenario_dir().
Scenario parse_scenario(const std::string& text, const std::string& name = "inline");

// Every scenario file, sorted by name (fragments under parts/ excluded).
std::vector<Scenario> list_scenarios();

// Decodes a C-style quoted string body: \n \r \t \\ \" \0 \xHH.
std::string unescape(const std::string& s);

// A scenario's board path made plain: "." and ".." resolved, repeated
// slashes dropped.  Empty when the path is not absolute or does not lie
// below /sys or /dev.
std::string normalise_board_path(const std::string& path);

// The contents of a regular file of at most max_size bytes, or a one-line
// error that never shows them: "cannot read WHAT PATH: reason", "WHAT PATH
// is not a regular file", "WHAT PATH is TOO_LARGE".  Never waits on a FIFO
// or a device.
std::string read_regular_file(const std::string& path, const std::string& what, off_t max_size,
                              const std::string& too_large);

// The real path of a file a scenario names (name, relative to its
// directory dir).  An absolute name, or one that leads out of dir (by
// "..", or through a symlink), is refused in one line naming what it is.
std::string file_beside(const std::string& dir, const std::string& name, const std::string& what);

// Text from a scenario (or a file name) as it may appear in a one-line
// message: bytes outside printable ASCII as \xHH, at most 80 characters.
std::string printable(const std::string& text);

// The non-empty pieces of s between separators.
std::vector<std::string> split(const std::string& s, char sep);

} // namespace sim

#endif
