// The mesh as this node sees it: itself first, then every originator with its next hop and
// link quality, drawn as a small graph, with battery where the node knows it. Nodes heard only
// through stream discovery beacons are listed beside it.
import { getJSON, nodeNow } from './api.js';
import { LineChart } from './charts.js';
import { formatAge, h, parseNodeTime, svg, tqQuality } from './dom.js';
import { Panel, emptyState } from './panel.js';

const W = 360;
const H = 240;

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
    this.table = h('div', { class: 'table-wrap' });
    this.heard = h('div', { class: 'heard' });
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

  renderGraph(nodes) {
    const [self, ...others] = nodes;
    const cx = W / 2;
    const cy = H / 2;
    const pos = new Map();
    pos.set(self.MACAddress, { x: cx, y: cy });
    const r = Math.min(W, H) / 2 - 42;
    others.forEach((n, i) => {
      const a = -Math.PI / 2 + (2 * Math.PI * (i + 0.5)) / others.length;
      pos.set(n.MACAddress, { x: cx + r * 1.35 * Math.cos(a), y: cy + r * Math.sin(a) });
    });
    const edges = svg('g', { class: 'edges' });
    const dots = svg('g', { class: 'nodes' });
    for (const n of others) {
      // An originator reached through another originator hangs off that one, else off this node.
      const via = n.NextHop && n.NextHop !== n.MACAddress && pos.has(n.NextHop) ? pos.get(n.NextHop) : pos.get(self.MACAddress);
      const p = pos.get(n.MACAddress);
      const q = tqQuality(n.TQ || 0);
      edges.append(svg('line', { x1: via.x, y1: via.y, x2: p.x, y2: p.y, class: `edge tq-${q.word}`, 'stroke-width': 1 + (q.pct / 100) * 4 }));
      edges.append(svg('text', { x: (via.x + p.x) / 2, y: (via.y + p.y) / 2 - 4, class: 'edge-label', text: `TQ ${n.TQ}` }));
    }
    nodes.forEach((n, i) => {
      const p = pos.get(n.MACAddress);
      const bat = batteryText(n);
      dots.append(svg('g', { class: i === 0 ? 'node self' : 'node', transform: `translate(${p.x.toFixed(1)},${p.y.toFixed(1)})` },
        svg('circle', { r: i === 0 ? 16 : 12 }),
        svg('text', { y: i === 0 ? 31 : 27, class: 'node-label', text: label(n, this.names) }),
        bat ? svg('text', { y: i === 0 ? 44 : 40, class: 'node-bat', text: `battery ${bat}` }) : null));
    });
    const graph = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': `Mesh graph of ${nodes.length} nodes` }, edges, dots);
    this.graph.replaceChildren(graph);
  }

  renderTable(nodes) {
    const rows = nodes.map((n, i) => h('tr', {},
      h('td', { 'data-label': 'Node' }, label(n, this.names), i === 0 ? h('span', { class: 'pill', text: 'this node' }) : null),
      h('td', { 'data-label': 'Address' }, h('code', { text: n.MACAddress || '—' })),
      h('td', { 'data-label': 'Next hop', text: n.NextHop || '—' }),
      h('td', { 'data-label': 'TQ', text: String(n.TQ ?? '—') }),
      h('td', { 'data-label': 'Battery', text: batteryText(n) || 'unknown' })));
    this.table.replaceChildren(h('table', { class: 'grid stack' },
      h('thead', {}, h('tr', {}, ['Node', 'Address', 'Next hop', 'TQ', 'Battery'].map((t) => h('th', { text: t })))),
      h('tbody', {}, rows)));
    if (nodes.length === 1) this.table.append(emptyState('No other mesh node is in the originator table.'));
  }

  renderHeard() {
    if (this.beacons.length === 0) {
      this.heard.replaceChildren(emptyState('No other node has announced itself in the last 15 s.'));
      return;
    }
    const now = nodeNow();
    const items = [...this.beacons].sort((a, b) => String(a.ID).localeCompare(String(b.ID))).map((b) => {
      const seen = parseNodeTime(b.LastSeen);
      return h('li', {},
        h('strong', { text: b.SourceNode }),
        h('span', { class: 'muted', text: ` ${b.SourceIP || ''} · TQ ${b.TQ ?? '?'} · ${seen === null ? '' : `${formatAge(now - seen)} ago`}` }));
    });
    this.heard.replaceChildren(h('ul', { class: 'plain' }, items));
  }
}
