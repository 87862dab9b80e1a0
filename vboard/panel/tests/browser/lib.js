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

// A program that prints "panel: URL" once it serves; resolves with it, and
// with everything it printed before that line (out).
function startServing(program, args) {
  const proc = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^panel: (http:\/\/127\.0\.0\.1:(\d+)\/)$/m.exec(out);
      if (m) resolve({ proc, exited, out, url: m[1], port: Number(m[2]) });
    });
    exited.then((e) => reject(new Error(`host ended before serving: ${JSON.stringify(e)}`)));
  });
}

async function stopHost(host) {
  host.proc.kill('SIGTERM');
  const e = await host.exited;
  assert.deepStrictEqual(e, { code: 0, signal: null }, 'the host ends cleanly');
}

async function api(host, method, route, body) {
  const r = await fetch(host.url + route.replace(/^\//, ''), {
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
  page.on('pageerror', (e) => { throw e; });
  await page.goto(host.url);
  await page.waitForFunction(() => window.panel && window.panel.generation > 0 && window.panel.state);
  return { browser, page };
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

module.exports = { W, H, shots, startServing, stopHost, api, until, openPage, shot, lcdPoint };
