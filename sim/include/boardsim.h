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

#include <sys/types.h>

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
    // The directory of the scenario file the line is in: a file a model
    // is given by name is taken from there (see file_beside()).
    std::string dir;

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
    std::string workdir;                      // where the program starts; empty: the board's working directory
    double timeout = 120;                     // seconds before the program is ended
    // Signals that end the run early; RunResult::stop_signal names the
    // signal.  The caller blocks them in every thread beforehand, so they
    // wait for the run.
    std::vector<int> stop_signals;
    // At the timeout or a stop signal the program gets SIGTERM, and the
    // program and all it started are killed `grace` seconds later (at once
    // on a second stop signal).  Long enough for a program that ends a
    // test of its own on SIGTERM (SIGKILL 2 s later) and then writes its
    // reports, as boardrun does.
    double grace = 5;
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

// The boardtest executable the board runs: $BOARDTEST_EXE (a relative
// path is taken from the working directory), or the one built beside the
// simulator.  Always an absolute path.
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
// 2.6.24" (the board's oldest core and kernel).  Throws, with a one-line
// reason, for a file no board can run: neither an ELF file nor a script,
// or one of another machine with no emulator known.
ProgramKind program_kind(const std::string& exe);

// The board a run of program needs (empty: boardtest_path()).  A program
// with boardtest on its PATH (boardsim --exec) needs a plain board when
// either it or boardtest does: the preload reaches neither a static
// program nor anything it starts.
ProgramKind board_kind_for(const std::string& program = "", bool with_boardtest = false);

// What run() starts: the executable and its whole argument vector.
struct Command {
    std::string exe;
    std::vector<std::string> argv;   // argv[0] included
    bool empty_argv = false;         // start with no argument vector at all
};

class Board {
public:
    // A board for boardtest_path(), or for a program of the given kind.
    explicit Board(const Scenario& scenario);
    Board(const Scenario& scenario, const ProgramKind& kind);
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

    // The kind of program the board is built for.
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

    // Puts boardtest_path() on the board's PATH as bindir()/boardtest:
    // started from anywhere, it runs in the board's working directory
    // (under its emulator, for a program of another machine).
    void put_boardtest_on_path();
    // Places the host program in bindir() for the run, so that what it
    // looks for beside its own file (boardrun: boardtest) is the board's;
    // returns the path to start it by (the program's own when its name is
    // taken there).
    std::string place_program(const std::string& host_program);

    // The model serving a path, or null.
    Model* model(const std::string& path) const;
    template <class M> M* model_as(const std::string& path) const
    {
        return dynamic_cast<M*>(model(path));
    }

private:
    void build(const Item& item);
    void check_inside(const std::string& board_path) const;
    void detach_ptys();

    Scenario scenario_;
    ProgramKind program_;
    std::vector<std::pair<std::string, std::string>> unavailable_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string dir_, bin_, work_, devfs_;
    std::vector<std::pair<std::string, std::unique_ptr<Model>>> models_;
    // Host files bound over files of the board for each run (host, board's
    // file): the ptys of simulated devices, a placed program.
    std::vector<std::pair<std::string, std::string>> binds_;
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
