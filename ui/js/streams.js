// The streams this node knows, with "bring here" (a route request) and a WHEP player.
import { getJSON, nodeNow, postJSON } from './api.js';
import { formatAge, h, parseNodeTime, placeInOrder, setText, tqQuality } from './dom.js';
import { Panel, emptyState, statusLine } from './panel.js';
import { WhepSession } from './whep.js';

const BEACON_PREFIX = 'node:';
// One collator for every sort: localeCompare makes one of its own on each call.
const COLLATOR = new Intl.Collator();

function quality(s, local) {
  if (local) return h('span', { class: 'muted', text: 'local' });
  if (!s.TQ) return h('span', { class: 'muted', text: 'unknown' });
  const q = tqQuality(s.TQ);
  return h('span', { class: `tq tq-${q.word}`, title: `TQ ${s.TQ} of 255` },
    h('span', { class: 'bar' }, h('span', { style: `width:${q.pct}%` })), ` ${s.TQ} (${q.word})`);
}

export class StreamsPanel extends Panel {
  constructor(ctx) {
    super({ id: 'streams', title: 'Streams', wide: true });
    this.ctx = ctx;
    this.status = statusLine();
    // A long list scrolls inside the card, under its column heads, not down the page.
    this.table = h('div', { class: 'table-wrap scroll' });
    this.tbody = h('tbody');
    this.grid = h('table', { class: 'grid stack' },
      h('thead', {}, h('tr', {}, ['Stream', 'Holder', 'Status', 'Link', 'Age', ''].map((t) => h('th', { text: t })))),
      this.tbody);
    this.rows = new Map(); // stream id -> {tr, age, sig}
    // With a few hundred streams, the one wanted is found by typing part of its name or holder's.
    this.filter = h('input', { type: 'search', class: 'filter', id: 'streams-filter', placeholder: 'filter', 'aria-label': 'Filter streams',
      autocomplete: 'off', oninput: () => this.render(this.last) });
    this.count = h('span', { class: 'muted small', 'aria-live': 'polite' });
    this.actionsEl.append(this.count, this.filter);
    this.last = [];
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
    streams.sort((a, b) => COLLATOR.compare(String(a.ID), String(b.ID)));
    this.render(streams);
  }

  // Rows are kept by stream id and rebuilt only when what they show changed; the ages are
  // rewritten in place. A mesh of a few hundred streams then costs a refresh little more than
  // its ages, and a button under the pointer stays the same button across refreshes.
  render(streams) {
    this.last = streams;
    const needle = this.filter.value.trim().toLowerCase();
    const shown = needle
      ? streams.filter((s) => String(s.ID).toLowerCase().includes(needle) || String(s.SourceNode).toLowerCase().includes(needle))
      : streams;
    setText(this.count, needle ? `${shown.length} of ${streams.length}` : `${streams.length} stream${streams.length === 1 ? '' : 's'}`);
    if (streams.length > 0 && shown.length === 0) {
      this.table.replaceChildren(emptyState(`No stream matches “${needle}”.`));
      return;
    }
    if (streams.length === 0) {
      this.rows.clear();
      this.tbody.replaceChildren();
      this.table.replaceChildren(emptyState(
        'No video streams known. This node has none and no other node has announced one in the last 15 s.'));
      return;
    }
    if (this.grid.parentNode !== this.table) this.table.replaceChildren(this.grid);
    const now = nodeNow();
    const order = [];
    const keep = new Set();
    for (const s of shown) {
      const local = this.isLocal(s);
      const sig = `${local}|${s.SourceNode}|${s.SourceIP || ''}|${s.Status || ''}`;
      let row = this.rows.get(s.ID);
      if (!row || row.sig !== sig) {
        const fresh = this.row(s, local);
        if (row) row.tr.replaceWith(fresh.tr);
        row = { ...fresh, sig, tq: undefined };
        this.rows.set(s.ID, row);
      }
      // The link quality moves with every announcement: its cell alone is redrawn.
      const tq = local ? 'local' : s.TQ || 0;
      if (row.tq !== tq) {
        row.tq = tq;
        row.link.replaceChildren(quality(s, local));
      }
      const seen = parseNodeTime(s.LastSeen);
      setText(row.age, seen === null ? '—' : formatAge(now - seen));
      keep.add(s.ID);
      order.push(row.tr);
    }
    for (const id of this.rows.keys()) if (!keep.has(id)) this.rows.delete(id);
    placeInOrder(this.tbody, order);
  }

  row(s, local) {
    const holder = s.SourceNode === 'self' ? 'this node' : s.SourceNode === 'LOCAL-CLIENT' ? 'client on this node' : s.SourceNode;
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
    const age = h('td', { 'data-label': 'Age' });
    const link = h('td', { 'data-label': 'Link' });
    const tr = h('tr', { 'data-stream': s.ID },
      h('td', { 'data-label': 'Stream' }, h('code', { text: s.ID })),
      h('td', { 'data-label': 'Holder' }, holder, s.SourceIP ? h('span', { class: 'muted', text: ` ${s.SourceIP}` }) : null),
      h('td', { 'data-label': 'Status', text: s.Status || '—' }),
      link,
      age,
      h('td', { 'data-label': '' }, actions));
    return { tr, age, link };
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
