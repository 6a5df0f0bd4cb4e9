// The mesh as this node sees it: itself first, then every originator with its next hop and
// link quality, drawn as a small graph, with battery where the node knows it. Nodes heard only
// through stream discovery beacons are listed beside it.
import { getJSON, nodeNow } from './api.js';
import { LineChart } from './charts.js';
import { formatAge, h, parseNodeTime, placeInOrder, setAttrs, setText, svg, tqQuality } from './dom.js';
import { Panel, emptyState } from './panel.js';

const W = 360;
const H = 240;
// Originators beyond which the graph is drawn without labels (see renderGraph).
const DENSE_AFTER = 24;
const SELF_KEY = 'self';
const COLLATOR = new Intl.Collator();

function batteryText(n) {
  if (n.batteryPct) return `${n.batteryPct}%${n.batteryV ? ` · ${n.batteryV.toFixed(1)} V` : ''}`;
  if (n.batteryV) return `${n.batteryV.toFixed(1)} V`;
  return '';
}

// batman-adv knows nodes by MAC only; their discovery beacons say which name goes with which.
function label(n, names) {
  return names.get(n.MACAddress) || n.Name || n.MACAddress || '?';
}

export class MeshPanel extends Panel {
  constructor(ctx) {
    super({ id: 'mesh', title: 'Mesh', wide: true });
    this.ctx = ctx;
    this.graph = h('div', { class: 'graph' });
    this.edgeLayer = svg('g', { class: 'edges' });
    this.dotLayer = svg('g', { class: 'nodes' });
    this.graphSvg = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img' }, this.edgeLayer, this.dotLayer);
    this.edges = new Map(); // MAC -> {line, label}
    this.dots = new Map(); // MAC (this node: 'self') -> {g, title, circle, label, bat}
    this.selectedDot = null;
    this.table = h('div', { class: 'table-wrap scroll' });
    this.tbody = h('tbody');
    this.alone = emptyState('No other mesh node is in the originator table.');
    this.table.append(h('table', { class: 'grid stack' },
      h('thead', {}, h('tr', {}, ['Node', 'Address', 'Next hop', 'TQ', 'Battery'].map((t) => h('th', { text: t })))),
      this.tbody), this.alone);
    this.rows = new Map(); // MAC (this node: 'self') -> {tr, tq, sig}
    this.heard = h('div', { class: 'heard scroll' });
    this.heardList = h('ul', { class: 'plain' });
    this.heardItems = new Map(); // beacon id -> {li, name, facts}
    this.tqChart = new LineChart({ title: 'TQ over the last hour', yMax: 255 });
    this.tqChart.el.hidden = true;
    this.show(this.graph, this.table, this.tqChart.el, h('h3', { text: 'Nodes heard by stream discovery' }), this.heard);
    this.beacons = [];
    this.names = new Map();
    ctx.subscribe('streams', (list) => {
      this.beacons = list.filter((s) => String(s.ID).startsWith('node:') && s.SourceNode !== 'self');
      this.names = new Map(this.beacons.filter((b) => b.SourceMAC).map((b) => [b.SourceMAC, b.SourceNode]));
      this.renderHeard();
    });
    // The map card reads the history; this card shows its TQ lines too.
    ctx.subscribe('history', (series) => {
      this.tqChart.el.hidden = false;
      this.tqChart.update(series.tq, series.span);
    });
  }

  async refresh() {
    const nodes = await getJSON('/api/topology');
    if (!Array.isArray(nodes) || nodes.length === 0) throw new Error('GET /api/topology failed: the answer holds no nodes');
    this.renderGraph(nodes);
    this.renderTable(nodes);
    this.ctx.publish('topology', nodes);
  }

  // The ring of originators around this node. Up to a few dozen every node and link is
  // labelled; beyond that the graph would be a smear of text, so it draws this node's direct
  // neighbours on an inner ring and the nodes reached through them on an outer one, next to
  // their hop, as small dots named on hover, focus or a click. Elements are kept by MAC and
  // moved in place.
  renderGraph(nodes) {
    const [self, ...others] = nodes;
    const dense = others.length > DENSE_AFTER;
    const pos = dense ? denseLayout(self, others) : ringLayout(self, others);
    this.graph.classList.toggle('dense', dense);
    setAttrs(this.graphSvg, { 'aria-label': `Mesh graph of ${nodes.length} nodes` });
    if (this.graphSvg.parentNode !== this.graph) this.graph.replaceChildren(this.graphSvg);
    const edgeOrder = [];
    const dotOrder = [];
    const keepEdges = new Set();
    for (const n of others) {
      // An originator reached through another originator hangs off that one, else off this node.
      const via = n.NextHop && n.NextHop !== n.MACAddress && pos.has(n.NextHop) ? pos.get(n.NextHop) : pos.get(self.MACAddress);
      const p = pos.get(n.MACAddress);
      const q = tqQuality(n.TQ || 0);
      let e = this.edges.get(n.MACAddress);
      if (!e) {
        e = { line: svg('line'), label: svg('text', { class: 'edge-label' }) };
        this.edges.set(n.MACAddress, e);
      }
      setAttrs(e.line, { x1: via.x.toFixed(1), y1: via.y.toFixed(1), x2: p.x.toFixed(1), y2: p.y.toFixed(1), class: `edge tq-${q.word}`,
        'stroke-width': ((dense ? 0.5 : 1) + (q.pct / 100) * (dense ? 1.5 : 4)).toFixed(1) });
      edgeOrder.push(e.line);
      if (!dense) {
        setAttrs(e.label, { x: ((via.x + p.x) / 2).toFixed(1), y: ((via.y + p.y) / 2 - 4).toFixed(1) });
        setText(e.label, `TQ ${n.TQ}`);
        edgeOrder.push(e.label);
      }
      keepEdges.add(n.MACAddress);
    }
    for (const mac of this.edges.keys()) if (!keepEdges.has(mac)) this.edges.delete(mac);
    const keepDots = new Set();
    nodes.forEach((n, i) => {
      const key = i === 0 ? SELF_KEY : n.MACAddress;
      let d = this.dots.get(key);
      if (!d) {
        d = { g: svg('g', { 'data-node': key }), title: svg('title'), circle: svg('circle'), label: svg('text', { class: 'node-label' }),
          bat: svg('text', { class: 'node-bat' }) };
        d.g.append(d.title, d.circle, d.label, d.bat);
        d.g.addEventListener('click', () => this.selectDot(key));
        d.g.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); this.selectDot(key); } });
        this.dots.set(key, d);
      }
      const p = pos.get(n.MACAddress);
      const r = i === 0 ? (dense ? 10 : 16) : (dense ? 3.5 : 12);
      const bat = batteryText(n);
      const name = label(n, this.names);
      setAttrs(d.g, { class: `${i === 0 ? 'node self' : 'node'}${this.selectedDot === key ? ' selected' : ''}`,
        transform: `translate(${p.x.toFixed(1)},${p.y.toFixed(1)})`, tabindex: dense && i > 0 ? 0 : -1 });
      setAttrs(d.circle, { r });
      setAttrs(d.label, { y: r + (dense ? 11 : 15) });
      setAttrs(d.bat, { y: r + (dense ? 23 : 28) });
      setText(d.label, name);
      setText(d.bat, bat ? `battery ${bat}` : '');
      setText(d.title, i === 0 ? `${name} (this node)` : `${name}: TQ ${n.TQ}${n.NextHop && n.NextHop !== 'Direct' ? ` via ${label({ MACAddress: n.NextHop }, this.names)}` : ''}`);
      keepDots.add(key);
      dotOrder.push(d.g);
    });
    for (const key of this.dots.keys()) if (!keepDots.has(key)) this.dots.delete(key);
    if (this.selectedDot && !keepDots.has(this.selectedDot)) this.selectedDot = null;
    placeInOrder(this.edgeLayer, edgeOrder);
    // This node last, so that its dot and label lie over the links that meet there.
    placeInOrder(this.dotLayer, [...dotOrder.slice(1), dotOrder[0]]);
  }

  selectDot(key) {
    this.selectedDot = this.selectedDot === key ? null : key;
    for (const [k, d] of this.dots) d.g.classList.toggle('selected', k === this.selectedDot);
  }

  renderTable(nodes) {
    const rows = nodes.map((n, i) => {
      const name = label(n, this.names);
      const cells = [name, i === 0, n.MACAddress || '—', n.NextHop || '—', batteryText(n) || 'unknown'];
      const sig = cells.join('|');
      const key = i === 0 ? SELF_KEY : n.MACAddress;
      let row = this.rows.get(key);
      if (!row || row.sig !== sig) {
        // TQ changes with nearly every reading: its cell is written in place, below.
        const tq = h('td', { 'data-label': 'TQ' });
        const tr = h('tr', {},
          h('td', { 'data-label': 'Node' }, name, i === 0 ? h('span', { class: 'pill', text: 'this node' }) : null),
          h('td', { 'data-label': 'Address' }, h('code', { text: cells[2] })),
          h('td', { 'data-label': 'Next hop', text: cells[3] }),
          tq,
          h('td', { 'data-label': 'Battery', text: cells[4] }));
        if (row) row.tr.replaceWith(tr);
        row = { tr, tq, sig };
        this.rows.set(key, row);
      }
      setText(row.tq, String(n.TQ ?? '—'));
      return row;
    });
    const keep = new Set(rows);
    for (const [key, row] of this.rows) if (!keep.has(row)) this.rows.delete(key);
    placeInOrder(this.tbody, rows.map((r) => r.tr));
    this.alone.hidden = nodes.length !== 1;
  }

  renderHeard() {
    if (this.beacons.length === 0) {
      this.heardItems.clear();
      this.heard.replaceChildren(emptyState('No other node has announced itself in the last 15 s.'));
      return;
    }
    if (this.heardList.parentNode !== this.heard) this.heard.replaceChildren(this.heardList);
    const now = nodeNow();
    const keep = new Set();
    const items = [...this.beacons].sort((a, b) => COLLATOR.compare(String(a.ID), String(b.ID))).map((b) => {
      let item = this.heardItems.get(b.ID);
      if (!item) {
        item = { li: h('li'), name: h('strong'), facts: h('span', { class: 'muted' }) };
        item.li.append(item.name, item.facts);
        this.heardItems.set(b.ID, item);
      }
      const seen = parseNodeTime(b.LastSeen);
      setText(item.name, b.SourceNode);
      setText(item.facts, ` ${b.SourceIP || ''} · TQ ${b.TQ ?? '?'} · ${seen === null ? '' : `${formatAge(now - seen)} ago`}`);
      keep.add(b.ID);
      return item.li;
    });
    for (const id of this.heardItems.keys()) if (!keep.has(id)) this.heardItems.delete(id);
    placeInOrder(this.heardList, items);
  }
}

function ringLayout(self, others) {
  const cx = W / 2;
  const cy = H / 2;
  const pos = new Map();
  pos.set(self.MACAddress, { x: cx, y: cy });
  const r = Math.min(W, H) / 2 - 42;
  others.forEach((n, i) => {
    const a = -Math.PI / 2 + (2 * Math.PI * (i + 0.5)) / others.length;
    pos.set(n.MACAddress, { x: cx + r * 1.35 * Math.cos(a), y: cy + r * Math.sin(a) });
  });
  return pos;
}

// Direct neighbours evenly on the inner ring; every other node on the outer ring, in the order
// of its hop on the inner one, so that the links fan outwards instead of crossing the graph.
function denseLayout(self, others) {
  const cx = W / 2;
  const cy = H / 2;
  const pos = new Map();
  pos.set(self.MACAddress, { x: cx, y: cy });
  const isDirect = (n) => !n.NextHop || n.NextHop === 'Direct' || n.NextHop === n.MACAddress || n.NextHop === self.MACAddress;
  const inner = others.filter(isDirect);
  const innerIndex = new Map(inner.map((n, i) => [n.MACAddress, i]));
  const outer = others.filter((n) => !isDirect(n))
    .map((n) => ({ n, at: innerIndex.has(n.NextHop) ? innerIndex.get(n.NextHop) : inner.length }))
    .sort((a, b) => a.at - b.at || (a.n.MACAddress < b.n.MACAddress ? -1 : 1));
  const place = (list, rx, ry) => list.forEach((n, i) => {
    const a = -Math.PI / 2 + (2 * Math.PI * (i + 0.5)) / list.length;
    pos.set(n.MACAddress, { x: cx + rx * Math.cos(a), y: cy + ry * Math.sin(a) });
  });
  const ring = outer.length ? [0.45, 0.42] : [0.9, 0.85];
  place(inner, (W / 2 - 18) * ring[0], (H / 2 - 18) * ring[1]);
  place(outer.map((o) => o.n), W / 2 - 14, H / 2 - 14);
  return pos;
}
