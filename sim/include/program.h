// The program a board runs: where boardtest is, and what kind of program a
// board is built for.
#ifndef BOARDSIM_PROGRAM_H
#define BOARDSIM_PROGRAM_H

#include <string>
#include <vector>

namespace sim {

// The boardtest executable the board runs: $BOARDTEST_EXE (a relative
// path is taken from the working directory), or the one built beside the
// simulator.  Always an absolute path.
std::string boardtest_path();

// What kind of program a board is built for.  umockdev's preload reaches
// only a dynamically linked program of this machine.  For a static
// program, or one of another machine run under an emulator, the board is
// plain: its /sys and /dev are real files in the run's mount namespace
// (attribute files, FIFOs, ptys, sockets, directories), and device models
// that need ioctl or mmap answers are not available.
struct ProgramKind {
    bool plain = false;                  // the preload cannot reach it
    std::vector<std::string> emulator;   // words that start it; empty: natively
    int word_bits = 8 * sizeof(long);    // its C `long`, in bits
};

// Reads the ELF header of exe.  A program of another machine runs under
// $BOARDSIM_EMULATOR, or for 32-bit ARM under "qemu-arm -cpu ti925t -r
// 2.6.24" (the board's oldest core and kernel).  Throws, with a one-line
// reason, for a file no board can run: neither an ELF file nor a script,
// or one of another machine with no emulator known.
ProgramKind program_kind(const std::string& exe);

// The board a run of program needs (empty: boardtest_path()).  A program
// with boardtest on its PATH (boardsim --exec) needs a plain board when
// either it or boardtest does: the preload reaches neither a static
// program nor anything it starts.
ProgramKind board_kind_for(const std::string& program = "", bool with_boardtest = false);

} // namespace sim

#endif
