// Small DOM helpers. Text always goes in through textContent, never as markup, because most of
// what the dashboard shows (names, ids, messages) comes from other nodes and other people.

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

export function replaceChildren(el, ...children) {
  el.textContent = '';
  append(el, children);
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null) continue;
    if (key === 'text') el.textContent = value;
    else el.setAttribute(key, String(value));
  }
  for (const child of children) if (child) el.appendChild(child);
  return el;
}

// Writes only what changed, so elements kept across refreshes are not touched (and not laid out
// again) when their content stays the same.
export function setAttrs(el, attrs) {
  for (const [k, v] of Object.entries(attrs)) {
    const text = String(v);
    if (el.getAttribute(k) !== text) el.setAttribute(k, text);
  }
}

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Puts children into parent in this order, moving only those not already in their place.
export function placeInOrder(parent, children) {
  let at = parent.firstChild;
  for (const child of children) {
    if (child === at) at = at.nextSibling;
    else parent.insertBefore(child, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

// "3 s", "2 min 5 s", "1 h 4 min"
export function formatAge(ms) {
  if (!Number.isFinite(ms)) return '—';
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  const hrs = Math.floor(m / 60);
  return `${hrs} h ${m % 60} min`;
}

// RFC 3339 times from the node; the zero time (year 1) means "never".
export function parseNodeTime(text) {
  if (typeof text !== 'string' || text.startsWith('0001-01-01')) return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export function formatClock(ms) {
  if (ms === null) return '—';
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function formatDateTime(ms) {
  if (ms === null) return '—';
  return new Date(ms).toLocaleString([], {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
}

// Link quality on batman-adv's 0..255 scale as a share and a word.
export function tqQuality(tq) {
  const pct = Math.round((Math.max(0, Math.min(255, tq)) / 255) * 100);
  const word = tq >= 200 ? 'good' : tq >= 120 ? 'fair' : 'poor';
  return { pct, word };
}
