// Device models: a device with behaviour (a GPS receiver, a graphics chip,
// a touch panel...) is a C++ class registered by name with BOARDSIM_MODEL
// and placed on a path by a scenario's "node" line.  A model is one file,
// sim/models/NAME.cpp: its class, its registration, and what it is on the
// real-kernel board (kernel_side.h).  This header is what every model
// includes: the registry, and the helpers that put its node on the board.
#ifndef BOARDSIM_MODEL_H
#define BOARDSIM_MODEL_H

#include <stddef.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenario.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace sim {

class Board;
class KernelSide;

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

// What a model's node is on the real-kernel board (boardsim --vm): the
// model tells the guest plan what to make for the item, or why it cannot
// be made there (see kernel_side.h).
using KernelCounterpart = void (*)(KernelSide& kernel, const Item& item);

struct ModelInfo {
    std::string name;
    std::string summary;
    ModelFactory factory;
    KernelCounterpart on_kernel;
    std::string file;   // the source file that registers it (sim/models/NAME.cpp, '-' as '_')
};

// Every registered model; the one of a name, or null.
const std::vector<ModelInfo>& models();
const ModelInfo* find_model(const std::string& name);

struct ModelRegistrar {
    ModelRegistrar(const char* name, const char* summary, ModelFactory factory,
                   KernelCounterpart on_kernel, const char* file);
};

// Registers model class CLS, constructible as CLS(Board&, path, Params),
// under NAME; ON_KERNEL is its counterpart on the real-kernel board
// (sim::no_counterpart where it has none).
#define BOARDSIM_MODEL(NAME, SUMMARY, CLS, ON_KERNEL)                               \
    static ::sim::ModelRegistrar boardsim_registrar_##CLS(                          \
        NAME, SUMMARY,                                                              \
        [](::sim::Board& b, const std::string& p, const ::sim::Params& prm)         \
            -> std::unique_ptr<::sim::Model> { return std::make_unique<CLS>(b, p, prm); }, \
        ON_KERNEL, __FILE__)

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

} // namespace sim

#endif
