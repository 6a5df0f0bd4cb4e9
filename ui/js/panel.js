// One dashboard card: a titled section with a place for its content, an error line that says
// which call failed, and the time of the last good refresh. Panels keep showing their last good
// content while a later refresh fails, marked as stale.
import { h, formatClock, replaceChildren } from './dom.js';

export class Panel {
  constructor({ id, title, wide = false, intervalMs = 3000 }) {
    this.id = id;
    this.title = title;
    this.intervalMs = intervalMs;
    this.inFlight = false;
    this.lastRun = 0;
    this.errorEl = h('p', { class: 'error', role: 'alert', hidden: true });
    this.updatedEl = h('span', { class: 'updated' });
    this.actionsEl = h('div', { class: 'card-actions' });
    this.body = h('div', { class: 'card-body' });
    this.el = h('section', { id: `panel-${id}`, class: wide ? 'card wide' : 'card', 'aria-labelledby': `h-${id}` },
      h('header', { class: 'card-head' },
        h('h2', { id: `h-${id}`, text: title }),
        this.actionsEl,
        this.updatedEl),
      this.errorEl,
      this.body);
  }

  setError(err) {
    if (!err) {
      this.errorEl.hidden = true;
      this.errorEl.textContent = '';
      this.el.classList.remove('stale');
      return;
    }
    this.errorEl.textContent = err.message || String(err);
    this.errorEl.hidden = false;
    this.el.classList.add('stale');
  }

  markUpdated() {
    this.updatedEl.textContent = `updated ${formatClock(Date.now())}`;
  }

  // Replaces the content; subclasses call it from render.
  show(...children) {
    replaceChildren(this.body, ...children);
  }

  // Runs one refresh unless one is still going; errors land in the error line.
  async run() {
    if (this.inFlight) return;
    this.inFlight = true;
    this.lastRun = Date.now();
    try {
      await this.refresh();
      this.setError(null);
      this.markUpdated();
    } catch (err) {
      this.setError(err);
    } finally {
      this.inFlight = false;
    }
  }

  async refresh() {}
}

// A line under a form telling what the last action did.
export function statusLine() {
  const el = h('p', { class: 'status-line', role: 'status', 'aria-live': 'polite' });
  return {
    el,
    ok(text) {
      el.className = 'status-line ok';
      el.textContent = text;
    },
    fail(err) {
      el.className = 'status-line error';
      el.textContent = err && err.message ? err.message : String(err);
    },
    busy(text) {
      el.className = 'status-line busy';
      el.textContent = text;
    },
  };
}

export function emptyState(text) {
  return h('p', { class: 'empty', text });
}
