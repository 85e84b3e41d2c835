/*
 * Opens, reads and replaces files through POSIX calls, and tells whether two paths or descriptors
 * reach the same file. A report goes through open_output and then commit_output or abandon_output;
 * the Output passed between them holds the stream and the temporary file's name, where an empty
 * name means nothing to rename or remove. The reports, the scratch file's fallback and the log
 * directory's probe share create_new. Failures are told through errno or an error text, so errno
 * is saved around clean-up calls that could change it.
 */
#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace boardrun {

namespace {

Str dir_of(const Str& path)
{
    size_t slash = path.rfind('/');
    if (slash == Str::npos)
        return ".";
    return slash == 0 ? Str("/") : path.substr(0, slash);
}

Str base_of(const Str& path)
{
    size_t slash = path.rfind('/');
    return slash == Str::npos ? path : path.substr(slash + 1);
}

// The null device's id stays unknown, and same_file never matches an unknown id, so two reports
// may both go there.
FileId id_of(const struct stat& st)
{
    FileId id;
    // The null device takes any number of outputs without harm.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

// A new file from a pattern ending in XXXXXX, created exclusively (never
// through a link), close-on-exec; its name in `made`.  -1 with errno set.
int create_new(const Str& pattern, Str& made)
{
    // mkostemp writes the chosen name over the X's, so it needs a writable copy. `made` is set
    // even on failure, so a caller that keeps the name must clear it then.
    char* name = static_cast<char*>(grow(nullptr, pattern.size() + 1));
    std::memcpy(name, pattern.c_str(), pattern.size() + 1);
    int fd = mkostemp(name, O_CLOEXEC);
    int e = errno;
    made = name;
    std::free(name);
    errno = e;
    return fd;
}

} // namespace

void occupy_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free descriptor: this one.
            int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd)
                close(null);
        }
}

// Bytes are appended and the cap is checked against the whole of `text`, so pass it in empty.
bool read_capped(const Str& path, size_t max, Str& text, bool& too_large)
{
    too_large = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = errno;
            close(fd);
            errno = error;
            return n == 0;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max) {
            close(fd);
            too_large = true;
            return false;
        }
    }
}

// An absent "out/a.xml" and "./out/a.xml" both give the id of out plus the name "a.xml". An
// existing file has an empty name, so compare ids taken before either output is created.
FileId file_id(const Str& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return id_of(st);
    FileId id;
    if (errno == ENOENT && stat(dir_of(path).c_str(), &st) == 0) {
        id = id_of(st);
        id.name = base_of(path);
    }
    return id;
}

FileId descriptor_id(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? id_of(st) : FileId();
}

bool same_file(const FileId& a, const FileId& b)
{
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

bool open_output(const Str& path, Output& out, Str& error)
{
    out.path = path;
    if (path == "-") {
        out.file = stdout;
        return true;
    }
    auto failed = [&](int e) {
        error = "cannot write " + printable(path) + ": " + std::strerror(e);
        return false;
    };
    struct stat st {};
    int fd = -1;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return failed(EISDIR);
        FileId id = id_of(st);
        // A duplicate shares its file offset with the standard descriptor, so the two writers
        // follow one another instead of overwriting. Starting at 3 keeps it off the standard
        // numbers.
        for (int std_fd : {1, 2})
            if (fd < 0 && same_file(id, descriptor_id(std_fd)))
                fd = fcntl(std_fd, F_DUPFD_CLOEXEC, 3);  // /dev/stderr: the same open file
        if (fd < 0 && !S_ISREG(st.st_mode))
            fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);  // a device or a FIFO
        if (fd < 0 && !S_ISREG(st.st_mode))
            return failed(errno);
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    if (fd < 0) {
        // Kept in the target's directory because rename cannot cross file systems: "out/a.xml" is
        // written as "out/.a.xml.XXXXXX".
        fd = create_new(dir_of(path) + "/." + base_of(path) + ".XXXXXX", out.temp);
        if (fd < 0) {
            out.temp = Str();
            return failed(errno);
        }
        // Readable as a report written in place would be.
        mode_t mask = umask(0);
        // umask gives the mask only by setting it, for the whole process, so it is put back at
        // once.
        umask(mask);
        // mkostemp makes the file 0600; with a mask of 022 this turns it into 0644.
        fchmod(fd, 0666 & ~mask);
    }
    out.file = fdopen(fd, "w");
    if (!out.file) {
        int e = errno;
        close(fd);
        abandon_output(out);
        return failed(e);
    }
    return true;
}

bool commit_output(Output& out, Str& error)
{
    if (!out.file)
        return true;
    bool ok = std::fflush(out.file) == 0 && !std::ferror(out.file);
    // Synced before the rename, so that the path does not come to name a file whose data has not
    // reached the disk.
    if (ok && !out.temp.empty())
        ok = fsync(fileno(out.file)) == 0;
    // fclose stands first in the condition, so the stream is closed even after an earlier failure.
    if (out.file != stdout)
        ok = std::fclose(out.file) == 0 && ok;
    out.file = nullptr;
    if (ok && !out.temp.empty())
        ok = rename(out.temp.c_str(), out.path.c_str()) == 0;
    if (!ok) {
        error = "cannot write " + printable(out.path) + ": " + std::strerror(errno);
        abandon_output(out);
        return false;
    }
    out.temp = Str();
    return true;
}

void abandon_output(Output& out)
{
    if (out.file && out.file != stdout)
        std::fclose(out.file);
    out.file = nullptr;
    if (!out.temp.empty())
        unlink(out.temp.c_str());
    out.temp = Str();
}

FILE* scratch_file(const Str& near, Str& error)
{
    // Standard output has no directory to sit beside, so TMPDIR or /tmp serves instead.
    Str dir = near == "-" ? Str(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") : dir_of(near);
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // No unnamed files here: a named one, removed at once.
        Str name;
        fd = create_new(dir + "/.boardrun-XXXXXX", name);
        if (fd >= 0)
            unlink(name.c_str());
    }
    FILE* f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (!f) {
        error = "cannot make a scratch file in " + printable(dir) + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

bool copy_file(FILE* from, FILE* to)
{
    if (std::fflush(from) != 0 || std::fseek(from, 0, SEEK_SET) != 0)
        return false;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, from)) > 0)
        if (std::fwrite(buf, 1, n, to) != n)
            return false;
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    return !std::ferror(from);
}

bool prepare_log_dir(const Str& dir, Str& error)
{
    // For "logs/a" this makes "logs" at 4 and "logs/a" at 6; starting at 1 keeps a leading slash
    // from giving an empty part. EEXIST also passes for a plain file, which the probe below then
    // refuses.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        Str part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot make --log-dir " + printable(dir) + ": " + std::strerror(errno);
            return false;
        }
    }
    Str name;
    int fd = create_new(dir + "/.boardrun-XXXXXX", name);
    int e = errno;
    if (fd >= 0) {
        close(fd);
        unlink(name.c_str());
    }
    if (fd < 0)
        error = "cannot write into --log-dir " + printable(dir) + ": " + std::strerror(e);
    return fd >= 0;
}

int open_log(const Str& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
}

} // namespace boardrun
