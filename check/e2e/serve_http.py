#!/usr/bin/python3
"""boardrun serve's HTTP server against real clients (sockets, urllib,
curl): clients that send slowly or never, pages that watch and go away,
SIGTERM among them, the descriptors a test is given, the Host a request
names, the dates it asks about, the protocol itself, and answers that grow
with the records (serve's history, the line's trace) read slowly, left
midway or given up on.

    serve_http.py CASE --boardrun B --boardsim S

CASE is one of: slow, watchers, shutdown, fds, host, dates, protocol, rundirs, answers,
controls, codes, history, trace.
"""
import csv
import http.client
import io
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_browser import Station, run_case, wait  # noqa: E402

# The server's own limit on a whole request (headers and body).
REQUEST_SECONDS = 10
# How long the server waits for a client that takes nothing of its answer.
WRITE_SECONDS = 30


def address_of(url):
    host, port = url[len("http://"):].rstrip("/").rsplit(":", 1)
    return host, int(port)


def address(st):
    return address_of(st.url)


def get(st, path, timeout, headers=None):
    """(status, body) of a GET; raises on a timeout."""
    req = urllib.request.Request(st.url.rstrip("/") + path, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def answers_at_all(st, what):
    """The station answers its page and its state within 5 s (before the
    server of its own, 40 s and more) while `what` goes on."""
    for path in ("/api/state", "/"):
        try:
            status, _ = get(st, path, timeout=5)
        except OSError as e:
            raise AssertionError("%s: no answer at all within 5 s while %s (%s)" % (path, what, e))
        assert status == 200, (path, status, what)


class Trickle:
    """Clients that send a request's header lines one every `every` seconds
    for as long as the server keeps them; when it closes one is noted."""

    def __init__(self, st, count, every, request=True):
        self.start = time.time()
        self.socks = []
        for _ in range(count):
            s = socket.create_connection(address(st), timeout=10)
            if request:
                s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            self.socks.append(s)
        self.closed = {}  # socket index: seconds from the start to its end
        self.every = every if request else None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        line = 0
        next_send = time.time() + (self.every or 3600)
        while not self.done.is_set():
            open_ = [s for i, s in enumerate(self.socks) if i not in self.closed]
            if not open_:
                return
            readable, _, _ = select.select(open_, [], [], max(0.0, min(0.2, next_send - time.time())))
            for s in readable:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self.closed[self.socks.index(s)] = time.time() - self.start
            if self.every and time.time() >= next_send:
                line += 1
                next_send += self.every
                for i, s in enumerate(self.socks):
                    if i in self.closed:
                        continue
                    try:
                        s.sendall(b"X-Slow-%d: %d\r\n" % (line, i))
                    except OSError:
                        self.closed[i] = time.time() - self.start

    def stop(self):
        self.done.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def stream(st, cookie=None):
    """(socket, status) of a new event stream; a 200's first state event
    has been read."""
    s = socket.create_connection(address(st), timeout=10)
    extra = b"Cookie: %s\r\n" % cookie.encode() if cookie else b""
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n" % (address(st)[0].encode(), address(st)[1], extra))
    data = b""
    while b"\r\n\r\n" not in data or (data.split()[1] == b"200" and b"event: state" not in data):
        more = s.recv(65536)
        if not more:
            raise AssertionError("the stream ended at once: %r" % data)
        data += more
    return s, int(data.split()[1])


def ended(s, timeout):
    """Whether the server ends the stream (or connection) within `timeout`."""
    s.settimeout(timeout)
    end = time.time() + timeout
    try:
        while time.time() < end:
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


def case_slow(args):
    st = Station(args)
    slow = []
    try:
        slow.append(Trickle(st, 45, 3.0))
        time.sleep(1)
        answers_at_all(st, "45 clients send a header line every 3 s")
        watchers = [stream(st) for _ in range(32)]
        assert [status for _, status in watchers] == [200] * 32
        slow.append(Trickle(st, 8, 3.0))
        time.sleep(1)
        answers_at_all(st, "32 pages watch and 8 more clients trickle")
        for s, _ in watchers:
            s.close()
        # The whole request within its time, however steadily its lines
        # come: a client still trickling, and one that sends nothing at
        # all, are let go (a little after the limit, never long after).
        timed = [Trickle(st, 2, 1.0), Trickle(st, 2, 0, request=False)]
        slow += timed
        wait("the slow requests closed", lambda: all(len(t.closed) == 2 for t in timed),
             timeout=REQUEST_SECONDS + 5)
        for t in timed:
            assert min(t.closed.values()) >= REQUEST_SECONDS - 1, t.closed
        # As many idle connections as a stranger cares to open: the oldest
        # make room, and the operator's page is not refused.
        slow.append(Trickle(st, 300, 0, request=False))
        time.sleep(0.5)
        answers_at_all(st, "300 connections stay silent")
    finally:
        for t in slow:
            t.stop()
        st.stop()


def case_watchers(args):
    st = Station(args)
    try:
        first = [stream(st) for _ in range(32)]
        assert [status for _, status in first] == [200] * 32
        _, status = stream(st)
        assert status == 503, status  # at most 32 pages watch at once
        # Pages that went away free their places at once, not at the
        # server's next write to them.
        for s, _ in first:
            s.close()
        second = [stream(st) for _ in range(32)]
        assert [status for _, status in second] == [200] * 32, [status for _, status in second]
        # The operator's page (its cookie from the page) takes the oldest
        # stranger's place; a stranger's page still does not get one.
        with urllib.request.urlopen(st.url, timeout=10) as r:
            cookie = r.headers["Set-Cookie"].split(";")[0]
        assert cookie.startswith("boardrun-watch-%d=" % address(st)[1]), cookie
        own, status = stream(st, cookie)
        assert status == 200, status
        assert ended(second[0][0], 5), "the oldest stranger's stream goes on"
        _, status = stream(st)
        assert status == 503, status
        _, status = stream(st, "boardrun-watch-%d=%s" % (address(st)[1], "0" * 32))
        assert status == 503, status  # a guessed cookie is a stranger's
        own.close()
        for s, _ in second:
            s.close()
    finally:
        st.stop()


def case_shutdown(args):
    st = Station(args)
    slow = Trickle(st, 3, 3.0)
    try:
        watcher, status = stream(st)
        assert status == 200
        time.sleep(1)
        st.proc.send_signal(signal.SIGTERM)
        try:
            status = st.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            raise AssertionError("serve did not end at all within 5 s of SIGTERM while 3 clients trickle")
        assert status == 0, status
        assert ended(watcher, 1), "the stream outlived the server"
        watcher.close()
    finally:
        slow.stop()
        st.stop()


def standin_boardtest(script):
    """A scratch directory with a stand-in boardtest running `script`."""
    tmp = tempfile.mkdtemp(prefix="serve-standin.")
    path = os.path.join(tmp, "boardtest")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return tmp, path


def case_fds(args):
    # A boardtest that lists what it was given open.
    tmp, lister = standin_boardtest('for f in /proc/$$/fd/*; do printf "fd %s %s\\n" "${f##*/}" "$(readlink "$f")"; '
                                    'done\n')
    st = Station(args, plan=("BATTERY",), via=False, extra=["--boardtest", lister])
    try:
        # Another page watches while the run starts and runs.
        watcher, status = stream(st)
        assert status == 200
        status, answer = st.api("/api/runs", {"board_id": "B-FD"}, token=st.page_token())
        assert status == 201, answer
        run = wait("the run's end", lambda: (lambda r: r if r["state"] == "finished" else None)(
            st.api("/api/runs/" + answer["id"])[1]))
        lines = [x for x in run["tests"][0]["output"].splitlines() if x.startswith("fd ")]
        assert any(x.startswith("fd 0 ") for x in lines), run["tests"][0]
        leaked = [x for x in lines if "socket:" in x or "anon_inode:" in x]
        assert not leaked, "the server's descriptors reached the test: %s" % leaked
        watcher.close()
    finally:
        st.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def case_host(args):
    # Listening on loopback, the Host must be a loopback name, token or
    # not: a page reached through DNS rebinding gets nothing.
    token = "line-1-station-3-token"
    for extra in (["--token", token], []):
        st = Station(args, extra=extra)
        port = address(st)[1]
        rows = [
            ("evil.example", 403),
            ("evil.example:%d" % port, 403),
            ("127.0.0.1.evil.example:%d" % port, 403),
            ("localhost:%d" % port, 200),
            ("LOCALHOST:%d" % port, 200),
            ("127.0.0.1:%d" % port, 200),
            ("[::1]:%d" % port, 200),
        ]
        try:
            for path in ("/", "/api/state", "/api/history", "/api/yield", "/api/runs/0123456789abcdef"):
                for host, want in rows:
                    status, body = get(st, path, timeout=10, headers={"Host": host})
                    if path.startswith("/api/runs/") and want == 200:
                        want = 404  # past the check: no such run
                    if path in ("/api/history", "/api/yield") and not args.records and want == 200:
                        want = 503
                    assert status == want, (extra, path, host, status, body)
                    if want == 403:
                        assert b"loopback" in body, body
        finally:
            st.stop()


DATES = [
    ("2024-02-29", True), ("2026-12-31", True), ("1970-01-01", True), ("9999-12-31", True), ("2000-02-29", True),
    ("9999-99-99", False), ("2026-13-45", False), ("2026-02-29", False), ("2026-04-31", False), ("1900-02-29", False),
    ("2026-00-10", False), ("2026-01-00", False), ("1969-12-31", False), ("0000-01-01", False), ("2026-1-01", False),
    ("20260101", False), ("2026-01-01T00", False),
    # instants, as the records write a run's start
    ("2026-12-17T08:54:39Z", True), ("2026-12-17T23:59:59Z", True), ("2026-12-17T24:00:00Z", False),
    ("2026-12-17T08:60:00Z", False), ("2026-12-17T08:54:39", False), ("2026-02-30T08:54:39Z", False),
]


def case_dates(args):
    if not args.records:
        print("no records in this build: nothing to ask")
        return
    st = Station(args)
    try:
        for day, real in DATES:
            for path in ("/api/yield", "/api/history"):
                for bound in ("since", "until"):
                    status, body = get(st, path + "?%s=%s" % (bound, urllib.parse.quote(day)), timeout=10)
                    assert status == (200 if real else 400), (path, bound, day, status, body)
                    if not real:
                        assert "not a date" in json.loads(body)["error"], body
            # The command line takes the same days.
            for command in ("yield", "history"):
                for bound in ("--since", "--until"):
                    p = subprocess.run([args.boardrun, command, "--results", st.results, bound, day],
                                       capture_output=True, text=True)
                    assert p.returncode == (0 if real else 2), (command, bound, day, p.returncode, p.stderr)
    finally:
        st.stop()


class Client:
    """One connection, its answers read one after another."""

    def __init__(self, st):
        self.sock = socket.create_connection(address(st), timeout=10)
        self.buf = b""

    def answer(self, head=False):
        """(status, headers with lower-case names, body)."""
        while b"\r\n\r\n" not in self.buf:
            more = self.sock.recv(65536)
            if not more:
                raise AssertionError("the connection ended: %r" % self.buf)
            self.buf += more
        top, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = top.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        length = 0 if head else int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            more = self.sock.recv(65536)
            if not more:
                raise AssertionError("the body ended early")
            self.buf += more
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), headers, body


def case_protocol(args):
    st = Station(args)
    host = b"Host: 127.0.0.1:%d\r\n" % address(st)[1]
    rows = [
        # request, status, what the answer must carry
        (b"GET /api/state HTTP/1.1\r\n" + host + b"\r\n", 200, {}),
        (b"GET /nothing HTTP/1.1\r\n" + host + b"\r\n", 404, {}),
        (b"DELETE /api/state HTTP/1.1\r\n" + host + b"\r\n", 405, {"allow": "GET"}),
        (b"GET /api/runs HTTP/1.1\r\n" + host + b"\r\n", 405, {"allow": "POST"}),
        (b"POST /api/runs HTTP/1.1\r\n" + host + b"Content-Length: 70000\r\n\r\n" + b"x" * 70000, 413, {}),
        (b"POST /api/runs HTTP/1.1\r\n" + host + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\n{}", 400, {}),
        (b"POST /api/runs HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, {}),
        (b"HELLO\r\n\r\n", 400, {}),
        (b"GET /api/state HTTP/1.1\r\n" + host + b"No colon here\r\n\r\n", 400, {}),
        (b"GET /api/state HTTP/1.1\r\n" + host + b" folded: line\r\n\r\n", 400, {}),
        (b"GET /api/state HTTP/1.1\r\n\r\n", 400, {}),  # no Host
        (b"GET /api/state HTTP/2.0\r\n" + host + b"\r\n", 505, {}),
        (b"GET /api/state HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 20000 + b"\r\n\r\n", 431, {}),
        (b"GET /api/state?since=%zz HTTP/1.1\r\n" + host + b"\r\n", 400, {}),
    ]
    try:
        for request, want, carries in rows:
            c = Client(st)
            c.sock.sendall(request)
            status, headers, body = c.answer()
            assert status == want, (request[:60], status, body)
            for name, value in carries.items():
                assert headers.get(name) == value, (request[:60], headers)
            # Every answer, refusals too: nothing cached, sniffed or framed.
            for name, value in (("cache-control", "no-store"), ("x-content-type-options", "nosniff"),
                                ("x-frame-options", "DENY"), ("referrer-policy", "no-referrer")):
                assert headers.get(name) == value, (request[:60], name, headers)
            if status >= 400:
                assert headers["content-type"] == "application/json" and json.loads(body)["error"], body
            c.sock.close()
        # Kept alive: requests one after another (one with a body), and
        # three sent at once, on one connection; HEAD gives the head alone.
        c = Client(st)
        get_state = b"GET /api/state HTTP/1.1\r\n" + host + b"\r\n"
        c.sock.sendall(b"POST /api/runs HTTP/1.1\r\n" + host + b"Content-Length: 9\r\n\r\n{not json")
        status, _, body = c.answer()
        assert status == 403 and json.loads(body)["error"], body  # no token
        c.sock.sendall(get_state)
        assert c.answer()[0] == 200
        c.sock.sendall(get_state + b"HEAD / HTTP/1.1\r\n" + host + b"\r\n" + get_state)
        status, _, body = c.answer()
        assert status == 200 and json.loads(body)["plan"], body
        status, headers, _ = c.answer(head=True)
        assert status == 200 and int(headers["content-length"]) > 0 and headers["content-security-policy"], headers
        assert c.answer()[0] == 200
        c.sock.close()
        # curl, its body after "Expect: 100-continue": the handler has it.
        p = subprocess.run(["curl", "-s", "-H", "Expect: 100-continue", "-H", "X-Boardrun-Token: " + st.page_token(),
                            "-H", "Content-Type: application/json", "--data-binary",
                            json.dumps({"board_id": "B" * 2000}), st.url + "api/runs"],
                           capture_output=True, text=True, timeout=20)
        assert "64 characters" in json.loads(p.stdout)["error"], p.stdout
    finally:
        st.stop()


def case_answers(args):
    # Yes and No sent at the same moment: the first answer stands, the
    # other is refused and told so; what is recorded is the one that stood.
    st = Station(args, plan=("LED",))
    try:
        token = st.page_token()
        for n in range(6):
            status, run = st.api("/api/runs", {"board_id": "B-TWO-%d" % n}, token=token)
            assert status == 201, run
            path = "/api/runs/" + run["id"]
            wait("LED's question", lambda: st.api(path)[1]["tests"][0]["state"] == "asking")
            got = {}
            go = threading.Barrier(2)

            def send(word):
                go.wait()
                got[word] = st.api(path + "/answers", {"test": "LED", "item": 1, "answer": word}, token=token)

            both = [threading.Thread(target=send, args=(w,)) for w in ("yes", "no")]
            for t in both:
                t.start()
            for t in both:
                t.join()
            statuses = sorted(code for code, _ in got.values())
            assert statuses == [200, 409], got
            [winner] = [w for w, (code, _) in got.items() if code == 200]
            [loser] = [body for code, body in got.values() if code == 409]
            assert "LED is answered already" in loser["error"] or "LED is judged already" in loser["error"], loser
            done = wait("the run's end", lambda: (lambda r: r if r["state"] == "finished" else None)(st.api(path)[1]))
            assert done["tests"][0]["answer"] == winner, (done["tests"][0], winner)
    finally:
        st.stop()


def case_rundirs(args):
    # The pictures' directories of forgotten runs go, and a refused start
    # makes none: a station that tests boards for a year keeps no more
    # than the runs it can show.
    tmp, standin = standin_boardtest('echo "[$1] start test"; echo "[$1] end test"\n')
    st = Station(args, plan=("AUDIO",), via=False, extra=["--boardtest", standin], env={"TMPDIR": tmp})
    try:
        [runs_dir] = [os.path.join(tmp, d) for d in os.listdir(tmp) if d.startswith("boardrun-serve.")]
        token = st.page_token()
        for bad in ["", "x" * 65, "B\x01"]:
            status, _ = st.api("/api/runs", {"board_id": bad}, token=token)
            assert status == 400, (bad, status)
        assert os.listdir(runs_dir) == [], os.listdir(runs_dir)
        kept = 50  # runs the station keeps readable
        for n in range(kept + 5):
            status, answer = st.api("/api/runs", {"board_id": "B-%d" % n}, token=token)
            assert status == 201, answer
            wait("run %d's end" % n, lambda: st.api("/api/runs/" + answer["id"])[1]["state"] == "finished")
        left = os.listdir(runs_dir)
        assert len(left) == kept, len(left)
        assert answer["id"] in left
    finally:
        st.stop()
        shutil.rmtree(tmp, ignore_errors=True)


# A stand-in boardtest for the run controls: LED asks, KEY911 waits for a
# key that never comes, BATTERY reads 0 V (a failure), the rest pass.
CONTROLS_STANDIN = r'''case $1 in
LED) printf '[LED] start test\n[led-aux-bar] brightness : 0\n[led-aux-bar] turn on \n[LED] end test\n' ;;
KEY911) printf '[KEY911] start test\n'; exec sleep 60 ;;
BATTERY) printf '[BATTERY] start test\n[BATTERY] 0 V : Fail\n[BATTERY] end test\n' ;;
*) printf '[%s] start test\n[%s] end test\n' "$1" "$1" ;;
esac
'''


def finished(st, run_id):
    return wait("run %s's end" % run_id, lambda: (lambda r: r if r["state"] == "finished" else None)(
        st.api("/api/runs/" + run_id)[1]))


def states_while(st, seconds):
    """The state events the station sends within `seconds`."""
    events = []
    end = time.time() + seconds
    with urllib.request.urlopen(st.url + "api/events", timeout=5) as r:
        while time.time() < end:
            line = r.readline().decode()
            if line.startswith("data: "):
                events.append((time.time(), json.loads(line[6:])))
    return events


def case_controls(args):
    """A question nobody answers, counted down; an abort of the running
    run, with its reason; a retest of the test it ended; the records of
    both; and a station that stops at the first failure."""
    tmp, standin = standin_boardtest(CONTROLS_STANDIN)
    st = Station(args, plan=("LED", "KEY911", "BATTERY", "AUDIO"), via=False,
                 extra=["--boardtest", standin, "--answer-limit", "3", "--lang", "zh-CN"])
    try:
        token = st.page_token()
        _, state = st.api("/api/state")
        assert (state["lang"], state["answer_limit"], state["stop_at_first_failure"]) == ("zh-CN", 3, False), state
        status, answer = st.api("/api/runs", {"board_id": "B-0200"}, token=token)
        assert status == 201, answer
        first, path = answer["id"], "/api/runs/" + answer["id"]
        wait("LED's question", lambda: st.api(path)[1]["tests"][0]["state"] == "asking")
        # While it asks, the state goes out at least once a second, with
        # the time left to answer.
        asking = [(t, s["run"]["tests"][0]["answer_left"]) for t, s in states_while(st, 2.2)
                  if s["run"]["tests"][0]["state"] == "asking"]
        assert len(asking) >= 2, asking
        assert all(0 <= left <= 3 for _, left in asking), asking
        assert all(b[1] < a[1] for a, b in zip(asking, asking[1:])), asking
        wait("KEY911's start", lambda: st.api(path)[1]["tests"][1]["state"] == "running")
        led = st.api(path)[1]["tests"][0]
        assert (led["verdict"], led["label"], led["answer"]) == ("error", "led.no-answer", "none"), led
        assert led["reason"] == "no answer within 3 s: Did the LEDs light red, then blue, then orange?", led
        # Abort: the token, a bounded reason without control characters.
        for body, token_given, want, code in (({"reason": "board dropped"}, None, 403, "no-token"),
                                              ({"reason": "x" * 201}, token, 400, "too-long"),
                                              ({"reason": "board\x1b[2Jdropped"}, token, 400, "bad-reason"),
                                              ({"reason": "board dropped"}, token, 200, None)):
            status, answer = st.api(path + "/abort", body, token=token_given)
            assert status == want, (body, status, answer)
            assert answer == {"ok": True} if code is None else answer["code"] == code, (body, answer)
        run = finished(st, first)
        assert (run["outcome"], run["why_stopped"]) == ("interrupted", "aborted at the station's page: board dropped"), run
        assert [t["state"] for t in run["tests"]] == ["done", "done", "not-run", "not-run"], run["tests"]
        assert (run["tests"][1]["verdict"], run["tests"][1]["label"]) == ("error", "key911.interrupted"), run["tests"][1]
        status, answer = st.api(path + "/abort", {"reason": "again"}, token=token)
        assert (status, answer["code"], answer["args"]) == (409, "not-running", {"run": first}), answer
        # Retest: only a test that failed or erred, only while nothing runs.
        for item, want, code in ((3, 400, "not-failed"), (9, 404, "no-item"), (0, 400, "bad-item")):
            status, answer = st.api(path + "/retest", {"item": item}, token=token)
            assert (status, answer["code"]) == (want, code), (item, answer)
        status, answer = st.api(path + "/retest", {"item": 2}, token=token)
        assert status == 201, answer
        second = answer["id"]
        _, state = st.api("/api/state")
        assert (state["run"]["id"], state["run"]["retest_of"], state["run"]["board_id"]) == (second, first, "B-0200")
        assert [t["name"] for t in state["run"]["tests"]] == ["KEY911"], state["run"]
        for ask, body in (("/retest", {"item": 2}), ("", {"board_id": "B-0201"})):
            status, answer = st.api(("/api/runs" + ("/" + first if ask else "")) + ask, body, token=token)
            assert (status, answer["code"], answer["args"]) == (409, "busy", {"board_id": "B-0200"}), answer
        wait("the retest's KEY911", lambda: st.api("/api/runs/" + second)[1]["tests"][0]["state"] == "running")
        assert st.api("/api/runs/" + second + "/abort", {}, token=token)[0] == 200
        run = finished(st, second)
        assert (run["retest_of"], run["why_stopped"]) == (first, "aborted at the station's page"), run
        if args.records:
            runs = json.loads(subprocess.run([args.boardrun, "history", "--results", st.results, "--format", "json"],
                                             capture_output=True, check=True).stdout)
            assert [(r["retest_of"], r["why_stopped"]) for r in runs] == [
                (runs[1]["id"], "aborted at the station's page"),
                (None, "aborted at the station's page: board dropped")], runs
            # The board's first attempt counts; the retest never is a first pass.
            today = time.strftime("%Y-%m-%d", time.gmtime())
            for query, want in (("station=line-1/st-3&until=" + today, (2, 1, 0)),
                                ("station=elsewhere", (0, 0, 0)),
                                ("since=" + today + "T00:00:00Z&until=2000-01-01", (0, 0, 0))):
                status, y = st.api("/api/yield?" + query)
                assert status == 200, (query, y)
                got = (y["runs"]["runs"], y["runs"]["boards"], y["runs"]["first_pass"])
                assert got == want, (query, y["runs"])
    finally:
        st.stop()
    # Stopping at the first failure: the rest is not run, and says why.
    st = Station(args, plan=("BATTERY", "AUDIO"), via=False, extra=["--boardtest", standin, "--stop-at-first-failure"])
    try:
        assert st.api("/api/state")[1]["stop_at_first_failure"] is True
        status, answer = st.api("/api/runs", {"board_id": "B-0202"}, token=st.page_token())
        run = finished(st, answer["id"])
        assert (run["outcome"], run["why_stopped"]) == ("failed", "stopped at the first failure: BATTERY"), run
        assert [(t["state"], t.get("verdict")) for t in run["tests"]] == [("done", "fail"), ("not-run", None)], run
    finally:
        st.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def case_codes(args):
    """Every error of the API: its English text, a short word for it and
    the values the text names, for a page that speaks another language."""
    tmp, standin = standin_boardtest(CONTROLS_STANDIN)
    st = Station(args, plan=("AUDIO",), via=False, extra=["--boardtest", standin])
    try:
        token = st.page_token()
        rows = [  # path, body, token, status, code, args
            ("/api/runs", {"board_id": "B" * 65}, token, 400, "too-long", {"max": 64, "length": 65}),
            ("/api/runs", {"board_id": ""}, token, 400, "bad-board-id", {"max": 64}),
            ("/api/runs", {"board_id": "B\x01"}, token, 400, "bad-board-id", {}),
            ("/api/runs", {"board_id": 7}, token, 400, "missing-field", {"field": "board_id"}),
            ("/api/runs", {"board_id": "B-1"}, None, 403, "no-token", {}),
            ("/api/runs", None, None, 405, "method-not-allowed", {"method": "GET", "path": "/api/runs"}),
            ("/api/runs/0123abcd", None, None, 404, "no-run", {"run": "0123abcd"}),
            ("/api/runs/0123abcd/answers", {"test": "LED", "answer": "yes"}, token, 404, "no-run", {"run": "0123abcd"}),
            ("/api/runs/0123abcd/answers", {"test": "LED", "answer": "maybe"}, token, 400, "bad-answer", {}),
            ("/api/runs/0123abcd/abort", {}, token, 404, "no-run", {"run": "0123abcd"}),
            ("/api/runs/0123abcd/retest", {"item": 1}, token, 404, "no-run", {"run": "0123abcd"}),
            ("/nothing", None, None, 404, "not-found", {"path": "/nothing"}),
            ("/api/yield?until=2026-13-01", None, None, 400, "bad-date", {"param": "until", "value": "2026-13-01"}),
            ("/api/history?limit=0", None, None, 400, "bad-limit", {}),
        ]
        if not args.records:
            rows = [r for r in rows if not r[0].startswith(("/api/yield", "/api/history"))]
        for path, body, tok, status, code, values in rows:
            got, answer = st.api(path, body, token=tok)
            assert (got, answer.get("code"), answer.get("args")) == (status, code, values), (path, body, got, answer)
            assert isinstance(answer["error"], str) and answer["error"], answer
        # A board id longer than the station keeps is refused before the
        # records see it.
        if args.records:
            p = subprocess.run([args.boardrun, "history", "--results", st.results, "--format", "json"],
                               capture_output=True, check=True)
            assert json.loads(p.stdout) == [], p.stdout
        status, answer = st.api("/api/runs", {"board_id": "B-0200"}, token=token)
        assert status == 201, answer
        finished(st, answer["id"])
        status, answer = st.api("/api/runs/" + answer["id"] + "/answers", {"test": "AUDIO", "answer": "yes"},
                                token=token)
        assert (status, answer["code"], answer["args"]) == (400, "asks-nothing", {"test": "AUDIO"}), answer
    finally:
        st.stop()
        shutil.rmtree(tmp, ignore_errors=True)


# Runs put into the records for the answers that grow with them: some 20
# MB of history, far more than the server may hold of it at once.
BIG_RUNS = 7000
# What the server's peak resident memory may grow by while it sends such
# an answer: far from the few MiB it takes, far below the answer's size.
BODY_MIB = 16


def fill(db, runs, board=None, output=0):
    """RUNS more runs of 19 results each, put straight into the records: of
    boards B-1, B-2... (or all of `board`), each result with `output`
    bytes of standard output."""
    c = sqlite3.connect(db)
    with c:
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                  " INSERT INTO runs (board_id, station, plan, build, started, ended, outcome, owner)"
                  " SELECT CAST(COALESCE(?, 'B-' || i) AS BLOB), CAST('S-' || (i % 4) AS BLOB), CAST('plan' AS BLOB),"
                  " CAST('build' AS BLOB), strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' minutes'),"
                  " strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' minutes'), 'passed', 'fill'"
                  " FROM n", (runs, board))
        c.execute("WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 19)"
                  " INSERT INTO results (run_id, seq, test, verdict, label, reason, seconds, exit_status,"
                  " exit_signal, answer) SELECT id, j, 'T' || j, 'pass', '', CAST('fine' AS BLOB), 1.5, 0,"
                  " NULL, '' FROM runs, k WHERE owner = 'fill'")
        if output:
            c.execute("INSERT INTO outputs (run_id, seq, stdout, stderr) SELECT run_id, seq,"
                      " CAST(substr(hex(zeroblob(?)), 1, ?) AS BLOB), CAST('' AS BLOB)"
                      " FROM results JOIN runs ON runs.id = run_id WHERE owner = 'fill'", (output, output))
    c.close()


def taken(pid, records):
    """(peak resident KiB, threads, descriptors) of a process now; its
    descriptors but those of the records' files, which the readers that
    questions asked at once got stay open for the next."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f)
    fds = "/proc/%d/fd" % pid
    named = sorted(os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds))
    return int(fields["VmHWM"].split()[0]), int(fields["Threads"]), [n for n in named if not n.startswith(records)]


def as_before(pid, records, threads, fds):
    """Whether a process has its threads and descriptors as before, and no
    reader in the records (an exception saying how not, for wait())."""
    now = taken(pid, records)[1:]
    if now != (threads, fds):
        raise AssertionError("threads and descriptors %s, before %s" % (now, (threads, fds)))
    # Every reader's snapshot let go: the log can be emptied into the file.
    c = sqlite3.connect(records, timeout=0.5)
    try:
        busy, _, _ = c.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
    finally:
        c.close()
    if busy:
        raise AssertionError("the records are still read")
    return True


def body_connection(url, rcvbuf=16384):
    """An http.client connection whose socket takes little at a time."""
    host, port = address_of(url)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect((host, port))
    conn = http.client.HTTPConnection(host, port, timeout=WRITE_SECONDS * 3)
    conn.sock = s
    return conn


def read_slowly(url, path):
    conn = body_connection(url)
    conn.request("GET", path)
    r = conn.getresponse()
    assert r.status == 200 and r.getheader("Transfer-Encoding") == "chunked", r.getheaders()
    parts = []
    while True:
        part = r.read(16384)
        if not part:
            break
        parts.append(part)
        time.sleep(0.001)
    conn.close()
    return b"".join(parts)


def read_head_then_more(url, path):
    """HEAD of the big answer, then a small question on the same connection."""
    conn = body_connection(url)
    conn.request("HEAD", path)
    r = conn.getresponse()
    assert (r.status, r.read()) == (200, b""), r.getheaders()
    conn.request("GET", "/nothing")
    r = conn.getresponse()
    assert r.status == 404, r.status
    r.read()
    conn.close()


def sanitized(program):
    """Whether `program` is built with AddressSanitizer: it keeps what is
    freed aside for a while, so its memory tells nothing of what is kept."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def sent_as_made(pid, records, url, path, small, whole, start, others=(), memory=True):
    """An answer that grows with the records (`whole`, read once already),
    read by real clients at their own pace, left midway and given up on:
    each read to its end is `whole`; meanwhile the server answers the rest
    (`small`, and `others`); its peak memory stays a few MiB above `start`
    (its peak before any big answer; unless not `memory`), whatever the
    answer's size; a client gone leaves no thread or descriptor behind (nor
    the records read)."""
    assert len(whole) > 1.2 * BODY_MIB * 2**20, len(whole)
    with urllib.request.urlopen(url.rstrip("/") + small, timeout=30) as r:
        r.read()  # the records' reader open, as after any question
    # No connection left but the listener's (a closed one lingers a moment).
    _, threads, fds = wait("the connections before to end", lambda: (
        lambda t: t if sum(fd.startswith("socket:") for fd in t[2]) == 1 else None)(taken(pid, records)))
    readers = [
        ("urllib", lambda: urllib.request.urlopen(url.rstrip("/") + path, timeout=60).read()),
        ("http.client, a little at a time", lambda: read_slowly(url, path)),
        ("curl, HTTP/1.0", lambda: subprocess.run(["curl", "-sf", "--http1.0", url.rstrip("/") + path],
                                                  capture_output=True, check=True, timeout=120).stdout),
    ]
    for name, read in readers:
        got = read()
        assert got == whole, (name, len(got), len(whole))
    read_head_then_more(url, path)
    # A client that stops reading midway: the others are answered while
    # the server waits for it, then it is given up, its answer cut off.
    conn = body_connection(url)
    conn.request("GET", path)
    stopped = conn.getresponse()
    assert len(stopped.read(200000)) == 200000
    time.sleep(1)
    for other in (small,) + tuple(others):
        with urllib.request.urlopen(url.rstrip("/") + other, timeout=30) as r:
            assert r.status == 200, other
    assert not memory or taken(pid, records)[0] - start < BODY_MIB * 1024, (taken(pid, records)[0], start)
    wait("the server to give up the client that stopped reading", lambda: as_before(pid, records, threads, fds),
         timeout=WRITE_SECONDS * 3)
    try:
        rest = stopped.read()
        raise AssertionError("an answer given up on ends whole (%d bytes more)" % len(rest))
    except http.client.IncompleteRead:
        pass
    conn.close()
    # Clients that vanish midway, reset or closed.
    for linger in (struct.pack("ii", 1, 0), None):
        s = socket.create_connection(address_of(url), timeout=10)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        got = 0
        while got < 200000:
            got += len(s.recv(65536))
        if linger:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.close()
        wait("the server to let the client go", lambda: as_before(pid, records, threads, fds))
    assert urllib.request.urlopen(url.rstrip("/") + path, timeout=60).read() == whole
    peak = taken(pid, records)[0]
    print("%d bytes sent; the server's peak resident memory %.1f MiB, before %.1f MiB" %
          (len(whole), peak / 1024, start / 1024))
    assert not memory or peak - start < BODY_MIB * 1024, (peak, start)
    assert as_before(pid, records, threads, fds)


def case_history(args):
    """The whole history, thousands of runs, as `boardrun history` prints it."""
    if not args.records:
        print("no records in this build: nothing to ask")
        return
    tmp, standin = standin_boardtest('echo "[$1] start test"; echo "[$1] end test"\n')
    st = Station(args, plan=("AUDIO",), via=False, extra=["--boardtest", standin])
    try:
        start = taken(st.proc.pid, st.results)[0]
        fill(st.results, BIG_RUNS)
        whole = subprocess.run([args.boardrun, "history", "--results", st.results, "--format", "json"],
                               capture_output=True, check=True).stdout
        assert len(json.loads(whole)) == BIG_RUNS
        # Filters and the limit as before; errors before the first byte
        # with their status and JSON.
        for query, status, want in (("?limit=5", 200, 5), ("?board_id=B-17", 200, 1),
                                    ("?station=S-1", 200, BIG_RUNS // 4),
                                    ("?limit=0", 400, "bad-limit"), ("?since=2026-13-01", 400, "bad-date")):
            got, answer = st.api("/api/history" + query)
            assert (got, len(answer) if status == 200 else answer["code"]) == (status, want), (query, got, answer)
        sent_as_made(st.proc.pid, st.results, st.url, "/api/history", "/api/history?limit=1", whole, start,
                     others=("/api/yield", "/api/state"), memory=not sanitized(args.boardrun))
    finally:
        st.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def case_trace(args):
    """A board's trace at the line's server: thousands of runs with their
    outputs, in JSON and CSV."""
    if not args.records:
        print("no records in this build: nothing to ask")
        return
    tmp, standin = standin_boardtest('echo "[$1] start test"; echo "[$1] end test"\n')
    db = os.path.join(tmp, "records.sqlite")
    subprocess.run([args.boardrun, "--boardtest", standin, "--results", db, "--board-id", "first", "AUDIO"],
                   stdout=subprocess.DEVNULL, check=True)
    runs = BIG_RUNS // 2
    fill(db, runs, board="B-T", output=300)
    chart = os.path.join(tmp, "chart.js")
    with open(chart, "w") as f:
        f.write("// no charts asked for here\n")
    line = subprocess.Popen([args.boardrun, "line", "--results", db, "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, BOARDRUN_CHART_JS=chart))
    try:
        url = line.stdout.readline().split("at ")[-1].strip()
        assert url.startswith("http://"), url
        start = taken(line.pid, db)[0]
        path = "/api/line/trace?board_id=B-T"
        with urllib.request.urlopen(url.rstrip("/") + path, timeout=60) as r:
            whole = r.read()
        trace = json.loads(whole)
        assert len(trace) == runs and all(len(run["results"]) == 19 for run in trace), len(trace)
        assert trace[0]["results"][0]["out"] == "0" * 300, trace[0]["results"][0]
        for fmt, parsed in (("json", json.loads),
                            ("csv", lambda b: list(csv.reader(io.StringIO(b.decode(), newline=""))))):
            with urllib.request.urlopen(url.rstrip("/") + path + "&format=" + fmt, timeout=60) as r:
                got = parsed(r.read())
            with urllib.request.urlopen(url.rstrip("/") + path + "&format=%s&limit=3" % fmt, timeout=60) as r:
                first = parsed(r.read())
            # The first runs as a short answer gives them, all the runs.
            assert got[:len(first)] == first, fmt
            assert len(got) == (runs if fmt == "json" else 1 + 19 * runs), (fmt, len(got))
        for query, status in (("?board_id=B-T&limit=0", 400), ("?limit=3", 400), ("?board_id=B-T&format=xml", 400)):
            try:
                urllib.request.urlopen(url.rstrip("/") + "/api/line/trace" + query, timeout=30)
                raise AssertionError("%s answered" % query)
            except urllib.error.HTTPError as e:
                assert e.code == status and json.loads(e.read())["error"], (query, e.code)
        sent_as_made(line.pid, db, url, path, path + "&limit=1", whole, start, others=("/api/line/stations",),
                     memory=not sanitized(args.boardrun))
    finally:
        line.send_signal(signal.SIGTERM)
        assert line.wait(timeout=30) == 0, line.stderr.read()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    run_case({"slow": case_slow, "watchers": case_watchers, "shutdown": case_shutdown, "fds": case_fds,
              "host": case_host, "dates": case_dates, "protocol": case_protocol, "rundirs": case_rundirs,
              "answers": case_answers, "controls": case_controls, "codes": case_codes,
              "history": case_history, "trace": case_trace})


if __name__ == "__main__":
    main()
