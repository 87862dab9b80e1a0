// The panel in Debian's headless Chromium. One scenario per run:
//   node panel_test.js SCENARIO
// PANEL_HOST is the test host (vboard_panel_demo, run with --test), CHROMIUM
// the browser, ARTIFACT_DIR where the page's screenshots are kept. Waits
// poll until something happens; their time limits only bound a hung run.
'use strict';

const assert = require('assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const { W, H, api, until, openPage, pageFaults, shot, lcdPoint, startServing, stopHost } = require('./lib');

// ---- The host: a machine in real time with the panel, as a child process.
const startHost = (args = []) => startServing(process.env.PANEL_HOST, ['--test', ...args]);

const action = (host, name, body = {}) => api(host, 'POST', `/api/host/${name}`, body);
const state = (host) => api(host, 'GET', '/api/state');

// Records from a reader, gathered across reads until one matches.
async function read_until(host, name, what, match) {
  const seen = [];
  await until(what, async () => {
    const r = await action(host, name);
    assert.ok(!r.error, r.error);
    seen.push(...r.records);
    return seen.some(match);
  });
  return seen;
}

async function keyHeld(page, name) {
  return page.locator(`button[data-key=${name}]`).evaluate((b) => b.classList.contains('down'));
}

// panelio's record types and the key codes its table gives.
const PRESSED = 1, RELEASED = 3;
const CODE = { left: 1, right: 2, down: 4, up: 8, enter: 16, space: 32, tab: 64 };
const PEN_DOWN = 1, PEN_MOVE = 2, PEN_UP = 3;

// Records of one key, in order: first the press, last the release, and in
// between only that key held.
function assertOnePress(records, code) {
  const mine = records.filter((r) => r.code === code);
  assert.ok(mine.length >= 2, JSON.stringify(records));
  assert.strictEqual(mine[0].type, PRESSED);
  assert.strictEqual(mine[mine.length - 1].type, RELEASED);
  assert.deepStrictEqual(records.filter((r) => r.code !== code), [], 'no other key');
}

// Where the record scenario's host saves (given with --record).
const recordings = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-recordings-'));

const scenarios = {
  // A key button held with the mouse: the SoC line is pulled while it is
  // held, and a reader of /dev/panelio gets the press and the release.
  async keys(host, page) {
    // The page offers exactly the keys the board has, each once.
    const board = (await state(host)).keys.map((k) => k.name).sort();
    await until('a button per key', async () => {
      const shown = await page.$$eval('#keys button:not([hidden])', (bs) => bs.map((b) => b.dataset.key));
      return JSON.stringify(shown.sort()) === JSON.stringify(board);
    });
    await action(host, 'panelio-read');  // the reader opens: the module scans
    const button = page.locator('button[data-key=left]');
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await until('the line pulled', async () => (await state(host)).keys[0].down);
    const records = await read_until(host, 'panelio-read', 'a press record', (r) => r.type === PRESSED);
    assert.ok(await keyHeld(page, 'left'));
    await shot(page, 'key-held');
    await page.mouse.up();
    await until('the line released', async () => !(await state(host)).keys[0].down);
    records.push(...(await read_until(host, 'panelio-read', 'a release record', (r) => r.type === RELEASED)));
    assertOnePress(records, CODE.left);
  },

  // The keyboard's shortcuts press the same lines; Tab stays on the page.
  async keyboard(host, page) {
    await action(host, 'panelio-read');
    await page.locator('#lcd').focus();
    for (const [key, name] of [['ArrowUp', 'up'], ['Tab', 'tab'], [' ', 'space']]) {
      await page.keyboard.down(key);
      const records = await read_until(host, 'panelio-read', `${name} pressed`, (r) => r.type === PRESSED);
      await page.keyboard.up(key);
      records.push(...(await read_until(host, 'panelio-read', `${name} released`, (r) => r.type === RELEASED)));
      assertOnePress(records, CODE[name]);
    }
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'lcd', 'Tab did not move the focus');
  },

  // The mouse on the LCD is the pen: a reader of /dev/ts gets the press as
  // the raw values of the panel's mapping (the factory panel puts its three
  // calibration points at these), moves while it is held, then the release.
  async pen(host, page) {
    const points = [
      { x: 15, y: 15, rx: 61, ry: 113 },
      { x: 465, y: 136, rx: 967, ry: 523 },
      { x: 240, y: 257, rx: 512, ry: 931 },
    ];
    for (const p of points) {
      const at = await lcdPoint(page, p.x, p.y);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      const records = await read_until(host, 'ts-read', 'moves of a held pen',
        (r) => r.event === PEN_MOVE);
      if (p.x === 465) await shot(page, 'pen-held');
      await page.mouse.up();
      records.push(...(await read_until(host, 'ts-read', 'the pen up', (r) => r.event === PEN_UP)));
      assert.deepStrictEqual(records[0], { event: PEN_DOWN, rx: p.rx, ry: p.ry });
      assert.deepStrictEqual(records[records.length - 1], { event: PEN_UP, rx: p.rx, ry: p.ry });
      for (const r of records.slice(1, -1)) assert.deepStrictEqual(r, { event: PEN_MOVE, rx: p.rx, ry: p.ry });
      assert.strictEqual(await page.locator('#pen-raw').textContent(), `${p.rx}, ${p.ry}`);
    }
  },

  // The AC adapter out and in again: the library's PHGetJackStatus, asking
  // the microcontroller over the port, reports each.
  async power(host, page) {
    for (const [button, ac, text] of [['#ac-out', 0, 'out'], ['#ac-in', 1, 'in']]) {
      await page.click(button);
      await page.waitForFunction((t) => document.getElementById('ac-state').textContent === t, text);
      const r = await action(host, 'ph-jack');
      assert.deepStrictEqual(r, { result: 0, ac_in: ac });
    }
    await page.click('#off-yes');
    await page.waitForFunction(() => document.getElementById('off-state').textContent === 'reported');
    assert.ok((await state(host)).mcu.requests >= 2);
    await shot(page, 'power');
  },

  // KHSetLedStatus from the program lights the LEDs on the page, and only those.
  async leds(host, page) {
    const lit = async () => page.evaluate(() => [0, 1, 2].map((i) => document.getElementById(`led${i}`).classList.contains('on')));
    assert.deepStrictEqual(await action(host, 'kh-led', { mask: 1, on: 1 }), { result: 0 });
    assert.deepStrictEqual(await action(host, 'kh-led', { mask: 4, on: 1 }), { result: 0 });
    await page.waitForSelector('#led2.on');
    assert.deepStrictEqual(await lit(), [true, false, true]);
    await shot(page, 'leds-lit');
    assert.deepStrictEqual(await action(host, 'kh-led', { mask: 1, on: 0 }), { result: 0 });
    await page.waitForSelector('#led0:not(.on)');
    assert.deepStrictEqual(await lit(), [false, false, true]);
  },

  // A change of the framebuffer reaches the canvas at the screen's depth,
  // and nothing is drawn while the screen stands still.
  async lcd16(host, page) { await lcd(host, page, [16, 52, 82]); },
  async lcd32(host, page) { await lcd(host, page, [0x12, 0x34, 0x56]); },

  // The record grows on the page as the program works, filters by node and
  // kind, and both save buttons give what they say.
  async log(host, page) {
    await action(host, 'panelio-read');
    await action(host, 'ts-read');
    const rows = (sel) => page.evaluate((s) => [...document.querySelectorAll(`#log tr${s}`)].filter((tr) => !tr.hidden).map((tr) => tr.dataset.text), sel);
    await until('the program\'s opens in the log', async () => (await rows('')).some((t) => t.startsWith('/dev/ts open')));
    await page.selectOption('#f-node', '/dev/panelio');
    const panelio = await rows('');
    assert.ok(panelio.length >= 2);
    for (const t of panelio) assert.ok(t.startsWith('/dev/panelio '), t);
    await shot(page, 'log-filtered');
    await page.selectOption('#f-node', '');
    await page.selectOption('#f-kind', 'command');
    assert.deepStrictEqual(await rows(''), []);
    await page.selectOption('#f-kind', '');

    const [log] = await Promise.all([page.waitForEvent('download'), page.click('#save-log')]);
    const lines = fs.readFileSync(await log.path(), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.ok(lines.some((e) => e.kind === 'op' && e.node === '/dev/ts' && e.op === 'open'));
    const [png] = await Promise.all([page.waitForEvent('download'), page.click('#save-shot')]);
    const bytes = fs.readFileSync(await png.path());
    assert.deepStrictEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.strictEqual(bytes.readUInt32BE(16), W);
    assert.strictEqual(bytes.readUInt32BE(20), H);
  },

  // Only the owner: a request without the token (another local account),
  // from another site's page, or to a name rebound to 127.0.0.1, gets 403
  // and changes nothing. The owner's first load traded the token for a
  // cookie the page's script cannot read, and no other page can frame it.
  async guard(host, page) {
    const ask = (method, route, headers) => new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: host.port, method, path: route, headers }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
      req.end(method === 'POST' ? JSON.stringify({ name: 'left', down: true }) : undefined);
    });
    const served = `127.0.0.1:${host.port}`, token = `token=${host.token}`;
    const json = { 'Content-Type': 'application/json' };
    const cases = [
      ['GET', `/?${token}`, { Host: served }, 303],
      ['GET', '/', { Host: served }, 403],
      ['GET', '/api/state', { Host: served, Cookie: `vboard_panel_${host.port}=${'0'.repeat(32)}` }, 403],
      ['POST', '/api/key', { Host: served, ...json }, 403],
      ['GET', `/?${token}`, { Host: `evil.example:${host.port}` }, 403],
      ['GET', `/api/state?${token}`, { Host: `localhost:${host.port}` }, 403],
      ['POST', `/api/key?${token}`, { Host: served, Origin: 'http://evil.example', ...json }, 403],
      ['POST', `/api/key?${token}`, { Host: `evil.example:${host.port}`, ...json }, 403],
    ];
    for (const [method, route, headers, status] of cases)
      assert.strictEqual(await ask(method, route, headers), status, `${method} ${route} ${JSON.stringify(headers)}`);
    assert.strictEqual((await state(host)).keys[0].down, false);

    assert.strictEqual(page.url(), host.base, 'the token left the address bar');
    assert.strictEqual(await page.evaluate(() => document.cookie), '', 'the cookie is out of the script\'s reach');
    // Another page framing the panel, with the token even: the browser shows nothing of it.
    const other = await page.context().newPage();
    const refusals = [];
    other.on('console', (m) => refusals.push(m.text()));
    await other.setContent(`<iframe src="${host.url}"></iframe>`);
    await until('the frame refused', () => refusals.some((t) => /frame-ancestors|X-Frame-Options/.test(t)));
    const framed = other.frames().find((f) => f !== other.mainFrame());
    assert.strictEqual(await framed.evaluate(() => document.getElementById('lcd')), null);
    await other.close();
  },
};

// The record button: started from the keyboard, a few keys, a pen tap and
// a screenshot, stopped with the mouse; the board saved them as a scenario
// in that order, and the screenshot beside it.
scenarios.record = async (host, page) => {
  const button = page.getByRole('button', { name: 'record a scenario' });
  assert.strictEqual(await button.getAttribute('aria-pressed'), 'false');
  await button.focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('record').getAttribute('aria-pressed') === 'true');
  assert.match(await page.locator('#record-status').textContent(), /^recording, \d+ steps, 0 screenshots$/);
  const stepsNow = async () => (await state(host)).record.steps;
  let steps = await stepsNow();
  const stepped = async (what) => {
    const before = steps;
    await until(what, async () => (steps = await stepsNow()) > before);
  };

  // A key button with the mouse, one from the keyboard on the LCD.
  const left = page.locator('button[data-key=left]');
  const box = await left.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await stepped('left pressed');
  await page.mouse.up();
  await stepped('left released');
  await page.locator('#lcd').focus();
  await page.keyboard.down('ArrowUp');
  await stepped('up pressed');
  await page.keyboard.up('ArrowUp');
  await stepped('up released');
  // A tap of the pen.
  const at = await lcdPoint(page, 100, 50);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await stepped('the pen down');
  await page.mouse.up();
  await stepped('the pen lifted');
  await page.waitForFunction(() => /^recording, \d+ steps/.test(document.getElementById('record-status').textContent));
  await shot(page, 'record-on');
  // The screenshot button, while recording.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-shot')]);
  const png = fs.readFileSync(await download.path());
  await until('the screenshot in the recording', async () => (await state(host)).record.screenshots === 1);
  await button.click();
  await page.waitForFunction(() => !document.getElementById('record-download').hidden);
  assert.strictEqual(await button.getAttribute('aria-pressed'), 'false');

  const r = (await state(host)).record;
  assert.strictEqual(r.saved, true);
  assert.ok(r.path.startsWith(recordings), r.path);
  assert.strictEqual(await page.locator('#record-path').textContent(), `in ${r.path}`);
  const text = fs.readFileSync(path.join(r.path, 'recording.scenario'), 'utf8');
  // The waits depend on how fast the page went; the steps and their order do not.
  const lines = text.split('\n').filter((l) => l && !l.startsWith('#') && !l.startsWith('board ') && !/^wait \d+ms$/.test(l));
  assert.deepStrictEqual(lines, [
    'ac in', 'poweroff off', 'battery 800', 'jack 0',
    'press left', 'release left', 'press up', 'release up', 'touch 100 50', 'lift',
    'screenshot screen-1', 'expect screen screen-1.png',
  ], text);
  assert.ok(/^wait \d+ms$/m.test(text), 'the waits are there');
  assert.deepStrictEqual(fs.readFileSync(path.join(r.path, 'screen-1.png')), png, 'the PNG beside it is the screenshot');
  // The page offers the same text for download.
  const [scenario] = await Promise.all([page.waitForEvent('download'), page.click('#record-download')]);
  assert.strictEqual(fs.readFileSync(await scenario.path(), 'utf8'), text);
};

async function lcd(host, page, expected) {
  const pixel = (x, y) => page.evaluate(([x, y]) => [...document.getElementById('lcd').getContext('2d').getImageData(x, y, 1, 1).data], [x, y]);
  for (const [rgb, want] of [[0xff0000, [255, 0, 0, 255]], [0x123456, [...expected, 255]]]) {
    await action(host, 'fill', { x: 100, y: 50, w: 60, h: 40, rgb });
    await until(`the canvas showing ${rgb.toString(16)}`, async () => {
      const got = await pixel(130, 70);
      return got.every((v, i) => v === want[i]);
    });
    assert.deepStrictEqual(await pixel(99, 70), [0, 0, 0, 255], 'outside the rectangle');
  }
  await shot(page, `lcd${expected[0] === 0x12 ? 32 : 16}`);
  // Whatever the load, a still screen sends no frame.
  const before = await page.evaluate(() => window.panel.frames);
  await new Promise((r) => setTimeout(r, 300));
  assert.strictEqual(await page.evaluate(() => window.panel.frames), before);
}

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`no scenario ${name}; there are ${Object.keys(scenarios).join(', ')}`);
  const args = { lcd32: ['--bpp', '32'], record: ['--record', recordings] };
  const host = await startHost(args[name] || []);
  let browser;
  try {
    const opened = await openPage(host);
    browser = opened.browser;
    await scenario(host, opened.page);
    await shot(opened.page, name);
    pageFaults(opened.page);
  } finally {
    if (browser) await browser.close();
    await stopHost(host);
    fs.rmSync(recordings, { recursive: true, force: true });
  }
  console.log(`${name}: passed`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
