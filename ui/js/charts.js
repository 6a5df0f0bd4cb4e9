// Small line charts of the node's recent history (GET /api/history): time runs from the oldest
// sample on the left to now on the right, labelled in minutes ago. Series are kept by key and
// their paths rewritten in place, so a refresh never rebuilds the chart.
import { h, svg } from './dom.js';

const W = 320;
const H = 120;
const PAD = { l: 30, r: 12, t: 8, b: 28 };
const PALETTE = ['#3fb6a8', '#d29922', '#a371f7', '#3fb950', '#f85149', '#58a6ff', '#db61a2', '#e3b341'];

function niceMinutes(span) {
  for (const step of [1, 2, 5, 10, 15, 30]) if (span / step <= 6) return step;
  return 60;
}

export class LineChart {
  // yMax: the top of the value axis (TQ 255, battery 100); unit is shown after the top value.
  constructor({ title, yMax, unit = '' }) {
    this.yMax = yMax;
    this.unit = unit;
    this.series = new Map(); // key -> {path, item}
    this.axis = svg('g', { class: 'chart-axis' });
    this.lines = svg('g', { class: 'chart-lines' });
    this.svg = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': title, 'data-points': 0 }, this.axis, this.lines);
    this.legend = h('ul', { class: 'chart-legend' });
    this.empty = h('p', { class: 'empty', text: 'No samples yet.' });
    this.el = h('figure', { class: 'chart' }, h('figcaption', { text: title }), this.svg, this.legend, this.empty);
    this.spanMin = -1;
  }

  // series: [{key, label, points: [{ago: seconds, value: number|null}]}], oldest point first.
  update(series, spanSeconds) {
    const spanMin = Math.max(1, Math.ceil(spanSeconds / 60));
    if (spanMin !== this.spanMin) this.drawAxis(spanMin);
    // Every series has the same sample times, and values repeat (TQ is a whole number to 255):
    // each coordinate's text is worked out once per update, not once per point of every line.
    const xs = new Map();
    const ys = new Map();
    const x = (ago) => {
      let t = xs.get(ago);
      if (t === undefined) xs.set(ago, (t = (PAD.l + (W - PAD.l - PAD.r) * (1 - ago / (spanMin * 60))).toFixed(1)));
      return t;
    };
    const y = (v) => {
      let t = ys.get(v);
      if (t === undefined) ys.set(v, (t = (PAD.t + (H - PAD.t - PAD.b) * (1 - Math.max(0, Math.min(this.yMax, v)) / this.yMax)).toFixed(1)));
      return t;
    };
    let total = 0;
    const seen = new Set();
    series.forEach((s, i) => {
      seen.add(s.key);
      let entry = this.series.get(s.key);
      if (!entry) {
        const colour = PALETTE[this.series.size % PALETTE.length];
        entry = {
          path: svg('path', { class: 'chart-line', stroke: colour, 'data-series': s.key }),
          item: h('li', {}, h('span', { class: 'swatch', style: `background:${colour}` }), h('span', { class: 'legend-label' })),
        };
        this.series.set(s.key, entry);
        this.lines.append(entry.path);
      }
      // A gap in the samples (the neighbour was not in the table) breaks the line.
      // A lone sample between gaps still shows, as a dot (a round-capped stub).
      let d = '';
      let run = 0;
      let n = 0;
      for (const p of s.points) {
        if (p.value === null || p.value === undefined) {
          if (run === 1) d += 'h0.1';
          run = 0;
          continue;
        }
        d += `${run ? 'L' : 'M'}${x(p.ago)},${y(p.value)}`;
        run += 1;
        n += 1;
      }
      if (run === 1) d += 'h0.1';
      if (entry.path.getAttribute('d') !== d) entry.path.setAttribute('d', d);
      entry.path.setAttribute('data-points', String(n));
      entry.item.lastChild.textContent = s.label;
      if (this.legend.children[i] !== entry.item) this.legend.insertBefore(entry.item, this.legend.children[i] || null);
      total += n;
    });
    for (const [key, entry] of this.series) {
      if (seen.has(key)) continue;
      entry.path.remove();
      entry.item.remove();
      this.series.delete(key);
    }
    this.svg.setAttribute('data-points', String(total));
    this.empty.hidden = total > 0;
  }

  drawAxis(spanMin) {
    this.spanMin = spanMin;
    const step = niceMinutes(spanMin);
    const x = (m) => PAD.l + (W - PAD.l - PAD.r) * (1 - m / spanMin);
    const bottom = H - PAD.b;
    const parts = [
      svg('line', { x1: PAD.l, y1: bottom, x2: W - PAD.r, y2: bottom, class: 'chart-rule' }),
      svg('line', { x1: PAD.l, y1: PAD.t, x2: W - PAD.r, y2: PAD.t, class: 'chart-grid' }),
      svg('text', { x: PAD.l - 3, y: PAD.t + 4, class: 'chart-tick end', text: `${this.yMax}${this.unit}` }),
      svg('text', { x: PAD.l - 3, y: bottom, class: 'chart-tick end', text: '0' }),
    ];
    for (let m = 0; m <= spanMin; m += step) {
      parts.push(svg('line', { x1: x(m), y1: PAD.t, x2: x(m), y2: bottom, class: 'chart-grid' }));
      parts.push(svg('text', { x: x(m), y: bottom + 11, class: 'chart-tick', text: m === 0 ? 'now' : `${m}` }));
    }
    parts.push(svg('text', { x: (PAD.l + W - PAD.r) / 2, y: H - 3, class: 'chart-tick', text: 'minutes ago' }));
    this.axis.replaceChildren(...parts);
  }
}

// The history's samples as chart series: TQ per originator (labelled by name where a beacon
// told it) and this node's battery.
export function historySeries(history, nameOf) {
  const samples = Array.isArray(history && history.samples) ? history.samples : [];
  const macs = [];
  const known = new Set();
  for (const s of samples) {
    for (const mac of Object.keys(s.tq || {})) if (!known.has(mac)) { known.add(mac); macs.push(mac); }
  }
  const span = samples.length ? Math.max(60, samples[0].agoSeconds) : 60;
  const tq = macs.sort().map((mac) => ({
    key: mac,
    label: nameOf(mac) || mac,
    points: samples.map((s) => ({ ago: s.agoSeconds, value: s.tq ? s.tq[mac] : null })),
  }));
  const battery = [{
    key: 'battery', label: 'this node, %',
    points: samples.map((s) => ({ ago: s.agoSeconds, value: s.batteryPercent })),
  }];
  return { tq, battery, span };
}
