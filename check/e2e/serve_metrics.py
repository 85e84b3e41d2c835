#!/usr/bin/python3
"""The /metrics of boardrun serve (a station) and of boardrun line (the
line's records) read by their real consumers: promtool checks the
exposition, and a Prometheus of the check's own scrapes the server and
answers PromQL queries that must equal what the records say (`boardrun
history` and `boardrun yield`, JSON, on the same file).

    serve_metrics.py prometheus|line --boardrun B --boardsim S

The boards run on a stand-in boardtest (quick, no root).  Without
prometheus installed (scripts/setup installs it) the check is skipped,
exit status 77, except under CI, where it fails.
"""
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_browser import Station, run_case, wait  # noqa: E402
from serve_http import address, get, standin_boardtest  # noqa: E402

TOKEN = "line-1-station-3-token"
# A station name with what a label value must escape (and a letter that
# is not ASCII): Prometheus must read it back as it was given.
STATION = 'line "1"\\st-3 \u00e9'
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# The boards: BATTERY's line, LED's answer, and the outcome they make.
BOARDS = [
    ("[BATTERY] 4012 V", "yes", "passed"),
    ("[BATTERY] 5200 V", "yes", "failed"),    # battery.out-of-band
    ("[BATTERY] 4012 V", "no", "failed"),     # led.not-confirmed
    ("[BATTERY] 0 V : Fail", "yes", "failed"),  # battery.zero
    ("[BATTERY] 3900 V", "yes", "passed"),
]


def tools_or_skip():
    missing = [t for t in ("prometheus", "promtool") if not shutil.which(t)]
    if not missing:
        return
    message = "%s not installed (scripts/setup installs prometheus)" % " and ".join(missing)
    if os.environ.get("CI"):
        raise SystemExit("serve_metrics: " + message)
    print("SKIPPED: serve_metrics: " + message)
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_boards(st, battery_file):
    token = TOKEN  # the page's own is not given out under --token
    for n, (battery, answer, outcome) in enumerate(BOARDS):
        with open(battery_file, "w") as f:
            f.write(battery + "\n")
        status, run = st.api("/api/runs", {"board_id": "B-M%d" % n}, token=token)
        assert status == 201, run
        path = "/api/runs/" + run["id"]
        wait("LED's question", lambda: st.api(path)[1]["tests"][2]["state"] == "asking")
        status, body = st.api(path + "/answers", {"test": "LED", "answer": answer}, token=token)
        assert status == 200, body
        done = wait("the run's end", lambda: (lambda r: r if r["state"] == "finished" else None)(st.api(path)[1]))
        assert done["outcome"] == outcome, (battery, answer, done)


def records(st, command):
    p = subprocess.run([st.boardrun, command, "--results", st.results, "--format", "json"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, (command, p.stderr)
    return json.loads(p.stdout)


class Prometheus:
    """A Prometheus of the check's own, scraping the station every second."""

    def __init__(self, target, job="station"):
        self.job = job
        self.dir = tempfile.mkdtemp(prefix="serve-prometheus.")
        self.url = "http://127.0.0.1:%d" % free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: %s\n"
                    "    authorization:\n      credentials: %s\n"
                    "    static_configs:\n      - targets: ['%s']\n" % (job, TOKEN, target))
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen(["prometheus", "--config.file=" + config,
                                      "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
                                      "--web.listen-address=" + self.url[len("http://"):]],
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)

    def query(self, promql):
        """The instant vector: {frozenset of its labels: value}."""
        url = self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        return {frozenset(s["metric"].items()): float(s["value"][1]) for s in answer["data"]["result"]}

    def scraped_since(self, t):
        """Whether the station was scraped, and was up, after time t."""
        try:
            up = self.query('up{job="%s"}' % self.job)
            stamp = self.query('timestamp(up{job="%s"})' % self.job)
        except (OSError, ValueError):
            return False  # not answering yet
        return list(up.values()) == [1] and list(stamp.values())[0] >= t

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)
        self.log.seek(0)
        text = self.log.read()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return text


def by(vector, *names):
    """{tuple of the labels `names`: value} of an instant vector."""
    out = {}
    for labels, value in vector.items():
        d = dict(labels)
        out[tuple(d.get(n, "") for n in names)] = value
    return out


def case_prometheus(args):
    tools_or_skip()
    if not args.records:
        print("no records in this build: nothing to compare with")
        return
    tmp, standin = standin_boardtest('echo "[$1] start test"\n'
                                     'case $1 in BATTERY) cat "$(dirname "$0")/battery";;\n'
                                     'LED) echo "[led-aux-bar] turn on "; echo "[led-aux-bar] brightness : 255";; esac\n'
                                     'echo "[$1] end test"\n')
    st = Station(args, plan=("AUDIO", "BATTERY", "LED"), via=False,
                 extra=["--boardtest", standin, "--token", TOKEN, "--station", STATION])
    st.boardrun = args.boardrun
    prom = None
    try:
        # A read, as the state is: the same Host check, no token needed,
        # and a scraper's bearer token taken.
        for headers, want in [({}, 200), ({"Authorization": "Bearer " + TOKEN}, 200),
                              ({"Host": "evil.example:%d" % address(st)[1]}, 403)]:
            status, _ = get(st, "/metrics", timeout=10, headers=headers)
            assert status == want, (headers, status)
        run_boards(st, os.path.join(tmp, "battery"))

        with urllib.request.urlopen(st.url + "metrics", timeout=10) as r:
            assert r.headers["Content-Type"] == CONTENT_TYPE, r.headers["Content-Type"]
            body = r.read()
        p = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=30)
        assert p.returncode == 0 and not p.stdout.strip() and not p.stderr.strip(), (p.stdout, p.stderr, body)

        done = time.time()
        prom = Prometheus("%s:%d" % address(st))
        wait("a scrape of the station after its last board", lambda: prom.scraped_since(done), timeout=60)

        history = records(st, "history")
        assert len(history) == len(BOARDS), history
        outcomes = collections.Counter(run["outcome"] for run in history)
        got = by(prom.query("sum by (outcome) (boardrun_boards_total) > 0"), "outcome")
        assert got == {(o,): n for o, n in outcomes.items()}, (got, outcomes)

        results = collections.Counter((r["test"], r["verdict"], r["label"]) for run in history for r in run["results"])
        got = by(prom.query("sum by (test, verdict, label) (boardrun_results_total)"), "test", "verdict", "label")
        assert got == dict(results), (got, results)

        labels = {(x["test"], x["label"]): x["count"] for x in records(st, "yield")["labels"]}
        got = by(prom.query('sum by (test, label) (boardrun_results_total{verdict=~"fail|error"})'), "test", "label")
        assert got == labels and len(labels) == 3, (got, labels)

        per_test = collections.Counter(r["test"] for run in history for r in run["results"])
        got = by(prom.query("sum by (test) (boardrun_test_duration_seconds_count)"), "test")
        assert got == {(t,): n for t, n in per_test.items()}, (got, per_test)
        got = by(prom.query('boardrun_test_duration_seconds_bucket{le="+Inf"}'), "test")
        assert got == {(t,): n for t, n in per_test.items()}, (got, per_test)
        answers = collections.Counter(r["answer"] for run in history for r in run["results"] if r["answer"])
        got = by(prom.query("boardrun_answer_wait_seconds_count"), "answer")
        assert got == {(a,): n for a, n in answers.items()}, (got, answers)

        # The station as it stands: idle, its records healthy, its name
        # read back as given.
        got = by(prom.query("boardrun_station_state == 1"), "station", "state")
        assert got == {(STATION, "idle"): 1}, got
        assert by(prom.query("boardrun_records_healthy"), "station") == {(STATION,): 1}
        assert by(prom.query("boardrun_records_failures_total"), "station") == {(STATION,): 0}
        assert list(by(prom.query("boardrun_build_info"), "version").values()) == [1]
    finally:
        if prom:
            log = prom.stop()
            if sys.exc_info()[0]:
                print("prometheus's log:\n" + log[-4000:])
        st.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def case_line(args):
    """boardrun line's numbers, from records two stations wrote."""
    tools_or_skip()
    if not args.records:
        print("no records in this build: no line")
        return
    tmp, standin = standin_boardtest('echo "[$1] start test"\n'
                                     'case $1 in BATTERY) echo "[BATTERY] $VOLTS";; esac\n'
                                     'echo "[$1] end test"\n')
    db = os.path.join(tmp, "records.db")

    def board(station, board_id, volts):
        p = subprocess.run([args.boardrun, "--boardtest", standin, "--results", db, "--station", station,
                            "--board-id", board_id, "--limit", "AUDIO=120", "--limit", "BATTERY=120",
                            "AUDIO", "BATTERY"], env=dict(os.environ, VOLTS=volts), capture_output=True, timeout=120)
        assert p.returncode in (0, 1), p.stderr

    for station, board_id, volts in [(STATION, "L-1", "4012 V"), (STATION, "L-2", "5200 V"), ("st-4", "L-2", "4012 V"),
                                     ("st-4", "L-3", "0 V : Fail"), ("st-4", "L-4", "3900 V")]:
        board(station, board_id, volts)
    port = free_port()
    line = subprocess.Popen([args.boardrun, "line", "--results", db, "--listen", "127.0.0.1:%d" % port,
                             "--token", TOKEN], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    url = "http://127.0.0.1:%d/metrics" % port
    prom = None
    try:
        def fetch(headers):
            try:
                with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=10) as r:
                    return r.status, r.headers["Content-Type"], r.read()
            except urllib.error.HTTPError as e:
                return e.code, None, None
        wait("the line's server", lambda: fetch({"X-Boardrun-Token": TOKEN})[0] == 200)
        # The line's every answer needs its token: a scraper's bearer token is one.
        for headers, want in [({}, 403), ({"Authorization": "Bearer wrong-token-here"}, 403),
                              ({"Authorization": "Bearer " + TOKEN}, 200),
                              ({"Authorization": "Bearer " + TOKEN, "Host": "evil.example:%d" % port}, 403)]:
            assert fetch(headers)[0] == want, (headers, want)
        _, ctype, body = fetch({"Authorization": "Bearer " + TOKEN})
        assert ctype == CONTENT_TYPE, ctype
        p = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=30)
        assert p.returncode == 0 and not p.stdout.strip() and not p.stderr.strip(), (p.stdout, p.stderr, body)

        done = time.time()
        prom = Prometheus("127.0.0.1:%d" % port, job="line")
        wait("a scrape of the line", lambda: prom.scraped_since(done), timeout=60)

        def ask(*what):
            p = subprocess.run([args.boardrun, "yield", "--results", db, "--format", "json"] + list(what),
                               capture_output=True, text=True, timeout=60)
            assert p.returncode == 0, p.stderr
            return json.loads(p.stdout)
        stations = ask("--by", "station")["rows"]
        assert [r["key"] for r in stations] == sorted([STATION, "st-4"]), stations
        for outcome, field in [("passed", "passed"), ("failed", "failed"), ("interrupted", "errors")]:
            got = by(prom.query('boardrun_line_runs_total{outcome="%s"}' % outcome), "station")
            assert got == {(r["key"],): r[field] for r in stations}, (outcome, got, stations)
        for metric, field in [("boardrun_line_boards_total", "boards"),
                              ("boardrun_line_boards_first_pass_total", "first_pass")]:
            got = by(prom.query(metric), "station")
            assert got == {(r["key"],): r[field] for r in stations}, (metric, got, stations)
        labels = {(x["test"], x["label"]): x["count"] for x in ask()["labels"]}
        got = by(prom.query("boardrun_line_failures_total"), "test", "label")
        assert got == labels and len(labels) == 2, (got, labels)
        tests = {(t["test"], "passed"): t["passed"] for t in ask()["tests"]}
        got = by(prom.query('boardrun_line_test_runs_total{outcome="passed"}'), "test", "outcome")
        assert got == tests, (got, tests)
        assert by(prom.query("boardrun_line_records_healthy"), "job") == {("line",): 1}
        got = by(prom.query("boardrun_line_station_silent"), "station")
        assert got == {(STATION,): 0, ("st-4",): 0}, got

    finally:
        if prom:
            log = prom.stop()
            if sys.exc_info()[0]:
                print("prometheus's log:\n" + log[-4000:])
        line.terminate()
        out = line.communicate(timeout=30)[0]
        if sys.exc_info()[0]:
            print("boardrun line's output:\n" + out.decode(errors="replace"))
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    run_case({"prometheus": case_prometheus, "line": case_line})


if __name__ == "__main__":
    main()
