// boardrun's report writers: the escapes that keep a test's bytes intact
// in YAML and XML, and the shape of the TAP and JUnit documents (real
// readers parse them in the e2e tests).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report.h"

using namespace boardrun;

namespace {

// Checks the text that the report writers produce, from the escaping of single values up to whole
// TAP, JUnit and summary output. Results are built by hand in sample_results, and captured runs a
// writer on a stream in memory and returns what it wrote. The heads state the number of tests
// before any result is written, so callers must know the total first; results, a bail-out line or
// the JUnit tail follow in that order.
std::string S(const Str& s) { return std::string(s.c_str(), s.size()); }
// Goes by length, so a NUL in the text would not cut it short.
Str T(const std::string& s) { return Str(s.data(), s.size()); }

// What a writer puts into a FILE*.
template <class F>
std::string captured(F write)
{
    char* buf = nullptr;
    size_t len = 0;
    // The stream sets buf and len when it is flushed or closed, so they are read after fclose. The
    // buffer then belongs to the caller, who copies it and frees it.
    FILE* f = open_memstream(&buf, &len);
    write(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

} // namespace

TEST(BoardrunYaml, LiteralBlockOrQuoted)
{
    // A literal block is used when the text can stand in it unchanged. The quoted rows show what
    // rules it out: no line end at the close or more than one, an empty or blank line, a leading
    // blank, a line "..." (YAML's mark for the end of a document), a carriage return, a control
    // byte or a byte that is not UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb  \n", "|\n    a\n    b  \n"},
        {"caf\xc3\xa9\n #x\n", "|\n    caf\xc3\xa9\n     #x\n"},
        {"no line end", "\"no line end\"\n"},
        {"two\n\n", "\"two\\n\\n\"\n"},
        {"a\n\nb\n", "\"a\\n\\nb\\n\"\n"},
        {"a\n \nb\n", "\"a\\n \\nb\\n\"\n"},
        {" leading blank\n", "\" leading blank\\n\"\n"},
        {"a\n...\n", "\"a\\n...\\n\"\n"},
        {"", "\"\"\n"},
        {"cr\r\n", "\"cr\\r\\n\"\n"},
        {"esc \x1b[0m \"q\" \\", "\"esc \\x1b[0m \\\"q\\\" \\\\\"\n"},
        {"bad \xff byte", "\"bad \\xff byte\"\n"},
    };
    // The 4 is the block's indent: "a\nb  \n" becomes "|" and two lines with four blanks before
    // each, the blanks after b kept.
    for (const auto& c : cases)
        EXPECT_EQ(S(yaml_scalar(T(c.first), 4)), c.second) << c.first;
}

TEST(BoardrunXml, Escapes)
{
    // An XML reader turns a bare carriage return into a line end, so it is written as a reference.
    EXPECT_EQ(S(xml_escape("a<b>&\"c\"\r\n\t", false)), "a&lt;b&gt;&amp;\"c\"&#13;\n\t");
    // With true, quotes, line ends and tabs become references too: a quote would close an
    // attribute's value, and a reader turns bare line ends and tabs there into blanks.
    EXPECT_EQ(S(xml_escape("a\"\n\t", true)), "a&quot;&#10;&#9;");
    // XML 1.0 cannot hold a NUL or the byte 1 even as a reference, hence the \x form. The complete
    // pair c3 a9 stays, while the last c3 lacks its second byte and is escaped.
    EXPECT_EQ(S(xml_escape(Str("nul\0\x01 \xc3\xa9 \xc3", 10), false)), "nul\\x00\\x01 \xc3\xa9 \\xc3");
    // The four characters \xff and the byte 0xFF stay apart.
    EXPECT_EQ(S(xml_escape("\\xff \xff", false)), "\\\\xff \\xff");
    EXPECT_EQ(S(xml_escape("a\\b", true)), "a\\\\b");
}

TEST(BoardrunTap, DescriptionsEscapeHash)
{
    // An unescaped # could start a directive such as SKIP, and a line end would break the one-line
    // result, so it becomes a blank.
    EXPECT_EQ(S(tap_escape("a # b \\ c\nd")), "a \\# b \\\\ c d");
}

// A board id or a reason goes onto one TAP line as text a reader can
// take: no control byte, nothing that is not UTF-8.
TEST(BoardrunTap, DescriptionsEscapeControlsAndBadBytes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"B-\xff\x01\x1b[2J", "B-\\xff\\x01\\x1b[2J"},
        {"tab\there", "tab\there"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"csi \xc2\x9b", "csi \\u009b"},
        {"del \x7f", "del \\x7f"},
        {"literal \\xff", "literal \\\\xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(tap_escape(T(c.first))), c.second) << c.first;
}

namespace {

// One result for each of five verdicts. The others are copies of pass and keep its 5.25 seconds
// and limit of 90 unless they are overwritten, so KEY911 is reported with limit 90 although its
// message speaks of 60. The tests below rely on these values and on the order.
List<Result> sample_results()
{
    Result pass;
    pass.name = "GPS";
    pass.outcome.exited = true;
    pass.outcome.out = "[GPS] start test\n[GPS] Signal testing OK\n[GPS] end test\n";
    pass.outcome.seconds = 5.25;
    pass.outcome.limit = 90;
    // The fields are the verdict, the message, the type and the label.
    pass.judgement = {Verdict::pass, "[GPS] Signal testing OK", "", ""};
    Result late = pass;
    late.name = "KEY911";
    // With exited false the report gives the signal, "signal 15", in place of an exit status.
    late.outcome.exited = false;
    late.outcome.signal = 15;
    late.outcome.timed_out = true;
    late.outcome.out = "[KEY911] start test\n[KEY911] Waiting For Key Press\n";
    late.outcome.err = "";
    late.judgement = {Verdict::error, "past its limit of 60 s: [KEY911] Waiting For Key Press", "timeout",
                      "key911.timeout"};
    Result op = pass;
    op.name = "LED";
    op.judgement = {Verdict::operator_, "needs the operator: Did the LEDs light?", "", ""};
    Result skip = pass;
    skip.name = "AUDIO";
    skip.judgement = {Verdict::skip, "banners only: nothing to check", "", ""};
    Result fail = pass;
    fail.name = "BATTERY";
    fail.outcome.out = "[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n";
    fail.judgement = {Verdict::fail, "battery voltage reads 0", "fail", "battery.zero"};
    List<Result> all;
    for (const Result& r : {pass, late, op, skip, fail})
        all.push_back(r);
    return all;
}

} // namespace

TEST(BoardrunTap, Document)
{
    RunInfo info;
    info.board_id = "B-17";
    std::string tap = captured([&](FILE* f) { List<Result> results = sample_results();
        write_tap_head(f, results.size(), info);
        // TAP numbers its results from 1, the list from 0.
        for (size_t n = 0; n < results.size(); ++n)
            write_tap_result(f, n + 1, results[n]); });
    // Searching backwards from position 0 can match just there, so this asks whether the document
    // starts with the text.
    EXPECT_EQ(tap.rfind("TAP version 13\n1..5\n", 0), 0u) << tap;
    EXPECT_NE(tap.find("\nok 1 - GPS\n"), std::string::npos) << tap;
    // TAP knows ok and not ok, so an error is "not ok" as well and is told from a failure by the
    // fields below it.
    EXPECT_NE(tap.find("\nnot ok 2 - KEY911\n  ---\n  message: \"past its limit of 60 s"),
              std::string::npos) << tap;
    EXPECT_NE(tap.find("  severity: error\n  type: timeout\n  label: key911.timeout\n"), std::string::npos) << tap;
    EXPECT_NE(tap.find("  type: fail\n  label: battery.zero\n"), std::string::npos) << tap;
    EXPECT_NE(tap.find("  output: |\n    [KEY911] start test\n    [KEY911] Waiting For Key Press\n"),
              std::string::npos) << tap;
    // A result that needs the operator is written as a skip, with its question as the reason.
    EXPECT_NE(tap.find("\nok 3 - LED # SKIP needs the operator: Did the LEDs light?\n"),
              std::string::npos) << tap;
    EXPECT_NE(tap.find("\nok 4 - AUDIO # SKIP banners only"), std::string::npos) << tap;
    EXPECT_NE(tap.find("\nnot ok 5 - BATTERY\n  ---\n"), std::string::npos) << tap;
    // The last result failed, so the document ends with the six characters that close its YAML
    // block.
    EXPECT_EQ(tap.substr(tap.size() - 6), "  ...\n");
}

TEST(BoardrunJunit, Document)
{
    RunInfo info;
    info.board_id = "B-17";
    info.host = "station<3>";
    info.start_time = "2026-12-17T04:30:00Z";
    info.seconds = 12.5;
    std::string x = captured([&](FILE* f) { write_junit(f, sample_results(), info); });
    // The fragments are looked for one by one, so their order is not checked. Skipped is 2 because
    // the operator's result counts with the skip. The timestamp attribute drops the Z that the
    // start-time property keeps.
    for (const char* want : {
             "<testsuites name=\"boardrun\" tests=\"5\" failures=\"1\" errors=\"1\" skipped=\"2\" time=\"12.500\">",
             "timestamp=\"2026-12-17T04:30:00\" hostname=\"station&lt;3&gt;\">",
             "<property name=\"board-id\" value=\"B-17\"/>",
             "<property name=\"start-time\" value=\"2026-12-17T04:30:00Z\"/>",
             "<testcase name=\"GPS\" classname=\"boardtest\" time=\"5.250\">\n      <system-out>",
             "<error message=\"past its limit of 60 s: [KEY911] Waiting For Key Press\" type=\"timeout\">",
             "<skipped message=\"needs the operator: Did the LEDs light?\"/>",
             "<failure message=\"battery voltage reads 0\" type=\"fail\">label battery.zero, limit 90 s, exit status 0</failure>",
             "type=\"timeout\">label key911.timeout, limit 90 s, signal 15</error>",
             "<system-out>[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n</system-out>",
         })
        EXPECT_NE(x.find(want), std::string::npos) << want << "\n" << x;
}

TEST(BoardrunSummary, TableAndTotals)
{
    std::string s = captured([&](FILE* f) { write_summary(f, sample_results()); });
    // 5.25 lies halfway between 5.2 and 5.3 and is printed as 5.2.
    EXPECT_NE(s.find("KEY911   error     5.2 s / 90 s      past its limit"), std::string::npos) << s;
    // Unlike in JUnit, the operator's result has a count of its own here, so the five counts add
    // up to 5.
    EXPECT_NE(s.find("5 tests: 1 passed, 1 failed, 1 errors, 1 skipped, 1 for the operator\n"),
              std::string::npos) << s;
}

TEST(BoardrunTap, CutShortRunBailsOut)
{
    RunInfo info;
    List<Result> first;
    first.push_back(sample_results()[0]);
    std::string tap = captured([&](FILE* f) {
        // Three tests are announced and one is written; the bail-out line accounts for the other
        // two.
        write_tap_head(f, 3, info);
        write_tap_result(f, 1, first[0]);
        write_tap_bail(f, "interrupted by SIGTERM");
    });
    EXPECT_EQ(tap, "TAP version 13\n1..3\nok 1 - GPS\nBail out! interrupted by SIGTERM\n");
}

TEST(BoardrunJunit, TestsLeftUnrunAreErrors)
{
    RunInfo info;
    List<Result> results = sample_results();
    Counts c = count(results);
    // count sees just the results that exist, so the tests that never ran are added by hand. They
    // go into the errors, 1 + 2 = 3, and into the total, 5 + 2 = 7.
    c.not_run = 2;
    std::string x = captured([&](FILE* f) {
        write_junit_head(f, c, results.size() + 2, info);
        write_junit_not_run(f, "LED", "not run: interrupted by SIGTERM");
        write_junit_tail(f);
    });
    EXPECT_NE(x.find("<testsuites name=\"boardrun\" tests=\"7\" failures=\"1\" errors=\"3\" skipped=\"2\""),
              std::string::npos) << x;
    EXPECT_NE(x.find("<testcase name=\"LED\" classname=\"boardtest\" time=\"0.000\">\n"
                     "      <error message=\"not run: interrupted by SIGTERM\" type=\"not-run\"/>\n"
                     "    </testcase>\n"),
              std::string::npos) << x;
}
