// GPS test logic: the GSV parser, the power read-back rule, the UBX frames
// and the wait for the first sentence after the start command.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "probes/gps.h"

namespace {

// The explicit width keeps bytes that follow a NUL in the result, and it stops the read at the end
// of a slot that is completely full and so has no terminator.
std::string slot(const char* s, size_t width)
{
    return std::string(s, width);
}

struct GsvCase {
    // Becomes the last part of the test name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    const char* text;
    int result;
    // The exact standard output, one line per group judged. Groups after the deciding one must not
    // show up here.
    const char* printed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GsvCase. Without it a case would be listed as a dump of its bytes.
void PrintTo(const GsvCase& c, std::ostream* os)
{
    *os << c.name;
}

// The pass mark lies between 44 and 45, and the first group to reach it ends the parse. In the
// first case satellite 2 has 38, satellite 5 has 45 and passes, so satellite 7 with 47 is never
// printed.
const GsvCase gsv_cases[] = {
    {"SecondSatelliteAt45PassesAndStops",
     "$GPGSV,3,1,12,02,45,120,38,05,60,083,45,07,12,300,47,09,25,210,30*70\r\n", 1,
     "PRN= 2, CN: 38\nPRN= 5, CN: 45\n"},
    {"Exactly44Fails", "$GPGSV,1,1,01,05,60,083,44*40\r\n", 0, "PRN= 5, CN: 44\n"},
    {"EmptyCn0ReadsAsZero", "$GPGSV,1,1,02,05,60,083,30,07,12,300,*77\r\n", 0,
     "PRN= 5, CN: 30\nPRN= 7, CN: 0\n"},
    // The field after '*' becomes the PRN of a fourth group that never
    // completes.
    {"ThreeGroupsPrintThreeLines",
     "$GPGSV,3,3,11,24,17,330,33,29,40,060,39,31,05,190,18*4C\r\n", 0,
     "PRN= 24, CN: 33\nPRN= 29, CN: 39\nPRN= 31, CN: 18\n"},
    // Parsed from the first character: "x" is the identifier, so every
    // field shifts and the message number 2 becomes a PRN with C/N0 83.
    {"TextBeforeTheTagShiftsTheFields", "x,$GPGSV,1,1,02,05,60,083,30,07,12,300,20*75\r\n", 1,
     "PRN= 2, CN: 83\n"},
    {"FourGroupsThenTheChecksumSlot",
     "$GPGSV,3,1,12,02,45,120,38,05,60,083,44,07,12,300,,09,25,210,30*72\r\n", 0,
     "PRN= 2, CN: 38\nPRN= 5, CN: 44\nPRN= 7, CN: 0\nPRN= 9, CN: 30\n"},
    {"FieldsAfterTheChecksumAreIgnored",
     "$GPGSV,3,1,12,02,45,120,38,05,60,083,44,07,12,300,,09,25,210,30*72,01,02,03,99", 0,
     "PRN= 2, CN: 38\nPRN= 5, CN: 44\nPRN= 7, CN: 0\nPRN= 9, CN: 30\n"},
    // Fields are cut to their 4-character slots, and a full slot is read
    // only up to its end, not on into the next slot.
    {"LongFieldsAreCutToTheirSlots", "$GPGSV,1,1,01,123456,60,083,45678*7A\r\n", 1,
     "PRN= 1234, CN: 4567\n"},
    {"FullSlotIsReadOnlyToItsEnd", "$GPGSV,1,1,01,0009,99,083,30*49\r\n", 0, "PRN= 9, CN: 30\n"},
    {"BlanksAndSignsAsAtoi", "$GPGSV,1,1,02,05,60,083,-50,07,12,300, +45*56\r\n", 1,
     "PRN= 5, CN: -50\nPRN= 7, CN: 45\n"},
    {"GroupCutShortIsNeitherPrintedNorJudged", "$GPGSV,1,1,02,05,60,083", 0, ""},
    {"EmptyText", "", 0, ""},
};

class Gsv : public ::testing::TestWithParam<GsvCase> {};

// Runs once per table row and checks both the return value and the printed lines, since a right
// verdict could still come with a wrong listing.
TEST_P(Gsv, PrintsAndJudges)
{
    const GsvCase& c = GetParam();
    // The parser overwrites separators in its input, so it gets a writable copy, not the literal.
    // For the empty case, &text[0] still points at a valid NUL.
    std::string text = c.text;
    gsv_record rec{};
    ::testing::internal::CaptureStdout();
    int result = GPGSV(&text[0], &rec);
    // Pushes text held in the stdio buffer out to the captured descriptor before it is read back.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.printed);
}

INSTANTIATE_TEST_SUITE_P(GPGSV, Gsv, ::testing::ValuesIn(gsv_cases),
                         [](const ::testing::TestParamInfo<GsvCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(GPGSV, NullTextReturnsZeroAndPrintsNothing)
{
    gsv_record rec{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GPGSV(nullptr, &rec), 0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Checks the record and the altered input instead of the printout. The strongest C/N0 here is 44,
// so no group ends the parse early and all four groups as well as the checksum get stored.
TEST(GPGSV, FillsFixedWidthSlotsAndCutsTheText)
{
    std::string text = "$GPGSV,3,1,12,02,45,120,38,05,60,083,44,07,12,300,,09,25,210,30*72\r\n";
    gsv_record rec{};
    ::testing::internal::CaptureStdout();
    GPGSV(&text[0], &rec);
    ::testing::internal::GetCapturedStdout();
    // The expected strings carry explicit lengths because a literal with embedded NULs would
    // otherwise end at the first one. The unused rest of each slot must be zero.
    EXPECT_EQ(slot(rec.id, 8), std::string("$GPGSV\0\0", 8));
    EXPECT_EQ(slot(rec.total, 4), std::string("3\0\0\0", 4));
    EXPECT_EQ(slot(rec.in_view, 4), std::string("12\0\0", 4));
    EXPECT_EQ(slot(rec.sat[1].azimuth, 4), std::string("083\0", 4));
    // The third group has nothing between its last two commas, which leaves the slot all zero and
    // is what reads as 0.
    EXPECT_EQ(slot(rec.sat[2].cn0, 4), std::string(4, '\0'));
    // "72\r\n" fills the checksum slot: no NUL of its own.
    EXPECT_EQ(slot(rec.checksum, 4), "72\r\n");
    // Every separator, '*' included, became a NUL.
    EXPECT_EQ(text.find(','), std::string::npos);
    EXPECT_EQ(text.find('*'), std::string::npos);
    // The literal is split because "\03" would be read as a single octal escape. Six tag
    // characters, a NUL, the digit and another NUL make the 9 bytes.
    EXPECT_EQ(text.substr(0, 9), std::string("$GPGSV\0" "3\0", 9));
}

TEST(GPGSV, ThreeGroupsPutTheChecksumIntoAFourthGroup)
{
    std::string text = "$GPGSV,3,3,11,24,17,330,33,29,40,060,39,31,05,190,18*4C\r\n";
    gsv_record rec{};
    ::testing::internal::CaptureStdout();
    GPGSV(&text[0], &rec);
    ::testing::internal::GetCapturedStdout();
    // Index 3 is the fourth group. The parser fills slots by position, not by looking for '*', so
    // the checksum slot below keeps the zeros it was initialised with.
    EXPECT_EQ(slot(rec.sat[3].prn, 4), "4C\r\n");
    EXPECT_EQ(slot(rec.checksum, 4), std::string(4, '\0'));
}

struct PowerCase {
    const char* name;
    // A std::string and not a char pointer, because one case has a NUL inside and its length must
    // survive.
    std::string text;
    unsigned long long figure;
    bool ok;
};

void PrintTo(const PowerCase& c, std::ostream* os)
{
    *os << c.name;
}

// The figure is built from the bytes after the first '=' up to, but not including, the last byte,
// whatever that is: without a line end, 3000 loses its final 0 and gives 300. Each byte counts as
// its code minus '0', wrapped to 8 bits, so a blank adds 32 - 48 + 256 = 240, a second '=' adds 13
// in its decimal place and 'V' adds 38.
const PowerCase power_cases[] = {
    {"Healthy", "1, ldo5=3000\n", 3000, true},
    {"FirstCharacterZero", "0, ldo5=3000\n", 3000, false},
    {"NoFinalLineEnd", "1, ldo5=3000", 300, false},
    {"BlankBeforeLineEnd", "1, ldo5=3000 \n", 30000 + 240, false},
    {"TwoEquals", "1, ldo5==3000\n", 13 * 10000 + 3000, false},
    {"EqualsThenLineEnd", "1=\n", 0, false},
    {"NoEquals", "1, 3000\n", 0, false},
    {"Empty", "", 0, false},
    {"OnlyOneCharacter", "1", 0, false},
    {"UnitCountsByItsCode", "1=300V\n", 3000 + ('V' - '0'), false},
    {"NulInsideCountsByteByByte", std::string("1=3\0" "00\n", 7), 3 * 1000 + 208 * 100, false},
    // Long figures stay at the largest value instead of wrapping: these
    // are 3000 modulo 2^32 and modulo 2^64.
    {"WouldWrapTo3000In32Bits", "1=4294970296\n", 4294970296ULL, false},
    {"WouldWrapTo3000In64Bits", "1=18446744073709554616\n", ~0ULL, false},
    {"LongText", "1=" + std::string(5000, '9') + "\n", ~0ULL, false},
};

class PowerReadBack : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerReadBack, FigureAndVerdict)
{
    const PowerCase& c = GetParam();
    // Figure and verdict are checked apart, as a text starting with '0' yields 3000 and is still
    // refused.
    EXPECT_EQ(gps_power_figure(c.text.data(), c.text.size()), c.figure);
    EXPECT_EQ(gps_power_ok(c.text.data(), c.text.size()), c.ok);
}

INSTANTIATE_TEST_SUITE_P(GpsPower, PowerReadBack, ::testing::ValuesIn(power_cases),
                         [](const ::testing::TestParamInfo<PowerCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Recomputes the checksum from the frame's own bytes, so an edit to a frame without a matching new
// checksum fails here.
TEST(GpsUbx, FramesAreCfgRstWithTheirFletcherChecksum)
{
    for (const unsigned char* f : {gps_ubx_stop, gps_ubx_start}) {
        unsigned a = 0, b = 0;
        // The sum covers bytes 2 to 9, that is class, id, length and the 4-byte payload. The two
        // sync bytes before and the checksum pair after are left out.
        for (int i = 2; i < 10; ++i) {
            a = (a + f[i]) & 0xFF;
            b = (b + a) & 0xFF;
        }
        EXPECT_EQ(f[10], a);
        EXPECT_EQ(f[11], b);
        EXPECT_EQ(f[0], 0xB5);
        EXPECT_EQ(f[1], 0x62);
        EXPECT_EQ(f[2], 0x06);   // CFG
        EXPECT_EQ(f[3], 0x04);   // RST
        // The mask is stored low byte first: FF then 07.
        EXPECT_EQ(f[6] | f[7] << 8, 0x07FF);   // cold start
    }
    // This payload byte is what sets the stop command apart from the start command.
    EXPECT_EQ(gps_ubx_stop[8], 0x08);
    EXPECT_EQ(gps_ubx_start[8], 0x09);
}

// The wait for the first sentence, fed line by line through a socket pair
// (one read per line, as the port in line mode gives them).
struct Wait {
    // -1 marks an end that is not open, and the destructor skips it. A test that closes an end
    // itself must set it back to -1.
    int ours = -1, theirs = -1;
    // Room for a read of 8192 bytes plus the terminating NUL.
    std::vector<char> buf = std::vector<char>(8193);
    Wait()
    {
        int sv[2];
        // SOCK_SEQPACKET keeps message boundaries, so two queued lines cannot merge into one read
        // as they could on a stream socket. If the call fails, both ends stay -1 and the first
        // send reports it.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) {
            ours = sv[0];
            theirs = sv[1];
        }
    }
    ~Wait()
    {
        if (ours >= 0)
            close(ours);
        if (theirs >= 0)
            close(theirs);
    }
    // ASSERT_EQ needs a function returning void, and on failure it leaves only send, not the
    // calling test.
    void send(const std::string& line) { ASSERT_EQ(write(theirs, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
    // Lines are queued with send before this call, since it blocks the test's only thread until
    // the wait is over.
    int run(int limit_ms, std::string& out)
    {
        ::testing::internal::CaptureStdout();
        int r = gps_wait_first_sentence(ours, buf.data(), limit_ms);
        std::fflush(stdout);
        out = ::testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST(GpsFirstSentence, DropsTextsWithoutLineEndOrDollarThenTakesAKnownTag)
{
    Wait w;
    w.send("\n");
    w.send("$GPRMC,000000.00,V");   // no line end
    w.send("GPRMC,000000.00,V,,,,,,,,,,N*7D\n");   // no '$'
    w.send("$GPRMC,000000.00,V,,,,,,,,,,N*7D\n");
    std::string out;
    EXPECT_EQ(w.run(5000, out), 1);
    EXPECT_EQ(out, "[GPS] Cold start testing OK\n");
}

// A complete sentence with an unknown tag ends the wait as a failure; the valid GPRMC line queued
// behind it must not rescue the result.
TEST(GpsFirstSentence, FirstTextWithLineEndAndDollarDecides)
{
    Wait w;
    w.send("$GPTXT,01,01,02,ANTSTATUS=OK*3B\n");
    w.send("$GPRMC,000000.00,V,,,,,,,,,,N*7D\n");
    std::string out;
    EXPECT_EQ(w.run(5000, out), 0);
    EXPECT_EQ(out, "[GPS] Cold start testing failed 01\n");
}

TEST(GpsFirstSentence, TextOf511IsTakenAnd512Discarded)
{
    for (size_t len : {511u, 512u}) {
        Wait w;
        // Seven tag characters, len - 8 fillers and the line end add up to len.
        std::string line = "$GPGGA," + std::string(len - 8, 'X') + "\n";
        ASSERT_EQ(line.size(), len);
        w.send(line);
        std::string out;
        int r = w.run(5000, out);
        if (len == 511) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(out, "[GPS] Cold start testing OK\n");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out, "Discarding \"" + line + "\"\n[GPS] Cold start testing failed 01\n");
        }
    }
}

TEST(GpsFirstSentence, AFullBufferIsStillATerminatedText)
{
    Wait w;
    std::string line(8192, 'A');
    w.send(line);
    std::string out;
    EXPECT_EQ(w.run(5000, out), 0);
    // The echo must stop after exactly 8192 characters, which holds only if a NUL was put behind
    // the full read.
    EXPECT_EQ(out, "Discarding \"" + line + "\"\n[GPS] Cold start testing failed 01\n");
}

TEST(GpsFirstSentence, SilenceEndsAtTheLimit)
{
    Wait w;
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.run(300, out), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The cast rounds down, so a return even slightly before 300 ms would count as 299 and fail.
    EXPECT_GE(ms.count(), 300);
    EXPECT_EQ(out, "[GPS] Cold start testing failed 01\n");
}

TEST(GpsFirstSentence, EndOfDataEndsTheWaitAtOnce)
{
    Wait w;
    w.send("noise\n");
    // The queued line can still be read after the close; only then does the reader see the end of
    // data.
    close(w.theirs);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    w.theirs = -1;
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.run(60000, out), 0);
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(s.count(), 30);   // far below the limit: no waiting it out
    EXPECT_EQ(out, "[GPS] Cold start testing failed 01\n");
}

TEST(GpsFirstSentence, NoPortFailsAtOnce)
{
    std::vector<char> buf(8193);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gps_wait_first_sentence(-1, buf.data(), 60000), 0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[GPS] Cold start testing failed 01\n");
}

} // namespace
