// The simulated board: runs the unmodified boardtest executable on a
// testbed that stands in for the board's sysfs attributes, device nodes,
// shell programs and working directory.
//
// A board is described by a scenario, a small text file under
// sim/scenarios/ (see sim/scenarios/README.md).  Devices with behaviour (a GPS
// receiver, a graphics chip, a touch panel...) are device models: C++
// classes registered by name with BOARDSIM_MODEL and placed on a path by a
// scenario's "node" line.
#ifndef BOARDSIM_H
#define BOARDSIM_H

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace sim {

// key=value words given to a model on its "node" line.
struct Params {
    std::map<std::string, std::string> values;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    std::string get(const std::string& key, const std::string& fallback = "") const;
    long get_int(const std::string& key, long fallback) const;  // accepts 0x...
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

// Text from a scenario (or a file name) as it may appear in a one-line
// message: bytes outside printable ASCII as \xHH, at most 80 characters.
std::string printable(const std::string& text);

class Board;

// A device model serves one path of the board (a /dev node or a sysfs
// attribute).  It is created when the testbed is built; start() runs just
// before the program starts and stop() right after it has ended.
class Model {
public:
    virtual ~Model() = default;
    virtual void start() {}
    virtual void stop() {}
};

using ModelFactory = std::unique_ptr<Model> (*)(Board& board, const std::string& path,
                                                const Params& params);

struct ModelInfo {
    std::string name;
    std::string summary;
    ModelFactory factory;
    std::string file;   // the source file that registers it (sim/models/NAME.cpp, '-' as '_')
};

// Every registered model; the one of a name, or null.
const std::vector<ModelInfo>& models();
const ModelInfo* find_model(const std::string& name);

struct ModelRegistrar {
    ModelRegistrar(const char* name, const char* summary, ModelFactory factory, const char* file);
};

// Registers model class CLS, constructible as CLS(Board&, path, Params),
// under NAME.
#define BOARDSIM_MODEL(NAME, SUMMARY, CLS)                                          \
    static ::sim::ModelRegistrar boardsim_registrar_##CLS(                          \
        NAME, SUMMARY,                                                              \
        [](::sim::Board& b, const std::string& p, const ::sim::Params& prm)         \
            -> std::unique_ptr<::sim::Model> { return std::make_unique<CLS>(b, p, prm); }, \
        __FILE__)

struct RunOptions {
    std::vector<std::string> args;            // argv[1...]
    std::string argv0;                        // argv[0]; empty: "boardtest"
    std::string exe;                          // empty: boardtest_path(); a bare name is looked up on the board's PATH
    std::map<std::string, std::string> env;   // added to (and overriding) the scenario's
    bool capture = true;                      // false: the program writes to our stdout/stderr
    bool empty_argv = false;                  // start with no argument vector at all
    double timeout = 120;                     // seconds before the program is killed
    // Signals that end the run early: the program and all it started are
    // killed and RunResult::stop_signal names the signal.  The caller
    // blocks them in every thread beforehand, so they wait for the run.
    std::vector<int> stop_signals;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;          // exit status, or 128 + signal
    bool signaled = false;
    bool timed_out = false;
    int stop_signal = 0;      // the stop signal that ended the run, or 0
    double seconds = 0;       // wall time from start to exit
    double cpu_seconds = 0;   // user + system time of the program (and what it waited for)
    long max_rss_kb = 0;      // peak resident memory of the program
};

// The boardtest executable the board runs: $BOARDTEST_EXE, or the one built
// beside the simulator.
std::string boardtest_path();

// Where boards keep their files: $TMPDIR when it is an absolute path, else /tmp.
std::string temp_dir();

// Moves this process into a mount namespace of its own in which
// temp_dir() is a private tmpfs (/run/boardsim, where /run exists; else a
// tmpfs laid over the old temp_dir(), whose contents stay visible):
// whatever this process and its children leave there, even when killed, is
// gone with the last of them.  With the overlay, the directories in keep
// (which must exist) stay the host's: what is written there is kept.  Call
// it while the process has a single thread (before any Board); needs root.
void isolate_temporary_files(const std::vector<std::string>& keep = {});

// What kind of program a board is built for.  umockdev's preload reaches
// only a dynamically linked program of this machine.  For a static
// program, or one of another machine run under an emulator, the board is
// plain: its /sys and /dev are real files in the run's mount namespace
// (attribute files, FIFOs, ptys, sockets, directories), and device models
// that need ioctl or mmap answers are not available.
struct ProgramKind {
    bool plain = false;                  // the preload cannot reach it
    std::vector<std::string> emulator;   // words that start it; empty: natively
    int word_bits = 8 * sizeof(long);    // its C `long`, in bits
};

// Reads the ELF header of exe.  A program of another machine runs under
// $BOARDSIM_EMULATOR, or for 32-bit ARM under "qemu-arm -cpu ti925t -r
// 2.6.24" (the board's oldest core and kernel).
ProgramKind program_kind(const std::string& exe);

// What run() starts: the executable and its whole argument vector.
struct Command {
    std::string exe;
    std::vector<std::string> argv;   // argv[0] included
    bool empty_argv = false;         // start with no argument vector at all
};

class Board {
public:
    explicit Board(const Scenario& scenario);
    explicit Board(const std::string& scenario_name) : Board(load_scenario(scenario_name)) {}
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    RunResult run(const RunOptions& options);
    RunResult run(const std::vector<std::string>& args);

    // The steps of run(), for callers that start something of their own:
    // the program's environment (the board's, the scenario's lines, then
    // options.env), the command for options (exe, argv0, args, wrapper),
    // and starting a command with an environment on the board: the models
    // start, the command runs to its end (or options.timeout), the models
    // stop.
    std::map<std::string, std::string> environment(const RunOptions& options) const;
    Command command(const RunOptions& options) const;
    RunResult start(const Command& cmd, const std::map<std::string, std::string>& env,
                    const RunOptions& options);

    UMockdevTestbed* testbed() const { return testbed_; }

    // The kind of program the board is built for: that of boardtest_path()
    // when the board is made.
    const ProgramKind& program() const { return program_; }
    bool plain() const { return program_.plain; }
    // Plain board: the scenario's devices left out (path, why).
    const std::vector<std::pair<std::string, std::string>>& unavailable() const { return unavailable_; }
    const Scenario& scenario() const { return scenario_; }

    // Where a board path (/sys/..., /dev/...) lives in the testbed.
    std::string host_path(const std::string& board_path) const;
    // Contents of a board path as the testbed holds it now.
    std::string read(const std::string& board_path) const;
    // Writes a board path's contents (making parent directories).
    void write(const std::string& board_path, const std::string& text) const;

    std::string workdir() const { return work_; }   // the program's working directory
    std::string bindir() const { return bin_; }     // the program's only PATH entry

    // The model serving a path, or null.
    Model* model(const std::string& path) const;
    template <class M> M* model_as(const std::string& path) const
    {
        return dynamic_cast<M*>(model(path));
    }

private:
    void build(const Item& item);
    void check_inside(const std::string& board_path) const;

    Scenario scenario_;
    ProgramKind program_;
    std::vector<std::pair<std::string, std::string>> unavailable_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string dir_, bin_, work_, devfs_;
    std::vector<std::pair<std::string, std::unique_ptr<Model>>> models_;
};

// Helpers for device models (sim/lib/models.cpp).

// What a device model throws, on a plain board, when it needs the
// preload's ioctl or mmap answers.  The board then leaves that path out
// and lists it in Board::unavailable().
struct PreloadNeeded : std::runtime_error {
    std::string path;
    PreloadNeeded(const std::string& p, const std::string& message) : std::runtime_error(message), path(p) {}
};

// Throws PreloadNeeded on a plain board: what (a device at path) needs
// the preload's answers.
void require_preload(const Board& board, const std::string& path, const std::string& what);
// The same for a constructor's initialiser list: returns board.
Board& needs_preload(Board& board, const std::string& path, const std::string& what);

// Throws unless path lies below prefix ("/dev/" or "/sys/"); what names
// the kind of node in the message.
void require_under(const std::string& prefix, const std::string& path, const std::string& what);

// A /dev node of the board in a subsystem: a pty (the model gets its
// master from umockdev_testbed_get_dev_fd), or a regular file holding
// contents (not empty), cut or extended to size bytes when size >= 0.
// add_file_node returns the file's host path.
void add_pty_node(Board& board, const std::string& path, const std::string& subsystem);
std::string add_file_node(Board& board, const std::string& path, const std::string& subsystem,
                          const std::string& contents, long size = -1);

// The host path of a sysfs attribute that a model makes itself (a FIFO, a
// socket, a directory): its directories exist, nothing stands at the path.
std::string make_attr_place(Board& board, const std::string& path, const std::string& what);

// Attaches an ioctl/read/write handler to a node; throws when umockdev refuses.
void attach_handler(Board& board, const std::string& path, UMockdevIoctlBase* handler);

// Fills the program's buffer that an ioctl argument points to (size bytes)
// with n bytes of what, zeroing the rest.  The block goes back to the
// program when the call completes; the caller releases it afterwards
// (g_object_unref).  Null when the argument cannot be reached.
UMockdevIoctlData* fill_ioctl_arg(UMockdevIoctlClient* client, const void* what, size_t n, size_t size);

// The errno value of its name ("EINVAL", "EIO", ...); throws for an unknown one.
int errno_by_name(const std::string& name);

// The non-empty pieces of s between separators.
std::vector<std::string> split(const std::string& s, char sep);

} // namespace sim

#endif
