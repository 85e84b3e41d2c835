// boardsim --vm: the host side of the real-kernel board.  The run in
// order: the scenario becomes the guest's plan (guest_plan.cpp), refused
// whole when a thing of it cannot be made on the kernel; the plan and the
// board build's pieces become the initramfs (initramfs.cpp); the host's
// half of the board (the models that serve the guest from here: the GPS
// receiver and its power attribute) is a plain board of the board build;
// the machine boots and runs to the program's end (machine.cpp), the
// relays carrying what crosses between guest and host (relays.cpp).
//
// Pieces (made by scripts/vm, in the board build's vm/ directory):
// vmlinuz (and uImage, the same kernel unpacked, booted when it is there),
// board.dtb, busybox, modules/NN-name.ko.  The agent and the
// programs come from the board build itself.
#include "vm.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "boardsim_options.h"
#include "gps_log.h"
#include "gps_receiver.h"
#include "guest_plan.h"
#include "initramfs.h"
#include "machine.h"
#include "model.h"
#include "wire.h"

#ifndef BOARDSIM_SOURCE_DIR
#define BOARDSIM_SOURCE_DIR "."
#endif

namespace sim {

namespace {

std::string board_build_dir()
{
    const char* e = std::getenv("BOARDSIM_BOARD_BUILD");
    return e && *e ? e : std::string(BOARDSIM_SOURCE_DIR) + "/build-board";
}

} // namespace

namespace {

// A one-shot run (k null), or the keeper of a kept board.
int run_vm(const CommandLine& cl, KeptBoard* k)
{
    namespace fs = std::filesystem;
    CommandLine o = cl;
    sigset_t stops = block_stop_signals();
    int status = 2;
    try {
        std::string bb = board_build_dir();
        for (const char* need : {"/boardtest", "/boardrun", "/boardsim-agent", "/vm/vmlinuz", "/vm/board.dtb"})
            if (access((bb + need).c_str(), R_OK) != 0)
                throw std::runtime_error("no " + bb + need + ": build the board first (scripts/board)");
        Scenario s = load_scenario(o.scenario);
        if (o.gps_log_given)
            replay_gps_log(s, "/dev/ttySAC1", o.gps_log);
        Scenario healthy = load_scenario("healthy");
        GuestPlan g = plan_guest(s, healthy);
        if (k)
            g.lines.push_back(PLAN_KEEP);
        if (!g.refused.empty()) {
            for (const auto& r : g.refused)
                std::fprintf(stderr, "boardsim: --vm: cannot be made on this kernel: %s\n", r.c_str());
            return 2;
        }
        std::vector<std::string> keep;
        if (!o.snapshots.empty()) {
            std::error_code ec;
            fs::create_directories(o.snapshots, ec);
            keep.push_back(o.snapshots);
            o.snapshots = fs::absolute(o.snapshots).string();
        }
        // The host's half of the board is the plain board of the board build.
        setenv("BOARDTEST_EXE", (bb + "/boardtest").c_str(), 1);
        isolate_temporary_files(keep);
        Board board(s);
        if (o.gps_log_given) {
            std::string note = gps_log_note(o.gps_log);
            if (!note.empty())
                std::fprintf(stderr, "boardsim: %s\n", note.c_str());
        }
        std::string initrd = make_initrd(bb, g, o);
        std::vector<Model*> started;
        for (const auto& path : g.host_served)
            if (Model* m = board.model(path))
                started.push_back(m);
        // In the scenario's order: the GPS power attribute comes before the
        // receiver, which hooks into it.
        for (auto* m : started)
            m->start();
        int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
        std::vector<std::string> shots;
        if (k)
            status = keep_machine(o, board, g, bb + "/vm", initrd, sfd, *k);
        else
            status = run_machine(o, board, g, bb + "/vm", initrd, sfd, &shots);
        for (const auto& f : shots)
            std::fprintf(stderr, "boardsim: snapshot %s\n", f.c_str());
        close(sfd);
        for (auto* m : started)
            m->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        status = 2;
    }
    return status;
}

} // namespace

int vm_main(const CommandLine& cl)
{
    return run_vm(cl, nullptr);
}

int vm_keep(const CommandLine& cl, KeptBoard& k)
{
    return run_vm(cl, &k);
}

} // namespace sim
