// Scenario files: the simulated board described as data.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "scenario.h"

namespace sim {

// Turns scenario text into a Scenario: keyed items of the simulated board, the verdicts expected
// of tests and the paths those tests use. load_scenario() and parse_scenario() each make a Parser,
// whose parse() splits a line into words, checks them and stores the result. An include line
// parses another file into the same Scenario, sharing the chain of open files so that loops are
// caught. Later lines replace or remove earlier items by key, so the order of lines matters. A bad
// line ends the parse with a std::runtime_error naming file and line.
std::string Params::get(const std::string& key, const std::string& fallback) const
{
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

// The fallback serves a missing key only; a value that is present but holds no number gives 0, as
// strtol does.
long Params::get_int(const std::string& key, long fallback) const
{
    auto it = values.find(key);
    if (it == values.end())
        return fallback;
    // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    return std::strtol(it->second.c_str(), nullptr, 0);
}

// Each pair is followed by a blank, the last one too: a=1 and b=2 give "a=1 b=2 ".
std::string Params::words() const
{
    std::string s;
    for (const auto& kv : values)
        s += kv.first + "=" + kv.second + " ";
    return s;
}

// The environment is read again on each call, so a change to it shows at once. A variable set to
// nothing counts as unset.
std::string scenario_dir()
{
    const char* e = std::getenv("BOARDSIM_SCENARIOS");
    return e && *e ? e : BOARDSIM_SOURCE_DIR "/sim/scenarios";
}

std::string program_dir()
{
    const char* e = std::getenv("BOARDSIM_PROGRAMS");
    return e && *e ? e : BOARDSIM_SOURCE_DIR "/sim/bin";
}

std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A backslash at the very end has nothing to escape and is kept as it stands.
        if (c != '\\' || i + 1 == s.size()) {
            out += c;
            continue;
        }
        char e = s[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // One digit only, not C's octal form: "\012" gives a NUL byte followed by "12".
        case '0': out += '\0'; break;
        case 'x': {
            int v = 0, n = 0;
            // At most two hex digits are taken, so "\x41B" gives 4 * 16 + 1 = 65, an 'A', and then
            // a plain 'B'.
            while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
                char h = s[++i];
                v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                ++n;
            }
            out += static_cast<char>(v);
            break;
        }
        default: out += e; break;
        }
    }
    return out;
}

// Makes text from outside fit for a one-line message: bytes that are not printable ASCII become
// \xNN, and long text is cut.
std::string printable(const std::string& text)
{
    // Counts bytes of the input, not of the result: 80 control characters come out as 320
    // characters before the dots.
    const size_t limit = 80;
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        // Unsigned, or a byte such as 0xFF would be negative where char is signed and be printed
        // as more than two hex digits.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a literal "\x0A" in the text can't be mistaken for an
        // escaped newline.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

// Works on the text alone and touches no file, so the path need not exist. An empty result means
// refused; callers must test for it.
std::string normalise_board_path(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "";
    std::vector<std::string> parts;
    // split() drops empty pieces, which is what folds repeated slashes: "/sys//class/./x" becomes
    // "/sys/class/x".
    for (const auto& part : split(path, '/')) {
        if (part == ".")
            continue;
        if (part == "..") {
            // A ".." above the root is refused, not ignored as a real file system would.
            if (parts.empty())
                return "";
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Checked after the dots are resolved: "/sys/../dev/fb0" passes as "/dev/fb0", while
    // "/sys/../etc/x" is refused. The bare "/sys" or "/dev" has one part and is refused as well.
    if (parts.size() < 2 || (parts[0] != "sys" && parts[0] != "dev"))
        return "";
    std::string out;
    for (const auto& part : parts)
        out += "/" + part;
    return out;
}

// Reads a whole file into memory and throws a std::runtime_error on failure. `what` and
// `too_large` are pieces of the message, so callers choose the wording.
std::string read_regular_file(const std::string& path, const std::string& what, off_t max_size,
                              const std::string& too_large)
{
    std::string shown = printable(path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot read " + what + " " + shown + ": " + std::strerror(errno));
    // Tested before the open, since merely opening some devices or FIFOs has effects.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(what + " " + shown + " is not a regular file");
    // Opened without waiting (a FIFO swapped in after the check) and
    // checked again on the descriptor itself.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read " + what + " " + shown + ": " + std::strerror(errno));
    std::string text;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool ok = regular;
    char buf[65536];
    // The loop goes on at exactly max_size, to tell a file that just fits from a longer one: the
    // next read returns 0 for the first and more bytes for the second. An endless file costs no
    // more than one buffer beyond the limit.
    while (ok && static_cast<off_t>(text.size()) <= max_size) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a success; a negative count is an error, reported after
        // the descriptor is closed.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    // Kept because close() may change errno before the message is built.
    int read_errno = errno;
    close(fd);
    if (!regular)
        throw std::runtime_error(what + " " + shown + " is not a regular file");
    // Comes before the test of `ok`, because leaving the loop by size leaves `ok` true.
    if (static_cast<off_t>(text.size()) > max_size)
        throw std::runtime_error(what + " " + shown + " is " + too_large);
    if (!ok)
        throw std::runtime_error("cannot read " + what + " " + shown + ": " + std::strerror(read_errno));
    return text;
}

// Finds a file named in a scenario and returns its resolved absolute path. The file must exist, as
// realpath() fails otherwise.
std::string file_beside(const std::string& dir, const std::string& name, const std::string& what)
{
    std::string shown = printable(name);
    if (name.empty() || name[0] == '/')
        throw std::runtime_error(what + " '" + shown + "' must be a path relative to the scenario's directory");
    std::string path = dir + "/" + name;
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        throw std::runtime_error("cannot read " + what + " " + shown + ": " + std::strerror(errno));
    char* real_dir = realpath(dir.c_str(), nullptr);
    // Copied into strings first, so both malloc'ed results can be freed before anything below
    // throws.
    std::string r = real, rd = real_dir ? real_dir : "";
    std::free(real);
    std::free(real_dir);
    // Symlinks resolved: it must still lie below the directory.
    if (rd.empty() || (r != rd && r.rfind(rd == "/" ? rd : rd + "/", 0) != 0))
        throw std::runtime_error(what + " '" + shown + "' leads out of the scenario's directory");
    // The resolved path is returned, not the one given. The slash added to the prefix matters:
    // with the directory /a/b, the file /a/bc/x is refused although "/a/b" begins its path.
    return r;
}

namespace {

// Largest scenario file read; scenarios are a few lines.
const off_t max_scenario_size = 1 << 20;

// The text of a scenario file; a one-line error (without the file's
// contents) for anything that is not a readable regular text file.
std::string read_scenario_file(const std::string& path)
{
    // The size limit and the test for a regular file are applied by read_regular_file(); what is
    // left to check here is that the content is text.
    std::string text = read_regular_file(path, "scenario", max_scenario_size, "too large to be a scenario");
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error("scenario " + printable(path) + " is not a text file");
    return text;
}

// The directory that files named on a scenario's lines are taken from:
// the scenario file's own, or for text given inline, the scenarios'.
std::string directory_of(const std::string& where)
{
    auto slash = where.rfind('/');
    if (slash == std::string::npos)
        return scenario_dir();
    // A file directly under the root keeps "/", where substr would give an empty string.
    return slash == 0 ? "/" : where.substr(0, slash);
}

// A verb worth naming in an error: a short word of lower-case letters and
// dashes (a mistyped verb), not a line of some other kind of file.
bool verb_like(const std::string& word)
{
    if (word.empty() || word.size() > 24)
        return false;
    for (char c : word)
        if (!(c >= 'a' && c <= 'z') && c != '-')
            return false;
    return true;
}

// A test's name as a station knows it: upper-case letters and digits.
bool test_name_like(const std::string& word)
{
    if (word.empty() || word.size() > 24)
        return false;
    for (char c : word)
        if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// Compares exactly, so "Pass" or "PASS" is refused.
bool verdict_like(const std::string& word)
{
    for (const char* v : {"pass", "fail", "error", "skip", "operator"})
        if (word == v)
            return true;
    return false;
}

// One Parser serves one top-level scenario and all it includes. parse() and include() call each
// other, and `active` carries the chain of files between them.
struct Parser {
    std::set<std::string> active;   // include chain, to refuse loops

    // Being [[noreturn]], it lets callers go on after a failed check as if the check held.
    [[noreturn]] static void fail(const std::string& where, int line, const std::string& what)
    {
        throw std::runtime_error(printable(where) + ":" + std::to_string(line) + ": " + what);
    }

    // Splits a line into words.  Double quotes group text with blanks and
    // take C escapes; a word that starts with '#' outside quotes begins a
    // comment.
    static std::vector<std::string> words(const std::string& line, const std::string& where, int n)
    {
        std::vector<std::string> out;
        size_t i = 0;
        while (i < line.size()) {
            // Blanks are skipped before the '#' test, so a comment may follow words on a line.
            // Inside a word '#' is ordinary: a#b is one word.
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            if (i >= line.size() || line[i] == '#')
                break;
            std::string w;
            // Quoted and plain pieces that touch form one word, so key="a b" yields the single
            // word key=a b.
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
                if (line[i] == '"') {
                    std::string raw;
                    ++i;
                    while (i < line.size() && line[i] != '"') {
                        // The backslash and the character after it are both copied raw, so \" does
                        // not end the quote. unescape() resolves them once the end is found.
                        if (line[i] == '\\' && i + 1 < line.size())
                            raw += line[i++];
                        raw += line[i++];
                    }
                    if (i >= line.size())
                        fail(where, n, "unterminated quote");
                    ++i;
                    w += unescape(raw);
                } else {
                    w += line[i++];
                }
            }
            // Pushed even if empty, so "" is a way to write an empty value, as in an attr line.
            out.push_back(w);
        }
        return out;
    }

    // Replaces an item of the same key in its old place, or appends a new one. This is how a
    // scenario overrides what it included, while the order of the items stays as first written.
    static void put(Scenario& s, Item item)
    {
        for (auto& old : s.items) {
            if (old.key == item.key) {
                old = std::move(item);
                return;
            }
        }
        s.items.push_back(std::move(item));
    }

    // A key that matches nothing is no error; the list stays as it was.
    static void drop(Scenario& s, const std::string& key)
    {
        s.items.erase(std::remove_if(s.items.begin(), s.items.end(),
                                     [&](const Item& i) { return i.key == key; }),
                      s.items.end());
    }

    void parse(Scenario& s, const std::string& text, const std::string& where)
    {
        std::istringstream in(text);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            // Blank and comment lines count too, so the number in a message is the one an editor
            // shows.
            ++n;
            auto w = words(line, where, n);
            if (w.empty())
                continue;
            const std::string& verb = w[0];
            // The count includes the verb itself, so need(3) asks for two arguments and the
            // message says 2.
            auto need = [&](size_t count) {
                if (w.size() != count)
                    fail(where, n, verb + ": expected " + std::to_string(count - 1) + " argument(s)");
            };
            // A path of the board, normalised; "..", "." and repeated
            // slashes may not lead it out of /sys or /dev.
            auto path_arg = [&](const std::string& p) {
                std::string normal = normalise_board_path(p);
                if (normal.empty())
                    fail(where, n, "path must lie below /sys/ or /dev/: " + printable(p));
                return normal;
            };
            // A name in the program's working directory or on its PATH.
            auto plain_name = [&](const std::string& name) {
                if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                    fail(where, n, verb + ": a plain name expected: " + printable(name));
                return name;
            };
            // Stamps the item with its file and line. Every item goes through here before put(),
            // so one that came from an include names the included file.
            auto at = [&](Item item) {
                item.where = printable(where) + ":" + std::to_string(n);
                return item;
            };
            if (verb == "describe") {
                need(2);
                s.description = w[1];
            } else if (verb == "include") {
                need(2);
                include(s, w[1], where, n);
            } else if (verb == "attr") {
                need(3);
                put(s, at(Item{Item::attr, path_arg(w[1]), w[2], "", {}, ""}));
            } else if (verb == "attr-write-fails") {
                need(2);
                // Shares its key, the bare path, with attr and node. On the same path the later of
                // these lines replaces the earlier, value and all.
                put(s, at(Item{Item::attr_write_fails, path_arg(w[1]), "", "", {}, ""}));
            } else if (verb == "node") {
                if (w.size() < 3)
                    fail(where, n, "node: expected PATH MODEL [key=value...]");
                Item item = at(Item{Item::node, path_arg(w[1]), "", w[2], {}, ""});
                // Taken from the file being parsed now, so a node in an included file finds its
                // files beside that file.
                item.params.dir = directory_of(where);
                for (size_t k = 3; k < w.size(); ++k) {
                    auto eq = w[k].find('=');
                    if (eq == std::string::npos)
                        fail(where, n, "node: parameter without '=': " + printable(w[k]));
                    // Split at the first '=', so a value may hold more of them: a=b=c sets a to
                    // "b=c". A repeated key keeps the last value.
                    item.params.values[w[k].substr(0, eq)] = w[k].substr(eq + 1);
                }
                put(s, std::move(item));
            } else if (verb == "program") {
                need(2);
                // The prefix keeps programs, files and variables apart from each other and from
                // board paths, so a program and a file may bear the same name.
                put(s, at(Item{Item::program, "program:" + plain_name(w[1]), w[1], "", {}, ""}));
            } else if (verb == "file") {
                need(3);
                put(s, at(Item{Item::file, "file:" + plain_name(w[1]), w[2], "", {}, ""}));
            } else if (verb == "env") {
                need(3);
                put(s, at(Item{Item::env, "env:" + w[1], w[2], "", {}, ""}));
            } else if (verb == "unsetenv") {
                need(2);
                // The key is the same as for env, so of an env and an unsetenv line for one
                // variable the later one wins.
                put(s, at(Item{Item::unsetenv, "env:" + w[1], "", "", {}, ""}));
            } else if (verb == "expect") {
                need(4);
                if (!test_name_like(w[1]))
                    fail(where, n, "expect: a test name expected: " + printable(w[1]));
                if (!verdict_like(w[2]))
                    fail(where, n, "expect: pass, fail, error, skip or operator expected: " + printable(w[2]));
                // Expectations are appended, not keyed; one test may have several, and
                // expected_tests() folds them.
                s.expects.push_back({w[1], w[2], w[3], printable(where) + ":" + std::to_string(n)});
            } else if (verb == "uses") {
                if (w.size() < 3)
                    fail(where, n, "uses: expected TEST PATH...");
                if (!test_name_like(w[1]))
                    fail(where, n, "uses: a test name expected: " + printable(w[1]));
                for (size_t k = 2; k < w.size(); ++k)
                    s.uses.emplace_back(w[1], path_arg(w[k]));
            } else if (verb == "remove") {
                need(2);
                // Normalised like the path in the line that made the item, or the keys would not
                // match. It works on what came before it; a later line can add the path again.
                drop(s, path_arg(w[1]));
            } else if (verb == "remove-program") {
                need(2);
                drop(s, "program:" + w[1]);
            } else if (verb == "remove-file") {
                need(2);
                drop(s, "file:" + w[1]);
            } else {
                // The word is quoted only if it looks like a mistyped verb, so that pointing at
                // some other kind of file doesn't spill its content into the message.
                fail(where, n, verb_like(verb) ? "unknown line: " + verb : "not a scenario line");
            }
        }
    }

    // A name without a slash, or one under parts/, is looked up in the scenario directory:
    // "parts/x" becomes parts/x.board there. Anything else is used as a path unchanged.
    void include(Scenario& s, const std::string& name, const std::string& where, int n)
    {
        std::string path = name.find('/') == std::string::npos || name.rfind("parts/", 0) == 0
                               ? scenario_dir() + "/" + name + ".board"
                               : name;
        // The set holds the files being parsed at this moment, so it is a loop only if the file is
        // among its own includers. Using one part twice in a row is allowed.
        if (!active.insert(path).second)
            fail(where, n, "include loop through " + printable(name));
        std::string text;
        try {
            text = read_scenario_file(path);
        } catch (const std::runtime_error& e) {
            // Thrown again with the place of the include line, so the reader learns who asked for
            // the file.
            fail(where, n, e.what());
        }
        std::string keep = s.description;
        // The move empties s.expects, so what the included file expects gathers in an empty list
        // and is dropped below. Items and uses go straight into s and stay.
        std::vector<Expect> expects = std::move(s.expects);
        parse(s, text, path);
        // An including scenario describes itself and says what it expects.
        s.description = keep;
        s.expects = std::move(expects);
        active.erase(path);
    }
};

} // namespace

// Parses text held in memory. `name` also stands for the file in messages and, if it has a slash,
// gives the directory for the nodes' files.
Scenario parse_scenario(const std::string& text, const std::string& name)
{
    Scenario s;
    s.name = name;
    Parser p;
    p.parse(s, text, name);
    return s;
}

// Takes a bare name from the scenario directory or, if there is a slash, a path to the file
// itself.
Scenario load_scenario(const std::string& name)
{
    std::string path = name.find('/') == std::string::npos ? scenario_dir() + "/" + name + ".board" : name;
    // Asked beforehand so that a mistyped name gets its own message and not a general read error.
    if (name.find('/') == std::string::npos && access(path.c_str(), F_OK) != 0)
        throw std::runtime_error("no scenario " + printable(name) + " (" + printable(path) + ")");
    std::string text = read_scenario_file(path);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole name.
    std::string base = name.substr(name.rfind('/') + 1);
    if (base.size() > 6 && base.compare(base.size() - 6, 6, ".board") == 0)
        base.resize(base.size() - 6);
    Scenario s;
    s.name = base;
    Parser p;
    // The top file joins the chain too, so a part that includes it again is refused.
    p.active.insert(path);
    p.parse(s, text, path);
    return s;
}

// Each test once, in the order of first mention.
std::vector<std::string> expected_tests(const Scenario& scenario)
{
    std::vector<std::string> tests;
    for (const auto& e : scenario.expects)
        if (std::find(tests.begin(), tests.end(), e.test) == tests.end())
            tests.push_back(e.test);
    return tests;
}

// Loads every scenario in the directory in full, so one that does not parse makes the whole call
// throw. A directory that can't be opened gives an empty list.
std::vector<Scenario> list_scenarios()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(scenario_dir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // More than six characters, so a file called just ".board" is passed over.
            if (n.size() > 6 && n.compare(n.size() - 6, 6, ".board") == 0)
                names.push_back(n.substr(0, n.size() - 6));
        }
        closedir(d);
    }
    // readdir() promises no order; sorting makes the list the same on each run.
    std::sort(names.begin(), names.end());
    std::vector<Scenario> out;
    for (auto& n : names)
        out.push_back(load_scenario(n));
    return out;
}

// Empty pieces are left out: "a,,b" gives a and b, and leading or trailing separators add nothing.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(s);
    while (std::getline(in, piece, sep))
        if (!piece.empty())
            out.push_back(piece);
    return out;
}

} // namespace sim
