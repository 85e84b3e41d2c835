// What device models share: their registry, and the helpers that put their
// nodes and attributes on the board.
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "board.h"
#include "model.h"

namespace sim {

// ---- registry ---------------------------------------------------------------

static std::vector<ModelInfo>& registry()
{
    // A function-local static is built on the first call, so a ModelRegistrar constructed during
    // the static initialisation of another source file finds a ready vector, whatever order the
    // files are initialised in.
    static std::vector<ModelInfo> r;
    return r;
}

const std::vector<ModelInfo>& models()
{
    return registry();
}

// Searches in registration order, so the first of two models with the same name wins; an unknown
// name gives nullptr. The pointer leads into the registry's vector, and a later registration may
// move the elements and leave it dangling.
const ModelInfo* find_model(const std::string& name)
{
    for (const auto& m : registry())
        if (m.name == name)
            return &m;
    return nullptr;
}

ModelRegistrar::ModelRegistrar(const char* name, const char* summary, ModelFactory factory,
                               KernelCounterpart on_kernel, const char* file)
{
    std::string f = file;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "sim/models/uart.cpp" becomes "uart.cpp".
    registry().push_back(ModelInfo{name, summary, factory, on_kernel, f.substr(f.rfind('/') + 1)});
}

// ---- nodes and attributes ----------------------------------------------------

void require_under(const std::string& prefix, const std::string& path, const std::string& what)
{
    // rfind with position 0 can match at the start alone, which makes it a prefix test. The size
    // test also refuses the bare prefix, so at least one character follows it.
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size())
        throw std::runtime_error(what + " must be under " + prefix + ": " + path);
}

namespace {

// Takes over err: the message is copied before the error is freed, and a null err still gives a
// readable exception.
[[noreturn]] void testbed_refused(const std::string& what, GError* err)
{
    std::string msg = err ? err->message : "unknown error";
    if (err)
        g_error_free(err);
    throw std::runtime_error(what + ": " + msg);
}

// umockdev's description of a /dev node: a device of its own under
// /sys/devices/boardsim; "N: name" alone makes a pty, "N: name=HEX" a
// regular file holding those bytes.
std::string node_description(const std::string& path, const std::string& subsystem,
                             const std::string* contents)
{
    // Drops the five characters of "/dev/", which both callers have checked with require_under:
    // "/dev/ttyS1" gives "ttyS1".
    std::string name = path.substr(5);
    std::string n = "N: " + name;
    if (contents) {
        static const char digits[] = "0123456789abcdef";
        n += '=';
        // The bytes are read as unsigned so that 0x80 and above still index within the 16 digits;
        // byte 0xa7 becomes "a7".
        for (unsigned char c : *contents) {
            n += digits[c >> 4];
            n += digits[c & 15];
        }
    }
    return "P: /devices/boardsim/" + name + "\n" + n + "\nE: SUBSYSTEM=" + subsystem +
           "\nE: DEVNAME=" + path + "\n";
}

// Adds a node from its description; throws with umockdev's reason when
// it refuses.
void add_to_testbed(Board& board, const std::string& path, const std::string& description)
{
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(board.testbed(), description.c_str(), &err))
        testbed_refused("cannot add " + path, err);
}

} // namespace

void add_pty_node(Board& board, const std::string& path, const std::string& subsystem)
{
    require_under("/dev/", path, "a " + subsystem + " node");
    add_to_testbed(board, path, node_description(path, subsystem, nullptr));
}

std::string add_file_node(Board& board, const std::string& path, const std::string& subsystem,
                          const std::string& contents, long size)
{
    require_under("/dev/", path, "a " + subsystem + " node");
    if (contents.empty())
        throw std::runtime_error("a file node needs contents: " + path);   // umockdev takes none
    add_to_testbed(board, path, node_description(path, subsystem, &contents));
    std::string host = board.host_path(path);
    // A negative size leaves the file as long as its contents. Otherwise the file is cut or
    // extended with zero bytes: 4 bytes of contents and size 4096 leave 4092 zeros after them.
    if (size >= 0 && truncate(host.c_str(), size) != 0)
        throw std::runtime_error("cannot size " + path + ": " + std::strerror(errno));
    return host;
}

// Returns a host path whose parent directories exist but whose last name is free, for the caller
// to create there what it needs.
std::string make_attr_place(Board& board, const std::string& path, const std::string& what)
{
    require_under("/sys/", path, what);
    board.write(path, "");   // makes the directories
    std::string host = board.host_path(path);
    if (unlink(host.c_str()) != 0)
        throw std::runtime_error("cannot place " + what + " at " + path + ": " + std::strerror(errno));
    return host;
}

// Board::environment sets LD_PRELOAD when the board is not plain; without the preload, a program's
// ioctl and mmap calls would not reach the simulated answers.
void require_preload(const Board& board, const std::string& path, const std::string& what)
{
    if (board.plain())
        throw PreloadNeeded(path, what + " at " + path +
                                      " needs ioctl or mmap answers: not available for a static or "
                                      "foreign program");
}

// Hands the board back so that the check can stand inside an expression, such as a constructor's
// initialiser, and throw before what follows is built.
Board& needs_preload(Board& board, const std::string& path, const std::string& what)
{
    require_preload(board, path, what);
    return board;
}

void attach_handler(Board& board, const std::string& path, UMockdevIoctlBase* handler)
{
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(board.testbed(), path.c_str(), handler, &err))
        testbed_refused("cannot attach to " + path, err);
}

// Resolves the client's ioctl argument as a pointer to size bytes and fills them from what. A
// pointer that cannot be resolved gives nullptr with the error freed, so the caller must test the
// result.
UMockdevIoctlData* fill_ioctl_arg(UMockdevIoctlClient* client, const void* what, size_t n, size_t size)
{
    GError* err = nullptr;
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &err);
    if (!data) {
        if (err)
            g_error_free(err);
        return nullptr;
    }
    std::memset(data->data, 0, size);
    // The smaller length keeps the copy inside both buffers: with n 8 and size 16 the last 8 bytes
    // stay zero from the memset, and with n 16 and size 8 the rest is dropped.
    std::memcpy(data->data, what, std::min(n, size));
    return data;
}

// ---- parameters ------------------------------------------------------------

int errno_by_name(const std::string& name)
{
    // The values come from the platform's errno.h. Names match exactly, case included, and one
    // outside the table throws instead of yielding 0, which would read as success.
    static const struct {
        const char* name;
        int value;
    } names[] = {{"EINVAL", EINVAL}, {"EIO", EIO},       {"ENODEV", ENODEV}, {"ENOTTY", ENOTTY},
                 {"EFAULT", EFAULT}, {"EPERM", EPERM},   {"EACCES", EACCES}, {"EBUSY", EBUSY},
                 {"ENXIO", ENXIO},   {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
                 {"ENOENT", ENOENT}, {"EISDIR", EISDIR}};
    for (const auto& n : names)
        if (name == n.name)
            return n.value;
    throw std::runtime_error("unknown errno name " + name);
}

} // namespace sim
