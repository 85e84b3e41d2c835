// Builds the testbed for a scenario and runs boardtest on it in private
// mount and PID namespaces: /dev holds only what the scenario gives, so no
// real device, console or VT of the host is ever reached, and whatever the
// program starts ends with it.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "boardsim.h"

namespace sim {

std::string temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    return t && *t == '/' ? t : "/tmp";
}

std::string boardtest_path()
{
    const char* e = std::getenv("BOARDTEST_EXE");
    return e && *e ? e : BOARDSIM_DEFAULT_EXE;
}

namespace {

// The machine of an ELF file and whether it names a program interpreter
// (a dynamically linked program does).
template <class Ehdr, class Phdr>
void read_elf(int fd, unsigned& machine, bool& interp)
{
    Ehdr h{};
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        return;
    machine = h.e_machine;
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        Phdr ph{};
        off_t at = static_cast<off_t>(h.e_phoff + static_cast<decltype(h.e_phoff)>(i) * h.e_phentsize);
        if (pread(fd, &ph, sizeof ph, at) == static_cast<ssize_t>(sizeof ph))
            interp = interp || ph.p_type == PT_INTERP;
    }
}

} // namespace

ProgramKind program_kind(const std::string& exe)
{
    ProgramKind k;
    int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return k;   // a run of it fails in its own way
    unsigned char ident[EI_NIDENT] = {};
    bool elf = pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
               std::memcmp(ident, ELFMAG, SELFMAG) == 0;
    unsigned machine = 0;
    bool interp = false;
    if (elf && ident[EI_CLASS] == ELFCLASS32) {
        read_elf<Elf32_Ehdr, Elf32_Phdr>(fd, machine, interp);
        k.word_bits = 32;
    } else if (elf && ident[EI_CLASS] == ELFCLASS64) {
        read_elf<Elf64_Ehdr, Elf64_Phdr>(fd, machine, interp);
        k.word_bits = 64;
    }
    close(fd);
    if (!elf)
        return k;   // a script: the preload reaches what it starts
#if defined(__x86_64__)
    const unsigned own_machine = EM_X86_64;
#elif defined(__aarch64__)
    const unsigned own_machine = EM_AARCH64;
#elif defined(__arm__)
    const unsigned own_machine = EM_ARM;
#else
    const unsigned own_machine = 0;
#endif
    bool foreign = machine != own_machine;
    k.plain = foreign || !interp;
    if (foreign) {
        std::string words;
        if (const char* e = std::getenv("BOARDSIM_EMULATOR"); e && *e)
            words = e;
        else if (machine == EM_ARM && k.word_bits == 32)
            words = "qemu-arm -cpu ti925t -r 2.6.24";
        else
            throw std::runtime_error(printable(exe) + " is for another machine; set BOARDSIM_EMULATOR");
        std::istringstream in(words);
        k.emulator.assign(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
        // By its full path: the board's PATH holds only its own programs.
        for (const char* d : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
            if (!k.emulator.empty() && k.emulator[0].find('/') == std::string::npos &&
                access((d + k.emulator[0]).c_str(), X_OK) == 0)
                k.emulator[0] = d + k.emulator[0];
    }
    return k;
}

namespace {

void make_dirs(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string p = path.substr(0, i);
            if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + p + ": " + std::strerror(errno));
        }
    }
}

void write_file(const std::string& path, const std::string& text)
{
    make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot write " + path);
    f << text;
}

int remove_entry(const char* path, const struct stat*, int type, FTW*)
{
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

void remove_tree(const std::string& dir)
{
    if (!dir.empty() && nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "boardsim: could not remove %s\n", printable(dir).c_str());
}

// The standard character devices every board's /dev holds besides the
// scenario's nodes (Linux's memory devices, major 1).
struct StandardNode {
    const char* name;
    unsigned major, minor;
};
constexpr unsigned mem_major = 1;
constexpr StandardNode standard_nodes[] = {
    {"null", mem_major, 3}, {"zero", mem_major, 5},    {"full", mem_major, 7},
    {"random", mem_major, 8}, {"urandom", mem_major, 9},
};
constexpr size_t standard_node_count = sizeof standard_nodes / sizeof standard_nodes[0];

// The descriptors the namespace's first process keeps: the program's
// standard ones come first, then this one, then none.
constexpr int report_fd = 3;

// One entry of a plain board's /dev, made in the child: a directory, a
// symlink (src: its target), or a file of the testbed bound in (src).
struct DevEntry {
    enum Kind { dir, link, bind } kind;
    const char* src;
    const char* dst;
};

// What the child side does, prepared before the clone: the simulator has
// threads (umockdev's ioctl worker, device models), so between clone and
// exec only plain system calls are made.
struct ChildPlan {
    const char* devfs;
    const DevEntry* dev_entries;   // plain board: its /dev beyond the standard nodes
    size_t dev_entry_count;
    const char* sys;               // plain board: the testbed's /sys, bound over /sys
    const char* nodes[standard_node_count];
    dev_t devs[standard_node_count];
    const char* pts;
    const char* workdir;
    const char* exe;
    char* const* argv;
    char* const* envp;
    int in, out, err;        // -1: keep ours
    int report;              // write end: the program's wait status and usage
    int lifeline, lifeline_keep;   // read end (hangs up when we are gone), our write end
    bool own_group;
};

// What the namespace's first process tells about the program.
struct Report {
    int status;
    rusage usage;
};

[[noreturn]] void child_fail(const char* what)
{
    const char* msg = std::strerror(errno);
    (void)!write(2, "boardsim: ", 10);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, msg, std::strlen(msg));
    (void)!write(2, "\n", 1);
    _exit(127);
}

// A fork that runs no fork handlers (the child of a threaded process may
// not take the locks they take).
long raw_clone(unsigned long flags)
{
    return syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
}

// The board's /dev: a fresh tmpfs with the standard nodes and the host's
// ptys (simulated serial ports and event devices are ptys), moved over
// /dev of our private mount namespace.
void make_board_dev(const ChildPlan& p)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("make mounts private");
    if (mount("boardsim-dev", p.devfs, "tmpfs", MS_NOSUID, "mode=755") != 0)
        child_fail("mount tmpfs");
    for (size_t i = 0; i < standard_node_count; ++i)
        if (mknod(p.nodes[i], S_IFCHR | 0666, p.devs[i]) != 0)
            child_fail("mknod");
    if (mkdir(p.pts, 0755) != 0)
        child_fail("mkdir pts");
    if (mount("/dev/pts", p.pts, nullptr, MS_BIND, nullptr) != 0)
        child_fail("bind /dev/pts");
    for (size_t i = 0; i < p.dev_entry_count; ++i) {
        const DevEntry& e = p.dev_entries[i];
        if (e.kind == DevEntry::dir) {
            if (mkdir(e.dst, 0755) != 0 && errno != EEXIST)
                child_fail("mkdir in /dev");
        } else if (e.kind == DevEntry::link) {
            if (symlink(e.src, e.dst) != 0)
                child_fail("symlink in /dev");
        } else {
            int fd = open(e.dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0)
                child_fail("file in /dev");
            close(fd);
            if (mount(e.src, e.dst, nullptr, MS_BIND, nullptr) != 0)
                child_fail("bind into /dev");
        }
    }
    if (mount(p.devfs, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        child_fail("move /dev");
    if (p.sys && mount(p.sys, "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        child_fail("bind /sys");
}

// Gives the program exactly descriptors 0-2 (ours, or the plan's) and
// keeps the report descriptor at report_fd, close-on-exec.
void arrange_descriptors(const ChildPlan& p)
{
    // Lift what is kept above everything it will be moved to.
    int in = p.in >= 0 ? fcntl(p.in, F_DUPFD_CLOEXEC, 10) : -1;
    int out = p.out >= 0 ? fcntl(p.out, F_DUPFD_CLOEXEC, 10) : -1;
    int err = p.err >= 0 ? fcntl(p.err, F_DUPFD_CLOEXEC, 10) : -1;
    int report = fcntl(p.report, F_DUPFD_CLOEXEC, 10);
    if ((p.in >= 0 && in < 0) || (p.out >= 0 && out < 0) || (p.err >= 0 && err < 0) || report < 0)
        child_fail("dup");
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0) ||
        (err >= 0 && dup2(err, 2) < 0) || dup3(report, report_fd, O_CLOEXEC) < 0)
        child_fail("dup2");
    if (syscall(SYS_close_range, report_fd + 1, ~0U, 0) != 0)
        child_fail("close_range");
}

// The program's own start: default signal dispositions, an empty signal
// mask, then the executable.
[[noreturn]] void program_main(const ChildPlan& p)
{
    close(report_fd);
    // Straight to the kernel: the C library keeps its own two real-time
    // signals out of reach of sigaction(), yet they may arrive ignored.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long long mask;   // the kernel's 64 signals
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);   // fails for KILL, STOP
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (p.own_group)
        setpgid(0, 0);
    execve(p.exe, p.argv, p.envp);
    child_fail(p.exe);
}

// The first process of the run's PID namespace.  It dies when we do
// (SIGKILL on its parent's death), builds the board's /dev, starts the
// program, reaps whatever the program leaves orphaned, and reports the
// program's end.  Its own end kills everything still running in the
// namespace, so nothing the program started outlives the run.
[[noreturn]] void init_main(const ChildPlan& p)
{
    close(p.lifeline_keep);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        child_fail("prctl");
    pollfd parent = {p.lifeline, POLLIN, 0};
    if (poll(&parent, 1, 0) != 0)   // hung up: the parent is already gone
        _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    arrange_descriptors(p);
    make_board_dev(p);
    // The namespace's own /proc: /proc/PID then names the program's
    // processes by the numbers they see for themselves (a leak checker
    // reading /proc/<own pid>/task would otherwise read a stranger's).
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        child_fail("mount /proc");
    if (chdir(p.workdir) != 0)
        child_fail("chdir");
    long pid = raw_clone(0);
    if (pid < 0)
        child_fail("clone");
    if (pid == 0)
        program_main(p);
    for (;;) {
        Report r{};
        pid_t w = wait4(-1, &r.status, 0, &r.usage);
        if (w == pid) {
            (void)!write(report_fd, &r, sizeof r);
            _exit(0);
        }
        if (w < 0 && errno != EINTR)
            _exit(127);
    }
}

} // namespace

Board::Board(const Scenario& scenario) : scenario_(scenario)
{
    std::string tmpl = temp_dir() + "/boardsim.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a directory in " + printable(temp_dir()) + ": " +
                                 std::strerror(errno));
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    work_ = dir_ + "/work";
    devfs_ = dir_ + "/devfs";
    make_dirs(bin_);
    make_dirs(work_);
    make_dirs(devfs_);
    program_ = program_kind(boardtest_path());

    // A scenario that cannot be built must not leave its testbed behind.
    try {
        testbed_ = umockdev_testbed_new();

        // The board's shell finds cat for the clock attributes.
        if (symlink("/bin/cat", (bin_ + "/cat").c_str()) != 0)
            throw std::runtime_error("cannot link cat");

        for (const Item& item : scenario_.items) {
            try {
                build(item);
            } catch (const std::exception& e) {
                if (item.where.empty())
                    throw;
                throw std::runtime_error(item.where + ": " + e.what());
            }
        }
    } catch (...) {
        models_.clear();
        if (testbed_)
            g_object_unref(testbed_);
        testbed_ = nullptr;
        remove_tree(dir_);
        throw;
    }
}

void Board::build(const Item& item)
{
    if (item.kind == Item::attr || item.kind == Item::attr_write_fails || item.kind == Item::node)
        check_inside(item.key);
    switch (item.kind) {
    case Item::attr:
        write(item.key, item.text);
        break;
    case Item::attr_write_fails: {
        // Opens like any attribute; every write fails (ENOSPC).
        std::string p = host_path(item.key);
        make_dirs(p.substr(0, p.rfind('/')));
        if (symlink("/dev/full", p.c_str()) != 0)
            throw std::runtime_error("cannot link " + p);
        break;
    }
    case Item::node: {
        const ModelInfo* info = find_model(item.model);
        if (!info)
            throw std::runtime_error("scenario " + scenario_.name + ": no device model '" +
                                     item.model + "' for " + item.key);
        try {
            models_.emplace_back(item.key, info->factory(*this, item.key, item.params));
        } catch (const PreloadNeeded& e) {
            unavailable_.emplace_back(e.path, e.what());
        }
        break;
    }
    case Item::program: {
        std::string src = program_dir() + "/" + item.text;
        if (access(src.c_str(), X_OK) != 0)
            throw std::runtime_error("scenario " + scenario_.name + ": no program " + src);
        if (symlink(src.c_str(), (bin_ + "/" + item.text).c_str()) != 0)
            throw std::runtime_error("cannot link program " + item.text);
        break;
    }
    case Item::file:
        write_file(work_ + "/" + item.key.substr(5), item.text);
        break;
    case Item::env:
    case Item::unsetenv:
        break;
    }
}

// Refuses a path that, through a symlink an earlier line made (a pty node,
// an attribute whose writes fail), would lead out of the board's /sys or
// /dev: the deepest part of it that exists must resolve inside.
void Board::check_inside(const std::string& board_path) const
{
    std::string root = umockdev_testbed_get_root_dir(testbed_);
    std::string probe = root + board_path;
    struct stat st {};
    while (probe.size() > root.size() && lstat(probe.c_str(), &st) != 0)
        probe.resize(probe.rfind('/'));
    char* real = realpath(probe.c_str(), nullptr);
    char* real_root = realpath(root.c_str(), nullptr);
    std::string r = real ? real : "", rr = real_root ? real_root : "";
    std::free(real);
    std::free(real_root);
    std::string real_top = rr + board_path.substr(0, 4);
    bool inside = !r.empty() && !rr.empty() &&
                  (r == rr || r == real_top || r.rfind(real_top + "/", 0) == 0);
    if (!inside)
        throw std::runtime_error("path leads out of " + board_path.substr(0, 4) + ": " +
                                 printable(board_path));
}

Board::~Board()
{
    models_.clear();
    if (testbed_)
        g_object_unref(testbed_);
    remove_tree(dir_);
}

std::string Board::host_path(const std::string& board_path) const
{
    return std::string(umockdev_testbed_get_root_dir(testbed_)) + board_path;
}

std::string Board::read(const std::string& board_path) const
{
    std::ifstream f(host_path(board_path), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Board::write(const std::string& board_path, const std::string& text) const
{
    write_file(host_path(board_path), text);
}

Model* Board::model(const std::string& path) const
{
    for (const auto& m : models_)
        if (m.first == path)
            return m.second.get();
    return nullptr;
}

RunResult Board::run(const std::vector<std::string>& args)
{
    RunOptions o;
    o.args = args;
    return run(o);
}

RunResult Board::run(const RunOptions& options)
{
    return start(command(options), environment(options), options);
}

std::map<std::string, std::string> Board::environment(const RunOptions& options) const
{
    // A clean environment, as a station's shell gives.
    std::map<std::string, std::string> env;
    env["PATH"] = bin_;
    env["HOME"] = work_;
    if (!plain()) {
        env["LD_PRELOAD"] = "libumockdev-preload.so.0";
        env["UMOCKDEV_DIR"] = umockdev_testbed_get_root_dir(testbed_);
    }
    for (const char* pass : {"TERM", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(pass))
            env[pass] = v;
    for (const Item& item : scenario_.items) {
        if (item.kind == Item::env)
            env[item.key.substr(4)] = item.text;
        else if (item.kind == Item::unsetenv)
            env.erase(item.key.substr(4));
    }
    for (const auto& kv : options.env)
        env[kv.first] = kv.second;
    return env;
}

Command Board::command(const RunOptions& options) const
{
    Command c;
    c.exe = options.exe.empty() ? boardtest_path() : options.exe;
    if (c.exe.find('/') == std::string::npos)
        c.exe = bin_ + "/" + c.exe;
    c.empty_argv = options.empty_argv;
    c.argv = {options.argv0.empty() ? "boardtest" : options.argv0};
    // $BOARDSIM_WRAPPER (e.g. "valgrind --error-exitcode=99") runs the
    // program under a checker; the program then sees its own path as argv[0].
    const char* wrapper = std::getenv("BOARDSIM_WRAPPER");
    if (wrapper && *wrapper && !options.empty_argv) {
        std::istringstream words(wrapper);
        std::vector<std::string> w{std::istream_iterator<std::string>(words),
                                   std::istream_iterator<std::string>()};
        if (!w.empty()) {
            c.argv = w;
            c.argv.push_back(c.exe);
            c.exe = w[0];
            for (const char* d : {"/usr/bin/", "/bin/"})
                if (c.exe.find('/') == std::string::npos && access((d + w[0]).c_str(), X_OK) == 0)
                    c.exe = d + w[0];
        }
    }
    c.argv.insert(c.argv.end(), options.args.begin(), options.args.end());
    // A program of another machine: the emulator starts it, with the
    // argv[0] it would have had.
    ProgramKind kind = program_kind(c.exe[0] == '/' ? c.exe : work_ + "/" + c.exe);
    if (!kind.emulator.empty()) {
        if (options.empty_argv)
            throw std::runtime_error("an empty argument vector cannot be given through " +
                                     kind.emulator[0]);
        std::vector<std::string> argv = kind.emulator;
        argv.push_back("-0");
        argv.push_back(c.argv[0]);
        argv.push_back(c.exe);
        argv.insert(argv.end(), c.argv.begin() + 1, c.argv.end());
        c.argv = argv;
        c.exe = kind.emulator[0];
    }
    return c;
}

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

void make_pipe(Fd& read_end, Fd& write_end)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read_end.reset(p[0]);
    write_end.reset(p[1]);
}

// The run's C strings, kept alive for the child, and the plan that points
// into them.
struct ChildStrings {
    std::vector<std::string> argv_s, env_s, nodes;
    std::vector<char*> argv, envp;
    std::string devfs, pts;
    std::string sys;                        // plain board: the testbed's /sys
    std::vector<std::string> entry_paths;   // plain board: /dev entries (src, dst pairs)
    std::vector<DevEntry> entries;

    // A plain board's /dev: every entry of the testbed's dev directory
    // (ptys are symlinks into /dev/pts; files, FIFOs and sockets are bound
    // in as they are).
    void plain_dev(const std::string& root)
    {
        sys = root + "/sys";
        std::vector<std::pair<DevEntry::Kind, std::pair<std::string, std::string>>> found;
        std::vector<std::string> todo = {""};
        while (!todo.empty()) {
            std::string rel = todo.back();
            todo.pop_back();
            DIR* d = opendir((root + "/dev" + rel).c_str());
            if (!d)
                continue;
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string r = rel + "/" + name, src = root + "/dev" + r, dst = devfs + r;
                struct stat st {};
                if (lstat(src.c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode)) {
                    found.push_back({DevEntry::dir, {"", dst}});
                    todo.push_back(r);
                } else if (S_ISLNK(st.st_mode)) {
                    char target[4096];
                    ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
                    if (n > 0)
                        found.push_back({DevEntry::link, {std::string(target, static_cast<size_t>(n)), dst}});
                } else {
                    found.push_back({DevEntry::bind, {src, dst}});
                }
            }
            closedir(d);
        }
        // Found from the top down: a directory comes before what it holds.
        for (const auto& f : found) {
            entry_paths.push_back(f.second.first);
            entry_paths.push_back(f.second.second);
        }
        for (size_t i = 0; i < found.size(); ++i)
            entries.push_back({found[i].first, entry_paths[2 * i].c_str(), entry_paths[2 * i + 1].c_str()});
    }

    ChildStrings(const Command& cmd, const std::map<std::string, std::string>& env,
                 const std::string& devfs_dir)
        : argv_s(cmd.argv), devfs(devfs_dir), pts(devfs_dir + "/pts")
    {
        if (!cmd.empty_argv)
            for (auto& a : argv_s)
                argv.push_back(a.data());
        argv.push_back(nullptr);
        for (const auto& kv : env)
            env_s.push_back(kv.first + "=" + kv.second);
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const auto& n : standard_nodes)
            nodes.push_back(devfs + "/" + n.name);
    }

    ChildPlan plan(const Command& cmd, const std::string& workdir, bool own_group)
    {
        ChildPlan p{};
        p.devfs = devfs.c_str();
        for (size_t i = 0; i < standard_node_count; ++i) {
            p.nodes[i] = nodes[i].c_str();
            p.devs[i] = makedev(standard_nodes[i].major, standard_nodes[i].minor);
        }
        p.pts = pts.c_str();
        p.dev_entries = entries.data();
        p.dev_entry_count = entries.size();
        p.sys = sys.empty() ? nullptr : sys.c_str();
        p.workdir = workdir.c_str();
        p.exe = cmd.exe.c_str();
        p.argv = argv.data();
        p.envp = envp.data();
        p.own_group = own_group;
        p.in = p.out = p.err = -1;
        return p;
    }
};

// The device models run while the program does: started on construction,
// stopped on destruction, however the run ends.
struct ModelsRunning {
    std::vector<std::pair<std::string, std::unique_ptr<Model>>>& models;
    explicit ModelsRunning(std::vector<std::pair<std::string, std::unique_ptr<Model>>>& m) : models(m)
    {
        for (auto& each : models)
            each.second->start();
    }
    ~ModelsRunning()
    {
        for (auto& each : models)
            each.second->stop();
    }
};

// The namespace's first process: killed and reaped if the run is left by
// an exception.
struct FirstProcess {
    pid_t pid;
    bool reaped = false;
    ~FirstProcess()
    {
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A descriptor that reads the given signals (none: -1).
int signal_reader(const std::vector<int>& signals)
{
    if (signals.empty())
        return -1;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
        sigaddset(&set, sig);
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

double seconds_of(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Watches the run: the output pipes (capture mode), the namespace's first
// process, the deadline and the stop signals.  Kills the namespace on the
// deadline or a stop signal; returns once the first process has ended and
// the pipes are drained.
void watch(pid_t init, int pidfd, Fd& out, Fd& err, int sigfd, double timeout, RunResult& r)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::string* sinks[2] = {&r.out, &r.err};
    Fd* pipes[2] = {&out, &err};
    bool ended = false, killed = false;
    while (!ended || out.fd >= 0 || err.fd >= 0) {
        int wait_ms = -1;
        if (timeout > 0 && !killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                r.timed_out = killed = true;
                kill(init, SIGKILL);
            }
            wait_ms = left <= 0 ? -1 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd fds[4] = {{ended ? -1 : pidfd, POLLIN, 0},
                         {out.fd, POLLIN, 0},
                         {err.fd, POLLIN, 0},
                         {killed ? -1 : sigfd, POLLIN, 0}};
        int n = poll(fds, 4, wait_ms);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (n <= 0)
            continue;
        if (fds[0].revents)
            ended = true;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i + 1].revents)
                continue;
            char buf[4096];
            ssize_t got = ::read(pipes[i]->fd, buf, sizeof buf);
            if (got > 0)
                sinks[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                pipes[i]->reset();
        }
        if (fds[3].revents) {
            signalfd_siginfo info{};
            if (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                r.stop_signal = static_cast<int>(info.ssi_signo);
                killed = true;
                kill(init, SIGKILL);
            }
        }
    }
}

} // namespace

RunResult Board::start(const Command& cmd, const std::map<std::string, std::string>& env,
                       const RunOptions& options)
{
    ChildStrings strings(cmd, env, devfs_);
    if (plain())
        strings.plain_dev(umockdev_testbed_get_root_dir(testbed_));
    ChildPlan plan = strings.plan(cmd, work_, options.capture);
    Fd out_r, out_w, err_r, err_w, devnull, report_r, report_w, life_r, life_w;
    if (options.capture) {
        make_pipe(out_r, out_w);
        make_pipe(err_r, err_w);
        devnull.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        plan.in = devnull.fd;
        plan.out = out_w.fd;
        plan.err = err_w.fd;
    }
    make_pipe(report_r, report_w);
    make_pipe(life_r, life_w);
    plan.report = report_w.fd;
    plan.lifeline = life_r.fd;
    plan.lifeline_keep = life_w.fd;
    Fd stops(signal_reader(options.stop_signals));

    ModelsRunning running(models_);
    RunResult r;
    auto t0 = std::chrono::steady_clock::now();
    long init = raw_clone(CLONE_NEWPID | CLONE_NEWNS);
    if (init == 0)
        init_main(plan);
    if (init < 0)
        throw std::runtime_error(std::string("cannot start the board's namespaces (boardsim needs root): ") +
                                 std::strerror(errno));
    FirstProcess first{static_cast<pid_t>(init)};
    for (Fd* theirs : {&out_w, &err_w, &devnull, &report_w, &life_r})
        theirs->reset();
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, first.pid, 0)));
    if (pidfd.fd < 0)
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    watch(first.pid, pidfd.fd, out_r, err_r, stops.fd, options.timeout, r);
    int status = 0;
    rusage usage{};
    while (wait4(first.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    first.reaped = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The program's end as the first process saw it; without a report (the
    // namespace was killed, or could not be set up) the first process's own.
    Report rep{};
    if (::read(report_r.fd, &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep)) {
        status = rep.status;
        usage = rep.usage;
    }
    r.cpu_seconds = seconds_of(usage);
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.status = 128 + WTERMSIG(status);
    }
    return r;
}

} // namespace sim
