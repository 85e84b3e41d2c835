// The station's page: the state comes from the server's event stream, its
// words from the catalogue (texts.js), and every text from a board or a
// test goes into the page as text (textContent), never as markup.
"use strict";

(function () {
  let token = document.querySelector('meta[name="boardrun-token"]').content;
  const $ = (id) => document.getElementById(id);
  const form = $("start"), input = $("board-id"), message = $("message");
  const plan = $("plan"), verdict = $("verdict"), boardLine = $("board-line");
  const now = $("now"), watch = $("watch"), ask = $("ask"), failures = $("failures");

  // A barcode scanner types its keys a few milliseconds apart; a person's
  // keys rarely come closer than this.  A key this close to another is part
  // of a scan, never an answer.
  const BURST_MS = 50;
  // Keys more than this apart are not one id.
  const ID_GAP_MS = 2000;
  const MAX_ID_BYTES = 64;

  let state = null;          // the last state the server sent
  let shownRun = null;       // the run id the list is built for
  let items = [];            // one entry per test of the list
  let asking = null;         // {run, test, item, key} while a question waits
  let recordsFor = "";       // the finished run the records were read after
  let verdictFor = null;     // the finished run whose verdict was sounded
  let offline = false;       // the event stream is gone
  let deadline = null;       // {key, at}: when the open question's limit ends (performance.now())
  let nextBoard = "";        // an id scanned while a board was being tested
  let keys = [];             // the keys typed while a run goes on, not yet an id
  let lastKeyAt = -1e9;
  let shownMessage = null;   // {key, args, info, cause}

  // ---- The catalogue ----------------------------------------------------

  const catalogue = window.boardrunTexts || { en: {} };
  const testTexts = window.boardrunTestTexts || {};
  let lang = "en";

  function pickLang(stationLang) {
    if (stationLang && catalogue[stationLang]) return stationLang;
    for (const l of navigator.languages || [navigator.language || "en"]) {
      const low = String(l).toLowerCase();
      if (low.startsWith("zh")) return "zh-CN";
      if (low.startsWith("en")) return "en";
    }
    return "en";
  }

  function t(key, args) {
    const table = catalogue[lang] || {};
    let text = table[key] !== undefined ? table[key] : (catalogue.en[key] !== undefined ? catalogue.en[key] : key);
    return text.replace(/\{(\w+)\}/g, (m, name) => (args && args[name] !== undefined ? String(args[name]) : m));
  }

  // A test's question or prompt: the catalogue's, else the state's English.
  function testText(test, field, english) {
    const mine = (testTexts[lang] || {})[test];
    return mine && mine[field] ? mine[field] : english;
  }

  let applied = false;
  function setLang(l) {
    if (applied && l === lang) return;
    applied = true;
    lang = l;
    document.documentElement.lang = l;
    document.title = t("title");
    for (const e of document.querySelectorAll("[data-t]")) e.textContent = t(e.dataset.t);
    for (const e of document.querySelectorAll("[data-t-label]")) e.setAttribute("aria-label", t(e.dataset.tLabel));
    showSound();
    if (shownMessage) say(shownMessage.key, shownMessage.args, shownMessage);
    shownRun = null;  // the list is built again in the new words
    if (state) render(state);
    if (state) loadRecords();
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Messages: each goes when its cause does ---------------------------
  // cause: "field" (the Board ID field changes), "busy" (the field changes
  // or the run ends), "answer" (the question changes), "" (the next message).

  function say(key, args, opts) {
    opts = opts || {};
    if (!key) {
      shownMessage = null;
      message.textContent = "";
      message.className = "";
      return;
    }
    shownMessage = { key, args, info: !!opts.info, cause: opts.cause || "", raw: opts.raw };
    message.textContent = opts.raw !== undefined ? opts.raw : t(key, args);
    message.className = opts.info ? "info" : "";
  }

  function endMessage(cause) {
    if (shownMessage && shownMessage.cause === cause) say("");
  }

  // An API error in the page's words: by its code, else the server's text.
  function errorText(e) {
    if (e.code && (catalogue[lang] || {})["error_" + e.code] !== undefined)
      return t("error_" + e.code, e.args || {});
    return e.message;
  }

  function sayError(e, cause) {
    const key = e.code ? "error_" + e.code : "";
    if (key && (catalogue[lang] || {})[key] !== undefined) say(key, e.args || {}, { cause });
    else say("raw", null, { cause, raw: e.message });
  }

  function seconds(s) {
    return (s < 10 ? s.toFixed(1) : Math.round(s).toString()) + " s";
  }

  function bytes(text) {
    return new TextEncoder().encode(text).length;
  }

  async function send(path, body) {
    const res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Boardrun-Token": token },
      body: JSON.stringify(body),
    });
    let data = {};
    try { data = await res.json(); } catch (e) { /* no body */ }
    if (!res.ok) {
      const err = new Error(data.error || t("http_error", { status: res.status }));
      err.code = data.code;
      err.args = data.args;
      throw err;
    }
    return data;
  }

  // ---- Sound: a short tone for a question, another for the verdict --------

  let soundOn = localStorage.getItem("boardrun.sound") !== "off";
  let audio = null;

  function showSound() {
    const b = $("sound");
    b.textContent = t(soundOn ? "sound_on" : "sound_off");
    b.setAttribute("aria-pressed", soundOn ? "true" : "false");
  }

  $("sound").addEventListener("click", () => {
    soundOn = !soundOn;
    localStorage.setItem("boardrun.sound", soundOn ? "on" : "off");
    showSound();
    $("sound").blur();
  });

  function tones(notes) {
    if (!soundOn) return;
    try {
      audio = audio || new AudioContext();
      if (audio.state === "suspended") audio.resume();
      let at = audio.currentTime + 0.02;
      for (const [freq, length] of notes) {
        const osc = audio.createOscillator(), gain = audio.createGain();
        osc.frequency.value = freq;
        gain.gain.setValueAtTime(0.0001, at);
        gain.gain.exponentialRampToValueAtTime(0.25, at + 0.01);
        gain.gain.exponentialRampToValueAtTime(0.0001, at + length);
        osc.connect(gain).connect(audio.destination);
        osc.start(at);
        osc.stop(at + length + 0.02);
        at += length + 0.04;
      }
      document.body.dataset.sounds = String(Number(document.body.dataset.sounds || 0) + 1);
    } catch (e) { /* no audio here: the page works without */ }
  }
  const questionSound = () => tones([[660, 0.12], [880, 0.16]]);
  const passSound = () => tones([[880, 0.3]]);
  const failSound = () => tones([[330, 0.2], [220, 0.4]]);

  // The browser lets a page sound only after a person touched it.
  for (const kind of ["pointerdown", "keydown"])
    window.addEventListener(kind, () => { if (audio && audio.state === "suspended") audio.resume(); }, true);

  // ---- Starting a board ---------------------------------------------------

  function running() {
    return !!(state && state.run && state.run.state === "running" && !state.run.finished);
  }

  // ---- The operator: a badge scanned at the start of a shift ---------------

  const badgeForm = $("badge-form"), badge = $("badge");

  function signedOn() {
    return !!(state && state.operator);
  }

  function showOperator() {
    const who = state ? state.operator || "" : "";
    $("operator").textContent = who;
    $("operator-line").hidden = !who;
    const wasHidden = badgeForm.hidden;
    badgeForm.hidden = !!who || !state;
    badge.disabled = $("sign-on").disabled = !token;
    if (!who && wasHidden && state && token && !running()) badge.focus();
  }

  badgeForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const id = badge.value.trim();
    if (!id) { say("badge_first", null, { cause: "field" }); return; }
    if (bytes(id) > MAX_ID_BYTES) { say("badge_too_long", { n: id.length }, { cause: "field" }); return; }
    try {
      await send("/api/operator", { id });
      badge.value = "";
      say("signed_on", { operator: id }, { info: true, cause: "field" });
      input.focus();
      input.select();
    } catch (e) {
      sayError(e, "field");
    }
  });

  $("leave").addEventListener("click", async (ev) => {
    ev.currentTarget.blur();
    try {
      await send("/api/operator/leave", {});
      say("left", null, { info: true, cause: "field" });
    } catch (e) {
      sayError(e, "field");
    }
  });

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const id = input.value.trim();
    if (!id) { say("scan_first", null, { cause: "field" }); return; }
    // A cut id would be recorded as another board's: refuse it whole.
    if (bytes(id) > MAX_ID_BYTES) { say("too_long", { n: id.length }, { cause: "field" }); return; }
    // Nobody signed on: the board waits in its field for the badge.
    if (!signedOn()) {
      say("badge_first", null, { cause: "field" });
      badge.focus();
      return;
    }
    if (fixtureMode()) { startInSlot(id); return; }
    try {
      await send("/api/runs", { board_id: id });
      say("");
    } catch (e) {
      sayError(e, "busy");
    }
  });

  input.addEventListener("input", () => {
    endMessage("field");
    endMessage("busy");
    if (bytes(input.value.trim()) > MAX_ID_BYTES) say("too_long", { n: input.value.trim().length }, { cause: "field" });
  });

  function showNext() {
    const n = $("next");
    n.hidden = !nextBoard;
    n.textContent = nextBoard ? t("next_board", { board: nextBoard }) : "";
  }

  // An id scanned while a board is tested: kept for after the verdict.
  function takeScan(id) {
    if (!id) return;
    if (bytes(id) > MAX_ID_BYTES) {
      say("next_too_long", { n: id.length }, { cause: "" });
      return;
    }
    nextBoard = id;
    showNext();
  }

  // ---- Answers: deliberate only ------------------------------------------

  async function answer(yes) {
    if (fixtureMode()) { fixtureAnswer(yes); return; }
    if (!asking) return;
    const a = asking;
    asking = null;
    $("yes").disabled = $("no").disabled = true;
    try {
      // The item names which occurrence of a test named twice in the plan.
      await send("/api/runs/" + a.run + "/answers", { test: a.test, item: a.item, answer: yes ? "yes" : "no" });
    } catch (e) {
      sayError(e, "answer");
    }
  }

  for (const [id, yes] of [["yes", true], ["no", false]]) {
    $(id).addEventListener("click", (ev) => {
      // A click, a tap or a press of the button itself; keys never reach
      // here while a run goes on (below).
      ev.currentTarget.blur();
      answer(yes);
    });
  }

  // Every key while a board is being tested, wherever the focus is: a
  // scanner's keys (a burst then Enter) make the next board's id; a y or n
  // alone (no key a scanner's interval before or after it) answers; Enter
  // never does.
  let lone = null;  // a y/n waiting to be known alone
  window.addEventListener("keydown", (ev) => {
    if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if ($("abort-dialog").open) return;  // typing the reason
    const at = performance.now();
    const gap = at - lastKeyAt;
    lastKeyAt = at;
    const printable = ev.key.length === 1;
    if (fixtureMode() && signedOn() && token) { fixtureKey(ev, at, gap, printable); return; }
    if (!running()) {
      // No board under test: whatever is typed is the Board ID field's
      // (the badge's while nobody is signed on).
      const field = signedOn() || badgeForm.hidden ? input : badge;
      if (printable && ev.target !== input && ev.target !== badge && !(ev.target instanceof HTMLInputElement)) {
        ev.preventDefault();
        field.focus();
        field.value += ev.key;
        field.dispatchEvent(new Event("input"));
      }
      return;
    }
    if (ev.key === "Escape") { keys = []; return; }
    if (!printable && ev.key !== "Enter") return;
    ev.preventDefault();
    ev.stopPropagation();
    if (gap > ID_GAP_MS) keys = [];
    if (ev.key === "Enter") {
      const id = keys.join("").trim();
      keys = [];
      takeScan(id);
      return;
    }
    keys.push(ev.key);
    const k = ev.key.toLowerCase();
    if (asking && (k === "y" || k === "n") && gap >= BURST_MS) {
      const mine = { at, key: asking.key, yes: k === "y" };
      lone = mine;
      setTimeout(() => {
        if (lone !== mine || lastKeyAt !== mine.at || !asking || asking.key !== mine.key) return;
        lone = null;
        keys.pop();  // an answer, not the start of an id
        answer(mine.yes);
      }, BURST_MS + 10);
    }
  }, true);

  // ---- Run controls: abort, retest ----------------------------------------

  const dialog = $("abort-dialog");
  $("abort").addEventListener("click", () => {
    if (!running()) return;
    $("abort-title").textContent = t("abort_title", { board: state.run.board_id });
    $("abort-reason").value = "";
    $("abort-message").textContent = "";
    dialog.dataset.run = state.run.id;
    dialog.showModal();
    $("abort-reason").focus();
  });
  $("abort-cancel").addEventListener("click", () => dialog.close());
  async function confirmAbort() {
    const reason = $("abort-reason").value.trim();
    if (!reason) { $("abort-message").textContent = t("abort_need_reason"); return; }
    try {
      await send("/api/runs/" + dialog.dataset.run + "/abort", { reason });
      dialog.close();
    } catch (e) {
      $("abort-message").textContent = errorText(e);
    }
  }
  $("abort-confirm").addEventListener("click", confirmAbort);
  $("abort-reason").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") { ev.preventDefault(); confirmAbort(); }
  });
  dialog.addEventListener("close", () => { if (!running()) input.focus(); });

  async function retest(run, place) {
    try {
      await send("/api/runs/" + run + "/retest", { item: place });
      say("");
    } catch (e) {
      sayError(e, "busy");
    }
  }

  // ---- The run ---------------------------------------------------------------

  function stateWord(tst) {
    return tst.state === "done" ? tst.verdict : tst.state;
  }

  function buildList(tests, runId) {
    plan.replaceChildren();
    items = tests.map((tst, index) => {
      const li = el("li", "waiting");
      const line = el("div", "line");
      const name = el("span", "name", tst.name);
      const st = el("span", "state", t("state_waiting"));
      const time = el("span", "time", "— / " + seconds(tst.limit));
      const reason = el("span", "reason");
      line.append(name, st, time, reason);
      li.append(line);
      const prompt = el("p", "prompt");
      prompt.hidden = true;
      li.append(prompt);
      const out = el("pre", "output");
      out.hidden = true;
      li.append(out);
      plan.append(li);
      return { li, st, time, reason, prompt, out, runId, place: index + 1 };
    });
  }

  function showTest(item, tst) {
    const word = stateWord(tst);
    item.li.className = word;
    item.li.dataset.test = tst.name;
    item.li.dataset.state = word;
    item.st.textContent = t("state_" + word);
    item.elapsed = tst.state === "running" ? tst.elapsed : null;
    item.received = performance.now();
    item.limit = tst.limit;
    if (tst.state !== "running")
      item.time.textContent = (tst.seconds !== undefined ? seconds(tst.seconds) : "—") + " / " + seconds(tst.limit);
    item.reason.textContent = tst.reason || "";
    item.prompt.hidden = !(tst.state === "running" && tst.prompt);
    item.prompt.textContent = tst.prompt ? testText(tst.name, "prompt", tst.prompt) : "";
    const text = (tst.output_tail || "") + (tst.stderr_tail ? "\n" + tst.stderr_tail : "");
    // What the operator judges by (and why a test failed) stays in view.
    const showOut = text.trim() !== "" && (tst.state === "asking" || tst.kind === "operator" ||
      (tst.state === "done" && tst.verdict !== "pass" && tst.verdict !== "skip"));
    item.out.hidden = !showOut;
    if (item.out.textContent !== text) item.out.textContent = text;
  }

  // English questions read as a sentence after "ANSWER:".
  function lowerFirst(text) {
    return lang === "en" && /^[A-Z][a-z]/.test(text) ? text[0].toLowerCase() + text.slice(1) : text;
  }

  let shownPictures = "";
  let shownQuestion = null;  // the question last shown (run/place): sounded once
  function showAsk(run, tst, place) {
    const key = run.id + "/" + place;
    const fresh = shownQuestion !== key;
    shownQuestion = key;
    asking = { run: run.id, test: tst.name, item: place, key };
    if (fresh) endMessage("answer");
    now.textContent = t("now_answer", { question: lowerFirst(testText(tst.name, "question", tst.question || "")) });
    now.className = "asking";
    ask.hidden = false;
    $("yes").disabled = $("no").disabled = !token;
    // The limit: what the server says is left, counted down here between
    // its updates; else the whole limit from when the question was seen.
    if (typeof tst.answer_left === "number")
      deadline = { key, at: performance.now() + tst.answer_left * 1000 };
    else if (!deadline || deadline.key !== key)
      deadline = { key, at: performance.now() + (typeof state.answer_limit === "number" ? state.answer_limit : 60) * 1000 };
    showCountdown();
    const pics = (tst.pictures || []).join(",") + "@" + key;
    if (pics !== shownPictures) {
      shownPictures = pics;
      const box = $("pictures");
      box.replaceChildren();
      (tst.pictures || []).forEach((file, i) => {
        const fig = el("figure");
        const img = el("img");
        img.src = "/api/runs/" + encodeURIComponent(run.id) + "/pictures/" + encodeURIComponent(file);
        img.alt = t("picture_alt", { test: tst.name, n: i + 1 });
        fig.append(img, el("figcaption", "", t("picture_caption", { n: i + 1 })));
        box.append(fig);
      });
    }
    const out = $("ask-output");
    const text = (tst.output_tail || "") + (tst.stderr_tail ? "\n" + tst.stderr_tail : "");
    out.hidden = text.trim() === "" || (tst.pictures || []).length > 0;
    if (out.textContent !== text) out.textContent = text;
    if (fresh) questionSound();
  }

  function showCountdown() {
    if (!deadline || ask.hidden) return;
    const left = Math.max(0, Math.ceil((deadline.at - performance.now()) / 1000));
    $("answer-left").textContent = t("answer_left", { s: left });
  }

  function showFailures(run) {
    failures.replaceChildren();
    if (!run.finished && run.state === "running") return;
    run.tests.forEach((tst, i) => {
      if (tst.state !== "done" || (tst.verdict !== "fail" && tst.verdict !== "error")) return;
      const li = el("li");
      li.dataset.test = tst.name;
      li.append(el("span", "name", tst.name), el("span", "reason", tst.reason || t("state_" + tst.verdict)));
      if (token && state && !state.busy) {
        const b = el("button", "retest", t("retest", { test: tst.name }));
        b.type = "button";
        b.dataset.item = String(i + 1);
        b.addEventListener("click", () => retest(run.id, i + 1));
        li.append(b);
      }
      failures.append(li);
    });
  }

  function render(s) {
    const first = state === null;
    const wasRunning = running();
    state = s;
    setLang(pickLang(s.lang));
    if (first) loadRecords();
    $("station").textContent = s.station;
    input.disabled = !token;
    $("start-button").disabled = !token;
    showOperator();
    document.body.classList.toggle("fixture", !!s.fixture);
    $("fixture").hidden = !s.fixture;
    if (s.fixture) { renderFixture(s); return; }
    const run = s.run;
    const before = asking;
    asking = null;
    if (!run) {
      if (shownRun !== "") { buildList(s.plan || [], ""); shownRun = ""; }
      (s.plan || []).forEach((tst, i) => items[i] && showTest(items[i], tst));
      boardLine.textContent = t("no_board_yet");
      now.textContent = t("now_ready");
      now.className = "";
      watch.hidden = ask.hidden = $("abort").hidden = true;
      verdict.textContent = "";
      verdict.className = "";
      failures.replaceChildren();
      return;
    }
    if (shownRun !== run.id) { buildList(run.tests, run.id); shownRun = run.id; }
    run.tests.forEach((tst, i) => items[i] && showTest(items[i], tst));
    const done = run.tests.filter((x) => x.state === "done").length;
    const going = !run.finished && run.state === "running";
    $("abort").hidden = !going || !token;
    if (going) {
      boardLine.textContent = t(run.retest_of ? "board_retest" : "board_testing",
                                { board: run.board_id, done, total: run.tests.length });
      verdict.textContent = "";
      verdict.className = "";
      failures.replaceChildren();
      // What the station does now: the question first, else the first test
      // running (with what to watch, if the test needs the operator's eyes).
      const place = run.tests.findIndex((x) => x.state === "asking");
      const runningAt = run.tests.findIndex((x) => x.state === "running");
      if (place >= 0) {
        showAsk(run, run.tests[place], place + 1);
      } else {
        ask.hidden = true;
        now.className = "";
        now.textContent = runningAt >= 0
          ? t("now_testing", { n: runningAt + 1, total: run.tests.length, test: run.tests[runningAt].name })
          : t("board_testing", { board: run.board_id, done, total: run.tests.length });
      }
      const watching = run.tests.find((x) => x.state === "running" && x.prompt);
      watch.hidden = !watching || place >= 0;
      watch.textContent = watching ? t("now_watch", { prompt: testText(watching.name, "prompt", watching.prompt) }) : "";
      if (before && (!asking || asking.key !== before.key)) endMessage("answer");
      return;
    }
    // Finished.
    ask.hidden = watch.hidden = true;
    now.className = "";
    now.textContent = t("now_done", { board: run.board_id });
    // A run whose records (or logs) were lost judged nothing that is
    // kept: the board is tested again, whatever its tests said.
    const lost = run.outcome === "records-failed" || run.outcome === "logs-failed";
    const word = run.outcome === "passed" ? "PASS" : lost ? "RETEST" : "FAIL";
    const args = { board: run.board_id, why: run.why_stopped || "", error: run.records_error || t("records_failed") };
    boardLine.textContent = t(run.outcome === "interrupted" ? (run.why_stopped ? "board_stopped" : "board_interrupted")
      : run.outcome === "records-failed" ? "board_records_failed"
        : run.outcome === "logs-failed" ? "board_logs_failed" : run.retest_of ? "board_retest" : "board_line", args);
    verdict.textContent = word;
    verdict.className = word.toLowerCase();
    showFailures(run);
    endMessage("busy");
    if (verdictFor !== run.id) {
      // A verdict seen when the page opens was sounded already.
      if (verdictFor !== null || wasRunning) (word === "PASS" ? passSound : failSound)();
      verdictFor = run.id;
    }
    if (recordsFor !== run.id) {
      recordsFor = run.id;
      loadRecords();
      if (token) {
        if (nextBoard) {
          // The board scanned during the run, ready: the operator starts it
          // once it is in the fixture.
          input.value = nextBoard;
          say("next_ready", { board: nextBoard }, { info: true, cause: "field" });
          nextBoard = "";
          showNext();
        }
        input.focus();
        input.select();
      }
    }
  }

  // The running time and the answer's limit between the server's updates;
  // nothing counts while the station is offline.
  setInterval(() => {
    if (offline) return;
    const at = performance.now();
    for (const it of items)
      if (it.elapsed !== null && it.elapsed !== undefined)
        it.time.textContent = seconds(it.elapsed + (at - it.received) / 1000) + " / " + seconds(it.limit);
    showCountdown();
  }, 200);

  // ---- A fixture: several boards, one operator ------------------------------
  // A column a slot; the question asking now across the top with its slot
  // named large.  A scanned board goes to the slot picked, else the next
  // free one; y or n alone answers the question on top.

  let picked = "";           // the slot the operator chose for the next board
  let fxAsking = null;       // {slot, item, key} of the question on top
  let fxShownQuestion = "";  // sounded once
  let fxDeadline = null;
  const fxVerdicts = {};     // slot -> the run whose verdict was sounded
  let fxSlots = [];          // the columns, in the fixture's order

  function fixtureMode() {
    return !!(state && state.fixture);
  }

  async function startInSlot(id) {
    const body = { board_id: id };
    if (picked) body.slot = picked;
    try {
      const r = await send("/api/runs", body);
      input.value = "";
      picked = "";
      say("fixture_started", { board: id, slot: r.slot }, { info: true, cause: "field" });
      if (state) renderFixture(state);
    } catch (e) {
      sayError(e, "field");
    }
  }

  async function fixtureAnswer(yes) {
    const a = fxAsking;
    if (!a) return;
    fxAsking = null;
    $("fx-yes").disabled = $("fx-no").disabled = true;
    try {
      await send("/api/fixture/answers", { answer: yes ? "yes" : "no", slot: a.slot, item: a.item });
    } catch (e) {
      sayError(e, "answer");
    }
  }

  // Keys while someone is signed on at a fixture: typed into the Board ID
  // field wherever the focus is (a scanner's burst, then Enter, starts
  // the board); a y or n alone answers the question on top.
  function fixtureKey(ev, at, gap, printable) {
    if (ev.target === $("slot-reason")) return;
    if (ev.key === "Escape") { input.value = ""; return; }
    if (ev.key === "Backspace" && ev.target !== input) { ev.preventDefault(); input.value = input.value.slice(0, -1); return; }
    if (!printable && ev.key !== "Enter") return;
    ev.preventDefault();
    ev.stopPropagation();
    if (gap > ID_GAP_MS && document.activeElement !== input) input.value = "";
    if (ev.key === "Enter") {
      const id = input.value.trim();
      if (id) form.requestSubmit();
      return;
    }
    input.value += ev.key;
    input.dispatchEvent(new Event("input"));
    const k = ev.key.toLowerCase();
    if (fxAsking && (k === "y" || k === "n") && gap >= BURST_MS) {
      const mine = { at, key: fxAsking.key, yes: k === "y" };
      lone = mine;
      setTimeout(() => {
        if (lone !== mine || lastKeyAt !== mine.at || !fxAsking || fxAsking.key !== mine.key) return;
        lone = null;
        if (input.value.slice(-1).toLowerCase() === k) input.value = input.value.slice(0, -1);
        fixtureAnswer(mine.yes);
      }, BURST_MS + 10);
    }
  }

  function slotButton(cls, key, onClick) {
    const b = el("button", cls, t(key));
    b.type = "button";
    b.dataset.key = key;
    b.addEventListener("click", (ev) => { ev.currentTarget.blur(); onClick(); input.focus(); });
    return b;
  }

  async function setService(slot, service, why) {
    try {
      await send("/api/fixture/slots/" + encodeURIComponent(slot), { state: service, why: why || "" });
      if (picked === slot && service !== "in service") picked = "";
      return true;
    } catch (e) {
      sayError(e, "field");
      return false;
    }
  }

  const slotDialog = $("slot-dialog");
  $("slot-cancel").addEventListener("click", () => slotDialog.close());
  async function confirmOut() {
    const ok = await setService(slotDialog.dataset.slot, "out of service", $("slot-reason").value.trim());
    if (ok) slotDialog.close();
    else $("slot-message").textContent = message.textContent;
  }
  $("slot-confirm").addEventListener("click", confirmOut);
  $("slot-reason").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") { ev.preventDefault(); confirmOut(); }
  });
  slotDialog.addEventListener("close", () => input.focus());

  function buildSlot(name) {
    const col = el("div", "slot");
    col.dataset.slot = name;
    const c = {
      col, name: el("h2", "slot-name", name), board: el("p", "slot-board"), word: el("p", "slot-state"),
      why: el("p", "slot-why"), tests: el("ol", "slot-tests"), verdict: el("div", "slot-verdict"),
      controls: el("div", "slot-controls"), testsFor: null,
    };
    c.verdict.setAttribute("aria-live", "assertive");
    c.pick = slotButton("pick", "slot_pick", () => { picked = picked === name ? "" : name; renderFixture(state); });
    c.empty = slotButton("leave-empty", "slot_leave_empty", () => setService(name, "empty", ""));
    c.out = slotButton("take-out", "slot_take_out", () => {
      $("slot-title").textContent = t("slot_out_title", { slot: name });
      $("slot-reason").value = "";
      $("slot-message").textContent = "";
      slotDialog.dataset.slot = name;
      slotDialog.showModal();
      $("slot-reason").focus();
    });
    c.back = slotButton("back", "slot_back", () => setService(name, "in service", ""));
    // The slot's board dropped, or the wrong one: its run aborted with a
    // reason, as at a station of one board.
    c.abort = slotButton("abort", "abort", () => {
      const s = (state.fixture.slots || []).find((x) => x.name === name);
      if (!s || s.state !== "testing") return;
      $("abort-title").textContent = t("abort_title", { board: s.board_id });
      $("abort-reason").value = "";
      $("abort-message").textContent = "";
      dialog.dataset.run = s.run;
      dialog.showModal();
      $("abort-reason").focus();
    });
    c.retests = el("div", "slot-retests");
    c.controls.append(c.retests, c.pick, c.empty, c.out, c.back, c.abort);
    col.append(c.name, c.board, c.word, c.why, c.tests, c.verdict, c.controls);
    return c;
  }

  function showSlot(c, s) {
    c.col.dataset.state = s.state;
    c.col.classList.toggle("picked", picked === s.name);
    c.board.textContent = s.board_id || t("slot_no_board");
    c.word.textContent = t("slot_" + s.state);
    c.why.textContent = s.why || "";
    const tests = s.tests || [];
    const key = (s.run || "") + "/" + tests.length;
    if (c.testsFor !== key) {
      c.testsFor = key;
      c.tests.replaceChildren();
      for (const tst of tests) {
        const li = el("li");
        const reason = el("span", "reason");
        reason.hidden = true;
        li.append(el("span", "name", tst.name), el("span", "state"), reason);
        c.tests.append(li);
      }
    }
    tests.forEach((tst, i) => {
      const li = c.tests.children[i];
      const word = stateWord(tst);
      li.className = word;
      li.dataset.test = tst.name;
      li.dataset.state = word;
      li.children[1].textContent = t("state_" + word);
      // Why a test failed, under it: the operator sees what to look at.
      const bad = word === "fail" || word === "error";
      li.children[2].hidden = !bad || !tst.reason;
      li.children[2].textContent = bad ? tst.reason || "" : "";
    });
    const word = s.verdict === "pass" ? "PASS" : s.verdict === "fail" ? "FAIL" : s.verdict === "retest" ? "RETEST" : "";
    c.verdict.textContent = word;
    c.verdict.className = "slot-verdict" + (word ? " " + word.toLowerCase() : "");
    const inService = s.service === "in service";
    c.pick.hidden = !token || !inService || s.state === "testing";
    c.pick.textContent = t(picked === s.name ? "slot_picked" : "slot_pick");
    c.pick.setAttribute("aria-pressed", picked === s.name ? "true" : "false");
    c.empty.hidden = !token || s.service === "empty" || s.state === "testing";
    c.out.hidden = !token || s.service === "out of service" || s.state === "testing";
    c.back.hidden = !token || inService;
    c.abort.hidden = !token || s.state !== "testing";
    // A failed test tested again on the same board, while nothing runs in
    // the slot.
    const retestKey = s.state === "done" && inService && token ? s.run + "/" + tests.map((x) => x.verdict).join(",") : "";
    if (c.retests.dataset.key !== retestKey) {
      c.retests.dataset.key = retestKey;
      c.retests.replaceChildren();
      if (retestKey)
        tests.forEach((tst, i) => {
          if (tst.state !== "done" || (tst.verdict !== "fail" && tst.verdict !== "error")) return;
          const b = slotButton("retest", "retest", () => retest(s.run, i + 1));
          b.textContent = t("retest", { test: tst.name });
          b.dataset.item = String(i + 1);
          c.retests.append(b);
        });
    }
    if (s.run && s.verdict && fxVerdicts[s.name] !== s.run) {
      if (fxVerdicts[s.name] !== undefined) (word === "PASS" ? passSound : failSound)();
      fxVerdicts[s.name] = s.run;
    } else if (fxVerdicts[s.name] === undefined) {
      fxVerdicts[s.name] = s.verdict ? s.run : "";
    }
  }

  function renderFixture(s) {
    const f = s.fixture;
    input.disabled = !token;
    const box = $("slots");
    const names = f.slots.map((x) => x.name).join("\n");
    if (fxSlots.map((c) => c.name.textContent).join("\n") !== names) {
      fxSlots = f.slots.map((x) => buildSlot(x.name));
      box.replaceChildren(...fxSlots.map((c) => c.col));
    }
    if (picked && !f.slots.some((x) => x.name === picked && x.service === "in service" && x.state !== "testing"))
      picked = "";
    f.slots.forEach((x, i) => showSlot(fxSlots[i], x));
    const q = f.queue || {};
    const a = q.asking;
    for (const c of fxSlots) c.col.classList.toggle("asking", !!a && c.col.dataset.slot === a.slot);
    const before = fxAsking;
    if (a) {
      const key = a.run + "/" + a.item;
      fxAsking = { slot: a.slot, item: a.item, key };
      $("fx-ask").hidden = false;
      $("fx-idle").textContent = "";
      $("fx-slot").textContent = a.slot;
      $("fx-board").textContent = a.board_id;
      $("fx-question").textContent = testText(a.name, "question", a.question || "");
      const text = (a.output_tail || "") + (a.stderr_tail ? "\n" + a.stderr_tail : "");
      $("fx-output").hidden = text.trim() === "";
      if ($("fx-output").textContent !== text) $("fx-output").textContent = text;
      $("fx-yes").disabled = $("fx-no").disabled = !token;
      if (typeof a.answer_left === "number") fxDeadline = { key, at: performance.now() + a.answer_left * 1000 };
      if (fxShownQuestion !== key) {
        fxShownQuestion = key;
        endMessage("answer");
        questionSound();
      }
    } else {
      fxAsking = null;
      fxDeadline = null;
      $("fx-ask").hidden = true;
      $("fx-idle").textContent = f.slots.some((x) => x.state === "testing") ? "" : t("fixture_ready");
      if (before) endMessage("answer");
    }
    const waiting = (q.waiting || []).filter((x) => !a || x !== a.slot);
    $("fx-waiting").textContent = waiting.length ? t("fixture_waiting", { slots: waiting.join(", ") }) : "";
    showFxCountdown();
    if (token && signedOn() && !$("slot-dialog").open && document.activeElement !== input) input.focus();
  }

  function showFxCountdown() {
    if (!fxDeadline || $("fx-ask").hidden) { $("fx-left").textContent = ""; return; }
    const left = Math.max(0, Math.ceil((fxDeadline.at - performance.now()) / 1000));
    $("fx-left").textContent = t("answer_left", { s: left });
  }

  for (const [id, yes] of [["fx-yes", true], ["fx-no", false]]) {
    $(id).addEventListener("click", (ev) => {
      ev.currentTarget.blur();
      fixtureAnswer(yes);
    });
  }
  setInterval(() => { if (!offline && fixtureMode()) showFxCountdown(); }, 200);

  // ---- The records: today's boards and the last ones -------------------------

  function cell(tr, text, cls) {
    tr.append(el("td", cls || "", text));
  }

  async function getJSON(path) {
    const res = await fetch(path);
    const data = await res.json();
    if (!res.ok) {
      const err = new Error(data.error || t("http_error", { status: res.status }));
      err.code = data.code;
      err.args = data.args;
      throw err;
    }
    return data;
  }

  // "Today" is the browser's day, local midnight to the next, asked as
  // UTC instants.
  function instant(d) {
    return d.toISOString().slice(0, 19) + "Z";
  }

  function today() {
    const from = new Date();
    from.setHours(0, 0, 0, 0);
    const to = new Date(from);
    to.setDate(to.getDate() + 1);
    return { from: instant(from), to: instant(to) };
  }

  async function loadRecords() {
    const last = $("last");
    try {
      const runs = await getJSON("/api/history?limit=10&station=" + encodeURIComponent(state.station));
      last.replaceChildren();
      for (const r of runs) {
        const tr = el("tr");
        const bad = (r.results || []).find((x) => x.verdict === "fail" || x.verdict === "error");
        cell(tr, r.board_id);
        cell(tr, (r.started || "").replace("T", " ").replace("Z", ""));
        cell(tr, t("outcome_" + r.outcome), r.outcome);
        cell(tr, bad ? bad.test + ": " + (bad.reason || "") : "");
        last.append(tr);
      }
    } catch (e) {
      last.replaceChildren();
      const tr = el("tr");
      const td = el("td", "", t("no_records", { error: errorText(e) }));
      td.colSpan = 4;
      tr.append(td);
      last.append(tr);
    }
    try {
      const day = today();
      const y = await getJSON("/api/yield?station=" + encodeURIComponent(state.station) +
                              "&since=" + encodeURIComponent(day.from) + "&until=" + encodeURIComponent(day.to));
      const w = y.runs || {};
      const num = (v) => (typeof v === "number" ? String(v) : "—");
      $("today-boards").textContent = num(w.boards);
      $("today-passed").textContent = num(w.passed);
      $("today-failed").textContent = num(w.failed);
      $("today-yield").textContent = typeof w.first_pass_yield === "number" ? (w.first_pass_yield * 100).toFixed(1) + " %" : "—";
      const labels = $("labels");
      labels.replaceChildren();
      const top = (y.labels || []).slice().sort((a, b) => b.count - a.count).slice(0, 5);
      for (const l of top) labels.append(el("li", "", l.label + " × " + l.count));
      if (!top.length) labels.append(el("li", "none", t("today_none")));
    } catch (e) {
      for (const id of ["today-boards", "today-passed", "today-failed", "today-yield"]) $(id).textContent = "—";
      $("labels").replaceChildren(el("li", "", t("no_records", { error: errorText(e) })));
    }
  }

  // ---- The event stream, and the station going away ---------------------------

  function showOffline(on) {
    offline = on;
    $("offline").hidden = !on;
    document.body.classList.toggle("offline", on);
  }

  // A station started again has a new token: take the page's own again.
  async function refreshToken() {
    if (!token) return;
    try {
      const res = await fetch(location.href, { cache: "no-store" });
      const doc = new DOMParser().parseFromString(await res.text(), "text/html");
      const m = doc.querySelector('meta[name="boardrun-token"]');
      if (m && m.content) token = m.content;
    } catch (e) { /* the next reconnection tries again */ }
  }

  let events = null;
  function connect() {
    events = new EventSource("/api/events");
    events.addEventListener("state", async (ev) => {
      const data = JSON.parse(ev.data);
      if (offline) {
        await refreshToken();
        showOffline(false);
        shownRun = null;
        render(data);
        loadRecords();
        return;
      }
      render(data);
    });
    events.onerror = () => {
      showOffline(true);
      // A stream refused outright is not tried again by the browser.
      if (events.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
    };
  }

  setLang(pickLang(""));
  if (!token) say("watch_only", null, { info: true });
  connect();
})();
