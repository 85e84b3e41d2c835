// Kept real-kernel boards: boardsim --vm --keep NAME boots a board and
// leaves it running under a keeper process of its own; boardsim --on NAME
// runs a program on it as boardsim --vm would on a board booted for it;
// boardsim --stop NAME switches it off.
//
// A board's state is a directory of the user's runtime directory,
// $XDG_RUNTIME_DIR/boardsim-kept/NAME (else /run/user/UID, or /run for
// root), private (0700, the user's own, never a followed link): its
// keeper's socket, lock and pid, its qemu's pid, the keeper's log, and a
// note of why the board went when its machine stopped by itself.
//
// Between --on and the keeper: one request a connection (a seqpacket
// socket; the keeper answers its own user only), its words each ended by
// NUL:
//   run TIMEOUT SHOTS SHOTS_DIR SHOT_NAME PROGRAM ARGS...  with the
//       client's standard output and error (and the snapshot directory
//       when SHOTS is "named" or "quiet") passed along;
//   stop.
// Then from the client "sig N" (a stop signal it got), from the keeper
// "exit N" (boardsim's exit status), "busy" (a program runs already) or
// "stopped".
#ifndef BOARDSIM_VM_KEPT_H
#define BOARDSIM_VM_KEPT_H

#include <string>
#include <vector>

namespace sim {

struct CommandLine;

int keep_main(const CommandLine& cl);
int on_main(const CommandLine& cl, bool name_snapshots);
int stop_main(const CommandLine& cl);

struct KeptRequest {
    std::vector<std::string> words;
    std::vector<int> fds;
    void close_fds();
};

// A connection to the keeper's socket and its request: the connection's
// descriptor, or -1 (not the keeper's own user, or no request in time).
int accept_request(int listen_fd, KeptRequest* q);

} // namespace sim

#endif
