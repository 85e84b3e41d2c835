// Builds the testbed for a scenario: the board's sysfs attributes, its
// /dev nodes and their device models, the programs on its PATH and the
// files of its working directory.  How a program is started on it is in
// program.cpp (which program, its environment) and launch.cpp (the
// namespaces it runs in).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board.h"
#include "model.h"

namespace sim {

std::string temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    return t && *t == '/' ? t : "/tmp";
}

const std::vector<int>& stop_signals()
{
    static const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
    return signals;
}

sigset_t block_stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : stop_signals())
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return stops;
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

} // namespace

Board::Board(const Scenario& scenario) : Board(scenario, board_kind_for()) {}

Board::Board(const Scenario& scenario, const ProgramKind& kind) : scenario_(scenario), program_(kind)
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
        detach_ptys();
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

// umockdev makes a simulated serial port or event device a pty of the
// host's devpts and links its node to it (/dev/pts/N).  The board has a
// devpts of its own, where that name means another terminal or none: so
// the link becomes a plain file, and each run binds the host's pty over
// it (the one pty, not the host's /dev/pts).
void Board::detach_ptys()
{
    std::string root = std::string(umockdev_testbed_get_root_dir(testbed_)) + "/dev";
    std::vector<std::string> todo = {root};
    while (!todo.empty()) {
        std::string dir = todo.back();
        todo.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name, path = dir + "/" + name;
            struct stat st {};
            if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                todo.push_back(path);
                continue;
            }
            char target[4096];
            ssize_t n = S_ISLNK(st.st_mode) ? readlink(path.c_str(), target, sizeof target - 1) : -1;
            std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
            if (to.rfind("/dev/pts/", 0) != 0)
                continue;
            int fd = -1;
            if (unlink(path.c_str()) != 0 ||
                (fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0) {
                closedir(d);
                throw std::runtime_error("cannot make a node for the pty " + to + ": " + std::strerror(errno));
            }
            close(fd);
            binds_.emplace_back(to, path);
        }
        closedir(d);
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

std::string Board::device_path(const std::string& board_path) const
{
    std::string host = host_path(board_path);
    for (const auto& b : binds_)
        if (b.second == host && b.first.rfind("/dev/pts/", 0) == 0)
            return b.first;
    return host;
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

} // namespace sim
