// The tests' records and judge() on outputs that the simulated board
// does not produce (signals, odd exit statuses, missing banners, carriage
// returns); the real outputs of every scenario are judged in the e2e tests.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tests.h"
#include "verdicts.h"

using namespace boardrun;

namespace {

// Builds a run that ended by itself, with status 0 and nothing on standard error unless told
// otherwise. Cases that were killed, timed out or interrupted start from this and then clear
// exited. The limit of 10 shows up in a reason only when timed_out is set.
Outcome exited(const std::string& out, int status = 0, const std::string& err = "")
{
    Outcome o;
    o.out = Str(out.data(), out.size());
    o.err = Str(err.data(), err.size());
    o.exited = true;
    o.status = status;
    o.limit = 10;
    return o;
}

// Looks the test up in both tables and judges the run with that test's own banners. A null band
// leaves the record's own band in force. An unknown name is recorded as a failure and gives an
// empty Judgement, so the null pointers are not followed and the remaining cases still run.
Judgement judge_named(const char* name, const Outcome& o, const Band* band = nullptr)
{
    const TestInfo* t = find_test(name);
    const VerdictRow* row = verdict_row(name);
    if (!t || !row) {
        ADD_FAILURE() << name << " is no test of the table";
        return Judgement();
    }
    return judge(*row, t->start_banner, t->end_banner, o, band);
}

// Wraps a body in the test's banners. No line end is added after the body, so a body without one
// ends up on the same line as the end banner, as "[BATTERY] Fail " does further down. The name
// must be in the table, since the lookup is not checked here.
std::string framed(const char* name, const std::string& body)
{
    const TestInfo* t = find_test(name);
    return std::string(t->start_banner) + "\n" + body + t->end_banner + "\n";
}

} // namespace

// What every record owes a station: a limit and what it is made of, a
// question where a person judges, a pass line where the lines judge, a
// reason and a label for every way it fails (labels unique across all
// tests, lower case, starting with the test's name), and "not beside" lists
// that name tests and agree both ways.
TEST(Records, EveryTestOfTheRegistryIsComplete)
{
    // Shared by all the tests in the loop, so a label used by two different tests is caught as
    // well as one used twice in the same record.
    std::set<std::string> labels;
    auto label = [&](const std::string& test, const char* l) {
        // An empty second part leaves just what a test's labels have in common, the part before
        // "timeout" in "key911.timeout". The text is copied into a std::string because the
        // returned Str is a temporary.
        std::string prefix = test_label(test.c_str(), "").c_str();
        EXPECT_EQ(std::string(l).rfind(prefix, 0), 0u) << test << ": " << l;
        // The prefix alone is no label: something must follow that says which failure it was.
        EXPECT_GT(std::strlen(l), prefix.size()) << test;
        EXPECT_TRUE(labels.insert(l).second) << l << " twice";
        for (const char* c = l; *c; ++c)
            EXPECT_TRUE((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '.' || *c == '-')
                << l;
    };
    for (size_t i = 0; i < boardtest_test_count; ++i) {
        const TestInfo& t = boardtest_tests[i];
        const VerdictRow* row = t.record;
        ASSERT_NE(row, nullptr) << t.name;
        EXPECT_STREQ(row->name, t.name);
        // Compares addresses, not contents: the lookup by name has to lead to the very record the
        // registry entry points to, because judge_named() combines the banners of one with the
        // patterns of the other.
        EXPECT_EQ(verdict_row(t.name), row);
        EXPECT_GT(row->limit, 0) << t.name;
        EXPECT_STRNE(row->waits, "") << t.name;
        // Holds in both directions: an operator's test without a question fails, and so does a
        // question on a test of another kind.
        EXPECT_EQ(*row->question != '\0', row->kind == Kind::operator_) << t.name;
        if (row->kind == Kind::judged) {
            EXPECT_NE(row->pass[0].text, nullptr) << t.name << ": a judged test needs a pass line";
        }
        // Also applies to tests that are not of the judged kind. Whoever expects a line needs a
        // reason and a label for the run in which it does not come.
        if (row->pass[0].text) {
            EXPECT_STRNE(row->missing, "") << t.name;
            label(t.name, row->missing_label);
        }
        // Entries without text are unused slots and are passed over. A pattern that reads a value
        // can fail in two ways, by not being accepted or by lying outside its band, so the band
        // brings a label of its own that must be unique too.
        for (const Pattern& p : row->pass)
            if (p.text) {
                EXPECT_STRNE(p.reason, "") << t.name;
                label(t.name, p.label);
                if (p.band)
                    label(t.name, p.band->label);
            }
        for (const Pattern& p : row->fail)
            if (p.text) {
                EXPECT_STRNE(p.reason, "") << t.name << ": " << p.text;
                label(t.name, p.label);
            }
        if (*row->stderr_label)
            label(t.name, row->stderr_label);
        // The first null ends the list. The lookup below is an ASSERT because the record it finds
        // is dereferenced right after; a misspelt name ends the test there.
        for (const char* other : row->apart) {
            if (!other)
                break;
            const VerdictRow* o = verdict_row(other);
            ASSERT_NE(o, nullptr) << t.name << " is kept apart from " << other << ", no test";
            bool back = false;
            // Looks for the way back: if A names B, then B's list must name A. Without this a plan
            // could be refused or accepted depending on which of the two is asked.
            for (const char* x : o->apart)
                back = back || (x && std::strcmp(x, t.name) == 0);
            EXPECT_TRUE(back) << other << " does not keep apart from " << t.name;
        }
        for (const char* d : row->devices)
            if (d) {
                EXPECT_TRUE(std::strncmp(d, "/dev/", 5) == 0 || std::strncmp(d, "/sys/", 5) == 0) << d;
            }
    }
}

TEST(BoardrunJudge, VerdictsOfHandMadeRuns)
{
    struct Case {
        const char* what;
        const char* test;
        Outcome run;
        Verdict want;
        // Compared with starts_with, so a row may leave out the tail of a long reason, such as the
        // rest of the last output line.
        const char* reason;  // expected start of the reason
    };
    // Dies in the middle of its work: a start banner and one result, but no end banner. The reason
    // must name the signal and not the missing banner.
    Outcome killed = exited("[GPS] start test\n[GPS] Power on ok ; PMU ldo5=3000\n");
    killed.exited = false;
    killed.signal = 11;
    // Carries both a signal and the timeout mark, as a run does that is ended for taking too long.
    // The timeout has to win over signal 15 in the reason. The limit is set to 60 because the
    // expected text quotes it.
    Outcome late = exited("[KEY911] start test\n[KEY911] Waiting For Key Press\n");
    late.exited = false;
    late.signal = 15;
    late.timed_out = true;
    late.limit = 60;
    // The same output and signal as the late run, with only the mark changed, so the two reasons
    // can differ through nothing but that mark.
    Outcome stopped = late;
    stopped.timed_out = false;
    stopped.interrupted = true;
    // Nothing ran, so there is no output to look at, and the reason comes from the message left in
    // err.
    Outcome unstarted;
    unstarted.start_failed = true;
    unstarted.err = Str("boardrun: cannot run /x/boardtest: Permission denied\n");
    // Where several things are wrong, the rows fix which one is reported. Text on standard error
    // fails GSM even with both banners present. Of two failure lines the one printed first gives
    // the reason. When the process ended early, the last line of standard error is quoted if there
    // is one, as for KEY911, and otherwise the last line of standard output, as for VIBRATOR.
    // Banners count only as whole lines, apart from an end banner glued to the text before it.
    const Case cases[] = {
        {"pass line", "GRAPHICS",
         exited(framed("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => ok\n")),
         Verdict::pass, "[GRAPHICS] CMDQ => ok"},
        {"one pass line of two", "GRAPHICS", exited(framed("GRAPHICS", "[GRAPHICS] VRAM => ok\n")),
         Verdict::fail, "no command queue verdict"},
        {"lines end in CR LF", "GRAPHICS",
         exited("[GRAPHICS] start test\r\n[GRAPHICS] VRAM => ok\r\n[GRAPHICS] CMDQ => ok\r\n"
                "[GRAPHICS] end test\r\n"),
         Verdict::pass, "[GRAPHICS] CMDQ => ok"},
        {"verdict glued to the end banner", "BATTERY",
         exited("[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n"), Verdict::fail,
         "battery voltage reads 0"},
        {"end banner with nothing after it", "BATTERY",
         exited("[BATTERY] start test\n[BATTERY] 3900 V\n[BATTERY] end test"), Verdict::pass,
         "[BATTERY] 3900 V"},
        {"a voltage needs a whole number", "BATTERY",
         exited(framed("BATTERY", "[BATTERY] 3.9 V\n")), Verdict::fail, "no voltage line"},
        {"absence of the signal line", "GPS",
         exited(framed("GPS", "[GPS] Power on ok ; PMU ldo5=3000\n[GPS] NMEA data receive OK\n"
                              "[GPS] Cold start testing OK\nPRN= 2, CN: 38\n")),
         Verdict::fail, "no satellite above 44 dB-Hz"},
        {"failed read in the signal loop is no verdict", "GPS",
         exited(framed("GPS", "[GPS] NMEA data receive failed\n[GPS] Signal testing OK\n")),
         Verdict::pass, "[GPS] Signal testing OK"},
        {"first failure printed decides", "GPS",
         exited(framed("GPS", "[GPS] Can't Open GPS sysfs power control\r\n"
                              "[GPS] NMEA data receive failed 00\n")),
         Verdict::fail, "GPS power attribute cannot be opened"},
        {"DIAL's banners carry the GSM tag", "DIAL",
         exited("[GSM] start dial test\ndialing ... connected\n[GSM] end dial test\n"),
         Verdict::operator_, "needs the operator: Did the dial-out call go through?"},
        {"GSM's end banner is not DIAL's", "DIAL",
         exited("[GSM] start dial test\n[GSM] end test\n"), Verdict::error, "[GSM] end test"},
        {"anything on standard error", "GSM",
         exited(framed("GSM", " print GSM firmware version: \n"), 0, "sh: 1: celvotool: not found\n"),
         Verdict::fail, "standard error: sh: 1: celvotool: not found"},
        {"banners only", "AUDIO", exited(framed("AUDIO", "")), Verdict::skip, "banners only"},
        {"ended the process: last line of standard error", "KEY911",
         exited("[KEY911] start test\n[KEY911] ", 1, "evtest: No such file or directory\n"),
         Verdict::error, "evtest: No such file or directory (exit status 1, no end banner)"},
        {"ended the process: last line of standard output", "VIBRATOR",
         exited("[VIBRATOR] start test\n[VIBRATOR] error\n[VIBRATOR] error\n", 255), Verdict::error,
         "[VIBRATOR] error (exit status 255, no end banner)"},
        {"unexpected exit status after the end banner", "AUDIO", exited(framed("AUDIO", ""), 3),
         Verdict::error, "exit status 3"},
        {"no start banner", "LED", exited("", 0), Verdict::error, "no start banner (exit status 0)"},
        {"start banner only within a line", "LED", exited("x[LED] start testy\n[LED] end test\n"),
         Verdict::error, "[LED] end test (exit status 0, no start banner)"},
        {"killed by a signal", "GPS", killed, Verdict::error, "killed by signal 11"},
        {"past its limit", "KEY911", late, Verdict::error,
         "past its limit of 60 s: [KEY911] Waiting For Key Press"},
        {"interrupted", "KEY911", stopped, Verdict::error, "interrupted: [KEY911] Waiting"},
        {"not started", "LED", unstarted, Verdict::error, "boardrun: cannot run /x/boardtest"},
    };
    // Verdicts are compared by name so that a mismatch prints words instead of numbers.
    for (const auto& c : cases) {
        Judgement j = judge_named(c.test, c.run);
        EXPECT_EQ(verdict_name(j.verdict), std::string(verdict_name(c.want))) << c.what;
        EXPECT_TRUE(j.reason.starts_with(c.reason)) << c.what << ": " << j.reason.c_str();
    }
}

// BATTERY's reading against its band (the chip's millivolts): the
// record's, or one the plan sets; the labels that the reports carry.
TEST(BoardrunJudge, BatteryBandAndLabels)
{
    // Both edges belong to the band: 3000 and 4500 pass, 2999 fails. The reading of twenty nines
    // is larger than a 64-bit integer can hold and must still come out as outside, not wrap round
    // to some accepted value. A reading of 0 with "Fail" gets its own reason and label instead of
    // the band's. The two bodies without a line end run into the end banner.
    const struct {
        const char* body;
        const Band* band;
        Verdict want;
        const char* reason;
        const char* label;
    } cases[] = {
        {"[BATTERY] 4012 V\n", nullptr, Verdict::pass, "[BATTERY] 4012 V", ""},
        {"[BATTERY] 3000 V\n", nullptr, Verdict::pass, "[BATTERY] 3000 V", ""},
        {"[BATTERY] 4500 V\n", nullptr, Verdict::pass, "[BATTERY] 4500 V", ""},
        {"[BATTERY] 2999 V\n", nullptr, Verdict::fail, "[BATTERY] 2999 V outside 3000-4500 mV",
         "battery.out-of-band"},
        {"[BATTERY] -4012 V\n", nullptr, Verdict::fail, "[BATTERY] -4012 V outside 3000-4500 mV",
         "battery.out-of-band"},
        {"[BATTERY] 40000000 V\n", nullptr, Verdict::fail,
         "[BATTERY] 40000000 V outside 3000-4500 mV", "battery.out-of-band"},
        {"[BATTERY] 99999999999999999999 V\n", nullptr, Verdict::fail,
         "[BATTERY] 99999999999999999999 V outside", "battery.out-of-band"},
        {"[BATTERY] 12 V\n", nullptr, Verdict::fail, "[BATTERY] 12 V outside", "battery.out-of-band"},
        {"[BATTERY] 0 V : Fail", nullptr, Verdict::fail, "battery voltage reads 0", "battery.zero"},
        {"[BATTERY] Fail ", nullptr, Verdict::fail, "voltage attribute missing", "battery.fail"},
        {"", nullptr, Verdict::fail, "no voltage line", "battery.no-voltage"},
    };
    for (const auto& c : cases) {
        Judgement j = judge_named("BATTERY", exited(framed("BATTERY", c.body)), c.band);
        EXPECT_EQ(verdict_name(j.verdict), std::string(verdict_name(c.want))) << c.body;
        EXPECT_TRUE(j.reason.starts_with(c.reason)) << c.body << ": " << j.reason.c_str();
        EXPECT_STREQ(j.label.c_str(), c.label) << c.body;
    }
    // A station's own band replaces the record's.
    const Band wide = {-5000, 50000000, "mV", "battery.out-of-band"};
    // The same reading fails in the table above with the record's band; here it lies between -5000
    // and 50000000 and passes.
    EXPECT_EQ(judge_named("BATTERY", exited(framed("BATTERY", "[BATTERY] 40000000 V\n")), &wide).verdict,
              Verdict::pass);
    // 4200 lies inside the record's 3000-4500 but outside 3900-4100, so the failure can only come
    // from the band passed in. The reason is compared whole here, to see that it quotes the limits
    // that were applied.
    const Band narrow = {3900, 4100, "mV", "battery.out-of-band"};
    Judgement j = judge_named("BATTERY", exited(framed("BATTERY", "[BATTERY] 4200 V\n")), &narrow);
    EXPECT_STREQ(j.reason.c_str(), "[BATTERY] 4200 V outside 3900-4100 mV");
    // A band given to a test without a reading changes nothing.
    EXPECT_EQ(judge_named("GRAPHICS",
                          exited(framed("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => ok\n")), &narrow)
                  .verdict,
              Verdict::pass);
}

TEST(BoardrunJudge, LabelsOfFailuresAndErrors)
{
    // A failure line that is recognised brings its own label, down to the step number that was
    // printed.
    EXPECT_STREQ(judge_named("GPS", exited(framed("GPS", "[GPS] Cold start testing failed 01\n"))).label.c_str(),
                 "gps.cold-start-01");
    // With no result lines at all, no failure pattern matches, and the label is the one for the
    // missing pass line.
    EXPECT_STREQ(judge_named("GPS", exited(framed("GPS", ""))).label.c_str(), "gps.no-signal");
    EXPECT_STREQ(judge_named("GSM", exited(framed("GSM", " print GSM firmware version: \n"), 0, "sh: x\n"))
                     .label.c_str(),
                 "gsm.stderr");
    EXPECT_STREQ(judge_named("KEY911", exited("[KEY911] start test\n", 1)).label.c_str(), "key911.no-end-banner");
    // A skipped test is no failure and carries no label.
    EXPECT_STREQ(judge_named("AUDIO", exited(framed("AUDIO", ""))).label.c_str(), "");
    EXPECT_STREQ(test_label("KEY911", "timeout").c_str(), "key911.timeout");
}

TEST(BoardrunJudge, ErrorTypes)
{
    Outcome late = exited("[KEY911] start test\n");
    late.exited = false;
    // No signal is set, so the mark alone must be enough. The output lacks its end banner too, yet
    // the type has to be "timeout".
    late.timed_out = true;
    EXPECT_STREQ(judge_named("KEY911", late).type, "timeout");
    EXPECT_STREQ(judge_named("KEY911", exited("[KEY911] start test\n", 1)).type, "no-end-banner");
    // Empty output lacks both banners; the missing start banner is the one reported.
    EXPECT_STREQ(judge_named("KEY911", exited("", 0)).type, "no-start-banner");
    EXPECT_STREQ(judge_named("AUDIO", exited(framed("AUDIO", ""), 2)).type, "exit");
    EXPECT_STREQ(judge_named("BATTERY", exited(framed("BATTERY", "[BATTERY] Fail "))).type, "fail");
}

TEST(BoardrunJudge, LastLine)
{
    // Lines of nothing but blanks are passed over, and blanks and carriage returns are trimmed at
    // both ends while those inside stay. A last line without a line end counts, and text with no
    // visible line gives an empty string.
    EXPECT_STREQ(last_line("a\nb\n \n").c_str(), "b");
    EXPECT_STREQ(last_line("a\r\n  b c \r\n").c_str(), "b c");
    EXPECT_STREQ(last_line("a\nno line end").c_str(), "no line end");
    EXPECT_STREQ(last_line(" \n\n").c_str(), "");
}

TEST(BoardrunJudge, LineShapes)
{
    // A shape has to cover the whole line, so the trailing blank in "12 V " is enough to refuse
    // it. Where the shape has a blank before a plain %d, the line may have several, but a %d at
    // the very start takes none: " 7" fails, while %6d takes "     7". A conversion outside the
    // supported ones, such as %x, matches nothing, not even a digit that would be valid for it.
    const struct {
        const char* shape;
        const char* line;
        bool want;
    } cases[] = {
        {"[BATTERY] %d V", "[BATTERY] 4012 V", true},
        {"[BATTERY] %d V", "[BATTERY] -12 V", true},
        {"[BATTERY] %d V", "[BATTERY] 12.5 V", false},
        {"[BATTERY] %d V", "[BATTERY]  V", false},
        {"[BATTERY] %d V", "[BATTERY] 12 V ", false},
        {"20 - %d.%d: %d %d %d", "20 - 1001.090000:    762   1195    200", true},
        {"20 - %d.%d: %d %d %d", "20 - 1001.090000:    -62      5      0", true},
        {"20 - %d.%d: %d %d %d", "19 - 1001.090000:    762   1195    200", false},
        {"20 - %d.%d: %d %d %d", "20 - 1001.090000:    762   1195", false},
        // printf's own conversions: a width lets blanks stand before the number
        {"20 - %ld.%06ld: %6d %6d %6d", "20 - 1001.090000:    762   1195    200", true},
        {"20 - %ld.%06ld: %6d %6d %6d", "20 - 1001.090000:    -62 123456      0", true},
        {"20 - %ld.%06ld: %6d %6d %6d", "20 - 1001.090000:    762   1195", false},
        {"%6d", "     7", true},
        {"%d", " 7", false},
        {"%x", "7", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches(records::shape(c.shape, "", ""), c.line), c.want) << c.shape << " / " << c.line;
}
