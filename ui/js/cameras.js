// Action cameras on the access point: presence and battery per brand, record start and stop.
import { getJSON, postJSON } from './api.js';
import { h } from './dom.js';
import { Panel, statusLine } from './panel.js';

const BRANDS = ['GoPro', 'DJI', 'Insta360', 'RunCam'];

export class CamerasPanel extends Panel {
  constructor(ctx) {
    // Each status call may probe the access point for a second per candidate: not too often.
    super({ id: 'cameras', title: 'Action cameras', intervalMs: 15000 });
    this.ctx = ctx;
    this.status = statusLine();
    this.grid = h('div', { class: 'cams' });
    this.show(this.grid, this.status.el);
  }

  async refresh() {
    const results = await Promise.all(BRANDS.map((brand) =>
      getJSON(`/api/action-camera/status?brand=${encodeURIComponent(brand)}`).then((s) => ({ brand, s }), (err) => ({ brand, err }))));
    this.grid.replaceChildren(...results.map((r) => this.card(r)));
    const failed = results.filter((r) => r.err);
    if (failed.length === results.length) throw failed[0].err;
  }

  card({ brand, s, err }) {
    const rec = (action, label) => h('button', {
      type: 'button', class: action === 'record-start' ? 'btn rec' : 'btn ghost', 'data-brand': brand, 'data-action': action,
      disabled: !(s && s.connected), title: s && s.connected ? null : `No ${brand} camera to command`,
      onclick: () => this.control(brand, action),
    }, label);
    let body;
    if (err) body = h('p', { class: 'error', text: err.message });
    else if (!s.connected) body = h('p', { class: 'empty', text: 'Not on the access point.' });
    else {
      body = h('dl', { class: 'kv' },
        h('dt', { text: 'Status' }), h('dd', { text: s.status }),
        h('dt', { text: 'Address' }), h('dd', { text: s.ip || '—' }),
        h('dt', { text: 'Battery' }), h('dd', { text: s.batteryPct == null ? 'unknown' : `${s.batteryPct}%` }),
        h('dt', { text: 'Card free' }), h('dd', { text: s.sdSpaceGB == null ? 'unknown' : `${s.sdSpaceGB} GB` }));
    }
    return h('div', { class: 'cam', 'data-brand': brand },
      h('div', { class: 'cam-head' }, h('strong', { text: brand }),
        s && s.mock ? h('span', { class: 'pill', text: 'simulated' }) : null,
        s ? h('span', { class: s.connected ? 'pill ok' : 'pill', text: s.connected ? 'connected' : 'absent' }) : null),
      body,
      h('div', { class: 'row' }, rec('record-start', 'Record'), rec('record-stop', 'Stop')));
  }

  async control(brand, action) {
    this.status.busy(`Sending ${action} to ${brand}…`);
    try {
      const res = await postJSON('/api/action-camera/control', { brand, action });
      const d = res.data;
      this.status.ok(d.msg || `${brand}: command sent to ${d.cameraIp} (${d.status}).`);
    } catch (err) {
      this.status.fail(err);
    }
  }
}
