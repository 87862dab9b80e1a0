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
const { spawn, spawnSync } = require('child_process');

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
const KEY_LEFT = 105;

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

  // touchcal c by hand on the page: its first cross, found in the canvas,
  // pressed with the mouse and held until the tool has taken the press,
  // moves on at pen-up to the second target. (The whole calibration, and
  // what it stores, is a scenario: examples/calibrate.scenario.)
  async calibrate(host, page) {
    const tool = runOn(host, process.env.TOUCHCAL, ['c']);
    const crossAt = (t) => until(`the cross at ${t.x},${t.y} on the canvas`, async () => {
      const c = await crossOnCanvas(page);
      return c && Math.abs(c.x - t.x) <= 1 && Math.abs(c.y - t.y) <= 1 ? c : null;
    });
    const cross = await crossAt({ x: 15, y: 15 });
    const at = await lcdPoint(page, cross.x, cross.y);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    // The tool takes a press once its ring of samples has gone round three
    // times (about 40 samples); its reads of a record are counted in the
    // machine's record, a page at a time: each look takes the newest page
    // only, so reads are undercounted, never overcounted, and the pen is
    // held at least as long as needed.
    let since = (await api(host, 'GET', '/api/state')).events;
    let samples = 0;
    await until('the samples of a press', async () => {
      const total = (await api(host, 'GET', '/api/state')).events;
      const r = await api(host, 'GET', `/api/events?since=${Math.max(since, total - 2000)}&limit=2000`);
      since = r.next;
      samples += r.events.filter((e) => e.kind === 'op' && e.node === '/dev/ts' && e.op === 'read' && e.result === 16).length;
      return samples >= 60;
    }, 90000);
    await shot(page, 'daemon-calibration-in-progress');
    await page.mouse.up();
    await crossAt({ x: 465, y: 136 });
    await ended(tool);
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


  // What a person does on the page, recorded with the key reader on the
  // board, replays through `vboard test` as a passing scenario: the reader
  // started afresh on a board of the scenario's own gets the same key.
  async record(host, page) {
    const reader = runOn(host, process.env.KEYREADER);
    await line(reader, /^reading$/);
    const button = page.getByRole('button', { name: 'record a scenario' });
    await button.click();
    await page.waitForFunction(() => document.getElementById('record').getAttribute('aria-pressed') === 'true');
    // Held past a scan of panelio (every 100 ms), so the board sees it.
    const left = page.locator('button[data-key=left]');
    const box = await left.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await line(reader, new RegExp(`^panelio type=${PRESSED} code=1 `));
    await page.waitForTimeout(300);
    await page.mouse.up();
    await line(reader, new RegExp(`^panelio type=${RELEASED} code=1 `));
    await page.click('#ac-out');
    await Promise.all([page.waitForEvent('download'), page.click('#save-shot')]);
    await until('the screenshot in the recording', async () => (await state(host)).record.screenshots === 1);
    await button.click();
    await page.waitForFunction(() => !document.getElementById('record-download').hidden);
    const saved = (await state(host)).record;
    const file = path.join(saved.path, 'recording.scenario');
    const text = fs.readFileSync(file, 'utf8');
    assert.match(text, new RegExp(`^start \\S+ ${process.env.KEYREADER}$`, 'm'), text);
    assert.match(text, /^press left\nwait \d+ms\nrelease left$/m, text);
    assert.match(text, /^ac out$/m, text);

    const out = path.join(saved.path, 'replay');
    const replay = spawnSync(process.env.VBOARD, ['test', '--out', out, file], { encoding: 'utf8' });
    assert.strictEqual(replay.status, 0, `${replay.stdout}${replay.stderr}\n${text}`);
    assert.match(replay.stdout, /^PASS /m);
    const name = /^start (\S+) /m.exec(text)[1];
    const replayed = fs.readFileSync(path.join(out, 'recording', `${name}.out`), 'utf8');
    assert.match(replayed, /^panelio type=1 code=1 left pressed$/m, replayed);
    assert.match(replayed, /^panelio type=3 code=1 left released$/m, replayed);
    await ended(reader);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`no scenario ${name}; there are ${Object.keys(scenarios).join(', ')}`);
  const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-disk-'));
  const recordings = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-recordings-'));
  const host = await startServing(process.env.VBOARD, ['daemon', '--web', '--record', recordings, '--sandbox', sandbox]);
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
    fs.rmSync(recordings, { recursive: true, force: true });
  }
  console.log(`${name}: passed`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
