// What boardrun keeps of a test's output (its head and tail, whatever it
// prints) and how it shows foreign bytes on a terminal.
#include <gtest/gtest.h>

#include <string>

#include "runner.h"
#include "text.h"

using namespace boardrun;

namespace {

// Copies by length, not up to a NUL, so a NUL byte in the kept output would still count in the
// comparison.
std::string S(const Str& s) { return std::string(s.c_str(), s.size()); }
Str T(const std::string& s) { return Str(s.data(), s.size()); }

} // namespace

TEST(BoardrunCapture, KeepsEverythingUpToHeadAndTail)
{
    // The input exactly fills head and tail together, the largest output that may come back
    // without a cut line. Its first and last bytes differ from the rest, so losing either end
    // shows.
    Capture c;
    std::string all(Capture::head_max + Capture::tail_max, 'a');
    all[0] = 'S';
    all.back() = 'E';
    c.add(all.data(), all.size());
    EXPECT_TRUE(S(c.text()) == all);
    EXPECT_EQ(c.total(), all.size());
}

TEST(BoardrunCapture, FloodKeepsHeadAndTailWithAMarkedCut)
{
    Capture c;
    const std::string head(Capture::head_max, 'h');
    c.add(head.data(), head.size());
    // 10 MiB in odd pieces, then the last line.
    std::string piece(4093, 'x');
    // 4093 does not divide 10 MiB, so the loop overshoots: 2562 pieces make 10486266 bytes. The
    // expected count is therefore taken from this sum, not from the loop's bound.
    size_t flooded = 0;
    while (flooded < (10u << 20)) {
        c.add(piece.data(), piece.size());
        flooded += piece.size();
    }
    // With the four bytes of "end\n" added, this is exactly tail_max bytes long.
    std::string tail(Capture::tail_max - 4, 'y');
    tail += "end\n";
    std::string last = "t" + tail;  // one byte more than the tail keeps ...
    c.add(last.data(), last.size());
    std::string text = S(c.text());
    size_t left_out = flooded + 1;  // ... so the cut takes it too
    std::string want = head + "\n[boardrun: " + std::to_string(left_out) + " bytes left out here]\n" + tail;
    EXPECT_TRUE(text == want) << text.size() << " bytes, not " << want.size() << ": "
                              << text.substr(Capture::head_max, 60);
    // The total counts the bytes that were left out as well as those kept.
    EXPECT_EQ(c.total(), head.size() + flooded + last.size());
}

TEST(BoardrunCapture, OneHugeWriteKeepsItsEnd)
{
    Capture c;
    // One write three times as long as what is kept, so two thirds of it must go. The running
    // alphabet makes a cut that is off by a byte visible, which a single repeated letter would
    // hide.
    std::string big(3 * (Capture::head_max + Capture::tail_max), 'b');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    c.add(big.data(), big.size());
    std::string text = S(c.text());
    size_t cut = big.size() - Capture::head_max - Capture::tail_max;
    std::string want = big.substr(0, Capture::head_max) + "\n[boardrun: " + std::to_string(cut) +
                       " bytes left out here]\n" + big.substr(big.size() - Capture::tail_max);
    EXPECT_TRUE(text == want) << text.substr(Capture::head_max, 60);
}

TEST(BoardrunText, PrintableEscapesWhatDrivesATerminal)
{
    // Bytes that are not valid UTF-8, also a sequence cut short or overlong, are escaped one by
    // one as \xNN. A well-formed control character beyond ASCII is shown by its code point
    // instead: c2 9b decodes to U+009B. Line feed and carriage return are escaped, while a tab
    // passes.
    const std::pair<std::string, std::string> cases[] = {
        {"plain [GPS] text", "plain [GPS] text"},
        {"B-\xff\x01\x1b[2J", "B-\\xff\\x01\\x1b[2J"},
        {"bell\a cr\r lf\n del\x7f", "bell\\x07 cr\\x0d lf\\x0a del\\x7f"},
        {"tab\tstays", "tab\tstays"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"c1 csi \xc2\x9b", "c1 csi \\u009b"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(printable(T(c.first))), c.second) << c.first;
}

TEST(BoardrunText, ClippedKeepsStartAndEnd)
{
    EXPECT_EQ(S(clipped("short", 10)), "short");
    std::string line = "start " + std::string(5000000, 'x') + " (exit status 1, no end banner)";
    std::string c = S(clipped(T(line), 400));
    // The limit is approximate: 400 was asked for, and up to ten bytes more are accepted.
    EXPECT_LE(c.size(), 410u);
    EXPECT_EQ(c.rfind("start xxx", 0), 0u);
    EXPECT_NE(c.find(" [...] "), std::string::npos);
    EXPECT_EQ(c.substr(c.size() - 30), "(exit status 1, no end banner)");
    // Never half a character.
    std::string euros;
    for (int i = 0; i < 100; ++i)
        euros += "\xe2\x82\xac";
    // The limit of 100 is no multiple of the three bytes of a euro sign, so a plain cut by bytes
    // would split one. printable() would escape the pieces, so text that it returns unchanged
    // holds whole characters.
    std::string e = S(clipped(T(euros), 100));
    EXPECT_EQ(S(printable(T(e))), e);
}
