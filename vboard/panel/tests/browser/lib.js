// What the browser tests share: the host as a child process, its HTTP API,
// the page in Debian's headless Chromium, screenshots, and waits that poll
// until something happens (their limits only bound a hung run).
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { chromium } = require('playwright-core');

const W = 480, H = 272;
const shots = path.join(process.env.ARTIFACT_DIR || '.', 'panel');

// A program that prints "panel: URL" once it serves, the URL with the
// owner's token; resolves with it (url, what the owner opens; base, the
// address without the token), and with everything it printed before that
// line (out).
function startServing(program, args) {
  const proc = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^panel: ((http:\/\/127\.0\.0\.1:(\d+)\/)\?token=([0-9a-f]{32}))$/m.exec(out);
      if (m) resolve({ proc, exited, out, url: m[1], base: m[2], port: Number(m[3]), token: m[4] });
    });
    exited.then((e) => reject(new Error(`host ended before serving: ${JSON.stringify(e)}`)));
  });
}

async function stopHost(host) {
  host.proc.kill('SIGTERM');
  const e = await host.exited;
  assert.deepStrictEqual(e, { code: 0, signal: null }, 'the host ends cleanly');
}

// A request of the owner's, the token in its query.
function owned(host, route) {
  return `${host.base}${route.replace(/^\//, '')}${route.includes('?') ? '&' : '?'}token=${host.token}`;
}

async function api(host, method, route, body) {
  const r = await fetch(owned(host, route), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(r.ok, `${method} ${route}: ${r.status}`);
  return r.json();
}

async function until(what, fn, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 30));
  }
}

async function openPage(host) {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args: ['--log-level=3'] });
  const context = await browser.newContext({ viewport: { width: 1480, height: 1040 }, acceptDownloads: true });
  const page = await context.newPage();
  // Kept for the end of the scenario (pageFaults): thrown here, they would
  // end this process and leave the host running.
  page.faults = [];
  page.on('pageerror', (e) => page.faults.push(e.stack || String(e)));
  // The page runs under its own Content-Security-Policy: anything it
  // refuses is a fault of the page.
  page.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) page.faults.push(`the page broke its policy: ${m.text()}`);
  });
  await page.goto(host.url);
  await page.waitForFunction(() => window.panel && window.panel.generation > 0 && window.panel.state);
  return { browser, page };
}

// Errors the page threw and refusals of its policy, none expected.
function pageFaults(page) {
  assert.deepStrictEqual(page.faults, [], 'the page had faults');
}

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// The client point over the centre of a display pixel, as the canvas is laid out.
async function lcdPoint(page, x, y) {
  const box = await page.locator('#lcd').boundingBox();
  return { x: box.x + ((x + 0.5) * box.width) / W, y: box.y + ((y + 0.5) * box.height) / H };
}

module.exports = { W, H, shots, startServing, stopHost, owned, api, until, openPage, pageFaults, shot, lcdPoint };
