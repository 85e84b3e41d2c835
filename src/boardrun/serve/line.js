// The line's page: every station now, the yield by hour and day, failures
// by label, stations side by side, a board's trace.  Everything from the
// records goes into the page as text (textContent, and Chart.js labels,
// which it draws on a canvas), never as markup.  The server is asked in
// UTC instants; hours and days are shown in this browser's own time.
"use strict";

const charts = {};

function $(id) { return document.getElementById(id); }

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function say(text) { $("message").textContent = text || ""; }

async function ask(path) {
  const r = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || ("HTTP " + r.status));
  return body;
}

function pad2(n) { return String(n).padStart(2, "0"); }

// An instant as the records' text, to the second (UTC).
function instant(d) { return d.toISOString().slice(0, 19) + "Z"; }

function localDay(d) { return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()); }

// The windows asked about: today (from this browser's midnight) and the
// last 30 days (from the midnight 29 days before), as UTC instants.
function windows() {
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  const first = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 29);
  return { today: [midnight, tomorrow], month: [first, tomorrow] };
}

function query(by, w) {
  return "/api/line/yield?by=" + by + "&from=" + encodeURIComponent(instant(w[0])) +
    "&until=" + encodeURIComponent(instant(w[1]));
}

function percent(part, whole) { return whole ? Math.round(1000 * part / whole) / 10 : null; }

// Bars of runs (passed, failed, errors), and the first-pass yield in % as
// a line on an axis of its own.
function yieldChart(id, labels, rows) {
  const data = {
    labels: labels,
    datasets: [
      { type: "bar", label: "passed", data: rows.map(r => r.passed), backgroundColor: "#2e9e4a", stack: "runs" },
      { type: "bar", label: "failed", data: rows.map(r => r.failed), backgroundColor: "#c83232", stack: "runs" },
      { type: "bar", label: "errors", data: rows.map(r => r.errors), backgroundColor: "#e09020", stack: "runs" },
      { type: "line", label: "first-pass yield %", data: rows.map(r => percent(r.first_pass, r.boards)),
        borderColor: "#1d4fa0", backgroundColor: "#1d4fa0", yAxisID: "pct", spanGaps: true },
    ],
  };
  draw(id, data, {
    x: { stacked: true },
    y: { stacked: true, beginAtZero: true, title: { display: true, text: "runs" }, ticks: { precision: 0 } },
    pct: { position: "right", min: 0, max: 100, grid: { drawOnChartArea: false },
           title: { display: true, text: "first-pass yield %" } },
  });
}

function draw(id, data, scales) {
  if (typeof Chart === "undefined") { say("Chart.js did not load"); return; }
  if (charts[id]) {
    charts[id].data = data;
    charts[id].update("none");
    return;
  }
  charts[id] = new Chart($(id), {
    data: data,
    options: { animation: false, responsive: true, maintainAspectRatio: false, scales: scales,
               plugins: { legend: { position: "bottom" } } },
  });
}

const empty = { runs: 0, passed: 0, failed: 0, errors: 0, boards: 0, first_pass: 0 };

function add(into, r) {
  for (const k of Object.keys(empty)) into[k] += r[k];
}

// Today's hours (each UTC hour shown in local time), 24 of them.
async function hours(w) {
  const answer = await ask(query("hour", w));
  const start = w[0].getTime(), rows = [], labels = [];
  for (let t = start; t < w[1].getTime(); t += 3600 * 1000) {
    const d = new Date(t);
    labels.push(pad2(d.getHours()) + ":00");
    rows.push(Object.assign({}, empty, { key: d.toISOString().slice(0, 13) }));
  }
  for (const r of answer.rows) {
    const at = rows.findIndex(x => x.key === r.key);
    if (at >= 0) add(rows[at], r);
  }
  yieldChart("chart-hours", labels, rows);
  $("hours-csv").href = query("hour", w) + "&format=csv";
}

// The last 30 days, local days made of the server's UTC hours.
async function days(w) {
  const answer = await ask(query("hour", w));
  const rows = [], labels = [], index = {};
  for (let k = 0; k < 30; ++k) {
    const d = new Date(w[0].getFullYear(), w[0].getMonth(), w[0].getDate() + k);
    index[localDay(d)] = rows.length;
    labels.push(localDay(d).slice(5));
    rows.push(Object.assign({}, empty));
  }
  for (const r of answer.rows) {
    const at = index[localDay(new Date(r.key + ":00:00Z"))];
    if (at !== undefined) add(rows[at], r);
  }
  yieldChart("chart-days", labels, rows);
  $("days-csv").href = query("day", w) + "&format=csv";
}

// Failures by label, most seen first: bars by count, the cumulative
// share as a line (a Pareto chart).
async function labels(w) {
  const answer = await ask(query("label", w));
  const rows = answer.rows;
  draw("chart-labels", {
    labels: rows.map(r => r.test + " " + (r.key || "(no label)")),
    datasets: [
      { type: "bar", label: "runs with it", data: rows.map(r => r.count), backgroundColor: "#c83232" },
      { type: "line", label: "cumulative %", data: rows.map(r => Math.round(1000 * r.cumulative) / 10),
        borderColor: "#1d4fa0", backgroundColor: "#1d4fa0", yAxisID: "pct" },
    ],
  }, {
    y: { beginAtZero: true, ticks: { precision: 0 } },
    pct: { position: "right", min: 0, max: 100, grid: { drawOnChartArea: false } },
  });
  $("labels-csv").href = query("label", w) + "&format=csv";
}

async function byStation(w) {
  const answer = await ask(query("station", w));
  yieldChart("chart-stations", answer.rows.map(r => r.key), answer.rows);
  $("by-station-csv").href = query("station", w) + "&format=csv";
}

function ago(text) {
  if (!text) return "";
  const s = Math.max(0, Math.round((Date.now() - Date.parse(text)) / 1000));
  return s < 60 ? s + " s ago" : s < 3600 ? Math.round(s / 60) + " min ago" :
    s < 86400 ? Math.round(s / 3600) + " h ago" : Math.round(s / 86400) + " days ago";
}

async function stations(w) {
  const rows = await ask("/api/line/stations?from=" + encodeURIComponent(instant(w[0])));
  const body = $("stations");
  const fresh = document.createDocumentFragment();
  for (const s of rows) {
    const tr = el("tr");
    // A station's heartbeat says what it does now; its runs, what it did.
    const b = s.heartbeat;
    const state = b ? (b.silent ? "silent" : b.state) : s.state;
    tr.className = state;
    tr.dataset.station = s.station;
    tr.append(el("td", s.station), el("td", state, "state"), el("td", b ? b.board_id : s.board_id),
      el("td", b ? b.test : s.current || ""), el("td", s.done + "/" + s.planned),
      el("td", s.last_test ? s.last_test + " " + s.last_verdict : ""),
      el("td", ago(b ? b.updated : s.last_seen)));
    tr.cells[1].title = s.outcome;
    if (b && b.operator) tr.cells[0].title = "operator " + b.operator;
    fresh.append(tr);
  }
  body.replaceChildren(fresh);
}

function result(r) {
  const tr = el("tr");
  tr.append(el("td", r.test), el("td", r.verdict, "verdict-" + r.verdict), el("td", r.label),
    el("td", r.reason), el("td", r.answer + (r.answered_by ? " (" + r.answered_by + ")" : "")),
    el("td", r.seconds.toFixed(1) + " s"));
  const out = el("td");
  if (r.out || r.err) {
    const d = el("details");
    d.append(el("summary", "output"));
    if (r.out) d.append(el("pre", r.out, "out"));
    if (r.err) d.append(el("pre", r.err, "err"));
    out.append(d);
  }
  tr.append(out);
  return tr;
}

async function trace(board) {
  const path = "/api/line/trace?board_id=" + encodeURIComponent(board);
  const runs = await ask(path);
  const box = $("trace");
  const fresh = document.createDocumentFragment();
  if (!runs.length) fresh.append(el("p", "No runs of " + board + " in the records."));
  for (const run of runs) {
    const div = el("div", undefined, "run");
    div.dataset.run = run.id;
    div.append(el("h3", run.started + "  " + run.station + "  " + run.outcome + "  (" + run.board_id + ")" +
      (run.operator ? "  operator " + run.operator : "") + (run.slot ? "  slot " + run.slot : "")));
    const table = el("table");
    const head = el("tr");
    for (const h of ["test", "verdict", "label", "reason", "answer", "time", "output"]) head.append(el("th", h));
    table.append(head);
    for (const r of run.results) table.append(result(r));
    div.append(table);
    fresh.append(div);
  }
  box.replaceChildren(fresh);
  $("trace-csv").href = path + "&format=csv";
  $("trace-csv").hidden = false;
}

async function refresh() {
  const w = windows();
  $("clock").textContent = new Date().toLocaleString();
  try {
    await stations(w.month);
    await hours(w.today);
    await days(w.month);
    await labels(w.month);
    await byStation(w.month);
    say("");
    document.body.dataset.loaded = "yes";
  } catch (e) {
    say("The records cannot be read: " + e.message);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("trace-form").addEventListener("submit", ev => {
    ev.preventDefault();
    const board = $("board-id").value;
    trace(board).catch(e => say("The trace cannot be read: " + e.message));
  });
  refresh();
  setInterval(refresh, 10000);
});
