#!/usr/bin/env node
// What the dashboard costs the browser as the mesh grows: for meshes of N nodes (2 streams each,
// spread over 3 km) it serves the real ui/ files and made-up answers of a node's API
// (tests/e2e/synthetic_mesh.mjs) on loopback, opens the dashboard in headless Chromium and prints
// per N the time until every card shows the whole mesh, the main-thread time of one refresh of
// each card (Chromium's TaskDuration, of it RecalcStyleDuration + LayoutDuration, and the layouts
// per refresh, where more than one means a forced synchronous layout; over a number of refreshes,
// the dashboard's own poll timer paused), the page's DOM elements and height, and its JS heap
// after a garbage collection.
//
// Usage: node bench/dashboard_scale.mjs [--sizes 12,50,100,200] [--refreshes 10]
//        [--viewport 1366x768] [--chromium /usr/bin/chromium]
// Needs playwright-core (npm ci --prefix tests/e2e) and Chromium.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SyntheticMesh, serveMesh } from '../tests/e2e/synthetic_mesh.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(path.join(repo, 'tests/e2e/package.json'))('playwright-core');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const sizes = option('sizes', '12,50,100,200').split(',').map(Number);
const refreshes = Math.max(1, Math.min(100, Number(option('refreshes', '10'))));
const [vw, vh] = option('viewport', '1366x768').split('x').map(Number);
const executablePath = option('chromium', '/usr/bin/chromium');
// 'map+history' is the map card's refresh that reads /api/history too, as it does every 10 s.
const PANELS = ['streams', 'mesh', 'map', 'map+history', 'node', 'audit', 'gps'];
const FIRST_RENDER_TIMEOUT_MS = 60000;

// Every card shows the whole mesh: the stream rows, the map's dots, the mesh card's rows and
// the history chart's lines.
function fullyRendered({ n, streams }) {
  const q = (s) => document.querySelectorAll(s).length;
  return q('#panel-streams tbody tr[data-stream]') === n * streams
    && q('#panel-map svg.map g.node') === n
    && q('#panel-mesh tbody tr') === n
    && q('#panel-map .chart path[data-series]') >= n - 1
    && q('#panel-mesh .chart path[data-series]') >= n - 1
    ? performance.now() : 0;
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

async function measure(browser, n) {
  const mesh = new SyntheticMesh({ n, streamsPerNode: 2 });
  const { server, url } = await serveMesh(mesh);
  const context = await browser.newContext({ viewport: { width: vw, height: vh } });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
    await page.goto(url);
    const handle = await page.waitForFunction(fullyRendered, { n, streams: 2 }, { polling: 'raf', timeout: FIRST_RENDER_TIMEOUT_MS });
    const firstRenderMs = await handle.jsonValue();
    // The dashboard's own timer stays out of the way: every card runs only when told to.
    await page.evaluate(async () => {
      const dash = window.velorandDashboard;
      for (const p of dash.panels.values()) p.intervalMs = 1e12;
      while ([...dash.panels.values()].some((p) => p.inFlight)) await new Promise((r) => setTimeout(r, 50));
    });
    const perPanel = {};
    for (const id of PANELS) {
      const before = await metrics(cdp);
      for (let i = 0; i < refreshes; i += 1) {
        await page.evaluate(async (name) => {
          const [panelId, withHistory] = name.split('+');
          const p = window.velorandDashboard.panels.get(panelId);
          if (withHistory) p.lastHistory = 0;
          await p.run();
          // Let the browser lay out and paint what the refresh changed.
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        }, id);
      }
      const after = await metrics(cdp);
      const per = (k) => ((after[k] - before[k]) * 1000) / refreshes;
      perPanel[id] = { task: per('TaskDuration'), layout: per('LayoutDuration') + per('RecalcStyleDuration'),
        layouts: (after.LayoutCount - before.LayoutCount) / refreshes };
    }
    await cdp.send('HeapProfiler.collectGarbage');
    const m = await metrics(cdp);
    const dom = await page.evaluate(() => document.getElementsByTagName('*').length);
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    return { n, firstRenderMs, perPanel, dom, heapMiB: m.JSHeapUsedSize / 2 ** 20, height };
  } finally {
    await context.close();
    server.close();
  }
}

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorand-bench-'));
const browser = await chromium.launch({ executablePath, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'] });
const results = [];
try {
  for (const n of sizes) results.push(await measure(browser, n));
} finally {
  await browser.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}

console.log(`Dashboard at ${vw}x${vh}, ${refreshes} refreshes of each card; main-thread ms per refresh of a card: all tasks (of them style and layout, layouts per refresh); page px: the page's height`);
const head = ['nodes', 'streams', 'first render ms', ...PANELS, 'DOM elements', 'JS heap MiB', 'page px'];
console.log(`| ${head.join(' | ')} |`);
console.log(`|${head.map(() => '---').join('|')}|`);
for (const r of results) {
  const cells = PANELS.map((id) => {
    const p = r.perPanel[id];
    return `${p.task.toFixed(1)} (${p.layout.toFixed(1)}, ${p.layouts.toFixed(1)})`;
  });
  console.log(`| ${r.n} | ${r.n * 2} | ${Math.round(r.firstRenderMs)} | ${cells.join(' | ')} | ${r.dom} | ${r.heapMiB.toFixed(1)} | ${r.height} |`);
}
