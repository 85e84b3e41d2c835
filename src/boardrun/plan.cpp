/*
 * Turns the parsed options into what a run starts from: the list of tests with their limits and
 * bands, the path of the boardtest to run, and the text the records keep about both. build_plan
 * gathers the wanted names from one source, then resolves each against the test table.
 * choose_boardtest settles the executable, and build_name hashes the path it was given, so the
 * choice comes first. Functions that can fail return false with a message in `error`.
 */
#include "plan.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "sha256.h"
#include "report.h"

namespace boardrun {

namespace {

bool executable(const Str& path)
{
    // The regular-file test is needed because a directory usually has execute permission too and
    // would pass access() alone. stat() follows links, so a link to a program counts.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Str own_dir()
{
    char buf[PATH_MAX];
    // readlink() writes no NUL at the end, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return Str();
    Str p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == Str::npos ? Str() : p.substr(0, slash);
}

} // namespace

Str host_name()
{
    // The zeroed buffer and the size less one keep a NUL at the end even when a long name is cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return Str();
    return buf;
}

double monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool build_plan(const Options& o, List<Item>& items, Str& error)
{
    List<PlanItem> wanted;
    if (!o.plan.empty()) {
        Str text, shown = printable(o.plan);
        bool too_large = false;
        if (!read_capped(o.plan, max_plan_size, text, too_large)) {
            error = too_large ? "plan " + shown + " is larger than 1 MiB"
                              : "cannot read plan " + shown + ": " + std::strerror(errno);
            return false;
        }
        if (!parse_plan(text, shown, wanted, error))
            return false;
        if (wanted.empty()) {
            error = shown + ": no test in the plan";
            return false;
        }
    } else if (!o.tests.empty()) {
        for (const Str& n : o.tests) {
            PlanItem p;
            p.name = n;
            wanted.push_back(p);
        }
    } else {
        for (size_t i = 0; i < boardtest_test_count; ++i) {
            PlanItem p;
            p.name = boardtest_tests[i].name;
            wanted.push_back(p);
        }
    }
    // Names are checked against all known tests, not against the plan: a limit for a test that is
    // not in the plan is accepted and has no effect.
    for (const Limit& l : o.limits)
        if (!find_test(l.name.c_str())) {
            error = "--limit: unknown test name '" + printable(clipped(l.name, 60)) + "'";
            return false;
        }
    for (const PlanItem& w : wanted) {
        const TestInfo* t = find_test(w.name.c_str());
        if (!t) {
            error = (w.line ? printable(o.plan) + format(":%d: ", w.line) : Str()) +
                    "unknown test name '" + printable(clipped(w.name, 60)) + "'";
            return false;
        }
        const VerdictRow* row = t->record;
        // The unit and label of a plan's band are copied from this one below, so a banded item
        // must not get past the check without it.
        const Band* band = record_band(*row);
        if (w.banded && !band) {
            error = o.plan + format(":%d: ", w.line) + t->name + " has no reading to hold to a band";
            return false;
        }
        // With 30 in the record, 45 in the plan and --limit 60 then 90 for the test, the item gets
        // 90: the loop runs on past a match.
        double limit = w.limit > 0 ? w.limit : row->limit;
        for (const Limit& l : o.limits)
            if (l.name == t->name)
                limit = l.seconds;
        Item item{t, row, limit, w.banded, {}};
        if (w.banded)
            item.band = {w.band_low, w.band_high, band->unit, band->label};
        items.push_back(item);
    }
    return true;
}

Str plan_text(const List<Item>& items)
{
    Str text;
    for (const Item& it : items)
        text += Str(it.test->name) + " " + format_seconds(it.limit) + "\n";
    return text;
}

// boardtest: --boardtest, else beside boardrun, else on PATH.
bool find_boardtest(const Options& o, Str& exe, Str& error)
{
    if (!o.boardtest.empty()) {
        exe = o.boardtest;
        if (!executable(exe))
            error = "boardtest not found: " + exe;
        return executable(exe);
    }
    Str dir = own_dir();
    // Without the empty check, an unknown directory would turn into "/boardtest" at the root.
    if (!dir.empty() && executable(dir + "/boardtest")) {
        exe = dir + "/boardtest";
        return true;
    }
    const char* path = std::getenv("PATH");
    Str rest = path ? path : "";
    size_t at = 0;
    // For "/a:/b" this tries "/a", then "/b" from position 3. After a trailing colon `at` equals
    // the size, which still yields an empty entry; empty entries are skipped, not taken as the
    // current directory.
    while (at <= rest.size()) {
        size_t colon = rest.find(':', at);
        Str d = rest.substr(at, colon == Str::npos ? Str::npos : colon - at);
        if (!d.empty() && executable(d + "/boardtest")) {
            exe = d + "/boardtest";
            return true;
        }
        if (colon == Str::npos)
            break;
        at = colon + 1;
    }
    error = "boardtest not found beside " + (dir.empty() ? Str("boardrun") : dir) +
            " or on PATH (use --boardtest PATH)";
    return false;
}

bool choose_boardtest(const Options& o, Str& exe, Str& error)
{
    // A path behind --via belongs to the far side, so it is passed on without looking for the file
    // here.
    if (o.via.empty())
        return find_boardtest(o, exe, error);
    exe = o.boardtest.empty() ? Str("boardtest") : o.boardtest;
    return true;
}

Str build_name(const Options& o, const Str& exe)
{
    if (!o.build.empty())
        return o.build;
    Str name;
    if (o.via.empty() && sha256_file(exe, name))
        return name;
    // Through --via the boardtest run is the far side's, which this
    // machine cannot read: a station names it with --build.
    return "unknown";
}

} // namespace boardrun
