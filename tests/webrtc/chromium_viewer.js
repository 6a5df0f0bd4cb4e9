#!/usr/bin/env node
// A cloud viewer in headless Chromium: the page joins the signalling service over its own
// WebSocket, derives the network key and seals/opens envelopes with WebCrypto, pulls a stream,
// answers the node's offer with the browser's own WebRTC stack and counts the frames its <video>
// element presents. The state is written to --out every 200 ms in the shape viewer.js uses.
// Usage: node chromium_viewer.js --ws URL --network NAME --password PASS --target ID --stream ID --out FILE
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

// Runs inside the page.
async function viewer({ws: wsURL, network, password, target, stream}) {
  const v = {name: 'chromium', id: '', frames: 0, width: 0, height: 0, state: 'new', offers: 0, trackMaps: [],
             trackStreams: [], trackIds: [], candidatesIn: 0, candidatesOut: 0, firstFrameMs: 0, order: [], errors: []};
  window.viewerState = v;
  const started = performance.now();
  const enc = new TextEncoder();
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
  const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

  const hmacKey = await crypto.subtle.importKey('raw', enc.encode(password), {name: 'HMAC', hash: 'SHA-256'}, false, ['sign']);
  const networkHash = hex(await crypto.subtle.sign('HMAC', hmacKey, enc.encode(network)));
  const pwKey = await crypto.subtle.importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveKey']);
  const key = await crypto.subtle.deriveKey({name: 'PBKDF2', salt: enc.encode(networkHash), iterations: 210000, hash: 'SHA-256'},
                                            pwKey, {name: 'AES-GCM', length: 256}, false, ['encrypt', 'decrypt']);
  const seal = async (obj) => {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = await crypto.subtle.encrypt({name: 'AES-GCM', iv}, key, enc.encode(JSON.stringify(obj)));
    return {v: 1, alg: 'A256GCM', iv: b64(iv), ct: b64(ct)};
  };
  const open = async (env) => {
    const pt = await crypto.subtle.decrypt({name: 'AES-GCM', iv: unb64(env.iv)}, key, unb64(env.ct));
    return JSON.parse(new TextDecoder().decode(pt));
  };

  // With camera permission granted Chromium offers its real host addresses instead of mDNS names.
  try {
    const media = await navigator.mediaDevices.getUserMedia({video: true});
    media.getTracks().forEach((t) => t.stop());
  } catch (e) {
    v.errors.push('getUserMedia: ' + e);
  }

  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  document.body.appendChild(video);
  const countFrames = (now, meta) => {
    if (v.frames === 0) v.firstFrameMs = Math.round(performance.now() - started);
    v.frames++;
    v.width = meta.width;
    v.height = meta.height;
    video.requestVideoFrameCallback(countFrames);
  };
  video.requestVideoFrameCallback(countFrames);

  const pc = new RTCPeerConnection({iceServers: []});
  const ws = new WebSocket(wsURL);
  const send = async (payload) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({action: 'signal', target, data: await seal(payload)}));
  };
  let remoteSet = false;
  const early = [];
  pc.onconnectionstatechange = () => { v.state = pc.connectionState; };
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    v.candidatesOut++;
    send({candidate: {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex}});
  };
  pc.ontrack = (e) => {
    v.trackStreams.push(...e.streams.map((s) => s.id));
    v.trackIds.push(e.track.id);
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.play().catch((err) => v.errors.push('play: ' + err));
  };
  ws.onopen = () => ws.send(JSON.stringify({action: 'joinNetwork', hasLocalMesh: false, network: networkHash, vpnQuota: 1}));
  ws.onmessage = async (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (msg.type === 'networkJoined') {
      v.id = msg.selfConnectionId;
      await send({type: 'pullStream', streamId: stream, originatingPeerId: v.id});
      return;
    }
    if (msg.type !== 'signal') return;
    let p;
    try { p = await open(msg.data); } catch (e) { v.errors.push('open: ' + e); return; }
    if (p.type === 'streamTrackMap') { v.trackMaps.push(p); v.order.push('map'); return; }
    if (p.sdp && p.sdp.type === 'offer') {
      v.offers++;
      v.order.push('offer');
      try {
        await pc.setRemoteDescription({type: 'offer', sdp: p.sdp.sdp});
        remoteSet = true;
        for (const c of early.splice(0)) await pc.addIceCandidate(c).catch((err) => v.errors.push('candidate: ' + err));
        await pc.setLocalDescription(await pc.createAnswer());
        await send({sdp: {type: 'answer', sdp: pc.localDescription.sdp}});
      } catch (err) {
        v.errors.push('negotiation: ' + err);
      }
      return;
    }
    if (p.candidate) {
      v.candidatesIn++;
      if (v.order[v.order.length - 1] !== 'candidate') v.order.push('candidate');
      if (remoteSet) await pc.addIceCandidate(p.candidate).catch((err) => v.errors.push('candidate: ' + err));
      else early.push(p.candidate);
    }
  };
}

async function main() {
  // 127.0.0.1 is a secure context, so WebCrypto and getUserMedia are available to the page.
  const server = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html'});
    res.end('<!doctype html><title>viewer</title><body></body>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorand-chromium-viewer-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
           '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
  const cleanup = async () => {
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, {recursive: true, force: true});
    server.close();
  };
  process.on('SIGTERM', () => cleanup().then(() => process.exit(0)));
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => console.log('[page]', m.text()));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(viewer, {ws: args.ws, network: args.network, password: args.password,
                               target: args.target, stream: args.stream});
  for (;;) {
    const state = await page.evaluate(() => window.viewerState);
    fs.writeFileSync(args.out + '.tmp', JSON.stringify({cyclesDone: 0, viewers: [state]}));
    fs.renameSync(args.out + '.tmp', args.out);
    await new Promise((r) => setTimeout(r, 200));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
