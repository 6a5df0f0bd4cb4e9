// Operations views: the audit log, the node's metrics and the ingest governor.
import { getJSON, postJSON, request } from './api.js';
import { formatDateTime, h, parseNodeTime } from './dom.js';
import { Panel, emptyState, statusLine } from './panel.js';

export class AuditPanel extends Panel {
  constructor() {
    super({ id: 'audit', title: 'Audit events', wide: true, intervalMs: 4000 });
    this.list = h('div', { class: 'table-wrap scroll' });
    this.show(this.list);
  }

  async refresh() {
    const events = await getJSON('/api/audit');
    if (!Array.isArray(events)) throw new Error('GET /api/audit failed: the answer is not a list');
    if (events.length === 0) {
      this.list.replaceChildren(emptyState('No audit events since the agent started.'));
      return;
    }
    // Newest first: the log keeps its newest 100 in arrival order.
    const rows = [...events].reverse().map((e) => h('tr', { class: `lvl-${e.level}` },
      h('td', { 'data-label': 'Time', text: formatDateTime(parseNodeTime(e.timestamp)) }),
      h('td', { 'data-label': 'Service', text: e.service }),
      h('td', { 'data-label': 'Level' }, h('span', { class: `pill lvl ${e.level}`, text: e.level })),
      h('td', { 'data-label': 'Message', class: 'msg', text: e.message })));
    this.list.replaceChildren(h('table', { class: 'grid stack' },
      h('thead', {}, h('tr', {}, ['Time', 'Service', 'Level', 'Message'].map((t) => h('th', { text: t })))),
      h('tbody', {}, rows)));
  }
}

const METRIC_LABELS = {
  velorand_streams_total: 'Streams in registry',
  velorand_avg_tq: 'Average TQ',
  velorand_bla_enabled: 'Bridge loop avoidance',
  velorand_gw_mode: 'Gateway mode',
};

export class MetricsPanel extends Panel {
  constructor() {
    super({ id: 'metrics', title: 'Metrics', intervalMs: 5000 });
  }

  async refresh() {
    const res = await request('GET', '/api/metrics', { expect: 'text' });
    const items = res.data.split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#')).map((l) => {
      const [name, value] = l.split(/\s+/);
      return h('div', { class: 'metric' }, h('span', { class: 'metric-value', text: value ?? '—' }),
        h('span', { class: 'metric-name', text: METRIC_LABELS[name] || name, title: name }));
    });
    this.show(items.length ? h('div', { class: 'metrics' }, items) : emptyState('The node reported no metrics.'));
  }
}

export class GovernorPanel extends Panel {
  constructor(ctx) {
    super({ id: 'governor', title: 'Ingest governor', intervalMs: 5000 });
    this.ctx = ctx;
    this.view = h('div');
    this.status = statusLine();
    this.streamInput = h('input', { id: 'preset-stream', name: 'streamId', placeholder: 'stream id', autocomplete: 'off' });
    this.presetSelect = h('select', { id: 'preset-action', name: 'action' },
      h('option', { value: 'throttle', text: 'throttle' }), h('option', { value: 'normal', text: 'normal' }));
    const presetForm = h('form', { class: 'inline-form', onsubmit: (ev) => { ev.preventDefault(); this.preset(); } },
      h('label', { for: 'preset-stream', text: 'Preset' }), this.streamInput, this.presetSelect,
      h('button', { type: 'submit', class: 'btn' }, 'Apply'));
    const inject = h('button', { type: 'button', class: 'btn danger', onclick: () => this.inject() }, 'Inject failure');
    this.show(this.view, presetForm, h('div', { class: 'row' }, inject,
      h('span', { class: 'muted small', text: 'kills the ingest process once (emulation mode only)' })), this.status.el);
  }

  async refresh() {
    const g = await getJSON('/api/debug/governor');
    this.view.replaceChildren(h('dl', { class: 'kv' },
      h('dt', { text: 'Ingest command' }), h('dd', { text: g.managed ? 'configured' : 'none configured' }),
      h('dt', { text: 'Process' }), h('dd', {}, h('span', { class: g.running ? 'pill ok' : 'pill warn', text: g.running ? 'running' : 'not running' })),
      h('dt', { text: 'Restarts' }), h('dd', { text: String(g.restarts) })));
  }

  async preset() {
    const streamId = this.streamInput.value.trim();
    const action = this.presetSelect.value;
    this.status.busy(`Applying ${action}…`);
    try {
      await postJSON('/api/stream/control', { streamId, action });
      this.status.ok(`Preset ${action} requested for ${streamId || 'the ingest stream'}.`);
      this.ctx.refreshSoon('audit', 'governor');
    } catch (err) {
      this.status.fail(err);
    }
  }

  async inject() {
    this.status.busy('Injecting failure…');
    try {
      const res = await postJSON('/api/debug/governor', {});
      this.status.ok(`Governor: ${res.data.status}.`);
      this.ctx.refreshSoon('audit', 'governor');
    } catch (err) {
      this.status.fail(err);
    }
  }
}
