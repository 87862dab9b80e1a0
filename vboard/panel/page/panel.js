// The panel's page: long polls for the machine's state and for LCD frames,
// the record fetched as it grows, and the keys, the pen and the settings
// posted back. Nothing is fetched while nothing changes.
'use strict';

const W = 480, H = 272;
// Frames are asked for at most this often, so a screen that changes all the
// time is drawn at a steady rate rather than as fast as the host can copy.
const FRAME_INTERVAL_MS = 16;
const STATE_INTERVAL_MS = 40;
const LOG_ROWS = 3000;
const RETRY_MS = 500;

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A long poll the server answered early to make room for others says how
// long to hold off.
const holdOff = (r) => 1000 * (Number(r.headers.get('Retry-After')) || 0);

async function post(path, body) {
  const r = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  return r.json();
}

function setLink(up, text) {
  const el = $('link');
  el.textContent = text;
  el.className = 'link ' + (up ? 'up' : 'down');
}

// ---- The LCD.
const lcd = $('lcd');
// A canvas kept in main memory: putImageData is then a copy, not an upload.
const ctx = lcd.getContext('2d', { willReadFrequently: true });
// What tests and the benchmark read: the generation drawn last and when.
window.panel = { generation: 0, drawnAt: 0, frames: 0, state: null };

// The screen as drawn; frames bring rows of it as the device stores them:
// little-endian RGB565 (fields widened by repeating their top bits, so full
// scale stays full) or xRGB8888.
const screen = new ImageData(W, H);
const px = new Uint32Array(screen.data.buffer);  // ABGR words on little-endian hosts
const widen5 = new Uint8Array(32).map((_, v) => (v << 3) | (v >> 2));
const widen6 = new Uint8Array(64).map((_, v) => (v << 2) | (v >> 4));
function storeRows(buffer, bpp, first, rows) {
  const n = rows * W, at = first * W;
  if (bpp === 16) {
    const src = new Uint16Array(buffer, 0, n);
    for (let i = 0; i < n; i++) {
      const v = src[i];
      px[at + i] = 0xff000000 | (widen5[v & 0x1f] << 16) | (widen6[(v >> 5) & 0x3f] << 8) | widen5[v >> 11];
    }
  } else {
    const src = new Uint32Array(buffer, 0, n);
    for (let i = 0; i < n; i++) {
      const v = src[i];
      px[at + i] = 0xff000000 | ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff);
    }
  }
}

async function frameLoop() {
  let gen = 0;
  for (;;) {
    let asked = performance.now();
    try {
      const r = await fetch(`/api/frame?since=${gen}`, { cache: 'no-store' });
      if (r.status === 200) {
        const bpp = Number(r.headers.get('X-Bpp'));
        const [first, rows] = r.headers.get('X-Rows').split(' ').map(Number);
        const buffer = await r.arrayBuffer();
        if (buffer.byteLength !== rows * W * (bpp / 8)) throw new Error('frame: short body');
        storeRows(buffer, bpp, first, rows);
        ctx.putImageData(screen, 0, 0, 0, first, W, rows);
        gen = Number(r.headers.get('X-Generation'));
        const p = window.panel;
        p.generation = gen;
        p.drawnAt = performance.now();
        p.frames += 1;
        $('lcd-frames').textContent = p.frames;
        lcd.dispatchEvent(new CustomEvent('lcd-drawn', { detail: { generation: gen, at: p.drawnAt } }));
      } else if (r.status !== 204) {
        throw new Error(`frame: ${r.status}`);
      }
      asked += holdOff(r);
    } catch (e) {
      setLink(false, 'no link to the board');
      gen = 0;  // start again from a whole screen
      await sleep(RETRY_MS);
    }
    const wait = FRAME_INTERVAL_MS - (performance.now() - asked);
    if (wait > 0) await sleep(wait);
  }
}

// ---- The pen: the mouse on the LCD, in display pixels.
function displayPoint(ev) {
  const box = lcd.getBoundingClientRect();
  const x = Math.floor(((ev.clientX - box.left) * W) / box.width);
  const y = Math.floor(((ev.clientY - box.top) * H) / box.height);
  return { x: Math.min(W - 1, Math.max(0, x)), y: Math.min(H - 1, Math.max(0, y)) };
}

let penDown = false;
let moveBusy = false, moveNext = null;
async function sendMove() {
  if (moveBusy) return;
  moveBusy = true;
  while (moveNext) {
    const p = moveNext;
    moveNext = null;
    try { await post('/api/pen', { event: 'move', x: p.x, y: p.y }); } catch (e) { console.warn(e); }
  }
  moveBusy = false;
}
lcd.addEventListener('pointerdown', (ev) => {
  if (ev.button !== 0) return;
  lcd.setPointerCapture(ev.pointerId);
  penDown = true;
  const p = displayPoint(ev);
  post('/api/pen', { event: 'down', x: p.x, y: p.y }).catch(console.warn);
  ev.preventDefault();
});
lcd.addEventListener('pointermove', (ev) => {
  if (!penDown) return;
  moveNext = displayPoint(ev);
  sendMove();
});
function penUp(ev) {
  if (!penDown) return;
  penDown = false;
  const p = displayPoint(ev);
  post('/api/pen', { event: 'up', x: p.x, y: p.y }).catch(console.warn);
}
lcd.addEventListener('pointerup', penUp);
lcd.addEventListener('pointercancel', penUp);

// ---- Keys: a button held with the mouse, or a key of the keyboard. The
// board names its keys; the page lays out those it knows, and a key it does
// not know gets a plain button, so a key the board gains or renames is never
// one the page cannot press.
const keyButtons = {};
const shortcuts = {
  ArrowLeft: 'left', ArrowRight: 'right', ArrowDown: 'down', ArrowUp: 'up',
  Enter: 'enter', ' ': 'space', Tab: 'tab', p: 'power', P: 'power',
};
const held = new Set();
function key(name, down) {
  if (down === held.has(name)) return;
  if (down) held.add(name); else held.delete(name);
  keyButtons[name].classList.toggle('down', down);
  post('/api/key', { name, down }).catch(console.warn);
}
function wireKey(name, b) {
  keyButtons[name] = b;
  b.addEventListener('pointerdown', (ev) => { b.setPointerCapture(ev.pointerId); key(name, true); });
  b.addEventListener('pointerup', () => key(name, false));
  b.addEventListener('pointercancel', () => key(name, false));
  b.addEventListener('keydown', (ev) => { if (ev.key === ' ' || ev.key === 'Enter') ev.preventDefault(); });
}
for (const b of document.querySelectorAll('#keys button')) wireKey(b.dataset.key, b);
// Shows exactly the board's keys.
function boardKeys(keys) {
  const names = new Set(keys.map((k) => k.name));
  for (const name of names) {
    if (keyButtons[name]) continue;
    const b = document.createElement('button');
    b.dataset.key = name;
    b.textContent = name;
    document.querySelector('#keys .side').append(b);
    wireKey(name, b);
  }
  for (const [name, b] of Object.entries(keyButtons)) b.hidden = !names.has(name);
}
// Keys that belong to what has the focus: text fields, and controls that
// take Enter, Space and Tab themselves (data-own-keys).
function typing(ev) {
  const t = ev.target;
  return t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' ||
    (t.dataset && t.dataset.ownKeys !== undefined));
}
window.addEventListener('keydown', (ev) => {
  if ((ev.key === 'r' || ev.key === 'R') && !ev.repeat && !ev.ctrlKey && !ev.metaKey && !ev.altKey &&
      !(ev.target && ['INPUT', 'SELECT', 'TEXTAREA'].includes(ev.target.tagName))) {
    ev.preventDefault();
    toggleRecording();
    return;
  }
  const name = shortcuts[ev.key];
  if (!name || typing(ev) || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  ev.preventDefault();
  if (!ev.repeat) key(name, true);
});
window.addEventListener('keyup', (ev) => {
  const name = shortcuts[ev.key];
  if (!name || typing(ev)) return;
  ev.preventDefault();
  key(name, false);
});
// A key still held when the page loses focus would stay down on the board.
window.addEventListener('blur', () => { for (const name of [...held]) key(name, false); });

// ---- Settings.
$('ac-in').onclick = () => post('/api/mcu', { ac_in: true }).catch(console.warn);
$('ac-out').onclick = () => post('/api/mcu', { ac_in: false }).catch(console.warn);
$('off-yes').onclick = () => post('/api/mcu', { power_off: true }).catch(console.warn);
$('off-no').onclick = () => post('/api/mcu', { power_off: false }).catch(console.warn);
$('battery-form').onsubmit = (ev) => {
  ev.preventDefault();
  post('/api/battery', { value: Number($('battery-in').value) }).catch(console.warn);
};
$('jack-form').onsubmit = (ev) => {
  ev.preventDefault();
  const text = $('jack-in').value.trim();
  post('/api/jack', { status: Number(text) >>> 0 }).catch(console.warn);
};

// ---- Recording: what is done on this page, saved by the board as a
// scenario file; the state says how far it got.
async function toggleRecording() {
  const s = window.panel.state;
  if (!s || !s.record.available) return;
  try {
    await post(s.record.recording ? '/api/record/stop' : '/api/record/start', {});
  } catch (e) {
    $('record-note').textContent = String(e.message || e);
  }
}
$('record').onclick = toggleRecording;
function renderRecord(r) {
  const b = $('record');
  b.disabled = !r.available;
  b.title = r.available ? 'Record what is done on this page as a scenario file (R)'
    : 'The board was started without a directory for recordings';
  b.setAttribute('aria-pressed', String(r.recording));
  b.classList.toggle('on', r.recording);
  const shots = `${r.screenshots} screenshot${r.screenshots === 1 ? '' : 's'}`;
  const st = $('record-status');
  st.textContent = !r.available ? 'no directory for recordings'
    : r.recording ? `recording, ${r.steps} steps, ${shots}`
    : r.saved ? `saved ${r.steps} steps, ${shots}` : 'not recording';
  st.classList.toggle('on', r.recording);
  $('record-path').textContent = r.path ? `${r.recording ? 'into' : 'in'} ${r.path}` : '';
  $('record-download').hidden = r.recording || !r.saved;
  $('record-note').textContent = r.note;
}

// ---- The state.
const hex = (v, digits) => '0x' + (v >>> 0).toString(16).toUpperCase().padStart(digits, '0');
function yesNo(el, v, yes, no) {
  el.textContent = v ? yes : no;
  el.className = 'set';
}
// AC'97 volume registers: mute in bit 15, attenuation of each side in 1.5 dB steps.
const VOLUMES = [[0x02, 'master'], [0x04, 'headphone'], [0x18, 'PCM out']];
function volume(word) {
  if (word & 0x8000) return 'muted';
  const l = ((word >> 8) & 0x3f) * 1.5, r = (word & 0x3f) * 1.5;
  const db = (a) => (a ? `-${a} dB` : '0 dB');
  return l === r ? db(l) : `L ${db(l)} / R ${db(r)}`;
}
let lastRegs = null;
function renderCodec(mixer) {
  $('codec-path').textContent =
    `speaker ${mixer.speaker ? 'on' : 'off'}, earphone ${mixer.earphone ? 'on' : 'off'}`;
  const regs = mixer.registers;
  $('codec-volume').textContent = VOLUMES.map(([n, name]) => `${name} ${volume(regs[n / 2])}`).join(', ');
  const table = $('codec-regs');
  if (!table.rows.length) {
    for (let row = 0; row < 8; row++) {
      const tr = table.insertRow();
      for (let col = 0; col < 8; col++) {
        const n = (row * 8 + col) * 2;
        const name = tr.insertCell();
        name.className = 'name';
        name.textContent = hex(n, 2).slice(2);
        tr.insertCell().id = `reg-${n}`;
      }
    }
  }
  regs.forEach((v, i) => {
    const cell = $(`reg-${i * 2}`);
    cell.textContent = hex(v, 4).slice(2);
    if (lastRegs && lastRegs[i] !== v) cell.classList.add('changed');
  });
  lastRegs = regs;
}

function render(s) {
  window.panel.state = s;
  s.leds.forEach((on, i) => $(`led${i}`).classList.toggle('on', on));
  $('hostpower').classList.toggle('on', s.host_power);
  boardKeys(s.keys);
  for (const k of s.keys) keyButtons[k.name].classList.toggle('down', k.down || held.has(k.name));
  yesNo($('ac-state'), s.mcu.ac_in, 'in', 'out');
  yesNo($('off-state'), s.mcu.power_off, 'reported', 'not reported');
  $('mcu-requests').textContent = s.mcu.requests;
  $('battery').textContent = s.battery === null ? '–' : s.battery;
  $('jack').textContent = hex(s.jack, 8);
  $('video-mode').textContent = s.video.mode;
  $('lcd-power').textContent = s.video.lcd_on ? 'on' : 'off';
  lcd.classList.toggle('off', !s.video.lcd_on);
  $('lcd-off').hidden = s.video.lcd_on;
  $('lcd-bpp').textContent = `${s.lcd.width}×${s.lcd.height} at ${s.lcd.bpp} bpp`;
  // A raw press (a scenario's) has no point on the LCD to show.
  $('pen').textContent = !s.pen.down ? 'up' : s.pen.raw ? 'down, raw' : `down at ${s.pen.x}, ${s.pen.y}`;
  const dot = $('pen-dot');
  dot.hidden = !s.pen.down || s.pen.raw;
  dot.style.left = `${((s.pen.x + 0.5) * 100) / W}%`;
  dot.style.top = `${((s.pen.y + 0.5) * 100) / H}%`;
  $('pen-raw').textContent = s.pen.raw_x < 0 ? '–' : `${s.pen.raw_x}, ${s.pen.raw_y}`;
  $('ts-pending').textContent = s.touch.pending;
  $('ts-mode').textContent =
    (s.touch.raw_mode ? 'raw' : 'display positions') + `, ${s.touch.matrices} calibration record(s)`;
  renderCodec(s.mixer);
  renderRecord(s.record);
  if (s.events !== logNext) fetchEvents();
}

async function stateLoop() {
  let v = '';
  for (;;) {
    let asked = performance.now();
    try {
      const r = await fetch(`/api/state?wait=1&v=${v}`, { cache: 'no-store' });
      if (!r.ok) throw new Error(`state: ${r.status}`);
      const s = await r.json();
      setLink(true, 'live');
      if (s.v !== v) render(s);
      v = s.v;
      asked += holdOff(r);
    } catch (e) {
      setLink(false, 'no link to the board');
      await sleep(RETRY_MS);
    }
    const wait = STATE_INTERVAL_MS - (performance.now() - asked);
    if (wait > 0) await sleep(wait);
  }
}

// ---- The record.
let logNext = 0, logBusy = false;
const nodes = new Set();
const logBody = $('log');
function visible(tr) {
  const kind = $('f-kind').value, node = $('f-node').value, text = $('f-text').value.toLowerCase();
  return (!kind || tr.dataset.kind === kind) && (!node || tr.dataset.node === node) &&
    (!text || tr.dataset.text.toLowerCase().includes(text));
}
function refilter() {
  for (const tr of logBody.rows) tr.hidden = !visible(tr);
}
for (const id of ['f-kind', 'f-node', 'f-text']) $(id).addEventListener('input', refilter);

function addEvent(e) {
  const tr = document.createElement('tr');
  tr.className = `k-${e.kind}`;
  tr.dataset.kind = e.kind;
  tr.dataset.node = e.node || '';
  // The printer's line, without the time it starts with.
  const text = e.text.replace(/^\S+ /, '');
  tr.dataset.text = text;
  const t = tr.insertCell();
  t.className = 't';
  t.textContent = (e.t / 1e9).toFixed(6);
  tr.insertCell().textContent = text;
  tr.hidden = !visible(tr);
  logBody.appendChild(tr);
  if (e.node && !nodes.has(e.node)) {
    nodes.add(e.node);
    const o = document.createElement('option');
    o.value = o.textContent = e.node;
    $('f-node').appendChild(o);
  }
}

async function fetchEvents() {
  if (logBusy) return;
  logBusy = true;
  try {
    // The list holds the newest LOG_ROWS rows only: a board that logs faster
    // than the page draws is followed from there, and one call fetches no
    // more than that, so a busy board never keeps the page from its LCD.
    const s0 = window.panel.state;
    if (s0 && s0.events > logNext + LOG_ROWS) logNext = s0.events - LOG_ROWS;
    for (let fetched = 0; fetched < LOG_ROWS;) {
      const r = await fetch(`/api/events?since=${logNext}`, { cache: 'no-store' });
      if (!r.ok) break;
      const page = await r.json();
      if (page.from < logNext) {  // the record was cleared
        logBody.textContent = '';
      }
      page.events.forEach(addEvent);
      fetched += page.events.length;
      while (logBody.rows.length > LOG_ROWS) logBody.deleteRow(0);
      logNext = page.next;
      $('log-count').textContent = `${logNext} events`;
      if ($('f-follow').checked) $('log-view').scrollTop = $('log-view').scrollHeight;
      const s = window.panel.state;
      if (!page.events.length || !s || logNext >= s.events) break;
    }
  } catch (e) {
    console.warn(e);
  }
  logBusy = false;
}

frameLoop();
stateLoop();
