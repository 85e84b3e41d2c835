// The station's page: the state comes from the server's event stream, and
// every text from a board or a test goes into the page as text
// (textContent), never as markup.
"use strict";

(function () {
  const token = document.querySelector('meta[name="boardrun-token"]').content;
  const $ = (id) => document.getElementById(id);
  const form = $("start"), input = $("board-id"), message = $("message");
  const plan = $("plan"), verdict = $("verdict"), boardLine = $("board-line");

  let state = null;          // the last state the server sent
  let shownRun = null;       // the run id the list is built for
  let items = [];            // one entry per test of the list
  let asking = null;         // {run, test, item} while a question waits
  let recordsFor = "";       // the finished run the records were read after
  let lastKey = 0;           // when the last key went down (a scanner types fast)

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function say(text, info) {
    message.textContent = text;
    message.className = info ? "info" : "";
  }

  function seconds(s) {
    return (s < 10 ? s.toFixed(1) : Math.round(s).toString()) + " s";
  }

  async function send(path, body) {
    const res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Boardrun-Token": token },
      body: JSON.stringify(body),
    });
    let data = {};
    try { data = await res.json(); } catch (e) { /* no body */ }
    if (!res.ok) throw new Error(data.error || ("HTTP " + res.status));
    return data;
  }

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const id = input.value.trim();
    if (!id) { say("Scan or type the board's id first."); return; }
    try {
      await send("/api/runs", { board_id: id });
      say("");
    } catch (e) {
      say(e.message);
    }
  });

  async function answer(yes) {
    if (!asking) return;
    const a = asking;
    asking = null;
    try {
      // The item names which occurrence of a test named twice in the plan.
      await send("/api/runs/" + a.run + "/answers", { test: a.test, item: a.item, answer: yes ? "yes" : "no" });
    } catch (e) {
      say(e.message);
    }
  }

  document.addEventListener("keydown", (ev) => {
    const now = Date.now(), burst = now - lastKey < 60;
    lastKey = now;
    if (ev.ctrlKey || ev.altKey || ev.metaKey || !asking) return;
    const k = ev.key.toLowerCase();
    // y/n answer, except inside the board id field or amid a scanner's burst.
    if ((k === "y" || k === "n") && ev.target !== input && !burst) {
      ev.preventDefault();
      answer(k === "y");
    }
  });

  function buildList(tests, runId) {
    plan.replaceChildren();
    items = tests.map((t, index) => {
      const li = el("li", "waiting");
      const line = el("div", "line");
      const name = el("span", "name", t.name);
      const st = el("span", "state", "waiting");
      const time = el("span", "time", "— / " + seconds(t.limit));
      const reason = el("span", "reason");
      line.append(name, st, time, reason);
      li.append(line);
      const prompt = el("p", "prompt");
      prompt.hidden = true;
      li.append(prompt);
      const pics = el("div", "pictures");
      li.append(pics);
      let question = null, yes = null, no = null;
      if (t.question) {
        question = el("div", "question");
        question.append(el("p", "", t.question));
        yes = el("button", "yes", "Yes");
        no = el("button", "no", "No");
        yes.type = no.type = "button";
        yes.setAttribute("aria-keyshortcuts", "y");
        no.setAttribute("aria-keyshortcuts", "n");
        yes.addEventListener("click", () => answer(true));
        no.addEventListener("click", () => answer(false));
        question.append(yes, no);
        question.hidden = true;
        li.append(question);
      }
      const out = el("pre", "output");
      out.hidden = true;
      li.append(out);
      plan.append(li);
      return { li, st, time, reason, prompt, pics, question, yes, no, out, runId, pictures: "", place: index + 1 };
    });
  }

  function showTest(item, t, run) {
    const verdictWord = t.state === "done" ? t.verdict : t.state;
    item.li.className = verdictWord;
    item.li.dataset.test = t.name;
    item.li.dataset.state = verdictWord;
    item.st.textContent = verdictWord === "operator" ? "unanswered" : verdictWord;
    item.elapsed = t.state === "running" ? t.elapsed : null;
    item.received = performance.now();
    item.limit = t.limit;
    if (t.state !== "running")
      item.time.textContent = (t.seconds !== undefined ? seconds(t.seconds) : "—") + " / " + seconds(t.limit);
    item.reason.textContent = t.reason || "";
    item.prompt.hidden = !(t.state === "running" && t.prompt);
    item.prompt.textContent = t.prompt ? "Now: " + t.prompt : "";
    const text = (t.output_tail || "") + (t.stderr_tail ? "\n" + t.stderr_tail : "");
    // What the operator judges by (and why a test failed) stays in view.
    const showOut = text.trim() !== "" && (t.state === "asking" || t.kind === "operator" ||
      (t.state === "done" && t.verdict !== "pass" && t.verdict !== "skip"));
    item.out.hidden = !showOut;
    if (item.out.textContent !== text) item.out.textContent = text;
    const pics = (t.pictures || []).join(",");
    if (pics !== item.pictures) {
      item.pictures = pics;
      item.pics.replaceChildren();
      (t.pictures || []).forEach((file, i) => {
        const fig = el("figure");
        const img = el("img");
        img.src = "/api/runs/" + encodeURIComponent(run.id) + "/pictures/" + encodeURIComponent(file);
        img.alt = t.name + " picture " + (i + 1);
        fig.append(img, el("figcaption", "", (i + 1) + ". what the screen showed"));
        item.pics.append(fig);
      });
    }
    if (item.question) {
      const now = t.state === "asking";
      item.question.hidden = !(now || (t.state === "running"));
      item.yes.disabled = item.no.disabled = !now || !token;
      if (now) {
        asking = { run: run.id, test: t.name, item: item.place };
        if (document.activeElement !== item.yes && document.activeElement !== item.no) {
          item.yes.focus();
          item.li.scrollIntoView({ block: "nearest" });
        }
      }
    }
  }

  function render(s) {
    const first = state === null;
    state = s;
    if (first) loadRecords();
    $("station").textContent = s.station;
    const run = s.run;
    asking = null;
    if (!run) {
      if (shownRun !== "") { buildList(s.plan || [], ""); shownRun = ""; }
      boardLine.textContent = "No board tested yet.";
      verdict.textContent = "";
      verdict.className = "";
      return;
    }
    if (shownRun !== run.id) { buildList(run.tests, run.id); shownRun = run.id; }
    run.tests.forEach((t, i) => items[i] && showTest(items[i], t, run));
    const done = run.tests.filter((t) => t.state === "done").length;
    if (!run.finished && run.state === "running") {
      boardLine.textContent = "Board " + run.board_id + ": testing, " + done + " of " + run.tests.length + " done";
      verdict.textContent = "";
      verdict.className = "";
    } else {
      // A run whose records (or logs) were lost judged nothing that is
      // kept: the board is tested again, whatever its tests said.
      const lost = run.outcome === "records-failed" || run.outcome === "logs-failed";
      const word = run.outcome === "passed" ? "PASS" : lost ? "RETEST" : "FAIL";
      boardLine.textContent = "Board " + run.board_id + (run.outcome === "interrupted"
        ? ": the run was interrupted; test the board again"
        : run.outcome === "records-failed"
          ? ": its records could not be written (" + (run.records_error || "the records failed") +
            "); test the board again"
          : run.outcome === "logs-failed" ? ": its logs could not be written; test the board again" : "");
      verdict.textContent = word;
      verdict.className = word.toLowerCase();
      if (recordsFor !== run.id) {
        recordsFor = run.id;
        loadRecords();
        if (token && !asking) { input.focus(); input.select(); }
      }
    }
    input.disabled = !token;
    $("start-button").disabled = !token;
  }

  // The running time between the server's once-a-second updates.
  setInterval(() => {
    const now = performance.now();
    for (const it of items)
      if (it.elapsed !== null && it.elapsed !== undefined)
        it.time.textContent = seconds(it.elapsed + (now - it.received) / 1000) + " / " + seconds(it.limit);
  }, 200);

  function cell(tr, text, cls) {
    const td = el("td", cls || "", text);
    tr.append(td);
  }

  async function getJSON(path) {
    const res = await fetch(path);
    const data = await res.json();
    if (!res.ok) throw new Error(data.error || ("HTTP " + res.status));
    return data;
  }

  // The records keep their days in UTC: "today" is the same day for the
  // page and for them, whatever the browser's time zone.
  function today() {
    return new Date().toISOString().slice(0, 10);
  }

  async function loadRecords() {
    const last = $("last"), yld = $("yield");
    try {
      const runs = await getJSON("/api/history?limit=10&station=" + encodeURIComponent(state.station));
      last.replaceChildren();
      for (const r of runs) {
        const tr = el("tr");
        const bad = (r.results || []).find((x) => x.verdict === "fail" || x.verdict === "error");
        cell(tr, r.board_id);
        cell(tr, (r.started || "").replace("T", " ").replace("Z", ""));
        cell(tr, r.outcome, r.outcome);
        cell(tr, bad ? bad.test + ": " + (bad.reason || "") : "");
        last.append(tr);
      }
    } catch (e) {
      last.replaceChildren();
      const tr = el("tr");
      const td = el("td", "", "No records: " + e.message);
      td.colSpan = 4;
      tr.append(td);
      last.append(tr);
    }
    try {
      const rows = await getJSON("/api/yield?since=" + today());
      yld.replaceChildren();
      for (const r of (Array.isArray(rows) ? rows : rows.tests || [])) {
        const tr = el("tr");
        cell(tr, r.test);
        cell(tr, String(r.runs));
        cell(tr, String(r.passed));
        cell(tr, String(r.failed));
        cell(tr, String(r.errors));
        const fp = r.first_pass_yield;
        cell(tr, typeof fp === "number" ? (fp * 100).toFixed(1) + " %" : "");
        yld.append(tr);
      }
    } catch (e) {
      yld.replaceChildren();
    }
  }

  function connect() {
    const events = new EventSource("/api/events");
    events.addEventListener("state", (ev) => {
      if (message.dataset.lost) { say(""); delete message.dataset.lost; }
      render(JSON.parse(ev.data));
    });
    events.onerror = () => {
      message.dataset.lost = "1";
      say("Connection to the station lost; trying again…");
    };
  }

  if (!token) say("This page only watches the station: open it with the station's token to test boards.", true);
  connect();
})();
