#!/usr/bin/python3
"""Reads boardrun's reports with real consumers and prints what they saw.

    boardrun_reports.py junit FILE [LOGDIR]
    boardrun_reports.py tap FILE [LOGDIR]
    boardrun_reports.py tap13 FILE [LOGDIR]
    boardrun_reports.py prove FILE

JUnit XML is read with junitparser, TAP with tappy (Debian's python3-tap),
and "tap13" reads the same stream with Perl's TAP::Parser (what prove
uses), which knows TAP up to version 13; "prove" gives the file, as it
is, to prove itself and prints its verdict ("Result: PASS").
One line per fact, for the end-to-end tests to check; with LOGDIR, each
test's output as the reader got it is compared with the verbatim copy in
LOGDIR/NAME.out ("same" or "differs").
"""
import os
import re
import subprocess
import sys


def same(logdir, name, text, ext=".out"):
    if not logdir:
        return ""
    with open(os.path.join(logdir, name + ext), "rb") as f:
        return " same" if f.read().decode("utf-8") == (text or "") else " differs"


def xml_text_bytes(text):
    """The bytes a JUnit text stands for: boardrun writes a byte XML cannot
    carry as \\xNN and a backslash as \\\\."""
    return re.sub(rb"\\(\\|x([0-9a-f]{2}))",
                  lambda m: b"\\" if m.group(2) is None else bytes([int(m.group(2), 16)]),
                  (text or "").encode("utf-8"))


def same_bytes(logdir, name, text, ext):
    with open(os.path.join(logdir, name + ext), "rb") as f:
        return " same" if f.read() == xml_text_bytes(text) else " differs"


def junit(path, logdir):
    from junitparser import JUnitXml, TestSuite

    xml = JUnitXml.fromfile(path)
    suites = [xml] if isinstance(xml, TestSuite) else list(xml)
    print("suites %d" % len(suites))
    for s in suites:
        print("suite %s tests=%d failures=%d errors=%d skipped=%d" %
              (s.name, s.tests, s.failures, s.errors, s.skipped))
        for p in s.properties():
            print("property %s=%s" % (p.name, p.value))
        print("hostname %s" % s.hostname)
        for c in s:
            kinds = [type(r).__name__.lower() for r in c.result]
            kind = kinds[0] if kinds else "passed"
            message = c.result[0].message if c.result else ""
            rtype = (c.result[0].type or "") if c.result else ""
            print("case %s %s time=%s type=%s message=%s" % (c.name, kind, c.time, rtype, message))
            if c.result and c.result[0].text:
                print("detail %s %s" % (c.name, c.result[0].text))
            if logdir:
                print("out %s%s%s" % (c.name, same_bytes(logdir, c.name, c.system_out, ".out"),
                                      same_bytes(logdir, c.name, c.system_err, ".err")))


def tap(path, logdir):
    from tap.parser import Parser

    with open(path, encoding="utf-8") as f:
        text = f.read()
    for line in Parser().parse_text(text):
        if line.category == "version":
            print("version %d" % line.version)
        elif line.category == "plan":
            print("plan 1..%d" % line.expected_tests)
        elif line.category == "test":
            name = line.description.lstrip("- ").strip()
            state = "ok" if line.ok else "not-ok"
            skip = (" skip=" + line.directive.reason) if line.skip else ""
            print("test %d %s %s%s" % (line.number, state, name, skip))
            y = line.yaml_block
            if y is not None:
                print("yaml %d message=%s type=%s label=%s severity=%s duration_ms=%s output%s%s" %
                      (line.number, y.get("message"), y.get("type"), y.get("label"), y.get("severity"),
                       y.get("duration_ms"), same(logdir, name, y.get("output")) or "=" + repr(y.get("output")),
                       same(logdir, name, y.get("stderr"), ".err")))
        elif line.category == "bail":
            print("bail %s" % line.reason)
        elif line.category == "unknown":
            if line.text.strip():
                print("unknown %s" % line.text)


PERL_READER = r"""
use TAP::Parser;
binmode STDOUT, ":utf8";
local $/; my $text = <STDIN>;
my $p = TAP::Parser->new({tap => $text}); my $n = 0; my $name = "";
while (my $r = $p->next) {
    if ($r->is_test) {
        $n = $r->number; ($name = $r->description) =~ s/^- //;
        printf "test %d %s %s%s\n", $n, ($r->is_actual_ok ? "ok" : "not-ok"), $name,
            ($r->has_skip ? " skip=" . $r->explanation : "");
    } elsif ($r->is_bailout) {
        printf "bail %s\n", $r->explanation;
    } elsif ($r->is_plan) {
        printf "plan %s\n", $r->plan;
    } elsif ($r->is_yaml) {
        my $d = $r->data;
        printf "yaml %d %s message=%s type=%s label=%s output=%s stderr=%s\n", $n, $name, $d->{message},
            $d->{type}, $d->{label}, unpack("H*", $d->{output}), unpack("H*", $d->{stderr});
    }
}
printf "parse-errors %d\n", scalar($p->parse_errors);
print "error $_\n" for $p->parse_errors;
"""


def tap13(path, logdir):
    with open(path, "rb") as f:
        text = f.read()
    got = subprocess.run(["perl", "-e", PERL_READER], input=text, stdout=subprocess.PIPE,
                         check=True).stdout.decode("utf-8")
    for line in got.splitlines():
        if line.startswith("yaml "):
            words = line.split(" ")
            name = words[2]
            out = bytes.fromhex(words[-2][len("output="):]).decode("utf-8", "replace")
            err = bytes.fromhex(words[-1][len("stderr="):]).decode("utf-8", "replace")
            line = " ".join(words[:-2]) + " output" + (same(logdir, name, out) or "=" + repr(out)) + \
                (same(logdir, name, err, ".err"))
        print(line)


def prove(path, logdir):
    got = subprocess.run(["prove", "--exec", "cat", path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode("utf-8", "replace")
    for line in got.splitlines():
        if line.startswith("Result: ") or "version" in line or "Bailout" in line:
            print(line)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("junit", "tap", "tap13", "prove"):
        print(__doc__, file=sys.stderr)
        return 2
    logdir = sys.argv[3] if len(sys.argv) > 3 else None
    {"junit": junit, "tap": tap, "tap13": tap13, "prove": prove}[sys.argv[1]](sys.argv[2], logdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
