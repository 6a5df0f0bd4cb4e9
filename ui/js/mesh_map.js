// The mesh on a map: every node this node knows (itself, the originators batman-adv lists, the
// nodes heard by discovery beacons) drawn where its beacon (or, for this node, its GPS) puts it,
// with no tiles: an equirectangular projection fitted to the nodes, north up, a light grid and a
// scale bar in metres. Links run from each originator to its next hop, coloured by TQ. Every
// node and link is an SVG element kept by node id and moved in place, so drifting positions
// never make the map flicker; the fit only changes when a node leaves it or the nodes shrink
// to a small part of it. Under the map, charts of the node's recent history.
import { ApiError, getJSON } from './api.js';
import { LineChart, historySeries } from './charts.js';
import { h, setAttrs, setText, svg, tqQuality } from './dom.js';
import { Panel, emptyState } from './panel.js';

const BEACON_PREFIX = 'node:';
const COLLATOR = new Intl.Collator();
const SELF = 'self';
const M_PER_DEG = 111320;
const HISTORY_MS = 10000;
const NO_HISTORY_RETRY_MS = 60000;
const MIN_SPAN_M = 60;
// Placed nodes beyond which the map names only this node, the selected one and the one under
// the pointer or in focus, and draws smaller dots: a hundred labels on a phone's width are
// unreadable.
const CROWDED_AFTER = 24;

function hasPosition(p) {
  return p && Number.isFinite(p.lat) && Number.isFinite(p.lon) && !(p.lat === 0 && p.lon === 0);
}

// Metres between two positions; the nodes of one mesh are close enough for a flat earth.
export function distanceMetres(a, b) {
  const k = Math.cos(((a.lat + b.lat) / 2) * (Math.PI / 180));
  return Math.hypot((b.lon - a.lon) * M_PER_DEG * k, (b.lat - a.lat) * M_PER_DEG);
}

function niceMetres(target) {
  const p = 10 ** Math.floor(Math.log10(target));
  for (const m of [1, 2, 5, 10]) if (m * p >= target) return m * p;
  return 10 * p;
}

function metresText(m) {
  return m >= 1000 ? `${(m / 1000).toFixed(m >= 10000 ? 0 : 1)} km` : `${Math.round(m)} m`;
}

function batteryText(n) {
  if (n.batteryPct) return `${n.batteryPct}%${n.batteryV ? ` · ${n.batteryV.toFixed(1)} V` : ''}`;
  if (n.batteryV) return `${n.batteryV.toFixed(1)} V`;
  return '';
}

export class MapPanel extends Panel {
  constructor(ctx) {
    super({ id: 'map', title: 'Map', wide: true });
    this.ctx = ctx;
    this.topology = [];
    this.streams = [];
    this.gps = null;
    this.selected = null;
    this.detailKey = '';
    this.view = null; // {w, h, lat0, lon0, kx, ky, span}: the current fit
    this.dots = new Map();
    this.links = new Map();
    this.grid = svg('g', { class: 'map-grid' });
    this.linkLayer = svg('g', { class: 'map-links' });
    this.nodeLayer = svg('g', { class: 'map-nodes' });
    this.scale = svg('g', { class: 'map-scale' });
    this.map = svg('svg', { class: 'map', role: 'img', 'aria-label': 'Map of the mesh' },
      this.grid, this.linkLayer, this.nodeLayer, this.scale);
    this.mapBox = h('div', { class: 'map-box' }, this.map);
    this.unplaced = h('ul', { class: 'plain map-unplaced scroll' });
    this.unplacedKey = '';
    this.detail = h('div', { class: 'map-detail', hidden: true });
    this.tqChart = new LineChart({ title: 'TQ towards each originator', yMax: 255 });
    this.batteryChart = new LineChart({ title: 'Battery of this node', yMax: 100, unit: '%' });
    this.historyNote = h('p', { class: 'muted small', hidden: true });
    this.charts = h('div', { class: 'charts' }, this.tqChart.el, this.batteryChart.el);
    this.history = null;
    this.lastHistory = 0;
    this.historyMissingSince = 0;
    this.show(
      h('div', { class: 'map-wrap' },
        this.mapBox,
        h('div', { class: 'map-side' }, h('h3', { text: 'Without a position' }), this.unplaced)),
      this.detail,
      h('h3', { text: 'Recent history' }), this.historyNote, this.charts);
    ctx.subscribe('topology', (nodes) => { this.topology = nodes; this.render(); });
    this.macNames = new Map();
    this.historyKey = null;
    ctx.subscribe('streams', (list) => {
      this.streams = list;
      this.macNames = new Map();
      for (const s of list) if (String(s.ID).startsWith(BEACON_PREFIX) && s.SourceMAC) this.macNames.set(s.SourceMAC, s.SourceNode);
      this.render();
      this.drawHistory();
    });
    // The width the map is drawn for, learnt from the layout when it changes rather than read on
    // every refresh, which would make the browser lay out the whole page there and then.
    this.boxWidth = 0;
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver((entries) => {
        const w = Math.round(entries[entries.length - 1].contentRect.width);
        if (w === this.boxWidth) return;
        this.boxWidth = w;
        this.render();
      }).observe(this.mapBox);
    }
  }

  async refresh() {
    this.gps = await getJSON('/api/gps');
    this.render();
    await this.refreshHistory();
  }

  // A node without the history route (an older agent) or keeping none shows the map alone and
  // asks again now and then; other failures go to the card's error line like any other call.
  async refreshHistory() {
    const now = Date.now();
    if (now - this.lastHistory < HISTORY_MS) return;
    if (this.historyMissingSince && now - this.historyMissingSince < NO_HISTORY_RETRY_MS) return;
    this.lastHistory = now;
    let history;
    try {
      history = await getJSON('/api/history');
    } catch (err) {
      // 404: an agent without the route; 503: one that keeps no history (switched off).
      if (!(err instanceof ApiError) || (err.status !== 404 && err.status !== 503)) throw err;
      this.historyMissingSince = now;
      this.charts.hidden = true;
      this.historyNote.hidden = false;
      this.historyNote.textContent = err.status === 404 ? 'This node keeps no history.' : `No history: ${err.message.replace(/^.*failed: /, '')}`;
      return;
    }
    this.historyMissingSince = 0;
    this.charts.hidden = false;
    this.historyNote.hidden = true;
    this.history = history;
    this.drawHistory();
  }

  // Also run when the beacons change: a neighbour's name may come after its samples. It redraws
  // only when the samples or the names changed: the charts of an hour of a hundred originators
  // would otherwise be most of what every refresh of the stream list costs.
  drawHistory() {
    if (!this.history) return;
    const names = [...this.macNames].map(([mac, name]) => `${mac}=${name}`).sort().join('|');
    if (this.historyKey && this.historyKey.history === this.history && this.historyKey.names === names) return;
    this.historyKey = { history: this.history, names };
    const series = historySeries(this.history, (mac) => this.nameOfMac(mac));
    this.tqChart.update(series.tq, series.span);
    this.batteryChart.update(series.battery, series.span);
    this.ctx.publish('history', series);
  }

  nameOfMac(mac) {
    return this.macNames.get(mac) || '';
  }

  // Every node by a key that stays the same between refreshes: the MAC where one is known.
  collectNodes() {
    const nodes = new Map();
    const byName = new Map();
    const [self, ...originators] = this.topology;
    const selfName = this.ctx.state.nodeName || (self && self.Name) || 'this node';
    const me = { key: SELF, name: selfName, self: true, streams: [], ip: '' };
    if (self) Object.assign(me, { batteryPct: self.batteryPct, batteryV: self.batteryV });
    if (this.gps && hasPosition(this.gps)) Object.assign(me, { lat: this.gps.lat, lon: this.gps.lon });
    nodes.set(SELF, me);
    byName.set(selfName, me);
    for (const o of originators) {
      const key = o.MACAddress;
      nodes.set(key, { key, mac: key, name: o.Name || key, tq: o.TQ, nextHop: o.NextHop, batteryPct: o.batteryPct, batteryV: o.batteryV, streams: [] });
    }
    for (const b of this.streams) {
      if (!String(b.ID).startsWith(BEACON_PREFIX)) continue;
      if (b.SourceNode === SELF) {
        me.mac = b.SourceMAC || '';
        continue;
      }
      const key = b.SourceMAC || `name:${b.SourceNode}`;
      const n = nodes.get(key) || { key, mac: b.SourceMAC || '', streams: [] };
      Object.assign(n, { name: b.SourceNode, ip: b.SourceIP || '' });
      if (n.tq === undefined && b.TQ) n.tq = b.TQ;
      if (hasPosition(b)) Object.assign(n, { lat: b.lat, lon: b.lon });
      nodes.set(key, n);
      byName.set(b.SourceNode, n);
    }
    for (const s of this.streams) {
      if (String(s.ID).startsWith(BEACON_PREFIX)) continue;
      const local = s.SourceNode === SELF || s.SourceNode === 'LOCAL-CLIENT' || s.SourceNode === selfName;
      const holder = local ? me : byName.get(s.SourceNode);
      if (holder) holder.streams.push({ id: s.ID, local });
    }
    for (const n of nodes.values()) n.streams.sort((a, b) => COLLATOR.compare(a.id, b.id));
    return nodes;
  }

  // Fits the projection to the placed nodes unless the current fit still holds them well.
  fit(placed) {
    if (!this.boxWidth) this.boxWidth = Math.round(this.mapBox.clientWidth);
    const w = Math.max(280, Math.min(900, this.boxWidth || 600));
    const hgt = Math.round(w < 560 ? w * 1.05 : w * 0.55);
    const lat0 = placed.reduce((a, n) => a + n.lat, 0) / placed.length;
    const kx = M_PER_DEG * Math.cos(lat0 * (Math.PI / 180));
    const ky = M_PER_DEG;
    const xs = placed.map((n) => n.lon * kx);
    const ys = placed.map((n) => n.lat * ky);
    const spanX = Math.max(...xs) - Math.min(...xs);
    const spanY = Math.max(...ys) - Math.min(...ys);
    // Room beside the outermost nodes for their labels; less of it on a phone.
    const side = w < 560 ? 45 : 90;
    const v = this.view;
    if (v && v.w === w && v.h === hgt) {
      const inside = placed.every((n) => {
        const p = this.project(n);
        return p.x > side * 0.6 && p.x < w - side * 0.6 && p.y > 24 && p.y < hgt - 44;
      });
      const usedX = spanX * v.scale;
      const usedY = spanY * v.scale;
      if (inside && (usedX > w * 0.4 || usedY > hgt * 0.4 || Math.max(spanX, spanY) < MIN_SPAN_M)) return false;
    }
    // Metres to pixels: the same in both directions (north stays up, angles stay true), with
    // room around the nodes for their labels.
    const scale = Math.min((w - 2 * side) / Math.max(spanX, MIN_SPAN_M), (hgt - 110) / Math.max(spanY, MIN_SPAN_M));
    const cx = (Math.max(...xs) + Math.min(...xs)) / 2;
    const cy = (Math.max(...ys) + Math.min(...ys)) / 2;
    this.view = { w, h: hgt, kx, ky, scale, cx, cy };
    this.drawGrid();
    return true;
  }

  project(n) {
    const v = this.view;
    return { x: v.w / 2 + (n.lon * v.kx - v.cx) * v.scale, y: v.h / 2 - 12 - (n.lat * v.ky - v.cy) * v.scale };
  }

  drawGrid() {
    const v = this.view;
    this.map.setAttribute('viewBox', `0 0 ${v.w} ${v.h}`);
    const step = niceMetres(Math.max(v.w, v.h) / v.scale / 6);
    const lines = [];
    const x0 = v.w / 2 - v.cx * v.scale;
    const y0 = v.h / 2 - 12 + v.cy * v.scale;
    const px = step * v.scale;
    for (let x = ((x0 % px) + px) % px; x < v.w; x += px) lines.push(svg('line', { x1: x.toFixed(1), y1: 0, x2: x.toFixed(1), y2: v.h }));
    for (let y = ((y0 % px) + px) % px; y < v.h; y += px) lines.push(svg('line', { x1: 0, y1: y.toFixed(1), x2: v.w, y2: y.toFixed(1) }));
    this.grid.replaceChildren(...lines);
    const bar = niceMetres(v.w / v.scale / 5);
    const len = bar * v.scale;
    const y = v.h - 14;
    this.scale.replaceChildren(
      svg('path', { d: `M12,${y - 5}v5h${len.toFixed(1)}v-5`, class: 'scale-bar' }),
      svg('text', { x: 12 + len / 2, y: y - 8, class: 'scale-text', text: metresText(bar) }),
      svg('text', { x: v.w - 14, y: 20, class: 'north', text: 'N ↑' }));
    this.map.dataset.gridMetres = String(step);
  }

  render() {
    if (this.topology.length === 0) return;
    const nodes = this.collectNodes();
    const placed = [...nodes.values()].filter(hasPosition);
    if (placed.length) this.fit(placed);
    this.map.hidden = placed.length === 0;
    if (this.selected && !nodes.has(this.selected)) this.selected = null;
    this.map.classList.toggle('crowded', placed.length > CROWDED_AFTER);
    this.renderDots(placed);
    this.renderLinks(nodes);
    this.renderUnplaced([...nodes.values()].filter((n) => !hasPosition(n)));
    this.renderDetail(nodes.get(this.selected));
  }

  renderDots(placed) {
    const keep = new Set();
    // Dots shrink with the square root of the count, so that their total area stays about the
    // same, down to a size that is still seen and still takes a click.
    const r = placed.length > CROWDED_AFTER ? Math.max(3.5, 9 * Math.sqrt(CROWDED_AFTER / placed.length)) : 9;
    for (const n of placed) {
      keep.add(n.key);
      let d = this.dots.get(n.key);
      if (!d) {
        d = {
          g: svg('g', { class: n.self ? 'node self' : 'node', 'data-node': n.key, tabindex: 0, role: 'button' }),
          circle: svg('circle'),
          label: svg('text', { class: 'node-label' }),
          bat: svg('text', { class: 'node-bat' }),
          title: svg('title'),
        };
        d.g.append(d.title, d.circle, d.label, d.bat);
        d.g.addEventListener('click', () => this.select(n.key));
        d.g.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); this.select(n.key); } });
        this.dots.set(n.key, d);
        this.nodeLayer.append(d.g);
      }
      const p = this.project(n);
      setAttrs(d.g, { transform: `translate(${p.x.toFixed(1)},${p.y.toFixed(1)})`, 'aria-label': n.name });
      d.g.classList.toggle('selected', this.selected === n.key);
      const dotR = n.self ? r + 2 : r;
      setAttrs(d.circle, { r: dotR.toFixed(1) });
      setAttrs(d.label, { y: (dotR + 12).toFixed(1) });
      setAttrs(d.bat, { y: (dotR + 24).toFixed(1) });
      setText(d.label, n.name);
      // The map keeps its labels short: the voltage is in the node's details.
      const bat = n.batteryPct ? `${n.batteryPct}%` : batteryText(n);
      const streams = n.streams.length ? `${n.streams.length} stream${n.streams.length > 1 ? 's' : ''}` : '';
      setText(d.bat, [bat, streams].filter(Boolean).join(' · '));
      setText(d.title, `${n.name}${n.streams.length ? `: ${n.streams.map((s) => s.id).join(', ')}` : ''}`);
    }
    for (const [key, d] of this.dots) {
      if (keep.has(key)) continue;
      d.g.remove();
      this.dots.delete(key);
    }
    // The selected node and this one drawn last, so that their labels lie over the other dots.
    const top = [SELF, this.selected].filter((key, i, all) => key && all.indexOf(key) === i && this.dots.has(key))
      .map((key) => this.dots.get(key).g);
    const tail = [...this.nodeLayer.children].slice(-top.length);
    if (top.some((g, i) => tail[i] !== g)) this.nodeLayer.append(...top);
  }

  renderLinks(nodes) {
    const keep = new Set();
    for (const n of nodes.values()) {
      if (n.self || n.nextHop === undefined || !hasPosition(n)) continue;
      // An originator reached through another one links to it; one heard directly, to this node.
      const hop = n.nextHop === nodes.get(SELF).mac ? SELF : n.nextHop;
      const via = hop && hop !== n.key && nodes.has(hop) ? nodes.get(hop) : nodes.get(SELF);
      if (!hasPosition(via)) continue;
      keep.add(n.key);
      let l = this.links.get(n.key);
      if (!l) {
        l = { line: svg('line', { 'data-link': n.key }), title: svg('title') };
        l.line.append(l.title);
        this.links.set(n.key, l);
        this.linkLayer.append(l.line);
      }
      const a = this.project(n);
      const b = this.project(via);
      const q = tqQuality(n.tq || 0);
      setAttrs(l.line, {
        x1: a.x.toFixed(1), y1: a.y.toFixed(1), x2: b.x.toFixed(1), y2: b.y.toFixed(1),
        class: `edge tq-${q.word}`, 'stroke-width': (1.5 + (q.pct / 100) * 3).toFixed(1), 'data-via': via.key,
      });
      setText(l.title, `${n.name} → ${via.name}: ${metresText(distanceMetres(n, via))}, TQ ${n.tq ?? '?'} (${q.word})`);
    }
    for (const [key, l] of this.links) {
      if (keep.has(key)) continue;
      l.line.remove();
      this.links.delete(key);
    }
  }

  renderUnplaced(list) {
    const key = list.map((n) => `${n.key}|${n.name}|${batteryText(n)}|${n.streams.length}`).join('\n');
    if (key === this.unplacedKey && this.unplaced.firstChild) return;
    this.unplacedKey = key;
    if (list.length === 0) {
      this.unplaced.replaceChildren(h('li', { class: 'muted', text: 'Every node has a position.' }));
      return;
    }
    this.unplaced.replaceChildren(...list.sort((a, b) => COLLATOR.compare(a.name, b.name)).map((n) => h('li', {},
      h('button', { type: 'button', class: 'linkish', 'data-node': n.key, onclick: () => this.select(n.key) }, n.name),
      h('span', { class: 'muted', text: ` ${[batteryText(n), n.streams.length ? `${n.streams.length} streams` : ''].filter(Boolean).join(' · ')}` }))));
  }

  select(key) {
    this.selected = this.selected === key ? null : key;
    this.render();
  }

  // The selected node: what it holds, with the stream card's own actions, and its dashboard.
  renderDetail(n) {
    if (!n) {
      this.detail.hidden = true;
      this.detailKey = '';
      return;
    }
    // Rebuilt only when what it shows changed, so a refresh does not take a pressed button away.
    const sig = JSON.stringify([n.key, n.name, n.ip, batteryText(n), n.tq, n.streams]);
    this.detail.hidden = false;
    if (sig === this.detailKey) return;
    this.detailKey = sig;
    const streamsPanel = this.ctx.panels.get('streams');
    const items = n.streams.map((s) => h('li', { 'data-stream': s.id },
      h('code', { text: s.id }),
      h('span', { class: 'row-actions' },
        s.local ? null : h('button', { type: 'button', class: 'btn', 'data-action': 'route', 'data-stream': s.id,
          onclick: () => streamsPanel.bringHere(s.id) }, 'Bring here'),
        h('button', { type: 'button', class: 'btn ghost', 'data-action': 'play', 'data-stream': s.id,
          onclick: () => this.play(s) }, 'Play'))));
    const facts = [n.mac, n.ip, batteryText(n) && `battery ${batteryText(n)}`, !n.self && n.tq ? `TQ ${n.tq}` : ''].filter(Boolean).join(' · ');
    const dashboard = n.ip && !n.self
      ? h('a', { href: `${location.protocol}//${n.ip}${location.port ? `:${location.port}` : ''}/`, class: 'node-link', target: '_blank', rel: 'noopener' }, `Open ${n.name}'s dashboard`)
      : null;
    this.detail.replaceChildren(
      h('div', { class: 'player-head' }, h('strong', { text: n.self ? `${n.name} (this node)` : n.name }),
        h('button', { type: 'button', class: 'btn ghost', onclick: () => this.select(n.key) }, 'Close')),
      facts ? h('p', { class: 'muted small', text: facts }) : null,
      items.length ? h('ul', { class: 'plain map-streams' }, items) : emptyState('It holds no stream.'),
      dashboard);
  }

  // Plays in the stream card's player, brought into view: one player for the whole dashboard.
  async play(s) {
    const streamsPanel = this.ctx.panels.get('streams');
    const started = streamsPanel.play(s.id, s.local);
    streamsPanel.player.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    await started;
  }
}
