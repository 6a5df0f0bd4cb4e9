// The streams this node knows, with "bring here" (a route request) and a WHEP player.
import { getJSON, nodeNow, postJSON } from './api.js';
import { formatAge, h, parseNodeTime, tqQuality } from './dom.js';
import { Panel, emptyState, statusLine } from './panel.js';
import { WhepSession } from './whep.js';

const BEACON_PREFIX = 'node:';

export class StreamsPanel extends Panel {
  constructor(ctx) {
    super({ id: 'streams', title: 'Streams', wide: true });
    this.ctx = ctx;
    this.status = statusLine();
    this.table = h('div', { class: 'table-wrap' });
    this.player = h('div', { class: 'player', hidden: true });
    this.session = null;
    this.show(this.table, this.status.el, this.player);
  }

  isLocal(s) {
    return s.SourceNode === 'self' || s.SourceNode === 'LOCAL-CLIENT' || s.SourceNode === this.ctx.state.nodeName;
  }

  async refresh() {
    const list = await getJSON('/api/streams');
    if (!Array.isArray(list)) throw new Error('GET /api/streams failed: the answer is not a list');
    this.ctx.publish('streams', list);
    const streams = list.filter((s) => !String(s.ID).startsWith(BEACON_PREFIX));
    streams.sort((a, b) => String(a.ID).localeCompare(String(b.ID)));
    this.render(streams);
  }

  render(streams) {
    if (streams.length === 0) {
      this.table.replaceChildren(emptyState(
        'No video streams known. This node has none and no other node has announced one in the last 15 s.'));
      return;
    }
    const now = nodeNow();
    const rows = streams.map((s) => {
      const local = this.isLocal(s);
      const seen = parseNodeTime(s.LastSeen);
      const holder = s.SourceNode === 'self' ? 'this node' : s.SourceNode === 'LOCAL-CLIENT' ? 'client on this node' : s.SourceNode;
      let quality;
      if (local) quality = h('span', { class: 'muted', text: 'local' });
      else if (s.TQ) {
        const q = tqQuality(s.TQ);
        quality = h('span', { class: `tq tq-${q.word}`, title: `TQ ${s.TQ} of 255` },
          h('span', { class: 'bar' }, h('span', { style: `width:${q.pct}%` })), ` ${s.TQ} (${q.word})`);
      } else quality = h('span', { class: 'muted', text: 'unknown' });
      const actions = h('div', { class: 'row-actions' });
      if (!local) {
        actions.append(h('button', {
          type: 'button', class: 'btn', 'data-action': 'route', 'data-stream': s.ID,
          onclick: () => this.bringHere(s.ID),
        }, 'Bring here'));
      }
      actions.append(h('button', {
        type: 'button', class: 'btn ghost', 'data-action': 'play', 'data-stream': s.ID, onclick: () => this.play(s.ID, local),
      }, 'Play'));
      return h('tr', { 'data-stream': s.ID },
        h('td', { 'data-label': 'Stream' }, h('code', { text: s.ID })),
        h('td', { 'data-label': 'Holder' }, holder, s.SourceIP ? h('span', { class: 'muted', text: ` ${s.SourceIP}` }) : null),
        h('td', { 'data-label': 'Status', text: s.Status || '—' }),
        h('td', { 'data-label': 'Link' }, quality),
        h('td', { 'data-label': 'Age', text: seen === null ? '—' : formatAge(now - seen) }),
        h('td', { 'data-label': '' }, actions));
    });
    this.table.replaceChildren(h('table', { class: 'grid stack' },
      h('thead', {}, h('tr', {}, ['Stream', 'Holder', 'Status', 'Link', 'Age', ''].map((t) => h('th', { text: t })))),
      h('tbody', {}, rows)));
  }

  async bringHere(id) {
    this.status.busy(`Asking this node to pull ${id}…`);
    try {
      // Answered once the routing worker has taken the request; the pull itself follows.
      await postJSON('/api/route', { streamId: id }, { expect: 'none', timeoutMs: 15000 });
      this.status.ok(`Route request for ${id} accepted. This node now pulls it from its holder; play it when it is ready.`);
      this.ctx.refreshSoon('audit');
    } catch (err) {
      this.status.fail(err);
    }
  }

  async play(id, local) {
    this.stopPlayer();
    const video = h('video', { autoplay: true, playsinline: true, muted: true, controls: true });
    const state = h('p', { class: 'status-line busy', role: 'status', text: `Connecting to ${id}…` });
    const close = h('button', { type: 'button', class: 'btn ghost', onclick: () => this.stopPlayer() }, 'Close player');
    this.player.replaceChildren(h('div', { class: 'player-head' }, h('strong', { text: id }), close), video, state);
    this.player.hidden = false;
    const session = new WhepSession(id, video, (st) => {
      state.className = `status-line ${st === 'connected' ? 'ok' : st === 'failed' ? 'error' : 'busy'}`;
      state.textContent = `WebRTC ${st}`;
    });
    this.session = session;
    try {
      await session.start();
      if (this.session === session) state.textContent = 'Media server answered; waiting for video…';
    } catch (err) {
      if (this.session !== session) return;
      session.stop();
      state.className = 'status-line error';
      state.textContent = `${err.message}${local ? '' : ' — use "Bring here" first so this node pulls the stream.'}`;
    }
  }

  stopPlayer() {
    if (this.session) this.session.stop();
    this.session = null;
    this.player.hidden = true;
    this.player.replaceChildren();
  }
}
