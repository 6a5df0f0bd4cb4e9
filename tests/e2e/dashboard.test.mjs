// Browser tests of the dashboard against a simulated mesh of three agents started by
// scripts/sim-mesh, each with its own media server stand-in playing a live test picture over
// WHEP. Alpha runs outside emulation mode, so that its route requests reach its media server,
// whose request log the tests read; bravo runs in emulation mode for its simulated cameras.
// The dashboard is used from the node's own address and from the access point's origin, and a
// page of another origin is shown unable to change the node. The map of the mesh and the
// history charts are checked on the same three nodes. Run through run.sh, which makes the
// network namespace they live in.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const build = process.env.VELORAND_BUILD;
const out = process.env.E2E_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'velorand-e2e-'));
assert.ok(build, 'VELORAND_BUILD must name the build directory');
console.log(`screenshots and the mesh's logs: ${out}`);

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function waitUntil(what, fn, timeoutMs, intervalMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${timeoutMs} ms (last: ${last})`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Whether the map links each originator of the node's table (those of macs) to its next hop,
// the node itself when the hop is direct or unknown; a mismatch names the link. The table
// changes as the simulated nodes drift, so callers wait for the map to catch up.
async function mapLinksFollow(page, macs, selfMac) {
  const topology = await page.evaluate(async () => (await fetch('/api/topology')).json());
  const originators = topology.slice(1).filter((o) => macs.includes(o.MACAddress));
  if (originators.length !== macs.length) return `the table holds ${originators.length} of ${macs.length} nodes`;
  for (const o of originators) {
    const link = page.locator(`#panel-map svg.map line[data-link="${o.MACAddress}"]`);
    if ((await link.count()) !== 1) return `no link for ${o.MACAddress}`;
    const via = macs.includes(o.NextHop) && o.NextHop !== o.MACAddress && o.NextHop !== selfMac ? o.NextHop : 'self';
    const drawn = await link.getAttribute('data-via');
    if (drawn !== via) return `${o.MACAddress} is linked to ${drawn}, its next hop is ${o.NextHop}`;
  }
  return true;
}

async function waitForLinks(page, macs, selfMac) {
  let last = '';
  await waitUntil('the map to link every node to its next hop', async () => {
    const verdict = await mapLinksFollow(page, macs, selfMac);
    if (verdict === true) return true;
    last = verdict;
    return false;
  }, 15000, 500).catch((err) => { throw new Error(`${err.message}: ${last}`); });
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

let mesh;
let meshProc;
let meshOutput = '';

function node(name) {
  return mesh.nodes.find((n) => n.name === name);
}

// What the fake media server of a node was asked, from its request log.
function mediaRequests(name) {
  const file = path.join(node(name).dir, 'media-requests.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

function addPathRequests(name, stream) {
  return mediaRequests(name).filter((r) => r.method === 'POST' && r.target === `/v3/config/paths/add/${stream}`);
}

before(async () => {
  const stateDir = path.join(out, 'mesh');
  meshProc = spawn(path.join(repo, 'scripts/sim-mesh'),
    ['--build', build, '--state-dir', stateDir, '--emu', 'bravo', '--http-base', '18080', '--https-base', '18443',
      '--udp-base', '19998'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  meshProc.stdout.on('data', (d) => { meshOutput += d; });
  meshProc.stderr.on('data', (d) => { meshOutput += d; });
  let exited = false;
  meshProc.on('exit', () => { exited = true; });
  await waitUntil('the simulated mesh start', () => {
    if (exited) throw new Error(`sim-mesh ended early:\n${meshOutput}`);
    const f = path.join(stateDir, 'mesh.json');
    return fs.existsSync(f) && JSON.parse(fs.readFileSync(f, 'utf8'));
  }, 90000).then((m) => { mesh = m; });
});

after(() => {
  if (meshProc && meshProc.exitCode === null) meshProc.kill('SIGKILL');
});

const viewports = [
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, start: 'app/streams', presetStream: 'charlie-cam' },
  { name: 'desktop', viewport: { width: 1366, height: 900 }, isMobile: false, hasTouch: false, start: '', presetStream: 'bravo-cam' },
];

for (const vp of viewports) {
  describe(`dashboard of alpha at ${vp.name} size (${vp.viewport.width}x${vp.viewport.height})`, () => {
    let context;
    let page;
    let userDataDir;
    const consoleErrors = [];
    // Calls a test fails on purpose: the browser reports their error status on the console.
    const expectedFailures = [];

    before(async () => {
      userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorand-chromium-'));
      context = await chromium.launchPersistentContext(userDataDir, {
        executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS,
        viewport: vp.viewport, isMobile: vp.isMobile, hasTouch: vp.hasTouch,
      });
      page = await openPage(`${node('alpha').url}${vp.start}`);
    });

    after(async () => {
      if (page) await page.screenshot({ path: path.join(out, `${vp.name}-overview.png`), fullPage: true }).catch(() => {});
      if (context) await context.close();
      if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    });

    // A page of this context whose console errors and uncaught exceptions are collected.
    async function openPage(url) {
      const p = await context.newPage();
      p.on('console', (msg) => {
        if (msg.type() !== 'error') return;
        const where = msg.location().url || '';
        if (expectedFailures.some((f) => where.includes(f))) return;
        consoleErrors.push(`${msg.text()} (${where})`);
      });
      p.on('pageerror', (err) => consoleErrors.push(`uncaught: ${err.message}`));
      await p.goto(url);
      return p;
    }

    // A failing step leaves a screenshot of the page in the output folder.
    const step = (name, fn) => test(name, async () => {
      try {
        await fn();
      } catch (err) {
        const file = path.join(out, `${vp.name}-${name.replace(/[^a-z0-9]+/gi, '-')}.png`);
        await page.screenshot({ path: file, fullPage: true }).catch(() => {});
        throw err;
      }
    });

    // Plays a stream in the dashboard's player and checks that frames arrive and move: the
    // video's clock advances and a sample drawn to a canvas is a picture, not one flat colour.
    async function playAndSample(stream, from = '#panel-streams') {
      await page.locator(`${from} button[data-action="play"][data-stream="${stream}"]`).click();
      const video = page.locator('#panel-streams .player video');
      await page.locator('#panel-streams .player .status-line.ok').filter({ hasText: 'WebRTC connected' })
        .waitFor({ timeout: 30000 });
      const first = await waitUntil(`frames of ${stream}`, () => video.evaluate((v) => (v.videoWidth > 0 && v.currentTime > 0 ? v.currentTime : 0)), 20000);
      await waitUntil(`the playback clock of ${stream} to advance`, () => video.evaluate((v, t) => v.currentTime > t + 1, first), 15000);
      const sample = await video.evaluate((v) => {
        const c = document.createElement('canvas');
        c.width = 64;
        c.height = 36;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0, c.width, c.height);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        const colours = new Set();
        let lo = 255;
        let hi = 0;
        for (let i = 0; i < px.length; i += 4) {
          colours.add(`${px[i] >> 4},${px[i + 1] >> 4},${px[i + 2] >> 4}`);
          const y = (px[i] + px[i + 1] + px[i + 2]) / 3;
          lo = Math.min(lo, y);
          hi = Math.max(hi, y);
        }
        return { colours: colours.size, range: hi - lo, width: v.videoWidth };
      });
      assert.ok(sample.colours >= 8 && sample.range >= 64, `${stream} shows a flat picture: ${JSON.stringify(sample)}`);
      await page.screenshot({ path: path.join(out, `${vp.name}-playing-${stream}.png`), fullPage: true });
      await page.locator('#panel-streams .player button', { hasText: 'Close player' }).click();
    }

    step('loads the node view under its address', async () => {
      await page.locator('#node-name').filter({ hasText: /alpha/ }).waitFor({ timeout: 10000 });
      await page.locator('#panel-streams').waitFor();
      assert.match(await page.title(), /velorand/);
    });

    step("lists bravo's stream within a few announcement cycles", async () => {
      const row = page.locator('#panel-streams tr[data-stream="bravo-cam"]');
      await row.waitFor({ timeout: 20000 });
      assert.match(await row.innerText(), /bravo/);
      // Its own stream is listed as held here, with no bring-here action.
      const own = page.locator('#panel-streams tr[data-stream="alpha-cam"]');
      await own.waitFor({ timeout: 10000 });
      assert.match(await own.innerText(), /this node/);
      assert.equal(await own.locator('button[data-action="route"]').count(), 0);
    });

    step("bring here makes alpha's media server pull the stream from its holder", async () => {
      const before = addPathRequests('alpha', 'bravo-cam').length;
      await page.locator('#panel-streams button[data-action="route"][data-stream="bravo-cam"]').click();
      await page.locator('#panel-streams .status-line.ok').filter({ hasText: 'Route request for bravo-cam accepted' })
        .waitFor({ timeout: 15000 });
      const adds = await waitUntil('the AddPath request at alpha\'s media server',
        () => { const a = addPathRequests('alpha', 'bravo-cam'); return a.length > before && a; }, 10000);
      const body = JSON.parse(adds.at(-1).body);
      assert.equal(body.source, 'rtsp://127.0.0.1:8554/bravo-cam');
      assert.equal(addPathRequests('bravo', 'bravo-cam').length, 0, 'the holder is not asked to pull its own stream');
    });

    step('the mesh card shows the other simulated nodes from the originator table', async () => {
      const mesh = page.locator('#panel-mesh');
      for (const other of ['bravo', 'charlie']) {
        // The row of the node itself, not those of nodes reached through it.
        const row = mesh.locator('tr').filter({ has: page.locator('td[data-label="Address"]', { hasText: node(other).mac }) });
        await row.filter({ hasText: other }).waitFor({ timeout: 15000 });
        const tq = Number((await row.locator('td[data-label="TQ"]').innerText()).trim());
        assert.ok(tq > 0 && tq <= 255, `TQ of ${other} is ${tq}`);
      }
      assert.equal(await mesh.getByText('Mock-Node-1').count(), 0, 'the mock originators are not shown');
      // The node's own battery comes from the simulation, not a fixed figure.
      assert.match(await mesh.locator('tr').filter({ hasText: 'this node' }).innerText(), /\d+%/);
    });

    step("Play shows alpha's own live picture", async () => {
      await playAndSample('alpha-cam');
    });

    step('Bring here, then Play of the pulled stream shows its holder\'s picture', async () => {
      const before = addPathRequests('alpha', 'charlie-cam').length;
      await page.locator('#panel-streams button[data-action="route"][data-stream="charlie-cam"]').click();
      await page.locator('#panel-streams .status-line.ok').filter({ hasText: 'Route request for charlie-cam accepted' })
        .waitFor({ timeout: 15000 });
      await waitUntil('the AddPath request for charlie-cam at alpha\'s media server',
        () => addPathRequests('alpha', 'charlie-cam').length > before, 10000);
      await playAndSample('charlie-cam');
    });

    step('the map shows every node at a distinct position, linked to its next hop', async () => {
      const map = page.locator('#panel-map svg.map');
      const keys = { alpha: 'self', bravo: node('bravo').mac, charlie: node('charlie').mac };
      const spots = new Set();
      for (const [name, key] of Object.entries(keys)) {
        const dot = map.locator(`g.node[data-node="${key}"]`);
        await dot.filter({ hasText: name }).waitFor({ timeout: 15000 });
        spots.add(await dot.getAttribute('transform'));
        assert.match(await dot.textContent(), /\d+ streams?/, `${name} shows the streams it holds`);
      }
      assert.equal(spots.size, 3, `the nodes are drawn at ${[...spots].join(', ')}`);
      assert.equal(await page.locator('#panel-map .map-unplaced button').count(), 0, 'no node is listed without a position');
      assert.match(await map.locator('g.node[data-node="self"]').textContent(), /\d+%/, 'its own battery');
      await waitForLinks(page, [keys.bravo, keys.charlie], node('alpha').mac);
      for (const mac of [keys.bravo, keys.charlie]) {
        const link = map.locator(`line[data-link="${mac}"]`);
        assert.match(await link.getAttribute('class'), /edge tq-(good|fair|poor)/);
        assert.match(await link.locator('title').textContent(), /: \d+ m, TQ \d+/);
      }
      assert.match(await page.locator('#panel-map .scale-text').textContent(), /^\d+(\.\d)? k?m$/);
      await page.locator('#panel-map').screenshot({ path: path.join(out, `${vp.name}-map.png`) });
    });

    step("a click on a node opens its streams, with its dashboard's address, and Play plays", async () => {
      await page.locator('#panel-map g.node[data-node="' + node('charlie').mac + '"]').click();
      const detail = page.locator('#panel-map .map-detail');
      await detail.locator('li[data-stream="charlie-cam"]').waitFor({ timeout: 5000 });
      assert.equal(await detail.locator('button[data-action="route"][data-stream="charlie-cam"]').count(), 1);
      // Same scheme and port as this page, the address charlie's beacon came from.
      assert.equal(await detail.locator('a.node-link').getAttribute('href'),
        `http://127.0.0.1:${new URL(node('alpha').url).port}/`);
      // charlie-cam was brought here by an earlier step; the map plays it in the stream card's player.
      await playAndSample('charlie-cam', '#panel-map .map-detail');
    });

    step('the map moves its nodes in place, and lists one without a position beside it', async () => {
      const map = page.locator('#panel-map svg.map');
      const bravo = map.locator(`g.node[data-node="${node('bravo').mac}"]`);
      // A mark on the element itself: a map redrawn from scratch would lose it.
      await bravo.evaluate((g) => { g.dataset.mark = 'kept'; });
      // Without a fix this node has no place on the map: it is listed beside it, and the refreshes
      // that moved it there left the other nodes' elements where they were.
      expectedFailures.push('/api/gps');
      await page.route('**/api/gps', (route) => route.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ lat: 0, lon: 0, alt: 0, speed: 0, time: '0001-01-01T00:00:00Z', fix: false, satellite: 0 }) }));
      try {
        await page.locator('#panel-map .map-unplaced button[data-node="self"]').waitFor({ timeout: 10000 });
        assert.equal(await map.locator('g.node[data-node="self"]').count(), 0);
        assert.equal(await bravo.getAttribute('data-mark'), 'kept');
        // No link leads to this node now: it has nowhere to go.
        await waitUntil('the links to this node to go', () => map.locator('line[data-via="self"]').count().then((n) => n === 0), 5000);
      } finally {
        await page.unroute('**/api/gps');
      }
      await map.locator('g.node[data-node="self"]').waitFor({ timeout: 10000 });
    });

    step('the history charts draw the samples', async () => {
      const tq = page.locator('#panel-map .chart').first();
      const line = (key) => tq.locator(`path[data-series="${key}"]`);
      // The agent's own samples, one every 10 s: after a minute a line has several points.
      for (const key of [node('bravo').mac, node('charlie').mac]) {
        await waitUntil(`TQ points of ${key}`, async () => Number(await line(key).getAttribute('data-points')) >= 2, 75000, 1000);
      }
      const battery = page.locator('#panel-map .chart').nth(1).locator('path[data-series="battery"]');
      assert.ok(Number(await battery.getAttribute('data-points')) >= 1, 'the battery line has points');
      // Neighbours by the names their beacons gave.
      const names = await tq.locator('.legend-label').allTextContents();
      assert.ok(names.includes('bravo') && names.includes('charlie'), `the legend names ${names.join(', ')}`);
      assert.ok(await page.locator('#panel-mesh .chart path[data-series]').count() >= 2, 'the mesh card draws them too');
    });

    step('rename changes the shown name', async () => {
      const newName = `alpha-${vp.name}`;
      await page.locator('#rename-input').fill(newName);
      await page.locator('#panel-node button[type="submit"]').click();
      await page.locator('#node-title').filter({ hasText: new RegExp(`^${newName}$`) }).waitFor({ timeout: 5000 });
      await page.locator('#node-name').filter({ hasText: new RegExp(`^${newName}$`) }).waitFor({ timeout: 5000 });
      // The mesh view shows this node under its new name too once it refreshes.
      await page.locator('#panel-mesh td').filter({ hasText: newName }).first().waitFor({ timeout: 10000 });
    });

    step('filing a ticket shows it in the list', async () => {
      const title = `Feed from bravo freezes (${vp.name} ${Date.now()})`;
      await page.locator('#ticket-title').fill(title);
      await page.locator('#ticket-description').fill('The picture stops after a minute;\nsound goes on.');
      await page.locator('#ticket-severity').selectOption('high');
      await page.locator('#panel-support button[type="submit"]').click();
      await page.locator('#panel-support .status-line.ok').filter({ hasText: /Ticket SUP-\d+ filed/ }).waitFor({ timeout: 5000 });
      const item = page.locator('#panel-support .ticket-list li').filter({ hasText: title });
      await item.waitFor({ timeout: 5000 });
      assert.match(await item.innerText(), /high/);
      assert.match(await item.innerText(), /sound goes on/);
    });

    step('the audit view shows the preset changes the dashboard made', async () => {
      for (const preset of ['throttle', 'normal']) {
        await page.locator('#preset-stream').fill(vp.presetStream);
        await page.locator('#preset-action').selectOption(preset);
        await page.locator('#panel-governor button[type="submit"]').click();
        await page.locator('#panel-governor .status-line.ok').filter({ hasText: `Preset ${preset} requested` }).waitFor({ timeout: 5000 });
      }
      for (const preset of ['throttle', 'normal']) {
        await page.locator('#panel-audit td.msg').filter({ hasText: `Governor applied ${preset} to ${vp.presetStream}` })
          .first().waitFor({ timeout: 8000 });
      }
    });

    step('a refused call is shown with the node\'s reason', async () => {
      // alpha runs without emulation mode, where fault injection is refused.
      expectedFailures.push('/api/debug/governor');
      await page.locator('#panel-governor button', { hasText: 'Inject failure' }).click();
      const err = page.locator('#panel-governor .status-line.error');
      await err.waitFor({ timeout: 5000 });
      assert.match(await err.innerText(), /HTTP 403: fault injection is only available in emulation mode/);
    });

    step('a failing endpoint shows an error in its view while the others carry on', async () => {
      expectedFailures.push('/api/gps');
      await page.route('**/api/gps', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'gps reader gone\n' }));
      const gpsError = page.locator('#panel-gps .error');
      await gpsError.filter({ hasText: 'GET /api/gps failed: HTTP 500: gps reader gone' }).waitFor({ timeout: 8000 });
      assert.match(await page.locator('#conn').innerText(), /with errors/);
      assert.equal(await page.locator('#panel-streams > .error').isHidden(), true);
      await page.unroute('**/api/gps');
      await gpsError.waitFor({ state: 'hidden', timeout: 8000 });
    });

    step("bravo's dashboard drives its (simulated) action cameras", async () => {
      // bravo runs in emulation mode, where the camera endpoints answer with simulated cameras.
      const other = await openPage(node('bravo').url);
      try {
        await other.locator('#node-name').filter({ hasText: /^bravo$/ }).waitFor({ timeout: 10000 });
        await other.locator('#panel-cameras .cam[data-brand="GoPro"]').filter({ hasText: 'connected' }).waitFor({ timeout: 20000 });
        assert.match(await other.locator('#panel-cameras .cam[data-brand="GoPro"]').innerText(), /88%/);
        await other.locator('#panel-cameras button[data-brand="GoPro"][data-action="record-start"]').click();
        await other.locator('#panel-cameras .status-line.ok').filter({ hasText: "Mock action 'record-start' sent to GoPro" })
          .waitFor({ timeout: 5000 });
        // bravo lists alpha's stream as well: the mesh works both ways.
        await other.locator('#panel-streams tr[data-stream="alpha-cam"]').waitFor({ timeout: 20000 });
      } catch (err) {
        await other.screenshot({ path: path.join(out, `${vp.name}-bravo.png`), fullPage: true }).catch(() => {});
        throw err;
      } finally {
        await other.close();
      }
    });

    step('the network view shows the name and its hash', async () => {
      const net = page.locator('#panel-network');
      await net.locator('code.hash').waitFor({ timeout: 10000 });
      // SHA-256 of "default", the start-up network name.
      assert.equal(await net.locator('code.hash').innerText(),
        '37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f');
    });

    step('the page fits the screen width', async () => {
      const { scrollWidth, innerWidth } = await page.evaluate(() => ({
        scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
      }));
      assert.ok(scrollWidth <= innerWidth, `page is ${scrollWidth} px wide on a ${innerWidth} px screen`);
    });

    step('no console errors', async () => {
      assert.deepEqual(consoleErrors, []);
    });
  });
}

// A web server of another origin that serves the dashboard's files and hands its API calls to
// a node unchanged (the Origin the browser sent included), as a front end on the access point
// would; listening on host:port.
async function startFrontEnd(host, port, nodeUrl) {
  const uiDir = path.join(repo, 'ui');
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
  const target = new URL(nodeUrl);
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://front.end');
    if (/^\/(api|whep|whip)\//.test(pathname)) {
      const up = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url,
        headers: { ...req.headers, host: target.host } }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      up.on('error', () => { res.writeHead(502); res.end(); });
      req.pipe(up);
      return;
    }
    const file = path.join(uiDir, path.normalize(pathname === '/' ? '/index.html' : pathname));
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, host, resolve); });
  return server;
}

describe('dashboard of alpha from the access point\'s origin, and a page that may not change alpha', () => {
  let context;
  let userDataDir;
  let apHost;
  let nodeApiBase;  // alpha's API under the access point's address
  const servers = [];
  const consoleErrors = [];

  before(async () => {
    const info = await (await fetch(`${node('alpha').url}api/info`)).json();
    apHost = info.ap_ip;
    assert.match(apHost, /^\d+\.\d+\.\d+\.\d+$/, 'alpha reports its access point address');
    nodeApiBase = `http://${apHost}:${new URL(node('alpha').url).port}`;
    // The access point's dashboard origin is http://<ap_ip>, port 80; 8099 is some other page's.
    servers.push(await startFrontEnd(apHost, 80, node('alpha').url));
    servers.push(await startFrontEnd(apHost, 8099, node('alpha').url));
    userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorand-chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, viewport: { width: 1366, height: 900 },
    });
  });

  after(async () => {
    if (context) await context.close();
    if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    for (const s of servers) s.close();
  });

  async function nodeName() {
    return (await (await fetch(`${node('alpha').url}api/info`)).json()).name;
  }

  async function rename(page, name) {
    await page.locator('#node-name').filter({ hasText: /alpha/ }).waitFor({ timeout: 10000 });
    await page.locator('#rename-input').fill(name);
    await page.locator('#panel-node button[type="submit"]').click();
  }

  test('the dashboard served from the access point renames the node and files a ticket', async () => {
    const page = await context.newPage();
    page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(`${msg.text()} (${msg.location().url})`); });
    page.on('pageerror', (err) => consoleErrors.push(`uncaught: ${err.message}`));
    try {
      await page.goto(`http://${apHost}/`);
      await rename(page, 'alpha-ap');
      await page.locator('#node-title').filter({ hasText: /^alpha-ap$/ }).waitFor({ timeout: 5000 });
      assert.equal(await nodeName(), 'alpha-ap');
      const title = `From the access point (${Date.now()})`;
      await page.locator('#ticket-title').fill(title);
      await page.locator('#ticket-description').fill('Filed through the access point.');
      await page.locator('#panel-support button[type="submit"]').click();
      await page.locator('#panel-support .ticket-list li').filter({ hasText: title }).waitFor({ timeout: 5000 });
      // Its own calls to the node's API on another port go through the browser's CORS checks.
      const direct = await page.evaluate(async (base) => {
        const res = await fetch(`${base}/api/info`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: 'alpha-ap2' }) });
        return { status: res.status, body: await res.json() };
      }, nodeApiBase);
      assert.deepEqual([direct.status, direct.body.name], [200, 'alpha-ap2']);
      assert.deepEqual(consoleErrors, []);
    } catch (err) {
      await page.screenshot({ path: path.join(out, 'access-point-origin.png'), fullPage: true }).catch(() => {});
      throw err;
    } finally {
      await page.close();
    }
  });

  test('a page of another origin reads the node but cannot change it', async () => {
    const page = await context.newPage();
    try {
      await page.goto(`http://${apHost}:8099/`);
      await rename(page, 'pwned');
      const err = page.locator('#panel-node .status-line.error');
      await err.waitFor({ timeout: 5000 });
      assert.match(await err.innerText(),
        new RegExp(`HTTP 403: Cross-site request refused: origin http://${apHost.replace(/\./g, '\\.')}:8099 may not change this node`));
      const attempts = await page.evaluate(async (base) => {
        const outcome = async (p) => { try { const r = await p; return `status ${r.status}`; } catch (e) { return e.name; } };
        return {
          // Needs a preflight, which names no page: the browser never sends the request.
          json: await outcome(fetch(`${base}/api/info`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ name: 'pwned' }) })),
          // Needs none: sent, and refused by the node.
          plain: await outcome(fetch(`${base}/api/mesh/network`, { method: 'POST', mode: 'no-cors',
            headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ networkName: 'pwned' }) })),
          streams: await outcome(fetch(`${base}/api/streams`)),
        };
      }, nodeApiBase);
      assert.deepEqual(attempts, { json: 'TypeError', plain: 'status 0', streams: 'status 200' });
      assert.equal(await nodeName(), 'alpha-ap2');
      const network = await (await fetch(`${node('alpha').url}api/mesh/network`)).json();
      assert.equal(network.networkName, 'default');
    } catch (err) {
      await page.screenshot({ path: path.join(out, 'other-origin.png'), fullPage: true }).catch(() => {});
      throw err;
    } finally {
      await page.close();
    }
  });
});

// A larger mesh of its own: twelve nodes, each in a network namespace of its own, finding each
// other by broadcast. The browser runs inside the first node's namespace, the only place its
// dashboard is reached from.
describe('the map of a mesh of 12 nodes', () => {
  let proc;
  let big;
  let output = '';
  let browser;

  before(async () => {
    const stateDir = path.join(out, 'mesh12');
    proc = spawn(path.join(repo, 'scripts/sim-mesh'), ['--build', build, '-n', '12', '--state-dir', stateDir],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    await waitUntil('every node of the 12 to list every stream', () => {
      if (proc.exitCode !== null) throw new Error(`sim-mesh -n 12 ended early:\n${output}`);
      return /Converged: every node has listed all 12 streams/.test(output);
    }, 90000);
    big = JSON.parse(fs.readFileSync(path.join(stateDir, 'mesh.json'), 'utf8'));
    const wrapper = path.join(out, 'chromium-in-mesh12');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${big.nodes[0].netns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
    browser = await chromium.launch({ executablePath: wrapper, headless: true, args: CHROMIUM_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
    if (proc && proc.exitCode === null) {
      const exited = new Promise((resolve) => proc.on('exit', resolve));
      proc.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    }
  });

  for (const vp of viewports) {
    test(`every node at a distinct position with its links, at ${vp.name} size`, async () => {
      const context = await browser.newContext({ viewport: vp.viewport, isMobile: vp.isMobile, hasTouch: vp.hasTouch });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(`uncaught: ${err.message}`));
      page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
      try {
        await page.goto(`${big.nodes[0].url}app/map`);
        const map = page.locator('#panel-map svg.map');
        await waitUntil('12 nodes on the map', async () => (await map.locator('g.node').count()) === 12, 30000, 500);
        const spots = await map.locator('g.node').evaluateAll((gs) => gs.map((g) => g.getAttribute('transform')));
        assert.equal(new Set(spots).size, 12, `positions: ${spots.join(' ')}`);
        for (const n of big.nodes.slice(1)) {
          assert.match(await map.locator(`g.node[data-node="${n.mac}"]`).textContent(), new RegExp(n.name));
        }
        // Every other node is in the first one's table, linked to its next hop.
        await waitForLinks(page, big.nodes.slice(1).map((n) => n.mac), big.nodes[0].mac);
        const { scrollWidth, innerWidth } = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth }));
        assert.ok(scrollWidth <= innerWidth, `page is ${scrollWidth} px wide on a ${innerWidth} px screen`);
        assert.deepEqual(errors, []);
      } finally {
        await page.locator('#panel-map').screenshot({ path: path.join(out, `mesh12-${vp.name}-map.png`) }).catch(() => {});
        await context.close();
      }
    });
  }
});

test('stopping the mesh stops every process it started', async () => {
  const pids = mesh.pids;
  // Three agents, three media servers and the world model's updater.
  assert.equal(pids.length, 7);
  assert.ok(pids.every(isAlive), 'every process of the mesh was running');
  const exited = new Promise((resolve) => meshProc.on('exit', resolve));
  meshProc.kill('SIGTERM');
  await exited;
  await waitUntil('every agent and media server to end', () => pids.every((p) => !isAlive(p)), 10000);
});
