// What a station knows about one test of boardtest: its record.  Each test
// has one, beside its probe (src/probes/NAME_record.h), as plain constant
// data that the board build (C library only) can use as well.
//
// A record holds how a station judges the test (the kind, its pass lines
// and failure lines, each with the reason shown and a stable label that
// the reports carry), its time limit and what the limit is made of, the
// operator's question, the device paths it opens and the tests it must not
// run beside.  The verdict texts themselves are macros of the record's
// header, and the probe prints them through those same macros, so a text is
// written once.  The name, banners and routine are the test's row in
// registry.def; a row's record is records::NAME (the build fails without
// one).
#ifndef BOARDTEST_RECORD_H
#define BOARDTEST_RECORD_H

// A macro's value as a string literal (a count printed by a probe, as its
// record's lines show it).
#define RECORD_STRING_(x) #x
#define RECORD_STRING(x) RECORD_STRING_(x)

// A small count as a word ("three colours"), from the macro the probe uses
// as well; a count with no word here does not build.
#define RECORD_WORD_(x) RECORD_WORD_##x
#define RECORD_WORD(x) RECORD_WORD_(x)
#define RECORD_WORD_1 "one"
#define RECORD_WORD_2 "two"
#define RECORD_WORD_3 "three"
#define RECORD_WORD_4 "four"
#define RECORD_WORD_5 "five"
#define RECORD_WORD_6 "six"
#define RECORD_WORD_7 "seven"
#define RECORD_WORD_8 "eight"
#define RECORD_WORD_9 "nine"
#define RECORD_WORD_10 "ten"

namespace records {

// How a test is judged once it has run to its end banner.
enum class Kind {
    judged,     // its own lines say pass or fail
    operator_,  // it only exercises a device: a person watching the board decides
    banners,    // it prints its two banners and nothing else: nothing to check
};

// How a verdict text is compared with one line of the test's output (the
// line without its line end and without one carriage return before it).
enum class Match {
    line,    // the whole line
    prefix,  // the line starts with it
    shape,   // the whole line, where a printf conversion of an integer ("%d",
             // "%ld", "%6d", "%06ld") stands for a whole number (optional
             // '-', digits) and a blank for one or more blanks
};

// The band a reading must lie in: the first whole number of the pass line
// that carries it.  A station may set its own (boardrun's plan).
struct Band {
    long low;
    long high;
    const char* unit;   // the reading's unit, as shown in the reason
    const char* label;  // the label of a reading outside the band
};

struct Line {
    Match how;
    const char* text;
    // Shown as the verdict's reason when the line decides; "{line}" stands
    // for the line that matched.
    const char* reason;
    // Stable name of this verdict for reports and records: "gps.cold-start-01".
    const char* label;
    const Band* band;   // pass lines only: the reading's band, or null
};

constexpr Line line(const char* text, const char* reason, const char* label, const Band* band = nullptr)
{
    return {Match::line, text, reason, label, band};
}
constexpr Line prefix(const char* text, const char* reason, const char* label, const Band* band = nullptr)
{
    return {Match::prefix, text, reason, label, band};
}
constexpr Line shape(const char* text, const char* reason, const char* label, const Band* band = nullptr)
{
    return {Match::shape, text, reason, label, band};
}

constexpr int max_pass = 3, max_fail = 5, max_devices = 4, max_apart = 4;

// Lists end at the first entry without a text (or name).
struct TestRecord {
    const char* name;
    Kind kind;
    // Lines that must all appear between the banners; for a judged test
    // they are its pass lines, for an operator's test the lines without
    // which there is nothing to show him.  `missing` is the reason when
    // one is absent, `missing_label` its label.
    Line pass[max_pass];
    const char* missing;
    const char* missing_label;
    // Lines that fail the test wherever they appear (the first one printed
    // gives the reason).
    Line fail[max_fail];
    // Non-empty: the test's standard error carries only failure reports (of
    // system calls or of the shell commands it runs), so anything there
    // fails it, under this label.
    const char* stderr_label;
    double limit;         // default time limit, seconds
    const char* waits;    // what the limit is made of
    const char* question; // operator's tests: what a person is asked afterwards
    const char* prompt;   // what a person has to do while it runs (keys, touch)
    const char* devices[max_devices];  // the device paths it opens
    // Tests it must not run beside: they share a device, a person's hands,
    // or disturb what it measures.
    const char* apart[max_apart];
};

// The entries of a record's list (devices, tests apart, lines) before its
// end: what a record's text that counts them is held to.
template <int N> constexpr int listed(const char* const (&list)[N])
{
    int n = 0;
    while (n < N && list[n])
        ++n;
    return n;
}
template <int N> constexpr int listed(const Line (&list)[N])
{
    int n = 0;
    while (n < N && list[n].text)
        ++n;
    return n;
}

// The record of a test that prints its two banners and nothing else: no
// device, no wait, nothing for a station to check.
constexpr TestRecord banners_only(const char* name)
{
    return {
        .name = name,
        .kind = Kind::banners,
        .pass = {},
        .missing = "",
        .missing_label = "",
        .fail = {},
        .stderr_label = "",
        .limit = 5,
        .waits = "no wait: banners only",
        .question = "",
        .prompt = "",
        .devices = {},
        .apart = {},
    };
}

} // namespace records

#endif
