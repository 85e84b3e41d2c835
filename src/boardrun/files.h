// The files boardrun reads and writes: the plan, the reports and the logs.
// Every descriptor is close-on-exec, so no test inherits one; reports are
// written beside their target and take its place only when the run is
// over, so an earlier report survives a run that never finishes.
#ifndef BOARDRUN_FILES_H
#define BOARDRUN_FILES_H

#include <cstdio>
#include <sys/types.h>

#include "text.h"

namespace boardrun {

// Descriptors 0, 1 and 2 that are closed get /dev/null, so that no file
// opened later takes their place (a report on descriptor 1 would get the
// live lines).
void occupy_standard_descriptors();

// A file of at most `max` bytes (regular or not: a pipe, /dev/stdin);
// false with errno set, or with `too_large` for a larger one (read no
// further than its first max + 1 bytes).
bool read_capped(const Str& path, size_t max, Str& text, bool& too_large);

// What a path names, to tell whether two outputs are the same file: the
// file there (device and inode), or, for a name not there yet, its
// directory and the name.
struct FileId {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    Str name;
};
FileId file_id(const Str& path);
FileId descriptor_id(int fd);
bool same_file(const FileId& a, const FileId& b);

// A report being written.  `-` is standard output; a path that names
// standard output or error, a device or a FIFO is written in place; any
// other is written to a new file beside it (created exclusively, never
// through a link), which replaces the path at commit.
struct Output {
    Str path;
    FILE* file = nullptr;
    Str temp;  // the new file beside the path, when it replaces it
};

bool open_output(const Str& path, Output& out, Str& error);
// Flushes and puts the report in place; false with `error` on failure (the
// new file is removed, whatever was at the path stays).
bool commit_output(Output& out, Str& error);
// Removes a report that will not be finished; the path is left as it was.
void abandon_output(Output& out);

// An unnamed scratch file beside `near` (a path), read back with rewind.
FILE* scratch_file(const Str& near, Str& error);
// Copies what `from` holds (from its start) to the end of `to`.
bool copy_file(FILE* from, FILE* to);

// Makes the log directory and proves it can be written by creating (and
// removing) a file in it.
bool prepare_log_dir(const Str& dir, Str& error);
// A log file for writing, truncated, never through a link; -1 on error.
int open_log(const Str& path);

} // namespace boardrun

#endif
