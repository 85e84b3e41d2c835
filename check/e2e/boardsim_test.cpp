// boardsim, the command, and the limits of the simulated board: scenario
// paths stay on the board; however boardsim ends, the program and all it
// started end and no file, mount or process stays behind; the program gets
// standard descriptors 0-2 only, default signal dispositions and an empty
// signal mask; a bad --timeout or scenario file is a one-line usage error.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string boardsim_exe()
{
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
    return dir.substr(0, dir.rfind('/')) + "/../sim/boardsim";
}

std::string fresh_dir()
{
    std::string t = "/tmp/boardsim-test.XXXXXX";
    if (!mkdtemp(t.data()))
        throw std::runtime_error("mkdtemp");
    return t;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Processes whose command line holds marker.
std::vector<pid_t> processes_with(const std::string& marker)
{
    std::vector<pid_t> out;
    for (const auto& e : entries("/proc")) {
        if (e.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(e);
        if (pid != getpid() && read_file("/proc/" + e + "/cmdline").find(marker) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

// Waits up to limit for cond.
template <class F> bool eventually(F cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One boardsim process started by a test.
struct Launch {
    std::vector<std::string> argv;             // argv[0] is the executable
    std::map<std::string, std::string> env;    // added to ours
    std::vector<int> closed;                   // standard descriptors it starts without
    bool stdout_reader_gone = false;           // standard output: a pipe nobody reads
    std::string cwd;                           // where it starts; empty: ours
};

struct Outcome {
    bool exited = false;
    int code = -1;     // exit status, or the signal
    std::string out, err;
    bool hung = false;
};

class Process {
public:
    explicit Process(const Launch& l)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        for (int fd : l.closed)
            posix_spawn_file_actions_addclose(&fa, fd);
        if (!l.cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, l.cwd.c_str());
        // A blocked signal of ours must not reach the program either.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        posix_spawnattr_setsigmask(&attr, &mask);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        }
        for (const auto& kv : l.env)
            env[kv.first] = kv.second;
        std::vector<std::string> env_s;
        for (const auto& kv : env)
            env_s.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp, argv;
        for (auto& s : env_s)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = l.argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        close(err[1]);
        if (rc != 0)
            throw std::runtime_error("posix_spawn " + args[0]);
        out_ = out[0];
        err_ = err[0];
        if (l.stdout_reader_gone) {
            close(out_);
            out_ = -1;
        }
    }

    ~Process()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_})
            if (fd >= 0)
                close(fd);
    }

    pid_t pid() const { return pid_; }

    // Reads its output to the end and waits for it; kills it after limit.
    Outcome finish(std::chrono::milliseconds limit = 60000ms)
    {
        Outcome o;
        auto end = std::chrono::steady_clock::now() + limit;
        std::string* sinks[2] = {&o.out, &o.err};
        int* fds[2] = {&out_, &err_};
        while (out_ >= 0 || err_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                o.hung = true;
                kill(pid_, SIGKILL);
                break;
            }
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(left)) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents)
                    continue;
                char buf[4096];
                ssize_t n = read(*fds[i], buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(*fds[i]);
                    *fds[i] = -1;
                }
            }
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        o.exited = WIFEXITED(status);
        o.code = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        return o;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
};

Outcome run_boardsim(const std::vector<std::string>& args, Launch l = {})
{
    l.argv = {boardsim_exe()};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    Process p(l);
    return p.finish();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

void remove_dir(const std::string& dir)
{
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The lines of text, in order.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Scenario paths ------------------------------------------------------------

std::string escape_target(int index)
{
    return "/tmp/boardsim-escape-" + std::to_string(getpid()) + "-" + std::to_string(index);
}

// Climbs far above any testbed's root.
const std::string climb = "/../../../../../../../../../../../..";

struct PathCase {
    const char* name;
    std::string lines;   // after a first "describe" line; @T: escape_target()
    int line;            // the line named in the refusal
};

const std::vector<PathCase> path_cases = {
    {"attr_dotdot", "attr /sys" + climb + "@T \"x\"\n", 2},
    {"attr_write_fails_dotdot", "attr-write-fails /sys" + climb + "@T\n", 2},
    {"node_dotdot", "node /dev" + climb + "@T file text=x\n", 2},
    {"sys_to_root", "attr /sys/class/../.. \"x\"\n", 2},
    {"remove_dotdot", "remove /sys" + climb + "etc\n", 2},
    // Through a symlink an earlier line made: a pty node's link to the
    // host's pty, an unwritable attribute's link to /dev/full.
    {"through_pty_node", "node /dev/ttyQ pty\nattr /dev/ttyQ/x \"x\"\n", 3},
    {"through_write_fails_link", "attr-write-fails /sys/a/f\nattr /sys/a/f/x \"y\"\n", 3},
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardsimPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(BoardsimPath, LeavingTheBoardIsRefusedWithFileAndLine)
{
    const PathCase& c = GetParam();
    std::string target = escape_target(c.line);
    std::string lines = c.lines;
    auto at = lines.find("@T");
    if (at != std::string::npos)
        lines.replace(at, 2, target);
    unlink(target.c_str());
    try {
        sim::Board board(sim::parse_scenario("describe d\n" + lines, "t.board"));
        ADD_FAILURE() << "accepted: " << lines;
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        EXPECT_EQ(what.rfind("t.board:" + std::to_string(c.line) + ": ", 0), 0u) << what;
    }
    struct stat st {};
    EXPECT_NE(lstat(target.c_str(), &st), 0) << target << " was made";
    unlink(target.c_str());
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimPath, ::testing::ValuesIn(path_cases),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return i.param.name; });

// Paths that stay on the board are taken in their plain form.
TEST(BoardsimPathPlain, DotsThatStayOnTheBoardAreResolved)
{
    auto s = sim::parse_scenario("attr /sys//class/./x/../y \"1\"\nnode /dev/a/../ttyQ pty\n");
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[0].key, "/sys/class/y");
    EXPECT_EQ(s.items[0].where, "inline:1");
    EXPECT_EQ(s.items[1].key, "/dev/ttyQ");
    sim::Board board(s);
    EXPECT_EQ(board.read("/sys/class/y"), "1");
}

// Ending boardsim ------------------------------------------------------------

enum class End { sigterm, sigint, sighup, sigkill, timeout_command, timeout_command_kill, timeout_option };

struct EndCase {
    const char* name;
    End how;
    bool exited;      // false: boardsim itself dies of the signal
    int code;         // exit status or signal
    const char* err;  // boardsim's standard error (the program writes none)
};

const std::vector<EndCase> end_cases = {
    {"sigterm", End::sigterm, true, 128 + SIGTERM, ""},
    {"sigint", End::sigint, true, 128 + SIGINT, ""},
    {"sighup", End::sighup, true, 128 + SIGHUP, ""},
    {"sigkill", End::sigkill, false, SIGKILL, ""},
    {"timeout_command", End::timeout_command, true, 124, ""},
    // timeout(1) sends the signal to its whole process group, itself
    // included: it dies of the KILL with boardsim.
    {"timeout_command_kill", End::timeout_command_kill, false, SIGKILL, ""},
    {"timeout_option", End::timeout_option, true, 128 + SIGKILL, "boardsim: killed after 1 s\n"},
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardsimEnd : public ::testing::TestWithParam<EndCase> {};

// The program starts a sleep in the background and becomes another sleep,
// both with a marker of this case in their command line (made by the
// shell, so boardsim's own command line does not hold it).
TEST_P(BoardsimEnd, LeavesNoProcessFileOrMount)
{
    const EndCase& c = GetParam();
    std::string tmp = fresh_dir();
    std::string m = "7" + std::to_string(getpid()) + std::to_string(static_cast<int>(c.how));
    std::string marker = m + "0.";
    Launch l;
    l.env = {{"TMPDIR", tmp}, {"BOARDTEST_EXE", "/bin/sh"}};
    std::vector<std::string> args = {"--", "-c",
                                     "m=" + m + "; /bin/sleep ${m}0.1 & exec /bin/sleep ${m}0.2"};
    if (c.how == End::timeout_option)
        args.insert(args.begin(), {"--timeout", "1"});
    l.argv = {boardsim_exe()};
    if (c.how == End::timeout_command || c.how == End::timeout_command_kill)
        l.argv = {"/usr/bin/timeout", "-s", c.how == End::timeout_command ? "TERM" : "KILL", "3",
                  boardsim_exe()};
    l.argv.insert(l.argv.end(), args.begin(), args.end());

    Process p(l);
    ASSERT_TRUE(eventually([&] { return processes_with(marker + "2").size() == 1; }, 20000ms));
    const std::map<End, int> signals = {{End::sigterm, SIGTERM},
                                        {End::sigint, SIGINT},
                                        {End::sighup, SIGHUP},
                                        {End::sigkill, SIGKILL}};
    if (signals.count(c.how))
        kill(p.pid(), signals.at(c.how));
    Outcome o = p.finish(30000ms);

    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.exited, c.exited);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(eventually([&] { return processes_with(marker).empty(); }, 5000ms))
        << "the program's processes outlived boardsim";
    EXPECT_TRUE(eventually([&] { return entries(tmp).empty(); }, 5000ms))
        << "left in TMPDIR: " << testing::PrintToString(entries(tmp));
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(tmp), std::string::npos);
    // Nor on the private tmpfs's mount point, which stays empty on the host.
    EXPECT_TRUE(entries("/run/boardsim").empty())
        << "left in /run/boardsim: " << testing::PrintToString(entries("/run/boardsim"));

    for (pid_t left : processes_with(marker))
        kill(left, SIGKILL);
    for (const auto& e : entries(tmp))
        std::system(("rm -rf '" + tmp + "/" + e + "'").c_str());
    rmdir(tmp.c_str());
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimEnd, ::testing::ValuesIn(end_cases),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return i.param.name; });

// Ended from outside, the program is asked first (SIGTERM) and may end in
// its own way; one that does not end is killed after the grace of 5 s.
struct GraceCase {
    const char* name;
    bool by_timeout;          // --timeout 1; else SIGTERM to boardsim
    const char* on_term;      // the program's SIGTERM trap
    int code;                 // boardsim's exit status
    const char* left;         // what the trap wrote in the file, or ""
    double at_least;          // seconds from the request to boardsim's end
};

const std::vector<GraceCase> grace_cases = {
    {"sigterm_handled", false, "echo ended >\"$F\"; exit 3", 128 + SIGTERM, "ended\n", 0},
    {"timeout_handled", true, "echo ended >\"$F\"; exit 3", 128 + SIGKILL, "ended\n", 0},
    {"sigterm_ignored", false, "", 128 + SIGTERM, "", 5},
};

void PrintTo(const GraceCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardsimGrace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(BoardsimGrace, ProgramGetsSigtermBeforeTheKill)
{
    const GraceCase& c = GetParam();
    std::string dir = fresh_dir();
    Launch l;
    l.argv = {boardsim_exe()};
    if (c.by_timeout)
        l.argv.insert(l.argv.end(), {"--timeout", "1"});
    // The board's environment is its own: the file is named in the script.
    std::string script = "F=" + dir + "/left; trap '" + c.on_term + "' TERM; : >\"$F.up\"; while :; do /bin/sleep 0.05; done";
    l.argv.insert(l.argv.end(), {"--exec", "/bin/sh", "--", "-c", script});
    Process p(l);
    ASSERT_TRUE(eventually([&] { return access((dir + "/left.up").c_str(), F_OK) == 0; }, 20000ms));
    auto asked = std::chrono::steady_clock::now();
    if (!c.by_timeout)
        kill(p.pid(), SIGTERM);
    Outcome o = p.finish(30000ms);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(read_file(dir + "/left"), c.left);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 10);
    remove_dir(dir);
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimGrace, ::testing::ValuesIn(grace_cases),
                         [](const ::testing::TestParamInfo<GraceCase>& i) { return i.param.name; });

// boardrun on the board, ended by SIGTERM, still writes its reports, and
// relative report and log paths land in the caller's working directory;
// the tests it starts still run in the board's own (GSM reads the modem
// commands from there).
TEST(BoardsimExec, BoardrunEndedEarlyWritesItsReportsWhereTheCallerIs)
{
    std::string dir = fresh_dir();
    Launch l;
    l.cwd = dir;
    l.argv = {boardsim_exe(), "--exec", BOARDRUN_EXE, "--", "--junit", "rel.xml", "--log-dir", "logs",
              "GSM", "GPS", "BATTERY"};
    Process p(l);
    ASSERT_TRUE(eventually([&] { return read_file(dir + "/logs/GSM.out").size() > 0; }, 30000ms));
    std::this_thread::sleep_for(500ms);   // into GPS, which takes seconds
    kill(p.pid(), SIGTERM);
    Outcome o = p.finish(30000ms);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 128 + SIGTERM);
    std::string junit = read_file(dir + "/rel.xml");
    EXPECT_NE(junit.find("<testcase name=\"GPS\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("interrupted"), std::string::npos) << junit;
    EXPECT_NE(read_file(dir + "/logs/GSM.out").find("+CGMR: "), std::string::npos);
    remove_dir(dir);
}

TEST(BoardsimExec, ProgramStartsInTheCallersWorkingDirectory)
{
    std::string dir = fresh_dir();
    Launch l;
    l.cwd = dir;
    Outcome o = run_boardsim({"--exec", "/bin/sh", "--", "-c", "pwd; echo x >made"}, l);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, dir + "\n");
    EXPECT_EQ(read_file(dir + "/made"), "x\n");
    remove_dir(dir);
}

// The board keeps to itself ---------------------------------------------------

// A terminal of the host is out of the board's reach: the board has a
// devpts of its own, holding only what its programs open.
TEST(BoardsimReach, NoTerminalOfTheHost)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);   // the master reads EIO without it
    Outcome o = run_boardsim({"--exec", "/bin/sh", "--", "-c",
                              "echo reached >" + slave + " 2>/dev/null; echo $?; /bin/ls /dev/pts"});
    pollfd pf = {master, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 300), 0) << "the board wrote into the host's " << slave;
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "2\nptmx\n");
    close(keep);
    close(master);
}

// A static program, which the preload cannot reach, sees the board's /sys:
// run directly (the board is made for it) or started by a program the
// preload reaches.  Never the host's.
TEST(BoardsimReach, StaticProgramSeesTheBoardsSys)
{
    Outcome board = run_boardsim({"--exec", "/bin/ls", "--", "/sys/class"});
    ASSERT_EQ(board.code, 0) << board.err;
    std::vector<std::string> classes = lines_of(board.out);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--exec", STATIC_LS_EXE, "--", "/sys/class"},
             {"--exec", "/bin/sh", "--", "-c", STATIC_LS_EXE " /sys/class"}}) {
        Outcome o = run_boardsim(args);
        EXPECT_EQ(o.code, 0) << args[1] << ": " << o.err;
        std::vector<std::string> seen = lines_of(o.out);
        EXPECT_FALSE(seen.empty()) << args[1];
        for (const auto& c : seen)
            EXPECT_NE(std::find(classes.begin(), classes.end(), c), classes.end())
                << args[1] << " sees /sys/class/" << c << ", which the board has not";
    }
}

// A program no board can run is refused in one line before anything runs.
TEST(BoardsimReach, ProgramNoBoardCanRunIsRefused)
{
    std::string dir = fresh_dir();
    // An ELF header of a 64-bit ARM program, and a text without "#!".
    std::string elf = "\x7f" "ELF\x02\x01\x01" + std::string(9, '\0') + std::string("\x02\x00\xb7\x00", 4) +
                      std::string(44, '\0');
    write_file(dir + "/arm64", elf, 0755);
    write_file(dir + "/text", "echo hello\n", 0755);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir + "/arm64", dir + "/arm64 is for another machine; set BOARDSIM_EMULATOR"},
        {dir + "/text", dir + "/text is not a program: neither an ELF file nor a script"},
    };
    for (const auto& c : cases) {
        Outcome o = run_boardsim({"--exec", c.first});
        EXPECT_EQ(o.code, 2) << c.first;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "boardsim: " + c.second + "\n");
    }
    remove_dir(dir);
}

// Which boardtest runs ----------------------------------------------------------

// BOARDTEST_EXE relative to the caller's working directory, as the docs
// (docs/board.md) write it.
TEST(BoardsimBoardtest, RelativeBoardtestExe)
{
    std::string sim_dir = boardsim_exe().substr(0, boardsim_exe().rfind('/'));
    Launch l;
    l.cwd = sim_dir;
    l.env = {{"BOARDTEST_EXE", "../boardtest"}};
    Outcome o = run_boardsim({"AUDIO"}, l);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "[AUDIO] start test\n[AUDIO] end test\n");
}

// boardrun on the board finds the board's boardtest beside its own file,
// not the one built beside it on the host.
TEST(BoardsimBoardtest, BoardrunRunsTheBoardsBoardtest)
{
    std::string dir = fresh_dir();
    write_file(dir + "/boardtest",
               "#!/bin/sh\necho \"[$1] start test\"; echo \"the board's own\"; echo \"[$1] end test\"\n", 0755);
    Launch l;
    l.env = {{"BOARDTEST_EXE", dir + "/boardtest"}};
    Outcome o = run_boardsim({"--exec", BOARDRUN_EXE, "--", "--junit", "-", "AUDIO"}, l);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("the board's own"), std::string::npos) << o.out;
    remove_dir(dir);
}

// What the program is given ---------------------------------------------------

struct StartCase {
    const char* name;
    std::vector<int> closed;   // standard descriptors boardsim starts without
    std::string script;        // the program: sh -c SCRIPT
    std::string out, err;
};

const std::vector<StartCase> start_cases = {
    {"stdout_closed", {1}, "echo out; echo err >&2", "", "err\n"},
    {"stderr_closed", {2}, "echo out; echo err >&2", "out\n", ""},
    {"stdin_closed", {0}, "read x; echo \"read $?\"", "read 1\n", ""},
    // ls's own descriptor of the directory is the fourth.
    {"only_standard_descriptors", {}, "/bin/ls /proc/self/fd", "0\n1\n2\n3\n", ""},
    {"default_signals_empty_mask", {}, "/bin/grep -E '^Sig(Blk|Ign)' /proc/self/status",
     "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", ""},
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardsimStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(BoardsimStart, ProgramGetsStandardDescriptorsAndSignals)
{
    const StartCase& c = GetParam();
    Launch l;
    l.env = {{"BOARDTEST_EXE", "/bin/sh"}};
    l.closed = c.closed;
    Outcome o = run_boardsim({"--", "-c", c.script}, l);
    EXPECT_FALSE(o.hung);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimStart, ::testing::ValuesIn(start_cases),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return i.param.name; });

// As on a board, boardtest writing to a pipe nobody reads dies of SIGPIPE.
TEST(BoardsimStartPipe, ProgramDiesOfSigpipeOnAPipeNobodyReads)
{
    Launch l;
    l.stdout_reader_gone = true;
    Outcome o = run_boardsim({"BATTERY"}, l);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 128 + SIGPIPE);
    EXPECT_EQ(o.err, "");
}

// Usage errors ----------------------------------------------------------------

class BoardsimTimeout : public ::testing::TestWithParam<const char*> {};

TEST_P(BoardsimTimeout, AnythingButSecondsUpToADayIsAUsageError)
{
    std::string value = GetParam();
    Outcome o = run_boardsim({"--timeout", value, "AUDIO"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("boardsim: --timeout takes a number of seconds above 0 and at most 86400, not '" +
                              value + "'",
                          0),
              0u)
        << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimTimeout,
                         ::testing::Values("1e308", "abc", "nan", "-1", "0", "3x", "", "inf",
                                           "86401", "0x", "1e2", "0x10", " 5", "+5", "5."));

TEST(BoardsimTimeoutAccepted, SecondsUpToADay)
{
    for (const char* value : {"0.5", "86400", "30"}) {
        Outcome o = run_boardsim({"--timeout", value, "AUDIO"});
        EXPECT_TRUE(o.exited) << value;
        EXPECT_EQ(o.code, 0) << value << ": " << o.err;
        EXPECT_EQ(o.out, "[AUDIO] start test\n[AUDIO] end test\n") << value;
    }
}

// What the command line cannot mean is a one-line usage error, before
// anything runs; after "--" every word is the program's.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;   // after "boardsim: ", before the pointer to --help
};

const std::vector<UsageCase> usage_cases = {
    {"exec_empty", {"--exec", ""}, "--exec takes a program, not ''"},
    {"exec_empty_inline", {"--exec=", "AUDIO"}, "--exec takes a program, not ''"},
    {"snapshots_empty", {"--snapshots", "", "LCD"}, "--snapshots takes a directory, not ''"},
    {"scenario_without_value", {"--scenario"}, "--scenario needs a value"},
    {"timeout_without_value", {"--timeout"}, "--timeout needs a value"},
    {"exec_without_value", {"--exec"}, "--exec needs a value"},
    {"option_after_test", {"GPS", "--timeout", "0.5"}, "--timeout after the test's name GPS: boardsim's "
                                                       "options come first (after '--' it goes to the program)"},
    {"option_after_args", {"--exec", "/bin/true", "x", "--scenario=gps-weak"},
     "--scenario=gps-weak after the program's arguments: boardsim's options come first (after '--' it goes to "
     "the program)"},
    {"unknown", {"--frobnicate", "AUDIO"}, "unknown option --frobnicate"},
    {"keep_name_path", {"--vm", "--keep", "../x"}, "--keep takes a board's name (letters, digits, '-' and '_', at "
                                                  "most 64), not '../x'"},
    {"on_name_empty", {"--on", "", "AUDIO"}, "--on takes a board's name (letters, digits, '-' and '_', at most 64), "
                                             "not ''"},
    {"keep_without_vm", {"--keep", "slot-1"}, "--keep keeps a real-kernel board: boardsim --vm --keep NAME"},
    {"keep_runs_nothing", {"--vm", "--keep", "slot-1", "AUDIO"}, "--keep runs nothing (boardsim --on NAME runs a "
                                                                 "program on a kept board)"},
    {"on_with_scenario", {"--scenario", "gps-weak", "--on", "slot-1", "GPS"}, "--on runs on the board as it was "
                                                                             "kept: its --scenario and --gps-log go "
                                                                             "with --keep"},
    {"stop_with_timeout", {"--timeout", "3", "--stop", "slot-1"}, "--stop takes no other option"},
    {"on_and_stop", {"--on", "slot-1", "--stop", "slot-1"}, "--keep, --on and --stop go one at a time"},
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardsimUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BoardsimUsage, IsOneLineAndRunsNothing)
{
    const UsageCase& c = GetParam();
    Outcome o = run_boardsim(c.args);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "boardsim: " + c.message + " (boardsim --help shows the usage)\n");
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimUsage, ::testing::ValuesIn(usage_cases),
                         [](const ::testing::TestParamInfo<UsageCase>& i) { return i.param.name; });

// After "--", boardsim's option names are the program's arguments.
TEST(BoardsimUsageDashDash, OptionNamesAfterDashDashGoToTheProgram)
{
    Launch l;
    l.env = {{"BOARDTEST_EXE", "/bin/sh"}};
    Outcome o = run_boardsim({"--", "-c", "echo \"$@\"", "sh", "--timeout", "0.5"}, l);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "--timeout 0.5\n");
}

struct FileCase {
    const char* name;
    std::string path;        // "@dir": a directory; "@nul": a small file with a NUL byte
    std::string content;     // must not be echoed
    std::string message;     // boardsim's one line, after "boardsim: "
};

const std::vector<FileCase> file_cases = {
    {"text_file", "/etc/passwd", "root", "/etc/passwd:1: not a scenario line"},
    {"executable", "/bin/true", "ELF", "scenario /bin/true is not a text file"},
    {"binary", "@nul", "secret", "scenario @nul is not a text file"},
    {"large", "@big", "attr", "scenario @big is too large to be a scenario"},
    {"directory", "@dir", "", "scenario @dir is not a regular file"},
    {"device", "/dev/zero", "", "scenario /dev/zero is not a regular file"},
    {"missing", "/nonexistent/x.board", "", "cannot read scenario /nonexistent/x.board: No such file or directory"},
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardsimScenarioFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(BoardsimScenarioFile, NotAScenarioIsOneLineWithoutItsContent)
{
    const FileCase& c = GetParam();
    std::string dir = fresh_dir();
    std::string path = c.path;
    if (path == "@big") {
        path = dir + "/big.board";
        std::ofstream f(path);
        for (int i = 0; i < 40000; ++i)
            f << "attr /sys/class/x/y \"a line of no use\"\n";
    }
    if (path == "@dir")
        path = dir;
    if (path == "@nul") {
        path = dir + "/nul.board";
        std::ofstream(path) << std::string("describe \"secret\0\"\n", 18);
    }
    std::string message = c.message;
    auto at = message.find(c.path);
    if (at != std::string::npos && c.path[0] == '@')
        message.replace(at, c.path.size(), path);

    Outcome o = run_boardsim({"--scenario", path, "AUDIO"});
    unlink((dir + "/nul.board").c_str());
    unlink((dir + "/big.board").c_str());
    rmdir(dir.c_str());
    EXPECT_FALSE(o.hung);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "boardsim: " + message + "\n");
    if (!c.content.empty()) {
        EXPECT_EQ(o.err.find(c.content), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BoardsimScenarioFile, ::testing::ValuesIn(file_cases),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return i.param.name; });

} // namespace
