// The panel's LCD latency, measured in the page: from just before the page
// asks the host to change the framebuffer to the draw of the frame that
// shows the change, median over N changes, in Debian's headless Chromium.
//   PANEL_HOST=.../vboard_panel_demo node bench/panel_latency.js [N [BPP]]
// Each change repaints the whole screen: the most a frame can carry.
'use strict';

const { spawn } = require('child_process');
const { chromium } = require('playwright-core');

async function main() {
  const n = Number(process.argv[2] || 200);
  const bpp = Number(process.argv[3] || 16);
  const host = spawn(process.env.PANEL_HOST, ['--test', '--bpp', String(bpp)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    host.stdout.on('data', (d) => {
      out += d;
      const m = /^panel: (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    host.on('exit', () => reject(new Error('host ended')));
  });
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--log-level=3'] });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => window.panel && window.panel.generation > 0);
    const times = await page.evaluate(async (n) => {
      const lcd = document.getElementById('lcd');
      const out = [];
      for (let i = 0; i < n; i++) {
        const drawn = new Promise((resolve) => lcd.addEventListener('lcd-drawn', (e) => resolve(e.detail.at), { once: true }));
        const t0 = performance.now();
        await fetch('/api/host/fill', { method: 'POST', body: JSON.stringify({ x: 0, y: 0, w: 480, h: 272, rgb: i % 2 ? 0xff0000 : 0x0000ff }) });
        out.push((await drawn) - t0);
        // Changes apart, as a person's program makes them, not back to back.
        await new Promise((r) => setTimeout(r, 30 + Math.random() * 20));
      }
      return out;
    }, n);
    times.sort((a, b) => a - b);
    const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
    console.log(`panel: framebuffer change to canvas draw, ${bpp} bpp, ${n} whole-screen changes: median ${q(0.5).toFixed(1)} ms, ` +
      `p90 ${q(0.9).toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms (target: median under 25 ms)`);
  } finally {
    await browser.close();
    host.kill('SIGTERM');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
