// Talks to the node's local API. Every failure becomes an ApiError whose message says which call
// failed and why, in words a person can act on; panels show that text as it is.

const DEFAULT_TIMEOUT_MS = 10000;

export class ApiError extends Error {
  constructor(method, path, status, detail) {
    super(`${method} ${path} failed: ${detail}`);
    this.name = 'ApiError';
    this.method = method;
    this.path = path;
    this.status = status; // 0 when the node did not answer
  }
}

function describeStatus(status, text) {
  const body = text.trim().slice(0, 300);
  if (status === 404 && (body === '' || body === '404 page not found')) {
    return 'this node does not offer it (HTTP 404)';
  }
  if (status === 502) return body ? `the node's media server did not answer (HTTP 502: ${body})` : "the node's media server did not answer (HTTP 502)";
  return body ? `HTTP ${status}: ${body}` : `HTTP ${status}`;
}

// Clock offset of the node against this browser, learned from the Date header of answers, so ages
// shown for the node's records do not depend on the phone's clock being right.
let nodeClockOffsetMs = 0;

export function nodeNow() {
  return Date.now() + nodeClockOffsetMs;
}

function learnClock(res, sentAt) {
  const date = res.headers.get('Date');
  if (!date) return;
  const server = Date.parse(date);
  if (Number.isNaN(server)) return;
  const local = (sentAt + Date.now()) / 2;
  // The header has whole seconds: only a difference of more than that is a real offset.
  const diff = server - local;
  nodeClockOffsetMs = Math.abs(diff) > 1500 ? diff : 0;
}

// request(method, path, {json, body, contentType, expect: 'json'|'text'|'none', timeoutMs})
// gives {status, data, headers} for a 2xx answer and throws ApiError otherwise.
export async function request(method, path, options = {}) {
  const { json, body, contentType, expect = 'json', timeoutMs = DEFAULT_TIMEOUT_MS } = options;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const init = { method, signal: controller.signal, cache: 'no-store', headers: {} };
  if (json !== undefined) {
    init.body = JSON.stringify(json);
    init.headers['Content-Type'] = 'application/json';
  } else if (body !== undefined) {
    init.body = body;
    if (contentType) init.headers['Content-Type'] = contentType;
  }
  const sentAt = Date.now();
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    clearTimeout(timer);
    const why = controller.signal.aborted
      ? `no answer within ${Math.round(timeoutMs / 1000)} s`
      : 'the node did not answer (network error)';
    throw new ApiError(method, path, 0, why);
  }
  let text;
  try {
    text = await res.text();
  } catch (err) {
    clearTimeout(timer);
    throw new ApiError(method, path, res.status, 'the answer was cut off');
  }
  clearTimeout(timer);
  learnClock(res, sentAt);
  if (!res.ok) throw new ApiError(method, path, res.status, describeStatus(res.status, text));
  let data = text;
  if (expect === 'json') {
    try {
      data = JSON.parse(text);
    } catch (err) {
      throw new ApiError(method, path, res.status, 'the answer is not JSON');
    }
  } else if (expect === 'none') {
    data = null;
  }
  return { status: res.status, data, headers: res.headers };
}

export const getJSON = (path, opts) => request('GET', path, opts).then((r) => r.data);
export const postJSON = (path, json, opts = {}) => request('POST', path, { ...opts, json });
