#!/usr/bin/python3
"""boardrun serve --fixture in a real browser (headless Chromium through
chromium-driver and Selenium): several simulated boards at one station, one
operator, on a station's smallest screen (1024x768).

    serve_fixture.py --slots N --boardrun B --boardsim S [--screenshot DIR]
    serve_fixture.py --api --boardrun B --boardsim S

The operator takes slot-2 out of service (it is recorded, and skipped by the
next scans), scans boards that fill the other slots in order, puts slot-2
back and scans one more into it.  The questions then come one at a time,
their slot named large across the top, in the order the slots asked for the
operator; y or n alone answers the one on top.  Each slot keeps its verdict
until its next board starts, and no two slots ever have the operator's test
at once.  With --screenshot, the page with its first question is saved as
DIR/fixture-question.png.

With --api, the fixture's routes are read and written with urllib, as a
line's own tools would: each change needs the page's token and the same
origin, every refusal says why in words, and a slot's reason stays text.
"""
import argparse
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_browser import Station, browser, has_records, in_view, press, quit_browser, scan, viewport, wait  # noqa: E402

# One test the operator judges, one that judges itself (run beside it).
PLAN = ("LED", "BATTERY")
PERSON_TESTS = ("LED",)


class FixtureStation:
    """A running `boardrun serve --fixture` of N simulated boards."""

    def __init__(self, args, n, operator="OP-0007"):
        self.dir = tempfile.mkdtemp(prefix="serve-fixture.")
        self.slots = ["slot-%d" % (i + 1) for i in range(n)]
        plan = os.path.join(self.dir, "station.plan")
        with open(plan, "w") as f:
            f.write("\n".join(PLAN) + "\n")
        fixture = os.path.join(self.dir, "fixture")
        with open(fixture, "w") as f:
            f.write("# name  how to reach its board\n")
            for s in self.slots:
                f.write("%s  %s --scenario healthy --exec\n" % (s, args.boardsim))
        self.logs = os.path.join(self.dir, "logs")
        self.results = os.path.join(self.dir, "records.sqlite") if args.records else None
        cmd = [args.boardrun, "serve", "--listen", "127.0.0.1:0", "--plan", plan, "--station", "line-1/fx-1",
               "--fixture", fixture, "--overlap", "--log-dir", self.logs]
        if operator:
            cmd += ["--operator", operator]
        if self.results:
            cmd += ["--results", self.results]
        e = dict(os.environ)
        e["PATH"] = os.path.dirname(os.path.abspath(args.boardrun)) + os.pathsep + e.get("PATH", "")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"at (http://\S+/)", line)
        if not m:
            self.proc.kill()
            raise SystemExit("serve --fixture did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url = m.group(1)

    def api(self, path, body=None, token=None, headers=None):
        """(status, parsed JSON) of a request."""
        return Station.api(self, path, body, token, headers)

    def page_token(self):
        return Station.page_token(self)

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=20) as r:
            return json.loads(r.read().decode())

    def wait_queued(self, name):
        """Until slot `name` has asked for the operator (has them, or waits)."""
        def queued():
            q = self.state()["fixture"]["queue"]
            return name == q["holder"] or name in q["waiting"]
        wait(name + " asking for the operator", queued, timeout=60)

    def slot(self, name):
        return next(s for s in self.state()["fixture"]["slots"] if s["name"] == name)

    def stop(self):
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


class PersonWatch(threading.Thread):
    """Reads the state ten times a second while the boards are tested: the
    most slots seen at once with the operator's test running or asking."""

    def __init__(self, st):
        super().__init__(daemon=True)
        self.st, self.most, self.seen, self.done, self.error = st, 0, 0, False, None

    def run(self):
        while not self.done:
            try:
                slots = self.st.state()["fixture"]["slots"]
                now = [s["name"] for s in slots
                       if any(t["name"] in PERSON_TESTS and t["state"] in ("running", "asking")
                              for t in s.get("tests", []))]
                self.most = max(self.most, len(now))
                self.seen += 1
            except Exception as e:  # noqa: BLE001 - kept for the report
                self.error = e
            time.sleep(0.1)


def column(d, name):
    return d.find_element("css selector", '#slots .slot[data-slot="%s"]' % name)


def slot_verdict(d, name):
    return column(d, name).find_element("css selector", ".slot-verdict").text


def font_size(d, css):
    return float(d.execute_script(
        "return parseFloat(getComputedStyle(document.querySelector(arguments[0])).fontSize)", css))


def run(args):
    n = args.slots
    # With two slots the shift starts with no one signed on: the badge first.
    st = FixtureStation(args, n, operator=None if n == 2 else "OP-0007")
    d = browser()
    watch = PersonWatch(st)
    try:
        viewport(d, 1024, 768)
        d.get(st.url)
        wait("the slots", lambda: len(d.find_elements("css selector", "#slots .slot")) == n)
        if n == 2:
            badge = d.find_element("id", "badge")
            wait("the badge asked for", lambda: badge.is_displayed() and d.switch_to.active_element == badge)
            d.find_element("id", "board-id").click()
            scan(d, "FX-2000")
            wait("the badge asked for first", lambda: "badge" in d.find_element("id", "message").text)
            assert all(s["board_id"] == "" for s in st.state()["fixture"]["slots"])
            scan(d, "OP-0007")
            wait("the badge shown", lambda: d.find_element("id", "operator").text == "OP-0007")
            d.find_element("id", "board-id").clear()
        names = [e.text for e in d.find_elements("css selector", "#slots .slot .slot-name")]
        assert names == st.slots, names
        # The old page's Board ID field stays, and every slot's controls are
        # in view at the smallest screen.
        assert "Board ID" in d.find_element("css selector", 'label[for="board-id"]').text
        for s in st.slots:
            assert in_view(d, '#slots .slot[data-slot="%s"] .take-out' % s), s
            r = column(d, s).find_element("css selector", ".take-out").rect
            assert r["height"] >= 44, (s, r)  # a gloved finger's target

        # slot-2's contact is bent: out of service, with the reason.
        column(d, "slot-2").find_element("css selector", ".take-out").click()
        wait("the reason asked", lambda: d.find_element("id", "slot-dialog").get_attribute("open") is not None)
        d.find_element("id", "slot-reason").send_keys("bent pin <b>4</b>")
        d.find_element("id", "slot-confirm").click()
        wait("slot-2 out of service", lambda: column(d, "slot-2").get_attribute("data-state") == "out of service")
        assert st.slot("slot-2")["why"] == "bent pin <b>4</b>"
        assert "bent pin <b>4</b>" in column(d, "slot-2").text  # as text, never markup
        assert not column(d, "slot-2").find_elements("css selector", ".slot-why b")

        # The scanner fills the slots in order, slot-2 skipped.
        watch.start()
        boards = {}
        order = [s for s in st.slots if s != "slot-2"]
        for i, s in enumerate(order):
            board = "FX-%d00%d" % (n, i + 1)
            scan(d, board)
            wait(board + " in " + s, lambda: st.slot(s)["board_id"] == board)
            boards[s] = board
            st.wait_queued(s)
            assert st.slot("slot-2")["board_id"] == ""
        if n == 2:
            # Every slot in service is testing: a further scan finds none free.
            scan(d, "FX-2999")
            wait("no free slot", lambda: "no free slot" in d.find_element("id", "message").text)
            d.find_element("id", "board-id").clear()
        column(d, "slot-2").find_element("css selector", ".back").click()
        wait("slot-2 back", lambda: column(d, "slot-2").get_attribute("data-state") == "free")
        board = "FX-%d002B" % n
        scan(d, board)
        wait(board + " in slot-2", lambda: st.slot("slot-2")["board_id"] == board)
        boards["slot-2"] = board
        st.wait_queued("slot-2")
        started = order + ["slot-2"]

        # One question at a time, its slot named large across the top, in
        # the order the slots asked for the operator; the last one's answer
        # is no.
        asked = []
        for i in range(n):
            wait("question %d" % (i + 1), lambda: d.find_element("id", "fx-ask").is_displayed() and
                 d.find_element("id", "fx-slot").text not in asked, timeout=90)
            slot = d.find_element("id", "fx-slot").text
            asking = [s["name"] for s in st.state()["fixture"]["slots"]
                      if any(t["state"] == "asking" for t in s.get("tests", []))]
            assert asking == [slot], (asking, slot)
            assert st.state()["fixture"]["queue"]["asking"]["slot"] == slot
            assert boards[slot] in d.find_element("id", "fx-board").text
            assert "LED" in d.find_element("id", "fx-question").text or \
                "red, then blue" in d.find_element("id", "fx-question").text
            assert font_size(d, "#fx-slot") >= 2 * font_size(d, "body")
            assert in_view(d, "#fx-yes") and in_view(d, "#fx-no")
            assert column(d, slot).get_attribute("class").split().count("asking") == 1
            if i == 0 and args.screenshot:
                wait("a second slot waiting", lambda: d.find_element("id", "fx-waiting").text, timeout=30)
                os.makedirs(args.screenshot, exist_ok=True)
                time.sleep(0.6)
                d.save_screenshot(os.path.join(args.screenshot, "fixture-question.png"))
            asked.append(slot)
            press(d, "n" if i == n - 1 else "y")
            wait(slot + " answered", lambda: not any(
                t["state"] == "asking" for t in st.slot(slot).get("tests", [])))
        assert asked == started, (asked, started)

        # Each slot's verdict, large; the one answered no failed.
        for s in st.slots:
            want = "FAIL" if s == asked[-1] else "PASS"
            wait(s + " " + want, lambda: slot_verdict(d, s) == want, timeout=90)
        assert font_size(d, '#slots .slot[data-slot="slot-1"] .slot-verdict') >= 2 * font_size(d, "body")
        watch.done = True
        watch.join()
        assert watch.seen > 10 and watch.error is None, (watch.seen, watch.error)
        assert watch.most == 1, "two slots had the operator's test at once"

        if n == 2:
            # The failed slot's test tested again on its board, then that
            # run aborted from its column (the board dropped).
            bad = asked[-1]
            column(d, bad).find_element("css selector", ".slot-retests button").click()
            wait(bad + " testing again", lambda: column(d, bad).get_attribute("data-state") == "testing")
            assert st.slot(bad)["board_id"] == boards[bad] and st.slot(bad)["retest_of"]
            column(d, bad).find_element("css selector", ".abort").click()
            d.find_element("id", "abort-reason").send_keys("board dropped")
            d.find_element("id", "abort-confirm").click()
            wait(bad + " aborted", lambda: st.slot(bad)["outcome"] == "interrupted")
            wait(bad + " FAIL", lambda: slot_verdict(d, bad) == "FAIL")
            assert "board dropped" in st.slot(bad)["why_stopped"]
        # The verdicts are kept until each slot's next board: the next scan
        # goes to slot-1, the first slot free again, and only its verdict goes.
        scan(d, "FX-%d0099" % n)
        wait("slot-1's next board", lambda: st.slot("slot-1")["board_id"] == "FX-%d0099" % n)
        wait("slot-1's verdict gone", lambda: slot_verdict(d, "slot-1") == "")
        for s in st.slots[1:]:
            assert slot_verdict(d, s) == ("FAIL" if s == asked[-1] else "PASS"), s
        wait("slot-1 asking", lambda: d.find_element("id", "fx-slot").text == "slot-1", timeout=90)
        press(d, "y")
        wait("slot-1 PASS", lambda: slot_verdict(d, "slot-1") == "PASS", timeout=90)
        # A slot picked on the page takes the next board, free or not first.
        last = st.slots[-1]
        column(d, last).find_element("css selector", ".pick").click()
        wait(last + " picked", lambda: "picked" in column(d, last).get_attribute("class").split())
        scan(d, "FX-%d0100" % n)
        wait(last + "'s next board", lambda: st.slot(last)["board_id"] == "FX-%d0100" % n)
        assert slot_verdict(d, "slot-1") == "PASS"
        wait(last + " asking", lambda: d.find_element("id", "fx-slot").text == last, timeout=90)
        d.find_element("id", "fx-yes").click()
        wait(last + " PASS", lambda: slot_verdict(d, last) == "PASS", timeout=90)
        boards[last + "/2"] = "FX-%d0100" % n

        # Each slot's logs apart: LOG_DIR/SLOT/RUN/LED.out.
        for s in st.slots:
            runs = os.listdir(os.path.join(st.logs, s))
            assert runs and all(os.path.exists(os.path.join(st.logs, s, r, "LED.out")) for r in runs), (s, runs)
        if args.records:
            p = subprocess.run([args.boardrun, "history", "--results", st.results, "--format", "json"],
                               capture_output=True, text=True, timeout=60)
            runs = json.loads(p.stdout)
            got = sorted((r["board_id"], r["outcome"], r["operator"]) for r in runs)
            want = sorted([(boards[s], "failed" if s == asked[-1] else "passed", "OP-0007") for s in st.slots] +
                          ([(boards[asked[-1]], "interrupted", "OP-0007")] if n == 2 else []) +
                          [("FX-%d0099" % n, "passed", "OP-0007"), ("FX-%d0100" % n, "passed", "OP-0007")])
            assert got == want, got
            # The slot each board sat in, and the slot taken out of service
            # with its reason and who did it.
            where = {r["board_id"]: r["slot"] for r in runs}
            assert all(where[boards[s]] == s for s in st.slots), where
            db = sqlite3.connect(st.results)
            # What the operator typed is kept as its bytes.
            states = [tuple(v.decode() if isinstance(v, bytes) else v for v in row) for row in
                      db.execute("SELECT slot, state, why, operator FROM slot_states ORDER BY at, rowid")]
            db.close()
            assert ("slot-2", "out of service", "bent pin <b>4</b>", "OP-0007") in states, states
    finally:
        watch.done = True
        quit_browser(d)
        st.stop()


def api_case(args):
    st = FixtureStation(args, 2)
    try:
        token = st.page_token()
        post = lambda path, body, **kw: st.api(path, body, token=kw.get("token", token), headers=kw.get("headers"))
        refusals = [
            # (what, path, body, token, headers, status, code)
            ("no token", "/api/fixture/slots/slot-1", {"state": "empty"}, "", None, 403, "no-token"),
            ("another origin", "/api/fixture/answers", {"answer": "yes"}, token, {"Origin": "http://evil.test"},
             403, "other-origin"),
            ("an unknown slot", "/api/fixture/slots/slot-9", {"state": "empty"}, token, None, 404, "no-slot"),
            ("an unknown state", "/api/fixture/slots/slot-1", {"state": "broken"}, token, None, 400,
             "bad-slot-state"),
            ("a reason with control characters", "/api/fixture/slots/slot-1",
             {"state": "out of service", "why": "pin\x1b[2J"}, token, None, 400, "bad-reason"),
            ("a reason too long", "/api/fixture/slots/slot-1", {"state": "empty", "why": "x" * 201}, token, None,
             400, "too-long"),
            ("nothing asking", "/api/fixture/answers", {"answer": "yes"}, token, None, 409, "not-asking-any"),
            ("a bad answer", "/api/fixture/answers", {"answer": "maybe"}, token, None, 400, "bad-answer"),
            ("a slot's answer without its item", "/api/fixture/answers", {"answer": "yes", "slot": "slot-1"},
             token, None, 400, "bad-item"),
            ("a board into an unknown slot", "/api/runs", {"board_id": "FX-1", "slot": "slot-0"}, token, None, 404,
             "no-slot"),
        ]
        for what, path, body, tok, headers, status, code in refusals:
            got, answer = st.api(path, body, token=tok, headers=headers)
            assert (got, answer.get("code")) == (status, code), (what, got, answer)
            assert answer.get("error"), what
        # Out of service, with a reason that is text, not markup.
        assert post("/api/fixture/slots/slot-1", {"state": "out of service", "why": "<i>bent</i> pin"})[0] == 200
        assert st.slot("slot-1")["state"] == "out of service" and st.slot("slot-1")["why"] == "<i>bent</i> pin"
        status, answer = post("/api/runs", {"board_id": "FX-A1", "slot": "slot-1"})
        assert (status, answer["code"]) == (409, "slot-not-in-service"), answer
        # A board without a slot goes to the first slot in service.
        status, answer = post("/api/runs", {"board_id": "FX-A2"})
        assert (status, answer["slot"]) == (201, "slot-2"), answer
        run = answer["id"]
        st.wait_queued("slot-2")
        # In a fixture the self-judging test runs beside the operator's.
        tests = lambda: {t["name"]: t["state"] for t in st.slot("slot-2")["tests"]}
        wait("BATTERY beside LED", lambda: tests()["BATTERY"] in ("running", "done") and
             tests()["LED"] in ("running", "asking"), timeout=60)
        status, answer = post("/api/runs", {"board_id": "FX-A3"})
        assert (status, answer["code"]) == (409, "no-free-slot"), answer
        status, answer = post("/api/fixture/slots/slot-2", {"state": "empty"})
        assert (status, answer["code"]) == (409, "slot-testing"), answer
        assert post("/api/fixture/slots/slot-1", {"state": "in service"})[0] == 200
        assert st.slot("slot-1")["why"] == ""
        # Named: slot-1, now back in service.
        status, answer = post("/api/runs", {"board_id": "FX-A4", "slot": "slot-1"})
        assert (status, answer["slot"]) == (201, "slot-1"), answer
        # slot-2 asked first; its question is on top, answered by the slot
        # and item named; then slot-1's, answered as the head.
        wait("slot-2 asking", lambda: (st.state()["fixture"]["queue"]["asking"] or {}).get("slot") == "slot-2",
             timeout=60)
        assert st.state()["fixture"]["queue"]["waiting"] == ["slot-1"]
        if args.records:
            # The line sees the fixture as one station, asking.
            def beats():
                with sqlite3.connect(st.results) as c:
                    return c.execute("SELECT CAST(station AS TEXT), CAST(board_id AS TEXT), test, state,"
                                     " CAST(operator AS TEXT) FROM station_beats").fetchall()
            wait("the fixture's heartbeat", lambda: beats() == [("line-1/fx-1", "FX-A2", "LED", "asking", "OP-0007")])
        status, answer = post("/api/fixture/answers", {"answer": "yes", "slot": "slot-1", "item": 1})
        assert (status, answer["code"]) == (409, "not-asking"), answer
        assert post("/api/fixture/answers", {"answer": "yes", "slot": "slot-2", "item": 1})[0] == 200
        # The station's state for the plant's monitoring is its busiest
        # slot's: slot-2 done leaves it busy while slot-1 tests (LED runs
        # a few seconds before it asks).
        wait("slot-2's end counted", lambda: 'outcome="passed"} 1' in st.api("/metrics")[1], timeout=60)
        states = dict(re.findall(r'boardrun_station_state\{[^}]*state="(\w+)"\} (\d)', st.api("/metrics")[1]))
        assert states["idle"] == "0" and "1" in (states["running"], states["asking"]), states
        wait("slot-1 asking", lambda: (st.state()["fixture"]["queue"]["asking"] or {}).get("slot") == "slot-1",
             timeout=60)
        status, answer = post("/api/fixture/answers", {"answer": "no"})
        assert (status, answer["slot"]) == (200, "slot-1"), answer
        wait("both verdicts", lambda: [x["verdict"] for x in st.state()["fixture"]["slots"]] == ["fail", "pass"],
             timeout=60)
        # A failed test tested again in its slot, only while in service.
        failed = st.slot("slot-1")["run"]
        assert post("/api/fixture/slots/slot-1", {"state": "out of service", "why": "contact"})[0] == 200
        status, answer = post("/api/runs/%s/retest" % failed, {"item": 1})
        assert (status, answer["code"]) == (409, "slot-not-in-service"), answer
        assert post("/api/fixture/slots/slot-1", {"state": "in service"})[0] == 200
        status, answer = post("/api/runs/%s/retest" % failed, {"item": 1})
        assert status == 201, answer
        status, answer = post("/api/runs/%s/abort" % answer["id"], {"reason": "board dropped"})
        assert status == 200, answer
        wait("the retest aborted", lambda: st.slot("slot-1")["outcome"] == "interrupted")
        # A run's own routes reach the slot that holds it.
        status, answer = st.api("/api/runs/" + run)
        assert status == 200 and answer["board_id"] == "FX-A2", (status, answer)
        # Without --fixture the start takes no slot, and the routes say so.
        plain = Station(args, plan=("BATTERY",))
        try:
            t = plain.page_token()
            status, answer = plain.api("/api/runs", {"board_id": "FX-B1", "slot": "slot-1"}, token=t)
            assert (status, answer["code"]) == (400, "no-fixture"), answer
            status, answer = plain.api("/api/fixture/answers", {"answer": "yes"}, token=t)
            assert (status, answer["code"]) == (404, "no-fixture"), answer
            assert "fixture" not in plain.api("/api/state")[1]
        finally:
            plain.stop()
    finally:
        st.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--slots", type=int, default=2)
    p.add_argument("--api", action="store_true")
    p.add_argument("--boardrun", required=True)
    p.add_argument("--boardsim", required=True)
    p.add_argument("--screenshot")
    args = p.parse_args()
    args.records = has_records(args.boardrun)
    if args.api:
        api_case(args)
        print("ok fixture api")
        return
    run(args)
    print("ok fixture of", args.slots)


if __name__ == "__main__":
    main()
