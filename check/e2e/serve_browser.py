#!/usr/bin/python3
"""boardrun serve in a real browser (headless Chromium through chromium-driver
and Selenium), on the simulated board, and its API read with urllib.

    serve_browser.py CASE --boardrun B --boardsim S [--screenshot FILE]

Each test of the plan runs on a fresh simulated board of the case's
scenario.  CASE is one of: pass, fault, no, reload, html, api, screenshot.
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

    def __init__(self, args, scenario="healthy", plan=("LED", "BATTERY"), extra=(), env=None, via=True):
        self.dir = tempfile.mkdtemp(prefix="serve-e2e.")
        plan_file = os.path.join(self.dir, "station.plan")
        with open(plan_file, "w") as f:
            f.write("\n".join(plan) + "\n")
        self.results = os.path.join(self.dir, "records.sqlite") if args.records else None
        cmd = [args.boardrun, "serve", "--listen", "127.0.0.1:0", "--plan", plan_file,
               "--station", "line-1/st-3"] + list(extra) + list(getattr(args, "serve", None) or [])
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

    def stop(self):
        """SIGTERM: the station ends cleanly (status 0)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("serve did not end on SIGTERM")
        err = self.proc.stderr.read()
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


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    o = webdriver.ChromeOptions()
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


def test_item(d, name):
    return d.find_element("css selector", '#plan li[data-test="%s"]' % name)


def state_of(d, name):
    return test_item(d, name).get_attribute("data-state")


def start(d, board):
    from selenium.webdriver.common.keys import Keys

    field = d.find_element("id", "board-id")
    assert d.switch_to.active_element == field, "the Board ID field has the focus"
    label = d.find_element("css selector", 'label[for="board-id"]').text
    assert label == "Board ID", label
    field.clear()
    # A scanner types the id and Enter.
    field.send_keys(board + Keys.ENTER)


def press(d, key):
    from selenium.webdriver.common.action_chains import ActionChains

    time.sleep(0.1)  # a person, not a scanner's burst
    ActionChains(d).send_keys(key).perform()


def verdict(d):
    return d.find_element("id", "verdict").text


def open_page(st):
    d = browser()
    d.get(st.url)
    wait("the plan", lambda: d.find_elements("css selector", "#plan li"))
    return d


def case_pass(args):
    st = Station(args)
    d = open_page(st)
    try:
        start(d, "B-0001")
        wait("LED running", lambda: state_of(d, "LED") == "running")
        # One run per station: a second board is refused with a message.
        start(d, "B-0002")
        wait("the refusal", lambda: "still being tested" in d.find_element("id", "message").text)
        status, body = st.api("/api/runs", {"board_id": "B-0003"}, token=st.page_token())
        assert status == 409 and "B-0001" in body["error"], (status, body)
        wait("LED's question", lambda: state_of(d, "LED") == "asking")
        assert d.switch_to.active_element.text == "Yes"
        question = test_item(d, "LED").find_element("css selector", ".question p").text
        assert question == "Did the LEDs light red, then blue, then orange?", question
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
            rows = d.find_element("id", "yield").text
            assert "LED" in rows and "BATTERY" in rows, rows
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
        test_item(d, "LED").find_element("css selector", "button.yes").click()
        wait("FAIL", lambda: verdict(d) == "FAIL")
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
        test_item(d, "LED").find_element("css selector", "button.yes").click()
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


def case_screenshot(args):
    st = Station(args, plan=("LED", "BATTERY", "GPS", "LCD"))
    d = open_page(st)
    try:
        start(d, "B-0017")
        wait("LED asking", lambda: state_of(d, "LED") == "asking")
        press(d, "y")
        wait("LCD asking", lambda: state_of(d, "LCD") == "asking", timeout=120)
        time.sleep(0.5)
        d.save_screenshot(args.screenshot)
        press(d, "y")
        wait("the verdict", lambda: verdict(d) in ("PASS", "FAIL"), timeout=120)
        time.sleep(0.5)
        d.save_screenshot(args.screenshot.replace(".png", "-verdict.png"))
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
    run_case({"pass": case_pass, "fault": case_fault, "no": case_no, "reload": case_reload, "twice": case_twice, "html": case_html,
              "api": case_api, "screenshot": case_screenshot}, [("--screenshot", "docs/station.png")])


if __name__ == "__main__":
    main()
