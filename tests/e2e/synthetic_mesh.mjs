// A node's API for a mesh of any size, made up rather than run: the dashboard's real files from
// ui/ and answers of the same shapes a real agent gives (/api/streams, /api/topology,
// /api/history, ...), for a mesh of n nodes of which the first is the one asked. The nodes sit
// on a few kilometres around one spot and drift a few metres between polls, originators beyond
// the first ring are reached through a neighbour, and the history holds a full hour. Used by the
// dashboard's scale benchmark and its browser test of a big mesh; it listens on loopback only.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
const NAMES = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliett', 'kilo',
  'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo', 'sierra', 'tango', 'uniform', 'victor', 'whiskey', 'xray'];
const ORIGIN = { lat: 47.3768, lon: 8.5412 };
const M_PER_DEG = 111320;
const DIRECT_M = 700;
const HISTORY_SAMPLES = 360;

export function nodeName(i) {
  return i < NAMES.length ? NAMES[i] : `node${i + 1}`;
}

function mac(i) {
  const n = i + 1;
  return `02:76:72:00:${((n >> 8) & 0xff).toString(16).padStart(2, '0')}:${(n & 0xff).toString(16).padStart(2, '0')}`;
}

// The same mesh on every run: a small linear congruential generator, not Math.random.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function metres(a, b) {
  const k = Math.cos(ORIGIN.lat * (Math.PI / 180));
  return Math.hypot((a.lon - b.lon) * M_PER_DEG * k, (a.lat - b.lat) * M_PER_DEG);
}

function tqAt(m) {
  return Math.max(20, Math.min(250, Math.round(255 - m / 12)));
}

export class SyntheticMesh {
  // n nodes, streamsPerNode streams each (NAME-cam, NAME-cam2, ...), spread over spreadM metres.
  constructor({ n, streamsPerNode = 2, spreadM = 3000, seed = 7 }) {
    this.n = n;
    this.streamsPerNode = streamsPerNode;
    this.rand = rng(seed);
    const k = Math.cos(ORIGIN.lat * (Math.PI / 180));
    this.nodes = [];
    for (let i = 0; i < n; i += 1) {
      // This node in the middle; the others uniformly over a disc, so the middle is not empty.
      const r = i === 0 ? 0 : (spreadM / 2) * Math.sqrt(this.rand());
      const a = this.rand() * 2 * Math.PI;
      this.nodes.push({
        name: nodeName(i), mac: mac(i), ip: `10.77.${(i + 1) >> 8}.${(i + 1) & 0xff}`,
        lat: ORIGIN.lat + (r * Math.sin(a)) / M_PER_DEG, lon: ORIGIN.lon + (r * Math.cos(a)) / (M_PER_DEG * k),
        battery: 40 + Math.round(this.rand() * 60),
      });
    }
    this.routes = [];
    this.history = this.makeHistory();
    this.polls = 0;
  }

  get self() {
    return this.nodes[0];
  }

  // Each originator's next hop: direct within DIRECT_M of this node, else the neighbour that
  // is nearest to it.
  route(o) {
    const d = metres(o, this.self);
    if (d <= DIRECT_M) return { nextHop: 'Direct', tq: tqAt(d) };
    let best = null;
    let bestM = Infinity;
    for (const c of this.nodes.slice(1)) {
      if (c === o || metres(c, this.self) > DIRECT_M) continue;
      const m = metres(c, o);
      if (m < bestM) { best = c; bestM = m; }
    }
    if (!best) return { nextHop: 'Direct', tq: tqAt(d) };
    return { nextHop: best.mac, tq: Math.max(10, Math.round(tqAt(bestM) * tqAt(metres(best, this.self)) / 255)) };
  }

  // A few metres of drift for every node, as GPS readings wander.
  drift() {
    for (const node of this.nodes) {
      node.lat += (this.rand() - 0.5) * 4 / M_PER_DEG;
      node.lon += (this.rand() - 0.5) * 4 / M_PER_DEG;
    }
    this.routes = this.nodes.map((o, i) => (i === 0 ? null : this.route(o)));
  }

  routeOf(i) {
    if (this.routes.length !== this.n) this.routes = this.nodes.map((o, j) => (j === 0 ? null : this.route(o)));
    return this.routes[i];
  }

  makeHistory() {
    const samples = [];
    for (let s = 0; s < HISTORY_SAMPLES; s += 1) {
      const tq = {};
      for (let i = 1; i < this.n; i += 1) {
        const base = tqAt(metres(this.nodes[i], this.self));
        tq[this.nodes[i].mac] = Math.max(1, Math.min(255, base + Math.round((this.rand() - 0.5) * 20)));
      }
      samples.push({ agoSeconds: (HISTORY_SAMPLES - s) * 10 - 4, batteryPercent: 90 - Math.floor(s / 30),
        batteryVoltage: 12.4, streams: this.streamsPerNode, viewers: 0, tq });
    }
    return { intervalSeconds: 10, capacity: HISTORY_SAMPLES, samples };
  }

  streams() {
    this.polls += 1;
    this.drift();
    const now = new Date().toISOString();
    const out = [];
    this.nodes.forEach((node, i) => {
      const pos = { lat: Number(node.lat.toFixed(6)), lon: Number(node.lon.toFixed(6)) };
      const ids = [`node:${node.name}`];
      for (let k = 1; k <= this.streamsPerNode; k += 1) ids.push(`${node.name}-cam${k === 1 ? '' : k}`);
      for (const id of ids) {
        if (i === 0) {
          out.push({ ID: id, SourceNode: 'self', ...(id.startsWith('node:') ? { SourceMAC: node.mac } : {}), LastSeen: now, ...pos });
        } else {
          out.push({ ID: id, SourceNode: node.name, SourceMAC: node.mac, SourceIP: node.ip, TQ: this.routeOf(i).tq, LastSeen: now, ...pos });
        }
      }
    });
    // The registry answers in no particular order.
    for (let i = out.length - 1; i > 0; i -= 1) {
      const j = Math.floor(this.rand() * (i + 1));
      [out[i], out[j]] = [out[j], out[i]];
    }
    return out;
  }

  topology() {
    const self = this.self;
    return [{ MACAddress: self.name, Name: self.name, NextHop: 'Direct', TQ: 255, batteryPct: self.battery, batteryV: 12.4 },
      ...this.nodes.slice(1).map((o, j) => {
        const r = this.routeOf(j + 1);
        return { MACAddress: o.mac, Name: o.mac, NextHop: r.nextHop, TQ: r.tq };
      })];
  }

  answer(pathname) {
    const self = this.self;
    switch (pathname) {
      case '/api/streams': return this.streams();
      case '/api/topology': return this.topology();
      case '/api/history': return this.history;
      case '/api/info': return { ap_ip: '10.77.0.1', name: self.name, version: '0.1.19' };
      case '/api/gps': return { lat: Number(self.lat.toFixed(6)), lon: Number(self.lon.toFixed(6)), alt: 411, speed: 0.42,
        time: new Date().toISOString(), fix: true, satellite: 8 };
      case '/api/debug/config': return { debugMode: false, emuMode: false, mockMode: false, nodeName: self.name, simPeers: '',
        udpPort: 9998, uiPath: uiDir };
      case '/api/mesh/network': return { configured: true, networkName: 'default',
        networkHash: '37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f' };
      case '/api/audit': return Array.from({ length: 100 }, (_, i) => ({ timestamp: new Date(Date.now() - (100 - i) * 30000).toISOString(),
        service: 'routing', level: i % 10 === 0 ? 'warning' : 'info', message: `Route request for ${nodeName(1 + (i % (this.n - 1)))}-cam accepted` }));
      case '/api/support/report': return { reports: [] };
      case '/api/debug/governor': return { managed: false, restarts: 0, running: false };
      case '/api/action-camera/status': return { brand: 'GoPro', connected: false };
      default: return undefined;
    }
  }
}

// Serves mesh (a SyntheticMesh) and the dashboard's files on 127.0.0.1, on a port of the
// system's choosing; resolves to {server, url, routeRequests}. POST /api/route is taken and
// remembered as a real agent would take it; the media server's paths (WHEP) are not there.
export async function serveMesh(mesh) {
  const routeRequests = [];
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://mesh.local');
    const headers = { 'Cache-Control': 'no-store' };
    if (req.method === 'POST' && pathname === '/api/route') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        routeRequests.push(JSON.parse(body || '{}').streamId);
        res.writeHead(202, headers);
        res.end();
      });
      return;
    }
    if (pathname.startsWith('/api/')) {
      if (pathname === '/api/metrics') {
        res.writeHead(200, { ...headers, 'Content-Type': 'text/plain' });
        res.end(`velorand_streams_total ${mesh.n * (mesh.streamsPerNode + 1)}\nvelorand_avg_tq 120\nvelorand_bla_enabled 1\nvelorand_gw_mode 0\n`);
        return;
      }
      const data = req.method === 'GET' ? mesh.answer(pathname) : undefined;
      if (data === undefined) {
        res.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
        return;
      }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(data));
      return;
    }
    // The node answers its page under /app/<section> as well.
    const rel = pathname === '/' || pathname.startsWith('/app') ? '/index.html' : pathname;
    const file = path.join(uiDir, path.normalize(rel));
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(0, '127.0.0.1', resolve); });
  return { server, url: `http://127.0.0.1:${server.address().port}/`, routeRequests };
}
