#!/usr/bin/env node
// A cloud signalling service for tests, with viewers living inside it.
//
// The service groups WebSocket connections by the network hash they join with, answers
// "joinNetwork" with "networkJoined", announces "peerJoined"/"peerLeft", and forwards "signal"
// messages to one member or to all. Viewers are members without a socket: they derive the
// network key on their own (PBKDF2 and AES-256-GCM from Node's crypto), open what reaches
// them, check "prov" signatures with Node's Ed25519, and can send sealed payloads.
//
// A plain-HTTP control endpoint on loopback drives it:
//   GET  /state             what every connection sent and every viewer received
//   POST /ctl  {"cmd":...}   see the handlers below
// Usage: node signaling_server.js --portfile FILE [--cert PEM --key PEM]
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const {WebSocketServer} = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

// ---- secrets, as every node and viewer of a network derives them -------------------------
const networkHash = (name, password) => crypto.createHmac('sha256', password).update(name).digest('hex');
const networkKey = (name, password) =>
  crypto.pbkdf2Sync(Buffer.from(password), Buffer.from(networkHash(name, password)), 210000, 32, 'sha256');

function seal(key, text) {
  const iv = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, iv);
  const ct = Buffer.concat([c.update(Buffer.from(text)), c.final(), c.getAuthTag()]);
  return {v: 1, alg: 'A256GCM', iv: iv.toString('base64'), ct: ct.toString('base64')};
}

function open(key, env) {
  const iv = Buffer.from(env.iv, 'base64');
  const raw = Buffer.from(env.ct, 'base64');
  const d = crypto.createDecipheriv('aes-256-gcm', key, iv);
  d.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([d.update(raw.subarray(0, raw.length - 16)), d.final()]).toString();
}

const sha256hex = (b) => crypto.createHash('sha256').update(b).digest('hex');
const canonical = (origin, issuedAtMs, ids) =>
  `vrprov/v1|${origin}|${issuedAtMs}|${[...new Set(ids.filter((x) => x !== ''))].sort().join(',')}`;

function verifyProv(prov, ids) {
  try {
    if (prov.alg !== 'Ed25519' || prov.v !== 1) return false;
    const pub = Buffer.from(prov.pub, 'hex');
    if (pub.length !== 32 || sha256hex(pub).slice(0, 32) !== prov.origin) return false;
    const key = crypto.createPublicKey({
      key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), pub]), format: 'der', type: 'spki'});
    return crypto.verify(null, Buffer.from(canonical(prov.origin, prov.issuedAtMs, ids)), key,
                         Buffer.from(prov.sig, 'hex'));
  } catch (e) {
    return false;
  }
}

// ---- the service ---------------------------------------------------------------------------
const conns = new Map();    // id -> {id, ws, network, origin, received, open, closeCode}
const viewers = new Map();  // id -> {id, network, key, inbox, priv, pub, origin}
let nextConn = 0;
let totalConnections = 0;
const mode = {join: 'normal', refuse: false, peerLeftType: 'peerLeft', extraPeers: []};
const MAX_RECORDS = 2000;

const members = (network) => [
  ...[...conns.values()].filter((c) => c.open && c.network === network).map((c) => c.id),
  ...[...viewers.values()].filter((v) => v.network === network).map((v) => v.id),
];

function sendTo(conn, obj) {
  if (!conn || !conn.open) return;
  conn.ws.send(typeof obj === 'string' || Buffer.isBuffer(obj) ? obj : JSON.stringify(obj));
}

function announce(network, except, obj) {
  for (const c of conns.values()) if (c.open && c.network === network && c.id !== except) sendTo(c, obj);
}

function deliverToViewer(v, sender, data) {
  const rec = {from: sender, at: Date.now()};
  try {
    rec.payload = JSON.parse(open(v.key, data));
    const p = rec.payload;
    if (p.prov !== undefined) {
      rec.provPresent = true;
      if (p.type === 'advertiseStreams') rec.provOk = verifyProv(p.prov, (p.streams || []).map((s) => s.ID));
      else if (p.type === 'cotRelay') rec.provOk = verifyProv(p.prov, [sha256hex(p.cot)]);
    }
  } catch (e) {
    rec.error = String(e.message || e);
  }
  if (v.inbox.length < MAX_RECORDS) v.inbox.push(rec);
}

function route(from, network, target, data) {
  const targets = target === 'all' ? members(network).filter((id) => id !== from) : [target];
  for (const t of targets) {
    if (viewers.has(t)) deliverToViewer(viewers.get(t), from, data);
    else if (conns.has(t)) sendTo(conns.get(t), {type: 'signal', sender: from, data});
  }
}

function onMessage(c, raw) {
  let msg;
  try {
    msg = JSON.parse(raw.toString());
  } catch (e) {
    msg = {unparsable: raw.toString().slice(0, 200)};
  }
  if (c.received.length < MAX_RECORDS) c.received.push(msg);
  if (msg.action === 'joinNetwork') {
    if (mode.join === 'never') return;
    c.network = msg.network;
    const peers = members(c.network).filter((id) => id !== c.id);
    sendTo(c, {type: 'networkJoined', selfConnectionId: c.id, peers: [...peers, ...mode.extraPeers.map((p) => (p === '$self' ? c.id : p))]});
    announce(c.network, c.id, {type: 'peerJoined', peerId: c.id});
  } else if (msg.action === 'signal' && c.network !== null) {
    route(c.id, c.network, msg.target, msg.data);
  }
}

function startService(server) {
  const wss = new WebSocketServer({
    server,
    maxPayload: 64 << 20,
    verifyClient: (info, cb) => (mode.refuse ? cb(false, 403, 'Forbidden') : cb(true)),
  });
  wss.on('connection', (ws, req) => {
    totalConnections++;
    const c = {id: `conn-${++nextConn}`, ws, network: null, origin: req.headers.origin || '', received: [],
               open: true, closeCode: null, path: req.url};
    conns.set(c.id, c);
    ws.on('message', (raw) => onMessage(c, raw));
    ws.on('close', (code) => {
      c.open = false;
      c.closeCode = code;
      if (c.network !== null) announce(c.network, c.id, {type: mode.peerLeftType, peerId: c.id});
    });
    ws.on('error', () => {});
  });
}

// ---- control ---------------------------------------------------------------------------------
function addViewer({id, network, password, announce: doAnnounce = true}) {
  const {privateKey, publicKey} = crypto.generateKeyPairSync('ed25519');
  const pub = publicKey.export({format: 'der', type: 'spki'}).subarray(12);
  const v = {id, network: networkHash(network, password), key: networkKey(network, password), inbox: [],
             priv: privateKey, pub: pub.toString('hex'), origin: sha256hex(pub).slice(0, 32)};
  viewers.set(id, v);
  if (doAnnounce) announce(v.network, id, {type: 'peerJoined', peerId: id});
  return {hash: v.network};
}

function viewerSend({viewer, target, payload, signCot, sealWith, emptyIV}) {
  const v = viewers.get(viewer);
  if (signCot && payload.type === 'cotRelay') {
    const issuedAtMs = Date.now();
    const sig = crypto.sign(null, Buffer.from(canonical(v.origin, issuedAtMs, [sha256hex(payload.cot)])), v.priv);
    payload.prov = {alg: 'Ed25519', issuedAtMs, origin: v.origin, pub: v.pub, sig: sig.toString('hex'), v: 1};
  }
  const key = sealWith ? networkKey(sealWith.network, sealWith.password) : v.key;
  const data = seal(key, JSON.stringify(payload));
  if (emptyIV) data.iv = '';
  route(viewer, v.network, target, data);
  return {};
}

const handlers = {
  mode: (b) => (Object.assign(mode, b.set), {}),
  addViewer,
  removeViewer: ({id}) => {
    const v = viewers.get(id);
    viewers.delete(id);
    if (v) announce(v.network, id, {type: mode.peerLeftType, peerId: id});
    return {};
  },
  viewerSend,
  sendRaw: ({conn, text, binaryBase64, repeat}) => {
    const c = conns.get(conn);
    const data = binaryBase64 !== undefined ? Buffer.from(binaryBase64, 'base64') : text;
    for (let i = 0; i < (repeat || 1); i++) sendTo(c, data);
    return {};
  },
  sendBig: ({conn, bytes}) => (sendTo(conns.get(conn), 'x'.repeat(bytes)), {}),
  drop: ({conn}) => (conns.get(conn).ws.terminate(), {}),
  close: ({conn}) => (conns.get(conn).ws.close(1000), {}),
};

function state() {
  return {
    totalConnections,
    conns: [...conns.values()].map((c) => ({id: c.id, network: c.network, origin: c.origin, open: c.open,
                                             closeCode: c.closeCode, path: c.path, received: c.received})),
    viewers: Object.fromEntries([...viewers.values()].map((v) => [v.id, {inbox: v.inbox, hash: v.network}])),
  };
}

const ctl = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    let out;
    try {
      if (req.method === 'GET' && req.url === '/state') out = state();
      else {
        const b = JSON.parse(body || '{}');
        out = handlers[b.cmd](b);
      }
      res.writeHead(200, {'content-type': 'application/json'});
    } catch (e) {
      res.writeHead(500, {'content-type': 'application/json'});
      out = {error: String(e.stack || e)};
    }
    res.end(JSON.stringify(out) + '\n');
  });
});

const service = args.cert ? https.createServer({cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key)})
                          : http.createServer();
startService(service);
service.listen(0, '127.0.0.1', () => {
  ctl.listen(0, '127.0.0.1', () => {
    const tmp = args.portfile + '.tmp';
    fs.writeFileSync(tmp, JSON.stringify({port: service.address().port, ctl: ctl.address().port}));
    fs.renameSync(tmp, args.portfile);
  });
});
