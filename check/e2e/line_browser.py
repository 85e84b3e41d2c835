#!/usr/bin/python3
"""boardrun line in a real browser (headless Chromium through chromium-driver
and Selenium), on records that boardrun itself wrote with a stand-in
boardtest at three stations, and its API read with urllib.

    line_browser.py page --boardrun B
    line_browser.py screenshot --boardrun B --out docs/img/line.png

page: each station's state, the charts (Chart.js from boardrun itself,
their numbers those of `boardrun yield --by ... --format json`), a board's
trace, CSV downloads equal to the records, a board id holding markup
shown as text, no request beyond the server, a foreign Host and Origin
refused, the token's rules, Chart.js missing.
"""
import argparse
import csv
import datetime
import http.client
import io
import json
import math
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from serve_browser import wait  # the same patience as the station page's checks

STANDIN = r"""#!/bin/sh
# A stand-in boardtest: each name prints what its case needs.
d=$(dirname "$0")
case $1 in
AUDIO) echo "[AUDIO] start test"; echo "[AUDIO] end test" ;;
GPS) printf '[GPS] start test\n[GPS] Signal testing OK\n[GPS] end test\n' ;;
BATTERY) printf '[BATTERY] start test\n[BATTERY] %s V%s\n[BATTERY] end test\n' "${VOLTS:-4012}" \
             "$([ "${VOLTS:-4012}" = 0 ] && echo ' : Fail')" ;;
VIBRATOR) echo "[VIBRATOR] start test"; echo "[VIBRATOR] error"; exit 255 ;;
KEY911) echo $$ >"$d/key911.pid"; printf '[KEY911] start test\n'; exec sleep 300 ;;
esac
"""

MARKUP = '<img src=x onerror="window.pwned=1">B-<b>9</b>'
# Who tested it, its fixture slot and who answered, as markup too.
MARKUP_OP, MARKUP_SLOT, MARKUP_BY = "<b>OP</b>-1", "<i>2</i>", "<u>A</u>"


class Line:
    """Records written by boardrun at three stations, and `boardrun line` on them."""

    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="line-e2e.")
        self.db = os.path.join(self.dir, "records.sqlite")
        self.standin = os.path.join(self.dir, "boardtest")
        with open(self.standin, "w") as f:
            f.write(STANDIN)
        os.chmod(self.standin, 0o755)
        self.server = self.live = None

    def boardrun(self, station, board, *tests, volts=None):
        env = dict(os.environ)
        if volts is not None:
            env["VOLTS"] = str(volts)
        return subprocess.run([self.args.boardrun, "--boardtest", self.standin, "--results", self.db, "--station",
                               station, "--board-id", board, "--limit", "AUDIO=120", "--limit", "GPS=120",
                               "--limit", "BATTERY=120"] + list(tests), env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=300)

    def fill(self):
        plan = ("AUDIO", "GPS", "BATTERY")
        for i in range(1, 5):
            self.boardrun("st-1", "B-%d" % i, *plan)
        self.boardrun("st-1", "B-5", *plan, volts=0)            # battery.zero
        self.boardrun("st-2", "B-6", *plan, volts=0)            # battery.zero
        self.boardrun("st-2", "B-7", "AUDIO", "VIBRATOR")       # an error with its label
        self.boardrun("st-2", "B-5", *plan)                     # retested: passes, not at first
        self.boardrun("st-2", MARKUP, "--operator", MARKUP_OP, *plan)
        # A fixture's slot and an answer's giver, as a station with them writes them.
        with sqlite3.connect(self.db) as c:
            run = c.execute("SELECT id FROM runs WHERE board_id = ?", (MARKUP.encode(),)).fetchone()[0]
            c.execute("UPDATE runs SET slot = ? WHERE id = ?", (MARKUP_SLOT.encode(), run))
            c.execute("UPDATE results SET answer = 'yes', answered_by = ? WHERE run_id = ? AND seq = 1",
                      (MARKUP_BY.encode(), run))
        c.close()
        self.boardrun("st-3", "B-8", *plan)
        # st-3's board now: BATTERY passed, KEY911 waiting for a person.
        self.live = subprocess.Popen([self.args.boardrun, "--boardtest", self.standin, "--results", self.db,
                                      "--station", "st-3", "--board-id", "B-LIVE", "BATTERY", "KEY911", "AUDIO"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pidfile = os.path.join(self.dir, "key911.pid")
        wait("KEY911 running at st-3", lambda: os.path.exists(pidfile), 60)

    def serve(self, *extra, env=None):
        p = subprocess.Popen([self.args.boardrun, "line", "--results", self.db, "--listen", "127.0.0.1:0"] +
                             list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, **(env or {})))
        line = p.stdout.readline()
        m = re.search(r"at (http://\S+/)", line)
        if not m:
            p.kill()
            raise SystemExit("line did not start: %r %s" % (line, p.stderr.read()))
        return p, m.group(1)

    def query(self, *args):
        p = subprocess.run([self.args.boardrun] + list(args) + ["--results", self.db], capture_output=True,
                           timeout=60)
        assert p.returncode == 0, p.stderr
        return p.stdout

    def close(self):
        if self.live and self.live.poll() is None:
            self.live.kill()
            self.live.wait()
            pidfile = os.path.join(self.dir, "key911.pid")
            try:
                with open(pidfile) as f:
                    os.killpg(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(p):
    p.send_signal(signal.SIGTERM)
    status = p.wait(timeout=30)
    assert status == 0, (status, p.stderr.read())


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


def browser(downloads, size="1400,1000"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="line-chromium.")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=" + size, "--user-data-dir=" + profile):
        o.add_argument(a)
    o.add_experimental_option("prefs", {"download.default_directory": downloads,
                                        "download.prompt_for_download": False})
    # Every request the browser makes, to show that none leaves the server.
    o.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    # In UTC, the page's local hours and days are the records' own, so its
    # charts can be held against the command's answers bucket by bucket.
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=dict(os.environ, TZ="UTC")), options=o)
    d.profile = profile
    return d


def quit_browser(d):
    d.quit()
    shutil.rmtree(d.profile, ignore_errors=True)


def chart(d, canvas):
    """The Chart.js instance on a canvas: its labels and datasets."""
    return d.execute_script(
        "const c = Chart.getChart(document.getElementById(arguments[0]));"
        "return c ? {labels: c.data.labels, sets: c.data.datasets.map(s => ({label: s.label, data: s.data}))}"
        " : null;", canvas)


def js_round(x):
    """Math.round's halves: up, never to even."""
    return math.floor(x + 0.5)


def pct(part, whole):
    return js_round(1000 * part / whole) / 10 if whole else None


def same_buckets(name, drawn, rows, label_of):
    """Each bucket of the command's answer where the chart drew it; every
    other bar of the chart empty."""
    sets = {s["label"]: s["data"] for s in drawn["sets"]}
    seen = set()
    for r in rows:
        at = drawn["labels"].index(label_of(r["key"]))
        seen.add(at)
        got = (sets["passed"][at], sets["failed"][at], sets["errors"][at], sets["first-pass yield %"][at])
        want = (r["passed"], r["failed"], r["errors"], pct(r["first_pass"], r["boards"]))
        assert got == want, (name, r["key"], got, want)
    for at in set(range(len(drawn["labels"]))) - seen:
        assert (sets["passed"][at], sets["failed"][at], sets["errors"][at]) == (0, 0, 0), (name, at)


def case_page(args):
    line = Line(args)
    d = None
    server = None
    try:
        line.fill()
        server, url = line.serve()
        origin = url.rstrip("/")
        downloads = os.path.join(line.dir, "downloads")
        os.mkdir(downloads)
        d = browser(downloads)
        d.get(url)
        wait("the page loaded", lambda: d.find_element("tag name", "body").get_attribute("data-loaded") == "yes")

        # Each station with its board, test and state, as its latest run says.
        def station(name):
            row = d.find_element("css selector", 'tr[data-station="%s"]' % name)
            return [td.text for td in row.find_elements("tag name", "td")]
        wait("three stations", lambda: len(d.find_elements("css selector", "#stations tr")) == 3)
        st1, st2, st3 = station("st-1"), station("st-2"), station("st-3")
        assert st1[1:3] == ["failed", "B-5"], st1
        assert st2[1:3] == ["passed", MARKUP], st2
        assert st3[1:5] == ["testing", "B-LIVE", "KEY911", "1/3"], st3
        assert st3[5] == "BATTERY pass", st3

        # A station's page (boardrun serve) beats: shown by what it says it
        # does now, even before its first board; one whose last heartbeat is
        # minutes old is silent.
        plan = os.path.join(line.dir, "serve.plan")
        with open(plan, "w") as f:
            f.write("AUDIO\n")
        beater = subprocess.Popen([args.boardrun, "serve", "--results", line.db, "--listen", "127.0.0.1:0",
                                   "--station", "st-4", "--operator", "OP-9", "--plan", plan,
                                   "--boardtest", line.standin], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def beats():
                with sqlite3.connect(line.db) as c:
                    return c.execute("SELECT CAST(station AS TEXT), state, CAST(operator AS TEXT)"
                                     " FROM station_beats ORDER BY station").fetchall()
            wait("st-4's heartbeat", lambda: beats() == [("st-4", "idle", "OP-9")])
            gone = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)).strftime(
                "%Y-%m-%dT%H:%M:%SZ")
            with sqlite3.connect(line.db) as c:
                c.execute("INSERT INTO station_beats VALUES (CAST('st-2' AS BLOB), ?, CAST('B-GONE' AS BLOB), 'GPS',"
                          " 'running', CAST('' AS BLOB))", (gone,))
            d.refresh()
            wait("the page loaded again",
                 lambda: d.find_element("tag name", "body").get_attribute("data-loaded") == "yes")
            wait("four stations", lambda: len(d.find_elements("css selector", "#stations tr")) == 4)
            st2, st4 = station("st-2"), station("st-4")
            assert st4[1:4] == ["idle", "", ""], st4
            assert st2[1:4] == ["silent", "B-GONE", "GPS"], st2
            rows = json.loads(get(url + "api/line/stations")[1])
            beat = {r["station"]: r["heartbeat"] for r in rows}
            assert beat["st-3"] is None and beat["st-4"]["operator"] == "OP-9" and beat["st-2"]["silent"], beat
        finally:
            beater.terminate()
            beater.wait(timeout=30)

        # The charts: Chart.js instances whose numbers are the command's.
        since = datetime.datetime.now(datetime.timezone.utc).date()
        month = (since - datetime.timedelta(days=29)).isoformat()

        def by(what, first):
            return json.loads(line.query("yield", "--by", what, "--since", first, "--format", "json"))["rows"]
        hours, days = chart(d, "chart-hours"), chart(d, "chart-days")
        assert hours and days, (hours, days)
        assert len(hours["labels"]) == 24 and len(days["labels"]) == 30
        same_buckets("hours", hours, by("hour", since.isoformat()), lambda k: k[11:13] + ":00")
        same_buckets("days", days, by("day", month), lambda k: k[5:10])
        stations = chart(d, "chart-stations")
        rows = by("station", month)
        assert stations["labels"] == [r["key"] for r in rows] == ["st-1", "st-2", "st-3"], stations
        same_buckets("stations", stations, rows, lambda k: k)
        labels = chart(d, "chart-labels")
        rows = by("label", month)
        assert [(r["test"], r["key"], r["count"]) for r in rows] == [("BATTERY", "battery.zero", 2),
                                                                      ("VIBRATOR", "vibrator.no-end-banner", 1)], rows
        assert labels["labels"] == [r["test"] + " " + r["key"] for r in rows], labels
        assert labels["sets"][0]["data"] == [r["count"] for r in rows], labels
        assert labels["sets"][1]["data"] == [js_round(1000 * r["cumulative"]) / 10 for r in rows], labels
        assert d.execute_script("return typeof Chart.version") == "string"

        # A board's trace: every run at every station, with its outputs.
        from selenium.webdriver.common.keys import Keys
        field = d.find_element("id", "board-id")
        field.send_keys("B-5" + Keys.ENTER)
        wait("B-5's two runs", lambda: len(d.find_elements("css selector", "#trace .run")) == 2)
        runs = d.find_elements("css selector", "#trace .run")
        history = json.loads(line.query("history", "--board-id", "B-5", "--format", "json"))
        for run, want in zip(runs, history):
            head = run.find_element("tag name", "h3").text
            assert want["station"] in head and want["outcome"] in head, (head, want)
            verdicts = [td.text for td in run.find_elements("css selector", "td:nth-child(2)")]
            assert verdicts == [r["verdict"] for r in want["results"]], (verdicts, want)
        failed = runs[1]
        assert "battery voltage reads 0" in failed.text and "battery.zero" in failed.text, failed.text
        outputs = d.execute_script("return [...arguments[0].querySelectorAll('pre.out')].map(p => p.textContent)",
                                   failed)
        assert "[BATTERY] 0 V : Fail\n" in outputs[2], outputs

        # CSV downloads, by the page's links, equal to the records.
        def download(link, name):
            path = os.path.join(downloads, name)
            d.find_element("id", link).click()
            wait(name, lambda: os.path.exists(path) and os.path.getsize(path) > 0)
            time.sleep(0.3)
            with open(path, "rb") as f:
                return f.read()
        got = download("by-station-csv", "line-yield-by-station.csv")
        assert got == line.query("yield", "--by", "station", "--since", month, "--format", "csv"), got
        rows = list(csv.DictReader(io.StringIO(download("trace-csv", "line-trace.csv").decode(), newline="")))
        assert [(r["station"], r["test"], r["verdict"], r["label"]) for r in rows] == \
            [(h["station"], x["test"], x["verdict"], x["label"]) for h in history for x in h["results"]], rows
        assert rows[5]["stdout"] == "[BATTERY] start test\n[BATTERY] 0 V : Fail\n[BATTERY] end test\n", rows[5]

        # A board id holding markup stays text, in the stations and its trace.
        field.clear()
        field.send_keys(MARKUP + Keys.ENTER)
        wait("the markup board's trace", lambda: MARKUP in d.find_element("id", "trace").text)
        shown = d.find_element("id", "trace").text
        for want in ("operator " + MARKUP_OP, "slot " + MARKUP_SLOT, "yes (%s)" % MARKUP_BY):
            assert want in shown, (want, shown)
        assert not d.find_elements("css selector", "#trace img, #stations img, #trace b, #stations b, #trace i, #trace u")
        assert d.execute_script("return window.pwned") is None

        # Every request the page made went to this server.
        requests = [json.loads(m["message"])["message"] for m in d.get_log("performance")]
        urls = [r["params"]["request"]["url"] for r in requests if r["method"] == "Network.requestWillBeSent"]
        assert any(u == origin + "/chart.js" for u in urls), urls
        # (The browser's own chrome:// pages of a new tab are not the page's.)
        strangers = [u for u in urls if u.split(":")[0] in ("http", "https", "ws", "wss", "ftp")
                     and not u.startswith(origin + "/")]
        assert not strangers, strangers

        # A foreign Host (a page renamed to this address) and a foreign
        # Origin are refused; the page says which scripts it allows.
        for headers in ({"Host": "line.example"}, {"Origin": "http://line.example"}):
            c = http.client.HTTPConnection("127.0.0.1", int(origin.rsplit(":", 1)[1]), timeout=10)
            c.request("GET", "/api/line/stations", headers=headers)
            r = c.getresponse()
            assert r.status == 403, (headers, r.status)
            c.close()
        status, _, headers = get(url)
        assert status == 200 and "script-src 'self'" in headers["Content-Security-Policy"], headers
        status, body, _ = get(url + "api/line/yield?by=week")
        assert status == 400, body
        status, body, _ = get(url + "api/line/yield?by=hour&from=today")
        assert status == 400, body
    finally:
        if d:
            quit_browser(d)
        if server:
            stop(server)
        line.close()

    # With a token: nothing without it; the page opened with it gets a
    # cookie of its own for the rest.
    line = Line(args)
    try:
        line.boardrun("st-1", "B-1", "AUDIO")
        token = "line-token-0123456789"
        server, url = line.serve("--token", token)
        try:
            assert get(url + "api/line/stations")[0] == 403
            assert get(url)[0] == 403
            assert get(url + "api/line/stations", {"X-Boardrun-Token": token})[0] == 200
            assert get(url + "api/line/stations", {"X-Boardrun-Token": "x" * len(token)})[0] == 403
            status, _, headers = get(url + "?token=" + token)
            cookie = headers["Set-Cookie"].split(";")[0]
            assert status == 200 and token not in cookie, headers
            assert get(url + "chart.js", {"Cookie": cookie})[0] == 200
            status, body, _ = get(url + "api/line/trace?board_id=B-1&format=csv", {"Cookie": cookie})
            assert status == 200 and b"B-1" in body, body
        finally:
            stop(server)
        # Chart.js missing: a clear refusal at start, naming the package.
        p = subprocess.run([args.boardrun, "line", "--results", line.db], capture_output=True, text=True,
                           env=dict(os.environ, BOARDRUN_CHART_JS=os.path.join(line.dir, "no-chart.js")))
        assert p.returncode == 2 and "libjs-chart.js" in p.stderr, (p.returncode, p.stderr)
    finally:
        line.close()


def case_screenshot(args):
    """A few hundred runs over ten stations and the last 30 days, and the
    page as a supervisor sees it."""
    import random

    line = Line(args)
    d = server = None
    try:
        # Runs like those boardrun writes, spread over ten stations, the
        # hours of today and the days before; boardrun's own runs (three
        # stations, one of them testing now) are the newest.
        line.boardrun("st-1", "B-0", "AUDIO", "GPS", "BATTERY")
        line.boardrun("st-1", "B-00", "AUDIO", "GPS", "BATTERY", volts=0)
        line.boardrun("st-1", "B-000", "AUDIO", "VIBRATOR")
        c = sqlite3.connect(line.db)
        with c:
            now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
            midnight = now.replace(hour=0, minute=0, second=0)
            base = c.execute("SELECT id, plan, build, outcome FROM runs ORDER BY id").fetchall()
            rnd = random.Random(7)
            times = [midnight - datetime.timedelta(days=k, seconds=rnd.randrange(86400))
                     for k in range(1, 30) for _ in range(12)]
            times += [midnight + datetime.timedelta(seconds=rnd.randrange(int((now - midnight).total_seconds())))
                      for _ in range(8 * max(now.hour, 1))]
            times.sort()
            for n, t in enumerate(times):
                src, plan, build, outcome = base[0 if rnd.random() < 0.86 else rnd.choice((1, 2))]
                station = "st-%d" % rnd.randrange(4, 11)
                if station == "st-9" and now - t < datetime.timedelta(minutes=40):
                    station = "st-8"  # st-9 has been silent for a while
                at = t.strftime("%Y-%m-%dT%H:%M:%SZ")
                cur = c.execute("INSERT INTO runs (board_id, station, plan, build, started, ended, outcome, owner)"
                                " VALUES (?, ?, ?, ?, ?, ?, ?, 'shot')",
                                (("P-%04d" % n).encode(), station.encode(), plan, build, at, at, outcome))
                c.execute("INSERT INTO results SELECT ?, seq, test, verdict, label, reason, seconds, exit_status,"
                          " exit_signal, answer FROM results WHERE run_id = ?", (cur.lastrowid, src))
        c.close()
        line.fill()
        server, url = line.serve()
        d = browser(line.dir, "1280,800")
        inner = d.execute_script("return window.innerHeight")
        d.set_window_size(1280, 800 + (800 - inner))
        d.get(url)
        wait("the page loaded", lambda: d.find_element("tag name", "body").get_attribute("data-loaded") == "yes")
        time.sleep(1)
        d.save_screenshot(args.out)
        print("wrote", args.out)
    finally:
        if d:
            quit_browser(d)
        if server:
            stop(server)
        line.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=["page", "screenshot"])
    p.add_argument("--boardrun", required=True)
    p.add_argument("--out", default="docs/img/line.png")
    args = p.parse_args()
    {"page": case_page, "screenshot": case_screenshot}[args.case](args)
    print("ok", args.case)


if __name__ == "__main__":
    main()
