// The line's pure logic: the window's bounds a request may give, and a
// station's state from its latest run's record.  Host builds with
// records only (the board's boardrun keeps none).
#ifdef BOARDRUN_RECORDS
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "records/records.h"

using namespace boardrun;
using namespace boardrun::records_db;

namespace {

std::string S(const Str& s) { return std::string(s.c_str(), s.size()); }

long long at(int hour, int minute)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 17;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<long long>(timegm(&tm));
}

} // namespace

TEST(BoardrunLine, WindowBounds)
{
    struct {
        const char* given;
        const char* bound;  // null: refused
    } const cases[] = {
        {"2026-12-17", "2026-12-17"},
        {"2026-12-17T08:00:00Z", "2026-12-17T08:00:00Z"},
        {"2026-12-17T08:00:00.999Z", "2026-12-17T08:00:00Z"},  // as the records keep times: to the second
        {"2026-12-17T08:00:00", nullptr},
        {"2026-12-17T08:00Z", nullptr},
        {"2026-12-17 08:00:00Z", nullptr},
        {"2026-12-17T08:00:00+01:00", nullptr},
        {"2026-12-17T08:00:00.99Z", nullptr},
        {"today", nullptr},
        {"2026-12-17'; --", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        Str bound;
        bool ok = window_bound(c.given, bound);
        EXPECT_EQ(ok, c.bound != nullptr) << c.given;
        if (ok && c.bound) {
            EXPECT_EQ(S(bound), c.bound) << c.given;
        }
    }
}

TEST(BoardrunLine, StationState)
{
    const Str plan = "BATTERY 10\nKEY911 60\nAUDIO 5\n";
    struct {
        const char* outcome;
        const char* ended;
        long long last_seq;
        double seconds;
        long long now;
        const char* current;
        const char* last_seen;
        bool silent;
    } const cases[] = {
        // running: the test after the last result's place is the current one
        {"running", "", 1, 0.5, at(8, 1), "KEY911", "2026-12-17T08:00:00Z", false},
        {"running", "", 0, 0, at(8, 1), "BATTERY", "2026-12-17T08:00:00Z", false},
        // heard of at its start plus its results' seconds; silent 15 minutes later
        {"running", "", 2, 120, at(8, 17), "AUDIO", "2026-12-17T08:02:00Z", false},
        {"running", "", 2, 120, at(8, 18), "AUDIO", "2026-12-17T08:02:00Z", true},
        // every place done: no current test
        {"running", "", 3, 1, at(8, 1), "", "2026-12-17T08:00:01Z", false},
        // ended: heard of at its end, and no current test
        {"failed", "2026-12-17T08:30:00Z", 2, 5, at(8, 40), "", "2026-12-17T08:30:00Z", false},
        {"passed", "2026-12-17T08:30:00Z", 3, 5, at(9, 0), "", "2026-12-17T08:30:00Z", true},
    };
    for (const auto& c : cases) {
        StationNow s;
        s.started = "2026-12-17T08:00:00Z";
        s.ended = c.ended;
        s.outcome = c.outcome;
        station_state(s, plan, c.last_seq, c.seconds, c.now);
        EXPECT_EQ(s.planned, 3);
        EXPECT_EQ(S(s.current), c.current) << c.outcome << " " << c.last_seq;
        EXPECT_EQ(S(s.last_seen), c.last_seen) << c.outcome << " " << c.seconds;
        EXPECT_EQ(s.silent, c.silent) << c.outcome << " " << c.now;
    }
}

TEST(BoardrunLine, BucketsCsvDisarmsFormulas)
{
    Bucket b;
    b.key = "=HYPERLINK(\"x\")";
    b.runs = 2;
    b.passed = 1;
    b.failed = 1;
    b.boards = 2;
    b.first_pass = 1;
    EXPECT_EQ(S(buckets_text(By::station, List<Bucket>{b}, "csv")),
              "station,runs,passed,failed,errors,boards,first_pass,first_pass_yield\r\n"
              "\"'=HYPERLINK(\"\"x\"\")\",2,1,1,0,2,1,0.5000\r\n");
}
#endif
