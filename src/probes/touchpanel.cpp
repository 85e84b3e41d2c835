// TOUCHPANEL: print the first twenty samples that the touch panel delivers
// through tslib, behind a fixed chain of tslib modules.
//
// The chain is the program's own: input (raw source, grabbing the device),
// pthres, variance, dejitter, linear.  Nothing outside the program may
// change it, so neither /etc/ts.conf nor TSLIB_CONFFILE nor a module
// directory named by TSLIB_PLUGINDIR takes part.  The only outside setting
// the chain sees is TSLIB_CALIBFILE, read by "linear" for its calibration.
#include <sys/stat.h>
#include <tslib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "probes/touchpanel_record.h"

namespace {

// A device that the input stage rejects (no absolute X, Y and pressure
// axes, or the grab failed) makes every read return at once without a
// sample, and the library says why on standard error each time.  With a
// working panel a read without a sample has still used up one report of the
// device (a pen-up repeat or a stray point the filters dropped), and a panel
// does not send many of those in a row; so this many empty reads in a row
// end the test, through the read failure, with a short log.
constexpr int touch_empty_read_limit = 10;

// Holds an environment variable unset for its lifetime and puts the old
// value back afterwards.  The old value is copied: unsetting may free it.
class env_hold {
public:
    explicit env_hold(const char* name) : name_(name)
    {
        const char* v = std::getenv(name);
        if (v)
            value_ = strdup(v);
        unsetenv(name);
    }
    ~env_hold()
    {
        if (value_)
            setenv(name_, value_, 1);
        else
            unsetenv(name_);
        std::free(value_);
    }
    env_hold(const env_hold&) = delete;
    env_hold& operator=(const env_hold&) = delete;

private:
    const char* name_;
    char* value_ = nullptr;   // null: was not set
};

// The chain set-up.  Its names are kept in a namespace of their own so
// that they stay apart from the library's `ts_config`, which the raw stage
// still needs (see load_raw_module).
namespace fixed_chain {

struct chain_module {
    const char* name;
    const char* params;   // null: no parameter string
    int raw;
};

// From the device upwards; each filter goes on top of the one before.
const chain_module chain_modules[] = {
    {"input", "grab_events=1", 1},
    {"pthres", "pmin=1", 0},
    {"variance", "delta=30", 0},
    {"dejitter", "delta=100", 0},
    {"linear", nullptr, 0},
};

bool write_all(int fd, const char* text, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The library's public interface attaches filters (ts_load_module) but has
// no call that attaches a raw source; only its configuration reader does.
// So the raw module goes in through a configuration of exactly one line
// that this program writes itself: in a directory of its own (mode 0700,
// fresh name), in a file of its own (mode 0600, fresh name), removed again
// as soon as the library has read it.  The caller keeps TSLIB_CONFFILE
// pointing at nothing else while this runs.
int load_raw_module(tsdev* ts, const char* name, const char* params)
{
    char line[128];
    int length = std::snprintf(line, sizeof line, "module_raw %s%s%s\n", name, params ? " " : "",
                               params ? params : "");
    if (length < 0 || static_cast<size_t>(length) >= sizeof line)
        return -1;
    char dir[] = "/tmp/boardtest-ts.XXXXXX";
    if (!mkdtemp(dir))
        return -1;
    char file_name[sizeof dir + sizeof "/ts.conf.XXXXXX"];
    std::snprintf(file_name, sizeof file_name, "%s/ts.conf.XXXXXX", dir);
    int result = -1;
    int fd = mkstemp(file_name);
    if (fd >= 0) {
        bool written = write_all(fd, line, static_cast<size_t>(length));
        if (close(fd) == 0 && written) {
            setenv("TSLIB_CONFFILE", file_name, 1);
            result = ::ts_config(ts);
            unsetenv("TSLIB_CONFFILE");
        }
        unlink(file_name);
    }
    rmdir(dir);
    return result;
}

int load_builtin_module(tsdev* ts, const char* name, const char* params, int raw)
{
    for (const chain_module& m : chain_modules) {
        if (std::strcmp(m.name, name) != 0)
            continue;
        // The library creates the module and attaches it; a module whose
        // attach fails it releases again.
        return raw ? load_raw_module(ts, name, params) : ts_load_module(ts, name, params);
    }
    return -1;
}

int ts_load_builtins(tsdev* ts)
{
    for (const chain_module& m : chain_modules) {
        int r = load_builtin_module(ts, m.name, m.params, m.raw);
        if (r != 0)
            return r;
    }
    return 0;
}

// Installs the fixed chain and nothing else.  While it runs, the library
// finds no configuration file and no module directory of the caller's: it
// takes its modules from its own built-in directory.
int ts_config(tsdev* ts)
{
    env_hold conf("TSLIB_CONFFILE");
    env_hold plugins("TSLIB_PLUGINDIR");
    return ts_load_builtins(ts);
}

} // namespace fixed_chain

// The panel stays open, and grabbed, until the process ends; the handle is
// kept here for that whole time, so that it is never lost memory (volatile:
// the compiler may not drop a store that nothing in this file reads back).
tsdev* volatile touch_handle = nullptr;

} // namespace

int touchpanel_test()
{
    const char* device = std::getenv("TSLIB_TSDEVICE");
    if (!device)
        device = TOUCH_DEFAULT_DEVICE;

    touch_handle = ts_open(device, 0);
    tsdev* ts = touch_handle;
    if (!ts) {
        std::printf("ts_open error ");
        std::exit(1);
    }
    if (fixed_chain::ts_config(ts) != 0) {
        std::printf("ts_config error ");
        std::exit(1);
    }

    int count = 0;
    int empty_reads = 0;
    for (;;) {
        struct ts_sample sample;
        int r = ts_read(ts, &sample, 1);
        if (r < 0) {
            std::perror("ts_read");
            std::exit(1);
        }
        if (r != 1) {
            if (++empty_reads >= touch_empty_read_limit) {
                errno = ENODEV;
                std::perror("ts_read");
                std::exit(1);
            }
            continue;
        }
        empty_reads = 0;
        ++count;
        std::printf("%d" TOUCH_SAMPLE "\n", count, static_cast<long>(sample.tv.tv_sec),
                    static_cast<long>(sample.tv.tv_usec), sample.x, sample.y,
                    static_cast<int>(sample.pressure));
        if (count == TOUCH_SAMPLES)
            return 0;
    }
}
