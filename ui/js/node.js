// This node: its name (with rename), access-point address, version and run modes; its GPS fix;
// and the mesh network setting with its hash.
import { getJSON, postJSON, request } from './api.js';
import { formatDateTime, h, parseNodeTime } from './dom.js';
import { Panel, statusLine } from './panel.js';

function dl(pairs) {
  return h('dl', { class: 'kv' }, pairs.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', {}, v)]));
}

export class NodePanel extends Panel {
  constructor(ctx) {
    super({ id: 'node', title: 'Node', intervalMs: 5000 });
    this.ctx = ctx;
    this.info = h('div');
    this.config = h('div');
    this.status = statusLine();
    this.nameInput = h('input', { id: 'rename-input', name: 'name', required: true, maxlength: 64, autocomplete: 'off', placeholder: 'new node name' });
    const form = h('form', { class: 'inline-form', onsubmit: (ev) => { ev.preventDefault(); this.rename(); } },
      h('label', { for: 'rename-input', text: 'Rename' }), this.nameInput,
      h('button', { type: 'submit', class: 'btn' }, 'Save'));
    this.healthOut = statusLine();
    const health = h('button', { type: 'button', class: 'btn ghost', onclick: () => this.health() }, 'Run health check');
    this.show(this.info, form, this.status.el, this.config,
      h('div', { class: 'row' }, health, h('span', { class: 'muted small', text: 'pings the internet and reads the radio log on the node' })),
      this.healthOut.el);
  }

  async refresh() {
    const info = await getJSON('/api/info');
    this.ctx.setNodeName(info.name);
    this.info.replaceChildren(dl([
      ['Name', h('strong', { id: 'node-name', text: info.name || '(unnamed)' })],
      ['Access point', info.ap_ip || 'no address'],
      ['Agent version', info.version || '—'],
    ]));
    try {
      const c = await getJSON('/api/debug/config');
      const modes = [c.emuMode && 'emulation', c.mockMode && 'mock', c.debugMode && 'debug'].filter(Boolean).join(', ') || 'normal';
      this.config.replaceChildren(dl([
        ['Mode', modes],
        ['Discovery port', String(c.udpPort)],
        ['Simulated peers', c.simPeers || 'none'],
      ]));
    } catch (err) {
      this.config.replaceChildren(h('p', { class: 'error', text: err.message }));
    }
  }

  async rename() {
    const name = this.nameInput.value.trim();
    if (!name) {
      this.status.fail('Type a name first.');
      return;
    }
    this.status.busy('Renaming…');
    try {
      const res = await postJSON('/api/info', { name });
      if (res.data.name !== name) throw new Error(`The node kept the name ${res.data.name}.`);
      this.ctx.setNodeName(res.data.name);
      this.nameInput.value = '';
      this.status.ok(`Renamed to ${res.data.name}. Other nodes learn the new name after this agent restarts.`);
      this.ctx.refreshSoon('node', 'mesh', 'audit');
    } catch (err) {
      this.status.fail(err);
    }
  }

  async health() {
    this.healthOut.busy('Checking (takes a few seconds)…');
    try {
      const r = await getJSON('/api/debug/health', { timeoutMs: 20000 });
      this.healthOut.ok(`Internet ${r.internet_reachable ? 'reachable' : 'not reachable'} · ${r.mesh_neighbors} mesh neighbours · ` +
        `${r.mem_usage_mb} MB heap · radio ${r.radio_spi_hang ? 'SPI HANG' : 'ok'}`);
    } catch (err) {
      this.healthOut.fail(err);
    }
  }
}

export class GpsPanel extends Panel {
  constructor() {
    super({ id: 'gps', title: 'GPS', intervalMs: 3000 });
  }

  async refresh() {
    const g = await getJSON('/api/gps');
    const when = parseNodeTime(g.time);
    if (when === null) {
      this.show(h('p', { class: 'empty', text: 'No position: this node has not received a GPS reading.' }));
      return;
    }
    this.show(
      h('p', {}, h('span', { class: g.fix ? 'pill ok' : 'pill warn', text: g.fix ? 'fix' : 'no fix' }),
        ` ${g.satellite} satellites`),
      dl([
        ['Latitude', g.lat.toFixed(6)],
        ['Longitude', g.lon.toFixed(6)],
        ['Altitude', `${g.alt} m`],
        ['Speed', `${g.speed}`],
        ['Updated', formatDateTime(when)],
      ]));
  }
}

export class NetworkPanel extends Panel {
  constructor(ctx) {
    super({ id: 'network', title: 'Network', intervalMs: 10000 });
    this.ctx = ctx;
    this.view = h('div');
    this.status = statusLine();
    this.nameInput = h('input', { id: 'net-name', name: 'networkName', required: true, autocomplete: 'off' });
    this.passInput = h('input', { id: 'net-pass', name: 'networkPass', type: 'password', autocomplete: 'new-password', placeholder: 'unchanged default if empty' });
    const form = h('form', { class: 'stack-form', onsubmit: (ev) => { ev.preventDefault(); this.save(); } },
      h('label', { for: 'net-name', text: 'Network name' }), this.nameInput,
      h('label', { for: 'net-pass', text: 'Password' }), this.passInput,
      h('button', { type: 'submit', class: 'btn' }, 'Set network'));
    this.show(this.view, form, this.status.el);
  }

  render(n) {
    this.view.replaceChildren(dl([
      ['Name', h('strong', { text: n.networkName })],
      ['Hash', h('code', { class: 'hash', text: n.networkHash })],
      ['Configured', n.configured ? 'yes' : 'no'],
    ]));
  }

  async refresh() {
    this.render(await getJSON('/api/mesh/network'));
  }

  async save() {
    const networkName = this.nameInput.value.trim();
    if (!networkName) {
      this.status.fail('A network name is required.');
      return;
    }
    this.status.busy('Saving…');
    try {
      const res = await request('PUT', '/api/mesh/network', { json: { networkName, networkPass: this.passInput.value } });
      this.render(res.data);
      this.passInput.value = '';
      this.status.ok('Saved on this node. The password is never shown again.');
    } catch (err) {
      this.status.fail(err);
    }
  }
}
