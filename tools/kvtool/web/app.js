// The live page of `kvtool serve`: settings, status, hops and whole sweeps
// arrive on one event stream; the trace and the waterfall are drawn from them.
'use strict';

const $ = (id) => document.getElementById(id);
const traceCanvas = $('trace');
const wfCanvas = $('waterfall');
const DIVISIONS = 10;
const MARGIN = { left: 62, right: 12, top: 12, bottom: 30 };

const state = {
  settings: null,  // as /api/settings reports them
  live: null,      // levels of the sweep being measured, the last sweep's beyond it
  hops: 0,         // hops received
  last: null,      // the last whole sweep: { frequency_hz, dbm, sweep, time }
  held: null,      // max/min hold or the running average
  heldCount: 0,
  avgRing: [],
  marker: null,    // index into the trace
  delta: null,     // index of the delta marker's reference
  drawPending: false,
  drawTimes: [],
  wfRows: [],      // the waterfall's rows, newest first: {levels (dBm per column), height (px)}
};
window.kvDrawStats = { frames: 0, lastMs: 0, worstMs: 0, meanMs: 0 };
// For scripts driving the page (and its tests).
window.kvPage = { state };

// --- numbers ---------------------------------------------------------------

function formatHz(hz, digits) {
  const a = Math.abs(hz);
  const [div, unit] = a >= 1e9 ? [1e9, 'GHz'] : a >= 1e6 ? [1e6, 'MHz'] : a >= 1e3 ? [1e3, 'kHz'] : [1, 'Hz'];
  return (hz / div).toFixed(digits === undefined ? 3 : digits) + ' ' + unit;
}

function parseHz(text) {
  const m = /^\s*([-+]?[0-9]*\.?[0-9]+(?:e[-+]?[0-9]+)?)\s*([kmg]?)\s*(hz)?\s*$/i.exec(text);
  if (!m) return NaN;
  const scale = { '': 1, k: 1e3, m: 1e6, g: 1e9 }[m[2].toLowerCase()];
  return parseFloat(m[1]) * scale;
}

function niceStep(range, count) {
  const raw = range / count;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const f of [1, 2, 2.5, 5, 10]) if (f * p >= raw) return f * p;
  return 10 * p;
}

// --- the trace shown ---------------------------------------------------------

function points() { return state.settings ? state.settings.points : 0; }
function freqAt(i) { return state.settings.start_hz + i * state.settings.rbw_hz; }

function shown() {
  const mode = $('trace-mode').value;
  if (mode !== 'clear' && state.held) return state.held;
  return state.live;
}

function resetTraces() {
  const n = points();
  state.live = new Float32Array(n).fill(NaN);
  state.held = null;
  state.heldCount = 0;
  state.avgRing = [];
  state.last = null;
}

function foldSweep(dbm) {
  const mode = $('trace-mode').value;
  const n = dbm.length;
  if (mode === 'clear') { state.held = null; return; }
  if (!state.held || state.held.length !== n) { state.held = Float32Array.from(dbm); state.heldCount = 1; state.avgRing = [Float32Array.from(dbm)]; return; }
  if (mode === 'max') for (let i = 0; i < n; i++) { if (!(state.held[i] >= dbm[i])) state.held[i] = dbm[i]; }
  else if (mode === 'min') for (let i = 0; i < n; i++) { if (!(state.held[i] <= dbm[i])) state.held[i] = dbm[i]; }
  else {
    // The average of the last N sweeps, in dB as a spectrum analyser's trace average.
    const N = Math.max(2, parseInt($('avg-n').value, 10) || 10);
    state.avgRing.push(Float32Array.from(dbm));
    while (state.avgRing.length > N) state.avgRing.shift();
    const sum = new Float32Array(n);
    for (const row of state.avgRing) for (let i = 0; i < n; i++) sum[i] += row[i];
    for (let i = 0; i < n; i++) state.held[i] = sum[i] / state.avgRing.length;
  }
  state.heldCount++;
}

// --- markers -----------------------------------------------------------------

function peaks(levels) {
  // Local maxima, strongest first.
  const found = [];
  for (let i = 0; i < levels.length; i++) {
    const v = levels[i];
    if (!(v > -Infinity)) continue;
    if ((i === 0 || !(levels[i - 1] > v)) && (i === levels.length - 1 || !(levels[i + 1] >= v))) found.push(i);
  }
  found.sort((a, b) => levels[b] - levels[a]);
  return found;
}

function peakSearch() {
  const t = shown();
  if (!t) return;
  const p = peaks(t);
  if (p.length) state.marker = p[0];
}

function nextPeak() {
  const t = shown();
  if (!t || state.marker === null) return peakSearch();
  // The strongest maximum below the marker's level, more than a few points away.
  const here = t[state.marker];
  const guard = Math.max(3, Math.round(t.length / 500));
  for (const i of peaks(t)) {
    if (t[i] < here && Math.abs(i - state.marker) > guard) { state.marker = i; return; }
  }
}

function markerAt(hz) {
  if (!state.settings) return;
  const i = Math.round((hz - state.settings.start_hz) / state.settings.rbw_hz);
  if (i >= 0 && i < points()) state.marker = i;
}

function updateReadouts() {
  const t = shown();
  const m1 = $('m1-readout');
  if (!t || state.marker === null || state.marker >= t.length || !(t[state.marker] > -Infinity)) {
    m1.textContent = 'M1 —';
    delete m1.dataset.hz;
    delete m1.dataset.dbm;
  } else {
    const hz = freqAt(state.marker), dbm = t[state.marker];
    m1.textContent = 'M1 ' + formatHz(hz, 4) + '  ' + dbm.toFixed(1) + ' dBm';
    m1.dataset.hz = hz.toFixed(1);
    m1.dataset.dbm = dbm.toFixed(2);
  }
  const d = $('delta-readout');
  if (t && state.delta !== null && state.marker !== null && state.delta < t.length) {
    const dHz = freqAt(state.marker) - freqAt(state.delta);
    const dDb = t[state.marker] - t[state.delta];
    d.textContent = 'Δ ' + formatHz(dHz, 4) + '  ' + dDb.toFixed(1) + ' dB';
  } else {
    d.textContent = 'Δ —';
  }
}

// --- drawing -----------------------------------------------------------------

function scaleY() {
  const ref = parseFloat($('ref').value) || 0;
  const div = parseFloat($('div').value) || 10;
  return { ref, div, bottom: ref - DIVISIONS * div };
}

function drawTrace() {
  const t0 = performance.now();
  const ctx = traceCanvas.getContext('2d');
  const W = traceCanvas.width, H = traceCanvas.height;
  const pw = W - MARGIN.left - MARGIN.right, ph = H - MARGIN.top - MARGIN.bottom;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, W, H);
  if (!state.settings) return;
  const { ref, div, bottom } = scaleY();
  const f0 = state.settings.start_hz, f1 = state.settings.stop_hz;
  const x = (hz) => MARGIN.left + (hz - f0) / (f1 - f0) * pw;
  const y = (db) => MARGIN.top + (ref - db) / (ref - bottom) * ph;

  // Grid and axes.
  ctx.strokeStyle = '#2a323c';
  ctx.fillStyle = '#8fa3b8';
  ctx.font = '11px ui-monospace, monospace';
  ctx.lineWidth = 1;
  ctx.textAlign = 'right';
  for (let k = 0; k <= DIVISIONS; k++) {
    const yy = Math.round(MARGIN.top + k * ph / DIVISIONS) + 0.5;
    ctx.beginPath(); ctx.moveTo(MARGIN.left, yy); ctx.lineTo(W - MARGIN.right, yy); ctx.stroke();
    ctx.fillText((ref - k * div).toFixed(div < 1 ? 1 : 0), MARGIN.left - 4, yy + 4);
  }
  ctx.save();
  ctx.translate(12, MARGIN.top + ph / 2); ctx.rotate(-Math.PI / 2);
  ctx.textAlign = 'center'; ctx.fillText('dBm', 0, 0);
  ctx.restore();
  const step = niceStep(f1 - f0, 8);
  // Labels in the unit of the highest frequency, with the decimals the step needs.
  const unit = Math.abs(f1) >= 1e9 ? 1e9 : Math.abs(f1) >= 1e6 ? 1e6 : Math.abs(f1) >= 1e3 ? 1e3 : 1;
  let digits = 0;
  while (digits < 6 && Math.abs(Math.round(step / unit * 10 ** digits) - step / unit * 10 ** digits) > 1e-6) digits++;
  ctx.textAlign = 'center';
  for (let hz = Math.ceil(f0 / step) * step; hz <= f1 + step * 1e-6; hz += step) {
    const xx = Math.round(x(hz)) + 0.5;
    ctx.beginPath(); ctx.moveTo(xx, MARGIN.top); ctx.lineTo(xx, MARGIN.top + ph); ctx.stroke();
    ctx.fillText(formatHz(hz, digits), xx, H - 10);
  }

  // The trace: each pixel column shows the highest level of its points (a
  // peak detector), so that no carrier falls between columns.
  const drawLevels = (levels, colour) => {
    if (!levels) return;
    const n = levels.length;
    ctx.strokeStyle = colour;
    ctx.beginPath();
    let started = false;
    const cols = Math.max(1, Math.floor(pw));
    for (let c = 0; c < cols; c++) {
      const i0 = Math.floor(c * n / cols), i1 = Math.max(i0 + 1, Math.floor((c + 1) * n / cols));
      let hi = -Infinity;
      for (let i = i0; i < i1 && i < n; i++) { const v = levels[i]; if (v > hi) hi = v; }
      if (!(hi > -Infinity)) { started = false; continue; }
      const xx = MARGIN.left + c + 0.5, yy = Math.max(-1, Math.min(H + 1, y(hi)));
      if (!started) { ctx.moveTo(xx, yy); started = true; } else ctx.lineTo(xx, yy);
    }
    ctx.stroke();
  };
  ctx.save();
  ctx.beginPath(); ctx.rect(MARGIN.left, MARGIN.top, pw, ph); ctx.clip();
  if ($('trace-mode').value !== 'clear') drawLevels(state.live, '#3b5b3b');
  drawLevels(shown(), '#f0e442');

  // Markers.
  const t = shown();
  const drawMarker = (i, label, colour) => {
    if (i === null || !t || !(t[i] > -Infinity)) return;
    const xx = x(freqAt(i)), yy = y(t[i]);
    ctx.fillStyle = colour;
    ctx.beginPath(); ctx.moveTo(xx, yy - 2); ctx.lineTo(xx - 6, yy - 12); ctx.lineTo(xx + 6, yy - 12); ctx.closePath(); ctx.fill();
    ctx.textAlign = 'center'; ctx.fillText(label, xx, yy - 15);
  };
  drawMarker(state.delta, 'R', '#56b4e9');
  drawMarker(state.marker, 'M1', '#ff6b6b');
  ctx.restore();
  updateReadouts();
  return performance.now() - t0;
}

// Colours from -130 dBm (dark blue) to the reference level (white).
function colourOf(db, low, high) {
  const f = Math.max(0, Math.min(1, (db - low) / (high - low)));
  const stops = [[0, 0, 30], [0, 60, 160], [0, 180, 200], [240, 220, 0], [255, 60, 0], [255, 255, 255]];
  const s = f * (stops.length - 1), k = Math.min(stops.length - 2, Math.floor(s)), u = s - k;
  return stops[k].map((v, j) => Math.round(v + (stops[k + 1][j] - v) * u));
}

function wfRange() { const { ref, bottom } = scaleY(); return [bottom, ref]; }

function drawScale() {
  const c = $('wf-scale'), ctx = c.getContext('2d');
  const [low, high] = wfRange();
  for (let x = 0; x < c.width; x++) {
    const [r, g, b] = colourOf(low + (high - low) * x / (c.width - 1), low, high);
    ctx.fillStyle = `rgb(${r},${g},${b})`;
    ctx.fillRect(x, 0, 1, c.height);
  }
  $('wf-low').textContent = low.toFixed(0) + ' dBm';
  $('wf-high').textContent = high.toFixed(0) + ' dBm';
}

// The levels of a sweep for each column of the waterfall: the highest of the
// points that fall into it.
function columnLevels(dbm, pw) {
  const levels = new Float32Array(pw);
  const n = dbm.length;
  for (let c = 0; c < pw; c++) {
    const i0 = Math.floor(c * n / pw), i1 = Math.max(i0 + 1, Math.floor((c + 1) * n / pw));
    let hi = -Infinity;
    for (let i = i0; i < i1 && i < n; i++) if (dbm[i] > hi) hi = dbm[i];
    levels[c] = hi;
  }
  return levels;
}

// The waterfall runs in time: a sweep's row is as tall as the sweep took
// (a fast sweep a line, a slow one of many seconds a band), so that it holds
// over a minute of sweeps of up to 16 s.
const WF_PX_PER_SECOND = 2;
const WF_ROW_MOST = 32;

function rowHeight(seconds) {
  if (!(seconds > 0)) return 1;
  return Math.min(WF_ROW_MOST, Math.max(1, Math.round(seconds * WF_PX_PER_SECOND)));
}

// Rows (top row first) in the colours of the scale, each as tall as it is.
function paintRows(ctx, rows, top) {
  if (!rows.length) return;
  const pw = rows[0].levels.length;
  const height = Math.min(ctx.canvas.height - top, rows.reduce((sum, row) => sum + row.height, 0));
  const image = ctx.createImageData(pw, height);
  const [low, high] = wfRange();
  const line = new Uint8ClampedArray(pw * 4);
  let y = 0;
  for (const row of rows) {
    for (let c = 0; c < pw; c++) {
      const [r, g, b] = colourOf(row.levels[c], low, high);
      line.set([r, g, b, 255], c * 4);
    }
    for (let k = 0; k < row.height && y < height; k++, y++) image.data.set(line, y * pw * 4);
    if (y >= height) break;
  }
  ctx.putImageData(image, MARGIN.left, top);
}

function addWaterfallRow(dbm, seconds) {
  const t0 = performance.now();
  const ctx = wfCanvas.getContext('2d');
  const W = wfCanvas.width, H = wfCanvas.height;
  const pw = W - MARGIN.left - MARGIN.right;
  const row = {levels: columnLevels(dbm, pw), height: rowHeight(seconds)};
  if (H > row.height) ctx.drawImage(wfCanvas, 0, 0, W, H - row.height, 0, row.height, W, H - row.height);
  // Kept in dBm, so that a new reference level or scale recolours them; the
  // rows that have run off the bottom are let go.
  state.wfRows.unshift(row);
  let shown = 0, kept = 0;
  while (kept < state.wfRows.length && shown < H) shown += state.wfRows[kept++].height;
  state.wfRows.length = kept;
  paintRows(ctx, [row], 0);
  return performance.now() - t0;
}

function redrawWaterfall() {
  const ctx = wfCanvas.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, wfCanvas.width, wfCanvas.height);
  paintRows(ctx, state.wfRows, 0);
}

function clearWaterfall() {
  state.wfRows = [];
  redrawWaterfall();
}

function noteFrame(ms) {
  const s = window.kvDrawStats;
  s.frames++; s.lastMs = ms; s.worstMs = Math.max(s.worstMs, ms);
  s.meanMs += (ms - s.meanMs) / s.frames;
  $('frame-time').textContent = 'frame ' + ms.toFixed(1) + ' ms';
}

function requestDraw() {
  if (state.drawPending) return;
  state.drawPending = true;
  requestAnimationFrame(() => { state.drawPending = false; drawTrace(); });
}

// --- settings and status ---------------------------------------------------

function showSettings(s) {
  const changed = !state.settings || state.settings.version !== s.version ||
                  state.settings.points !== s.points;
  state.settings = s;
  const editing = document.activeElement && document.activeElement.form === $('settings');
  if (!editing) {
    $('start').value = formatHz(s.start_hz, 4);
    $('stop').value = formatHz(s.stop_hz, 4);
    $('centre').value = formatHz((s.start_hz + s.stop_hz) / 2, 4);
    $('span').value = formatHz(s.stop_hz - s.start_hz, 4);
    $('rbw').value = formatHz(s.rbw_hz, 2);
    $('mode').value = s.mode;
    $('image').checked = s.image;
    $('atten').value = String(s.atten_db);
    $('preamp').checked = s.preamp;
    $('sensitivity').value = s.sensitivity;
  }
  $('hold').textContent = s.hold ? 'Run' : 'Hold';
  $('hold').classList.toggle('on', s.hold);
  $('sweep-info').textContent = s.text + ', ' + s.points + ' points';
  if (changed) { resetTraces(); clearWaterfall(); state.marker = null; state.delta = null; }
  requestDraw();
}

function showStatus(s) {
  const el = $('status');
  const parts = [];
  if (s.serial) parts.push('receiver ' + s.serial);
  if (typeof s.temperature_c === 'number') parts.push(s.temperature_c.toFixed(1) + ' °C');
  if (typeof s.sweep_seconds === 'number') parts.push('sweep ' + s.sweep_seconds.toFixed(2) + ' s');
  parts.push(s.sweeps + ' sweeps');
  if (s.state === 'holding') parts.push('held');
  if (s.state === 'starting') parts.push('starting the receiver…');
  if (s.error) parts.push(s.error);
  el.textContent = parts.join(' · ');
  el.dataset.state = s.state;
  el.classList.toggle('error', s.state === 'error');
}

async function post(change) {
  $('settings-error').textContent = '';
  try {
    const r = await fetch('/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(change),
    });
    const body = await r.json();
    if (!r.ok) $('settings-error').textContent = body.error || ('refused (' + r.status + ')');
  } catch (e) {
    $('settings-error').textContent = 'kvtool does not answer: ' + e.message;
  }
}

$('settings').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const s = state.settings || {};
  const change = {
    mode: $('mode').value, image: $('image').checked, atten_db: parseFloat($('atten').value),
    preamp: $('preamp').checked, sensitivity: $('sensitivity').value,
  };
  // Centre and span win when they were the last edited.
  let start = parseHz($('start').value), stop = parseHz($('stop').value);
  if (state.lastEdited === 'centre' || state.lastEdited === 'span') {
    const c = parseHz($('centre').value), w = parseHz($('span').value);
    start = c - w / 2; stop = c + w / 2;
  }
  const rbw = parseHz($('rbw').value);
  for (const [name, v] of [['start', start], ['stop', stop], ['RBW', rbw]]) {
    if (!isFinite(v)) { $('settings-error').textContent = name + ' is not a frequency (for example 88M, 100.3 MHz, 10k)'; return; }
  }
  if (start !== s.start_hz) change.start_hz = start;
  if (stop !== s.stop_hz) change.stop_hz = stop;
  if (Math.abs(rbw - s.rbw_hz) > 0.01 * rbw) change.rbw_hz = rbw;
  state.lastEdited = null;
  post(change);
});
for (const id of ['start', 'stop', 'centre', 'span']) $(id).addEventListener('input', () => { state.lastEdited = id; });
$('hold').addEventListener('click', () => post({ hold: !(state.settings && state.settings.hold) }));
$('peak').addEventListener('click', () => { peakSearch(); requestDraw(); });
$('next-peak').addEventListener('click', () => { $('track').checked = false; nextPeak(); requestDraw(); });
$('delta').addEventListener('click', () => { state.delta = state.delta === null ? state.marker : null; requestDraw(); });
$('marker-go').addEventListener('click', () => {
  const hz = parseHz($('marker-at').value);
  if (isFinite(hz)) { $('track').checked = false; markerAt(hz); requestDraw(); }
});
$('trace-mode').addEventListener('change', () => { state.held = null; state.avgRing = []; requestDraw(); });
for (const id of ['ref', 'div']) $(id).addEventListener('change', () => { drawScale(); redrawWaterfall(); requestDraw(); });
traceCanvas.addEventListener('click', (ev) => {
  if (!state.settings) return;
  const r = traceCanvas.getBoundingClientRect();
  const px = (ev.clientX - r.left) * traceCanvas.width / r.width;
  const pw = traceCanvas.width - MARGIN.left - MARGIN.right;
  const f = state.settings.start_hz + (px - MARGIN.left) / pw * (state.settings.stop_hz - state.settings.start_hz);
  $('track').checked = false;
  markerAt(f);
  requestDraw();
});

// --- export ------------------------------------------------------------------

function download(name, url) {
  const a = document.createElement('a');
  a.href = url; a.download = name;
  document.body.appendChild(a); a.click(); a.remove();
}

// The same columns as `kvtool sweep -o`: frequency_hz,dbm.
function traceCsv() {
  const t = shown();
  if (!t || !state.settings) return null;
  const lines = ['frequency_hz,dbm'];
  for (let i = 0; i < t.length; i++) {
    const v = t[i];
    lines.push(freqAt(i).toFixed(0) + ',' + (Number.isNaN(v) ? 'nan' : v.toFixed(2)));
  }
  return lines.join('\n') + '\n';
}
window.kvTraceCsv = traceCsv;

$('csv').addEventListener('click', () => {
  const text = traceCsv();
  if (text) download('trace.csv', URL.createObjectURL(new Blob([text], { type: 'text/csv' })));
});
$('png').addEventListener('click', () => {
  // The trace over the waterfall, as shown.
  const c = document.createElement('canvas');
  c.width = traceCanvas.width; c.height = traceCanvas.height + wfCanvas.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(traceCanvas, 0, 0); ctx.drawImage(wfCanvas, 0, traceCanvas.height);
  download('spectrum.png', c.toDataURL('image/png'));
});

// --- the event stream --------------------------------------------------------

function connect() {
  const events = new EventSource('/api/events');
  events.addEventListener('settings', (ev) => showSettings(JSON.parse(ev.data)));
  events.addEventListener('status', (ev) => showStatus(JSON.parse(ev.data)));
  events.addEventListener('hop', (ev) => {
    const hop = JSON.parse(ev.data);
    if (!state.settings || hop.version !== state.settings.version || !state.live) return;
    // Each hop overwrites its part of the trace; beyond it the last sweep
    // stays in view (and the marker on it) until the new one gets there.
    for (let k = 0; k < hop.dbm.length; k++) state.live[hop.offset + k] = hop.dbm[k] === null ? NaN : hop.dbm[k];
    state.hops++;
    requestDraw();
  });
  events.addEventListener('trace', (ev) => {
    const trace = JSON.parse(ev.data);
    if (!state.settings || trace.settings.version !== state.settings.version) return;
    const dbm = Float32Array.from(trace.dbm, (v) => (v === null ? NaN : v));
    state.last = trace;
    state.live = Float32Array.from(dbm);
    foldSweep(dbm);
    if ($('track').checked) peakSearch();
    const wfMs = addWaterfallRow(dbm, trace.seconds);
    const traceMs = drawTrace();
    noteFrame(traceMs + wfMs);
  });
  events.onerror = () => {
    const el = $('status');
    el.textContent = 'lost the connection to kvtool; trying again…';
    el.dataset.state = 'disconnected';
    el.classList.add('error');
  };
}

clearWaterfall();
drawScale();
drawTrace();
connect();
