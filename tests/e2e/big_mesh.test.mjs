// The dashboard of a node in a mesh of 100 nodes holding two streams each, at a phone's and a
// laptop's size: every stream listed in a card that scrolls on its own, its actions in reach,
// the map's hundred nodes with a selection that shows what a node holds, a mesh graph whose
// names do not run into each other, and a page whose height does not grow with the mesh. The
// node's API is made up (synthetic_mesh.mjs) and served on loopback with the real ui/ files:
// a real mesh of that size takes minutes to start. Run through run.sh.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { SyntheticMesh, nodeName, serveMesh } from './synthetic_mesh.mjs';

const out = process.env.E2E_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'velorand-e2e-'));
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const N = 100;
const STREAMS = 2;
const SMALL = 12;

const viewports = [
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
  { name: 'laptop', viewport: { width: 1366, height: 768 }, isMobile: false, hasTouch: false },
];

// Pairs of the boxes (of elements shown, with a size) that overlap by more than a pixel.
function overlapping(boxes) {
  const hits = [];
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const a = boxes[i];
      const b = boxes[j];
      if (a.x + 1 < b.x + b.w && b.x + 1 < a.x + a.w && a.y + 1 < b.y + b.h && b.y + 1 < a.y + a.h) hits.push(`${a.text} / ${b.text}`);
    }
  }
  return hits;
}

// The text elements under selector that are drawn, with their boxes on the page.
function visibleTexts(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.map((el) => {
    const r = el.getBoundingClientRect();
    return { text: el.textContent, x: r.x, y: r.y, w: r.width, h: r.height };
  }).filter((b) => b.w > 0 && b.h > 0 && b.text.trim() !== ''));
}

let big;
let small;
let browser;

before(async () => {
  big = await serveMesh(new SyntheticMesh({ n: N, streamsPerNode: STREAMS }));
  small = await serveMesh(new SyntheticMesh({ n: SMALL, streamsPerNode: STREAMS }));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close();
  for (const s of [big, small]) if (s) s.server.close();
});

for (const vp of viewports) {
  describe(`dashboard of a node in a mesh of ${N} nodes at ${vp.name} size (${vp.viewport.width}x${vp.viewport.height})`, () => {
    let context;
    let page;
    const errors = [];
    const shot = (name) => path.join(out, `mesh${N}-${vp.name}-${name}.png`);
    const expected = [];
    for (let i = 0; i < N; i += 1) for (let k = 1; k <= STREAMS; k += 1) expected.push(`${nodeName(i)}-cam${k === 1 ? '' : k}`);

    before(async () => {
      context = await browser.newContext({ viewport: vp.viewport, isMobile: vp.isMobile, hasTouch: vp.hasTouch });
      page = await context.newPage();
      page.on('pageerror', (err) => errors.push(`uncaught: ${err.message}`));
      // Play asks the media server, which the made-up node has not got: its 404 is expected.
      page.on('console', (msg) => {
        if (msg.type() === 'error' && !(msg.location().url || '').includes('/whep/')) errors.push(msg.text());
      });
      await page.goto(big.url);
      await page.locator('#panel-streams tbody tr[data-stream]').nth(expected.length - 1).waitFor({ timeout: 15000 });
    });

    after(async () => {
      if (page) await page.screenshot({ path: shot('overview'), fullPage: true }).catch(() => {});
      if (context) await context.close();
    });

    const step = (name, fn) => test(name, async () => {
      try {
        await fn();
      } catch (err) {
        await page.screenshot({ path: shot(name.replace(/[^a-z0-9]+/gi, '-')), fullPage: true }).catch(() => {});
        throw err;
      }
    });

    step('the streams card lists all 200 streams and scrolls within itself', async () => {
      const ids = await page.locator('#panel-streams tbody tr[data-stream]').evaluateAll((rows) => rows.map((r) => r.dataset.stream));
      assert.deepEqual([...ids].sort(), [...expected].sort());
      assert.match(await page.locator('#panel-streams .card-actions').innerText(), new RegExp(`${expected.length} streams`));
      const wrap = page.locator('#panel-streams .table-wrap');
      const box = await wrap.evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
      assert.ok(box.scroll > box.client * 2, `the list scrolls in its card (${box.scroll} px in ${box.client} px)`);
      assert.ok(box.client <= vp.viewport.height * 0.75, `the list takes ${box.client} px of a ${vp.viewport.height} px screen`);
      // At its end, the last stream is in view inside the card, and on a laptop the column
      // heads are still over it.
      const last = ids.at(-1);
      await wrap.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      const seen = await page.locator(`#panel-streams tr[data-stream="${last}"]`).evaluate((row) => {
        const w = row.closest('.table-wrap').getBoundingClientRect();
        const r = row.getBoundingClientRect();
        const th = row.closest('table').querySelector('th').getBoundingClientRect();
        return { inside: r.top >= w.top - 1 && r.bottom <= w.bottom + 1, headTop: th.top - w.top, headShown: th.height > 0 };
      });
      assert.ok(seen.inside, `${last} is shown at the end of the list`);
      if (vp.name === 'laptop') assert.ok(seen.headShown && Math.abs(seen.headTop) <= 1, `the column heads stay on top (${seen.headTop} px)`);
      await page.locator('#panel-streams').screenshot({ path: shot('streams') });
    });

    step('Bring here and Play are in reach for a stream far down the list, and the filter finds one', async () => {
      const id = `node${N}-cam2`;
      const before = big.routeRequests.length;
      await page.locator(`#panel-streams button[data-action="route"][data-stream="${id}"]`).click();
      await page.locator('#panel-streams .status-line.ok').filter({ hasText: `Route request for ${id} accepted` }).waitFor({ timeout: 5000 });
      assert.deepEqual(big.routeRequests.slice(before), [id]);
      await page.locator(`#panel-streams button[data-action="play"][data-stream="${id}"]`).click();
      const player = page.locator('#panel-streams .player');
      await player.locator('.player-head strong').filter({ hasText: id }).waitFor({ timeout: 5000 });
      await player.locator('button', { hasText: 'Close player' }).click();
      await player.waitFor({ state: 'hidden', timeout: 5000 });
      await page.locator('#streams-filter').fill('node57');
      await page.waitForFunction(() => document.querySelectorAll('#panel-streams tbody tr[data-stream]').length === 2, null, { timeout: 5000 });
      assert.deepEqual(await page.locator('#panel-streams tbody tr[data-stream]').evaluateAll((rows) => rows.map((r) => r.dataset.stream)),
        ['node57-cam', 'node57-cam2']);
      await page.locator('#streams-filter').fill('');
      await page.waitForFunction((n) => document.querySelectorAll('#panel-streams tbody tr[data-stream]').length === n, expected.length,
        { timeout: 5000 });
    });

    step('the map draws the hundred nodes, names only a few, and a selection shows its streams', async () => {
      const map = page.locator('#panel-map svg.map');
      await page.waitForFunction((n) => document.querySelectorAll('#panel-map svg.map g.node').length === n, N, { timeout: 10000 });
      const spots = await map.locator('g.node').evaluateAll((gs) => gs.map((g) => g.getAttribute('transform')));
      assert.equal(new Set(spots).size, N, 'every node at a place of its own');
      assert.deepEqual(overlapping(await visibleTexts(page, '#panel-map svg.map g.node text')), []);
      // The nodes' elements stay the same across refreshes while their positions drift.
      const far = await map.locator('g.node:not(.self)').last().getAttribute('data-node');
      const dot = map.locator(`g.node[data-node="${far}"]`);
      await dot.evaluate((g) => { g.dataset.mark = 'kept'; });
      const updated = await page.locator('#panel-streams .updated').innerText();
      await page.locator('#panel-streams .updated').filter({ hasNotText: updated }).waitFor({ timeout: 10000 });
      assert.equal(await dot.getAttribute('data-mark'), 'kept');
      // A dot a few pixels wide under its neighbours: chosen by keyboard, as a user can too.
      await dot.focus();
      await page.keyboard.press('Enter');
      const name = (await dot.locator('text.node-label').textContent()).trim();
      const detail = page.locator('#panel-map .map-detail');
      await detail.locator(`li[data-stream="${name}-cam"]`).waitFor({ timeout: 5000 });
      assert.deepEqual(await detail.locator('li[data-stream]').evaluateAll((li) => li.map((l) => l.dataset.stream)),
        [`${name}-cam`, `${name}-cam2`]);
      assert.equal(await detail.locator('button[data-action="route"]').count(), 2);
      const named = (await visibleTexts(page, '#panel-map svg.map g.node text.node-label')).map((b) => b.text);
      assert.ok(named.includes(name), `the selected node is named on the map (named: ${named.join(', ')})`);
      await page.locator('#panel-map').screenshot({ path: shot('map') });
      await detail.locator('button', { hasText: 'Close' }).click();
    });

    step('the mesh card draws every originator with no names over each other', async () => {
      const mesh = page.locator('#panel-mesh');
      await page.waitForFunction((n) => document.querySelectorAll('#panel-mesh .graph g.node').length === n, N, { timeout: 10000 });
      assert.deepEqual(overlapping(await visibleTexts(page, '#panel-mesh .graph text')), []);
      assert.equal(await mesh.locator('tbody tr').count(), N);
      const wrap = await mesh.locator('.table-wrap').evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
      assert.ok(wrap.scroll > wrap.client && wrap.client <= vp.viewport.height * 0.75, `the table scrolls in its card: ${JSON.stringify(wrap)}`);
      // A dot is named under the pointer.
      const dot = mesh.locator('.graph g.node:not(.self)').first();
      await dot.hover({ force: true });
      const hovered = await visibleTexts(page, '#panel-mesh .graph g.node:not(.self) text.node-label');
      assert.equal(hovered.length, 1, `one name shown on hover: ${hovered.map((b) => b.text).join(', ')}`);
      await page.locator('#panel-mesh').screenshot({ path: shot('mesh') });
    });

    step('the page is no longer for a hundred nodes than for twelve, and fits the screen width', async () => {
      const measure = async (p) => p.evaluate(() => ({
        height: document.documentElement.scrollHeight,
        width: document.documentElement.scrollWidth,
        cards: Object.fromEntries([...document.querySelectorAll('.card')].map((c) => [c.id, Math.round(c.getBoundingClientRect().height)])),
      }));
      const bigView = await measure(page);
      const other = await context.newPage();
      try {
        await other.goto(small.url);
        await other.waitForFunction((n) => document.querySelectorAll('#panel-streams tbody tr[data-stream]').length === n
          && document.querySelectorAll('#panel-map svg.map g.node').length === n / 2, SMALL * STREAMS, { timeout: 15000 });
        const smallView = await measure(other);
        assert.ok(bigView.height <= smallView.height + vp.viewport.height / 2,
          `the page is ${bigView.height} px with ${N} nodes, ${smallView.height} px with ${SMALL}`);
      } finally {
        await other.close();
      }
      for (const [id, h] of Object.entries(bigView.cards)) assert.ok(h <= 2 * vp.viewport.height, `${id} is ${h} px high`);
      assert.ok(bigView.width <= vp.viewport.width, `the page is ${bigView.width} px wide`);
      assert.deepEqual(errors, []);
    });
  });
}
