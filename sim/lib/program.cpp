// Which program runs on a board and how it is started: boardtest or the
// program given, its kind (what the board must be for it to reach the
// simulated devices), its environment and its command line.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "board.h"

namespace sim {

std::string boardtest_path()
{
    const char* e = std::getenv("BOARDTEST_EXE");
    std::string path = e && *e ? e : BOARDSIM_DEFAULT_EXE;
    // The program starts in a directory of the board: a path relative to
    // the caller's would name nothing there.
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    return ec ? path : absolute;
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
    ssize_t got = pread(fd, ident, sizeof ident, 0);
    bool elf = got == static_cast<ssize_t>(sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0;
    bool script = got >= 2 && ident[0] == '#' && ident[1] == '!';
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
    if (script)
        return k;   // the preload reaches what it starts, unless that is static
    if (!elf)
        throw std::runtime_error(printable(exe) + " is not a program: neither an ELF file nor a script");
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

ProgramKind board_kind_for(const std::string& program, bool with_boardtest)
{
    ProgramKind k = program_kind(program.empty() ? boardtest_path() : program);
    if (with_boardtest && !program.empty() && program_kind(boardtest_path()).plain)
        k.plain = true;
    return k;
}

namespace {

// text as one word of the shell.
std::string shell_quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

void Board::put_boardtest_on_path()
{
    std::string exe = boardtest_path();
    ProgramKind kind = program_kind(exe);
    std::string script = "#!/bin/sh\n"
                         "# boardtest of the simulated board, in the board's working directory.\n"
                         "cd " + shell_quoted(work_) + " || exit 127\nexec";
    for (const auto& word : kind.emulator)
        script += " " + shell_quoted(word);
    if (!kind.emulator.empty())
        script += " -0 \"$0\"";
    script += " " + shell_quoted(exe) + " \"$@\"\n";
    std::string path = bin_ + "/boardtest";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    bool written = fd >= 0 && ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    if (fd >= 0)
        close(fd);
    if (!written)
        throw std::runtime_error("cannot put boardtest on the board's PATH: " + std::string(std::strerror(errno)));
}

std::string Board::place_program(const std::string& host_program)
{
    std::string name = host_program.substr(host_program.rfind('/') + 1);
    std::string path = bin_ + "/" + name;
    // The file the program is bound over for the run; a name already on
    // the PATH keeps what stands there.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0)
        return host_program;
    close(fd);
    binds_.emplace_back(host_program, path);
    return path;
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
    // (A placed program is read where it lies on the host.)
    std::string file = c.exe[0] == '/' ? c.exe : work_ + "/" + c.exe;
    for (const auto& b : binds_)
        if (b.second == file)
            file = b.first;
    ProgramKind kind = program_kind(file);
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

} // namespace sim
