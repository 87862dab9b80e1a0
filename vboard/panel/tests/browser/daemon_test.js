// The panel of the daemon's machine in Debian's headless Chromium, with real
// processes on the board beside the page. One scenario per run:
//   node daemon_test.js SCENARIO
// VBOARD is the vboard command (its `daemon --web` is the host, `run` puts a
// process on it), KEYREADER the key reader, CLIENT the daemon tests' client,
// TOUCHCAL the calibration tool, CHROMIUM the browser, ARTIFACT_DIR where
// the screenshots are kept. Every wait polls for a condition; its limit
// only bounds a hung run.
'use strict';

const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const { W, H, api, until, openPage, pageFaults, shot, lcdPoint, startServing, stopHost } = require('./lib');

const state = (host) => api(host, 'GET', '/api/state');

// ---- Processes on the board, through `vboard run`.
// Every program a scenario starts, so that none outlives a scenario that
// failed: without its board it would poll on for ever.
const started = [];

function runOn(host, program, args = []) {
  const proc = spawn(process.env.VBOARD, ['run', '--socket', host.socket, '--', program, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  started.push(proc);
  const p = { proc, lines: [], exited: null };
  p.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  let partial = '';
  proc.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    p.lines.push(...parts);
  });
  return p;
}

// The first line from the process, at or after index from, that matches.
async function line(p, re, from = 0) {
  return until(`a line ${re}`, () => p.lines.slice(from).find((l) => re.test(l)));
}

async function ended(p) {
  p.proc.kill('SIGTERM');
  return p.exited;
}

// The machine's record from index since on: every event, and where the next look starts.
async function events(host, since) {
  const all = [];
  for (;;) {
    const r = await api(host, 'GET', `/api/events?since=${since}&limit=5000`);
    all.push(...r.events);
    if (r.next === since) return { events: all, next: since };
    since = r.next;
  }
}

// Where touchcal's target cross is on the canvas: the centre of its ink
// (two arms of equal length), or null while the screen has none.
async function crossOnCanvas(page) {
  return page.evaluate(([w, h]) => {
    const d = document.getElementById('lcd').getContext('2d').getImageData(0, 0, w, h).data;
    let n = 0, sx = 0, sy = 0;
    for (let y = 0; y < h; ++y)
      for (let x = 0; x < w; ++x) {
        const i = 4 * (y * w + x);
        if (d[i] + d[i + 1] + d[i + 2] < 96) { ++n; sx += x; sy += y; }
      }
    return n ? { x: Math.round(sx / n), y: Math.round(sy / n), n } : null;
  }, [W, H]);
}

// panelio's record types and key bits, the input layer's key codes.
const PRESSED = 1, RELEASED = 3;
const KEY_LEFT = 105, KEY_UP = 103;

const scenarios = {
  // A key clicked on the page: the process reading /dev/panelio gets the
  // press and the release, and orvokbd's reader the input events, both
  // in one process on the board.
  async keys(host, page) {
    const reader = runOn(host, process.env.KEYREADER);
    await line(reader, /^reading$/);
    const button = page.locator('button[data-key=left]');
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await line(reader, new RegExp(`^panelio type=${PRESSED} code=1 `));
    await line(reader, new RegExp(`^event0 type=1 code=${KEY_LEFT} value=1 `));
    assert.ok(await button.evaluate((b) => b.classList.contains('down')));
    await shot(page, 'daemon-key-held');
    const mark = reader.lines.length;
    await page.mouse.up();
    await line(reader, new RegExp(`^panelio type=${RELEASED} code=1 `), mark);
    await line(reader, new RegExp(`^event0 type=1 code=${KEY_LEFT} value=0 `), mark);
    assert.deepStrictEqual(reader.lines.filter((l) => / code=(?!1 |105 |0 )/.test(l)), [], 'no other key');
    await ended(reader);
  },

  // touchcal c calibrated by hand: each cross is found in the canvas and
  // pressed there, held until the tool has read enough samples, released;
  // then cali.dat holds the three raw points and the driver's last matrix
  // maps them back onto the targets.
  async calibrate(host, page) {
    const tool = runOn(host, process.env.TOUCHCAL, ['c']);
    // The factory panel's raw values at the three targets (as the panel
    // tests give them).
    const targets = [
      { x: 15, y: 15, rx: 61, ry: 113 },
      { x: 465, y: 136, rx: 967, ry: 523 },
      { x: 240, y: 257, rx: 512, ry: 931 },
    ];
    let since = (await api(host, 'GET', '/api/state')).events;
    for (const [i, t] of targets.entries()) {
      const cross = await until(`cross ${i + 1} on the canvas`, async () => {
        const c = await crossOnCanvas(page);
        return c && Math.abs(c.x - t.x) <= 1 && Math.abs(c.y - t.y) <= 1 ? c : null;
      });
      const at = await lcdPoint(page, cross.x, cross.y);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      // A press is taken only after the ring has gone round three times
      // (about 40 samples); the tool's reads of a record are counted in
      // the machine's record.
      // The tool polls the node thousands of times a second, faster than
      // a loaded machine can page through the record: each look takes the
      // newest page only, so reads are undercounted, never overcounted,
      // and the pen is held at least as long as needed.
      let samples = 0;
      await until('the samples of a press', async () => {
        const total = (await api(host, 'GET', '/api/state')).events;
        const r = await api(host, 'GET', `/api/events?since=${Math.max(since, total - 2000)}&limit=2000`);
        since = r.next;
        samples += r.events.filter((e) => e.kind === 'op' && e.node === '/dev/ts' && e.op === 'read' && e.result === 16).length;
        return samples >= 60;
      }, 90000);
      if (i === 1) await shot(page, 'daemon-calibration-in-progress');
      await page.mouse.up();
    }
    assert.deepStrictEqual(await tool.exited, { code: 65, signal: null }, 'touchcal ends done');

    const cali = fs.readFileSync(path.join(host.sandbox, 'system', 'cali.dat'));
    assert.strictEqual(cali.length, 24);
    const stored = targets.map((_, i) => ({ rx: cali.readInt32LE(8 * i), ry: cali.readInt32LE(8 * i + 4) }));
    assert.deepStrictEqual(stored, targets.map((t) => ({ rx: t.rx, ry: t.ry })));

    // The last calibration record the driver took: back in display mode,
    // its map carries each raw point onto its target.
    const writes = (await events(host, 0)).events.filter((e) => e.kind === 'op' && e.node === '/dev/ts' && e.op === 'write');
    const rec = Buffer.from(writes[writes.length - 1].bytes);
    assert.strictEqual(rec.length, 32);
    const [An, Bn, Cn, Dn, En, Fn, Divider] = [0, 1, 2, 3, 4, 5, 6].map((k) => rec.readInt32LE(4 * k));
    assert.strictEqual(rec[28], 0, 'display mode');
    assert.notStrictEqual(Divider, 0);
    for (const t of targets) {
      assert.ok(Math.abs((An * t.rx + Bn * t.ry + Cn) / Divider - t.x) < 1, JSON.stringify({ t, An, Bn, Cn, Divider }));
      assert.ok(Math.abs((Dn * t.rx + En * t.ry + Fn) / Divider - t.y) < 1, JSON.stringify({ t, Dn, En, Fn, Divider }));
    }
    assert.strictEqual((await state(host)).touch.raw_mode, false);
  },

  // The AC adapter out and in on the page: a process's PHGetJackStatus,
  // asking the microcontroller over the port, reports each.
  async power(host, page) {
    for (const [button, ac, text] of [['#ac-out', 0, 'out'], ['#ac-in', 1, 'in']]) {
      await page.click(button);
      await page.waitForFunction((t) => document.getElementById('ac-state').textContent === t, text);
      const client = runOn(host, process.env.CLIENT, ['jack']);
      assert.deepStrictEqual(await client.exited, { code: 0, signal: null });
      assert.deepStrictEqual(client.lines, [`jack 0 ac ${ac}`]);
    }
  },

  // KHSetLedStatus from two processes lights the LEDs on the page, and only those.
  async leds(host, page) {
    const lit = async () => page.evaluate(() => [0, 1, 2].map((i) => document.getElementById(`led${i}`).classList.contains('on')));
    const first = runOn(host, process.env.CLIENT, ['led', '1', '1']);
    await line(first, /^led 0$/);
    await page.waitForSelector('#led0.on');
    const second = runOn(host, process.env.CLIENT, ['led', '4', '1']);
    await line(second, /^led 0$/);
    await page.waitForSelector('#led2.on');
    assert.deepStrictEqual(await lit(), [true, false, true]);
    assert.deepStrictEqual((await state(host)).leds, [true, false, true]);
    await shot(page, 'daemon-leds-lit');
    await ended(first);
    await ended(second);
  },

  // Two processes on the board; one killed in the middle of its reads. The
  // other keeps getting keys, a new process still runs, and the page still
  // follows the board.
  async killed(host, page) {
    const keeps = runOn(host, process.env.KEYREADER);
    const dies = runOn(host, process.env.CLIENT, ['readloop', '/dev/panelio']);
    await line(keeps, /^reading$/);
    await line(dies, /^reading$/);
    dies.proc.kill('SIGKILL');
    assert.deepStrictEqual(await dies.exited, { code: null, signal: 'SIGKILL' });
    // Its connection ends and the daemon closes the files it held: panelio's
    // release runs for it.
    await until('the killed reader\'s panelio closed', async () => {
      const closes = (await events(host, 0)).events.filter((e) => e.kind === 'op' && e.node === '/dev/panelio' && e.op === 'close');
      return closes.length >= 1;
    });
    await page.locator('#lcd').focus();
    await page.keyboard.down('ArrowUp');
    await page.waitForSelector('button[data-key=up].down');
    await line(keeps, new RegExp(`^panelio type=${PRESSED} code=8 `));
    await line(keeps, new RegExp(`^event0 type=1 code=${KEY_UP} value=1 `));
    await page.keyboard.up('ArrowUp');
    await page.waitForSelector('button[data-key=up]:not(.down)');
    await line(keeps, new RegExp(`^panelio type=${RELEASED} code=8 `));
    const client = runOn(host, process.env.CLIENT, ['jack']);
    assert.deepStrictEqual(await client.exited, { code: 0, signal: null });
    await ended(keeps);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`no scenario ${name}; there are ${Object.keys(scenarios).join(', ')}`);
  const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-disk-'));
  const host = await startServing(process.env.VBOARD, ['daemon', '--web', '--sandbox', sandbox]);
  host.socket = /^VBOARD_SOCKET=(.*)$/m.exec(host.out)[1];
  host.sandbox = sandbox;
  let browser;
  try {
    const opened = await openPage(host);
    browser = opened.browser;
    await scenario(host, opened.page);
    await shot(opened.page, `daemon-${name}`);
    pageFaults(opened.page);
  } finally {
    for (const p of started) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    if (browser) await browser.close();
    await stopHost(host);
    fs.rmSync(sandbox, { recursive: true, force: true });
  }
  console.log(`${name}: passed`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
