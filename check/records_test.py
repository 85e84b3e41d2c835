#!/usr/bin/python3
"""boardrun's records against real databases: an SQLite file and a
PostgreSQL server that these tests start themselves (initdb into a
temporary directory as the unprivileged user nobody, its socket in that
directory) and stop at the end.

Most runs use a stand-in boardtest (a shell script) that prints exactly the
bytes a case needs; one runs the real boardtest on the simulated board.

Usage: records_test.py BOARDRUN BOARDSIM WRAPPER [unittest args]
"""
import contextlib
import csv
import glob
import hashlib
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BOARDRUN, BOARDSIM, WRAPPER = sys.argv[1:4]
del sys.argv[1:4]

STANDIN = r"""#!/bin/sh
# A stand-in boardtest: each name prints what its case needs.
d=$(dirname "$0")
echo "$1" >>"$d/ran"
case $1 in
AUDIO) echo "[AUDIO] start test"; echo "[AUDIO] end test" ;;
BATTERY) v=4012  # or the next line of the file $VOLTS names (0: a failure)
   if [ -n "$VOLTS" ]; then v=$(head -n 1 "$VOLTS"); sed -i 1d "$VOLTS"; fi
   if [ "$v" = 0 ]; then printf '[BATTERY] start test\n[BATTERY] 0 V : Fail\n[BATTERY] end test\n'
   else printf '[BATTERY] start test\n[BATTERY] %s V\n[BATTERY] end test\n' "$v"; fi ;;
GPS) printf '[GPS] start test\nNUL\000quote"\001\033[31m\377\376, comma\n[GPS] end test\n'
     printf 'err\000\377"\n' >&2 ;;
VIBRATOR) echo "[VIBRATOR] start test"; echo "[VIBRATOR] error"; exit 255 ;;
GRAPHICS) echo "[GRAPHICS] start test"; kill -SEGV $$ ;;
BACKLIGHT) printf '[BACKLIGHT] start test\n[BACKLIGHT] 100\n[BACKLIGHT] end test\n' ;;
LED) printf '[LED] start test\n[led-aux-bar] brightness : 0\n[led-aux-bar] turn on \n[LED] end test\n' ;;
KEY911) echo $$ >"$d/key911.pid"; printf '[KEY911] start test\n'; sleep 60 ;;
SENSOR) echo "[SENSOR] start test"; sh -c "$HOOK"; echo "[SENSOR] end test" ;;
esac
"""

PG_BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
SCHEMA = 8  # the records' schema version that this boardrun writes

with open(BOARDRUN, "rb") as _f:
    # AddressSanitizer reserves terabytes of shadow address space: there no
    # address-space limit can show how much memory boardrun takes.
    SANITIZED = b"__asan_init" in _f.read()
# Whether this build has `boardrun serve`.
SERVE = b"--results URL" in subprocess.run([BOARDRUN, "serve", "--help"], stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT).stdout


def run(args, env=None, **kw):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          env=e, timeout=120, **kw)


class Postgres:
    """A PostgreSQL server of its own, as nobody, reachable only through its
    socket in a temporary directory."""

    def __init__(self):
        if not PG_BIN:
            raise RuntimeError("PostgreSQL is not installed (scripts/setup installs it)")
        self.bin = PG_BIN[-1]
        self.dir = tempfile.mkdtemp(prefix="boardrun-pg-")
        os.chmod(self.dir, 0o755)
        shutil.chown(self.dir, "nobody", "nogroup")
        self.data = os.path.join(self.dir, "data")
        self.as_nobody("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                       "--locale=C")
        self.start()
        self.count = 0

    def as_nobody(self, tool, *args):
        p = run(["runuser", "-u", "nobody", "--", os.path.join(self.bin, tool)] + list(args), cwd=self.dir)
        if p.returncode != 0:
            raise RuntimeError("%s: %s %s" % (tool, p.stdout.decode(), p.stderr.decode()))

    def start(self):
        self.as_nobody("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w", "-o",
                       "-k %s -c listen_addresses=''" % self.dir, "start")

    def stop(self):
        self.as_nobody("pg_ctl", "-D", self.data, "-w", "-m", "fast", "stop")

    def uri(self, db):
        return "postgresql:///%s?host=%s&user=postgres" % (db, self.dir)

    def new_database(self):
        self.count += 1
        name = "records%d" % self.count
        self.psql("postgres", "CREATE DATABASE %s" % name)
        return name

    def psql(self, db, sql):
        p = run([os.path.join(self.bin, "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", self.dir,
                 "-U", "postgres", "-d", db, "-c", sql])
        if p.returncode != 0:
            raise RuntimeError("psql: " + p.stderr.decode())
        return p.stdout.decode()

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


PG = None

# Each run's first-ness as yield (fa), yield of one station (fs) and the
# line's charts (fl) define it, from the runs alone.
FIRSTS = ("SELECT s.id AS id, substr(s.started, 1, 13) AS hour, s.station AS station, s.outcome AS outcome,"
          " CASE WHEN length(s.board_id) > 0 AND s.retest_of IS NULL AND NOT EXISTS (SELECT 1 FROM runs e"
          " WHERE e.board_id = s.board_id AND e.id < s.id) THEN 1 ELSE 0 END AS fa,"
          " CASE WHEN length(s.board_id) > 0 AND s.retest_of IS NULL AND NOT EXISTS (SELECT 1 FROM runs e"
          " WHERE e.board_id = s.board_id AND e.station = s.station AND e.id < s.id) THEN 1 ELSE 0 END AS fs,"
          " CASE WHEN length(s.board_id) > 0 AND NOT EXISTS (SELECT 1 FROM runs e"
          " WHERE e.board_id = s.board_id AND e.id < s.id) THEN 1 ELSE 0 END AS fl FROM runs s")
# The summaries counted again from the runs and results: (table, its
# columns, the statement that counts them).
SUMS = [
    ("sum_runs", "hour, station, runs, passed, failed, interrupted, first_any, first_any_passed, first_station,"
                 " first_station_passed, first_line, first_line_passed",
     "SELECT hour, station, COUNT(*), SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END),"
     " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END), SUM(CASE WHEN outcome = 'interrupted' THEN 1 ELSE 0 END),"
     " SUM(fa), SUM(CASE WHEN outcome = 'passed' THEN fa ELSE 0 END), SUM(fs),"
     " SUM(CASE WHEN outcome = 'passed' THEN fs ELSE 0 END), SUM(fl),"
     " SUM(CASE WHEN outcome = 'passed' THEN fl ELSE 0 END) FROM (" + FIRSTS + ") x GROUP BY hour, station"),
    ("sum_tests", "hour, station, test, runs, passed, failed, errors, first_any, first_any_passed, first_station,"
                  " first_station_passed",
     "SELECT hour, station, test, COUNT(*), SUM(passed), SUM(failed), SUM(CASE WHEN failed = 0 THEN erred ELSE 0 END),"
     " SUM(fa), SUM(CASE WHEN failed + erred = 0 THEN fa ELSE 0 END), SUM(fs),"
     " SUM(CASE WHEN failed + erred = 0 THEN fs ELSE 0 END) FROM (SELECT f.hour AS hour, f.station AS station,"
     " r.test AS test, f.fa AS fa, f.fs AS fs, MIN(CASE WHEN r.verdict = 'pass' THEN 1 ELSE 0 END) AS passed,"
     " MAX(CASE WHEN r.verdict = 'fail' THEN 1 ELSE 0 END) AS failed,"
     " MAX(CASE WHEN r.verdict = 'error' THEN 1 ELSE 0 END) AS erred"
     " FROM (" + FIRSTS + ") f JOIN results r ON r.run_id = f.id"
     " GROUP BY f.id, f.hour, f.station, f.fa, f.fs, r.test) x GROUP BY hour, station, test"),
    ("sum_labels", "hour, station, test, label, runs",
     "SELECT substr(s.started, 1, 13), s.station, r.test, r.label, COUNT(DISTINCT r.run_id) FROM runs s"
     " JOIN results r ON r.run_id = s.id WHERE r.verdict IN ('fail', 'error') GROUP BY 1, 2, 3, 4"),
    ("board_first", "board_id, run_id",
     "SELECT board_id, MIN(id) FROM runs WHERE length(board_id) > 0 GROUP BY board_id"),
    ("board_station_first", "board_id, station, run_id",
     "SELECT board_id, station, MIN(id) FROM runs WHERE length(board_id) > 0 GROUP BY board_id, station"),
]

# The same counted by day: what the hours count, grouped by the start's
# day, of the runs whose hour is closed (an open hour is in its hour's
# row alone).
CLOSED = ("(SELECT * FROM runs WHERE NOT EXISTS (SELECT 1 FROM sum_open o"
          " WHERE o.hour = substr(runs.started, 1, 13) AND o.station = runs.station))")
SUMS[3:3] = [(table + "_day", columns.replace("hour", "day", 1),
              count.replace("substr(s.started, 1, 13) AS hour", "substr(s.started, 1, 10) AS day")
                   .replace("substr(s.started, 1, 13)", "substr(s.started, 1, 10)").replace("hour", "day")
                   .replace("FROM runs s", "FROM " + CLOSED + " s"))
             for table, columns, count in SUMS[:3]]


def sums_disagree(sql):
    """What the summaries that SQL (a function of a statement, giving rows)
    reads disagree in with the runs and results they count, table by table:
    {} when they agree.  A run still running has its hour open."""
    wrong = {}
    running = sql("SELECT id FROM runs WHERE outcome = 'running' AND NOT EXISTS (SELECT 1 FROM sum_open o"
                  " WHERE o.hour = substr(runs.started, 1, 13) AND o.station = runs.station)")
    if running:
        wrong["sum_open"] = running
    for table, columns, count in SUMS:
        keys = ", ".join(str(i + 1) for i in range(columns.count(",") + 1))
        have = sql("SELECT %s FROM %s ORDER BY %s" % (columns, table, keys))
        want = sql("SELECT * FROM (%s) x ORDER BY %s" % (count, keys))
        if have != want:
            wrong[table] = (have, want)
    return wrong


def count_sums_again(sql):
    """Counts the summaries anew, after a test has moved its runs' times."""
    for table, columns, count in SUMS:
        if not table.startswith("sum_"):
            continue
        sql("DELETE FROM %s" % table)
        sql("INSERT INTO %s (%s) %s" % (table, columns, count))


def setUpModule():
    global PG
    PG = Postgres()


def tearDownModule():
    if PG:
        PG.close()


class Records:
    """The cases, once for each database (the subclasses)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="boardrun-records-")
        self.standin = os.path.join(self.dir, "boardtest")
        with open(self.standin, "w") as f:
            f.write(STANDIN)
        os.chmod(self.standin, 0o755)
        self.url = self.new_url()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # What is checked here is the records, so no stand-in's test may run into
    # its time limit for want of a core (the checks run two at a time beside
    # browsers, under the sanitizers): AUDIO's own limit is 5 s.  A case's
    # own --limit comes later and wins.
    SLACK = ["--limit", "AUDIO=120", "--limit", "BATTERY=120"]

    def boardrun(self, *args, env=None):
        return run([BOARDRUN, "--boardtest", self.standin, "--results", self.url] + self.SLACK + list(args),
                   env=env)

    def ran(self, code, *args, env=None):
        """boardrun with ARGS, which must end with status CODE."""
        p = self.boardrun(*args, env=env)
        self.assertEqual(p.returncode, code, (args, p.stdout, p.stderr))
        return p

    def query(self, *args):
        p = run([BOARDRUN] + list(args) + ["--results", self.url])
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def assert_sums_agree(self):
        self.assertEqual(sums_disagree(self.sql), {})

    def as_kept_before_open_hours(self):
        """The summaries as boardruns kept them before hours were left open:
        every hour counted in its day, and no table of open hours."""
        self.sql("DELETE FROM sum_open")
        count_sums_again(self.sql)
        self.sql("DROP TABLE sum_open")

    def history(self, *args):
        return json.loads(self.query("history", "--format", "json", *args).decode("utf-8", "surrogateescape"))

    def back(self, text):
        """Bytes from a JSON string of the records."""
        return text.encode("utf-8", "surrogateescape")

    def test_every_result_and_byte_comes_back(self):
        board = b'B-"17\'\x01\x1b[0m\xff\xfe;DROP TABLE runs;--'
        p = self.boardrun("--board-id", os.fsencode(board), "--station", "station 3", "AUDIO", "GPS",
                          "VIBRATOR", "GRAPHICS", "BATTERY")
        self.assertEqual(p.returncode, 1, p.stderr)
        [r] = self.history()
        self.assertEqual(self.back(r["board_id"]), board)
        self.assertEqual(r["station"], "station 3")
        self.assertEqual(r["outcome"], "failed")
        self.assertTrue(r["started"] <= r["ended"])
        with open(self.standin, "rb") as f:
            self.assertEqual(r["build"], "sha256:" + hashlib.sha256(f.read()).hexdigest())
        got = [(x["test"], x["verdict"], x["exit_status"], x["signal"]) for x in r["results"]]
        self.assertEqual(got, [("AUDIO", "skip", 0, None), ("GPS", "fail", 0, None),
                               ("VIBRATOR", "error", 255, None), ("GRAPHICS", "error", None, 11),
                               ("BATTERY", "pass", 0, None)])
        self.assertEqual(self.back(r["results"][2]["reason"]),
                         b"[VIBRATOR] error (exit status 255, no end banner)")
        out, err = self.output(2)
        self.assertEqual(out, b'[GPS] start test\nNUL\x00quote"\x01\x1b[31m\xff\xfe, comma\n[GPS] end test\n')
        self.assertEqual(err, b'err\x00\xff"\n')
        # CSV: one row a result, quoting per RFC 4180, bytes as they are.
        rows = list(csv.reader(io.StringIO(self.query("history", "--format", "csv").decode(
            "utf-8", "surrogateescape"), newline="")))
        self.assertEqual(rows[0][:8], ["run", "started", "board_id", "station", "outcome", "seq", "test", "verdict"])
        self.assertEqual(len(rows), 6)
        self.assertEqual(self.back(rows[1][2]), board)
        # The table shows what is stored, unambiguously.
        table = self.query("history")
        self.assertIn(b'B-"17\'\\x01\\x1b[0m\\xff\\xfe;DROP TABLE runs;--  station 3  failed', table)

    def test_history_filters_and_yield(self):
        # A fails GPS at its first run and passes at its second; B passes.
        for board, tests in (("A", ["BATTERY", "VIBRATOR"]), ("B", ["BATTERY", "AUDIO"]), ("A", ["BATTERY"])):
            self.boardrun("--board-id", board, *tests)
        runs = self.history()
        self.assertEqual([(r["board_id"], r["outcome"]) for r in runs],
                         [("A", "passed"), ("B", "passed"), ("A", "failed")])
        self.assertEqual([r["board_id"] for r in self.history("--board-id", "A")], ["A", "A"])
        only = self.history("--test", "VIBRATOR")
        self.assertEqual([[x["test"] for x in r["results"]] for r in only], [["VIBRATOR"]])
        self.assertEqual(self.history("--since", "2999-01-01"), [])
        self.assertEqual(len(self.history("--since", "2000-01-01")), 3)
        y = json.loads(self.query("yield", "--format", "json"))
        tests = {t["test"]: t for t in y["tests"]}
        self.assertEqual(tests["BATTERY"], dict(test="BATTERY", runs=3, passed=3, failed=0, errors=0, boards=2,
                                                first_pass=2, first_pass_yield=1.0))
        self.assertEqual((tests["VIBRATOR"]["errors"], tests["VIBRATOR"]["first_pass"]), (1, 0))
        self.assertEqual(y["runs"], dict(runs=3, passed=2, failed=1, errors=0, boards=2, first_pass=1,
                                         first_pass_yield=0.5))
        self.assertEqual([(l["test"], l["count"]) for l in y["labels"]], [("VIBRATOR", 1)])
        # Table order is boardtest's (VIBRATOR before BATTERY).
        self.assertEqual([t["test"] for t in y["tests"]], ["VIBRATOR", "AUDIO", "BATTERY"])
        self.assertIn(b"whole runs       3       2       1       0  50.0% (1 of 2 boards)", self.query("yield"))
        # The CSV carries what the JSON does: each test, the whole runs, the
        # failures by label, the first columns as they always were.
        rows = list(csv.DictReader(io.StringIO(self.query("yield", "--format", "csv").decode())))
        self.assertEqual(list(rows[0])[:8], ["test", "runs", "passed", "failed", "errors", "boards", "first_pass",
                                             "first_pass_yield"])
        counts = ("runs", "passed", "failed", "errors", "boards", "first_pass")
        self.assertEqual([{k: r[k] for k in ("test",) + counts} for r in rows if r["runs"]],
                         [{k: str(t[k]) for k in ("test",) + counts} for t in y["tests"]] +
                         [dict({k: str(y["runs"][k]) for k in counts}, test="(runs)")])
        self.assertEqual([(r["test"], r["label"], int(r["count"]), float(r["share"]), float(r["cumulative"]))
                          for r in rows if r["label"]],
                         [(l["test"], l["label"], l["count"], l["share"], l["cumulative"]) for l in y["labels"]])
        # By station and up to a day or an instant, in the query.
        today = time.strftime("%Y-%m-%d", time.gmtime())
        self.boardrun("--board-id", "C", "--station", "other", "BATTERY")
        for args, runs in ((["--station", "other"], 1), (["--until", today], 4), (["--until", "2000-01-01"], 0),
                           (["--since", today + "T00:00:00Z", "--until", "2999-01-01T00:00:00Z"], 4)):
            y = json.loads(self.query("yield", "--format", "json", *args))
            self.assertEqual(y["runs"]["runs"], runs, args)
            self.assertEqual(len(self.history(*args)), runs, args)
        self.assert_sums_agree()

    def test_killed_midrun_keeps_what_was_done(self):
        self.ran(0, "--board-id", "before", "BATTERY")
        p = subprocess.Popen([BOARDRUN, "--boardtest", self.standin, "--results", self.url, "--board-id", "cut",
                              "BATTERY", "KEY911", "AUDIO"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pidfile = os.path.join(self.dir, "key911.pid")
        deadline = time.time() + 30
        while not os.path.exists(pidfile) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        p.send_signal(signal.SIGKILL)
        p.wait()
        with open(pidfile) as f:
            os.killpg(int(f.read()), signal.SIGKILL)  # the test boardrun left behind
        self.check_clean()
        # A question changes nothing: the run stays as it was left, until
        # the next boardrun of this machine records a run.
        self.assertEqual([r["outcome"] for r in self.history()], ["running", "passed"])
        self.ran(0, "--board-id", "after", "AUDIO")
        runs = self.history()
        self.assertEqual([(r["board_id"], r["outcome"]) for r in runs],
                         [("after", "passed"), ("cut", "interrupted"), ("before", "passed")])
        self.assertEqual([x["test"] for x in runs[1]["results"]], ["BATTERY"])
        self.assertEqual([x["test"] for x in runs[2]["results"]], ["BATTERY"])
        self.assert_sums_agree()

    def test_stopped_by_sigterm_is_interrupted(self):
        p = subprocess.Popen([BOARDRUN, "--boardtest", self.standin, "--results", self.url, "--board-id", "stop",
                              "BATTERY", "KEY911", "AUDIO"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pidfile = os.path.join(self.dir, "key911.pid")
        deadline = time.time() + 30
        while not os.path.exists(pidfile) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 1)
        [r] = self.history()
        self.assertEqual((r["outcome"], r["why_stopped"]), ("interrupted", "interrupted by SIGTERM"))
        self.assertEqual([(x["test"], x["verdict"]) for x in r["results"]], [("BATTERY", "pass"), ("KEY911", "error")])
        self.assertIsNotNone(r["ended"])

    def test_boardruns_at_once_lose_nothing(self):
        plan = os.path.join(self.dir, "plan")
        with open(plan, "w") as f:
            f.write("AUDIO\nBATTERY\nBATTERY\n" * 7)
        # Six runs at once on two cores (beside the other checks, under the
        # sanitizers): what is checked here is the records, so no test may
        # run into its time limit for want of a core.
        procs = [subprocess.Popen([BOARDRUN, "--boardtest", self.standin, "--results", self.url, "--board-id",
                                   "B-%d" % i, "--plan", plan, "--limit", "AUDIO=120", "--limit", "BATTERY=120"],
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for i in range(6)]
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, out[-3000:] + err)
        runs = self.history()
        self.assertEqual(sorted(r["board_id"] for r in runs), ["B-%d" % i for i in range(6)])
        for r in runs:
            self.assertEqual(r["outcome"], "passed")
            self.assertEqual(len(r["results"]), 21)

    def test_unreachable_records_stop_before_any_test(self):
        p = run([BOARDRUN, "--boardtest", self.standin, "--results", self.unreachable_url(), "AUDIO"])
        self.assertEqual(p.returncode, 2)
        lines = p.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("boardrun: cannot open the records ("), lines)
        self.assertEqual(p.stdout, b"")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")))

    def test_records_lost_midrun_the_run_goes_on_in_its_reports(self):
        tap = os.path.join(self.dir, "run.tap")
        p = self.boardrun("--tap", tap, "--board-id", "B", "BATTERY", "SENSOR", "AUDIO",
                          env={"HOOK": self.lose_records_hook()})
        self.assertEqual(p.returncode, 2, p.stderr)
        err = p.stderr.decode()
        self.assertIn("cannot record the run any more", err)
        self.assertIn("the run's records are incomplete", err)
        with open(tap) as f:
            self.assertIn("ok 3 - AUDIO", f.read())
        self.restore_records()
        runs = self.history()
        self.assertEqual([x["test"] for x in runs[0]["results"]][:1], ["BATTERY"])

    def test_newer_schema_is_refused(self):
        self.ran(0, "AUDIO")
        self.set_version(99)
        p = self.boardrun("AUDIO")
        self.assertEqual(p.returncode, 2)
        self.assertIn("schema version 99, newer than this boardrun's (%d)" % SCHEMA, p.stderr.decode())
        self.assertEqual(len(p.stderr.decode().splitlines()), 1)

    def test_real_boardtest_on_the_simulated_board(self):
        p = run([BOARDRUN, "--boardtest", WRAPPER, "--results", self.url, "--board-id", "sim", "BATTERY",
                 "GRAPHICS"], env={"BOARDSIM": BOARDSIM, "BOARDSIM_SCENARIO": "healthy"})
        self.assertEqual(p.returncode, 0, p.stderr)
        [r] = self.history()
        self.assertEqual([(x["test"], x["verdict"]) for x in r["results"]], [("BATTERY", "pass"),
                                                                              ("GRAPHICS", "pass")])
        out, _ = self.output(1)
        self.assertTrue(out.startswith(b"[BATTERY] start test"), out)
        # A failure keeps its stable label.
        run([BOARDRUN, "--boardtest", WRAPPER, "--results", self.url, "--board-id", "sim", "BATTERY"],
            env={"BOARDSIM": BOARDSIM, "BOARDSIM_SCENARIO": "battery-zero"})
        [x] = self.history()[0]["results"]
        self.assertEqual((x["verdict"], x["label"]), ("fail", "battery.zero"))

    def test_many_runs_are_answered_in_bounded_memory(self):
        """10,000 runs of 19 results, asked under address-space limits far
        below what holding them all would take: history is written as it is
        read, its filters and limits are the database's."""
        self.ran(0, "--board-id", "first", "AUDIO")  # the schema, by boardrun
        self.fill(10000)
        # Runs B-1 to B-10000 (the later the higher), at stations S-(i % 4).
        out = os.path.join(self.dir, "history.csv")
        limit = "" if SANITIZED else "ulimit -v 131072; "
        p = run(["sh", "-c", limit + 'exec "$@" >"$0"', out, BOARDRUN, "history", "--results", self.url, "--format",
                 "csv"])
        self.assertEqual(p.returncode, 0, p.stderr)
        # Records, not lines: a run's plan is a cell of several lines.
        with open(out, newline="", encoding="utf-8", errors="surrogateescape") as f:
            self.assertEqual(sum(1 for _ in csv.reader(f)), 1 + 10000 * 19 + 1)
        [r] = self.history("--board-id", "B-4321")
        self.assertEqual((r["station"], len(r["results"])), ("S-1", 19))
        if not SERVE:
            return
        # The station's page asks for its last boards; a line's MES for all.
        plan = os.path.join(self.dir, "plan")
        with open(plan, "w") as f:
            f.write("AUDIO\n")
        limit = "" if SANITIZED else "ulimit -s 1024; ulimit -v 393216; "
        serve = subprocess.Popen(["sh", "-c", limit + 'exec "$@"', "sh", BOARDRUN, "serve", "--listen", "127.0.0.1:0",
                                  "--plan", plan, "--boardtest", self.standin, "--results", self.url],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ,
                                                                                          MALLOC_ARENA_MAX="2"))
        try:
            url = re.search(r"at (http://\S+/)", serve.stdout.readline().decode()).group(1)

            def get(path):
                with urllib.request.urlopen(url + path, timeout=60) as answer:
                    return json.loads(answer.read())

            self.assertEqual([r["board_id"] for r in get("api/history?limit=10&station=S-2")],
                             ["B-%d" % i for i in range(9998, 9958, -4)])
            self.assertEqual(len(get("api/history")), 10001)
            self.assertEqual(get("api/history?board_id=B-7")[0]["station"], "S-3")
            self.assertIsNone(serve.poll())
        finally:
            serve.terminate()
            _, err = serve.communicate(timeout=30)
        self.assertEqual(serve.returncode, 0, err)

    @contextlib.contextmanager
    def served(self, plan, **env):
        """boardrun serve of these records with PLAN (and ENV), its page's
        token read as a browser reads it; it must stop cleanly at the end."""
        serve = subprocess.Popen([BOARDRUN, "serve", "--listen", "127.0.0.1:0", "--plan", plan, "--boardtest",
                                  self.standin, "--results", self.url], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, **env))
        test = self

        class Station:
            url = re.search(r"at (http://\S+/)", serve.stdout.readline().decode()).group(1)
            with urllib.request.urlopen(url, timeout=30) as page:
                token = re.search(rb'name="boardrun-token" content="([0-9a-f]+)"', page.read()).group(1).decode()

            def post(self, path, body):
                """POST of BODY; the run's id it answers with."""
                req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                             headers={"Content-Type": "application/json",
                                                      "X-Boardrun-Token": self.token})
                with urllib.request.urlopen(req, timeout=30) as answer:
                    return json.loads(answer.read())["id"]

            def finished(self, run_id):
                deadline = time.time() + 60
                while time.time() < deadline:
                    with urllib.request.urlopen(self.url + "api/runs/" + run_id, timeout=30) as answer:
                        run = json.loads(answer.read())
                    if run["state"] == "finished":
                        return run
                    time.sleep(0.1)
                test.fail("run %s did not finish" % run_id)

        st = Station()
        try:
            yield st
            self.assertIsNone(serve.poll())
        finally:
            serve.terminate()
            _, st.err = serve.communicate(timeout=30)
        self.assertEqual(serve.returncode, 0, st.err)

    def test_serve_records_lost_midrun_the_board_is_retested_and_the_next_is_recorded(self):
        if not SERVE:
            return
        plan = os.path.join(self.dir, "plan")
        with open(plan, "w") as f:
            f.write("BATTERY\nSENSOR\nAUDIO\n")
        once = os.path.join(self.dir, "lost-once")
        hook = "[ -e %s ] || { touch %s; %s; }" % (once, once, self.lose_records_hook())
        with self.served(plan, HOOK=hook) as st:
            lost = st.finished(st.post("api/runs", {"board_id": "B-LOST"}))
            # Every test passed, but nothing of it is kept: not a pass.
            self.assertEqual([t["verdict"] for t in lost["tests"]], ["pass", "skip", "skip"])
            self.assertEqual((lost["outcome"], lost["records"]), ("records-failed", "failed"))
            self.assertTrue(lost["records_error"])
            self.restore_records()
            # The station reconnects for the next board.
            kept = st.finished(st.post("api/runs", {"board_id": "B-NEXT"}))
            self.assertEqual((kept["outcome"], kept["records"]), ("passed", "ok"))
        self.assertIn(b"cannot record the run any more", st.err)
        [r] = self.history("--board-id", "B-NEXT")
        self.assertEqual((r["outcome"], len(r["results"])), ("passed", 3))

    def test_questions_need_only_read_access(self):
        self.ran(0, "--board-id", "R-1", "BATTERY")
        for how, prefix, url in self.read_only_ways():
            h, y = (run(prefix + [BOARDRUN, cmd, "--results", url, "--format", "json"] + args)
                    for cmd, args in (("history", ["--board-id", "R-1"]), ("yield", [])))
            self.assertEqual((h.returncode, y.returncode), (0, 0), (how, h.stderr, y.stderr))
            self.assertEqual([r["outcome"] for r in json.loads(h.stdout)], ["passed"], how)
            self.assertEqual({t["test"]: t["passed"] for t in json.loads(y.stdout)["tests"]}, {"BATTERY": 1}, how)

    def live_run(self, board):
        """A boardrun mid-run (KEY911 waits); kill_live() ends it."""
        live = subprocess.Popen([BOARDRUN, "--boardtest", self.standin, "--results", self.url, "--station", "S",
                                 "--board-id", board, "KEY911"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pidfile = os.path.join(self.dir, "key911.pid")
        deadline = time.time() + 30
        while not os.path.exists(pidfile) and time.time() < deadline:
            time.sleep(0.05)
        return live

    def kill_live(self, live):
        live.kill()
        live.wait()
        pidfile = os.path.join(self.dir, "key911.pid")
        with open(pidfile) as f:
            os.killpg(int(f.read()), signal.SIGKILL)
        os.unlink(pidfile)

    def test_first_schema_is_read_as_it_is_and_brought_up_by_a_run(self):
        """Records as earlier boardruns left them (the first released one's,
        and a station's file of schema 2, without retests and reasons):
        questions read them unchanged (and mark nothing); the next run
        brings them up, and their runs count."""
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        for version in (1, 2, 3):
            if version > 1:
                self.url = self.new_url()
            self.ran(0, "--board-id", "old", "BATTERY")
            older = ["DROP TABLE %s" % t for t in ("sum_runs", "sum_tests", "sum_labels", "board_first",
                                                   "board_station_first", "sum_runs_day", "sum_tests_day",
                                                   "sum_labels_day", "slot_states", "sum_open")]
            older += ["ALTER TABLE runs DROP COLUMN slot"]
            older += ["ALTER TABLE results DROP COLUMN %s" % c for c in ("value", "band_low", "band_high")]
            older += ["DROP TABLE station_beats", "DROP INDEX runs_operator", "ALTER TABLE runs DROP COLUMN operator",
                      "ALTER TABLE results DROP COLUMN answered_by"]
            if version < 3:
                older += ["ALTER TABLE runs DROP COLUMN retest_of", "ALTER TABLE runs DROP COLUMN why_stopped"]
            if version == 1:
                older += ["DROP INDEX IF EXISTS runs_station", "DROP INDEX runs_started",
                          "CREATE INDEX runs_started ON runs (started)"]
            for sql in older + ["UPDATE schema_version SET version = %d" % version,
                                # left running by a boardrun of this machine, gone since
                                "INSERT INTO runs (board_id, station, plan, build, started, outcome, owner) SELECT"
                                " board_id, station, plan, build, '2000-01-01T00:00:00Z', 'running',"
                                " '%s %s 999999999 1' FROM runs" % (os.uname().nodename, boot)]:
                self.sql(sql)
            self.assertEqual([(r["outcome"], r["retest_of"], r["why_stopped"], r["operator"]) for r in self.history()],
                             [("passed", None, None, ""), ("running", None, None, "")], version)
            # Older runs have no operator: a question for one finds none of them.
            self.assertEqual(self.history("--operator", "OP-1"), [], version)
            self.assertEqual(json.loads(self.query("yield", "--format", "json"))["runs"]["runs"], 2)
            self.assertEqual(self.sql("SELECT version FROM schema_version"), [(version,)])
            self.ran(0, "--board-id", "new", "--operator", "OP-1", "BATTERY")
            self.assertEqual(self.sql("SELECT version FROM schema_version"), [(SCHEMA,)])
            self.assertEqual([(r["board_id"], r["outcome"], r["operator"]) for r in self.history()],
                             [("new", "passed", "OP-1"), ("old", "passed", ""), ("old", "interrupted", "")])
            self.assertEqual([r["board_id"] for r in self.history("--operator", "OP-1")], ["new"])
            y = json.loads(self.query("yield", "--format", "json"))
            self.assertEqual(([t["runs"] for t in y["tests"]], y["runs"]["errors"], y["runs"]["first_pass"]),
                             ([2], 1, 2), version)
            self.assert_sums_agree()

    def test_hourly_summaries_are_counted_into_days_when_brought_up(self):
        """Records of a boardrun that kept summaries by hour alone: questions
        read them as they are, and the next run counts their runs by day too."""
        self.ran(0, "--board-id", "A", "BATTERY")
        self.ran(1, "--board-id", "B", "BATTERY", env={"VOLTS": self.volts("0")})
        for sql in ["DROP TABLE sum_runs_day", "DROP TABLE sum_tests_day", "DROP TABLE sum_labels_day",
                    "DROP TABLE sum_open", "DROP TABLE slot_states", "ALTER TABLE runs DROP COLUMN slot",
                    "UPDATE schema_version SET version = 5"]:
            self.sql(sql)
        self.assertEqual(json.loads(self.query("yield", "--format", "json"))["runs"]["runs"], 2)
        self.ran(0, "--board-id", "C", "BATTERY")
        self.assertEqual(self.sql("SELECT version FROM schema_version"), [(SCHEMA,)])
        # In the days, or in the open hour (C's, opened again) they are read with.
        self.assertEqual(self.sql("SELECT SUM(runs), SUM(passed) FROM (SELECT runs, passed FROM sum_runs_day"
                                  " UNION ALL SELECT m.runs, m.passed FROM sum_runs m JOIN sum_open o"
                                  " ON o.hour = m.hour AND o.station = m.station) x"), [(3, 2)])
        y = json.loads(self.query("yield", "--format", "json"))
        self.assertEqual((y["runs"]["runs"], y["runs"]["failed"], y["labels"][0]["count"]), (3, 1, 1))
        self.assert_sums_agree()

    @unittest.skipUnless(shutil.which("faketime"), "faketime is not installed")
    def test_an_hour_is_counted_into_its_day_once_its_runs_have_ended(self):
        """A result counts in its hour alone while the hour is open; a run
        that begins in a later hour, at any station, adds the open hours
        whose runs have all ended into their days.  A run whose clock lies
        in a closed hour opens it again.  At every step each question
        answers from the summaries as it does from the runs alone (one
        operator's runs are read from the runs)."""
        release = os.path.join(self.dir, "release")
        env = dict(os.environ, FAKETIME_DONT_FAKE_MONOTONIC="1",
                   HOOK="while [ ! -e %s ]; do sleep 0.05; done" % release)

        def at(when, station, *tests, volts=None):
            e = dict(env, VOLTS=self.volts(*volts)) if volts else env
            return subprocess.Popen(["faketime", "-f", "@2026-03-02 " + when, BOARDRUN, "--boardtest", self.standin,
                                     "--results", self.url, "--operator", "OP", "--station", station,
                                     "--limit", "SENSOR=120", "--board-id", "B" + when] + self.SLACK + list(tests),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)

        def ran(p, code):
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, code, (out, err))

        def agree(open_hours):
            self.assertEqual([h for (h,) in self.sql("SELECT hour FROM sum_open ORDER BY hour")], open_hours)
            self.assert_sums_agree()
            for args in ([], ["--since", "2026-03-02", "--until", "2026-03-03"], ["--station", "s1"],
                         ["--since", "2026-03-02T10:30:00Z"],
                         ["--since", "2026-03-01", "--until", "2026-03-02T11:00:00Z"]):
                sums = json.loads(self.query("yield", "--format", "json", *args))
                runs = json.loads(self.query("yield", "--format", "json", "--operator", "OP", *args))
                self.assertEqual([sums[k] for k in ("tests", "runs", "labels")],
                                 [runs[k] for k in ("tests", "runs", "labels")], args)

        ran(at("10:30:00", "s1", "BATTERY", volts=["0"]), 1)
        agree(["2026-03-02T10"])
        # A run of 10:59 writes its first result and waits in its second.
        going = at("10:59:59", "s1", "BATTERY", "SENSOR")
        while self.sql("SELECT COUNT(*) FROM results") != [(2,)]:
            self.assertIsNone(going.poll())
            time.sleep(0.05)
        # Another station's first run of 11:00: 10:00 stays open while the
        # run of 10:59 runs on, and ends in it.
        ran(at("11:00:30", "s2", "AUDIO"), 0)
        agree(["2026-03-02T10", "2026-03-02T11"])
        open(release, "w").close()
        ran(going, 0)
        agree(["2026-03-02T10", "2026-03-02T11"])
        # The next run of a later hour closes 10:00 into its day.
        ran(at("11:10:00", "s2", "AUDIO"), 0)
        agree(["2026-03-02T11"])
        self.assertEqual(self.sql("SELECT runs, failed FROM sum_runs_day WHERE day = '2026-03-02'"), [(2, 1)])
        # A station whose clock is behind fails a board at 10:45: the hour
        # is open again (the day of s1 left with no counts has no row),
        # and closed again with its third run by the next of 11:00.
        ran(at("10:45:00", "s1", "BATTERY", volts=["0"]), 1)
        agree(["2026-03-02T10", "2026-03-02T11"])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM sum_runs_day"), [(0,)])
        ran(at("11:20:00", "s2", "AUDIO"), 0)
        agree(["2026-03-02T11"])
        self.assertEqual(self.sql("SELECT runs, failed FROM sum_runs_day WHERE day = '2026-03-02'"), [(3, 2)])

    def test_the_fixture_slot_of_each_run_is_in_its_history(self):
        """A run's fixture slot comes back in history's JSON, at the end of
        its CSV, in the table and in the API's history; a run without a
        fixture has none."""
        self.ran(0, "--board-id", "A", "BATTERY")
        self.ran(0, "--board-id", "B", "BATTERY")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM runs WHERE slot IS NULL"), [(2,)])
        self.sql("UPDATE runs SET slot = %s WHERE board_id = %s" % (self.bytes_sql("2,<b>"), self.bytes_sql("B")))
        self.assertEqual([(r["board_id"], r["slot"]) for r in self.history()], [("B", "2,<b>"), ("A", "")])
        csv_rows = list(csv.reader(io.StringIO(self.query("history", "--format", "csv").decode())))
        self.assertEqual(csv_rows[0][-1], "slot")
        self.assertEqual([(r[2], r[-1]) for r in csv_rows[1:]], [("B", "2,<b>"), ("A", "")])
        self.assertIn(b"  slot 2,<b>", self.query("history", "--board-id", "B"))
        self.assertNotIn(b"slot", self.query("history", "--board-id", "A"))
        if SERVE:
            plan = os.path.join(self.dir, "plan")
            with open(plan, "w") as f:
                f.write("BATTERY\n")
            with self.served(plan) as st:
                with urllib.request.urlopen(st.url + "api/history?limit=5", timeout=30) as answer:
                    self.assertEqual([(r["board_id"], r["slot"]) for r in json.loads(answer.read())],
                                     [("B", "2,<b>"), ("A", "")])

    def test_stopped_at_the_first_failure_says_why(self):
        p = self.boardrun("--stop-at-first-failure", "--board-id", "F", "AUDIO", "BATTERY", "SENSOR",
                          env={"VOLTS": self.volts("0")})
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b"1 test not run: stopped at the first failure: BATTERY", p.stdout)
        [r] = self.history()
        self.assertEqual((r["outcome"], r["why_stopped"], [x["test"] for x in r["results"]]),
                         ("failed", "stopped at the first failure: BATTERY", ["AUDIO", "BATTERY"]))
        rows = list(csv.reader(io.StringIO(self.query("history", "--format", "csv").decode(), newline="")))
        self.assertEqual(rows[0][14:16], ["retest_of", "why_stopped"])
        self.assertEqual(rows[1][14:16], ["", "stopped at the first failure: BATTERY"])
        with open(os.path.join(self.dir, "ran")) as f:
            self.assertEqual(f.read().split(), ["AUDIO", "BATTERY"])

    def test_a_reading_is_kept_as_a_number_with_its_band(self):
        """BATTERY's millivolts and the band it was held to, in history's
        JSON and CSV (the last columns); none where nothing was read (JSON:
        no such fields)."""
        cases = [  # the reading printed, BATTERY's verdict, (value, band_low, band_high)
            ("4012", "pass", (4012, 3000, 4500)),
            ("5000", "fail", (5000, 3000, 4500)),
            ("0", "fail", (None, None, None)),  # its own failure line: no reading held to the band
        ]
        for reading, verdict, want in cases:
            self.boardrun("--board-id", "R-" + reading, "BATTERY", "AUDIO", env={"VOLTS": self.volts(reading)})
            [r] = self.history("--board-id", "R-" + reading)
            got = [(x["test"], x["verdict"], (x.get("value"), x.get("band_low"), x.get("band_high")))
                   for x in r["results"]]
            self.assertEqual(got, [("BATTERY", verdict, want), ("AUDIO", "skip", (None, None, None))], reading)
            rows = list(csv.reader(io.StringIO(self.query("history", "--format", "csv", "--board-id",
                                                          "R-" + reading).decode(), newline="")))
            self.assertEqual(rows[0][21:24], ["value", "band_low", "band_high"])
            self.assertEqual(rows[1][21:24], ["" if v is None else str(v) for v in want], reading)
            self.assertEqual(rows[2][21:24], ["", "", ""])
        self.assert_sums_agree()

    def volts(self, *readings):
        path = os.path.join(self.dir, "volts")
        with open(path, "w") as f:
            f.write("".join(r + "\n" for r in readings))
        return path

    def test_serve_retest_is_a_second_attempt(self):
        """The page retests a board's failed test: a run of its own, which
        the records keep as the retest of the first; the board's first
        attempt still decides its first-pass yield."""
        if not SERVE:
            return
        plan = os.path.join(self.dir, "plan")
        with open(plan, "w") as f:
            f.write("AUDIO\nBATTERY\n")
        with self.served(plan, VOLTS=self.volts("0", "4012")) as st:
            first = st.post("api/runs", {"board_id": "B-0200"})
            self.assertEqual(st.finished(first)["outcome"], "failed")
            second = st.post("api/runs/%s/retest" % first, {"item": 2})
            run = st.finished(second)
            self.assertEqual((run["outcome"], run["retest_of"], [t["name"] for t in run["tests"]]),
                             ("passed", first, ["BATTERY"]))
        runs = self.history()
        self.assertEqual([(r["outcome"], r["retest_of"]) for r in runs],
                         [("passed", runs[1]["id"]), ("failed", None)])
        y = json.loads(self.query("yield", "--format", "json"))
        tests = {t["test"]: (t["runs"], t["passed"], t["boards"], t["first_pass"]) for t in y["tests"]}
        self.assertEqual(tests["BATTERY"], (2, 1, 1, 0))
        self.assertEqual((y["runs"]["runs"], y["runs"]["boards"], y["runs"]["first_pass"]), (2, 1, 0))
        self.assert_sums_agree()

    def test_who_tested_what(self):
        """A run keeps its operator (--operator, or the badge signed on at
        the station) and each answer who gave it; history and yield ask by
        operator; an id that is no badge's is refused, nothing recorded."""
        for options in (["--operator", ""], ["--operator", "x" * 65], ["--operator", "A\x01B"]):
            p = self.boardrun("--board-id", "refused", *options, "AUDIO")
            self.assertEqual(p.returncode, 2, (options, p.stderr))
            self.assertIn(b"--operator", p.stderr)
        self.ran(0, "--board-id", "B-CLI", "--operator", "OP-7 night", "BATTERY")
        self.ran(0, "--board-id", "B-NONE", "BATTERY")
        if SERVE:
            plan = os.path.join(self.dir, "plan")
            with open(plan, "w") as f:
                f.write("LED\nBATTERY\n")
            serve = subprocess.Popen([BOARDRUN, "serve", "--listen", "127.0.0.1:0", "--plan", plan, "--boardtest",
                                      self.standin, "--results", self.url, "--station", "S1", "--operator", "OP-1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                url = re.search(r"at (http://\S+/)", serve.stdout.readline().decode()).group(1)
                with urllib.request.urlopen(url, timeout=30) as page:
                    token = re.search(rb'name="boardrun-token" content="([0-9a-f]+)"', page.read()).group(1).decode()

                def call(path, body=None):
                    req = urllib.request.Request(url + path, data=None if body is None else json.dumps(body).encode(),
                                                 headers={"Content-Type": "application/json",
                                                          "X-Boardrun-Token": token})
                    try:
                        with urllib.request.urlopen(req, timeout=30) as answer:
                            return answer.status, json.loads(answer.read())
                    except urllib.error.HTTPError as e:
                        return e.code, json.loads(e.read())

                def asking(run_id):
                    deadline = time.time() + 60
                    while time.time() < deadline:
                        run = call("api/runs/" + run_id)[1]
                        if run["tests"][0]["state"] == "asking" or run["state"] == "finished":
                            return run
                        time.sleep(0.05)
                    self.fail("run %s asked nothing" % run_id)

                self.assertEqual(call("api/state")[1]["operator"], "OP-1")
                for body, code in (({"id": "x" * 65}, "too-long"), ({"id": "A\nB"}, "bad-operator-id"),
                                   ({"id": ""}, "bad-operator-id")):
                    status, answer = call("api/operator", body)
                    self.assertEqual((status, answer.get("code")), (400, code), body)
                # OP-1 starts the board; OP-2 signs on meanwhile and answers.
                first = call("api/runs", {"board_id": "B-S1"})[1]["id"]
                run = asking(first)
                self.assertEqual(run["tests"][0]["state"], "asking", run)
                # The station's heartbeat says what it does now, for the line.
                deadline = time.time() + 30
                while ("S1", "asking", "B-S1", "LED", "OP-1") not in self.beats() and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.beats(), [("S1", "asking", "B-S1", "LED", "OP-1")])
                self.assertEqual(call("api/operator", {"id": "OP-2"})[0], 200)
                self.assertEqual(call("api/runs/%s/answers" % first, {"test": "LED", "answer": "yes"})[0], 200)
                while call("api/runs/" + first)[1]["state"] != "finished":
                    time.sleep(0.05)
                # The station's own questions ask by operator too.
                self.assertEqual([r["board_id"] for r in call("api/history?operator=OP-1")[1]], ["B-S1"])
                self.assertEqual(call("api/yield?operator=OP-1")[1]["runs"]["runs"], 1)
                self.assertEqual(call("api/history?operator=OP-2")[1], [])
                self.assertEqual(call("api/operator/leave", {})[0], 200)
                self.assertEqual(call("api/state")[1]["operator"], "")
                # Nobody signed on: the API still starts a run, of no operator.
                second = call("api/runs", {"board_id": "B-S2"})[1]["id"]
                asking(second)
                call("api/runs/%s/answers" % second, {"test": "LED", "answer": "no"})
                while call("api/runs/" + second)[1]["state"] != "finished":
                    time.sleep(0.05)
            finally:
                serve.terminate()
                _, err = serve.communicate(timeout=30)
            self.assertEqual(serve.returncode, 0, err)
            self.assertEqual(self.beats(), [("S1", "stopped", "", "", "")])
        runs = {r["board_id"]: r for r in self.history()}
        self.assertNotIn("refused", runs)
        self.assertEqual((runs["B-CLI"]["operator"], runs["B-NONE"]["operator"]), ("OP-7 night", ""))
        self.assertEqual([x["answered_by"] for x in runs["B-CLI"]["results"]], [""])
        if SERVE:
            self.assertEqual((runs["B-S1"]["operator"], runs["B-S2"]["operator"]), ("OP-1", ""))
            self.assertEqual([(x["answer"], x["answered_by"]) for x in runs["B-S1"]["results"]],
                             [("yes", "OP-2"), ("", "")])
            self.assertEqual([(x["answer"], x["answered_by"]) for x in runs["B-S2"]["results"]],
                             [("no", ""), ("", "")])
        self.assertEqual([r["board_id"] for r in self.history("--operator", "OP-7 night")], ["B-CLI"])
        self.assertEqual(self.history("--operator", "OP-2"), [])
        y = json.loads(self.query("yield", "--format", "json", "--operator", "OP-7 night"))
        self.assertEqual((y["runs"]["runs"], [t["test"] for t in y["tests"]]), (1, ["BATTERY"]))
        # The CSV carries what the JSON does: its new columns after the old ones.
        rows = list(csv.reader(io.StringIO(self.query("history", "--format", "csv", "--operator", "OP-7 night")
                                           .decode("utf-8", "surrogateescape"), newline="")))
        self.assertEqual(rows[0], ["run", "started", "board_id", "station", "outcome", "seq", "test", "verdict",
                                   "label", "reason", "seconds", "exit_status", "signal", "answer", "retest_of",
                                   "why_stopped", "operator", "answered_by", "ended", "build", "plan", "value",
                                   "band_low", "band_high", "slot"])
        r = runs["B-CLI"]
        self.assertEqual(rows[1][16:21], ["OP-7 night", "", r["ended"], r["build"], r["plan"]])
        self.assertIn(b"operator OP-7 night", self.query("history", "--operator", "OP-7 night"))

    def test_yield_counts_a_test_once_a_run_and_boards_once(self):
        """The plan names BATTERY twice: each run counts once for it, passed
        when both passed; boards count once."""
        plan = os.path.join(self.dir, "plan")
        with open(plan, "w") as f:
            f.write("BATTERY\nAUDIO\nBATTERY\n")
        volts = os.path.join(self.dir, "volts")
        for board, readings in (("A", "4012 4012"), ("B", "4012 0"), ("C", "0 0"), ("B", "4012 4012")):
            with open(volts, "w") as f:
                f.write(readings.replace(" ", "\n") + "\n")
            self.boardrun("--board-id", board, "--plan", plan, env={"VOLTS": volts})
        y = json.loads(self.query("yield", "--format", "json"))
        got = {t["test"]: {k: t[k] for k in ("runs", "passed", "failed", "errors", "boards", "first_pass")}
               for t in y["tests"]}
        self.assertEqual(got, {"BATTERY": dict(runs=4, passed=2, failed=2, errors=0, boards=3, first_pass=1),
                               "AUDIO": dict(runs=4, passed=0, failed=0, errors=0, boards=3, first_pass=3)})
        self.assertEqual(y["runs"], dict(runs=4, passed=2, failed=2, errors=0, boards=3, first_pass=1,
                                         first_pass_yield=round(1 / 3, 4)))
        self.assertEqual([(l["test"], l["label"], l["count"]) for l in y["labels"]],
                         [("BATTERY", "battery.zero", 2)])
        self.assertIn(b"33.3% (1 of 3 boards)", self.query("yield"))
        self.assert_sums_agree()

    def test_the_build_is_named_by_its_bytes_or_as_given(self):
        with open(self.standin, "rb") as f:
            own = "sha256:" + hashlib.sha256(f.read()).hexdigest()
        cases = [  # options, the build the records name (None: refused, nothing recorded)
            ([], own),
            (["--build", "sha256:" + "ab" * 32], "sha256:" + "ab" * 32),
            (["--via", "env"], "unknown"),                 # the far side's file: not read here
            (["--via", "env", "--build", "line-7 r42"], "line-7 r42"),
            (["--build", "a\nb"], None),
            (["--build", ""], None),
            (["--build", "x" * 201], None),
        ]
        for i, (options, build) in enumerate(cases):
            p = self.boardrun("--board-id", "B-%d" % i, *options, "AUDIO")
            self.assertEqual(p.returncode, 0 if build else 2, (options, p.stderr))
            runs = self.history("--board-id", "B-%d" % i)
            self.assertEqual([r["build"] for r in runs], [build] if build else [], options)

    def test_table_and_csv_disarm_what_a_terminal_or_a_spreadsheet_would_run(self):
        # board id, as the table shows it, as a spreadsheet reads its CSV cell
        cases = [
            (b"B\xc2\x9b31m", b"B\\xc2\\x9b31m", b"B\xc2\x9b31m"),    # C1 CSI
            (b"B\xc2\x85-", b"B\\xc2\\x85-", b"B\xc2\x85-"),          # C1 NEL
            (b"B\xc2\xa0\xc3\xa9", b"B\xc2\xa0\xc3\xa9", b"B\xc2\xa0\xc3\xa9"),  # no control: as it is
            (b'=HYPERLINK("http://x","y")', b'=HYPERLINK("http://x","y")', b"'=HYPERLINK(\"http://x\",\"y\")"),
            (b"+41", b"+41", b"'+41"),
            (b"-2+3", b"-2+3", b"'-2+3"),
            (b"@SUM(A1)", b"@SUM(A1)", b"'@SUM(A1)"),
            (b"\t=1", b"\\x09=1", b"'\t=1"),
            (b"\r=1", b"\\x0d=1", b"'\r=1"),
            (b"B=1", b"B=1", b"B=1"),
        ]
        for board, _, _ in cases:
            p = self.boardrun("--board-id", os.fsdecode(board), "AUDIO")
            self.assertEqual(p.returncode, 0, (board, p.stdout, p.stderr))
        table = self.query("history")
        rows = list(csv.reader(io.StringIO(self.query("history", "--format", "csv").decode(
            "utf-8", "surrogateescape"), newline="")))
        cells = [self.back(r[2]) for r in reversed(rows[1:])]
        for (board, shown, cell), got in zip(cases, cells):
            self.assertIn(b"Z  " + shown + b"  ", table, board)
            self.assertEqual(got, cell, board)
        self.assertEqual([self.back(r["board_id"]) for r in reversed(self.history())], [c[0] for c in cases])

    def test_a_run_of_another_machine_or_container_is_not_taken_for_gone(self):
        """A boardrun mid-run, and another starting beside it on the same
        records with the same host name and station: only a boardrun of the
        same machine, in the same process space, may find the first gone."""
        here = os.path.join(self.dir, "machine")
        with open(here + "-id", "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        with open(here + "-boot", "w") as f:
            f.write("11111111-2222-3333-4444-555555555555\n")
        another_machine = ("mount --bind %s-id /etc/machine-id && " % here +
                           "mount --bind %s-boot /proc/sys/kernel/random/boot_id && " % here)
        rebooted = "mount --bind %s-boot /proc/sys/kernel/random/boot_id && " % here
        cases = [  # where the second boardrun runs, what becomes of the first's run
            ("another machine of the same host name", ["unshare", "--mount", "sh", "-c", another_machine +
                                                       'exec "$@"', "sh"], "running"),
            ("a container of its own (pids)", ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                                               '"$@"; exit $?', "sh"], "running"),
            ("this machine after a reboot", ["unshare", "--mount", "sh", "-c", rebooted + 'exec "$@"', "sh"],
             "interrupted"),
        ]
        for how, wrap, outcome in cases:
            live = self.live_run(how)
            try:
                p = run(wrap + [BOARDRUN, "--boardtest", self.standin, "--results", self.url, "--station", "S",
                                "--board-id", "beside", "AUDIO"])
                self.assertEqual(p.returncode, 0, (how, p.stderr))
                self.assertEqual([r["outcome"] for r in self.history("--board-id", how)], [outcome], how)
            finally:
                self.kill_live(live)


class SqliteRecords(Records, unittest.TestCase):
    def new_url(self):
        self.count = getattr(self, "count", 0) + 1
        self.db = os.path.join(self.dir, "records.db" if self.count == 1 else "records-%d.db" % self.count)
        return "sqlite:" + self.db

    def output(self, seq):
        with sqlite3.connect(self.db) as c:
            return c.execute("SELECT stdout, stderr FROM outputs WHERE seq = ?", (seq,)).fetchone()

    def check_clean(self):
        with sqlite3.connect(self.db) as c:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(c.execute("PRAGMA journal_mode").fetchone()[0], "wal")

    def unreachable_url(self):
        return "sqlite:" + os.path.join(self.dir, "no", "such", "dir", "r.db")

    def beats(self):
        return self.sql("SELECT CAST(station AS TEXT), state, CAST(board_id AS TEXT), test, CAST(operator AS TEXT)"
                        " FROM station_beats ORDER BY station")

    def bytes_sql(self, text):
        return "CAST('%s' AS BLOB)" % text

    def set_version(self, v):
        with sqlite3.connect(self.db) as c:
            c.execute("UPDATE schema_version SET version = ?", (v,))

    def sql(self, statement):
        c = sqlite3.connect(self.db)
        try:
            with c:
                return c.execute(statement).fetchall()
        finally:
            c.close()

    def fill(self, runs):
        """Runs B-1 to B-RUNS of 19 results each, written in two statements."""
        c = sqlite3.connect(self.db)
        with c:
            c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                      " INSERT INTO runs (board_id, station, plan, build, started, ended, outcome, owner)"
                      " SELECT CAST('B-' || i AS BLOB), CAST('S-' || (i % 4) AS BLOB), CAST('plan' AS BLOB),"
                      " CAST('build' AS BLOB), strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' minutes'),"
                      " strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' minutes'), 'passed', 'fill'"
                      " FROM n", (runs,))
            c.execute("WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 19)"
                      " INSERT INTO results (run_id, seq, test, verdict, label, reason, seconds, exit_status,"
                      " exit_signal, answer) SELECT id, j, 'T' || j, 'pass', '', CAST('fine' AS BLOB), 1.5, 0,"
                      " NULL, '' FROM runs, k WHERE owner = 'fill'")
        c.close()

    def test_summaries_of_a_schema_6_file_move_into_tables_keyed_alone(self):
        """A file of the boardrun before: its summaries have a row id beside
        their key.  The next run moves them, rows and counts, into tables
        keyed by the key alone, and counts its own there."""
        self.ran(0, "--board-id", "A", "BATTERY")
        self.ran(1, "--board-id", "B", "BATTERY", env={"VOLTS": self.volts("0")})
        tables = ("sum_runs", "sum_tests", "sum_labels", "sum_runs_day", "sum_tests_day", "sum_labels_day",
                  "board_first", "board_station_first")
        self.as_kept_before_open_hours()
        before = {t: self.sql("SELECT * FROM %s ORDER BY 1, 2" % t) for t in tables}
        for t in tables:
            (ddl,) = self.sql("SELECT sql FROM sqlite_master WHERE name = '%s'" % t)[0]
            self.assertIn("WITHOUT ROWID", ddl)
            for sql in ["ALTER TABLE %s RENAME TO old" % t, ddl.replace(" WITHOUT ROWID", ""),
                        "INSERT INTO %s SELECT * FROM old" % t, "DROP TABLE old"]:
                self.sql(sql)
        self.set_version(6)
        self.assertEqual(json.loads(self.query("yield", "--format", "json"))["runs"]["runs"], 2)
        self.ran(0, "--board-id", "C", "BATTERY")
        self.assertEqual(self.sql("SELECT version FROM schema_version"), [(SCHEMA,)])
        for t in tables:
            (ddl,) = self.sql("SELECT sql FROM sqlite_master WHERE name = '%s'" % t)[0]
            self.assertIn("WITHOUT ROWID", ddl, t)
        # What C's run adds to: none of its labels, the firsts of A and B kept.
        self.assertEqual(self.sql("SELECT * FROM sum_labels ORDER BY 1, 2"), before["sum_labels"])
        self.assertEqual(self.sql("SELECT * FROM board_first ORDER BY 1, 2")[:2], before["board_first"])
        y = json.loads(self.query("yield", "--format", "json"))
        self.assertEqual((y["runs"]["runs"], y["runs"]["failed"], y["labels"][0]["count"]), (3, 1, 1))
        self.assert_sums_agree()
        self.check_clean()

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_each_result_is_on_the_disk_before_the_next_test(self):
        """A station that loses power keeps every result it showed: each
        result's commit is synced to the disk, not only at checkpoints."""
        trace = os.path.join(self.dir, "trace")
        p = run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,execve", "-o", trace, BOARDRUN, "--boardtest",
                 self.standin, "--results", self.url] + self.SLACK + ["--board-id", "A", "AUDIO", "BATTERY", "SENSOR"],
                # LeakSanitizer cannot look at a traced process.
                env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"})
        self.assertEqual(p.returncode, 0, p.stderr)
        # What happened from each test's start to the next's: a sync there
        # means the first one's result was on the disk before the next began.
        between, tests = [], 0
        with open(trace) as f:
            for line in f:
                if "execve(\"%s\"" % self.standin in line:
                    tests += 1
                    between.append([])
                elif "sync(" in line and between:
                    between[-1].append(line)
        self.assertEqual(tests, 3)
        self.assertTrue(all(between[:-1]), between)

    def read_only_ways(self):
        """(how, command prefix, URL) by which the records can only be read."""
        os.chmod(self.dir, 0o755)
        os.chmod(self.db, 0o644)
        link = os.path.join(self.dir, "link.db")
        os.symlink(self.db, link)
        ways = [("a file of another user's", ["runuser", "-u", "nobody", "--"], self.url),
                ("a file of another user's, through a link", ["runuser", "-u", "nobody", "--"], "sqlite:" + link)]
        self.mount = os.path.join(self.dir, "ro")
        os.mkdir(self.mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.mount], check=True)
        shutil.copy(self.db, self.mount)
        subprocess.run(["mount", "-o", "remount,ro", self.mount], check=True)
        ways.append(("a read-only mount", [], "sqlite:" + os.path.join(self.mount, "records.db")))
        yield from ways
        # A station's run writing them meanwhile: its log and shared index
        # are there, and another user's.
        live = self.live_run("live")
        try:
            yield "a file of another user's, written meanwhile", ["runuser", "-u", "nobody", "--"], self.url
        finally:
            self.kill_live(live)

    # A full disk: the records on a small file system of their own, which
    # the SENSOR stand-in fills while it runs.
    def setUp(self):
        super().setUp()
        self.mount = None

    def tearDown(self):
        if self.mount:
            subprocess.run(["umount", self.mount])
        super().tearDown()

    def small_disk(self):
        self.mount = os.path.join(self.dir, "disk")
        os.mkdir(self.mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.mount], check=True)
        self.db = os.path.join(self.mount, "records.db")
        self.url = "sqlite:" + self.db

    def lose_records_hook(self):
        self.small_disk()
        return "dd if=/dev/zero of=%s/fill bs=4k 2>/dev/null; sync" % self.mount

    def restore_records(self):
        os.unlink(os.path.join(self.mount, "fill"))

    def test_full_disk_stops_before_any_test(self):
        self.small_disk()
        subprocess.run("dd if=/dev/zero of=%s/fill bs=4k 2>/dev/null" % self.mount, shell=True)
        p = self.boardrun("AUDIO")
        self.assertEqual(p.returncode, 2)
        lines = p.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("full", lines[0])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")))

    def test_a_question_never_makes_a_database(self):
        p = run([BOARDRUN, "history", "--results", self.url])
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.decode(), "boardrun: no records at %s: No such file or directory\n" % self.db)
        self.assertFalse(os.path.exists(self.db))

    def test_a_question_makes_no_records_of_an_empty_file(self):
        open(self.db, "w").close()
        p = run([BOARDRUN, "history", "--results", self.url])
        self.assertEqual((p.returncode, p.stderr.decode()), (2, "boardrun: cannot use the records (%s): no boardrun"
                                                                " records there (no schema_version)\n" % self.db))
        self.assertEqual(os.path.getsize(self.db), 0)

    def test_records_reached_through_links(self):
        """Links a station's engineer made, to the records or to their
        directory, are followed (the links stay links, the log lies beside
        the file itself); a link to nothing is refused, saying so."""
        data = os.path.join(self.dir, "data")
        os.mkdir(data)
        real, link = os.path.join(data, "records.db"), os.path.join(self.dir, "link.db")
        os.symlink(real, link)
        os.symlink(data, os.path.join(self.dir, "datalink"))
        for path in (real, link, os.path.join(self.dir, "datalink", "records.db")):
            p = run([BOARDRUN, "--boardtest", self.standin, "--results", path, "--board-id", path, "AUDIO"])
            self.assertEqual(p.returncode, 0, (path, p.stderr))
            self.url = path
            self.assertEqual([r["board_id"] for r in self.history("--board-id", path)], [path])
        self.assertTrue(os.path.islink(link))
        self.db = real
        self.assertEqual(self.sql("SELECT COUNT(*) FROM runs"), [(3,)])
        # Mid-run through the link, and a boardrun naming the file beside it.
        self.url = link
        live = self.live_run("live")
        try:
            self.assertTrue(os.path.exists(real + "-wal"))
            self.assertFalse(os.path.lexists(link + "-wal"))
            p = run([BOARDRUN, "--boardtest", self.standin, "--results", real, "AUDIO"])
            self.assertEqual(p.returncode, 0, p.stderr)
        finally:
            self.kill_live(live)
        nowhere, dangling = os.path.join(self.dir, "nowhere.db"), os.path.join(self.dir, "dangling.db")
        os.symlink(nowhere, dangling)
        p = run([BOARDRUN, "--boardtest", self.standin, "--results", dangling, "AUDIO"])
        self.assertEqual((p.returncode, p.stderr.decode()), (2, "boardrun: cannot open the records (%s): it is a symbolic"
                                                                " link to %s, which does not exist: no records are made"
                                                                " through a link (make them at its target, or name a"
                                                                " file)\n" % (dangling, nowhere)))
        self.assertFalse(os.path.lexists(nowhere))

    def test_planted_link_is_not_followed(self):
        target = os.path.join(self.dir, "elsewhere.db")
        os.symlink(target, self.db)
        p = self.boardrun("AUDIO")
        self.assertEqual(p.returncode, 2)
        self.assertFalse(os.path.exists(target))


class PostgresRecords(Records, unittest.TestCase):
    def new_url(self):
        self.dbname = PG.new_database()
        return PG.uri(self.dbname)

    def output(self, seq):
        row = PG.psql(self.dbname, "SELECT encode(stdout, 'hex') || ' ' || encode(stderr, 'hex')"
                                   " FROM outputs WHERE seq = %d" % seq).split()
        return tuple(bytes.fromhex(x) for x in (row + [""])[:2])

    def check_clean(self):
        self.assertEqual(PG.psql(self.dbname, "SELECT version FROM schema_version").strip(), str(SCHEMA))

    def unreachable_url(self):
        return "postgresql:///x?host=%s&user=postgres" % os.path.join(self.dir, "nowhere")

    def bytes_sql(self, text):
        return "convert_to('%s', 'UTF8')" % text

    def set_version(self, v):
        PG.psql(self.dbname, "UPDATE schema_version SET version = %d" % v)

    def beats(self):
        return self.sql("SELECT convert_from(station, 'UTF8'), state, convert_from(board_id, 'UTF8'), test,"
                        " convert_from(operator, 'UTF8') FROM station_beats ORDER BY station")

    def sql(self, statement):
        out = PG.psql(self.dbname, statement)
        return [tuple(int(x) if x.isdigit() else x for x in line.split("|")) for line in out.splitlines()]

    def fill(self, runs):
        """Runs B-1 to B-RUNS of 19 results each, written in two statements."""
        PG.psql(self.dbname, "INSERT INTO runs (board_id, station, plan, build, started, ended, outcome, owner)"
                             " SELECT convert_to('B-' || i, 'UTF8'), convert_to('S-' || (i %% 4), 'UTF8'),"
                             " convert_to('plan', 'UTF8'), convert_to('build', 'UTF8'), t, t, 'passed', 'fill'"
                             " FROM generate_series(1, %d) i, to_char(timestamp '2026-01-01' + i * interval"
                             " '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') t" % runs)
        PG.psql(self.dbname, "INSERT INTO results (run_id, seq, test, verdict, label, reason, seconds, exit_status,"
                             " exit_signal, answer) SELECT id, j, 'T' || j, 'pass', '', convert_to('fine', 'UTF8'),"
                             " 1.5, 0, NULL, '' FROM runs, generate_series(1, 19) j WHERE owner = 'fill';"
                             " ANALYZE")

    def read_only_ways(self):
        """(how, command prefix, URL) by which the records can only be read."""
        PG.psql(self.dbname, "DO $$BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL;"
                             " END$$; GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader")
        return [("a role that may only read", [], "postgresql:///%s?host=%s&user=reader" % (self.dbname, PG.dir))]

    # The server stops while SENSOR runs, and starts again afterwards.
    def lose_records_hook(self):
        return "runuser -u nobody -- %s/pg_ctl -D %s -w -m fast stop >/dev/null" % (PG.bin, PG.data)

    def restore_records(self):
        # The stop may outlast SENSOR's time limit (a shutdown checkpoint
        # after many rows written), which ends the hook but not the stop.
        deadline = time.time() + 60
        while os.path.exists(os.path.join(PG.data, "postmaster.pid")) and time.time() < deadline:
            time.sleep(0.1)
        PG.start()


class LineQuestions(unittest.TestCase):
    """The line's questions (yield --by) asked of the same runs in SQLite and
    in PostgreSQL: the same JSON, bucket by bucket, and the buckets right."""

    # started (UTC) of the runs written below, in their order
    STARTED = ["2026-12-16T23:59:59Z", "2026-12-17T00:00:00Z", "2026-12-17T08:30:00Z", "2026-12-17T08:59:59Z",
               "2026-12-17T09:00:00Z", "2026-12-18T10:00:00Z"]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="boardrun-line-")
        self.standin = os.path.join(self.dir, "boardtest")
        with open(self.standin, "w") as f:
            f.write(STANDIN)
        os.chmod(self.standin, 0o755)
        self.sqlite = os.path.join(self.dir, "records.db")
        self.pgname = PG.new_database()
        self.urls = {"sqlite": "sqlite:" + self.sqlite, "postgresql": PG.uri(self.pgname)}
        for url in self.urls.values():
            self.write_runs(url)
        self.sql = {"sqlite": self.sqlite_sql, "postgresql": self.pg_sql}
        for engine, sql in self.sql.items():
            self.assertEqual(sums_disagree(sql), {}, engine)
        values = ", ".join("(%d, '%s')" % (i + 1, t) for i, t in enumerate(self.STARTED))
        c = sqlite3.connect(self.sqlite)
        with c:
            for i, t in enumerate(self.STARTED):
                c.execute("UPDATE runs SET started = ?, ended = ? WHERE id = ?", (t, t, i + 1))
        c.close()
        PG.psql(self.pgname, "UPDATE runs SET started = v.t, ended = v.t FROM (VALUES %s) AS v(id, t)"
                             " WHERE runs.id = v.id"
                % values)
        for sql in self.sql.values():
            count_sums_again(sql)

    def sqlite_sql(self, statement):
        c = sqlite3.connect(self.sqlite)
        try:
            with c:
                return c.execute(statement).fetchall()
        finally:
            c.close()

    def pg_sql(self, statement):
        out = PG.psql(self.pgname, statement)
        return [tuple(int(x) if x.isdigit() else x for x in line.split("|")) for line in out.splitlines()]

    def test_summaries_answer_as_the_runs_do(self):
        """Yield over windows of whole hours, of parts of hours and of both,
        from the summaries, is what the runs themselves give (the records
        read as a boardrun without summaries reads them)."""
        windows = [[], ["--since", "2026-12-17"], ["--until", "2026-12-17"],
                   ["--since", "2026-12-17T08:30:00Z"], ["--since", "2026-12-17T08:30:01Z"],
                   ["--since", "2026-12-16T23:59:59Z", "--until", "2026-12-17T08:59:59Z"],
                   ["--since", "2026-12-17T00:00:00Z", "--until", "2026-12-17T09:00:00Z"],
                   ["--since", "2026-12-17T08:10:00Z", "--until", "2026-12-17T08:40:00Z"],
                   ["--since", "2026-12-17T07:10:00Z", "--until", "2026-12-18T10:00:01Z"],
                   # a whole day between an hour's and the minutes' edges
                   ["--since", "2026-12-16T23:00:00Z", "--until", "2026-12-18T11:00:00Z"],
                   ["--since", "2026-12-16T23:59:30Z", "--until", "2026-12-18T10:00:30Z"],
                   ["--since", "2026-12-16", "--until", "2026-12-18T10:00:00Z"],
                   ["--since", "2026-12-17T00:00:01Z", "--until", "2026-12-18"],
                   ["--until", "2026-12-18T09:00:00Z"], ["--since", "2026-12-16T22:00:00Z"]]
        questions = [[], ["--station", "S-1"], ["--by", "hour"], ["--by", "day"], ["--by", "station"],
                     ["--by", "label"], ["--by", "hour", "--station", "S-2"]]

        def answers():
            got = {}
            for engine, url in self.urls.items():
                for w in windows:
                    for q in questions:
                        p = run([BOARDRUN, "yield", "--results", url, "--format", "json"] + w + q)
                        self.assertEqual(p.returncode, 0, p.stderr)
                        got[(engine, tuple(w + q))] = json.loads(p.stdout)
            return got
        summed = answers()
        for sql in self.sql.values():
            sql("UPDATE schema_version SET version = 3")
        counted = answers()
        for key in summed:
            self.assertEqual(summed[key], counted[key], key)
        self.assertEqual(summed[("sqlite", ())]["runs"]["runs"], 6)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_runs(self, url):
        zero = os.path.join(self.dir, "volts")

        def boardrun(station, board, *tests, volts=None):
            env = {}
            if volts is not None:
                with open(zero, "w") as f:
                    f.write(volts + "\n")
                env["VOLTS"] = zero
            p = run([BOARDRUN, "--boardtest", self.standin, "--results", url, "--station", station, "--board-id",
                     board, "--limit", "BATTERY=120", "--limit", "AUDIO=120"] + list(tests), env=env)
            self.assertIn(p.returncode, (0, 1), p.stderr)
        boardrun("S-1", "A", "BATTERY")
        boardrun("S-1", "B", "BATTERY", volts="0")
        boardrun("S-2", "B", "--operator", "OP-2", "BATTERY")  # B again: not its first run
        boardrun("S-2", "C", "AUDIO", "VIBRATOR")  # an error: the run failed
        boardrun("S-2", "", "BATTERY")             # no board id: no board's first
        # D, stopped while KEY911 waits: interrupted.
        pidfile = os.path.join(self.dir, "key911.pid")
        p = subprocess.Popen([BOARDRUN, "--boardtest", self.standin, "--results", url, "--station", "S-1",
                              "--board-id", "D", "BATTERY", "KEY911"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while not os.path.exists(pidfile) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 1)
        os.unlink(pidfile)

    def test_yield_by_is_the_same_in_both_engines(self):
        def row(key, runs, passed, failed, errors, boards, first_pass):
            return dict(key=key, runs=runs, passed=passed, failed=failed, errors=errors, boards=boards,
                        first_pass=first_pass, first_pass_yield=round(first_pass / boards, 4) if boards else None)
        cases = [  # --by, --since, the rows
            ("day", None, [row("2026-12-16", 1, 1, 0, 0, 1, 1), row("2026-12-17", 4, 2, 2, 0, 2, 0),
                           row("2026-12-18", 1, 0, 0, 1, 1, 0)]),
            ("hour", None, [row("2026-12-16T23", 1, 1, 0, 0, 1, 1), row("2026-12-17T00", 1, 0, 1, 0, 1, 0),
                            row("2026-12-17T08", 2, 1, 1, 0, 1, 0), row("2026-12-17T09", 1, 1, 0, 0, 0, 0),
                            row("2026-12-18T10", 1, 0, 0, 1, 1, 0)]),
            ("station", None, [row("S-1", 3, 1, 1, 1, 3, 1), row("S-2", 3, 2, 1, 0, 1, 0)]),
            ("station", "2026-12-17", [row("S-1", 2, 0, 1, 1, 2, 0), row("S-2", 3, 2, 1, 0, 1, 0)]),
            ("hour", "2026-12-18", [row("2026-12-18T10", 1, 0, 0, 1, 1, 0)]),
            ("label", None, None),
            ("label", "2026-12-18", None),
        ]
        for by, since, want in cases:
            answers = {}
            for engine, url in self.urls.items():
                args = ["yield", "--results", url, "--by", by, "--format", "json"] + (["--since", since] if since
                                                                                       else [])
                p = run([BOARDRUN] + args)
                self.assertEqual(p.returncode, 0, (engine, by, p.stderr))
                answers[engine] = json.loads(p.stdout)
            self.assertEqual(answers["sqlite"], answers["postgresql"], (by, since))
            got = answers["sqlite"]
            self.assertEqual(got["by"], by)
            if want is not None:
                self.assertEqual(got["rows"], want, (by, since))
        labels = json.loads(run([BOARDRUN, "yield", "--results", self.urls["postgresql"], "--by", "label",
                                 "--format", "json"]).stdout)["rows"]
        self.assertEqual([(r["test"], r["key"], r["count"]) for r in labels][0::2],
                         [("BATTERY", "battery.zero", 1), ("VIBRATOR", "vibrator.no-end-banner", 1)])
        self.assertEqual([r["cumulative"] for r in labels], [0.3333, 0.6667, 1.0])
        # CSV and the table say the same of the same records.
        for engine, url in self.urls.items():
            p = run([BOARDRUN, "yield", "--results", url, "--by", "station", "--format", "csv"])
            self.assertEqual(p.stdout.decode().splitlines(),
                             ["station,runs,passed,failed,errors,boards,first_pass,first_pass_yield",
                              "S-1,3,1,1,1,3,1,0.3333", "S-2,3,2,1,0,1,0,0.0000"], engine)
        p = run([BOARDRUN, "yield", "--results", self.urls["sqlite"], "--by", "week"])
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (2, "boardrun: --by: 'week' is not hour, day, station or label\n"))

    def test_line_page_questions_are_the_same_in_both_engines(self):
        """Each station now and a board's trace, from `boardrun line` on
        either engine."""
        if not SERVE:
            return
        answers = {}
        for engine, url in self.urls.items():
            line = subprocess.Popen([BOARDRUN, "line", "--results", url, "--listen", "127.0.0.1:0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                base = re.search(r"at (http://\S+/)", line.stdout.readline().decode()).group(1)

                def get(path):
                    with urllib.request.urlopen(base + path, timeout=60) as answer:
                        return json.loads(answer.read())
                answers[engine] = (get("api/line/stations"), get("api/line/trace?board_id=B"),
                                   get("api/line/yield?by=hour&from=2026-12-17T00:00:00Z&until=2026-12-17T09:00:00Z"),
                                   # one operator's runs, as the station's API asks for them
                                   get("api/line/trace?board_id=B&operator=OP-2"),
                                   [get("api/line/yield?by=%s&operator=OP-2" % by)["rows"]
                                    for by in ("hour", "day", "station", "label")],
                                   get("api/line/yield?by=station&operator=OP-9")["rows"])
            finally:
                line.terminate()
                _, err = line.communicate(timeout=30)
            self.assertEqual(line.returncode, 0, err)
        keep = ("station", "state", "board_id", "outcome", "started", "ended", "last_seen", "planned", "done",
                "bad", "current", "last_test", "last_verdict")
        stations, trace, hours = ([{k: r[k] for k in keep} for r in answers["sqlite"][0]], answers["sqlite"][1],
                                  answers["sqlite"][2])
        self.assertEqual(stations, [{k: r[k] for k in keep} for r in answers["postgresql"][0]])
        self.assertEqual([(s["station"], s["board_id"], s["outcome"], s["done"], s["bad"]) for s in stations],
                         [("S-1", "D", "interrupted", 2, 1), ("S-2", "", "passed", 1, 0)])
        # Nothing heard of S-2 since its run's end (09:00 on the 17th): silent.
        self.assertEqual((stations[1]["state"], stations[1]["last_seen"]), ("silent", "2026-12-17T09:00:00Z"))
        self.assertEqual([r["key"] for r in hours["rows"]], ["2026-12-17T00", "2026-12-17T08"])
        self.assertEqual(hours, answers["postgresql"][2])
        # The same but for times of their own: ends and each test's seconds.
        strip = lambda runs: [dict(r, ended=None, results=[dict(x, seconds=None) for x in r["results"]])
                              for r in runs]
        self.assertEqual(strip(trace), strip(answers["postgresql"][1]))
        self.assertEqual([(r["station"], [x["verdict"] for x in r["results"]]) for r in trace],
                         [("S-2", ["pass"]), ("S-1", ["fail"])])
        self.assertEqual(trace[1]["results"][0]["out"], "[BATTERY] start test\n[BATTERY] 0 V : Fail\n[BATTERY] end test\n")
        self.assertEqual([(r["operator"], r["slot"], [x["answered_by"] for x in r["results"]]) for r in trace],
                         [("OP-2", "", [""]), ("", "", [""])])
        theirs, by_operator, nobody = answers["sqlite"][3:]
        self.assertEqual(([r["station"] for r in theirs], nobody), (["S-2"], []))
        self.assertEqual([[(r["key"], r["runs"]) for r in rows] for rows in by_operator],
                         [[("2026-12-17T08", 1)], [("2026-12-17", 1)], [("S-2", 1)], []])
        self.assertEqual(strip(theirs), strip(answers["postgresql"][3]))
        self.assertEqual(answers["sqlite"][4:], answers["postgresql"][4:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
