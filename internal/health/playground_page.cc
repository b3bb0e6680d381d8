#include "internal/health/playground.h"

namespace ostrane::health {

// Self-contained: inline style and script, no external resource. Every text
// that comes from the user or the service is set with textContent, never as
// markup.
const std::string_view kPlaygroundPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrane IA — PII Playground</title>
<style>
  :root { --bg:#f5f7fb; --card:#fff; --ink:#1d2433; --muted:#5b6475; --line:#dfe3ec; --accent:#2f5bea; }
  * { box-sizing: border-box; }
  body { margin:0; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; background:var(--bg); color:var(--ink); }
  header { background:#121a2f; color:#fff; padding:24px 32px; }
  header h1 { margin:0 0 6px; font-size:24px; }
  header p { margin:0; color:#c4cbe0; }
  main { max-width:960px; margin:24px auto; padding:0 16px; }
  .card { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:20px; margin-bottom:20px; }
  textarea { width:100%; min-height:160px; padding:12px; font:15px/1.5 ui-monospace, Menlo, Consolas, monospace; border:1px solid var(--line); border-radius:8px; resize:vertical; }
  .row { display:flex; flex-wrap:wrap; gap:8px; align-items:center; margin-top:12px; }
  button { border:1px solid var(--line); background:#fff; color:var(--ink); padding:8px 14px; border-radius:6px; cursor:pointer; font-size:14px; }
  button.primary { background:var(--accent); border-color:var(--accent); color:#fff; }
  button:disabled { opacity:.6; cursor:wait; }
  #status { color:var(--muted); margin-left:auto; font-size:14px; }
  h2 { font-size:16px; margin:0 0 10px; }
  #entities { display:flex; flex-wrap:wrap; gap:8px; min-height:24px; }
  .badge { display:inline-block; padding:4px 10px; border-radius:999px; font-size:13px; border:1px solid transparent; }
  .t-PERSON { background:#e8f0ff; color:#1e47c2; border-color:#bcd0ff; }
  .t-EMAIL_ADDRESS { background:#e9f8ef; color:#167a3e; border-color:#b8e6c9; }
  .t-PHONE_NUMBER { background:#fff4e5; color:#9a5b00; border-color:#ffd9a3; }
  .t-IBAN_CODE { background:#fdeaea; color:#a32020; border-color:#f5bcbc; }
  .t-LOCATION { background:#f1eaff; color:#5b2bb5; border-color:#d6c4fb; }
  .t-ORGANIZATION { background:#e6f7f8; color:#0f6b73; border-color:#b4e3e7; }
  .t-other { background:#eef0f4; color:#3d4556; border-color:#d5d9e2; }
  #anonymized { white-space:pre-wrap; word-break:break-word; background:#f8f9fc; border:1px solid var(--line); border-radius:8px; padding:12px; font:14px/1.5 ui-monospace, Menlo, Consolas, monospace; min-height:48px; }
  #error { display:none; background:#fdeaea; color:#8d1c1c; border:1px solid #f5bcbc; border-radius:8px; padding:10px 12px; margin-top:12px; }
  #results { display:none; }
  .empty { color:var(--muted); font-style:italic; }
  footer { text-align:center; color:var(--muted); font-size:13px; padding:20px 0 32px; }
  footer a { color:var(--accent); }
</style>
</head>
<body>
<header>
  <h1>Ostrane IA — PII Playground</h1>
  <p>Try PII detection and pseudonymisation on your own text — no account needed.</p>
</header>
<main>
  <section class="card">
    <label for="input"><h2>Text to analyse</h2></label>
    <textarea id="input" placeholder="Paste or type a text containing personal data…"></textarea>
    <div class="row">
      <button type="button" class="example" data-example="0">Example: greeting</button>
      <button type="button" class="example" data-example="1">Example: payment</button>
      <button type="button" class="example" data-example="2">Example: medical note</button>
    </div>
    <div class="row">
      <button type="button" id="analyze" class="primary">Analyze</button>
      <button type="button" id="clear">Clear</button>
      <span id="status" aria-live="polite"></span>
    </div>
    <div id="error" role="alert"></div>
  </section>
  <section class="card" id="results">
    <h2>Detected entities</h2>
    <div id="entities"></div>
    <h2 style="margin-top:18px">Anonymized text</h2>
    <div id="anonymized"></div>
  </section>
</main>
<footer>
  <a href="/docs">API documentation</a> · <a href="/healthz">Service health</a>
</footer>
<script>
(function () {
  'use strict';
  var examples = [
    'Bonjour, je suis Marie Dupont. Vous pouvez m\u2019écrire à marie.dupont@exemple.fr ou m\u2019appeler au 06 12 34 56 78.',
    'Merci de virer 1 250,00 € sur le compte FR76 3000 6000 0112 3456 7890 189 au nom de Jean Martin avant vendredi.',
    'Patiente : Hélène Durand, n° de sécurité sociale 2 77 06 99 012 345 23, admise au CHU de Bordeaux le 12/03/2025.'
  ];
  // Badge colours; the reference service's type names share the families.
  var families = {
    PERSON: 'PERSON', EMAIL_ADDRESS: 'EMAIL_ADDRESS', EMAIL: 'EMAIL_ADDRESS',
    PHONE_NUMBER: 'PHONE_NUMBER', PHONE_FR: 'PHONE_NUMBER', PHONE_INTL: 'PHONE_NUMBER',
    IBAN_CODE: 'IBAN_CODE', IBAN: 'IBAN_CODE', LOCATION: 'LOCATION', ORGANIZATION: 'ORGANIZATION'
  };
  var input = document.getElementById('input');
  var analyzeBtn = document.getElementById('analyze');
  var clearBtn = document.getElementById('clear');
  var statusEl = document.getElementById('status');
  var errorEl = document.getElementById('error');
  var results = document.getElementById('results');
  var entitiesEl = document.getElementById('entities');
  var anonymizedEl = document.getElementById('anonymized');

  function ShowError(message) {
    // Shown as text, so markup in a message stays inert.
    errorEl.textContent = 'Error: ' + message;
    errorEl.style.display = 'block';
  }
  function HideError() {
    errorEl.textContent = '';
    errorEl.style.display = 'none';
  }
  function render(data) {
    var list = data.entities || [];
    while (entitiesEl.firstChild) entitiesEl.removeChild(entitiesEl.firstChild);
    if (list.length === 0) {
      var none = document.createElement('span');
      none.className = 'empty';
      none.textContent = 'No PII entities found.';
      entitiesEl.appendChild(none);
    }
    list.forEach(function (e) {
      var b = document.createElement('span');
      b.className = 'badge t-' + (families[e.type] || 'other');
      b.textContent = e.value ? e.type + ': ' + e.value : e.type;
      b.setAttribute('data-type', String(e.type));
      entitiesEl.appendChild(b);
    });
    var text = data.anonymized_text !== undefined ? data.anonymized_text : data.anonymized;
    anonymizedEl.textContent = text || '';
    results.style.display = 'block';
    statusEl.textContent = list.length === 0 ? 'No PII detected'
      : list.length + (list.length === 1 ? ' entity' : ' entities') + ' detected';
  }
  function analyze() {
    var text = input.value.trim();
    if (!text) return;
    HideError();
    analyzeBtn.disabled = true;
    statusEl.textContent = 'Analyzing\u2026';
    fetch('/playground/analyze', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ text: text })
    }).then(function (r) {
      return r.text().then(function (body) {
        if (!r.ok) {
          var message = r.statusText || ('HTTP ' + r.status);
          try { message = JSON.parse(body).error.message || message; } catch (e) { /* not JSON */ }
          statusEl.textContent = '';
          ShowError(message);
          return;
        }
        render(JSON.parse(body));
      });
    }).catch(function (err) {
      statusEl.textContent = '';
      ShowError(err && err.message ? err.message : 'network error');
    }).then(function () {
      analyzeBtn.disabled = false;
    });
  }
  analyzeBtn.addEventListener('click', analyze);
  input.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      analyze();
    }
  });
  clearBtn.addEventListener('click', function () {
    input.value = '';
    results.style.display = 'none';
    statusEl.textContent = '';
    HideError();
  });
  Array.prototype.forEach.call(document.querySelectorAll('.example'), function (b) {
    b.addEventListener('click', function () {
      input.value = examples[Number(b.getAttribute('data-example'))];
      input.focus();
    });
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace ostrane::health
