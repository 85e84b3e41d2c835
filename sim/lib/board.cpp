// Builds the testbed for a scenario and runs boardtest on it in a private
// mount namespace whose /dev holds only what the scenario gives, so no real
// device, console or VT of the host is ever reached.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

extern char** environ;

namespace sim {

std::string boardtest_path()
{
    const char* e = std::getenv("BOARDTEST_EXE");
    return e && *e ? e : BOARDSIM_DEFAULT_EXE;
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

void remove_tree(const std::string& dir)
{
    if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "boardsim: could not remove %s\n", dir.c_str());
    }
}

// Child side of run(): everything here was prepared before fork, since the
// simulator has threads (umockdev's ioctl worker, device models) and only
// plain system calls are safe between fork and exec.
// The character devices every board's /dev holds besides the scenario's
// nodes (Linux's memory devices, major 1).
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

struct ChildPlan {
    const char* devfs;
    const char* nodes[standard_node_count];
    dev_t devs[standard_node_count];
    const char* pts;
    const char* workdir;
    const char* exe;
    char* const* argv;
    char* const* envp;
    int in, out, err;
    bool own_group;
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

[[noreturn]] void child_main(const ChildPlan& p)
{
    if (p.own_group)
        setpgid(0, 0);
    if (unshare(CLONE_NEWNS) != 0)
        child_fail("unshare (boardsim needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("make mounts private");
    if (mount("boardsim-dev", p.devfs, "tmpfs", MS_NOSUID, "mode=755") != 0)
        child_fail("mount tmpfs");
    for (size_t i = 0; i < standard_node_count; ++i)
        if (mknod(p.nodes[i], S_IFCHR | 0666, p.devs[i]) != 0)
            child_fail("mknod");
    if (mkdir(p.pts, 0755) != 0)
        child_fail("mkdir pts");
    // Simulated serial ports and event devices are ptys of the host.
    if (mount("/dev/pts", p.pts, nullptr, MS_BIND, nullptr) != 0)
        child_fail("bind /dev/pts");
    if (mount(p.devfs, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        child_fail("move /dev");
    if (chdir(p.workdir) != 0)
        child_fail("chdir");
    if (p.in >= 0 && dup2(p.in, 0) < 0)
        child_fail("dup2");
    if (p.out >= 0 && dup2(p.out, 1) < 0)
        child_fail("dup2");
    if (p.err >= 0 && dup2(p.err, 2) < 0)
        child_fail("dup2");
    execve(p.exe, p.argv, p.envp);
    child_fail(p.exe);
}

} // namespace

Board::Board(const Scenario& scenario) : scenario_(scenario)
{
    char tmpl[] = "/tmp/boardsim.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    work_ = dir_ + "/work";
    devfs_ = dir_ + "/devfs";
    make_dirs(bin_);
    make_dirs(work_);
    make_dirs(devfs_);

    // A scenario that cannot be built must not leave its testbed behind.
    try {
        testbed_ = umockdev_testbed_new();

        // The board's shell finds cat for the clock attributes.
        if (symlink("/bin/cat", (bin_ + "/cat").c_str()) != 0)
            throw std::runtime_error("cannot link cat");

        for (const Item& item : scenario_.items) {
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
                models_.emplace_back(item.key, info->factory(*this, item.key, item.params));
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
    } catch (...) {
        models_.clear();
        if (testbed_)
            g_object_unref(testbed_);
        testbed_ = nullptr;
        remove_tree(dir_);
        throw;
    }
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
    env["LD_PRELOAD"] = "libumockdev-preload.so.0";
    env["UMOCKDEV_DIR"] = umockdev_testbed_get_root_dir(testbed_);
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
    return c;
}

namespace {

// What the parent collects while the program runs.
struct Ending {
    int status = 0;
    rusage usage{};
    bool timed_out = false;
};

// Waits for the program, reading its standard output and error into r
// (capture mode), and kills its process group at the deadline.
void collect(pid_t pid, int out_fd, int err_fd, double timeout, RunResult& r, Ending& e)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    auto left_ms = [&]() -> int {
        if (timeout <= 0)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        return left < 0 ? 0 : static_cast<int>(left);
    };
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        int left = left_ms();
        if (left == 0 && !e.timed_out) {
            e.timed_out = true;
            kill(-pid, SIGKILL);
        }
        int n = poll(fds, 2, e.timed_out ? 1000 : left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && e.timed_out)
            break;   // a grandchild holds the pipe: give up on it
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    while (wait4(pid, &e.status, 0, &e.usage) < 0 && errno == EINTR) {
    }
}

// Waits for a program that writes to our own standard output and error.
void wait_passthrough(pid_t pid, double timeout, Ending& e)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        pid_t w = wait4(pid, &e.status, timeout > 0 ? WNOHANG : 0, &e.usage);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            break;
        if (timeout > 0) {
            if (std::chrono::steady_clock::now() >= deadline && !e.timed_out) {
                e.timed_out = true;
                kill(pid, SIGKILL);
            }
            usleep(10000);
        }
    }
}

} // namespace

RunResult Board::start(const Command& cmd, const std::map<std::string, std::string>& env,
                       const RunOptions& options)
{
    std::vector<std::string> argv_s = cmd.argv;
    std::vector<char*> argv;
    if (!cmd.empty_argv)
        for (auto& a : argv_s)
            argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& kv : env)
        env_s.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> nodes;
    for (const auto& n : standard_nodes)
        nodes.push_back(devfs_ + "/" + n.name);
    std::string pts = devfs_ + "/pts";
    ChildPlan plan{};
    plan.devfs = devfs_.c_str();
    for (size_t i = 0; i < standard_node_count; ++i) {
        plan.nodes[i] = nodes[i].c_str();
        plan.devs[i] = makedev(standard_nodes[i].major, standard_nodes[i].minor);
    }
    plan.pts = pts.c_str();
    plan.workdir = work_.c_str();
    plan.exe = cmd.exe.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.own_group = options.capture;

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int devnull = -1;
    plan.in = plan.out = plan.err = -1;
    if (options.capture) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        plan.in = devnull;
        plan.out = out_pipe[1];
        plan.err = err_pipe[1];
    }

    for (auto& m : models_)
        m.second->start();

    RunResult r;
    Ending e;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        child_main(plan);
    if (options.capture) {
        close(out_pipe[1]);
        close(err_pipe[1]);
        close(devnull);
        collect(pid, out_pipe[0], err_pipe[0], options.timeout, r, e);
    } else {
        wait_passthrough(pid, options.timeout, e);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.timed_out = e.timed_out;
    r.cpu_seconds = static_cast<double>(e.usage.ru_utime.tv_sec + e.usage.ru_stime.tv_sec) +
                    static_cast<double>(e.usage.ru_utime.tv_usec + e.usage.ru_stime.tv_usec) / 1e6;
    r.max_rss_kb = e.usage.ru_maxrss;
    if (WIFEXITED(e.status)) {
        r.status = WEXITSTATUS(e.status);
    } else if (WIFSIGNALED(e.status)) {
        r.signaled = true;
        r.status = 128 + WTERMSIG(e.status);
    }

    for (auto& m : models_)
        m.second->stop();
    return r;
}

} // namespace sim
