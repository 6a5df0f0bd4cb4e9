// The dashboard: builds the panels, refreshes each on its own period (skipping a panel whose last
// refresh is still running, pausing while the tab is hidden), and keeps the page address in step
// with the section in view (/app/<section>), which the node answers with this same page.
import { h } from './dom.js';
import { CamerasPanel } from './cameras.js';
import { MeshPanel } from './mesh.js';
import { MapPanel } from './mesh_map.js';
import { GpsPanel, NetworkPanel, NodePanel } from './node.js';
import { AuditPanel, GovernorPanel, MetricsPanel } from './ops.js';
import { StreamsPanel } from './streams.js';
import { SupportPanel } from './support.js';

const TICK_MS = 1000;

class Dashboard {
  constructor() {
    this.state = { nodeName: '', streams: [] };
    this.listeners = new Map();
    this.panels = new Map();
    this.subscribe('streams', (list) => { this.state.streams = list; });
  }

  subscribe(topic, fn) {
    if (!this.listeners.has(topic)) this.listeners.set(topic, []);
    this.listeners.get(topic).push(fn);
  }

  publish(topic, value) {
    for (const fn of this.listeners.get(topic) || []) fn(value);
  }

  setNodeName(name) {
    if (typeof name !== 'string') return;
    this.state.nodeName = name;
    const title = name ? `${name} · velorand` : 'velorand node';
    document.getElementById('node-title').textContent = name || 'velorand node';
    document.title = title;
  }

  // Refreshes the named panels now (after an action that changes what they show).
  refreshSoon(...ids) {
    for (const id of ids) {
      const p = this.panels.get(id);
      if (p) setTimeout(() => p.run(), 150);
    }
  }

  add(panel) {
    this.panels.set(panel.id, panel);
  }

  mount() {
    const main = document.getElementById('panels');
    const nav = document.getElementById('nav');
    for (const p of this.panels.values()) {
      main.append(p.el);
      nav.append(h('a', { href: `/app/${p.id}`, 'data-section': p.id, onclick: (ev) => this.go(ev, p.id) }, p.title));
    }
    const first = location.pathname.replace(/^\/app\/?/, '').split('/')[0];
    if (first && this.panels.has(first)) {
      requestAnimationFrame(() => this.panels.get(first).el.scrollIntoView());
      this.markNav(first);
    }
    window.addEventListener('popstate', () => {
      const id = location.pathname.replace(/^\/app\/?/, '').split('/')[0];
      if (this.panels.has(id)) this.panels.get(id).el.scrollIntoView({ behavior: 'smooth' });
      this.markNav(id);
    });
  }

  go(ev, id) {
    ev.preventDefault();
    history.pushState({}, '', `/app/${id}`);
    this.panels.get(id).el.scrollIntoView({ behavior: 'smooth' });
    this.markNav(id);
  }

  markNav(id) {
    for (const a of document.querySelectorAll('#nav a')) {
      if (a.dataset.section === id) a.setAttribute('aria-current', 'true');
      else a.removeAttribute('aria-current');
    }
  }

  updateConnection() {
    const conn = document.getElementById('conn');
    const panels = [...this.panels.values()];
    const down = panels.filter((p) => !p.errorEl.hidden);
    const unreachable = down.some((p) => /did not answer|no answer within/.test(p.errorEl.textContent));
    if (unreachable) {
      conn.dataset.state = 'down';
      conn.textContent = 'node not answering';
    } else if (down.length) {
      conn.dataset.state = 'partial';
      conn.textContent = `connected · ${down.length} view${down.length > 1 ? 's' : ''} with errors`;
    } else if (panels.some((p) => p.lastRun)) {
      conn.dataset.state = 'ok';
      conn.textContent = `connected to ${location.host}`;
    }
  }

  start() {
    const tick = async () => {
      if (document.visibilityState === 'hidden') return;
      const now = Date.now();
      for (const p of this.panels.values()) {
        if (!p.inFlight && now - p.lastRun >= p.intervalMs) p.run().then(() => this.updateConnection());
      }
    };
    tick();
    setInterval(tick, TICK_MS);
    document.addEventListener('visibilitychange', tick);
  }
}

const dash = new Dashboard();
dash.add(new NodePanel(dash));
dash.add(new StreamsPanel(dash));
dash.add(new MapPanel(dash));
dash.add(new MeshPanel(dash));
dash.add(new GpsPanel(dash));
dash.add(new NetworkPanel(dash));
dash.add(new AuditPanel(dash));
dash.add(new MetricsPanel(dash));
dash.add(new GovernorPanel(dash));
dash.add(new CamerasPanel(dash));
dash.add(new SupportPanel(dash));
dash.mount();
dash.start();
// For the console and the scale benchmark (bench/dashboard_scale.mjs), which runs panels by hand.
window.velorandDashboard = dash;
