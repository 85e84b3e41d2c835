/*
 * Builds a guest's root file system in memory as one newc cpio string. make_initrd feeds the Cpio
 * held in the plan, and file, link and chardev first emit the directories above their path, so the
 * kernel finds a parent before its child. Each entry goes through add, which writes header, name
 * and data in turn. finish comes last, because its trailer ends the archive.
 */
#include "initramfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "boardsim_options.h"
#include "guest_plan.h"
#include "wire.h"

namespace sim {

void Cpio::dir(const std::string& path)
{
    add(path, 040755, "", 0);
}

void Cpio::file(const std::string& path, const std::string& data, unsigned mode)
{
    parents(path);
    add(path, 0100000 | mode, data, 0);
}

void Cpio::link(const std::string& path, const std::string& target)
{
    parents(path);
    add(path, 0120777, target, 0);
}

void Cpio::chardev(const std::string& path, unsigned major, unsigned minor)
{
    parents(path);
    // Both numbers travel in one word that add splits again: 5 and 1 become 0x501, then 5 and 1. A
    // minor must stay below 256.
    add(path, 020666, "", major << 8 | minor);
}

std::string Cpio::finish()
{
    add("TRAILER!!!", 0, "", 0);
    return out_;
}

void Cpio::parents(const std::string& path)
{
    // The search starts after the leading slash: "/usr/bin/boardrun" yields "/usr", then
    // "/usr/bin".
    for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1))
        add(path.substr(0, i), 040755, "", 0);
}

void Cpio::add(std::string name, unsigned mode, const std::string& data, unsigned rdev)
{
    if (name[0] == '/')
        name.erase(0, 1);
    // A directory is written once; files, links and devices are not checked for repeats.
    if ((mode & 0170000) == 040000 && !made_.insert(name).second)
        return;
    char h[111];
    // Six magic characters and 13 fields of eight hex digits make 110 bytes, plus snprintf's NUL
    // in h. The name's size counts its own NUL.
    std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X",
                  ++ino_, mode, 0u, 0u, 1u, 0u, data.size(), 0u, 0u, rdev >> 8, rdev & 0xff,
                  name.size() + 1, 0u);
    out_.append(h, 110);
    out_ += name;
    out_ += '\0';
    pad();
    out_ += data;
    pad();
}

void Cpio::pad()
{
    // Alignment is counted from the archive's start: "init" ends at 110 + 5 = 115, so one NUL
    // follows.
    while (out_.size() % 4)
        out_ += '\0';
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_initrd(const std::string& bb, GuestPlan& g, const CommandLine& o)
{
    std::string vmdir = bb + "/vm";
    Cpio& c = g.cpio;
    c.dir("/proc");
    c.dir("/tmp");
    c.chardev("/dev/console", 5, 1);
    c.chardev("/dev/null", 1, 3);
    c.chardev("/dev/zero", 1, 5);
    c.chardev("/dev/urandom", 1, 9);
    c.chardev("/dev/random", 1, 8);
    c.chardev("/dev/tty", 5, 0);
    c.chardev("/dev/ptmx", 5, 2);
    c.file("/init", slurp(bb + "/boardsim-agent"), 0755);
    c.file("/bin/busybox", slurp(vmdir + "/busybox"), 0755);
    c.link("/bin/sh", "busybox");
    c.file("/usr/bin/boardtest", slurp(bb + "/boardtest"), 0755);
    c.file("/usr/bin/boardrun", slurp(bb + "/boardrun"), 0755);
    std::ifstream names(bb + "/test-names");
    std::string name;
    while (std::getline(names, name))
        if (!name.empty())
            c.link("/usr/bin/" + name, "boardtest");
    for (const auto& e : std::filesystem::directory_iterator(vmdir + "/modules"))
        c.file("/boardsim/modules/" + e.path().filename().string(), slurp(e.path().string()));
    // A kept board's programs come later, one run at a time.
    if (o.keep.empty()) {
        g.lines.push_back(std::string(PLAN_ARG) + " " + hex(o.exec.empty() ? "boardtest" : o.exec));
        for (const auto& a : o.args)
            g.lines.push_back(std::string(PLAN_ARG) + " " + hex(a));
    }
    std::string plan;
    for (const auto& l : g.lines)
        plan += l + "\n";
    c.file(PLAN_FILE, plan);
    return c.finish();
}

} // namespace sim
