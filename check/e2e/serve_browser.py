#!/usr/bin/python3
"""boardrun serve in a real browser (headless Chromium through chromium-driver
and Selenium), on the simulated board, and its API read with urllib.

    serve_browser.py CASE --boardrun B --boardsim S [--screenshot FILE]

Each test of the plan runs on a fresh simulated board of the case's
scenario.  CASE is one of: pass, fault, no, reload, twice, html, api, scan,
layout, long, countdown, offline, lang, controls, badge, screenshot.

The page is driven as a station's operator drives it: a barcode scanner
types an id's keys 15 ms apart then Enter, into whatever has the focus;
a person presses y or n alone, or clicks.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def has_records(boardrun):
    """Whether this build of serve keeps records (--results)."""
    usage = subprocess.run([boardrun, "serve", "--help"], capture_output=True, text=True).stdout
    return "--results URL" in usage and "records are not in this build" not in usage


class Station:
    """A running `boardrun serve` on the simulated board."""

    def __init__(self, args, scenario="healthy", plan=("LED", "BATTERY"), extra=(), env=None, via=True,
                 listen="127.0.0.1:0", keep=None, operator="OP-0001"):
        self.dir = keep or tempfile.mkdtemp(prefix="serve-e2e.")
        plan_file = os.path.join(self.dir, "station.plan")
        with open(plan_file, "w") as f:
            f.write("\n".join(plan) + "\n")
        self.results = os.path.join(self.dir, "records.sqlite") if args.records else None
        cmd = [args.boardrun, "serve", "--listen", listen, "--plan", plan_file,
               "--station", "line-1/st-3"] + list(extra) + list(getattr(args, "serve", None) or [])
        # An operator signed on from the start (the badge case signs on at the page).
        if operator:
            cmd += ["--operator", operator]
        if self.results:
            cmd += ["--results", self.results]
        # Each test on a fresh simulated board of the scenario; boardsim
        # finds the boardtest built beside boardrun on PATH.
        if via:
            cmd += ["--via", args.boardsim + " --scenario " + scenario + " --exec"]
        e = dict(os.environ)
        e["PATH"] = os.path.dirname(os.path.abspath(args.boardrun)) + os.pathsep + e.get("PATH", "")
        e.update(env or {})
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"at (http://\S+/)", line)
        if not m:
            self.proc.kill()
            raise SystemExit("serve did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url = m.group(1)

    def stop(self, keep=False):
        """SIGTERM: the station ends cleanly (status 0); `keep` keeps its
        directory (its records) for a station started again."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("serve did not end on SIGTERM")
        err = self.proc.stderr.read()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        assert status == 0, "serve ended with %s: %s" % (status, err)

    def api(self, path, body=None, token=None, headers=None, raw=None):
        """(status, parsed JSON or text) of a request."""
        h = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        if token:
            h["X-Boardrun-Token"] = token
        req = urllib.request.Request(self.url.rstrip("/") + path, data=data, headers=h,
                                     method="POST" if data is not None else "GET")
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                status, text, ctype = r.status, r.read().decode(), r.headers.get("Content-Type", "")
        except urllib.error.HTTPError as e:
            status, text, ctype = e.code, e.read().decode(), e.headers.get("Content-Type", "")
        return status, (json.loads(text) if ctype.startswith("application/json") else text)

    def page_token(self):
        _, page = self.api("/")
        return re.search(r'name="boardrun-token" content="([0-9a-f]*)"', page).group(1)


def browser(languages=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    o = webdriver.ChromeOptions()
    # The browser's own language (navigator.languages), as a station's
    # desktop in another country is set up.
    if languages:
        o.add_argument("--lang=" + languages[0])
        o.add_experimental_option("prefs", {"intl.accept_languages": ",".join(languages)})
    o.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="serve-chromium.")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1400,1000", "--user-data-dir=" + profile):
        o.add_argument(a)
    # The browser lives in a time zone whose date is not UTC's now, as a
    # station far east or west of Greenwich does for part of each day: the
    # page's "today" must still be the records' day.
    hour = time.gmtime().tm_hour
    zone = "Etc/GMT-14" if hour >= 10 else "Etc/GMT+12"
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=dict(os.environ, TZ=zone)), options=o)
    d.profile = profile
    return d


def quit_browser(d):
    d.quit()
    shutil.rmtree(d.profile, ignore_errors=True)


def wait(what, check, timeout=40):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page is being rebuilt
            last = e
        time.sleep(0.1)
    raise AssertionError("waited %d s for %s (last: %r)" % (timeout, what, last))


def viewport(d, width, height):
    """The page's window exactly WIDTHxHEIGHT CSS pixels, as a station's screen."""
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    wait("the window's size", lambda: d.execute_script("return [innerWidth, innerHeight]") == [width, height])


def scan(d, text):
    """A barcode scanner: the keys 15 ms apart, then Enter, to whatever has
    the focus (the scanner knows nothing of the page)."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    a = ActionChains(d, duration=0)
    for c in text:
        a.key_down(c).key_up(c).pause(0.015)
    a.key_down(Keys.ENTER).key_up(Keys.ENTER)
    a.perform()


def rect(d, css):
    return d.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height};", css)


def in_view(d, css):
    """Whether the element is wholly inside the window, seen without scrolling."""
    r = rect(d, css)
    w, h = d.execute_script("return [innerWidth, innerHeight]")
    return r["width"] > 0 and r["height"] > 0 and r["left"] >= 0 and r["top"] >= 0 and \
        r["right"] <= w + 0.5 and r["bottom"] <= h + 0.5


def overlap(a, b):
    return min(a["right"], b["right"]) - max(a["left"], b["left"]) > 0.5 and \
        min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5


def now_text(d):
    return d.find_element("id", "now").text


def test_item(d, name):
    return d.find_element("css selector", '#plan li[data-test="%s"]' % name)


def state_of(d, name):
    return test_item(d, name).get_attribute("data-state")


def start(d, board):
    from selenium.webdriver.common.keys import Keys

    field = d.find_element("id", "board-id")
    assert d.switch_to.active_element == field, "the Board ID field has the focus"
    label = d.find_element("css selector", 'label[for="board-id"]').text
    assert "Board ID" in label, label
    field.clear()
    # A scanner types the id and Enter.
    field.send_keys(board + Keys.ENTER)


def press(d, key):
    from selenium.webdriver.common.action_chains import ActionChains

    time.sleep(0.1)  # a person, not a scanner's burst
    ActionChains(d).send_keys(key).perform()


def verdict(d):
    return d.find_element("id", "verdict").text


def open_page(st, languages=None):
    d = browser(languages)
    d.get(st.url)
    wait("the plan", lambda: d.find_elements("css selector", "#plan li"))
    return d


def case_pass(args):
    from selenium.webdriver.common.keys import Keys

    st = Station(args)
    if args.records:
        # Another station's failed board in the same records: not this
        # station's day, whatever its panel counts.
        e = dict(os.environ)
        e["PATH"] = os.path.dirname(os.path.abspath(args.boardrun)) + os.pathsep + e.get("PATH", "")
        subprocess.run([args.boardrun, "--station", "line-1/st-9", "--results", st.results, "--board-id",
                        "X-0001", "--via", args.boardsim + " --scenario battery-zero --exec", "BATTERY"],
                       env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    d = open_page(st)
    try:
        start(d, "B-0001")
        wait("LED running", lambda: state_of(d, "LED") == "running")
        # One run per station: a second board typed into the field is kept
        # as the next one, and the API refuses a second start.
        d.find_element("id", "board-id").send_keys("B-0002" + Keys.ENTER)
        wait("the next board", lambda: "B-0002" in d.find_element("id", "next").text)
        status, body = st.api("/api/runs", {"board_id": "B-0003"}, token=st.page_token())
        assert status == 409 and "B-0001" in body["error"], (status, body)
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        # Nothing a scanner's Enter could press has the focus.
        assert d.switch_to.active_element.tag_name != "button", d.switch_to.active_element.text
        question = now_text(d)
        assert question == "ANSWER: did the LEDs light red, then blue, then orange?", question
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
        assert state_of(d, "LED") == "pass" and state_of(d, "BATTERY") == "pass"
        assert "[BATTERY] 4012 V" in test_item(d, "BATTERY").text
        # The word alone, at least twice the page's text size.
        size = lambda css: float(d.execute_script(
            "return parseFloat(getComputedStyle(document.querySelector(arguments[0])).fontSize)", css))
        assert size("#verdict") >= 2 * size("body"), (size("#verdict"), size("body"))
        assert size("#plan li .state") < 2 * size("body")
        # Kept (a reload too) until the next board id starts a run.
        d.refresh()
        wait("PASS after a reload", lambda: verdict(d) == "PASS")
        if args.records:
            wait("the board in the station's records",
                 lambda: "B-0001" in d.find_element("id", "last").text)
            assert "passed" in d.find_element("id", "last").text
            wait("today's boards", lambda: d.find_element("id", "today-boards").text == "1")
            assert d.find_element("id", "today-passed").text == "1"
            assert d.find_element("id", "today-failed").text == "0"
            assert d.find_element("id", "today-yield").text == "100.0 %"
        start(d, "B-0004")
        wait("the verdict cleared", lambda: verdict(d) == "")
        wait("LED asking", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
    finally:
        quit_browser(d)
        st.stop()


def case_fault(args):
    st = Station(args, scenario="battery-zero")
    d = open_page(st)
    try:
        start(d, "B-0100")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        d.find_element("id", "yes").click()
        wait("FAIL", lambda: verdict(d) == "FAIL")
        # The failed tests and their reasons beside the word, not in its box.
        failed = d.find_element("id", "failures").text
        assert "BATTERY" in failed and "battery voltage reads 0" in failed and "LED" not in failed, failed
        item = test_item(d, "BATTERY")
        assert state_of(d, "BATTERY") == "fail"
        assert "battery voltage reads 0" in item.find_element("css selector", ".reason").text
        assert state_of(d, "LED") == "pass"
    finally:
        quit_browser(d)
        st.stop()


def case_no(args):
    st = Station(args)
    d = open_page(st)
    try:
        start(d, "B-0200")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        press(d, "n")
        wait("FAIL", lambda: verdict(d) == "FAIL")
        reason = test_item(d, "LED").find_element("css selector", ".reason").text
        assert reason.startswith("not confirmed by the operator"), reason
    finally:
        quit_browser(d)
        st.stop()


def case_twice(args):
    # A plan that names LED twice: each LED asks in its turn and takes its
    # own answer; BATTERY between them.
    st = Station(args, plan=("LED", "BATTERY", "LED"))
    d = open_page(st)
    try:
        start(d, "B-0300")
        items = lambda: d.find_elements("css selector", "#plan li")
        wait("the first LED's question", lambda: items()[0].get_attribute("data-state") == "asking")
        press(d, "y")
        wait("the second LED's question", lambda: items()[2].get_attribute("data-state") == "asking")
        assert items()[0].get_attribute("data-state") == "pass"
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
        assert [i.get_attribute("data-state") for i in items()] == ["pass", "pass", "pass"]
    finally:
        quit_browser(d)
        st.stop()


def case_reload(args):
    st = Station(args)
    d = open_page(st)
    try:
        start(d, "B-0300")
        wait("LED running", lambda: state_of(d, "LED") == "running")
        d.refresh()
        # The reloaded page shows the run as it is: LED running (or already
        # asking), the board being tested, no verdict.
        wait("the run after the reload", lambda: state_of(d, "LED") in ("running", "asking"))
        assert "B-0300" in d.find_element("id", "board-line").text
        assert verdict(d) == ""
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        d.refresh()
        wait("the question after a reload", lambda: state_of(d, "LED") == "asking")
        d.find_element("id", "yes").click()
        wait("PASS", lambda: verdict(d) == "PASS")
    finally:
        quit_browser(d)
        st.stop()


def case_html(args):
    # A modem whose firmware version is markup, and a board id that is.
    programs = tempfile.mkdtemp(prefix="serve-programs.")
    shutil.copytree(os.path.join(HERE, "..", "..", "sim", "bin"), programs, dirs_exist_ok=True)
    tool = os.path.join(programs, "celvotool")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\nwhile IFS= read -r line; do case $line in AT+CGMR*) "
                "printf '+CGMR: <script>window.pwned=1</script><b id=\"bold\">x</b>\\r\\nOK\\r\\n';; "
                "*) printf 'OK\\r\\n';; esac; done\n")
    os.chmod(tool, 0o755)
    st = Station(args, plan=("GSM",), env={"BOARDSIM_PROGRAMS": programs})
    d = open_page(st)
    try:
        board = '<img src=x onerror="window.pwned=2">'
        start(d, board)
        wait("GSM's question", lambda: state_of(d, "GSM") == "asking")
        out = test_item(d, "GSM").find_element("css selector", "pre.output").text
        assert '+CGMR: <script>window.pwned=1</script><b id="bold">x</b>' in out, out
        assert board in d.find_element("id", "board-line").text
        assert not d.find_elements("id", "bold") and not d.find_elements("css selector", "#plan img, header img")
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
        if args.records:
            wait("the board in the records", lambda: board in d.find_element("id", "last").text)
        assert d.execute_script("return window.pwned") is None
    finally:
        quit_browser(d)
        st.stop()
        shutil.rmtree(programs, ignore_errors=True)


def read_event(resp):
    """The data of the next `state` event of a stream."""
    data = None
    while True:
        line = resp.readline().decode()
        if not line:
            raise AssertionError("the stream ended")
        if line.startswith("data: "):
            data = json.loads(line[6:])
        elif line == "\n" and data is not None:
            return data


def case_api(args):
    # Beyond loopback only with a token.
    p = subprocess.run([args.boardrun, "serve", "--listen", "0.0.0.0:0"],
                       capture_output=True, text=True)
    assert p.returncode == 2 and "--token" in p.stderr, p.stderr
    st = Station(args, plan=("LED", "BATTERY", "LCD"))
    try:
        status, s = st.api("/api/state")
        assert status == 200 and [t["name"] for t in s["plan"]] == ["LED", "BATTERY", "LCD"], s
        # A second station on the same port is refused, not let in beside it.
        second = subprocess.run([args.boardrun, "serve", "--listen", st.url[len("http://"):].rstrip("/"),
                                 "--results", os.path.join(st.dir, "other.sqlite")],
                                capture_output=True, text=True, timeout=20)
        assert second.returncode == 2 and "cannot listen" in second.stderr, second.stderr
        token = st.page_token()
        refused = [
            ({"board_id": "B-1"}, None, {}, 403),                                   # no token
            ({"board_id": "B-1"}, "0" * 32, {}, 403),                               # a wrong one
            ({"board_id": "B-1"}, token, {"Origin": "http://evil.example"}, 403),   # another origin
            ({"board_id": "B-1"}, token, {"Host": "evil.example"}, 403),            # DNS rebinding
            ({"board": "B-1"}, token, {}, 400),                                     # no board_id
            ({"board_id": "B\x01"}, token, {}, 400),                                # control character
        ]
        for body, t, h, want in refused:
            status, answer = st.api("/api/runs", body, token=t, headers=h)
            assert status == want and answer["error"], (body, h, status, answer)
        status, answer = st.api("/api/runs", raw=b"{not json", token=token)
        assert status == 400 and "JSON" in answer["error"], answer
        status, answer = st.api("/api/runs/0123456789abcdef")
        assert status == 404 and "no run" in answer["error"], answer

        events = urllib.request.urlopen(st.url + "api/events", timeout=20)
        first = read_event(events)
        assert first["busy"] is False

        status, answer = st.api("/api/runs", {"board_id": "B-API-1"}, token=token)
        assert status == 201, answer
        run = answer["id"]
        ev = read_event(events)
        while ev.get("run", {}).get("id") != run:
            ev = read_event(events)
        events.close()  # a client gone mid-stream; the server goes on

        status, answer = st.api("/api/runs/%s/answers" % run, {"test": "BATTERY", "answer": "yes"}, token=token)
        assert status == 400 and "asks the operator nothing" in answer["error"], answer
        status, answer = st.api("/api/runs/%s/answers" % run, {"test": "LED", "answer": "maybe"}, token=token)
        assert status == 400, answer
        status, answer = st.api("/api/runs/%s/answers" % run, {"test": "NOPE", "answer": "yes"}, token=token)
        assert status == 404, answer
        status, answer = st.api("/api/runs", {"board_id": "B-API-2"}, token=token)
        assert status == 409, answer

        def asking(name):
            _, r = st.api("/api/runs/" + run)
            return [t for t in r["tests"] if t["name"] == name and t["state"] == "asking"]

        wait("LED asking", lambda: asking("LED"))
        status, answer = st.api("/api/runs/%s/answers" % run, {"test": "LED", "answer": "yes"}, token=token)
        assert status == 200, answer
        lcd = wait("LCD asking", lambda: asking("LCD"))[0]
        # The pictures of what the panel showed, from the run's directory only.
        assert lcd["pictures"] == ["LCD-1.png", "LCD-2.png", "LCD-3.png"], lcd
        with urllib.request.urlopen(st.url + "api/runs/%s/pictures/LCD-1.png" % run) as r:
            assert r.headers["Content-Type"] == "image/png" and r.read(8) == b"\x89PNG\r\n\x1a\n"
        for bad in ("LCD-9.png", "..%2F..%2Fetc%2Fpasswd", "LCD-1.png%00", "%2e%2e%2fLCD-1.png"):
            status, _ = st.api("/api/runs/%s/pictures/%s" % (run, bad))
            assert status == 404, (bad, status)
        status, answer = st.api("/api/runs/%s/answers" % run, {"test": "LCD", "answer": "no"}, token=token)
        assert status == 200, answer
        status, r = wait("the run's end", lambda: (lambda x: x if x[1]["state"] == "finished" else None)(
            st.api("/api/runs/" + run)))
        assert r["outcome"] == "failed" and r["board_id"] == "B-API-1", r
        verdicts = {t["name"]: (t["verdict"], t["reason"]) for t in r["tests"]}
        assert verdicts["LED"] == ("pass", "confirmed by the operator"), verdicts
        assert verdicts["BATTERY"] == ("pass", "[BATTERY] 4012 V"), verdicts
        assert verdicts["LCD"][0] == "fail", verdicts
        assert "[BATTERY] 4012 V\n" in [t for t in r["tests"] if t["name"] == "BATTERY"][0]["output"]
        # The same content as the JUnit report, read by junitparser.
        from junitparser import JUnitXml
        status, xml = st.api("/api/runs/%s/junit" % run)
        path = os.path.join(st.dir, "run.xml")
        with open(path, "w") as f:
            f.write(xml)
        suite = list(JUnitXml.fromfile(path))[0]
        cases = {c.name: (type(c.result[0]).__name__.lower() if c.result else "passed",
                          c.result[0].message if c.result else None) for c in suite}
        assert cases == {"LED": ("passed", None), "BATTERY": ("passed", None),
                         "LCD": ("failure", verdicts["LCD"][1])}, cases
        props = {p.name: p.value for p in suite.properties()}
        assert props["board-id"] == "B-API-1", props
        if not args.records:
            return
        # history and yield: what `boardrun history/yield --format json` say.
        for path, cmd in (("/api/history", "history"), ("/api/yield", "yield")):
            status, got = st.api(path)
            want = json.loads(subprocess.run([args.boardrun, cmd, "--results", st.results, "--format", "json"],
                                             capture_output=True, text=True, check=True).stdout)
            assert status == 200 and got == want, (path, got, want)
        assert got["tests"][0]["test"] == "LED" and got["tests"][0]["passed"] == 1, got
        status, h = st.api("/api/history?board_id=B-API-1")
        assert [x["board_id"] for x in h] == ["B-API-1"] and h[0]["outcome"] == "failed", h

        # SIGTERM mid-run: the run is kept as interrupted.
        status, answer = st.api("/api/runs", {"board_id": "B-API-3"}, token=token)
        assert status == 201, answer
        wait("LED running", lambda: st.api("/api/runs/" + answer["id"])[1]["tests"][0]["state"] == "running")
        results = st.results
        st.proc.send_signal(signal.SIGTERM)
        assert st.proc.wait(timeout=30) == 0
        h = json.loads(subprocess.run([args.boardrun, "history", "--results", results, "--board-id", "B-API-3",
                                       "--format", "json"], capture_output=True, text=True, check=True).stdout)
        assert h[0]["outcome"] == "interrupted", h
    finally:
        st.stop()


def slow_key_board(ms):
    """A scenario directory with `key-slow`: the healthy board whose 911 key
    is pressed MS milliseconds after the test opens it (the operator's
    hand, which the page shows what to do meanwhile)."""
    where = tempfile.mkdtemp(prefix="serve-scenarios.")
    shutil.copytree(os.path.join(HERE, "..", "..", "sim", "scenarios"), where, dirs_exist_ok=True)
    with open(os.path.join(where, "key-slow.board"), "w") as f:
        f.write('describe "The 911 key pressed a while after the test waits for it"\ninclude healthy\n'
                'node /dev/input/event0 evdev-key code=169 delay=%d\n' % ms)
    return where


def still_asking(d, name, seconds=0.6):
    """The question stays open a while (an answer would have gone out by now)."""
    time.sleep(seconds)
    return state_of(d, name) == "asking"


def case_scan(args):
    from selenium.webdriver.common.keys import Keys

    # Scans while LED asks, the focus wherever it is: none answers, each is
    # kept in view as the next board (the last one scanned), ids that start
    # with the answers' letters included.  A y alone answers; the next
    # board then waits in the field for the operator's Enter.
    st = Station(args)
    d = open_page(st)
    try:
        scan(d, "B-0500")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        for board, focus in (("Y-0501", None), ("N-0502", "no"), ("y", "yes"), ("B-0503", "yes")):
            if focus:
                d.execute_script("document.getElementById(arguments[0]).focus()", focus)
            scan(d, board)
            assert still_asking(d, "LED"), "a scan of %r answered the question" % board
            wait("the next board " + board, lambda: d.find_element("id", "next").text.endswith(board))
        # Start pressed mid-run: refused, said until the run ends.
        d.find_element("id", "start-button").click()
        wait("the refusal", lambda: "still being tested" in d.find_element("id", "message").text)
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
        assert "still being tested" not in d.find_element("id", "message").text
        field = d.find_element("id", "board-id")
        wait("the next board in the field", lambda: field.get_attribute("value") == "B-0503")
        assert "B-0503" in d.find_element("id", "message").text
        time.sleep(1)
        assert verdict(d) == "PASS" and "B-0500" in d.find_element("id", "board-line").text, \
            "the next board started without the operator"
        # The operator's Enter (or Start) starts it.
        press(d, Keys.ENTER)
        wait("the next board's run", lambda: "B-0503" in d.find_element("id", "board-line").text)
        # The note of the next board goes with the start's answer (which may
        # come after the run's first event).
        wait("the note gone", lambda: d.find_element("id", "message").text == "")
        # A person's n answers No.
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        press(d, "n")
        wait("FAIL", lambda: verdict(d) == "FAIL")
        if args.records:
            status, h = st.api("/api/history")
            assert sorted(x["board_id"] for x in h) == ["B-0500", "B-0503"], h
    finally:
        quit_browser(d)
        st.stop()


def case_layout(args):
    # At a station's screen sizes, while LCD asks with its three pictures:
    # the state, the question, its buttons (tall enough for gloves, far
    # apart) and the limit in view; then the verdict.  The state in large
    # type, and what to watch while a test needs the operator's eyes.
    scenarios = slow_key_board(3000)
    st = Station(args, plan=("KEY911", "LED", "LCD"), scenario="key-slow", env={"BOARDSIM_SCENARIOS": scenarios})
    d = open_page(st)
    try:
        viewport(d, 1024, 768)
        scan(d, "B-0600")
        wait("KEY911 running", lambda: state_of(d, "KEY911") == "running")
        assert now_text(d) == "TESTING 1 of 3 — KEY911", now_text(d)
        wait("what to watch", lambda: d.find_element("id", "watch").text == "WATCH: press the 911 key")
        big = lambda css: d.execute_script(
            "return parseFloat(getComputedStyle(document.querySelector(arguments[0])).fontSize) /"
            " parseFloat(getComputedStyle(document.body).fontSize)", css)
        assert big("#now") >= 1.8 and big("#watch") >= 1.5, (big("#now"), big("#watch"))
        wait("LED's question", lambda: state_of(d, "LED") == "asking", timeout=90)
        press(d, "y")
        wait("LCD's question", lambda: state_of(d, "LCD") == "asking")
        wait("the pictures", lambda: d.execute_script(
            "return [...document.querySelectorAll('#pictures img')].filter(i => i.naturalWidth > 0).length") == 3)
        for size in ((1024, 768), (1920, 1080), (1280, 800), (1024, 768)):
            viewport(d, *size)
            time.sleep(0.3)
            for css in ("#now", "#answer-left", "#yes", "#no", "#board-line", "#pictures img:nth-child(1)",
                        "#pictures figure:nth-child(3) img"):
                assert in_view(d, css), (size, css, rect(d, css))
            yes, no = rect(d, "#yes"), rect(d, "#no")
            assert yes["height"] >= 57 and no["height"] >= 57, (yes, no)
            assert no["left"] - yes["right"] >= 57 or no["top"] - yes["bottom"] >= 57, (yes, no)
        assert now_text(d) == "ANSWER: did the whole screen show red, then green, then blue?", now_text(d)
        d.find_element("id", "yes").click()
        wait("PASS", lambda: verdict(d) == "PASS")
        for size in ((1024, 768), (1920, 1080)):
            viewport(d, *size)
            time.sleep(0.3)
            assert in_view(d, "#verdict") and in_view(d, "#board-line"), size
        if args.records:
            # The day's figures fit their tiles, the widest ("100.0 %") too:
            # nothing of the panel is cut or scrolled sideways.
            viewport(d, 1024, 768)
            wait("today's yield", lambda: d.find_element("id", "today-yield").text == "100.0 %")
            cut = d.execute_script(
                "return [...document.querySelectorAll('#today dd, #records')]"
                ".filter(e => e.scrollWidth > e.clientWidth).map(e => e.id)")
            assert cut == [], cut
    finally:
        quit_browser(d)
        st.stop()
        shutil.rmtree(scenarios, ignore_errors=True)


def case_long(args):
    # An id too long for the records is refused whole, in view, with
    # nothing recorded; one of 64 characters and no break point is tested
    # and overlaps nothing at either screen size.
    st = Station(args, plan=("BATTERY",), scenario="battery-zero")
    d = open_page(st)
    try:
        viewport(d, 1024, 768)
        scan(d, "L" * 200)
        wait("the refusal", lambda: "64" in d.find_element("id", "message").text)
        assert in_view(d, "#message")
        time.sleep(1)
        status, s = st.api("/api/state")
        assert "run" not in s, s
        if args.records:
            status, h = st.api("/api/history")
            assert h == [], h
        board = "W" * 64
        d.find_element("id", "board-id").clear()
        scan(d, board)
        wait("FAIL", lambda: verdict(d) == "FAIL")
        assert d.find_element("id", "message").text == ""
        if args.records:
            wait("the board in the records", lambda: board in d.find_element("id", "last").text)
            status, h = st.api("/api/history")
            assert [x["board_id"] for x in h] == [board], h
        parts = ["header", "#stage", "#tests", "#records", "#verdict", "#failures", "#board-line", "#plan", "#last",
                 "#today"]
        for size in ((1024, 768), (1920, 1080)):
            viewport(d, *size)
            time.sleep(0.3)
            r = {css: rect(d, css) for css in parts}
            for a, b in (("header", "#stage"), ("header", "#tests"), ("#stage", "#tests"), ("#stage", "#records"),
                         ("#tests", "#records"), ("#last", "#tests"), ("#last", "#stage"), ("#verdict", "#failures"),
                         ("#board-line", "#tests"), ("#plan", "#records")):
                assert not overlap(r[a], r[b]), (size, a, b, r[a], r[b])
            # Nothing sticks out of its own box, so nothing is drawn over another.
            for css in ("#records", "#stage", "#tests", "header"):
                wide = d.execute_script("const e = document.querySelector(arguments[0]);"
                                        "return [e.scrollWidth, e.clientWidth]", css)
                assert wide[0] <= wide[1] + 1, (size, css, wide)
            for css in ("#last", "#failures", "#board-line"):
                assert r[css]["right"] <= r["#records" if css == "#last" else "#stage"]["right"] + 0.5, (size, css)
    finally:
        quit_browser(d)
        st.stop()


def case_countdown(args):
    # The answer's limit, counting down while the question waits; the
    # sounds and their switch.
    st = Station(args, plan=("LED",), extra=("--answer-limit", "30"))
    d = open_page(st)
    try:
        scan(d, "B-0700")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        left = lambda: int(re.search(r"\d+", d.find_element("id", "answer-left").text).group(0))
        first = left()
        assert 25 <= first <= 30, first
        time.sleep(2.5)
        second = left()
        assert first - 4 <= second <= first - 1, (first, second)
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
        assert not d.find_element("id", "answer-left").is_displayed()
        # A tone for the question, another for the verdict; the switch turns
        # them off, and the browser remembers it.
        sounds = lambda: int(d.find_element("tag name", "body").get_attribute("data-sounds") or 0)
        assert sounds() == 2, sounds()
        sound = d.find_element("id", "sound")
        assert sound.text == "Sound: on"
        sound.click()
        d.refresh()
        wait("the switch kept", lambda: d.find_element("id", "sound").text == "Sound: off")
        scan(d, "B-0701")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS" and "B-0701" in d.find_element("id", "board-line").text)
        assert sounds() == 0, sounds()
    finally:
        quit_browser(d)
        st.stop()


def case_offline(args):
    # The server goes: a cover says so over the whole page, and nothing
    # counts under it; started again on the same port, the page is live
    # again (with the new server's token) by itself.
    scenarios = slow_key_board(60000)
    st = Station(args, plan=("KEY911", "LED"), scenario="key-slow", env={"BOARDSIM_SCENARIOS": scenarios})
    d = open_page(st)
    port = st.url.rstrip("/").rsplit(":", 1)[1]
    st2 = None
    try:
        scan(d, "B-0800")
        wait("KEY911 running", lambda: state_of(d, "KEY911") == "running")
        st.stop(keep=True)
        cover = d.find_element("id", "offline")
        wait("the cover", lambda: cover.is_displayed() and "Station offline" in cover.text)
        r = rect(d, "#offline")
        assert r["left"] <= 0 and r["top"] <= 0 and r["right"] >= d.execute_script("return innerWidth"), r
        time_text = test_item(d, "KEY911").find_element("css selector", ".time").text
        time.sleep(1.5)
        assert test_item(d, "KEY911").find_element("css selector", ".time").text == time_text, "still counting"
        st2 = Station(args, plan=("LED",), listen="127.0.0.1:" + port, keep=st.dir)
        wait("the cover gone", lambda: not cover.is_displayed(), timeout=30)
        # The new station's state (no board yet), then a board started.
        wait("the new station's state", lambda: now_text(d) == "READY: scan a board")
        scan(d, "B-0801")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
    finally:
        quit_browser(d)
        if st2:
            st2.stop()
        else:
            st.stop()
        shutil.rmtree(scenarios, ignore_errors=True)


def case_lang(args):
    # Simplified Chinese chosen by the browser's language, every text of
    # the page from the catalogue (the test's question by its name); the
    # board's own output as printed.  Then by the station's --lang, over an
    # English browser.
    for extra, languages in (((), ["zh-CN", "zh", "en"]), (("--lang", "zh-CN"), ["en-US", "en"])):
        st = Station(args, plan=("LED", "BATTERY"), extra=extra, scenario="battery-zero")
        d = open_page(st, languages)
        try:
            assert d.execute_script("return document.documentElement.lang") == "zh-CN"
            assert now_text(d) == "就绪：请扫描板号", now_text(d)
            start(d, "B-0900")
            wait("LED's question", lambda: state_of(d, "LED") == "asking")
            assert now_text(d) == "请回答：LED 是否依次亮起红、蓝、橙色？", now_text(d)
            assert [d.find_element("id", b).text for b in ("yes", "no")] == ["是", "否"]
            assert "还剩" in d.find_element("id", "answer-left").text
            press(d, "y")
            wait("FAIL", lambda: verdict(d) == "FAIL")
            assert "battery voltage reads 0" in d.find_element("id", "failures").text
            assert test_item(d, "BATTERY").find_element("css selector", ".state").text == "失败"
            assert d.find_element("id", "tests-title").text == "测试项"
            # Whatever the browser says, no English word of the page's own.
            body = d.find_element("tag name", "body").text
            for word in ("Tests", "Last boards", "Station", "Start", "Sound"):
                assert word not in body, (word, body)
        finally:
            quit_browser(d)
            st.stop()


def case_controls(args):
    # Abort asks for its reason in the page and ends the run (the tests it
    # did not reach: not run); a failed test of the finished run is tested
    # again on its own, the board's first attempt kept as it was.
    st = Station(args, plan=("LED", "BATTERY"), scenario="battery-zero")
    d = open_page(st)
    try:
        scan(d, "B-1000")
        wait("LED running", lambda: state_of(d, "LED") in ("running", "asking"))
        d.find_element("id", "abort").click()
        dialog = d.find_element("id", "abort-dialog")
        wait("the abort's dialog", dialog.is_displayed)
        d.find_element("id", "abort-confirm").click()
        wait("a reason asked for", lambda: d.find_element("id", "abort-message").text != "")
        d.find_element("id", "abort-reason").send_keys("board dropped")
        d.find_element("id", "abort-confirm").click()
        wait("the run aborted", lambda: verdict(d) == "FAIL")
        assert not dialog.is_displayed()
        assert "board dropped" in d.find_element("id", "board-line").text, d.find_element("id", "board-line").text
        assert state_of(d, "BATTERY") == "not-run"
        assert test_item(d, "BATTERY").find_element("css selector", ".state").text == "not run"
        scan(d, "B-1001")
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("FAIL", lambda: verdict(d) == "FAIL")
        first = st.api("/api/state")[1]["run"]["id"]
        retest = wait("BATTERY's retest", lambda: d.find_element("css selector", '#failures li[data-test="BATTERY"] button'))
        retest.click()
        wait("the retest's run", lambda: st.api("/api/state")[1]["run"].get("retest_of") == first)
        wait("its verdict", lambda: verdict(d) == "FAIL")
        run = st.api("/api/state")[1]["run"]
        assert [x["name"] for x in run["tests"]] == ["BATTERY"] and run["board_id"] == "B-1001", run
        assert "B-1001" in d.find_element("id", "board-line").text
    finally:
        quit_browser(d)
        st.stop()


def case_badge(args):
    """The badge at the start of a shift: scanned like a board, kept by the
    station (a reload shows it) until the operator leaves; a board scanned
    while nobody is signed on waits for a badge; the run and its answer are
    recorded with the operator."""
    st = Station(args, operator=None)
    d = open_page(st)
    try:
        viewport(d, 1024, 768)
        badge = d.find_element("id", "badge")
        wait("the badge asked for", lambda: badge.is_displayed() and d.switch_to.active_element == badge)
        assert "Board ID" in d.find_element("css selector", 'label[for="board-id"]').text
        # A board scanned before any badge starts nothing: the badge first.
        d.find_element("id", "board-id").click()
        scan(d, "B-BADGE-1")
        wait("the badge asked for first", lambda: "badge" in d.find_element("id", "message").text)
        assert d.switch_to.active_element == badge
        assert st.api("/api/state")[1].get("run") is None
        scan(d, "OP-0042")
        wait("the badge shown", lambda: d.find_element("id", "operator").text == "OP-0042")
        assert not badge.is_displayed()
        assert d.switch_to.active_element == d.find_element("id", "board-id")
        for css in ("#operator-line", "#leave", "#board-id", "#start-button"):
            assert in_view(d, css), css
        start(d, "B-BADGE-1")
        wait("LED asking", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("PASS", lambda: verdict(d) == "PASS")
        d.refresh()
        wait("the badge after a reload", lambda: d.find_element("id", "operator").text == "OP-0042")
        d.find_element("id", "leave").click()
        badge = d.find_element("id", "badge")
        wait("signed off", lambda: badge.is_displayed() and not d.find_element("id", "operator-line").is_displayed())
        assert st.api("/api/state")[1]["operator"] == ""
        d.find_element("id", "board-id").click()
        scan(d, "B-BADGE-2")
        wait("the badge asked for again", lambda: "badge" in d.find_element("id", "message").text)
        state = st.api("/api/state")[1]
        assert state["run"]["board_id"] == "B-BADGE-1", state["run"]
        if args.records:
            p = subprocess.run([args.boardrun, "history", "--results", st.results, "--format", "json"],
                               capture_output=True, text=True, timeout=60)
            runs = json.loads(p.stdout)
            assert [(r["board_id"], r["operator"]) for r in runs] == [("B-BADGE-1", "OP-0042")], runs
            assert [(x["test"], x["answer"], x["answered_by"]) for x in runs[0]["results"]] == \
                [("LED", "yes", "OP-0042"), ("BATTERY", "", "")], runs[0]["results"]
    finally:
        quit_browser(d)
        st.stop()


def case_screenshot(args):
    # The pictures of the README, at a station's smallest screen: a
    # question, a PASS, a FAIL.
    out = args.screenshot
    os.makedirs(out, exist_ok=True)
    st = Station(args, plan=("LED", "BATTERY", "GPS", "LCD"))
    d = open_page(st)

    def shot(name):
        time.sleep(0.6)
        d.save_screenshot(os.path.join(out, name))

    try:
        viewport(d, 1024, 768)
        scan(d, "B-0017")
        wait("LED asking", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("LCD asking", lambda: state_of(d, "LCD") == "asking", timeout=120)
        wait("the pictures", lambda: d.execute_script(
            "return [...document.querySelectorAll('#pictures img')].filter(i => i.naturalWidth > 0).length") == 3)
        shot("station-question.png")
        press(d, "y")
        wait("the verdict", lambda: verdict(d) == "PASS", timeout=120)
        shot("station-pass.png")
        scan(d, "B-0018")
        wait("LED asking", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("LCD asking", lambda: state_of(d, "LCD") == "asking", timeout=120)
        press(d, "n")
        wait("the verdict", lambda: verdict(d) == "FAIL", timeout=120)
        shot("station-fail.png")
    finally:
        quit_browser(d)
        st.stop()


def run_case(cases, options=()):
    """Runs CASE (a key of `cases`) as the command line names it:
    CASE --boardrun B --boardsim S, and `options` (name, default)."""
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(cases))
    p.add_argument("--boardrun", required=True)
    p.add_argument("--boardsim", required=True)
    # More options for `boardrun serve` (e.g. --serve=--overlap).
    p.add_argument("--serve", action="append")
    for name, default in options:
        p.add_argument(name, default=default)
    args = p.parse_args()
    args.records = has_records(args.boardrun)
    cases[args.case](args)
    print("ok", args.case)


def main():
    run_case({"pass": case_pass, "fault": case_fault, "no": case_no, "reload": case_reload, "twice": case_twice,
              "html": case_html, "api": case_api, "scan": case_scan, "layout": case_layout, "long": case_long,
              "countdown": case_countdown, "offline": case_offline, "lang": case_lang, "controls": case_controls,
              "badge": case_badge, "screenshot": case_screenshot}, [("--screenshot", "docs/img")])


if __name__ == "__main__":
    main()
